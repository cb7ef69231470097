/*
 * avro_import (avro_in) and the Avro readers: containers and raw datums.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/pg_type.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

#include "avro_owned.h"
#include "avro_read.h"

/* ---- base64 rendering of bytes values ---- */

static int	(*old_get_bytes_ptr) (const avro_value_iface_t *iface, const void *self,
								  const void **buf, size_t *size);

static int
get_bytes_as_base64(const avro_value_iface_t *iface, const void *self, const void **buf, size_t *size)
{
	const void *raw;
	size_t		rawlen;
	char	   *enc;
	int			rc = old_get_bytes_ptr(iface, self, &raw, &rawlen);

	if (rc != 0)
		return rc;
	if (rawlen > (size_t) (MaxAllocSize / 4 * 3 - 3))
	{
		avro_set_error("bytes value of %zu bytes is too long for base64", rawlen);
		return ENOMEM;
	}
	enc = palloc(base64_enc_len((int) rawlen) + 1);
	rawlen = base64_encode(raw, (int) rawlen, enc);
	enc[rawlen] = '\0';
	if (buf)
		*buf = enc;
	if (size)
		*size = rawlen;
	return 0;
}

static void
set_avro_get_bytes_hook_base64(void)
{
	avro_value_iface_t *cls = avro_generic_bytes_class();

	Assert(old_get_bytes_ptr == NULL);
	old_get_bytes_ptr = cls->get_bytes;
	cls->get_bytes = get_bytes_as_base64;
}

static void
reset_avro_get_bytes_hook_base64(void)
{
	if (old_get_bytes_ptr != NULL)
	{
		avro_generic_bytes_class()->get_bytes = old_get_bytes_ptr;
		old_get_bytes_ptr = NULL;
	}
}

bool
qvfmt_avro_value_to_text(avro_value_t *value, bool base64, Datum *out)
{
	char	   *volatile json = NULL;
	volatile int rc = 0;

	/*
	 * The hook acts on the library's one class: it is set only for this
	 * conversion and reset whatever happens, so no other value of the
	 * backend ever renders as base64 by accident.
	 */
	if (base64)
		set_avro_get_bytes_hook_base64();
	PG_TRY();
	{
		{
			char	   *j = NULL;

			rc = avro_value_to_json(value, 1, &j);
			json = j;
		}
	}
	PG_FINALLY();
	{
		if (base64)
			reset_avro_get_bytes_hook_base64();
	}
	PG_END_TRY();
	if (rc != 0)
		return false;
	PG_TRY();
	{
		*out = CStringGetTextDatum(json);
	}
	PG_FINALLY();
	{
		free(json);
	}
	PG_END_TRY();
	return true;
}

/* ---- object containers (magic 0x4156) ---- */

typedef struct file_reader
{
	FILE	   *fp;				/* over the payload in place */
	avro_file_reader_t reader;
	avro_value_iface_t *iface;
	int			pending_rc;		/* the first record, read when opening */
	avro_value_t pending;
	bool		has_pending;
} file_reader;

static int
read_file_value(file_reader *fr, avro_value_t *value)
{
	int			rc;

	if (fr->reader == NULL)
	{
		/* A failed read closed it; nothing reads after one. */
		avro_set_error("the container's reader is closed");
		return EIO;
	}
	avro_set_error("%s", "");
	if (avro_generic_value_new(fr->iface, value) != 0)
		return ENOMEM;
	rc = qvfmt_avro_read_container_datum(&fr->reader, value);
	if (rc == EOF)
		avro_value_decref(value);
	/* The library answers EOF once the last block is read. */
	return rc == EOF ? ENOSPC : rc;
}

static void
destroy_reader_avro_file(void *reader)
{
	file_reader *fr = reader;

	if (fr->has_pending)
		avro_value_decref(&fr->pending);
	if (fr->iface)
		avro_value_iface_decref(fr->iface);
	if (fr->reader)
		avro_file_reader_close(fr->reader);
	if (fr->fp)
		fclose(fr->fp);
	free(fr);
}

static int
create_reader_avro_file(const avro_params *params, const char *payload, int len, void **out)
{
	file_reader *fr = calloc(1, sizeof(*fr));
	avro_schema_t writer_schema;
	int			rc;

	if (fr == NULL)
	{
		avro_set_error("Cannot allocate file reader");
		return ERRCODE_INVALID_PARAMETER_VALUE;
	}
	fr->fp = fmemopen((void *) payload, len, "r");
	if (fr->fp == NULL)
	{
		avro_set_error("Cannot open the payload: %s", strerror(errno));
		destroy_reader_avro_file(fr);
		return ERRCODE_INVALID_PARAMETER_VALUE;
	}
	rc = qvfmt_avro_open_container(fr->fp, "avro payload", &fr->reader);
	if (rc != 0)
	{
		fr->reader = NULL;
		destroy_reader_avro_file(fr);
		return ERRCODE_INVALID_PARAMETER_VALUE;
	}
	/* The reader hands out a reference of its own to the writer schema. */
	writer_schema = avro_file_reader_get_writer_schema(fr->reader);
	fr->iface = avro_generic_class_from_schema(writer_schema);
	avro_schema_decref(writer_schema);
	if (fr->iface == NULL)
	{
		destroy_reader_avro_file(fr);
		return ERRCODE_INVALID_PARAMETER_VALUE;
	}

	/*
	 * A container holds at least one data block: one with only its header
	 * cannot be opened. The first record is read here and handed out by the
	 * first read.
	 */
	rc = read_file_value(fr, &fr->pending);
	if (rc == ENOSPC)
	{
		destroy_reader_avro_file(fr);
		return ERRCODE_INVALID_PARAMETER_VALUE;
	}
	fr->pending_rc = rc;
	fr->has_pending = (rc == 0);
	*out = fr;
	return 0;
}

static int
read_avro_file(void *reader, avro_value_t *value)
{
	file_reader *fr = reader;

	if (fr->has_pending || fr->pending_rc != 0)
	{
		int			rc = fr->pending_rc;

		if (fr->has_pending)
			*value = fr->pending;
		fr->has_pending = false;
		fr->pending_rc = 0;
		return rc;
	}
	return read_file_value(fr, value);
}

const avro_accessor avro_accessor_file = {
	create_reader_avro_file, destroy_reader_avro_file, read_avro_file
};

/* ---- raw datums of a schema file (magic 0x4153) ---- */

typedef struct standalone_schema_reader
{
	avro_schema_t schema;
	avro_value_iface_t *iface;
	avro_reader_t reader;		/* memory reader over the payload */
	int64		len;
	int64		pos;			/* bytes of the datums read so far */
} standalone_schema_reader;

static void
destroy_reader_avro_standalone_schema(void *reader)
{
	standalone_schema_reader *sr = reader;

	if (sr->iface)
		avro_value_iface_decref(sr->iface);
	if (sr->schema)
		avro_schema_decref(sr->schema);
	if (sr->reader)
		avro_reader_free(sr->reader);
	free(sr);
}

/* The schema file: a regular file of bounded size, read whole. */
static int
read_schema_file(const char *path, char **text, size_t *size)
{
	struct stat st;
	int			fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	char	   *buf;
	ssize_t		got = 0;

	if (fd < 0)
	{
		avro_set_error("fopen failed on '%s': %s", path, strerror(errno));
		return -1;
	}
	if (fstat(fd, &st) != 0)
	{
		avro_set_error("fstat failed on '%s': %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode))
	{
		avro_set_error("'%s' is not a regular file", path);
		close(fd);
		return -1;
	}
	if (st.st_size > QVFMT_AVRO_SCHEMA_FILE_MAX)
	{
		avro_set_error("'%s' is larger than %d bytes", path, QVFMT_AVRO_SCHEMA_FILE_MAX);
		close(fd);
		return -1;
	}
	buf = malloc(st.st_size + 1);
	if (buf == NULL)
	{
		avro_set_error("Cannot allocate %lld bytes for '%s'", (long long) st.st_size, path);
		close(fd);
		return -1;
	}
	while (got < st.st_size)
	{
		ssize_t		n = read(fd, buf + got, st.st_size - got);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
		{
			avro_set_error("fread failed on '%s'. expected %d, but got %d. error: %d",
						   path, (int) st.st_size, (int) got, n < 0 ? errno : 0);
			free(buf);
			close(fd);
			return -1;
		}
		got += n;
	}
	close(fd);
	buf[got] = '\0';
	*text = buf;
	*size = got;
	return 0;
}

static int
create_reader_avro_standalone_schema(const avro_params *params, const char *payload, int len, void **out)
{
	int			code = params->ignore_deserialize_error ? ERRCODE_INVALID_PARAMETER_VALUE : ERRCODE_INTERNAL_ERROR;
	standalone_schema_reader *sr;
	char	   *text;
	size_t		size;
	int			rc;

	if (params->schema_json_path == NULL || params->schema_json_path[0] == '\0')
	{
		avro_set_error("'schema_json_path' is empty");
		return code;
	}
	if (read_schema_file(params->schema_json_path, &text, &size) != 0)
		return code;
	sr = calloc(1, sizeof(*sr));
	if (sr == NULL)
	{
		free(text);
		avro_set_error("Cannot allocate datum reader");
		return code;
	}
	rc = qvfmt_avro_parse_schema(text, size, &sr->schema);
	free(text);
	if (rc != 0)
	{
		sr->schema = NULL;
		destroy_reader_avro_standalone_schema(sr);
		return code;
	}
	sr->iface = avro_generic_class_from_schema(sr->schema);
	sr->reader = avro_reader_memory(payload, len);
	if (sr->iface == NULL || sr->reader == NULL)
	{
		destroy_reader_avro_standalone_schema(sr);
		return code;
	}
	sr->len = len;
	*out = sr;
	return 0;
}

static int
read_avro_standalone_schema(void *reader, avro_value_t *value)
{
	standalone_schema_reader *sr = reader;
	size_t		size;
	int			rc;

	if (sr->pos >= sr->len)
		return ENOSPC;
	avro_set_error("%s", "");
	if (avro_generic_value_new(sr->iface, value) != 0)
		return ENOMEM;
	rc = qvfmt_avro_read_datum(sr->reader, value);
	if (rc == 0 && avro_value_sizeof(value, &size) == 0)
		sr->pos += size;
	else if (rc == 0)
		sr->pos = sr->len;
	else
	{
		/* Input left but not enough for a datum: the datum is cut or its lengths are wrong. */
		if (rc == ENOSPC)
			rc = EILSEQ;
	}
	return rc;
}

const avro_accessor avro_accessor_standalone_schema = {
	create_reader_avro_standalone_schema, destroy_reader_avro_standalone_schema,
	read_avro_standalone_schema
};

/* ---- the state of one open reader ---- */

static const char *
option_value(const formatter_context *ctx, const char *name)
{
	for (int i = 0; i < ctx->noptions; i++)
		if (strcmp(ctx->options[i].name, name) == 0)
			return ctx->options[i].value;
	return NULL;
}

static bool
option_is_one(const formatter_context *ctx, const char *name)
{
	const char *v = option_value(ctx, name);

	return v != NULL && strcmp(v, "1") == 0;
}

avro_params
new_params(const formatter_context *ctx)
{
	avro_params p;
	const char *path = option_value(ctx, "schema_json_path");

	p.bytes_to_base64 = option_is_one(ctx, "bytes_to_base64");
	p.ignore_deserialize_error = option_is_one(ctx, "ignore_deserialize_error");
	p.schema_json_path = path ? pstrdup(path) : NULL;
	return p;
}

format_avro_state *
new_format_avro_state(formatter_context *ctx, uint16 magic, const char *payload, int len)
{
	format_avro_state *st = palloc0(sizeof(*st));
	int			code;

	st->params = new_params(ctx);
	st->accessor = magic == QVFMT_MAGIC_AVRO_SCHEMA_FILE ? &avro_accessor_standalone_schema : &avro_accessor_file;
	avro_set_error("%s", "");
	code = st->accessor->create(&st->params, payload, len, &st->reader);
	if (code != 0)
	{
		char	   *reason = pstrdup(avro_strerror());

		if (st->params.schema_json_path)
			pfree(st->params.schema_json_path);
		pfree(st);
		ereport(ERROR, (errcode(code), errmsg("Failed to create avro reader: %s", reason)));
	}
	st->values = ctx->values;
	st->nulls = ctx->nulls;
	return st;
}

void
destroy_avro_state(format_avro_state *st)
{
	st->accessor->destroy(st->reader);
	if (st->params.schema_json_path)
		pfree(st->params.schema_json_path);
	pfree(st);
}

static void
read_error(format_avro_state *st)
{
	char	   *reason = pstrdup(avro_strerror());

	destroy_avro_state(st);
	ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("accessor->read(): %s", reason)));
}

int
unpack_avro(format_avro_state *st)
{
	avro_value_t value;
	int			rc = st->accessor->read(st->reader, &value);
	volatile bool ok = false;
	Datum		text = (Datum) 0;

	if (rc == ENOSPC)
	{
		destroy_avro_state(st);
		return 1;
	}
	if (rc != 0)
		read_error(st);
	PG_TRY();
	{
		ok = qvfmt_avro_value_to_text(&value, st->params.bytes_to_base64, &text);
	}
	PG_CATCH();
	{
		avro_value_decref(&value);
		destroy_avro_state(st);
		PG_RE_THROW();
	}
	PG_END_TRY();
	avro_value_decref(&value);
	if (!ok)
		read_error(st);
	st->values[0] = text;
	st->nulls[0] = false;
	return 0;
}

void
consume_avro(const char *payload, int len, formatter_context *ctx, uint16 magic)
{
	format_avro_state *st = new_format_avro_state(ctx, magic, payload, len);

	/* unpack_avro closes the reader itself when it fails or finds nothing. */
	if (unpack_avro(st) == 0)
		destroy_avro_state(st);
}

/* ---- avro_import ---- */

/* The per-scan record: the reader of the current frame, while one is open. */
typedef struct avro_scan
{
	formatter_context ctx;
	format_avro_state *open;
	uint32		frame_len;
	MemoryContextCallback close_reader;
} avro_scan;

/*
 * A scan that ends with a reader open (LIMIT, a cancel, an error elsewhere)
 * closes it when the scan's memory goes.
 */
static void
close_open_reader(void *arg)
{
	avro_scan  *scan = arg;

	if (scan->open)
		scan->open->accessor->destroy(scan->open->reader);
	scan->open = NULL;
}

static const FrameMessages avro_frame_messages = {
	"Not a valid avro message", "Zero length avro file"
};

PG_FUNCTION_INFO_V1(avro_import);

Datum
avro_import(PG_FUNCTION_ARGS)
{
	FormatterData *fd = qvfmt_formatter_data(fcinfo, "avro_import");
	StringInfo	b = fd->databuf;
	avro_scan  *scan;
	MemoryContext old;

	if (fd->tupdesc->natts != 1 || TupleDescAttr(fd->tupdesc, 0)->atttypid != JSONOID)
		elog(ERROR, "avro_import: only support single json column");
	scan = fd->user_state;
	if (scan == NULL)
	{
		scan = palloc0(sizeof(*scan));
		init_formatter_context(&scan->ctx);
		fcinfo_to_formatter_context(fcinfo, &scan->ctx);
		scan->close_reader.func = close_open_reader;
		scan->close_reader.arg = scan;
		MemoryContextRegisterResetCallback(CurrentMemoryContext, &scan->close_reader);
		fd->user_state = scan;
	}

	for (;;)
	{
		char	   *header = b->data + b->cursor;
		volatile int rc = 0;

		if (scan->open == NULL)
		{
			FrameHeader hdr;
			uint16		magic = QVFMT_MAGIC_AVRO;

			old = CurrentMemoryContext;
			if (b->cursor < b->len && b->len - b->cursor >= QVFMT_FRAME_HEADER)
			{
				qvfmt_read_header(header, &hdr);
				if (hdr.magic == QVFMT_MAGIC_AVRO_SCHEMA_FILE)
					magic = hdr.magic;
			}
			if (qvfmt_check_frame(fd, magic, &avro_frame_messages, old, &hdr) == FRAME_NEED_MORE)
				return qvfmt_need_more(fcinfo, fd, old);
			PG_TRY();
			{
				scan->open = new_format_avro_state(&scan->ctx, magic, header + QVFMT_FRAME_HEADER,
												   hdr.length);
			}
			PG_CATCH();
			{
				fd->badrow_len = hdr.length + QVFMT_FRAME_HEADER;
				fd->badrow_data = header;
				PG_RE_THROW();
			}
			PG_END_TRY();
			scan->frame_len = hdr.length;
		}

		qvfmt_reset_row(1, scan->ctx.values, scan->ctx.nulls);
		old = MemoryContextSwitchTo(fd->perrow_ctx);
		PG_TRY();
		{
			rc = unpack_avro(scan->open);
		}
		PG_CATCH();
		{
			/* unpack_avro closed the reader. */
			scan->open = NULL;
			fd->badrow_len = scan->frame_len + QVFMT_FRAME_HEADER;
			fd->badrow_data = header;
			MemoryContextSwitchTo(old);
			PG_RE_THROW();
		}
		PG_END_TRY();
		if (rc == 0)
			return qvfmt_form_row(fd, scan->ctx.values, scan->ctx.nulls, old);
		MemoryContextSwitchTo(old);
		scan->open = NULL;
		b->cursor += QVFMT_FRAME_HEADER + scan->frame_len;
	}
}
