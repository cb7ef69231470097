/*
 * enforcement.c: write enforcement.
 *
 * The reject map is not filled yet (no worker computes quotas), so nothing
 * is blocked: the checks let every write through and clearing a database's
 * entries has nothing to clear.
 */
#include "postgres.h"

#include "tallyhold.h"

void
init_disk_quota_enforcement(void)
{
}

bool
quota_check_common(Oid reloid, RelFileNode *relfilenode)
{
	return true;
}

void
invalidate_database_rejectmap(Oid dbid)
{
}
