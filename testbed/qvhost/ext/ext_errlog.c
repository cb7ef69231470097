/*
 * Error logs of external tables: the rows that a scan rejected.
 *
 * A log is a file below the data directory, written outside any
 * transaction, so that it keeps what a statement rejected even when the
 * statement or its transaction is rolled back. Each table with LOG ERRORS
 * has a log keyed by its database and relation id, removed when the table is
 * dropped; with LOG ERRORS PERSISTENTLY the log is keyed by database, schema
 * and table name instead and outlives the table.
 *
 * A file is a sequence of records: a 32-bit length, then the statement start
 * time, the line and byte numbers and five length-prefixed fields. Writers
 * append whole records under an exclusive lock of the file, readers take a
 * shared one.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "common/file_perm.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/varlena.h"

#include "ext.h"

#define ERRLOG_DIR "qv_errlog"
#define ERRLOG_NULL_INT PG_INT32_MIN
#define ERRLOG_COLUMNS 8

static char *
plain_path(Oid dboid, Oid relid)
{
	return psprintf("%s/%u_%u", ERRLOG_DIR, dboid, relid);
}

static char *
persistent_path(Oid dboid, Oid nspoid, const char *relname)
{
	StringInfoData buf;

	initStringInfo(&buf);
	appendStringInfo(&buf, "%s/p_%u_%u_", ERRLOG_DIR, dboid, nspoid);
	for (const unsigned char *p = (const unsigned char *) relname; *p; p++)
		appendStringInfo(&buf, "%02x", *p);
	return buf.data;
}

static void
put_int32(StringInfo buf, int32 v)
{
	appendBinaryStringInfo(buf, (char *) &v, sizeof(v));
}

static void
put_field(StringInfo buf, const char *v, int len)
{
	if (v == NULL)
	{
		put_int32(buf, -1);
		return;
	}
	if (len < 0)
		len = strlen(v);
	put_int32(buf, len);
	appendBinaryStringInfo(buf, v, len);
}

static void
write_record(const char *path, StringInfo rec)
{
	int			fd;
	uint32		len = rec->len - sizeof(uint32);

	memcpy(rec->data, &len, sizeof(len));
	if (MakePGDirectory(ERRLOG_DIR) < 0 && errno != EEXIST)
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not create directory \"%s\": %m", ERRLOG_DIR)));
	fd = OpenTransientFile(path, O_WRONLY | O_APPEND | O_CREAT | PG_BINARY);
	if (fd < 0)
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open error log \"%s\": %m", path)));
	if (flock(fd, LOCK_EX) != 0 || write(fd, rec->data, rec->len) != rec->len)
	{
		int			save = errno;

		CloseTransientFile(fd);
		errno = save;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not write error log \"%s\": %m", path)));
	}
	CloseTransientFile(fd);
}

void
ext_errlog_append(Relation rel, bool persistent, const ExtErrorRow *row)
{
	StringInfoData rec;
	char	   *path;

	path = persistent
		? persistent_path(MyDatabaseId, RelationGetNamespace(rel), RelationGetRelationName(rel))
		: plain_path(MyDatabaseId, RelationGetRelid(rel));
	initStringInfo(&rec);
	put_int32(&rec, 0);			/* the length, filled in below */
	appendBinaryStringInfo(&rec, (const char *) &row->cmdtime, sizeof(row->cmdtime));
	put_int32(&rec, row->linenum > 0 ? row->linenum : ERRLOG_NULL_INT);
	put_int32(&rec, row->bytenum >= 0 ? row->bytenum : ERRLOG_NULL_INT);
	put_field(&rec, row->relname, -1);
	put_field(&rec, row->filename, -1);
	put_field(&rec, row->errmsg, -1);
	put_field(&rec, row->rawdata, -1);
	put_field(&rec, row->rawbytes, row->rawbytes ? row->rawbytes_len : -1);
	write_record(path, &rec);
}

void
ext_errlog_drop(Oid dboid, Oid relid)
{
	char	   *path = plain_path(dboid, relid);

	if (unlink(path) != 0 && errno != ENOENT)
		ereport(WARNING,
				(errcode_for_file_access(),
				 errmsg("could not remove error log \"%s\": %m", path)));
}

/*
 * The log file of the table named by `name`. The table must exist, except
 * for a persistent log, whose table may have been dropped: reading or
 * clearing such a log takes a superuser. Readers need SELECT on the table,
 * clearing takes its owner.
 */
static char *
resolve_log(text *name, bool persistent, bool clearing)
{
	List	   *names = textToQualifiedNameList(name);
	RangeVar   *rv = makeRangeVarFromNameList(names);
	Oid			relid = RangeVarGetRelid(rv, NoLock, true);

	if (OidIsValid(relid))
	{
		if (clearing)
		{
			if (!pg_class_ownercheck(relid, GetUserId()))
				aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_FOREIGN_TABLE, get_rel_name(relid));
		}
		else
		{
			AclResult	acl = pg_class_aclcheck(relid, GetUserId(), ACL_SELECT);

			if (acl != ACLCHECK_OK)
				aclcheck_error(acl, OBJECT_FOREIGN_TABLE, get_rel_name(relid));
		}
		if (!persistent)
			return plain_path(MyDatabaseId, relid);
		return persistent_path(MyDatabaseId, get_rel_namespace(relid), get_rel_name(relid));
	}
	if (!persistent)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("relation \"%s\" does not exist", text_to_cstring(name))));
	if (!superuser())
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("the persistent error log of a dropped table can be read or cleared only by a superuser")));
	{
		Oid			nspoid = rv->schemaname
			? LookupExplicitNamespace(rv->schemaname, false)
			: RangeVarGetCreationNamespace(rv);

		return persistent_path(MyDatabaseId, nspoid, rv->relname);
	}
}

static bool
take(const char **p, const char *end, void *out, size_t n)
{
	if ((size_t) (end - *p) < n)
		return false;
	memcpy(out, *p, n);
	*p += n;
	return true;
}

static bool
take_field(const char **p, const char *end, const char **v, int32 *len)
{
	if (!take(p, end, len, sizeof(*len)))
		return false;
	if (*len < 0)
	{
		*v = NULL;
		return true;
	}
	if (end - *p < *len)
		return false;
	*v = *p;
	*p += *len;
	return true;
}

static Datum
text_datum(const char *v, int32 len)
{
	return PointerGetDatum(cstring_to_text_with_len(v, len));
}

static Datum
read_log(FunctionCallInfo fcinfo, bool persistent)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *path = resolve_log(PG_GETARG_TEXT_PP(0), persistent, false);
	int			fd;
	struct stat st;
	char	   *buf;
	const char *p;
	const char *end;

	InitMaterializedSRF(fcinfo, 0);
	fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno == ENOENT)
			return (Datum) 0;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open error log \"%s\": %m", path)));
	}
	if (flock(fd, LOCK_SH) != 0 || fstat(fd, &st) != 0)
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not read error log \"%s\": %m", path)));
	buf = palloc(st.st_size + 1);
	{
		off_t		got = 0;

		while (got < st.st_size)
		{
			ssize_t		r = read(fd, buf + got, st.st_size - got);

			if (r < 0)
				ereport(ERROR,
						(errcode_for_file_access(),
						 errmsg("could not read error log \"%s\": %m", path)));
			if (r == 0)
				break;
			got += r;
		}
		end = buf + got;
	}
	CloseTransientFile(fd);

	p = buf;
	while (p < end)
	{
		uint32		len;
		const char *rec_end;
		TimestampTz cmdtime;
		int32		linenum,
					bytenum;
		const char *f[5];
		int32		fl[5];
		Datum		values[ERRLOG_COLUMNS];
		bool		nulls[ERRLOG_COLUMNS];
		bool		ok;

		if (!take(&p, end, &len, sizeof(len)) || (size_t) (end - p) < len)
			break;				/* a record cut by a crash of its writer */
		rec_end = p + len;
		ok = take(&p, rec_end, &cmdtime, sizeof(cmdtime)) &&
			take(&p, rec_end, &linenum, sizeof(linenum)) &&
			take(&p, rec_end, &bytenum, sizeof(bytenum));
		for (int i = 0; ok && i < 5; i++)
			ok = take_field(&p, rec_end, &f[i], &fl[i]);
		p = rec_end;
		if (!ok)
			continue;
		memset(nulls, 0, sizeof(nulls));
		values[0] = TimestampTzGetDatum(cmdtime);
		nulls[1] = f[0] == NULL;
		values[1] = f[0] ? text_datum(f[0], fl[0]) : (Datum) 0;
		nulls[2] = f[1] == NULL;
		values[2] = f[1] ? text_datum(f[1], fl[1]) : (Datum) 0;
		nulls[3] = linenum == ERRLOG_NULL_INT;
		values[3] = Int32GetDatum(linenum);
		nulls[4] = bytenum == ERRLOG_NULL_INT;
		values[4] = Int32GetDatum(bytenum);
		nulls[5] = f[2] == NULL;
		values[5] = f[2] ? text_datum(f[2], fl[2]) : (Datum) 0;
		nulls[6] = f[3] == NULL;
		values[6] = f[3] ? text_datum(f[3], fl[3]) : (Datum) 0;
		nulls[7] = f[4] == NULL;
		if (f[4] != NULL)
		{
			bytea	   *b = palloc(VARHDRSZ + fl[4]);

			SET_VARSIZE(b, VARHDRSZ + fl[4]);
			memcpy(VARDATA(b), f[4], fl[4]);
			values[7] = PointerGetDatum(b);
		}
		else
			values[7] = (Datum) 0;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	return (Datum) 0;
}

static Datum
truncate_log(FunctionCallInfo fcinfo, bool persistent)
{
	char	   *path = resolve_log(PG_GETARG_TEXT_PP(0), persistent, true);
	int			fd = OpenTransientFile(path, O_WRONLY | PG_BINARY);

	if (fd < 0)
	{
		if (errno == ENOENT)
			PG_RETURN_BOOL(true);
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open error log \"%s\": %m", path)));
	}
	if (flock(fd, LOCK_EX) != 0 || ftruncate(fd, 0) != 0)
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not clear error log \"%s\": %m", path)));
	CloseTransientFile(fd);
	PG_RETURN_BOOL(true);
}

PG_FUNCTION_INFO_V1(qv_read_error_log);
PG_FUNCTION_INFO_V1(qv_read_persistent_error_log);
PG_FUNCTION_INFO_V1(qv_truncate_error_log);
PG_FUNCTION_INFO_V1(qv_truncate_persistent_error_log);

/* qv_read_error_log(table text): the rows the table's scans rejected. */
Datum
qv_read_error_log(PG_FUNCTION_ARGS)
{
	return read_log(fcinfo, false);
}

/* qv_read_persistent_error_log(table text): the same for LOG ERRORS PERSISTENTLY. */
Datum
qv_read_persistent_error_log(PG_FUNCTION_ARGS)
{
	return read_log(fcinfo, true);
}

/* qv_truncate_error_log(table text): clears the table's error log. */
Datum
qv_truncate_error_log(PG_FUNCTION_ARGS)
{
	return truncate_log(fcinfo, false);
}

/* qv_truncate_persistent_error_log(table text): clears the persistent log. */
Datum
qv_truncate_persistent_error_log(PG_FUNCTION_ARGS)
{
	return truncate_log(fcinfo, true);
}
