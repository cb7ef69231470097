/*
 * qvfmt_drive: plays the format manager of an external table for the
 * formatter tests, one call at a time, and reports every call.
 *
 *   qvfmt_drive(formatter regproc, chunks bytea[], options text[],
 *               rowtype regclass, encoding text DEFAULT NULL)
 *     RETURNS TABLE (call int, notification int, cursor int, badrow_len int,
 *                    sqlstate text, message text, detail text, context text,
 *                    "row" text)
 *
 * The buffer starts with the first chunk (bytes stay NUL-terminated); end of
 * data is set once the last chunk is in. After a need-more-data answer the
 * buffer is compacted (the bytes before the read position dropped) and the
 * next chunk appended; with no chunk left the drive ends. An error is caught
 * in a subtransaction and reported; like the manager's per-row error
 * handling, the read position then moves forward by the bad-row length
 * (none: the drive ends). After a row or an error the drive ends when the
 * buffer is used up and end of data is set. Options are "name=value" texts;
 * rowtype names the table whose row the formatter forms; encoding is the
 * external encoding (the database's when NULL).
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/relation.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "nodes/makefuncs.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/resowner.h"
#include "utils/typcache.h"

#include "qvhost/formatter.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(qvfmt_drive);

#define MAX_CALLS 10000

typedef struct CallResult
{
	int			notification;
	char	   *sqlstate;
	char	   *message;
	char	   *detail;
	char	   *context;
	char	   *row;
	bool		failed;
} CallResult;

static List *
parse_options(ArrayType *arr)
{
	Datum	   *elems;
	bool	   *nulls;
	int			n;
	List	   *out = NIL;

	if (arr == NULL)
		return NIL;
	deconstruct_array(arr, TEXTOID, -1, false, TYPALIGN_INT, &elems, &nulls, &n);
	for (int i = 0; i < n; i++)
	{
		char	   *item;
		char	   *eq;

		if (nulls[i])
			continue;
		item = TextDatumGetCString(elems[i]);
		eq = strchr(item, '=');
		if (eq == NULL)
			elog(ERROR, "qvfmt_drive: option \"%s\" is not name=value", item);
		*eq = '\0';
		out = lappend(out, makeDefElem(item, (Node *) makeString(eq + 1), -1));
	}
	return out;
}

/* One call of the formatter inside a subtransaction. */
static void
call_formatter(FmgrInfo *fn, FormatterData *fd, MemoryContext scancxt, CallResult *r)
{
	MemoryContext caller = CurrentMemoryContext;
	ResourceOwner owner = CurrentResourceOwner;

	memset(r, 0, sizeof(*r));
	BeginInternalSubTransaction(NULL);
	MemoryContextSwitchTo(scancxt);
	PG_TRY();
	{
		LOCAL_FCINFO(fcinfo, 0);
		Datum		d;

		InitFunctionCallInfoData(*fcinfo, fn, 0, InvalidOid, (Node *) fd, NULL);
		d = FunctionCallInvoke(fcinfo);
		r->notification = fd->notification;
		if (fd->notification == FMT_ROW)
		{
			if (fcinfo->isnull)
				r->row = "(null datum)";
			else
			{
				MemoryContextSwitchTo(caller);
				r->row = OidOutputFunctionCall(F_RECORD_OUT, d);
			}
		}
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(caller);
		CurrentResourceOwner = owner;
	}
	PG_CATCH();
	{
		ErrorData  *e;

		MemoryContextSwitchTo(caller);
		e = CopyErrorData();
		FlushErrorState();
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(caller);
		CurrentResourceOwner = owner;
		r->failed = true;
		r->notification = fd->notification;
		r->sqlstate = pstrdup(unpack_sql_state(e->sqlerrcode));
		r->message = e->message;
		r->detail = e->detail;
		r->context = e->context;
	}
	PG_END_TRY();
}

Datum
qvfmt_drive(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	Oid			formatter = PG_GETARG_OID(0);
	ArrayType  *chunks_arr = PG_ARGISNULL(1) ? NULL : PG_GETARG_ARRAYTYPE_P(1);
	ArrayType  *options_arr = PG_ARGISNULL(2) ? NULL : PG_GETARG_ARRAYTYPE_P(2);
	Oid			rel = PG_GETARG_OID(3);
	char	   *encoding = PG_ARGISNULL(4) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(4));
	MemoryContext scancxt;
	MemoryContext perrow;
	FormatterData *fd;
	FmgrInfo	fn;
	TupleDesc	desc;
	Datum	   *chunks = NULL;
	bool	   *chunk_nulls = NULL;
	int			nchunks = 0;
	int			next = 0;
	bool		asked_more = false;
	StringInfo	buf;

	InitMaterializedSRF(fcinfo, 0);
	scancxt = AllocSetContextCreate(CurrentMemoryContext, "qvfmt_drive scan", ALLOCSET_DEFAULT_SIZES);
	perrow = AllocSetContextCreate(scancxt, "qvfmt_drive row", ALLOCSET_DEFAULT_SIZES);
	if (chunks_arr)
		deconstruct_array(chunks_arr, BYTEAOID, -1, false, TYPALIGN_INT, &chunks, &chunk_nulls, &nchunks);

	{
		MemoryContext old = MemoryContextSwitchTo(scancxt);
		Relation	r = relation_open(rel, AccessShareLock);

		desc = CreateTupleDescCopy(RelationGetDescr(r));
		desc->tdtypeid = RelationGetForm(r)->reltype;
		desc->tdtypmod = -1;
		relation_close(r, AccessShareLock);

		fd = palloc0(sizeof(FormatterData));
		fd->tag = QV_FORMATTER_DATA_TAG;
		fd->tupdesc = desc;
		fd->options = parse_options(options_arr);
		fd->conv_funcs = palloc0(sizeof(FmgrInfo) * Max(desc->natts, 1));
		fd->typioparams = palloc0(sizeof(Oid) * Max(desc->natts, 1));
		for (int i = 0; i < desc->natts; i++)
		{
			Form_pg_attribute a = TupleDescAttr(desc, i);
			Oid			in;

			if (a->attisdropped)
				continue;
			getTypeInputInfo(a->atttypid, &in, &fd->typioparams[i]);
			fmgr_info(in, &fd->conv_funcs[i]);
		}
		fd->perrow_ctx = perrow;
		fd->external_encoding = encoding ? pg_char_to_encoding(encoding) : GetDatabaseEncoding();
		if (fd->external_encoding < 0)
			elog(ERROR, "qvfmt_drive: unknown encoding \"%s\"", encoding);
		fd->needs_transcoding = fd->external_encoding != GetDatabaseEncoding();
		if (fd->needs_transcoding)
		{
			Oid			proc = FindDefaultConversionProc(fd->external_encoding, GetDatabaseEncoding());

			if (OidIsValid(proc))
			{
				fd->conversion_proc = palloc0(sizeof(FmgrInfo));
				fmgr_info(proc, fd->conversion_proc);
			}
			else
				fd->needs_transcoding = false;
		}
		buf = makeStringInfo();
		fd->databuf = buf;
		fmgr_info(formatter, &fn);
		MemoryContextSwitchTo(old);
	}

	if (nchunks > 0)
	{
		if (!chunk_nulls[0])
			appendBinaryStringInfo(buf, VARDATA_ANY(DatumGetPointer(chunks[0])),
								   VARSIZE_ANY_EXHDR(DatumGetPointer(chunks[0])));
		next = 1;
	}
	fd->end_of_data = next >= nchunks;

	for (int call = 1; call <= MAX_CALLS; call++)
	{
		CallResult	r;
		Datum		values[9];
		bool		nulls[9] = {0};

		if (buf->cursor >= buf->len && fd->end_of_data && !asked_more)
			break;
		asked_more = false;
		fd->notification = FMT_ROW;
		fd->tuple = NULL;
		fd->badrow_len = 0;
		fd->badrow_data = NULL;
		call_formatter(&fn, fd, scancxt, &r);

		values[0] = Int32GetDatum(call);
		values[1] = Int32GetDatum(r.notification);
		values[2] = Int32GetDatum(buf->cursor);
		values[3] = Int32GetDatum(fd->badrow_len);
		nulls[4] = r.sqlstate == NULL;
		values[4] = r.sqlstate ? CStringGetTextDatum(r.sqlstate) : (Datum) 0;
		nulls[5] = r.message == NULL;
		values[5] = r.message ? CStringGetTextDatum(r.message) : (Datum) 0;
		nulls[6] = r.detail == NULL;
		values[6] = r.detail ? CStringGetTextDatum(r.detail) : (Datum) 0;
		nulls[7] = r.context == NULL;
		values[7] = r.context ? CStringGetTextDatum(r.context) : (Datum) 0;
		nulls[8] = r.row == NULL;
		values[8] = r.row ? CStringGetTextDatum(r.row) : (Datum) 0;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		MemoryContextReset(perrow);

		if (r.failed)
		{
			int			skip = Min(fd->badrow_len, buf->len - buf->cursor);

			if (skip <= 0)
				break;
			buf->cursor += skip;
			continue;
		}
		if (r.notification == FMT_NEED_MORE_DATA)
		{
			if (fd->end_of_data)
				break;
			/* Compact: the bytes before the read position are gone. */
			memmove(buf->data, buf->data + buf->cursor, buf->len - buf->cursor);
			buf->len -= buf->cursor;
			buf->cursor = 0;
			if (!chunk_nulls[next])
				appendBinaryStringInfo(buf, VARDATA_ANY(DatumGetPointer(chunks[next])),
									   VARSIZE_ANY_EXHDR(DatumGetPointer(chunks[next])));
			buf->data[buf->len] = '\0';
			next++;
			fd->end_of_data = next >= nchunks;
			asked_more = true;
		}
	}
	return (Datum) 0;
}
