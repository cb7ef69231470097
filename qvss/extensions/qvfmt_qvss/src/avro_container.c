/*
 * An Avro object container read in place, block by block: see
 * avro_container.h.
 */
#define _GNU_SOURCE				/* memmem */
#include "avro_container.h"

#include <errno.h>
#include <lzma.h>
#include <snappy-c.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "avro_owned.h"

#define SYNC_SIZE 16
/* The largest block a codec may inflate to, as avro-c's own blocks. */
#define MAX_PLAIN ((size_t) 0x3fffffff)

enum codec
{
	CODEC_NULL, CODEC_DEFLATE, CODEC_SNAPPY, CODEC_LZMA
};

struct qvfmt_container
{
	const unsigned char *data;
	int64_t		len;
	unsigned char sync[SYNC_SIZE];
	enum codec	codec;
	avro_schema_t schema;
	avro_value_iface_t *iface;
	int64_t		next;			/* offset of the next block's frame */
	int64_t		block_no;		/* 1-based number of the current block */
	int64_t		block_off;		/* offset and length of the current block's frame */
	int64_t		block_len;
	char	   *plain;			/* a decompressed block (malloc), or NULL */
	avro_reader_t block;		/* over the current block's records, or NULL */
	int64_t		count;			/* records of the current block */
	int64_t		done;			/* of them read or lost */
	int64_t		lost;			/* records of it still to report as lost */
	char		reason[256];	/* why they are lost */
	bool		after_failure;	/* the first of them failed to decode */
};

/* A zig-zag varint at *pos; false when the bytes end first or it is too long. */
static bool
read_long(const unsigned char *p, int64_t len, int64_t *pos, int64_t *out)
{
	uint64_t	v = 0;

	for (int shift = 0; shift < 64 && *pos < len; shift += 7)
	{
		unsigned char b = p[(*pos)++];

		v |= (uint64_t) (b & 0x7f) << shift;
		if (!(b & 0x80))
		{
			*out = (int64_t) ((v >> 1) ^ (~(v & 1) + 1));
			return true;
		}
	}
	return false;
}

/* A length-prefixed byte string at *pos, in place. */
static bool
read_bytes(const unsigned char *p, int64_t len, int64_t *pos, const unsigned char **out, int64_t *n)
{
	if (!read_long(p, len, pos, n) || *n < 0 || *n > len - *pos)
		return false;
	*out = p + *pos;
	*pos += *n;
	return true;
}

static void
drop_block(qvfmt_container *c)
{
	if (c->block)
		avro_reader_free(c->block);
	c->block = NULL;
	free(c->plain);
	c->plain = NULL;
}

void
qvfmt_container_close(qvfmt_container *c)
{
	if (c == NULL)
		return;
	drop_block(c);
	if (c->iface)
		avro_value_iface_decref(c->iface);
	if (c->schema)
		avro_schema_decref(c->schema);
	free(c);
}

static int
read_header(qvfmt_container *c)
{
	const unsigned char *p = c->data;
	int64_t		pos = 4;
	const unsigned char *schema = NULL;
	int64_t		schema_len = 0;

	if (c->len < 4 || memcmp(p, "Obj\x01", 4) != 0)
	{
		avro_set_error("Incorrect Avro container file magic number");
		return EILSEQ;
	}
	for (;;)
	{
		int64_t		n;

		if (!read_long(p, c->len, &pos, &n))
			goto cut;
		if (n == 0)
			break;
		if (n < 0)
		{
			int64_t		size;

			if (n == INT64_MIN || !read_long(p, c->len, &pos, &size))
				goto cut;
			n = -n;
		}
		for (int64_t i = 0; i < n; i++)
		{
			const unsigned char *k,
					   *v;
			int64_t		kl,
						vl;

			if (!read_bytes(p, c->len, &pos, &k, &kl) || !read_bytes(p, c->len, &pos, &v, &vl))
				goto cut;
			if (kl == 11 && memcmp(k, "avro.schema", 11) == 0)
				schema = v, schema_len = vl;
			else if (kl == 10 && memcmp(k, "avro.codec", 10) == 0)
			{
				if (vl == 4 && memcmp(v, "null", 4) == 0)
					c->codec = CODEC_NULL;
				else if (vl == 7 && memcmp(v, "deflate", 7) == 0)
					c->codec = CODEC_DEFLATE;
				else if (vl == 6 && memcmp(v, "snappy", 6) == 0)
					c->codec = CODEC_SNAPPY;
				else if (vl == 4 && memcmp(v, "lzma", 4) == 0)
					c->codec = CODEC_LZMA;
				else
				{
					avro_set_error("Unknown codec %.*s", (int) (vl > 32 ? 32 : vl), (const char *) v);
					return EILSEQ;
				}
			}
		}
	}
	if (c->len - pos < SYNC_SIZE)
		goto cut;
	memcpy(c->sync, p + pos, SYNC_SIZE);
	c->next = pos + SYNC_SIZE;
	if (schema == NULL)
	{
		avro_set_error("the container's header has no avro.schema");
		return EILSEQ;
	}
	if (qvfmt_avro_parse_schema((const char *) schema, (size_t) schema_len, &c->schema) != 0)
	{
		c->schema = NULL;
		return EILSEQ;
	}
	c->iface = avro_generic_class_from_schema(c->schema);
	if (c->iface == NULL)
		return ENOMEM;
	return 0;
cut:
	avro_set_error("the container's header is cut or damaged");
	return EILSEQ;
}

/* Decompresses the block's n bytes at src into c->plain; the size into *out. */
static bool
decompress(qvfmt_container *c, const unsigned char *src, int64_t n, size_t *out)
{
	switch (c->codec)
	{
		case CODEC_NULL:
			*out = (size_t) n;
			return true;
		case CODEC_SNAPPY:
			{
				size_t		size;
				uint32_t	crc;

				if (n < 4 || snappy_uncompressed_length((const char *) src, (size_t) n - 4, &size) != SNAPPY_OK ||
					size > MAX_PLAIN || (c->plain = malloc(size ? size : 1)) == NULL ||
					snappy_uncompress((const char *) src, (size_t) n - 4, c->plain, &size) != SNAPPY_OK)
				{
					snprintf(c->reason, sizeof(c->reason), "its snappy data cannot be decompressed");
					return false;
				}
				crc = ((uint32_t) src[n - 4] << 24) | ((uint32_t) src[n - 3] << 16) |
					((uint32_t) src[n - 2] << 8) | (uint32_t) src[n - 1];
				if (crc32(0, (const Bytef *) c->plain, (uInt) size) != crc)
				{
					snprintf(c->reason, sizeof(c->reason), "its snappy data fails its CRC-32");
					return false;
				}
				*out = size;
				return true;
			}
		case CODEC_DEFLATE:
		case CODEC_LZMA:
			{
				size_t		cap = (size_t) n * 4 + 1024;

				for (;;)
				{
					bool		room = false;
					bool		ok = false;

					if (cap > MAX_PLAIN)
						cap = MAX_PLAIN;
					free(c->plain);
					if ((c->plain = malloc(cap)) == NULL)
						break;
					if (c->codec == CODEC_DEFLATE)
					{
						z_stream	zs;
						int			rc;

						memset(&zs, 0, sizeof(zs));
						if (inflateInit2(&zs, -15) != Z_OK)
							break;
						zs.next_in = (Bytef *) src;
						zs.avail_in = (uInt) n;
						zs.next_out = (Bytef *) c->plain;
						zs.avail_out = (uInt) cap;
						rc = inflate(&zs, Z_FINISH);
						ok = rc == Z_STREAM_END;
						room = rc == Z_BUF_ERROR && zs.avail_out == 0;
						*out = zs.total_out;
						inflateEnd(&zs);
					}
					else
					{
						lzma_options_lzma opt;
						lzma_filter filters[2];
						size_t		in_pos = 0,
									out_pos = 0;
						lzma_ret	rc;

						if (lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT))
							break;
						filters[0].id = LZMA_FILTER_LZMA2;
						filters[0].options = &opt;
						filters[1].id = LZMA_VLI_UNKNOWN;
						filters[1].options = NULL;
						rc = lzma_raw_buffer_decode(filters, NULL, src, &in_pos, (size_t) n, (uint8_t *) c->plain,
													&out_pos, cap);
						ok = rc == LZMA_OK;
						room = rc == LZMA_BUF_ERROR && out_pos == cap;
						*out = out_pos;
					}
					if (ok)
						return true;
					if (!room || cap == MAX_PLAIN)
						break;
					cap *= 2;
				}
				snprintf(c->reason, sizeof(c->reason), "its %s data cannot be decompressed",
						 c->codec == CODEC_DEFLATE ? "deflate" : "lzma");
				return false;
			}
	}
	return false;
}

/* The next occurrence of the sync marker at or after `from`, or -1. */
static int64_t
find_sync(const qvfmt_container *c, int64_t from)
{
	const unsigned char *at;

	if (from >= c->len)
		return -1;
	at = memmem(c->data + from, (size_t) (c->len - from), c->sync, SYNC_SIZE);
	return at ? at - c->data : -1;
}

/*
 * Whether the records of the block just opened take exactly its stated
 * size, skipped by the writer schema; when not (bytes are left after the
 * last one, or one runs past the end), the reason is set. A record that
 * fails to decode otherwise is left to the read, which loses the rest of
 * the block from there. The block reader is set back to the start. A block
 * that states more records than bytes could only hold empty records, and is
 * left to the read as well.
 */
static bool
records_fill_block(qvfmt_container *c, const char *buf, int64_t len)
{
	int			rc = 0;
	bool		fill = true;

	if (c->count > len)
		return true;
	for (int64_t i = 0; i < c->count && rc == 0; i++)
		rc = avro_skip_data(c->block, c->schema);
	if (rc == ENOSPC)
	{
		fill = false;
		snprintf(c->reason, sizeof(c->reason), "its records run past its stated size of %lld bytes", (long long) len);
	}
	else if (rc == 0)
	{
		char		left;

		if (avro_read(c->block, &left, 1) == 0)
		{
			fill = false;
			snprintf(c->reason, sizeof(c->reason), "its records end before its stated size of %lld bytes",
					 (long long) len);
		}
	}
	avro_reader_memory_set_source(c->block, buf, len);
	return fill;
}

/*
 * Moves to the next block. 0: a block to read (or one whose records are
 * lost); QVFMT_CONTAINER_END; QVFMT_CONTAINER_DAMAGED.
 */
static int
next_block(qvfmt_container *c)
{
	int64_t		pos = c->next,
				count,
				size;
	bool		framed;

	drop_block(c);
	c->count = c->done = c->lost = 0;
	c->after_failure = false;
	if (c->next >= c->len)
		return QVFMT_CONTAINER_END;
	c->block_no++;
	c->block_off = pos;
	framed = read_long(c->data, c->len, &pos, &count) && count >= 0 &&
		read_long(c->data, c->len, &pos, &size) && size >= 0 && size <= c->len - pos - SYNC_SIZE &&
		memcmp(c->data + pos + size, c->sync, SYNC_SIZE) == 0;
	if (!framed)
	{
		/* The block's frame is damaged: on at the next sync marker. */
		int64_t		sync = find_sync(c, c->block_off);
		int64_t		cpos = c->block_off;

		c->next = sync < 0 ? c->len : sync + SYNC_SIZE;
		c->block_len = c->next - c->block_off;
		if (!read_long(c->data, c->len, &cpos, &count) || count < 0 || count > c->block_len)
		{
			if (sync < 0)
			{
				/*
				 * No marker follows: this is the container's tail, cut
				 * inside a block's frame or bytes after its last sync
				 * marker. Nothing is read past it, so it is lost as one
				 * whole, and the blocks before it stand.
				 */
				c->count = c->lost = 1;
				snprintf(c->reason, sizeof(c->reason),
						 "the container's last %lld bytes are cut inside a block's frame, or follow its last sync marker",
						 (long long) c->block_len);
				return 0;
			}
			avro_set_error("block %lld at byte %lld of the container is damaged, and its records cannot be counted",
						   (long long) c->block_no, (long long) c->block_off);
			return QVFMT_CONTAINER_DAMAGED;
		}
		c->count = c->lost = count;
		snprintf(c->reason, sizeof(c->reason), "its size or sync marker is damaged");
		/*
		 * A damaged sync marker leaves more than one block before the next
		 * one found: when the blocks' own counts and sizes chain up to it,
		 * the records of all of them are lost, and counted.
		 */
		{
			int64_t		end = sync < 0 ? c->len : sync;
			int64_t		p = c->block_off,
						total = 0;

			for (int guard = 0; guard < 1024; guard++)
			{
				int64_t		k,
							sz,
							q = p;

				if (!read_long(c->data, end, &q, &k) || k < 0 || !read_long(c->data, end, &q, &sz) ||
					sz < 0 || sz > end - q)
					break;
				total += k;
				if (q + sz == end)
				{
					c->count = c->lost = total;
					if (guard > 0)
						snprintf(c->reason, sizeof(c->reason),
								 "a damaged sync marker leaves it among the %d blocks from this one to the next whole marker",
								 guard + 1);
					break;
				}
				p = q + sz + SYNC_SIZE;
			}
		}
		return 0;
	}
	c->next = pos + size + SYNC_SIZE;
	c->block_len = c->next - c->block_off;
	c->count = count;
	{
		size_t		plain;
		const char *src = (const char *) c->data + pos;

		if (!decompress(c, c->data + pos, size, &plain))
		{
			c->lost = count;
			return 0;
		}
		const char *records = c->plain ? c->plain : src;

		c->block = avro_reader_memory(records, (int64_t) plain);
		if (c->block == NULL)
		{
			snprintf(c->reason, sizeof(c->reason), "no reader could be made for it");
			c->lost = count;
		}
		else if (!records_fill_block(c, records, (int64_t) plain))
			c->lost = count;
	}
	return 0;
}

int
qvfmt_container_open(const char *data, int64_t len, qvfmt_container **out)
{
	qvfmt_container *c = calloc(1, sizeof(*c));
	int			rc;

	if (c == NULL)
	{
		avro_set_error("Cannot allocate file reader");
		return ENOMEM;
	}
	c->data = (const unsigned char *) data;
	c->len = len;
	rc = read_header(c);
	if (rc == 0 && c->next >= c->len)
	{
		avro_set_error("the container holds no data block");
		rc = EILSEQ;
	}
	if (rc != 0)
	{
		qvfmt_container_close(c);
		return rc;
	}
	*out = c;
	return 0;
}

static int
report_lost(qvfmt_container *c)
{
	avro_set_error("record %lld of block %lld (at byte %lld of the container) cannot be read: %s",
				   (long long) (c->done + 1), (long long) c->block_no, (long long) c->block_off, c->reason);
	c->lost--;
	c->done++;
	if (c->after_failure)
	{
		snprintf(c->reason, sizeof(c->reason), "it follows a record of its block that cannot be decoded");
		c->after_failure = false;
	}
	return QVFMT_CONTAINER_LOST;
}

int
qvfmt_container_next(qvfmt_container *c, avro_value_t *value)
{
	for (;;)
	{
		int			rc;

		if (c->lost > 0)
			return report_lost(c);
		if (c->block != NULL && c->done < c->count)
		{
			if (avro_generic_value_new(c->iface, value) != 0)
				return ENOMEM;
			if (qvfmt_avro_read_datum(c->block, value) == 0)
			{
				c->done++;
				return 0;
			}
			/* The rest of the block cannot be read past this record. */
			snprintf(c->reason, sizeof(c->reason), "%s", avro_strerror());
			c->lost = c->count - c->done;
			c->after_failure = true;
			continue;
		}
		rc = next_block(c);
		if (rc != 0)
			return rc;
	}
}

void
qvfmt_container_block(const qvfmt_container *c, int64_t *offset, int64_t *len)
{
	*offset = c->block_off;
	*len = c->block_len;
}
