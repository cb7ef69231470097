/*
 * The one-line JSON text of an Avro value: see avro_json.h.
 */
#include "postgres.h"

#include <math.h>

#include "common/shortest_dec.h"
#include "miscadmin.h"
#include "utils/memutils.h"

#include "avro_json.h"
#include "base64.h"

static const char hexdigits[] = "0123456789ABCDEF";

/*
 * The field names of one record schema as the JSON writes them, each quoted
 * and followed by ": ".
 */
typedef struct record_names
{
	avro_schema_t schema;
	size_t		nfields;
	char	  **text;
	int		   *len;
} record_names;

/*
 * The names kept for the record schemas written so far, known by the
 * schema's address. A reader has few record schemas; past the bound, the
 * names of the others are looked up and rendered for every value as before.
 */
#define QVFMT_JSON_NAMES_MAX 64

struct qvfmt_json_names
{
	MemoryContext cxt;
	int			n;
	record_names rec[QVFMT_JSON_NAMES_MAX];
};

typedef struct json_writer
{
	StringInfo	out;
	qvfmt_avro_json_opts *o;

	/*
	 * The keys down to the value being written, kept only when json paths
	 * are named: a record field's or map entry's name, a union's tag, or
	 * NULL for an array element, whose position is in index[].
	 */
	int			depth;
	int			cap;
	const char **keys;
	size_t	   *index;
} json_writer;

/*
 * appendBinaryStringInfo, inline while the text fits: a record's JSON is
 * mostly short pieces, and the call for each costs as much as the copy.
 */
static inline void
append_bytes(StringInfo out, const char *p, int n)
{
	if (out->len + n < out->maxlen)
	{
		memcpy(out->data + out->len, p, n);
		out->len += n;
		out->data[out->len] = '\0';
	}
	else
		appendBinaryStringInfo(out, p, n);
}

static void
push_key(json_writer *w, const char *key, size_t index)
{
	if (w->o->npaths == 0)
		return;
	if (w->depth == w->cap)
	{
		w->cap = w->cap ? w->cap * 2 : 8;
		w->keys = w->keys ? repalloc(w->keys, w->cap * sizeof(*w->keys)) : palloc(w->cap * sizeof(*w->keys));
		w->index = w->index ? repalloc(w->index, w->cap * sizeof(*w->index)) : palloc(w->cap * sizeof(*w->index));
	}
	w->keys[w->depth] = key;
	w->index[w->depth] = index;
	w->depth++;
}

static void
pop_key(json_writer *w)
{
	if (w->o->npaths > 0)
		w->depth--;
}

static bool
key_is(const json_writer *w, int at, const char *key)
{
	char		digits[32];

	if (w->keys[at] != NULL)
		return strcmp(w->keys[at], key) == 0;
	snprintf(digits, sizeof(digits), "%zu", w->index[at]);
	return strcmp(digits, key) == 0;
}

/* Whether the value being written lies inside a named json path. */
static bool
in_json_path(const json_writer *w)
{
	for (int p = 0; p < w->o->npaths; p++)
	{
		const qvfmt_json_path *path = &w->o->paths[p];
		int			k = 0;

		if (path->nkeys > w->depth)
			continue;
		while (k < path->nkeys && key_is(w, k, path->keys[k]))
			k++;
		if (k == path->nkeys)
			return true;
	}
	return false;
}

/* NaN or an infinity inside a json path: the record cannot be loaded whole. */
static int
nonfinite_in_json(const json_writer *w, const char *kind, const char *digits)
{
	StringInfoData at;

	initStringInfo(&at);
	appendStringInfoCharMacro(&at, '{');
	for (int k = 0; k < w->depth; k++)
	{
		if (k > 0)
			appendStringInfoCharMacro(&at, ',');
		if (w->keys[k] != NULL)
			appendStringInfoString(&at, w->keys[k]);
		else
			appendStringInfo(&at, "%zu", w->index[k]);
	}
	appendStringInfoCharMacro(&at, '}');
	avro_set_error("the %s %s at %s goes into a json or jsonb column, and JSON cannot hold NaN or Infinity", kind,
				   digits, at.data);
	pfree(at.data);
	return EDOM;
}

static void
append_u_escape(StringInfo out, unsigned int unit)
{
	char		esc[6] = {'\\', 'u', hexdigits[(unit >> 12) & 0xf], hexdigits[(unit >> 8) & 0xf],
	hexdigits[(unit >> 4) & 0xf], hexdigits[unit & 0xf]};

	append_bytes(out, esc, sizeof(esc));
}

/* One code point of a JSON string, non-ASCII as \u escapes (surrogate pairs past U+FFFF). */
static void
append_code_point(StringInfo out, unsigned int cp)
{
	switch (cp)
	{
		case '"':
			append_bytes(out, "\\\"", 2);
			return;
		case '\\':
			append_bytes(out, "\\\\", 2);
			return;
		case '\b':
			append_bytes(out, "\\b", 2);
			return;
		case '\f':
			append_bytes(out, "\\f", 2);
			return;
		case '\n':
			append_bytes(out, "\\n", 2);
			return;
		case '\r':
			append_bytes(out, "\\r", 2);
			return;
		case '\t':
			append_bytes(out, "\\t", 2);
			return;
	}
	if (cp < 0x20)
		append_u_escape(out, cp);
	else if (cp < 0x80)
		appendStringInfoCharMacro(out, (char) cp);
	else if (cp < 0x10000)
		append_u_escape(out, cp);
	else
	{
		cp -= 0x10000;
		append_u_escape(out, 0xD800 | (cp >> 10));
		append_u_escape(out, 0xDC00 | (cp & 0x3ff));
	}
}

/*
 * The database's json functions that give text (->>, #>>, the casts) and
 * jsonb refuse a zero character, and the load's statement would fail on it:
 * the record is rejected here instead, with the reason.
 */
static int
zero_character(const char *kind)
{
	avro_set_error("a %s value holds a zero character (U+0000), which text and jsonb cannot hold%s", kind,
				   strcmp(kind, "string") == 0 ? "" : "; bytes_to_base64 loads it as base64");
	return EILSEQ;
}

/* The length of the printable ASCII at p, which JSON takes as it is. */
static inline size_t
plain_run(const unsigned char *p, size_t n)
{
	size_t		k = 0;

	while (k < n && p[k] >= 0x20 && p[k] < 0x80 && p[k] != '"' && p[k] != '\\')
		k++;
	return k;
}

/* An integer in decimal, as %lld writes it. */
static void
append_integer(StringInfo out, int64_t v)
{
	char		buf[24];
	char	   *p = buf + sizeof(buf);
	/* The magnitude as unsigned, so that the most negative value has one. */
	uint64_t	m = v < 0 ? (uint64_t) 0 - (uint64_t) v : (uint64_t) v;

	do
	{
		*--p = (char) ('0' + m % 10);
		m /= 10;
	} while (m != 0);
	if (v < 0)
		*--p = '-';
	append_bytes(out, p, (int) (buf + sizeof(buf) - p));
}

/* Bytes and fixed values: one character per byte, every byte kept. */
static int
append_byte_string(StringInfo out, const unsigned char *p, size_t n, const char *kind)
{
	appendStringInfoCharMacro(out, '"');
	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = p[i];
		size_t		run = plain_run(p + i, n - i);

		/* The common case, printable ASCII, goes straight in. */
		if (run > 0)
		{
			append_bytes(out, (const char *) p + i, (int) run);
			i += run - 1;
		}
		else if (c == 0)
			return zero_character(kind);
		else
			append_code_point(out, c);
	}
	appendStringInfoCharMacro(out, '"');
	return 0;
}

/* Bytes and fixed values as base64 text. */
static int
append_base64(StringInfo out, const unsigned char *p, size_t n)
{
	if (n > (size_t) (MaxAllocSize / 4 * 3 - 3))
	{
		avro_set_error("bytes value of %zu bytes is too long for base64", n);
		return ENOMEM;
	}
	appendStringInfoCharMacro(out, '"');
	enlargeStringInfo(out, base64_enc_len((int) n) + 1);
	out->len += base64_encode(p, (int) n, out->data + out->len);
	out->data[out->len] = '\0';
	appendStringInfoCharMacro(out, '"');
	return 0;
}

/* The next code point of UTF-8 text, or -1 when the bytes are not UTF-8. */
static int
next_utf8(const unsigned char *p, size_t n, size_t *i, unsigned int *cp)
{
	unsigned char c = p[*i];
	int			extra;
	unsigned int v,
				min;

	if (c < 0x80)
	{
		*cp = c;
		(*i)++;
		return 0;
	}
	if ((c & 0xe0) == 0xc0)
		extra = 1, v = c & 0x1f, min = 0x80;
	else if ((c & 0xf0) == 0xe0)
		extra = 2, v = c & 0x0f, min = 0x800;
	else if ((c & 0xf8) == 0xf0)
		extra = 3, v = c & 0x07, min = 0x10000;
	else
		return -1;
	if (*i + extra >= n)
		return -1;
	for (int k = 1; k <= extra; k++)
	{
		unsigned char cc = p[*i + k];

		if ((cc & 0xc0) != 0x80)
			return -1;
		v = (v << 6) | (cc & 0x3f);
	}
	if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
		return -1;
	*cp = v;
	*i += extra + 1;
	return 0;
}

/* A string value: UTF-8 text, U+0000 included, escaped to ASCII. */
static int
append_text_string(StringInfo out, const char *s, size_t n)
{
	const unsigned char *p = (const unsigned char *) s;
	size_t		i = 0;

	appendStringInfoCharMacro(out, '"');
	while (i < n)
	{
		unsigned int cp;
		size_t		run = plain_run(p + i, n - i);

		if (run > 0)
		{
			append_bytes(out, s + i, (int) run);
			i += run;
			continue;
		}
		if (p[i] == 0)
			return zero_character("string");
		if (next_utf8(p, n, &i, &cp) != 0)
		{
			avro_set_error("string value is not valid UTF-8 at byte %zu", i);
			return EILSEQ;
		}
		append_code_point(out, cp);
	}
	appendStringInfoCharMacro(out, '"');
	return 0;
}

/*
 * A float or double: the shortest text that reads back as the same value.
 * JSON has no NaN or infinities: they are written as the strings "NaN",
 * "Infinity" and "-Infinity", which the database's float input reads.
 */
static void
append_shortest(StringInfo out, const char *digits, bool special)
{
	if (special)
	{
		appendStringInfoCharMacro(out, '"');
		appendStringInfoString(out, digits);
		appendStringInfoCharMacro(out, '"');
		return;
	}
	appendStringInfoString(out, digits);
	/* A whole number still reads as a floating-point value. */
	if (strpbrk(digits, ".e") == NULL)
		append_bytes(out, ".0", 2);
}

static int	append_value(json_writer *w, avro_value_t *value);

static int
append_name(StringInfo out, const char *name)
{
	int			rc = append_text_string(out, name, strlen(name));

	if (rc == 0)
		append_bytes(out, ": ", 2);
	return rc;
}

/*
 * The kept names of a record value's schema, rendered the first time the
 * schema is met; NULL when names are not kept, there is no room, or a name
 * cannot be written (the value's own path then gives the reason).
 */
static const record_names *
names_of(qvfmt_json_names *k, avro_value_t *value, size_t nfields)
{
	avro_schema_t schema = avro_value_get_schema(value);
	record_names *r;
	StringInfoData buf;
	MemoryContext old;

	if (k == NULL || schema == NULL || !is_avro_record(schema))
		return NULL;
	for (int i = 0; i < k->n; i++)
		if (k->rec[i].schema == schema)
			return k->rec[i].nfields == nfields ? &k->rec[i] : NULL;
	if (k->n == QVFMT_JSON_NAMES_MAX || avro_schema_record_size(schema) != nfields)
		return NULL;
	old = MemoryContextSwitchTo(k->cxt);
	r = &k->rec[k->n];
	r->text = palloc(Max(nfields, 1) * sizeof(char *));
	r->len = palloc(Max(nfields, 1) * sizeof(int));
	for (size_t i = 0; i < nfields; i++)
	{
		const char *name = avro_schema_record_field_name(schema, (int) i);

		initStringInfo(&buf);
		if (append_name(&buf, name ? name : "") != 0)
		{
			pfree(buf.data);
			for (size_t j = 0; j < i; j++)
				pfree(r->text[j]);
			pfree(r->text);
			pfree(r->len);
			MemoryContextSwitchTo(old);
			return NULL;
		}
		r->text[i] = buf.data;
		r->len[i] = buf.len;
	}
	MemoryContextSwitchTo(old);
	r->schema = schema;
	r->nfields = nfields;
	k->n++;
	return r;
}

static int
append_value(json_writer *w, avro_value_t *value)
{
	StringInfo	out = w->out;
	bool		base64 = w->o->base64;
	int			rc = 0;

	check_stack_depth();
	switch (avro_value_get_type(value))
	{
		case AVRO_NULL:
			append_bytes(out, "null", 4);
			return 0;
		case AVRO_BOOLEAN:
			{
				int			b;

				if ((rc = avro_value_get_boolean(value, &b)) != 0)
					return rc;
				appendStringInfoString(out, b ? "true" : "false");
				return 0;
			}
		case AVRO_INT32:
			{
				int32_t		v;

				if ((rc = avro_value_get_int(value, &v)) != 0)
					return rc;
				append_integer(out, v);
				return 0;
			}
		case AVRO_INT64:
			{
				int64_t		v;

				if ((rc = avro_value_get_long(value, &v)) != 0)
					return rc;
				append_integer(out, v);
				return 0;
			}
		case AVRO_FLOAT:
			{
				float		v;
				char		buf[FLOAT_SHORTEST_DECIMAL_LEN];

				if ((rc = avro_value_get_float(value, &v)) != 0)
					return rc;
				float_to_shortest_decimal_buf(v, buf);
				if ((isnan(v) || isinf(v)) && w->o->npaths > 0 && in_json_path(w))
					return nonfinite_in_json(w, "float", buf);
				append_shortest(out, buf, isnan(v) || isinf(v));
				return 0;
			}
		case AVRO_DOUBLE:
			{
				double		v;
				char		buf[DOUBLE_SHORTEST_DECIMAL_LEN];

				if ((rc = avro_value_get_double(value, &v)) != 0)
					return rc;
				double_to_shortest_decimal_buf(v, buf);
				if ((isnan(v) || isinf(v)) && w->o->npaths > 0 && in_json_path(w))
					return nonfinite_in_json(w, "double", buf);
				append_shortest(out, buf, isnan(v) || isinf(v));
				return 0;
			}
		case AVRO_STRING:
			{
				const char *s;
				size_t		n;

				if ((rc = avro_value_get_string(value, &s, &n)) != 0)
					return rc;
				/* The size counts the terminating zero byte. */
				return append_text_string(out, s, n > 0 ? n - 1 : 0);
			}
		case AVRO_BYTES:
			{
				const void *p;
				size_t		n;

				if ((rc = avro_value_get_bytes(value, &p, &n)) != 0)
					return rc;
				return base64 ? append_base64(out, p, n) : append_byte_string(out, p, n, "bytes");
			}
		case AVRO_FIXED:
			{
				const void *p;
				size_t		n;

				if ((rc = avro_value_get_fixed(value, &p, &n)) != 0)
					return rc;
				return base64 ? append_base64(out, p, n) : append_byte_string(out, p, n, "fixed");
			}
		case AVRO_ENUM:
			{
				int			v;
				const char *symbol;

				if ((rc = avro_value_get_enum(value, &v)) != 0)
					return rc;
				symbol = avro_schema_enum_get(avro_value_get_schema(value), v);
				if (symbol == NULL)
				{
					avro_set_error("enum value %d has no symbol", v);
					return EINVAL;
				}
				return append_text_string(out, symbol, strlen(symbol));
			}
		case AVRO_RECORD:
		case AVRO_MAP:
			{
				size_t		n;
				const record_names *kept = NULL;

				if ((rc = avro_value_get_size(value, &n)) != 0)
					return rc;
				if (w->o->names != NULL && avro_value_get_type(value) == AVRO_RECORD)
					kept = names_of(w->o->names, value, n);
				appendStringInfoCharMacro(out, '{');
				for (size_t i = 0; i < n && rc == 0; i++)
				{
					avro_value_t child;
					const char *name = NULL;

					/* With kept names, a name is only needed for a json path's keys. */
					if ((rc = avro_value_get_by_index(value, i, &child,
													  kept == NULL || w->o->npaths > 0 ? &name : NULL)) != 0)
						return rc;
					if (i > 0)
						append_bytes(out, ", ", 2);
					if (kept != NULL)
						append_bytes(out, kept->text[i], kept->len[i]);
					else if ((rc = append_name(out, name ? name : "")) != 0)
						break;
					push_key(w, name ? name : "", 0);
					rc = append_value(w, &child);
					pop_key(w);
				}
				appendStringInfoCharMacro(out, '}');
				return rc;
			}
		case AVRO_ARRAY:
			{
				size_t		n;

				if ((rc = avro_value_get_size(value, &n)) != 0)
					return rc;
				appendStringInfoCharMacro(out, '[');
				for (size_t i = 0; i < n && rc == 0; i++)
				{
					avro_value_t child;

					if ((rc = avro_value_get_by_index(value, i, &child, NULL)) != 0)
						return rc;
					if (i > 0)
						append_bytes(out, ", ", 2);
					push_key(w, NULL, i);
					rc = append_value(w, &child);
					pop_key(w);
				}
				appendStringInfoCharMacro(out, ']');
				return rc;
			}
		case AVRO_UNION:
			{
				int			disc;
				avro_value_t branch;
				avro_schema_t bs;

				if ((rc = avro_value_get_current_branch(value, &branch)) != 0 ||
					(rc = avro_value_get_discriminant(value, &disc)) != 0)
					return rc;
				/* The null branch is a bare null; any other is tagged with its type's name. */
				if (avro_value_get_type(&branch) == AVRO_NULL)
				{
					append_bytes(out, "null", 4);
					return 0;
				}
				bs = avro_schema_union_branch(avro_value_get_schema(value), disc);
				if (bs == NULL)
				{
					avro_set_error("union branch %d has no schema", disc);
					return EINVAL;
				}
				appendStringInfoCharMacro(out, '{');
				if ((rc = append_name(out, avro_schema_type_name(bs))) == 0)
				{
					push_key(w, avro_schema_type_name(bs), 0);
					rc = append_value(w, &branch);
					pop_key(w);
				}
				appendStringInfoCharMacro(out, '}');
				return rc;
			}
		default:
			avro_set_error("unknown Avro value type %d", (int) avro_value_get_type(value));
			return EINVAL;
	}
}

/*
 * One element of a text array literal at *p: a double-quoted one with
 * backslash escapes, or a bare one without its surrounding blanks.
 */
static char *
array_element(const char **p)
{
	StringInfoData v;
	const char *c = *p;

	initStringInfo(&v);
	while (*c == ' ' || *c == '\t')
		c++;
	if (*c == '"')
	{
		for (c++; *c && *c != '"'; c++)
		{
			if (*c == '\\' && c[1])
				c++;
			appendStringInfoChar(&v, *c);
		}
		if (*c == '"')
			c++;
		while (*c == ' ' || *c == '\t')
			c++;
	}
	else
	{
		while (*c && *c != ',' && *c != '}')
			appendStringInfoChar(&v, *c++);
		while (v.len > 0 && (v.data[v.len - 1] == ' ' || v.data[v.len - 1] == '\t'))
			v.data[--v.len] = '\0';
	}
	*p = c;
	return v.data;
}

void
qvfmt_avro_json_add_path(qvfmt_avro_json_opts *o, const char *literal)
{
	const char *c = literal;
	qvfmt_json_path *path;
	int			cap = 4;

	while (*c == ' ')
		c++;
	if (*c != '{')
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("a json path is a text array such as '{a,b}', not \"%s\"", literal)));
	c++;
	o->paths = o->paths ? repalloc(o->paths, (o->npaths + 1) * sizeof(*o->paths)) : palloc(sizeof(*o->paths));
	path = &o->paths[o->npaths++];
	path->nkeys = 0;
	path->keys = palloc(cap * sizeof(char *));
	while (*c == ' ')
		c++;
	while (*c && *c != '}')
	{
		if (path->nkeys == cap)
		{
			cap *= 2;
			path->keys = repalloc(path->keys, cap * sizeof(char *));
		}
		path->keys[path->nkeys++] = array_element(&c);
		if (*c == ',')
			c++;
	}
}

void
qvfmt_avro_json_keep_names(qvfmt_avro_json_opts *o)
{
	if (o->names != NULL)
		return;
	o->names = palloc0(sizeof(*o->names));
	o->names->cxt = CurrentMemoryContext;
}

void
qvfmt_avro_json_free(qvfmt_avro_json_opts *o)
{
	if (o->names != NULL)
	{
		for (int i = 0; i < o->names->n; i++)
		{
			for (size_t f = 0; f < o->names->rec[i].nfields; f++)
				pfree(o->names->rec[i].text[f]);
			pfree(o->names->rec[i].text);
			pfree(o->names->rec[i].len);
		}
		pfree(o->names);
		o->names = NULL;
	}
	for (int p = 0; p < o->npaths; p++)
	{
		for (int k = 0; k < o->paths[p].nkeys; k++)
			pfree(o->paths[p].keys[k]);
		pfree(o->paths[p].keys);
	}
	if (o->paths)
		pfree(o->paths);
	o->paths = NULL;
	o->npaths = 0;
}

int
qvfmt_avro_append_json(StringInfo out, avro_value_t *value, qvfmt_avro_json_opts *o)
{
	json_writer w = {.out = out, .o = o};
	int			rc = append_value(&w, value);

	if (w.keys)
		pfree(w.keys);
	if (w.index)
		pfree(w.index);
	return rc;
}

bool
qvfmt_avro_value_to_text(avro_value_t *value, qvfmt_avro_json_opts *o, Datum *out)
{
	StringInfoData buf;
	text	   *t;

	/* Room for the text's length word ahead of the JSON, so no copy is made. */
	initStringInfo(&buf);
	append_bytes(&buf, "\0\0\0\0", VARHDRSZ);
	if (qvfmt_avro_append_json(&buf, value, o) != 0)
	{
		pfree(buf.data);
		return false;
	}
	t = (text *) buf.data;
	SET_VARSIZE(t, buf.len);
	*out = PointerGetDatum(t);
	return true;
}
