/*
 * enforcement.c: the reject map and write enforcement.
 *
 * The coordinator refuses INSERT and UPDATE on a relation (or one of its
 * indexes) whose schema, owner or tablespace has an exceeded quota in the
 * instance's reject map (the soft limit). With tallyhold.hard_limit on, a
 * segment also refuses to extend the file of a relation named in its own
 * reject map, which the coordinator's workers rebuild there through
 * refresh_rejectmap.
 */
#include "postgres.h"

#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/tupdesc.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_subscription.h"
#include "catalog/pg_subscription_rel.h"
#include "catalog/pg_type.h"
#include "commands/tablespace.h"
#include "executor/executor.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "pgstat.h"
#include "replication/logicalworker.h"
#include "replication/worker_internal.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/typcache.h"

#include "qvhost/identity.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

static ExecutorCheckPerms_hook_type prev_ExecutorCheckPerms_hook = NULL;

/* Key number k (0..4) of the five keys tried for a relation, from a zeroed record. */
static void
prepare_rejectmap_search_key(RejectMapEntry *key, int k, Oid owner, Oid nsp, Oid spc)
{
	memset(key, 0, sizeof(*key));
	key->databaseoid = MyDatabaseId;
	switch (k)
	{
		case 0:
			key->targettype = NAMESPACE_QUOTA;
			key->targetoid = nsp;
			break;
		case 1:
			key->targettype = ROLE_QUOTA;
			key->targetoid = owner;
			break;
		case 2:
			key->targettype = NAMESPACE_TABLESPACE_QUOTA;
			key->targetoid = nsp;
			key->tablespaceoid = spc;
			break;
		case 3:
			key->targettype = ROLE_TABLESPACE_QUOTA;
			key->targetoid = owner;
			key->tablespaceoid = spc;
			break;
		default:
			key->targettype = TABLESPACE_QUOTA;
			key->targetoid = spc;
			break;
	}
}

#define NUM_SEARCH_KEYS 5

static void
export_exceeded_error(GlobalRejectMapEntry *entry, bool skip_name)
{
	RejectMapEntry *k = &entry->keyitem;
	char		target[16];
	char		spc[16];
	const char *target_name;
	const char *spc_name;

	snprintf(target, sizeof(target), "%d", (int) k->targetoid);
	snprintf(spc, sizeof(spc), "%d", (int) k->tablespaceoid);
	if (skip_name)
	{
		target_name = target;
		spc_name = spc;
	}
	else
	{
		if (k->targettype == NAMESPACE_QUOTA || k->targettype == NAMESPACE_TABLESPACE_QUOTA)
			target_name = get_namespace_name(k->targetoid);
		else
			target_name = GetUserNameFromId(k->targetoid, false);
		spc_name = get_tablespace_name(k->tablespaceoid);
		if (target_name == NULL)
			target_name = target;
		if (spc_name == NULL)
			spc_name = spc;
	}

	switch (k->targettype)
	{
		case NAMESPACE_QUOTA:
			ereport(ERROR, (errcode(ERRCODE_DISK_FULL),
							errmsg("schema's disk space quota exceeded with name: %s", target_name)));
			break;
		case ROLE_QUOTA:
			ereport(ERROR, (errcode(ERRCODE_DISK_FULL),
							errmsg("role's disk space quota exceeded with name: %s", target_name)));
			break;
		case NAMESPACE_TABLESPACE_QUOTA:
			if (entry->segexceeded)
				ereport(ERROR, (errcode(ERRCODE_DISK_FULL),
								errmsg("tablespace: %s, schema: %s tallyhold exceeded per segment quota", spc_name,
									   target_name)));
			ereport(ERROR, (errcode(ERRCODE_DISK_FULL),
							errmsg("tablespace: %s, schema: %s tallyhold exceeded", spc_name, target_name)));
			break;
		case ROLE_TABLESPACE_QUOTA:
			if (entry->segexceeded)
				ereport(ERROR, (errcode(ERRCODE_DISK_FULL),
								errmsg("tablespace: %s, role: %s tallyhold exceeded per segment quota", spc_name,
									   target_name)));
			ereport(ERROR, (errcode(ERRCODE_DISK_FULL),
							errmsg("tablespace: %s, role: %s tallyhold exceeded", spc_name, target_name)));
			break;
		default:
			ereport(ERROR, (errcode(ERRCODE_DISK_FULL), errmsg("tallyhold exceeded, unknown quota type")));
	}
}

/*
 * Whether a relation of this owner, schema and tablespace may not be
 * written; the first blocking entry (in the order of the search keys) goes
 * to *hit.
 */
static bool
find_blocker(Oid owner, Oid nsp, Oid spc, GlobalRejectMapEntry *hit)
{
	bool		blocked = false;

	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_SHARED);
	for (int k = 0; k < NUM_SEARCH_KEYS && !blocked; k++)
	{
		RejectMapEntry key;
		GlobalRejectMapEntry *e;

		prepare_rejectmap_search_key(&key, k, owner, nsp, spc);
		e = hash_search(disk_quota_reject_map, &key, HASH_FIND, NULL);
		if (e != NULL)
		{
			memcpy(hit, e, sizeof(*hit));
			blocked = true;
		}
	}
	LWLockRelease(tallyhold_locks.reject_map_lock);
	return blocked;
}

/* find_blocker for a relation of the catalog; false when it has no row. */
static bool
relation_blocker(Oid reloid, GlobalRejectMapEntry *hit)
{
	HeapTuple	tuple;
	Form_pg_class form;
	Oid			owner,
				nsp,
				spc;

	AcceptInvalidationMessages();
	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(reloid));
	if (!HeapTupleIsValid(tuple))
		return false;
	form = (Form_pg_class) GETSTRUCT(tuple);
	owner = form->relowner;
	nsp = form->relnamespace;
	spc = OidIsValid(form->reltablespace) ? form->reltablespace : MyDatabaseTableSpace;
	ReleaseSysCache(tuple);
	return find_blocker(owner, nsp, spc, hit);
}

static void
check_rejectmap_by_reloid(Oid reloid)
{
	GlobalRejectMapEntry hit;

	if (relation_blocker(reloid, &hit))
		export_exceeded_error(&hit, false);
}

static void
check_rejectmap_by_relfilenode(RelFileNode *relfilenode)
{
	RejectMapEntry key;
	GlobalRejectMapEntry *e;
	GlobalRejectMapEntry hit;
	bool		blocked = false;

	memset(&key, 0, sizeof(key));
	key.relfilenode = *relfilenode;
	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_SHARED);
	e = hash_search(disk_quota_reject_map, &key, HASH_FIND, NULL);
	if (e != NULL)
	{
		memset(&hit, 0, sizeof(hit));
		hit.keyitem = e->auxblockinfo;
		hit.segexceeded = e->segexceeded;
		blocked = true;
	}
	LWLockRelease(tallyhold_locks.reject_map_lock);

	/*
	 * Named as on the coordinator: the extend hook runs when a statement
	 * starts or finishes writing the file, where the catalog may be read.
	 * Only a blocker of another database (whose schema ids mean nothing
	 * here) is given by its ids.
	 */
	if (blocked)
		export_exceeded_error(&hit, hit.keyitem.databaseoid != MyDatabaseId);
}

/*
 * Whether the instance's reject map holds anything: the common case is that
 * it does not, and then no check takes a lock. The count is read without
 * reject_map_lock: writers change it under the lock, and a reader that sees
 * a count of a moment ago acts as if its statement had come a moment
 * earlier, which the map's asynchronous rounds allow anyway. A reader that
 * sees entries takes the lock for the look-ups.
 */
static bool
reject_map_has_entries(void)
{
	return disk_quota_reject_map != NULL && hash_get_num_entries(disk_quota_reject_map) > 0;
}

/*
 * Whether a check applies now: in a transaction of a database that is not
 * paused, with something blocked in the instance (when nothing is, no
 * catalog is read and no lock taken).
 */
static bool
check_applies(void)
{
	return IsTransactionState() && reject_map_has_entries() && !tallyhold_is_paused();
}

bool
quota_check_common(Oid reloid, RelFileNode *relfilenode)
{
	if (!OidIsValid(reloid) && (relfilenode == NULL || !tallyhold_hardlimit))
		return true;
	if (!check_applies())
		return true;
	if (OidIsValid(reloid))
		check_rejectmap_by_reloid(reloid);
	else
		check_rejectmap_by_relfilenode(relfilenode);
	return true;
}


/* Whether a relation, or one of its indexes, may not be written; the blocker in *hit. */
static bool
write_blocker(Oid relid, GlobalRejectMapEntry *hit)
{
	List	   *indexes;
	ListCell   *ic;
	bool		blocked = relation_blocker(relid, hit);

	if (blocked)
		return true;
	indexes = tallyhold_get_index_list(relid);
	foreach(ic, indexes)
	{
		if ((blocked = relation_blocker(lfirst_oid(ic), hit)))
			break;
	}
	list_free(indexes);
	return blocked;
}

/* The soft check of a relation written to, and of each of its indexes. */
static void
check_relation_for_write(Oid relid)
{
	GlobalRejectMapEntry hit;

	if (check_applies() && write_blocker(relid, &hit))
		export_exceeded_error(&hit, false);
}

/*
 * The executor's permission check: a hook installed before this one is
 * asked first and its refusal stands; then every relation the statement
 * inserts into or updates, and each of its indexes, is checked against the
 * reject map (COPY FROM comes here too, with its table).
 */
static bool
quota_check_ExecCheckRTPerms(List *rangeTable, bool ereport_on_violation)
{
	ListCell   *lc;

	if (prev_ExecutorCheckPerms_hook && !prev_ExecutorCheckPerms_hook(rangeTable, ereport_on_violation))
		return false;

	foreach(lc, rangeTable)
	{
		RangeTblEntry *rte = (RangeTblEntry *) lfirst(lc);

		if (rte->rtekind != RTE_RELATION || (rte->requiredPerms & (ACL_INSERT | ACL_UPDATE)) == 0)
			continue;
		check_relation_for_write(rte->relid);
	}
	return true;
}

/* ---- Relations a statement writes without naming them ------------------
 *
 * The permission check sees the relations a statement names. An UPDATE of
 * an inheritance parent or a partitioned table also writes the child tables
 * it plans to update, and rows inserted through a partitioned table (or
 * moved by an UPDATE to another partition) are routed at run time to
 * partitions the statement never names, which may lie in another schema or
 * belong to another role. So, once the executor has started:
 *
 *   - the planned result relations of each INSERT, UPDATE or MERGE that the
 *     permission check did not see (the children) are checked;
 *   - each ModifyTable node whose target is partitioned gets its row source
 *     wrapped: before the node takes its next row, and once more when the
 *     statement finishes, the partitions rows were routed to since the last
 *     look are checked. A row routed into a blocked partition is refused at
 *     the latest with the next row, and the statement's error takes it back.
 *
 * The watches live in TopTransactionContext, newest last; a statement's are
 * dropped when it ends, when its subtransaction aborts, and at the end of
 * the transaction.
 */
typedef struct RoutingWatch
{
	PlanState  *source;			/* the ModifyTable node's row source */
	ExecProcNodeMtd source_proc;	/* its own function */
	EState	   *estate;
	int			checked;		/* routed relations checked so far */
	int			nest_level;		/* of the (sub)transaction that started it */
} RoutingWatch;

static List *routing_watches = NIL;

static ExecutorStart_hook_type prev_ExecutorStart_hook = NULL;
static ExecutorFinish_hook_type prev_ExecutorFinish_hook = NULL;
static ExecutorEnd_hook_type prev_ExecutorEnd_hook = NULL;

static void
check_routed_relations(RoutingWatch *w)
{
	List	   *routed = w->estate->es_tuple_routing_result_relations;

	while (w->checked < list_length(routed))
	{
		ResultRelInfo *rri = (ResultRelInfo *) list_nth(routed, w->checked);

		w->checked++;
		check_relation_for_write(RelationGetRelid(rri->ri_RelationDesc));
	}
}

static TupleTableSlot *
routing_watch_proc(PlanState *node)
{
	for (int i = list_length(routing_watches) - 1; i >= 0; i--)
	{
		RoutingWatch *w = (RoutingWatch *) list_nth(routing_watches, i);

		if (w->source == node)
		{
			check_routed_relations(w);
			return w->source_proc(node);
		}
	}
	elog(ERROR, "[tallyhold] no routing watch for plan node");
	return NULL;
}

static void
add_routing_watch(PlanState *source, EState *estate)
{
	MemoryContext old;
	RoutingWatch *w;

	/* A node seen twice (a subplan is reachable two ways) is wrapped once. */
	if (source->ExecProcNodeReal == routing_watch_proc)
		return;
	old = MemoryContextSwitchTo(TopTransactionContext);
	w = palloc(sizeof(RoutingWatch));
	w->source = source;
	w->source_proc = source->ExecProcNodeReal;
	w->estate = estate;
	w->checked = 0;
	w->nest_level = GetCurrentTransactionNestLevel();
	routing_watches = lappend(routing_watches, w);
	MemoryContextSwitchTo(old);
	ExecSetExecProcNode(source, routing_watch_proc);
}

/* The target named by a ModifyTable node: its root for a partitioned or inherited one. */
static RangeTblEntry *
modify_table_target(ModifyTable *plan, EState *estate)
{
	Index		rti = plan->rootRelation > 0 ? plan->rootRelation : (Index) linitial_int(plan->resultRelations);

	return exec_rt_fetch(rti, estate);
}

static bool
watch_writes_walker(PlanState *ps, void *context)
{
	if (ps == NULL)
		return false;
	if (IsA(ps, ModifyTableState))
	{
		ModifyTableState *mt = (ModifyTableState *) ps;
		ModifyTable *plan = (ModifyTable *) ps->plan;
		EState	   *estate = ps->state;

		if (plan->resultRelations != NIL &&
			(modify_table_target(plan, estate)->requiredPerms & (ACL_INSERT | ACL_UPDATE)) != 0)
		{
			ListCell   *lc;

			foreach(lc, plan->resultRelations)
			{
				RangeTblEntry *rte = exec_rt_fetch(lfirst_int(lc), estate);

				if ((rte->requiredPerms & (ACL_INSERT | ACL_UPDATE)) == 0)
					check_relation_for_write(rte->relid);
			}
			if (mt->rootResultRelInfo != NULL && outerPlanState(mt) != NULL &&
				mt->rootResultRelInfo->ri_RelationDesc->rd_rel->relkind == RELKIND_PARTITIONED_TABLE)
				add_routing_watch(outerPlanState(mt), estate);
		}
	}
	return planstate_tree_walker(ps, watch_writes_walker, context);
}

static void
quota_ExecutorStart(QueryDesc *queryDesc, int eflags)
{
	ListCell   *lc;

	if (prev_ExecutorStart_hook)
		prev_ExecutorStart_hook(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);

	if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) ||
		(queryDesc->operation == CMD_SELECT && !queryDesc->plannedstmt->hasModifyingCTE))
		return;
	/* Writable WITH queries run as subplans outside the main tree. */
	(void) watch_writes_walker(queryDesc->planstate, NULL);
	foreach(lc, queryDesc->estate->es_subplanstates)
		(void) watch_writes_walker((PlanState *) lfirst(lc), NULL);
}

static void
quota_ExecutorFinish(QueryDesc *queryDesc)
{
	ListCell   *lc;

	if (prev_ExecutorFinish_hook)
		prev_ExecutorFinish_hook(queryDesc);
	else
		standard_ExecutorFinish(queryDesc);

	/* The rows of the last fetch were routed after the last look. */
	foreach(lc, routing_watches)
	{
		RoutingWatch *w = (RoutingWatch *) lfirst(lc);

		if (w->estate == queryDesc->estate)
			check_routed_relations(w);
	}
}

static void
quota_ExecutorEnd(QueryDesc *queryDesc)
{
	ListCell   *lc;

	foreach(lc, routing_watches)
	{
		if (((RoutingWatch *) lfirst(lc))->estate == queryDesc->estate)
			routing_watches = foreach_delete_current(routing_watches, lc);
	}
	if (prev_ExecutorEnd_hook)
		prev_ExecutorEnd_hook(queryDesc);
	else
		standard_ExecutorEnd(queryDesc);
}

/* ---- Utility statements that write rows ----------------------------------
 *
 * CREATE TABLE AS, SELECT INTO and CREATE MATERIALIZED VIEW make their table
 * while they run and fill it without any permission check on it. The table
 * they will make is checked before they run: it belongs to the current
 * user, in the schema and tablespace the statement resolves to.
 */
static ProcessUtility_hook_type prev_ProcessUtility_hook = NULL;

static void
check_table_to_make(IntoClause *into)
{
	RangeVar   *rel = into->rel;
	char		persistence = rel->relpersistence;
	Oid			nsp;
	Oid			spc;

	GlobalRejectMapEntry hit;

	if (into->skipData || !check_applies())
		return;
	/* A schema or tablespace that does not exist is the statement's own error. */
	nsp = rel->schemaname != NULL ? get_namespace_oid(rel->schemaname, true) : RangeVarGetCreationNamespace(rel);
	spc = into->tableSpaceName != NULL ? get_tablespace_oid(into->tableSpaceName, true)
		: GetDefaultTablespace(persistence, false);
	if (!OidIsValid(nsp) || (into->tableSpaceName != NULL && !OidIsValid(spc)))
		return;
	if (find_blocker(GetUserId(), nsp, OidIsValid(spc) ? spc : MyDatabaseTableSpace, &hit))
		export_exceeded_error(&hit, false);
}

/*
 * COPY FROM into a partitioned table routes its rows without any point
 * between routing a row and writing it. The partitions of the table that
 * are blocked when the COPY starts are noted with the rows this session has
 * inserted into each; a partition that got rows from the COPY refuses it
 * when it ends, and the error takes the rows back. Without row counts
 * (track_counts off) a COPY into a table with a blocked partition is
 * refused before it starts.
 */
typedef struct BlockedPartition
{
	Oid			relid;
	int64		inserted;		/* rows this session had inserted before the COPY */
	GlobalRejectMapEntry hit;
} BlockedPartition;

/* The rows this session has inserted into a relation and not yet reported. */
static int64
rows_inserted(Oid relid)
{
	PgStat_TableStatus *status = find_tabstat_entry(relid);
	int64		n;

	if (status == NULL)
		return 0;
	n = status->t_counts.t_tuples_inserted;
	for (PgStat_TableXactStatus *level = status->trans; level != NULL; level = level->upper)
		n += level->tuples_inserted;
	return n;
}

static List *
blocked_copy_partitions(CopyStmt *copy)
{
	Oid			relid;
	List	   *leaves;
	ListCell   *lc;
	List	   *blocked = NIL;

	if (!copy->is_from || copy->relation == NULL || !check_applies())
		return NIL;
	relid = RangeVarGetRelid(copy->relation, NoLock, true);
	if (!OidIsValid(relid) || get_rel_relkind(relid) != RELKIND_PARTITIONED_TABLE)
		return NIL;
	leaves = find_all_inheritors(relid, NoLock, NULL);
	foreach(lc, leaves)
	{
		BlockedPartition *p = palloc(sizeof(BlockedPartition));

		p->relid = lfirst_oid(lc);
		if (!RELKIND_HAS_STORAGE(get_rel_relkind(p->relid)) || !write_blocker(p->relid, &p->hit))
		{
			pfree(p);
			continue;
		}
		if (!pgstat_track_counts)
			export_exceeded_error(&p->hit, false);
		p->inserted = rows_inserted(p->relid);
		blocked = lappend(blocked, p);
	}
	list_free(leaves);
	return blocked;
}

static void
check_copy_partitions(List *blocked)
{
	ListCell   *lc;

	foreach(lc, blocked)
	{
		BlockedPartition *p = (BlockedPartition *) lfirst(lc);

		if (rows_inserted(p->relid) > p->inserted)
			export_exceeded_error(&p->hit, false);
	}
}

/* ---- Utility statements that add data to relations that exist ------------
 *
 * Some commands write a relation's files without any INSERT or UPDATE the
 * permission check could see. Each is refused when the relation that gets
 * the data is blocked, with the keys it will have once the command is done:
 *
 *   - REFRESH MATERIALIZED VIEW (but not WITH NO DATA): the view and its
 *     indexes are filled again;
 *   - CREATE INDEX: the new index, of the table's schema and owner, in the
 *     tablespace the statement gives (of each partition, for a partitioned
 *     table); the index a CREATE TABLE makes for its own constraints on its
 *     empty new table is not;
 *   - REINDEX INDEX, TABLE, SCHEMA or DATABASE: each table rebuilt (with
 *     its indexes) or the index rebuilt;
 *   - ALTER TABLE, ALTER INDEX, ALTER MATERIALIZED VIEW, ... SET SCHEMA and
 *     ALTER ... ALL IN TABLESPACE: after the command, still in its
 *     transaction, every relation it rewrote (a new file: SET TABLESPACE,
 *     a changed column type, SET LOGGED, ...), moved (to another schema,
 *     owner or tablespace) or made (an index of a new constraint) is
 *     checked with its new keys; the error takes the change back.
 *
 * TRUNCATE, VACUUM FULL and CLUSTER also give relations new files, but only
 * ever make them smaller: they stay allowed, as the way out of a quota.
 */

/* A relation's file and quota keys before a command that may change them. */
typedef struct RelationKeys
{
	Oid			relid;
	Oid			relfilenode;
	Oid			owner;
	Oid			nsp;
	Oid			spc;
} RelationKeys;

/* Whether the relation is a table, materialized view or index that quotas count. */
static bool
charged_relkind(char relkind)
{
	return relkind == RELKIND_RELATION || relkind == RELKIND_MATVIEW || relkind == RELKIND_INDEX;
}

static void
fill_keys(RelationKeys *keys, Oid relid, Form_pg_class form)
{
	keys->relid = relid;
	keys->relfilenode = form->relfilenode;
	keys->owner = form->relowner;
	keys->nsp = form->relnamespace;
	keys->spc = OidIsValid(form->reltablespace) ? form->reltablespace : MyDatabaseTableSpace;
}

/* A relation's keys; false when it has none that a quota counts. */
static bool
relation_keys(Oid relid, RelationKeys *keys)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	bool		charged;

	if (!HeapTupleIsValid(tuple))
		return false;
	fill_keys(keys, relid, (Form_pg_class) GETSTRUCT(tuple));
	charged = charged_relkind(((Form_pg_class) GETSTRUCT(tuple))->relkind);
	ReleaseSysCache(tuple);
	return charged;
}

static void
refuse_keys(Oid owner, Oid nsp, Oid spc)
{
	GlobalRejectMapEntry hit;

	if (find_blocker(owner, nsp, OidIsValid(spc) ? spc : MyDatabaseTableSpace, &hit))
		export_exceeded_error(&hit, false);
}

/* A relation and, for a partitioned one, every partition below it. */
static List *
relation_tree(Oid relid)
{
	char		kind = get_rel_relkind(relid);

	if (kind == RELKIND_PARTITIONED_TABLE || kind == RELKIND_PARTITIONED_INDEX)
		return find_all_inheritors(relid, NoLock, NULL);
	return list_make1_oid(relid);
}

/* The soft check of every relation with storage of a tree, and of its indexes. */
static void
check_tree_for_write(Oid relid)
{
	List	   *tree = relation_tree(relid);
	ListCell   *lc;
	GlobalRejectMapEntry hit;

	foreach(lc, tree)
	{
		if (RELKIND_HAS_STORAGE(get_rel_relkind(lfirst_oid(lc))) && write_blocker(lfirst_oid(lc), &hit))
			export_exceeded_error(&hit, false);
	}
	list_free(tree);
}

static void
check_index_to_build(IndexStmt *stmt, ProcessUtilityContext context)
{
	Oid			relid = RangeVarGetRelid(stmt->relation, NoLock, true);
	Relation	rel;
	bool		made_here;
	char		persistence;
	Oid			spc;
	List	   *tree;
	ListCell   *lc;

	if (!OidIsValid(relid) || (rel = RelationIdGetRelation(relid)) == NULL)
		return;
	made_here = rel->rd_createSubid != InvalidSubTransactionId;
	persistence = rel->rd_rel->relpersistence;
	RelationClose(rel);
	if (context == PROCESS_UTILITY_SUBCOMMAND && made_here)
		return;
	/* A tablespace that does not exist is the statement's own error. */
	if (stmt->tableSpace != NULL)
	{
		if (!OidIsValid(spc = get_tablespace_oid(stmt->tableSpace, true)))
			return;
	}
	else
		spc = GetDefaultTablespace(persistence, false);
	tree = relation_tree(relid);
	foreach(lc, tree)
	{
		RelationKeys keys;

		if (relation_keys(lfirst_oid(lc), &keys))
			refuse_keys(keys.owner, keys.nsp, spc);
	}
	list_free(tree);
}

/* The tables of a schema (or of the database, with InvalidOid) that REINDEX rebuilds. */
static void
check_tables_to_reindex(Oid nsp)
{
	Relation	classRel = table_open(RelationRelationId, AccessShareLock);
	TableScanDesc scan = table_beginscan_catalog(classRel, 0, NULL);
	HeapTuple	tuple;
	List	   *tables = NIL;
	ListCell   *lc;
	GlobalRejectMapEntry hit;

	while ((tuple = heap_getnext(scan, ForwardScanDirection)) != NULL)
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

		if ((form->relkind == RELKIND_RELATION || form->relkind == RELKIND_MATVIEW) &&
			form->oid >= TALLYHOLD_FIRST_USER_OID && form->relpersistence != RELPERSISTENCE_TEMP &&
			(!OidIsValid(nsp) || form->relnamespace == nsp))
			tables = lappend_oid(tables, form->oid);
	}
	table_endscan(scan);
	table_close(classRel, AccessShareLock);
	foreach(lc, tables)
	{
		if (write_blocker(lfirst_oid(lc), &hit))
			export_exceeded_error(&hit, false);
	}
	list_free(tables);
}

static void
check_reindex(ReindexStmt *stmt)
{
	Oid			relid;

	switch (stmt->kind)
	{
		case REINDEX_OBJECT_INDEX:
		case REINDEX_OBJECT_TABLE:
			relid = RangeVarGetRelid(stmt->relation, NoLock, true);
			if (!OidIsValid(relid))
				return;
			if (stmt->kind == REINDEX_OBJECT_TABLE)
				check_tree_for_write(relid);
			else
			{
				List	   *tree = relation_tree(relid);
				ListCell   *lc;

				foreach(lc, tree)
					check_rejectmap_by_reloid(lfirst_oid(lc));
				list_free(tree);
			}
			break;
		case REINDEX_OBJECT_SCHEMA:
			relid = get_namespace_oid(stmt->name, true);
			if (OidIsValid(relid))
				check_tables_to_reindex(relid);
			break;
		case REINDEX_OBJECT_DATABASE:
			check_tables_to_reindex(InvalidOid);
			break;
		default:
			/* REINDEX SYSTEM: catalogs only, which no quota counts. */
			break;
	}
}

/* Appends a relation's keys (and those of its indexes) to `before`. */
static List *
remember_keys(List *before, Oid relid)
{
	RelationKeys keys;
	List	   *indexes;
	ListCell   *lc;

	if (relation_keys(relid, &keys))
	{
		RelationKeys *k = palloc(sizeof(RelationKeys));

		*k = keys;
		before = lappend(before, k);
	}
	indexes = tallyhold_get_index_list(relid);
	foreach(lc, indexes)
	{
		if (relation_keys(lfirst_oid(lc), &keys))
		{
			RelationKeys *k = palloc(sizeof(RelationKeys));

			*k = keys;
			before = lappend(before, k);
		}
	}
	list_free(indexes);
	return before;
}

/* The relations an ALTER command may rewrite, move or give new indexes. */
static List *
keys_before_alter(Node *stmt)
{
	List	   *before = NIL;
	List	   *tree;
	ListCell   *lc;
	Oid			relid = InvalidOid;

	if (IsA(stmt, AlterTableStmt))
		relid = RangeVarGetRelid(((AlterTableStmt *) stmt)->relation, NoLock, true);
	else if (IsA(stmt, AlterObjectSchemaStmt) && ((AlterObjectSchemaStmt *) stmt)->relation != NULL)
		relid = RangeVarGetRelid(((AlterObjectSchemaStmt *) stmt)->relation, NoLock, true);
	else if (IsA(stmt, AlterTableMoveAllStmt))
	{
		/* Every relation of the tablespace the command moves out of. */
		AlterTableMoveAllStmt *move = (AlterTableMoveAllStmt *) stmt;
		Oid			from = get_tablespace_oid(move->orig_tablespacename, true);
		Relation	classRel;
		TableScanDesc scan;
		HeapTuple	tuple;

		if (!OidIsValid(from))
			return NIL;
		if (from == MyDatabaseTableSpace)
			from = InvalidOid;
		classRel = table_open(RelationRelationId, AccessShareLock);
		scan = table_beginscan_catalog(classRel, 0, NULL);
		while ((tuple = heap_getnext(scan, ForwardScanDirection)) != NULL)
		{
			Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

			if (form->reltablespace == from && form->oid >= TALLYHOLD_FIRST_USER_OID &&
				charged_relkind(form->relkind))
			{
				RelationKeys *k = palloc(sizeof(RelationKeys));

				fill_keys(k, form->oid, form);
				before = lappend(before, k);
			}
		}
		table_endscan(scan);
		table_close(classRel, AccessShareLock);
		return before;
	}
	if (!OidIsValid(relid))
		return NIL;
	/* ALTER TABLE goes down to the children of an inheritance parent too. */
	tree = find_all_inheritors(relid, NoLock, NULL);
	foreach(lc, tree)
		before = remember_keys(before, lfirst_oid(lc));
	list_free(tree);
	return before;
}

static RelationKeys *
find_keys(List *before, Oid relid)
{
	ListCell   *lc;

	foreach(lc, before)
	{
		if (((RelationKeys *) lfirst(lc))->relid == relid)
			return (RelationKeys *) lfirst(lc);
	}
	return NULL;
}

/*
 * After the ALTER command: each remembered relation that got a new file or
 * new keys, and each index new on a remembered table, is checked with its
 * keys now.
 */
static void
check_after_alter(List *before)
{
	List	   *now = NIL;
	ListCell   *lc;

	if (before == NIL)
		return;
	CommandCounterIncrement();
	/* A table brings its indexes of now, new ones included. */
	foreach(lc, before)
	{
		RelationKeys *old = (RelationKeys *) lfirst(lc);

		if (find_keys(now, old->relid) == NULL)
			now = remember_keys(now, old->relid);
	}
	foreach(lc, now)
	{
		RelationKeys *k = (RelationKeys *) lfirst(lc);
		RelationKeys *old = find_keys(before, k->relid);

		if (old == NULL || old->relfilenode != k->relfilenode || old->owner != k->owner || old->nsp != k->nsp ||
			old->spc != k->spc)
			refuse_keys(k->owner, k->nsp, k->spc);
	}
	list_free_deep(now);
}

/* ---- Logical replication ---------------------------------------------------
 *
 * The apply and table-sync workers of a subscription write rows without the
 * executor's permission check. Before one of their transactions commits,
 * every table of the subscription (each partition of a partitioned one)
 * that got rows in it is checked; a blocked one fails the commit, which the
 * worker logs before it starts again and retries.
 */

/* The rows inserted or updated in a relation by the current transaction. */
static int64
rows_written_in_xact(Oid relid)
{
	PgStat_TableStatus *status = find_tabstat_entry(relid);
	int64		n = 0;

	if (status == NULL)
		return 0;
	for (PgStat_TableXactStatus *level = status->trans; level != NULL; level = level->upper)
		n += level->tuples_inserted + level->tuples_updated;
	return n;
}

static void
check_replicated_writes(void)
{
	List	   *rels;
	ListCell   *lc;

	if (!IsLogicalWorker() || MySubscription == NULL || !check_applies())
		return;
	rels = GetSubscriptionRelations(MySubscription->oid);
	foreach(lc, rels)
	{
		SubscriptionRelState *state = (SubscriptionRelState *) lfirst(lc);
		List	   *tree = relation_tree(state->relid);
		ListCell   *tc;
		GlobalRejectMapEntry hit;

		foreach(tc, tree)
		{
			Oid			relid = lfirst_oid(tc);

			/* Without row counts any table of the subscription that is blocked fails it. */
			if (RELKIND_HAS_STORAGE(get_rel_relkind(relid)) &&
				(!pgstat_track_counts || rows_written_in_xact(relid) > 0) && write_blocker(relid, &hit))
				export_exceeded_error(&hit, false);
		}
		list_free(tree);
	}
}

static void
quota_ProcessUtility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
					 ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnv,
					 DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;
	List	   *blocked = NIL;
	List	   *before = NIL;

	if (IsA(stmt, CreateTableAsStmt))
		check_table_to_make(((CreateTableAsStmt *) stmt)->into);
	else if (IsA(stmt, CopyStmt))
		blocked = blocked_copy_partitions((CopyStmt *) stmt);
	else if (IsA(stmt, RefreshMatViewStmt) || IsA(stmt, IndexStmt) || IsA(stmt, ReindexStmt) ||
			 IsA(stmt, AlterTableStmt) || IsA(stmt, AlterObjectSchemaStmt) || IsA(stmt, AlterTableMoveAllStmt))
	{
		if (!check_applies())
			;
		else if (IsA(stmt, RefreshMatViewStmt))
		{
			RefreshMatViewStmt *refresh = (RefreshMatViewStmt *) stmt;
			Oid			relid = RangeVarGetRelid(refresh->relation, NoLock, true);

			if (!refresh->skipData && OidIsValid(relid))
				check_tree_for_write(relid);
		}
		else if (IsA(stmt, IndexStmt))
			check_index_to_build((IndexStmt *) stmt, context);
		else if (IsA(stmt, ReindexStmt))
			check_reindex((ReindexStmt *) stmt);
		else
			before = keys_before_alter(stmt);
	}
	if (prev_ProcessUtility_hook)
		prev_ProcessUtility_hook(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	check_copy_partitions(blocked);
	list_free_deep(blocked);
	check_after_alter(before);
	list_free_deep(before);
}

static void
routing_watch_xact_callback(XactEvent event, void *arg)
{
	if (event == XACT_EVENT_PRE_COMMIT)
		check_replicated_writes();
	if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT || event == XACT_EVENT_PREPARE ||
		event == XACT_EVENT_PARALLEL_COMMIT || event == XACT_EVENT_PARALLEL_ABORT)
		routing_watches = NIL;
}

static void
routing_watch_subxact_callback(SubXactEvent event, SubTransactionId mySubid, SubTransactionId parentSubid,
							   void *arg)
{
	ListCell   *lc;
	int			nest = GetCurrentTransactionNestLevel();

	if (event != SUBXACT_EVENT_ABORT_SUB)
		return;
	foreach(lc, routing_watches)
	{
		if (((RoutingWatch *) lfirst(lc))->nest_level >= nest)
			routing_watches = foreach_delete_current(routing_watches, lc);
	}
}

void
init_disk_quota_enforcement(void)
{
	prev_ExecutorCheckPerms_hook = ExecutorCheckPerms_hook;
	ExecutorCheckPerms_hook = quota_check_ExecCheckRTPerms;
	prev_ExecutorStart_hook = ExecutorStart_hook;
	ExecutorStart_hook = quota_ExecutorStart;
	prev_ExecutorFinish_hook = ExecutorFinish_hook;
	ExecutorFinish_hook = quota_ExecutorFinish;
	prev_ExecutorEnd_hook = ExecutorEnd_hook;
	ExecutorEnd_hook = quota_ExecutorEnd;
	prev_ProcessUtility_hook = ProcessUtility_hook;
	ProcessUtility_hook = quota_ProcessUtility;
	RegisterXactCallback(routing_watch_xact_callback, NULL);
	RegisterSubXactCallback(routing_watch_subxact_callback, NULL);
}

void
invalidate_database_rejectmap(Oid dbid)
{
	HASH_SEQ_STATUS iter;
	GlobalRejectMapEntry *e;

	if (disk_quota_reject_map == NULL)
		return;
	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_EXCLUSIVE);
	hash_seq_init(&iter, disk_quota_reject_map);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		if (e->keyitem.databaseoid == dbid || e->keyitem.relfilenode.dbNode == dbid)
			hash_search(disk_quota_reject_map, &e->keyitem, HASH_REMOVE, NULL);
	}
	save_reject_map();
	LWLockRelease(tallyhold_locks.reject_map_lock);
}

/* ---- Segment side: the rebuild ----------------------------------------- */

static HTAB *
local_rejectmap(const char *name)
{
	HASHCTL		ctl;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(RejectMapEntry);
	ctl.entrysize = sizeof(GlobalRejectMapEntry);
	ctl.hcxt = CurrentMemoryContext;
	return tallyhold_hash_create(name, 1024, &ctl, HASH_ELEM | HASH_CONTEXT, TALLYHOLD_TAG_HASH);
}

/* Adds a file-node entry blocked by `match`; a file already present keeps its first blocker. */
static void
block_file(HTAB *map, RelFileNode node, const RejectMapEntry *match, bool segexceeded)
{
	RejectMapEntry key;
	GlobalRejectMapEntry *e;
	bool		found;

	memset(&key, 0, sizeof(key));
	key.relfilenode = node;
	e = hash_search(map, &key, HASH_ENTER, &found);
	if (!found)
	{
		e->auxblockinfo = *match;
		e->segexceeded = segexceeded;
	}
}

static void
block_committed_relation(HTAB *map, Oid relid, const RejectMapEntry *match, bool segexceeded)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	RelFileNode node;

	if (!HeapTupleIsValid(tuple))
		return;
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

		node.spcNode = OidIsValid(form->reltablespace) ? form->reltablespace : MyDatabaseTableSpace;
		node.dbNode = MyDatabaseId;
		node.relNode = form->relfilenode;
	}
	ReleaseSysCache(tuple);
	block_file(map, node, match, segexceeded);
}

static void
block_with_indexes(HTAB *map, Oid relid, const RejectMapEntry *match, bool segexceeded)
{
	List	   *indexes;
	ListCell   *lc;

	if (!OidIsValid(relid))
		return;
	block_committed_relation(map, relid, match, segexceeded);
	indexes = tallyhold_get_index_list(relid);
	foreach(lc, indexes)
		block_committed_relation(map, lfirst_oid(lc), match, segexceeded);
	list_free(indexes);
}

static void
add_committed_relation(HTAB *map, Oid relid, Form_pg_class form)
{
	Oid			spc = OidIsValid(form->reltablespace) ? form->reltablespace : MyDatabaseTableSpace;

	for (int k = 0; k < NUM_SEARCH_KEYS; k++)
	{
		RejectMapEntry key;
		GlobalRejectMapEntry *match;

		prepare_rejectmap_search_key(&key, k, form->relowner, form->relnamespace, spc);
		match = hash_search(map, &key, HASH_FIND, NULL);
		if (match == NULL)
			continue;
		{
			RejectMapEntry blocker = match->keyitem;
			bool		segexceeded = match->segexceeded;

			block_committed_relation(map, relid, &blocker, segexceeded);
			block_with_indexes(map, form->reltoastrelid, &blocker, segexceeded);
			if (form->relam == TALLYHOLD_AO_ROW_AM || form->relam == TALLYHOLD_AO_COLUMN_AM)
			{
				Oid			segrelid = InvalidOid,
							blkdirrelid = InvalidOid,
							visimaprelid = InvalidOid;

				tallyhold_get_appendonly_aux_oid_list(relid, &segrelid, &blkdirrelid, &visimaprelid);
				block_with_indexes(map, segrelid, &blocker, segexceeded);
				block_with_indexes(map, blkdirrelid, &blocker, segexceeded);
				block_with_indexes(map, visimaprelid, &blocker, segexceeded);
			}
		}
		break;
	}
}

static void
add_uncommitted_relation(HTAB *map, Oid relid)
{
	TallyholdRelationCacheEntry *entry;

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	entry = hash_search(relation_cache, &relid, HASH_FIND, NULL);
	if (entry != NULL && entry->rnode.node.dbNode == MyDatabaseId)
	{
		for (int k = 0; k < NUM_SEARCH_KEYS; k++)
		{
			RejectMapEntry key;
			GlobalRejectMapEntry *match;
			RejectMapEntry blocker;
			bool		segexceeded;

			prepare_rejectmap_search_key(&key, k, entry->owneroid, entry->namespaceoid, entry->rnode.node.spcNode);
			match = hash_search(map, &key, HASH_FIND, NULL);
			if (match == NULL)
				continue;
			blocker = match->keyitem;
			segexceeded = match->segexceeded;
			block_file(map, entry->rnode.node, &blocker, segexceeded);
			for (uint32 i = 0; i < entry->auxrel_num; i++)
			{
				TallyholdRelationCacheEntry *aux = hash_search(relation_cache, &entry->auxrel_oid[i], HASH_FIND, NULL);

				if (aux != NULL)
					block_file(map, aux->rnode.node, &blocker, segexceeded);
			}
		}
	}
	LWLockRelease(tallyhold_locks.relation_cache_lock);
}

QV_FUNCTION_INFO_V1(refresh_rejectmap);
Datum
refresh_rejectmap(PG_FUNCTION_ARGS)
{
	ArrayType  *entries = PG_GETARG_ARRAYTYPE_P(0);
	ArrayType  *active = PG_GETARG_ARRAYTYPE_P(1);
	HTAB	   *map;
	HASH_SEQ_STATUS iter;
	GlobalRejectMapEntry *e;
	Datum	   *values;
	bool	   *nulls;
	int			n;
	int16		typlen;
	bool		typbyval;
	char		typalign;

	tallyhold_require_preload();
	if (!superuser())
		ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("must be superuser to update rejectmap")));
	if (QvIdentity.segindex == QV_COORDINATOR_CONTENT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("\"refresh_rejectmap()\" can only be executed on QE.")));
	if (ARR_NDIM(entries) > 1 || ARR_NDIM(active) > 1)
		ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR), errmsg("1-dimensional array needed")));

	map = local_rejectmap("local_rejectmap");

	get_typlenbyvalalign(ARR_ELEMTYPE(entries), &typlen, &typbyval, &typalign);
	deconstruct_array(entries, ARR_ELEMTYPE(entries), typlen, typbyval, typalign, &values, &nulls, &n);
	for (int i = 0; i < n; i++)
	{
		HeapTupleHeader row;
		HeapTupleData tuple;
		TupleDesc	desc;
		RejectMapEntry key;
		bool		isnull;
		GlobalRejectMapEntry *ge;
		bool		found;

		if (nulls[i])
			continue;
		row = DatumGetHeapTupleHeader(values[i]);
		desc = lookup_rowtype_tupdesc(HeapTupleHeaderGetTypeId(row), HeapTupleHeaderGetTypMod(row));
		tuple.t_len = HeapTupleHeaderGetDatumLength(row);
		ItemPointerSetInvalid(&tuple.t_self);
		tuple.t_tableOid = InvalidOid;
		tuple.t_data = row;
		memset(&key, 0, sizeof(key));
		key.targetoid = DatumGetObjectId(heap_getattr(&tuple, 1, desc, &isnull));
		key.databaseoid = DatumGetObjectId(heap_getattr(&tuple, 2, desc, &isnull));
		key.tablespaceoid = DatumGetObjectId(heap_getattr(&tuple, 3, desc, &isnull));
		key.targettype = DatumGetUInt32(heap_getattr(&tuple, 4, desc, &isnull));
		ge = hash_search(map, &key, HASH_ENTER, &found);
		ge->segexceeded = DatumGetBool(heap_getattr(&tuple, 5, desc, &isnull));
		ReleaseTupleDesc(desc);
	}

	get_typlenbyvalalign(ARR_ELEMTYPE(active), &typlen, &typbyval, &typalign);
	deconstruct_array(active, ARR_ELEMTYPE(active), typlen, typbyval, typalign, &values, &nulls, &n);
	AcceptInvalidationMessages();
	for (int i = 0; i < n; i++)
	{
		Oid			relid;
		HeapTuple	tuple;

		if (nulls[i] || !OidIsValid(relid = DatumGetObjectId(values[i])))
			continue;
		tuple = SearchSysCacheCopy1(RELOID, ObjectIdGetDatum(relid));
		if (HeapTupleIsValid(tuple))
		{
			add_committed_relation(map, relid, (Form_pg_class) GETSTRUCT(tuple));
			heap_freetuple(tuple);
		}
		else
			add_uncommitted_relation(map, relid);
	}

	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_EXCLUSIVE);
	hash_seq_init(&iter, disk_quota_reject_map);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		if (e->keyitem.databaseoid == MyDatabaseId || e->keyitem.relfilenode.dbNode == MyDatabaseId)
			hash_search(disk_quota_reject_map, &e->keyitem, HASH_REMOVE, NULL);
	}
	hash_seq_init(&iter, map);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		GlobalRejectMapEntry *shared;
		bool		found;

		if (OidIsValid(e->keyitem.targetoid))
			continue;
		shared = hash_search(disk_quota_reject_map, &e->keyitem, HASH_ENTER_NULL, &found);
		if (shared != NULL)
			memcpy(shared, e, sizeof(GlobalRejectMapEntry));
	}
	LWLockRelease(tallyhold_locks.reject_map_lock);
	hash_destroy(map);
	PG_RETURN_VOID();
}

/* ---- show_rejectmap ------------------------------------------------------ */

static const char *
quota_type_name(uint32 type)
{
	switch (type)
	{
		case NAMESPACE_QUOTA:
			return "NAMESPACE_QUOTA";
		case ROLE_QUOTA:
			return "ROLE_QUOTA";
		case NAMESPACE_TABLESPACE_QUOTA:
			return "NAMESPACE_TABLESPACE_QUOTA";
		case ROLE_TABLESPACE_QUOTA:
			return "ROLE_TABLESPACE_QUOTA";
		default:
			return "UNKNOWN";
	}
}

/* Readable by every role: it shows object ids and file nodes only. */
QV_FUNCTION_INFO_V1(show_rejectmap);
Datum
show_rejectmap(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HTAB	   *copy;
	HASH_SEQ_STATUS iter;
	GlobalRejectMapEntry *e;

	tallyhold_require_preload();
	InitMaterializedSRF(fcinfo, 0);
	copy = local_rejectmap("rejectmap_ctx rejectmap");
	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_SHARED);
	hash_seq_init(&iter, disk_quota_reject_map);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		GlobalRejectMapEntry *c = hash_search(copy, &e->keyitem, HASH_ENTER, NULL);

		memcpy(c, e, sizeof(*c));
	}
	LWLockRelease(tallyhold_locks.reject_map_lock);

	hash_seq_init(&iter, copy);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		Datum		values[9];
		bool		nulls[9] = {false};
		RejectMapEntry *target = OidIsValid(e->keyitem.relfilenode.relNode) ? &e->auxblockinfo : &e->keyitem;

		values[0] = CStringGetTextDatum(quota_type_name(target->targettype));
		values[1] = ObjectIdGetDatum(target->targetoid);
		values[2] = ObjectIdGetDatum(target->databaseoid);
		values[3] = ObjectIdGetDatum(target->tablespaceoid);
		values[4] = BoolGetDatum(e->segexceeded);
		values[5] = ObjectIdGetDatum(e->keyitem.relfilenode.dbNode);
		values[6] = ObjectIdGetDatum(e->keyitem.relfilenode.spcNode);
		values[7] = ObjectIdGetDatum(e->keyitem.relfilenode.relNode);
		values[8] = Int32GetDatum(QvIdentity.segindex);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	hash_destroy(copy);
	return (Datum) 0;
}
