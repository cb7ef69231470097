/*
 * libFuzzer target: the lenient JSON lexer and parser of qv_json and
 * qv_jsonb, in text and in decode mode, outside the server (pg_stubs.c
 * stands in for the server interfaces it calls).
 */
#include "postgres.h"

#include "pg_stubs.h"

#include "../qvss/extensions/qvfmt_qvss/types/qv_json_parser.h"

int			LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Touches every string the parser hands out. */
static void
scalar(void *state, char *token, QvJsonTokenType type)
{
	*(size_t *) state += strlen(token);
}

static void
field(void *state, char *fname, bool isnull)
{
	*(size_t *) state += strlen(fname);
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char		base;

	pg_stubs_begin(&base);
	for (int mode = 0; mode < 2; mode++)
	{
		size_t		seen = 0;
		QvJsonSemAction sem = {0};
		char	   *text;
		QvJsonLexContext *lex;

		sem.semstate = &seen;
		sem.scalar = scalar;
		sem.object_field_start = field;
		text = palloc(size + 1);
		memcpy(text, data, size);
		text[size] = '\0';
		qv_json_preserve_prefix = mode ? "ILL:" : "";
		lex = qv_make_lex_context(text, (int) size, mode == 0);
		PG_TRY();
		{
			qv_pg_parse_json(lex, &sem);
		}
		PG_CATCH();
		{
			pg_stubs_flush_error();
		}
		PG_END_TRY();
		pg_stubs_release();
	}
	return 0;
}
