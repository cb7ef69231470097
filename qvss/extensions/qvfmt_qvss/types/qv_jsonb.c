/*
 * The type qv_jsonb: the server's jsonb, built by the lenient parser in
 * decode mode, so that strings holding ill-formed unicode escapes are kept
 * (as the preserve prefix and the six characters of the escape).
 */
#include "postgres.h"

#include "fmgr.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/json.h"
#include "utils/jsonb.h"
#include "utils/numeric.h"

#include "qv_json_parser.h"
#include "qv_pg_export.h"

QV_FUNCTION_INFO_V1(qv_jsonb_in);
QV_FUNCTION_INFO_V1(qv_jsonb_out);
QV_FUNCTION_INFO_V1(qv_jsonb_recv);
QV_FUNCTION_INFO_V1(qv_jsonb_send);

/* First byte of the binary form: qv_jsonb_send writes it and qv_jsonb_recv refuses any other
   value, so both must agree on it. */
#define QV_JSONB_VERSION 1
/* Exclusive limit: jsonb keeps a string's length in 28 bits, so the longest string that passes has
   268435455 bytes. */
#define QV_JSONB_MAX_STRING 0x10000000

/* State shared by the parse callbacks. parse is the stack of open containers, NULL before the
   outermost one opens and again once it has closed; res holds what the last push returned, which
   is the finished tree after that close. */
typedef struct BuildState
{
	JsonbParseState *parse;
	JsonbValue *res;
} BuildState;

static int	checkStringLen(size_t len);
static Jsonb *jsonb_from_cstring(char *json, int len);
static char *qv_JsonbToCString(StringInfo out, JsonbContainer *in, int estimated_len);

/* Takes a size_t so that the limit is tested before the length is narrowed to int. */
static int
checkStringLen(size_t len)
{
	if (len >= QV_JSONB_MAX_STRING)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("string too long to represent as jsonb string"),
				 errdetail("Due to an implementation restriction, jsonb strings cannot exceed %d bytes.",
						   QV_JSONB_MAX_STRING - 1)));
	return (int) len;
}

static void
build_object_start(void *state)
{
	BuildState *b = state;

	b->res = pushJsonbValue(&b->parse, WJB_BEGIN_OBJECT, NULL);
}

/* Closing an object makes pushJsonbValue sort its keys and drop duplicates, keeping the last
   value: {"b":1,"a":2,"a":3} ends up as {"a": 3, "b": 1}. */
static void
build_object_end(void *state)
{
	BuildState *b = state;

	b->res = pushJsonbValue(&b->parse, WJB_END_OBJECT, NULL);
}

static void
build_array_start(void *state)
{
	BuildState *b = state;

	b->res = pushJsonbValue(&b->parse, WJB_BEGIN_ARRAY, NULL);
}

static void
build_array_end(void *state)
{
	BuildState *b = state;

	b->res = pushJsonbValue(&b->parse, WJB_END_ARRAY, NULL);
}

/* The key is pushed by pointer, not copied here, so the bytes of fname must stay unchanged until
   JsonbValueToJsonb has run. */
static void
build_field_start(void *state, char *fname, bool isnull)
{
	BuildState *b = state;
	JsonbValue	v;

	v.type = jbvString;
	v.val.string.len = checkStringLen(strlen(fname));
	v.val.string.val = fname;
	b->res = pushJsonbValue(&b->parse, WJB_KEY, &v);
}

static void
build_scalar(void *state, char *token, QvJsonTokenType type)
{
	BuildState *b = state;
	JsonbValue	v;

	switch (type)
	{
		case QVJ_TOKEN_STRING:
			v.type = jbvString;
			v.val.string.len = checkStringLen(strlen(token));
			v.val.string.val = token;
			break;
		/* Typmod -1 imposes no precision or scale, so the written scale survives: 1.50 stays 1.50,
		   while 1e3 becomes 1000. */
		case QVJ_TOKEN_NUMBER:
			v.type = jbvNumeric;
			v.val.numeric = DatumGetNumeric(DirectFunctionCall3(numeric_in, CStringGetDatum(token),
																ObjectIdGetDatum(InvalidOid),
																Int32GetDatum(-1)));
			break;
		case QVJ_TOKEN_TRUE:
		case QVJ_TOKEN_FALSE:
			v.type = jbvBool;
			v.val.boolean = type == QVJ_TOKEN_TRUE;
			break;
		case QVJ_TOKEN_NULL:
			v.type = jbvNull;
			break;
		default:
			elog(ERROR, "invalid json token type");
	}
	/* No container is open, so the whole document is one scalar. The root of a jsonb must be a
	   container, hence the one-element array marked rawScalar: the input 5 is stored as [5] and
	   printed as 5 again. */
	if (b->parse == NULL)
	{
		JsonbValue	va;

		va.type = jbvArray;
		va.val.array.rawScalar = true;
		va.val.array.nElems = 1;
		b->res = pushJsonbValue(&b->parse, WJB_BEGIN_ARRAY, &va);
		b->res = pushJsonbValue(&b->parse, WJB_ELEM, &v);
		b->res = pushJsonbValue(&b->parse, WJB_END_ARRAY, NULL);
	}
	else if (b->parse->contVal.type == jbvArray)
		b->res = pushJsonbValue(&b->parse, WJB_ELEM, &v);
	else if (b->parse->contVal.type == jbvObject)
		b->res = pushJsonbValue(&b->parse, WJB_VALUE, &v);
	else
		elog(ERROR, "unexpected parent of nested structure");
}

static Jsonb *
jsonb_from_cstring(char *json, int len)
{
	BuildState	b = {0};
	QvJsonLexContext *lex = qv_make_lex_context(json, len, false);
	/* Zeroed, so the callbacks not set below stay NULL and the parser passes over them. */
	QvJsonSemAction sem = {0};

	sem.semstate = &b;
	sem.object_start = build_object_start;
	sem.object_end = build_object_end;
	sem.array_start = build_array_start;
	sem.array_end = build_array_end;
	sem.object_field_start = build_field_start;
	sem.scalar = build_scalar;
	qv_pg_parse_json(lex, &sem);
	/* The last push closed the outermost container, real or wrapped around a scalar, so b.res is
	   the root; this flattens the tree into one contiguous value. */
	return JsonbValueToJsonb(b.res);
}

static void
put_scalar(StringInfo out, JsonbValue *v)
{
	switch (v->type)
	{
		case jbvNull:
			appendStringInfoString(out, "null");
			break;
		case jbvString:
			/* A jsonb string has a length but no terminating NUL, so a terminated copy is made for
			   escape_json. */
			escape_json(out, pnstrdup(v->val.string.val, v->val.string.len));
			break;
		case jbvNumeric:
			appendStringInfoString(out, DatumGetCString(DirectFunctionCall1(numeric_out,
																		  NumericGetDatum(v->val.numeric))));
			break;
		case jbvBool:
			appendStringInfoString(out, v->val.boolean ? "true" : "false");
			break;
		default:
			elog(ERROR, "unknown jsonb scalar type");
	}
}

/* The text form: ", " between items, ": " after keys, raw scalars alone. */
static char *
qv_JsonbToCString(StringInfo out, JsonbContainer *in, int estimated_len)
{
	JsonbIterator *it;
	JsonbValue	v;
	JsonbIteratorToken type;
	/* True while the next item needs no ", " before it: at the start, after an opening bracket and
	   after a key. */
	bool		first = true;
	/* Set when the token in type and v has been fetched but not yet printed. */
	bool		redo = false;

	if (out == NULL)
		out = makeStringInfo();
	enlargeStringInfo(out, estimated_len >= 0 ? estimated_len : 64);
	it = JsonbIteratorInit(in);
	/* With redo set, the short circuit leaves the iterator where it is, and the switch handles the
	   token already held in type and v. */
	while (redo || (type = JsonbIteratorNext(&it, &v, false)) != WJB_DONE)
	{
		redo = false;
		switch (type)
		{
			case WJB_BEGIN_ARRAY:
				if (!first)
					appendStringInfoString(out, ", ");
				if (!v.val.array.rawScalar)
					appendStringInfoChar(out, '[');
				first = true;
				break;
			case WJB_BEGIN_OBJECT:
				if (!first)
					appendStringInfoString(out, ", ");
				appendStringInfoChar(out, '{');
				first = true;
				break;
			case WJB_KEY:
				if (!first)
					appendStringInfoString(out, ", ");
				/* Keeps a container that follows as the value from printing a comma. For {"a": [1,
				   2]} the key prints "a": and the next token is WJB_BEGIN_ARRAY; redo sends it
				   round the loop, where first is still true and [ follows directly. */
				first = true;
				put_scalar(out, &v);
				appendStringInfoString(out, ": ");
				type = JsonbIteratorNext(&it, &v, false);
				if (type == WJB_VALUE)
				{
					first = false;
					put_scalar(out, &v);
				}
				else
					redo = true;	/* an object or array as the value */
				break;
			case WJB_ELEM:
				if (!first)
					appendStringInfoString(out, ", ");
				first = false;
				put_scalar(out, &v);
				break;
			case WJB_END_ARRAY:
				if (!v.val.array.rawScalar)
					appendStringInfoChar(out, ']');
				/* The closed array counts as an item of its parent, so in [[], 1] the 1 gets its
				   comma although the inner array was empty. */
				first = false;
				break;
			case WJB_END_OBJECT:
				appendStringInfoChar(out, '}');
				first = false;
				break;
			default:
				elog(ERROR, "unknown jsonb iterator token type");
		}
	}
	return out->data;
}

Datum
qv_jsonb_in(PG_FUNCTION_ARGS)
{
	char	   *json = PG_GETARG_CSTRING(0);

	PG_RETURN_POINTER(jsonb_from_cstring(json, strlen(json)));
}

Datum
qv_jsonb_out(PG_FUNCTION_ARGS)
{
	Jsonb	   *jb = PG_GETARG_JSONB_P(0);

	PG_RETURN_CSTRING(qv_JsonbToCString(NULL, &jb->root, VARSIZE(jb)));
}

/* The body is the text form, not the stored layout, after the version byte: the value 5 is sent as
   the bytes 01 35. The text is built in its own buffer because pq_sendtext converts it to the
   client encoding as a whole. */
Datum
qv_jsonb_send(PG_FUNCTION_ARGS)
{
	Jsonb	   *jb = PG_GETARG_JSONB_P(0);
	StringInfoData buf;
	StringInfo	txt = makeStringInfo();

	qv_JsonbToCString(txt, &jb->root, VARSIZE(jb));
	pq_begintypsend(&buf);
	pq_sendint8(&buf, QV_JSONB_VERSION);
	pq_sendtext(&buf, txt->data, txt->len);
	PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
qv_jsonb_recv(PG_FUNCTION_ARGS)
{
	StringInfo	buf = (StringInfo) PG_GETARG_POINTER(0);
	int			version = pq_getmsgint(buf, 1);
	int			nbytes;
	char	   *str;

	if (version != QV_JSONB_VERSION)
		elog(ERROR, "unsupported jsonb version number %d", version);
	/* The version byte has moved the cursor, so this takes all the rest of the message. Conversion
	   to the server encoding can change the length, so nbytes, not the count asked for, goes to
	   the parser. */
	str = pq_getmsgtext(buf, buf->len - buf->cursor, &nbytes);
	PG_RETURN_POINTER(jsonb_from_cstring(str, nbytes));
}
