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

#include "avro_container.h"
#include "avro_json.h"
#include "avro_owned.h"
#include "avro_read.h"
#include "qv_pg_export.h"

/* ---- object containers (magic 0x4156) ---- */

static void
destroy_reader_avro_file(void *reader)
{
	qvfmt_container_close(reader);
}

static int
create_reader_avro_file(const avro_params *params, const char *payload, int len, void **out)
{
	qvfmt_container *c;

	if (qvfmt_container_open(payload, len, &c) != 0)
		return ERRCODE_INVALID_PARAMETER_VALUE;
	*out = c;
	return 0;
}

/*
 * Empties the library's error text, so that a failure it does not explain
 * shows no stale reason; a text already empty is left (formatting even an
 * empty one costs as much as a small record's read).
 */
static inline void
clear_avro_error(void)
{
	if (avro_strerror()[0] != '\0')
		avro_set_error("%s", "");
}

static int
read_avro_file(void *reader, avro_value_t *value)
{
	clear_avro_error();
	switch (qvfmt_container_next(reader, value))
	{
		case 0:
			return 0;
		case QVFMT_CONTAINER_END:
			return ENOSPC;
		case QVFMT_CONTAINER_LOST:
			return QVFMT_AVRO_RECORD_LOST;
		case QVFMT_CONTAINER_DAMAGED:
			return QVFMT_AVRO_DAMAGED;
		default:
			return EIO;
	}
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
	clear_avro_error();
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
	p.json = (qvfmt_avro_json_opts) {.base64 = p.bytes_to_base64};
	for (int i = 0; i < ctx->noptions; i++)
		if (strncmp(ctx->options[i].name, QVFMT_JSON_PATH_OPTION, strlen(QVFMT_JSON_PATH_OPTION)) == 0)
			qvfmt_avro_json_add_path(&p.json, ctx->options[i].value);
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
		qvfmt_avro_json_free(&st->params.json);
		pfree(st);
		ereport(ERROR, (errcode(code), errmsg("Failed to create avro reader: %s", reason)));
	}
	/* The reader's schemas live as long as it does, and the state with it. */
	qvfmt_avro_json_keep_names(&st->params.json);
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
	qvfmt_avro_json_free(&st->params.json);
	pfree(st);
}

static void
read_error(format_avro_state *st, int rc)
{
	char	   *reason = pstrdup(avro_strerror());

	destroy_avro_state(st);
	/* Records that cannot even be counted fail the load, not one row. */
	ereport(ERROR, (errcode(rc == QVFMT_AVRO_DAMAGED ? ERRCODE_DATA_CORRUPTED : ERRCODE_INVALID_PARAMETER_VALUE),
					errmsg("accessor->read(): %s", reason)));
}

int
unpack_avro(format_avro_state *st, volatile bool *kept)
{
	avro_value_t value;
	int			rc = st->accessor->read(st->reader, &value);
	volatile bool ok = false;
	Datum		text = (Datum) 0;

	*kept = false;
	if (rc == ENOSPC)
	{
		destroy_avro_state(st);
		return 1;
	}
	if (rc == QVFMT_AVRO_RECORD_LOST)
	{
		/* One record is lost; the reader reads on after it. */
		*kept = true;
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("accessor->read(): %s", avro_strerror())));
	}
	if (rc != 0)
		read_error(st, rc);
	PG_TRY();
	{
		ok = qvfmt_avro_value_to_text(&value, &st->params.json, &text);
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
	{
		/* The record was read whole: only it is lost. */
		*kept = true;
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("accessor->read(): %s", avro_strerror())));
	}
	st->values[0] = text;
	st->nulls[0] = false;
	return 0;
}

void
consume_avro(const char *payload, int len, formatter_context *ctx, uint16 magic)
{
	format_avro_state *st = new_format_avro_state(ctx, magic, payload, len);
	volatile bool kept = false;

	/* unpack_avro closes the reader itself when it fails or finds nothing. */
	PG_TRY();
	{
		if (unpack_avro(st, &kept) == 0)
			destroy_avro_state(st);
	}
	PG_CATCH();
	{
		if (kept)
			destroy_avro_state(st);
		PG_RE_THROW();
	}
	PG_END_TRY();
}

/* ---- avro_import ---- */

/* The per-scan record: the reader of the current frame, while one is open. */
typedef struct avro_scan
{
	formatter_context ctx;
	format_avro_state *open;
	uint32		frame_len;
	int			frame_off;		/* the open frame's header in the buffer */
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

QV_FUNCTION_INFO_V1(avro_import);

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
		/*
		 * While a reader is open the buffer stays as it is (no need-more
		 * answer is given), and the read position may have moved past some
		 * bytes of the frame, one for each record rejected so far.
		 */
		char	   *header = b->data + (scan->open ? scan->frame_off : b->cursor);
		volatile int rc = 0;
		volatile bool kept = false;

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
			scan->frame_off = b->cursor;
		}

		qvfmt_reset_row(1, scan->ctx.values, scan->ctx.nulls);
		old = MemoryContextSwitchTo(fd->perrow_ctx);
		PG_TRY();
		{
			rc = unpack_avro(scan->open, &kept);
		}
		PG_CATCH();
		{
			int			end = scan->frame_off + QVFMT_FRAME_HEADER + (int) scan->frame_len;

			MemoryContextSwitchTo(old);
			if (kept && b->cursor + 1 < end)
			{
				/*
				 * One record is rejected and reading goes on with the next:
				 * each rejected record moves the read position one byte into
				 * the frame, which leaves the rest for the records after it.
				 */
				fd->badrow_len = 1;
				fd->badrow_data = header;
				PG_RE_THROW();
			}
			/* Otherwise the frame's rest goes with the error. */
			if (kept)
				destroy_avro_state(scan->open);
			scan->open = NULL;
			fd->badrow_len = end - b->cursor;
			fd->badrow_data = header;
			PG_RE_THROW();
		}
		PG_END_TRY();
		if (rc == 0)
			return qvfmt_form_row(fd, scan->ctx.values, scan->ctx.nulls, old);
		MemoryContextSwitchTo(old);
		scan->open = NULL;
		b->cursor = scan->frame_off + QVFMT_FRAME_HEADER + scan->frame_len;
	}
}
