/*
 * The schema registry client: configuration, handle, the schema cache by id,
 * CP1 framing and Avro decoding.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <curl/curl.h>
#include <jansson.h>

#include "serdes.h"
#include "../src/avro_owned.h"

/* The position of a text is the value of its serdes_err_t, so the order has to follow the enum:
   entry 5 belongs to SERDES_ERR_PAYLOAD_INVALID. A new code needs its text at the same index, or
   serdes_err2str returns the wrong one. */
static const char *const err_texts[] = {
	"Success",
	"Unknown configuration property",
	"Invalid configuration property value",
	"Invalid payload framing",
	"Schema load failed",
	"Payload is invalid",
	"Object does not match schema",
	"Schema required to perform operation",
	"Serializer failed",
	"Inadequate buffer size",
};

const char *
serdes_err2str(serdes_err_t err)
{
	/* Ten texts cover 0 to 9; a value of 10 or a negative one gets the fallback instead of a read
	   outside the table. */
	if ((int) err < 0 || (size_t) err >= sizeof(err_texts) / sizeof(err_texts[0]))
		return "(unknown error)";
	return err_texts[err];
}

/* Formats into a fixed buffer, so a message is cut at 511 characters; a long schema definition
   logged in debug mode can lose its end. A log callback gets a pointer to this stack buffer and
   has to copy the text to keep it after returning. */
static void
serdes_log(serdes_t *sd, int level, const char *fac, const char *fmt, ...)
{
	char		buf[512];
	va_list		ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (sd->sd_conf.log_cb)
		sd->sd_conf.log_cb(sd, level, fac, buf, sd->sd_conf.opaque);
	else
		fprintf(stderr, "%% SERDES-%d-%s: %s\n", level, fac, buf);
}

/* ---- configuration ---- */

static void
conf_defaults(serdes_conf_t *conf)
{
	memset(conf, 0, sizeof(*conf));
	/* The memset leaves SERDES_FRAMING_NONE, which is 0, so CP1 has to be set explicitly. The
	   callbacks it leaves NULL are handled later: serdes_log falls back to stderr and serdes_new
	   fills in the Avro pair. */
	conf->serializer_framing = SERDES_FRAMING_CP1;
	conf->deserializer_framing = SERDES_FRAMING_CP1;
	conf->connect_timeout_ms = SERDES_CONNECT_TIMEOUT_MS;
	conf->request_timeout_ms = SERDES_REQUEST_TIMEOUT_MS;
}

static serdes_err_t
set_path(char **field, const char *val)
{
	/* The copy is made before the old value is freed, so a failed strdup leaves the property as it
	   was. */
	char	   *copy = strdup(val);

	if (copy == NULL)
		return SERDES_ERR_CONF_INVALID;
	free(*field);
	*field = copy;
	return SERDES_ERR_OK;
}

/* The field changes only on an exact, case-sensitive match; a refused value such as "CP1" keeps
   the earlier framing. */
static serdes_err_t
set_framing(serdes_framing_t *field, const char *name, const char *val, char *errstr, size_t errstr_size)
{
	if (strcmp(val, "cp1") == 0)
		*field = SERDES_FRAMING_CP1;
	else if (strcmp(val, "none") == 0)
		*field = SERDES_FRAMING_NONE;
	else
	{
		snprintf(errstr, errstr_size, "Invalid value for %s, allowed values: cp1, none", name);
		return SERDES_ERR_CONF_INVALID;
	}
	return SERDES_ERR_OK;
}

/* Compares the name with one property after another and returns from the branch that matches.
   errstr is left untouched on success, so its content means something only after another result. */
serdes_err_t
serdes_conf_set(serdes_conf_t *conf, const char *name, const char *val, char *errstr, size_t errstr_size)
{
	if (strcmp(name, "schema.registry.url") == 0)
	{
		/* The value is parsed into a local list first, so one that yields no URL leaves the list
		   in conf as it was. On success the struct assignment hands the memory of ul to conf, and
		   ul must not be cleared after that. */
		url_list_s	ul = {0};

		if (url_list_parse(&ul, val) == 0)
		{
			url_list_clear(&ul);
			snprintf(errstr, errstr_size, "Invalid value for %s", name);
			return SERDES_ERR_CONF_INVALID;
		}
		url_list_clear(&conf->schema_registry_urls);
		conf->schema_registry_urls = ul;
		return SERDES_ERR_OK;
	}
	if (strcmp(name, "serializer.framing") == 0)
		return set_framing(&conf->serializer_framing, name, val, errstr, errstr_size);
	if (strcmp(name, "deserializer.framing") == 0)
		return set_framing(&conf->deserializer_framing, name, val, errstr, errstr_size);
	if (strcmp(name, "ssl.ca.location") == 0)
		return set_path(&conf->schema_security_info.ca_path, val);
	if (strcmp(name, "ssl.certificate.location") == 0)
		return set_path(&conf->schema_security_info.cert_path, val);
	if (strcmp(name, "ssl.key.location") == 0)
		return set_path(&conf->schema_security_info.key_path, val);
	if (strcmp(name, "ssl.enabled.min_protocol") == 0)
	{
		/* Accepted versions are stored as libcurl constants. 1.3 has its own branch to get a
		   different message from an unknown version such as 1.4; both leave the stored minimum
		   unchanged. */
		if (strcmp(val, "1.0") == 0)
			conf->schema_security_info.min_tls_version = CURL_SSLVERSION_TLSv1_0;
		else if (strcmp(val, "1.1") == 0)
			conf->schema_security_info.min_tls_version = CURL_SSLVERSION_TLSv1_1;
		else if (strcmp(val, "1.2") == 0)
			conf->schema_security_info.min_tls_version = CURL_SSLVERSION_TLSv1_2;
		else if (strcmp(val, "1.3") == 0)
		{
			snprintf(errstr, errstr_size, "TLS1.3 is not supported by libcurl %s", "7.76.1");
			return SERDES_ERR_CONF_INVALID;
		}
		else
		{
			snprintf(errstr, errstr_size, "Invalid value for %s, allowed values: 1.0, 1.1, 1.2, 1.3", name);
			return SERDES_ERR_CONF_INVALID;
		}
		return SERDES_ERR_OK;
	}
	if (strcmp(name, "debug") == 0)
	{
		if (strcmp(val, "all") == 0)
			conf->debug = 1;
		else if (strcmp(val, "none") == 0 || val[0] == '\0')
			conf->debug = 0;
		else
		{
			snprintf(errstr, errstr_size, "Invalid value for %s, allowed values: all, none", name);
			return SERDES_ERR_CONF_INVALID;
		}
		return SERDES_ERR_OK;
	}
	snprintf(errstr, errstr_size, "Unknown configuration property %s", name);
	return SERDES_ERR_CONF_UNKNOWN;
}

/* Applies the pairs in order, so a later pair with the same name replaces an earlier one. The
   first refused pair destroys the partly filled configuration and returns NULL. Without the
   closing NULL name, va_arg would read past the arguments. */
serdes_conf_t *
serdes_conf_new(char *errstr, size_t errstr_size, ...)
{
	serdes_conf_t *conf = malloc(sizeof(*conf));
	va_list		ap;
	const char *name;

	if (conf == NULL)
	{
		snprintf(errstr, errstr_size, "Cannot allocate configuration");
		return NULL;
	}
	conf_defaults(conf);
	va_start(ap, errstr_size);
	while ((name = va_arg(ap, const char *)) != NULL)
	{
		const char *val = va_arg(ap, const char *);

		/* serdes_conf_set would pass a NULL value on to strcmp or strdup, so a pair without a
		   value ends the call here, before another argument is read. */
		if (val == NULL)
		{
			snprintf(errstr, errstr_size, "Missing value for \"%s\"", name);
			va_end(ap);
			serdes_conf_destroy(conf);
			return NULL;
		}
		if (serdes_conf_set(conf, name, val, errstr, errstr_size) != SERDES_ERR_OK)
		{
			va_end(ap);
			serdes_conf_destroy(conf);
			return NULL;
		}
	}
	va_end(ap);
	return conf;
}

static char *
dup_or_null(const char *s)
{
	return s ? strdup(s) : NULL;
}

/* The struct assignment copies the callbacks, timeouts and opaque, but for a moment also the
   pointers that src owns. The URL list and the three paths are then replaced by copies, so that
   each configuration can be destroyed on its own. */
serdes_conf_t *
serdes_conf_copy(const serdes_conf_t *src)
{
	serdes_conf_t *conf = malloc(sizeof(*conf));

	if (conf == NULL)
		return NULL;
	*conf = *src;
	/* Zeroed and not cleared with url_list_clear, since these pointers still belong to src. */
	memset(&conf->schema_registry_urls, 0, sizeof(conf->schema_registry_urls));
	if (src->schema_registry_urls.str)
	{
		url_list_parse(&conf->schema_registry_urls, src->schema_registry_urls.str);
		/* Set after the parse, so that the copy starts its next request at the same URL as src. */
		conf->schema_registry_urls.idx = src->schema_registry_urls.idx;
	}
	conf->schema_security_info.ca_path = dup_or_null(src->schema_security_info.ca_path);
	conf->schema_security_info.cert_path = dup_or_null(src->schema_security_info.cert_path);
	conf->schema_security_info.key_path = dup_or_null(src->schema_security_info.key_path);
	return conf;
}

/* Frees what the configuration owns but not the struct, which lets it serve both a heap
   configuration and the sd_conf embedded in a handle. The pointers are not reset, so the struct
   must not be used or cleared again. */
static void
conf_clear(serdes_conf_t *conf)
{
	url_list_clear(&conf->schema_registry_urls);
	free(conf->schema_security_info.ca_path);
	free(conf->schema_security_info.cert_path);
	free(conf->schema_security_info.key_path);
}

void
serdes_conf_destroy(serdes_conf_t *conf)
{
	if (conf == NULL)
		return;
	conf_clear(conf);
	free(conf);
}

void
serdes_conf_set_schema_load_cb(serdes_conf_t *conf, serdes_schema_load_cb_t load, serdes_schema_unload_cb_t unload)
{
	conf->schema_load_cb = load;
	conf->schema_unload_cb = unload;
}

void
serdes_conf_set_log_cb(serdes_conf_t *conf, serdes_log_cb_t log_cb)
{
	conf->log_cb = log_cb;
}

void
serdes_conf_set_abort_cb(serdes_conf_t *conf, serdes_abort_cb_t abort_cb)
{
	conf->abort_cb = abort_cb;
}

/* The pointer is handed unchanged to the load, unload and log callbacks. conf_clear does not free
   it, so it stays the caller's and has to outlive the handle if those callbacks use it. */
void
serdes_conf_set_opaque(serdes_conf_t *conf, void *opaque)
{
	conf->opaque = opaque;
}

/* ---- the Avro schema callbacks ---- */

static void *
serdes_avro_schema_load_cb(serdes_schema_t *ss, const char *definition, size_t len,
						   char *errstr, size_t errstr_size, void *opaque)
{
	avro_schema_t schema;

	if (qvfmt_avro_parse_schema(definition, len, &schema) != 0)
	{
		snprintf(errstr, errstr_size, "%s", avro_strerror());
		return NULL;
	}
	/* This reference is stored in ss_schema_obj and dropped by serdes_avro_schema_unload_cb. */
	return schema;
}

static void
serdes_avro_schema_unload_cb(serdes_schema_t *ss, void *obj, void *opaque)
{
	avro_schema_decref((avro_schema_t) obj);
}

/* ---- handle ---- */

serdes_t *
serdes_new(serdes_conf_t *conf, char *errstr, size_t errstr_size)
{
	serdes_t   *sd = calloc(1, sizeof(*sd));

	if (sd == NULL)
	{
		/* conf is consumed on this failure too, so the caller must not destroy it after a NULL
		   result. */
		serdes_conf_destroy(conf);
		snprintf(errstr, errstr_size, "Cannot allocate handle");
		return NULL;
	}
	pthread_mutex_init(&sd->sd_lock, NULL);
	if (conf)
	{
		sd->sd_conf = *conf;	/* the handle takes over what conf owned */
		/* Only the outer struct goes. serdes_conf_destroy would also free the strings and URLs
		   that sd_conf now points to. */
		free(conf);
	}
	else
		conf_defaults(&sd->sd_conf);
	/* Load and unload are replaced as a pair, so that an object is released by the counterpart of
	   the function that made it. An unload callback given without a load callback is therefore
	   replaced as well. */
	if (sd->sd_conf.schema_load_cb == NULL)
		serdes_conf_set_schema_load_cb(&sd->sd_conf, serdes_avro_schema_load_cb, serdes_avro_schema_unload_cb);
	return sd;
}

/* Also serves entries that never reached the list, from the fail path of schema_fetch: they may
   have no schema object, and their ss_lock was not initialised, which ss_linked tells. A linked
   entry has to be unlinked first. The handle's configuration must still be intact, as the unload
   callback is read from it. */
static void
schema_free(serdes_schema_t *ss)
{
	serdes_t   *sd = ss->ss_sd;

	if (ss->ss_schema_obj && sd->sd_conf.schema_unload_cb)
		sd->sd_conf.schema_unload_cb(ss, ss->ss_schema_obj, sd->sd_conf.opaque);
	if (ss->ss_linked)
		pthread_mutex_destroy(&ss->ss_lock);
	free(ss->ss_name);
	free(ss->ss_definition);
	free(ss);
}

/* Needs sd_lock held. ss_linked stays set after the removal because schema_free reads it to decide
   whether ss_lock must be destroyed; a second call for the same entry would therefore touch its
   old neighbours again. */
static void
schema_unlink(serdes_schema_t *ss)
{
	serdes_t   *sd = ss->ss_sd;

	if (!ss->ss_linked)
		return;
	if (ss->prev)
		ss->prev->next = ss->next;
	else
		sd->sd_schemas = ss->next;
	if (ss->next)
		ss->next->prev = ss->prev;
}

/* Removes one entry from the cache, so the next request for its id goes to the registry again.
   Pointers that serdes_schema_get returned for it are dead afterwards. The unload callback runs
   here after sd_lock is released, unlike in serdes_destroy. */
void
serdes_schema_destroy(serdes_schema_t *ss)
{
	serdes_t   *sd = ss->ss_sd;

	pthread_mutex_lock(&sd->sd_lock);
	schema_unlink(ss);
	pthread_mutex_unlock(&sd->sd_lock);
	schema_free(ss);
}

void
serdes_destroy(serdes_t *sd)
{
	if (sd == NULL)
		return;
	pthread_mutex_lock(&sd->sd_lock);
	/* Unlinking the head moves sd_schemas on, which ends the loop. The unload callback runs under
	   sd_lock here, so it must not call a function that takes that lock, such as
	   serdes_schema_get. */
	while (sd->sd_schemas)
	{
		serdes_schema_t *ss = sd->sd_schemas;

		schema_unlink(ss);
		schema_free(ss);
	}
	pthread_mutex_unlock(&sd->sd_lock);
	/* Has to follow the loop, since schema_free still reads the unload callback and opaque from
	   sd_conf. */
	conf_clear(&sd->sd_conf);
	pthread_mutex_destroy(&sd->sd_lock);
	free(sd);
}

int
serdes_schema_id(serdes_schema_t *ss)
{
	return ss->ss_id;
}

const char *
serdes_schema_name(serdes_schema_t *ss)
{
	return ss->ss_name;
}

const char *
serdes_schema_definition(serdes_schema_t *ss)
{
	return ss->ss_definition;
}

void *
serdes_schema_object(serdes_schema_t *ss)
{
	return ss->ss_schema_obj;
}

/* The cast holds only if the load callback returned an avro_schema_t. A custom callback that
   returns something else rules out the Avro decoding functions below. */
avro_schema_t
serdes_schema_avro(serdes_schema_t *ss)
{
	return (avro_schema_t) ss->ss_schema_obj;
}

/* ---- loading and fetching ---- */

static int
serdes_schema_load(serdes_schema_t *ss, const char *definition, size_t len, char *errstr, size_t errstr_size)
{
	serdes_t   *sd = ss->ss_sd;
	const char *p = definition;
	char	   *text;
	int			wrapped = 0;

	/* Leading blanks are skipped so that the first character tells a bare type name, which starts
	   with a quote, from other JSON. */
	while (len > 0 && isspace((unsigned char) *p))
		p++, len--;
	if (len > 0 && *p == '"')
	{
		/* The sizeof counts the 12 fixed characters and the final NUL. For "bytes" with its quotes
		   len is 7, so n is 20: 19 characters of { "type": "bytes" } plus the NUL. */
		size_t		n = len + sizeof("{ \"type\":  }");

		text = malloc(n);
		if (text == NULL)
		{
			snprintf(errstr, errstr_size, "Cannot allocate schema definition");
			return -1;
		}
		len = snprintf(text, n, "{ \"type\": %.*s }", (int) len, p);
		wrapped = 1;
	}
	else
	{
		text = malloc(len + 1);
		if (text == NULL)
		{
			snprintf(errstr, errstr_size, "Cannot allocate schema definition");
			return -1;
		}
		memcpy(text, p, len);
		text[len] = '\0';
	}
	if (sd->sd_conf.debug)
		serdes_log(sd, 7, "SCHEMA_LOAD", "Received schema %s (%d) definition%s: %.*s",
				   ss->ss_name ? ss->ss_name : "(unknown-name)", ss->ss_id, wrapped ? " (wrapped)" : "",
				   (int) len, text);
	/* text becomes part of ss only after the callback succeeds. On failure it is freed here and
	   ss_definition stays NULL, so schema_free does not free it twice. */
	ss->ss_schema_obj = sd->sd_conf.schema_load_cb(ss, text, len, errstr, errstr_size, sd->sd_conf.opaque);
	if (ss->ss_schema_obj == NULL)
	{
		if (sd->sd_conf.debug)
			serdes_log(sd, 7, "SCHEMA_LOAD", "Schema load of %s failed: %s",
					   ss->ss_name ? ss->ss_name : "(unknown-name)", errstr);
		free(text);
		return -1;
	}
	ss->ss_definition = text;
	ss->ss_definition_len = (int) len;
	return 0;
}

/* Called with sd_lock held. */
static serdes_schema_t *
schema_fetch(serdes_t *sd, const char *name, int id, char *errstr, size_t errstr_size)
{
	serdes_schema_t *ss;
	rest_response_s *r;
	json_t	   *doc;
	json_t	   *schema;
	json_error_t jerr;

	/* An id of -1 stands for "no id". A payload whose four id bytes are 0xff decodes to -1 and
	   comes without a name, so it ends here and no request is sent. */
	if (id == -1 && name == NULL)
	{
		snprintf(errstr, errstr_size, "Schema name or ID required");
		return NULL;
	}
	if (sd->sd_conf.schema_registry_urls.cnt == 0)
	{
		snprintf(errstr, errstr_size, "Unable to load schema %d from registry: no 'schema.registry.url' configured", id);
		return NULL;
	}
	/* sd_lock stays held during the HTTP request. A second thread that wants the same id waits and
	   then finds the cached entry, but threads that want other ids wait as well. */
	if (id != -1)
		r = rest_get(&sd->sd_conf, &sd->sd_conf.schema_registry_urls, "/schemas/ids/%d", id);
	else
	{
		/* The subject goes into the path escaped, so it names one subject only. */
		char	   *esc = curl_easy_escape(NULL, name, 0);

		if (esc == NULL)
		{
			snprintf(errstr, errstr_size, "Cannot escape subject name");
			return NULL;
		}
		r = rest_get(&sd->sd_conf, &sd->sd_conf.schema_registry_urls, "/subjects/%s/versions/latest", esc);
		curl_free(esc);
	}
	if (r == NULL)
	{
		snprintf(errstr, errstr_size, "Cannot allocate REST response");
		return NULL;
	}
	/* The lower bound catches requests that got no HTTP answer, such as code -1 when no URL could
	   be reached. */
	if (r->code < 100 || r->code > 299)
	{
		rest_response_strerror(r, errstr, errstr_size);
		rest_response_destroy(r);
		return NULL;
	}
	/* Jansson builds its own strings while parsing, so the response can be released before doc is
	   used. */
	doc = json_loadb(r->payload ? r->payload : "", r->len, 0, &jerr);
	rest_response_destroy(r);
	if (doc == NULL)
	{
		snprintf(errstr, errstr_size, "Failed to read schema envelope: %s at line %d, column %d",
				 jerr.text, jerr.line, jerr.column);
		return NULL;
	}
	ss = calloc(1, sizeof(*ss));
	if (ss == NULL)
	{
		json_decref(doc);
		snprintf(errstr, errstr_size, "Cannot allocate schema");
		return NULL;
	}
	ss->ss_sd = sd;
	ss->ss_id = id;
	ss->ss_name = dup_or_null(name);
	/* json_object_get returns a borrowed reference. The string lives until json_decref(doc), which
	   comes after serdes_schema_load has made its own copy. */
	schema = json_object_get(doc, "schema");
	if (!json_is_string(schema))
	{
		snprintf(errstr, errstr_size, "No \"schema\" string field in schema %d envelope", ss->ss_id);
		goto fail;
	}
	/* A lookup by subject learns its id from the envelope. A lookup by id keeps the requested one
	   and needs no "id" field. */
	if (id == -1)
	{
		json_t	   *jid = json_object_get(doc, "id");

		if (!json_is_integer(jid))
		{
			snprintf(errstr, errstr_size, "No \"id\" int field in subject \"%s\" envelope", name);
			goto fail;
		}
		ss->ss_id = (int) json_integer_value(jid);
	}
	if (serdes_schema_load(ss, json_string_value(schema), json_string_length(schema), errstr, errstr_size) != 0)
		goto fail;
	if (sd->sd_conf.debug)
		serdes_log(sd, 7, "SCHEMA_FETCH", "Succesfully fetched schema %s id %d: %s",
				   ss->ss_name ? ss->ss_name : "(unknown-name)", ss->ss_id, ss->ss_definition);
	json_decref(doc);
	/* The lock is initialised and ss_linked set together, after the last step that can fail, so
	   the fail path never meets an initialised lock. */
	pthread_mutex_init(&ss->ss_lock, NULL);
	ss->ss_linked = 1;
	ss->next = sd->sd_schemas;
	if (sd->sd_schemas)
		sd->sd_schemas->prev = ss;
	sd->sd_schemas = ss;
	return ss;

fail:
	/* The entry was not linked, so the failure is not cached and the next call asks the registry
	   again. */
	json_decref(doc);
	schema_free(ss);
	return NULL;
}

serdes_schema_t *
serdes_schema_get(serdes_t *sd, const char *name, int id, char *errstr, size_t errstr_size)
{
	serdes_schema_t *ss;

	pthread_mutex_lock(&sd->sd_lock);
	/* With id -1 no entry matches, so a lookup by name goes to the registry each time. When an id
	   is given, the name plays no part in the match. */
	for (ss = sd->sd_schemas; ss; ss = ss->next)
		if (id != -1 && ss->ss_id == id)
			break;
	if (ss)
	{
		pthread_mutex_lock(&ss->ss_lock);
		ss->ss_t_last_used = (int64_t) time(NULL);
		pthread_mutex_unlock(&ss->ss_lock);
	}
	else
		ss = schema_fetch(sd, name, id, errstr, errstr_size);
	pthread_mutex_unlock(&sd->sd_lock);
	/* The handle keeps ownership; the pointer is valid until serdes_schema_destroy or
	   serdes_destroy frees the entry. */
	return ss;
}

/* ---- framing and decoding ---- */

int
serdes_deserializer_framing_size(serdes_t *sd)
{
	return sd->sd_conf.deserializer_framing == SERDES_FRAMING_CP1 ? SERDES_CP1_SIZE : 0;
}

int
serdes_framing_read(serdes_t *sd, const void **payloadp, size_t *sizep, serdes_schema_t **schemap,
					char *errstr, size_t errstr_size)
{
	const unsigned char *p = *payloadp;
	int32_t		id;
	serdes_schema_t *ss;

	/* Returning 0 means that no framing was read and *schemap was not set, which
	   serdes_deserialize_avro turns into SERDES_ERR_SCHEMA_REQUIRED. */
	if (sd->sd_conf.deserializer_framing == SERDES_FRAMING_NONE)
		return 0;
	if (sd->sd_conf.deserializer_framing != SERDES_FRAMING_CP1)
	{
		snprintf(errstr, errstr_size, "Unsupported framing type %d", (int) sd->sd_conf.deserializer_framing);
		return -1;
	}
	/* Has to come before p[0] to p[4] are read. Exactly 5 bytes pass and leave an empty datum. */
	if (*sizep < SERDES_CP1_SIZE)
	{
		snprintf(errstr, errstr_size, "Payload is smaller (%zd) than framing (%d)", (ssize_t) *sizep, SERDES_CP1_SIZE);
		return -1;
	}
	if (p[0] != 0)
	{
		snprintf(errstr, errstr_size, "Invalid CP1 magic byte %d, expected %d", p[0], 0);
		return -1;
	}
	/* Bytes 00 00 01 00 give 256. The casts to uint32_t keep the shift by 24 from overflowing an
	   int when the first byte is 0x80 or more. */
	id = (int32_t) (((uint32_t) p[1] << 24) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 8) | p[4]);
	*payloadp = p + SERDES_CP1_SIZE;
	*sizep -= SERDES_CP1_SIZE;
	/* The caller's pointer and size have already moved past the framing here, so they stay moved
	   even if the lookup fails. */
	ss = serdes_schema_get(sd, NULL, id, errstr, errstr_size);
	if (ss == NULL)
		return -1;
	*schemap = ss;
	return SERDES_CP1_SIZE;
}

serdes_err_t
serdes_schema_deserialize_avro(serdes_schema_t *ss, avro_value_t *avro, const void *payload, size_t size,
							   char *errstr, size_t errstr_size)
{
	avro_schema_t schema = serdes_schema_avro(ss);
	avro_value_iface_t *iface = avro_generic_class_from_schema(schema);
	avro_reader_t reader;
	serdes_err_t err = SERDES_ERR_OK;

	if (iface == NULL)
	{
		snprintf(errstr, errstr_size, "Failed to read avro value: %s", avro_strerror());
		return SERDES_ERR_PAYLOAD_INVALID;
	}
	reader = avro_reader_memory(payload, (int64_t) size);
	if (reader == NULL || avro_generic_value_new(iface, avro) != 0)
	{
		snprintf(errstr, errstr_size, "Failed to read avro value: %s", avro_strerror());
		if (reader)
			avro_reader_free(reader);
		avro_value_iface_decref(iface);
		return SERDES_ERR_PAYLOAD_INVALID;
	}
	if (avro_typeof(schema) == AVRO_BYTES)
	{
		/* A bytes schema takes the whole payload as it is. */
		void	   *buf = avro_malloc(size ? size : 1);

		/* A size of 0 is allocated as 1 byte, so that NULL can only mean a failed allocation. */
		if (buf == NULL)
		{
			snprintf(errstr, errstr_size, "Failed to alloc buffer for bytes type.");
			err = SERDES_ERR_PAYLOAD_INVALID;
		}
		else
		{
			memcpy(buf, payload, size);
			avro_value_set_bytes(avro, buf, size);
			/* avro_value_set_bytes copies the data, so the buffer can go. avro_free has to get the
			   same size that was passed to avro_malloc. */
			avro_free(buf, size ? size : 1);
		}
	}
	else if (qvfmt_avro_read_datum(reader, avro) != 0)
	{
		snprintf(errstr, errstr_size, "Failed to read avro value: %s", avro_strerror());
		err = SERDES_ERR_PAYLOAD_INVALID;
	}
	/* The value holds its own reference to iface. It is not released here when reading the datum
	   fails, so the caller has to drop it even after that error. */
	avro_value_iface_decref(iface);
	avro_reader_free(reader);
	return err;
}

serdes_err_t
serdes_deserialize_avro(serdes_t *sd, avro_value_t *avro, serdes_schema_t **schemap, const void *payload,
						size_t size, char *errstr, size_t errstr_size)
{
	serdes_schema_t *ss = NULL;
	int			r = serdes_framing_read(sd, &payload, &size, &ss, errstr, errstr_size);

	/* A bad frame, an unreachable registry and an unusable schema all arrive as -1 and share one
	   error code; errstr tells them apart. */
	if (r == -1)
		return SERDES_ERR_PAYLOAD_INVALID;
	if (r == 0)
	{
		snprintf(errstr, errstr_size, "\"deserializer.framing\" not configured");
		return SERDES_ERR_SCHEMA_REQUIRED;
	}
	/* Set before decoding, so the caller learns the schema even if the datum turns out bad. The
	   entry still belongs to the handle. */
	if (schemap)
		*schemap = ss;
	return serdes_schema_deserialize_avro(ss, avro, payload, size, errstr, errstr_size);
}
