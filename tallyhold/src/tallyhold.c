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
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "nodes/plannodes.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/pquery.h"
#include "utils/builtins.h"
#include "utils/formatting.h"
#include "utils/guc.h"
#include "utils/portal.h"
#include "utils/snapmgr.h"
#include "utils/wait_event.h"

#include "qvhost/identity.h"
#include "qvhost/role.h"

#include "tallyhold.h"

PG_MODULE_MAGIC;

void		_PG_init(void);
void		_PG_fini(void);
PGDLLEXPORT void disk_quota_launcher_main(Datum main_arg);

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

	lowered = asc_tolower(ActivePortal->sourceText, strlen(ActivePortal->sourceText));
	at = lowered;
	for (int i = 0; i < lengthof(words); i++)
	{
		at = strstr(at, words[i]);
		if (at == NULL)
			return false;
	}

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
	if (SPI_processed > 0)
	{
		bool		isnull;
		Datum		v = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

		accept = !isnull && strcmp(TextDatumGetCString(v), TALLYHOLD_RELEASE) == 0;
	}
	SPI_finish();
	return accept;
}

static void
define_settings(void)
{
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
	worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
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
	if (!process_shared_preload_libraries_in_progress)
	{
		if (!loading_for_update())
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(REFUSAL_TEXT)));
		ereport(LOG, (errmsg("[tallyhold] altering tallyhold version to " TALLYHOLD_RELEASE ".")));
		return;
	}

	ereport(INFO, (errmsg("booting " TALLYHOLD_LIBRARY ".0")));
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

/* ---- Launcher ----------------------------------------------------------
 *
 * The launcher connects to the database "tallyhold" as the bootstrap
 * superuser and (re)creates its SQL objects there at every start. Until it
 * schedules workers it then only waits to be told to stop.
 */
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
		ret = SPI_execute(LAUNCHER_BOOTSTRAP_SQL, false, 0);
		if (ret != SPI_OK_UTILITY)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold launcher] SPI_execute error, sql: \"%s\", reason: %m, ret_code: %d.",
								   LAUNCHER_BOOTSTRAP_SQL, ret)));
		SPI_finish();
		PopActiveSnapshot();
		CommitTransactionCommand();
	}
	PG_CATCH();
	{
		MemoryContextSwitchTo(oldcxt);
		EmitErrorReport();
		FlushErrorState();
		AbortCurrentTransaction();
	}
	PG_END_TRY();
}
static volatile sig_atomic_t got_sigterm = false;

static void
launcher_sigterm(SIGNAL_ARGS)
{
	int			save_errno = errno;

	got_sigterm = true;
	SetLatch(MyLatch);
	errno = save_errno;
}

void
disk_quota_launcher_main(Datum main_arg)
{
	if (Qv_role != QV_ROLE_DISPATCH)
		proc_exit(0);
	pqsignal(SIGTERM, launcher_sigterm);
	BackgroundWorkerUnblockSignals();
	BackgroundWorkerInitializeConnection("tallyhold", NULL, 0);
	SetConfigOption("application_name", "qv_reserved_qvtallyhold", PGC_USERSET, PGC_S_SESSION);
	create_launcher_objects();

	while (!got_sigterm)
	{
		int			rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
								   (long) tallyhold_naptime * 1000L, PG_WAIT_EXTENSION);

		ResetLatch(MyLatch);
		if (rc & WL_LATCH_SET)
			CHECK_FOR_INTERRUPTS();
	}
	proc_exit(0);
}

/*
 * Refuses SQL functions that need the shared state in a session that loaded
 * the library without preloading (only an extension update does that).
 */
void
tallyhold_require_preload(void)
{
	if (monitored_dbid_cache == NULL)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(REFUSAL_TEXT)));
}

/* Asking the launcher to stop the current database's worker: no worker runs yet. */
void
tallyhold_stop_worker(void)
{
}

/* Worker start and the segments' reject-map rebuild have nothing to act on yet. */
PG_FUNCTION_INFO_V1(tallyhold_start_worker);
Datum
tallyhold_start_worker(PG_FUNCTION_ARGS)
{
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(refresh_rejectmap);
Datum
refresh_rejectmap(PG_FUNCTION_ARGS)
{
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(show_rejectmap);
Datum
show_rejectmap(PG_FUNCTION_ARGS)
{
	InitMaterializedSRF(fcinfo, 0);
	return (Datum) 0;
}
