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
 */
#ifndef QVFMT_AVRO_JSON_H
#define QVFMT_AVRO_JSON_H

#include "postgres.h"

#include "lib/stringinfo.h"

#include <avro.h>

/*
 * Appends the JSON of value to out; bytes and fixed values as base64 text
 * when `base64`. 0, or an error code with the reason in avro_strerror() (a
 * zero character, a string that is not UTF-8, a value the library cannot
 * give).
 */
extern int	qvfmt_avro_append_json(StringInfo out, avro_value_t *value, bool base64);

/*
 * The JSON as a text datum in the current memory context; false (reason in
 * avro_strerror()) when it cannot be written.
 */
extern bool qvfmt_avro_value_to_text(avro_value_t *value, bool base64, Datum *out);

#endif							/* QVFMT_AVRO_JSON_H */
