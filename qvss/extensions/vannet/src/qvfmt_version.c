/*
 * vannet: the formatter version, which the load service compares with its
 * own before a load (the text before the first "-" must match).
 */
#include "postgres.h"

#include "fmgr.h"
#include "utils/builtins.h"

#include "vannet.h"
#include "qv_pg_export.h"

QV_MODULE_MAGIC;

QV_FUNCTION_INFO_V1(qvfmt_version);

Datum
qvfmt_version(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(VANNET_VERSION));
}
