/*
 * avro_json.h: the one-line JSON text of an Avro value, as the Avro formatters
 * return it.
 *
 * Records are objects, maps objects, arrays arrays, enums their symbol,
 * unions tagged with the branch's type name (the null branch a bare null).
 * Every value is written as it was: bytes and fixed values as strings of one
 * character per byte, every byte kept, or as base64 text when asked; strings
 * as their text; floats and doubles as the shortest text that reads back as
 * the same value, NaN and the infinities as the strings "NaN", "Infinity"
 * and "-Infinity". Non-ASCII characters are written as \u escapes, so the
 * text is ASCII. A zero character (a zero byte of a bytes or fixed value not
 * written as base64, U+0000 in a string) cannot be written: text and jsonb
 * cannot hold it, so that the record's load would fail or its value be cut;
 * the conversion fails with that reason instead, and the record is rejected.
 *
 * The load may name the parts of the record that go into json or jsonb
 * columns (json paths): JSON cannot hold NaN or an infinity, so a float or
 * double of that kind inside one of them rejects its record with the reason,
 * where a float column would read the string.
 */
#ifndef QVFMT_AVRO_JSON_H
#define QVFMT_AVRO_JSON_H

#include "postgres.h"

#include "lib/stringinfo.h"

#include <avro.h>

/*
 * A part of the record's JSON: the keys from the record down (an array
 * element's key is its position as decimal text, a union branch's key its
 * tag); no key at all is the whole record.
 */
typedef struct qvfmt_json_path
{
	int			nkeys;
	char	  **keys;
} qvfmt_json_path;

/* The field names of the record schemas written so far: see avro_json.c. */
typedef struct qvfmt_json_names qvfmt_json_names;

typedef struct qvfmt_avro_json_opts
{
	bool		base64;			/* bytes and fixed values as base64 text */
	int			npaths;			/* the parts that go into json or jsonb */
	qvfmt_json_path *paths;

	/*
	 * Set by qvfmt_avro_json_keep_names: the names of each record schema's
	 * fields, rendered once. Only for a reader whose schemas outlive the
	 * options (they are known by their address).
	 */
	qvfmt_json_names *names;
} qvfmt_avro_json_opts;

/* The option names of the json paths: json_path_0, json_path_1, ... */
#define QVFMT_JSON_PATH_OPTION "json_path_"

/*
 * Adds the path of one json path option, a text array literal ('{}' for
 * the whole record, '{a,0,b}' below it); raises on a bad literal.
 */
extern void qvfmt_avro_json_add_path(qvfmt_avro_json_opts *o, const char *literal);

/*
 * From now on the JSON of a record names its fields from text rendered once
 * per record schema, kept in the current memory context. The schemas of the
 * values written must stay allocated until the options are freed.
 */
extern void qvfmt_avro_json_keep_names(qvfmt_avro_json_opts *o);

/* Frees the paths and the kept names. */
extern void qvfmt_avro_json_free(qvfmt_avro_json_opts *o);

/*
 * Appends the JSON of value to out. 0, or an error code with the reason in
 * avro_strerror() (a zero character, a string that is not UTF-8, NaN or an
 * infinity inside a json path, a value the library cannot give).
 */
extern int	qvfmt_avro_append_json(StringInfo out, avro_value_t *value, qvfmt_avro_json_opts *o);

/*
 * The JSON as a text datum in the current memory context; false (reason in
 * avro_strerror()) when it cannot be written.
 */
extern bool qvfmt_avro_value_to_text(avro_value_t *value, qvfmt_avro_json_opts *o, Datum *out);

#endif							/* QVFMT_AVRO_JSON_H */
