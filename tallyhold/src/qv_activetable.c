/*
 * qv_activetable.c: which tables changed since the last round.
 *
 * Every instance records, through the storage hooks, the files of
 * monitored databases that are made, grow or are truncated, and forgets
 * unlinked ones. The coordinator's worker asks every segment, through
 * tallyhold_fetch_table_stat, for the tables behind the recorded files
 * (mode 0) and then for their sizes (mode 1). A file stays recorded while
 * another transaction holds a conflicting lock on its relation or its file
 * number is stale, so it is reported again in the next round.
 */
#include "postgres.h"

#include "access/xact.h"
#include "catalog/catalog.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/pg_extension.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"

#include "qvhost/dispatch.h"
#include "qvhost/identity.h"
#include "qvhost/role.h"
#include "qvhost/storage.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

static file_create_hook_type prev_file_create_hook = NULL;
static file_extend_hook_type prev_file_extend_hook = NULL;
static file_truncate_hook_type prev_file_truncate_hook = NULL;
static file_unlink_hook_type prev_file_unlink_hook = NULL;
static object_access_hook_type prev_object_access_hook = NULL;

/*
 * The files this process found or entered in active_tables_map since the
 * map last lost entries (the counter stood at reported_generation): a
 * statement reports each file it writes when it starts and again when it
 * finishes, and those reports need no lock while the file is still there.
 * Entries leave the map only after the counter was raised, so a report
 * that reads the old value comes before the removal.
 */
#define REPORTED_FILES_MAX 1024

static HTAB *reported_files = NULL;
static uint64 reported_generation = 0;

static bool
reported_since(const TallyholdActiveTableFileEntry *key)
{
	uint64		generation = pg_atomic_read_u64(&tallyhold_generations->active_tables);

	if (reported_files == NULL || generation != reported_generation ||
		hash_get_num_entries(reported_files) >= REPORTED_FILES_MAX)
	{
		HASHCTL		ctl;

		if (reported_files != NULL)
			hash_destroy(reported_files);
		memset(&ctl, 0, sizeof(ctl));
		ctl.keysize = sizeof(TallyholdActiveTableFileEntry);
		ctl.entrysize = sizeof(TallyholdActiveTableFileEntry);
		ctl.hcxt = TopMemoryContext;
		reported_files = tallyhold_hash_create("files reported active", 64, &ctl, HASH_ELEM | HASH_CONTEXT,
											   TALLYHOLD_TAG_HASH);
		reported_generation = generation;
		return false;
	}
	return hash_search(reported_files, key, HASH_FIND, NULL) != NULL;
}

static void
report_active_table_helper(const RelFileNodeBackend *rnode)
{
	TallyholdActiveTableFileEntry key;
	bool		found;

	if (QvIsMirror())
		return;
	if (!tallyhold_db_is_monitored(rnode->node.dbNode))
		return;

	memset(&key, 0, sizeof(key));
	key.dbid = rnode->node.dbNode;
	key.relfilenode = rnode->node.relNode;
	key.tablespaceoid = rnode->node.spcNode;
	if (reported_since(&key))
		return;

	/*
	 * A file that grows is mostly recorded already: look it up under the
	 * shared lock, so that writing backends do not queue behind each other,
	 * and take the lock exclusively only to enter a new file. What the
	 * look-up finds is as current as under the exclusive lock: the worker's
	 * fetch removes entries only under it, and a file it took away before
	 * the exclusive look-up below is simply entered again.
	 */
	LWLockAcquire(tallyhold_locks.active_table_lock, LW_SHARED);
	hash_search(active_tables_map, &key, HASH_FIND, &found);
	LWLockRelease(tallyhold_locks.active_table_lock);
	if (!found)
	{
		LWLockAcquire(tallyhold_locks.active_table_lock, LW_EXCLUSIVE);
		found = hash_search(active_tables_map, &key, HASH_ENTER_NULL, NULL) != NULL;
		LWLockRelease(tallyhold_locks.active_table_lock);
		if (!found)
		{
			ereport(WARNING, (errmsg("Share memory is not enough for active tables.")));
			return;
		}
	}
	hash_search(reported_files, &key, HASH_ENTER, NULL);
}

static void
active_table_hook_smgrcreate(RelFileNodeBackend rnode)
{
	if (prev_file_create_hook)
		prev_file_create_hook(rnode);
	report_active_table_helper(&rnode);
}

static void
active_table_hook_smgrextend(RelFileNodeBackend rnode)
{
	if (prev_file_extend_hook)
		prev_file_extend_hook(rnode);
	report_active_table_helper(&rnode);
	quota_check_common(InvalidOid, &rnode.node);
}

static void
active_table_hook_smgrtruncate(RelFileNodeBackend rnode)
{
	if (prev_file_truncate_hook)
		prev_file_truncate_hook(rnode);
	report_active_table_helper(&rnode);
}

static void
remove_from_active_table_map(const RelFileNodeBackend *rnode)
{
	TallyholdActiveTableFileEntry key;

	memset(&key, 0, sizeof(key));
	key.dbid = rnode->node.dbNode;
	key.relfilenode = rnode->node.relNode;
	key.tablespaceoid = rnode->node.spcNode;
	LWLockAcquire(tallyhold_locks.active_table_lock, LW_EXCLUSIVE);
	pg_atomic_fetch_add_u64(&tallyhold_generations->active_tables, 1);
	hash_search(active_tables_map, &key, HASH_REMOVE, NULL);
	LWLockRelease(tallyhold_locks.active_table_lock);
}

static void
active_table_hook_smgrunlink(RelFileNodeBackend rnode)
{
	if (prev_file_unlink_hook)
		prev_file_unlink_hook(rnode);
	remove_from_active_table_map(&rnode);
	remove_cache_entry(InvalidOid, rnode.node.relNode);
}

static void
report_relation_cache_helper(Oid relid)
{
	Relation	rel;
	char		relkind;

	if (QvIsMirror() || !tallyhold_db_is_monitored(MyDatabaseId))
		return;
	rel = tallyhold_relation_open(relid);
	if (rel == NULL)
		return;
	relkind = rel->rd_rel->relkind;
	RelationClose(rel);
	if (relkind == RELKIND_FOREIGN_TABLE || relkind == RELKIND_VIEW || relkind == RELKIND_COMPOSITE_TYPE)
		return;
	update_relation_cache(relid);
}

static void
report_altered_reloid(Oid relid)
{
	if (QvIsMirror() || QvIdentity.segindex == QV_COORDINATOR_CONTENT)
		return;
	LWLockAcquire(tallyhold_locks.altered_reloid_cache_lock, LW_EXCLUSIVE);
	hash_search(altered_reloid_cache, &relid, HASH_ENTER_NULL, NULL);
	LWLockRelease(tallyhold_locks.altered_reloid_cache_lock);
}

static void
object_access_hook_QuotaStmt(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (prev_object_access_hook)
		(*prev_object_access_hook) (access, classId, objectId, subId, arg);

	if (access == OAT_DROP && classId == ExtensionRelationId)
	{
		if (objectId == get_extension_oid("tallyhold", true))
		{
			invalidate_database_rejectmap(MyDatabaseId);
			tallyhold_stop_worker();
		}
		return;
	}
	if (subId != 0 || objectId < TALLYHOLD_FIRST_USER_OID || classId != RelationRelationId)
		return;
	if (access == OAT_POST_CREATE)
		report_relation_cache_helper(objectId);
	else if (access == OAT_POST_ALTER)
		report_altered_reloid(objectId);
}

void
init_active_table_hook(void)
{
	prev_file_create_hook = file_create_hook;
	file_create_hook = active_table_hook_smgrcreate;
	prev_file_extend_hook = file_extend_hook;
	file_extend_hook = active_table_hook_smgrextend;
	prev_file_truncate_hook = file_truncate_hook;
	file_truncate_hook = active_table_hook_smgrtruncate;
	prev_file_unlink_hook = file_unlink_hook;
	file_unlink_hook = active_table_hook_smgrunlink;
	prev_object_access_hook = object_access_hook;
	object_access_hook = object_access_hook_QuotaStmt;
}

/* ---- Segment side -------------------------------------------------------- */

/* Whether another transaction holds a lock on the relation that conflicts with reading it. */
static bool
is_relation_being_altered(Oid relid)
{
	LOCKTAG		tag;
	int			count = 0;

	SET_LOCKTAG_RELATION(tag, IsSharedRelation(relid) ? InvalidOid : MyDatabaseId, relid);
	(void) GetLockConflicts(&tag, AccessShareLock, &count);
	return count > 0;
}

/* Whether the relation's catalog row names another file than the recorded one. */
static bool
is_cached_relfilenode_stale(Oid relid, Oid relfilenode)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	bool		stale = false;

	if (HeapTupleIsValid(tuple))
	{
		stale = ((Form_pg_class) GETSTRUCT(tuple))->relfilenode != relfilenode;
		ReleaseSysCache(tuple);
	}
	return stale;
}

static HTAB *
local_map(const char *name, Size keysize, Size entrysize)
{
	HASHCTL		ctl;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = keysize;
	ctl.entrysize = entrysize;
	ctl.hcxt = CurrentMemoryContext;
	return tallyhold_hash_create(name, 1024, &ctl, HASH_ELEM | HASH_CONTEXT, TALLYHOLD_TAG_HASH);
}

static void
add_active_table(HTAB *result, Oid relid)
{
	TableEntryKey key;
	TallyholdActiveTableEntry *entry;
	bool		found;

	memset(&key, 0, sizeof(key));
	key.reloid = relid;
	key.segid = -1;
	entry = hash_search(result, &key, HASH_ENTER, &found);
	if (!found)
		entry->tablesize = 0;
}

static HTAB *
get_active_tables_oid(void)
{
	HTAB	   *files;
	HTAB	   *local_altered;
	HTAB	   *result;
	HASH_SEQ_STATUS iter;
	TallyholdActiveTableFileEntry *file;
	Oid		   *altered;

	refresh_monitored_dbid_cache();

	files = local_map("local active table map with relfilenode info", sizeof(TallyholdActiveTableFileEntry),
					  sizeof(TallyholdActiveTableFileEntry));
	local_altered = local_map("local_altered_reloid_cache", sizeof(Oid), sizeof(Oid));

	LWLockAcquire(tallyhold_locks.active_table_lock, LW_EXCLUSIVE);
	pg_atomic_fetch_add_u64(&tallyhold_generations->active_tables, 1);
	hash_seq_init(&iter, active_tables_map);
	while ((file = hash_seq_search(&iter)) != NULL)
	{
		if (file->dbid != MyDatabaseId)
			continue;
		hash_search(files, file, HASH_ENTER, NULL);
		hash_search(active_tables_map, file, HASH_REMOVE, NULL);
	}
	LWLockRelease(tallyhold_locks.active_table_lock);

	/* The result is keyed by table; its entries carry segment id -1. */
	result = local_map("local active table map with relfilenode info", sizeof(TableEntryKey),
					   sizeof(TallyholdActiveTableEntry));
	remove_committed_relation_from_cache();

	hash_seq_init(&iter, files);
	while ((file = hash_seq_search(&iter)) != NULL)
	{
		RelFileNode node = {file->tablespaceoid, file->dbid, file->relfilenode};
		Oid			relid = get_relid_by_relfilenode(node);
		bool		keep;

		if (!OidIsValid(relid))
			continue;
		if (relid < TALLYHOLD_FIRST_USER_OID)
			keep = false;
		else
		{
			add_active_table(result, get_primary_table_oid(relid, true));
			keep = is_relation_being_altered(relid) || is_cached_relfilenode_stale(relid, file->relfilenode);
		}
		if (!keep)
			hash_search(files, file, HASH_REMOVE, NULL);
	}

	LWLockAcquire(tallyhold_locks.active_table_lock, LW_EXCLUSIVE);
	hash_seq_init(&iter, files);
	while ((file = hash_seq_search(&iter)) != NULL)
	{
		if (hash_search(active_tables_map, file, HASH_ENTER_NULL, NULL) == NULL)
			ereport(WARNING, (errmsg("Share memory is not enough for active tables.")));
	}
	LWLockRelease(tallyhold_locks.active_table_lock);

	LWLockAcquire(tallyhold_locks.altered_reloid_cache_lock, LW_SHARED);
	hash_seq_init(&iter, altered_reloid_cache);
	while ((altered = hash_seq_search(&iter)) != NULL)
	{
		add_active_table(result, *altered);
		hash_search(local_altered, altered, HASH_ENTER, NULL);
	}
	LWLockRelease(tallyhold_locks.altered_reloid_cache_lock);

	hash_seq_init(&iter, local_altered);
	while ((altered = hash_seq_search(&iter)) != NULL)
	{
		if (!is_relation_being_altered(*altered))
			hash_search(local_altered, altered, HASH_REMOVE, NULL);
	}

	LWLockAcquire(tallyhold_locks.altered_reloid_cache_lock, LW_EXCLUSIVE);
	hash_seq_init(&iter, altered_reloid_cache);
	while ((altered = hash_seq_search(&iter)) != NULL)
	{
		if (hash_search(local_altered, altered, HASH_FIND, NULL) == NULL)
			hash_search(altered_reloid_cache, altered, HASH_REMOVE, NULL);
	}
	LWLockRelease(tallyhold_locks.altered_reloid_cache_lock);

	hash_destroy(files);
	hash_destroy(local_altered);
	return result;
}

static HTAB *
get_active_tables_stats(ArrayType *array)
{
	HTAB	   *result = local_map("local table map", sizeof(TableEntryKey), sizeof(TallyholdActiveTableEntry));
	Datum	   *elems;
	bool	   *nulls;
	int			n;

	deconstruct_array(array, OIDOID, sizeof(Oid), true, TYPALIGN_INT, &elems, &nulls, &n);
	for (int i = 0; i < n; i++)
	{
		TableEntryKey key;
		TallyholdActiveTableEntry *entry;
		bool		found;

		if (nulls[i])
			continue;
		memset(&key, 0, sizeof(key));
		key.reloid = DatumGetObjectId(elems[i]);
		key.segid = QvIdentity.segindex;
		entry = hash_search(result, &key, HASH_ENTER, &found);
		if (!found)
			entry->tablesize = calculate_table_size(key.reloid);
	}
	return result;
}

typedef struct TallyholdSetOFCache
{
	HTAB	   *result;
	HASH_SEQ_STATUS pos;
} TallyholdSetOFCache;

QV_FUNCTION_INFO_V1(tallyhold_fetch_table_stat);
Datum
tallyhold_fetch_table_stat(PG_FUNCTION_ARGS)
{
	FuncCallContext *funcctx;
	TallyholdSetOFCache *cache;
	TallyholdActiveTableEntry *entry;

	if (SRF_IS_FIRSTCALL())
	{
		int32		mode = PG_GETARG_INT32(0);
		ArrayType  *oids = PG_GETARG_ARRAYTYPE_P(1);
		MemoryContext old;
		TupleDesc	tupdesc;
		HTAB	   *result = NULL;
		int			ret;

		tallyhold_require_preload();
		if ((ret = SPI_connect()) != SPI_OK_CONNECT)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("unable to connect to execute internal query. return code: %d.", ret)));
		SPI_finish();

		funcctx = SRF_FIRSTCALL_INIT();
		old = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
		if (Qv_role == QV_ROLE_UTILITY || Qv_role == QV_ROLE_DISPATCH)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("This function must not be called on master or by user")));

		switch (mode)
		{
			case FETCH_ACTIVE_OID:
				result = get_active_tables_oid();
				break;
			case FETCH_ACTIVE_SIZE:
				result = get_active_tables_stats(oids);
				break;
			case ADD_DB_TO_MONITOR:
			case REMOVE_DB_FROM_BEING_MONITORED:
			case PAUSE_DB_TO_MONITOR:
			case RESUME_DB_TO_MONITOR:
				{
					Datum	   *elems;
					bool	   *nulls;
					int			n;

					deconstruct_array(oids, OIDOID, sizeof(Oid), true, TYPALIGN_INT, &elems, &nulls, &n);
					if (n > 0 && !nulls[0])
						update_monitor_db(DatumGetObjectId(elems[0]), (FetchTableStatType) mode);
					MemoryContextSwitchTo(old);
					SRF_RETURN_NEXT_NULL(funcctx);
				}
			default:
				ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
								errmsg("Unused mode number %d, transaction will be aborted", mode)));
		}

		funcctx->max_calls = hash_get_num_entries(result);
		if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] tallyhold_fetch_table_stat must return a composite type")));
		funcctx->tuple_desc = BlessTupleDesc(tupdesc);
		cache = palloc(sizeof(TallyholdSetOFCache));
		cache->result = result;
		hash_seq_init(&cache->pos, result);
		funcctx->user_fctx = cache;
		MemoryContextSwitchTo(old);
	}

	funcctx = SRF_PERCALL_SETUP();
	cache = (TallyholdSetOFCache *) funcctx->user_fctx;
	if (cache == NULL)
		SRF_RETURN_DONE(funcctx);
	if ((entry = hash_seq_search(&cache->pos)) != NULL)
	{
		Datum		values[3];
		bool		nulls[3] = {false, false, false};

		values[0] = ObjectIdGetDatum(entry->reloid);
		values[1] = Int64GetDatum((int64) entry->tablesize);
		values[2] = Int16GetDatum((int16) entry->segid);
		SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc, values, nulls)));
	}
	hash_destroy(cache->result);
	funcctx->user_fctx = NULL;
	SRF_RETURN_DONE(funcctx);
}

/* ---- Coordinator side ---------------------------------------------------- */

/* The sizes stored by the last rounds, by (table, segment id). */
HTAB *
load_table_size(void)
{
	HTAB	   *stats = local_map("local table size map", sizeof(TableEntryKey), sizeof(TallyholdActiveTableEntry));
	const char *sql = "select tableid, size, segid from tallyhold.table_size";
	SPIPlanPtr	plan = SPI_prepare(sql, 0, NULL);
	Portal		portal;

	if (plan == NULL)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] SPI_prepare(\"%s\") failed", sql)));
	portal = SPI_cursor_open(NULL, plan, NULL, NULL, true);
	if (portal == NULL)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] SPI_cursor_open(\"%s\") failed", sql)));
	for (;;)
	{
		TupleDesc	tupdesc;

		SPI_cursor_fetch(portal, true, 10000);
		if (SPI_tuptable == NULL)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] load_table_size SPI_cursor_fetch failed")));
		if (SPI_processed == 0)
			break;
		tupdesc = SPI_tuptable->tupdesc;
		if (tupdesc->natts != 3)
		{
			ereport(WARNING, (errmsg("[tallyhold] tupdesc->natts: %d", tupdesc->natts)));
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] table \"table_size\" is corrupted in database \"%s\", please recreate tallyhold extension",
								   get_database_name(MyDatabaseId))));
		}
		if (TupleDescAttr(tupdesc, 0)->atttypid != OIDOID || TupleDescAttr(tupdesc, 1)->atttypid != INT8OID ||
			TupleDescAttr(tupdesc, 2)->atttypid != INT2OID)
		{
			ereport(WARNING, (errmsg("[tallyhold] attrs: %d, %d, %d", TupleDescAttr(tupdesc, 0)->atttypid,
									 TupleDescAttr(tupdesc, 1)->atttypid, TupleDescAttr(tupdesc, 2)->atttypid)));
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] table \"table_size\" is corrupted in database \"%s\", please recreate tallyhold extension",
								   get_database_name(MyDatabaseId))));
		}
		for (uint64 i = 0; i < SPI_processed; i++)
		{
			HeapTuple	tup = SPI_tuptable->vals[i];
			bool		n1,
						n2,
						n3;
			Datum		relid = SPI_getbinval(tup, tupdesc, 1, &n1);
			Datum		size = SPI_getbinval(tup, tupdesc, 2, &n2);
			Datum		segid = SPI_getbinval(tup, tupdesc, 3, &n3);
			TableEntryKey key;
			TallyholdActiveTableEntry *entry;

			if (n1 || n2 || n3)
				continue;
			memset(&key, 0, sizeof(key));
			key.reloid = DatumGetObjectId(relid);
			key.segid = DatumGetInt16(segid);
			entry = hash_search(stats, &key, HASH_ENTER, NULL);
			entry->tablesize = (Size) DatumGetInt64(size);
		}
		SPI_freetuptable(SPI_tuptable);
	}
	SPI_cursor_close(portal);
	SPI_freeplan(plan);
	return stats;
}

static void
check_segment_results(QvPgResults *results)
{
	for (int i = 0; i < results->numResults; i++)
	{
		ExecStatusType status = PQresultStatus(results->pg_results[i]);

		if (status != PGRES_TUPLES_OK)
		{
			QvClearPgResults(results);
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] fetching active tables, encounter unexpected result from segment: %d",
								   (int) status)));
		}
	}
}

/* Names a table in the active list of a round (keyed by relation id). */
static void
add_to_active_list(HTAB *active, Oid relid)
{
	bool		found;
	TallyholdActiveTableEntry *entry = hash_search(active, &relid, HASH_ENTER, &found);

	if (!found)
	{
		entry->segid = -1;
		entry->tablesize = 0;
	}
}

static void
pull_active_list_from_seg(HTAB *active)
{
	QvPgResults results = {NULL, 0};

	CdbDispatchCommand("select * from tallyhold.tallyhold_fetch_table_stat(0, '{}'::oid[])", DF_NONE, &results);
	check_segment_results(&results);
	for (int i = 0; i < results.numResults; i++)
	{
		PGresult   *res = results.pg_results[i];

		for (int r = 0; r < PQntuples(res); r++)
			add_to_active_list(active, (Oid) strtoul(PQgetvalue(res, r, 0), NULL, 10));
	}
	QvClearPgResults(&results);
}

static char *
convert_map_to_string(HTAB *active)
{
	StringInfoData buf;
	HASH_SEQ_STATUS iter;
	TallyholdActiveTableEntry *entry;
	bool		first = true;

	initStringInfo(&buf);
	appendStringInfoChar(&buf, '{');
	hash_seq_init(&iter, active);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		appendStringInfo(&buf, first ? "%d" : ",%d", (int) entry->reloid);
		first = false;
	}
	appendStringInfoChar(&buf, '}');
	return buf.data;
}

/* Sets (or with accumulate adds to) the size of one (table, segment) entry. */
static void
set_table_size(HTAB *stats, Oid relid, int segid, Size size, bool accumulate)
{
	TableEntryKey key;
	TallyholdActiveTableEntry *entry;
	bool		found;

	memset(&key, 0, sizeof(key));
	key.reloid = relid;
	key.segid = segid;
	entry = hash_search(stats, &key, HASH_ENTER, &found);
	if (!found || !accumulate)
		entry->tablesize = size;
	else
		entry->tablesize += size;
}

static void
pull_active_table_size_from_seg(HTAB *stats, const char *oids)
{
	QvPgResults results = {NULL, 0};
	char	   *sql = psprintf("select * from tallyhold.tallyhold_fetch_table_stat(1, '%s'::oid[])", oids);

	CdbDispatchCommand(sql, DF_NONE, &results);
	pfree(sql);
	if (results.numResults < 1)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] there is no active segment, SEGCOUNT is %d", results.numResults)));
	check_segment_results(&results);
	for (int i = 0; i < results.numResults; i++)
	{
		PGresult   *res = results.pg_results[i];

		for (int r = 0; r < PQntuples(res); r++)
		{
			Oid			relid = (Oid) strtoul(PQgetvalue(res, r, 0), NULL, 10);
			Size		size = (Size) strtoll(PQgetvalue(res, r, 1), NULL, 10);

			if (PQnfields(res) == 3)
				set_table_size(stats, relid, atoi(PQgetvalue(res, r, 2)), size, false);
			set_table_size(stats, relid, -1, size, true);
		}
	}
	QvClearPgResults(&results);
}

/*
 * The coordinator's own changed files join the list: a table whose rows lie
 * on the coordinator alone (a temporary table of a coordinator session,
 * which no segment has) would otherwise never be measured there. Its total
 * (segment id -1) then holds the coordinator's size.
 */
static void
add_own_active_tables(HTAB *active)
{
	HTAB	   *own = get_active_tables_oid();
	HASH_SEQ_STATUS iter;
	TallyholdActiveTableEntry *entry;

	hash_seq_init(&iter, own);
	while ((entry = hash_seq_search(&iter)) != NULL)
		add_to_active_list(active, entry->reloid);
	hash_destroy(own);
}

/* Every table of the database, as the active list of a round. */
static void
list_all_tables(HTAB *active)
{
	List	   *oidlist = get_rel_oid_list();
	ListCell   *lc;

	foreach(lc, oidlist)
		add_to_active_list(active, lfirst_oid(lc));
	list_free(oidlist);
}

/*
 * The sizes of the tables that changed since the last round. The first
 * round of a database measures every table: the files that changed in the
 * last round before the server stopped (or failed) were recorded only in
 * shared memory, which the start emptied, so nothing tells which of the
 * stored sizes are still true.
 */
HTAB *
qv_fetch_active_tables(bool is_init, bool *segments_active)
{
	HTAB	   *stats = local_map("local active table map with relfilenode info", sizeof(TableEntryKey),
								  sizeof(TallyholdActiveTableEntry));
	HTAB	   *active = local_map("local active table map with relfilenode info", sizeof(Oid),
								   sizeof(TallyholdActiveTableEntry));
	char	   *oids;

	*segments_active = false;
	if (is_init)
		list_all_tables(active);
	else
	{
		pull_active_list_from_seg(active);
		*segments_active = hash_get_num_entries(active) > 0;
		add_own_active_tables(active);
	}
	oids = convert_map_to_string(active);
	ereport(DEBUG1, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("[tallyhold] active_old_list = %s", oids)));
	pull_active_table_size_from_seg(stats, oids);
	hash_destroy(active);
	pfree(oids);
	return stats;
}
