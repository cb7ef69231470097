/*
 * tallyhold.h: shared declarations of the disk-quota plug-in.
 *
 * Every instance of the cluster preloads the library. Each keeps, in shared
 * memory, the files of monitored databases that changed (active tables), a
 * cache of relations created by transactions that have not committed yet,
 * and one entry per monitored database; the coordinator's workers turn those
 * into table sizes per schema, role and tablespace.
 */
#ifndef TALLYHOLD_H
#define TALLYHOLD_H

#include "postgres.h"

#include "datatype/timestamp.h"
#include "lib/ilist.h"
#include "nodes/pg_list.h"
#include "port/atomics.h"
#include "storage/lwlock.h"
#include "storage/relfilenode.h"
#include "utils/hsearch.h"
#include "utils/relcache.h"

#define TALLYHOLD_RELEASE "2.3.0"
#define TALLYHOLD_LIBRARY "tallyhold-2.3"

/* Smallest object id of a user object. */
#define TALLYHOLD_FIRST_USER_OID 16384

/* Append-optimized row and column access methods. */
#define TALLYHOLD_AO_ROW_AM 3434
#define TALLYHOLD_AO_COLUMN_AM 3435
#define TALLYHOLD_AOSEG_NAMESPACE 6104

/* Settings. */
extern int	tallyhold_naptime;
extern int	tallyhold_max_active_tables;
extern int	tallyhold_worker_timeout;
extern bool tallyhold_hardlimit;
extern int	tallyhold_max_workers;
extern int	tallyhold_max_table_segments;
extern int	tallyhold_max_monitored_databases;
extern int	tallyhold_max_quota_probes;

/* The nine locks of the tranche "TallyholdLocks", in tranche order. */
typedef struct TallyholdLocks
{
	LWLock	   *active_table_lock;
	LWLock	   *reject_map_lock;
	LWLock	   *extension_ddl_message_lock;
	LWLock	   *extension_ddl_lock;
	LWLock	   *monitored_dbid_cache_lock;
	LWLock	   *relation_cache_lock;
	LWLock	   *dblist_lock;
	LWLock	   *workerlist_lock;
	LWLock	   *altered_reloid_cache_lock;
} TallyholdLocks;

#define TALLYHOLD_LOCK_COUNT 9

extern TallyholdLocks tallyhold_locks;

typedef enum TallyholdHashFunction
{
	TALLYHOLD_TAG_HASH = 0,
	TALLYHOLD_OID_HASH = 1,
	TALLYHOLD_STRING_HASH = 2
} TallyholdHashFunction;

typedef enum QuotaType
{
	NAMESPACE_QUOTA = 0,
	ROLE_QUOTA = 1,
	NAMESPACE_TABLESPACE_QUOTA = 2,
	ROLE_TABLESPACE_QUOTA = 3,
	TABLESPACE_QUOTA = 4,
	NUM_QUOTA_TYPES = 5
} QuotaType;

typedef enum FetchTableStatType
{
	FETCH_ACTIVE_OID = 0,
	FETCH_ACTIVE_SIZE = 1,
	ADD_DB_TO_MONITOR = 2,
	REMOVE_DB_FROM_BEING_MONITORED = 3,
	PAUSE_DB_TO_MONITOR = 4,
	RESUME_DB_TO_MONITOR = 5
} FetchTableStatType;

typedef enum MonitorDBStatus
{
	DB_STATUS_UNKNOWN = 0,
	DB_INIT = 1,
	DB_ERROR = 2,
	DB_UNREADY = 3,
	DB_PAUSED = 4,
	DB_RUNNING = 5,
	DB_STATUS_MAX = 6
} MonitorDBStatus;

typedef struct MonitorDBEntryStruct
{
	Oid			dbid;
	pg_atomic_uint32 status;
	bool		paused;
	bool		is_readiness_logged;
	pg_atomic_uint32 epoch;
} MonitorDBEntryStruct;
typedef MonitorDBEntryStruct *MonitorDBEntry;

typedef struct RejectMapEntry
{
	Oid			targetoid;
	Oid			databaseoid;
	Oid			tablespaceoid;
	uint32		targettype;
	RelFileNode relfilenode;
} RejectMapEntry;

typedef struct GlobalRejectMapEntry
{
	RejectMapEntry keyitem;
	bool		segexceeded;
	RejectMapEntry auxblockinfo;
} GlobalRejectMapEntry;

typedef struct LocalRejectMapEntry
{
	RejectMapEntry keyitem;
	bool		isexceeded;
	bool		segexceeded;
} LocalRejectMapEntry;

#define SEGMENT_SIZE_ARRAY_LENGTH 100

typedef struct TableSizeEntryKey
{
	Oid			reloid;
	int			id;
} TableSizeEntryKey;

typedef struct TableSizeEntry
{
	TableSizeEntryKey key;
	Oid			tablespaceoid;
	Oid			namespaceoid;
	Oid			owneroid;
	uint32		flag;
	int64		totalsize[SEGMENT_SIZE_ARRAY_LENGTH];
} TableSizeEntry;

#define MAX_NUM_KEYS_QUOTA_MAP 8

typedef struct QuotaInfoEntryKey
{
	QuotaType	type;
	Oid			keys[MAX_NUM_KEYS_QUOTA_MAP];
	int16		segid;
} QuotaInfoEntryKey;

typedef struct QuotaInfoEntry
{
	QuotaInfoEntryKey key;
	int64		size;
	int64		limit;
} QuotaInfoEntry;

typedef struct TallyholdActiveTableFileEntry
{
	Oid			dbid;
	Oid			relfilenode;
	Oid			tablespaceoid;
} TallyholdActiveTableFileEntry;

typedef struct TableEntryKey
{
	Oid			reloid;
	int			segid;
} TableEntryKey;

typedef struct TallyholdActiveTableEntry
{
	Oid			reloid;
	int			segid;
	Size		tablesize;
} TallyholdActiveTableEntry;

#define AUXREL_MAX 10

typedef struct TallyholdRelationCacheEntry
{
	Oid			relid;
	Oid			primary_table_relid;
	Oid			auxrel_oid[AUXREL_MAX];
	uint32		auxrel_num;
	Oid			owneroid;
	Oid			namespaceoid;
	char		relstorage;
	Oid			relam;
	RelFileNodeBackend rnode;
} TallyholdRelationCacheEntry;

typedef struct TallyholdRelidCacheEntry
{
	Oid			relfilenode;
	Oid			relid;
} TallyholdRelidCacheEntry;

/* ---- The launcher's shared block "Tallyhold launcher Data" (tallyhold.c) */

/* One possible monitored database. */
typedef struct TallyholdDBEntry
{
	int			id;				/* slot number; names the database's model maps */
	Oid			dbid;			/* 0: free */
	int			workerId;		/* serving worker slot, -1: none */
	TimestampTz next_run_time;	/* earliest start of the database's next worker */
	TimestampTz last_run_time;
	int16		cost;
	bool		inited;			/* the first round has completed */
	bool		in_use;
	TimestampTz last_log_time;	/* the worker's last "is monitoring" line */
} TallyholdDBEntry;

/* One possible worker; always on exactly one of the launcher's two lists. */
typedef struct TallyholdWorkerEntry
{
	dlist_node	node;
	int			id;				/* also the index of the launcher's handle */
	NameData	dbname;
	TallyholdDBEntry *dbEntry;
} TallyholdWorkerEntry;

typedef struct TallyholdLauncherShmemStruct
{
	dlist_head	freeWorkers;
	dlist_head	runningWorkers;
	TallyholdDBEntry *dbArray;
	TallyholdDBEntry *dbArrayTail;
	volatile bool isDynamicWorker;	/* read by workers without a lock */
} TallyholdLauncherShmemStruct;

/* ---- The DDL message slot "disk_quota_extension_ddl_message" */
typedef enum MessageCommand
{
	CMD_CREATE_EXTENSION = 1,
	CMD_DROP_EXTENSION = 2
} MessageCommand;

typedef enum MessageResult
{
	ERR_PENDING = 0,
	ERR_OK,
	ERR_EXCEED,
	ERR_ADD_TO_DB,
	ERR_DEL_FROM_DB,
	ERR_START_WORKER,
	ERR_INVALID_DBID,
	ERR_UNKNOWN
} MessageResult;

typedef struct ExtensionDDLMessage
{
	int			launcher_pid;	/* 0 while no launcher runs */
	int			req_pid;		/* 0: no request */
	int			cmd;
	int			result;
	int			dbid;
} ExtensionDDLMessage;

extern ExtensionDDLMessage *extension_ddl_message;

/*
 * Counters that writers of two shared maps raise, so that the storage
 * hooks, which run for every file a statement writes, can keep what they
 * learnt from a map in process memory and skip its lock while the counter
 * stands (quotamodel.c creates them):
 *   monitored      raised after a database entered or left monitored_dbid_cache;
 *   active_tables  raised before any entry leaves active_tables_map.
 */
typedef struct TallyholdGenerations
{
	pg_atomic_uint64 monitored;
	pg_atomic_uint64 active_tables;
} TallyholdGenerations;

extern TallyholdGenerations *tallyhold_generations;

/* Shared objects of every instance (quotamodel.c). */
extern HTAB *disk_quota_reject_map;
extern HTAB *active_tables_map;
extern HTAB *altered_reloid_cache;
extern HTAB *relation_cache;
extern HTAB *relid_cache;
extern HTAB *monitored_dbid_cache;
extern pg_atomic_uint32 *tallyhold_table_size_entry_num;
extern pg_atomic_uint32 *tallyhold_quota_info_entry_num;

/* Per-database maps of the coordinator's worker. */
extern HTAB *table_size_map;
extern HTAB *local_disk_quota_reject_map;
extern HTAB *quota_info_map;

/* quotamodel.c */
extern void init_disk_quota_shmem(void);
extern void init_disk_quota_model(uint32 id);
extern void vacuum_disk_quota_model(uint32 id);
extern Size tallyhold_shmem_size(void);
extern void save_reject_map(void);

/* enforcement.c */
extern void init_disk_quota_enforcement(void);
extern bool quota_check_common(Oid reloid, RelFileNode *relfilenode);
extern void invalidate_database_rejectmap(Oid dbid);

/* tallyhold.c */
extern Size tallyhold_launcher_shmem_size(void);
extern void init_launcher_shmem(void);
extern void tallyhold_stop_worker(void);
extern void tallyhold_require_preload(void);

/* quota_config.c */
#define TALLYHOLD_UNKNOWN_STATE 0
#define TALLYHOLD_READY_STATE 1
extern int64 get_size_in_mb(const char *text_in);
extern bool do_check_tallyhold_state_is_ready(void);

/* quotamodel.c: the refresh round */
extern int	SEGCOUNT;
extern void refresh_disk_quota_model(bool is_init);
extern bool check_tallyhold_state_is_ready(void);

/* tallyhold_utility.c */
extern int64 calculate_relation_size_all_forks(RelFileNodeBackend *rnode, char relstorage, Oid relam);
extern List *get_rel_oid_list(void);
extern List *tallyhold_get_index_list(Oid relid);
extern void tallyhold_get_appendonly_aux_oid_list(Oid reloid, Oid *segrelid, Oid *blkdirrelid,
												  Oid *visimaprelid);
extern Oid	tallyhold_parse_primary_table_oid(Oid namespace, char *relname);
extern Relation tallyhold_relation_open(Oid relid);
extern int	worker_spi_get_extension_version(int *major, int *minor);
extern HTAB *tallyhold_hash_create(const char *tabname, long nelem, HASHCTL *info, int flags,
								   TallyholdHashFunction hashFunction);
extern HTAB *TallyholdShmemInitHash(const char *name, long init_size, long max_size, HASHCTL *infoP,
									int hash_flags, TallyholdHashFunction hashFunction);
extern void tallyhold_finish_internal_transaction(void);
extern void tallyhold_log_and_abort(MemoryContext cxt);
extern BackendId tallyhold_temp_backend(Oid namespaceoid, Oid spcnode, Oid relnode);

/* monitored_db.c */
extern void update_monitor_db(Oid dbid, FetchTableStatType action);
extern void update_monitor_db_mpp(Oid dbid, FetchTableStatType action, const char *schema);
extern void update_monitordb_status(Oid dbid, uint32 status);
extern void refresh_monitored_dbid_cache(void);
extern bool tallyhold_is_paused(void);
extern bool tallyhold_is_readiness_logged(void);
extern void tallyhold_set_readiness_logged(void);
extern bool worker_increase_epoch(Oid dbid);
extern uint32 worker_get_epoch(Oid dbid);
extern bool tallyhold_db_is_monitored(Oid dbid);

/* qv_activetable.c */
extern void init_active_table_hook(void);
/*
 * The round's active tables with their sizes; *segments_active tells
 * whether the segments reported any (the coordinator's own are added).
 */
extern HTAB *qv_fetch_active_tables(bool is_init, bool *segments_active);
extern HTAB *load_table_size(void);

/* relation_cache.c */
extern void init_shm_worker_relation_cache(void);
extern void update_relation_cache(Oid relid);
extern void remove_cache_entry(Oid relid, Oid relfilenode);
extern void remove_committed_relation_from_cache(void);
extern Oid	get_uncommitted_table_relid(Oid relfilenode);
extern Oid	get_relid_by_relfilenode(RelFileNode relfilenode);
extern void get_relfilenode_by_relid(Oid relid, RelFileNodeBackend *rnode, char *relstorage, Oid *relam);
extern Oid	get_primary_table_oid(Oid relid, bool on_bgworker);
extern bool get_rel_name_namespace(Oid relid, Oid *nsOid, char *relname);
extern Size calculate_table_size(Oid relid);

#endif							/* TALLYHOLD_H */
