/*
 * pg_stubs.h: the server interfaces that the formatter code calls, for fuzz
 * targets that run it in a plain process. Memory comes from an arena that
 * pg_stubs_release frees; an ERROR jumps to the innermost PG_TRY (so the
 * harness wraps each call in one) after running the error context
 * callbacks; the database encoding is UTF-8; nesting is limited like the
 * server's stack check.
 */
#ifndef QV_FUZZ_PG_STUBS_H
#define QV_FUZZ_PG_STUBS_H

#include "postgres.h"

/* Marks the stack base for the depth check; call at the start of an input. */
extern void pg_stubs_begin(char *stack_base);

/* Clears the error state in a PG_CATCH block. */
extern void pg_stubs_flush_error(void);

/* Frees everything allocated since the last release. */
extern void pg_stubs_release(void);

/* The SQLSTATE of the last error, as the server's error code value. */
extern int	pg_stubs_last_sqlstate;

#endif							/* QV_FUZZ_PG_STUBS_H */
