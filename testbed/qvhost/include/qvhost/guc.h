/*
 * qvhost/guc.h: setting flags of the cluster's server.
 *
 * QV_GUC_SYNC_TO_SEGMENTS marks a setting whose value the coordinator
 * passes on to the segments of a dispatched statement. The stand-in runs
 * every statement where it is issued, so the flag is 0 here; a plug-in names
 * it instead of writing the bit, whose value means something else on the
 * PostgreSQL 15 server.
 */
#ifndef QVHOST_GUC_H
#define QVHOST_GUC_H

#define QV_GUC_SYNC_TO_SEGMENTS 0

#endif							/* QVHOST_GUC_H */
