/*
 * Options of external tables: the foreign table options written by the
 * dialect proxy, and the FORMAT option text inside them.
 *
 * The FORMAT option text is kept as written in the DDL. TEXT and CSV take
 * the classic clause form ("header delimiter as E'\x2c' null as 'NA' force
 * not null a,b fill missing fields newline 'LF' force quote a,b"), optionally
 * with "name 'value'" and commas; CUSTOM takes a comma list of name=value
 * items (formatter='json_in', bytes_to_base64='1', func_name="f"). The text
 * is read with the server's SQL lexer, so string literals (E'' included) and
 * quoted identifiers mean what they mean in SQL.
 */
#include "postgres.h"

#include "access/reloptions.h"
#include "catalog/pg_foreign_table.h"
#include "commands/defrem.h"
#include "foreign/foreign.h"
#include "mb/pg_wchar.h"
#include "nodes/makefuncs.h"
#include "parser/scanner.h"
#include "parser/gram.h"
#include "utils/builtins.h"

#include "ext.h"

/* One token of an option text. */
typedef struct OptToken
{
	int			tok;			/* 0 at the end */
	char	   *word;			/* lower-case word (identifier or keyword), or NULL */
	char	   *value;			/* string, identifier or number text */
	bool		is_string;
} OptToken;

typedef struct OptLexer
{
	core_yyscan_t scanner;
	core_yy_extra_type extra;
	const char *text;
	OptToken	cur;
} OptLexer;

static void
lex_next(OptLexer *lx)
{
	core_YYSTYPE val;
	YYLTYPE		loc;
	int			tok = core_yylex(&val, &loc, lx->scanner);

	memset(&lx->cur, 0, sizeof(lx->cur));
	lx->cur.tok = tok;
	switch (tok)
	{
		case 0:
			break;
		case IDENT:
			lx->cur.value = val.str;
			/* A quoted identifier keeps its case; a plain one is folded. */
			lx->cur.word = lx->text[loc] == '"' ? NULL : val.str;
			break;
		case SCONST:
		case USCONST:
			lx->cur.value = val.str;
			lx->cur.is_string = true;
			break;
		case ICONST:
			lx->cur.value = psprintf("%d", val.ival);
			break;
		case FCONST:
			lx->cur.value = val.str;
			break;
		case Op:
		case PARAM:
		case TYPECAST:
		case DOT_DOT:
		case COLON_EQUALS:
		case EQUALS_GREATER:
		case LESS_EQUALS:
		case GREATER_EQUALS:
		case NOT_EQUALS:
		case BCONST:
		case XCONST:
		case UIDENT:
			ereport(ERROR,
					(errcode(ERRCODE_SYNTAX_ERROR),
					 errmsg("invalid format options \"%s\"", lx->text)));
			break;
		default:
			if (tok >= 256)
			{
				/* A keyword: its text is the word. */
				lx->cur.word = pstrdup(val.keyword);
				lx->cur.value = lx->cur.word;
			}
			break;
	}
}

static void
lex_init(OptLexer *lx, const char *text)
{
	lx->text = text;
	lx->scanner = scanner_init(text, &lx->extra, &ScanKeywords, ScanKeywordTokens);
	lex_next(lx);
}

static bool
lex_word(OptLexer *lx, const char *w)
{
	if (lx->cur.word != NULL && strcmp(lx->cur.word, w) == 0)
	{
		lex_next(lx);
		return true;
	}
	return false;
}

static void
format_error(OptLexer *lx, const char *what)
{
	ereport(ERROR,
			(errcode(ERRCODE_SYNTAX_ERROR),
			 errmsg("invalid format options \"%s\": %s", lx->text, what)));
}

/* A string value, after an optional AS. */
static char *
lex_string(OptLexer *lx, const char *option)
{
	char	   *v;

	lex_word(lx, "as");
	if (!lx->cur.is_string)
		format_error(lx, psprintf("%s needs a string", option));
	v = lx->cur.value;
	lex_next(lx);
	return v;
}

/* A column list: names separated by commas (or "*" when `star`). */
static List *
lex_columns(OptLexer *lx, bool *star)
{
	List	   *cols = NIL;

	if (star != NULL && lx->cur.tok == '*')
	{
		*star = true;
		lex_next(lx);
		return NIL;
	}
	for (;;)
	{
		if (lx->cur.value == NULL || lx->cur.is_string)
			format_error(lx, "a column name is expected");
		cols = lappend(cols, pstrdup(lx->cur.value));
		lex_next(lx);
		if (lx->cur.tok != ',')
			break;
		lex_next(lx);
	}
	return cols;
}

static void
parse_copy_format(ExtTableOptions *o)
{
	OptLexer	lx;

	lex_init(&lx, o->format_text);
	while (lx.cur.tok != 0)
	{
		if (lx.cur.tok == ',')
		{
			lex_next(&lx);
			continue;
		}
		if (lex_word(&lx, "header"))
		{
			o->header = true;
			if (lx.cur.tok == '=')
				lex_next(&lx);
			if (lx.cur.is_string ||
				(lx.cur.word != NULL && (strcmp(lx.cur.word, "true") == 0 ||
										 strcmp(lx.cur.word, "false") == 0)))
			{
				if (!parse_bool(lx.cur.value, &o->header))
					format_error(&lx, "header needs a boolean");
				lex_next(&lx);
			}
		}
		else if (lex_word(&lx, "delimiter"))
			o->delimiter = lex_string(&lx, "delimiter");
		else if (lex_word(&lx, "null"))
			o->null_print = lex_string(&lx, "null");
		else if (lex_word(&lx, "quote"))
			o->quote = lex_string(&lx, "quote");
		else if (lex_word(&lx, "escape"))
			o->escape = lex_string(&lx, "escape");
		else if (lex_word(&lx, "newline"))
		{
			char	   *nl = lex_string(&lx, "newline");

			if (pg_strcasecmp(nl, "lf") != 0 && pg_strcasecmp(nl, "cr") != 0 &&
				pg_strcasecmp(nl, "crlf") != 0)
				format_error(&lx, "newline must be LF, CR or CRLF");
			/* The parser recognises the line end of each stream itself. */
		}
		else if (lex_word(&lx, "fill"))
		{
			if (!lex_word(&lx, "missing") || !lex_word(&lx, "fields"))
				format_error(&lx, "FILL MISSING FIELDS expected");
			o->fill_missing = true;
		}
		else if (lex_word(&lx, "force"))
		{
			if (lex_word(&lx, "not"))
			{
				if (!lex_word(&lx, "null"))
					format_error(&lx, "FORCE NOT NULL expected");
				o->force_not_null = list_concat(o->force_not_null, lex_columns(&lx, NULL));
			}
			else if (lex_word(&lx, "quote"))
				o->force_quote = list_concat(o->force_quote, lex_columns(&lx, &o->force_quote_all));
			else
				format_error(&lx, "FORCE NOT NULL or FORCE QUOTE expected");
		}
		else if (lex_word(&lx, "csv") || lex_word(&lx, "text"))
		{
			/* The kind is the FORMAT name; a repeated kind word is harmless. */
		}
		else
			format_error(&lx, psprintf("unknown option \"%s\"",
									   lx.cur.value ? lx.cur.value : "?"));
	}
	scanner_finish(lx.scanner);

	if (o->kind == EXT_FORMAT_TEXT && o->escape != NULL &&
		strcmp(o->escape, "\\") != 0 && pg_strcasecmp(o->escape, "off") != 0)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("an ESCAPE other than backslash is not supported for FORMAT 'TEXT'")));
	if (o->kind == EXT_FORMAT_TEXT && (o->quote != NULL || o->force_not_null != NIL))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("QUOTE and FORCE NOT NULL are available only for FORMAT 'CSV'")));
}

static void
parse_custom_format(ExtTableOptions *o)
{
	OptLexer	lx;

	lex_init(&lx, o->format_text);
	while (lx.cur.tok != 0)
	{
		char	   *name;
		char	   *value = NULL;

		if (lx.cur.tok == ',')
		{
			lex_next(&lx);
			continue;
		}
		if (lx.cur.value == NULL || lx.cur.is_string)
			format_error(&lx, "an option name is expected");
		name = pstrdup(lx.cur.value);
		lex_next(&lx);
		if (lx.cur.tok == '=')
			lex_next(&lx);
		if (lx.cur.tok != ',' && lx.cur.tok != 0)
		{
			if (lx.cur.value == NULL)
				format_error(&lx, psprintf("option \"%s\" has no value", name));
			value = pstrdup(lx.cur.value);
			lex_next(&lx);
		}
		if (strcmp(name, "formatter") == 0)
		{
			if (value == NULL || value[0] == '\0')
				format_error(&lx, "formatter needs a function name");
			o->formatter = value;
		}
		o->custom_options = lappend(o->custom_options,
									makeDefElem(name, (Node *) makeString(value ? value : pstrdup("")), -1));
	}
	scanner_finish(lx.scanner);
	if (o->formatter == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("FORMAT 'CUSTOM' needs a formatter option")));
}

/* Splits "u1 u2 ..." into locations; blank-separated parameters (a piece
 * that does not start with a scheme, as in "s3://b/p config_server=...")
 * belong to the location before them. */
static List *
split_locations(const char *text)
{
	List	   *out = NIL;
	char	   *copy = pstrdup(text);
	char	   *save = NULL;

	for (char *p = strtok_r(copy, " ", &save); p != NULL; p = strtok_r(NULL, " ", &save))
	{
		const char *q = p;
		bool		scheme = isalpha((unsigned char) *q);

		while (scheme && (isalnum((unsigned char) *q) || *q == '+' || *q == '.' || *q == '-'))
			q++;
		scheme = scheme && strncmp(q, "://", 3) == 0;
		if (!scheme && out != NIL)
		{
			char	   *prev = llast(out);

			llast(out) = psprintf("%s %s", prev, p);
		}
		else
			out = lappend(out, pstrdup(p));
	}
	return out;
}

ExtTableOptions *
ext_parse_options(List *ftoptions)
{
	ExtTableOptions *o = palloc0(sizeof(ExtTableOptions));
	char	   *format = NULL;
	char	   *location = NULL;
	ListCell   *lc;

	o->log_errors = 'f';
	o->format_text = "";
	foreach(lc, ftoptions)
	{
		DefElem    *d = lfirst(lc);
		char	   *v = defGetString(d);

		if (strcmp(d->defname, "location") == 0)
			location = v;
		else if (strcmp(d->defname, "command") == 0)
			o->command = v;
		else if (strcmp(d->defname, "format") == 0)
			format = v;
		else if (strcmp(d->defname, "format_options") == 0)
			o->format_text = v;
		else if (strcmp(d->defname, "encoding") == 0)
		{
			if (pg_char_to_encoding(v) < 0)
				ereport(ERROR,
						(errcode(ERRCODE_UNDEFINED_OBJECT),
						 errmsg("encoding \"%s\" does not exist", v)));
			o->encoding = v;
		}
		else if (strcmp(d->defname, "log_errors") == 0)
		{
			if (strcmp(v, "t") != 0 && strcmp(v, "p") != 0 && strcmp(v, "f") != 0)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("log_errors must be t, p or f")));
			o->log_errors = v[0];
		}
		else if (strcmp(d->defname, "reject_limit") == 0)
		{
			char	   *end;
			long		n = strtol(v, &end, 10);

			if (*v == '\0' || *end != '\0' || n < 0 || n > INT_MAX)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("invalid segment reject limit \"%s\"", v)));
			o->reject_limit = (int) n;
		}
		else if (strcmp(d->defname, "reject_type") == 0)
		{
			if (strcmp(v, "rows") != 0 && strcmp(v, "percent") != 0)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("reject_type must be rows or percent")));
			o->reject_percent = strcmp(v, "percent") == 0;
		}
		else if (strcmp(d->defname, "writable") == 0)
			o->writable = defGetBoolean(d);
		else if (strcmp(d->defname, "web") == 0)
			(void) defGetBoolean(d);
		else
			ereport(ERROR,
					(errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
					 errmsg("invalid option \"%s\" for an external table", d->defname)));
	}

	if (location == NULL && o->command == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_FDW_OPTION_NAME_NOT_FOUND),
				 errmsg("an external table needs a location")));
	if (location != NULL)
		o->locations = split_locations(location);
	/* Without a format, as with COPY, the data is TEXT. */
	if (format == NULL || pg_strcasecmp(format, "text") == 0)
		o->kind = EXT_FORMAT_TEXT;
	else if (pg_strcasecmp(format, "csv") == 0)
		o->kind = EXT_FORMAT_CSV;
	else if (pg_strcasecmp(format, "custom") == 0)
		o->kind = EXT_FORMAT_CUSTOM;
	else
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("format \"%s\" is not supported (csv, text or custom)", format)));
	if (o->reject_percent && (o->reject_limit < 1 || o->reject_limit > 100))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid (%d%%) segment reject limit: it must be between 1 and 100",
						o->reject_limit)));

	if (o->kind == EXT_FORMAT_CUSTOM)
		parse_custom_format(o);
	else
		parse_copy_format(o);
	return o;
}

ExtTableOptions *
ext_table_options(Oid relid)
{
	ForeignTable *ft = GetForeignTable(relid);

	return ext_parse_options(ft->options);
}

/* Whether any location of the table is a qvfdist or qvfdists address. */
static bool
ext_has_qvfdist_location(const ExtTableOptions *o)
{
	ListCell   *lc;

	foreach(lc, o->locations)
	{
		const char *loc = (const char *) lfirst(lc);

		if (pg_strncasecmp(loc, "qvfdist://", 10) == 0 || pg_strncasecmp(loc, "qvfdists://", 11) == 0)
			return true;
	}
	return false;
}

List *
ext_copy_options(const ExtTableOptions *o)
{
	List	   *opts = NIL;

	opts = lappend(opts, makeDefElem("format",
									 (Node *) makeString(o->kind == EXT_FORMAT_CSV ? "csv" : "text"), -1));
	/*
	 * A qvfdist stream carries rows only: the load service's reader strips a
	 * file's header line once, so each segment's data starts with a row.
	 */
	if (o->header && !ext_has_qvfdist_location(o))
		opts = lappend(opts, makeDefElem("header", (Node *) makeString("true"), -1));
	if (o->delimiter)
		opts = lappend(opts, makeDefElem("delimiter", (Node *) makeString(o->delimiter), -1));
	if (o->null_print)
		opts = lappend(opts, makeDefElem("null", (Node *) makeString(o->null_print), -1));
	if (o->kind == EXT_FORMAT_CSV && o->quote)
		opts = lappend(opts, makeDefElem("quote", (Node *) makeString(o->quote), -1));
	if (o->kind == EXT_FORMAT_CSV && o->escape)
		opts = lappend(opts, makeDefElem("escape", (Node *) makeString(o->escape), -1));
	if (o->encoding)
		opts = lappend(opts, makeDefElem("encoding", (Node *) makeString(o->encoding), -1));
	return opts;
}
