/*
 * confluent_avro_import (confluent_avro_in): one Avro datum per record, in
 * CP1 framing, decoded with the writer schema fetched from a registry.
 *
 * The backend keeps one registry client, and with it its schema cache, for
 * as long as scans name the same registry address and TLS options; other
 * settings replace it. Requests are bounded in time and stop when the
 * backend is asked to cancel; the interrupt is served once the client has
 * returned.
 */
#include "postgres.h"

#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

#include "avro_json.h"
#include "avro_read.h"
#include "confluent_avro.h"
#include "../registry/serdes.h"
#include "qv_pg_export.h"

#define SERDES_ERRSTR 512

static serdes_t *serdes_handle;
/* What the handle was made for: the address text, then the TLS options. */
static char *serdes_registry_key;

static int
interrupt_pending(void *opaque)
{
	return InterruptPending ? 1 : 0;
}

static void
parse_params(formatter_context *ctx, registry_options *o)
{
	memset(o, 0, sizeof(*o));
	for (int i = 0; i < ctx->noptions; i++)
	{
		const char *n = ctx->options[i].name;
		const char *v = ctx->options[i].value;

		if (strcmp(n, "bytes_to_base64") == 0)
			o->json.base64 = strcmp(v, "1") == 0;
		else if (strncmp(n, QVFMT_JSON_PATH_OPTION, strlen(QVFMT_JSON_PATH_OPTION)) == 0)
			qvfmt_avro_json_add_path(&o->json, v);
		else if (strcmp(n, "ignore_deserialize_error") == 0)
			o->ignore_deserialize_error = strcmp(v, "1") == 0;
		else if (strcmp(n, "schema_ca_path") == 0)
			o->ca_path = pstrdup(v);
		else if (strcmp(n, "schema_cert_path") == 0)
			o->cert_path = pstrdup(v);
		else if (strcmp(n, "schema_key_path") == 0)
			o->key_path = pstrdup(v);
		else if (strcmp(n, "schema_min_tls") == 0)
			o->min_tls = pstrdup(v);
	}
}

static char *
get_schema_url(formatter_context *ctx)
{
	StringInfoData url;

	initStringInfo(&url);
	for (int idx = 0;; idx++)
	{
		char		name[32];
		const char *piece = NULL;

		snprintf(name, sizeof(name), "schema_url_%d", idx);
		for (int i = 0; i < ctx->noptions && piece == NULL; i++)
			if (strcmp(ctx->options[i].name, name) == 0)
				piece = ctx->options[i].value;
		if (piece == NULL)
			break;
		appendStringInfoString(&url, piece);
	}
	if (url.len == 0)
		elog(ERROR, "kv_confluent_avro: Missing schema registry url\n");
	return url.data;
}

static void
init_serdes(const char *url, const registry_options *o)
{
	const char *names[] = {"ssl.ca.location", "ssl.certificate.location", "ssl.key.location",
	"ssl.enabled.min_protocol"};
	const char *vals[] = {o->ca_path, o->cert_path, o->key_path, o->min_tls};
	StringInfoData key;
	char		errstr[SERDES_ERRSTR];
	serdes_conf_t *conf;

	/* The key keeps the parts apart: a NUL-free text with lengths in front. */
	initStringInfo(&key);
	appendStringInfo(&key, "%zu:%s", strlen(url), url);
	for (int i = 0; i < 4; i++)
		appendStringInfo(&key, "|%zd:%s", vals[i] ? (ssize_t) strlen(vals[i]) : (ssize_t) -1,
						 vals[i] ? vals[i] : "");
	if (serdes_registry_key && strcmp(serdes_registry_key, key.data) == 0)
	{
		pfree(key.data);
		return;
	}
	if (serdes_registry_key)
		free(serdes_registry_key);
	serdes_registry_key = NULL;
	serdes_destroy(serdes_handle);
	serdes_handle = NULL;

	errstr[0] = '\0';
	conf = serdes_conf_new(errstr, sizeof(errstr), "schema.registry.url", url, NULL);
	if (conf == NULL)
		elog(ERROR, "confluent_avro: Failed to create serdes conf: %s\n", errstr);
	for (int i = 0; i < 4; i++)
	{
		if (vals[i] == NULL)
			continue;
		if (serdes_conf_set(conf, names[i], vals[i], errstr, sizeof(errstr)) != SERDES_ERR_OK)
		{
			serdes_conf_destroy(conf);
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("serdes_conf_set: %s", errstr)));
		}
	}
	serdes_conf_set_abort_cb(conf, interrupt_pending);
	serdes_handle = serdes_new(conf, errstr, sizeof(errstr));
	if (serdes_handle == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	serdes_registry_key = strdup(key.data);
	pfree(key.data);
	if (serdes_registry_key == NULL)
	{
		serdes_destroy(serdes_handle);
		serdes_handle = NULL;
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	}
}

format_confluent_avro_state *
build_confluent_avro_state(formatter_context *ctx)
{
	format_confluent_avro_state *st = ctx->reader_state;

	if (st == NULL)
	{
		MemoryContext old = MemoryContextSwitchTo(ctx->mcxt);

		st = palloc0(sizeof(*st));
		parse_params(ctx, &st->options);
		st->url = get_schema_url(ctx);
		init_serdes(st->url, &st->options);
		MemoryContextSwitchTo(old);
		ctx->reader_state = st;
	}
	st->values = ctx->values;
	st->nulls = ctx->nulls;
	return st;
}

void
unpack_confluent_avro(const char *payload, int len, format_confluent_avro_state *st)
{
	avro_value_t value;
	char		errstr[SERDES_ERRSTR];
	serdes_err_t err;
	Datum		text = (Datum) 0;
	bool		ok;

	/* Another scan of this backend may have replaced the client since. */
	init_serdes(st->url, &st->options);
	memset(&value, 0, sizeof(value));
	errstr[0] = '\0';
	err = serdes_deserialize_avro(serdes_handle, &value, NULL, payload, len, errstr, sizeof(errstr));
	/* A cancel that stopped a registry request is served here. */
	PG_TRY();
	{
		CHECK_FOR_INTERRUPTS();
		if (err != SERDES_ERR_OK)
			ereport(ERROR,
					(errcode(st->options.ignore_deserialize_error ? ERRCODE_INVALID_PARAMETER_VALUE : ERRCODE_INTERNAL_ERROR),
					 errmsg("Deserialize avro data failed, got error from libserdes: %s", errstr)));
		ok = qvfmt_avro_value_to_text(&value, &st->options.json, &text);
		if (!ok)
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							errmsg("avro_value_to_json: %s", avro_strerror())));
	}
	PG_FINALLY();
	{
		if (value.iface)
			avro_value_decref(&value);
	}
	PG_END_TRY();
	st->values[0] = text;
	st->nulls[0] = false;
}

void
consume_confluent_avro(const char *payload, int len, formatter_context *ctx)
{
	unpack_confluent_avro(payload, len, build_confluent_avro_state(ctx));
}

typedef struct confluent_scan
{
	formatter_context ctx;
	format_confluent_avro_state *st;
} confluent_scan;

static const FrameMessages confluent_frame_messages = {
	"Not a valid confluent avro message", "Zero length confluent avro message"
};

static void
decode_confluent(void *state, char *payload, int len)
{
	unpack_confluent_avro(payload, len, state);
}

QV_FUNCTION_INFO_V1(confluent_avro_import);

Datum
confluent_avro_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "confluent_avro_import");
	confluent_scan *scan;

	if (fd->tupdesc->natts != 1 || TupleDescAttr(fd->tupdesc, 0)->atttypid != JSONOID)
		elog(ERROR, "confluent_avro_import: only support single json column");
	scan = fd->user_state;
	if (scan == NULL)
	{
		scan = palloc0(sizeof(*scan));
		init_formatter_context(&scan->ctx);
		fcinfo_to_formatter_context(fcinfo, &scan->ctx);
		scan->st = build_confluent_avro_state(&scan->ctx);
		fd->user_state = scan;
	}
	return qvfmt_framed_row(fcinfo, fd, QVFMT_MAGIC_CONFLUENT_AVRO, &confluent_frame_messages,
							scan->ctx.values, scan->ctx.nulls, decode_confluent, scan->st);
}
