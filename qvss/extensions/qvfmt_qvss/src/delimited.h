/*
 * delimited.h: the delimited formatter (delimited_import). One framed record
 * (magic 0x4445) holds one or more lines; each call returns one line's row
 * and keeps its place inside the record between calls. Fields are separated
 * by a delimiter string, lines end with an optional prefix and a line feed;
 * an escape character and quoting of every field protect both inside data.
 *
 * The field splitter unpack_delimited is shared with the container's
 * delimited part reader (which uses neither quoting nor escapes).
 */
#ifndef QVFMT_DELIMITED_H
#define QVFMT_DELIMITED_H

#include "formatter.h"

typedef struct format_delimiter_state
{
	TupleDesc	tupdesc;
	FmgrInfo   *conv_funcs;
	Oid		   *typioparams;
	Datum	   *values;
	bool	   *nulls;
	char	   *delimiter;
	char	   *eol_prefix;
	char	   *quote;
	char	   *escape;
	char	   *eol;			/* the end-of-line sequence */
	char	   *quote_delimiter;	/* quote + delimiter (quoting only) */
	char	   *quote_eol;		/* quote + end of line (quoting only) */
	uint32		record_len;		/* payload length of the open record; 0: none open */
	uint32		record_pos;		/* payload bytes of it consumed */
	bool		record_confirmed;	/* what follows the record confirmed its length */
	int			natts;
	int			quoting;
	int			external_encoding;
	FmgrInfo   *conversion_proc;
} format_delimiter_state;

/* Splits one line (without its end of line) into st->values and st->nulls. */
extern void unpack_delimited(char *text, int len, format_delimiter_state *st);

#endif							/* QVFMT_DELIMITED_H */
