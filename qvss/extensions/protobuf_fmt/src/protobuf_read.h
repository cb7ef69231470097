/*
 * protobuf_read.h: decoding one serialised Row message, callable from C.
 *
 * The decoder is C++ and never raises a server error: it parses the message
 * and hands each column's member and value out as a plain record; the C side
 * stores the values and raises what must be raised. No C++ exception leaves
 * these functions.
 */
#ifndef QVFMT_PROTOBUF_READ_H
#define QVFMT_PROTOBUF_READ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* UnpackData's results. */
#define QVPB_OK 0
#define QVPB_PARSE_FAILED 1
#define QVPB_COLUMN_MISMATCH 2
#define QVPB_OUT_OF_MEMORY 3
#define QVPB_UNKNOWN_TYPE 4

/* The member set in a value (the field numbers of the oneof). */
typedef enum QvpbKind
{
	QVPB_NONE = 0,
	QVPB_INT32 = 1,
	QVPB_INT64 = 2,
	QVPB_FLOAT32 = 5,
	QVPB_FLOAT64 = 6,
	QVPB_STRING = 7,
	QVPB_BYTES = 8,
	QVPB_TIMESTAMP = 10,
	QVPB_NULL = 11,
	QVPB_OTHER = 12
} QvpbKind;

typedef struct QvpbValue
{
	QvpbKind	kind;
	int64_t		i64;			/* INT32, INT64; TIMESTAMP: seconds */
	int32_t		nanos;			/* TIMESTAMP */
	double		f64;			/* FLOAT32 (widened), FLOAT64 */
	float		f32;			/* FLOAT32 */
	const char *data;			/* STRING, BYTES, OTHER: owned by the decoder */
	size_t		len;
} QvpbValue;

/* One decoder per scan; the last parsed message lives in it. */
typedef struct QvpbDecoder QvpbDecoder;

extern QvpbDecoder *qvpb_decoder_new(void);
extern void qvpb_decoder_free(QvpbDecoder *dec);

/*
 * Parses `len` bytes as a Row (proto3 rules: unknown fields skipped, strings
 * valid UTF-8) and checks its column count against `natts`. QVPB_OK, or
 * QVPB_PARSE_FAILED, QVPB_COLUMN_MISMATCH, QVPB_OUT_OF_MEMORY.
 */
extern int	qvpb_unpack(QvpbDecoder *dec, const char *data, size_t len, int natts);

/* Column i of the message last unpacked with QVPB_OK. */
extern void qvpb_column(const QvpbDecoder *dec, int i, QvpbValue *out);

#ifdef __cplusplus
}
#endif

#endif							/* QVFMT_PROTOBUF_READ_H */
