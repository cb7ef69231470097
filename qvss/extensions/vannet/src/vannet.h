#ifndef VANNET_H
#define VANNET_H

#include "postgres.h"

/* The version of the formatter plug-ins; the same as the load service's. */
#define VANNET_VERSION "1.11.2"

extern bool qvload_prefer_custom_text;

extern void _PG_init(void);

#endif							/* VANNET_H */
