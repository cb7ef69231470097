/*
 * qvfmt_protobuf: protobuf_in, the formatter of protobuf rows. Each record is
 * an 8-byte header (marker 0x12345678 and payload length, little-endian) and
 * one serialised Row whose columns fill the table's attributes by position.
 *
 * A rejected record makes progress like every framed formatter's: a wrong
 * marker is rejected with a bad-row length of 4, so reading resumes four
 * bytes on; a record that does not decode or fit its columns is rejected
 * whole (header and message) with the read position at its header.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

#include "qvhost/formatter.h"

#include "protobuf_read.h"
#include "qv_pg_export.h"

QV_MODULE_MAGIC;

/* Stored little-endian, so a record starts with the bytes 78 56 34 12. */
#define PROTOBUF_MARKER 0x12345678u
#define PROTOBUF_HEADER 8

/* Built on the first call and kept in the formatter's user_state. The values and nulls arrays are
   reused for each row; conv_funcs and typioparams are borrowed from the formatter data, not
   copied. */
typedef struct format_protobuf_state
{
	TupleDesc	tupdesc;
	int			natts;
	Datum	   *values;
	bool	   *nulls;
	FmgrInfo   *conv_funcs;
	Oid		   *typioparams;
	QvpbDecoder *decoder;
	/* Embedded in the state because the memory context keeps a pointer to it until the callback
	   runs. */
	MemoryContextCallback free_decoder;
} format_protobuf_state;

QV_FUNCTION_INFO_V1(formatter_import);
QV_FUNCTION_INFO_V1(formatter_export);

static void
release_decoder(void *arg)
{
	format_protobuf_state *st = arg;

	qvpb_decoder_free(st->decoder);
	st->decoder = NULL;
}

static format_protobuf_state *
new_format_protobuf_state(FormatterData *fd)
{
	format_protobuf_state *st = palloc0(sizeof(*st));
	int			natts = fd->tupdesc->natts;

	st->tupdesc = fd->tupdesc;
	st->natts = natts;
	/* Max keeps the array at one entry or more for a table without columns. */
	st->values = palloc(sizeof(Datum) * Max(natts, 1));
	st->nulls = palloc(sizeof(bool) * Max(natts, 1));
	st->conv_funcs = fd->conv_funcs;
	st->typioparams = fd->typioparams;
	st->decoder = qvpb_decoder_new();
	if (st->decoder == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	/* The decoder is C++ memory: it goes when the scan's context does. */
	st->free_decoder.func = release_decoder;
	st->free_decoder.arg = st;
	/* Registered only once the decoder exists. Reset callbacks run before the context's memory is
	   released, so release_decoder can still read the state. */
	MemoryContextRegisterResetCallback(CurrentMemoryContext, &st->free_decoder);
	return st;
}

static uint32
le32(const unsigned char *p)
{
	/* Reads byte by byte, so neither host byte order nor alignment matters. The casts come before
	   the shifts because a byte of 0x80 or more shifted by 24 would overflow a signed int. */
	return (uint32) p[0] | ((uint32) p[1] << 8) | ((uint32) p[2] << 16) | ((uint32) p[3] << 24);
}

/* Does not return. The format must contain exactly one %s, which receives arg. */
static void
value_error(const char *fmt, const char *arg)
{
	ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg(fmt, arg)));
}

static const char *
column_name(format_protobuf_state *st, int i)
{
	return NameStr(TupleDescAttr(st->tupdesc, i)->attname);
}

static Oid
column_type(format_protobuf_state *st, int i)
{
	return TupleDescAttr(st->tupdesc, i)->atttypid;
}

/* Both integer members arrive widened to 64 bits and are checked against the column's type, so an
   int64 value may fill a smallint column if it fits. For example, 40000 for a smallint raises an
   overflow error, while 300 is stored. The from_int32 flag affects only the error message. */
static void
FillInt64Value(format_protobuf_state *st, int i, int64 v, bool from_int32)
{
	switch (column_type(st, i))
	{
		case INT2OID:
			if (v < PG_INT16_MIN || v > PG_INT16_MAX)
			{
				if (from_int32)
					ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
									errmsg("Smallint overflow, v = %d", (int) v)));
				ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
								errmsg("Smallint overflow, v = %lld", (long long) v)));
			}
			st->values[i] = Int16GetDatum((int16) v);
			break;
		case INT4OID:
			if (v < PG_INT32_MIN || v > PG_INT32_MAX)
				ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
								errmsg("Int overflow, v = %lld", (long long) v)));
			st->values[i] = Int32GetDatum((int32) v);
			break;
		case INT8OID:
			st->values[i] = Int64GetDatum(v);
			break;
		default:
			value_error("Type of column %s is not Integer", column_name(st, i));
	}
	st->nulls[i] = false;
}

static void
FillFloatValue(format_protobuf_state *st, int i, float v)
{
	/* The match is exact: a float32 value is not widened for a FLOAT8 column. */
	if (column_type(st, i) != FLOAT4OID)
		value_error("Type of column %s is not FLOAT4", column_name(st, i));
	st->values[i] = Float4GetDatum(v);
	st->nulls[i] = false;
}

static void
FillDoubleValue(format_protobuf_state *st, int i, double v)
{
	if (column_type(st, i) != FLOAT8OID)
		value_error("Type of column %s is not FLOAT8", column_name(st, i));
	st->values[i] = Float8GetDatum(v);
	st->nulls[i] = false;
}

static void
FillBytesValue(format_protobuf_state *st, int i, const char *data, size_t len)
{
	bytea	   *b;

	if (column_type(st, i) != BYTEAOID)
		value_error("Type of column %s is not BYTEA", column_name(st, i));
	/* Written as a subtraction so that adding the header to a huge len cannot wrap; what passes
	   stays within palloc's limit. */
	if (len > MaxAllocSize - VARHDRSZ)
		ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
						errmsg("bytes value of %zu bytes is too long", len)));
	b = palloc(len + VARHDRSZ);
	SET_VARSIZE(b, len + VARHDRSZ);
	/* Copied because data belongs to the decoder and is replaced by the next record. */
	memcpy(VARDATA(b), data, len);
	st->values[i] = PointerGetDatum(b);
	st->nulls[i] = false;
}

static void
FillTimestampValue(format_protobuf_state *st, int i, int64 seconds, int32 nanos)
{
	/* 946684800 is the number of seconds from 1970-01-01 to 2000-01-01. With seconds 946684801 and
	   nanos 1999, the result is 1000000 + 1 = 1000001 microseconds. Each step is checked for
	   overflow because the message may carry any 64-bit seconds. */
	Oid			t = column_type(st, i);
	int64		us;

	if (t != TIMESTAMPOID && t != TIMESTAMPTZOID)
		value_error("Type of column %s is not TIMESTAMP", column_name(st, i));
	/* Seconds since 1970 to microseconds since 2000, the nanoseconds truncated. */
	if (pg_sub_s64_overflow(seconds, (int64) 946684800, &us) ||
		pg_mul_s64_overflow(us, (int64) 1000000, &us) ||
		pg_add_s64_overflow(us, (int64) (nanos / 1000), &us) ||
		!IS_VALID_TIMESTAMP(us))
		ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
						errmsg("timestamp out of range")));
	st->values[i] = Int64GetDatum(us);
	st->nulls[i] = false;
}

static void
FillOtherValue(format_protobuf_state *st, int i, const char *text, size_t len)
{
	/* The message's own copy is not NUL-terminated: pass a terminated copy. */
	char	   *s = pnstrdup(text, len);

	/* A zero byte inside the text would make the input function see only the part before it: for
	   a, b, zero, c, len is 4 but strlen gives 2, so the value is refused. */
	if (strlen(s) != len)
		ereport(ERROR, (errcode(ERRCODE_CHARACTER_NOT_IN_REPERTOIRE),
						errmsg("invalid byte sequence for encoding \"UTF8\": 0x00")));
	/* The column type's own input function parses the text, so a string can fill a column of any
	   type that accepts it, with the type modifier applied. */
	st->values[i] = InputFunctionCall(&st->conv_funcs[i], s, st->typioparams[i],
									  TupleDescAttr(st->tupdesc, i)->atttypmod);
	st->nulls[i] = false;
}

static void
fill_row(format_protobuf_state *st)
{
	for (int i = 0; i < st->natts; i++)
	{
		QvpbValue	v;

		qvpb_column(st->decoder, i, &v);
		switch (v.kind)
		{
			case QVPB_INT32:
				FillInt64Value(st, i, v.i64, true);
				break;
			case QVPB_INT64:
				FillInt64Value(st, i, v.i64, false);
				break;
			case QVPB_FLOAT32:
				FillFloatValue(st, i, v.f32);
				break;
			case QVPB_FLOAT64:
				FillDoubleValue(st, i, v.f64);
				break;
			case QVPB_STRING:
			case QVPB_OTHER:
				FillOtherValue(st, i, v.data, v.len);
				break;
			case QVPB_BYTES:
				FillBytesValue(st, i, v.data, v.len);
				break;
			case QVPB_TIMESTAMP:
				FillTimestampValue(st, i, v.i64, v.nanos);
				break;
			/* Nothing to store: formatter_import has already marked each column null for this row. */
			case QVPB_NULL:
				break;
			/* A column with no member set is an error, unlike an explicit null. */
			case QVPB_NONE:
				ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("Unknown type")));
		}
	}
}

static void
unpack(format_protobuf_state *st, const char *data, size_t len)
{
	/* The C++ call has returned before an error is raised, so the error's long jump crosses no C++
	   frame. */
	int			rc = qvpb_unpack(st->decoder, data, len, st->natts);

	switch (rc)
	{
		case QVPB_OK:
			fill_row(st);
			return;
		case QVPB_PARSE_FAILED:
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("Parse data failed")));
			break;
		case QVPB_COLUMN_MISMATCH:
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("Column mismatch")));
			break;
		case QVPB_OUT_OF_MEMORY:
			ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
			break;
		default:
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("Other error")));
	}
}

Datum
formatter_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd;
	format_protobuf_state *st;
	StringInfo	b;
	MemoryContext old;
	const unsigned char *h;
	uint32		left;
	uint32		length;

	if (!CALLED_AS_FORMATTER(fcinfo))
		elog(ERROR, "formatter_import: not called by format manager");
	fd = FORMATTER_DATA(fcinfo);
	st = fd->user_state;
	/* Created before the switch to perrow_ctx, so the state and its decoder belong to the caller's
	   context and not to the row's. */
	if (st == NULL)
		fd->user_state = st = new_format_protobuf_state(fd);
	/* The arrays were sized for the first call's column count, so a different count cannot be
	   served. */
	if (st->natts != fd->tupdesc->natts)
		elog(ERROR, "formatter_import: unexpected change of output record type");
	/* Clears what the previous row left; fill_row relies on this for null columns. */
	for (int i = 0; i < st->natts; i++)
	{
		st->values[i] = (Datum) 0;
		st->nulls[i] = true;
	}

	/* The values built while decoding are allocated in the per-row context. Each way out below
	   switches back to the old one first. */
	old = MemoryContextSwitchTo(fd->perrow_ctx);
	b = fd->databuf;
	/* Asking for more data leaves the cursor alone, so the next call reads the same header again.
	   The subtraction below cannot go negative once eight bytes are present. */
	if (b->cursor >= b->len || b->len - b->cursor < PROTOBUF_HEADER)
		goto need_more;
	h = (const unsigned char *) b->data + b->cursor;
	left = (uint32) (b->len - b->cursor) - PROTOBUF_HEADER;
	if (le32(h) != PROTOBUF_MARKER)
	{
		fd->badrow_data = (void *) h;
		fd->badrow_len = 4;
		MemoryContextSwitchTo(old);
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("Not a valid qvss message")));
	}
	length = le32(h + 4);
	/* Compares without adding the header size: in 32 bits, 0xFFFFFFFF + 8 would wrap to 7. */
	if (left < length)
		goto need_more;

	/* h and length are set before this block and not changed inside it, so the handler can rely on
	   them after the jump. */
	PG_TRY();
	{
		unpack(st, (const char *) h + PROTOBUF_HEADER, length);
	}
	PG_CATCH();
	{
		/* The whole record is the bad row; the read position stays at its header. */
		fd->badrow_data = (void *) h;
		fd->badrow_len = PROTOBUF_HEADER + length;
		MemoryContextSwitchTo(old);
		PG_RE_THROW();
	}
	PG_END_TRY();
	/* Moves past the record only after it has decoded: a payload of 20 bytes advances the cursor
	   by 28. */
	b->cursor += PROTOBUF_HEADER + length;

	MemoryContextSwitchTo(old);
	/* Formed in the caller's context; heap_form_tuple copies the values, so the tuple does not
	   depend on the per-row memory. */
	fd->tuple = heap_form_tuple(fd->tupdesc, st->values, st->nulls);
	return HeapTupleGetDatum(fd->tuple);

need_more:
	MemoryContextSwitchTo(old);
	fd->notification = FMT_NEED_MORE_DATA;
	/* A null result together with the notification tells this case apart from a finished row. */
	fcinfo->isnull = true;
	return (Datum) 0;
}

Datum
formatter_export(PG_FUNCTION_ARGS)
{
	elog(ERROR, "Not implemented");
	PG_RETURN_NULL();
}
