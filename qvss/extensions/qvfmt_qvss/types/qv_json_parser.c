/*
 * The lenient JSON lexer and parser (see qv_json_parser.h).
 */
#include "postgres.h"

#include "mb/pg_wchar.h"
#include "miscadmin.h"

#include "qv_json_parser.h"
#include "../src/escape.h"

/* A recursive-descent parser that looks one token ahead: lex_next leaves the current token in the
   lex context, and the parse functions test it, call the caller's callbacks and advance. A
   string's value is built in strval, which the next string overwrites, so the parser copies it
   before moving on. Unicode escapes that can't be represented are kept in the value behind the
   prefix set here instead of failing. Callbacks run during parsing, so some may have run before a
   later syntax error is raised. */
char	   *qv_json_preserve_prefix = NULL;

/* Selects the detail message of a syntax error; the parser's real state is its call stack. */
typedef enum QvJsonParseContext
{
	QVJ_PARSE_VALUE,
	QVJ_PARSE_STRING,
	QVJ_PARSE_ARRAY_START,
	QVJ_PARSE_ARRAY_NEXT,
	QVJ_PARSE_OBJECT_START,
	QVJ_PARSE_OBJECT_LABEL,
	QVJ_PARSE_OBJECT_NEXT,
	QVJ_PARSE_OBJECT_COMMA,
	QVJ_PARSE_END
} QvJsonParseContext;

/* The input is referenced, not copied, and must outlive the context. Starting with
   token_terminator at the first byte makes the first lex_next begin there. */
QvJsonLexContext *
qv_make_lex_context(char *json, int len, bool text_mode)
{
	QvJsonLexContext *lex = palloc0(sizeof(QvJsonLexContext));

	lex->input = lex->token_terminator = lex->line_start = json;
	lex->input_length = len;
	lex->line_number = 1;
	lex->text_mode = text_mode;
	lex->strval = makeStringInfo();
	return lex;
}

/*
 * The context line of a syntax error: the current line up to the end of the
 * offending token, cut to fewer than 50 bytes from the front.
 */
static int
json_error_context(QvJsonLexContext *lex)
{
	char	   *end = lex->token_terminator;
	char	   *from = lex->line_start;
	char	   *text;
	const char *prefix;
	const char *suffix;

	if (end < from)
		end = from;
	/* Steps over whole characters, so the excerpt doesn't start inside one. With 60 ASCII bytes up
	   to the token's end, 11 are dropped and 49 remain. */
	while (end - from >= 50)
	{
		if (IS_HIGHBIT_SET(*from))
			from += pg_mblen(from);
		else
			from++;
	}
	/* Dropping at most 3 bytes is not worth the ellipsis. */
	if (from - lex->line_start <= 3)
		from = lex->line_start;
	text = pnstrdup(from, end - from);
	prefix = from > lex->line_start ? "..." : "";
	/* Dots follow only if the line goes on after the token; the length test comes first, so *end
	   is not read past the input. */
	suffix = lex->token_type != QVJ_TOKEN_END && end - lex->input < lex->input_length &&
		*end != '\n' && *end != '\r' ? "..." : "";
	return errcontext("JSON data, line %d: %s%s%s", lex->line_number, prefix, text, suffix);
}

/* A syntax error found by the lexer, with its detail. */
static void
lex_error(QvJsonLexContext *lex, const char *detail)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
			 errmsg("invalid input syntax for type json"),
			 errdetail_internal("%s", detail),
			 json_error_context(lex)));
}

/* The caller sets token_terminator first, as it bounds the quoted token. The error leaves by
   ereport, so control does not come back. */
static void
invalid_token(QvJsonLexContext *lex)
{
	char	   *tok = pnstrdup(lex->token_start, lex->token_terminator - lex->token_start);

	lex_error(lex, psprintf("Token \"%s\" is invalid.", tok));
}

/* Bytes with the high bit count as word bytes, which keeps a multibyte word together in one error
   message. */
static bool
is_word_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		c == '_' || IS_HIGHBIT_SET(c);
}

/* Returns -1 for a character that is not a hex digit; lex_string depends on this to reject short
   escapes. */
static int
hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* The code of a checked escape of 6 bytes (backslash, u, 4 digits). */
static pg_wchar
escape_code(const char *esc)
{
	pg_wchar	c = 0;

	for (int i = 2; i < 6; i++)
		c = (c << 4) | hex_value(esc[i]);
	return c;
}

/*
 * Keeps one escape (6 bytes as written at `esc`) in the string value: the
 * prefix, in text mode an escaped backslash, then the escape.
 */
static void
preserve(QvJsonLexContext *lex, const char *esc)
{
	StringInfo	s = lex->strval;
	const char *prefix = qv_json_preserve_prefix ? qv_json_preserve_prefix : "";

	if (lex->text_mode)
	{
		/* The value goes between quotes as it stands: keep it valid JSON. */
		for (const char *p = prefix; *p; p++)
		{
			if (*p == '"' || *p == '\\')
				appendStringInfoChar(s, '\\');
			/* JSON forbids raw control characters in strings, so one in the prefix is written as
			   an escape. */
			if ((unsigned char) *p < 0x20)
				appendStringInfo(s, "\\u%04x", (unsigned char) *p);
			else
				appendStringInfoChar(s, *p);
		}
		appendStringInfoChar(s, '\\');
	}
	else
		appendStringInfoString(s, prefix);
	appendBinaryStringInfo(s, esc, 6);
}

/* Lexes the string starting at token_start (the opening quote). */
static void
lex_string(QvJsonLexContext *lex)
{
	char	   *end = lex->input + lex->input_length;
	char	   *s = lex->token_start + 1;
	/* Points at the escape in the input. It must be placed before anything else is appended, or
	   the order of the string would change; hence the test for it on each path below. */
	const char *pending = NULL; /* a high surrogate escape not yet placed */
	bool		utf8 = GetDatabaseEncoding() == PG_UTF8;
	StringInfo	out = lex->strval;

	resetStringInfo(out);
	for (;;)
	{
		if (s >= end)
		{
			lex->token_terminator = end;
			invalid_token(lex);
		}
		if (*s == '"')
			break;
		if ((unsigned char) *s < 0x20)
		{
			lex->token_terminator = s + 1;
			lex_error(lex, psprintf("Character with value 0x%02x must be escaped.", (unsigned char) *s));
		}
		if (*s != '\\')
		{
			/* An ordinary character ends the wait for a low surrogate, so the high one is
			   ill-formed. */
			if (pending)
				preserve(lex, pending), pending = NULL;
			appendStringInfoChar(out, *s);
			s++;
			continue;
		}
		if (s + 1 >= end)
		{
			lex->token_terminator = end;
			invalid_token(lex);
		}
		if (s[1] == 'u')
		{
			const char *esc = s;
			pg_wchar	c = 0;
			const char *first;
			bool		pair = false;

			for (int i = 2; i < 6; i++)
			{
				/* The bound is tested before the byte is read, so an escape cut off by the end of
				   the input is an error too. */
				int			h = s + i < end ? hex_value(s[i]) : -1;

				if (h < 0)
				{
					lex->token_terminator = s + i < end ? s + i + Min(pg_mblen(s + i), end - (s + i)) : end;
					lex_error(lex, "\"\\u\" must be followed by four hexadecimal digits.");
				}
				c = (c << 4) | h;
			}
			s += 6;
			first = esc;
			if (c >= 0xD800 && c <= 0xDBFF)
			{
				/* Two high surrogates in a row: both are kept as ill-formed, and the second does
				   not wait for a partner. */
				if (pending)
				{
					preserve(lex, pending);
					preserve(lex, esc);
					pending = NULL;
				}
				else
					pending = esc;
				continue;
			}
			if (c >= 0xDC00 && c <= 0xDFFF)
			{
				if (!pending)
				{
					preserve(lex, esc);
					continue;
				}
				c = 0x10000 + ((escape_code(pending) - 0xD800) << 10) + (c - 0xDC00);
				/* Anything between the two escapes would have cleared pending, so they are
				   adjacent in the input and can be copied as one run of 12 bytes. */
				first = pending;
				pending = NULL;
				pair = true;
			}
			else if (pending)
			{
				preserve(lex, pending);
				pending = NULL;
			}
			if (c == 0)
				preserve(lex, esc);
			else if (lex->text_mode && (utf8 || c <= 127))
				/* Kept as written, a pair as both escapes. */
				appendBinaryStringInfo(out, first, pair ? 12 : 6);
			else if (utf8)
			{
				unsigned char buf[8];

				unicode_to_utf8(c, buf);
				appendBinaryStringInfo(out, (char *) buf, pg_utf_mblen(buf));
			}
			else if (c <= 127)
				appendStringInfoChar(out, (char) c);
			else
			{
				/* In a database that is not UTF-8, characters above 127 are not converted. Each
				   half of a pair is preserved with its own prefix. */
				if (pair)
					preserve(lex, first);
				preserve(lex, esc);
			}
			continue;
		}
		if (pending)
			preserve(lex, pending), pending = NULL;
		switch (s[1])
		{
			case '"':
			case '\\':
			case '/':
			case 'b':
			case 'f':
			case 'n':
			case 'r':
			case 't':
				break;
			default:
				{
					/* Takes the whole multibyte character into the message, cut at the end of the
					   input. */
					int			n = pg_mblen(s + 1);

					if (s + 1 + n > end)
						n = end - (s + 1);
					lex->token_terminator = s + 1 + n;
					lex_error(lex, psprintf("Escape sequence \"\\%s\" is invalid.", pnstrdup(s + 1, n)));
				}
		}
		if (lex->text_mode)
			appendBinaryStringInfo(out, s, 2);
		else
			appendStringInfoChar(out, qvfmt_escaped_char(s[1]));
		s += 2;
	}
	/* A high surrogate was the last thing in the string. */
	if (pending)
		preserve(lex, pending);
	lex->token_terminator = s + 1;
}

/* The token of a one-character punctuation mark, else invalid. */
static QvJsonTokenType
punctuation(char c)
{
	switch (c)
	{
		case '{':
			return QVJ_TOKEN_OBJECT_START;
		case '}':
			return QVJ_TOKEN_OBJECT_END;
		case '[':
			return QVJ_TOKEN_ARRAY_START;
		case ']':
			return QVJ_TOKEN_ARRAY_END;
		case ',':
			return QVJ_TOKEN_COMMA;
		case ':':
			return QVJ_TOKEN_COLON;
		default:
			return QVJ_TOKEN_INVALID;
	}
}

/* Advances to the next token. */
static void
lex_next(QvJsonLexContext *lex)
{
	char	   *end = lex->input + lex->input_length;
	char	   *s = lex->token_terminator;

	lex->prev_token_terminator = lex->token_terminator;
	while (s < end && (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r'))
	{
		if (*s == '\n')
		{
			lex->line_number++;
			lex->line_start = s + 1;
		}
		s++;
	}
	lex->token_start = s;
	if (s >= end)
	{
		lex->token_type = QVJ_TOKEN_END;
		lex->token_start = lex->token_terminator = end;
		return;
	}
	if (*s == '"')
	{
		/* Set before lexing, because the error context reads the token type. */
		lex->token_type = QVJ_TOKEN_STRING;
		lex_string(lex);
		return;
	}
	if ((lex->token_type = punctuation(*s)) != QVJ_TOKEN_INVALID)
	{
		lex->token_terminator = s + 1;
		return;
	}
	if (*s == '-' || (*s >= '0' && *s <= '9'))
	{
		char	   *p = s;
		bool		ok = true;

		if (*p == '-')
			p++;
		/* A leading zero stands alone: in 01 the scan stops after the 0, and the word test below
		   then rejects the whole run 01. */
		if (p < end && *p == '0')
			p++;
		else if (p < end && *p >= '1' && *p <= '9')
			while (p < end && *p >= '0' && *p <= '9')
				p++;
		else
			ok = false;
		if (ok && p < end && *p == '.')
		{
			p++;
			if (p < end && *p >= '0' && *p <= '9')
				while (p < end && *p >= '0' && *p <= '9')
					p++;
			else
				ok = false;
		}
		if (ok && p < end && (*p == 'e' || *p == 'E'))
		{
			p++;
			if (p < end && (*p == '+' || *p == '-'))
				p++;
			/* A sign or exponent mark needs at least one digit after it, so 1e+ is invalid, as is
			   1. without a fraction. */
			if (p < end && *p >= '0' && *p <= '9')
				while (p < end && *p >= '0' && *p <= '9')
					p++;
			else
				ok = false;
		}
		/* Whatever word follows makes the whole run one invalid token. */
		if (!ok || (p < end && is_word_byte(*p)))
		{
			while (p < end && (is_word_byte(*p) || *p == '.' || *p == '+' || *p == '-'))
				p++;
			lex->token_terminator = p;
			invalid_token(lex);
		}
		lex->token_type = QVJ_TOKEN_NUMBER;
		lex->token_terminator = p;
		return;
	}
	{
		char	   *p = s;

		while (p < end && is_word_byte(*p))
			p++;
		/* Neither a word nor known punctuation: report the one character, whole if it is
		   multibyte. */
		if (p == s)
		{
			lex->token_terminator = s + Min(pg_mblen(s), end - s);
			invalid_token(lex);
		}
		lex->token_terminator = p;
		/* The length is compared too, so trueish or nul is not taken for a keyword, and the match
		   is case-sensitive. */
		if (p - s == 4 && memcmp(s, "true", 4) == 0)
			lex->token_type = QVJ_TOKEN_TRUE;
		else if (p - s == 4 && memcmp(s, "null", 4) == 0)
			lex->token_type = QVJ_TOKEN_NULL;
		else if (p - s == 5 && memcmp(s, "false", 5) == 0)
			lex->token_type = QVJ_TOKEN_FALSE;
		else
			invalid_token(lex);
	}
}

static void
parse_error(QvJsonParseContext ctx, QvJsonLexContext *lex)
{
	const char *fmt;
	char	   *tok;

	/* Tested first, since at the end of the input there is no token text to quote. */
	if (lex->token_type == QVJ_TOKEN_END)
		lex_error(lex, "The input string ended unexpectedly.");
	tok = pnstrdup(lex->token_start, lex->token_terminator - lex->token_start);
	switch (ctx)
	{
		case QVJ_PARSE_VALUE:
			fmt = "Expected JSON value, but found \"%s\".";
			break;
		case QVJ_PARSE_STRING:
		case QVJ_PARSE_OBJECT_COMMA:
			fmt = "Expected string, but found \"%s\".";
			break;
		case QVJ_PARSE_ARRAY_START:
			fmt = "Expected array element or \"]\", but found \"%s\".";
			break;
		case QVJ_PARSE_ARRAY_NEXT:
			fmt = "Expected \",\" or \"]\", but found \"%s\".";
			break;
		case QVJ_PARSE_OBJECT_START:
			fmt = "Expected string or \"}\", but found \"%s\".";
			break;
		case QVJ_PARSE_OBJECT_LABEL:
			fmt = "Expected \":\", but found \"%s\".";
			break;
		case QVJ_PARSE_OBJECT_NEXT:
			fmt = "Expected \",\" or \"}\", but found \"%s\".";
			break;
		case QVJ_PARSE_END:
			fmt = "Expected end of input, but found \"%s\".";
			break;
		default:
			elog(ERROR, "unexpected json parse state: %d", (int) ctx);
	}
	lex_error(lex, psprintf(fmt, tok));
}

/* Checks the current token and steps past it. The context only picks the message. */
static void
expect(QvJsonLexContext *lex, QvJsonParseContext ctx, QvJsonTokenType type)
{
	if (lex->token_type != type)
		parse_error(ctx, lex);
	lex_next(lex);
}

static bool
is_scalar(QvJsonTokenType t)
{
	return t == QVJ_TOKEN_STRING || t == QVJ_TOKEN_NUMBER || t == QVJ_TOKEN_TRUE ||
		t == QVJ_TOKEN_FALSE || t == QVJ_TOKEN_NULL;
}

static void parse_value(QvJsonLexContext *lex, QvJsonSemAction *sem);

/* Also reached for any token that can't begin a value, which gives the error "Expected JSON
   value". */
static void
parse_scalar(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	QvJsonTokenType t = lex->token_type;

	if (!is_scalar(t))
		parse_error(QVJ_PARSE_VALUE, lex);
	if (sem->scalar)
	{
		/* Copied and handed over before lex_next, which may overwrite strval and moves the token
		   bounds. */
		char	   *val = t == QVJ_TOKEN_STRING
			? pnstrdup(lex->strval->data, lex->strval->len)
			: pnstrdup(lex->token_start, lex->token_terminator - lex->token_start);

		sem->scalar(sem->semstate, val, t);
	}
	lex_next(lex);
}

static void
parse_field(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	char	   *fname = NULL;
	bool		isnull;

	if (lex->token_type != QVJ_TOKEN_STRING)
		parse_error(QVJ_PARSE_STRING, lex);
	/* The copy must be made before moving on: a string value after the colon would overwrite
	   strval. Both field callbacks get the same copy. */
	if (sem->object_field_start || sem->object_field_end)
		fname = pnstrdup(lex->strval->data, lex->strval->len);
	lex_next(lex);
	expect(lex, QVJ_PARSE_OBJECT_LABEL, QVJ_TOKEN_COLON);
	/* The token after the colon is already lexed, so the callback can learn of a null before the
	   value is parsed. */
	isnull = lex->token_type == QVJ_TOKEN_NULL;
	if (sem->object_field_start)
		sem->object_field_start(sem->semstate, fname, isnull);
	parse_value(lex, sem);
	if (sem->object_field_end)
		sem->object_field_end(sem->semstate, fname, isnull);
}

static void
parse_object(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	/* Nesting depth comes from the input, so the recursion is checked here and in parse_array: too
	   deep a document gives an error instead of a stack overflow. */
	check_stack_depth();
	if (sem->object_start)
		sem->object_start(sem->semstate);
	lex->lex_level++;
	lex_next(lex);				/* the brace */
	if (lex->token_type == QVJ_TOKEN_STRING)
	{
		parse_field(lex, sem);
		while (lex->token_type == QVJ_TOKEN_COMMA)
		{
			lex_next(lex);
			if (sem->comma)
				sem->comma(sem->semstate);
			/* A comma must be followed by another field, so {"a":1,} fails with "Expected string". */
			if (lex->token_type != QVJ_TOKEN_STRING)
				parse_error(QVJ_PARSE_OBJECT_COMMA, lex);
			parse_field(lex, sem);
		}
	}
	else if (lex->token_type != QVJ_TOKEN_OBJECT_END)
		parse_error(QVJ_PARSE_OBJECT_START, lex);
	/* Reached after the last field as well: in {"a":1 "b":2} the token here is a string, and the
	   error asks for a comma or brace. */
	expect(lex, QVJ_PARSE_OBJECT_NEXT, QVJ_TOKEN_OBJECT_END);
	lex->lex_level--;
	if (sem->object_end)
		sem->object_end(sem->semstate);
}

static void
parse_element(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	bool		isnull = lex->token_type == QVJ_TOKEN_NULL;

	if (sem->array_element_start)
		sem->array_element_start(sem->semstate, isnull);
	parse_value(lex, sem);
	if (sem->array_element_end)
		sem->array_element_end(sem->semstate, isnull);
}

static void
parse_array(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	check_stack_depth();
	if (sem->array_start)
		sem->array_start(sem->semstate);
	lex->lex_level++;
	lex_next(lex);				/* the bracket */
	if (lex->token_type != QVJ_TOKEN_ARRAY_END)
	{
		/* Checked only for the first element, where "]" would be allowed too. After a comma
		   parse_value reports the error, so [1,] gives "Expected JSON value". */
		if (!is_scalar(lex->token_type) && lex->token_type != QVJ_TOKEN_OBJECT_START &&
			lex->token_type != QVJ_TOKEN_ARRAY_START)
			parse_error(QVJ_PARSE_ARRAY_START, lex);
		parse_element(lex, sem);
		while (lex->token_type == QVJ_TOKEN_COMMA)
		{
			lex_next(lex);
			if (sem->comma)
				sem->comma(sem->semstate);
			parse_element(lex, sem);
		}
	}
	expect(lex, QVJ_PARSE_ARRAY_NEXT, QVJ_TOKEN_ARRAY_END);
	lex->lex_level--;
	if (sem->array_end)
		sem->array_end(sem->semstate);
}

static void
parse_value(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	switch (lex->token_type)
	{
		case QVJ_TOKEN_OBJECT_START:
			parse_object(lex, sem);
			break;
		case QVJ_TOKEN_ARRAY_START:
			parse_array(lex, sem);
			break;
		default:
			parse_scalar(lex, sem);
	}
}

/* Parses exactly one value of any kind, scalars included. Empty input fails in parse_scalar with
   "ended unexpectedly"; 1 2 fails below, after the callback for 1 has run. */
void
qv_pg_parse_json(QvJsonLexContext *lex, QvJsonSemAction *sem)
{
	lex_next(lex);
	parse_value(lex, sem);
	if (lex->token_type != QVJ_TOKEN_END)
		parse_error(QVJ_PARSE_END, lex);
}
