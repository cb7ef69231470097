/*
 * qvhost/identity.h: which instance of the cluster this server is.
 *
 * A cluster has one coordinator (segment index -1) and N primary segments
 * (indexes 0..N-1), each primary optionally paired with a mirror that has the
 * same segment index. The identity is fixed at server start.
 */
#ifndef QVHOST_IDENTITY_H
#define QVHOST_IDENTITY_H

#include "c.h"

/* Segment index of the coordinator. */
#define QV_COORDINATOR_CONTENT (-1)

typedef struct QvId
{
	int32		dbid;			/* instance id, unique in the cluster */
	int32		segindex;		/* content: -1 coordinator, 0..N-1 segment */
} QvId;

/* The identity of this instance. */
extern PGDLLIMPORT QvId QvIdentity;

#define QV_IS_COORDINATOR() (QvIdentity.segindex == QV_COORDINATOR_CONTENT)

/* Number of primary segments of the cluster (the same on every instance). */
extern int	QvSegmentCount(void);

/* True when this instance is a mirror (a standby of a primary segment). */
extern bool QvIsMirror(void);

#endif							/* QVHOST_IDENTITY_H */
