/*
 * qvhost/role.h: the process role of a database server process.
 *
 * Every backend runs in one of three roles: a utility-mode session that acts
 * on its own instance only, the dispatcher (a coordinator session that plans
 * and sends work to the segments) or an executor (a segment process running
 * work sent by a dispatcher). The role is chosen by the setting qv_role at
 * connection start; code that temporarily needs utility behaviour may set the
 * variable and restore it.
 */
#ifndef QVHOST_ROLE_H
#define QVHOST_ROLE_H

#include "c.h"

typedef enum QvRoleValue
{
	QV_ROLE_UTILITY = 1,
	QV_ROLE_DISPATCH = 2,
	QV_ROLE_EXECUTE = 3
} QvRoleValue;

/* The role of this process, one of QvRoleValue. */
extern PGDLLIMPORT int Qv_role;

#endif							/* QVHOST_ROLE_H */
