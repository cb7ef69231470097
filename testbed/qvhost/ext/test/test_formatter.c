/*
 * A custom formatter for the tests of external tables: each record is an
 * 8-byte frame header (magic 0x4A53, flags, payload length; little-endian)
 * and a JSON payload, which becomes the table's single column through the
 * column type's input function. A header with another magic or a length of
 * 0 is a bad frame (SQLSTATE 22023).
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "fmgr.h"
#include "funcapi.h"
#include "utils/memutils.h"

#include "qvhost/formatter.h"

PG_MODULE_MAGIC;

#define FRAME_HEADER 8
#define FRAME_MAGIC 0x4A53

typedef struct TestState
{
	int			calls;			/* rows formed in this scan */
	Datum		value;
	bool		isnull;
} TestState;

static uint32
le32(const unsigned char *p)
{
	return (uint32) p[0] | ((uint32) p[1] << 8) | ((uint32) p[2] << 16) | ((uint32) p[3] << 24);
}

static Datum
need_more(FunctionCallInfo fcinfo, FormatterData *f, MemoryContext old)
{
	MemoryContextSwitchTo(old);
	f->notification = FMT_NEED_MORE_DATA;
	fcinfo->isnull = true;
	return (Datum) 0;
}

PG_FUNCTION_INFO_V1(framed_json_import);

Datum
framed_json_import(PG_FUNCTION_ARGS)
{
	FormatterData *f;
	TestState  *st;
	MemoryContext old;
	StringInfo	b;
	const unsigned char *h;
	uint32		len;
	uint16		magic;
	char	   *payload;

	if (!CALLED_AS_FORMATTER(fcinfo))
		elog(ERROR, "framed_json_import: not called by format manager");
	f = FORMATTER_DATA(fcinfo);
	if (f->tupdesc->natts != 1)
		elog(ERROR, "framed_json_import: the table must have one column");
	st = f->user_state;
	if (st == NULL)
	{
		st = palloc0(sizeof(TestState));
		f->user_state = st;
	}
	old = MemoryContextSwitchTo(f->perrow_ctx);
	b = f->databuf;
	if ((unsigned) (b->len - b->cursor) < FRAME_HEADER)
		return need_more(fcinfo, f, old);
	h = (const unsigned char *) b->data + b->cursor;
	magic = (uint16) (h[0] | (h[1] << 8));
	len = le32(h + 4);
	if (magic != FRAME_MAGIC)
	{
		f->badrow_data = (void *) h;
		f->badrow_len = 4;
		MemoryContextSwitchTo(old);
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("framed_json_import: not a valid JSON frame")));
	}
	if (len == 0)
	{
		f->badrow_data = (void *) h;
		f->badrow_len = FRAME_HEADER;
		MemoryContextSwitchTo(old);
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("framed_json_import: zero-length JSON frame")));
	}
	if ((unsigned) (b->len - b->cursor - FRAME_HEADER) < len)
		return need_more(fcinfo, f, old);

	b->cursor += FRAME_HEADER;
	payload = pnstrdup(b->data + b->cursor, len);
	PG_TRY();
	{
		st->value = InputFunctionCall(&f->conv_funcs[0], payload, f->typioparams[0],
									  TupleDescAttr(f->tupdesc, 0)->atttypmod);
		st->isnull = false;
	}
	PG_CATCH();
	{
		f->badrow_data = b->data + b->cursor;
		f->badrow_len = len;
		MemoryContextSwitchTo(old);
		PG_RE_THROW();
	}
	PG_END_TRY();
	b->cursor += len;
	st->calls++;
	MemoryContextSwitchTo(old);
	f->tuple = heap_form_tuple(f->tupdesc, &st->value, &st->isnull);
	PG_RETURN_DATUM(HeapTupleGetDatum(f->tuple));
}
