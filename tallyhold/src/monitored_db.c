/*
 * monitored_db.c: the entry of each monitored database, its pause flag and
 * its epoch, on every instance; the status functions.
 *
 * The coordinator applies an action on every segment first (through
 * qv_dist_random, which runs the extension's fetch function in mode 2 to 5
 * there) and then on itself, so a failing segment leaves the coordinator's
 * entry unchanged.
 */
#include "postgres.h"

#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/latch.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"

#include "qvhost/identity.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

/* Indexed by the status number kept in an entry, so the order of the names must follow the DB_
   status constants: value 4 is shown as PAUSED. db_status maps a number at or above DB_STATUS_MAX
   to DB_STATUS_UNKNOWN before it indexes this array. */
static const char *const MonitorDBStatusToString[] = {
	"UNKNOWN", "INIT", "ERROR", "UNREADY", "PAUSED", "RUNNING"
};

/* Changes this instance's shared cache only; update_monitor_db_mpp covers the whole cluster. The
   exclusive lock is needed because entries may be added or removed, and it keeps the entry pointer
   valid until the release. */
void
update_monitor_db(Oid dbid, FetchTableStatType action)
{
	MonitorDBEntry entry;
	bool		found;

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_EXCLUSIVE);
	switch (action)
	{
		case ADD_DB_TO_MONITOR:
			/* HASH_ENTER_NULL returns NULL instead of raising an error when the shared table has
			   no room, so a full cache ends in a warning and no entry. */
			entry = hash_search(monitored_dbid_cache, &dbid, HASH_ENTER_NULL, &found);
			if (entry == NULL)
			{
				ereport(WARNING, (errmsg("can't alloc memory on dbid cache, there ary too many databases to monitor")));
				break;
			}
			/* Adding a database that is already present restarts it: epoch 0, not paused, DB_INIT. */
			pg_atomic_write_u32(&entry->epoch, 0);
			entry->paused = false;
			pg_atomic_write_u32(&entry->status, DB_INIT);
			/* The hash table fills in only the key of a new entry, so this flag must be cleared
			   then. An existing entry keeps its flag, and readiness already logged stays marked as
			   logged. */
			if (!found)
				entry->is_readiness_logged = false;
			/* Makes the answer remembered by tallyhold_db_is_monitored stale in every backend. It
			   is raised for a repeated add too, which costs just one extra lookup. */
			pg_atomic_fetch_add_u64(&tallyhold_generations->monitored, 1);
			break;
		case REMOVE_DB_FROM_BEING_MONITORED:
			hash_search(monitored_dbid_cache, &dbid, HASH_REMOVE, NULL);
			pg_atomic_fetch_add_u64(&tallyhold_generations->monitored, 1);
			break;
		/* Does nothing if the database has no entry. The generation counter stays as it is,
		   because the remembered answer covers presence in the cache and not the pause flag. */
		case PAUSE_DB_TO_MONITOR:
		case RESUME_DB_TO_MONITOR:
			entry = hash_search(monitored_dbid_cache, &dbid, HASH_FIND, NULL);
			if (entry != NULL)
				entry->paused = action == PAUSE_DB_TO_MONITOR;
			break;
		default:
			break;
	}
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
}

/* The caller must already be connected to SPI, as pause_or_resume is. An error in the query leaves
   this function before update_monitor_db runs, so the local entry changes last. */
void
update_monitor_db_mpp(Oid dbid, FetchTableStatType action, const char *schema)
{
	/* The action travels as its number and the database as a one-element array: for database 16384
	   the argument is '{16384}'::oid[]. */
	char	   *sql = psprintf("SELECT %s.tallyhold_fetch_table_stat(%d, '{%d}'::oid[]) FROM qv_dist_random('qv_id')",
							   schema, (int) action, (int) dbid);
	int			ret = SPI_execute(sql, true, 0);

	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] check tallyhold state SPI_execute failed: error code %d", ret)));
	pfree(sql);
	update_monitor_db(dbid, action);
}

/* A shared lock is enough, since the status is atomic and the set of entries does not change. The
   lock still matters: removal takes it exclusively, so the entry can't vanish between lookup and
   write. */
void
update_monitordb_status(Oid dbid, uint32 status)
{
	MonitorDBEntry entry;

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	entry = hash_search(monitored_dbid_cache, &dbid, HASH_FIND, NULL);
	if (entry != NULL)
		pg_atomic_write_u32(&entry->status, status);
	else
		ereport(WARNING, (errcode(ERRCODE_INTERNAL_ERROR),
						  errmsg("[tallyhold] database %u not found for updating monitor db", dbid)));
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
}

/* Puts back the current database's entry if it is gone and leaves an existing one untouched.
   Unlike the add action, it starts the entry as DB_RUNNING rather than DB_INIT, and the epoch
   counts from 0 again. */
void
refresh_monitored_dbid_cache(void)
{
	MonitorDBEntry entry;
	bool		found;
	Oid			dbid = MyDatabaseId;

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_EXCLUSIVE);
	entry = hash_search(monitored_dbid_cache, &dbid, HASH_ENTER_NULL, &found);
	if (entry == NULL)
		ereport(WARNING, (errmsg("can't alloc memory on dbid cache, there are too many databases to monitor")));
	else if (!found)
	{
		/* A new entry has just its key set, so every other field must be given a value here before
		   the lock is released. */
		pg_atomic_write_u32(&entry->epoch, 0);
		entry->paused = false;
		entry->is_readiness_logged = false;
		pg_atomic_write_u32(&entry->status, DB_RUNNING);
		pg_atomic_fetch_add_u64(&tallyhold_generations->monitored, 1);
		ereport(LOG, (errmsg("the entry in monitored_dbid_cache is lost due to mirror switching and is added back now, dbid: %d",
							 (int) dbid)));
	}
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
}

/*
 * Asked by the storage hooks for every file a statement writes: the last
 * answer is kept while no database entered or left the cache. A change
 * made while the answer is found raises the counter read before, so the
 * next call asks again.
 */
bool
tallyhold_db_is_monitored(Oid dbid)
{
	/* Kept per backend and for one database only: a call with another dbid replaces the answer.
	   memo_valid covers the first call, when nothing has been looked up yet. */
	static bool memo_valid = false;
	static Oid	memo_dbid = InvalidOid;
	static bool memo_found = false;
	static uint64 memo_generation = 0;
	uint64		generation = pg_atomic_read_u64(&tallyhold_generations->monitored);
	bool		found;

	if (memo_valid && memo_dbid == dbid && memo_generation == generation)
		return memo_found;
	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	hash_search(monitored_dbid_cache, &dbid, HASH_FIND, &found);
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
	memo_valid = true;
	memo_dbid = dbid;
	memo_found = found;
	memo_generation = generation;
	return found;
}

/*
 * Reads the flags of the current database's entry; false (and the flags
 * false) when there is none.
 */
static bool
current_entry_flags(bool *paused, bool *readiness_logged)
{
	MonitorDBEntry entry;
	Oid			dbid = MyDatabaseId;

	*paused = *readiness_logged = false;
	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	entry = hash_search(monitored_dbid_cache, &dbid, HASH_FIND, NULL);
	if (entry != NULL)
	{
		*paused = entry->paused;
		*readiness_logged = entry->is_readiness_logged;
	}
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
	/* Only compares the pointer with NULL. The entry itself must not be read after the lock is
	   released. */
	return entry != NULL;
}

/* A database without an entry counts as not paused, because current_entry_flags clears both flags
   before its lookup. */
bool
tallyhold_is_paused(void)
{
	bool		paused,
				logged;

	current_entry_flags(&paused, &logged);
	return paused;
}

bool
tallyhold_is_readiness_logged(void)
{
	bool		paused,
				logged;

	current_entry_flags(&paused, &logged);
	return logged;
}

void
tallyhold_set_readiness_logged(void)
{
	MonitorDBEntry entry;
	Oid			dbid = MyDatabaseId;

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	entry = hash_search(monitored_dbid_cache, &dbid, HASH_FIND, NULL);
	if (entry != NULL)
		entry->is_readiness_logged = true;
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
}

/* Returns false if the database has no entry, so the caller can tell that nothing was counted. The
   addition is atomic, which lets it run under the shared lock. */
bool
worker_increase_epoch(Oid dbid)
{
	MonitorDBEntry entry;

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	entry = hash_search(monitored_dbid_cache, &dbid, HASH_FIND, NULL);
	if (entry != NULL)
		pg_atomic_fetch_add_u32(&entry->epoch, 1);
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
	return entry != NULL;
}

/* Returns 0 both for a fresh entry and for a missing one; the warning is what tells them apart. */
uint32
worker_get_epoch(Oid dbid)
{
	MonitorDBEntry entry;
	uint32		epoch = 0;

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	entry = hash_search(monitored_dbid_cache, &dbid, HASH_FIND, NULL);
	if (entry != NULL)
		epoch = pg_atomic_read_u32(&entry->epoch);
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);
	/* Raised after the release because get_database_name reads the catalog, which should not
	   happen while a lightweight lock is held. */
	if (entry == NULL)
		ereport(WARNING, (errcode(ERRCODE_INTERNAL_ERROR),
						  errmsg("[tallyhold] database \"%s\" not found for getting epoch",
								 get_database_name(dbid))));
	return epoch;
}

QV_FUNCTION_INFO_V1(show_worker_epoch);
Datum
show_worker_epoch(PG_FUNCTION_ARGS)
{
	tallyhold_require_preload();
	PG_RETURN_INT64((int64) worker_get_epoch(MyDatabaseId));
}

/* Returns true once the epoch has moved by more than one step from its value at the start. There
   is no other normal return; a cancel request ends the wait through CHECK_FOR_INTERRUPTS. */
QV_FUNCTION_INFO_V1(wait_for_worker_new_epoch);
Datum
wait_for_worker_new_epoch(PG_FUNCTION_ARGS)
{
	TimestampTz start;
	uint32		current;

	tallyhold_require_preload();
	start = GetCurrentTimestamp();
	current = worker_get_epoch(MyDatabaseId);
	for (;;)
	{
		uint32		now_epoch;

		CHECK_FOR_INTERRUPTS();
		/* The setting is in seconds and the comparison in milliseconds. Running out of time does
		   not end the wait: it sends a notice and starts the clock again, so the notice repeats
		   once per period. */
		if (TimestampDifferenceExceeds(start, GetCurrentTimestamp(), tallyhold_worker_timeout * 1000))
		{
			ereport(NOTICE, (errmsg("[tallyhold] timeout when waiting for worker"),
							 errhint("please check if the bgworker is still alive.")));
			start = GetCurrentTimestamp();
		}
		/* Starting from 5, an epoch of 6 gives a difference of 1 and the loop goes on, while 7
		   gives 2 and ends it. A reset from 5 to 0 wraps to 4294967291 and ends it as well. */
		now_epoch = worker_get_epoch(MyDatabaseId);
		/* Unsigned difference: also true after a reset to 0 (re-added). */
		if ((uint32) (now_epoch - current) > 1)
			PG_RETURN_BOOL(true);
		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
						 tallyhold_naptime > 0 ? tallyhold_naptime : 1, PG_WAIT_EXTENSION);
		/* The epoch is read again after each reset, so a wakeup that arrives before the reset is
		   not lost. The timeout of at least 1 ms keeps a naptime of 0 from turning the loop into a
		   busy spin. */
		ResetLatch(MyLatch);
	}
}

/* Shared body of tallyhold_pause and tallyhold_resume. The parameter must be called fcinfo,
   because the PG_NARGS and PG_GETARG macros refer to it by that name. */
static void
pause_or_resume(FunctionCallInfo fcinfo, FetchTableStatType action, const char *verb)
{
	/* With one argument the caller names the database; otherwise the current one is meant. */
	Oid			dbid = PG_NARGS() == 1 ? PG_GETARG_OID(0) : MyDatabaseId;

	tallyhold_require_preload();
	if (!superuser())
		ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
						errmsg("must be superuser to %s tallyhold", verb)));
	/* Only the coordinator spreads the action. On a segment the call ends here without touching
	   the cache, as the coordinator's query reaches the segments' entries through the fetch
	   function. */
	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT)
		return;
	if (SPI_connect() != SPI_OK_CONNECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] unable to connect to execute SPI query")));
	update_monitor_db_mpp(dbid, action, "tallyhold");
	SPI_finish();
}

QV_FUNCTION_INFO_V1(tallyhold_pause);
Datum
tallyhold_pause(PG_FUNCTION_ARGS)
{
	pause_or_resume(fcinfo, PAUSE_DB_TO_MONITOR, "pause");
	PG_RETURN_VOID();
}

QV_FUNCTION_INFO_V1(tallyhold_resume);
Datum
tallyhold_resume(PG_FUNCTION_ARGS)
{
	pause_or_resume(fcinfo, RESUME_DB_TO_MONITOR, "resume");
	PG_RETURN_VOID();
}

/* Works in two passes: it copies the entries under the shared lock, then builds the rows from the
   copies after the release. The name lookups read the catalog and so stay outside the lock. */
QV_FUNCTION_INFO_V1(db_status);
Datum
db_status(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HASH_SEQ_STATUS iter;
	MonitorDBEntry entry;
	MonitorDBEntryStruct *copies;
	int			n = 0;
	int			capacity;

	tallyhold_require_preload();
	InitMaterializedSRF(fcinfo, 0);

	LWLockAcquire(tallyhold_locks.monitored_dbid_cache_lock, LW_SHARED);
	/* At least one slot is allocated, even for an empty cache. */
	capacity = Max(hash_get_num_entries(monitored_dbid_cache), 1);
	copies = palloc(sizeof(MonitorDBEntryStruct) * capacity);
	hash_seq_init(&iter, monitored_dbid_cache);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		if (n >= capacity)
		{
			/* A scan left before its end must be closed explicitly; one that runs until
			   hash_seq_search returns NULL closes itself. */
			hash_seq_term(&iter);
			break;
		}
		copies[n].dbid = entry->dbid;
		/* The copies are freshly allocated memory, so their atomics are initialised rather than
		   written. */
		pg_atomic_init_u32(&copies[n].status, pg_atomic_read_u32(&entry->status));
		pg_atomic_init_u32(&copies[n].epoch, pg_atomic_read_u32(&entry->epoch));
		copies[n].paused = entry->paused;
		n++;
	}
	LWLockRelease(tallyhold_locks.monitored_dbid_cache_lock);

	for (int i = 0; i < n; i++)
	{
		Datum		values[5];
		bool		nulls[5] = {false, false, false, false, false};
		uint32		status = pg_atomic_read_u32(&copies[i].status);
		/* NULL if the database no longer exists while its entry is still cached; the row is then
		   returned with a null name. */
		char	   *datname = get_database_name(copies[i].dbid);

		values[0] = ObjectIdGetDatum(copies[i].dbid);
		if (datname != NULL)
			values[1] = CStringGetTextDatum(datname);
		else
			nulls[1] = true;
		values[2] = CStringGetTextDatum(MonitorDBStatusToString[status < DB_STATUS_MAX ? status : DB_STATUS_UNKNOWN]);
		/* Widened to 64 bits so that an epoch above 2147483647 is still shown as a positive
		   number. */
		values[3] = Int64GetDatum((int64) pg_atomic_read_u32(&copies[i].epoch));
		values[4] = BoolGetDatum(copies[i].paused);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	pfree(copies);
	/* The rows are already in the tuplestore, so the return value carries nothing. */
	return (Datum) 0;
}

/* ---- tallyhold_status --------------------------------------------------- */

static const char *
tallyhold_status_check_soft_limit(void)
{
	bool		paused,
				logged;

	/* A database without an entry is reported as paused here, the same as one whose pause flag is
	   set. */
	if (!current_entry_flags(&paused, &logged))
		return "paused";
	return paused ? "paused" : "on";
}

/* The setting comes first: with hard limits switched off the answer is "off", whatever the pause
   flag says. */
static const char *
tallyhold_status_check_hard_limit(void)
{
	if (!tallyhold_hardlimit)
		return "off";
	return tallyhold_is_paused() ? "paused" : "on";
}

static const char *
tallyhold_status_binary_version(void)
{
	return TALLYHOLD_RELEASE;
}

static const char *
tallyhold_status_schema_version(void)
{
	/* Static so that the result outlives SPI_finish, which frees the memory holding the query
	   result. The next call overwrites it, so callers must copy the text, as tallyhold_status
	   does. It is cleared first, so a failed lookup yields an empty string. */
	static char version[64];
	int			ret;

	version[0] = '\0';
	SPI_connect();
	ret = SPI_execute("select extversion from pg_extension where extname = 'tallyhold'", true, 0);
	/* Exactly one row is expected; otherwise a warning is raised and SPI_finish is still reached. */
	if (ret != SPI_OK_SELECT || SPI_processed != 1)
		ereport(WARNING, (errmsg("[tallyhold] when reading installed version lines %ld code = %d",
								 (long) SPI_processed, ret)));
	else
	{
		bool		isnull;
		Datum		d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
		char	   *extversion = isnull ? "" : TextDatumGetCString(d);

		if (extversion[0] == '\0')
			ereport(WARNING, (errmsg("[tallyhold] 'extversion' is empty in pg_class.pg_extension. may catalog corrupted")));
		else
			strlcpy(version, extversion, 63);
	}
	SPI_finish();
	return version;
}

typedef struct FeatureStatus
{
	const char *name;
	const char *(*status) (void);
} FeatureStatus;

/* One output row per element, in this order. tallyhold_status takes its row count from the array,
   so a new element needs no other change there. */
static const FeatureStatus feature_status[] = {
	{"soft limits", tallyhold_status_check_soft_limit},
	{"hard limits", tallyhold_status_check_hard_limit},
	{"current binary version", tallyhold_status_binary_version},
	{"current schema version", tallyhold_status_schema_version},
};

/* Returns one row per call, with call_cntr as the index into feature_status. Each status callback
   runs when its own row is built, not all at the first call. */
QV_FUNCTION_INFO_V1(tallyhold_status);
Datum
tallyhold_status(PG_FUNCTION_ARGS)
{
	FuncCallContext *funcctx;

	if (SRF_IS_FIRSTCALL())
	{
		MemoryContext old;
		TupleDesc	tupdesc;

		tallyhold_require_preload();
		funcctx = SRF_FIRSTCALL_INIT();
		/* The row descriptor must survive from call to call, so it is created in the multi-call
		   context and not in the short-lived per-call one. */
		old = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
		if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] tallyhold_status must return a composite type")));
		/* Registers the record type, which HeapTupleGetDatum needs to return a formed tuple as a
		   composite value. */
		funcctx->tuple_desc = BlessTupleDesc(tupdesc);
		funcctx->max_calls = lengthof(feature_status);
		MemoryContextSwitchTo(old);
	}
	funcctx = SRF_PERCALL_SETUP();
	if (funcctx->call_cntr < funcctx->max_calls)
	{
		const FeatureStatus *f = &feature_status[funcctx->call_cntr];
		Datum		values[2];
		bool		nulls[2] = {false, false};

		values[0] = CStringGetTextDatum(f->name);
		values[1] = CStringGetTextDatum(f->status());
		SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc, values, nulls)));
	}
	SRF_RETURN_DONE(funcctx);
}
