/*
 * avro_container.h: an Avro object container read in place, block by block.
 *
 * The header (magic, metadata with the writer schema and the codec, sync
 * marker) is read when the container is opened; then every data block is
 * checked against its frame (record count, size, the sync marker after it)
 * before its records are read, and so is its size against its records: a
 * block whose records end before its stated size, or run past it, is
 * damaged, though each record may decode. A record that cannot be decoded
 * otherwise loses the rest of its block only, and a damaged block loses
 * only itself: reading goes on at the next block, found by its sync marker. Every
 * record lost so is reported as such, one at a time, so that each can be
 * rejected; where the records of a damaged block cannot be counted, the
 * container fails as a whole, unless that block is the container's tail
 * (no sync marker follows it: the file is cut inside a block's frame, or
 * bytes follow its last marker), which is then lost as one record.
 *
 * Codecs: null, deflate, snappy (with its CRC-32) and lzma (raw LZMA2).
 * Free of server headers; the caller is single-threaded.
 */
#ifndef QVFMT_AVRO_CONTAINER_H
#define QVFMT_AVRO_CONTAINER_H

#include <stdint.h>

#include <avro.h>

/* What qvfmt_container_next gives besides a record. */
#define QVFMT_CONTAINER_END 1		/* no record is left */
#define QVFMT_CONTAINER_LOST 2		/* one record cannot be read (reason in avro_strerror()) */
#define QVFMT_CONTAINER_DAMAGED 3	/* the container cannot be read on (reason in avro_strerror()) */

typedef struct qvfmt_container qvfmt_container;

/*
 * Opens the container of `len` bytes at `data` (kept in place while the
 * reader lives). 0, or an error code with the reason in avro_strerror(). A
 * container without a data block cannot be opened.
 */
int			qvfmt_container_open(const char *data, int64_t len, qvfmt_container **out);

void		qvfmt_container_close(qvfmt_container *c);

/*
 * The next record into *value (a new value of the writer schema, which the
 * caller releases): 0; or QVFMT_CONTAINER_END, QVFMT_CONTAINER_LOST,
 * QVFMT_CONTAINER_DAMAGED.
 */
int			qvfmt_container_next(qvfmt_container *c, avro_value_t *value);

/* The bytes of the block being read, or of the damaged one (for the error log). */
void		qvfmt_container_block(const qvfmt_container *c, int64_t *offset, int64_t *len);

#endif							/* QVFMT_AVRO_CONTAINER_H */
