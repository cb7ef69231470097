/*
 * text_import: unframed lines in the TEXT format, one row per line.
 *
 * Unlike the framed formatters it takes an unfinished line into a buffer of
 * its own and moves the read position past it, so partial lines survive the
 * manager's compaction. The line end is LF, CR or CR LF, given by the option
 * newline or detected from the first line end in the data. At end of data a
 * last line without a line end is completed and returned.
 */
#include "postgres.h"

#include "commands/defrem.h"
#include "mb/pg_wchar.h"

#include "escape.h"
#include "formatter.h"
#include "qv_pg_export.h"

/* A call copies bytes from the shared data buffer into line_buf until a whole line is there,
   splits it into NUL-terminated fields in attr_buf and runs the column input functions on them to
   build one row. The state is made on the first call and kept in fd->user_state, so a partial
   line, a pending CR, the line-end kind and the line count carry over. When the buffer runs out
   mid-line, the call asks for more data. A line is converted or verified before it is split,
   because the splitting compares bytes in the server encoding. */
QV_FUNCTION_INFO_V1(text_import);

/* EOL_UNKNOWN is zero, so a zeroed state starts in detection unless the option newline sets a
   kind. */
typedef enum LineEnd
{
	EOL_UNKNOWN = 0,
	EOL_LF = 1,
	EOL_CR = 2,
	EOL_CRLF = 3
} LineEnd;

/* Lives across calls in fd->user_state. Only buf, pos and end_of_data are loaded anew from the
   manager on entry to each call. */
typedef struct format_text_state
{
	TupleDesc	tupdesc;
	int			natts;
	Datum	   *values;
	bool	   *nulls;
	/* Offsets rather than pointers, because attr_buf can move in memory when it grows. */
	int		   *offsets;		/* where each attribute's text starts in attr_buf */
	int		   *attnums;		/* 1-based numbers of the live attributes */
	int			nlive;
	FmgrInfo   *conv_funcs;
	Oid		   *typioparams;
	bool		end_of_data;
	LineEnd		eol_kind;
	char	   *newline;
	int			external_encoding;
	bool		needs_transcoding;
	FmgrInfo   *conversion_proc;
	int			cur_attr;		/* attribute whose input function runs, 0 otherwise */
	char	   *escape;
	char	   *delimiter;
	char	   *null_print;
	int			null_len;
	bool		escape_off;
	bool		delimiter_off;
	bool		fill_missing;
	bool		header;
	int			lineno;			/* complete lines read */
	StringInfoData line_buf;	/* the current line with its line end */
	StringInfoData attr_buf;	/* de-escaped fields, each NUL-terminated */
	char	   *buf;			/* this call's data buffer */
	int			pos;			/* this call's position in it */
	/* Needed when a CR ends the buffer: whether it belongs to a CR LF is known only from the next
	   byte, which may come in a later call. */
	bool		cr_pending;		/* the last byte taken was a CR (CR LF lines) */
	/* Lets the error callback quote the line; before the check the bytes may not be printable in
	   the server encoding. */
	bool		line_checked;	/* the line is text of the server encoding */
} format_text_state;

/* Any value other than "true", in upper or lower case, counts as false and raises no error. */
static bool
option_true(DefElem *def)
{
	return pg_strcasecmp(defGetString(def), "true") == 0;
}

static void
eolStrToType(format_text_state *st)
{
	if (pg_strcasecmp(st->newline, "lf") == 0)
		st->eol_kind = EOL_LF;
	else if (pg_strcasecmp(st->newline, "cr") == 0)
		st->eol_kind = EOL_CR;
	else if (pg_strcasecmp(st->newline, "crlf") == 0)
		st->eol_kind = EOL_CRLF;
	else
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("internal error in eolStrToType. Trying to set NEWLINE %s", st->newline)));
}

static void
process_options(FormatterData *fd, format_text_state *st)
{
	ListCell   *lc;

	foreach(lc, fd->options)
	{
		DefElem    *def = lfirst(lc);

		if (pg_strcasecmp(def->defname, "delimiter") == 0)
			st->delimiter = defGetString(def);
		else if (pg_strcasecmp(def->defname, "escape") == 0)
			st->escape = defGetString(def);
		else if (pg_strcasecmp(def->defname, "null") == 0)
			st->null_print = defGetString(def);
		else if (pg_strcasecmp(def->defname, "newline") == 0)
			st->newline = defGetString(def);
		else if (pg_strcasecmp(def->defname, "fill_missing_fields") == 0)
			st->fill_missing = option_true(def);
		else if (pg_strcasecmp(def->defname, "header") == 0)
			st->header = option_true(def);
		else if (strcmp(def->defname, "formatter") == 0)
			continue;			/* the manager's own: names this function */
		else
			elog(ERROR, "option \"%s\" not recognized", def->defname);
	}
	/* Defaults are filled in after the loop, so the checks below see the final values whatever
	   order the options came in. */
	if (st->delimiter == NULL)
		st->delimiter = "\t";
	if (st->escape == NULL)
		st->escape = "\\";
	st->escape_off = pg_strcasecmp(st->escape, "off") == 0;
	if (!st->escape_off && strlen(st->escape) != 1)
		elog(ERROR, "escape must be a single character, or [OFF/off] to disable escapes");
	st->delimiter_off = pg_strcasecmp(st->delimiter, "off") == 0;
	/* In a PostgreSQL server encoding an ASCII byte is never part of a multibyte character, so a
	   one-byte ASCII delimiter can be found by plain byte comparison. */
	if (!st->delimiter_off && (strlen(st->delimiter) != 1 || IS_HIGHBIT_SET(st->delimiter[0])))
		elog(ERROR, "delimiter must be a single ASCII character, or 'off'");
	if (st->null_print == NULL)
		st->null_print = "\\N";
	st->null_len = strlen(st->null_print);
	/* Without the option, eol_kind stays EOL_UNKNOWN and read_line_text detects it. */
	if (st->newline)
		eolStrToType(st);
	/* Without splitting the whole line is one field: one column to fill. */
	if (st->delimiter_off && st->nlive != 1)
		elog(ERROR, "text_import: delimiter 'off' needs a table of exactly one column, found %d", st->nlive);
}

static format_text_state *
build_format_text_state(FormatterData *fd)
{
	format_text_state *st = palloc0(sizeof(format_text_state));
	int			natts = fd->tupdesc->natts;

	st->tupdesc = fd->tupdesc;
	st->natts = natts;
	st->values = palloc0(sizeof(Datum) * Max(natts, 1));
	st->nulls = palloc0(sizeof(bool) * Max(natts, 1));
	st->offsets = palloc0(sizeof(int) * Max(natts, 1));
	st->attnums = palloc0(sizeof(int) * Max(natts, 1));
	/* Dropped columns have no field in the data. With columns a, (dropped), c, attnums is 1, 3 and
	   nlive is 2, so the second field goes to attribute 3. */
	for (int i = 0; i < natts; i++)
		if (!TupleDescAttr(fd->tupdesc, i)->attisdropped)
			st->attnums[st->nlive++] = i + 1;
	st->conv_funcs = fd->conv_funcs;
	st->typioparams = fd->typioparams;
	st->external_encoding = fd->external_encoding;
	st->needs_transcoding = fd->needs_transcoding && fd->conversion_proc != NULL;
	st->conversion_proc = fd->conversion_proc;
	/* Has to follow the count of live columns, which the check for delimiter 'off' uses. */
	process_options(fd, st);
	initStringInfo(&st->line_buf);
	initStringInfo(&st->attr_buf);
	return st;
}

/* Completes a last line that has no line end, so that content_length can cut the same number of
   bytes from it as from any other line. */
static void
concatenate_eol(format_text_state *st)
{
	switch (st->eol_kind)
	{
		case EOL_CR:
			appendStringInfoChar(&st->line_buf, '\r');
			break;
		case EOL_CRLF:
			/* A CR already taken only lacks its LF. */
			if (!st->cr_pending)
				appendStringInfoChar(&st->line_buf, '\r');
			appendStringInfoChar(&st->line_buf, '\n');
			break;
		/* Covers EOL_UNKNOWN too: data without any line end gets an LF, which content_length
		   counts as one byte. */
		default:
			appendStringInfoChar(&st->line_buf, '\n');
	}
	st->cr_pending = false;
}

/* The line's length without its line end. */
static int
content_length(format_text_state *st)
{
	int			n = st->line_buf.len;
	int			eol = st->eol_kind == EOL_CRLF ? 2 : 1;

	return n >= eol ? n - eol : 0;
}

/* Counts the line first, so that an error in the conversion or check below already names the right
   number. Afterwards line_buf holds text of the server encoding. */
static void
preprocess_data_line(format_text_state *st)
{
	st->lineno++;
	if (st->needs_transcoding)
	{
		bool		converted;
		int			n;
		char	   *txt = qvfmt_convert(st->external_encoding, st->conversion_proc,
										st->line_buf.data, st->line_buf.len, &converted, &n);

		if (converted)
		{
			/* The converted text replaces the raw bytes, line end included, so the splitter has
			   one source in either case. */
			resetStringInfo(&st->line_buf);
			appendBinaryStringInfo(&st->line_buf, txt, n);
			pfree(txt);
		}
	}
	else
		(void) pg_verifymbstr(st->line_buf.data, st->line_buf.len, false);
	st->line_checked = true;
}

/* An empty line_buf at end of data means the last line was already returned, so no extra row
   follows a final line end. */
static bool
check_is_last_line(format_text_state *st)
{
	if (st->end_of_data && st->line_buf.len > 0)
	{
		concatenate_eol(st);
		return true;
	}
	return false;
}

/* Finds the line-end kind from the first line end in the data. */
static bool
detect_line_end(format_text_state *st, int len)
{
	for (int i = st->pos; i < len; i++)
	{
		if (st->buf[i] == '\n')
		{
			st->eol_kind = EOL_LF;
			return true;
		}
		if (st->buf[i] == '\r')
		{
			st->eol_kind = i + 1 < len && st->buf[i + 1] == '\n' ? EOL_CRLF : EOL_CR;
			return true;
		}
	}
	return false;
}

static char *
scan_text_line(format_text_state *st, int from, char c, int len)
{
	return memchr(st->buf + from, c, len - from);
}

/* Moves the bytes before upto into line_buf and advances pos with them, so no byte is taken twice. */
static void
take(format_text_state *st, int upto)
{
	appendBinaryStringInfo(&st->line_buf, st->buf + st->pos, upto - st->pos);
	st->pos = upto;
}

/* Moves bytes into the line buffer until a line is complete. */
static bool
read_line_text(format_text_state *st, int len)
{
	for (;;)
	{
		char	   *hit;

		/* False here leaves the partial line in line_buf for the next call; at end of data the
		   rest is completed as a line instead. */
		if (st->pos >= len)
		{
			if (!check_is_last_line(st))
				return false;
			preprocess_data_line(st);
			return true;
		}
		/* No line end so far: everything is data of the current line, and detection goes on with
		   the next buffer. */
		if (st->eol_kind == EOL_UNKNOWN && !detect_line_end(st, len))
		{
			take(st, len);
			continue;
		}
		/* The CR is already in line_buf. An LF as the next byte completes the line; with any other
		   byte the CR stays as data and the search goes on from that byte. */
		if (st->eol_kind == EOL_CRLF && st->cr_pending)
		{
			st->cr_pending = false;
			if (st->buf[st->pos] == '\n')
			{
				take(st, st->pos + 1);
				preprocess_data_line(st);
				return true;
			}
		}
		/* For CR LF lines the search is for the CR, and the byte after it decides. */
		hit = scan_text_line(st, st->pos, st->eol_kind == EOL_LF ? '\n' : '\r', len);
		if (hit == NULL)
		{
			take(st, len);
			continue;
		}
		take(st, hit - st->buf + 1);
		if (st->eol_kind != EOL_CRLF)
		{
			preprocess_data_line(st);
			return true;
		}
		if (st->pos < len)
		{
			if (st->buf[st->pos] == '\n')
			{
				take(st, st->pos + 1);
				preprocess_data_line(st);
				return true;
			}
			continue;			/* a CR inside the line is data */
		}
		/* The buffer ended right after a CR. The loop now leaves through the check at its top, and
		   the flag tells the next call, or concatenate_eol, that the CR is already stored. */
		st->cr_pending = true;
	}
}

/* The caller has checked the character with isxdigit, so whatever is neither a digit nor lower
   case is A to F. */
static int
get_decimal_from_hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return c - 'A' + 10;
}

static void
missing_data(format_text_state *st, int k, bool empty_line)
{
	const char *name = NameStr(TupleDescAttr(st->tupdesc, st->attnums[k] - 1)->attname);

	if (empty_line)
		ereport(ERROR,
				(errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
				 errmsg("missing data for column \"%s\", found empty data line", name)));
	ereport(ERROR,
			(errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
			 errmsg("missing data for column \"%s\"", name)));
}

/* Ends a field whose raw text is [raw, raw_end): null test, terminating zero. */
static void
end_field(format_text_state *st, int k, const char *raw, const char *raw_end, int offset)
{
	int			i = st->attnums[k] - 1;

	if (raw_end - raw == st->null_len && memcmp(raw, st->null_print, st->null_len) == 0)
		st->nulls[i] = true;
	else
	{
		st->nulls[i] = false;
		st->offsets[i] = offset;
	}
	appendStringInfoChar(&st->attr_buf, '\0');
}

/* The whole line is the single column, and escapes are left as they are. The option check made
   sure that exactly one live column exists. */
static void
read_attributes_text_no_delim(format_text_state *st)
{
	int			len = content_length(st);

	appendBinaryStringInfo(&st->attr_buf, st->line_buf.data, len);
	end_field(st, 0, st->line_buf.data, st->line_buf.data + len, 0);
}

static void
read_attributes_text(format_text_state *st)
{
	const char *p = st->line_buf.data;
	const char *end = p + content_length(st);
	char		delim = st->delimiter[0];
	char		esc = st->escape_off ? '\0' : st->escape[0];
	/* The first byte of the line end, against which a character after an escape is tested. */
	char		eol_char = st->eol_kind == EOL_LF || st->eol_kind == EOL_UNKNOWN ? '\n' : '\r';
	/* Set when an escape produced a byte of 128 or more. The line itself was verified before, so
	   only such bytes can make a field invalid in the server encoding. */
	bool		high = false;
	int			k = 0;
	bool		more = true;

	resetStringInfo(&st->attr_buf);
	if (st->delimiter_off)
	{
		read_attributes_text_no_delim(st);
		return;
	}
	/* One round reads one field. A delimiter sets more, so a line ending in a delimiter has a last
	   empty field, and an empty line has one empty field. */
	while (more)
	{
		const char *raw = p;
		int			offset = st->attr_buf.len;
		const char *raw_end;

		if (k >= st->nlive)
			ereport(ERROR,
					(errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
					 errmsg("extra data after last expected column")));
		more = false;
		for (;;)
		{
			char		c;

			if (p >= end)
			{
				raw_end = p;
				break;
			}
			c = *p++;
			if (c == delim)
			{
				raw_end = p - 1;
				more = true;
				break;
			}
			/* An escape that is the last character of the line has nothing to act on and is kept
			   as data. */
			if (!st->escape_off && c == esc && p < end)
			{
				char		c2 = *p;
				int			v;

				if (c2 >= '0' && c2 <= '7')
				{
					/* Up to three octal digits: \101 gives 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 =
					   65, the letter A. */
					v = *p++ - '0';
					if (p < end && *p >= '0' && *p <= '7')
						v = v * 8 + (*p++ - '0');
					if (p < end && *p >= '0' && *p <= '7')
						v = v * 8 + (*p++ - '0');
					c = (char) v;
					high |= IS_HIGHBIT_SET(c);
				}
				else if (c2 == 'x')
				{
					/* One or two hex digits: \x41 gives 4 * 16 + 1 = 65. Without a digit after it,
					   the x stands for itself. */
					p++;
					if (p < end && isxdigit((unsigned char) *p))
					{
						v = get_decimal_from_hex(*p++);
						if (p < end && isxdigit((unsigned char) *p))
							v = v * 16 + get_decimal_from_hex(*p++);
						c = (char) v;
						high |= IS_HIGHBIT_SET(c);
					}
					else
						c = 'x';
				}
				else if (c2 == eol_char)
					c = esc;	/* the line-end character stays for the next round */
				else
				{
					p++;
					c = qvfmt_escaped_char(c2);
				}
			}
			appendStringInfoChar(&st->attr_buf, c);
		}
		end_field(st, k, raw, raw_end, offset);
		k++;
	}
	/* At least one field has been read here, so k is 1 or more. With fill_missing the columns left
	   over become null, but an entirely empty line is still an error when the table has more than
	   one live column. */
	if (k < st->nlive)
	{
		if (!st->fill_missing)
			missing_data(st, k, false);
		if (k == 1 && content_length(st) == 0)
			missing_data(st, k, true);
		for (; k < st->nlive; k++)
			st->nulls[st->attnums[k] - 1] = true;
	}
	/* Checks the fields again as finished text, since bytes built from separate escapes can only
	   be judged together. */
	if (high)
		for (int j = 0; j < st->nlive; j++)
		{
			int			i = st->attnums[j] - 1;

			if (!st->nulls[i])
				(void) pg_verifymbstr(st->attr_buf.data + st->offsets[i],
									  strlen(st->attr_buf.data + st->offsets[i]), false);
		}
}

/* Names the line, and the column whose input function failed. */
static void
text_error_callback(void *arg)
{
	format_text_state *st = arg;

	/* While an input function runs, the column is named instead of the line's text. */
	if (st->cur_attr > 0)
		errcontext("Error lineno %d colunm %s", st->lineno,
				   NameStr(TupleDescAttr(st->tupdesc, st->cur_attr - 1)->attname));
	else if (st->line_checked)
	{
		int			n = st->line_buf.len;

		while (n > 0 && (st->line_buf.data[n - 1] == '\n' || st->line_buf.data[n - 1] == '\r'))
			n--;
		errcontext("Error lineno %d \"%s\"", st->lineno, pnstrdup(st->line_buf.data, n));
	}
	else
		errcontext("Error lineno %d", st->lineno);
}

Datum
text_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "text_import");
	format_text_state *st = fd->user_state;
	StringInfo	b = fd->databuf;
	MemoryContext old;
	ErrorContextCallback errcb;
	int			start = b->cursor;
	bool		complete = false;

	/* Built before the switch to the per-row context, so the state and its buffers are allocated
	   in the caller's context and can outlast the row. */
	if (st == NULL)
	{
		st = build_format_text_state(fd);
		fd->user_state = st;
	}
	st->buf = b->data;
	st->pos = b->cursor;
	st->end_of_data = fd->end_of_data;
	if (st->natts != fd->tupdesc->natts)
		elog(ERROR, "text_import: unexpected change of output record type");
	qvfmt_reset_row(st->natts, st->values, st->nulls);
	memset(st->offsets, 0, sizeof(int) * st->natts);
	old = MemoryContextSwitchTo(fd->perrow_ctx);

	errcb.callback = text_error_callback;
	errcb.arg = st;
	errcb.previous = error_context_stack;
	PG_TRY();
	{
		error_context_stack = &errcb;
		st->line_checked = false;
		complete = read_line_text(st, b->len);
		if (complete)
		{
			read_attributes_text(st);
			for (int k = 0; k < st->nlive; k++)
			{
				int			i = st->attnums[k] - 1;

				if (st->nulls[i])
					continue;
				/* Stored as an attribute number, so that 0 can mean that no input function is
				   running. */
				st->cur_attr = i + 1;
				st->values[i] = InputFunctionCall(&st->conv_funcs[i], st->attr_buf.data + st->offsets[i],
												  st->typioparams[i],
												  TupleDescAttr(st->tupdesc, i)->atttypmod);
			}
			st->cur_attr = 0;
		}
		error_context_stack = errcb.previous;
	}
	/* The position is read from the state, which is in allocated memory, so its value is reliable
	   after the jump out of PG_TRY. The bad-row fields describe the bytes this call took. */
	PG_CATCH();
	{
		error_context_stack = errcb.previous;
		MemoryContextSwitchTo(old);
		st->cur_attr = 0;
		fd->badrow_lineno = st->lineno;
		fd->badrow_len = st->pos - start;
		fd->badrow_data = b->data + start;
		fd->bytes_read += st->pos - start;
		/* Drops the failed line and its pending CR, so a later call starts with an empty line. */
		resetStringInfo(&st->line_buf);
		st->cr_pending = false;
		PG_RE_THROW();
	}
	PG_END_TRY();
	/* Written back for a partial line too: its bytes are in line_buf and must not be read again. */
	b->cursor = st->pos;
	if (!complete)
		return qvfmt_need_more(fcinfo, fd, old);
	resetStringInfo(&st->line_buf);
	return qvfmt_form_row(fd, st->values, st->nulls, old);
}
