/*
 * libFuzzer target: the lenient JSON lexer and parser of qv_json and
 * qv_jsonb, in text and in decode mode, outside the server. The server
 * interfaces the parser calls are replaced here: errors jump back to the
 * harness, memory comes from an arena freed after every input, the database
 * encoding is UTF-8 and nesting is limited like the server's stack check.
 */
#include "postgres.h"

#include <setjmp.h>

#include "mb/pg_wchar.h"

#include "../qvss/extensions/qvfmt_qvss/types/qv_json_parser.h"

int			LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static sigjmp_buf on_error;
static char *stack_base;

/* The arena: every allocation of one input, freed after it. */
typedef struct Chunk
{
	struct Chunk *prev;
	struct Chunk *next;
	size_t		size;
	max_align_t align[];
} Chunk;

static Chunk arena = {&arena, &arena, 0};

static void *
arena_alloc(size_t size, bool zero)
{
	Chunk	   *c = zero ? calloc(1, sizeof(Chunk) + size) : malloc(sizeof(Chunk) + size);

	if (c == NULL)
		abort();
	c->size = size;
	c->next = arena.next;
	c->prev = &arena;
	arena.next->prev = c;
	arena.next = c;
	return c->align;
}

static Chunk *
chunk_of(void *p)
{
	return (Chunk *) ((char *) p - offsetof(Chunk, align));
}

static void
arena_release(void)
{
	while (arena.next != &arena)
	{
		Chunk	   *c = arena.next;

		arena.next = c->next;
		free(c);
	}
	arena.prev = &arena;
}

void *
palloc(Size size)
{
	return arena_alloc(size, false);
}

void *
palloc0(Size size)
{
	return arena_alloc(size, true);
}

void *
palloc_extended(Size size, int flags)
{
	return arena_alloc(size, (flags & MCXT_ALLOC_ZERO) != 0);
}

void
pfree(void *p)
{
	Chunk	   *c = chunk_of(p);

	c->prev->next = c->next;
	c->next->prev = c->prev;
	free(c);
}

void *
repalloc(void *p, Size size)
{
	void	   *n = arena_alloc(size, false);

	memcpy(n, p, Min(size, chunk_of(p)->size));
	pfree(p);
	return n;
}

char *
pstrdup(const char *s)
{
	return pnstrdup(s, strlen(s));
}

char *
pnstrdup(const char *s, Size len)
{
	char	   *out;

	len = strnlen(s, len);
	out = palloc(len + 1);
	memcpy(out, s, len);
	out[len] = '\0';
	return out;
}

/* Error reporting: only errors matter, and they end the input. */
bool
errstart(int elevel, const char *domain)
{
	return elevel >= ERROR;
}

bool
errstart_cold(int elevel, const char *domain)
{
	return errstart(elevel, domain);
}

void
errfinish(const char *filename, int lineno, const char *funcname)
{
	siglongjmp(on_error, 1);
}

int
errcode(int sqlerrcode)
{
	return 0;
}

int
errmsg(const char *fmt,...)
{
	return 0;
}

int
errmsg_internal(const char *fmt,...)
{
	return 0;
}

int
errdetail_internal(const char *fmt,...)
{
	return 0;
}

int
errcontext_msg(const char *fmt,...)
{
	return 0;
}

int
set_errcontext_domain(const char *domain)
{
	return 0;
}

void
check_stack_depth(void)
{
	char		here;

	if (stack_base - &here > 256 * 1024)
		siglongjmp(on_error, 1);
}

int
GetDatabaseEncoding(void)
{
	return PG_UTF8;
}

int
pg_mblen(const char *mbstr)
{
	return pg_encoding_mblen(PG_UTF8, mbstr);
}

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

	stack_base = &base;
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
		if (sigsetjmp(on_error, 0) == 0)
			qv_pg_parse_json(lex, &sem);
		arena_release();
	}
	return 0;
}
