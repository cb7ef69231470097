/*
 * External tables of the stand-in: the foreign-data wrapper qv_ext.
 *
 * An external table is a foreign table of server qv_ext whose options the
 * dialect proxy wrote from the external-table DDL (location, format,
 * format_options, encoding, log_errors, reject_limit, reject_type, writable).
 * A readable scan plays the segments of a cluster: it opens one transfer per
 * segment (qvfdist HTTP GETs, or local files for s3:// locations) and parses
 * each segment's byte stream on its own (TEXT/CSV with the server's COPY
 * parser, CUSTOM with a formatter function). A writable table formats rows
 * and posts them round-robin over the segments.
 *
 * Shared between the files of ext/; not part of the plug-in interface.
 */
#ifndef QVHOST_EXT_H
#define QVHOST_EXT_H

#include "postgres.h"

#include "access/tupdesc.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/relcache.h"
#include "utils/timestamp.h"

/* FORMAT kinds. */
typedef enum ExtFormatKind
{
	EXT_FORMAT_TEXT,
	EXT_FORMAT_CSV,
	EXT_FORMAT_CUSTOM
} ExtFormatKind;

/* The options of one external table, parsed (ext_options.c). */
typedef struct ExtTableOptions
{
	List	   *locations;		/* char * per location, parameters attached */
	char	   *command;		/* EXECUTE tables: not readable here */
	ExtFormatKind kind;
	char	   *format_text;	/* format_options as written */
	char	   *encoding;		/* NULL: the server encoding */
	char		log_errors;		/* 'f', 't' or 'p' */
	int			reject_limit;	/* 0: none */
	bool		reject_percent;
	bool		writable;

	/* TEXT/CSV options. */
	bool		header;
	char	   *delimiter;		/* NULL: the kind's default */
	char	   *null_print;
	char	   *quote;
	char	   *escape;
	bool		fill_missing;
	List	   *force_not_null; /* column names */
	List	   *force_quote;	/* column names */
	bool		force_quote_all;

	/* CUSTOM options: formatter and every option as (name, string) DefElem. */
	char	   *formatter;
	List	   *custom_options;
} ExtTableOptions;

/* Reads and checks the options of a foreign table of qv_ext. */
extern ExtTableOptions *ext_table_options(Oid relid);

/* Parses an option list (validator and readers). Raises on bad options. */
extern ExtTableOptions *ext_parse_options(List *ftoptions);

/* The COPY option list (DefElem) for reading TEXT/CSV. */
extern List *ext_copy_options(const ExtTableOptions *opts);

/* The setting: number of segments a scan plays. */
extern int	qvext_segments;
/* The setting: directory whose subdirectories stand for s3 buckets. */
extern char *qvext_s3_root;
/* The setting: rows a segment reads before a PERCENT limit is checked. */
extern int	qvext_reject_percent_threshold;

/* TLS files of qvfdists locations: trusted roots, client certificate, key. */
extern char *qvext_sslrootcert;
extern char *qvext_sslcert;
extern char *qvext_sslkey;

/* ---- transfers (ext_transfer.c) ---- */

typedef struct ExtTransferSet ExtTransferSet;

/*
 * One segment's byte stream. `data` from `pos` holds received bytes not yet
 * consumed; `eof` is set once the stream ended properly (the end block, or
 * the end of a file). A broken transfer raises an error at the next wait.
 */
typedef struct ExtStream
{
	int			segindex;
	char	   *source;			/* the URL or file it reads, for messages */
	StringInfoData data;
	int			pos;
	bool		eof;
	char	   *info;			/* the latest F block text, or NULL */
	uint64		consumed;		/* bytes consumed before data[pos] */
	/* line breaks received (LF, CR), and where buffers of known lines start */
	uint64		lf_count;
	uint64		cr_count;
	struct ExtLineMark *marks;
	int			nmarks;
	int			maxmarks;
	bool		ignored;		/* the reader is done with it: waits skip it */
	void	   *impl;
} ExtStream;

/*
 * Opens the streams of a readable scan: for qvfdist locations, one GET per
 * segment with the request headers; for s3 locations, the config fetch and
 * the bucket's files spread over the segments. Allocated in the current
 * memory context; transfers are closed when it is reset or deleted.
 */
extern ExtTransferSet *ext_transfer_open_read(const ExtTableOptions *opts, int nsegments,
											  const char *relname);
extern int	ext_transfer_count(ExtTransferSet *set);
extern ExtStream *ext_transfer_stream(ExtTransferSet *set, int i);

/*
 * Waits until `s` has unconsumed bytes or has ended; with `s` NULL, until any
 * stream that is not ignored has. Interruptible: a query cancel raises at once.
 */
extern void ext_transfer_wait(ExtTransferSet *set, ExtStream *s);

/*
 * The file line of line `stream_line` (1-based) of the stream, as the buffer
 * that holds it told in its info text ("line": N, the file line of its first
 * byte); lines counted by CR when `by_cr`, else by LF. `stream_line` itself
 * when no buffer told its line.
 */
extern int64 ext_stream_file_line(const ExtStream *s, int64 stream_line, bool by_cr);

/* Marks bytes of `s` consumed (lets a paused transfer go on). */
extern void ext_stream_consume(ExtTransferSet *set, ExtStream *s, int n);

/* Closes every transfer of the set. */
extern void ext_transfer_close(ExtTransferSet *set);

/* Writable side: posts one body (or the done request when `done`). */
typedef struct ExtWriter ExtWriter;
extern ExtWriter *ext_writer_open(const ExtTableOptions *opts, int nsegments);
extern void ext_writer_post(ExtWriter *w, int segindex, const char *body, int len, bool done);
extern void ext_writer_close(ExtWriter *w);

/* The identity headers of the current statement (X-QV-XID, -CID, -SN). */
extern void ext_statement_ids(char **xid, char **cid, char **sn);

/* ---- error logs (ext_errlog.c) ---- */

typedef struct ExtErrorRow
{
	TimestampTz cmdtime;
	const char *relname;
	const char *filename;
	int			linenum;		/* <= 0: NULL */
	int			bytenum;		/* < 0: NULL */
	const char *errmsg;
	const char *rawdata;		/* NULL for custom formats */
	const char *rawbytes;		/* custom formats: the rejected bytes */
	int			rawbytes_len;
} ExtErrorRow;

/* Appends a row to the relation's error log (persistent when `persistent`). */
extern void ext_errlog_append(Relation rel, bool persistent, const ExtErrorRow *row);

/* Removes the plain error log of a dropped relation. */
extern void ext_errlog_drop(Oid dboid, Oid relid);

/* Installs the hooks of the external tables (ext_fdw.c). */
extern void qvext_init(void);

#endif							/* QVHOST_EXT_H */
