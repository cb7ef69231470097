/*
 * Shared between the source files of qvhost; not part of the plug-in
 * interface.
 */
#ifndef QVHOST_INTERNAL_H
#define QVHOST_INTERNAL_H

#include "postgres.h"

#include "nodes/pg_list.h"
#include "nodes/execnodes.h"
#include "nodes/plannodes.h"

#include "qvhost/dispatch.h"

/* One primary segment as the setting qvhost.segments lists it. */
typedef struct QvSegmentAddress
{
	int			content;
	char	   *host;
	int			port;
} QvSegmentAddress;

/* Settings of the topology (qvhost.c). */
extern char *qvhost_segments;
extern char *qvhost_passfile;
extern char *qvhost_dispatch_user;
extern bool qvhost_is_mirror;
extern int	qvhost_numsegments;

/* The primary segments, ordered by content (palloc'd in the current context). */
extern List *qvhost_segment_addresses(void);

/* Installs the utility hook that keeps databases and roles in step (utility.c). */
extern void qvhost_install_utility_hook(void);

/* Plans all-segment foreign scans as parallel workers (fdw.c). */
extern void qvhost_install_fdw_hooks(void);

/* Turns query levels over qv_dist_random('qv_id') into gathers (distrandom.c). */
extern void qvhost_install_dist_random_hook(void);

/* Defines qvhost.trace_storage_hooks and fires the storage hooks (storage.c). */
extern void qvhost_install_storage_hooks(void);

/* Defines the settings and hooks of external tables (ext/ext_fdw.c). */
extern void qvext_init(void);

/* Closes cached dispatch connections (dispatch.c). */
extern void qvhost_dispatch_reset(void);

/*
 * Runs `command` (or per_segment[i] on the i-th segment, when given) on every
 * primary segment as CdbDispatchCommand does, without first bringing the
 * segments' savepoints in step (dispatch.c).
 */
extern void qvhost_dispatch_texts(const char *command, char **per_segment, int flags,
								  QvPgResults *results);

/*
 * Runs `command` on the open segment connections without raising an error,
 * for commit and abort processing; false (connections closed) when it fails.
 */
extern bool qvhost_dispatch_quiet(const char *command);

/* Content of the i-th dispatch connection after a dispatch (-1: none). */
extern int	qvhost_dispatch_segment_content(int i);

/* The segments' part of the current transaction (forward.c). */
extern bool qvhost_forward_xact_open(void);
extern void qvhost_forward_sync_savepoints(void);
extern void qvhost_forward_connections_lost(void);
extern void qvhost_install_forward_hooks(void);
extern bool qvhost_forward_ddl;

/*
 * Dispatches `sql` and stores every segment's rows into the caller's
 * materialized result: the non-dropped columns other than `seg_col` (-1:
 * none) take the result's fields in order, `seg_col` the segment index
 * (dispatch.c).
 */
extern void qvhost_gather_rows(const char *sql, ReturnSetInfo *rsinfo, int seg_col);

/*
 * Runs SPI as the current user in a security-restricted context: no role
 * changes, settings changed inside are undone (distrandom.c).
 */
typedef struct QvRestricted
{
	Oid			userid;
	int			sec_context;
	int			guc_nestlevel;
} QvRestricted;
extern void qvhost_restricted_enter(QvRestricted *state);
extern void qvhost_restricted_leave(QvRestricted *state);

/* The one statement of a possibly multi-statement text (utility.c). */
extern char *qvhost_statement_text(PlannedStmt *pstmt, const char *queryString);

/* The text that repeats a database or role statement on a segment (utility.c). */
extern char *qvhost_cluster_wide_text(Node *stmt, char *text);

#endif							/* QVHOST_INTERNAL_H */
