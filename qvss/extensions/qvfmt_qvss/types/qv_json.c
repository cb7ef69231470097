/*
 * The type qv_json: JSON text in compact form, validated by the lenient
 * parser in text mode (escapes kept as written, ill-formed unicode escapes
 * kept behind the preserve prefix), and the cast from json.
 */
#include "postgres.h"

#include "fmgr.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"

#include "qv_json_parser.h"
#include "qv_pg_export.h"

/* Input from a C string, a binary message or a json value goes through qv_json_from_text, which
   parses it and writes it out again without whitespace between tokens. The parser drives the small
   emit callbacks, which share one StringInfo passed as their state and append to it in the order
   of the input. Since nothing is collected or sorted, key order and duplicate keys stay as given.
   The stored value is plain text, so output and send only copy it. */
QV_FUNCTION_INFO_V1(qv_json_in);
QV_FUNCTION_INFO_V1(qv_json_out);
QV_FUNCTION_INFO_V1(qv_json_recv);
QV_FUNCTION_INFO_V1(qv_json_send);
QV_FUNCTION_INFO_V1(json_to_qv_json);

static void
emit_object_start(void *state)
{
	appendStringInfoChar((StringInfo) state, '{');
}

static void
emit_object_end(void *state)
{
	appendStringInfoChar((StringInfo) state, '}');
}

static void
emit_array_start(void *state)
{
	appendStringInfoChar((StringInfo) state, '[');
}

static void
emit_array_end(void *state)
{
	appendStringInfoChar((StringInfo) state, ']');
}

static void
emit_comma(void *state)
{
	appendStringInfoChar((StringInfo) state, ',');
}

/* In text mode the name still has its escapes as written, so it can go between quotes without
   being escaped again. The null flag is not needed for output. */
static void
emit_field_start(void *state, char *fname, bool isnull)
{
	StringInfo	out = state;

	appendStringInfoChar(out, '"');
	appendStringInfoString(out, fname);
	appendStringInfoString(out, "\":");
}

/* A string token arrives without its quotes and gets them back here. Numbers and the words true,
   false and null are copied as written, so 1.50 stays 1.50. */
static void
emit_scalar(void *state, char *token, QvJsonTokenType type)
{
	StringInfo	out = state;

	if (type == QVJ_TOKEN_STRING)
	{
		appendStringInfoChar(out, '"');
		appendStringInfoString(out, token);
		appendStringInfoChar(out, '"');
	}
	else
		appendStringInfoString(out, token);
}

/* Parses `len` bytes of JSON text and returns its compact re-emission. */
static text *
qv_json_from_text(char *json, int len)
{
	StringInfoData out;
	QvJsonLexContext *lex = qv_make_lex_context(json, len, true);
	/* Callbacks left at NULL are skipped by the parser; field ends and element starts need no
	   output. */
	QvJsonSemAction sem = {0};

	initStringInfo(&out);
	sem.semstate = &out;
	sem.object_start = emit_object_start;
	sem.object_end = emit_object_end;
	sem.array_start = emit_array_start;
	sem.array_end = emit_array_end;
	sem.object_field_start = emit_field_start;
	sem.scalar = emit_scalar;
	sem.comma = emit_comma;
	qv_pg_parse_json(lex, &sem);
	return cstring_to_text_with_len(out.data, out.len);
}

Datum
qv_json_in(PG_FUNCTION_ARGS)
{
	char	   *json = PG_GETARG_CSTRING(0);

	PG_RETURN_TEXT_P(qv_json_from_text(json, strlen(json)));
}

Datum
qv_json_out(PG_FUNCTION_ARGS)
{
	PG_RETURN_CSTRING(text_to_cstring(PG_GETARG_TEXT_PP(0)));
}

Datum
qv_json_send(PG_FUNCTION_ARGS)
{
	text	   *t = PG_GETARG_TEXT_PP(0);
	StringInfoData buf;

	pq_begintypsend(&buf);
	pq_sendtext(&buf, VARDATA_ANY(t), VARSIZE_ANY_EXHDR(t));
	PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
qv_json_recv(PG_FUNCTION_ARGS)
{
	StringInfo	buf = (StringInfo) PG_GETARG_POINTER(0);
	int			nbytes;
	/* Takes the rest of the message, converted by pq_getmsgtext from the client encoding; nbytes
	   is the length after conversion. */
	char	   *str = pq_getmsgtext(buf, buf->len - buf->cursor, &nbytes);

	PG_RETURN_TEXT_P(qv_json_from_text(str, nbytes));
}

Datum
json_to_qv_json(PG_FUNCTION_ARGS)
{
	/* The json type keeps its input text with the whitespace, so the value is parsed again to
	   reach the compact form. */
	char	   *json = DatumGetCString(DirectFunctionCall1(json_out, PG_GETARG_DATUM(0)));

	PG_RETURN_TEXT_P(qv_json_from_text(json, strlen(json)));
}
