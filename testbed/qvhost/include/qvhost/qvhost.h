/*
 * qvhost/qvhost.h: the server interfaces that database plug-ins are built
 * against, besides the PostgreSQL 15 server headers. The definitions live in
 * the preloaded library qvhost.
 */
#ifndef QVHOST_QVHOST_H
#define QVHOST_QVHOST_H

#include "qvhost/role.h"
#include "qvhost/identity.h"
#include "qvhost/dispatch.h"
#include "qvhost/formatter.h"
#include "qvhost/guc.h"
#include "qvhost/storage.h"
#include "qvhost/fdw.h"
#include "qvhost/appendonly.h"

#endif							/* QVHOST_QVHOST_H */
