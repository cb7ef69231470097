/*
 * The storage hooks of qvhost/storage.h.
 *
 * PostgreSQL 15's storage manager calls no hooks, so qvhost fires them from
 * the places where a statement's effect on relation files is known:
 *
 *   create    the object-access hook after a relation is made, and the list
 *             of files the transaction would remove at abort (the files it
 *             made) after every utility statement and before commit, which
 *             catches the new files of TRUNCATE, VACUUM FULL, CLUSTER,
 *             REINDEX and rewrites;
 *   extend    at ExecutorStart and ExecutorFinish of INSERT, UPDATE and
 *             MERGE, before and after COPY FROM, for the written relations,
 *             their toast tables and indexes;
 *   truncate  after TRUNCATE of a relation that kept its file;
 *   unlink    the files pending removal, at commit (dropped files) or at
 *             (sub)transaction abort (made files).
 *
 * The server's pending-removal list holds permanent and unlogged files only;
 * temporary files are followed through the object-access hook (made and
 * dropped relations).
 */
#include "postgres.h"

#include "access/parallel.h"
#include "access/relation.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/storage.h"
#include "executor/executor.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "parser/parsetree.h"
#include "storage/bufmgr.h"
#include "storage/lmgr.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/relcache.h"

#include "qvhost/storage.h"
#include "qvhost_internal.h"

file_create_hook_type file_create_hook = NULL;
file_extend_hook_type file_extend_hook = NULL;
file_truncate_hook_type file_truncate_hook = NULL;
file_unlink_hook_type file_unlink_hook = NULL;

static bool trace_storage_hooks = false;

static object_access_hook_type prev_object_access = NULL;
static ExecutorStart_hook_type prev_executor_start = NULL;
static ExecutorFinish_hook_type prev_executor_finish = NULL;
static ProcessUtility_hook_type prev_process_utility = NULL;

typedef enum StorageHookKind
{
	STORAGE_CREATE,
	STORAGE_EXTEND,
	STORAGE_TRUNCATE,
	STORAGE_UNLINK
} StorageHookKind;

static const char *const kind_names[] = {"create", "extend", "truncate", "unlink"};

/* A file followed during the transaction, with the nest level that owns it. */
typedef struct TrackedFile
{
	RelFileNodeBackend node;
	int			nest;
} TrackedFile;

/*
 * Lists of TrackedFile in TopTransactionContext: the files the transaction
 * made that were reported already, and the temporary files it dropped.
 */
static List *made_files = NIL;
static List *dropped_temp_files = NIL;

static void
fire(StorageHookKind kind, RelFileNodeBackend node)
{
	if (trace_storage_hooks)
		ereport(LOG,
				(errhidestmt(true), errhidecontext(true),
				 errmsg_internal("qvhost: storage hook %s %u/%u/%u backend %d",
								 kind_names[kind], node.node.spcNode, node.node.dbNode,
								 node.node.relNode, node.backend)));
	switch (kind)
	{
		case STORAGE_CREATE:
			if (file_create_hook)
				file_create_hook(node);
			break;
		case STORAGE_EXTEND:
			if (file_extend_hook)
				file_extend_hook(node);
			break;
		case STORAGE_TRUNCATE:
			if (file_truncate_hook)
				file_truncate_hook(node);
			break;
		case STORAGE_UNLINK:
			if (file_unlink_hook)
				file_unlink_hook(node);
			break;
	}
}

static bool
same_node(RelFileNodeBackend a, RelFileNodeBackend b)
{
	return RelFileNodeEquals(a.node, b.node) && a.backend == b.backend;
}

static bool
tracked(List *files, RelFileNodeBackend node)
{
	ListCell   *lc;

	foreach(lc, files)
		if (same_node(((TrackedFile *) lfirst(lc))->node, node))
			return true;
	return false;
}

static List *
track(List *files, RelFileNodeBackend node)
{
	MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);
	TrackedFile *f = palloc(sizeof(TrackedFile));

	f->node = node;
	f->nest = GetCurrentTransactionNestLevel();
	files = lappend(files, f);
	MemoryContextSwitchTo(old);
	return files;
}

/* Fires create once per file the transaction made. */
static void
report_made(RelFileNodeBackend node)
{
	if (tracked(made_files, node))
		return;
	made_files = track(made_files, node);
	fire(STORAGE_CREATE, node);
}

static RelFileNodeBackend
permanent_node(RelFileNode node)
{
	RelFileNodeBackend b;

	b.node = node;
	b.backend = InvalidBackendId;
	return b;
}

/* Reports the files that the server would remove at abort and that are new. */
static void
report_pending_made_files(void)
{
	RelFileNode *nodes = NULL;
	int			n;

	if (!IsTransactionState())
		return;
	n = smgrGetPendingDeletes(false, &nodes);
	for (int i = 0; i < n; i++)
		report_made(permanent_node(nodes[i]));
	if (nodes)
		pfree(nodes);
}

static RelFileNodeBackend
rel_node(Relation rel)
{
	RelFileNodeBackend b;

	b.node = rel->rd_node;
	b.backend = rel->rd_backend;
	return b;
}

/* Fires extend for a written relation, its toast table and its indexes. */
static void
report_written(Oid relid)
{
	Relation	rel = RelationIdGetRelation(relid);
	List	   *indexes;
	ListCell   *lc;
	Oid			toast;

	if (rel == NULL)
		return;
	if (!RELKIND_HAS_STORAGE(rel->rd_rel->relkind))
	{
		RelationClose(rel);
		return;
	}
	fire(STORAGE_EXTEND, rel_node(rel));
	toast = rel->rd_rel->reltoastrelid;
	indexes = RelationGetIndexList(rel);
	RelationClose(rel);
	if (OidIsValid(toast))
		report_written(toast);
	foreach(lc, indexes)
	{
		Relation	idx = RelationIdGetRelation(lfirst_oid(lc));

		if (idx == NULL)
			continue;
		if (RELKIND_HAS_STORAGE(idx->rd_rel->relkind))
			fire(STORAGE_EXTEND, rel_node(idx));
		RelationClose(idx);
	}
}

static bool
writes_rows(QueryDesc *queryDesc, int eflags)
{
	CmdType		op = queryDesc->operation;

	if (IsParallelWorker() || (eflags & EXEC_FLAG_EXPLAIN_ONLY))
		return false;
	return op == CMD_INSERT || op == CMD_UPDATE || op == CMD_MERGE;
}

static void
storage_executor_start(QueryDesc *queryDesc, int eflags)
{
	ListCell   *lc;

	if (prev_executor_start)
		prev_executor_start(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);

	if (!writes_rows(queryDesc, eflags))
		return;
	foreach(lc, queryDesc->plannedstmt->resultRelations)
		report_written(exec_rt_fetch(lfirst_int(lc), queryDesc->estate)->relid);
}

static void
storage_executor_finish(QueryDesc *queryDesc)
{
	EState	   *estate = queryDesc->estate;
	List	   *done = NIL;
	ListCell   *lc;

	if (prev_executor_finish)
		prev_executor_finish(queryDesc);
	else
		standard_ExecutorFinish(queryDesc);

	if (!writes_rows(queryDesc, estate->es_top_eflags))
		return;
	/* The relations written, partitions that rows were routed to included. */
	foreach(lc, estate->es_opened_result_relations)
		done = list_append_unique_oid(done, RelationGetRelid(((ResultRelInfo *) lfirst(lc))->ri_RelationDesc));
	foreach(lc, estate->es_tuple_routing_result_relations)
		done = list_append_unique_oid(done, RelationGetRelid(((ResultRelInfo *) lfirst(lc))->ri_RelationDesc));
	foreach(lc, done)
		report_written(lfirst_oid(lc));
}

static void
storage_object_access(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (prev_object_access)
		prev_object_access(access, classId, objectId, subId, arg);
	if (classId != RelationRelationId || subId != 0 || IsParallelWorker())
		return;

	if (access == OAT_POST_CREATE)
	{
		Relation	rel = RelationIdGetRelation(objectId);

		if (rel == NULL)
			return;
		if (RELKIND_HAS_STORAGE(rel->rd_rel->relkind))
		{
			RelFileNodeBackend node = rel_node(rel);

			RelationClose(rel);
			report_made(node);
		}
		else
			RelationClose(rel);
	}
	else if (access == OAT_DROP)
	{
		Relation	rel = RelationIdGetRelation(objectId);

		if (rel == NULL)
			return;
		if (RELKIND_HAS_STORAGE(rel->rd_rel->relkind) && rel->rd_backend != InvalidBackendId)
			dropped_temp_files = track(dropped_temp_files, rel_node(rel));
		RelationClose(rel);
	}
}

/* The file node of each relation a TRUNCATE names (InvalidOid: not found). */
static List *
truncated_relations(TruncateStmt *stmt, List **nodes)
{
	List	   *relids = NIL;
	ListCell   *lc;

	*nodes = NIL;
	foreach(lc, stmt->relations)
	{
		Oid			relid = RangeVarGetRelid((RangeVar *) lfirst(lc), NoLock, true);
		Relation	rel = OidIsValid(relid) ? RelationIdGetRelation(relid) : NULL;
		RelFileNodeBackend *node;

		if (rel == NULL)
			continue;
		if (RELKIND_HAS_STORAGE(rel->rd_rel->relkind))
		{
			node = palloc(sizeof(RelFileNodeBackend));
			*node = rel_node(rel);
			relids = lappend_oid(relids, relid);
			*nodes = lappend(*nodes, node);
		}
		RelationClose(rel);
	}
	return relids;
}

/* A relation's file and length, to see whether VACUUM shortened it in place. */
typedef struct FileLength
{
	Oid			relid;
	RelFileNodeBackend node;
	BlockNumber blocks;
} FileLength;

static List *
vacuumed_lengths(VacuumStmt *stmt)
{
	List	   *out = NIL;
	ListCell   *lc;

	if (!stmt->is_vacuumcmd)
		return NIL;
	foreach(lc, stmt->rels)
	{
		RangeVar   *rv = ((VacuumRelation *) lfirst(lc))->relation;
		Oid			relid = rv ? RangeVarGetRelid(rv, NoLock, true) : InvalidOid;
		Relation	rel;
		FileLength *f;

		if (!OidIsValid(relid))
			continue;
		rel = relation_open(relid, AccessShareLock);
		if (RELKIND_HAS_STORAGE(rel->rd_rel->relkind))
		{
			f = palloc(sizeof(FileLength));
			f->relid = relid;
			f->node = rel_node(rel);
			f->blocks = RelationGetNumberOfBlocks(rel);
			/* Kept past VACUUM, which commits the current transaction. */
			out = lappend(out, f);
		}
		relation_close(rel, AccessShareLock);
	}
	return out;
}

static void
report_vacuum_truncation(List *lengths)
{
	ListCell   *lc;

	foreach(lc, lengths)
	{
		FileLength *f = lfirst(lc);
		Relation	rel = try_relation_open(f->relid, AccessShareLock);
		bool		shorter;

		if (rel == NULL)
			continue;
		shorter = same_node(rel_node(rel), f->node) && RelationGetNumberOfBlocks(rel) < f->blocks;
		relation_close(rel, AccessShareLock);
		if (shorter)
			fire(STORAGE_TRUNCATE, f->node);
	}
}

static Oid
copy_target(Node *stmt)
{
	CopyStmt   *copy;

	if (!IsA(stmt, CopyStmt))
		return InvalidOid;
	copy = (CopyStmt *) stmt;
	if (!copy->is_from || copy->relation == NULL)
		return InvalidOid;
	return RangeVarGetRelid(copy->relation, NoLock, true);
}

static void
storage_process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
						ProcessUtilityContext context, ParamListInfo params,
						QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;
	Oid			copy_rel = InvalidOid;
	List	   *trunc_rels = NIL;
	List	   *trunc_nodes = NIL;
	List	   *lengths = NIL;

	if (!IsParallelWorker() && IsTransactionState())
	{
		copy_rel = copy_target(stmt);
		if (IsA(stmt, TruncateStmt))
			trunc_rels = truncated_relations((TruncateStmt *) stmt, &trunc_nodes);
		else if (IsA(stmt, VacuumStmt))
		{
			/* VACUUM commits the current transaction: keep the list in a longer context. */
			MemoryContext old = MemoryContextSwitchTo(PortalContext ? PortalContext : TopMemoryContext);

			lengths = vacuumed_lengths((VacuumStmt *) stmt);
			MemoryContextSwitchTo(old);
		}
	}
	if (OidIsValid(copy_rel))
		report_written(copy_rel);

	if (prev_process_utility)
		prev_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);

	if (IsParallelWorker() || !IsTransactionState())
		return;
	report_vacuum_truncation(lengths);
	if (OidIsValid(copy_rel))
		report_written(copy_rel);
	/* Truncation: a relation either got a new file or was truncated in place. */
	for (int i = 0; i < list_length(trunc_rels); i++)
	{
		Relation	rel = RelationIdGetRelation(list_nth_oid(trunc_rels, i));
		RelFileNodeBackend before = *(RelFileNodeBackend *) list_nth(trunc_nodes, i);

		if (rel == NULL)
			continue;
		if (same_node(rel_node(rel), before))
		{
			RelationClose(rel);
			fire(STORAGE_TRUNCATE, before);
		}
		else
		{
			RelFileNodeBackend now = rel_node(rel);

			RelationClose(rel);
			report_made(now);
		}
	}
	report_pending_made_files();
}

/* Fires unlink for the files of `files` owned by nest level `nest` or deeper. */
static List *
unlink_tracked(List *files, int nest, bool temp_only)
{
	List	   *kept = NIL;
	ListCell   *lc;

	foreach(lc, files)
	{
		TrackedFile *f = lfirst(lc);

		if (f->nest >= nest)
		{
			if (!temp_only || f->node.backend != InvalidBackendId)
				fire(STORAGE_UNLINK, f->node);
		}
		else
			kept = lappend(kept, f);
	}
	return kept;
}

static void
unlink_pending(bool at_commit)
{
	RelFileNode *nodes = NULL;
	int			n = smgrGetPendingDeletes(at_commit, &nodes);

	for (int i = 0; i < n; i++)
		fire(STORAGE_UNLINK, permanent_node(nodes[i]));
	if (nodes)
		pfree(nodes);
}

static void
storage_xact_callback(XactEvent event, void *arg)
{
	if (IsParallelWorker())
		return;
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			report_pending_made_files();
			break;
		case XACT_EVENT_COMMIT:
			unlink_pending(true);
			(void) unlink_tracked(dropped_temp_files, 0, true);
			made_files = NIL;
			dropped_temp_files = NIL;
			break;
		case XACT_EVENT_ABORT:
			unlink_pending(false);
			(void) unlink_tracked(made_files, 0, true);
			made_files = NIL;
			dropped_temp_files = NIL;
			break;
		case XACT_EVENT_PREPARE:
			made_files = NIL;
			dropped_temp_files = NIL;
			break;
		default:
			break;
	}
}

static void
reparent(List *files, int nest)
{
	ListCell   *lc;

	foreach(lc, files)
	{
		TrackedFile *f = lfirst(lc);

		if (f->nest >= nest)
			f->nest = nest - 1;
	}
}

static void
storage_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
						 SubTransactionId parentSubid, void *arg)
{
	int			nest = GetCurrentTransactionNestLevel();

	if (IsParallelWorker())
		return;
	if (event == SUBXACT_EVENT_ABORT_SUB)
	{
		MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);

		/* The server removes the files this subtransaction made. */
		unlink_pending(false);
		made_files = unlink_tracked(made_files, nest, true);
		/* Drops of the subtransaction are undone: those files stay. */
		{
			List	   *kept = NIL;
			ListCell   *lc;

			foreach(lc, dropped_temp_files)
				if (((TrackedFile *) lfirst(lc))->nest < nest)
					kept = lappend(kept, lfirst(lc));
			dropped_temp_files = kept;
		}
		MemoryContextSwitchTo(old);
	}
	else if (event == SUBXACT_EVENT_COMMIT_SUB)
	{
		reparent(made_files, nest);
		reparent(dropped_temp_files, nest);
	}
}

void
qvhost_install_storage_hooks(void)
{
	DefineCustomBoolVariable("qvhost.trace_storage_hooks",
							 "Logs every storage hook call.",
							 NULL, &trace_storage_hooks, false,
							 PGC_SUSET, 0, NULL, NULL, NULL);

	prev_object_access = object_access_hook;
	object_access_hook = storage_object_access;
	prev_executor_start = ExecutorStart_hook;
	ExecutorStart_hook = storage_executor_start;
	prev_executor_finish = ExecutorFinish_hook;
	ExecutorFinish_hook = storage_executor_finish;
	prev_process_utility = ProcessUtility_hook;
	ProcessUtility_hook = storage_process_utility;
	RegisterXactCallback(storage_xact_callback, NULL);
	RegisterSubXactCallback(storage_subxact_callback, NULL);
}

PG_FUNCTION_INFO_V1(qvhost_fire_storage_hook);

/*
 * qvhost.fire_storage_hook(kind, spcnode, dbnode, relnode, backend, repeat):
 * calls one storage hook `repeat` times with the given file node, as the
 * server would when that file changes. Superusers only.
 */
Datum
qvhost_fire_storage_hook(PG_FUNCTION_ARGS)
{
	char	   *kind = text_to_cstring(PG_GETARG_TEXT_PP(0));
	RelFileNodeBackend node;
	int			repeat = PG_GETARG_INT32(5);
	int			k;

	if (!superuser())
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("must be superuser to fire storage hooks")));
	for (k = 0; k < lengthof(kind_names); k++)
		if (strcmp(kind, kind_names[k]) == 0)
			break;
	if (k == lengthof(kind_names))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("unknown storage hook \"%s\"", kind),
				 errhint("The hooks are create, extend, truncate and unlink.")));
	if (repeat < 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("repeat must not be negative")));
	node.node.spcNode = PG_GETARG_OID(1);
	node.node.dbNode = PG_GETARG_OID(2);
	node.node.relNode = PG_GETARG_OID(3);
	node.backend = PG_GETARG_INT32(4);
	for (int i = 0; i < repeat; i++)
	{
		CHECK_FOR_INTERRUPTS();
		fire((StorageHookKind) k, node);
	}
	PG_RETURN_VOID();
}
