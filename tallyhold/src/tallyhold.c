/*
 * tallyhold.c: library entry, settings and the launcher's registration.
 *
 * The library must be preloaded on every instance. A load that is not a
 * preload is accepted only while ALTER EXTENSION tallyhold UPDATE to this
 * release runs (the update script declares the functions of the library);
 * such a load defines nothing and installs no hook.
 */
#include "postgres.h"

#include <signal.h>

#include "access/xact.h"
#include "catalog/pg_database.h"
#include "commands/extension.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "nodes/plannodes.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "storage/procsignal.h"
#include "storage/shmem.h"
#include "tcop/pquery.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/formatting.h"
#include "utils/guc.h"
#include "utils/portal.h"
#include "utils/ps_status.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"

#include "qvhost/dispatch.h"
#include "qvhost/identity.h"
#include "qvhost/role.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

/* Runs disk quota monitoring in background processes: one launcher on the coordinator, and workers
   that refresh the quota model of one database each. The launcher walks an array of database slots
   in shared memory, takes a worker slot off a free list when a database is due, and starts a
   process that gives the slot back as it exits. Backends that create or drop the extension reach
   the launcher through one shared message and SIGUSR2. dblist_lock covers taking and releasing
   database slots, workerlist_lock the moves between the two worker lists, and
   extension_ddl_message_lock the message. */
QV_MODULE_MAGIC;

QV_PG_EXPORT void _PG_init(void);
QV_PG_EXPORT void _PG_fini(void);
QV_PG_EXPORT void disk_quota_launcher_main(Datum main_arg);
QV_PG_EXPORT void disk_quota_worker_main(Datum main_arg);

/* These initial values repeat the boot values passed in define_settings. Change both together, or
   the variable and the setting disagree about the default. */
int			tallyhold_naptime = 2;
int			tallyhold_max_active_tables = 307200;
int			tallyhold_worker_timeout = 60;
bool		tallyhold_hardlimit = false;
int			tallyhold_max_workers = 10;
int			tallyhold_max_table_segments = 10485760;
int			tallyhold_max_monitored_databases = 50;
int			tallyhold_max_quota_probes = 1048576;

#define REFUSAL_TEXT "[tallyhold] booting " TALLYHOLD_RELEASE ", but " TALLYHOLD_LIBRARY \
	" not in shared_preload_libraries. abort."

/*
 * Whether the statement that loads the library outside preloading is an
 * update of the extension to this release (see the file header).
 */
static bool
loading_for_update(void)
{
	/* Two tests decide: the parsed statement of the active portal, when it is available, and
	   otherwise a word search in the statement's text. Without a portal there is no statement to
	   judge, so the load is refused. */
	char	   *lowered;
	char	   *at;
	const char *const words[] = {"alter", "extension", "tallyhold", "update"};
	bool		accept = false;

	if (!IsNormalProcessingMode() || ActivePortal == NULL)
		return false;

	if (ActivePortal->stmts != NIL)
	{
		PlannedStmt *stmt = linitial_node(PlannedStmt, ActivePortal->stmts);

		if (stmt->utilityStmt != NULL && IsA(stmt->utilityStmt, AlterExtensionStmt))
			return true;
	}
	if (ActivePortal->sourceText == NULL)
		return false;

	/* The search runs on a lower-case copy, so the spelling of the keywords does not matter. Each
	   word is looked for from the match of the previous one onwards, so all four must appear in
	   this order. */
	lowered = asc_tolower(ActivePortal->sourceText, strlen(ActivePortal->sourceText));
	at = lowered;
	for (int i = 0; i < lengthof(words); i++)
	{
		at = strstr(at, words[i]);
		if (at == NULL)
			return false;
	}

	/* With a target version in the text, that version alone decides: the release string has to
	   follow "to". The catalog is asked only when the statement names no target. */
	at = strstr(at, "to");
	if (at != NULL)
		return strstr(at, TALLYHOLD_RELEASE) != NULL;

	/* An update to the default version: ask the catalog which that is. */
	SPI_connect();
	if (SPI_execute("select default_version from pg_available_extensions where name ='tallyhold'",
					true, 0) != SPI_OK_SELECT)
	{
		SPI_finish();
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] failed to select tallyhold default version during tallyhold update.")));
	}
	/* When no row comes back, accept stays false and the load is refused. */
	if (SPI_processed > 0)
	{
		bool		isnull;
		Datum		v = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

		/* The comparison has to happen before SPI_finish, because the fetched value lives in
		   memory that SPI_finish frees. */
		accept = !isnull && strcmp(TextDatumGetCString(v), TALLYHOLD_RELEASE) == 0;
	}
	SPI_finish();
	return accept;
}

static void
define_settings(void)
{
	/* Settings marked PGC_SIGHUP can change while the processes run, so the loops read
	   tallyhold_naptime afresh on each pass. Those marked PGC_POSTMASTER are fixed at server
	   start, which matters for the ones that size shared arrays: tallyhold_max_workers and
	   tallyhold_max_monitored_databases must not move once the memory is laid out. */
	DefineCustomIntVariable("tallyhold.naptime", "Duration between each check (in seconds).", NULL,
							&tallyhold_naptime, 2, 1, INT_MAX, PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("tallyhold.max_active_tables",
							"Max number of active tables monitored by disk-quota.", NULL,
							&tallyhold_max_active_tables, 307200, 1, INT_MAX, PGC_POSTMASTER, 0,
							NULL, NULL, NULL);
	DefineCustomIntVariable("tallyhold.worker_timeout", "Duration between each check (in seconds).",
							NULL, &tallyhold_worker_timeout, 60, 1, INT_MAX, PGC_SIGHUP, 0, NULL, NULL,
							NULL);
	DefineCustomBoolVariable("tallyhold.hard_limit", "Set this to 'on' to enable disk-quota hardlimit.",
							 NULL, &tallyhold_hardlimit, false, PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("tallyhold.max_workers",
							"Max number of backgroud workers to run tallyhold extension, should be less than max_worker_processes.",
							NULL, &tallyhold_max_workers, 10, 1, 20, PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("tallyhold.max_table_segments", "Max number of tables segments on the cluster.",
							NULL, &tallyhold_max_table_segments, 10485760, 131072, INT_MAX,
							PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("tallyhold.max_monitored_databases", "Max number of database on the cluster.",
							NULL, &tallyhold_max_monitored_databases, 50, 1, 1024, PGC_POSTMASTER, 0,
							NULL, NULL, NULL);
	DefineCustomIntVariable("tallyhold.max_quota_probes", "Max number of quotas on the cluster.", NULL,
							&tallyhold_max_quota_probes, 1048576, 131072, INT_MAX, PGC_POSTMASTER, 0,
							NULL, NULL, NULL);
}

static void
register_launcher(void)
{
	BackgroundWorker worker;

	memset(&worker, 0, sizeof(worker));
	snprintf(worker.bgw_name, BGW_MAXLEN, "[tallyhold] - launcher");
	/* Both flags are needed: the launcher reads the shared slots, and it runs SQL in its own
	   database, which requires shared memory access as well. */
	worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
	/* After an exit with a non-zero code, such as an uncaught error during start-up, the
	   postmaster starts the launcher again 60 seconds later. An exit with code 0 ends it until the
	   server restarts. */
	worker.bgw_restart_time = 60;
	snprintf(worker.bgw_library_name, BGW_MAXLEN, TALLYHOLD_LIBRARY);
	snprintf(worker.bgw_function_name, BGW_MAXLEN, "disk_quota_launcher_main");
	worker.bgw_main_arg = (Datum) 0;
	worker.bgw_notify_pid = 0;
	RegisterBackgroundWorker(&worker);
}

void
_PG_init(void)
{
	/* Shared memory and a static background worker can only be requested while the preload
	   libraries are being loaded, so a later load returns before any of the set-up below. */
	if (!process_shared_preload_libraries_in_progress)
	{
		if (!loading_for_update())
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(REFUSAL_TEXT)));
		ereport(LOG, (errmsg("[tallyhold] altering tallyhold version to " TALLYHOLD_RELEASE ".")));
		return;
	}

	ereport(INFO, (errmsg("booting " TALLYHOLD_LIBRARY ".0")));
	/* The settings come first, so that code computing sizes from them, such as
	   tallyhold_launcher_shmem_size, sees the configured values and not the built-in defaults. */
	define_settings();
	init_disk_quota_shmem();
	init_disk_quota_enforcement();
	init_active_table_hook();
	if (QvIdentity.segindex == QV_COORDINATOR_CONTENT)
		register_launcher();
}

void
_PG_fini(void)
{
}

/* ---- Launcher: shared data --------------------------------------------
 *
 * The launcher (one per cluster, on the coordinator, connected to the
 * database "tallyhold" as the bootstrap superuser) keeps the monitored
 * databases in slots and hands each a worker slot when it is due. Worker
 * slots are handed out from the head of the free list, which starts with
 * the highest id.
 */
typedef enum StartWorkerState
{
	/* Results of start_worker, which steer the launcher's loop. SUCCESS and INVALID_DB move it on
	   to the next database. NO_FREE_WORKER keeps it on the same one for as long as no slot is
	   free. UNKNOWN stands for a failed registration or start-up and is retried, up to three
	   failures in all. */
	SUCCESS = 0,
	INVALID_DB = 1,
	NO_FREE_WORKER = 2,
	UNKNOWN = 3
} StartWorkerState;

/* Set by init_launcher_shmem on the coordinator and null on the segments, so code that also runs
   on segments must check the segment index before it touches the slots. */
static TallyholdLauncherShmemStruct *TallyholdLauncherShmem = NULL;
/* The worker slot of this process. It stays null in the launcher and in backends, and
   disk_quota_worker_main fills it from its argument. */
static TallyholdWorkerEntry *MyWorkerInfo = NULL;

/* Launcher-only state. */
static BackgroundWorkerHandle **bgworker_handles = NULL;
/* Number of databases that hold a slot, kept by the launcher for the limit check and for the
   choice between lasting and rotating workers. It is private to the process, so init_database_list
   sets it anew whenever a launcher starts. */
static int	num_db = 0;

/* The handlers set these flags and the main loops consume them. got_sigterm is never cleared, so
   once it is set each loop that tests it runs out. */
static volatile sig_atomic_t got_sighup = false;
static volatile sig_atomic_t got_sigterm = false;
static volatile sig_atomic_t got_sigusr1 = false;
static volatile sig_atomic_t got_sigusr2 = false;

/* The worker slots begin right after the aligned header. The offset has to match the first term of
   tallyhold_launcher_shmem_size, or the arrays would run past the allocation. */
#define WORKER_SLOTS(shm) ((TallyholdWorkerEntry *) ((char *) (shm) + MAXALIGN(sizeof(TallyholdLauncherShmemStruct))))

Size
tallyhold_launcher_shmem_size(void)
{
	/* The block is laid out as header, worker slots, database slots. add_size and mul_size raise
	   an error on overflow, where plain arithmetic would wrap round to a block that is too small. */
	Size		size = MAXALIGN(sizeof(TallyholdLauncherShmemStruct));

	size = add_size(size, mul_size(tallyhold_max_workers, sizeof(TallyholdWorkerEntry)));
	size = add_size(size, mul_size(tallyhold_max_monitored_databases, sizeof(TallyholdDBEntry)));
	return size;
}

void
init_launcher_shmem(void)
{
	bool		found;

	/* The early return also skips the two entry counters below, so a segment gets none of them
	   from here. */
	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT)
		return;
	TallyholdLauncherShmem = ShmemInitStruct("Tallyhold launcher Data", tallyhold_launcher_shmem_size(), &found);
	/* Only the process that creates the block fills it. One that attaches to an existing block
	   must leave it alone, since the lists and slots may be in use. */
	if (!found)
	{
		TallyholdWorkerEntry *workers = WORKER_SLOTS(TallyholdLauncherShmem);

		memset(TallyholdLauncherShmem, 0, tallyhold_launcher_shmem_size());
		dlist_init(&TallyholdLauncherShmem->freeWorkers);
		dlist_init(&TallyholdLauncherShmem->runningWorkers);
		for (int i = 0; i < tallyhold_max_workers; i++)
		{
			/* The id is also the index into the launcher's bgworker_handles, so it must stay equal
			   to the position in the array. */
			workers[i].id = i;
			dlist_push_head(&TallyholdLauncherShmem->freeWorkers, &workers[i].node);
		}
		/* The database slots start where the worker slots end, and dbArrayTail points one past the
		   last of them. The loops over the array therefore stop before dbArrayTail and never read
		   it. */
		TallyholdLauncherShmem->dbArray = (TallyholdDBEntry *) (workers + tallyhold_max_workers);
		TallyholdLauncherShmem->dbArrayTail = TallyholdLauncherShmem->dbArray + tallyhold_max_monitored_databases;
		for (int i = 0; i < tallyhold_max_monitored_databases; i++)
		{
			TallyholdLauncherShmem->dbArray[i].id = i;
			/* A workerId of -1 means that no worker serves the database. Zero cannot serve as that
			   mark, because 0 is a real worker id, so the memset above is not enough. */
			TallyholdLauncherShmem->dbArray[i].workerId = -1;
		}
	}
	tallyhold_table_size_entry_num = ShmemInitStruct("tallyhold TableSizeEntry counter",
													 sizeof(pg_atomic_uint32), &found);
	if (!found)
		pg_atomic_init_u32(tallyhold_table_size_entry_num, 0);
	tallyhold_quota_info_entry_num = ShmemInitStruct("tallyhold QuotaInfoEntry counter",
													 sizeof(pg_atomic_uint32), &found);
	if (!found)
		pg_atomic_init_u32(tallyhold_quota_info_entry_num, 0);
}

/* ---- Signals ------------------------------------------------------------ */

/* What every handler does: set its flag and wake the process. */
static void
raise_flag(volatile sig_atomic_t *flag)
{
	/* The handler may interrupt code that is about to read errno, and SetLatch can change it, so
	   the value is saved and put back. */
	int			save_errno = errno;

	*flag = true;
	/* The flag is set before the latch, so a loop woken by the latch is sure to find it. Without a
	   MyProc, before the process is set up or late in its exit, the latch is left alone. */
	if (MyProc)
		SetLatch(MyLatch);
	errno = save_errno;
}

static void
disk_quota_sighup(SIGNAL_ARGS)
{
	/* The configuration is not read in the handler, where that would not be signal-safe. The main
	   loops call ProcessConfigFile when they next see the flag. */
	raise_flag(&got_sighup);
}

static void
disk_quota_sigterm(SIGNAL_ARGS)
{
	/* This replaces the usual termination handler, so CHECK_FOR_INTERRUPTS does not end the
	   process on SIGTERM. Each loop has to test got_sigterm itself. */
	raise_flag(&got_sigterm);
}

/*
 * SIGUSR1 also carries the server's own process signals (barriers, cache
 * catch-up, worker state notices): they are passed on, or DROP DATABASE
 * would wait for these processes forever.
 */
static void
disk_quota_sigusr1(SIGNAL_ARGS)
{
	raise_flag(&got_sigusr1);
	procsignal_sigusr1_handler(postgres_signal_arg);
}

static void
disk_quota_sigusr2(SIGNAL_ARGS)
{
	raise_flag(&got_sigusr2);
}

/* Waits on the latch; false on postmaster death. */
static bool
nap(long ms)
{
	/* The wait ends early when any signal handler sets the latch, so callers cannot assume that
	   the whole time has passed and must work out again what is due. The latch is reset before the
	   caller looks at its flags, so a signal arriving after the reset makes the next wait return
	   at once. */
	int			rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, ms, WAIT_EVENT_PG_SLEEP);

	ResetLatch(MyLatch);
	return !(rc & WL_POSTMASTER_DEATH);
}

/* ---- Database and worker slots ------------------------------------------ */

/* The slot of a monitored database, taken when it has none; null when full. */
static TallyholdDBEntry *
add_db_entry(Oid dbid)
{
	TallyholdDBEntry *result = NULL;
	TallyholdDBEntry *e;

	/* The lock is exclusive over both passes, the search for the database and the search for a
	   free slot, so one database cannot end up with two slots. */
	LWLockAcquire(tallyhold_locks.dblist_lock, LW_EXCLUSIVE);
	for (e = TallyholdLauncherShmem->dbArray; e < TallyholdLauncherShmem->dbArrayTail; e++)
	{
		if (e->in_use && e->dbid == dbid)
		{
			result = e;
			break;
		}
	}
	if (result == NULL)
	{
		for (e = TallyholdLauncherShmem->dbArray; e < TallyholdLauncherShmem->dbArrayTail; e++)
		{
			if (!e->in_use)
			{
				e->dbid = dbid;
				e->in_use = true;
				/* The current time makes a new database due at once, without waiting a first
				   naptime. */
				e->next_run_time = GetCurrentTimestamp();
				result = e;
				ereport(DEBUG1, (errmsg("[tallyhold] add db entry: id: %d, %u", e->id, dbid)));
				break;
			}
		}
	}
	LWLockRelease(tallyhold_locks.dblist_lock);
	/* The warning is raised after the lock is released, which keeps logging out of the locked
	   section. */
	if (result == NULL)
		ereport(WARNING, (errmsg("[tallyhold launcher] tallyhold monitored database limit is reached, database(oid:%u) will not enable tallyhold",
								 dbid)));
	return result;
}

/* Whether a database holds a slot (and so counts among the monitored ones). */
static bool
has_db_entry(Oid dbid)
{
	bool		found = false;

	LWLockAcquire(tallyhold_locks.dblist_lock, LW_SHARED);
	/* The loop condition tests found before the next slot is read, so a match ends the search and
	   is not overwritten by a later slot. */
	for (TallyholdDBEntry *e = TallyholdLauncherShmem->dbArray; e < TallyholdLauncherShmem->dbArrayTail && !found; e++)
		found = e->in_use && e->dbid == dbid;
	LWLockRelease(tallyhold_locks.dblist_lock);
	return found;
}

/* Frees a database's slot: its worker is told to stop and its model emptied. */
static void
release_db_entry(Oid dbid)
{
	LWLockAcquire(tallyhold_locks.dblist_lock, LW_EXCLUSIVE);
	for (TallyholdDBEntry *e = TallyholdLauncherShmem->dbArray; e < TallyholdLauncherShmem->dbArrayTail; e++)
	{
		if (!e->in_use || e->dbid != dbid)
			continue;
		/* The handle can be null when this launcher has started no process for that worker id, and
		   then there is nothing to terminate. */
		if (e->workerId != -1 && bgworker_handles[e->workerId] != NULL)
			TerminateBackgroundWorker(bgworker_handles[e->workerId]);
		/* The worker is only told to stop and may still be running when the slot is cleared. Its
		   later call of FreeWorker compares in_use and workerId, so it will not write to a slot
		   that has been released or handed to another database. */
		vacuum_disk_quota_model(e->id);
		e->dbid = InvalidOid;
		e->workerId = -1;
		/* Clearing inited makes the next user of the slot go through the readiness check and a
		   first-time refresh again. */
		e->inited = false;
		e->in_use = false;
		break;
	}
	LWLockRelease(tallyhold_locks.dblist_lock);
}

static TallyholdWorkerEntry *
next_worker(void)
{
	TallyholdWorkerEntry *w;

	/* Moving the entry from the free to the running list is one step under the lock, so a slot is
	   on one of the two lists whenever the lock is free. */
	LWLockAcquire(tallyhold_locks.workerlist_lock, LW_EXCLUSIVE);
	if (dlist_is_empty(&TallyholdLauncherShmem->freeWorkers))
	{
		LWLockRelease(tallyhold_locks.workerlist_lock);
		ereport(DEBUG1, (errmsg("[tallyhold] no free workers")));
		return NULL;
	}
	w = dlist_container(TallyholdWorkerEntry, node, dlist_pop_head_node(&TallyholdLauncherShmem->freeWorkers));
	/* The old link is cleared here, so FreeWorker skips the database part if the start fails
	   before a new one is set. */
	w->dbEntry = NULL;
	dlist_push_head(&TallyholdLauncherShmem->runningWorkers, &w->node);
	LWLockRelease(tallyhold_locks.workerlist_lock);
	ereport(DEBUG1, (errmsg("[tallyhold] gets a worker %d", w->id)));
	return w;
}

/* Gives a worker slot back; its database becomes due a naptime later. */
static void
FreeWorker(TallyholdWorkerEntry *worker)
{
	/* Called by the worker as it exits and by the launcher when a start fails. The two locks are
	   taken one after the other and never nested, which rules out a deadlock between them. */
	LWLockAcquire(tallyhold_locks.dblist_lock, LW_EXCLUSIVE);
	/* The database slot is touched only if it is still in use and still names this worker.
	   Otherwise it was released in the meantime, and another worker may be serving it. */
	if (worker->dbEntry != NULL && worker->dbEntry->in_use && worker->dbEntry->workerId == worker->id)
	{
		worker->dbEntry->workerId = -1;
		/* The wait counts from now, not from the previous due time. With a naptime of 2, a worker
		   that ends at 10:00:07 makes its database due at 10:00:09. */
		worker->dbEntry->next_run_time = TimestampTzPlusMilliseconds(GetCurrentTimestamp(),
																	 (int64) tallyhold_naptime * 1000);
	}
	LWLockRelease(tallyhold_locks.dblist_lock);

	LWLockAcquire(tallyhold_locks.workerlist_lock, LW_EXCLUSIVE);
	dlist_delete(&worker->node);
	worker->dbEntry = NULL;
	dlist_push_head(&TallyholdLauncherShmem->freeWorkers, &worker->node);
	LWLockRelease(tallyhold_locks.workerlist_lock);
	ereport(DEBUG1, (errmsg("[tallyhold] free worker %d", worker->id)));
}

/* A database's name in long-lived memory; null when it has none. */
static char *
get_db_name(Oid dbid)
{
	char	   *name = NULL;

	if (!OidIsValid(dbid))
	{
		ereport(WARNING, (errmsg("database oid  is invalid")));
		return NULL;
	}
	/* The name lookup reads the catalog and so needs a transaction. The copy is made before the
	   commit, which frees the memory the lookup returned. The caller frees the copy. */
	StartTransactionCommand();
	{
		char	   *found = get_database_name(dbid);

		if (found != NULL)
			name = MemoryContextStrdup(TopMemoryContext, found);
	}
	CommitTransactionCommand();
	return name;
}

static StartWorkerState
start_worker(TallyholdDBEntry *dbEntry)
{
	BackgroundWorker worker;
	TallyholdWorkerEntry *slot;
	StartWorkerState result = UNKNOWN;
	char	   *dbname;
	pid_t		pid;
	BgwHandleStatus status;
	MemoryContext old;

	/* Takes a worker slot, ties it to the database in both directions, registers the process and
	   waits until it has started. Each failure after this point goes through the label at the end,
	   which returns the slot. On success the slot belongs to the new process. */
	slot = next_worker();
	if (slot == NULL)
		return NO_FREE_WORKER;

	/* A worker returns its slot from an exit callback, so the slot can be free while its old
	   process is still shutting down. Waiting here keeps two processes from sharing one slot, and
	   the old handle is freed before it is replaced. */
	if (bgworker_handles[slot->id] != NULL)
	{
		WaitForBackgroundWorkerShutdown(bgworker_handles[slot->id]);
		pfree(bgworker_handles[slot->id]);
		bgworker_handles[slot->id] = NULL;
	}

	LWLockAcquire(tallyhold_locks.dblist_lock, LW_EXCLUSIVE);
	/* The link is written before the process is registered, because the worker reads slot->dbEntry
	   as its first step. */
	dbEntry->workerId = slot->id;
	LWLockRelease(tallyhold_locks.dblist_lock);
	slot->dbEntry = dbEntry;

	memset(&worker, 0, sizeof(worker));
	worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
	/* The postmaster must not restart a worker by itself: its slot has gone back to the free list
	   by then and may serve another database. */
	worker.bgw_restart_time = BGW_NEVER_RESTART;
	snprintf(worker.bgw_library_name, BGW_MAXLEN, TALLYHOLD_LIBRARY);
	snprintf(worker.bgw_function_name, BGW_MAXLEN, "disk_quota_worker_main");

	dbname = get_db_name(dbEntry->dbid);
	if (dbname == NULL)
	{
		result = INVALID_DB;
		goto failed;
	}
	/* The worker needs the name to connect and cannot look it up in the catalog before that, so
	   the name travels in the shared slot. */
	namestrcpy(&slot->dbname, dbname);
	pfree(dbname);
	snprintf(worker.bgw_name, BGW_MAXLEN, "tallyhold bgworker %d", (int) dbEntry->dbid);
	snprintf(worker.bgw_type, BGW_MAXLEN, "tallyhold bgworker");
	/* The argument is a pointer into shared memory, which the new process maps at the same
	   address. A pointer to the launcher's own memory would not do. */
	worker.bgw_main_arg = PointerGetDatum(slot);
	/* The postmaster sends SIGUSR1 to this pid when the worker starts or stops.
	   WaitForBackgroundWorkerStartup below relies on that notice to wake up. */
	worker.bgw_notify_pid = MyProcPid;

	/* The handle is allocated in the current memory context and is needed until the slot is used
	   again, so it must not come from a shorter-lived one. */
	old = MemoryContextSwitchTo(TopMemoryContext);
	if (!RegisterDynamicBackgroundWorker(&worker, &bgworker_handles[slot->id]))
	{
		MemoryContextSwitchTo(old);
		bgworker_handles[slot->id] = NULL;
		ereport(WARNING, (errmsg("Create bgworker failed")));
		goto failed;
	}
	MemoryContextSwitchTo(old);

	status = WaitForBackgroundWorkerStartup(bgworker_handles[slot->id], &pid);
	if (status == BGWH_STOPPED)
	{
		ereport(WARNING, (errcode(ERRCODE_INSUFFICIENT_RESOURCES),
						  errmsg("could not start background process"),
						  errhint("More details may be available in the server log.")));
		goto failed;
	}
	if (status == BGWH_POSTMASTER_DIED)
	{
		ereport(WARNING, (errcode(ERRCODE_INSUFFICIENT_RESOURCES),
						  errmsg("cannot start background processes without postmaster"),
						  errhint("Kill all remaining database processes and restart the database.")));
		goto failed;
	}
	return SUCCESS;

failed:
	ereport(DEBUG1, (errmsg("[tallyhold] tallyhold, starts tallyhold failed")));
	/* FreeWorker also moves the database's due time a naptime ahead, so a failing start is not
	   tried again at once. */
	FreeWorker(slot);
	return result;
}

/* ---- Launcher: start-up ------------------------------------------------- */

#define LAUNCHER_BOOTSTRAP_SQL \
	"create schema if not exists tallyhold_namespace;" \
	"create table if not exists tallyhold_namespace.database_list(dbid oid not null unique);" \
	"DROP SCHEMA IF EXISTS tallyhold_utility CASCADE;" \
	"CREATE SCHEMA tallyhold_utility;" \
	"CREATE TYPE tallyhold_utility.tallyhold_active_table_type AS (TABLE_OID oid, TABLE_SIZE int8, QV_SEGMENT_ID smallint);" \
	"CREATE FUNCTION tallyhold_utility.tallyhold_fetch_table_stat(int4, oid[]) RETURNS setof tallyhold_utility.tallyhold_active_table_type AS '$libdir/" TALLYHOLD_LIBRARY ".so', 'tallyhold_fetch_table_stat' LANGUAGE C VOLATILE;"

/*
 * Creates the launcher's SQL objects in one transaction; a failure is
 * logged and start-up goes on.
 */
static void
create_launcher_objects(void)
{
	MemoryContext oldcxt = CurrentMemoryContext;

	StartTransactionCommand();
	PG_TRY();
	{
		int			ret = SPI_connect();

		if (ret != SPI_OK_CONNECT)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold launcher] unable to connect to execute internal query. return code: %d.",
								   ret)));
		PushActiveSnapshot(GetTransactionSnapshot());
		/* The utility schema is dropped and built again at each start, so its function refers to
		   the library now loaded. The list table is created only if absent, because it holds the
		   record of monitored databases. For a string of several statements SPI_execute returns
		   the code of the last, here CREATE FUNCTION, hence the test for SPI_OK_UTILITY. */
		ret = SPI_execute(LAUNCHER_BOOTSTRAP_SQL, false, 0);
		if (ret != SPI_OK_UTILITY)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold launcher] SPI_execute error, sql: \"%s\", reason: %m, ret_code: %d.",
								   LAUNCHER_BOOTSTRAP_SQL, ret)));
		tallyhold_finish_internal_transaction();
	}
	PG_CATCH();
	{
		tallyhold_log_and_abort(oldcxt);
	}
	PG_END_TRY();
}

/* Deletes a database's row of database_list (the caller is connected to SPI). */
static void
del_dbid_from_database_list(Oid dbid)
{
	Oid			types[1] = {OIDOID};
	Datum		values[1] = {ObjectIdGetDatum(dbid)};
	int			ret;

	/* Deleting no row still returns SPI_OK_DELETE, so taking out a database that is not in the
	   table is no error. */
	ret = SPI_execute_with_args("delete from tallyhold_namespace.database_list where dbid = $1", 1, types, values,
								NULL, false, 0);
	if (ret != SPI_OK_DELETE)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold launcher] del_dbid_from_database_list: reason: %m, ret_code: %d.", ret)));
}

/* Reads database_list into the slots; any failure ends the launcher. */
static void
init_database_list(void)
{
	int			ret;
	int			count = 0;
	TupleDesc	tupdesc;
	SPITupleTable *rows;
	uint64		nrows;
	List	   *gone = NIL;
	ListCell   *lc;

	StartTransactionCommand();
	ret = SPI_connect();
	if (ret != SPI_OK_CONNECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold launcher] SPI connect error, reason: %m, return code: %d.", ret)));
	PushActiveSnapshot(GetTransactionSnapshot());
	ret = SPI_execute("select dbid from tallyhold_namespace.database_list;", true, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold launcher] 'select tallyhold_namespace.database_list', reason: %m, return code: %d.",
							   ret)));
	/* The result is kept in local variables because later SPI calls overwrite SPI_tuptable and
	   SPI_processed. */
	rows = SPI_tuptable;
	nrows = SPI_processed;
	tupdesc = rows->tupdesc;
	/* The column is read below as an oid without conversion, so a table of another shape has to be
	   refused first. */
	if (tupdesc->natts != 1 || TupleDescAttr(tupdesc, 0)->atttypid != OIDOID)
	{
		ereport(LOG, (errmsg("[tallyhold launcher], natts/atttypid: %d.",
							 tupdesc->natts != 1 ? tupdesc->natts : (int) TupleDescAttr(tupdesc, 0)->atttypid)));
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold launcher] table database_list corrupt, launcher will exit. natts: ")));
	}
	for (uint64 i = 0; i < nrows; i++)
	{
		bool		isnull;
		Oid			dbid = DatumGetObjectId(SPI_getbinval(rows->vals[i], tupdesc, 1, &isnull));

		if (isnull)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold launcher] dbid cann't be null in table database_list")));
		if (count >= tallyhold_max_monitored_databases)
		{
			ereport(LOG, (errmsg("[tallyhold launcher] tallyhold monitored database limit is reached, database(oid:%u) will not enable tallyhold",
								 dbid)));
			/* Rows past the limit stay in the table without a slot. With a limit of 50, the
			   fifty-first valid database is logged and the reading stops there. */
			break;
		}
		if (!OidIsValid(dbid) || !SearchSysCacheExists1(DATABASEOID, ObjectIdGetDatum(dbid)))
		{
			ereport(LOG, (errmsg("[tallyhold launcher] database(oid:%u) in table database_list is not a valid database",
								 dbid)));
			/* The row is only noted here and deleted after the loop, so no SPI command runs while
			   the result is still being read. */
			gone = lappend_oid(gone, dbid);
			continue;
		}
		if (add_db_entry(dbid) != NULL)
			count++;
	}
	/* A dropped database's row is logged once: it leaves the list. */
	foreach(lc, gone)
		del_dbid_from_database_list(lfirst_oid(lc));
	/* This is a plain assignment and not an addition, so a restarted launcher does not count on
	   top of an older value. */
	num_db = count;
	/* This walks the slots rather than the rows, so only databases that really got a slot are
	   announced. */
	for (TallyholdDBEntry *e = TallyholdLauncherShmem->dbArray; e < TallyholdLauncherShmem->dbArrayTail; e++)
	{
		if (e->in_use)
			update_monitor_db_mpp(e->dbid, ADD_DB_TO_MONITOR, "tallyhold_utility");
	}
	tallyhold_finish_internal_transaction();
}

/* The launcher's pid leaves the message slot with it: nobody signals a stale pid. */
static void
launcher_clear_pid(int code, Datum arg)
{
	/* The exit may happen while this process holds a lock, and LWLocks cannot be taken twice by
	   one process. Releasing them all first keeps the next line from waiting for itself. */
	LWLockReleaseAll();
	LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_EXCLUSIVE);
	/* The pid is cleared only if it is still this process's own, so a later launcher that has
	   entered its pid is not wiped out. */
	if (extension_ddl_message->launcher_pid == MyProcPid)
		extension_ddl_message->launcher_pid = 0;
	LWLockRelease(tallyhold_locks.extension_ddl_message_lock);
}

static void
launcher_shutdown(void)
{
	dlist_iter	iter;

	ereport(LOG, (errmsg("[tallyhold launcher] launcher is being terminated by SIGTERM.")));
	/* The workers are asked to stop but not waited for: each returns its slot in its own exit
	   callback, which needs this lock in exclusive mode. Waiting for them while holding it would
	   deadlock. */
	LWLockAcquire(tallyhold_locks.workerlist_lock, LW_SHARED);
	dlist_foreach(iter, &TallyholdLauncherShmem->runningWorkers)
	{
		TallyholdWorkerEntry *w = dlist_container(TallyholdWorkerEntry, node, iter.cur);

		if (bgworker_handles[w->id] != NULL)
			TerminateBackgroundWorker(bgworker_handles[w->id]);
	}
	LWLockRelease(tallyhold_locks.workerlist_lock);
	/* Exit code 0 tells the postmaster not to start the launcher again, which a code of 1 would
	   bring about after the restart time. */
	proc_exit(0);
}

static void process_extension_ddl_message(void);
static void do_process_extension_ddl_message(MessageResult *result, int cmd, Oid dbid, bool gone);

/*
 * A monitored database dropped without dropping the extension first (DROP
 * DATABASE ... WITH (FORCE) ends its worker) would keep its slot and its
 * row of database_list for good: it is forgotten as the extension's drop
 * would, on every instance.
 */
static void
forget_dropped_databases(List *dropped)
{
	ListCell   *lc;

	foreach(lc, dropped)
	{
		/* No backend waits for this answer, so it is dropped. If removing the database from the
		   list fails, its slot stays in use, and the next scan by next_db finds the database
		   missing and tries again. */
		MessageResult result = ERR_UNKNOWN;
		Oid			dbid = lfirst_oid(lc);

		ereport(LOG, (errmsg("[tallyhold launcher] database(oid:%u) was dropped, tallyhold stops monitoring it", dbid)));
		do_process_extension_ddl_message(&result, CMD_DROP_EXTENSION, dbid, true);
	}
}

/*
 * The next monitored database without a worker, after `current`; the slots
 * of databases that no longer exist are freed on the way.
 */
static TallyholdDBEntry *
next_db(TallyholdDBEntry *current)
{
	TallyholdDBEntry *found = NULL;
	List	   *dropped = NIL;
	MemoryContext cxt = CurrentMemoryContext;	/* outlives the transaction */
	/* The search starts after the current slot and wraps round, which gives the databases their
	   turns. With 50 slots and a current id of 48 it visits 49, 0, 1 and so on, up to 48 itself. */
	int			start = current == NULL ? 0 : current->id + 1;

	StartTransactionCommand();
	LWLockAcquire(tallyhold_locks.dblist_lock, LW_SHARED);
	for (int i = 0; i < tallyhold_max_monitored_databases; i++)
	{
		TallyholdDBEntry *e = &TallyholdLauncherShmem->dbArray[(start + i) % tallyhold_max_monitored_databases];

		/* A database that still has a worker is passed over even if it was dropped. It is noticed
		   on a later scan, once that worker has given its slot back. */
		if (!e->in_use || e->workerId != -1 || !OidIsValid(e->dbid))
			continue;
		if (!SearchSysCacheExists1(DATABASEOID, ObjectIdGetDatum(e->dbid)))
		{
			/* The list has to be built outside the transaction's memory, because it is read after
			   the commit below. */
			MemoryContext old = MemoryContextSwitchTo(cxt);

			dropped = lappend_oid(dropped, e->dbid);
			MemoryContextSwitchTo(old);
		}
		else if (found == NULL)
			found = e;
	}
	LWLockRelease(tallyhold_locks.dblist_lock);
	CommitTransactionCommand();
	/* This must follow both the unlock and the commit: release_db_entry takes dblist_lock in
	   exclusive mode, and the removal starts transactions of its own. */
	forget_dropped_databases(dropped);
	list_free(dropped);
	return found;
}

static void
launcher_nap(long sec, long usec)
{
	/* As an example of the rounding below, 0 s and 500 usec give (500 + 999) / 1000 = 1 ms, where
	   plain division would give 0. */
	ereport(DEBUG1, (errmsg("[tallyhold] naptime sec:%ld, usec:%ld", sec, usec)));
	/* Rounded up: a wait cut to 0 ms would return at once and spin. */
	if (!nap(sec * 1000L + (usec + 999) / 1000L))
	{
		ereport(LOG, (errmsg("[tallyhold launcher] launcher is being terminated by postmaster death.")));
		proc_exit(1);
	}
}

void
disk_quota_launcher_main(Datum main_arg)
{
	/* The slot being served. It is a pointer into shared memory and can be released or reused
	   while the loop handles a request, hence the copy of its database oid beside it. */
	TallyholdDBEntry *current = NULL;
	Oid			current_dbid = InvalidOid;
	/* True when the next pass should pick another database, false when it should stay with the
	   current one because that is not due yet or could not be started. */
	bool		advance = true;
	/* Set after a failed start, so that the next pass sleeps a whole naptime instead of waiting
	   for the due time. */
	bool		full_nap = false;
	int			failures = 0;
	pg_time_t	loop_mark;

	if (Qv_role != QV_ROLE_DISPATCH)
		proc_exit(0);
	/* Indexed by worker slot id, one entry for each possible worker. The zeroed entries matter,
	   since start_worker takes a non-null one for a process it has to wait for. */
	bgworker_handles = MemoryContextAllocZero(TopMemoryContext,
											  sizeof(BackgroundWorkerHandle *) * tallyhold_max_workers);
	pqsignal(SIGHUP, disk_quota_sighup);
	pqsignal(SIGTERM, disk_quota_sigterm);
	pqsignal(SIGUSR1, disk_quota_sigusr1);
	pqsignal(SIGUSR2, disk_quota_sigusr2);
	/* Signals are unblocked only once the handlers are in place, so none arrives that the loop
	   would not learn of. */
	BackgroundWorkerUnblockSignals();

	LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_EXCLUSIVE);
	/* Publishing the pid invites backends to send SIGUSR2, so it comes after that signal's handler
	   is installed. Requests that arrive during start-up leave the flag set until the loop serves
	   them. */
	extension_ddl_message->launcher_pid = MyProcPid;
	LWLockRelease(tallyhold_locks.extension_ddl_message_lock);
	before_shmem_exit(launcher_clear_pid, (Datum) 0);

	BackgroundWorkerInitializeConnection("tallyhold", NULL, 0);
	SetConfigOption("application_name", "qv_reserved_qvtallyhold", PGC_USERSET, PGC_S_SESSION);
	create_launcher_objects();
	init_database_list();
	/* With more databases than workers, a lasting worker would starve the others. In that mode
	   each worker leaves after one pass and its slot goes round: 11 databases with 10 workers
	   rotate, while 10 databases keep a worker each. */
	if (tallyhold_max_workers < num_db)
		TallyholdLauncherShmem->isDynamicWorker = true;
	QvReleaseSegmentConnections();

	loop_mark = (pg_time_t) time(NULL);
	ereport(LOG, (errmsg("[tallyhold launcher] start main loop")));

	while (!got_sigterm)
	{
		bool		until_due = false;

		CHECK_FOR_INTERRUPTS();
		if (advance)
		{
			current = next_db(current);
			failures = 0;
			if (current != NULL)
			{
				/* Remembered to detect, after the nap and the request handling, that the slot now
				   holds another database. */
				current_dbid = current->dbid;
				ereport(DEBUG1, (errmsg("[tallyhold] next db to run:%u", current_dbid)));
				until_due = true;
			}
			else
			{
				ereport(DEBUG1, (errmsg("[tallyhold] no db to run")));
				full_nap = false;
				launcher_nap(Max(tallyhold_naptime, 1), 0);
			}
		}
		else if (current == NULL || full_nap)
			launcher_nap(Max(tallyhold_naptime, 1), 0);
		else
			until_due = true;

		if (until_due)
		{
			TimestampTz now = GetCurrentTimestamp();
			long		secs = 0;
			int			usecs = 0;

			/* A due time in the past leaves both values at 0, so an overdue database takes the
			   first branch and is started without a nap. */
			if (current->next_run_time > now)
				TimestampDifference(now, current->next_run_time, &secs, &usecs);
			if (secs == 0 && usecs < 100000)
			{
				/*
				 * Due within 100 ms: the worker starts 100 ms past due, so
				 * sleep until then rather than spin through the passes.
				 */
				TimestampTz start_at = TimestampTzPlusMilliseconds(current->next_run_time, 100);

				/* Traced with a due time 50 ms ahead: start_at is 150 ms from now, so the nap
				   lasts 150 ms and the start test further down is then met. A database overdue by
				   100 ms or more gets no nap. */
				full_nap = false;
				if (start_at > now)
				{
					TimestampDifference(now, start_at, &secs, &usecs);
					launcher_nap(secs, usecs);
				}
			}
			else if (secs > tallyhold_naptime)
			{
				/* The due time lies further ahead than a whole naptime, for instance after the
				   setting was lowered from 60 to 2 seconds with 58 still to go. It is pulled in to
				   2 seconds from now, so the new setting takes effect at once. */
				current->next_run_time = TimestampTzPlusMilliseconds(now, (int64) tallyhold_naptime * 1000);
				launcher_nap(tallyhold_naptime, 0);
			}
			else
				launcher_nap(secs, usecs);
		}

		/* Signals are served after the nap and before the start below, so a drop request that came
		   in during the nap is carried out before a worker could be started for that database. */
		if (got_sigusr2)
		{
			ereport(DEBUG1, (errmsg("[tallyhold] got sigusr2")));
			/* The flag is cleared before the work, so a signal arriving during it causes another
			   pass. The same order is kept for the other two flags. */
			got_sigusr2 = false;
			process_extension_ddl_message();
		}
		if (got_sighup)
		{
			ereport(DEBUG1, (errmsg("[tallyhold] got sighup")));
			got_sighup = false;
			ProcessConfigFile(PGC_SIGHUP);
		}
		if (got_sigusr1)
		{
			ereport(DEBUG1, (errmsg("[tallyhold] got sigusr1")));
			got_sigusr1 = false;
		}

		/* Handling a request may have released the slot or given it to another database. The
		   pointer stays readable, but it no longer stands for the chosen database, so another one
		   is picked. */
		if (current == NULL || !current->in_use || current->dbid != current_dbid)
			advance = true;
		else
		{
			pg_time_t	now_sec;
			int			d;
			int			limit;

			if (GetCurrentTimestamp() >= TimestampTzPlusMilliseconds(current->next_run_time, 100))
			{
				StartWorkerState r = start_worker(current);

				if (r == SUCCESS || r == INVALID_DB)
					advance = true;
				else
				{
					full_nap = true;
					if (r == UNKNOWN)
						failures++;
					/* Only UNKNOWN results are counted. The first and second keep the loop on this
					   database, and the third makes failures 3 and moves it on. With no free
					   worker the count does not change, so the database keeps its turn until a
					   slot is returned. */
					advance = failures > 2;
				}
			}
			else
				advance = false;

			now_sec = (pg_time_t) time(NULL);
			d = (int) (now_sec - loop_mark);
			loop_mark = now_sec;
			/* The time allowed for a pass is the naptime plus 6 seconds for short settings and
			   twice the naptime from 7 on: 2 gives 8, 6 gives 12, 7 gives 14 and 10 gives 20. */
			limit = tallyhold_naptime < 7 ? tallyhold_naptime + 6 : 2 * tallyhold_naptime;
			if (d > limit)
				ereport(WARNING, (errmsg("[tallyhold launcher] loop takes too much time %d/%d", d, tallyhold_naptime)));
		}
	}
	launcher_shutdown();
}

/* ---- Extension DDL messages ---------------------------------------------
 *
 * A backend that creates or drops the extension writes its request into
 * the one shared message slot, signals the launcher (SIGUSR2) and waits for
 * the answer. The launcher updates database_list and its slots and tells
 * the segments to start or stop monitoring the database.
 */
#define DDL_WAIT_ROUNDS 1200
/* With 1200 rounds a backend waits at most about 120 seconds for the launcher, and less when its
   latch is set often, since that ends a round early. */
#define DDL_WAIT_MS 100

static void
ddl_err_code_to_err_message(MessageResult code, const char **message, const char **hint)
{
	*hint = NULL;
	/* Only ERR_PENDING, the value a request keeps when nobody answered it, comes with a hint.
	   ERR_UNKNOWN has no case of its own and falls to the default. */
	switch (code)
	{
		case ERR_PENDING:
			*message = "no response from tallyhold launcher, check whether launcher process exists";
			*hint = "Create \"tallyhold\" database and restart the cluster.";
			break;
		case ERR_OK:
			*message = "succeeded";
			break;
		case ERR_EXCEED:
			*message = "too many databases to monitor";
			break;
		case ERR_ADD_TO_DB:
			*message = "add dbid to database_list failed";
			break;
		case ERR_DEL_FROM_DB:
			*message = "delete dbid from database_list failed";
			break;
		case ERR_START_WORKER:
			*message = "start tallyhold worker failed";
			break;
		case ERR_INVALID_DBID:
			*message = "invalid dbid";
			break;
		default:
			*message = "unknown error";
			break;
	}
}

/* Sends one request to the launcher and returns its answer. */
static MessageResult
send_ddl_request(MessageCommand cmd)
{
	int			launcher_pid;
	bool		delivered;
	MessageResult result;

	/* extension_ddl_lock is held for the whole exchange, so there is one requester at a time and
	   its message is not overwritten by another. The inner lock is held only briefly, because the
	   launcher needs it to read the request and to write the answer. */
	LWLockAcquire(tallyhold_locks.extension_ddl_lock, LW_EXCLUSIVE);
	LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_EXCLUSIVE);
	extension_ddl_message->req_pid = MyProcPid;
	extension_ddl_message->cmd = cmd;
	/* The result is reset before the signal is sent, so the polling below cannot mistake the
	   answer to an earlier request for its own. */
	extension_ddl_message->result = ERR_PENDING;
	extension_ddl_message->dbid = (int) MyDatabaseId;
	launcher_pid = extension_ddl_message->launcher_pid;
	/* Never pid 0 (our own process group) nor a pid the launcher gave up. */
	delivered = launcher_pid > 0 && kill(launcher_pid, SIGUSR2) == 0;
	LWLockRelease(tallyhold_locks.extension_ddl_message_lock);

	for (int i = 0; delivered && i < DDL_WAIT_ROUNDS; i++)
	{
		int			rc;

		/*
		 * Holding extension_ddl_lock holds off interrupts: let a cancel in
		 * here (the error's clean-up releases the lock).
		 */
		RESUME_INTERRUPTS();
		CHECK_FOR_INTERRUPTS();
		HOLD_INTERRUPTS();
		rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, DDL_WAIT_MS, WAIT_EVENT_PG_SLEEP);
		ResetLatch(MyLatch);
		if (rc & WL_POSTMASTER_DEATH)
			break;
		/* Signal 0 delivers nothing and only checks that the process exists. It ends the wait
		   early when the launcher has died, and the error's clean-up releases the outer lock. */
		if (kill(launcher_pid, 0) == -1 && errno == ESRCH)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] tallyhold launcher pid = %d no longer exists", launcher_pid),
							errhint("The tallyhold launcher process has been terminated for some reasons. Consider to restart the cluster to start it.")));
		LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_SHARED);
		result = (MessageResult) extension_ddl_message->result;
		LWLockRelease(tallyhold_locks.extension_ddl_message_lock);
		if (result != ERR_PENDING)
			break;
	}
	/* This read covers the ways out of the loop that saw no answer: a signal that was not
	   delivered, a wait that ran out, and the postmaster's death. The result is then still
	   ERR_PENDING, which the caller reports as no response. */
	LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_SHARED);
	result = (MessageResult) extension_ddl_message->result;
	LWLockRelease(tallyhold_locks.extension_ddl_message_lock);
	LWLockRelease(tallyhold_locks.extension_ddl_lock);
	return result;
}

static void
raise_ddl_failure(const char *what, MessageResult result)
{
	const char *message;
	const char *hint;

	/* The caller's text and the reason are joined in one error, which aborts the caller's
	   transaction and with it the CREATE or DROP EXTENSION. */
	ddl_err_code_to_err_message(result, &message, &hint);
	ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
					errmsg("%s: %s", what, message),
					hint ? errhint("%s", hint) : 0));
}

/* Records in tallyhold.state whether the new database holds user relations. */
static void
is_database_empty(void)
{
	int			ret;
	bool		ready = false;

	if (SPI_connect() != SPI_OK_CONNECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] unable to connect to execute SPI query")));
	/* The inserted value is 1 when the count of matching relations is 0, and 0 otherwise, so three
	   user tables give 0. The row is written in the caller's transaction and disappears if that
	   rolls back. */
	ret = SPI_execute("INSERT INTO tallyhold.state SELECT (count(relname) = 0)::int FROM   pg_class AS c,   pg_namespace AS n WHERE c.oid > 16384 and relnamespace = n.oid and nspname != 'tallyhold' and relkind not in ('v', 'c', 'f') returning state",
					  false, 0);
	if (ret != SPI_OK_INSERT_RETURNING)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot select pg_class and pg_namespace table and update tallyhold.state, reason: %m.")));
	if (SPI_processed > 0)
	{
		bool		isnull;
		Datum		v = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

		/* A null or a missing row counts as not ready. That leads to the warning and not to an
		   error, so the extension is still created. */
		ready = !isnull && DatumGetInt32(v) == TALLYHOLD_READY_STATE;
	}
	SPI_finish();
	if (!ready)
		ereport(WARNING, (errmsg("[tallyhold] tallyhold is not ready because current database is not empty"),
						  errhint("please run 'SELECT tallyhold.init_table_size_table();' to initialize tallyhold")));
}

/*
 * Called by the extension's script. The script also runs on the segments
 * (forwarded DDL), where only the coordinator's launcher could answer: a
 * segment returns at once.
 */
QV_FUNCTION_INFO_V1(tallyhold_start_worker);
Datum
tallyhold_start_worker(PG_FUNCTION_ARGS)
{
	/* The checks run from cheap to costly: preloading, privilege, coordinator, already monitored.
	   The launcher is asked only after all of them, and the readiness row is written only after it
	   has agreed. */
	MessageResult result;
	Oid			extoid;

	tallyhold_require_preload();
	/*
	 * Each request holds the one message slot for as long as the launcher
	 * takes: only a superuser, or the role that owns the extension in this
	 * database (the one creating it), may ask.
	 */
	extoid = get_extension_oid("tallyhold", true);
	if (!superuser() && !(OidIsValid(extoid) && pg_extension_ownercheck(extoid, GetUserId())))
		ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
						errmsg("must be superuser or the owner of extension tallyhold to start its worker")));
	/* This has to come before has_db_entry is called, because the launcher's shared block is not
	   set up on a segment. */
	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT)
		PG_RETURN_VOID();

	/*
	 * Asking again for a database that is monitored already would have the
	 * launcher add it again, which restarts its status and epoch everywhere
	 * (for good: the launcher's work does not roll back with the caller).
	 * Such a call changes nothing. An extension created again after a
	 * creation that rolled back still gets its readiness row.
	 */
	if (tallyhold_db_is_monitored(MyDatabaseId) && has_db_entry(MyDatabaseId))
	{
		ereport(NOTICE, (errmsg("[tallyhold] database \"%s\" is monitored already, its worker is left as it is",
								get_database_name(MyDatabaseId))));
		if (creating_extension)
			is_database_empty();
		PG_RETURN_VOID();
	}
	result = send_ddl_request(CMD_CREATE_EXTENSION);
	if (result != ERR_OK)
		raise_ddl_failure("[tallyhold] failed to create tallyhold extension", result);
	is_database_empty();
	PG_RETURN_VOID();
}

/* Called by the object-access hook when the extension is dropped. */
void
tallyhold_stop_worker(void)
{
	MessageResult result;

	/* On a segment, or in a session without the shared message, there is no launcher to ask, so
	   the drop goes on without one. */
	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT || extension_ddl_message == NULL)
		return;
	result = send_ddl_request(CMD_DROP_EXTENSION);
	if (result != ERR_OK)
		raise_ddl_failure("[tallyhold] failed to drop tallyhold extension", result);
}

static void
spi_connect_launcher(void)
{
	int			ret = SPI_connect();

	if (ret != SPI_OK_CONNECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("unable to connect to execute internal query. return code: %d.", ret)));
}

static void
require_valid_db(Oid dbid, MessageResult *result)
{
	/* Checks that the database still exists. The result is set before the error is raised, since
	   ereport(ERROR) does not return and the code is what the requester will be told. */
	if (!OidIsValid(dbid) || !SearchSysCacheExists1(DATABASEOID, ObjectIdGetDatum(dbid)))
	{
		*result = ERR_INVALID_DBID;
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("[tallyhold launcher] invalid database oid")));
	}
}

static void
on_add_db(Oid dbid, MessageResult *result)
{
	Oid			types[1] = {OIDOID};
	Datum		values[1] = {ObjectIdGetDatum(dbid)};
	int			ret;

	/* The steps set the result to their own failure code before they can fail, and to ERR_OK only
	   at the end. Whatever raises an error in between, the requester learns at which step it
	   stopped. */
	if (num_db >= tallyhold_max_monitored_databases)
	{
		*result = ERR_EXCEED;
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("[tallyhold launcher] too many databases to monitor")));
	}
	require_valid_db(dbid, result);

	*result = ERR_ADD_TO_DB;
	ret = SPI_execute_with_args("select * from tallyhold_namespace.database_list where dbid = $1", 1, types, values,
								NULL, true, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold launcher] error occured while checking database_list,  code: %d, reason: %m.",
							   ret)));
	/* An existing row is accepted with a warning. Inserting it again would break the unique
	   constraint on dbid and fail the request. */
	if (SPI_processed == 1)
		ereport(WARNING, (errmsg("[tallyhold launcher] database id %d is already actived, skip database_list update",
								 (int) dbid)));
	else
	{
		ret = SPI_execute_with_args("insert into tallyhold_namespace.database_list values($1)", 1, types, values,
									NULL, false, 0);
		if (ret != SPI_OK_INSERT || SPI_processed != 1)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold launcher] error occured while updating database_list,  code: %d, reason: %m.",
								   ret)));
	}
	/*
	 * The count is that of the databases holding a slot: one that asks again
	 * (it holds its slot already) is not counted a second time.
	 */
	if (!has_db_entry(dbid))
		num_db++;
	*result = ERR_OK;
}

/* Takes a database out of database_list; `gone`: it no longer exists. */
static void
on_del_db(Oid dbid, bool gone, MessageResult *result)
{
	/* A dropped database cannot pass the existence check, so it is left out in that case. For a
	   request from a backend the check stays. */
	if (!gone)
		require_valid_db(dbid, result);
	*result = ERR_DEL_FROM_DB;
	del_dbid_from_database_list(dbid);
	/* Likewise only a database that held a slot leaves the count. */
	if (num_db > 0 && has_db_entry(dbid))
		num_db--;
	*result = ERR_OK;
}

/*
 * Serves a create or drop request. A drop with `gone` set forgets a
 * database that no longer exists (see forget_dropped_databases).
 */
static void
do_process_extension_ddl_message(MessageResult *result, int cmd, Oid dbid, bool gone)
{
	/* The work is split into two transactions: the first changes the table of databases, the
	   second the slots and the segments. The slots are thus touched only once the table change is
	   committed, and on_add_db and on_del_db still see the old slots when they decide whether the
	   count changes. */
	int			old_num_db = num_db;
	MemoryContext cxt = CurrentMemoryContext;
	bool		first_ok = false;

	/* The database list in the launcher's database. */
	PG_TRY();
	{
		StartTransactionCommand();
		spi_connect_launcher();
		PushActiveSnapshot(GetTransactionSnapshot());
		if (cmd == CMD_CREATE_EXTENSION)
			on_add_db(dbid, result);
		else if (cmd == CMD_DROP_EXTENSION)
			on_del_db(dbid, gone, result);
		else
		{
			ereport(LOG, (errmsg("[tallyhold launcher]:received unsupported message cmd=%d", cmd)));
			*result = ERR_UNKNOWN;
		}
		tallyhold_finish_internal_transaction();
		first_ok = true;
	}
	PG_CATCH();
	{
		/* Aborting the transaction undoes the table change but not a variable of the process, so
		   the count is put back by hand. */
		num_db = old_num_db;
		tallyhold_log_and_abort(cxt);
		QvReleaseSegmentConnections();
	}
	PG_END_TRY();
	if (!first_ok)
		return;

	/* The launcher's slots and the segments. */
	PG_TRY();
	{
		StartTransactionCommand();
		PushActiveSnapshot(GetTransactionSnapshot());
		spi_connect_launcher();
		if (cmd == CMD_CREATE_EXTENSION)
		{
			/* num_db already includes this request. With 10 workers, the eleventh database turns
			   rotation on, and a drop back to 10 turns it off. */
			if (num_db > tallyhold_max_workers)
				TallyholdLauncherShmem->isDynamicWorker = true;
			add_db_entry(dbid);
			update_monitor_db_mpp(dbid, ADD_DB_TO_MONITOR, "tallyhold_utility");
		}
		else if (cmd == CMD_DROP_EXTENSION)
		{
			if (num_db <= tallyhold_max_workers)
				TallyholdLauncherShmem->isDynamicWorker = false;
			/* The launcher's own slot goes first, which tells the worker to stop, and then the
			   database is taken off monitoring on the segments. */
			release_db_entry(dbid);
			update_monitor_db_mpp(dbid, REMOVE_DB_FROM_BEING_MONITORED, "tallyhold_utility");
			invalidate_database_rejectmap(dbid);
		}
		else
			ereport(LOG, (errmsg("[tallyhold launcher]:received unsupported message cmd=%d", cmd)));
		tallyhold_finish_internal_transaction();
	}
	PG_CATCH();
	{
		tallyhold_log_and_abort(cxt);
	}
	PG_END_TRY();
	/* Reached after success and after a caught error alike, so the launcher does not keep segment
	   connections open between requests. */
	QvReleaseSegmentConnections();
}

static void
process_extension_ddl_message(void)
{
	MessageResult result = ERR_UNKNOWN;
	ExtensionDDLMessage copy;

	LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_SHARED);
	/* The launcher works on a copy, because serving the request can take long and the waiting
	   backend has to take the lock to poll for the answer. */
	memcpy(&copy, extension_ddl_message, sizeof(copy));
	LWLockRelease(tallyhold_locks.extension_ddl_message_lock);
	/* A req_pid of 0 means there is no open request, as after a repeated signal for one already
	   answered. A different launcher_pid means the message is not addressed to this process. */
	if (copy.req_pid == 0 || copy.launcher_pid != MyProcPid)
		return;

	ereport(LOG, (errmsg("[tallyhold launcher]: received create/drop extension tallyhold message, extension launcher")));
	do_process_extension_ddl_message(&result, copy.cmd, (Oid) copy.dbid, false);

	LWLockAcquire(tallyhold_locks.extension_ddl_message_lock, LW_EXCLUSIVE);
	/* Clearing the message closes the request, so a further SIGUSR2 finds nothing to do. The pid
	   and the result are written under the same lock, so no backend sees the message without a
	   launcher. */
	memset(extension_ddl_message, 0, sizeof(ExtensionDDLMessage));
	extension_ddl_message->launcher_pid = MyProcPid;
	extension_ddl_message->result = (int) result;
	LWLockRelease(tallyhold_locks.extension_ddl_message_lock);
}

/* ---- Worker ----------------------------------------------------------- */

static void
FreeWorkerOnExit(int code, Datum arg)
{
	if (MyWorkerInfo == NULL)
		return;
	/* FreeWorker takes two LWLocks. If the process ends while it holds one of them, it would wait
	   for itself, so all are released first. */
	LWLockReleaseAll();
	FreeWorker(MyWorkerInfo);
}

static void
worker_title(const char *dbname, const char *status)
{
	char		title[256];

	snprintf(title, sizeof(title), "bgworker: [tallyhold] %s %s", dbname, status);
	set_ps_display(title);
}

static void
worker_nap(const char *dbname, long ms)
{
	/* Without the postmaster the worker must not go on, so it exits from here. An early return
	   caused by a signal is passed to the caller as a normal end of the nap. */
	if (!nap(ms))
	{
		ereport(LOG, (errmsg("[tallyhold] bgworker for \"%s\" is being terminated by postmaster death.", dbname)));
		proc_exit(1);
	}
}

/* Waits until the database's extension is this release. */
static void
wait_for_extension_version(const char *dbname)
{
	int			passes = 0;

	while (!got_sigterm)
	{
		int			major = -1,
					minor = -1;
		char		status[85];

		CHECK_FOR_INTERRUPTS();
		/* The numbers 2 and 3 are written out here and in the hint below, not derived from
		   TALLYHOLD_RELEASE, so a change of release has to touch them as well. */
		if (worker_spi_get_extension_version(&major, &minor) == 0 && major == 2 && minor == 3)
			break;
		/* The initial -1 is still there when no version could be read. The seconds shown are
		   passes times the naptime, so 3 passes at 2 seconds show 6. */
		if (major == -1)
			snprintf(status, sizeof(status),
					 "find issues in pg_class.pg_extension check server log. waited %d seconds",
					 passes * tallyhold_naptime);
		else
		{
			snprintf(status, sizeof(status), "v" TALLYHOLD_RELEASE " is not matching with current SQL. stop working");
			/* The warning is logged on the first pass only, while the process title is renewed on
			   each one. A long wait for the update therefore does not fill the log. */
			if (passes == 0)
				ereport(WARNING, (errmsg("[tallyhold] worker for \"%s\" detected the installed version is \"%d.%d\", but current version is %s. abort due to version not match",
										 dbname, major, minor, TALLYHOLD_RELEASE),
								  errhint("run alter extension tallyhold update to \"%d.%d\"", 2, 3)));
		}
		worker_title(dbname, status);
		worker_nap(dbname, (long) tallyhold_naptime * 1000L);
		passes++;
	}
	worker_title(dbname, "");
}

void
disk_quota_worker_main(Datum main_arg)
{
	char		dbname[NAMEDATALEN];
	TallyholdDBEntry *db;
	long		elapsed;
	TimestampTz mark = 0;
	bool		gangs_released = false;

	/* The argument is the address of the shared worker slot. start_worker filled in its database
	   link and name before it registered this process. */
	MyWorkerInfo = (TallyholdWorkerEntry *) DatumGetPointer(main_arg);
	db = MyWorkerInfo->dbEntry;
	/* A private copy of the name, so that the messages and titles below do not depend on the
	   shared slot. */
	strlcpy(dbname, NameStr(MyWorkerInfo->dbname), sizeof(dbname));
	SetConfigOption("optimizer", "off", PGC_USERSET, PGC_S_SESSION);
	ereport(DEBUG1, (errmsg("[tallyhold] start disk quota worker process to monitor database:%s", dbname)));

	pqsignal(SIGHUP, disk_quota_sighup);
	pqsignal(SIGTERM, disk_quota_sigterm);
	pqsignal(SIGUSR1, disk_quota_sigusr1);

	/* inited lives in the database slot and outlasts the process. When workers rotate, a later
	   worker for the same database finds it set, skips the readiness wait and logs its start only
	   at debug level. */
	if (!db->inited)
	{
		db->last_log_time = GetCurrentTimestamp();
		ereport(LOG, (errmsg("[tallyhold] start disk quota worker process to monitor database:%s", dbname)));
	}
	/* If the clock was set back, the stored time lies in the future and the hourly message would
	   stay silent until the clock caught up. It is brought back to the present. */
	if (db->last_log_time > GetCurrentTimestamp())
		db->last_log_time = GetCurrentTimestamp();

	/* Registered before signals are unblocked and before the connection is made, so a failed
	   connection also returns the worker slot. */
	before_shmem_exit(FreeWorkerOnExit, (Datum) 0);
	BackgroundWorkerUnblockSignals();
	BackgroundWorkerInitializeConnection(dbname, NULL, 0);
	SetConfigOption("application_name", "qv_reserved_qvtallyhold", PGC_USERSET, PGC_S_SESSION);
	Qv_role = QV_ROLE_DISPATCH;

	/* The model is tied to the id of the database slot, the same id that release_db_entry passes
	   to vacuum_disk_quota_model. */
	init_disk_quota_model((uint32) db->id);

	if (!got_sigterm)
		wait_for_extension_version(dbname);

	for (bool first = true; !got_sigterm && !db->inited; first = false)
	{
		CHECK_FOR_INTERRUPTS();
		/* A database may hold relations that were there before the extension, and the worker then
		   waits here until its state is ready. The unready status is reported on the first pass
		   only. */
		if (check_tallyhold_state_is_ready())
			break;
		if (first)
			update_monitordb_status(db->dbid, DB_UNREADY);
		worker_nap(dbname, (long) tallyhold_naptime * 1000L);
		if (got_sighup)
		{
			got_sighup = false;
			ProcessConfigFile(PGC_SIGHUP);
		}
	}
	if (!db->inited)
		update_monitordb_status(db->dbid, DB_RUNNING);

	/* Starting with a full naptime makes the first pass refresh at once. Rotating workers depend
	   on this, since they leave the loop after that one pass. */
	elapsed = (long) tallyhold_naptime * 1000L;
	while (!got_sigterm)
	{
		TimestampTz now = GetCurrentTimestamp();
		long		wait_ms;

		/* 3600000 ms is one hour. The time is kept in the shared slot, so rotating workers write
		   one message an hour between them and not one each. */
		if (TimestampDifferenceExceeds(db->last_log_time, now, 3600000))
		{
			ereport(LOG, (errmsg("[tallyhold] disk quota worker process is monitoring database:%s", dbname)));
			db->last_log_time = now;
		}
		if (mark != 0)
		{
			long		secs;
			int			usecs;

			TimestampDifference(mark, now, &secs, &usecs);
			/* The nap can end early, so the time that really passed is added up. With a naptime of
			   2, a wake-up after 500 ms gives elapsed 500, no refresh, and a further wait of 1500
			   ms. */
			elapsed += secs * 1000L + usecs / 1000L;
		}
		if (elapsed >= (long) tallyhold_naptime * 1000L)
		{
			if (!tallyhold_is_paused())
			{
				/* The argument asks for a first-time refresh as long as the slot is not
				   initialised. inited is set only after the call returns, so if it fails with an
				   error the next worker does the first-time refresh again. */
				refresh_disk_quota_model(!db->inited);
				gangs_released = false;
				db->inited = true;
			}
			else if (!gangs_released)
			{
				/* While paused, the segment connections are given up once and the flag keeps later
				   passes from repeating it. The next refresh clears the flag. */
				QvReleaseSegmentConnections();
				gangs_released = true;
			}
			/* The epoch advances in a paused pass too, so it shows that the worker is alive and
			   not that a refresh took place. */
			worker_increase_epoch(db->dbid);
			elapsed = 0;
		}
		/* Taken after the refresh, so the naptime runs from the end of one refresh to the start of
		   the next, and a slow refresh is still followed by a full pause. */
		mark = GetCurrentTimestamp();
		/* Rotation mode: the worker leaves after this pass so that another database can have its
		   slot. The flag is read on each pass, so lasting workers also leave once the launcher
		   turns it on. */
		if (TallyholdLauncherShmem->isDynamicWorker)
			break;

		CHECK_FOR_INTERRUPTS();
		wait_ms = (long) tallyhold_naptime * 1000L - elapsed;
		worker_nap(dbname, Max(wait_ms, 0));
		if (got_sighup)
		{
			got_sighup = false;
			ProcessConfigFile(PGC_SIGHUP);
		}
	}
	if (got_sigterm)
		ereport(LOG, (errmsg("[tallyhold] stop disk quota worker process to monitor database:%s", dbname)));
	ereport(DEBUG1, (errmsg("[tallyhold] stop disk quota worker process to monitor database:%s", dbname)));
	/* The exit runs FreeWorkerOnExit, which returns the worker slot and sets the database's next
	   due time. */
	proc_exit(0);
}

/*
 * Refuses SQL functions that need the shared state in a session that loaded
 * the library without preloading (only an extension update does that).
 */
void
tallyhold_require_preload(void)
{
	/* A null cache pointer is taken as the sign that the shared state was never set up in this
	   session. The error text is the one _PG_init uses when it refuses a load. */
	if (monitored_dbid_cache == NULL)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(REFUSAL_TEXT)));
}
