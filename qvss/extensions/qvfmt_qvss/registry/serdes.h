/*
 * serdes.h: the schema registry client. It fetches Avro writer schemas by id
 * (or by subject) from registries that speak the registry REST protocol,
 * caches them by id, and decodes payloads in CP1 framing (byte 0, then the
 * schema id as a signed 32-bit big-endian number, then the Avro datum).
 *
 * Plain C, free of server headers: failures are reported through an error
 * buffer and the result, never by ending the process.
 */
#ifndef QVFMT_SERDES_H
#define QVFMT_SERDES_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <avro.h>

typedef enum serdes_err_t
{
	SERDES_ERR_OK = 0,
	SERDES_ERR_CONF_UNKNOWN = 1,
	SERDES_ERR_CONF_INVALID = 2,
	SERDES_ERR_FRAMING_INVALID = 3,
	SERDES_ERR_SCHEMA_LOAD = 4,
	SERDES_ERR_PAYLOAD_INVALID = 5,
	SERDES_ERR_SCHEMA_MISMATCH = 6,
	SERDES_ERR_SCHEMA_REQUIRED = 7,
	SERDES_ERR_SERIALIZER = 8,
	SERDES_ERR_BUFFER_SIZE = 9
} serdes_err_t;

typedef enum serdes_framing_t
{
	SERDES_FRAMING_NONE = 0,
	SERDES_FRAMING_CP1 = 1
} serdes_framing_t;

#define SERDES_CP1_SIZE 5

/* Every request's limits unless the configuration says otherwise. */
#define SERDES_CONNECT_TIMEOUT_MS 10000
#define SERDES_REQUEST_TIMEOUT_MS 60000

typedef struct url_list_s
{
	char	  **urls;
	int			cnt;
	int			idx;			/* the URL the next request starts with */
	char	   *str;
	int			max_len;
	char	   *parsed_url;
} url_list_s;

typedef struct security_info_s
{
	char	   *ca_path;
	char	   *cert_path;
	char	   *key_path;
	unsigned	min_tls_version;	/* 0: the HTTP library's default, else its constant */
} security_info_s;

typedef struct serdes_s serdes_t;
typedef struct serdes_schema_s serdes_schema_t;

typedef void *(*serdes_schema_load_cb_t) (serdes_schema_t *schema, const char *definition,
										  size_t definition_len, char *errstr, size_t errstr_size,
										  void *opaque);
typedef void (*serdes_schema_unload_cb_t) (serdes_schema_t *schema, void *schema_obj, void *opaque);
typedef void (*serdes_log_cb_t) (serdes_t *sd, int level, const char *fac, const char *buf, void *opaque);
/* Asked while a request waits: non-zero aborts it. */
typedef int (*serdes_abort_cb_t) (void *opaque);

typedef struct serdes_conf_s
{
	url_list_s	schema_registry_urls;
	security_info_s schema_security_info;
	int			debug;
	serdes_framing_t serializer_framing;
	serdes_framing_t deserializer_framing;
	long		connect_timeout_ms;
	long		request_timeout_ms;
	serdes_schema_load_cb_t schema_load_cb;
	serdes_schema_unload_cb_t schema_unload_cb;
	serdes_log_cb_t log_cb;
	serdes_abort_cb_t abort_cb;
	void	   *opaque;
} serdes_conf_t;

struct serdes_schema_s
{
	serdes_schema_t *next;
	serdes_schema_t *prev;
	int			ss_id;
	char	   *ss_name;
	char	   *ss_definition;
	int			ss_definition_len;
	int64_t		ss_t_last_used;
	void	   *ss_schema_obj;
	int			ss_linked;
	pthread_mutex_t ss_lock;
	serdes_t   *ss_sd;
	void	   *ss_opaque;
};

struct serdes_s
{
	pthread_mutex_t sd_lock;
	serdes_schema_t *sd_schemas;
	serdes_conf_t sd_conf;
};

extern const char *serdes_err2str(serdes_err_t err);

/* Name/value pairs ended by a NULL name. */
extern serdes_conf_t *serdes_conf_new(char *errstr, size_t errstr_size, ...);
extern serdes_err_t serdes_conf_set(serdes_conf_t *conf, const char *name, const char *val,
									char *errstr, size_t errstr_size);
extern serdes_conf_t *serdes_conf_copy(const serdes_conf_t *src);
extern void serdes_conf_destroy(serdes_conf_t *conf);
extern void serdes_conf_set_schema_load_cb(serdes_conf_t *conf, serdes_schema_load_cb_t load,
										   serdes_schema_unload_cb_t unload);
extern void serdes_conf_set_log_cb(serdes_conf_t *conf, serdes_log_cb_t log_cb);
extern void serdes_conf_set_abort_cb(serdes_conf_t *conf, serdes_abort_cb_t abort_cb);
extern void serdes_conf_set_opaque(serdes_conf_t *conf, void *opaque);

/* Takes over `conf` (NULL: the defaults). */
extern serdes_t *serdes_new(serdes_conf_t *conf, char *errstr, size_t errstr_size);
extern void serdes_destroy(serdes_t *sd);

extern serdes_schema_t *serdes_schema_get(serdes_t *sd, const char *name, int id,
										  char *errstr, size_t errstr_size);
extern void serdes_schema_destroy(serdes_schema_t *ss);
extern int	serdes_schema_id(serdes_schema_t *ss);
extern const char *serdes_schema_name(serdes_schema_t *ss);
extern const char *serdes_schema_definition(serdes_schema_t *ss);
extern void *serdes_schema_object(serdes_schema_t *ss);
extern avro_schema_t serdes_schema_avro(serdes_schema_t *ss);

extern int	serdes_deserializer_framing_size(serdes_t *sd);
extern int	serdes_framing_read(serdes_t *sd, const void **payloadp, size_t *sizep,
								serdes_schema_t **schemap, char *errstr, size_t errstr_size);
extern serdes_err_t serdes_deserialize_avro(serdes_t *sd, avro_value_t *avro, serdes_schema_t **schemap,
											const void *payload, size_t size,
											char *errstr, size_t errstr_size);
extern serdes_err_t serdes_schema_deserialize_avro(serdes_schema_t *ss, avro_value_t *avro,
												   const void *payload, size_t size,
												   char *errstr, size_t errstr_size);

/* ---- the REST layer ---- */

typedef enum rest_cmd_t
{
	REST_GET = 0,
	REST_POST = 1
} rest_cmd_t;

typedef struct rest_response_s
{
	int			size;
	int			len;
	char	   *payload;
	long		code;
	char	   *errstr;
} rest_response_s;

extern int	url_list_parse(url_list_s *ul, const char *str);
extern void url_list_clear(url_list_s *ul);

extern rest_response_s *rest_get(const serdes_conf_t *conf, url_list_s *ul, const char *fmt, ...);
extern void rest_response_destroy(rest_response_s *r);
extern void rest_response_strerror(const rest_response_s *r, char *errstr, size_t errstr_size);

#endif							/* QVFMT_SERDES_H */
