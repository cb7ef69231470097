/*
 * qvhost/appendonly.h: the look-ups of append-optimized tables.
 *
 * Append-optimized tables (access methods ao_row 3434 and ao_column 3435)
 * have a row in the catalog pg_catalog.qv_appendonly naming their auxiliary
 * relations (segment relation, block directory, visibility map; 0 when
 * absent), found through its index on relid. Their data beyond the first
 * file lies in extent files "<path>.1", "<path>.2", ...
 *
 * In this testbed append-optimized tables are stored as heap tables: the
 * catalog has no rows (no auxiliary relations), and the extent files are
 * the heap's further segment files.
 */
#ifndef QVHOST_APPENDONLY_H
#define QVHOST_APPENDONLY_H

#include "postgres.h"

#define QV_AO_ROW_AM_OID 3434
#define QV_AO_COLUMN_AM_OID 3435

/* Columns of qv_appendonly. */
#define Natts_qv_appendonly 4
#define Anum_qv_appendonly_relid 1
#define Anum_qv_appendonly_segrelid 2
#define Anum_qv_appendonly_blkdirrelid 3
#define Anum_qv_appendonly_visimaprelid 4

/* The catalog qv_appendonly and its unique index on relid. */
extern Oid	QvAppendOnlyCatalogId(void);
extern Oid	QvAppendOnlyRelidIndexId(void);

/*
 * Calls callback(segno, ctx) for the extent files 1, 2, ... of a relation
 * until it returns false (the callback stats "<path>.<segno>" and answers
 * whether the file exists).
 */
typedef bool (*QvExtentCallback) (int segno, void *ctx);
extern void QvForEachExtentFile(QvExtentCallback callback, void *ctx);

#endif							/* QVHOST_APPENDONLY_H */
