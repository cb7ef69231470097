/*
 * refuse_hook.c: a test module preloaded before tallyhold that installs an
 * executor permission-check hook of its own. It refuses every statement
 * that writes a table named "hook_refused", so a test can tell whether a
 * hook installed later still asks it.
 */
#include "postgres.h"

#include "executor/executor.h"
#include "fmgr.h"
#include "nodes/parsenodes.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

static ExecutorCheckPerms_hook_type prev_hook = NULL;

static bool
refuse_check(List *rangeTable, bool ereport_on_violation)
{
	ListCell   *lc;

	if (prev_hook && !prev_hook(rangeTable, ereport_on_violation))
		return false;
	foreach(lc, rangeTable)
	{
		RangeTblEntry *rte = (RangeTblEntry *) lfirst(lc);
		char	   *name;

		if (rte->rtekind != RTE_RELATION || (rte->requiredPerms & ACL_INSERT) == 0)
			continue;
		name = get_rel_name(rte->relid);
		if (name != NULL && strcmp(name, "hook_refused") == 0)
		{
			if (ereport_on_violation)
				ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("refused by the earlier hook")));
			return false;
		}
	}
	return true;
}

void
_PG_init(void)
{
	prev_hook = ExecutorCheckPerms_hook;
	ExecutorCheckPerms_hook = refuse_check;
}
