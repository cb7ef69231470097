/*
 * libFuzzer target: the delimited, text, JSON, binary, Avro, key/value
 * container and protobuf formatters, driven as the format manager drives
 * them. The first input byte picks the
 * formatter and its options, the second how many bytes each chunk of the
 * rest brings; after a need-more-data answer the buffer is compacted and the
 * next chunk appended, and a rejected row is skipped by its bad-row length.
 * The server interfaces are pg_stubs.c's.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "mb/pg_wchar.h"
#include "nodes/parsenodes.h"

#include "pg_stubs.h"

#include "../qvss/extensions/qvfmt_qvss/src/formatter.h"

int			LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern Datum delimited_import(PG_FUNCTION_ARGS);
extern Datum text_import(PG_FUNCTION_ARGS);
extern Datum json_import(PG_FUNCTION_ARGS);
extern Datum binary_import(PG_FUNCTION_ARGS);
extern Datum avro_import(PG_FUNCTION_ARGS);
extern Datum multi_container_import(PG_FUNCTION_ARGS);
extern Datum formatter_import(PG_FUNCTION_ARGS);	/* protobuf_in */

typedef struct Setup
{
	PGFunction	fn;
	int			natts;
	Oid			type;
	const char *options[4];		/* name=value; NULL ends */
} Setup;

static const Setup setups[] = {
	{delimited_import, 2, TEXTOID, {"delimiter=|", NULL}},
	{delimited_import, 3, TEXTOID, {"delimiter=|", "escape=\\", NULL}},
	{delimited_import, 2, TEXTOID, {"delimiter=::", "quote='", "escape=\\", "eol_prefix=\r"}},
	{text_import, 2, TEXTOID, {NULL}},
	{text_import, 3, TEXTOID, {"fill_missing_fields=true", "newline=crlf", NULL}},
	{text_import, 1, TEXTOID, {"delimiter=off", "escape=off", NULL}},
	{json_import, 1, JSONOID, {NULL}},
	{binary_import, 1, BYTEAOID, {NULL}},
	/* the parts that go into json columns: one below the record, and the whole */
	{avro_import, 1, JSONOID, {"json_path_0={a, 0,\"b\\\"c\"}", NULL}},
	{avro_import, 1, JSONOID, {"bytes_to_base64=1", "json_path_0={}", NULL}},
	{formatter_import, 3, BYTEAOID, {NULL}},
	{multi_container_import, 3, BYTEAOID, {"key_columns=1", "value_columns=2", "value_delimiter=|", NULL}},
	/* CSV parts of the container */
	{multi_container_import, 2, TEXTOID, {"value_columns=2", "value_null=NA", "value_fill_missing_fields=1", NULL}},
	{multi_container_import, 3, TEXTOID, {"value_columns=3", "value_quote='", "value_escape=\\", "value_force_not_null=c2"}},
};

static TupleDesc
make_desc(int natts, Oid type)
{
	TupleDesc	d = palloc0(offsetof(struct TupleDescData, attrs) + natts * sizeof(FormData_pg_attribute));

	d->natts = natts;
	for (int i = 0; i < natts; i++)
	{
		Form_pg_attribute a = TupleDescAttr(d, i);

		snprintf(NameStr(a->attname), NAMEDATALEN, "c%d", i + 1);
		a->atttypid = type;
		a->atttypmod = -1;
	}
	return d;
}

static List *
make_options(const Setup *s)
{
	int			n = 0;
	List	   *out;

	while (n < 4 && s->options[n])
		n++;
	if (n == 0)
		return NIL;
	out = palloc0(offsetof(List, initial_elements) + n * sizeof(ListCell));
	out->type = T_List;
	out->length = out->max_length = n;
	out->elements = out->initial_elements;
	for (int i = 0; i < n; i++)
	{
		char	   *item = pstrdup(s->options[i]);
		char	   *eq = strchr(item, '=');
		DefElem    *def = palloc0(sizeof(DefElem));
		String	   *val = palloc0(sizeof(String));

		*eq = '\0';
		val->type = T_String;
		val->sval = eq + 1;
		def->type = T_DefElem;
		def->defname = item;
		def->arg = (Node *) val;
		out->elements[i].ptr_value = def;
	}
	return out;
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char		base;
	const Setup *s;
	FormatterData *fd;
	StringInfoData buf;
	size_t		step;
	size_t		pos = 2;
	bool		asked_more = false;

	if (size < 2)
		return 0;
	pg_stubs_begin(&base);
	s = &setups[data[0] % lengthof(setups)];
	step = 1 + data[1] % 64;
	fd = palloc0(sizeof(FormatterData));
	fd->tag = QV_FORMATTER_DATA_TAG;
	fd->tupdesc = make_desc(s->natts, s->type);
	fd->options = make_options(s);
	fd->conv_funcs = palloc0(sizeof(FmgrInfo) * s->natts);
	fd->typioparams = palloc0(sizeof(Oid) * s->natts);
	fd->external_encoding = PG_UTF8;
	initStringInfo(&buf);
	fd->databuf = &buf;

	/* The first chunk, then one per need-more-data answer. */
	appendBinaryStringInfo(&buf, (const char *) data + pos, Min(step, size - pos));
	pos += Min(step, size - pos);
	fd->end_of_data = pos >= size;
	for (int call = 0; call < 100000; call++)
	{
		LOCAL_FCINFO(fcinfo, 0);
		bool		failed = false;

		if (buf.cursor >= buf.len && fd->end_of_data && !asked_more)
			break;
		asked_more = false;
		fd->notification = FMT_ROW;
		fd->badrow_len = 0;
		InitFunctionCallInfoData(*fcinfo, NULL, 0, InvalidOid, (Node *) fd, NULL);
		PG_TRY();
		{
			(void) s->fn(fcinfo);
		}
		PG_CATCH();
		{
			pg_stubs_flush_error();
			failed = true;
		}
		PG_END_TRY();
		if (failed)
		{
			int			skip = Min(fd->badrow_len, buf.len - buf.cursor);

			/* Class 22 errors are rejected rows; any other ends the scan. */
			if (ERRCODE_TO_CATEGORY(pg_stubs_last_sqlstate) != ERRCODE_DATA_EXCEPTION || skip <= 0)
				break;
			buf.cursor += skip;
			continue;
		}
		if (fd->notification == FMT_NEED_MORE_DATA)
		{
			if (fd->end_of_data)
				break;
			memmove(buf.data, buf.data + buf.cursor, buf.len - buf.cursor);
			buf.len -= buf.cursor;
			buf.cursor = 0;
			appendBinaryStringInfo(&buf, (const char *) data + pos, Min(step, size - pos));
			pos += Min(step, size - pos);
			fd->end_of_data = pos >= size;
			asked_more = true;
		}
	}
	pg_stubs_release();
	return 0;
}
