/*
 * The registry client's HTTP requests: libcurl's easy interface, failing
 * over to the next registry URL on transport failures only.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "serdes.h"

int
url_list_parse(url_list_s *ul, const char *str)
{
	char	   *p;

	/* ul must be zeroed or filled by an earlier parse, since its old pointers are freed here. */
	url_list_clear(ul);
	ul->str = strdup(str);
	ul->parsed_url = strdup(str);
	if (ul->str == NULL || ul->parsed_url == NULL)
	{
		url_list_clear(ul);
		return 0;
	}
	p = ul->parsed_url;
	while (*p)
	{
		char	   *start;
		char	  **grown;
		int			len;

		while (*p == ' ' || *p == '\t')
			p++;
		start = p;
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			*p++ = '\0';
		/* If this fails, urls keeps the entries found so far, and their count is returned. */
		grown = realloc(ul->urls, sizeof(char *) * (ul->cnt + 1));
		if (grown == NULL)
			break;
		ul->urls = grown;
		ul->urls[ul->cnt++] = start;
		len = (int) strlen(start);
		/* rest_req sizes its URL buffer from max_len. */
		if (len > ul->max_len)
			ul->max_len = len;
	}
	ul->idx = 0;
	return ul->cnt;
}

void
url_list_clear(url_list_s *ul)
{
	free(ul->urls);
	free(ul->str);
	free(ul->parsed_url);
	/* Zeroing lets the list be cleared twice or parsed again, and leaves cnt 0, which rest_req
	   reports as no URL. */
	memset(ul, 0, sizeof(*ul));
}

static pthread_once_t curl_once = PTHREAD_ONCE_INIT;

static void
curl_init_once(void)
{
	CURLcode	rc = curl_global_init(CURL_GLOBAL_ALL);

	if (rc != CURLE_OK)
		fprintf(stderr, "libserdes: curl_global_init failed: %s\n", curl_easy_strerror(rc));
}

static size_t
write_body(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	rest_response_s *r = userdata;
	size_t		n = size * nmemb;

	if ((size_t) r->len + n > (size_t) r->size)
	{
		/* With n above size, size + n is enough because len does not exceed size; otherwise n fits
		   into the doubled size. A first chunk of 100 bytes gives 100, a next one of 50 gives 200. */
		size_t		cap = n > (size_t) r->size ? (size_t) r->size + n : (size_t) r->size * 2;
		char	   *grown;

		if (cap > 64 * 1024 * 1024)
			return 0;			/* no registry answer is that large: fail the transfer */
		grown = realloc(r->payload, cap);
		if (grown == NULL)
			return 0;
		r->payload = grown;
		r->size = (int) cap;
	}
	memcpy(r->payload + r->len, ptr, n);
	r->len += (int) n;
	return n;
}

static int
progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
	const serdes_conf_t *conf = clientp;

	/* A result of 1 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which rest_req
	   tells apart from a dead URL. */
	return conf->abort_cb != NULL && conf->abort_cb(conf->opaque) ? 1 : 0;
}

static void
set_error(rest_response_s *r, long code, const char *fmt, ...)
{
	va_list		ap;
	char		buf[512];

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	free(r->errstr);
	r->errstr = strdup(buf);
	r->code = code;
}

#define SETOPT(opt, val) \
	do { \
		CURLcode _rc = curl_easy_setopt(curl, opt, val); \
		if (_rc != CURLE_OK) \
		{ \
			set_error(r, -1, "curl: setopt %s failed: %s", #opt, curl_easy_strerror(_rc)); \
			goto done; \
		} \
	} while (0)

/* Returns NULL only when the response itself cannot be allocated; otherwise the caller owns it and
   frees it with rest_response_destroy. Failures on this side set errstr, while an HTTP status such
   as 404 is left in code with errstr NULL. */
static rest_response_s *
rest_req(const serdes_conf_t *conf, url_list_s *ul, rest_cmd_t cmd, const void *body, int size,
		 const char *path)
{
	const security_info_s *sec = &conf->schema_security_info;
	rest_response_s *r = calloc(1, sizeof(*r));
	struct curl_slist *hdrs = NULL;
	CURL	   *curl = NULL;
	char	   *url = NULL;
	int			start;

	if (r == NULL)
		return NULL;
	pthread_once(&curl_once, curl_init_once);
	if (ul->cnt == 0)
	{
		set_error(r, -1, "no URL configured");
		return r;
	}
	curl = curl_easy_init();
	url = malloc(ul->max_len + strlen(path) + 1);
	if (curl == NULL || url == NULL)
	{
		set_error(r, -1, "curl: cannot allocate the request");
		goto done;
	}
	hdrs = curl_slist_append(hdrs, "Accept: application/vnd.schemaregistry.v1+json");
	hdrs = curl_slist_append(hdrs, "Content-Type: application/vnd.schemaregistry.v1+json");
	hdrs = curl_slist_append(hdrs, "Charsets: utf-8");
	SETOPT(CURLOPT_HTTPHEADER, hdrs);
	SETOPT(CURLOPT_USERAGENT, "libserdes");
	SETOPT(CURLOPT_WRITEFUNCTION, write_body);
	SETOPT(CURLOPT_WRITEDATA, r);
	if (cmd == REST_POST)
	{
		SETOPT(CURLOPT_POST, 1L);
		SETOPT(CURLOPT_POSTFIELDS, body);
		SETOPT(CURLOPT_POSTFIELDSIZE, (long) size);
	}
	else
		SETOPT(CURLOPT_HTTPGET, 1L);
	if (sec->ca_path && *sec->ca_path)
		SETOPT(CURLOPT_CAINFO, sec->ca_path);
	if (sec->cert_path && *sec->cert_path)
		SETOPT(CURLOPT_SSLCERT, sec->cert_path);
	if (sec->key_path && *sec->key_path)
		SETOPT(CURLOPT_SSLKEY, sec->key_path);
	if (sec->min_tls_version != 0)
		SETOPT(CURLOPT_SSLVERSION, (long) sec->min_tls_version);
	/* Every request is bounded and can be called off. */
	SETOPT(CURLOPT_CONNECTTIMEOUT_MS, conf->connect_timeout_ms);
	SETOPT(CURLOPT_TIMEOUT_MS, conf->request_timeout_ms);
	SETOPT(CURLOPT_NOSIGNAL, 1L);
	SETOPT(CURLOPT_XFERINFOFUNCTION, progress);
	SETOPT(CURLOPT_XFERINFODATA, (void *) conf);
	/* Curl calls progress only while this option is 0. */
	SETOPT(CURLOPT_NOPROGRESS, 0L);
	/* Only the registry's own protocols; never follow a redirect elsewhere. */
	SETOPT(CURLOPT_PROTOCOLS_STR, "http,https");

	/* idx stays on the URL that last answered, so the next request with this list starts there and
	   not at a dead one. With three URLs and start 1 the order is 1, 2, 0, and coming back to 1
	   ends the loop. */
	start = ul->idx;
	for (;;)
	{
		const char *base = ul->urls[ul->idx];
		int			blen = (int) strlen(base);
		CURLcode	rc;

		while (blen > 0 && base[blen - 1] == '/')
			blen--;
		sprintf(url, "%.*s%s", blen, base, path);
		SETOPT(CURLOPT_URL, url);
		/* Drops what a failed URL left behind, so that a partial body is not joined to the next
		   answer; the payload buffer is kept for reuse. */
		r->code = 0;
		r->len = 0;
		free(r->errstr);
		r->errstr = NULL;
		rc = curl_easy_perform(curl);
		/* A canceled request tries no further URL and leaves idx where it is. */
		if (rc == CURLE_ABORTED_BY_CALLBACK)
		{
			set_error(r, -1, "HTTP request failed: %s", "canceled");
			break;
		}
		if (rc != CURLE_OK)
		{
			set_error(r, -1, "HTTP request failed: %s", curl_easy_strerror(rc));
			ul->idx = (ul->idx + 1) % ul->cnt;
			if (ul->idx != start)
				continue;
			break;
		}
		if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r->code) != CURLE_OK)
			set_error(r, 22, "No HTTP response code");
		break;
	}

done:
	curl_slist_free_all(hdrs);
	if (curl)
		curl_easy_cleanup(curl);
	free(url);
	return r;
}

rest_response_s *
rest_get(const serdes_conf_t *conf, url_list_s *ul, const char *fmt, ...)
{
	va_list		ap;
	char		path[512];

	va_start(ap, fmt);
	vsnprintf(path, sizeof(path), fmt, ap);
	va_end(ap);
	return rest_req(conf, ul, REST_GET, NULL, 0, path);
}

void
rest_response_destroy(rest_response_s *r)
{
	if (r == NULL)
		return;
	free(r->payload);
	free(r->errstr);
	free(r);
}

void
rest_response_strerror(const rest_response_s *r, char *errstr, size_t errstr_size)
{
	/* Without errstr the message is the body of the server's answer; write_body adds no
	   terminating zero, hence the explicit length. */
	if (r->errstr)
		snprintf(errstr, errstr_size, "REST request failed (code %ld): %s", r->code, r->errstr);
	else
		snprintf(errstr, errstr_size, "REST request failed (code %ld): %.*s", r->code, r->len,
				 r->payload ? r->payload : "");
}
