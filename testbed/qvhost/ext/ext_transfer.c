/*
 * Transfers of external tables: the segments' qvfdist requests, played as
 * concurrent HTTP transfers of one libcurl multi handle, and the files that
 * stand for s3 objects, or the objects themselves, fetched from an S3
 * endpoint with SigV4-signed requests; file:// locations read files of this
 * host.
 *
 * A read answer is a stream of blocks: a tag byte ('F' info text, 'D' data),
 * a 32-bit big-endian length and that many bytes; a D block of length 0 ends
 * the data. The write callback parses the blocks as they arrive and appends
 * the D payloads to the stream's buffer; a stream whose buffer holds more
 * than EXT_HIGH_WATER unread bytes is paused until the reader catches up.
 *
 * libcurl's callbacks never raise: failures are recorded and raised by the
 * next wait, outside libcurl. Waits poll in short slices and check for
 * interrupts between them, so a cancel ends a scan that waits on a server.
 */
#include "postgres.h"

#include <ctype.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/xact.h"
#include "commands/dbcommands.h"
#include "storage/fd.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/memutils.h"

#include "ext.h"

#define EXT_HIGH_WATER (8 * 1024 * 1024)
#define EXT_LOW_WATER (1024 * 1024)
#define EXT_POLL_MS 50
#define EXT_FILE_CHUNK (256 * 1024)
/* s3 objects fetched at once: the parameters' threadnum, else this, at most the maximum. */
#define EXT_S3_CONNECTIONS 8
#define EXT_S3_MAX_CONNECTIONS 64
#define EXT_ERRBODY_MAX 1024

/* Request and answer headers of the qvfdist protocols. */
#define HDR_PROTO "X-QV-PROTO"
#define HDR_XID "X-QV-XID"
#define HDR_CID "X-QV-CID"
#define HDR_SN "X-QV-SN"
#define HDR_SEGMENT_ID "X-QV-SEGMENT-ID"
#define HDR_SEGMENT_COUNT "X-QV-SEGMENT-COUNT"
#define HDR_SEQ "X-QV-SEQ"
#define HDR_DONE "X-QV-DONE"
#define HDR_S3_PARAM "S3_Param_Req"

typedef struct HttpStream
{
	ExtStream  *s;
	ExtTransferSet *set;
	CURL	   *easy;
	struct curl_slist *headers;
	char		errbuf[CURL_ERROR_SIZE];
	/* block parser */
	unsigned char hdr[5];
	int			hdr_have;
	char		tag;
	uint32		remaining;
	StringInfoData ftext;
	bool		got_end;
	/* transfer */
	long		status;			/* HTTP status, once known */
	StringInfoData errbody;		/* body of a refused request */
	char	   *failure;		/* recorded by a callback, raised by a wait */
	bool		finished;
	bool		paused;
	bool		raw;			/* an s3 object: the body is the data */
} HttpStream;

typedef struct FileStream
{
	int			fd;
} FileStream;

struct ExtTransferSet
{
	CURLM	   *multi;
	bool		files;
	int			n;
	ExtStream **streams;
	/*
	 * Transfers run at once: s3 objects are fetched through a bounded pool
	 * (streams[0..started) were added, in order, `finished` of them are
	 * done); a qvfdist set runs all its segments' transfers at once.
	 */
	int			limit;
	int			started;
	int			finished;
	bool		closed;
	MemoryContextCallback cb;
};

/* Where a buffer of a known file line starts: the line breaks before it. */
typedef struct ExtLineMark
{
	uint64		lf;
	uint64		cr;
	int64		line;
} ExtLineMark;

static uint64 scan_counter = 0;

static void
ensure_curl(void)
{
	static bool done = false;

	if (!done)
	{
		if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
			ereport(ERROR, (errmsg("could not initialise libcurl")));
		done = true;
	}
}

void
ext_statement_ids(char **xid, char **cid, char **sn)
{
	TransactionId top = GetTopTransactionIdIfAny();

	/* Without an assigned id, the local transaction number stands for it. */
	if (TransactionIdIsValid(top))
		*xid = psprintf("%u", top);
	else
		*xid = psprintf("%d.%u", MyProcPid, MyProc->lxid);
	*cid = psprintf("%u", GetCurrentCommandId(false));
	*sn = psprintf("%llu", (unsigned long long) ++scan_counter);
}

/*
 * A URL as messages and the error log show it: without its user part
 * ("scheme://user:password@host/..." becomes "scheme://host/..."), which
 * holds credentials that go to the server as the request's Basic
 * credentials and nowhere else.
 */
static char *
shown_url(const char *url)
{
	const char *authority = strstr(url, "://");
	const char *at = NULL;
	size_t		span;

	if (authority == NULL)
		return pstrdup(url);
	authority += 3;
	span = strcspn(authority, "/?# ");
	for (size_t i = 0; i < span; i++)
		if (authority[i] == '@')
			at = authority + i;
	if (at == NULL)
		return pstrdup(url);
	return psprintf("%.*s%s", (int) (authority - url), url, at + 1);
}

/* http(s)://host:port/path of a qvfdist(s):// location. */
static char *
http_url(const char *location)
{
	if (strncmp(location, "qvfdist://", 10) == 0)
		return psprintf("http://%s", location + 10);
	if (strncmp(location, "qvfdists://", 11) == 0)
		return psprintf("https://%s", location + 11);
	if (strncmp(location, "http://", 7) == 0 || strncmp(location, "https://", 8) == 0)
		return pstrdup(location);
	ereport(ERROR,
			(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
			 errmsg("location \"%s\" is not supported (qvfdist://, qvfdists://, file:// or s3://)",
					shown_url(location))));
	return NULL;
}

static void
set_common_options(CURL *easy, const char *url, char *errbuf)
{
	curl_easy_setopt(easy, CURLOPT_URL, url);
	curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
	curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
	curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
	/*
	 * Server certificates are verified against qvhost.ext_sslrootcert, else
	 * the system's roots; qvhost.ext_sslcert and ext_sslkey are the client
	 * certificate that a qvfdists server asks for.
	 */
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
	if (qvext_sslrootcert && qvext_sslrootcert[0])
		curl_easy_setopt(easy, CURLOPT_CAINFO, qvext_sslrootcert);
	if (qvext_sslcert && qvext_sslcert[0])
		curl_easy_setopt(easy, CURLOPT_SSLCERT, qvext_sslcert);
	if (qvext_sslkey && qvext_sslkey[0])
		curl_easy_setopt(easy, CURLOPT_SSLKEY, qvext_sslkey);
}

static struct curl_slist *
add_header(struct curl_slist *list, const char *name, const char *value)
{
	char	   *line = psprintf("%s: %s", name, value);
	struct curl_slist *l = curl_slist_append(list, line);

	pfree(line);
	if (l == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	return l;
}

/* Whether the stream's answer is the block stream (status 200). */
static bool
answer_ok(HttpStream *h)
{
	if (h->status == 0)
		curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &h->status);
	return h->status == 200;
}

static uint64
count_byte(const char *p, size_t n, char c)
{
	const char *end = p + n;
	uint64		k = 0;

	while (p < end && (p = memchr(p, c, end - p)) != NULL)
	{
		k++;
		p++;
	}
	return k;
}

/*
 * The "line": N of an info text (a JSON object the file job writes), or 0.
 * Inside a JSON string every quote is escaped, so the key's text is found
 * only as a key.
 */
static int64
info_line(const char *info)
{
	const char *k = strstr(info, "\"line\":");
	int64		line = 0;

	if (k == NULL)
		return 0;
	k += 7;
	while (*k == ' ')
		k++;
	if (!isdigit((unsigned char) *k))
		return 0;
	while (isdigit((unsigned char) *k) && line < PG_INT64_MAX / 10 - 10)
		line = line * 10 + (*k++ - '0');
	return line;
}

/* An F block ended: a buffer that tells its file line starts here. */
static void
add_line_mark(ExtStream *s, const char *info)
{
	int64		line = info_line(info);

	if (line <= 0)
		return;
	if (s->nmarks > 0 && s->marks[s->nmarks - 1].lf == s->lf_count &&
		s->marks[s->nmarks - 1].cr == s->cr_count)
		s->nmarks--;			/* the buffer before it held no byte */
	if (s->nmarks == s->maxmarks)
	{
		MemoryContext cxt = GetMemoryChunkContext(s);

		s->maxmarks = Max(16, s->maxmarks * 2);
		s->marks = s->marks == NULL
			? MemoryContextAlloc(cxt, sizeof(ExtLineMark) * s->maxmarks)
			: repalloc(s->marks, sizeof(ExtLineMark) * s->maxmarks);
	}
	s->marks[s->nmarks].lf = s->lf_count;
	s->marks[s->nmarks].cr = s->cr_count;
	s->marks[s->nmarks].line = line;
	s->nmarks++;
}

int64
ext_stream_file_line(const ExtStream *s, int64 stream_line, bool by_cr)
{
	int			lo = 0,
				hi = s->nmarks;
	uint64		before;

	if (stream_line <= 0 || s->nmarks == 0)
		return stream_line;
	before = (uint64) stream_line - 1;	/* line breaks before the line */
	/* the last mark with no more line breaks before it than the line has */
	while (lo < hi)
	{
		int			mid = (lo + hi) / 2;

		if ((by_cr ? s->marks[mid].cr : s->marks[mid].lf) <= before)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo == 0)
		return stream_line;
	return s->marks[lo - 1].line + (int64) (before - (by_cr ? s->marks[lo - 1].cr : s->marks[lo - 1].lf));
}

static size_t
read_write_cb(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	HttpStream *h = userdata;
	ExtStream  *s = h->s;
	size_t		n = size * nmemb;
	size_t		i = 0;

	if (!answer_ok(h))
	{
		size_t		room = EXT_ERRBODY_MAX - h->errbody.len;

		appendBinaryStringInfo(&h->errbody, ptr, Min(n, room));
		return n;
	}
	if (s->data.len - s->pos > EXT_HIGH_WATER)
	{
		h->paused = true;
		return CURL_WRITEFUNC_PAUSE;
	}
	/* Unread bytes move to the front once the consumed part dominates. */
	if (s->pos > 0 && s->pos >= s->data.len / 2)
	{
		memmove(s->data.data, s->data.data + s->pos, s->data.len - s->pos);
		s->data.len -= s->pos;
		s->data.data[s->data.len] = '\0';
		s->consumed += s->pos;
		s->pos = 0;
	}
	if (h->raw)
	{
		appendBinaryStringInfo(&s->data, ptr, n);
		return n;
	}
	while (i < n)
	{
		if (h->got_end)
		{
			h->failure = psprintf("qvfdist answer from %s has data after its end", s->source);
			return 0;
		}
		if (h->hdr_have < 5)
		{
			size_t		take = Min((size_t) (5 - h->hdr_have), n - i);

			memcpy(h->hdr + h->hdr_have, ptr + i, take);
			h->hdr_have += take;
			i += take;
			if (h->hdr_have < 5)
				break;
			h->tag = (char) h->hdr[0];
			h->remaining = ((uint32) h->hdr[1] << 24) | ((uint32) h->hdr[2] << 16) |
				((uint32) h->hdr[3] << 8) | (uint32) h->hdr[4];
			if (h->tag != 'D' && h->tag != 'F')
			{
				h->failure = psprintf("qvfdist answer from %s has a block of unknown tag 0x%02x",
									  s->source, h->hdr[0]);
				return 0;
			}
			if (h->tag == 'F')
				resetStringInfo(&h->ftext);
			if (h->tag == 'D' && h->remaining == 0)
			{
				h->got_end = true;
				h->hdr_have = 0;
				continue;
			}
			if (h->tag == 'F' && h->remaining == 0)
			{
				h->hdr_have = 0;
				continue;
			}
		}
		{
			size_t		take = Min((size_t) h->remaining, n - i);

			if (h->tag == 'D')
			{
				appendBinaryStringInfo(&s->data, ptr + i, take);
				s->lf_count += count_byte(ptr + i, take, '\n');
				s->cr_count += count_byte(ptr + i, take, '\r');
			}
			else
				appendBinaryStringInfo(&h->ftext, ptr + i, take);
			h->remaining -= take;
			i += take;
			if (h->remaining == 0)
			{
				if (h->tag == 'F')
				{
					s->info = h->ftext.data;
					add_line_mark(s, s->info);
				}
				h->hdr_have = 0;
			}
		}
	}
	return n;
}

static char *xml_text(const char *xml, const char *tag, const char **next);

/* The <Code> of an S3 error answer, or the answer itself when it has none. */
static char *
s3_error_code(const char *body)
{
	char	   *code = xml_text(body, "Code", NULL);

	return code ? code : pstrdup(body);
}

/* Marks finished transfers and records how they ended. */
static void
collect_finished(ExtTransferSet *set)
{
	CURLMsg    *msg;
	int			left;

	while ((msg = curl_multi_info_read(set->multi, &left)) != NULL)
	{
		HttpStream *h = NULL;

		if (msg->msg != CURLMSG_DONE)
			continue;
		curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char **) &h);
		if (h == NULL)
			continue;
		h->finished = true;
		set->finished++;
		if (h->failure != NULL)
			continue;
		if (h->raw)
		{
			if (msg->data.result != CURLE_OK)
				h->failure = psprintf("s3 GetObject of %s failed: %s", h->s->source,
									  h->errbuf[0] ? h->errbuf : curl_easy_strerror(msg->data.result));
			else if (!answer_ok(h))
				h->failure = psprintf("s3 endpoint refused GetObject of %s with status %ld: %s",
									  h->s->source, h->status, s3_error_code(h->errbody.data));
			else
				h->s->eof = true;
		}
		else if (msg->data.result != CURLE_OK)
			h->failure = psprintf("qvfdist transfer from %s failed: %s", h->s->source,
								  h->errbuf[0] ? h->errbuf : curl_easy_strerror(msg->data.result));
		else if (!answer_ok(h))
			h->failure = psprintf("qvfdist server refused %s with status %ld: %s", h->s->source,
								  h->status, h->errbody.data);
		else if (!h->got_end || h->hdr_have != 0)
			h->failure = psprintf("qvfdist answer from %s ended before its end of data", h->s->source);
		else
			h->s->eof = true;
	}
}

static void add_http_stream(ExtTransferSet *set, HttpStream *h);

/* Starts the transfers that the pool has room for. */
static void
start_pending(ExtTransferSet *set)
{
	while (set->started < set->n && set->started - set->finished < set->limit)
		add_http_stream(set, set->streams[set->started++]->impl);
}

static void
raise_failures(ExtTransferSet *set)
{
	if (set->files)
		return;
	for (int i = 0; i < set->n; i++)
	{
		HttpStream *h = set->streams[i]->impl;

		if (h->failure != NULL)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("%s", h->failure)));
	}
}

static bool
stream_ready(ExtStream *s)
{
	return s->data.len > s->pos || s->eof;
}

static void
file_fill(ExtStream *s)
{
	FileStream *f = s->impl;
	ssize_t		r;

	if (s->pos > 0)
	{
		memmove(s->data.data, s->data.data + s->pos, s->data.len - s->pos);
		s->data.len -= s->pos;
		s->consumed += s->pos;
		s->pos = 0;
	}
	enlargeStringInfo(&s->data, EXT_FILE_CHUNK);
	r = read(f->fd, s->data.data + s->data.len, EXT_FILE_CHUNK);
	if (r < 0)
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not read \"%s\": %m", s->source)));
	if (r == 0)
	{
		s->eof = true;
		CloseTransientFile(f->fd);
		f->fd = -1;
		return;
	}
	s->data.len += r;
	s->data.data[s->data.len] = '\0';
}

void
ext_transfer_wait(ExtTransferSet *set, ExtStream *s)
{
	if (set->files)
	{
		if (s == NULL)
		{
			for (int i = 0; i < set->n; i++)
				if (!set->streams[i]->ignored && stream_ready(set->streams[i]))
					return;
			for (int i = 0; i < set->n; i++)
				if (!set->streams[i]->ignored && !set->streams[i]->eof)
				{
					s = set->streams[i];
					break;
				}
			if (s == NULL)
				return;
		}
		CHECK_FOR_INTERRUPTS();
		if (!stream_ready(s))
			file_fill(s);
		return;
	}

	for (;;)
	{
		int			running = 0;
		CURLMcode	mc;
		bool		ready = false;
		bool		all_ended = true;

		raise_failures(set);
		for (int i = 0; i < set->n; i++)
		{
			ExtStream  *t = set->streams[i];

			if ((s != NULL && t != s) || (s == NULL && t->ignored))
				continue;
			if (stream_ready(t))
				ready = true;
			if (!((HttpStream *) t->impl)->finished)
				all_ended = false;
		}
		if (ready || (s == NULL && all_ended))
			return;

		CHECK_FOR_INTERRUPTS();
		mc = curl_multi_perform(set->multi, &running);
		if (mc != CURLM_OK)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("qvfdist transfers failed: %s", curl_multi_strerror(mc))));
		collect_finished(set);
		raise_failures(set);
		start_pending(set);
		if (s != NULL ? stream_ready(s) : false)
			return;
		for (int i = 0; s == NULL && i < set->n; i++)
			if (!set->streams[i]->ignored && stream_ready(set->streams[i]))
				return;
		mc = curl_multi_poll(set->multi, NULL, 0, EXT_POLL_MS, NULL);
		if (mc != CURLM_OK)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("qvfdist transfers failed: %s", curl_multi_strerror(mc))));
	}
}

void
ext_stream_consume(ExtTransferSet *set, ExtStream *s, int n)
{
	Assert(n <= s->data.len - s->pos);
	s->pos += n;
	if (s->pos == s->data.len)
	{
		s->consumed += s->pos;
		s->pos = 0;
		s->data.len = 0;
		s->data.data[0] = '\0';
	}
	if (!set->files)
	{
		HttpStream *h = s->impl;

		if (h->paused && s->data.len - s->pos < EXT_LOW_WATER)
		{
			h->paused = false;
			curl_easy_pause(h->easy, CURLPAUSE_CONT);
		}
	}
}

void
ext_transfer_close(ExtTransferSet *set)
{
	if (set->closed)
		return;
	set->closed = true;
	for (int i = 0; i < set->n; i++)
	{
		ExtStream  *s = set->streams[i];

		if (s == NULL || s->impl == NULL)
			continue;
		if (set->files)
		{
			FileStream *f = s->impl;

			if (f->fd >= 0)
				CloseTransientFile(f->fd);
			f->fd = -1;
		}
		else
		{
			HttpStream *h = s->impl;

			if (h->easy)
			{
				if (set->multi)
					curl_multi_remove_handle(set->multi, h->easy);
				curl_easy_cleanup(h->easy);
				h->easy = NULL;
			}
			if (h->headers)
				curl_slist_free_all(h->headers);
			h->headers = NULL;
		}
	}
	if (set->multi)
		curl_multi_cleanup(set->multi);
	set->multi = NULL;
}

static void
transfer_reset_cb(void *arg)
{
	ext_transfer_close((ExtTransferSet *) arg);
}

static ExtTransferSet *
new_set(int n, bool files)
{
	ExtTransferSet *set = palloc0(sizeof(ExtTransferSet));

	set->files = files;
	set->n = n;
	set->limit = n;
	set->streams = palloc0(sizeof(ExtStream *) * Max(n, 1));
	set->cb.func = transfer_reset_cb;
	set->cb.arg = set;
	MemoryContextRegisterResetCallback(CurrentMemoryContext, &set->cb);
	return set;
}

static ExtStream *
new_stream(int segindex, char *source)
{
	ExtStream  *s = palloc0(sizeof(ExtStream));

	s->segindex = segindex;
	s->source = source;
	initStringInfo(&s->data);
	return s;
}

/*
 * Runs one transfer of `easy` on `multi` to its end, interruptibly, and
 * returns how it ended. The handle is added and removed here.
 */
static CURLcode
run_transfer(CURLM *multi, CURL *easy)
{
	CURLcode	result = CURLE_OK;
	bool		done = false;

	curl_multi_add_handle(multi, easy);
	PG_TRY();
	{
		while (!done)
		{
			int			running;
			CURLMsg    *msg;
			int			left;

			CHECK_FOR_INTERRUPTS();
			curl_multi_perform(multi, &running);
			while ((msg = curl_multi_info_read(multi, &left)) != NULL)
				if (msg->msg == CURLMSG_DONE)
				{
					done = true;
					result = msg->data.result;
				}
			if (!done)
				curl_multi_poll(multi, NULL, 0, EXT_POLL_MS, NULL);
		}
	}
	PG_FINALLY();
	{
		curl_multi_remove_handle(multi, easy);
	}
	PG_END_TRY();
	return result;
}

/* ---- s3 locations ---- */

/* A value of "name=value" parameters after an s3 URL, or NULL. */
static char *
location_param(const char *location, const char *name)
{
	const char *p = strchr(location, ' ');
	size_t		nl = strlen(name);

	while (p != NULL)
	{
		p++;
		if (strncmp(p, name, nl) == 0 && p[nl] == '=')
		{
			const char *v = p + nl + 1;
			const char *e = strchr(v, ' ');

			return e ? pnstrdup(v, e - v) : pstrdup(v);
		}
		p = strchr(p, ' ');
	}
	return NULL;
}

/* A body collected whole, up to a limit of its own. */
typedef struct Collected
{
	StringInfo	buf;
	size_t		limit;
} Collected;

static size_t
collect_cb(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	Collected  *c = userdata;
	size_t		n = size * nmemb;

	if (c->buf->len + n > c->limit)
		return 0;
	appendBinaryStringInfo(c->buf, ptr, n);
	return n;
}

/* The parameters are a small INI text; a listing page is as long as its keys make it. */
#define PARAMETERS_MAX (1024 * 1024)
#define LISTING_MAX ((size_t) MaxAllocSize - 1)

/* What requests to an S3 endpoint are signed with, and how they are made. */
typedef struct S3Access
{
	char	   *base;			/* http(s)://host:port */
	char	   *accessid;
	char	   *secret;
	char	   *token;
	char	   *sigv4;			/* "aws:amz:<region>:s3" */
	bool		verifycert;		/* the endpoint's certificate is checked */
	int			connections;	/* objects fetched at once */
} S3Access;

/* The SHA-256 of an empty payload: every request here is a GET. */
#define S3_EMPTY_SHA256 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

/* Sets the SigV4 signing of a request; returns `headers` with its own. */
static struct curl_slist *
s3_sign(CURL *easy, const S3Access *a, struct curl_slist *headers)
{
	curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, a->sigv4);
	if (!a->verifycert)
	{
		curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
		curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
	}
	curl_easy_setopt(easy, CURLOPT_USERNAME, a->accessid);
	curl_easy_setopt(easy, CURLOPT_PASSWORD, a->secret);
	headers = add_header(headers, "x-amz-content-sha256", S3_EMPTY_SHA256);
	if (a->token && a->token[0])
		headers = add_header(headers, "x-amz-security-token", a->token);
	return headers;
}

/*
 * GETs `url` with `headers` (freed here), signed for S3 when `signer` is
 * given, into `body` and returns the answer's status. A transfer that fails
 * raises "could not <what>: cause".
 */
static long
http_get_text(const char *url, struct curl_slist *headers, const S3Access *signer, StringInfo body,
			  size_t limit, const char *what)
{
	Collected	collected = {body, limit};

	CURL	   *easy = curl_easy_init();
	CURLM	   *multi = curl_multi_init();
	char		errbuf[CURL_ERROR_SIZE] = "";
	long		status = 0;

	PG_TRY();
	{
		CURLcode	result;

		if (easy == NULL || multi == NULL)
			ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
		set_common_options(easy, url, errbuf);
		if (signer)
			headers = s3_sign(easy, signer, headers);
		curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
		curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_cb);
		curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collected);
		result = run_transfer(multi, easy);
		curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
		if (result == CURLE_WRITE_ERROR && body->len > 0)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("could not %s: the answer is longer than %zu bytes", what, limit)));
		if (result != CURLE_OK)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("could not %s: %s", what, errbuf[0] ? errbuf : curl_easy_strerror(result))));
	}
	PG_FINALLY();
	{
		if (easy)
			curl_easy_cleanup(easy);
		if (multi)
			curl_multi_cleanup(multi);
		curl_slist_free_all(headers);
	}
	PG_END_TRY();
	return status;
}

/*
 * Fetches the s3 parameters from the config server (a GET carrying
 * S3_Param_Req), checks that they are an INI text with a section and
 * returns the text.
 */
static char *
fetch_s3_parameters(const char *config_url)
{
	StringInfoData body;
	long		status;
	const char *url = http_url(config_url);

	config_url = shown_url(config_url);
	initStringInfo(&body);
	status = http_get_text(url, add_header(NULL, HDR_S3_PARAM, "true"), NULL, &body,
						   PARAMETERS_MAX, psprintf("fetch the s3 parameters from %s", config_url));
	if (status != 200)
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("config server refused the s3 parameters at %s with status %ld",
						config_url, status)));

	/* An INI text: "[section]" first, then "key = value" lines. */
	{
		char	   *save = NULL;
		bool		section = false;
		char	   *copy = pstrdup(body.data);

		for (char *line = strtok_r(copy, "\n", &save); line != NULL;
			 line = strtok_r(NULL, "\n", &save))
		{
			while (*line == ' ' || *line == '\t' || *line == '\r')
				line++;
			if (*line == '\0' || *line == '#' || *line == ';')
				continue;
			if (*line == '[' && strchr(line, ']') != NULL)
				section = true;
			else if (!section || strchr(line, '=') == NULL)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("the s3 parameters from %s are not an INI text", config_url)));
		}
		if (!section)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("the s3 parameters from %s have no section", config_url)));
		pfree(copy);
	}
	return body.data;
}

/*
 * The value of `key` in section [section] of an INI text, trimmed, or NULL.
 * Sets *found_section when the section exists.
 */
static char *
ini_value(const char *ini, const char *section, const char *key, bool *found_section)
{
	char	   *copy = pstrdup(ini);
	char	   *save = NULL;
	bool		in = false;
	char	   *result = NULL;

	for (char *line = strtok_r(copy, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save))
	{
		char	   *end;
		char	   *eq;

		while (*line == ' ' || *line == '\t')
			line++;
		end = line + strlen(line);
		while (end > line && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
			*--end = '\0';
		if (*line == '[')
		{
			char	   *close = strchr(line, ']');

			in = close != NULL && close - line - 1 == (ptrdiff_t) strlen(section) &&
				strncmp(line + 1, section, close - line - 1) == 0;
			if (in && found_section)
				*found_section = true;
			continue;
		}
		if (!in || (eq = strchr(line, '=')) == NULL)
			continue;
		end = eq;
		while (end > line && (end[-1] == ' ' || end[-1] == '\t'))
			end--;
		if (end - line == (ptrdiff_t) strlen(key) && strncmp(line, key, end - line) == 0)
		{
			char	   *v = eq + 1;

			while (*v == ' ' || *v == '\t')
				v++;
			result = pstrdup(v);
		}
	}
	pfree(copy);
	return result;
}

/*
 * The decoded text of the first <tag>...</tag> at or after `xml`, or NULL;
 * *next is set behind it. The five named entities and numeric character
 * references are decoded.
 */
static char *
xml_text(const char *xml, const char *tag, const char **next)
{
	char	   *open = psprintf("<%s>", tag);
	char	   *close = psprintf("</%s>", tag);
	const char *b = strstr(xml, open);
	const char *e;
	StringInfoData out;

	if (b == NULL)
		return NULL;
	b += strlen(open);
	e = strstr(b, close);
	if (e == NULL)
		return NULL;
	if (next)
		*next = e + strlen(close);
	initStringInfo(&out);
	for (const char *p = b; p < e; p++)
	{
		static const char *const names[][2] = {
			{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
		bool		done = false;

		if (*p != '&')
		{
			appendStringInfoChar(&out, *p);
			continue;
		}
		for (int i = 0; i < 5 && !done; i++)
			if (strncmp(p, names[i][0], strlen(names[i][0])) == 0)
			{
				appendStringInfoString(&out, names[i][1]);
				p += strlen(names[i][0]) - 1;
				done = true;
			}
		if (!done && p[1] == '#')
		{
			bool		hex = p[2] == 'x';
			char	   *end;
			long		c = strtol(p + (hex ? 3 : 2), &end, hex ? 16 : 10);

			/* Only characters of one byte: keys of these tests are ASCII. */
			if (*end == ';' && end < e && c > 0 && c < 128)
			{
				appendStringInfoChar(&out, (char) c);
				p = end;
				done = true;
			}
		}
		if (!done)
			appendStringInfoChar(&out, '&');
	}
	return out.data;
}

/* S3's URI encoding: unreserved characters kept, '/' kept when keep_slash. */
static char *
s3_uri_encode(const char *s, bool keep_slash)
{
	StringInfoData out;

	initStringInfo(&out);
	for (const unsigned char *p = (const unsigned char *) s; *p; p++)
	{
		if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
			*p == '-' || *p == '_' || *p == '.' || *p == '~' || (*p == '/' && keep_slash))
			appendStringInfoChar(&out, (char) *p);
		else
			appendStringInfo(&out, "%%%02X", *p);
	}
	return out.data;
}

/*
 * A piece of an s3 URL decoded once: every %XX becomes its byte; a % not
 * followed by two hexadecimal digits stays as it is.
 */
static char *
s3_uri_decode(const char *s)
{
	StringInfoData out;

	initStringInfo(&out);
	for (const char *p = s; *p; p++)
	{
		if (p[0] == '%' && isxdigit((unsigned char) p[1]) && isxdigit((unsigned char) p[2]))
		{
			char		hex[3] = {p[1], p[2], '\0'};

			appendStringInfoChar(&out, (char) strtol(hex, NULL, 16));
			p += 2;
		}
		else
			appendStringInfoChar(&out, *p);
	}
	return out.data;
}

/* The keys below `prefix` in `bucket`, by ListObjectsV2, page by page. */
static List *
s3_list(const S3Access *a, const char *location, const char *bucket, const char *prefix)
{
	List	   *keys = NIL;
	char	   *token = NULL;

	for (;;)
	{
		StringInfoData body;
		long		status;
		const char *p;
		char	   *key;
		char	   *truncated;
		/* Query parameters in their signed (sorted, encoded) form. */
		char	   *url = psprintf("%s/%s?%s%s%slist-type=2&prefix=%s", a->base, s3_uri_encode(bucket, false),
								   token ? "continuation-token=" : "", token ? s3_uri_encode(token, false) : "",
								   token ? "&" : "", s3_uri_encode(prefix, false));

		initStringInfo(&body);
		status = http_get_text(url, NULL, a, &body, LISTING_MAX, psprintf("list %s", location));
		if (status != 200)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("s3 endpoint refused ListObjectsV2 of %s with status %ld: %s",
							location, status, s3_error_code(body.data))));
		p = body.data;
		while ((p = strstr(p, "<Contents>")) != NULL && (key = xml_text(p, "Key", &p)) != NULL)
		{
			/* An endpoint that ignores the prefix still loads nothing else. */
			if (strncmp(key, prefix, strlen(prefix)) == 0)
				keys = lappend(keys, key);
		}
		truncated = xml_text(body.data, "IsTruncated", NULL);
		if (truncated == NULL || strcmp(truncated, "true") != 0)
			break;
		token = xml_text(body.data, "NextContinuationToken", NULL);
		if (token == NULL || token[0] == '\0')
			ereport(ERROR,
					(errcode(ERRCODE_PROTOCOL_VIOLATION),
					 errmsg("s3 endpoint answered a truncated listing of %s without a continuation token",
							location)));
	}
	return keys;
}

static int
cmp_names(const ListCell *a, const ListCell *b)
{
	return strcmp(lfirst(a), lfirst(b));
}

/* Files below `dir` (relative names), recursively. */
static void
list_files(const char *root, const char *rel, List **out)
{
	char	   *path = rel[0] ? psprintf("%s/%s", root, rel) : pstrdup(root);
	DIR		   *d = AllocateDir(path);
	struct dirent *de;

	while ((de = ReadDir(d, path)) != NULL)
	{
		char	   *name;
		struct stat st;

		if (de->d_name[0] == '.')
			continue;
		name = rel[0] ? psprintf("%s/%s", rel, de->d_name) : pstrdup(de->d_name);
		if (stat(psprintf("%s/%s", root, name), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode))
			list_files(root, name, out);
		else if (S_ISREG(st.st_mode))
			*out = lappend(*out, name);
	}
	FreeDir(d);
}

/*
 * The endpoint and credentials of an s3 location: those of section
 * `section=` (default "default") of the parameters at its config server.
 */
static S3Access *
s3_access(const char *location, const char *endpoint, const char *config)
{
	S3Access   *a = palloc0(sizeof(S3Access));
	char	   *section = location_param(location, "section");
	char	   *ini;
	char	   *encryption;
	char	   *verifycert;
	char	   *threadnum;
	char	   *region;
	bool		found = false;

	if (config == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("s3 location \"%s\" names no config_server for its credentials", endpoint)));
	if (section == NULL || section[0] == '\0')
		section = "default";
	ini = fetch_s3_parameters(config);
	a->accessid = ini_value(ini, section, "accessid", &found);
	a->secret = ini_value(ini, section, "secret", NULL);
	a->token = ini_value(ini, section, "token", NULL);
	encryption = ini_value(ini, section, "encryption", NULL);
	verifycert = ini_value(ini, section, "verifycert", NULL);
	threadnum = ini_value(ini, section, "threadnum", NULL);
	/* The region signs the requests: the location's region=, else us-east-1. */
	region = location_param(location, "region");
	a->sigv4 = psprintf("aws:amz:%s:s3", region && region[0] ? region : "us-east-1");
	a->verifycert = !(verifycert && pg_strcasecmp(verifycert, "false") == 0);
	a->connections = threadnum ? atoi(threadnum) : 0;
	if (a->connections < 1 || a->connections > EXT_S3_MAX_CONNECTIONS)
		a->connections = EXT_S3_CONNECTIONS;
	if (!found)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("the s3 parameters from %s have no section \"%s\"", config, section)));
	if (a->accessid == NULL || a->secret == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("section \"%s\" of the s3 parameters from %s has no accessid or secret",
						section, config)));
	/* Unless the section turns it off, the endpoint is spoken to over TLS. */
	a->base = psprintf("%s://%s",
					   encryption && pg_strcasecmp(encryption, "false") == 0 ? "http" : "https", endpoint);
	pfree(ini);
	return a;
}

/*
 * Starts the transfer of stream `s` from `url` on the set's multi handle;
 * `sign` names the S3 credentials that sign it (the answer's body is then
 * the data), NULL for a qvfdist block stream. The caller may add request
 * headers to the returned stream's `headers` before add_http_stream.
 */
static HttpStream *
start_http_stream(ExtTransferSet *set, ExtStream *s, const char *url, const S3Access *sign)
{
	HttpStream *h = palloc0(sizeof(HttpStream));

	h->s = s;
	h->set = set;
	h->raw = sign != NULL;
	initStringInfo(&h->ftext);
	initStringInfo(&h->errbody);
	s->impl = h;
	h->easy = curl_easy_init();
	if (h->easy == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	set_common_options(h->easy, url, h->errbuf);
	if (sign)
		h->headers = s3_sign(h->easy, sign, NULL);
	curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, read_write_cb);
	curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, h);
	curl_easy_setopt(h->easy, CURLOPT_PRIVATE, (char *) h);
	return h;
}

/* Adds a started stream's transfer, with its headers, to the multi handle. */
static void
add_http_stream(ExtTransferSet *set, HttpStream *h)
{
	CURLMcode	mc;

	curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, h->headers);
	mc = curl_multi_add_handle(set->multi, h->easy);
	if (mc != CURLM_OK)
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("%s transfers failed: %s", h->raw ? "s3" : "qvfdist", curl_multi_strerror(mc))));
}

/* One stream per object: its GetObject, added to the multi handle by the pool. */
static ExtStream *
s3_object_stream(ExtTransferSet *set, int i, const S3Access *a, const char *endpoint,
				 const char *bucket, const char *key)
{
	ExtStream  *s = new_stream(i, psprintf("s3://%s/%s/%s", endpoint, bucket, key));
	char	   *url = psprintf("%s/%s/%s", a->base, s3_uri_encode(bucket, false), s3_uri_encode(key, true));

	start_http_stream(set, s, url, a);
	return s;
}

/* A set of one stream per file, each opened now. */
static ExtTransferSet *
file_set(List *files)
{
	ExtTransferSet *set = new_set(list_length(files), true);
	ListCell   *lc;
	int			i = 0;

	foreach(lc, files)
	{
		char	   *file = lfirst(lc);
		ExtStream  *s = new_stream(i, file);
		FileStream *f = palloc0(sizeof(FileStream));

		f->fd = OpenTransientFile(file, O_RDONLY | PG_BINARY);
		if (f->fd < 0)
			ereport(ERROR,
					(errcode_for_file_access(),
					 errmsg("could not open \"%s\": %m", file)));
		s->impl = f;
		set->streams[i++] = s;
	}
	return set;
}

/*
 * s3://endpoint/bucket/prefix [section=NAME] [config_server=URL]: with
 * qvhost.s3_root set, the objects are the files of directory
 * <qvhost.s3_root>/<bucket> whose names start with prefix; otherwise they
 * are listed and fetched from the endpoint with the credentials of the
 * section's parameters.
 */
static ExtTransferSet *
open_s3(const ExtTableOptions *opts)
{
	List	   *files = NIL;
	List	   *objects = NIL;	/* over HTTP: (access, endpoint, bucket, key) */
	ListCell   *lc;
	ExtTransferSet *set;
	int			i = 0;
	bool		local = qvext_s3_root != NULL && qvext_s3_root[0] != '\0';

	ensure_curl();
	foreach(lc, opts->locations)
	{
		const char *loc = lfirst(lc);
		const char *url_end = strchr(loc, ' ');
		char	   *url = url_end ? pnstrdup(loc, url_end - loc) : pstrdup(loc);
		char	   *config = location_param(loc, "config_server");
		char	   *path = strchr(url + 5, '/');
		char	   *bucket;
		char	   *prefix;
		char	   *slash;
		char	   *dir;
		List	   *names = NIL;

		if (strncmp(url, "s3://", 5) != 0 || path == NULL || path[1] == '\0')
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("invalid s3 location \"%s\": s3://endpoint/bucket/prefix expected", url)));
		bucket = pstrdup(path + 1);
		slash = strchr(bucket, '/');
		prefix = s3_uri_decode(slash ? slash + 1 : "");
		if (slash)
			*slash = '\0';
		bucket = s3_uri_decode(bucket);
		if (bucket[0] == '\0' || strcmp(bucket, "..") == 0 || strcmp(bucket, ".") == 0 ||
			strstr(prefix, "..") != NULL)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("invalid s3 location \"%s\"", url)));
		if (!local)
		{
			char	   *endpoint = pnstrdup(url + 5, path - (url + 5));
			S3Access   *a = s3_access(loc, endpoint, config);
			ListCell   *kc;

			foreach(kc, s3_list(a, url, bucket, prefix))
				objects = lappend(objects, list_make4(a, endpoint, bucket, lfirst(kc)));
			continue;
		}
		if (config != NULL)
			(void) fetch_s3_parameters(config);
		dir = psprintf("%s/%s", qvext_s3_root, bucket);
		list_files(dir, "", &names);
		list_sort(names, cmp_names);
		{
			ListCell   *nc;

			foreach(nc, names)
			{
				char	   *n = lfirst(nc);

				if (strncmp(n, prefix, strlen(prefix)) == 0)
					files = lappend(files, psprintf("%s/%s", dir, n));
			}
		}
	}

	if (!local)
	{
		set = new_set(list_length(objects), false);
		set->multi = curl_multi_init();
		if (set->multi == NULL)
			ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
		set->limit = EXT_S3_CONNECTIONS;
		foreach(lc, objects)
		{
			List	   *o = lfirst(lc);
			S3Access   *a = linitial(o);

			set->streams[i] = s3_object_stream(set, i, a, lsecond(o), lthird(o), lfourth(o));
			set->limit = a->connections;
			i++;
		}
		start_pending(set);
		return set;
	}
	return file_set(files);
}

/*
 * file://host/path locations: every location is a file of this host, read
 * by a segment of its own, as the segment on that host reads it.
 */
static ExtTransferSet *
open_files(const ExtTableOptions *opts)
{
	List	   *files = NIL;
	ListCell   *lc;

	foreach(lc, opts->locations)
	{
		const char *loc = lfirst(lc);
		const char *path = strchr(loc + 7, '/');

		if (strncmp(loc, "file://", 7) != 0 || path == NULL || path[1] == '\0')
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("invalid file location \"%s\": file://host/path expected", loc)));
		files = lappend(files, pstrdup(path));
	}
	return file_set(files);
}

ExtTransferSet *
ext_transfer_open_read(const ExtTableOptions *opts, int nsegments, const char *relname)
{
	ExtTransferSet *set;
	char	   *xid,
			   *cid,
			   *sn;
	int			nloc = list_length(opts->locations);

	if (opts->command != NULL)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("EXECUTE external tables are not supported by this server")));
	if (nloc > 0 && strncmp(linitial(opts->locations), "s3://", 5) == 0)
		return open_s3(opts);
	if (nloc > 0 && strncmp(linitial(opts->locations), "file://", 7) == 0)
		return open_files(opts);

	ensure_curl();
	ext_statement_ids(&xid, &cid, &sn);
	set = new_set(nsegments, false);
	set->multi = curl_multi_init();
	if (set->multi == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	for (int i = 0; i < nsegments; i++)
	{
		/* Segments take the locations in turn, as on a cluster. */
		const char *loc = list_nth(opts->locations, i % nloc);
		ExtStream  *s = new_stream(i, shown_url(loc));
		HttpStream *h;

		set->streams[i] = s;
		h = start_http_stream(set, s, http_url(loc), NULL);
		h->headers = add_header(h->headers, HDR_PROTO, "1");
		h->headers = add_header(h->headers, HDR_XID, xid);
		h->headers = add_header(h->headers, HDR_CID, cid);
		h->headers = add_header(h->headers, HDR_SN, sn);
		h->headers = add_header(h->headers, HDR_SEGMENT_ID, psprintf("%d", i));
		h->headers = add_header(h->headers, HDR_SEGMENT_COUNT, psprintf("%d", nsegments));
		h->headers = add_header(h->headers, "X-QV-DATABASE", get_database_name(MyDatabaseId));
		h->headers = add_header(h->headers, "X-QV-TABLE", relname);
	}
	start_pending(set);
	return set;
}

int
ext_transfer_count(ExtTransferSet *set)
{
	return set->n;
}

ExtStream *
ext_transfer_stream(ExtTransferSet *set, int i)
{
	return set->streams[i];
}

/* ---- writable tables ---- */

typedef struct WriterSegment
{
	CURL	   *easy;
	int64		seq;
	char		errbuf[CURL_ERROR_SIZE];
} WriterSegment;

struct ExtWriter
{
	char	   *url;
	char	   *source;
	int			n;
	char	   *xid,
			   *cid,
			   *sn;
	CURLM	   *multi;
	WriterSegment *segs;
	StringInfoData answer;
	Collected	collected;		/* the answer, as collect_cb fills it */
	MemoryContextCallback cb;
	bool		closed;
};

void
ext_writer_close(ExtWriter *w)
{
	if (w->closed)
		return;
	w->closed = true;
	for (int i = 0; i < w->n; i++)
		if (w->segs[i].easy)
		{
			curl_easy_cleanup(w->segs[i].easy);
			w->segs[i].easy = NULL;
		}
	if (w->multi)
		curl_multi_cleanup(w->multi);
	w->multi = NULL;
}

static void
writer_reset_cb(void *arg)
{
	ext_writer_close((ExtWriter *) arg);
}

ExtWriter *
ext_writer_open(const ExtTableOptions *opts, int nsegments)
{
	ExtWriter  *w = palloc0(sizeof(ExtWriter));
	const char *loc;

	if (list_length(opts->locations) != 1)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("a writable external table needs exactly one location")));
	loc = linitial(opts->locations);
	ensure_curl();
	w->url = http_url(loc);
	w->source = shown_url(loc);
	w->n = nsegments;
	w->segs = palloc0(sizeof(WriterSegment) * nsegments);
	initStringInfo(&w->answer);
	ext_statement_ids(&w->xid, &w->cid, &w->sn);
	/* A writing statement has a transaction id of its own. */
	w->xid = psprintf("%u", GetTopTransactionId());
	w->multi = curl_multi_init();
	if (w->multi == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	w->cb.func = writer_reset_cb;
	w->cb.arg = w;
	MemoryContextRegisterResetCallback(CurrentMemoryContext, &w->cb);
	return w;
}

void
ext_writer_post(ExtWriter *w, int segindex, const char *body, int len, bool done)
{
	WriterSegment *seg = &w->segs[segindex];
	struct curl_slist *headers = NULL;
	CURLcode	result = CURLE_OK;
	long		status = 0;

	if (seg->easy == NULL)
	{
		/* One handle per segment: its connection is kept between posts. */
		seg->easy = curl_easy_init();
		if (seg->easy == NULL)
			ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
		set_common_options(seg->easy, w->url, seg->errbuf);
		curl_easy_setopt(seg->easy, CURLOPT_WRITEFUNCTION, collect_cb);
	}
	resetStringInfo(&w->answer);
	seg->errbuf[0] = '\0';
	w->collected.buf = &w->answer;
	w->collected.limit = PARAMETERS_MAX;
	curl_easy_setopt(seg->easy, CURLOPT_WRITEDATA, &w->collected);
	curl_easy_setopt(seg->easy, CURLOPT_POST, 1L);
	curl_easy_setopt(seg->easy, CURLOPT_POSTFIELDS, body ? body : "");
	curl_easy_setopt(seg->easy, CURLOPT_POSTFIELDSIZE, (long) len);

	PG_TRY();
	{
		headers = add_header(headers, HDR_PROTO, "0");
		headers = add_header(headers, HDR_XID, w->xid);
		headers = add_header(headers, HDR_CID, w->cid);
		headers = add_header(headers, HDR_SN, w->sn);
		headers = add_header(headers, HDR_SEGMENT_ID, psprintf("%d", segindex));
		headers = add_header(headers, HDR_SEGMENT_COUNT, psprintf("%d", w->n));
		if (done)
			headers = add_header(headers, HDR_DONE, "1");
		else
			headers = add_header(headers, HDR_SEQ, psprintf(INT64_FORMAT, ++seg->seq));
		headers = add_header(headers, "Content-Type", "text/plain");
		/* No 100-continue round trip before each body. */
		headers = curl_slist_append(headers, "Expect:");
		curl_easy_setopt(seg->easy, CURLOPT_HTTPHEADER, headers);

		result = run_transfer(w->multi, seg->easy);
		curl_easy_getinfo(seg->easy, CURLINFO_RESPONSE_CODE, &status);
		if (result != CURLE_OK)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("could not post to %s: %s", w->source,
							seg->errbuf[0] ? seg->errbuf : curl_easy_strerror(result))));
		if (status != 200)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("qvfdist server refused a post to %s with status %ld: %s", w->source,
							status, w->answer.data)));
	}
	PG_FINALLY();
	{
		if (seg->easy)
			curl_easy_setopt(seg->easy, CURLOPT_HTTPHEADER, NULL);
		curl_slist_free_all(headers);
	}
	PG_END_TRY();
}
