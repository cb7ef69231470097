/*
 * All-segment foreign scans (qvhost/fdw.h) as parallel workers.
 *
 * The segments of this single-host cluster cannot run part of a coordinator
 * plan, so an all-segment foreign base relation is scanned by parallel
 * workers of the coordinator backend, one per planned segment: the planner
 * gets one path for it, a single-copy Gather of num_segments workers right
 * over the wrapper's cheapest plain path (the leader starts and ends the scan
 * but reads nothing). Workers play the segment processes: the executor role,
 * slice 1, their worker number as qe_identifier.
 */
#include "postgres.h"

#include "access/parallel.h"
#include "catalog/pg_class.h"
#include "commands/defrem.h"
#include "executor/executor.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/clauses.h"
#include "optimizer/pathnode.h"
#include "optimizer/paths.h"
#include "parser/parsetree.h"
#include "postmaster/bgworker_internals.h"
#include "utils/rel.h"

#include "qvhost/qvhost.h"
#include "qvhost_internal.h"

int			currentSliceId = 0;
int			qe_identifier = -1;

static set_rel_pathlist_hook_type prev_set_rel_pathlist = NULL;
static ExecutorStart_hook_type prev_executor_start = NULL;
static ExecutorFinish_hook_type prev_executor_finish = NULL;

static const char *
option_value(List *options, const char *name)
{
	ListCell   *lc;

	foreach(lc, options)
	{
		DefElem    *d = lfirst(lc);

		if (strcmp(d->defname, name) == 0)
			return defGetString(d);
	}
	return NULL;
}

/* The location the options of a foreign table (else its server) ask for. */
static QvExecLocation
option_location(Oid relid)
{
	ForeignTable *table = GetForeignTable(relid);
	const char *value = option_value(table->options, "mpp_execute");

	if (value == NULL)
		value = option_value(GetForeignServer(table->serverid)->options, "mpp_execute");
	if (value == NULL || strcmp(value, "coordinator") == 0)
		return QV_EXEC_LOCATION_COORDINATOR;
	if (strcmp(value, "any") == 0)
		return QV_EXEC_LOCATION_ANY;
	if (strcmp(value, "all segments") == 0)
		return QV_EXEC_LOCATION_ALL_SEGMENTS;
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("invalid value for option \"mpp_execute\": \"%s\"", value),
			 errhint("Valid values are \"coordinator\", \"any\" and \"all segments\".")));
	return QV_EXEC_LOCATION_COORDINATOR;
}

int
QvServerNumSegments(Oid serverid)
{
	const char *value = option_value(GetForeignServer(serverid)->options, "num_segments");
	char	   *end;
	long		n;

	if (value == NULL)
		return Max(QvSegmentCount(), 1);
	errno = 0;
	n = strtol(value, &end, 10);
	if (errno != 0 || end == value || *end != '\0' || n < 1 || n > MAX_PARALLEL_WORKER_LIMIT)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid value for option \"num_segments\": \"%s\"", value),
				 errhint("A number of segments from 1 to %d.", MAX_PARALLEL_WORKER_LIMIT)));
	return (int) n;
}

QvExecLocation
QvRelExecLocation(PlannerInfo *root, RelOptInfo *rel)
{
	RangeTblEntry *rte;

	if (rel->reloptkind != RELOPT_BASEREL || rel->rtekind != RTE_RELATION)
		return QV_EXEC_LOCATION_COORDINATOR;
	rte = planner_rt_fetch(rel->relid, root);
	if (rte->relkind != RELKIND_FOREIGN_TABLE ||
		option_location(rte->relid) != QV_EXEC_LOCATION_ALL_SEGMENTS)
		return QV_EXEC_LOCATION_COORDINATOR;
	/* The statement must be one that runs in several processes. */
	if (!root->glob->parallelModeOK || IsParallelWorker() || !bms_is_empty(rel->lateral_relids) ||
		!is_parallel_safe(root, (Node *) rel->baserestrictinfo) ||
		!is_parallel_safe(root, (Node *) rel->reltarget->exprs))
		return QV_EXEC_LOCATION_COORDINATOR;
	return QV_EXEC_LOCATION_ALL_SEGMENTS;
}

/* Whether `plan` is the gather of an all-segment scan. */
static bool
is_segment_gather(Plan *plan)
{
	return plan != NULL && IsA(plan, Gather) && ((Gather *) plan)->single_copy &&
		outerPlan(plan) != NULL && IsA(outerPlan(plan), ForeignScan);
}

/* Whether a segment gather of `plan`'s tree is right over `scan`. */
static bool
under_segment_gather(Plan *plan, Plan *scan)
{
	if (plan == NULL)
		return false;
	if (is_segment_gather(plan) && outerPlan(plan) == scan)
		return true;
	if (under_segment_gather(outerPlan(plan), scan) || under_segment_gather(innerPlan(plan), scan))
		return true;
	if (IsA(plan, Append))
	{
		ListCell   *lc;

		foreach(lc, ((Append *) plan)->appendplans)
			if (under_segment_gather(lfirst(lc), scan))
				return true;
	}
	else if (IsA(plan, SubqueryScan))
		return under_segment_gather(((SubqueryScan *) plan)->subplan, scan);
	return false;
}

QvExecLocation
QvScanExecLocation(ForeignScanState *node)
{
	PlannedStmt *stmt = node->ss.ps.state->es_plannedstmt;
	Plan	   *scan = node->ss.ps.plan;
	ListCell   *lc;

	if (node->ss.ss_currentRelation == NULL ||
		option_location(RelationGetRelid(node->ss.ss_currentRelation)) != QV_EXEC_LOCATION_ALL_SEGMENTS)
		return QV_EXEC_LOCATION_COORDINATOR;
	if (IsParallelWorker())
		return QV_EXEC_LOCATION_ALL_SEGMENTS;
	if (under_segment_gather(stmt->planTree, scan))
		return QV_EXEC_LOCATION_ALL_SEGMENTS;
	foreach(lc, stmt->subplans)
		if (under_segment_gather(lfirst(lc), scan))
			return QV_EXEC_LOCATION_ALL_SEGMENTS;
	return QV_EXEC_LOCATION_COORDINATOR;
}

Bitmapset *
QvSliceProcesses(ForeignScanState *node)
{
	Oid			serverid;

	if (!IsParallelWorker() || QvScanExecLocation(node) != QV_EXEC_LOCATION_ALL_SEGMENTS)
		return NULL;
	serverid = GetForeignTable(RelationGetRelid(node->ss.ss_currentRelation))->serverid;
	return bms_add_range(NULL, 0, QvServerNumSegments(serverid) - 1);
}

static void
fdw_set_rel_pathlist(PlannerInfo *root, RelOptInfo *rel, Index rti, RangeTblEntry *rte)
{
	ForeignPath *best = NULL;
	ForeignPath *sub;
	GatherPath *gather;
	ListCell   *lc;
	int			n;

	if (prev_set_rel_pathlist)
		prev_set_rel_pathlist(root, rel, rti, rte);
	if (QvRelExecLocation(root, rel) != QV_EXEC_LOCATION_ALL_SEGMENTS)
		return;
	foreach(lc, rel->pathlist)
	{
		Path	   *p = lfirst(lc);

		if (IsA(p, ForeignPath) && p->param_info == NULL &&
			(best == NULL || p->total_cost < best->path.total_cost))
			best = (ForeignPath *) p;
	}
	if (best == NULL)
		return;
	n = QvServerNumSegments(rel->serverid);

	/* Every worker runs the whole scan: it reads its own segment's share. */
	sub = makeNode(ForeignPath);
	memcpy(sub, best, sizeof(ForeignPath));
	sub->path.parallel_aware = false;
	sub->path.parallel_safe = true;
	sub->path.parallel_workers = n;
	gather = create_gather_path(root, rel, (Path *) sub, rel->reltarget, NULL, NULL);
	gather->single_copy = true;
	gather->num_workers = n;
	rel->pathlist = NIL;
	rel->partial_pathlist = NIL;
	add_path(rel, (Path *) gather);
}

static bool
has_segment_gather(Plan *plan)
{
	if (plan == NULL)
		return false;
	if (is_segment_gather(plan))
		return true;
	if (has_segment_gather(outerPlan(plan)) || has_segment_gather(innerPlan(plan)))
		return true;
	if (IsA(plan, Append))
	{
		ListCell   *lc;

		foreach(lc, ((Append *) plan)->appendplans)
			if (has_segment_gather(lfirst(lc)))
				return true;
	}
	else if (IsA(plan, SubqueryScan))
		return has_segment_gather(((SubqueryScan *) plan)->subplan);
	return false;
}

static void
fdw_executor_start(QueryDesc *queryDesc, int eflags)
{
	if (IsParallelWorker())
	{
		/* This worker plays one segment process of slice 1. */
		Qv_role = QV_ROLE_EXECUTE;
		currentSliceId = 1;
		qe_identifier = ParallelWorkerNumber;
	}
	else
	{
		bool		found = has_segment_gather(queryDesc->plannedstmt->planTree);
		ListCell   *lc;

		foreach(lc, queryDesc->plannedstmt->subplans)
			found = found || has_segment_gather(lfirst(lc));
		/*
		 * The scan's BeginForeignScan may extend its plan for the segment
		 * processes; a cached plan must not keep that for the next run.
		 */
		if (found)
			queryDesc->plannedstmt = copyObject(queryDesc->plannedstmt);
	}
	if (prev_executor_start)
		prev_executor_start(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);
}

static bool
check_workers_walker(PlanState *ps, void *context)
{
	if (ps == NULL)
		return false;
	if (IsA(ps, GatherState) && is_segment_gather(ps->plan))
	{
		GatherState *g = (GatherState *) ps;
		int			planned = ((Gather *) ps->plan)->num_workers;

		if (g->initialized && g->nworkers_launched < planned)
			ereport(ERROR,
					(errcode(ERRCODE_INSUFFICIENT_RESOURCES),
					 errmsg("only %d of %d segment processes of a foreign scan started",
							g->nworkers_launched, planned),
					 errhint("Raise max_worker_processes and max_parallel_workers.")));
	}
	return planstate_tree_walker(ps, check_workers_walker, context);
}

static void
fdw_executor_finish(QueryDesc *queryDesc)
{
	if (prev_executor_finish)
		prev_executor_finish(queryDesc);
	else
		standard_ExecutorFinish(queryDesc);
	if (!IsParallelWorker() && queryDesc->planstate != NULL &&
		!(queryDesc->estate->es_top_eflags & EXEC_FLAG_EXPLAIN_ONLY))
		(void) check_workers_walker(queryDesc->planstate, NULL);
}

void
qvhost_install_fdw_hooks(void)
{
	prev_set_rel_pathlist = set_rel_pathlist_hook;
	set_rel_pathlist_hook = fdw_set_rel_pathlist;
	prev_executor_start = ExecutorStart_hook;
	ExecutorStart_hook = fdw_executor_start;
	prev_executor_finish = ExecutorFinish_hook;
	ExecutorFinish_hook = fdw_executor_finish;
}
