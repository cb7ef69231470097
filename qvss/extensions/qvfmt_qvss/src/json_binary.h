/*
 * json_binary.h: the single-column formatters json_import (a json, jsonb,
 * qv_json or qv_jsonb column) and binary_import (a bytea column), and their
 * decoding steps, which the container's part readers reuse.
 */
#ifndef QVFMT_JSON_BINARY_H
#define QVFMT_JSON_BINARY_H

#include "formatter.h"

typedef struct format_json_state
{
	Datum	   *values;
	bool	   *nulls;
	StringInfoData buf;			/* the document as NUL-terminated text */
	FmgrInfo   *conv_funcs;
	Oid		   *typioparams;
	TupleDesc	tupdesc;
	int			external_encoding;
	FmgrInfo   *conversion_proc;
} format_json_state;

typedef struct format_binary_state
{
	TupleDesc	tupdesc;
	Datum	   *values;
	bool	   *nulls;
	FmgrInfo	recv_func;
	Oid		   *typioparams;	/* [0]: the receive function's parameter */
	Oid			recv_typioparam;
} format_binary_state;

/*
 * Decodes one JSON document of `len` bytes (server encoding) into the first
 * column. A zero byte inside is refused (22023) rather than cut there.
 */
extern int	unpack_json(format_json_state *st, const char *data, int len);

/* Receives `len` bytes into the first (bytea) column; no copy before. */
extern void unpack_binary(const char *data, int len, format_binary_state *st);

#endif							/* QVFMT_JSON_BINARY_H */
