/*
 * qvhost/fdw.h: where a foreign table is scanned, and the processes of an
 * all-segment scan.
 *
 * The option mpp_execute of a foreign table, else of its server, says where
 * scans run: 'coordinator' (the default), 'any' (runs as on the
 * coordinator) or 'all segments'; any other value is an error (22023). The
 * server option num_segments (default: the cluster's segment count) is the
 * planner's segment count for the server's tables.
 *
 * An all-segment base relation gets one plan: the foreign scan runs in
 * num_segments processes of the slice numbered 1, one per segment; the
 * dispatcher (Qv_role QV_ROLE_DISPATCH) runs BeginForeignScan and
 * EndForeignScan but reads no rows. The dispatcher's BeginForeignScan runs
 * before the plan reaches the segment processes: entries it appends to the
 * scan plan's fdw_private are seen there (each execution starts from the
 * plan as the planner made it). In a segment process Qv_role is
 * QV_ROLE_EXECUTE, currentSliceId 1 and qe_identifier its number in the
 * slice. When fewer processes start than planned, the statement fails at
 * its end. Statements that cannot run in several processes (cursors,
 * writes, ...) plan all-segment relations as coordinator relations, and so
 * do joins and aggregates pushed into the wrapper.
 */
#ifndef QVHOST_FDW_H
#define QVHOST_FDW_H

#include "postgres.h"

#include "nodes/bitmapset.h"
#include "nodes/execnodes.h"
#include "nodes/pathnodes.h"

typedef enum QvExecLocation
{
	QV_EXEC_LOCATION_COORDINATOR = 0,
	QV_EXEC_LOCATION_ANY = 1,
	QV_EXEC_LOCATION_ALL_SEGMENTS = 2
} QvExecLocation;

/* The slice of this process: 0 on the dispatcher, 1 in segment processes. */
extern PGDLLIMPORT int currentSliceId;

/* This process's number in its slice (segment processes; -1 elsewhere). */
extern PGDLLIMPORT int qe_identifier;

/*
 * Where the planner puts relation `rel`: QV_EXEC_LOCATION_ALL_SEGMENTS for
 * an all-segment foreign base relation of a statement that can run in
 * several processes, else QV_EXEC_LOCATION_COORDINATOR ('any' included).
 */
extern QvExecLocation QvRelExecLocation(PlannerInfo *root, RelOptInfo *rel);

/* Where the scan of a foreign scan node runs (as the planner decided). */
extern QvExecLocation QvScanExecLocation(ForeignScanState *node);

/* The planner's segment count for the tables of foreign server `serverid`. */
extern int	QvServerNumSegments(Oid serverid);

/*
 * The processes of the scan's slice, numbered from 0, in a segment process;
 * empty (NULL) on the dispatcher and in other processes.
 */
extern Bitmapset *QvSliceProcesses(ForeignScanState *node);

#endif							/* QVHOST_FDW_H */
