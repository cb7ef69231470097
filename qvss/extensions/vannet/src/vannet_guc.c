/* vannet's one setting; nothing in this system reads it. */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

#include "vannet.h"

bool		qvload_prefer_custom_text = false;

void
_PG_init(void)
{
	DefineCustomBoolVariable("vannet.prefer_custom_text",
							 "Enable qvload switching from qvdb6 text format into qvdb5 text format.",
							 NULL,
							 &qvload_prefer_custom_text,
							 false,
							 PGC_USERSET,
							 0,
							 NULL, NULL, NULL);
}
