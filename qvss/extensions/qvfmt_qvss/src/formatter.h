/*
 * formatter.h: what the formatters of qvfmt_qvss share.
 *
 * Every formatter is called by the format manager of an external table once
 * per wanted row with a FormatterData (qvhost/formatter.h) as its call
 * context. A call either forms one row or answers "need more data"; framed
 * formatters read an 8-byte header (magic, flags, payload length; all
 * little-endian) at the buffer's read position and never move the read
 * position over a record that is not complete in the buffer, since the
 * manager may compact and refill the buffer after that answer.
 *
 * When a formatter raises an error about a record it first sets the bad-row
 * length and data: the manager moves the read position forward by that
 * length and calls again.
 *
 * formatter_context is the record through which a container hands one of
 * its parts to a part reader; fcinfo_to_formatter_context fills it from a
 * call's FormatterData.
 */
#ifndef QVFMT_FORMATTER_H
#define QVFMT_FORMATTER_H

#include "postgres.h"

#include "fmgr.h"
#include "lib/stringinfo.h"

#include "qvhost/formatter.h"

#include "base64.h"

#define QVFMT_FRAME_HEADER 8

/* Magic values of the record frame. */
#define QVFMT_MAGIC_DELIMITED 0x4445
#define QVFMT_MAGIC_JSON 0x4A53
#define QVFMT_MAGIC_BINARY 0x4249
#define QVFMT_MAGIC_AVRO 0x4156
#define QVFMT_MAGIC_AVRO_SCHEMA_FILE 0x4153
#define QVFMT_MAGIC_CONFLUENT_AVRO 0x4341
#define QVFMT_MAGIC_CUSTOM 0x4355
#define QVFMT_MAGIC_CONTAINER 0x4B46
#define QVFMT_MAGIC_CSV_PART 0x4353	/* one CSV record inside a container */

/* One frame header as read from the buffer. */
typedef struct FrameHeader
{
	uint16		magic;
	uint16		flags;
	uint32		length;
} FrameHeader;

typedef enum FrameCheck
{
	FRAME_COMPLETE,				/* header and payload are in the buffer */
	FRAME_NEED_MORE				/* too few bytes; the read position is unmoved */
} FrameCheck;

/* Texts of one formatter's frame errors (SQLSTATE 22023). */
typedef struct FrameMessages
{
	const char *not_valid;		/* a magic other than the formatter's */
	const char *zero_length;	/* a payload length of 0 */
} FrameMessages;

typedef struct FormatterOption
{
	char	   *name;
	char	   *value;
} FormatterOption;

/* The record a part reader receives in place of the server's call data. */
typedef struct formatter_context
{
	TupleDesc	tupdesc;		/* the columns this reader fills */
	Datum	   *values;			/* one per attribute, written by the reader */
	bool	   *nulls;			/* one per attribute, written by the reader */
	FmgrInfo   *conv_funcs;		/* input functions, from this reader's first attribute */
	Oid		   *typioparams;	/* from this reader's first attribute */
	FormatterOption *options;
	int			noptions;
	MemoryContext mcxt;			/* the caller's context: lasting reader state goes here */
	void	   *reader_state;	/* the reader's own, kept by the caller between calls */
	int			natts;
	int			badrow_len;		/* set when a called custom formatter reported one */
	int			badrow_offset;	/* and where it had left its read position then */
} formatter_context;

static inline uint16
qvfmt_le16(const unsigned char *p)
{
	return (uint16) (p[0] | (p[1] << 8));
}

static inline uint32
qvfmt_le32(const unsigned char *p)
{
	return (uint32) p[0] | ((uint32) p[1] << 8) | ((uint32) p[2] << 16) | ((uint32) p[3] << 24);
}

/*
 * The call's FormatterData; raises "<fname>: not called by format manager"
 * when the context is not one.
 */
extern FormatterData *qvfmt_formatter_data(FunctionCallInfo fcinfo, const char *fname);

/* Answers "need more data": context back to `old`, notification 1, null. */
extern Datum qvfmt_need_more(FunctionCallInfo fcinfo, FormatterData *fd, MemoryContext old);

/*
 * Checks the frame at the read position. A wrong magic raises msgs->not_valid
 * with a bad-row length of 4, a zero length msgs->zero_length with 8 (both
 * 22023, the context first put back to `old`). On FRAME_COMPLETE *hdr holds
 * the header; the read position is not moved either way.
 */
extern FrameCheck qvfmt_check_frame(FormatterData *fd, uint16 magic, const FrameMessages *msgs,
									MemoryContext old, FrameHeader *hdr);

/* Reads the header at p (QVFMT_FRAME_HEADER bytes). */
extern void qvfmt_read_header(const char *p, FrameHeader *hdr);

/* Decodes one record's payload into the formatter's values and nulls. */
typedef void (*qvfmt_decode_fn) (void *state, char *payload, int len);

/*
 * One call of a formatter that makes one row of each framed record: resets
 * the row, checks the frame (need more data, or the frame errors), moves the
 * read position past the header, runs decode on the payload in the per-row
 * context inside the error trap (an error there makes the payload the bad
 * row), moves past the payload and returns the row.
 */
extern Datum qvfmt_framed_row(FunctionCallInfo fcinfo, FormatterData *fd, uint16 magic,
							  const FrameMessages *msgs, Datum *values, bool *nulls,
							  qvfmt_decode_fn decode, void *state);

/* Forms the row in `old` (made current), stores it and returns it. */
extern Datum qvfmt_form_row(FormatterData *fd, Datum *values, bool *nulls, MemoryContext old);

/* Every datum 0, every null flag true. */
extern void qvfmt_reset_row(int natts, Datum *values, bool *nulls);

/*
 * `len` bytes of text in the external encoding, as NUL-terminated text in the
 * server's: `src` itself when no conversion is needed (then src[len] must be
 * readable and is not required to be NUL; *converted is false), else a new
 * palloc'd text. Raises the conversion's error for invalid input.
 */
extern char *qvfmt_to_server(FormatterData *fd, const char *src, int len, bool *converted, int *outlen);

/* Same for a formatter state that copied encoding and procedure. */
extern char *qvfmt_convert(int external_encoding, FmgrInfo *conversion_proc,
						   const char *src, int len, bool *converted, int *outlen);

extern void init_formatter_context(formatter_context *ctx);
extern void fcinfo_to_formatter_context(FunctionCallInfo fcinfo, formatter_context *ctx);


/* Whether a type's name (schema not compared) is `name`. */
extern bool checkTypeByName(Oid typid, const char *name);
extern bool checkIsQvjsonType(Oid typid);
extern bool checkIsQvjsonbType(Oid typid);

#endif							/* QVFMT_FORMATTER_H */
