/*
 * The call protocol that the formatters share, the part-reader context and
 * base64.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "utils/memutils.h"
#include "utils/syscache.h"

#include "formatter.h"

FormatterData *
qvfmt_formatter_data(FunctionCallInfo fcinfo, const char *fname)
{
	if (!CALLED_AS_FORMATTER(fcinfo))
		elog(ERROR, "%s: not called by format manager", fname);
	return FORMATTER_DATA(fcinfo);
}

Datum
qvfmt_need_more(FunctionCallInfo fcinfo, FormatterData *fd, MemoryContext old)
{
	MemoryContextSwitchTo(old);
	fd->notification = FMT_NEED_MORE_DATA;
	fcinfo->isnull = true;
	return (Datum) 0;
}

void
qvfmt_read_header(const char *p, FrameHeader *hdr)
{
	const unsigned char *u = (const unsigned char *) p;

	hdr->magic = qvfmt_le16(u);
	hdr->flags = qvfmt_le16(u + 2);
	hdr->length = qvfmt_le32(u + 4);
}

FrameCheck
qvfmt_check_frame(FormatterData *fd, uint16 magic, const FrameMessages *msgs,
				  MemoryContext old, FrameHeader *hdr)
{
	StringInfo	b = fd->databuf;
	char	   *h = b->data + b->cursor;
	/* Compared as unsigned: a cursor past the end reads as "plenty left". */
	uint32		left = (uint32) (b->len - b->cursor);

	if (b->cursor >= b->len || left < QVFMT_FRAME_HEADER)
		return FRAME_NEED_MORE;
	qvfmt_read_header(h, hdr);
	if (hdr->magic != magic)
	{
		fd->badrow_data = h;
		fd->badrow_len = 4;
		MemoryContextSwitchTo(old);
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("%s", msgs->not_valid)));
	}
	if (hdr->length == 0)
	{
		fd->badrow_data = h;
		fd->badrow_len = QVFMT_FRAME_HEADER;
		MemoryContextSwitchTo(old);
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("%s", msgs->zero_length)));
	}
	if (left - QVFMT_FRAME_HEADER < hdr->length)
		return FRAME_NEED_MORE;
	return FRAME_COMPLETE;
}

Datum
qvfmt_form_row(FormatterData *fd, Datum *values, bool *nulls, MemoryContext old)
{
	MemoryContextSwitchTo(old);
	fd->tuple = heap_form_tuple(fd->tupdesc, values, nulls);
	return HeapTupleGetDatum(fd->tuple);
}

Datum
qvfmt_framed_row(FunctionCallInfo fcinfo, FormatterData *fd, uint16 magic, const FrameMessages *msgs,
				 Datum *values, bool *nulls, qvfmt_decode_fn decode, void *state)
{
	StringInfo	b = fd->databuf;
	MemoryContext old;
	FrameHeader hdr;

	qvfmt_reset_row(fd->tupdesc->natts, values, nulls);
	old = MemoryContextSwitchTo(fd->perrow_ctx);
	if (qvfmt_check_frame(fd, magic, msgs, old, &hdr) == FRAME_NEED_MORE)
		return qvfmt_need_more(fcinfo, fd, old);
	b->cursor += QVFMT_FRAME_HEADER;
	PG_TRY();
	{
		decode(state, b->data + b->cursor, hdr.length);
	}
	PG_CATCH();
	{
		fd->badrow_len = hdr.length;
		fd->badrow_data = b->data + b->cursor;
		MemoryContextSwitchTo(old);
		PG_RE_THROW();
	}
	PG_END_TRY();
	b->cursor += hdr.length;
	return qvfmt_form_row(fd, values, nulls, old);
}

void
qvfmt_reset_row(int natts, Datum *values, bool *nulls)
{
	for (int i = 0; i < natts; i++)
	{
		values[i] = (Datum) 0;
		nulls[i] = true;
	}
}

char *
qvfmt_convert(int external_encoding, FmgrInfo *conversion_proc,
			  const char *src, int len, bool *converted, int *outlen)
{
	int			server = GetDatabaseEncoding();
	unsigned char *dst;
	int			n;

	*converted = false;
	if (external_encoding == server || conversion_proc == NULL)
	{
		/*
		 * The bytes go to the columns' input functions as they are: make sure
		 * they are valid text of the server encoding (no zero byte either),
		 * as COPY does, so no ill-encoded value is ever stored.
		 */
		(void) pg_verify_mbstr(server, src, len, false);
		*outlen = len;
		return (char *) src;
	}
	if ((Size) len >= (MaxAllocSize / MAX_CONVERSION_GROWTH))
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("out of memory"),
				 errdetail("String of %d bytes is too long for encoding conversion.", len)));
	dst = palloc((Size) len * MAX_CONVERSION_GROWTH + 1);
	n = DatumGetInt32(FunctionCall6(conversion_proc,
									Int32GetDatum(external_encoding),
									Int32GetDatum(server),
									CStringGetDatum(src),
									CStringGetDatum((char *) dst),
									Int32GetDatum(len),
									BoolGetDatum(false)));
	(void) n;
	*converted = true;
	*outlen = strlen((char *) dst);
	return (char *) dst;
}

char *
qvfmt_to_server(FormatterData *fd, const char *src, int len, bool *converted, int *outlen)
{
	return qvfmt_convert(fd->external_encoding, fd->conversion_proc, src, len, converted, outlen);
}

void
init_formatter_context(formatter_context *ctx)
{
	memset(ctx, 0, sizeof(*ctx));
}

void
fcinfo_to_formatter_context(FunctionCallInfo fcinfo, formatter_context *ctx)
{
	FormatterData *fd = FORMATTER_DATA(fcinfo);
	ListCell   *lc;
	int			i = 0;

	ctx->tupdesc = fd->tupdesc;
	ctx->natts = fd->tupdesc->natts;
	ctx->conv_funcs = fd->conv_funcs;
	ctx->typioparams = fd->typioparams;
	ctx->mcxt = CurrentMemoryContext;
	ctx->noptions = list_length(fd->options);
	ctx->options = palloc(sizeof(FormatterOption) * Max(ctx->noptions, 1));
	foreach(lc, fd->options)
	{
		DefElem    *def = lfirst(lc);

		ctx->options[i].name = def->defname;
		ctx->options[i].value = defGetString(def);
		i++;
	}
	ctx->values = palloc(sizeof(Datum) * Max(ctx->natts, 1));
	ctx->nulls = palloc(sizeof(bool) * Max(ctx->natts, 1));
}

bool
checkTypeByName(Oid typid, const char *name)
{
	HeapTuple	tup = SearchSysCache1(TYPEOID, ObjectIdGetDatum(typid));
	bool		same;

	if (!HeapTupleIsValid(tup))
		return false;
	same = strcmp(NameStr(((Form_pg_type) GETSTRUCT(tup))->typname), name) == 0;
	ReleaseSysCache(tup);
	return same;
}

bool
checkIsQvjsonType(Oid typid)
{
	return checkTypeByName(typid, "qv_json");
}

bool
checkIsQvjsonbType(Oid typid)
{
	return checkTypeByName(typid, "qv_jsonb");
}
