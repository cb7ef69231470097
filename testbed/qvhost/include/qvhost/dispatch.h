/*
 * qvhost/dispatch.h: running one SQL text on every primary segment.
 *
 * CdbDispatchCommand sends the text to every primary segment at once (in the
 * current database, as the session user, in the executor role) and waits for
 * all of them. It returns one result per segment, ordered by segment index,
 * as libpq results that the caller reads with the libpq calls and releases
 * with QvClearPgResults. A segment that reports an error makes the call raise
 * that error (with DF_CANCEL_ON_ERROR the other segments are cancelled
 * first); a query cancel of the calling backend cancels every segment.
 *
 * Each segment runs the text in a transaction of its own: a dispatched
 * command is not part of the caller's transaction and is not undone when the
 * caller rolls back.
 */
#ifndef QVHOST_DISPATCH_H
#define QVHOST_DISPATCH_H

#include "c.h"

struct pg_result;

typedef struct QvPgResults
{
	struct pg_result **pg_results;	/* numResults results, one per segment */
	int			numResults;
} QvPgResults;

/* Flags of CdbDispatchCommand. */
#define DF_NONE				0x0
#define DF_CANCEL_ON_ERROR	0x1		/* cancel the others when one fails */
#define DF_NEED_TWO_PHASE	0x2		/* accepted; commits are not coordinated */
#define DF_WITH_SNAPSHOT	0x4		/* accepted; segments take their own snapshot */

extern void CdbDispatchCommand(const char *strCommand, int flags,
							   QvPgResults *cdb_pgresults);

/*
 * Closes this backend's dispatch connections (they are opened again by the
 * next dispatch). Connections inside the segments' open part of a
 * transaction (qvhost.forward_ddl) are kept.
 */
extern void QvReleaseSegmentConnections(void);

/* Releases every result and the array; leaves an empty set. */
extern void QvClearPgResults(QvPgResults *cdb_pgresults);

#endif							/* QVHOST_DISPATCH_H */
