/*
 * qv_json_parser.h: the lenient JSON lexer and recursive-descent parser of
 * the types qv_json and qv_jsonb.
 *
 * It validates JSON as a strict reader does, except that it keeps the
 * unicode escapes a strict reader refuses (a lone high or low surrogate, two
 * high surrogates in a row, the escape of code point 0 and, outside a UTF-8
 * database, of a code point above 127): they stay in the string value behind
 * the prefix of qvss.json_preserve_ill_formed_prefix. In text mode (qv_json)
 * every escape stays as written and a kept sequence gets an escaped
 * backslash, so the re-emitted text is valid JSON; otherwise (qv_jsonb) the
 * escapes are decoded.
 *
 * Syntax errors are raised as "invalid input syntax for type json"
 * (22P02) with a detail and the context line "JSON data, line %d: ...".
 */
#ifndef QV_JSON_PARSER_H
#define QV_JSON_PARSER_H

#include "postgres.h"

#include "lib/stringinfo.h"

typedef enum QvJsonTokenType
{
	QVJ_TOKEN_INVALID = 0,
	QVJ_TOKEN_STRING = 1,
	QVJ_TOKEN_NUMBER = 2,
	QVJ_TOKEN_OBJECT_START = 3,
	QVJ_TOKEN_OBJECT_END = 4,
	QVJ_TOKEN_ARRAY_START = 5,
	QVJ_TOKEN_ARRAY_END = 6,
	QVJ_TOKEN_COMMA = 7,
	QVJ_TOKEN_COLON = 8,
	QVJ_TOKEN_TRUE = 9,
	QVJ_TOKEN_FALSE = 10,
	QVJ_TOKEN_NULL = 11,
	QVJ_TOKEN_END = 12
} QvJsonTokenType;

typedef struct QvJsonLexContext
{
	char	   *input;
	int			input_length;
	char	   *token_start;
	char	   *token_terminator;
	char	   *prev_token_terminator;
	QvJsonTokenType token_type;
	int			lex_level;
	int			line_number;	/* from 1 */
	char	   *line_start;		/* first byte of the current line */
	StringInfo	strval;			/* value of the last string token */
	bool		text_mode;
} QvJsonLexContext;

typedef void (*qvj_struct_action) (void *state);
typedef void (*qvj_ofield_action) (void *state, char *fname, bool isnull);
typedef void (*qvj_aelem_action) (void *state, bool isnull);
typedef void (*qvj_scalar_action) (void *state, char *token, QvJsonTokenType tokentype);

/* Callbacks of a parse; each may be NULL. */
typedef struct QvJsonSemAction
{
	void	   *semstate;
	qvj_struct_action object_start;
	qvj_struct_action object_end;
	qvj_struct_action array_start;
	qvj_struct_action array_end;
	qvj_ofield_action object_field_start;
	qvj_ofield_action object_field_end;
	qvj_aelem_action array_element_start;
	qvj_aelem_action array_element_end;
	qvj_scalar_action scalar;
	qvj_struct_action comma;	/* after each comma between members or elements */
} QvJsonSemAction;

/* The prefix of kept sequences (the setting's storage). */
extern char *qv_json_preserve_prefix;

/* A lexer over `len` bytes of `json`. */
extern QvJsonLexContext *qv_make_lex_context(char *json, int len, bool text_mode);

/* Parses one JSON text, calling the callbacks; raises on a syntax error. */
extern void qv_pg_parse_json(QvJsonLexContext *lex, QvJsonSemAction *sem);

#endif							/* QV_JSON_PARSER_H */
