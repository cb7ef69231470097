/*
 * confluent_avro.h: confluent_avro_import, Avro datums in CP1 framing whose
 * schemas come from a schema registry, and its part reader for the
 * key/value container.
 */
#ifndef QVFMT_CONFLUENT_AVRO_H
#define QVFMT_CONFLUENT_AVRO_H

#include "formatter.h"

#include "avro_json.h"

typedef struct registry_options
{
	qvfmt_avro_json_opts json;	/* base64, and the json paths */
	bool		ignore_deserialize_error;
	char	   *ca_path;
	char	   *cert_path;
	char	   *key_path;
	char	   *min_tls;
} registry_options;

typedef struct format_confluent_avro_state
{
	Datum	   *values;
	bool	   *nulls;
	registry_options options;
	char	   *url;			/* the joined registry address text */
} format_confluent_avro_state;

extern format_confluent_avro_state *build_confluent_avro_state(formatter_context *ctx);
extern void unpack_confluent_avro(const char *payload, int len, format_confluent_avro_state *st);
extern void consume_confluent_avro(const char *payload, int len, formatter_context *ctx);

#endif							/* QVFMT_CONFLUENT_AVRO_H */
