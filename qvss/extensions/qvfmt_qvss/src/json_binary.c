/*
 * json_import and binary_import: one framed record, one row of one column.
 */
#include "postgres.h"

#include "catalog/pg_type.h"
#include "utils/lsyscache.h"

#include "json_binary.h"
#include "qv_pg_export.h"

/* Turns each framed record into a one-column row, either as a JSON document through the column
   type's input function or as raw bytes through bytea's receive function. The first call of an
   import function checks the table's columns and builds a state kept in user_state, which later
   calls reuse. Control then passes to qvfmt_framed_row, which hands the payload to a decode
   callback that fills the state's values and nulls. unpack_json and unpack_binary work on the
   state they are given, so another reader can point it at its own arrays. */
QV_FUNCTION_INFO_V1(json_import);
QV_FUNCTION_INFO_V1(binary_import);
/*
 * Version records of export entries whose functions this plug-in does not
 * have: no formatter here writes records.
 */
QV_FUNCTION_INFO_V1(json_export);
QV_FUNCTION_INFO_V1(avro_export);

static const FrameMessages json_frame_msgs = {"Not a valid json message", "Zero length json data"};
static const FrameMessages binary_frame_msgs = {"Not a valid binary message", "Zero length binary data"};

static Datum
json_conv(format_json_state *st, char *text)
{
	return InputFunctionCall(&st->conv_funcs[0], text, st->typioparams[0],
							 TupleDescAttr(st->tupdesc, 0)->atttypmod);
}

/*
 * The input functions take NUL-terminated text: a zero byte would cut the
 * document there, so it makes the record bad instead.
 */
static void
refuse_zero_byte(const char *data, int len)
{
	if (memchr(data, '\0', len) != NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("json data holds a zero byte")));
}

int
unpack_json(format_json_state *st, const char *data, int len)
{
	/* The test comes before the append, so a refused document leaves nothing in buf. */
	refuse_zero_byte(data, len);
	appendBinaryStringInfo(&st->buf, data, len);
	PG_TRY();
	{
		st->values[0] = json_conv(st, st->buf.data);
		st->nulls[0] = false;
	}
	/* The buffer is emptied on success and on error alike. The append adds at the end, so text
	   left by a rejected document would stand in front of the next one. */
	PG_FINALLY();
	{
		resetStringInfo(&st->buf);
	}
	PG_END_TRY();
	return 0;
}

/*
 * One framed document: converted when the external encoding differs, else
 * decoded in place, without a copy: the byte behind the payload (the next
 * header's, or the buffer's terminating zero) ends the text for the call and
 * is put back after it.
 */
static void
decode_json(void *state, char *payload, int len)
{
	format_json_state *st = state;
	bool		converted;
	int			n;
	char	   *txt;
	char		saved;

	refuse_zero_byte(payload, len);
	txt = qvfmt_convert(st->external_encoding, st->conversion_proc, payload, len, &converted, &n);
	if (converted)
	{
		/* unpack_json tests the converted text for zero bytes again and copies it into buf, so txt
		   can be freed at once. */
		unpack_json(st, txt, n);
		pfree(txt);
		return;
	}
	/* Example: {"a":1} has n = 7, and if another JSON record follows, payload[7] is 0x53, the low
	   byte of its magic 0x4A53. Left at zero, that magic would read 0x4A00 and the next record
	   would be refused, hence the restore on the error path too. */
	saved = payload[n];
	payload[n] = '\0';
	PG_TRY();
	{
		st->values[0] = json_conv(st, payload);
		st->nulls[0] = false;
	}
	PG_FINALLY();
	{
		payload[n] = saved;
	}
	PG_END_TRY();
}

static format_json_state *
new_format_json_state(FunctionCallInfo fcinfo)
{
	FormatterData *fd = FORMATTER_DATA(fcinfo);
	format_json_state *st = palloc0(sizeof(format_json_state));
	int			natts = fd->tupdesc->natts;

	st->values = palloc0(sizeof(Datum) * Max(natts, 1));
	st->nulls = palloc0(sizeof(bool) * Max(natts, 1));
	initStringInfo(&st->buf);
	st->conv_funcs = fd->conv_funcs;
	st->typioparams = fd->typioparams;
	st->tupdesc = fd->tupdesc;
	st->external_encoding = fd->external_encoding;
	st->conversion_proc = fd->conversion_proc;
	return st;
}

Datum
json_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "json_import");
	format_json_state *st = fd->user_state;

	if (st == NULL)
	{
		Form_pg_attribute a;
		Oid			t;

		/* The state is stored before the column check, so a failed check has to clear user_state.
		   Otherwise a further call would find a state and skip the check. */
		st = new_format_json_state(fcinfo);
		fd->user_state = st;
		a = fd->tupdesc->natts == 1 ? TupleDescAttr(fd->tupdesc, 0) : NULL;
		t = a ? a->atttypid : InvalidOid;
		if (a == NULL || a->attisdropped ||
			!(t == JSONBOID || checkIsQvjsonbType(t) || t == JSONOID || checkIsQvjsonType(t)))
		{
			fd->user_state = NULL;
			elog(ERROR, "json_import: only support single json/jsonb/qv_jsonb column");
		}
	}
	return qvfmt_framed_row(fcinfo, fd, QVFMT_MAGIC_JSON, &json_frame_msgs, st->values, st->nulls,
							decode_json, st);
}

void
unpack_binary(const char *data, int len, format_binary_state *st)
{
	/* A StringInfo laid over the caller's bytes. It owns nothing and must not be enlarged or
	   freed, since data can point into the middle of the input buffer. */
	StringInfoData view;

	view.data = (char *) data;
	view.len = len;
	view.maxlen = len;
	view.cursor = 0;
	st->values[0] = ReceiveFunctionCall(&st->recv_func, &view, st->recv_typioparam,
										TupleDescAttr(st->tupdesc, 0)->atttypmod);
	st->nulls[0] = false;
}

static void
decode_binary(void *state, char *payload, int len)
{
	unpack_binary(payload, len, state);
}

static format_binary_state *
new_format_binary_state(FunctionCallInfo fcinfo)
{
	FormatterData *fd = FORMATTER_DATA(fcinfo);
	format_binary_state *st = palloc0(sizeof(format_binary_state));
	int			natts = fd->tupdesc->natts;
	Oid			recv;

	st->tupdesc = fd->tupdesc;
	st->values = palloc0(sizeof(Datum) * Max(natts, 1));
	st->nulls = palloc0(sizeof(bool) * Max(natts, 1));
	st->typioparams = fd->typioparams;
	/* Reads attribute 0 untested, so the caller must have made sure beforehand that the table has
	   exactly one column. */
	getTypeBinaryInputInfo(TupleDescAttr(fd->tupdesc, 0)->atttypid, &recv, &st->recv_typioparam);
	fmgr_info(recv, &st->recv_func);
	return st;
}

Datum
binary_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "binary_import");
	format_binary_state *st = fd->user_state;

	if (st == NULL)
	{
		Form_pg_attribute a = fd->tupdesc->natts == 1 ? TupleDescAttr(fd->tupdesc, 0) : NULL;

		if (a == NULL || a->attisdropped || a->atttypid != BYTEAOID)
			elog(ERROR, "binary_import: only support single bytea column is %d", fd->tupdesc->natts);
		st = new_format_binary_state(fcinfo);
		fd->user_state = st;
	}
	return qvfmt_framed_row(fcinfo, fd, QVFMT_MAGIC_BINARY, &binary_frame_msgs, st->values, st->nulls,
							decode_binary, st);
}
