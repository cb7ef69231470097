/*
 * qvhost_probe: a plug-in built the way the suite's plug-ins are, against the
 * PostgreSQL server headers plus the qvhost headers, so that tests see the
 * interfaces from a plug-in's side.
 */
#include "postgres.h"

#include "libpq-fe.h"

#include "fmgr.h"
#include <sys/stat.h>

#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "common/relpath.h"
#include "executor/executor.h"
#include "executor/tuptable.h"
#include "foreign/fdwapi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "qvhost/qvhost.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

/*
 * Storage hooks: the probe chains its own hook behind each one qvhost offers
 * and records the calls it sees, one "<kind> <spc>/<db>/<rel> <backend>" line
 * each, until qvhost_probe_storage_calls() reads and clears them.
 */
static file_create_hook_type prev_create = NULL;
static file_extend_hook_type prev_extend = NULL;
static file_truncate_hook_type prev_truncate = NULL;
static file_unlink_hook_type prev_unlink = NULL;
static StringInfo storage_calls = NULL;

static void
record_call(const char *kind, RelFileNodeBackend node)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

	if (storage_calls == NULL)
		storage_calls = makeStringInfo();
	appendStringInfo(storage_calls, "%s %u/%u/%u %d\n", kind, node.node.spcNode,
					 node.node.dbNode, node.node.relNode, node.backend);
	MemoryContextSwitchTo(old);
}

static void
probe_create(RelFileNodeBackend node)
{
	if (prev_create)
		prev_create(node);
	record_call("create", node);
}

static void
probe_extend(RelFileNodeBackend node)
{
	if (prev_extend)
		prev_extend(node);
	record_call("extend", node);
}

static void
probe_truncate(RelFileNodeBackend node)
{
	if (prev_truncate)
		prev_truncate(node);
	record_call("truncate", node);
}

static void
probe_unlink(RelFileNodeBackend node)
{
	if (prev_unlink)
		prev_unlink(node);
	record_call("unlink", node);
}

void
_PG_init(void)
{
	prev_create = file_create_hook;
	file_create_hook = probe_create;
	prev_extend = file_extend_hook;
	file_extend_hook = probe_extend;
	prev_truncate = file_truncate_hook;
	file_truncate_hook = probe_truncate;
	prev_unlink = file_unlink_hook;
	file_unlink_hook = probe_unlink;
}

PG_FUNCTION_INFO_V1(qvhost_probe_storage_calls);

/* The storage hook calls recorded so far in this backend; clears them. */
Datum
qvhost_probe_storage_calls(PG_FUNCTION_ARGS)
{
	text	   *out = cstring_to_text(storage_calls ? storage_calls->data : "");

	if (storage_calls)
		resetStringInfo(storage_calls);
	PG_RETURN_TEXT_P(out);
}

PG_FUNCTION_INFO_V1(qvhost_probe_identity);

/* "role=R segindex=S dbid=D segments=N mirror=M" of the evaluating process. */
Datum
qvhost_probe_identity(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("role=%d segindex=%d dbid=%d segments=%d mirror=%d",
											  Qv_role, QvIdentity.segindex, QvIdentity.dbid,
											  QvSegmentCount(), QvIsMirror() ? 1 : 0)));
}

PG_FUNCTION_INFO_V1(qvhost_probe_dispatch);

/* The first value of each segment's result, comma-separated. */
Datum
qvhost_probe_dispatch(PG_FUNCTION_ARGS)
{
	QvPgResults results;
	StringInfoData buf;

	CdbDispatchCommand(text_to_cstring(PG_GETARG_TEXT_PP(0)), DF_CANCEL_ON_ERROR, &results);
	initStringInfo(&buf);
	for (int i = 0; i < results.numResults; i++)
	{
		PGresult   *res = (PGresult *) results.pg_results[i];

		appendStringInfo(&buf, "%s%s", i > 0 ? "," : "",
						 PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "");
	}
	QvClearPgResults(&results);
	PG_RETURN_TEXT_P(cstring_to_text(buf.data));
}

/*
 * A foreign-data wrapper that shows where its scans run: each scanning
 * process returns one row "role=R slice=S qe=Q position=P of N
 * location=L private=a|b|...", where P is the process's position in
 * QvSliceProcesses (-1 outside a slice) and the private list is the scan
 * plan's, which the dispatcher's BeginForeignScan extends for all-segment
 * scans.
 */
static void
probe_rel_size(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	baserel->rows = 1;
}

static void
probe_paths(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	add_path(baserel, (Path *) create_foreignscan_path(root, baserel, NULL, 1, 10, 10, NIL,
													   baserel->lateral_relids, NULL, NIL));
}

static const char *
location_name(QvExecLocation loc)
{
	return loc == QV_EXEC_LOCATION_ALL_SEGMENTS ? "all segments" :
		loc == QV_EXEC_LOCATION_ANY ? "any" : "coordinator";
}

static ForeignScan *
probe_plan(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid, ForeignPath *best_path,
		   List *tlist, List *scan_clauses, Plan *outer_plan)
{
	List	   *priv = list_make1(makeString(pstrdup(location_name(QvRelExecLocation(root, baserel)))));

	return make_foreignscan(tlist, extract_actual_clauses(scan_clauses, false), baserel->relid,
							NIL, priv, NIL, NIL, outer_plan);
}

static void
probe_begin(ForeignScanState *node, int eflags)
{
	ForeignScan *plan = (ForeignScan *) node->ss.ps.plan;

	node->fdw_state = palloc0(sizeof(bool));
	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;
	if (Qv_role == QV_ROLE_DISPATCH && QvScanExecLocation(node) == QV_EXEC_LOCATION_ALL_SEGMENTS)
		plan->fdw_private = lappend(plan->fdw_private, makeString(pstrdup("added by the dispatcher")));
}

static TupleTableSlot *
probe_iterate(ForeignScanState *node)
{
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
	bool	   *done = node->fdw_state;
	ForeignScan *plan = (ForeignScan *) node->ss.ps.plan;
	Bitmapset  *procs = QvSliceProcesses(node);
	StringInfoData buf;
	ListCell   *lc;
	int			position = -1;
	int			i = 0;
	int			m = -1;

	ExecClearTuple(slot);
	if (*done)
		return slot;
	*done = true;
	while ((m = bms_next_member(procs, m)) >= 0)
	{
		if (m == qe_identifier)
			position = i;
		i++;
	}
	initStringInfo(&buf);
	appendStringInfo(&buf, "role=%d slice=%d qe=%d position=%d of %d location=%s private=", Qv_role,
					 currentSliceId, qe_identifier, position, bms_num_members(procs),
					 location_name(QvScanExecLocation(node)));
	foreach(lc, plan->fdw_private)
		appendStringInfo(&buf, "%s%s", lc == list_head(plan->fdw_private) ? "" : "|", strVal(lfirst(lc)));
	slot->tts_values[0] = CStringGetTextDatum(buf.data);
	slot->tts_isnull[0] = false;
	for (int c = 1; c < slot->tts_tupleDescriptor->natts; c++)
		slot->tts_isnull[c] = true;
	return ExecStoreVirtualTuple(slot);
}

static void
probe_rescan(ForeignScanState *node)
{
	*(bool *) node->fdw_state = false;
}

static void
probe_end(ForeignScanState *node)
{
}

PG_FUNCTION_INFO_V1(qvhost_probe_fdw_handler);

Datum
qvhost_probe_fdw_handler(PG_FUNCTION_ARGS)
{
	FdwRoutine *routine = makeNode(FdwRoutine);

	routine->GetForeignRelSize = probe_rel_size;
	routine->GetForeignPaths = probe_paths;
	routine->GetForeignPlan = probe_plan;
	routine->BeginForeignScan = probe_begin;
	routine->IterateForeignScan = probe_iterate;
	routine->ReScanForeignScan = probe_rescan;
	routine->EndForeignScan = probe_end;
	PG_RETURN_POINTER(routine);
}

PG_FUNCTION_INFO_V1(qvhost_probe_release);

/* Closes the backend's dispatch connections. */
Datum
qvhost_probe_release(PG_FUNCTION_ARGS)
{
	QvReleaseSegmentConnections();
	PG_RETURN_VOID();
}

typedef struct ExtentCount
{
	char	   *path;
	int			count;
} ExtentCount;

static bool
count_extent(int segno, void *ctx)
{
	ExtentCount *c = ctx;
	struct stat st;

	if (stat(psprintf("%s.%d", c->path, segno), &st) != 0)
		return false;
	c->count++;
	return true;
}

PG_FUNCTION_INFO_V1(qvhost_probe_ao);

/*
 * "segrel=S blkdir=B visimap=V extents=N" of a table: its auxiliary relations
 * from qv_appendonly (found through the relid index) and its extent files.
 */
Datum
qvhost_probe_ao(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Oid			aux[3] = {InvalidOid, InvalidOid, InvalidOid};
	Relation	catalog = table_open(QvAppendOnlyCatalogId(), AccessShareLock);
	Relation	rel;
	ScanKeyData key;
	SysScanDesc scan;
	HeapTuple	tuple;
	ExtentCount extents = {NULL, 0};

	ScanKeyInit(&key, Anum_qv_appendonly_relid, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
	scan = systable_beginscan(catalog, QvAppendOnlyRelidIndexId(), true, NULL, 1, &key);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		for (int i = 0; i < 3; i++)
		{
			bool		isnull;
			Datum		d = heap_getattr(tuple, Anum_qv_appendonly_segrelid + i, RelationGetDescr(catalog), &isnull);

			if (!isnull)
				aux[i] = DatumGetObjectId(d);
		}
	}
	systable_endscan(scan);
	table_close(catalog, AccessShareLock);

	rel = relation_open(relid, AccessShareLock);
	extents.path = relpathbackend(rel->rd_node, rel->rd_backend, MAIN_FORKNUM);
	relation_close(rel, AccessShareLock);
	QvForEachExtentFile(count_extent, &extents);
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("segrel=%u blkdir=%u visimap=%u extents=%d",
											  aux[0], aux[1], aux[2], extents.count)));
}
