/*
 * option.c: the option table of qorvane_fdw and its validator.
 */
#include "postgres.h"

#include "access/reloptions.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_user_mapping.h"
#include "catalog/pg_attribute.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/varlena.h"

#include "qorvane_fdw.h"
#include "qv_pg_export.h"

/* A row means that one keyword is accepted on objects of one catalog, so an option allowed on both
   servers and tables, such as fetch_size, needs two rows. */
typedef struct FdwOptionDef
{
	/* NULL ends the table; the search loops below stop on it. */
	const char *keyword;
	Oid			context_catalog;
	bool		for_libpq;
} FdwOptionDef;

/* Copied whole behind the libpq rows, so its last row also terminates the combined table.
   gssencmode has for_libpq set: it is accepted on a user mapping and still handed to the
   connection. */
static const FdwOptionDef non_libpq_options[] = {
	{"schema_name", ForeignTableRelationId, false},
	{"table_name", ForeignTableRelationId, false},
	{"column_name", AttributeRelationId, false},
	{"use_remote_estimate", ForeignServerRelationId, false},
	{"use_remote_estimate", ForeignTableRelationId, false},
	{"fdw_startup_cost", ForeignServerRelationId, false},
	{"fdw_tuple_cost", ForeignServerRelationId, false},
	{"extensions", ForeignServerRelationId, false},
	{"updatable", ForeignServerRelationId, false},
	{"updatable", ForeignTableRelationId, false},
	{"mpp_execute", ForeignServerRelationId, false},
	{"mpp_execute", ForeignTableRelationId, false},
	{"num_segments", ForeignServerRelationId, false},
	{"fetch_size", ForeignServerRelationId, false},
	{"fetch_size", ForeignTableRelationId, false},
	{"gssencmode", UserMappingRelationId, true},
	{NULL, InvalidOid, false}
};

static FdwOptionDef *qorvane_fdw_options;
static PQconninfoOption *libpq_options;

static void
InitPgFdwOptions(void)
{
	int			num_libpq_opts;
	PQconninfoOption *lopt;
	FdwOptionDef *popt;

	/* Built on first use and kept for the life of the process; both entry points that search the
	   table call this first. */
	if (qorvane_fdw_options)
		return;

	libpq_options = PQconndefaults();
	if (!libpq_options)
		ereport(ERROR,
				(errcode(ERRCODE_FDW_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("Could not get libpq's default connection options.")));

	num_libpq_opts = 0;
	for (lopt = libpq_options; lopt->keyword; lopt++)
		num_libpq_opts++;

	/* num_libpq_opts is an upper bound, since options skipped below leave unused room at the end.
	   malloc keeps the table out of any memory context, because the static pointer must outlive
	   the current query. */
	popt = (FdwOptionDef *) malloc(sizeof(FdwOptionDef) * num_libpq_opts + sizeof(non_libpq_options));
	if (popt == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_FDW_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	qorvane_fdw_options = popt;

	for (lopt = libpq_options; lopt->keyword; lopt++)
	{
		/* libpq marks debugging options with D in dispchar; those and the two named settings get
		   no row, so the validator rejects them. */
		if (strchr(lopt->dispchar, 'D') ||
			strcmp(lopt->keyword, "fallback_application_name") == 0 ||
			strcmp(lopt->keyword, "client_encoding") == 0)
			continue;
		/* Borrowed from the array PQconndefaults returned, so libpq_options must not be freed
		   while the table is in use. */
		popt->keyword = lopt->keyword;
		/* libpq marks password-like fields with an asterisk. They and the user name belong to a
		   user mapping, the remaining keywords to a server. */
		if (strcmp(lopt->keyword, "user") == 0 || strchr(lopt->dispchar, '*'))
			popt->context_catalog = UserMappingRelationId;
		else
			popt->context_catalog = ForeignServerRelationId;
		popt->for_libpq = true;
		popt++;
	}
	memcpy(popt, non_libpq_options, sizeof(non_libpq_options));
}

static bool
is_valid_option(const char *keyword, Oid context)
{
	const FdwOptionDef *opt;

	for (opt = qorvane_fdw_options; opt->keyword; opt++)
		if (context == opt->context_catalog && strcmp(opt->keyword, keyword) == 0)
			return true;
	return false;
}

static bool
is_libpq_option(const char *keyword)
{
	const FdwOptionDef *opt;

	/* The catalog is ignored here: the caller mixes options of several objects and needs just the
	   for_libpq mark. */
	for (opt = qorvane_fdw_options; opt->keyword; opt++)
		if (opt->for_libpq && strcmp(opt->keyword, keyword) == 0)
			return true;
	return false;
}

QV_FUNCTION_INFO_V1(qorvane_fdw_validator);

Datum
qorvane_fdw_validator(PG_FUNCTION_ARGS)
{
	List	   *options_list = untransformRelOptions(PG_GETARG_DATUM(0));
	Oid			catalog = PG_GETARG_OID(1);
	ListCell   *cell;

	InitPgFdwOptions();

	foreach(cell, options_list)
	{
		DefElem    *def = (DefElem *) lfirst(cell);

		/* The name is checked against the kind of object being altered: fetch_size passes for a
		   server or a table but fails for a user mapping. */
		if (!is_valid_option(def->defname, catalog))
		{
			const FdwOptionDef *opt;
			StringInfoData buf;

			initStringInfo(&buf);
			for (opt = qorvane_fdw_options; opt->keyword; opt++)
				if (catalog == opt->context_catalog)
					appendStringInfo(&buf, "%s%s", (buf.len > 0) ? ", " : "", opt->keyword);

			ereport(ERROR,
					(errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
					 errmsg("invalid option \"%s\"", def->defname),
					 errhint("Valid options in this context are: %s", buf.data)));
		}

		if (strcmp(def->defname, "use_remote_estimate") == 0 ||
			strcmp(def->defname, "updatable") == 0)
			(void) defGetBoolean(def);
		else if (strcmp(def->defname, "fdw_startup_cost") == 0 ||
				 strcmp(def->defname, "fdw_tuple_cost") == 0)
		{
			const char *value = defGetString(def);
			char	   *end;
			double		val;

			/* errno has to be cleared first, because strtod sets it on overflow but does not reset
			   it on success. */
			errno = 0;
			val = strtod(value, &end);
			if (end == value || *end != '\0' || errno != 0 || val < 0)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("\"%s\" must be a floating point value greater than or equal to zero",
								def->defname)));
		}
		else if (strcmp(def->defname, "extensions") == 0)
			(void) ExtractExtensionList(defGetString(def), true);
		else if (strcmp(def->defname, "fetch_size") == 0)
		{
			long		val = strtol(defGetString(def), NULL, 10);

			/* The upper bound matters because the planner keeps the value in an int. Text without
			   leading digits converts to 0 and is refused as well. */
			if (val <= 0 || val > PG_INT32_MAX)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("\"%s\" must be an integer value greater than zero",
								def->defname)));
		}
	}

	PG_RETURN_VOID();
}

int
ExtractConnectionOptions(List *defelems, const char **keywords, const char **values)
{
	ListCell   *lc;
	int			i = 0;

	InitPgFdwOptions();
	foreach(lc, defelems)
	{
		DefElem    *d = (DefElem *) lfirst(lc);

		if (is_libpq_option(d->defname))
		{
			/* Both arrays are filled in step and must have room for the matching options; the
			   caller gets the count and adds any terminator itself. */
			keywords[i] = d->defname;
			values[i] = defGetString(d);
			i++;
		}
	}
	return i;
}

List *
ExtractExtensionList(const char *extensionsString, bool warnOnMissing)
{
	List	   *extensionOids = NIL;
	List	   *extlist;
	ListCell   *lc;

	/* SplitIdentifierString writes into its input and returns pointers into it, hence the copy.
	   Freeing extlist later releases the list, not the names. */
	if (!SplitIdentifierString(pstrdup(extensionsString), ',', &extlist))
	{
		list_free(extlist);
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("parameter \"%s\" must be a list of extension names",
						"extensions")));
	}

	foreach(lc, extlist)
	{
		const char *extension_name = (const char *) lfirst(lc);
		Oid			extension_oid = get_extension_oid(extension_name, true);

		/* Extensions that are not installed are left out of the result; the validator asks for a
		   warning, the planner stays quiet. */
		if (OidIsValid(extension_oid))
			extensionOids = lappend_oid(extensionOids, extension_oid);
		else if (warnOnMissing)
			ereport(WARNING,
					(errcode(ERRCODE_UNDEFINED_OBJECT),
					 errmsg("extension \"%s\" is not installed",
							extension_name)));
	}
	list_free(extlist);
	return extensionOids;
}
