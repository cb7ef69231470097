/*
 * avro_read.h: the Avro formatter avro_import and the readers it shares with
 * the registry formatter and the key/value container.
 *
 * Two reader kinds, each a table of three operations: an object container
 * in the payload (magic 0x4156) and raw datums of a schema named by a file
 * (magic 0x4153). Readers read the server's buffer in place.
 *
 * Records render as JSON text through avro_json.h.
 */
#ifndef QVFMT_AVRO_READ_H
#define QVFMT_AVRO_READ_H

#include "formatter.h"

#include <avro.h>

#include "avro_json.h"

/* The largest schema file a raw-datum frame may name. */
#define QVFMT_AVRO_SCHEMA_FILE_MAX (16 * 1024 * 1024)

typedef struct avro_params
{
	bool		bytes_to_base64;
	qvfmt_avro_json_opts json;	/* base64, and the json paths */
	char	   *schema_json_path;
	bool		ignore_deserialize_error;
} avro_params;

/* A read of an accessor: one record is lost, and the reader reads on. */
#define QVFMT_AVRO_RECORD_LOST 1000
/* A read of an accessor: the records left cannot be read, nor counted. */
#define QVFMT_AVRO_DAMAGED 1001

typedef struct avro_accessor
{
	/* 0, or the packed SQLSTATE to raise (reason in avro_strerror()). */
	int			(*create) (const avro_params *params, const char *payload, int len, void **reader);
	void		(*destroy) (void *reader);
	/* 0: a value; ENOSPC: no more records; else an error (avro_strerror()). */
	int			(*read) (void *reader, avro_value_t *value);
} avro_accessor;

extern const avro_accessor avro_accessor_file;
extern const avro_accessor avro_accessor_standalone_schema;

typedef struct format_avro_state
{
	void	   *reader;
	const avro_accessor *accessor;
	avro_params params;
	Datum	   *values;
	bool	   *nulls;
} format_avro_state;

extern avro_params new_params(const formatter_context *ctx);

/* Opens a reader over the payload, or raises "Failed to create avro reader: %s". */
extern format_avro_state *new_format_avro_state(formatter_context *ctx, uint16 magic,
												const char *payload, int len);
extern void destroy_avro_state(format_avro_state *st);

/*
 * Reads the next record's JSON into values[0]: 0, or 1 when none was left
 * (the state is destroyed then). An error raises "accessor->read(): %s"
 * (22023): when only that record is lost (it cannot be decoded, or written
 * as JSON), *kept is set and the state stays open for the records after it;
 * otherwise the state is destroyed, and a container whose records cannot be
 * counted raises XX001 instead, which fails the load.
 */
extern int	unpack_avro(format_avro_state *st, volatile bool *kept);

/* The container's part reader: the payload's first record, if any, into ctx. */
extern void consume_avro(const char *payload, int len, formatter_context *ctx, uint16 magic);

#endif							/* QVFMT_AVRO_READ_H */
