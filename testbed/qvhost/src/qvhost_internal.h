/*
 * Shared between the source files of qvhost; not part of the plug-in
 * interface.
 */
#ifndef QVHOST_INTERNAL_H
#define QVHOST_INTERNAL_H

#include "postgres.h"

#include "nodes/pg_list.h"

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

/* Turns query levels over qv_dist_random('qv_id') into gathers (distrandom.c). */
extern void qvhost_install_dist_random_hook(void);

/* Defines qvhost.trace_storage_hooks and fires the storage hooks (storage.c). */
extern void qvhost_install_storage_hooks(void);

/* Defines the settings and hooks of external tables (ext/ext_fdw.c). */
extern void qvext_init(void);

/* Closes cached dispatch connections (dispatch.c). */
extern void qvhost_dispatch_reset(void);

#endif							/* QVHOST_INTERNAL_H */
