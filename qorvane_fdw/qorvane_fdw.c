/*
 * qorvane_fdw.c: handler, planning, scans and row-by-row modification of
 * the foreign-data wrapper qorvane_fdw.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/sysattr.h"
#include "access/table.h"
#include "access/stratnum.h"
#include "catalog/pg_class.h"
#include "catalog/pg_opfamily.h"
#include "commands/defrem.h"
#include "commands/explain.h"
#include "executor/executor.h"
#include "foreign/fdwapi.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/appendinfo.h"
#include "optimizer/cost.h"
#include "optimizer/inherit.h"
#include "optimizer/optimizer.h"
#include "optimizer/pathnode.h"
#include "optimizer/paths.h"
#include "optimizer/planmain.h"
#include "optimizer/prep.h"
#include "optimizer/restrictinfo.h"
#include "optimizer/tlist.h"
#include "parser/parsetree.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/selfuncs.h"
#include "utils/sampling.h"

#include "qvhost/fdw.h"
#include "qvhost/role.h"
#include "qorvane_fdw.h"
#include "qv_pg_export.h"

QV_MODULE_MAGIC;

/* These apply where neither the server nor the table sets the option. The fetch size also serves
   ANALYZE through sample_fetch_size. */
#define DEFAULT_FDW_STARTUP_COST	100.0
#define DEFAULT_FDW_TUPLE_COST		0.01
#define DEFAULT_FETCH_SIZE			100

/* Positions in a scan plan's fdw_private. */
enum FdwScanPrivateIndex
{
	/* The order must match the list that postgresGetForeignPlan builds, since the executor reads
	   the entries by position. */
	FdwScanPrivateSelectSql,
	FdwScanPrivateRetrievedAttrs,
	FdwScanPrivateFetchSize,
	/* Planned for join and upper scans alone, so a planned base scan has three entries and the
	   others four. create_parallel_retrieve_cursor fills the gap before it appends the endpoint
	   entries. */
	FdwScanPrivateRelations,
	/* added by the coordinator of an all-segment scan */
	FdwScanPrivateEndpoints,
	/* One user name, one endpoint name and one session id serve the whole scan; host, port and
	   token differ per endpoint and sit in the list before. */
	FdwScanPrivateUserName,
	FdwScanPrivateEndpointName,
	FdwScanPrivateSessionId
};

/* Positions in a modify plan's fdw_private. */
enum FdwModifyPrivateIndex
{
	FdwModifyPrivateUpdateSql,
	FdwModifyPrivateTargetAttnums,
	FdwModifyPrivateHasReturning,
	FdwModifyPrivateRetrievedAttrs
};

/* Execution state of one foreign scan, created in postgresBeginForeignScan. The same struct serves
   three roles: an ordinary cursor scan, the coordinator that declares a parallel retrieve cursor,
   and a segment process that reads one endpoint. */
typedef struct PgFdwScanExec
{
	/* NULL for a join or upper scan, whose rows are described by the scan slot instead of a table. */
	Relation	rel;
	TupleDesc	tupdesc;
	AttInMetadata *input_meta;
	char	   *query;
	/* Attribute numbers in the order of the remote result's columns; a negative one stands for a
	   system column such as ctid. */
	List	   *fetched_columns;
	/* Stays NULL in a segment process whose position lies past the last endpoint; fetch_more_data
	   then reports the end at once. */
	PGconn	   *conn;
	unsigned int cursor_number;
	/* True between a successful DECLARE and the CLOSE. It stays false in a segment process, which
	   reads an endpoint and owns no cursor. */
	bool		cursor_exists;
	int			numParams;
	FmgrInfo   *param_outfuncs;
	List	   *param_exprs;
	const char **param_values;
	/* The rows of the latest fetch, allocated in batch_memory; batch_next is the index of the next
	   one to return. */
	HeapTuple  *batch;
	int			batch_count;
	int			batch_next;
	/* Counts fetches but stops at 2, because a rescan needs to know just whether the batch in
	   memory is the first one. */
	int			fetches_done;
	bool		eof_reached;
	/* Reset at the start of each fetch, so a row stays valid no longer than its batch. */
	MemoryContext batch_memory;
	/* Scratch space for converting one row; make_tuple_from_result_row resets it after the row has
	   been built. */
	MemoryContext row_memory;
	int			fetch_size;
	/* At most one of these two flags is set, by the role of the process, and both stay false for a
	   scan that does not run on all segments. */
	bool		on_endpoint;
	bool		declares_retrieve;
	List	   *endpoints;
	char	   *endpoint_name;
	/* coordinator: the plan's own private list and the one handed out */
	List	   *planned_private;
	/* Non-NULL while the plan node points at the list with endpoints; restore_planned_private uses
	   it to tell whether there is anything to undo. */
	List	   *own_private;
	MemoryContext private_memory;
} PgFdwScanExec;

/* State for one result relation whose rows are sent one at a time through a prepared statement. */
typedef struct PgFdwModifyExec
{
	Relation	rel;
	AttInMetadata *input_meta;
	PGconn	   *conn;
	/* NULL until the first row is sent. It also tells finish_foreign_modify whether there is a
	   statement to deallocate. */
	char	   *statement_name;
	char	   *query;
	List	   *target_columns;
	bool		has_returning;
	List	   *fetched_columns;
	/* Position of the junk ctid column in the subplan's output; it is looked up for UPDATE and
	   DELETE and stays 0 for INSERT. */
	AttrNumber	ctid_column;
	/* Number of statement parameters: one for ctid in UPDATE and DELETE, plus one per target
	   column that is not generated in INSERT and UPDATE. */
	int			p_nums;
	FmgrInfo   *param_outfuncs;
	MemoryContext row_memory;
	/* Set when the table is both an UPDATE target and the destination of rows moved between
	   partitions: the outer state holds the UPDATE, this one the INSERT. */
	struct PgFdwModifyExec *routing_insert;
} PgFdwModifyExec;

/* Says which value is being converted when an input function fails, so that the error can name the
   column. Either scan or rel identifies the table; scan is looked at first. */
typedef struct PgFdwConversionSite
{
	AttrNumber	current_column;
	Relation	rel;
	ForeignScanState *scan;
} PgFdwConversionSite;

QV_FUNCTION_INFO_V1(qorvane_fdw_handler);

static void postgresGetForeignRelSize(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid);
static void postgresGetForeignPaths(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid);
static void postgresGetForeignJoinPaths(PlannerInfo *root, RelOptInfo *joinrel,
										RelOptInfo *outerrel, RelOptInfo *innerrel,
										JoinType jointype, JoinPathExtraData *extra);
static void postgresGetForeignUpperPaths(PlannerInfo *root, UpperRelationKind stage,
										 RelOptInfo *input_rel, RelOptInfo *output_rel,
										 void *extra);
static bool postgresRecheckForeignScan(ForeignScanState *node, TupleTableSlot *slot);
static bool postgresIsForeignScanParallelSafe(PlannerInfo *root, RelOptInfo *rel,
											  RangeTblEntry *rte);
static bool postgresPlanDirectModify(PlannerInfo *root, ModifyTable *plan, Index resultRelation,
									 int subplan_index);
static void postgresBeginDirectModify(ForeignScanState *node, int eflags);
static TupleTableSlot *postgresIterateDirectModify(ForeignScanState *node);
static void postgresEndDirectModify(ForeignScanState *node);
static void postgresExplainDirectModify(ForeignScanState *node, ExplainState *es);
static ForeignScan *postgresGetForeignPlan(PlannerInfo *root, RelOptInfo *foreignrel,
										   Oid foreigntableid, ForeignPath *best_path,
										   List *tlist, List *scan_clauses, Plan *outer_plan);
static void postgresBeginForeignScan(ForeignScanState *node, int eflags);
static TupleTableSlot *postgresIterateForeignScan(ForeignScanState *node);
static void postgresReScanForeignScan(ForeignScanState *node);
static void postgresEndForeignScan(ForeignScanState *node);
static void postgresAddForeignUpdateTargets(PlannerInfo *root, Index rtindex,
											RangeTblEntry *target_rte, Relation target_relation);
static List *postgresPlanForeignModify(PlannerInfo *root, ModifyTable *plan,
									   Index resultRelation, int subplan_index);
static void postgresBeginForeignModify(ModifyTableState *mtstate, ResultRelInfo *resultRelInfo,
									   List *fdw_private, int subplan_index, int eflags);
static TupleTableSlot *postgresExecForeignInsert(EState *estate, ResultRelInfo *resultRelInfo,
												 TupleTableSlot *slot, TupleTableSlot *planSlot);
static TupleTableSlot *postgresExecForeignUpdate(EState *estate, ResultRelInfo *resultRelInfo,
												 TupleTableSlot *slot, TupleTableSlot *planSlot);
static TupleTableSlot *postgresExecForeignDelete(EState *estate, ResultRelInfo *resultRelInfo,
												 TupleTableSlot *slot, TupleTableSlot *planSlot);
static void postgresEndForeignModify(EState *estate, ResultRelInfo *resultRelInfo);
static void postgresBeginForeignInsert(ModifyTableState *mtstate, ResultRelInfo *resultRelInfo);
static void postgresEndForeignInsert(EState *estate, ResultRelInfo *resultRelInfo);
static int	postgresIsForeignRelUpdatable(Relation rel);
static void postgresExplainForeignScan(ForeignScanState *node, ExplainState *es);
static void postgresExplainForeignModify(ModifyTableState *mtstate, ResultRelInfo *rinfo,
										 List *fdw_private, int subplan_index, ExplainState *es);

static bool postgresAnalyzeForeignTable(Relation relation, AcquireSampleRowsFunc *func,
										BlockNumber *totalpages);
static int	postgresAcquireSampleRowsFunc(Relation relation, int elevel, HeapTuple *rows,
										  int targrows, double *totalrows, double *totaldeadrows);
static List *postgresImportForeignSchema(ImportForeignSchemaStmt *stmt, Oid serverOid);
static HeapTuple make_tuple_from_result_row(PGresult *res, int row, Relation rel,
											AttInMetadata *attinmeta, List *retrieved_attrs,
											ForeignScanState *fsstate, MemoryContext temp_context);

Datum
qorvane_fdw_handler(PG_FUNCTION_ARGS)
{
	/* makeNode zeroes the struct, so a callback not assigned below stays NULL, which PostgreSQL
	   reads as not supported by this wrapper. */
	FdwRoutine *routine = makeNode(FdwRoutine);

	routine->GetForeignRelSize = postgresGetForeignRelSize;
	routine->GetForeignPaths = postgresGetForeignPaths;
	routine->GetForeignPlan = postgresGetForeignPlan;
	routine->BeginForeignScan = postgresBeginForeignScan;
	routine->IterateForeignScan = postgresIterateForeignScan;
	routine->ReScanForeignScan = postgresReScanForeignScan;
	routine->EndForeignScan = postgresEndForeignScan;
	routine->GetForeignJoinPaths = postgresGetForeignJoinPaths;
	routine->GetForeignUpperPaths = postgresGetForeignUpperPaths;

	routine->AddForeignUpdateTargets = postgresAddForeignUpdateTargets;
	routine->PlanForeignModify = postgresPlanForeignModify;
	routine->BeginForeignModify = postgresBeginForeignModify;
	routine->ExecForeignInsert = postgresExecForeignInsert;
	routine->ExecForeignUpdate = postgresExecForeignUpdate;
	routine->ExecForeignDelete = postgresExecForeignDelete;
	routine->EndForeignModify = postgresEndForeignModify;
	routine->BeginForeignInsert = postgresBeginForeignInsert;
	routine->EndForeignInsert = postgresEndForeignInsert;
	routine->IsForeignRelUpdatable = postgresIsForeignRelUpdatable;
	routine->PlanDirectModify = postgresPlanDirectModify;
	routine->BeginDirectModify = postgresBeginDirectModify;
	routine->IterateDirectModify = postgresIterateDirectModify;
	routine->EndDirectModify = postgresEndDirectModify;

	routine->RecheckForeignScan = postgresRecheckForeignScan;
	routine->ExplainForeignScan = postgresExplainForeignScan;
	routine->ExplainForeignModify = postgresExplainForeignModify;
	routine->ExplainDirectModify = postgresExplainDirectModify;
	routine->AnalyzeForeignTable = postgresAnalyzeForeignTable;
	routine->ImportForeignSchema = postgresImportForeignSchema;
	routine->IsForeignScanParallelSafe = postgresIsForeignScanParallelSafe;

	PG_RETURN_POINTER(routine);
}

/* ---- planning ---- */

static void
apply_server_options(PgFdwPlanInfo *fpinfo)
{
	/* Overwrites just the fields whose options are present, so the caller must store the defaults
	   first. The numbers are converted without checks here because the validator has refused bad
	   values. */
	ListCell   *lc;

	foreach(lc, fpinfo->server->options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "use_remote_estimate") == 0)
			fpinfo->use_remote_estimate = defGetBoolean(def);
		else if (strcmp(def->defname, "fdw_startup_cost") == 0)
			fpinfo->fdw_startup_cost = strtod(defGetString(def), NULL);
		else if (strcmp(def->defname, "fdw_tuple_cost") == 0)
			fpinfo->fdw_tuple_cost = strtod(defGetString(def), NULL);
		else if (strcmp(def->defname, "extensions") == 0)
			fpinfo->extension_ids = ExtractExtensionList(defGetString(def), false);
		else if (strcmp(def->defname, "fetch_size") == 0)
			fpinfo->fetch_size = strtol(defGetString(def), NULL, 10);
	}
}

static void
apply_table_options(PgFdwPlanInfo *fpinfo)
{
	ListCell   *lc;

	/* Has to run after apply_server_options: a table's setting then replaces the server's. With
	   fetch_size 500 on the server and 50 on the table, the scan fetches 50 rows at a time. */
	foreach(lc, fpinfo->table->options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "use_remote_estimate") == 0)
			fpinfo->use_remote_estimate = defGetBoolean(def);
		else if (strcmp(def->defname, "fetch_size") == 0)
			fpinfo->fetch_size = strtol(defGetString(def), NULL, 10);
	}
}

/*
 * Turns the remote session's own planner off for estimates; only a cluster
 * of our own kind knows the setting.
 */
static void
set_optimizer_off(PGconn *conn)
{
	PGresult   *res;

	if (!qvfdw_remote_is_cluster(conn))
		return;
	/* SET without LOCAL outlasts the statement, so a later EXPLAIN in the same session is planned
	   under it. */
	res = pgfdw_exec_query(conn, "SET optimizer=off");
	if (PQresultStatus(res) != PGRES_COMMAND_OK)
		pgfdw_report_error(ERROR, res, conn, true, "SET optimizer=off");
	PQclear(res);
}

static void
get_remote_estimate(const char *sql, PGconn *conn, double *rows, int *width,
					Cost *startup_cost, Cost *total_cost)
{
	/* Volatile because it is assigned inside PG_TRY and read in PG_FINALLY, possibly after a
	   longjmp. */
	PGresult   *volatile res = NULL;

	PG_TRY();
	{
		char	   *line;
		char	   *p;
		int			n;

		res = pgfdw_exec_query(conn, sql);
		/* The fourth argument is false because PG_FINALLY clears the result; passing true would
		   release it twice. */
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			pgfdw_report_error(ERROR, res, conn, false, sql);
		if (PQntuples(res) < 1 || PQnfields(res) < 1)
			elog(ERROR, "could not interpret EXPLAIN output: \"%s\"", "");
		line = PQgetvalue(res, 0, 0);
		/* Searches from the right, since a node label can contain parentheses of its own. The line
		   "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)" yields startup 0, total 35.5, 2550
		   rows and width 4. */
		p = strrchr(line, '(');
		if (p == NULL)
			elog(ERROR, "could not interpret EXPLAIN output: \"%s\"", line);
		n = sscanf(p, "(cost=%lf..%lf rows=%lf width=%d)", startup_cost, total_cost, rows, width);
		/* All four numbers must have been read; with fewer, some output variables would still be
		   unset. */
		if (n != 4)
			elog(ERROR, "could not interpret EXPLAIN output: \"%s\"", line);
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();
}

/* Option fields of a join or upper relation, from its inputs. */
static void
merge_fdw_options(PgFdwPlanInfo *fpinfo, const PgFdwPlanInfo *fpinfo_o,
				  const PgFdwPlanInfo *fpinfo_i)
{
	/* fpinfo_i is NULL for an upper relation, which has a single input. The inputs of a join must
	   belong to one server, as the server-level costs and extensions are taken from the outer side
	   alone. */
	Assert(!fpinfo_i || fpinfo_i->server->serverid == fpinfo_o->server->serverid);

	fpinfo->fdw_startup_cost = fpinfo_o->fdw_startup_cost;
	fpinfo->fdw_tuple_cost = fpinfo_o->fdw_tuple_cost;
	fpinfo->extension_ids = fpinfo_o->extension_ids;
	fpinfo->use_remote_estimate = fpinfo_o->use_remote_estimate;
	fpinfo->fetch_size = fpinfo_o->fetch_size;
	/* Joins and aggregates pushed into the wrapper run on the coordinator. */
	fpinfo->num_segments = 1;

	if (fpinfo_i)
	{
		/* One input that wants remote estimates is enough to use them for the join. The larger
		   fetch size wins: 100 and 1000 give 1000. */
		fpinfo->use_remote_estimate = fpinfo_o->use_remote_estimate ||
			fpinfo_i->use_remote_estimate;
		fpinfo->fetch_size = Max(fpinfo_o->fetch_size, fpinfo_i->fetch_size);
	}
}

/*
 * A grouping path asked for a sort order: cheap when the remote GROUP BY
 * already sorts that way, else the price of a local sort.
 */
static void
adjust_foreign_grouping_path_cost(PlannerInfo *root, List *pathkeys, double retrieved_rows,
								  double width, double limit_tuples,
								  Cost *p_startup_cost, Cost *p_run_cost)
{
	/* When the requested order is a prefix of the grouping order, both costs rise by 5 percent: a
	   startup of 200 becomes 210. */
	if (grouping_is_sortable(root->parse->groupClause) &&
		pathkeys_contained_in(pathkeys, root->group_pathkeys))
	{
		*p_startup_cost *= 1.05;
		*p_run_cost *= 1.05;
	}
	else
	{
		Path		sort_path;

		/* sort_path is a scratch node that only receives the costs. Its input cost is the whole
		   grouping cost, because a sort reads its entire input before returning a row; most of the
		   cost thus moves into startup. */
		cost_sort(&sort_path, root, pathkeys, *p_startup_cost + *p_run_cost,
				  retrieved_rows, width, 0.0, work_mem, limit_tuples);
		*p_startup_cost = sort_path.startup_cost;
		*p_run_cost = sort_path.total_cost - sort_path.startup_cost;
	}
}

/* Prices a path of foreignrel, either from a remote EXPLAIN or from local statistics. pathkeys ask
   for a remote sort, param_join_conds for a parameterized scan, and fpextra describes a final sort
   or LIMIT. Plain results are cached in the planning record, where sorted paths, upper relations
   and enclosing joins build on them. */
static void
estimate_path_cost_size(PlannerInfo *root, RelOptInfo *foreignrel, List *param_join_conds,
						List *pathkeys, PgFdwPathExtra *fpextra, double *p_rows, int *p_width,
						Cost *p_startup_cost, Cost *p_total_cost)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;
	double		rows;
	double		retrieved_rows;
	int			width;
	Cost		startup_cost;
	Cost		total_cost;
	/* Divides the work shared by the segments. It is at least 1 for base relations and exactly 1
	   for joins and upper relations. */
	double		nseg = fpinfo->num_segments;

	if (fpinfo->use_remote_estimate)
	{
		StringInfoData sql;
		List	   *retrieved_attrs;
		List	   *remote_param_join_conds;
		List	   *local_param_join_conds;
		List	   *fdw_scan_tlist = NIL;
		QualCost	local_cost;
		PGconn	   *conn;

		/* Join clauses the remote side can evaluate go into the EXPLAIN query; the others are
		   costed locally further down. */
		classifyConditions(root, foreignrel, param_join_conds,
						   &remote_param_join_conds, &local_param_join_conds);
		if (IS_JOIN_REL(foreignrel) || IS_UPPER_REL(foreignrel))
			fdw_scan_tlist = build_tlist_to_deparse(foreignrel);

		initStringInfo(&sql);
		appendStringInfoString(&sql, "EXPLAIN ");
		/* list_concat extends its first argument, the list just made by classifyConditions, and
		   leaves fpinfo->remote_conds as it was. A NULL params_list is passed because the query is
		   only explained, not run. */
		deparseSelectStmtForRel(&sql, root, foreignrel, fdw_scan_tlist,
								list_concat(remote_param_join_conds, fpinfo->remote_conds),
								pathkeys, fpextra ? fpextra->has_final_sort : false,
								fpextra ? fpextra->has_limit : false, false,
								&retrieved_attrs, NULL);
		conn = QvGetConnection(fpinfo->server, fpinfo->user_mapping, false);
		get_remote_estimate(sql.data, conn, &rows, &width, &startup_cost, &total_cost);
		ReleaseConnection(conn);
		/* Kept apart from rows: transfer and local filtering are paid for each row received. If
		   EXPLAIN says 1000 rows and the local conditions keep a tenth, rows becomes 100 while
		   retrieved_rows stays 1000. */
		retrieved_rows = rows;

		rows = clamp_row_est(rows * clauselist_selectivity(root, local_param_join_conds,
														   foreignrel->relid, JOIN_INNER, NULL) *
							 fpinfo->local_conds_sel);
		startup_cost += fpinfo->local_conds_cost.startup;
		/* Local conditions are checked on each retrieved row, the output target further down just
		   on the rows that survive them. */
		total_cost += fpinfo->local_conds_cost.per_tuple * retrieved_rows / nseg;
		cost_qual_eval(&local_cost, local_param_join_conds, root);
		startup_cost += local_cost.startup;
		total_cost += local_cost.per_tuple * retrieved_rows / nseg;
		startup_cost += foreignrel->reltarget->cost.startup;
		total_cost += foreignrel->reltarget->cost.startup;
		total_cost += foreignrel->reltarget->cost.per_tuple * rows / nseg;
		if (IS_UPPER_REL(foreignrel))
		{
			QualCost	tlist_cost;

			/* The remote estimate already covers computing the shipped expressions of an upper
			   relation, and the reltarget cost added above counts them again; this takes the
			   duplicate out. */
			cost_qual_eval(&tlist_cost, (List *) fdw_scan_tlist, root);
			startup_cost -= tlist_cost.startup;
			total_cost -= tlist_cost.startup;
			total_cost -= tlist_cost.per_tuple * rows / nseg;
		}
	}
	else
	{
		Cost		run_cost = 0;

		/* Holds because postgresGetForeignPaths returns before building parameterized paths when
		   remote estimates are off. */
		Assert(param_join_conds == NIL);

		/* A negative value means not computed yet. The first, plain call for a relation takes one
		   of the branches below and fills the cache; sorted and limited paths then start from the
		   same numbers. */
		if (fpinfo->cached_startup_cost >= 0 && fpinfo->cached_total_cost >= 0)
		{
			rows = fpinfo->rows;
			retrieved_rows = fpinfo->retrieved_rows;
			width = fpinfo->width;
			startup_cost = fpinfo->cached_startup_cost;
			run_cost = fpinfo->cached_total_cost - fpinfo->cached_startup_cost;
			/* The cached costs date from before the planner set the final scan or join target, so
			   the cost of evaluating that target is added for paths that include later steps. */
			if (fpextra && !IS_UPPER_REL(foreignrel))
			{
				startup_cost += foreignrel->reltarget->cost.startup;
				run_cost += foreignrel->reltarget->cost.per_tuple * rows / nseg;
			}
		}
		else if (IS_JOIN_REL(foreignrel))
		{
			PgFdwPlanInfo *fpinfo_i = (PgFdwPlanInfo *) fpinfo->innerrel->fdw_private;
			PgFdwPlanInfo *fpinfo_o = (PgFdwPlanInfo *) fpinfo->outerrel->fdw_private;
			QualCost	join_cost;
			QualCost	remote_conds_cost;
			double		nrows;

			rows = foreignrel->rows;
			width = foreignrel->reltarget->width;
			/* Size of the cross product, the most rows the join clauses can be tested on. It also
			   caps retrieved_rows: 50 rows at local selectivity 0.5 suggest 100, but inputs of 8
			   and 10 rows allow no more than 80. */
			nrows = fpinfo_i->rows * fpinfo_o->rows;
			retrieved_rows = clamp_row_est(rows / fpinfo->local_conds_sel);
			retrieved_rows = Min(retrieved_rows, nrows);

			cost_qual_eval(&join_cost, fpinfo->joinclauses, root);
			cost_qual_eval(&remote_conds_cost, fpinfo->remote_conds, root);

			/* The cached costs of the inputs exclude the connection and transfer charges, so these
			   are added once for the join, not once per input. */
			startup_cost = fpinfo_i->cached_startup_cost;
			startup_cost += fpinfo_o->cached_startup_cost;
			startup_cost += join_cost.startup;
			startup_cost += remote_conds_cost.startup;
			startup_cost += fpinfo->local_conds_cost.startup;

			run_cost = fpinfo_i->cached_total_cost - fpinfo_i->cached_startup_cost;
			run_cost += fpinfo_o->cached_total_cost - fpinfo_o->cached_startup_cost;
			/* Join clauses are charged for each pair of input rows; the remaining remote
			   conditions are charged for the pairs that pass, hence the new nrows on the next
			   line. */
			run_cost += join_cost.per_tuple * nrows / nseg;
			nrows = clamp_row_est(nrows * fpinfo->joinclause_sel);
			run_cost += remote_conds_cost.per_tuple * nrows;
			run_cost += fpinfo->local_conds_cost.per_tuple * retrieved_rows / nseg;

			startup_cost += foreignrel->reltarget->cost.startup;
			run_cost += foreignrel->reltarget->cost.per_tuple * rows / nseg;
		}
		else if (IS_UPPER_REL(foreignrel))
		{
			RelOptInfo *outerrel = fpinfo->outerrel;
			PgFdwPlanInfo *ofpinfo = (PgFdwPlanInfo *) outerrel->fdw_private;
			AggClauseCosts aggcosts;
			double		input_rows;
			int			numGroupCols;
			double		numGroups;

			Assert(fpinfo->stage == UPPERREL_GROUP_AGG);

			input_rows = ofpinfo->rows;
			MemSet(&aggcosts, 0, sizeof(AggClauseCosts));
			if (root->parse->hasAggs)
				get_agg_clause_costs(root, AGGSPLIT_SIMPLE, &aggcosts);

			numGroupCols = list_length(root->parse->groupClause);
			/* Estimated from the grouping expressions in the remote target list, which
			   foreign_grouping_ok must have stored beforehand. */
			numGroups = estimate_num_groups(root,
											get_sortgrouplist_exprs(root->parse->groupClause,
																	fpinfo->grouped_targets),
											input_rows, NULL, NULL);

			if (root->parse->havingQual)
			{
				/* HAVING is applied in two steps: the remote part decides how many groups are
				   sent, the local part how many remain. 1000 groups with selectivities 0.5 and 0.2
				   give 500 retrieved and 100 returned. */
				retrieved_rows = clamp_row_est(numGroups *
											   clauselist_selectivity(root, fpinfo->remote_conds,
																	  0, JOIN_INNER, NULL));
				rows = clamp_row_est(retrieved_rows * fpinfo->local_conds_sel);
			}
			else
			{
				rows = retrieved_rows = numGroups;
			}
			width = foreignrel->reltarget->width;

			startup_cost = ofpinfo->cached_startup_cost;
			startup_cost += outerrel->reltarget->cost.startup;
			startup_cost += aggcosts.transCost.startup;
			/* Transition and grouping work on the input rows counts as startup cost, since input
			   has to be consumed before a group can be finished. */
			startup_cost += aggcosts.transCost.per_tuple * input_rows;
			startup_cost += aggcosts.finalCost.startup;
			startup_cost += (cpu_operator_cost * numGroupCols) * input_rows;

			run_cost = ofpinfo->cached_total_cost - ofpinfo->cached_startup_cost;
			run_cost += outerrel->reltarget->cost.per_tuple * input_rows;
			/* The final functions and the output of a row are paid per group and not per input
			   row. */
			run_cost += aggcosts.finalCost.per_tuple * numGroups;
			run_cost += cpu_tuple_cost * numGroups;

			if (root->parse->havingQual)
			{
				QualCost	remote_cost;

				cost_qual_eval(&remote_cost, fpinfo->remote_conds, root);
				startup_cost += remote_cost.startup;
				run_cost += remote_cost.per_tuple * numGroups;
				startup_cost += fpinfo->local_conds_cost.startup;
				run_cost += fpinfo->local_conds_cost.per_tuple * retrieved_rows;
			}

			startup_cost += foreignrel->reltarget->cost.startup;
			run_cost += foreignrel->reltarget->cost.per_tuple * rows;
		}
		else
		{
			Cost		cpu_per_tuple;

			rows = foreignrel->rows;
			width = foreignrel->reltarget->width;
			/* Works back from the rows that survive the local conditions to the rows sent, but not
			   beyond the size of the table. */
			retrieved_rows = clamp_row_est(rows / fpinfo->local_conds_sel);
			retrieved_rows = Min(retrieved_rows, foreignrel->tuples);

			startup_cost = 0;
			/* Pages and tuples are divided among the segments: 1000 pages at a seq_page_cost of 1
			   on 4 segments cost 250. */
			run_cost = seq_page_cost * foreignrel->pages / nseg;
			startup_cost += foreignrel->baserestrictcost.startup;
			cpu_per_tuple = cpu_tuple_cost + foreignrel->baserestrictcost.per_tuple;
			run_cost += cpu_per_tuple * foreignrel->tuples / nseg;
			startup_cost += foreignrel->reltarget->cost.startup;
			run_cost += foreignrel->reltarget->cost.per_tuple * rows / nseg;
		}

		/* A remote sort costs a fifth more than the plain scan. */
		if (pathkeys != NIL)
		{
			if (IS_UPPER_REL(foreignrel))
			{
				Assert(foreignrel->reloptkind == RELOPT_UPPER_REL &&
					   fpinfo->stage == UPPERREL_GROUP_AGG);
				/* A grouping path may come out sorted as a by-product of the remote GROUP BY, so
				   it has a rule of its own. Without fpextra the limit is -1, meaning that no limit
				   is known. */
				adjust_foreign_grouping_path_cost(root, pathkeys, retrieved_rows / nseg, width,
												  fpextra ? fpextra->limit_tuples : -1.0,
												  &startup_cost, &run_cost);
			}
			else
			{
				startup_cost *= 1.2;
				run_cost *= 1.2;
			}
		}

		total_cost = startup_cost + run_cost;

		if (fpextra && fpextra->has_limit)
		{
			/* Scales rows and costs down to the part of the result that OFFSET and LIMIT read.
			   retrieved_rows follows, because the rows cut off remotely are not transferred. */
			adjust_limit_rows_costs(&rows, &startup_cost, &total_cost,
									fpextra->limit_offset, fpextra->limit_count);
			retrieved_rows = rows;
		}
	}

	/* The final sort may compute a different target than the input's. */
	if (fpextra && fpextra->has_final_sort &&
		fpextra->final_target != foreignrel->reltarget)
	{
		/* The costs so far contain the input's own target. Adding the difference replaces it by
		   the final target, which can make the total go down as well as up. */
		QualCost	oldcost = foreignrel->reltarget->cost;
		QualCost	newcost = fpextra->final_target->cost;

		startup_cost += newcost.startup - oldcost.startup;
		total_cost += newcost.startup - oldcost.startup;
		total_cost += (newcost.per_tuple - oldcost.per_tuple) * rows;
	}

	/* Just the plain form of the relation is cached; a sorted, limited or parameterized cost would
	   falsify the paths built on it. It is stored before the charges below, which are then added
	   anew for each path. */
	if (param_join_conds == NIL && pathkeys == NIL && fpextra == NULL)
	{
		fpinfo->retrieved_rows = retrieved_rows;
		fpinfo->cached_startup_cost = startup_cost;
		fpinfo->cached_total_cost = total_cost;
	}

	/* Connection and transfer charges. With the defaults, 1000 retrieved rows and one segment,
	   startup grows by 100 and the total by 100 + 0.01 * 1000 = 110, besides cpu_tuple_cost per
	   row. */
	startup_cost += fpinfo->fdw_startup_cost;
	total_cost += fpinfo->fdw_startup_cost;
	total_cost += fpinfo->fdw_tuple_cost * retrieved_rows / nseg;
	total_cost += cpu_tuple_cost * retrieved_rows / nseg;

	/* Without remote estimates, prefer a remote LIMIT a little. */
	if (!fpinfo->use_remote_estimate && fpextra && fpextra->has_limit &&
		fpextra->limit_tuples > 0 && fpextra->limit_tuples < fpinfo->rows)
	{
		Assert(fpinfo->rows > 0);
		/* Takes up to 5 percent off the run cost, more the smaller the limit is. With 1000 rows
		   and a limit of 100 the reduction is 0.05 * 900 / 1000 = 4.5 percent, which can tip a
		   near tie with a local LIMIT. */
		total_cost -= (total_cost - startup_cost) * 0.05 *
			(fpinfo->rows - fpextra->limit_tuples) / fpinfo->rows;
	}

	*p_rows = rows;
	*p_width = width;
	*p_startup_cost = startup_cost;
	*p_total_cost = total_cost;
}

static void
postgresGetForeignRelSize(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	PgFdwPlanInfo *fpinfo;
	ListCell   *lc;
	RangeTblEntry *rte = planner_rt_fetch(baserel->relid, root);
	const char *namespace;
	const char *relname;
	const char *refname;

	/* The planning record of the base relation; later callbacks find it through fdw_private. The
	   order below matters: options first, then the split of the conditions, then the estimate that
	   uses both. */
	fpinfo = (PgFdwPlanInfo *) palloc0(sizeof(PgFdwPlanInfo));
	baserel->fdw_private = (void *) fpinfo;
	fpinfo->can_push_down = true;
	fpinfo->table = GetForeignTable(foreigntableid);
	fpinfo->server = GetForeignServer(fpinfo->table->serverid);

	fpinfo->use_remote_estimate = false;
	fpinfo->fdw_startup_cost = DEFAULT_FDW_STARTUP_COST;
	fpinfo->fdw_tuple_cost = DEFAULT_FDW_TUPLE_COST;
	fpinfo->extension_ids = NIL;
	fpinfo->fetch_size = DEFAULT_FETCH_SIZE;
	/* The defaults above must be in place and the server must come before the table, since a later
	   assignment wins. */
	apply_server_options(fpinfo);
	apply_table_options(fpinfo);

	fpinfo->num_segments = 1;
	/* Max keeps the value at 1 or more, as the cost formulas divide by it. */
	if (QvRelExecLocation(root, baserel) == QV_EXEC_LOCATION_ALL_SEGMENTS)
		fpinfo->num_segments = Max(QvServerNumSegments(fpinfo->server->serverid), 1);

	if (fpinfo->use_remote_estimate)
	{
		/* A view can require another user's rights, which checkAsUser carries. The mapping is
		   looked up just for remote estimates, because otherwise planning opens no connection for
		   this relation. */
		Oid			userid = OidIsValid(rte->checkAsUser) ? rte->checkAsUser : GetUserId();

		fpinfo->user_mapping = GetUserMapping(userid, fpinfo->server->serverid);
	}
	else
		fpinfo->user_mapping = NULL;

	classifyConditions(root, baserel, baserel->baserestrictinfo,
					   &fpinfo->remote_conds, &fpinfo->local_conds);

	fpinfo->attrs_needed = NULL;
	/* Columns needed by the output and by the local conditions must be fetched. Columns used
	   solely in remote conditions stay out of the set. Members are attribute numbers shifted by
	   FirstLowInvalidHeapAttributeNumber, so that system columns fit in a Bitmapset. */
	pull_varattnos((Node *) baserel->reltarget->exprs, baserel->relid, &fpinfo->attrs_needed);
	foreach(lc, fpinfo->local_conds)
	{
		RestrictInfo *rinfo = lfirst_node(RestrictInfo, lc);

		pull_varattnos((Node *) rinfo->clause, baserel->relid, &fpinfo->attrs_needed);
	}

	fpinfo->local_conds_sel = clauselist_selectivity(root, fpinfo->local_conds,
													 baserel->relid, JOIN_INNER, NULL);
	cost_qual_eval(&fpinfo->local_conds_cost, fpinfo->local_conds, root);

	/* -1 marks the cache as empty; estimate_path_cost_size tests the two costs for being
	   non-negative. */
	fpinfo->retrieved_rows = -1;
	fpinfo->cached_startup_cost = -1;
	fpinfo->cached_total_cost = -1;

	if (fpinfo->use_remote_estimate)
	{
		PGconn	   *conn = QvGetConnection(fpinfo->server, fpinfo->user_mapping, false);

		/* Has to come before the estimate, whose EXPLAIN should be produced with the setting in
		   force. */
		set_optimizer_off(conn);
		ReleaseConnection(conn);
		estimate_path_cost_size(root, baserel, NIL, NIL, NULL, &fpinfo->rows, &fpinfo->width,
								&fpinfo->startup_cost, &fpinfo->total_cost);
		/* The planner's own row count and width are replaced by the remote figures, so that joins
		   above this relation are planned with them. */
		baserel->rows = fpinfo->rows;
		baserel->reltarget->width = fpinfo->width;
	}
	else
	{
		/* Never analysed: the catalog says -1 tuples (or nothing at all). */
		if (baserel->tuples < 0 || (baserel->pages == 0 && baserel->tuples == 0))
		{
			/* Assumes a table of 10 pages. With 8 kB blocks, 8-byte alignment and a width of 40,
			   that is 81920 / (40 + 24) = 1280 tuples. The estimate needs a usable, non-negative
			   tuple count. */
			baserel->pages = 10;
			baserel->tuples = (10 * BLCKSZ) / (baserel->reltarget->width +
											   MAXALIGN(SizeofHeapTupleHeader));
		}
		/* Sets baserel->rows, which the local branch of estimate_path_cost_size reads next. */
		set_baserel_size_estimates(root, baserel);
		estimate_path_cost_size(root, baserel, NIL, NIL, NULL, &fpinfo->rows, &fpinfo->width,
								&fpinfo->startup_cost, &fpinfo->total_cost);
	}

	namespace = get_namespace_name(get_rel_namespace(foreigntableid));
	relname = get_rel_name(foreigntableid);
	refname = rte->eref->aliasname;
	/* Text for EXPLAIN; joins and aggregates wrap it, as in "(public.a) INNER JOIN (public.b)".
	   The alias is appended when it differs from the table name. */
	fpinfo->relations_text = psprintf("%s.%s", quote_identifier(namespace),
									  quote_identifier(relname));
	if (*refname && strcmp(refname, relname) != 0)
		fpinfo->relations_text = psprintf("%s %s", fpinfo->relations_text,
										  quote_identifier(rte->eref->aliasname));
	fpinfo->outer_as_subquery = false;
	fpinfo->inner_as_subquery = false;
	fpinfo->lower_subquery_rels = NULL;
	/* Base relations use their range table index; foreign_join_ok numbers joins from beyond the
	   range table, so the two cannot collide. */
	fpinfo->relation_index = baserel->relid;
}

/* Equivalence classes that merge joins of `rel` could use. */
static List *
get_useful_ecs_for_relation(PlannerInfo *root, RelOptInfo *rel)
{
	List	   *useful_eclass_list = NIL;
	Relids		relids;
	ListCell   *lc;

	if (rel->has_eclass_joins)
	{
		/* Equivalence classes cover the plain equality joins; the loop over joininfo further down
		   adds mergejoinable clauses that did not go into a shared class, such as outer join
		   conditions. */
		foreach(lc, root->eq_classes)
		{
			EquivalenceClass *cur_ec = (EquivalenceClass *) lfirst(lc);

			if (eclass_useful_for_merging(root, cur_ec, rel))
				useful_eclass_list = lappend(useful_eclass_list, cur_ec);
		}
	}

	/* For a partition child the clauses are matched through its topmost parent, whose relids the
	   equivalence classes mention. */
	relids = IS_OTHER_REL(rel) ? rel->top_parent_relids : rel->relids;
	foreach(lc, rel->joininfo)
	{
		RestrictInfo *restrictinfo = (RestrictInfo *) lfirst(lc);

		if (restrictinfo->mergeopfamilies == NIL)
			continue;
		/* Fills in left_ec and right_ec, which the tests below read. */
		update_mergeclause_eclasses(root, restrictinfo);
		/* Takes the class on this relation's side of the clause. Uniqueness is by pointer, so
		   several clauses over the same class add it once. */
		if (bms_overlap(relids, restrictinfo->right_ec->ec_relids))
			useful_eclass_list = list_append_unique_ptr(useful_eclass_list, restrictinfo->right_ec);
		else if (bms_overlap(relids, restrictinfo->left_ec->ec_relids))
			useful_eclass_list = list_append_unique_ptr(useful_eclass_list, restrictinfo->left_ec);
	}
	return useful_eclass_list;
}

/*
 * The query's own order, when the remote server can produce all of it;
 * with remote estimates also one-key orders that merge joins could use.
 */
static List *
get_useful_pathkeys_for_relation(PlannerInfo *root, RelOptInfo *rel)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) rel->fdw_private;
	List	   *useful_pathkeys_list = NIL;
	EquivalenceClass *query_ec = NULL;
	ListCell   *lc;

	fpinfo->query_pathkeys_ok = false;
	if (root->query_pathkeys != NIL)
	{
		bool		query_pathkeys_ok = true;

		/* One key the remote server cannot sort by spoils the whole order, because a partly sorted
		   result would still need a local sort. */
		foreach(lc, root->query_pathkeys)
		{
			if (!is_foreign_pathkey(root, rel, (PathKey *) lfirst(lc)))
			{
				query_pathkeys_ok = false;
				break;
			}
		}
		if (query_pathkeys_ok)
			useful_pathkeys_list = list_make1(list_copy(root->query_pathkeys));
		/* Remembered for add_foreign_ordered_paths, which learns from it that the sorted paths of
		   this relation already satisfy ORDER BY. */
		fpinfo->query_pathkeys_ok = query_pathkeys_ok;
	}

	/* Further orders are tried only with remote estimates, as each of them is priced by a remote
	   EXPLAIN of its own. */
	if (!fpinfo->use_remote_estimate)
		return useful_pathkeys_list;

	/* A one-key query order is already in the list; its class is skipped below so that the same
	   sort is not priced twice. */
	if (list_length(root->query_pathkeys) == 1)
		query_ec = ((PathKey *) linitial(root->query_pathkeys))->pk_eclass;

	foreach(lc, get_useful_ecs_for_relation(root, rel))
	{
		EquivalenceClass *cur_ec = (EquivalenceClass *) lfirst(lc);
		PathKey    *pathkey;

		if (cur_ec == query_ec)
			continue;
		/* The sort operator comes from the class's first operator family, so that family has to be
		   known to the remote side. */
		if (!is_shippable(linitial_oid(cur_ec->ec_opfamilies), OperatorFamilyRelationId, fpinfo))
			continue;
		if (find_em_for_rel(root, cur_ec, rel) == NULL)
			continue;
		/* Ascending with nulls last; the last argument is nulls_first. */
		pathkey = make_canonical_pathkey(root, cur_ec, linitial_oid(cur_ec->ec_opfamilies),
										 BTLessStrategyNumber, false);
		useful_pathkeys_list = lappend(useful_pathkeys_list, list_make1(pathkey));
	}
	return useful_pathkeys_list;
}

static void
add_paths_with_pathkeys_for_rel(PlannerInfo *root, RelOptInfo *rel, Path *epq_path)
{
	ListCell   *lc;

	foreach(lc, get_useful_pathkeys_for_relation(root, rel))
	{
		List	   *useful_pathkeys = (List *) lfirst(lc);
		double		rows;
		int			width;
		Cost		startup_cost;
		Cost		total_cost;

		Path	   *sorted_epq_path;

		/* With remote estimates, this sends one EXPLAIN per order. Otherwise it scales the costs
		   cached by the unsorted call, which must have come first. */
		estimate_path_cost_size(root, rel, NIL, useful_pathkeys, NULL, &rows, &width,
								&startup_cost, &total_cost);

		/* The recheck path must produce the same order. */
		sorted_epq_path = epq_path;
		/* epq_path is NULL for base relations and for joins that need no recheck. A limit of -1
		   tells create_sort_path that the whole input is sorted. */
		if (sorted_epq_path != NULL &&
			!pathkeys_contained_in(useful_pathkeys, sorted_epq_path->pathkeys))
			sorted_epq_path = (Path *) create_sort_path(root, rel, sorted_epq_path,
														useful_pathkeys, -1.0);

		if (IS_SIMPLE_REL(rel))
			add_path(rel, (Path *) create_foreignscan_path(root, rel, NULL, rows, startup_cost,
														   total_cost, useful_pathkeys,
														   rel->lateral_relids,
														   sorted_epq_path, NIL));
		else
			add_path(rel, (Path *) create_foreign_join_path(root, rel, NULL, rows, startup_cost,
															total_cost, useful_pathkeys,
															rel->lateral_relids,
															sorted_epq_path, NIL));
	}
}

/* State of the equivalence-member search: one expression at a time. */
typedef struct EcMemberArg
{
	/* The expression of this round. The first unused member the callback sees is stored here, and
	   from then on just equal expressions match; still NULL after a round, it means that none was
	   left. */
	Expr	   *current;
	/* Expressions handled in earlier rounds; without this list the search would choose the same
	   one again and not end. */
	List	   *already_used;
} EcMemberArg;

static bool
ec_member_matches_foreign(PlannerInfo *root, RelOptInfo *rel, EquivalenceClass *ec,
						  EquivalenceMember *em, void *arg)
{
	/* Called by the planner for the members of equivalence classes that belong to the relation. It
	   chooses on the first suitable call and compares on the later ones. */
	EcMemberArg *state = (EcMemberArg *) arg;
	Expr	   *expr = em->em_expr;

	if (state->current != NULL)
		return equal(expr, state->current);
	if (list_member(state->already_used, expr))
		return false;
	state->current = expr;
	return true;
}

/* Adds the parameterizations that the movable, shippable clauses need. */
static List *
add_parameterizations(PlannerInfo *root, RelOptInfo *baserel, List *clauses, List *ppi_list)
{
	ListCell   *lc;

	foreach(lc, clauses)
	{
		RestrictInfo *rinfo = (RestrictInfo *) lfirst(lc);
		Relids		required_outer;

		if (!join_clause_is_movable_to(rinfo, baserel))
			continue;
		if (!is_foreign_expr(root, baserel, rinfo->clause))
			continue;
		/* The outer relations that must supply values: those the clause mentions plus lateral
		   references, less the relation itself. For t1.a = t2.b seen from t1, this leaves t2. */
		required_outer = bms_union(rinfo->clause_relids, baserel->lateral_relids);
		required_outer = bms_del_member(required_outer, baserel->relid);
		/* With no outer relation left the clause is no parameterization, and a ParamPathInfo with
		   an empty set would be invalid. */
		if (bms_is_empty(required_outer))
			continue;
		/* The planner keeps one ParamPathInfo per set of outer relations and returns the same
		   pointer again, so comparing pointers is enough to avoid duplicate paths. */
		ppi_list = list_append_unique_ptr(ppi_list,
										  get_baserel_parampathinfo(root, baserel, required_outer));
	}
	return ppi_list;
}

static void
postgresGetForeignPaths(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) baserel->fdw_private;
	ForeignPath *path;
	List	   *ppi_list;
	ListCell   *lc;

	/* Stops the planning of a query with row locks on this table, before any path has been added. */
	if (hasLockingClause(root, baserel))
		elog(ERROR, "locking clause is not supported for qorvane_fdw");

	/* The costs were worked out in postgresGetForeignRelSize; this path is the unsorted,
	   unparameterized scan. */
	path = create_foreignscan_path(root, baserel, NULL,
								   fpinfo->rows, fpinfo->startup_cost, fpinfo->total_cost,
								   NIL, baserel->lateral_relids, NULL, NIL);
	add_path(baserel, (Path *) path);

	add_paths_with_pathkeys_for_rel(root, baserel, NULL);

	if (!fpinfo->use_remote_estimate)
		return;

	/* Parameterized paths: join clauses the remote server can evaluate. */
	ppi_list = add_parameterizations(root, baserel, baserel->joininfo, NIL);
	/* One round per expression of this relation found in the equivalence classes. In each round
	   the planner generates the equalities of that expression with other relations, and they are
	   treated like ordinary join clauses. */
	if (baserel->has_eclass_joins)
	{
		EcMemberArg arg;

		arg.already_used = NIL;
		for (;;)
		{
			List	   *clauses;

			arg.current = NULL;
			clauses = generate_implied_equalities_for_column(root, baserel,
															 ec_member_matches_foreign,
															 (void *) &arg,
															 baserel->lateral_referencers);
			/* No unused expression was found in this round, so the search is over. */
			if (arg.current == NULL)
				break;
			ppi_list = add_parameterizations(root, baserel, clauses, ppi_list);
			arg.already_used = lappend(arg.already_used, arg.current);
		}
	}

	foreach(lc, ppi_list)
	{
		ParamPathInfo *param_info = (ParamPathInfo *) lfirst(lc);
		double		rows;
		int			width;
		Cost		startup_cost;
		Cost		total_cost;

		estimate_path_cost_size(root, baserel, param_info->ppi_clauses, NIL, NULL,
								&rows, &width, &startup_cost, &total_cost);
		/* Paths with the same parameterization must agree on their row count, so the remote figure
		   is stored where the planner looks for it. */
		param_info->ppi_rows = rows;
		add_path(baserel, (Path *) create_foreignscan_path(root, baserel, NULL, rows,
														   startup_cost, total_cost, NIL,
														   param_info->ppi_req_outer,
														   NULL, NIL));
	}
}

/*
 * A sort cannot project, and the recheck plan of a sorted join path is a
 * sort: its input gets the columns of the scan list it lacks (a column used
 * only inside a computed target, say), the sort passes them on, and the
 * node put above the sort produces the scan list. Appending keeps the
 * positions the sort keys refer to.
 */
static void
add_scan_columns_below_sort(Sort *sort, List *fdw_scan_tlist, bool parallel_safe)
{
	Plan	   *input = outerPlan(sort);
	List	   *tlist = list_copy(input->targetlist);
	ListCell   *lc;

	/* Entries the input already produces are found by expression. The missing ones are copied and
	   marked as junk, numbered on from the end of the list. */
	foreach(lc, fdw_scan_tlist)
	{
		TargetEntry *tle = lfirst_node(TargetEntry, lc);

		if (!tlist_member(tle->expr, tlist))
			tlist = lappend(tlist, makeTargetEntry(copyObject(tle->expr),
												   list_length(tlist) + 1, NULL, true));
	}
	/* Nothing was missing, so the plan is left as it is. */
	if (list_length(tlist) == list_length(input->targetlist))
		return;
	outerPlan(sort) = change_plan_targetlist(input, tlist, parallel_safe);
	/* A sort hands its input rows through unchanged and must therefore carry the very same target
	   list as its input. */
	sort->plan.targetlist = tlist;
}

static ForeignScan *
postgresGetForeignPlan(PlannerInfo *root, RelOptInfo *foreignrel, Oid foreigntableid,
					   ForeignPath *best_path, List *tlist, List *scan_clauses, Plan *outer_plan)
{
	/* Turns the chosen path into a plan node. The conditions are divided between the remote query
	   and the local filter, the SQL text is built, and whatever the executor needs is packed into
	   fdw_private. */
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;
	Index		scan_relid;
	List	   *remote_exprs = NIL;
	List	   *local_exprs = NIL;
	List	   *params_list = NIL;
	List	   *fdw_scan_tlist = NIL;
	List	   *fdw_recheck_quals = NIL;
	List	   *retrieved_attrs;
	List	   *remote_conds = NIL;
	List	   *fdw_private;
	bool		has_final_sort = false;
	bool		has_limit = false;
	StringInfoData sql;
	ListCell   *lc;

	/* Set by the ordering and final paths as a two-entry list: final sort first, LIMIT second.
	   Other paths leave it NIL, and both flags stay false. */
	if (best_path->fdw_private)
	{
		has_final_sort = intVal(list_nth(best_path->fdw_private, 0)) != 0;
		has_limit = intVal(list_nth(best_path->fdw_private, 1)) != 0;
	}

	if (IS_SIMPLE_REL(foreignrel))
	{
		scan_relid = foreignrel->relid;
		foreach(lc, scan_clauses)
		{
			RestrictInfo *rinfo = lfirst_node(RestrictInfo, lc);

			/* Pseudoconstant conditions are checked by a gating node the planner puts above the
			   scan. */
			if (rinfo->pseudoconstant)
				continue;
			/* The split made in postgresGetForeignRelSize is reused by pointer. Join clauses of a
			   parameterized path are in neither list, so they are classified here. */
			if (list_member_ptr(fpinfo->remote_conds, rinfo))
			{
				remote_conds = lappend(remote_conds, rinfo);
				remote_exprs = lappend(remote_exprs, rinfo->clause);
			}
			else if (list_member_ptr(fpinfo->local_conds, rinfo))
				local_exprs = lappend(local_exprs, rinfo->clause);
			else if (is_foreign_expr(root, foreignrel, rinfo->clause))
			{
				remote_conds = lappend(remote_conds, rinfo);
				remote_exprs = lappend(remote_exprs, rinfo->clause);
			}
			else
				local_exprs = lappend(local_exprs, rinfo->clause);
		}
		/* The remote side has already applied these conditions, but an updated row version has to
		   be tested against them again, so they are kept as recheck conditions. */
		fdw_recheck_quals = remote_exprs;
	}
	else
	{
		/* A join or upper relation: the conditions were split at planning. */
		scan_relid = 0;
		/* No table stands behind the scan, so scanrelid is 0 and the columns are defined by
		   fdw_scan_tlist; a Var of the plan refers to a position in that list. */
		Assert(!scan_clauses);
		remote_conds = fpinfo->remote_conds;
		remote_exprs = extract_actual_clauses(fpinfo->remote_conds, false);
		local_exprs = extract_actual_clauses(fpinfo->local_conds, false);
		fdw_scan_tlist = build_tlist_to_deparse(foreignrel);

		if (outer_plan)
		{
			/* The recheck plan checks the local conditions by itself. */
			outer_plan->qual = list_difference(outer_plan->qual, local_exprs);
			if (IsA(outer_plan, NestLoop) || IsA(outer_plan, MergeJoin) ||
				IsA(outer_plan, HashJoin))
			{
				Join	   *join_plan = (Join *) outer_plan;

				/* For an inner join, conditions can sit in joinqual as well. In an outer join
				   joinqual decides which rows are null-extended, so it is left alone. */
				if (join_plan->jointype == JOIN_INNER)
					join_plan->joinqual = list_difference(join_plan->joinqual, local_exprs);
			}
			/* Needed before change_plan_targetlist, since what is placed above the sort can only
			   use columns the sort delivers. */
			if (IsA(outer_plan, Sort))
				add_scan_columns_below_sort((Sort *) outer_plan, fdw_scan_tlist,
											best_path->path.parallel_safe);
			outer_plan = change_plan_targetlist(outer_plan, fdw_scan_tlist,
												best_path->path.parallel_safe);
		}
	}

	initStringInfo(&sql);
	/* Fills retrieved_attrs with the attribute number behind each result column, and params_list
	   with the expressions whose values are sent at execution time. */
	deparseSelectStmtForRel(&sql, root, foreignrel, fdw_scan_tlist, remote_conds,
							best_path->path.pathkeys, has_final_sort, has_limit, false,
							&retrieved_attrs, &params_list);
	/* Kept for postgresPlanDirectModify, which builds its UPDATE or DELETE from the same
	   conditions once this plan exists. */
	fpinfo->remote_exprs = remote_exprs;

	/* The order follows FdwScanPrivateIndex. The fourth entry, the text for EXPLAIN, is added for
	   joins and upper relations alone. */
	fdw_private = list_make3(makeString(sql.data), retrieved_attrs,
							 makeInteger(fpinfo->fetch_size));
	if (IS_JOIN_REL(foreignrel) || IS_UPPER_REL(foreignrel))
		fdw_private = lappend(fdw_private, makeString(pstrdup(fpinfo->relations_text)));

	return make_foreignscan(tlist, local_exprs, scan_relid, params_list, fdw_private,
							fdw_scan_tlist, fdw_recheck_quals, outer_plan);
}

/* ---- joins ---- */

/*
 * Whether join `joinrel` of `outerrel` and `innerrel` can be computed by
 * the remote server; fills the join's planning record.
 */
static bool
foreign_join_ok(PlannerInfo *root, RelOptInfo *joinrel, JoinType jointype,
				RelOptInfo *outerrel, RelOptInfo *innerrel, JoinPathExtraData *extra)
{
	PgFdwPlanInfo *fpinfo;
	PgFdwPlanInfo *fpinfo_o;
	PgFdwPlanInfo *fpinfo_i;
	ListCell   *lc;
	List	   *joinclauses = NIL;

	/* Semi and anti joins are left to the local executor. */
	if (jointype != JOIN_INNER && jointype != JOIN_LEFT &&
		jointype != JOIN_RIGHT && jointype != JOIN_FULL)
		return false;

	fpinfo = (PgFdwPlanInfo *) joinrel->fdw_private;
	fpinfo_o = (PgFdwPlanInfo *) outerrel->fdw_private;
	fpinfo_i = (PgFdwPlanInfo *) innerrel->fdw_private;
	if (!fpinfo_o || !fpinfo_o->can_push_down || !fpinfo_i || !fpinfo_i->can_push_down)
		return false;
	/* A condition the remote server cannot evaluate has to filter an input before the join, which
	   is impossible once the join itself runs remotely. */
	if (fpinfo_o->local_conds || fpinfo_i->local_conds)
		return false;

	fpinfo->server = fpinfo_o->server;
	/* Comes before the clauses are tested, so that the join's record holds the server and
	   extension list by then. */
	merge_fdw_options(fpinfo, fpinfo_o, fpinfo_i);

	foreach(lc, extra->restrictlist)
	{
		RestrictInfo *rinfo = lfirst_node(RestrictInfo, lc);
		bool		is_remote_clause = is_foreign_expr(root, joinrel, rinfo->clause);

		/* In an outer join, a clause from ON decides which rows match, while one pushed down from
		   above filters the result. The first kind must be remote or the join is refused; the
		   second may be applied locally after the join. */
		if (IS_OUTER_JOIN(jointype) && !RINFO_IS_PUSHED_DOWN(rinfo, joinrel->relids))
		{
			if (!is_remote_clause)
				return false;
			joinclauses = lappend(joinclauses, rinfo);
		}
		else
		{
			if (is_remote_clause)
				fpinfo->remote_conds = lappend(fpinfo->remote_conds, rinfo);
			else
				fpinfo->local_conds = lappend(fpinfo->local_conds, rinfo);
		}
	}

	/* A placeholder computed inside the join but not at its top cannot be. */
	foreach(lc, root->placeholder_list)
	{
		PlaceHolderInfo *phinfo = lfirst(lc);
		Relids		relids;

		if (IS_OTHER_REL(joinrel))
			relids = joinrel->top_parent_relids;
		else
			relids = joinrel->relids;
		/* Such a placeholder has to be evaluated below the top of this join, for example to become
		   NULL under an outer join, and the remote query has no place for it. */
		if (bms_is_subset(phinfo->ph_eval_at, relids) &&
			bms_nonempty_difference(relids, phinfo->ph_eval_at))
			return false;
	}

	fpinfo->joinclauses = joinclauses;
	fpinfo->outerrel = outerrel;
	fpinfo->innerrel = innerrel;
	fpinfo->jointype = jointype;
	fpinfo->outer_as_subquery = false;
	fpinfo->inner_as_subquery = false;

	Assert(bms_is_subset(fpinfo_o->lower_subquery_rels, outerrel->relids));
	Assert(bms_is_subset(fpinfo_i->lower_subquery_rels, innerrel->relids));
	/* Range of relations that appear inside subqueries of the generated FROM clause; it is passed
	   upward from both inputs. */
	fpinfo->lower_subquery_rels = bms_union(fpinfo_o->lower_subquery_rels,
											fpinfo_i->lower_subquery_rels);

	/* The inputs' own conditions move up into the join. */
	switch (jointype)
	{
		case JOIN_INNER:
			/* The copy keeps the input's own list unchanged, since the same input can take part in
			   other joins. */
			fpinfo->remote_conds = list_concat(fpinfo->remote_conds,
											   list_copy(fpinfo_i->remote_conds));
			fpinfo->remote_conds = list_concat(fpinfo->remote_conds,
											   list_copy(fpinfo_o->remote_conds));
			break;
		case JOIN_LEFT:
		case JOIN_RIGHT:
			{
				/* The null-extended side's conditions join the ON clause. */
				PgFdwPlanInfo *nullable = jointype == JOIN_LEFT ? fpinfo_i : fpinfo_o;
				/* For a LEFT JOIN b, the conditions of b must apply before the join: as part of ON
				   they just prevent matches, while in WHERE they would drop the null-extended rows
				   of a. Conditions of a can go to WHERE. A right join mirrors this. */
				PgFdwPlanInfo *kept = jointype == JOIN_LEFT ? fpinfo_o : fpinfo_i;

				fpinfo->joinclauses = list_concat(fpinfo->joinclauses,
												  list_copy(nullable->remote_conds));
				fpinfo->remote_conds = list_concat(fpinfo->remote_conds,
												   list_copy(kept->remote_conds));
			}
			break;
		case JOIN_FULL:
			/* A side with conditions of its own becomes a subquery. */
			if (fpinfo_o->remote_conds)
			{
				/* In a full join both sides are null-extended, so neither ON nor WHERE gives the
				   right result for an input's own filter; the subquery applies it before the join. */
				fpinfo->outer_as_subquery = true;
				fpinfo->lower_subquery_rels = bms_add_members(fpinfo->lower_subquery_rels,
															  outerrel->relids);
			}
			if (fpinfo_i->remote_conds)
			{
				fpinfo->inner_as_subquery = true;
				fpinfo->lower_subquery_rels = bms_add_members(fpinfo->lower_subquery_rels,
															  innerrel->relids);
			}
			break;
		default:
			elog(ERROR, "unsupported join type %d", jointype);
	}

	/* In an inner join every condition is a join condition. */
	if (jointype == JOIN_INNER)
	{
		/* In an inner join ON and WHERE mean the same. Treating the conditions as join clauses
		   lets the cost estimate apply the join selectivity to them. */
		Assert(!fpinfo->joinclauses);
		fpinfo->joinclauses = fpinfo->remote_conds;
		fpinfo->remote_conds = NIL;
	}

	fpinfo->can_push_down = true;

	/* Takes the mapping from an input that uses remote estimates, because the other input may have
	   none. */
	if (fpinfo->use_remote_estimate)
		fpinfo->user_mapping = fpinfo_o->use_remote_estimate ? fpinfo_o->user_mapping
			: fpinfo_i->user_mapping;
	else
		fpinfo->user_mapping = NULL;

	/* Must be set before the first cost estimate: palloc0 left zeros, which would count as cached
	   costs. */
	fpinfo->retrieved_rows = -1;
	fpinfo->cached_startup_cost = -1;
	fpinfo->cached_total_cost = -1;

	fpinfo->relations_text = psprintf("(%s) %s JOIN (%s)", fpinfo_o->relations_text,
									  get_jointype_name(fpinfo->jointype),
									  fpinfo_i->relations_text);

	Assert(fpinfo->relation_index == 0);
	/* The range table's length plus this join's position in the join list, where it is currently
	   last. With 3 range table entries the first join gets 4, the second 5. */
	fpinfo->relation_index = list_length(root->parse->rtable) + list_length(root->join_rel_list);

	return true;
}

static void
postgresGetForeignJoinPaths(PlannerInfo *root, RelOptInfo *joinrel, RelOptInfo *outerrel,
							RelOptInfo *innerrel, JoinType jointype, JoinPathExtraData *extra)
{
	PgFdwPlanInfo *fpinfo;
	ForeignPath *joinpath;
	double		rows;
	int			width;
	Cost		startup_cost;
	Cost		total_cost;
	Path	   *epq_path = NULL;

	/* Another pair of inputs reached this join first. */
	if (joinrel->fdw_private || !bms_is_empty(joinrel->lateral_relids))
		return;

	/* Attached before any test and marked as not pushable. If a test below fails, the record
	   stays, so the join is not examined again and nothing is built on top of it. */
	fpinfo = (PgFdwPlanInfo *) palloc0(sizeof(PgFdwPlanInfo));
	fpinfo->can_push_down = false;
	joinrel->fdw_private = fpinfo;
	fpinfo->attrs_needed = NULL;

	/* Rows locked or modified may need a recheck by a local join. */
	if (root->parse->commandType == CMD_DELETE ||
		root->parse->commandType == CMD_UPDATE ||
		root->rowMarks)
	{
		/* Has to be picked before a foreign path is added, because add_path may drop the local
		   paths that the foreign one beats. */
		epq_path = GetExistingLocalJoinPath(joinrel);
		if (!epq_path)
		{
			elog(DEBUG3, "could not push down foreign join because a local path suitable for EPQ checks was not found");
			return;
		}
	}
	else
		epq_path = NULL;

	if (!foreign_join_ok(root, joinrel, jointype, outerrel, innerrel, extra))
	{
		if (epq_path)
			pfree(epq_path);
		return;
	}

	fpinfo->local_conds_sel = clauselist_selectivity(root, fpinfo->local_conds, 0,
													 JOIN_INNER, NULL);
	cost_qual_eval(&fpinfo->local_conds_cost, fpinfo->local_conds, root);
	/* Used by the local branch of the cost estimate; a remote EXPLAIN already contains the join
	   selectivity. */
	if (!fpinfo->use_remote_estimate)
		fpinfo->joinclause_sel = clauselist_selectivity(root, fpinfo->joinclauses, 0,
														fpinfo->jointype, extra->sjinfo);

	/* The plain call comes first: it fills the cache from which add_paths_with_pathkeys_for_rel
	   and the joins above price their paths. */
	estimate_path_cost_size(root, joinrel, NIL, NIL, NULL, &rows, &width,
							&startup_cost, &total_cost);
	/* The relation's size is updated along with the record, so that joins above it start from the
	   same numbers. */
	joinrel->rows = rows;
	joinrel->reltarget->width = width;
	fpinfo->rows = rows;
	fpinfo->width = width;
	fpinfo->startup_cost = startup_cost;
	fpinfo->total_cost = total_cost;

	joinpath = create_foreign_join_path(root, joinrel, NULL, rows, startup_cost, total_cost,
										NIL, joinrel->lateral_relids, epq_path, NIL);
	add_path(joinrel, (Path *) joinpath);
	add_paths_with_pathkeys_for_rel(root, joinrel, epq_path);
}

/* ---- grouping, ordering and LIMIT ---- */

/*
 * Whether grouping relation `grouped_rel` can be computed remotely; builds
 * its target list and splits its HAVING conditions.
 */
static bool
foreign_grouping_ok(PlannerInfo *root, RelOptInfo *grouped_rel, Node *havingQual)
{
	Query	   *query = root->parse;
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) grouped_rel->fdw_private;
	PathTarget *grouping_target = grouped_rel->reltarget;
	PgFdwPlanInfo *ofpinfo = (PgFdwPlanInfo *) fpinfo->outerrel->fdw_private;
	ListCell   *lc;
	int			i;
	List	   *tlist = NIL;

	/* GROUPING SETS, ROLLUP and CUBE are aggregated locally. */
	if (query->groupingSets)
		return false;
	/* Rows must be filtered before they are grouped; a local filter on the input would come too
	   late for a remote aggregate. */
	if (ofpinfo->local_conds)
		return false;

	i = 0;
	foreach(lc, grouping_target->exprs)
	{
		Expr	   *expr = (Expr *) lfirst(lc);
		Index		sgref = get_pathtarget_sortgroupref(grouping_target, i);
		ListCell   *l;

		if (sgref && get_sortgroupref_clause_noerr(sgref, query->groupClause))
		{
			TargetEntry *tle;

			/* A grouping expression must be computed remotely. */
			if (!is_foreign_expr(root, grouped_rel, expr))
				return false;
			/* An expression that would be sent as a parameter cannot be an entry of the scan's
			   target list, so grouping by it is not pushed down. */
			if (is_foreign_param(root, grouped_rel, expr))
				return false;
			/* Grouping expressions get an entry even when an equal one exists, because
			   ressortgroupref is what ties the entry to its GROUP BY clause. */
			tle = makeTargetEntry(expr, list_length(tlist) + 1, NULL, false);
			tle->ressortgroupref = sgref;
			tlist = lappend(tlist, tle);
		}
		else
		{
			if (is_foreign_expr(root, grouped_rel, expr) &&
				!is_foreign_param(root, grouped_rel, expr))
			{
				tlist = add_to_flat_tlist(tlist, list_make1(expr));
			}
			else
			{
				/* The expression itself cannot be shipped, but its parts may be. For
				   local_func(sum(x)), sum(x) is fetched and local_func is applied here. If a part
				   cannot be shipped either, the grouping stays local. */
				List	   *aggvars = pull_var_clause((Node *) expr, PVC_INCLUDE_AGGREGATES);

				if (!is_foreign_expr(root, grouped_rel, (Expr *) aggvars))
					return false;
				foreach(l, aggvars)
				{
					Expr	   *aggref = (Expr *) lfirst(l);

					/* Plain columns need no entry: outside an aggregate they belong to a grouping
					   expression, which is already in the list. */
					if (IsA(aggref, Aggref))
						tlist = add_to_flat_tlist(tlist, list_make1(aggref));
				}
			}
		}
		i++;
	}

	if (havingQual)
	{
		foreach(lc, (List *) havingQual)
		{
			Expr	   *expr = (Expr *) lfirst(lc);
			RestrictInfo *rinfo;

			/* HAVING conditions arrive as bare expressions; the costing and planning code expects
			   RestrictInfo nodes. */
			rinfo = make_restrictinfo(root, expr, true, false, false,
									  root->qual_security_level,
									  grouped_rel->relids, NULL, NULL);
			if (is_foreign_expr(root, grouped_rel, expr))
				fpinfo->remote_conds = lappend(fpinfo->remote_conds, rinfo);
			else
				fpinfo->local_conds = lappend(fpinfo->local_conds, rinfo);
		}
	}

	/* Aggregates of local HAVING conditions come from the remote side. */
	if (fpinfo->local_conds)
	{
		/* A HAVING condition checked locally can use aggregates the query does not output; they
		   must be added to the remote target list or the filter could not be computed. */
		List	   *aggvars = NIL;

		foreach(lc, fpinfo->local_conds)
		{
			RestrictInfo *rinfo = lfirst_node(RestrictInfo, lc);

			aggvars = list_concat(aggvars, pull_var_clause((Node *) rinfo->clause,
														   PVC_INCLUDE_AGGREGATES));
		}
		foreach(lc, aggvars)
		{
			Expr	   *expr = (Expr *) lfirst(lc);

			if (IsA(expr, Aggref))
			{
				if (!is_foreign_expr(root, grouped_rel, expr))
					return false;
				tlist = add_to_flat_tlist(tlist, list_make1(expr));
			}
		}
	}

	/* Stored before the costs are estimated, which reads grouped_targets to count the groups. */
	fpinfo->grouped_targets = tlist;
	fpinfo->can_push_down = true;
	fpinfo->retrieved_rows = -1;
	fpinfo->cached_startup_cost = -1;
	fpinfo->cached_total_cost = -1;
	fpinfo->relations_text = psprintf("Aggregate on (%s)", ofpinfo->relations_text);
	return true;
}

/* Copies the catalog fields and options of an upper relation's input. */
static void
init_upper_record(PgFdwPlanInfo *fpinfo, RelOptInfo *input_rel)
{
	PgFdwPlanInfo *ifpinfo = (PgFdwPlanInfo *) input_rel->fdw_private;

	/* outerrel links the upper relation to its input; the cost estimate and the final-path code
	   follow it downward. */
	fpinfo->outerrel = input_rel;
	fpinfo->table = ifpinfo->table;
	fpinfo->server = ifpinfo->server;
	fpinfo->user_mapping = ifpinfo->user_mapping;
	merge_fdw_options(fpinfo, ifpinfo, NULL);
}

static void
add_foreign_grouping_paths(PlannerInfo *root, RelOptInfo *input_rel, RelOptInfo *grouped_rel,
						   GroupPathExtraData *extra)
{
	Query	   *parse = root->parse;
	PgFdwPlanInfo *fpinfo = grouped_rel->fdw_private;
	ForeignPath *grouppath;
	double		rows;
	int			width;
	Cost		startup_cost;
	Cost		total_cost;

	if (!parse->groupClause && !parse->groupingSets && !parse->hasAggs &&
		!root->hasHavingQual)
		return;

	Assert(extra->patype == PARTITIONWISE_AGGREGATE_NONE ||
		   extra->patype == PARTITIONWISE_AGGREGATE_FULL);

	/* Must precede foreign_grouping_ok, which reads the input through outerrel and needs the
	   server and extension list. */
	init_upper_record(fpinfo, input_rel);

	/* can_push_down is still false at this point, so later stages do not build on a refused
	   grouping. */
	if (!foreign_grouping_ok(root, grouped_rel, extra->havingQual))
		return;

	fpinfo->local_conds_sel = clauselist_selectivity(root, fpinfo->local_conds, 0,
													 JOIN_INNER, NULL);
	cost_qual_eval(&fpinfo->local_conds_cost, fpinfo->local_conds, root);

	/* Estimates the unsorted grouping and fills its cache; ordered and limited variants of the
	   same grouping start from there. */
	estimate_path_cost_size(root, grouped_rel, NIL, NIL, NULL, &rows, &width,
							&startup_cost, &total_cost);
	fpinfo->rows = rows;
	fpinfo->width = width;
	fpinfo->startup_cost = startup_cost;
	fpinfo->total_cost = total_cost;

	grouppath = create_foreign_upper_path(root, grouped_rel, grouped_rel->reltarget, rows,
										  startup_cost, total_cost, NIL, NULL, NIL);
	add_path(grouped_rel, (Path *) grouppath);
}

static void
add_foreign_ordered_paths(PlannerInfo *root, RelOptInfo *input_rel, RelOptInfo *ordered_rel)
{
	Query	   *parse = root->parse;
	PgFdwPlanInfo *ifpinfo = input_rel->fdw_private;
	PgFdwPlanInfo *fpinfo = ordered_rel->fdw_private;
	PgFdwPathExtra *fpextra;
	double		rows;
	int			width;
	Cost		startup_cost;
	Cost		total_cost;
	List	   *fdw_private;
	ForeignPath *ordered_path;
	ListCell   *lc;

	Assert(parse->sortClause);
	/* Set-returning functions in the target list multiply rows after the sort, so the ordering
	   step is left to the local plan. */
	if (parse->hasTargetSRFs)
		return;

	init_upper_record(fpinfo, input_rel);

	/* The input's sorted paths already carry a sortable query order. */
	if (input_rel->reloptkind == RELOPT_BASEREL ||
		input_rel->reloptkind == RELOPT_JOINREL)
	{
		Assert(root->query_pathkeys == root->sort_pathkeys);
		/* No path is added here, since the sorted scan or join is already a candidate. The flag
		   tells the LIMIT stage whether the order can be produced remotely. */
		fpinfo->can_push_down = ifpinfo->query_pathkeys_ok;
		return;
	}

	Assert(input_rel->reloptkind == RELOPT_UPPER_REL &&
		   ifpinfo->stage == UPPERREL_GROUP_AGG);

	foreach(lc, root->sort_pathkeys)
	{
		PathKey    *pathkey = (PathKey *) lfirst(lc);
		EquivalenceClass *pathkey_ec = pathkey->pk_eclass;

		/* A volatile expression would be evaluated afresh on the remote side, and the order could
		   differ from the values returned. */
		if (pathkey_ec->ec_has_volatile)
			return;
		if (!is_shippable(pathkey->pk_opfamily, OperatorFamilyRelationId, fpinfo))
			return;
		/* The key must be computable from the grouping's own output, as a remote ORDER BY above
		   GROUP BY can refer to nothing else. */
		if (find_em_for_rel_target(root, pathkey_ec, input_rel) == NULL)
			return;
	}

	fpinfo->can_push_down = true;

	fpextra = (PgFdwPathExtra *) palloc0(sizeof(PgFdwPathExtra));
	fpextra->final_target = root->upper_targets[UPPERREL_ORDERED];
	fpextra->has_final_sort = true;
	fpextra->limit_tuples = -1.0;

	/* Prices input_rel and not ordered_rel: the query is still the grouping, now with an ORDER BY,
	   and the grouping's record holds its conditions and costs. */
	estimate_path_cost_size(root, input_rel, NIL, root->sort_pathkeys, fpextra,
							&rows, &width, &startup_cost, &total_cost);

	/* Final sort yes, LIMIT no; postgresGetForeignPlan reads the two entries in this order. */
	fdw_private = list_make2(makeInteger(true), makeInteger(false));
	ordered_path = create_foreign_upper_path(root, input_rel,
											 root->upper_targets[UPPERREL_ORDERED], rows,
											 startup_cost, total_cost, root->sort_pathkeys,
											 NULL, fdw_private);
	add_path(ordered_rel, (Path *) ordered_path);
}

static void
add_foreign_final_paths(PlannerInfo *root, RelOptInfo *input_rel, RelOptInfo *final_rel,
						FinalPathExtraData *extra)
{
	Query	   *parse = root->parse;
	PgFdwPlanInfo *ifpinfo = (PgFdwPlanInfo *) input_rel->fdw_private;
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) final_rel->fdw_private;
	bool		has_final_sort = false;
	List	   *pathkeys = NIL;
	PgFdwPathExtra *fpextra;
	bool		save_use_remote_estimate = false;
	double		rows;
	int			width;
	Cost		startup_cost;
	Cost		total_cost;
	List	   *fdw_private;
	ForeignPath *final_path;

	/* UPDATE and DELETE have their own way of being sent whole, through postgresPlanDirectModify. */
	if (parse->commandType != CMD_SELECT)
		return;
	/* Without row locks or a LIMIT this stage has nothing to add to the paths that exist already. */
	if (!parse->rowMarks && !extra->limit_needed)
		return;
	if (parse->hasTargetSRFs)
		return;

	init_upper_record(fpinfo, input_rel);

	if (!extra->limit_needed)
	{
		ListCell   *lc;

		Assert(parse->rowMarks);

		/* Row locks only: the input's foreign path does it all already. */
		foreach(lc, input_rel->pathlist)
		{
			Path	   *path = (Path *) lfirst(lc);

			if (IsA(path, ForeignPath) ||
				(IsA(path, ProjectionPath) &&
				 IsA(((ProjectionPath *) path)->subpath, ForeignPath)))
			{
				/* Takes over the rows, costs and order of the first foreign path found, also one
				   under a projection, and offers it again as a path of the final relation. */
				final_path = create_foreign_upper_path(root, path->parent, path->pathtarget,
													   path->rows, path->startup_cost,
													   path->total_cost, path->pathkeys,
													   NULL, NIL);
				add_path(final_rel, (Path *) final_path);
				fpinfo->can_push_down = true;
				return;
			}
		}
		return;
	}

	/*
	 * LIMIT ... WITH TIES returns the rows that tie with the last one; a
	 * plain remote LIMIT would drop them.
	 */
	if (parse->limitOption == LIMIT_OPTION_WITH_TIES)
		return;

	if (input_rel->reloptkind == RELOPT_UPPER_REL &&
		ifpinfo->stage == UPPERREL_ORDERED)
	{
		/* Steps down past the ordering stage to the relation it sorts, so that ORDER BY and LIMIT
		   end up in one remote query over that relation. */
		input_rel = ifpinfo->outerrel;
		ifpinfo = (PgFdwPlanInfo *) input_rel->fdw_private;
		has_final_sort = true;
		pathkeys = root->sort_pathkeys;
	}

	Assert(input_rel->reloptkind == RELOPT_BASEREL ||
		   input_rel->reloptkind == RELOPT_JOINREL ||
		   (input_rel->reloptkind == RELOPT_UPPER_REL &&
			ifpinfo->stage == UPPERREL_GROUP_AGG));

	/* A remote LIMIT would count rows that a local condition removes afterwards: LIMIT 10 could
	   return 4 rows although more exist. */
	if (ifpinfo->local_conds)
		return;
	/* Both expressions have to be shippable. An absent clause is a NULL pointer and is passed to
	   the same test. */
	if (!is_foreign_expr(root, input_rel, (Expr *) parse->limitOffset) ||
		!is_foreign_expr(root, input_rel, (Expr *) parse->limitCount))
		return;

	fpinfo->can_push_down = true;

	fpextra = (PgFdwPathExtra *) palloc0(sizeof(PgFdwPathExtra));
	fpextra->final_target = root->upper_targets[UPPERREL_FINAL];
	fpextra->has_final_sort = has_final_sort;
	fpextra->has_limit = extra->limit_needed;
	fpextra->limit_tuples = extra->limit_tuples;
	/* limit_count and limit_offset are the planner's estimates used for costing; the values in the
	   query come from the parse tree. */
	fpextra->limit_count = extra->count_est;
	fpextra->limit_offset = extra->offset_est;

	/* Without a final sort the local estimate is good enough. */
	if (!fpextra->has_final_sort)
	{
		/* Switched off just for the call below and put back right after it, since the record
		   belongs to the input and further paths read it. The cached costs of the input then serve
		   as the base. */
		save_use_remote_estimate = ifpinfo->use_remote_estimate;
		ifpinfo->use_remote_estimate = false;
	}
	/* Like the ordering stage, this prices the input relation, with the final target, the order
	   and the limit given in fpextra. */
	estimate_path_cost_size(root, input_rel, NIL, pathkeys, fpextra,
							&rows, &width, &startup_cost, &total_cost);
	if (!fpextra->has_final_sort)
		ifpinfo->use_remote_estimate = save_use_remote_estimate;

	fdw_private = list_make2(makeInteger(has_final_sort), makeInteger(extra->limit_needed));
	final_path = create_foreign_upper_path(root, input_rel,
										   root->upper_targets[UPPERREL_FINAL], rows,
										   startup_cost, total_cost, pathkeys, NULL,
										   fdw_private);
	add_path(final_rel, (Path *) final_path);
}

static void
postgresGetForeignUpperPaths(PlannerInfo *root, UpperRelationKind stage, RelOptInfo *input_rel,
							 RelOptInfo *output_rel, void *extra)
{
	PgFdwPlanInfo *fpinfo;

	/* Stages build on each other: if the input could not be pushed down, nothing above it can. */
	if (!input_rel->fdw_private ||
		!((PgFdwPlanInfo *) input_rel->fdw_private)->can_push_down)
		return;
	/* A record on the output relation shows that this stage was handled before, possibly for
	   another input path; a second pass would add duplicate paths. */
	if ((stage != UPPERREL_GROUP_AGG && stage != UPPERREL_ORDERED &&
		 stage != UPPERREL_FINAL) || output_rel->fdw_private)
		return;

	/* can_push_down starts as false and is raised by the stage functions on success, so a plain
	   return from one of them means refusal. */
	fpinfo = (PgFdwPlanInfo *) palloc0(sizeof(PgFdwPlanInfo));
	fpinfo->can_push_down = false;
	fpinfo->stage = stage;
	output_rel->fdw_private = fpinfo;

	switch (stage)
	{
		case UPPERREL_GROUP_AGG:
			add_foreign_grouping_paths(root, input_rel, output_rel,
									   (GroupPathExtraData *) extra);
			break;
		case UPPERREL_ORDERED:
			add_foreign_ordered_paths(root, input_rel, output_rel);
			break;
		case UPPERREL_FINAL:
			add_foreign_final_paths(root, input_rel, output_rel,
									(FinalPathExtraData *) extra);
			break;
		default:
			elog(ERROR, "unexpected upper relation: %d", (int) stage);
			break;
	}
}

/* A row to recheck: a base table's passes; a join's is recomputed locally. */
static bool
postgresRecheckForeignScan(ForeignScanState *node, TupleTableSlot *slot)
{
	Index		scanrelid = ((Scan *) node->ss.ps.plan)->scanrelid;
	PlanState  *outerPlan = outerPlanState(node);
	TupleTableSlot *result;

	if (scanrelid > 0)
		return true;

	Assert(outerPlan != NULL);
	/* Runs the local join plan attached in postgresGetForeignPlan, which reads the row versions
	   under test. An empty result means that they no longer join, and the row is dropped. */
	result = ExecProcNode(outerPlan);
	if (TupIsNull(result))
		return false;
	ExecCopySlot(slot, result);
	return true;
}

/* ---- row conversion and parameters ---- */

static void
conversion_error_callback(void *arg)
{
	PgFdwConversionSite *site = (PgFdwConversionSite *) arg;
	const char *attname = NULL;
	const char *relname = NULL;
	bool		is_wholerow = false;

	/* Runs while an error is being reported, so it just reads names already in memory and makes no
	   catalog lookups. */
	if (site->scan)
	{
		ForeignScan *fsplan = castNode(ForeignScan, site->scan->ss.ps.plan);
		EState	   *estate = site->scan->ss.ps.state;
		Index		varno = 0;
		AttrNumber	colno = 0;

		if (fsplan->scan.scanrelid > 0)
		{
			varno = fsplan->scan.scanrelid;
			colno = site->current_column;
		}
		else if (site->current_column > 0 &&
				 site->current_column <= list_length(fsplan->fdw_scan_tlist))
		{
			/* A join or upper scan: the entry of its select list, when a column. */
			TargetEntry *tle = list_nth_node(TargetEntry, fsplan->fdw_scan_tlist,
											 site->current_column - 1);

			if (IsA(tle->expr, Var))
			{
				/* Only a plain column has a name to report. For a computed entry such as an
				   aggregate varno stays 0, and the message falls back to the position in the
				   select list. */
				varno = ((Var *) tle->expr)->varno;
				colno = ((Var *) tle->expr)->varattno;
			}
		}

		if (varno > 0)
		{
			RangeTblEntry *rte = exec_rt_fetch(varno, estate);

			relname = rte->eref->aliasname;
			/* Attribute number 0 means a reference to the whole row. */
			if (colno == 0)
				is_wholerow = true;
			else if (colno > 0 && colno <= list_length(rte->eref->colnames))
				attname = strVal(list_nth(rte->eref->colnames, colno - 1));
			else if (colno == SelfItemPointerAttributeNumber)
				attname = "ctid";
		}
	}
	else if (site->rel)
	{
		TupleDesc	tupdesc = RelationGetDescr(site->rel);

		relname = RelationGetRelationName(site->rel);
		if (site->current_column > 0 && site->current_column <= tupdesc->natts)
			attname = NameStr(TupleDescAttr(tupdesc, site->current_column - 1)->attname);
		else if (site->current_column == SelfItemPointerAttributeNumber)
			attname = "ctid";
	}

	if (relname && is_wholerow)
		errcontext("whole-row reference to foreign table \"%s\"", relname);
	else if (relname && attname)
		errcontext("column \"%s\" of foreign table \"%s\"", attname, relname);
	else
		errcontext("processing expression at position %d in select list", site->current_column);
}

static HeapTuple
make_tuple_from_result_row(PGresult *res, int row, Relation rel, AttInMetadata *attinmeta,
						   List *retrieved_attrs, ForeignScanState *fsstate,
						   MemoryContext temp_context)
{
	/* Converts one row of a remote text result into a heap tuple in the caller's memory context.
	   retrieved_attrs gives the target attribute of each result column; temp_context holds the
	   intermediate values and is reset at the end. */
	HeapTuple	tuple;
	TupleDesc	tupdesc;
	Datum	   *values;
	bool	   *nulls;
	ItemPointer ctid = NULL;
	PgFdwConversionSite site;
	ErrorContextCallback errcallback;
	MemoryContext oldcontext;
	ListCell   *lc;
	int			j;

	oldcontext = MemoryContextSwitchTo(temp_context);
	tupdesc = rel ? RelationGetDescr(rel) : fsstate->ss.ss_ScanTupleSlot->tts_tupleDescriptor;

	values = (Datum *) palloc0(tupdesc->natts * sizeof(Datum));
	nulls = (bool *) palloc(tupdesc->natts * sizeof(bool));
	/* Columns that were not fetched stay NULL in the tuple. */
	memset(nulls, true, tupdesc->natts * sizeof(bool));

	/* Pushes an error callback for the conversion below. site lives on the stack, so the callback
	   has to be taken off again before the function returns. */
	site.rel = rel;
	site.scan = fsstate;
	site.current_column = 0;
	errcallback.callback = conversion_error_callback;
	errcallback.arg = (void *) &site;
	errcallback.previous = error_context_stack;
	error_context_stack = &errcallback;

	j = 0;
	foreach(lc, retrieved_attrs)
	{
		int			i = lfirst_int(lc);
		char	   *valstr;

		if (PQgetisnull(res, row, j))
			valstr = NULL;
		else
			valstr = PQgetvalue(res, row, j);

		site.current_column = i;
		if (i > 0)
		{
			nulls[i - 1] = (valstr == NULL);
			/* Called for NULL as well, so that a domain over the type can apply its NOT NULL
			   constraint. An input function that is strict is not run for a NULL string. */
			values[i - 1] = InputFunctionCall(&attinmeta->attinfuncs[i - 1], valstr,
											  attinmeta->attioparams[i - 1],
											  attinmeta->atttypmods[i - 1]);
		}
		else if (i == SelfItemPointerAttributeNumber && valstr != NULL)
		{
			/* ctid has no place among the values; it is kept aside and written into the tuple
			   header below. */
			Datum		datum = DirectFunctionCall1(tidin, CStringGetDatum(valstr));

			ctid = (ItemPointer) DatumGetPointer(datum);
		}
		site.current_column = 0;
		j++;
	}

	error_context_stack = errcallback.previous;

	/* When no column is needed, the query still has to select something, so j can be 0 with one
	   result column. In other cases the counts must match, or values would land in the wrong
	   columns. */
	if (j > 0 && j != PQnfields(res))
		elog(ERROR, "remote query result does not match the foreign table");

	/* The tuple must be formed in the caller's context, because it copies values out of
	   temp_context and that is reset before returning. */
	MemoryContextSwitchTo(oldcontext);
	tuple = heap_form_tuple(tupdesc, values, nulls);
	/* Sets both the tuple's own address and the one in its header, so that whoever reads ctid
	   later gets the remote row's position. */
	if (ctid)
		tuple->t_self = tuple->t_data->t_ctid = *ctid;
	/* The row has no local transaction; invalid ids keep heap_form_tuple's leftovers, which
	   overlay the datum fields, from being read as xmin or xmax. */
	HeapTupleHeaderSetXmax(tuple->t_data, InvalidTransactionId);
	HeapTupleHeaderSetXmin(tuple->t_data, InvalidTransactionId);
	HeapTupleHeaderSetCmin(tuple->t_data, InvalidTransactionId);

	MemoryContextReset(temp_context);
	return tuple;
}

static void
prepare_query_params(PlanState *node, List *fdw_exprs, int numParams,
					 FmgrInfo **param_flinfo, List **param_exprs, const char ***param_values)
{
	int			i = 0;
	ListCell   *lc;

	*param_flinfo = (FmgrInfo *) palloc0(sizeof(FmgrInfo) * numParams);
	foreach(lc, fdw_exprs)
	{
		Node	   *param_expr = (Node *) lfirst(lc);
		Oid			typefnoid;
		bool		isvarlena;

		/* Parameters are sent as text, so the output function of each expression's type is looked
		   up once here and reused for each execution. */
		getTypeOutputInfo(exprType(param_expr), &typefnoid, &isvarlena);
		fmgr_info(typefnoid, &(*param_flinfo)[i]);
		i++;
	}
	*param_exprs = ExecInitExprList(fdw_exprs, node);
	*param_values = (const char **) palloc0(numParams * sizeof(char *));
}

static void
process_query_params(ExprContext *econtext, FmgrInfo *param_flinfo, List *param_exprs,
					 const char **param_values)
{
	int			nestlevel;
	int			i = 0;
	ListCell   *lc;

	/* Puts date, interval and float output into forms the remote server reads unambiguously
	   whatever the local settings; the level returned must be passed to the matching reset. */
	nestlevel = set_transmission_modes();
	foreach(lc, param_exprs)
	{
		ExprState  *expr_state = (ExprState *) lfirst(lc);
		Datum		expr_value;
		bool		isNull;

		/* The text is allocated in the current memory context, so the caller chooses how long the
		   values live. */
		expr_value = ExecEvalExpr(expr_state, econtext, &isNull);
		/* A NULL pointer in the array is how libpq represents an SQL NULL parameter. */
		if (isNull)
			param_values[i] = NULL;
		else
			param_values[i] = OutputFunctionCall(&param_flinfo[i], expr_value);
		i++;
	}
	reset_transmission_modes(nestlevel);
}

/* ---- scans ---- */

/* ---- all-segment scans ---- */

static void create_cursor(ForeignScanState *node);

/* The first value of a one-row remote query, read as a decimal integer. */
static int
remote_int_value(PGconn *conn, const char *sql)
{
	PGresult   *res;
	char	   *value;

	res = pgfdw_exec_query(conn, sql);
	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1)
		pgfdw_report_error(ERROR, res, conn, true, sql);
	/* The value belongs to the result, so it is copied before PQclear. pg_strtoint32 raises an
	   error for text that is not an integer. */
	value = pstrdup(PQgetvalue(res, 0, 0));
	PQclear(res);
	return pg_strtoint32(value);
}

/* The remote cluster's number of primary segments. */
static int
get_remote_segment_count(ForeignServer *server, UserMapping *user)
{
	PGconn	   *conn = QvGetConnection(server, user, false);
	int			count;

	/* Negative content ids are left out, and DISTINCT counts an id shared by several rows once:
	   contents -1, 0, 0, 1, 1 give 2. */
	count = remote_int_value(conn, "SELECT count(DISTINCT content) FROM pg_catalog.qv_segment_configuration WHERE content >= 0");
	ReleaseConnection(conn);
	return count;
}

static int
get_remote_qv_session_id(PGconn *conn)
{
	return remote_int_value(conn, "SHOW qv_session_id");
}

/*
 * Appends the endpoints of cursor c<cursor_number> to `private` (in the
 * current memory context): the (host, port, token) lists, the user name,
 * the endpoint name and the session id.
 */
static List *
get_endpoints_info(PGconn *conn, unsigned int cursor_number, int session_id, List *private)
{
	char	   *sql = psprintf("SELECT hostname, port, auth_token, username, endpointname  FROM pg_catalog.qv_endpoints WHERE sessionid=%d AND cursorname = 'c%d'",
							   session_id, (int) cursor_number);
	PGresult   *volatile res = NULL;
	List	   *endpoints = NIL;

	PG_TRY();
	{
		int			i;

		res = pgfdw_exec_query(conn, sql);
		/* No rows means that the cursor has no endpoints to hand out, which is an error like a
		   failed query. */
		if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) == 0 || PQnfields(res) != 5)
		{
			ereport(NOTICE,
					(errmsg("Make sure qv_parallel_retrieve_cursor extension has been created.")));
			pgfdw_report_error(ERROR, res, conn, false, sql);
		}
		/* Copied with pstrdup, since the strings belong to the result that PG_FINALLY releases.
		   The order of the rows defines the positions that open_endpoint_connection counts. */
		for (i = 0; i < PQntuples(res); i++)
			endpoints = lappend(endpoints,
								list_make3(makeString(pstrdup(PQgetvalue(res, i, 0))),
										   makeString(pstrdup(PQgetvalue(res, i, 1))),
										   makeString(pstrdup(PQgetvalue(res, i, 2)))));
		/* The four entries are appended in the order of FdwScanPrivateIndex, from
		   FdwScanPrivateEndpoints on. User and endpoint name are read from the first row and used
		   for all endpoints. */
		private = lappend(private, endpoints);
		private = lappend(private, makeString(pstrdup(PQgetvalue(res, 0, 3))));
		private = lappend(private, makeString(pstrdup(PQgetvalue(res, 0, 4))));
		private = lappend(private, makeInteger(session_id));
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();
	return private;
}

/*
 * Coordinator of an all-segment scan: declares the parallel retrieve
 * cursor and hands the segment processes its endpoints. The list given to
 * the plan is built afresh from the planned entries every time, so nothing
 * an earlier execution added is read back; it lives with the plan.
 */
static void
create_parallel_retrieve_cursor(ForeignScanState *node)
{
	PgFdwScanExec *fsstate = (PgFdwScanExec *) node->fdw_state;
	ForeignScan *fsplan = (ForeignScan *) node->ss.ps.plan;
	/* Number of entries that come from the planner: 3 for a base scan, 4 for a join or upper scan. */
	int			planned = fsplan->scan.scanrelid > 0 ? FdwScanPrivateRelations
		: FdwScanPrivateRelations + 1;
	MemoryContext oldcontext;
	List	   *private;
	int			session_id;

	/* The cursor must be declared first, as its endpoints are looked up by the cursor's name and
	   the session that owns it. */
	create_cursor(node);
	session_id = get_remote_qv_session_id(fsstate->conn);

	if (list_length(fsplan->fdw_private) < planned)
		elog(ERROR, "fdw_private was not correctly populated (length: %d)",
			 list_length(fsplan->fdw_private));

	/* A child of the context the plan node lives in, so the list stays valid as long as the plan
	   and can be freed in one step. */
	fsstate->private_memory = AllocSetContextCreate(GetMemoryChunkContext(fsplan),
													"qorvane_fdw endpoints",
													ALLOCSET_SMALL_SIZES);
	oldcontext = MemoryContextSwitchTo(fsstate->private_memory);
	/* A copy of the planned entries alone; appending to the plan's own list would make it grow
	   with each execution. */
	private = list_copy_head(fsplan->fdw_private, planned);
	/* Base scans lack the Relations entry; a placeholder keeps the endpoint entries at their fixed
	   positions. */
	if (planned == FdwScanPrivateRelations)
		private = lappend(private, makeString(pstrdup("")));
	private = get_endpoints_info(fsstate->conn, fsstate->cursor_number, session_id, private);
	MemoryContextSwitchTo(oldcontext);

	/* Both lists are remembered, so that the end of the scan can put the planned one back into the
	   plan node. */
	fsstate->planned_private = fsplan->fdw_private;
	fsstate->own_private = private;
	fsplan->fdw_private = private;
}

/* Gives the plan back its own private list and frees the one handed out. */
static void
restore_planned_private(ForeignScanState *node, PgFdwScanExec *fsstate)
{
	ForeignScan *fsplan = (ForeignScan *) node->ss.ps.plan;

	if (fsstate->own_private == NULL)
		return;
	/* Swaps back only if the node still points at this scan's list, so a list installed by someone
	   else is not overwritten. */
	if (fsplan->fdw_private == fsstate->own_private)
		fsplan->fdw_private = fsstate->planned_private;
	/* Cleared together with the context it lived in, which makes a second call do nothing. */
	fsstate->own_private = NULL;
	MemoryContextDelete(fsstate->private_memory);
	fsstate->private_memory = NULL;
}

/*
 * Segment process of an all-segment scan: the endpoint at this process's
 * position in its slice, read over a retrieve connection; none past the
 * last endpoint.
 */
static void
open_endpoint_connection(ForeignScanState *node, PgFdwScanExec *fsstate, ForeignServer *server,
						 UserMapping *user)
{
	List	   *private = ((ForeignScan *) node->ss.ps.plan)->fdw_private;
	Bitmapset  *procs = QvSliceProcesses(node);
	int			position = 0;
	int			member = -1;
	char	   *user_name;
	int			session_id;

	if (bms_is_empty(procs))
		elog(ERROR, "No valid slice number");
	/* Counts the members before this process. With processes 3, 5 and 8 in the slice, the one with
	   identifier 5 gets position 1 and reads the second endpoint. */
	while ((member = bms_next_member(procs, member)) >= 0 && member != qe_identifier)
		position++;

	/* The endpoint entries are added by the coordinator; a shorter list means that they did not
	   reach this process. */
	if (list_length(private) <= FdwScanPrivateSessionId)
		elog(ERROR, "fdw_private was not correctly populated (length: %d)", list_length(private));
	fsstate->endpoints = (List *) list_nth(private, FdwScanPrivateEndpoints);
	user_name = strVal(list_nth(private, FdwScanPrivateUserName));
	fsstate->endpoint_name = strVal(list_nth(private, FdwScanPrivateEndpointName));
	session_id = intVal(list_nth(private, FdwScanPrivateSessionId));

	fsstate->conn = NULL;
	/* With more processes than endpoints the surplus ones keep a NULL connection and return no
	   rows. */
	if (position < list_length(fsstate->endpoints))
	{
		List	   *endpoint = (List *) list_nth(fsstate->endpoints, position);
		UserMapping *retrieve_user = (UserMapping *) palloc(sizeof(UserMapping));
		List	   *overrides;

		/* Connects to the endpoint's own host and port in place of the server's, with a session
		   option that makes it a retrieve connection. */
		overrides = list_make3(makeDefElem("host", (Node *) linitial(endpoint), -1),
							   makeDefElem("port", (Node *) lsecond(endpoint), -1),
							   makeDefElem("options",
										   (Node *) makeString("-c qv_retrieve_conn=true"), -1));
		*retrieve_user = *user;
		/* The struct was copied, so replacing the options here leaves the mapping looked up by the
		   caller unchanged. The endpoint's user name and token stand in for the mapping's own
		   options. */
		retrieve_user->options = list_make2(makeDefElem("user", (Node *) makeString(user_name), -1),
											makeDefElem("password", (Node *) lthird(endpoint), -1));
		fsstate->conn = GetCustomConnection(server, retrieve_user, false, true, overrides,
											session_id);
	}
}

static bool
postgresIsForeignScanParallelSafe(PlannerInfo *root, RelOptInfo *rel, RangeTblEntry *rte)
{
	/* Several processes may run the scan when it is spread over the segments, where each reads its
	   own endpoint; a single cursor read by several processes would return its rows more than
	   once. */
	return QvRelExecLocation(root, rel) == QV_EXEC_LOCATION_ALL_SEGMENTS;
}

static void
postgresBeginForeignScan(ForeignScanState *node, int eflags)
{
	ForeignScan *fsplan = (ForeignScan *) node->ss.ps.plan;
	EState	   *estate = node->ss.ps.state;
	PgFdwScanExec *fsstate;
	RangeTblEntry *rte;
	Oid			userid;
	ForeignTable *table;
	ForeignServer *server;
	UserMapping *user;
	int			rtindex;

	/* Plain EXPLAIN opens no connection. fdw_state stays NULL, and postgresEndForeignScan relies
	   on that to do nothing. */
	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;

	fsstate = (PgFdwScanExec *) palloc0(sizeof(PgFdwScanExec));
	node->fdw_state = (void *) fsstate;
	if (QvScanExecLocation(node) == QV_EXEC_LOCATION_ALL_SEGMENTS)
	{
		/* The coordinator declares the cursor and the segment processes read it; a process in any
		   other role, or a scan not on all segments, uses an ordinary cursor. */
		fsstate->on_endpoint = (Qv_role == QV_ROLE_EXECUTE);
		fsstate->declares_retrieve = (Qv_role == QV_ROLE_DISPATCH);
	}

	/* A join has no scan relation of its own, so its lowest-numbered member stands for it; the
	   members belong to the same server. */
	rtindex = fsplan->scan.scanrelid > 0 ? fsplan->scan.scanrelid : bms_next_member(fsplan->fs_relids, -1);
	rte = exec_rt_fetch(rtindex, estate);
	userid = OidIsValid(rte->checkAsUser) ? rte->checkAsUser : GetUserId();
	table = GetForeignTable(rte->relid);
	user = GetUserMapping(userid, table->serverid);

	server = GetForeignServer(table->serverid);

	if (fsstate->declares_retrieve)
	{
		int			local_count = QvServerNumSegments(server->serverid);
		int			remote_count = get_remote_segment_count(server, user);

		/* Each segment process reads one endpoint, so with fewer local segments than remote ones
		   some endpoints would go unread and their rows be missing. */
		if (local_count != remote_count)
			ereport(ERROR,
					(errcode(ERRCODE_FDW_INCONSISTENT_DESCRIPTOR_INFORMATION),
					 errmsg("Option num_segments %d doesn't match remote segment count %d",
							local_count, remote_count)));
	}

	if (fsstate->on_endpoint)
		open_endpoint_connection(node, fsstate, server, user);
	else
	{
		fsstate->conn = QvGetConnection(server, user, false);
		/* Cursor names have to be unique within a connection that several scans may share; the
		   number becomes part of the name. */
		fsstate->cursor_number = GetCursorNumber(fsstate->conn);
	}
	fsstate->cursor_exists = false;

	/* The first three entries are at the same positions in the planned list and in the one with
	   endpoints, so all roles read them alike. */
	fsstate->query = strVal(list_nth(fsplan->fdw_private, FdwScanPrivateSelectSql));
	fsstate->fetched_columns = (List *) list_nth(fsplan->fdw_private, FdwScanPrivateRetrievedAttrs);
	fsstate->fetch_size = intVal(list_nth(fsplan->fdw_private, FdwScanPrivateFetchSize));

	fsstate->batch_memory = AllocSetContextCreate(estate->es_query_cxt,
												  "qorvane_fdw tuple data",
												  ALLOCSET_DEFAULT_SIZES);
	fsstate->row_memory = AllocSetContextCreate(estate->es_query_cxt,
												"qorvane_fdw temporary data",
												ALLOCSET_SMALL_SIZES);

	if (fsplan->scan.scanrelid > 0)
	{
		fsstate->rel = node->ss.ss_currentRelation;
		fsstate->tupdesc = RelationGetDescr(fsstate->rel);
	}
	else
	{
		fsstate->rel = NULL;
		fsstate->tupdesc = node->ss.ss_ScanTupleSlot->tts_tupleDescriptor;
	}
	/* Looks up the input functions of all columns once, for use on each row. */
	fsstate->input_meta = TupleDescGetAttInMetadata(fsstate->tupdesc);

	fsstate->numParams = list_length(fsplan->fdw_exprs);
	if (fsstate->numParams > 0)
		prepare_query_params((PlanState *) node, fsplan->fdw_exprs, fsstate->numParams,
							 &fsstate->param_outfuncs, &fsstate->param_exprs,
							 &fsstate->param_values);

	/* Has to come last: declaring the cursor needs the connection, the query text and the
	   parameters set up above. */
	if (fsstate->declares_retrieve)
		create_parallel_retrieve_cursor(node);
}

static void
create_cursor(ForeignScanState *node)
{
	PgFdwScanExec *fsstate = (PgFdwScanExec *) node->fdw_state;
	ExprContext *econtext = node->ss.ps.ps_ExprContext;
	int			numParams = fsstate->numParams;
	const char **values = fsstate->param_values;
	PGconn	   *conn = fsstate->conn;
	StringInfoData buf;
	PGresult   *res;

	/* Segment processes read an endpoint; the coordinator declared the cursor. */
	if (fsstate->on_endpoint)
		return;

	/* The converted parameter values go into per-tuple memory; they are needed just until the
	   statement has been sent. */
	if (numParams > 0)
	{
		MemoryContext oldcontext = MemoryContextSwitchTo(econtext->ecxt_per_tuple_memory);

		process_query_params(econtext, fsstate->param_outfuncs, fsstate->param_exprs, values);
		MemoryContextSwitchTo(oldcontext);
	}

	initStringInfo(&buf);
	if (fsstate->declares_retrieve)
		appendStringInfo(&buf, "DECLARE c%u PARALLEL RETRIEVE CURSOR FOR\n%s",
						 fsstate->cursor_number, fsstate->query);
	else
		appendStringInfo(&buf, "DECLARE c%u CURSOR FOR\n%s", fsstate->cursor_number, fsstate->query);

	/* No parameter types are given, so the remote server infers them from the query, and type OIDs
	   need not agree between the two servers. */
	if (!PQsendQueryParams(conn, buf.data, numParams, NULL, values, NULL, NULL, 0))
		pgfdw_report_error(ERROR, NULL, conn, false, buf.data);
	res = pgfdw_get_result(conn, buf.data);
	if (PQresultStatus(res) != PGRES_COMMAND_OK)
		pgfdw_report_error(ERROR, res, conn, true, fsstate->query);
	PQclear(res);

	/* Starts with an empty batch and no end of data, so the next iteration fetches. */
	fsstate->cursor_exists = true;
	fsstate->batch = NULL;
	fsstate->batch_count = 0;
	fsstate->batch_next = 0;
	fsstate->fetches_done = 0;
	fsstate->eof_reached = false;
	pfree(buf.data);
}

static void
fetch_more_data(ForeignScanState *node)
{
	PgFdwScanExec *fsstate = (PgFdwScanExec *) node->fdw_state;
	PGresult   *volatile res = NULL;
	MemoryContext oldcontext;

	fsstate->batch = NULL;
	/* Frees the rows of the previous batch. The scan slot can still point at one of them, which is
	   why a fetch happens just when the next row is asked for. */
	MemoryContextReset(fsstate->batch_memory);

	/* A segment process past the last endpoint has nothing to read. */
	if (fsstate->conn == NULL)
	{
		fsstate->batch_count = 0;
		fsstate->batch_next = 0;
		fsstate->eof_reached = true;
		return;
	}

	oldcontext = MemoryContextSwitchTo(fsstate->batch_memory);

	PG_TRY();
	{
		PGconn	   *conn = fsstate->conn;
		char	   *sql;

		if (fsstate->on_endpoint)
			sql = psprintf("RETRIEVE %d FROM ENDPOINT %s", fsstate->fetch_size,
						   fsstate->endpoint_name);
		else
			sql = psprintf("FETCH %d FROM c%u", fsstate->fetch_size, fsstate->cursor_number);
		int			numrows;
		int			i;

		res = pgfdw_exec_query(conn, sql);
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			pgfdw_report_error(ERROR, res, conn, false, fsstate->query);

		numrows = PQntuples(res);
		/* Max keeps the allocation non-empty when the fetch returns no rows. */
		fsstate->batch = (HeapTuple *) palloc0(Max(numrows, 1) * sizeof(HeapTuple));
		fsstate->batch_count = numrows;
		fsstate->batch_next = 0;
		for (i = 0; i < numrows; i++)
			fsstate->batch[i] = make_tuple_from_result_row(res, i, fsstate->rel, fsstate->input_meta,
														   fsstate->fetched_columns, node,
														   fsstate->row_memory);
		if (fsstate->fetches_done < 2)
			fsstate->fetches_done++;
		/* A short batch marks the end. With a fetch size of 100, 250 rows arrive as 100, 100 and
		   50; exactly 200 rows need a third fetch that returns none. */
		fsstate->eof_reached = (numrows < fsstate->fetch_size);
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();

	MemoryContextSwitchTo(oldcontext);
}

static TupleTableSlot *
postgresIterateForeignScan(ForeignScanState *node)
{
	PgFdwScanExec *fsstate = (PgFdwScanExec *) node->fdw_state;
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;

	/* The cursor is declared at the first row asked for, when the parameter values are known, and
	   again after a rescan has closed it. */
	if (!fsstate->cursor_exists)
		create_cursor(node);

	if (fsstate->batch_next >= fsstate->batch_count)
	{
		/* After the end has been reached, further calls return an empty slot without asking the
		   remote server again. */
		if (!fsstate->eof_reached)
			fetch_more_data(node);
		if (fsstate->batch_next >= fsstate->batch_count)
			return ExecClearTuple(slot);
	}

	/* The last argument is false because the tuple belongs to batch_memory and must not be freed
	   by the slot. */
	ExecStoreHeapTuple(fsstate->batch[fsstate->batch_next++], slot, false);
	return slot;
}

/* Runs a command that returns no rows; its text may be of any length. */
static void run_short_command(PGconn *conn, const char *fmt,...) pg_attribute_printf(2, 3);

static void
run_short_command(PGconn *conn, const char *fmt,...)
{
	StringInfoData sql;
	PGresult   *res;

	initStringInfo(&sql);
	/* appendStringInfoVA returns 0 when the text fitted, else the space it needs; the buffer is
	   enlarged and the text formatted again. The argument list is used up by each attempt, so it
	   is restarted. */
	for (;;)
	{
		va_list		args;
		int			needed;

		va_start(args, fmt);
		needed = appendStringInfoVA(&sql, fmt, args);
		va_end(args);
		if (needed == 0)
			break;
		enlargeStringInfo(&sql, needed);
	}

	res = pgfdw_exec_query(conn, sql.data);
	if (PQresultStatus(res) != PGRES_COMMAND_OK)
		pgfdw_report_error(ERROR, res, conn, true, sql.data);
	PQclear(res);
	pfree(sql.data);
}

static void
postgresReScanForeignScan(ForeignScanState *node)
{
	PgFdwScanExec *fsstate = (PgFdwScanExec *) node->fdw_state;

	if (!fsstate->cursor_exists)
		return;

	/* Unchanged parameters and at most one batch: it is the whole result. */
	if (node->ss.ps.chgParam == NULL && fsstate->fetches_done < 2)
	{
		fsstate->batch_next = 0;
		return;
	}

	/*
	 * Otherwise the cursor is closed and declared again at the next fetch,
	 * with the parameters' new values if they changed. It is not moved back:
	 * a cursor declared without SCROLL moves backwards only where its remote
	 * plan can run backwards, which a join, an aggregate, a DISTINCT, a view
	 * over one of them or a cluster's motion cannot. The remote transaction
	 * keeps its snapshot, so the rows are those of the first scan.
	 */
	fsstate->cursor_exists = false;
	run_short_command(fsstate->conn, "CLOSE c%u", fsstate->cursor_number);

	/* The rows themselves stay in batch_memory until the next fetch resets it. */
	fsstate->batch = NULL;
	fsstate->batch_count = 0;
	fsstate->batch_next = 0;
	fsstate->fetches_done = 0;
	fsstate->eof_reached = false;
}

static void
postgresEndForeignScan(ForeignScanState *node)
{
	PgFdwScanExec *fsstate = (PgFdwScanExec *) node->fdw_state;

	if (fsstate == NULL)
		return;
	if (fsstate->cursor_exists)
	{
		/* The remote transaction may go on after this scan, so the cursor is closed explicitly and
		   does not stay open until its end. */
		run_short_command(fsstate->conn, "CLOSE c%u", fsstate->cursor_number);
		fsstate->cursor_exists = false;
	}
	ReleaseConnection(fsstate->conn);
	fsstate->conn = NULL;
	fsstate->endpoint_name = NULL;
	/* Comes after the last use of the endpoint data, as it frees the list that the coordinator
	   handed out. */
	restore_planned_private(node, fsstate);
}

static void
postgresExplainForeignScan(ForeignScanState *node, ExplainState *es)
{
	List	   *fdw_private = ((ForeignScan *) node->ss.ps.plan)->fdw_private;

	if (list_length(fdw_private) > FdwScanPrivateRelations)
		ExplainPropertyText("Relations",
							strVal(list_nth(fdw_private, FdwScanPrivateRelations)), es);
	if (es->verbose)
		ExplainPropertyText("Remote SQL",
							strVal(list_nth(fdw_private, FdwScanPrivateSelectSql)), es);
}

/* ---- row-by-row modification ---- */

static void
postgresAddForeignUpdateTargets(PlannerInfo *root, Index rtindex,
								RangeTblEntry *target_rte, Relation target_relation)
{
	/* UPDATE and DELETE find the remote row by its ctid, so the scan has to return that as an
	   additional junk column. */
	Var		   *var = makeVar(rtindex, SelfItemPointerAttributeNumber, TIDOID, -1, InvalidOid, 0);

	add_row_identity_var(root, var, rtindex, "ctid");
}

static List *
postgresPlanForeignModify(PlannerInfo *root, ModifyTable *plan, Index resultRelation,
						  int subplan_index)
{
	CmdType		operation = plan->operation;
	RangeTblEntry *rte = planner_rt_fetch(resultRelation, root);
	Relation	rel;
	StringInfoData sql;
	List	   *targetAttrs = NIL;
	List	   *withCheckOptionList = NIL;
	List	   *returningList = NIL;
	List	   *retrieved_attrs = NIL;
	bool		doNothing = false;

	initStringInfo(&sql);
	/* No lock is taken because the planner already holds one on the target table. */
	rel = table_open(rte->relid, NoLock);

	/* INSERT sends each live column, including those the statement did not name. UPDATE does the
	   same if a BEFORE ROW trigger exists, as the trigger may change columns outside the SET list. */
	if (operation == CMD_INSERT ||
		(operation == CMD_UPDATE && rel->trigdesc && rel->trigdesc->trig_update_before_row))
	{
		TupleDesc	tupdesc = RelationGetDescr(rel);
		int			attnum;

		for (attnum = 1; attnum <= tupdesc->natts; attnum++)
			if (!TupleDescAttr(tupdesc, attnum - 1)->attisdropped)
				targetAttrs = lappend_int(targetAttrs, attnum);
	}
	else if (operation == CMD_UPDATE)
	{
		int			col;

		/* The updated columns and the stored generated columns that depend on them. */
		Bitmapset  *allUpdatedCols = get_rel_all_updated_cols(root,
															 find_base_rel(root, resultRelation));

		col = -1;
		while ((col = bms_next_member(allUpdatedCols, col)) >= 0)
		{
			/* The set stores attribute numbers shifted so that system columns are not negative;
			   this undoes the shift. */
			AttrNumber	attno = col + FirstLowInvalidHeapAttributeNumber;

			if (attno <= InvalidAttrNumber)
				elog(ERROR, "system-column update is not supported");
			targetAttrs = lappend_int(targetAttrs, attno);
		}
	}

	/* These lists have one entry per result relation, chosen by subplan_index. */
	if (plan->withCheckOptionLists)
		withCheckOptionList = (List *) list_nth(plan->withCheckOptionLists, subplan_index);
	if (plan->returningLists)
		returningList = (List *) list_nth(plan->returningLists, subplan_index);

	/* DO NOTHING is passed on to the remote statement. DO UPDATE has no counterpart here and
	   raises an error. */
	if (plan->onConflictAction == ONCONFLICT_NOTHING)
		doNothing = true;
	else if (plan->onConflictAction != ONCONFLICT_NONE)
		elog(ERROR, "unexpected ON CONFLICT specification: %d", (int) plan->onConflictAction);

	switch (operation)
	{
		case CMD_INSERT:
			deparseInsertSql(&sql, rte, resultRelation, rel, targetAttrs, doNothing,
							 withCheckOptionList, returningList, &retrieved_attrs);
			break;
		case CMD_UPDATE:
			deparseUpdateSql(&sql, rte, resultRelation, rel, targetAttrs,
							 withCheckOptionList, returningList, &retrieved_attrs);
			break;
		case CMD_DELETE:
			deparseDeleteSql(&sql, rte, resultRelation, rel, returningList, &retrieved_attrs);
			break;
		default:
			elog(ERROR, "unexpected operation: %d", (int) operation);
			break;
	}

	table_close(rel, NoLock);

	/* The order must match FdwModifyPrivateIndex. An empty retrieved_attrs means that no result
	   rows are expected, and the flag before it records that. */
	return list_make4(makeString(sql.data), targetAttrs,
					  makeInteger((retrieved_attrs != NIL)), retrieved_attrs);
}

static PgFdwModifyExec *
create_foreign_modify(EState *estate, RangeTblEntry *rte, ResultRelInfo *resultRelInfo,
					  CmdType operation, Plan *subplan, char *query, List *target_attrs,
					  bool has_returning, List *retrieved_attrs)
{
	/* Builds the state shared by planned modifications and routed inserts: connection, query and
	   the output functions of the parameters. Nothing is sent yet; the statement is prepared with
	   the first row. */
	PgFdwModifyExec *fmstate;
	Relation	rel = resultRelInfo->ri_RelationDesc;
	TupleDesc	tupdesc = RelationGetDescr(rel);
	Oid			userid;
	ForeignTable *table;
	UserMapping *user;
	AttrNumber	n_params;
	Oid			typefnoid;
	bool		isvarlena;
	ListCell   *lc;

	fmstate = (PgFdwModifyExec *) palloc0(sizeof(PgFdwModifyExec));
	fmstate->rel = rel;

	/* The rights are those of the user the range table entry names, else of the current user. */
	userid = OidIsValid(rte->checkAsUser) ? rte->checkAsUser : GetUserId();
	table = GetForeignTable(RelationGetRelid(rel));
	user = GetUserMapping(userid, table->serverid);
	fmstate->conn = QvGetConnection(GetForeignServer(table->serverid), user, true);
	fmstate->statement_name = NULL;

	fmstate->query = query;
	fmstate->target_columns = target_attrs;
	fmstate->has_returning = has_returning;
	fmstate->fetched_columns = retrieved_attrs;

	fmstate->row_memory = AllocSetContextCreate(estate->es_query_cxt,
												"qorvane_fdw temporary data",
												ALLOCSET_SMALL_SIZES);
	if (fmstate->has_returning)
		fmstate->input_meta = TupleDescGetAttInMetadata(tupdesc);

	/* One more than the columns, to leave room for ctid. Generated columns are skipped below, so
	   some of the array can stay unused. */
	n_params = list_length(fmstate->target_columns) + 1;
	fmstate->param_outfuncs = (FmgrInfo *) palloc0(sizeof(FmgrInfo) * n_params);
	fmstate->p_nums = 0;

	/* ctid takes the first parameter; convert_prep_stmt_params fills the values in the same order,
	   and both have to change together. */
	if (operation == CMD_UPDATE || operation == CMD_DELETE)
	{
		fmstate->ctid_column = ExecFindJunkAttributeInTlist(subplan->targetlist, "ctid");
		if (!AttributeNumberIsValid(fmstate->ctid_column))
			elog(ERROR, "could not find junk ctid column");
		getTypeOutputInfo(TIDOID, &typefnoid, &isvarlena);
		fmgr_info(typefnoid, &fmstate->param_outfuncs[fmstate->p_nums]);
		fmstate->p_nums++;
	}

	if (operation == CMD_INSERT || operation == CMD_UPDATE)
	{
		foreach(lc, fmstate->target_columns)
		{
			int			attnum = lfirst_int(lc);
			Form_pg_attribute attr = TupleDescAttr(tupdesc, attnum - 1);

			/* The remote server computes generated columns itself, so they have no parameter. The
			   same test in convert_prep_stmt_params keeps the numbering in step. */
			if (attr->attgenerated)
				continue;
			getTypeOutputInfo(attr->atttypid, &typefnoid, &isvarlena);
			fmgr_info(typefnoid, &fmstate->param_outfuncs[fmstate->p_nums]);
			fmstate->p_nums++;
		}
	}

	fmstate->routing_insert = NULL;
	return fmstate;
}

static void
postgresBeginForeignModify(ModifyTableState *mtstate, ResultRelInfo *resultRelInfo,
						   List *fdw_private, int subplan_index, int eflags)
{
	EState	   *estate = mtstate->ps.state;
	RangeTblEntry *rte;

	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;

	rte = exec_rt_fetch(resultRelInfo->ri_RangeTableIndex, estate);
	/* postgresPlanForeignModify made the list passed in as fdw_private; its entries are unpacked
	   here by position. */
	resultRelInfo->ri_FdwState =
		create_foreign_modify(estate, rte, resultRelInfo, mtstate->operation,
							  outerPlanState(mtstate)->plan,
							  strVal(list_nth(fdw_private, FdwModifyPrivateUpdateSql)),
							  (List *) list_nth(fdw_private, FdwModifyPrivateTargetAttnums),
							  intVal(list_nth(fdw_private, FdwModifyPrivateHasReturning)),
							  (List *) list_nth(fdw_private, FdwModifyPrivateRetrievedAttrs));
}

static void
prepare_foreign_modify(PgFdwModifyExec *fmstate)
{
	char		prep_name[NAMEDATALEN];
	PGresult   *res;

	snprintf(prep_name, sizeof(prep_name), "pgsql_fdw_prep_%u", GetPrepStmtNumber(fmstate->conn));
	/* Zero parameter types are given, so the remote server derives them from the target columns. */
	if (!PQsendPrepare(fmstate->conn, prep_name, fmstate->query, 0, NULL))
		pgfdw_report_error(ERROR, NULL, fmstate->conn, false, fmstate->query);
	res = pgfdw_get_result(fmstate->conn, fmstate->query);
	if (PQresultStatus(res) != PGRES_COMMAND_OK)
		pgfdw_report_error(ERROR, res, fmstate->conn, true, fmstate->query);
	PQclear(res);
	/* Set after the remote side has confirmed the statement, so a failed PREPARE leaves nothing to
	   deallocate. */
	fmstate->statement_name = pstrdup(prep_name);
}

/* Converts one row into the text parameters of the prepared statement. The array and strings are
   allocated in row_memory, which the caller resets after the statement has run. */
static const char **
convert_prep_stmt_params(PgFdwModifyExec *fmstate, ItemPointer tupleid, TupleTableSlot *slot)
{
	const char **p_values;
	int			pindex = 0;
	MemoryContext oldcontext = MemoryContextSwitchTo(fmstate->row_memory);

	p_values = (const char **) palloc(sizeof(char *) * Max(fmstate->p_nums, 1));

	if (tupleid != NULL)
	{
		p_values[pindex] = OutputFunctionCall(&fmstate->param_outfuncs[pindex],
											  PointerGetDatum(tupleid));
		pindex++;
	}

	/* The slot is NULL for DELETE, which sends the ctid alone. */
	if (slot != NULL && fmstate->target_columns != NIL)
	{
		TupleDesc	tupdesc = RelationGetDescr(fmstate->rel);
		int			nestlevel = set_transmission_modes();
		ListCell   *lc;

		foreach(lc, fmstate->target_columns)
		{
			int			attnum = lfirst_int(lc);
			Datum		value;
			bool		isnull;

			if (TupleDescAttr(tupdesc, attnum - 1)->attgenerated)
				continue;
			value = slot_getattr(slot, attnum, &isnull);
			if (isnull)
				p_values[pindex] = NULL;
			else
				p_values[pindex] = OutputFunctionCall(&fmstate->param_outfuncs[pindex], value);
			pindex++;
		}
		reset_transmission_modes(nestlevel);
	}

	/* Both sides of the parameter numbering must agree: an UPDATE of two ordinary columns has
	   p_nums 3, for ctid and the two values. */
	Assert(pindex == fmstate->p_nums);
	MemoryContextSwitchTo(oldcontext);
	return p_values;
}

static TupleTableSlot *
execute_foreign_modify(EState *estate, ResultRelInfo *resultRelInfo, CmdType operation,
					   TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	PgFdwModifyExec *fmstate = (PgFdwModifyExec *) resultRelInfo->ri_FdwState;
	ItemPointer ctid = NULL;
	const char **p_values;
	PGresult   *volatile res = NULL;
	int			n_rows = 0;

	/* Preparing with the first row spares the round trip when the statement turns out to modify no
	   rows. */
	if (!fmstate->statement_name)
		prepare_foreign_modify(fmstate);

	if (operation == CMD_UPDATE || operation == CMD_DELETE)
	{
		Datum		datum;
		bool		isNull;

		/* Read from planSlot, the subplan's output, because the junk column is not part of the new
		   row in slot. */
		datum = ExecGetJunkAttribute(planSlot, fmstate->ctid_column, &isNull);
		if (isNull)
			elog(ERROR, "ctid is NULL");
		ctid = (ItemPointer) DatumGetPointer(datum);
	}

	p_values = convert_prep_stmt_params(fmstate, ctid, operation == CMD_DELETE ? NULL : slot);

	if (!PQsendQueryPrepared(fmstate->conn, fmstate->statement_name, fmstate->p_nums,
							 p_values, NULL, NULL, 0))
		pgfdw_report_error(ERROR, NULL, fmstate->conn, false, fmstate->query);

	PG_TRY();
	{
		res = pgfdw_get_result(fmstate->conn, fmstate->query);
		/* A statement with RETURNING answers with rows, one without it with a command tag; the
		   other kind counts as an error. */
		if (PQresultStatus(res) != (fmstate->has_returning ? PGRES_TUPLES_OK : PGRES_COMMAND_OK))
			pgfdw_report_error(ERROR, res, fmstate->conn, false, fmstate->query);

		if (fmstate->has_returning)
		{
			n_rows = PQntuples(res);
			if (n_rows > 0)
			{
				/* One row is sent per call, and it is identified by ctid or newly inserted, so row
				   0 is the one to return. */
				HeapTuple	newtup = make_tuple_from_result_row(res, 0, fmstate->rel,
																fmstate->input_meta,
																fmstate->fetched_columns,
																NULL, fmstate->row_memory);

				/*
				 * A row routed into a partition of the parent's layout
				 * comes in the parent's slot, which may not hold heap rows.
				 */
				ExecForceStoreHeapTuple(newtup, slot, true);
			}
		}
		else
			n_rows = atoi(PQcmdTuples(res));
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();

	/* Releases the parameter strings; the tuple built above lies in the caller's context and is
	   not affected. */
	MemoryContextReset(fmstate->row_memory);
	/* NULL tells the executor that the row was not stored or not found, for instance an insert
	   skipped by ON CONFLICT DO NOTHING, so it is not counted. */
	return (n_rows > 0) ? slot : NULL;
}

static TupleTableSlot *
postgresExecForeignInsert(EState *estate, ResultRelInfo *resultRelInfo,
						  TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	PgFdwModifyExec *fmstate = (PgFdwModifyExec *) resultRelInfo->ri_FdwState;
	TupleTableSlot *rslot;

	/* For a table that is also an UPDATE target, the INSERT state is put in place for the one call
	   and the UPDATE state restored after it, since execute_foreign_modify takes its state from
	   the result relation. */
	if (fmstate && fmstate->routing_insert)
		resultRelInfo->ri_FdwState = fmstate->routing_insert;
	rslot = execute_foreign_modify(estate, resultRelInfo, CMD_INSERT, slot, planSlot);
	if (fmstate && fmstate->routing_insert)
		resultRelInfo->ri_FdwState = fmstate;
	return rslot;
}

static TupleTableSlot *
postgresExecForeignUpdate(EState *estate, ResultRelInfo *resultRelInfo,
						  TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	return execute_foreign_modify(estate, resultRelInfo, CMD_UPDATE, slot, planSlot);
}

static TupleTableSlot *
postgresExecForeignDelete(EState *estate, ResultRelInfo *resultRelInfo,
						  TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	return execute_foreign_modify(estate, resultRelInfo, CMD_DELETE, slot, planSlot);
}

static void
finish_foreign_modify(PgFdwModifyExec *fmstate)
{
	/* The remote session may be used again, so the statement is dropped explicitly. If no row was
	   ever sent there is none to drop. */
	if (fmstate->statement_name)
	{
		run_short_command(fmstate->conn, "DEALLOCATE %s", fmstate->statement_name);
		fmstate->statement_name = NULL;
	}
	ReleaseConnection(fmstate->conn);
	fmstate->conn = NULL;
}

static void
postgresEndForeignModify(EState *estate, ResultRelInfo *resultRelInfo)
{
	PgFdwModifyExec *fmstate = (PgFdwModifyExec *) resultRelInfo->ri_FdwState;

	/* NULL after a plain EXPLAIN, where postgresBeginForeignModify returned early. */
	if (fmstate == NULL)
		return;
	finish_foreign_modify(fmstate);
}

static void
postgresBeginForeignInsert(ModifyTableState *mtstate, ResultRelInfo *resultRelInfo)
{
	PgFdwModifyExec *fmstate;
	ModifyTable *plan = mtstate ? castNode(ModifyTable, mtstate->ps.plan) : NULL;
	EState	   *estate = mtstate ? mtstate->ps.state : NULL;
	Index		resultRelation;
	Relation	rel = resultRelInfo->ri_RelationDesc;
	RangeTblEntry *rte;
	TupleDesc	tupdesc = RelationGetDescr(rel);
	int			attnum;
	StringInfoData sql;
	List	   *targetAttrs = NIL;
	List	   *retrieved_attrs = NIL;
	bool		doNothing = false;

	/* An UPDATE can move rows into a partition that it has yet to process. They would be updated a
	   second time when its turn came, so the move is refused for result relations after the
	   current one. */
	if (plan && plan->operation == CMD_UPDATE &&
		(resultRelInfo->ri_usesFdwDirectModify || resultRelInfo->ri_FdwState) &&
		resultRelInfo > mtstate->resultRelInfo + mtstate->mt_lastResultIndex)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("cannot route tuples into foreign table to be updated \"%s\"",
						RelationGetRelationName(rel))));

	initStringInfo(&sql);
	/* A routed row brings a value for each column, so all live columns are sent. */
	for (attnum = 1; attnum <= tupdesc->natts; attnum++)
		if (!TupleDescAttr(tupdesc, attnum - 1)->attisdropped)
			targetAttrs = lappend_int(targetAttrs, attnum);

	if (plan)
	{
		if (plan->onConflictAction == ONCONFLICT_NOTHING)
			doNothing = true;
		else if (plan->onConflictAction != ONCONFLICT_NONE)
			elog(ERROR, "unexpected ON CONFLICT specification: %d", (int) plan->onConflictAction);
	}

	/* Index 0 marks a partition without a range table entry of its own, found while rows were
	   being routed. */
	if (resultRelInfo->ri_RangeTableIndex == 0)
	{
		ResultRelInfo *rootResultRelInfo = resultRelInfo->ri_RootResultRelInfo;

		/* Works on a copy, as the root's entry is shared by the whole query; the copy is made to
		   describe the partition as a foreign table. */
		rte = copyObject(exec_rt_fetch(rootResultRelInfo->ri_RangeTableIndex, estate));
		rte->relid = RelationGetRelid(rel);
		rte->relkind = RELKIND_FOREIGN_TABLE;
		/* In an UPDATE of a partitioned table the expressions to deparse refer to the first result
		   relation and not to the root, so its index is the one needed to recognise the columns. */
		if (plan && plan->operation == CMD_UPDATE &&
			plan->rootRelation == rootResultRelInfo->ri_RangeTableIndex)
			resultRelation = mtstate->resultRelInfo[0].ri_RangeTableIndex;
		else
			resultRelation = rootResultRelInfo->ri_RangeTableIndex;
	}
	else
	{
		resultRelation = resultRelInfo->ri_RangeTableIndex;
		rte = exec_rt_fetch(resultRelation, estate);
	}

	deparseInsertSql(&sql, rte, resultRelation, rel, targetAttrs, doNothing,
					 resultRelInfo->ri_WithCheckOptions, resultRelInfo->ri_returningList,
					 &retrieved_attrs);

	/* No subplan is passed, because an INSERT needs no ctid. */
	fmstate = create_foreign_modify(mtstate->ps.state, rte, resultRelInfo, CMD_INSERT, NULL,
									sql.data, targetAttrs, retrieved_attrs != NIL,
									retrieved_attrs);

	/* An existing state belongs to the UPDATE of the same table. The insert is hung below it,
	   where postgresExecForeignInsert looks for it. */
	if (resultRelInfo->ri_FdwState)
		((PgFdwModifyExec *) resultRelInfo->ri_FdwState)->routing_insert = fmstate;
	else
		resultRelInfo->ri_FdwState = fmstate;
}

static void
postgresEndForeignInsert(EState *estate, ResultRelInfo *resultRelInfo)
{
	PgFdwModifyExec *fmstate = (PgFdwModifyExec *) resultRelInfo->ri_FdwState;

	/* Finishes the insert state alone; the UPDATE state around it is ended by
	   postgresEndForeignModify. */
	if (fmstate->routing_insert)
		fmstate = fmstate->routing_insert;
	finish_foreign_modify(fmstate);
}

static int
postgresIsForeignRelUpdatable(Relation rel)
{
	bool		updatable = true;
	ForeignTable *table = GetForeignTable(RelationGetRelid(rel));
	ForeignServer *server = GetForeignServer(table->serverid);
	UserMapping *user;
	PGconn	   *conn;
	bool		cluster;
	ListCell   *lc;

	/* Server first, then table, so that a table's setting overrides the server's; without either
	   the table counts as updatable. */
	foreach(lc, server->options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "updatable") == 0)
			updatable = defGetBoolean(def);
	}
	foreach(lc, table->options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "updatable") == 0)
			updatable = defGetBoolean(def);
	}
	if (!updatable)
		return 0;

	/* The table's owner supplies the mapping. Finding out what kind of server is behind the table
	   needs a connection. */
	user = GetUserMapping(rel->rd_rel->relowner, server->serverid);
	conn = QvGetConnection(server, user, false);
	cluster = qvfdw_version_names_cluster(conn);
	ReleaseConnection(conn);

	/* On a remote cluster just INSERT is offered. UPDATE and DELETE find their row by ctid, which
	   by itself does not name one row when a table is spread over segments. */
	if (cluster)
		return (1 << CMD_INSERT);
	/* A bit per command, at the position of its CmdType value: UPDATE, INSERT and DELETE are 2, 3
	   and 4, which gives 4 + 8 + 16 = 28. */
	return (1 << CMD_UPDATE) | (1 << CMD_INSERT) | (1 << CMD_DELETE);
}

static void
postgresExplainForeignModify(ModifyTableState *mtstate, ResultRelInfo *rinfo,
							 List *fdw_private, int subplan_index, ExplainState *es)
{
	if (es->verbose)
		ExplainPropertyText("Remote SQL",
							strVal(list_nth(fdw_private, FdwModifyPrivateUpdateSql)), es);
}

/* ---- UPDATE and DELETE as one remote statement ---- */

/* Positions in a directly modifying scan's fdw_private. */
enum FdwDirectModifyPrivateIndex
{
	/* This list replaces the scan's fdw_private in postgresPlanDirectModify, so the positions of
	   FdwScanPrivateIndex no longer apply to such a node. */
	FdwDirectModifyPrivateUpdateSql,
	FdwDirectModifyPrivateHasReturning,
	FdwDirectModifyPrivateRetrievedAttrs,
	FdwDirectModifyPrivateSetProcessed
};

/* State of an UPDATE or DELETE that runs as a single remote statement: it is sent on the first
   iteration, and its result is then handed out row by row for RETURNING. */
typedef struct PgFdwDirectExec
{
	/* NULL for a pushed-down join, whose rows have the layout of the scan slot; the table being
	   modified is then in target_rel. */
	Relation	rel;
	AttInMetadata *input_meta;
	char	   *query;
	bool		has_returning;
	List	   *fetched_columns;
	/* Copied from the plan's canSetTag: whether the rows count towards the number the command
	   reports. */
	bool		count_processed;
	PGconn	   *conn;
	int			numParams;
	FmgrInfo   *param_outfuncs;
	List	   *param_exprs;
	const char **param_values;
	PGresult   *remote_result;
	/* -1 until the statement has been sent, which is how postgresIterateDirectModify recognises
	   the first call. */
	int			affected_rows;
	int			next_returning;
	Relation	target_rel;
	/* For each column of the target, the position in the scan's output that supplies it, counted
	   from 1; 0 means not fetched. */
	AttrNumber *column_map;
	AttrNumber	ctid_position;
	bool		has_system_columns;
	MemoryContext row_memory;
} PgFdwDirectExec;

/* The foreign scan under the modify node that reads `rtindex`, if any. */
static ForeignScan *
find_modifytable_subplan(PlannerInfo *root, ModifyTable *plan, Index rtindex, int subplan_index)
{
	/* The modify node may read the scan directly, through an Append for several result relations,
	   or through a Result above such an Append. Any other shape means that local work lies in
	   between. */
	Plan	   *subplan = outerPlan(plan);

	if (IsA(subplan, Append))
	{
		Append	   *appendplan = (Append *) subplan;

		if (subplan_index < list_length(appendplan->appendplans))
			subplan = (Plan *) list_nth(appendplan->appendplans, subplan_index);
	}
	else if (IsA(subplan, Result) && outerPlan(subplan) != NULL &&
			 IsA(outerPlan(subplan), Append))
	{
		Append	   *appendplan = (Append *) outerPlan(subplan);

		if (subplan_index < list_length(appendplan->appendplans))
			subplan = (Plan *) list_nth(appendplan->appendplans, subplan_index);
	}

	if (IsA(subplan, ForeignScan))
	{
		ForeignScan *fscan = (ForeignScan *) subplan;

		/* Makes sure that the scan found covers the target table, alone or as a member of a join. */
		if (bms_is_member(rtindex, fscan->fs_relids))
			return fscan;
	}
	return NULL;
}

/*
 * The RETURNING columns a pushed-down join must send: every column of the
 * target for a whole-row reference, and the other column references.
 */
static List *
build_remote_returning(Index rtindex, Relation rel, List *returningList)
{
	bool		have_wholerow = false;
	List	   *tlist = NIL;
	List	   *vars;
	ListCell   *lc;

	vars = pull_var_clause((Node *) returningList, PVC_INCLUDE_PLACEHOLDERS);
	foreach(lc, vars)
	{
		Var		   *var = (Var *) lfirst(lc);

		/* One whole-row reference is enough to need each column, so the search stops there. */
		if (IsA(var, Var) && var->varno == rtindex && var->varattno == InvalidAttrNumber)
		{
			have_wholerow = true;
			break;
		}
	}

	if (have_wholerow)
	{
		TupleDesc	tupdesc = RelationGetDescr(rel);
		int			i;

		for (i = 1; i <= tupdesc->natts; i++)
		{
			Form_pg_attribute attr = TupleDescAttr(tupdesc, i - 1);
			Var		   *var;

			if (attr->attisdropped)
				continue;
			/* The whole row cannot be sent as one value of the target's type; its live columns are
			   fetched singly and put together again in apply_returning_filter. */
			var = makeVar(rtindex, i, attr->atttypid, attr->atttypmod, attr->attcollation, 0);
			tlist = lappend(tlist, makeTargetEntry((Expr *) var, list_length(tlist) + 1,
												   NULL, false));
		}
	}

	foreach(lc, vars)
	{
		Var		   *var = (Var *) lfirst(lc);

		/* The target's whole row and system columns other than ctid: not sent. */
		if (IsA(var, Var) && var->varno == rtindex &&
			var->varattno <= InvalidAttrNumber &&
			var->varattno != SelfItemPointerAttributeNumber)
			continue;
		/* Columns already added, for the whole row or by an earlier reference, are not sent twice. */
		if (tlist_member((Expr *) var, tlist))
			continue;
		tlist = lappend(tlist, makeTargetEntry((Expr *) var, list_length(tlist) + 1, NULL, false));
	}
	list_free(vars);
	return tlist;
}

/* The scan's output: the RETURNING columns first, then what it had. */
static void
rebuild_fdw_scan_tlist(ForeignScan *fscan, List *tlist)
{
	List	   *new_tlist = tlist;
	ListCell   *lc;

	/* RETURNING columns have to keep the leading positions, since the result columns of the remote
	   statement are numbered by that list. Older entries follow because the plan's expressions can
	   still refer to them. */
	foreach(lc, fscan->fdw_scan_tlist)
	{
		TargetEntry *tle = lfirst_node(TargetEntry, lc);

		if (tlist_member(tle->expr, new_tlist))
			continue;
		new_tlist = lappend(new_tlist, makeTargetEntry(tle->expr, list_length(new_tlist) + 1,
													   NULL, false));
	}
	fscan->fdw_scan_tlist = new_tlist;
}

static bool
postgresPlanDirectModify(PlannerInfo *root, ModifyTable *plan, Index resultRelation,
						 int subplan_index)
{
	/* Tries to replace the scan and the row-by-row modification by one remote statement. On any
	   obstacle it returns false and leaves the plan as it was; the scan node is changed at the
	   end, once nothing can be refused any more. */
	CmdType		operation = plan->operation;
	RelOptInfo *foreignrel;
	RangeTblEntry *rte;
	PgFdwPlanInfo *fpinfo;
	Relation	rel;
	StringInfoData sql;
	ForeignScan *fscan;
	List	   *processed_tlist = NIL;
	List	   *targetAttrs = NIL;
	List	   *remote_exprs;
	List	   *params_list = NIL;
	List	   *returningList = NIL;
	List	   *retrieved_attrs = NIL;

	if (operation != CMD_UPDATE && operation != CMD_DELETE)
		return false;

	/* Nothing may be left to compute locally. */
	fscan = find_modifytable_subplan(root, plan, resultRelation, subplan_index);
	if (!fscan)
		return false;
	/* Rows filtered locally would be modified by a remote statement that does not know the filter. */
	if (fscan->scan.plan.qual != NIL)
		return false;

	/* scanrelid 0 means a pushed-down join, found through the set of its members. */
	if (fscan->scan.scanrelid == 0)
		foreignrel = find_join_rel(root, fscan->fs_relids);
	else
		foreignrel = root->simple_rel_array[resultRelation];
	if (foreignrel == NULL)
		return false;
	rte = root->simple_rte_array[resultRelation];
	fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;

	if (operation == CMD_UPDATE)
	{
		ListCell   *lc;
		ListCell   *lc2;

		get_translated_update_targetlist(root, resultRelation, &processed_tlist, &targetAttrs);
		if (list_length(processed_tlist) < list_length(targetAttrs))
			elog(ERROR, "attribute number %d not found in subplan targetlist",
				 list_nth_int(targetAttrs, list_length(processed_tlist)));
		forboth(lc, processed_tlist, lc2, targetAttrs)
		{
			TargetEntry *tle = lfirst_node(TargetEntry, lc);
			AttrNumber	attno = lfirst_int(lc2);

			if (attno <= InvalidAttrNumber)
				elog(ERROR, "system-column update is not supported");
			/* Each new value must be computable remotely, since no row passes through the local
			   server. */
			if (!is_foreign_expr(root, foreignrel, (Expr *) tle->expr))
				return false;
		}
	}

	rel = table_open(rte->relid, NoLock);
	/* Left there by postgresGetForeignPlan, which has built the scan before this callback runs. */
	remote_exprs = fpinfo->remote_exprs;

	if (plan->returningLists)
	{
		returningList = (List *) list_nth(plan->returningLists, subplan_index);
		/* A scan of one table can return its columns directly; a join must be told which columns
		   of its members RETURNING uses. */
		if (fscan->scan.scanrelid == 0)
			returningList = build_remote_returning(resultRelation, rel, returningList);
	}

	initStringInfo(&sql);
	if (operation == CMD_UPDATE)
		deparseDirectUpdateSql(&sql, root, resultRelation, rel, foreignrel, processed_tlist,
							   targetAttrs, remote_exprs, &params_list, returningList,
							   &retrieved_attrs);
	else
		deparseDirectDeleteSql(&sql, root, resultRelation, rel, foreignrel, remote_exprs,
							   &params_list, returningList, &retrieved_attrs);

	/* Marks the node as a modification, which makes the executor call the direct-modify callbacks
	   in place of the scan ones. */
	fscan->operation = operation;
	fscan->resultRelation = resultRelation;
	/* The parameters of the SELECT are replaced by those of the new statement, whose numbering
	   they must match. */
	fscan->fdw_exprs = params_list;
	fscan->fdw_private = list_make4(makeString(sql.data), makeInteger(retrieved_attrs != NIL),
									retrieved_attrs, makeInteger(plan->canSetTag));
	if (fscan->scan.scanrelid == 0)
	{
		/* The local recheck plan is dropped: no row is locked or tested here, so it would not be
		   run. */
		fscan->scan.plan.lefttree = NULL;
		if (returningList)
			rebuild_fdw_scan_tlist(fscan, returningList);
	}

	table_close(rel, NoLock);
	return true;
}

/* Where each column of the join's target comes from in the scan's output. */
static void
init_returning_filter(PgFdwDirectExec *dmstate, List *fdw_scan_tlist, Index rtindex)
{
	TupleDesc	resultTupType = RelationGetDescr(dmstate->target_rel);
	ListCell   *lc;
	int			i = 1;

	dmstate->column_map = (AttrNumber *) palloc0(resultTupType->natts * sizeof(AttrNumber));
	dmstate->ctid_position = 0;
	dmstate->has_system_columns = false;
	foreach(lc, fdw_scan_tlist)
	{
		TargetEntry *tle = lfirst_node(TargetEntry, lc);
		Var		   *var = (Var *) tle->expr;

		/* An entry counts only if it is a column of the target and was sent by the statement;
		   other entries of the scan list have no value in the result. */
		if (IsA(var, Var) && var->varno == rtindex &&
			list_member_int(dmstate->fetched_columns, i))
		{
			if (var->varattno == SelfItemPointerAttributeNumber)
			{
				dmstate->ctid_position = i;
				dmstate->has_system_columns = true;
			}
			else if (var->varattno > 0)
				dmstate->column_map[var->varattno - 1] = i;
		}
		i++;
	}
}

static void
postgresBeginDirectModify(ForeignScanState *node, int eflags)
{
	ForeignScan *fsplan = (ForeignScan *) node->ss.ps.plan;
	EState	   *estate = node->ss.ps.state;
	PgFdwDirectExec *dmstate;
	Index		rtindex;
	RangeTblEntry *rte;
	Oid			userid;
	ForeignTable *table;
	UserMapping *user;
	int			numParams;

	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;

	dmstate = (PgFdwDirectExec *) palloc0(sizeof(PgFdwDirectExec));
	node->fdw_state = (void *) dmstate;

	rtindex = node->resultRelInfo->ri_RangeTableIndex;
	rte = exec_rt_fetch(rtindex, estate);
	userid = OidIsValid(rte->checkAsUser) ? rte->checkAsUser : GetUserId();

	/* A join scan has not opened the target table, so that is done here; a simple scan already has
	   it as its current relation. */
	if (fsplan->scan.scanrelid == 0)
		dmstate->rel = ExecOpenScanRelation(estate, rtindex, eflags);
	else
		dmstate->rel = node->ss.ss_currentRelation;
	table = GetForeignTable(RelationGetRelid(dmstate->rel));
	user = GetUserMapping(userid, table->serverid);
	dmstate->conn = QvGetConnection(GetForeignServer(table->serverid), user, false);

	if (fsplan->scan.scanrelid == 0)
	{
		/* With rel NULL, make_tuple_from_result_row takes the row layout from the scan slot, which
		   is the one the join's result has. */
		dmstate->target_rel = dmstate->rel;
		dmstate->rel = NULL;
	}

	dmstate->affected_rows = -1;
	dmstate->query = strVal(list_nth(fsplan->fdw_private, FdwDirectModifyPrivateUpdateSql));
	dmstate->has_returning = intVal(list_nth(fsplan->fdw_private,
											 FdwDirectModifyPrivateHasReturning)) != 0;
	dmstate->fetched_columns = (List *) list_nth(fsplan->fdw_private,
												 FdwDirectModifyPrivateRetrievedAttrs);
	dmstate->count_processed = intVal(list_nth(fsplan->fdw_private,
											   FdwDirectModifyPrivateSetProcessed)) != 0;
	dmstate->row_memory = AllocSetContextCreate(estate->es_query_cxt,
												"qorvane_fdw temporary data",
												ALLOCSET_SMALL_SIZES);

	if (dmstate->has_returning)
	{
		TupleDesc	tupdesc;

		/* For a join, the slot's layout follows the rebuilt scan list with the RETURNING columns
		   in front. */
		if (fsplan->scan.scanrelid == 0)
			tupdesc = node->ss.ss_ScanTupleSlot->tts_tupleDescriptor;
		else
			tupdesc = RelationGetDescr(dmstate->rel);
		dmstate->input_meta = TupleDescGetAttInMetadata(tupdesc);
		if (fsplan->scan.scanrelid == 0)
			init_returning_filter(dmstate, fsplan->fdw_scan_tlist, rtindex);
	}

	numParams = list_length(fsplan->fdw_exprs);
	dmstate->numParams = numParams;
	if (numParams > 0)
		prepare_query_params((PlanState *) node, fsplan->fdw_exprs, numParams,
							 &dmstate->param_outfuncs, &dmstate->param_exprs,
							 &dmstate->param_values);
}

static void
execute_dml_stmt(ForeignScanState *node)
{
	PgFdwDirectExec *dmstate = (PgFdwDirectExec *) node->fdw_state;
	ExprContext *econtext = node->ss.ps.ps_ExprContext;
	int			numParams = dmstate->numParams;
	const char **values = dmstate->param_values;

	if (numParams > 0)
		process_query_params(econtext, dmstate->param_outfuncs, dmstate->param_exprs, values);

	if (!PQsendQueryParams(dmstate->conn, dmstate->query, numParams, NULL, values, NULL, NULL, 0))
		pgfdw_report_error(ERROR, NULL, dmstate->conn, false, dmstate->query);
	dmstate->remote_result = pgfdw_get_result(dmstate->conn, dmstate->query);
	if (PQresultStatus(dmstate->remote_result) !=
		(dmstate->has_returning ? PGRES_TUPLES_OK : PGRES_COMMAND_OK))
	{
		PGresult   *res = dmstate->remote_result;

		/* The pointer is cleared before the error is raised, because pgfdw_report_error releases
		   the result itself and postgresEndDirectModify would otherwise release it again. */
		dmstate->remote_result = NULL;
		pgfdw_report_error(ERROR, res, dmstate->conn, true, dmstate->query);
	}

	/* With RETURNING the affected rows are the rows sent back; without it the number is read from
	   the command tag, so "UPDATE 5" gives 5. */
	if (dmstate->has_returning)
		dmstate->affected_rows = PQntuples(dmstate->remote_result);
	else
		dmstate->affected_rows = atoi(PQcmdTuples(dmstate->remote_result));
}

/* The row of a pushed-down join as the target table's RETURNING sees it. */
static TupleTableSlot *
apply_returning_filter(PgFdwDirectExec *dmstate, ResultRelInfo *resultRelInfo,
					   TupleTableSlot *slot, EState *estate)
{
	TupleDesc	resultTupType = RelationGetDescr(dmstate->target_rel);
	TupleTableSlot *resultSlot;
	Datum	   *values;
	bool	   *isnull;
	int			i;

	resultSlot = ExecGetReturningSlot(estate, resultRelInfo);
	ExecClearTuple(resultSlot);
	values = resultSlot->tts_values;
	isnull = resultSlot->tts_isnull;
	/* Unpacks all columns of the scan row at once, so that tts_values can be read by position
	   below. */
	slot_getallattrs(slot);

	for (i = 0; i < resultTupType->natts; i++)
	{
		int			j = dmstate->column_map[i];

		/* A column of the target that was not fetched is not used by RETURNING either, so NULL
		   stands in for it. */
		if (j == 0)
		{
			values[i] = (Datum) 0;
			isnull[i] = true;
		}
		else
		{
			values[i] = slot->tts_values[j - 1];
			isnull[i] = slot->tts_isnull[j - 1];
		}
	}
	ExecStoreVirtualTuple(resultSlot);

	if (dmstate->has_system_columns)
	{
		/* System columns live in a tuple header, which a virtual slot lacks; materializing gives
		   the slot a tuple that can be changed in place. */
		HeapTuple	resultTup = ExecFetchSlotHeapTuple(resultSlot, true, NULL);

		if (dmstate->ctid_position)
		{
			ItemPointer ctid;

			ctid = (ItemPointer) DatumGetPointer(slot->tts_values[dmstate->ctid_position - 1]);
			resultTup->t_self = *ctid;
		}
		HeapTupleHeaderSetXmin(resultTup->t_data, InvalidTransactionId);
		HeapTupleHeaderSetXmax(resultTup->t_data, InvalidTransactionId);
		HeapTupleHeaderSetCmin(resultTup->t_data, InvalidTransactionId);
		/* Without this, the command id just stored could be taken for the index of a combined
		   command id. */
		resultTup->t_data->t_infomask &= ~HEAP_COMBOCID;
	}
	return resultSlot;
}

static TupleTableSlot *
get_returning_data(ForeignScanState *node)
{
	PgFdwDirectExec *dmstate = (PgFdwDirectExec *) node->fdw_state;
	EState	   *estate = node->ss.ps.state;
	ResultRelInfo *resultRelInfo = node->resultRelInfo;
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
	TupleTableSlot *resultSlot;

	/* Reached after the last row, or at once if the statement changed none; the empty slot ends
	   the scan. */
	if (dmstate->next_returning >= dmstate->affected_rows)
		return ExecClearTuple(slot);

	if (dmstate->count_processed)
		estate->es_processed += 1;

	/* RETURNING can consist of constants alone. Nothing is fetched then, but one row per affected
	   row must still come out, so an all-NULL one stands for it. */
	if (!dmstate->has_returning)
	{
		ExecStoreAllNullTuple(slot);
		resultSlot = slot;
	}
	else
	{
		PG_TRY();
		{
			HeapTuple	newtup;

			/* A conversion error leaves the executor without calling the end callback, so the
			   result is released here; libpq memory is not tied to a memory context. */
			newtup = make_tuple_from_result_row(dmstate->remote_result, dmstate->next_returning,
												dmstate->rel, dmstate->input_meta,
												dmstate->fetched_columns, node,
												dmstate->row_memory);
			ExecStoreHeapTuple(newtup, slot, false);
		}
		PG_CATCH();
		{
			PQclear(dmstate->remote_result);
			dmstate->remote_result = NULL;
			PG_RE_THROW();
		}
		PG_END_TRY();

		if (dmstate->rel)
			resultSlot = slot;
		else
			resultSlot = apply_returning_filter(dmstate, resultRelInfo, slot, estate);
	}
	dmstate->next_returning++;

	/* The RETURNING expressions are evaluated against this slot, so it has to be in the target
	   table's layout. The slot returned just tells the executor that there is a row. */
	resultRelInfo->ri_projectReturning->pi_exprContext->ecxt_scantuple = resultSlot;
	return slot;
}

static TupleTableSlot *
postgresIterateDirectModify(ForeignScanState *node)
{
	PgFdwDirectExec *dmstate = (PgFdwDirectExec *) node->fdw_state;
	EState	   *estate = node->ss.ps.state;
	ResultRelInfo *resultRelInfo = node->resultRelInfo;
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
	Instrumentation *instr = node->ss.ps.instrument;

	if (dmstate->affected_rows == -1)
		execute_dml_stmt(node);

	/* Without RETURNING the whole statement is done in one call: the counters are raised by the
	   number of affected rows and the empty slot ends the scan. */
	if (!resultRelInfo->ri_projectReturning)
	{
		if (dmstate->count_processed)
			estate->es_processed += dmstate->affected_rows;
		/* EXPLAIN ANALYZE would otherwise show 0 rows for the node, as it returns none. */
		if (instr)
			instr->tuplecount += dmstate->affected_rows;
		return ExecClearTuple(slot);
	}
	return get_returning_data(node);
}

static void
postgresEndDirectModify(ForeignScanState *node)
{
	PgFdwDirectExec *dmstate = (PgFdwDirectExec *) node->fdw_state;

	/* Nothing was set up for a plain EXPLAIN. */
	if (dmstate == NULL)
		return;
	/* The result is kept in the state during the whole scan and is allocated by libpq, so it has
	   to be released by hand. */
	if (dmstate->remote_result)
		PQclear(dmstate->remote_result);
	dmstate->remote_result = NULL;
	ReleaseConnection(dmstate->conn);
	dmstate->conn = NULL;
}

static void
postgresExplainDirectModify(ForeignScanState *node, ExplainState *es)
{
	List	   *fdw_private = ((ForeignScan *) node->ss.ps.plan)->fdw_private;

	if (es->verbose)
		ExplainPropertyText("Remote SQL",
							strVal(list_nth(fdw_private, FdwDirectModifyPrivateUpdateSql)), es);
}

/* ANALYZE: the remote size, then a reservoir sample through a remote cursor. */

typedef struct PgFdwSampleExec
{
	Relation	rel;
	AttInMetadata *input_meta;
	List	   *fetched_columns;
	HeapTuple  *sample;
	int			target_rows;
	int			sampled;
	/* Rows seen so far, a double because a table can hold more than an int can count; at the end
	   it is the table's row count. */
	double		seen;
	/* Rows still to pass over before the next replacement; a negative value asks for a new draw. */
	double		skip;
	ReservoirStateData reservoir;
	MemoryContext sample_memory;
	MemoryContext row_memory;
} PgFdwSampleExec;

static bool
postgresAnalyzeForeignTable(Relation relation, AcquireSampleRowsFunc *func, BlockNumber *totalpages)
{
	ForeignTable *table = GetForeignTable(RelationGetRelid(relation));
	/* ANALYZE reads the table with the owner's mapping, whoever started it. */
	UserMapping *user = GetUserMapping(relation->rd_rel->relowner, table->serverid);
	PGconn	   *conn = QvGetConnection(GetForeignServer(table->serverid), user, false);
	PGresult   *volatile res = NULL;
	StringInfoData sql;

	*func = postgresAcquireSampleRowsFunc;
	initStringInfo(&sql);
	deparseAnalyzeSizeSql(&sql, relation);

	PG_TRY();
	{
		res = pgfdw_exec_query(conn, sql.data);
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			pgfdw_report_error(ERROR, res, conn, false, sql.data);
		/* The query must give one number, the size in pages; the sampling function is called later
		   and does not depend on it. */
		if (PQntuples(res) != 1 || PQnfields(res) != 1)
			elog(ERROR, "unexpected result from deparseAnalyzeSizeSql query");
		*totalpages = strtoul(PQgetvalue(res, 0, 0), NULL, 10);
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();

	ReleaseConnection(conn);
	return true;
}

static void
analyze_row_processor(PGresult *res, int row, PgFdwSampleExec *astate)
{
	int			pos = -1;

	/* Fills the sample with the first target_rows rows, then replaces members at random, so that
	   each row of the table ends up with the same chance without its size being known beforehand. */
	astate->seen += 1;
	if (astate->sampled < astate->target_rows)
		pos = astate->sampled++;
	else
	{
		/* Suppose the draw gives 2: this row and the next are passed over and the one after them,
		   at 0, goes into the sample. skip then falls to -1, and the following row draws again. */
		if (astate->skip < 0)
			astate->skip = reservoir_get_next_S(&astate->reservoir, astate->seen, astate->target_rows);
		if (astate->skip <= 0)
		{
			/* Picks the member to replace; its tuple is freed first, so the sample does not grow
			   beyond target_rows tuples. */
			pos = (int) (astate->target_rows * sampler_random_fract(&astate->reservoir.randstate));
			Assert(pos >= 0 && pos < astate->target_rows);
			heap_freetuple(astate->sample[pos]);
		}
		astate->skip -= 1;
	}

	if (pos >= 0)
	{
		/* The tuple must last until ANALYZE has used the sample, so it is built in the caller's
		   context and not in row_memory. */
		MemoryContext oldcontext = MemoryContextSwitchTo(astate->sample_memory);

		astate->sample[pos] = make_tuple_from_result_row(res, row, astate->rel, astate->input_meta,
														 astate->fetched_columns, NULL,
														 astate->row_memory);
		MemoryContextSwitchTo(oldcontext);
	}
}

/* The sample's fetch size: the server's option, then the table's. */
static int
sample_fetch_size(ForeignTable *table, ForeignServer *server)
{
	PgFdwPlanInfo fpinfo;

	/* The option functions work on a planning record, so a temporary one is used; they read table
	   and server from it, and of the results just fetch_size is wanted. */
	memset(&fpinfo, 0, sizeof(fpinfo));
	fpinfo.table = table;
	fpinfo.server = server;
	fpinfo.fetch_size = DEFAULT_FETCH_SIZE;
	apply_server_options(&fpinfo);
	apply_table_options(&fpinfo);
	return fpinfo.fetch_size;
}

static int
postgresAcquireSampleRowsFunc(Relation relation, int elevel, HeapTuple *rows, int targrows,
							  double *totalrows, double *totaldeadrows)
{
	PgFdwSampleExec astate;
	ForeignTable *table = GetForeignTable(RelationGetRelid(relation));
	ForeignServer *server = GetForeignServer(table->serverid);
	UserMapping *user = GetUserMapping(relation->rd_rel->relowner, table->serverid);
	PGconn	   *conn;
	unsigned int cursor_number;
	int			fetch_size = sample_fetch_size(table, server);
	StringInfoData sql;
	PGresult   *volatile res = NULL;

	astate.rel = relation;
	astate.input_meta = TupleDescGetAttInMetadata(RelationGetDescr(relation));
	astate.sample = rows;
	astate.target_rows = targrows;
	astate.sampled = 0;
	astate.seen = 0;
	/* No draw has been made yet; the first one happens when the sample is full. */
	astate.skip = -1;
	reservoir_init_selection_state(&astate.reservoir, targrows);
	astate.sample_memory = CurrentMemoryContext;
	astate.row_memory = AllocSetContextCreate(CurrentMemoryContext, "qorvane_fdw temporary data",
											  ALLOCSET_SMALL_SIZES);

	conn = QvGetConnection(server, user, false);
	cursor_number = GetCursorNumber(conn);
	initStringInfo(&sql);
	appendStringInfo(&sql, "DECLARE c%u CURSOR FOR ", cursor_number);
	/* Appends the SELECT to the DECLARE text and sets fetched_columns, which has to happen before
	   any row is converted. */
	deparseAnalyzeSql(&sql, relation, &astate.fetched_columns);

	PG_TRY();
	{
		char	   *fetch_sql = psprintf("FETCH %d FROM c%u", fetch_size, cursor_number);
		int			numrows;

		res = pgfdw_exec_query(conn, sql.data);
		if (PQresultStatus(res) != PGRES_COMMAND_OK)
			pgfdw_report_error(ERROR, res, conn, false, sql.data);
		/* Reset to NULL after each release, since PG_FINALLY clears whatever res holds and would
		   release the same result twice. */
		PQclear(res);
		res = NULL;

		for (;;)
		{
			int			i;

			/* Reading a large table takes many fetches; this lets the user cancel between them. */
			CHECK_FOR_INTERRUPTS();
			res = pgfdw_exec_query(conn, fetch_sql);
			if (PQresultStatus(res) != PGRES_TUPLES_OK)
				pgfdw_report_error(ERROR, res, conn, false, sql.data);
			numrows = PQntuples(res);
			for (i = 0; i < numrows; i++)
				analyze_row_processor(res, i, &astate);
			PQclear(res);
			res = NULL;
			/* A short batch is the last one. With a fetch size of 100 and 200 rows, a third, empty
			   fetch ends the loop. */
			if (numrows < fetch_size)
				break;
		}
		run_short_command(conn, "CLOSE c%u", cursor_number);
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();

	ReleaseConnection(conn);
	/* The sampled tuples are in the caller's context and survive this. */
	MemoryContextDelete(astate.row_memory);

	*totaldeadrows = 0;
	*totalrows = astate.seen;
	ereport(elevel,
			(errmsg("\"%s\": table contains %.0f rows, %d rows in sample",
					RelationGetRelationName(relation), astate.seen, astate.sampled)));
	return astate.sampled;
}

/* IMPORT FOREIGN SCHEMA: one CREATE FOREIGN TABLE per remote table. */

static List *
postgresImportForeignSchema(ImportForeignSchemaStmt *stmt, Oid serverOid)
{
	/* Settings used when the statement gives no option: defaults are not imported, because their
	   expressions can depend on functions or sequences of the remote server. */
	bool		import_collate = true;
	bool		import_default = false;
	bool		import_generated = true;
	bool		import_not_null = true;
	ForeignServer *server;
	UserMapping *mapping;
	PGconn	   *conn;
	StringInfoData buf;
	PGresult   *volatile res = NULL;
	List	   *commands = NIL;
	ListCell   *lc;

	foreach(lc, stmt->options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "import_collate") == 0)
			import_collate = defGetBoolean(def);
		else if (strcmp(def->defname, "import_default") == 0)
			import_default = defGetBoolean(def);
		else if (strcmp(def->defname, "import_generated") == 0)
			import_generated = defGetBoolean(def);
		else if (strcmp(def->defname, "import_not_null") == 0)
			import_not_null = defGetBoolean(def);
		else
			ereport(ERROR,
					(errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
					 errmsg("invalid option \"%s\"", def->defname)));
	}

	server = GetForeignServer(serverOid);
	mapping = GetUserMapping(GetUserId(), server->serverid);
	conn = QvGetConnection(server, mapping, false);
	/* Servers before 9.1 have no collations, so the catalog query must not mention them. */
	if (PQserverVersion(conn) <= 90099)
		import_collate = false;

	initStringInfo(&buf);
	PG_TRY();
	{
		int			remote_version = PQserverVersion(conn);
		int			numrows;
		int			i;

		appendStringInfoString(&buf, "SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = ");
		deparseStringLiteral(&buf, stmt->remote_schema);
		res = pgfdw_exec_query(conn, buf.data);
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			pgfdw_report_error(ERROR, res, conn, false, buf.data);
		/* Checked separately, because a missing schema would otherwise look like an empty one and
		   import nothing without a word. */
		if (PQntuples(res) != 1)
			ereport(ERROR,
					(errcode(ERRCODE_FDW_SCHEMA_NOT_FOUND),
					 errmsg("schema \"%s\" is not present on foreign server \"%s\"",
							stmt->remote_schema, server->servername)));
		PQclear(res);
		res = NULL;

		resetStringInfo(&buf);
		appendStringInfoString(&buf,
							   "SELECT relname,   attname,   format_type(atttypid, atttypmod),   attnotnull, ");
		/* The attgenerated column exists from version 12 on. Older servers get a NULL in its
		   place, so the result columns keep their positions. */
		if (remote_version < 120000)
			appendStringInfoString(&buf, "  NULL,   pg_get_expr(adbin, adrelid), ");
		else
			appendStringInfoString(&buf, "  attgenerated,   pg_get_expr(adbin, adrelid), ");
		if (import_collate)
			appendStringInfoString(&buf,
								   "  collname,   collnsp.nspname FROM pg_class c   JOIN pg_namespace n ON     relnamespace = n.oid   LEFT JOIN pg_attribute a ON     attrelid = c.oid AND attnum > 0       AND NOT attisdropped   LEFT JOIN pg_attrdef ad ON     adrelid = c.oid AND adnum = attnum   LEFT JOIN pg_collation coll ON     coll.oid = attcollation   LEFT JOIN pg_namespace collnsp ON     collnsp.oid = collnamespace ");
		else
			appendStringInfoString(&buf,
								   "  NULL, NULL FROM pg_class c   JOIN pg_namespace n ON     relnamespace = n.oid   LEFT JOIN pg_attribute a ON     attrelid = c.oid AND attnum > 0       AND NOT attisdropped   LEFT JOIN pg_attrdef ad ON     adrelid = c.oid AND adnum = attnum ");
		/* Tables, views, foreign tables, materialized views and partitioned tables are imported.
		   From version 10 on partitions are left out, as their rows are reached through the
		   parent. */
		appendStringInfoString(&buf, "WHERE c.relkind IN ('r','v','f','m','p')   AND n.nspname = ");
		deparseStringLiteral(&buf, stmt->remote_schema);
		if (remote_version >= 100000)
			appendStringInfoString(&buf, " AND NOT c.relispartition ");
		/* LIMIT TO and EXCEPT are applied in the remote query, so that unwanted tables are not
		   transferred. */
		if (stmt->list_type == FDW_IMPORT_SCHEMA_LIMIT_TO || stmt->list_type == FDW_IMPORT_SCHEMA_EXCEPT)
		{
			bool		first = true;

			appendStringInfoString(&buf, " AND c.relname ");
			if (stmt->list_type == FDW_IMPORT_SCHEMA_EXCEPT)
				appendStringInfoString(&buf, "NOT ");
			appendStringInfoString(&buf, "IN (");
			foreach(lc, stmt->table_list)
			{
				RangeVar   *rv = (RangeVar *) lfirst(lc);

				if (!first)
					appendStringInfoString(&buf, ", ");
				first = false;
				deparseStringLiteral(&buf, rv->relname);
			}
			appendStringInfoChar(&buf, ')');
		}
		/* The loop below depends on this order: the rows of one table must be adjacent, and its
		   columns in their proper sequence. */
		appendStringInfoString(&buf, " ORDER BY c.relname, a.attnum");

		res = pgfdw_exec_query(conn, buf.data);
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			pgfdw_report_error(ERROR, res, conn, false, buf.data);

		numrows = PQntuples(res);
		/* No increment here: the inner loop moves i to the first row of the next table. */
		for (i = 0; i < numrows;)
		{
			char	   *tablename = PQgetvalue(res, i, 0);
			bool		first_item = true;

			resetStringInfo(&buf);
			appendStringInfo(&buf, "CREATE FOREIGN TABLE %s (\n", quote_identifier(tablename));
			do
			{
				char	   *attname;
				char	   *typename;
				char	   *attnotnull;
				char	   *attgenerated;
				char	   *attdefault;
				char	   *collname;
				char	   *collnamespace;

				/* A table without columns yields one row with a NULL column name, because of the
				   LEFT JOIN. In a do-while loop, continue goes to the condition, so i still
				   advances. */
				if (PQgetisnull(res, i, 1))
					continue;
				attname = PQgetvalue(res, i, 1);
				typename = PQgetvalue(res, i, 2);
				attnotnull = PQgetvalue(res, i, 3);
				attgenerated = PQgetisnull(res, i, 4) ? NULL : PQgetvalue(res, i, 4);
				attdefault = PQgetisnull(res, i, 5) ? NULL : PQgetvalue(res, i, 5);
				collname = PQgetisnull(res, i, 6) ? NULL : PQgetvalue(res, i, 6);
				collnamespace = PQgetisnull(res, i, 7) ? NULL : PQgetvalue(res, i, 7);

				if (!first_item)
					appendStringInfoString(&buf, ",\n");
				first_item = false;
				appendStringInfo(&buf, "  %s %s", quote_identifier(attname), typename);
				/* Written for each column, so the mapping survives a later renaming of the local
				   column. */
				appendStringInfoString(&buf, " OPTIONS (column_name ");
				deparseStringLiteral(&buf, attname);
				appendStringInfoChar(&buf, ')');
				if (import_collate && collname != NULL && collnamespace != NULL)
					appendStringInfo(&buf, " COLLATE %s.%s",
									 quote_identifier(collnamespace), quote_identifier(collname));
				/* For a generated column the same catalog field holds the generation expression,
				   which must not be written as a DEFAULT. */
				if (import_default && attdefault != NULL &&
					(attgenerated == NULL || attgenerated[0] == '\0'))
					appendStringInfo(&buf, " DEFAULT %s", attdefault);
				/* The value s means a stored generated column; attdefault then carries its
				   expression. */
				if (import_generated && attgenerated != NULL && attgenerated[0] == 's')
					appendStringInfo(&buf, " GENERATED ALWAYS AS (%s) STORED", attdefault);
				if (import_not_null && attnotnull[0] == 't')
					appendStringInfoString(&buf, " NOT NULL");
			}
			while (++i < numrows && strcmp(PQgetvalue(res, i, 0), tablename) == 0);

			/* schema_name and table_name tie the local table to the remote one, so it can be
			   renamed or moved to another schema later. */
			appendStringInfo(&buf, "\n) SERVER %s\nOPTIONS (", quote_identifier(server->servername));
			appendStringInfoString(&buf, "schema_name ");
			deparseStringLiteral(&buf, stmt->remote_schema);
			appendStringInfoString(&buf, ", table_name ");
			deparseStringLiteral(&buf, tablename);
			appendStringInfoString(&buf, ");");
			/* Copied because buf is reused for the next table. PostgreSQL runs the returned
			   commands after this function. */
			commands = lappend(commands, pstrdup(buf.data));
		}
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();

	ReleaseConnection(conn);
	return commands;
}
