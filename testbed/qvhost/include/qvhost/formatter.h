/*
 * qvhost/formatter.h: the record through which the format manager of an
 * external table calls a custom formatter function.
 *
 * The formatter is an SQL-callable function of no arguments; the format
 * manager calls it with fcinfo->context pointing at a FormatterData. Each
 * call either forms one row (tuple, notification left at FMT_ROW) or asks for
 * more bytes (notification FMT_NEED_MORE_DATA). The data buffer's cursor is
 * the read position; the formatter moves it over what it consumed. When the
 * formatter raises an error for a bad row it first sets badrow_len (and
 * badrow_data): the manager resumes reading after those bytes.
 */
#ifndef QVHOST_FORMATTER_H
#define QVHOST_FORMATTER_H

#include "postgres.h"

#include "access/htup.h"
#include "access/tupdesc.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/palloc.h"

/* The node tag that marks a FormatterData. */
#define QV_FORMATTER_DATA_TAG 824

typedef enum FmtNotification
{
	FMT_ROW = 0,				/* a row is returned */
	FMT_NEED_MORE_DATA = 1		/* the buffer holds no complete row */
} FmtNotification;

typedef struct FormatterData
{
	int			tag;			/* QV_FORMATTER_DATA_TAG */
	TupleDesc	tupdesc;		/* the external table's row */
	List	   *options;		/* DefElem (name, string) per format option, as written */
	int			notification;	/* FmtNotification; set to FMT_ROW before each call */
	HeapTuple	tuple;			/* the row the formatter formed */
	StringInfo	databuf;		/* bytes so far; cursor = read position */
	bool		end_of_data;	/* no more bytes will be appended */
	FmgrInfo   *conv_funcs;		/* per attribute: the type's text input function */
	Oid		   *typioparams;	/* per attribute: the input function's type parameter */
	MemoryContext perrow_ctx;	/* reset by the manager after each returned row */
	void	   *user_state;		/* the formatter's per-scan state; NULL at first */
	int			badrow_lineno;	/* line number of a rejected row (text formatters) */
	int			badrow_len;		/* bytes of the record being rejected */
	void	   *badrow_data;	/* first byte of the record being rejected */
	int			bytes_read;		/* bytes consumed so far (text formatters) */
	bool		needs_transcoding;	/* the external encoding differs from the server's */
	FmgrInfo   *conversion_proc;	/* external to server encoding */
	int			external_encoding;	/* encoding id of the stream's text */
} FormatterData;

/* Whether a call comes from the format manager. */
#define CALLED_AS_FORMATTER(fcinfo) \
	((fcinfo)->context != NULL && *(int *) (fcinfo)->context == QV_FORMATTER_DATA_TAG)

#define FORMATTER_DATA(fcinfo) ((FormatterData *) (fcinfo)->context)

#endif							/* QVHOST_FORMATTER_H */
