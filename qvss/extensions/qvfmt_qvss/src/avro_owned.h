/*
 * avro-c calls whose error paths lose memory.
 *
 * Opening a container, parsing a schema and reading a datum lose what
 * avro-c had built when they fail part way: the container reader drops the
 * writer schema, the header's metadata and its block buffers, the schema
 * parser the records it had made, the datum reader the buffer of a string or
 * bytes value cut short. A backend loads bad messages for as long as its
 * session lasts, so these calls run with avro-c's allocations recorded, and
 * when one fails whatever it left allocated is freed.
 *
 * The first of these calls gives avro-c an allocator of ours for good: it
 * bounds every block to 1 GiB (lengths read from the input decide sizes) and
 * records the blocks of the call under way. Callers are single-threaded (a
 * backend, a test program). Blocks made before a call stay their owner's,
 * even when the call grows them.
 */
#ifndef QVFMT_AVRO_OWNED_H
#define QVFMT_AVRO_OWNED_H

#include <avro.h>

/* avro_file_reader_fp; on failure nothing it made is left. */
int			qvfmt_avro_open_container(FILE *fp, const char *name, avro_file_reader_t *reader);

/* avro_schema_from_json_length; on failure nothing it made is left. */
int			qvfmt_avro_parse_schema(const char *json, size_t len, avro_schema_t *schema);

/*
 * avro_value_read into value, a value of avro_generic_value_new. On failure
 * the value is released (and zeroed, so that callers that test value->iface
 * release nothing more) and what the read lost is freed.
 */
int			qvfmt_avro_read_datum(avro_reader_t reader, avro_value_t *value);

/*
 * avro_file_reader_read_value into value. EOF after the last record; on any
 * other failure the value is released (and zeroed), the reader is closed and
 * *reader set to NULL, and what the read lost is freed.
 */
int			qvfmt_avro_read_container_datum(avro_file_reader_t *reader, avro_value_t *value);

#endif
