/*
 * delimited_import: lines of framed delimited records (see delimited.h).
 */
/* memmem */
#define _GNU_SOURCE
#include "postgres.h"

#include "commands/defrem.h"

#include "delimited.h"
#include "qv_pg_export.h"

QV_FUNCTION_INFO_V1(delimited_import);

static const FrameMessages delimited_frame_msgs = {"Not a valid delimiter message", NULL};

static void
config_error(const char *msg)
{
	ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", msg)));
}

static void
get_config(FunctionCallInfo fcinfo, format_delimiter_state *st)
{
	FormatterData *fd = FORMATTER_DATA(fcinfo);
	ListCell   *lc;

	st->delimiter = st->eol_prefix = st->quote = st->escape = NULL;
	st->eol = NULL;
	foreach(lc, fd->options)
	{
		DefElem    *def = lfirst(lc);

		if (strcmp(def->defname, "delimiter") == 0)
			st->delimiter = defGetString(def);
		else if (strcmp(def->defname, "eol_prefix") == 0)
		{
			st->eol_prefix = defGetString(def);
			st->eol = psprintf("%s\n", st->eol_prefix);
		}
		else if (strcmp(def->defname, "quote") == 0)
			st->quote = defGetString(def);
		else if (strcmp(def->defname, "escape") == 0)
			st->escape = defGetString(def);
	}
	if (st->quote && strlen(st->quote) != 1)
		config_error("quote option wrong length");
	if (st->quote && !st->escape)
		config_error("with quote but without escape option");
	if (st->delimiter == NULL || st->delimiter[0] == '\0')
		config_error("Missing delimiter option");
	if (st->escape && strlen(st->escape) != 1)
		config_error("escape option wrong length");
	if (st->eol == NULL)
		st->eol = "\n";
	st->quoting = st->quote ? 1 : 0;
	if (st->quoting)
	{
		st->quote_delimiter = psprintf("%c%s", st->quote[0], st->delimiter);
		st->quote_eol = psprintf("%c%s", st->quote[0], st->eol);
	}
}

static format_delimiter_state *
new_format_delimiter_state(FunctionCallInfo fcinfo)
{
	FormatterData *fd = FORMATTER_DATA(fcinfo);
	format_delimiter_state *st = palloc0(sizeof(format_delimiter_state));

	st->tupdesc = fd->tupdesc;
	st->natts = fd->tupdesc->natts;
	st->conv_funcs = fd->conv_funcs;
	st->typioparams = fd->typioparams;
	st->values = palloc0(sizeof(Datum) * Max(st->natts, 1));
	st->nulls = palloc0(sizeof(bool) * Max(st->natts, 1));
	st->external_encoding = fd->external_encoding;
	st->conversion_proc = fd->conversion_proc;
	get_config(fcinfo, st);
	st->record_len = st->record_pos = 0;
	st->record_confirmed = false;
	return st;
}

/* Escape characters directly in front of `last`+1, not counting before `first`. */
static int
count_of_escape(const char *last, const char *first, char escape)
{
	int			n = 0;

	while (last >= first && *last == escape)
	{
		n++;
		last--;
	}
	return n;
}

/*
 * The next unprotected end of line (eol) or delimiter from `from`, ending
 * no later than `end`; NULL when there is none. With quoting the pattern
 * carries the closing quote in front, and an end of line is returned at the
 * end-of-line sequence itself. The search stops at a zero byte.
 */
static char *
find_first_ins_for_multiline(bool eol, char *from, char *end, format_delimiter_state *st)
{
	const char *pat = st->quoting ? (eol ? st->quote_eol : st->quote_delimiter)
		: (eol ? st->eol : st->delimiter);
	int			plen = strlen(pat);
	char	   *s = from;

	for (;;)
	{
		/* Bounded by `end`, so that a search never rescans the record's rest. */
		char	   *hit = end - s >= plen ? memmem(s, end - s, pat, plen) : NULL;

		if (hit == NULL || memchr(s, '\0', hit - s) != NULL)
			return NULL;
		if (st->escape && count_of_escape(hit - 1, from, st->escape[0]) % 2 == 1)
		{
			s = hit + 1;
			continue;
		}
		return st->quoting && eol ? hit + 1 : hit;
	}
}

/*
 * Walks a quoted line field by field from `start`: the position of its end
 * of line, or NULL when the fields do not make a whole line before `end`.
 * When `end` is the record's end the last line may end there, without an
 * end of line: `end` itself is returned then.
 */
static char *
find_whole_line(char *start, char *end, bool record_end, format_delimiter_state *st)
{
	char		q = st->quote[0];
	int			dlen = strlen(st->delimiter);
	int			elen = strlen(st->eol);
	char	   *p = start;

	for (int i = 0; i < st->natts; i++)
	{
		if (p >= end || *p != q)
			return NULL;
		p++;
		for (;;)
		{
			while (p < end && *p != q)
				p++;
			if (p >= end)
				return NULL;
			if (st->escape && count_of_escape(p - 1, start, st->escape[0]) % 2 == 1)
			{
				p++;
				continue;
			}
			break;
		}
		p++;
		if (i < st->natts - 1)
		{
			if (end - p < dlen || memcmp(p, st->delimiter, dlen) != 0)
				return NULL;
			p += dlen;
		}
		else
		{
			if (p == end && record_end)
				return p;
			if (end - p < elen || memcmp(p, st->eol, elen) != 0)
				return NULL;
			return p;
		}
	}
	return NULL;
}

static void
quote_error(const char *msg)
{
	ereport(ERROR, (errcode(ERRCODE_DATA_EXCEPTION), errmsg("%s", msg)));
}

/* One field without its escapes, as new NUL-terminated text. */
static char *
remove_escape(const char *field, int len, format_delimiter_state *st)
{
	char	   *out = palloc(len + 1);
	char	   *o = out;
	char		esc = st->escape[0];
	const char *end = field + len;
	int			elen = strlen(st->eol);
	int			dlen = strlen(st->delimiter);

	for (const char *p = field; p < end;)
	{
		if (st->quoting)
		{
			if (*p == esc && p + 1 < end && (p[1] == esc || p[1] == st->quote[0]))
			{
				*o++ = p[1];
				p += 2;
				continue;
			}
			if (*p == st->quote[0])
				quote_error("remove_escape: the quote needs escape");
			*o++ = *p++;
			continue;
		}
		if (*p == esc && p + 1 < end)
		{
			if (p[1] == esc)
			{
				*o++ = esc;
				p += 2;
				continue;
			}
			if (end - (p + 1) >= elen && memcmp(p + 1, st->eol, elen) == 0)
			{
				memcpy(o, p + 1, elen);
				o += elen;
				p += 1 + elen;
				continue;
			}
			if (end - (p + 1) >= dlen && memcmp(p + 1, st->delimiter, dlen) == 0)
			{
				memcpy(o, p + 1, dlen);
				o += dlen;
				p += 1 + dlen;
				continue;
			}
		}
		*o++ = *p++;
	}
	*o = '\0';
	return out;
}

void
unpack_delimited(char *text, int len, format_delimiter_state *st)
{
	char	   *p = text;
	char	   *endp = text + len;
	int			dlen = strlen(st->delimiter);
	int			idx = 0;
	bool		more;

	if (st->quoting)
	{
		if (len < 2 || text[0] != st->quote[0] || text[len - 1] != st->quote[0])
			quote_error("unpack_delimited: missing quote in row head or tail");
		endp--;
		p++;
	}
	more = p < endp;
	while (more)
	{
		char	   *fend;
		int			flen;

		if (idx >= st->natts)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("unpack_delimited: Column mismatch, index:%d >= nColumns:%d, more columns than expect",
							idx, st->natts)));
		if (st->quoting && p[-1] != st->quote[0])
			quote_error("unpack_delimited: missing quote before some column");
		fend = find_first_ins_for_multiline(false, p, endp, st);
		more = fend != NULL;
		if (fend == NULL)
			fend = endp;
		flen = fend - p;
		if (flen > 0)
		{
			char	   *val = st->escape ? remove_escape(p, flen, st) : pnstrdup(p, flen);

			st->values[idx] = InputFunctionCall(&st->conv_funcs[idx], val, st->typioparams[idx],
												TupleDescAttr(st->tupdesc, idx)->atttypmod);
			st->nulls[idx] = false;
		}
		idx++;
		if (more)
			p = fend + (st->quoting ? 1 + dlen + 1 : dlen);
		if (p > endp)
			p = endp;
	}
	if (idx < st->natts)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("unpack_delimited: Column mismatch, index:%d < nColumns:%d, less columns than expect",
						idx, st->natts)));
}

/* Counts consumed payload bytes; a used-up record closes. */
static void
refresh_current_pos(uint32 consumed, format_delimiter_state *st)
{
	st->record_pos += consumed;
	if (st->record_pos >= st->record_len)
	{
		st->record_len = st->record_pos = 0;
		st->record_confirmed = false;
	}
}

Datum
delimited_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "delimited_import");
	format_delimiter_state *st = fd->user_state;
	StringInfo	b = fd->databuf;
	MemoryContext old;
	bool		opened_now = false;
	char	   *line;
	char	   *rec_end;
	char	   *hit;
	int			content_len;
	int			line_len;
	bool		has_eol;
	uint32		remaining;

	if (st == NULL)
	{
		st = new_format_delimiter_state(fcinfo);
		fd->user_state = st;
	}
	if (st->natts != fd->tupdesc->natts)
		elog(ERROR, "delimited_import: unexpected change of output record type");
	qvfmt_reset_row(st->natts, st->values, st->nulls);
	old = MemoryContextSwitchTo(fd->perrow_ctx);

	/* An empty record holds no line: the next header follows at once. */
	while (st->record_len == 0 && st->record_pos == 0)
	{
		FrameHeader hdr;

		if (b->cursor >= b->len || b->len - b->cursor < QVFMT_FRAME_HEADER)
			return qvfmt_need_more(fcinfo, fd, old);
		qvfmt_read_header(b->data + b->cursor, &hdr);
		if (hdr.magic != QVFMT_MAGIC_DELIMITED)
		{
			fd->badrow_data = b->data + b->cursor;
			fd->badrow_len = 4;
			MemoryContextSwitchTo(old);
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("%s", delimited_frame_msgs.not_valid)));
		}
		b->cursor += QVFMT_FRAME_HEADER;
		st->record_len = hdr.length;
		st->record_pos = 0;
		st->record_confirmed = false;
		opened_now = true;
	}

	remaining = st->record_len - st->record_pos;
	if (!st->record_confirmed)
	{
		int64		end = (int64) b->cursor + remaining;

		if (end > b->len)
		{
			if (fd->end_of_data)
			{
				MemoryContextSwitchTo(old);
				ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED), errmsg("Invalid header length")));
			}
			/* Checked once the record's end has arrived. */
		}
		else if (b->len - end < QVFMT_FRAME_HEADER && !fd->end_of_data)
		{
			if (opened_now)
			{
				b->cursor -= QVFMT_FRAME_HEADER;
				st->record_len = 0;
			}
			return qvfmt_need_more(fcinfo, fd, old);
		}
		else if ((end == b->len && fd->end_of_data) ||
				 (b->len - end >= QVFMT_FRAME_HEADER &&
				  qvfmt_le16((unsigned char *) b->data + end) == QVFMT_MAGIC_DELIMITED))
			st->record_confirmed = true;
		else
		{
			MemoryContextSwitchTo(old);
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED), errmsg("Invalid header length")));
		}
	}

	line = b->data + b->cursor;
	/* The search stays inside the record (and the buffer). */
	rec_end = (int64) b->cursor + remaining <= b->len ? line + remaining : b->data + b->len;
	hit = find_first_ins_for_multiline(true, line, rec_end, st);
	if (hit == NULL)
	{
		if ((uint32) (b->len - b->cursor) < remaining)
			return qvfmt_need_more(fcinfo, fd, old);
		content_len = remaining;
		line_len = remaining;
		has_eol = false;
	}
	else
	{
		content_len = hit - line;
		line_len = content_len + strlen(st->eol);
		has_eol = true;
	}

	if (st->quoting && has_eol &&
		(content_len == 1 ||
		 (content_len > (int) strlen(st->delimiter) &&
		  memcmp(hit - 1 - strlen(st->delimiter), st->delimiter, strlen(st->delimiter)) == 0)))
	{
		bool		whole_record = rec_end == line + remaining;
		char	   *eol = find_whole_line(line, rec_end, whole_record, st);

		if (eol == NULL)
		{
			/* The rest of the line may still be on its way. */
			if (!whole_record)
				return qvfmt_need_more(fcinfo, fd, old);
			fd->badrow_len = line_len;
			fd->badrow_data = line;
			refresh_current_pos(line_len, st);
			MemoryContextSwitchTo(old);
			ereport(ERROR,
					(errcode(ERRCODE_DATA_EXCEPTION),
					 errmsg("there is not a whole line for this data part")));
		}
		content_len = eol - line;
		line_len = eol == rec_end && whole_record ? content_len : content_len + strlen(st->eol);
	}

	PG_TRY();
	{
		bool		converted;
		int			n;
		char	   *txt = qvfmt_convert(st->external_encoding, st->conversion_proc, line, content_len,
										&converted, &n);

		unpack_delimited(txt, n, st);
		if (converted)
			pfree(txt);
	}
	PG_CATCH();
	{
		fd->badrow_len = line_len;
		fd->badrow_data = line;
		refresh_current_pos(line_len, st);
		MemoryContextSwitchTo(old);
		PG_RE_THROW();
	}
	PG_END_TRY();
	refresh_current_pos(line_len, st);
	b->cursor += line_len;
	return qvfmt_form_row(fd, st->values, st->nulls, old);
}
