/*
 * qvfmt_qvss: the formatters of the load service's framed records and the
 * types qv_json and qv_jsonb. Loading defines the preserve-prefix setting.
 */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

#include "qvhost/guc.h"

#include "../types/qv_json_parser.h"
#include "qv_pg_export.h"

QV_MODULE_MAGIC;

QV_PG_EXPORT void _PG_init(void);

void
_PG_init(void)
{
	DefineCustomStringVariable("qvss.json_preserve_ill_formed_prefix",
							   "Sets prefix string for preserved ill-formed JSON escape sequences.",
							   NULL,
							   &qv_json_preserve_prefix,
							   "",
							   PGC_USERSET,
							   QV_GUC_SYNC_TO_SEGMENTS,
							   NULL, NULL, NULL);
}
