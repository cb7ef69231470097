/*
 * multi_container_import (multi_container_in): the key/value/meta container.
 * A container record (magic 0x4B46) carries up to three parts, key, value
 * and meta in that order, each a framed record of its own format; the
 * table's columns are split into three consecutive groups, one per part, and
 * each present part is decoded into its group by the part reader its magic
 * names. A part read by a user's custom formatter may yield several rows
 * when it is the container's only part.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/regproc.h"

#include "avro_read.h"
#include "confluent_avro.h"
#include "delimited.h"
#include "json_binary.h"
#include "qv_pg_export.h"

/* Splits one container record into its parts and builds one table row from them. The first call
   sorts the table's options and columns by part; each later call either opens a new container at
   the read position or goes on with one left midway. For every part whose flag is set,
   consume_component picks a reader by the part's magic, and the reader writes straight into that
   part's slice of the row arrays. The per-part length and processed counts, kept in the state
   across calls, decide whether the container is finished, and so whether the read position goes to
   its end or stays inside it. */
#define NUM_COMPONENTS 3

/* The array order is both the order of the parts in a record and the order of their column groups;
   the flag bits do not follow it. Flags of 3 mean key (2) and value (1), with no meta part. */
static const struct
{
	const char *prefix;
	int			prefix_len;
	uint16		flag;
}			components[NUM_COMPONENTS] = {
	{"key_", 4, 2},
	{"value_", 6, 1},
	{"meta_", 5, 4},
};

/* length and processed count bytes as the part reader sees them, so converted bytes when the
   encoding differs. frame_size (header included) and flags describe the whole container and are
   stored alike in every entry; entry 0 is the one read back. */
typedef struct component_info
{
	int			ncolumns;
	int			noptions;
	FormatterOption *options;
	void	   *reader_state;
	uint16		state_magic;	/* the part format reader_state was made for */
	int			length;			/* -1: not read in the current container */
	int			processed;
	int64		frame_size;
	uint16		magic;
	uint16		flags;
} component_info;

typedef struct container_state
{
	component_info comps[NUM_COMPONENTS];
	TupleDesc	part_desc[NUM_COMPONENTS];
	int64		remaining;		/* container bytes from the read position on, while midway */
} container_state;

/* What must outlast one call of a user's formatter. consume_custom builds a new FormatterData each
   time and carries user_state into it and back out. */
typedef struct custom_formatter_state
{
	FmgrInfo	flinfo;
	List	   *args;
	void	   *user_state;
} custom_formatter_state;

static void
init_state_component(component_info *c)
{
	memset(c, 0, sizeof(*c));
	c->length = -1;
}

/* Only a part with some but not all bytes consumed counts as pending: length 30 with processed 10
   is midway, 0 or 30 is not. A fresh or reset state therefore also answers true, which makes the
   next call read a container header. */
static bool
is_message_processed(container_state *st)
{
	for (int i = 0; i < NUM_COMPONENTS; i++)
	{
		component_info *c = &st->comps[i];

		if (c->processed != 0 && c->processed != c->length)
			return false;
	}
	return true;
}

/* Forgets the current container but keeps options, column counts and reader states, which stay
   valid for the next one. */
static void
reset_component_info(container_state *st)
{
	for (int i = 0; i < NUM_COMPONENTS; i++)
		if (st->comps[i].length != -1)
		{
			st->comps[i].length = -1;
			st->comps[i].processed = 0;
		}
}

static bool
is_binary_message(uint16 magic)
{
	return magic == QVFMT_MAGIC_BINARY;
}

static int
component_of(const char *name)
{
	for (int i = 0; i < NUM_COMPONENTS; i++)
		if (strncmp(name, components[i].prefix, components[i].prefix_len) == 0)
			return i;
	return -1;
}

static container_state *
build_container_state(FormatterData *fd)
{
	container_state *st = palloc0(sizeof(*st));
	ListCell   *lc;
	int			sum = 0;
	int			offset = 0;

	for (int i = 0; i < NUM_COMPONENTS; i++)
		init_state_component(&st->comps[i]);
	/* The first pass only counts, so each part's array can be allocated at its final size;
	   noptions is then zeroed and serves as the fill index. Options without a part prefix are
	   ignored. The order of fd->options is kept, and the readers rely on it when they look at
	   fixed positions. */
	foreach(lc, fd->options)
	{
		int			i = component_of(((DefElem *) lfirst(lc))->defname);

		if (i >= 0)
			st->comps[i].noptions++;
	}
	for (int i = 0; i < NUM_COMPONENTS; i++)
	{
		st->comps[i].options = palloc0(sizeof(FormatterOption) * Max(st->comps[i].noptions, 1));
		st->comps[i].noptions = 0;
	}
	foreach(lc, fd->options)
	{
		DefElem    *def = lfirst(lc);
		int			i = component_of(def->defname);
		component_info *c;
		FormatterOption *o;

		if (i < 0)
			continue;
		c = &st->comps[i];
		o = &c->options[c->noptions++];
		o->name = pstrdup(def->defname + components[i].prefix_len);
		o->value = pstrdup(defGetString(def));
		if (strcmp(o->name, "columns") == 0 && sscanf(o->value, "%d", &c->ncolumns) != 1)
			elog(ERROR, "Invalid value for %scolumns: %s", components[i].prefix, o->value);
	}
	if (st->comps[0].ncolumns == 0 && st->comps[1].ncolumns == 0)
		elog(ERROR, "Must specify either key_columns or value_columns");
	for (int i = 0; i < NUM_COMPONENTS; i++)
	{
		if (st->comps[i].ncolumns < 0)
			elog(ERROR, "Invalid value for %scolumns: %s", components[i].prefix, "negative");
		sum += st->comps[i].ncolumns;
	}
	/* Example: key_columns 1 and value_columns 3 need a table of 4 columns; the groups then start
	   at offsets 0 and 1, and meta is empty at offset 4. */
	if (sum != fd->tupdesc->natts)
		elog(ERROR, "Column number mismtach, expected %d, got %d", fd->tupdesc->natts, sum);
	/* Each part's columns as a descriptor of their own. */
	for (int i = 0; i < NUM_COMPONENTS; i++)
	{
		/* Readers number their attributes from 0 within their own group, so each group gets its
		   own descriptor, even one without columns. */
		TupleDesc	d = CreateTemplateTupleDesc(st->comps[i].ncolumns);

		for (int a = 0; a < st->comps[i].ncolumns; a++)
			TupleDescCopyEntry(d, a + 1, fd->tupdesc, offset + a + 1);
		st->part_desc[i] = d;
		offset += st->comps[i].ncolumns;
	}
	return st;
}

/* ---- part readers ---- */

static void
consume_json(char *text, int len, formatter_context *ctx)
{
	format_json_state *st = ctx->reader_state;
	Oid			t;

	if (st == NULL)
	{
		MemoryContext old;

		if (ctx->natts != 1)
			elog(ERROR, "consume_json: only support single json/jsonb column");
		t = TupleDescAttr(ctx->tupdesc, 0)->atttypid;
		if (t != JSONOID && t != JSONBOID && !checkIsQvjsonbType(t))
			elog(ERROR, "consume_json: only support single json/jsonb column");
		/* The state and its buffer must live in the caller's lasting context; the current one here
		   is the per-row context. */
		old = MemoryContextSwitchTo(ctx->mcxt);
		st = palloc0(sizeof(*st));
		initStringInfo(&st->buf);
		MemoryContextSwitchTo(old);
		ctx->reader_state = st;
	}
	/* Set again on every call, because the caller allocates new values and nulls arrays for each
	   row and the kept pointers would be stale. */
	st->tupdesc = ctx->tupdesc;
	st->conv_funcs = ctx->conv_funcs;
	st->typioparams = ctx->typioparams;
	st->values = ctx->values;
	st->nulls = ctx->nulls;
	unpack_json(st, text, len);
}

static void
consume_binary(char *text, int len, formatter_context *ctx)
{
	format_binary_state *st = ctx->reader_state;
	Oid			recv;

	if (ctx->natts != 1 || TupleDescAttr(ctx->tupdesc, 0)->atttypid != BYTEAOID)
		elog(ERROR, "consume_binary: only support single bytea column");
	if (st == NULL)
	{
		st = MemoryContextAllocZero(ctx->mcxt, sizeof(*st));
		ctx->reader_state = st;
	}
	st->tupdesc = ctx->tupdesc;
	st->typioparams = ctx->typioparams;
	st->values = ctx->values;
	st->nulls = ctx->nulls;
	getTypeBinaryInputInfo(TupleDescAttr(ctx->tupdesc, 0)->atttypid, &recv, &st->recv_typioparam);
	/* Anything the receive function caches hangs on this context, so it must last as long as the
	   state that holds recv_func. */
	fmgr_info_cxt(recv, &st->recv_func, ctx->mcxt);
	unpack_binary(text, len, st);
}

static const char *
get_delimiter(formatter_context *ctx)
{
	/* Entry 0 is not searched, so the delimiter has to come after some other option of the part,
	   such as columns. An empty value is treated like a missing one. */
	for (int i = 1; i < ctx->noptions; i++)
		if (strcmp(ctx->options[i].name, "delimiter") == 0)
		{
			if (ctx->options[i].value[0] == '\0')
				break;
			return ctx->options[i].value;
		}
	ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("kv_delimited: Missing delimiter")));
	return NULL;
}

static void
consume_delimited(char *text, int len, formatter_context *ctx)
{
	format_delimiter_state *st = ctx->reader_state;

	if (st == NULL)
	{
		const char *delim = get_delimiter(ctx);

		st = MemoryContextAllocZero(ctx->mcxt, sizeof(*st));
		st->delimiter = MemoryContextStrdup(ctx->mcxt, delim);
		st->natts = ctx->natts;
		ctx->reader_state = st;
	}
	st->tupdesc = ctx->tupdesc;
	st->conv_funcs = ctx->conv_funcs;
	st->typioparams = ctx->typioparams;
	st->values = ctx->values;
	st->nulls = ctx->nulls;
	unpack_delimited(text, len, st);
}

/*
 * The CSV part reader: one record in the database's CSV dialect (delimiter,
 * quote, escape and null string as the part's options give them; an
 * unquoted field equal to the null string is null, a quoted one never), the
 * line end already removed by the writer.
 */
typedef struct csv_part_state
{
	char		delimiter;
	char		quote;
	char		escape;
	char	   *null_string;
	bool		fill_missing;
	bool	   *force_not_null; /* per column */
} csv_part_state;

static const char *
part_option(formatter_context *ctx, const char *name)
{
	for (int i = 1; i < ctx->noptions; i++)
		if (strcmp(ctx->options[i].name, name) == 0)
			return ctx->options[i].value;
	return NULL;
}

static char
csv_char_option(formatter_context *ctx, const char *name, char dflt)
{
	const char *v = part_option(ctx, name);

	if (v == NULL)
		return dflt;
	/* Counts bytes, so a multibyte character is refused even though it is a single character; the
	   parser compares byte by byte. */
	if (strlen(v) != 1)
		elog(ERROR, "csv part: %s must be a single one-byte character", name);
	return v[0];
}

static csv_part_state *
build_csv_part_state(formatter_context *ctx)
{
	csv_part_state *st = MemoryContextAllocZero(ctx->mcxt, sizeof(*st));
	const char *v;

	st->delimiter = csv_char_option(ctx, "delimiter", ',');
	st->quote = csv_char_option(ctx, "quote", '"');
	/* Must follow the quote option: without an escape of its own, the part escapes with whatever
	   quote was just settled. */
	st->escape = csv_char_option(ctx, "escape", st->quote);
	v = part_option(ctx, "null");
	st->null_string = MemoryContextStrdup(ctx->mcxt, v ? v : "");
	v = part_option(ctx, "fill_missing_fields");
	st->fill_missing = v != NULL && strcmp(v, "1") == 0;
	st->force_not_null = MemoryContextAllocZero(ctx->mcxt, sizeof(bool) * Max(ctx->natts, 1));
	v = part_option(ctx, "force_not_null");
	if (v != NULL)
	{
		/* A list of column names; blanks and double quotes around a name are dropped. */
		const char *p = v;

		/* Example: for the list "id", name the first entry has n = 4 and is trimmed to id, the
		   second loses its leading blank. The comparison is exact, including case, and a name that
		   matches no column of this part is passed over silently. */
		while (*p)
		{
			const char *e = strchr(p, ',');
			int			n = e ? (int) (e - p) : (int) strlen(p);
			int			b = 0;

			while (b < n && (p[b] == ' ' || p[b] == '"'))
				b++;
			while (n > b && (p[n - 1] == ' ' || p[n - 1] == '"'))
				n--;
			for (int a = 0; a < ctx->natts; a++)
			{
				const char *col = NameStr(TupleDescAttr(ctx->tupdesc, a)->attname);

				if ((int) strlen(col) == n - b && strncmp(col, p + b, n - b) == 0)
					st->force_not_null[a] = true;
			}
			if (!e)
				break;
			p = e + 1;
		}
	}
	return st;
}

static void
consume_csv(char *text, int len, formatter_context *ctx)
{
	csv_part_state *st = ctx->reader_state;
	StringInfoData field;
	int			pos = 0;
	int			att = 0;

	if (st == NULL)
		ctx->reader_state = st = build_csv_part_state(ctx);
	/* A line end the writer left is not data. */
	while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
		len--;
	/* One buffer is reused for all fields, which works because each value is converted before the
	   next reset. */
	initStringInfo(&field);
	for (;;)
	{
		bool		quoted = false;
		bool		in_quotes = false;

		resetStringInfo(&field);
		while (pos < len)
		{
			char		c = text[pos];

			if (in_quotes)
			{
				if (c == st->escape && pos + 1 < len &&
					(text[pos + 1] == st->quote || text[pos + 1] == st->escape) &&
					(st->escape != st->quote || text[pos + 1] == st->quote))
				{
					appendStringInfoChar(&field, text[pos + 1]);
					pos += 2;
					continue;
				}
				if (c == st->quote)
				{
					in_quotes = false;
					pos++;
					continue;
				}
				appendStringInfoChar(&field, c);
				pos++;
				continue;
			}
			if (c == st->delimiter)
				break;
			if (c == st->quote)
			{
				/* A quote may also open in the middle of a field: ab"c,d"e gives abc,de. The whole
				   field then counts as quoted and is never taken for null. */
				in_quotes = quoted = true;
				pos++;
				continue;
			}
			appendStringInfoChar(&field, c);
			pos++;
		}
		if (in_quotes)
			ereport(ERROR, (errcode(ERRCODE_BAD_COPY_FILE_FORMAT), errmsg("unterminated CSV quoted field")));
		/* Must stand before the null test, which indexes force_not_null by att. */
		if (att >= ctx->natts)
			ereport(ERROR, (errcode(ERRCODE_BAD_COPY_FILE_FORMAT), errmsg("extra data after last expected column")));
		if (!quoted && !st->force_not_null[att] && strcmp(field.data, st->null_string) == 0)
			ctx->nulls[att] = true;
		else
		{
			ctx->values[att] = InputFunctionCall(&ctx->conv_funcs[att], field.data, ctx->typioparams[att],
												 TupleDescAttr(ctx->tupdesc, att)->atttypmod);
			ctx->nulls[att] = false;
		}
		att++;
		if (pos >= len)
			break;
		/* Stepping over the delimiter and looping again gives a trailing delimiter its empty last
		   field: "1," is two fields, the second ending at once because pos equals len. */
		pos++;					/* the delimiter */
	}
	/* att is now the first column without a field, so it names the column in the error. With
	   fill_missing the remaining columns keep the null flags the caller set beforehand. */
	if (att < ctx->natts && !st->fill_missing)
		ereport(ERROR, (errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
						errmsg("missing data for column \"%s\"", NameStr(TupleDescAttr(ctx->tupdesc, att)->attname))));
	pfree(field.data);
}

static Oid
lookupCustomFormatter(const char *name)
{
	List	   *names = stringToQualifiedNameList(name);
	/* Looks for a function without arguments; missing_ok is true so that the error below, with its
	   hint, is raised instead of the parser's own. */
	Oid			fn = LookupFuncName(names, 0, NULL, true);
	AclResult	acl;

	if (!OidIsValid(fn))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_FUNCTION),
				 errmsg("formatter function \"%s\" was not found", name),
				 errhint("Create it with CREATE FUNCTION.")));
	if (get_func_rettype(fn) != RECORDOID)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_OBJECT_DEFINITION),
				 errmsg("formatter function \"%s\" has an incorrect return type", name)));
	if (func_volatile(fn) != PROVOLATILE_STABLE)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
				 errmsg("formatter function %s is not declared STABLE", name)));
	/* The reading user must be allowed to run the function. */
	acl = pg_proc_aclcheck(fn, GetUserId(), ACL_EXECUTE);
	if (acl != ACLCHECK_OK)
		aclcheck_error(acl, OBJECT_FUNCTION, name);
	return fn;
}

static custom_formatter_state *
build_custom_formatter_state(formatter_context *ctx)
{
	custom_formatter_state *cs;

	if (ctx->noptions < 2)
		elog(ERROR, "Invalid parameter count, expect more than 1");
	if (strcmp(ctx->options[1].name, "func_name") != 0)
		elog(ERROR, "Need func_name");
	/* Allocates in the current context, so the caller must have switched to the lasting one. Entry
	   1 has to be func_name; the entries after it become the options the called formatter sees. */
	cs = palloc0(sizeof(*cs));
	fmgr_info(lookupCustomFormatter(ctx->options[1].value), &cs->flinfo);
	for (int i = 2; i < ctx->noptions; i++)
		cs->args = lappend(cs->args, makeDefElem(pstrdup(ctx->options[i].name),
												 (Node *) makeString(pstrdup(ctx->options[i].value)), -1));
	return cs;
}

static int
consume_custom(char *text, int len, formatter_context *ctx)
{
	MemoryContext entry = CurrentMemoryContext;
	custom_formatter_state *cs;
	FormatterData *cfd;
	StringInfoData buf;
	Datum		result;

	cfd = palloc0(sizeof(*cfd));
	/*
	 * The called formatter runs in the scan's context, where it keeps its
	 * own state; its row is copied out and freed after the call.
	 */
	MemoryContextSwitchTo(ctx->mcxt);
	cs = ctx->reader_state;
	if (cs == NULL)
		ctx->reader_state = cs = build_custom_formatter_state(ctx);

	cfd->tag = QV_FORMATTER_DATA_TAG;
	cfd->tupdesc = ctx->tupdesc;
	cfd->conv_funcs = ctx->conv_funcs;
	cfd->typioparams = ctx->typioparams;
	cfd->options = cs->args;
	/* The buffer is a view of the part's bytes with its cursor at 0, so the cursor after the call
	   tells how much the formatter consumed. */
	buf.data = text;
	buf.len = len;
	buf.maxlen = len;
	buf.cursor = 0;
	cfd->databuf = &buf;
	/* The part is complete in memory and cannot grow, which is why a request for more data is
	   raised as an error below. */
	cfd->end_of_data = true;
	cfd->perrow_ctx = entry;
	cfd->user_state = cs->user_state;
	cfd->notification = FMT_ROW;
	{
		LOCAL_FCINFO(fcinfo, 0);

		InitFunctionCallInfoData(*fcinfo, &cs->flinfo, 0, InvalidOid, (Node *) cfd, NULL);
		PG_TRY();
		{
			result = FunctionCallInvoke(fcinfo);
		}
		PG_CATCH();
		{
			/* The formatter's state is saved on the error path too, so it survives a rejected
			   record. The bad-row length and cursor go to the container code, which decides how
			   much to skip. */
			cs->user_state = cfd->user_state;
			ctx->badrow_len = cfd->badrow_len;
			ctx->badrow_offset = buf.cursor;
			MemoryContextSwitchTo(entry);
			PG_RE_THROW();
		}
		PG_END_TRY();
		(void) result;
	}
	MemoryContextSwitchTo(entry);
	cs->user_state = cfd->user_state;
	if (cfd->notification == FMT_NEED_MORE_DATA)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("no more data can be provided to custom formatter")));
	if (cfd->tuple == NULL)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("custom formatter returned no row")));
	heap_deform_tuple(cfd->tuple, ctx->tupdesc, ctx->values, ctx->nulls);
	/* The deformed values point into the tuple, so by-reference ones are copied to the per-row
	   context before the tuple is freed. */
	for (int i = 0; i < ctx->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(ctx->tupdesc, i);

		if (!ctx->nulls[i] && !att->attbyval)
			ctx->values[i] = datumCopy(ctx->values[i], false, att->attlen);
	}
	heap_freetuple(cfd->tuple);
	if (buf.cursor < 0 || buf.cursor > len)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("custom formatter moved its read position out of its data")));
	/* A formatter that never moved its cursor is taken to have used everything. Example: with len
	   30, cursor 10 returns 10 and leaves 20 for the next call, while cursor 0 returns 30.
	   Non-empty data thus always makes progress. */
	return buf.cursor != 0 ? buf.cursor : len;
}

/* Returns the number of bytes consumed. Only a custom formatter can answer less than len, and so
   only it can leave a container midway. */
static int
consume_component(uint16 magic, char *text, int len, formatter_context *ctx)
{
	switch (magic)
	{
		case QVFMT_MAGIC_JSON:
			consume_json(text, len, ctx);
			return len;
		case QVFMT_MAGIC_BINARY:
			consume_binary(text, len, ctx);
			return len;
		case QVFMT_MAGIC_DELIMITED:
			consume_delimited(text, len, ctx);
			return len;
		case QVFMT_MAGIC_AVRO:
		case QVFMT_MAGIC_AVRO_SCHEMA_FILE:
			consume_avro(text, len, ctx, magic);
			return len;
		case QVFMT_MAGIC_CONFLUENT_AVRO:
			consume_confluent_avro(text, len, ctx);
			return len;
		case QVFMT_MAGIC_CSV_PART:
			consume_csv(text, len, ctx);
			return len;
		case QVFMT_MAGIC_CUSTOM:
			return consume_custom(text, len, ctx);
		default:
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							errmsg("unknown formatter magic 0x%x", magic)));
	}
	return 0;
}

/* A part that does not fit its container: the rest of the container is skipped. */
static void
part_error(FormatterData *fd, container_state *st, int start, char *cend, MemoryContext callctx, const char *msg)
{
	/* Without the reset, the next call could take the bytes after the skipped container for a
	   continuation of it. */
	reset_component_info(st);
	fd->databuf->cursor = start;
	fd->badrow_len = (int) (cend - (fd->databuf->data + start));
	fd->badrow_data = fd->databuf->data + start;
	MemoryContextSwitchTo(callctx);
	ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("%s", msg)));
}

/* ---- the formatter ---- */

QV_FUNCTION_INFO_V1(multi_container_import);

Datum
multi_container_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "multi_container_import");
	MemoryContext callctx = CurrentMemoryContext;
	StringInfo	b = fd->databuf;
	container_state *st = fd->user_state;
	int			start = b->cursor;
	/* True when part bytes can be read in place. This also selects how a container is resumed: in
	   place from the advanced read position, otherwise by reading it from its start again. */
	bool		same = fd->conversion_proc == NULL || fd->external_encoding == GetDatabaseEncoding();
	bool		new_container = false;
	char	   *cend;
	char	   *pos;
	int			nparts = 0;
	int			offset = 0;
	Datum	   *values;
	bool	   *nulls;
	uint16		flags;

	if (st == NULL)
		fd->user_state = st = build_container_state(fd);

	if (is_message_processed(st))
	{
		FrameHeader hdr;
		uint32		left = (uint32) (b->len - b->cursor);

		/* The first comparison also covers a negative difference, which would look like a huge
		   count in the unsigned left. */
		if (b->cursor >= b->len || left < QVFMT_FRAME_HEADER)
			return qvfmt_need_more(fcinfo, fd, callctx);
		qvfmt_read_header(b->data + start, &hdr);
		if (hdr.magic != QVFMT_MAGIC_CONTAINER)
		{
			/* Added in 64 bits because length + 8 can pass the 32-bit range. A claimed length of
			   100 with 50 bytes left gives 50, so the skip stays inside the buffer. */
			fd->badrow_len = (int) Min((int64) hdr.length + QVFMT_FRAME_HEADER, (int64) left);
			fd->badrow_data = b->data + start;
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							errmsg("Not a valid multi container message")));
		}
		if (hdr.length == 0)
		{
			fd->badrow_len = QVFMT_FRAME_HEADER;
			fd->badrow_data = b->data + start;
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							errmsg("Zero length multi container data")));
		}
		/* Subtracting from left, known to be at least 8 here, cannot wrap, whereas adding 8 to a
		   large length could. */
		if (left - QVFMT_FRAME_HEADER < hdr.length)
			return qvfmt_need_more(fcinfo, fd, callctx);
		for (int i = 0; i < NUM_COMPONENTS; i++)
		{
			st->comps[i].length = -1;
			st->comps[i].processed = 0;
			st->comps[i].frame_size = (int64) hdr.length + QVFMT_FRAME_HEADER;
			st->comps[i].flags = hdr.flags;
		}
		new_container = true;
	}
	/* Example without conversion: a container of length 38 holds one part of 30 bytes, so
	   frame_size is 46 and the part's data starts at 16. If a row consumes 10, the read position
	   becomes 26 and remaining 20; the next call finds the end again at 26 + 20 = 46. */
	cend = b->data + start + ((new_container || !same) ? st->comps[0].frame_size : st->remaining);
	pos = (new_container || !same) ? b->data + start + QVFMT_FRAME_HEADER : b->data + start;
	flags = st->comps[0].flags;
	for (int i = 0; i < NUM_COMPONENTS; i++)
		if (flags & components[i].flag)
			nparts++;

	MemoryContextSwitchTo(fd->perrow_ctx);
	values = palloc0(sizeof(Datum) * Max(fd->tupdesc->natts, 1));
	nulls = palloc(sizeof(bool) * Max(fd->tupdesc->natts, 1));
	/* All columns start as null, so those of an absent part need no further work. */
	memset(nulls, true, sizeof(bool) * Max(fd->tupdesc->natts, 1));

	for (int i = 0; i < NUM_COMPONENTS; i++)
	{
		component_info *c = &st->comps[i];
		formatter_context ctx;
		char	   *text;
		char	   *converted = NULL;
		char	   *part_start;
		int			raw_len;
		int			len;
		volatile int consumed = 0;

		if (!(flags & components[i].flag))
		{
			offset += c->ncolumns;
			continue;
		}
		init_formatter_context(&ctx);
		ctx.tupdesc = st->part_desc[i];
		ctx.natts = c->ncolumns;
		ctx.values = values + offset;
		ctx.nulls = nulls + offset;
		ctx.conv_funcs = fd->conv_funcs + offset;
		ctx.typioparams = fd->typioparams + offset;
		ctx.options = c->options;
		ctx.noptions = c->noptions;
		ctx.mcxt = callctx;

		/* When resuming in place, the part's header lies before the read position and must not be
		   read again; the counts give the rest. With conversion the container is walked from its
		   start, so the header is read on each call. */
		if (c->processed == 0 || !same)
		{
			FrameHeader ph;

			if (cend - pos < QVFMT_FRAME_HEADER)
				part_error(fd, st, start, cend, callctx, "multi container part header passes the end of the container");
			qvfmt_read_header(pos, &ph);
			/* The check before it guarantees the difference is not negative, so the cast cannot
			   turn it into a large number. */
			if ((uint32) (cend - pos - QVFMT_FRAME_HEADER) < ph.length)
				part_error(fd, st, start, cend, callctx, "multi container part passes the end of the container");
			pos += QVFMT_FRAME_HEADER;
			raw_len = (int) ph.length;
			if (c->processed == 0)
				c->magic = ph.magic;
		}
		else
			raw_len = c->length - c->processed;
		part_start = pos;
		/* A reader's state serves only the part format it was made for. */
		if (c->reader_state != NULL && c->state_magic != c->magic)
			c->reader_state = NULL;
		c->state_magic = c->magic;
		ctx.reader_state = c->reader_state;

		if (same || is_binary_message(c->magic))
		{
			text = pos;
			if (c->processed == 0)
				c->length = raw_len;
			else if (!same)
				text = pos + c->processed;
		}
		else
		{
			bool		conv;
			int			n;

			converted = qvfmt_convert(fd->external_encoding, fd->conversion_proc, pos, raw_len, &conv, &n);
			n = (int) strnlen(converted, n);
			if (c->processed == 0)
				c->length = n;
			/* processed counts converted bytes and has no fixed relation to raw ones, so the part
			   is converted anew on each call and the offset applied to the result. */
			text = converted + c->processed;
		}
		len = c->length - c->processed;

		PG_TRY();
		{
			consumed = consume_component(c->magic, text, len, &ctx);
		}
		PG_CATCH();
		{
			ErrorData  *e;
			/* CopyErrorData must not run in the error context, hence the switch first. The
			   reader's state is kept, so that it can go on after the bad row. */
			MemoryContext ectx = MemoryContextSwitchTo(callctx);

			c->reader_state = ctx.reader_state;
			e = CopyErrorData();
			MemoryContextSwitchTo(ectx);
			/* Only class 22 errors describe bad data and get a bad row. Others, such as the
			   readers' elog complaints about column types, pass through without one. */
			if (ERRCODE_TO_CATEGORY(e->sqlerrcode) == ERRCODE_DATA_EXCEPTION)
			{
				/* Skipping a single record needs a single part, since a row of several parts
				   cannot be resumed; no conversion, since the offset must be valid in the raw
				   buffer; and a reported range that lies within the part. */
				if (nparts <= 1 && ctx.badrow_len > 0 && same && ctx.badrow_offset >= 0 &&
					(int64) ctx.badrow_offset + ctx.badrow_len <= len)
				{
					/*
					 * Skip just the rejected record, from where the called
					 * formatter left its read position; the rest of the part
					 * is read next.
					 */
					char	   *bad = text + ctx.badrow_offset;

					/* Continuing the example at position 26: a rejected record of 5 bytes at
					   offset 0 makes processed 15 and remaining 46 - 31 = 15. The read position
					   stays at 26, and the manager's skip of 5 brings it to 31, where the next
					   call resumes. */
					c->processed += ctx.badrow_offset + ctx.badrow_len;
					b->cursor = bad - b->data;
					/* The server moves the read position past the rejected record. */
					st->remaining = cend - (bad + ctx.badrow_len);
					fd->badrow_len = ctx.badrow_len;
					fd->badrow_data = bad;
					if (c->processed == c->length)
						reset_component_info(st);
				}
				else
				{
					reset_component_info(st);
					b->cursor = start;
					fd->badrow_len = (int) (cend - (b->data + start));
					fd->badrow_data = b->data + start;
				}
			}
			MemoryContextSwitchTo(callctx);
			PG_RE_THROW();
		}
		PG_END_TRY();
		if (converted)
			pfree(converted);

		/* With several parts the next header follows the raw payload whatever the reader consumed.
		   With one converted part pos is left alone, as the read position returns to the start
		   anyway. */
		if (nparts > 1)
			pos = part_start + raw_len;
		else if (same)
			pos = text + consumed;
		c->processed += consumed;
		c->reader_state = ctx.reader_state;
		offset += c->ncolumns;
	}

	if (!is_message_processed(st))
	{
		/* One row takes all parts together, so a part with data left over has no row to continue
		   in. The whole container becomes the bad row. */
		if (nparts > 1)
		{
			fd->badrow_len = (int) (cend - (b->data + start));
			fd->badrow_data = b->data + start;
			reset_component_info(st);
			MemoryContextSwitchTo(callctx);
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("Current mode is not supported")));
		}
		if (same)
		{
			/* The remainder is stored as a distance from the read position, not as a pointer,
			   because the manager may move the buffer's contents between calls. */
			b->cursor = pos - b->data;
			st->remaining = cend - pos;
		}
		else
			b->cursor = start;
	}
	else
		b->cursor = cend - b->data;
	return qvfmt_form_row(fd, values, nulls, callctx);
}
