#ifndef VANNET_H
#define VANNET_H

#include "postgres.h"

#include "qv_pg_export.h"

/* The version of the formatter plug-ins; the same as the load service's. */
#define VANNET_VERSION "1.11.2"

extern bool qvload_prefer_custom_text;

extern QV_PG_EXPORT void _PG_init(void);

#endif							/* VANNET_H */
