/*
 * quota_config.c: the quota-setting functions, the size parser they share,
 * the database's readiness check and the initial fill of the table-size
 * table of a database that already held data.
 *
 * The functions write the extension's configuration tables of the current
 * database; the database's worker reads them at its next round.
 */
#include "postgres.h"

#include <ctype.h>
#include <math.h>

#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "commands/tablespace.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/formatting.h"
#include "utils/lsyscache.h"
#include "utils/numeric.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

/* OID 10 is the role that initdb creates. check_role refuses a limit for it. */
#define BOOTSTRAP_SUPERUSER_OID 10

/* The common shape of the three lookup wrappers below. It lets __get_oid_auto_case_convert apply
   one case rule to schemas, roles and tablespaces alike. */
typedef Oid (*name_lookup_fn) (const char *name, bool missing_ok);

/*
 * A name written in double quotes keeps its case (without the quotes); any
 * other name is lower-cased. A missing object raises the server's error.
 */
static Oid
__get_oid_auto_case_convert(name_lookup_fn lookup, const char *name)
{
	size_t		len = strlen(name);
	char	   *key;

	/* Foo is looked up as foo, and "Foo" in quotes as Foo. The length must exceed two, so a bare
	   pair of quotes is not stripped down to an empty name but looked up as written. Doubled
	   quotes inside the name are not folded into one. */
	if (len > 2 && name[0] == '"' && name[len - 1] == '"')
		key = pnstrdup(name + 1, len - 2);
	else
		key = str_tolower(name, len, DEFAULT_COLLATION_OID);
	/* With missing_ok false the lookup raises an error for an unknown name, so callers use the
	   returned OID without testing it. */
	return lookup(key, false);
}

static Oid
lookup_namespace(const char *name, bool missing_ok)
{
	return get_namespace_oid(name, missing_ok);
}

static Oid
lookup_role(const char *name, bool missing_ok)
{
	return get_role_oid(name, missing_ok);
}

static Oid
lookup_tablespace(const char *name, bool missing_ok)
{
	return get_tablespace_oid(name, missing_ok);
}

/*
 * A size text in megabytes: an optionally signed decimal number with an
 * optional exponent and an optional unit (mb, gb, tb, pb), rounded to whole
 * megabytes with halves away from zero.
 */
int64
get_size_in_mb(const char *text_in)
{
	/* The parser works on a lower-cased copy, and the error messages below quote that copy, so a
	   user who typed "5 XB" sees "5 xb". */
	char	   *str = str_tolower(text_in, strlen(text_in), DEFAULT_COLLATION_OID);
	const char *p = str;
	const char *start;
	char	   *number;
	Numeric		value;
	int64		multiplier = 1;

	while (isspace((unsigned char) *p))
		p++;
	start = p;
	if (*p == '+' || *p == '-')
		p++;
	/* This scan only finds where the number ends; numeric_in does the conversion. "5", "5." and
	   ".5" pass, while an empty text, a lone sign or a lone dot raises the error. */
	if (isdigit((unsigned char) *p))
	{
		while (isdigit((unsigned char) *p))
			p++;
		if (*p == '.')
		{
			p++;
			while (isdigit((unsigned char) *p))
				p++;
		}
	}
	else if (*p == '.' && isdigit((unsigned char) p[1]))
	{
		p++;
		while (isdigit((unsigned char) *p))
			p++;
	}
	else
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("invalid size: \"%s\"", str)));

	if (*p == 'e' || *p == 'E')
	{
		/* Looks ahead without moving p, so an "e" counts as an exponent only when digits follow.
		   "1e3" is read as 1000, but in "1eb" the number stops at 1 and "eb" goes on to the unit
		   check, which names it in its error. */
		const char *q = p + 1;

		if (*q == '+' || *q == '-')
			q++;
		if (isdigit((unsigned char) *q))
		{
			while (isdigit((unsigned char) *q))
				q++;
			p = q;
		}
	}

	/* Numeric keeps decimal fractions exact until the final rounding, and typmod -1 sets no
	   precision limit. Words such as "NaN", which numeric_in would take, cannot get here because
	   the scan above demands a digit. */
	number = pnstrdup(start, p - start);
	value = DatumGetNumeric(DirectFunctionCall3(numeric_in, CStringGetDatum(number),
												ObjectIdGetDatum(InvalidOid), Int32GetDatum(-1)));

	while (isspace((unsigned char) *p))
		p++;
	/* No text after the number means megabytes, since the multiplier is still 1. The unit is a
	   copy, so trailing blanks can be cut from it, and "10 gb " works like "10gb". */
	if (*p != '\0')
	{
		char	   *unit = pstrdup(p);
		char	   *end = unit + strlen(unit);

		while (end > unit && isspace((unsigned char) end[-1]))
			*--end = '\0';
		if (pg_strcasecmp(unit, "mb") == 0)
			multiplier = 1;
		else if (pg_strcasecmp(unit, "gb") == 0)
			multiplier = 1024;
		else if (pg_strcasecmp(unit, "tb") == 0)
			multiplier = INT64CONST(1048576);
		else if (pg_strcasecmp(unit, "pb") == 0)
			multiplier = INT64CONST(1073741824);
		else
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							errmsg("invalid size: \"%s\"", str),
							errdetail("Invalid size unit: \"%s\".", unit),
							errhint("Valid units are \"MB\", \"GB\", \"TB\", and \"PB\".")));
	}

	/* Multiplying before rounding keeps fractions of large units: "1.5gb" gives 1536 and "0.3gb"
	   gives 307.2, then 307. For plain megabytes, "0.5" becomes 1, "-0.5" becomes -1 and "0.4"
	   becomes 0. numeric_int8 raises an error when the result does not fit in 64 bits. */
	value = DatumGetNumeric(DirectFunctionCall2(numeric_mul, NumericGetDatum(value),
												DirectFunctionCall1(int8_numeric,
																	Int64GetDatum(multiplier))));
	value = DatumGetNumeric(DirectFunctionCall2(numeric_round, NumericGetDatum(value),
												Int32GetDatum(0)));
	return DatumGetInt64(DirectFunctionCall1(numeric_int8, NumericGetDatum(value)));
}

/*
 * Whether the current database is ready (its table sizes were filled).
 * Warns once per database when it is not; fails on a damaged state table.
 */
bool
do_check_tallyhold_state_is_ready(void)
{
	/* Needs an open SPI connection. The query replaces SPI_processed and SPI_tuptable, so a caller
	   must have finished with its own earlier result. */
	int			ret;
	bool		isnull;
	Datum		v;

	tallyhold_require_preload();
	ret = SPI_execute("select state from tallyhold.state", true, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] check tallyhold state SPI_execute failed: error code %d", ret)));
	/* The shape is checked before the value is read: one row with one int4 column. A null in that
	   column is not treated as damage but simply as not ready. */
	if (SPI_processed != 1 || SPI_tuptable->tupdesc->natts != 1 ||
		SPI_gettypeid(SPI_tuptable->tupdesc, 1) != INT4OID)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] \"tallyhold.state\" is corrupted in database \"%s\", please recreate tallyhold extension",
							   get_database_name(MyDatabaseId))));
	v = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
	if (!isnull && DatumGetInt32(v) == TALLYHOLD_READY_STATE)
		return true;
	if (!tallyhold_is_readiness_logged())
	{
		tallyhold_set_readiness_logged();
		ereport(WARNING, (errmsg("[tallyhold] tallyhold is not ready"),
						  errhint("please run 'SELECT tallyhold.init_table_size_table();' to initialize tallyhold")));
	}
	return false;
}

/* The three quota setters call this before they look up a name, so a caller without the privilege
   gets this error and not one about a missing object. */
static void
require_superuser(void)
{
	if (!superuser())
		ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
						errmsg("must be superuser to set disk quota limit")));
}

/* The zero test comes after rounding, so "0.4 MB" is refused just like "0". Negative sizes pass:
   they are the request to remove a quota. */
static int64
parse_quota_size(text *size)
{
	int64		mb = get_size_in_mb(text_to_cstring(size));

	if (mb == 0)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("disk quota can not be set to 0 MB")));
	return mb;
}

/* Only limits of zero or more are refused for this role. A negative size still goes through, so a
   row that exists for it can be removed. */
static void
check_role(Oid roleoid, const char *rolname, int64 quota_limit_mb)
{
	if (roleoid == BOOTSTRAP_SUPERUSER_OID && quota_limit_mb >= 0)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("Can not set disk quota for system owner: %s", rolname)));
}

/* Callers call SPI_finish only on their normal path. When an error is raised after this point, the
   transaction abort closes the connection. */
static void
spi_connect_or_fail(void)
{
	if (SPI_connect() != SPI_OK_CONNECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("unable to connect to execute internal query")));
}

/* A tablespace row carries a limit of 0 and matters only for its ratio, so there the sign of the
   ratio asks for removal. The other types pass a ratio of 0 and are removed by a negative limit,
   for example set_schema_quota with "-1". */
static bool
to_delete_quota(QuotaType type, int64 quota_limit_mb, float4 segratio)
{
	return quota_limit_mb < 0 || (type == TABLESPACE_QUOTA && segratio < 0);
}

/* The ratio stored for a tablespace, or 0 when there is no tablespace, no row or a null ratio.
   set_quota_config_internal uses it to give a new schema or role quota the ratio that was set for
   the tablespace earlier. */
static float4
get_per_segment_ratio(Oid spcoid)
{
	Oid			types[2] = {OIDOID, INT4OID};
	Datum		values[2] = {ObjectIdGetDatum(spcoid), Int32GetDatum(TABLESPACE_QUOTA)};
	int			ret;

	if (!OidIsValid(spcoid))
		return 0;
	/* FOR SHARE keeps the ratio row from being changed until this transaction ends. It takes row
	   locks, so the statement cannot run as read-only. */
	ret = SPI_execute_with_args("select segratio from tallyhold.quota_config where targetoid = $1 and quotatype = $2 for share",
								2, types, values, NULL, false, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot get per segment ratio for the tablepace: error code %d", ret)));
	if (SPI_processed == 1)
	{
		bool		isnull;
		Datum		v = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

		if (!isnull)
			return DatumGetFloat4(v);
	}
	return 0;
}

/* Finds, creates or removes the target row that ties a schema or role to a tablespace, and returns
   its rowId. That rowId is the targetoid of the matching quota_config row, which is why this runs
   before set_quota_config_internal. On removal it returns the id of the deleted row, so that the
   caller can still find the config row. */
static int
set_target_internal(Oid primaryoid, Oid spcoid, int64 quota_limit_mb, QuotaType type)
{
	Oid			sel_types[3] = {OIDOID, OIDOID, INT4OID};
	Datum		sel_values[3] = {ObjectIdGetDatum(primaryoid), ObjectIdGetDatum(spcoid), Int32GetDatum(type)};
	bool		isnull;
	int			ret;

	ret = SPI_execute_with_args("select t.rowId from tallyhold.quota_config as q, tallyhold.target as t where t.primaryOid = $1 and t.tablespaceOid = $2 and t.quotaType = $3 and t.quotaType = q.quotaType and t.rowId = q.targetOid",
								3, sel_types, sel_values, NULL, true, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot select target setting table: error code %d", ret)));

	if (SPI_processed > 0)
	{
		int			rowid = DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));

		if (quota_limit_mb >= 0)
			return rowid;
		ret = SPI_execute_with_args("delete from tallyhold.target where primaryOid = $1 and tablespaceOid = $2 returning rowId",
									2, sel_types, sel_values, NULL, false, 0);
		if (ret != SPI_OK_DELETE_RETURNING || SPI_processed == 0)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("cannot delete item from target setting table, error code %d", ret)));
		return DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
	}
	if (quota_limit_mb > 0)
	{
		Oid			ins_types[3] = {INT4OID, OIDOID, OIDOID};
		Datum		ins_values[3] = {Int32GetDatum(type), ObjectIdGetDatum(primaryoid), ObjectIdGetDatum(spcoid)};

		ret = SPI_execute_with_args("insert into tallyhold.target (quotatype, primaryOid, tablespaceOid) values($1, $2, $3) returning rowId",
									3, ins_types, ins_values, NULL, false, 0);
		if (ret != SPI_OK_INSERT_RETURNING || SPI_processed == 0)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("cannot insert into quota setting table, error code %d", ret)));
		return DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
	}
	/* Reached when a negative limit finds no row. The caller passes -1 on as an OID, and if no
	   config row has that target, the removal ends without a change or an error. */
	return -1;
}

/* Writes one row of quota_config: a delete, an update or an insert, depending on the values and on
   whether the row exists. The caller must have an open SPI connection. The result of the readiness
   check is dropped, so quotas can be set before the database is ready; the user just gets the
   warning. */
static void
set_quota_config_internal(Oid targetoid, int64 quota_limit_mb, QuotaType type, float4 segratio,
						  Oid spcoid)
{
	Oid			key_types[2] = {OIDOID, INT4OID};
	Datum		key_values[2] = {ObjectIdGetDatum(targetoid), Int32GetDatum(type)};
	bool		exists;
	int			ret;

	(void) do_check_tallyhold_state_is_ready();

	ret = SPI_execute_with_args("select true from tallyhold.quota_config where targetoid = $1 and quotatype = $2",
								2, key_types, key_values, NULL, true, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot select quota setting table: error code %d", ret)));
	/* Kept in a variable because the next SPI_execute overwrites SPI_processed. */
	exists = SPI_processed > 0;

	if (to_delete_quota(type, quota_limit_mb, segratio))
	{
		/* Removing a quota that does not exist is accepted silently. */
		if (exists)
		{
			ret = SPI_execute_with_args("delete from tallyhold.quota_config where targetoid = $1 and quotatype = $2",
										2, key_types, key_values, NULL, false, 0);
			if (ret != SPI_OK_DELETE)
				ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
								errmsg("cannot delete item from quota setting table, error code %d", ret)));
		}
		return;
	}

	if (exists)
	{
		/* A ratio of 0 means that the caller gave none, so the stored ratio is left alone.
		   Changing a schema's tablespace limit from 10 GB to 20 GB therefore keeps its ratio. */
		if (segratio == 0)
		{
			Oid			types[3] = {INT8OID, OIDOID, INT4OID};
			Datum		values[3] = {Int64GetDatum(quota_limit_mb), ObjectIdGetDatum(targetoid),
			Int32GetDatum(type)};

			ret = SPI_execute_with_args("update tallyhold.quota_config set quotalimitMB = $1 where targetoid= $2 and quotatype = $3",
										3, types, values, NULL, false, 0);
		}
		else
		{
			Oid			types[4] = {INT8OID, FLOAT4OID, OIDOID, INT4OID};
			Datum		values[4] = {Int64GetDatum(quota_limit_mb), Float4GetDatum(segratio),
			ObjectIdGetDatum(targetoid), Int32GetDatum(type)};

			ret = SPI_execute_with_args("update tallyhold.quota_config set quotalimitMb = $1, segratio = $2 where targetoid= $3 and quotatype = $4",
										4, types, values, NULL, false, 0);
		}
		if (ret != SPI_OK_UPDATE)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("cannot update quota setting table, error code %d", ret)));
		return;
	}

	/* Only a new row takes over the tablespace's ratio. Rows that exist already get a changed
	   ratio from the UPDATE in set_per_segment_quota. */
	if (segratio == 0 && (type == NAMESPACE_TABLESPACE_QUOTA || type == ROLE_TABLESPACE_QUOTA ||
						  type == TABLESPACE_QUOTA))
		segratio = get_per_segment_ratio(spcoid);
	{
		/* The insert names no columns, so these four values must follow the column order of
		   quota_config. */
		Oid			types[4] = {OIDOID, INT4OID, INT8OID, FLOAT4OID};
		Datum		values[4] = {ObjectIdGetDatum(targetoid), Int32GetDatum(type),
		Int64GetDatum(quota_limit_mb), Float4GetDatum(segratio)};

		ret = SPI_execute_with_args("insert into tallyhold.quota_config values($1, $2, $3, $4)",
									4, types, values, NULL, false, 0);
		if (ret != SPI_OK_INSERT)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("cannot insert into quota setting table, error code %d", ret)));
	}
}

/* A schema or role quota: (name, size). */
static void
set_quota(FunctionCallInfo fcinfo, QuotaType type)
{
	char	   *name;
	Oid			oid;
	int64		mb;

	require_superuser();
	name = text_to_cstring(PG_GETARG_TEXT_PP(0));
	oid = __get_oid_auto_case_convert(type == ROLE_QUOTA ? lookup_role : lookup_namespace, name);
	mb = parse_quota_size(PG_GETARG_TEXT_PP(1));
	if (type == ROLE_QUOTA)
		check_role(oid, name, mb);

	spi_connect_or_fail();
	/* A plain schema or role quota has no tablespace and no ratio, so its row is stored with a
	   ratio of 0. */
	set_quota_config_internal(oid, mb, type, 0, InvalidOid);
	SPI_finish();
}

/* A schema or role quota in a tablespace: (name, tablespace, size). */
static void
set_tablespace_quota(FunctionCallInfo fcinfo, QuotaType type)
{
	char	   *name;
	Oid			oid;
	Oid			spcoid;
	int64		mb;
	int			rowid;

	require_superuser();
	name = text_to_cstring(PG_GETARG_TEXT_PP(0));
	oid = __get_oid_auto_case_convert(type == ROLE_TABLESPACE_QUOTA ? lookup_role : lookup_namespace,
									  name);
	spcoid = __get_oid_auto_case_convert(lookup_tablespace, text_to_cstring(PG_GETARG_TEXT_PP(1)));
	mb = parse_quota_size(PG_GETARG_TEXT_PP(2));
	if (type == ROLE_TABLESPACE_QUOTA)
		check_role(oid, name, mb);

	spi_connect_or_fail();
	rowid = set_target_internal(oid, spcoid, mb, type);
	set_quota_config_internal((Oid) rowid, mb, type, 0, spcoid);
	SPI_finish();
}

QV_FUNCTION_INFO_V1(set_schema_quota);
Datum
set_schema_quota(PG_FUNCTION_ARGS)
{
	set_quota(fcinfo, NAMESPACE_QUOTA);
	PG_RETURN_VOID();
}

QV_FUNCTION_INFO_V1(set_role_quota);
Datum
set_role_quota(PG_FUNCTION_ARGS)
{
	set_quota(fcinfo, ROLE_QUOTA);
	PG_RETURN_VOID();
}

QV_FUNCTION_INFO_V1(set_schema_tablespace_quota);
Datum
set_schema_tablespace_quota(PG_FUNCTION_ARGS)
{
	set_tablespace_quota(fcinfo, NAMESPACE_TABLESPACE_QUOTA);
	PG_RETURN_VOID();
}

QV_FUNCTION_INFO_V1(set_role_tablespace_quota);
Datum
set_role_tablespace_quota(PG_FUNCTION_ARGS)
{
	set_tablespace_quota(fcinfo, ROLE_TABLESPACE_QUOTA);
	PG_RETURN_VOID();
}

QV_FUNCTION_INFO_V1(set_per_segment_quota);
Datum
set_per_segment_quota(PG_FUNCTION_ARGS)
{
	Oid			spcoid;
	float4		ratio;
	int			ret;

	require_superuser();
	spcoid = __get_oid_auto_case_convert(lookup_tablespace, text_to_cstring(PG_GETARG_TEXT_PP(0)));
	ratio = PG_GETARG_FLOAT4(1);
	/* Zero is refused because set_quota_config_internal reads it as "no ratio given". A negative
	   ratio is allowed and removes the setting. */
	if (ratio == 0)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("per segment quota ratio can not be set to 0")));
	/* NaN would pass every comparison and an infinite ratio give no limit at all. */
	if (isnan(ratio) || isinf(ratio))
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("per segment quota ratio can not be set to %s",
							   isnan(ratio) ? "NaN" : (ratio > 0 ? "Infinity" : "-Infinity"))));

	spi_connect_or_fail();
	/* EXCLUSIVE mode conflicts with the row locks and writes of the other setters, so no quota for
	   this tablespace can be inserted with the old ratio between the two steps below. Plain reads
	   of the table still go on. */
	ret = SPI_execute("LOCK TABLE tallyhold.quota_config IN EXCLUSIVE MODE", false, 0);
	if (ret != SPI_OK_UTILITY)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot lock quota_config table, error code %d", ret)));

	/* The tablespace's own row keeps the ratio for quotas created later. Its limit of 0 is never
	   enforced, as the worker ignores limits that are not above 0. */
	set_quota_config_internal(spcoid, 0, TABLESPACE_QUOTA, ratio, InvalidOid);

	{
		/* Passes the ratio on to the schema and role quotas already set in this tablespace. With
		   2.0 they get 2.0; with -1 they get 0, which switches their per-segment limits off. The
		   quota type has to match as well, because targetOid is a rowId only for these two types
		   and an object's OID for the others, and the numbers can coincide. */
		Oid			types[4] = {FLOAT4OID, INT4OID, INT4OID, OIDOID};
		Datum		values[4] = {Float4GetDatum(ratio > 0 ? ratio : 0),
			Int32GetDatum(NAMESPACE_TABLESPACE_QUOTA), Int32GetDatum(ROLE_TABLESPACE_QUOTA),
		ObjectIdGetDatum(spcoid)};

		ret = SPI_execute_with_args("UPDATE tallyhold.quota_config AS q set segratio = $1 FROM tallyhold.target AS t WHERE q.targetOid = t.rowId AND (t.quotaType = $2 OR t.quotaType = $3) AND t.quotaType = q.quotaType And t.tablespaceOid = $4",
									4, types, values, NULL, false, 0);
		if (ret != SPI_OK_UPDATE)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("cannot update item from quota setting table, error code %d", ret)));
	}
	SPI_finish();
	PG_RETURN_VOID();
}

QV_FUNCTION_INFO_V1(init_table_size_table);
Datum
init_table_size_table(PG_FUNCTION_ARGS)
{
	/* The state table is looked up with missing allowed, so its absence gives the message below
	   instead of the server's own. */
	RangeVar   *rv = makeRangeVar("tallyhold", "state", -1);
	Relation	rel = table_openrv_extended(rv, AccessShareLock, true);
	int			ret;

	if (rel == NULL)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("table \"tallyhold.state\" is missing in database \"%s\", please recreate tallyhold extension",
							   get_database_name(MyDatabaseId))));
	table_close(rel, AccessShareLock);

	spi_connect_or_fail();
	/* Emptying the table first lets the function run again without doubling the rows. */
	ret = SPI_execute("truncate table tallyhold.table_size", false, 0);
	if (ret != SPI_OK_UTILITY)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot truncate table_size table: error code %d", ret)));
	/* The rows fetched through qv_dist_random must be stored before the next statement, which adds
	   them to the sizes from a direct call and writes one total per table under segid -1. A table
	   of 8192 bytes on each of two segments and 0 in the direct call gets a total of 16384. */
	ret = SPI_execute("INSERT INTO   tallyhold.table_size WITH all_size AS   (    SELECT tallyhold.pull_all_table_size() AS a FROM qv_dist_random('qv_id')  ) SELECT (a).* FROM all_size",
					  false, 0);
	if (ret != SPI_OK_INSERT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot insert into table_size table: error code %d", ret)));
	/*
	 * The size rows' columns are upper-case names, so the union is given the
	 * table's column names for the outer select.
	 */
	ret = SPI_execute("INSERT INTO   tallyhold.table_size WITH total_size (tableid, size, segid) AS   (    SELECT * from tallyhold.pull_all_table_size()    UNION ALL     SELECT tableid, size, segid FROM tallyhold.table_size  ) SELECT tableid, sum(size) as size, -1 as segid FROM total_size GROUP BY tableid;",
					  false, 0);
	if (ret != SPI_OK_INSERT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot insert into table_size table: error code %d", ret)));
	{
		/* The state changes last and in the same transaction, so a failure in a step above leaves
		   the database not ready. */
		Oid			types[1] = {INT4OID};
		Datum		values[1] = {Int32GetDatum(TALLYHOLD_READY_STATE)};

		ret = SPI_execute_with_args("update tallyhold.state set state = $1", 1, types, values, NULL, false, 0);
		if (ret != SPI_OK_UPDATE)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("cannot update state table: error code %d", ret)));
	}
	SPI_finish();
	PG_RETURN_VOID();
}
