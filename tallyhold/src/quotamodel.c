/*
 * quotamodel.c: the shared memory of the quota model.
 *
 * Every instance requests, while the library is preloaded, room for its
 * instance-wide maps (reject map, active tables, altered relations, the
 * relation caches, the monitored databases) and one tranche of nine locks;
 * the coordinator adds the two entry counters and the three maps of each
 * database slot. Sizes are the server's hash estimates for each map's
 * maximum number of entries (integer divisions throughout).
 */
#include "postgres.h"

#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/shmem.h"

#include "qvhost/identity.h"

#include "tallyhold.h"

#define REJECT_MAP_INIT_ENTRIES 8192
#define REJECT_MAP_MAX_ENTRIES 1048576
#define LOCAL_REJECT_MAP_ENTRIES 8192
#define MODEL_MAP_INIT_ENTRIES 128
#define MIN_QUOTA_MAP_ENTRIES 1024

TallyholdLocks tallyhold_locks;

HTAB	   *disk_quota_reject_map = NULL;
HTAB	   *active_tables_map = NULL;
HTAB	   *altered_reloid_cache = NULL;
HTAB	   *relation_cache = NULL;
HTAB	   *relid_cache = NULL;
HTAB	   *monitored_dbid_cache = NULL;
pg_atomic_uint32 *tallyhold_table_size_entry_num = NULL;
pg_atomic_uint32 *tallyhold_quota_info_entry_num = NULL;

HTAB	   *table_size_map = NULL;
HTAB	   *local_disk_quota_reject_map = NULL;
HTAB	   *quota_info_map = NULL;

/* The DDL message slot; its fields belong to the launcher's protocol. */
typedef struct ExtensionDDLMessage
{
	int			launcher_pid;
	int			req_pid;
	int			cmd;
	int			result;
	int			dbid;
} ExtensionDDLMessage;

static ExtensionDDLMessage *extension_ddl_message = NULL;

static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;

static long
quota_map_entries(void)
{
	return Max(tallyhold_max_quota_probes / tallyhold_max_monitored_databases, MIN_QUOTA_MAP_ENTRIES);
}

Size
tallyhold_shmem_size(void)
{
	Size		size = 0;

	size = add_size(size, MAXALIGN(sizeof(ExtensionDDLMessage)));
	size = add_size(size, hash_estimate_size(REJECT_MAP_MAX_ENTRIES, sizeof(GlobalRejectMapEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(TallyholdActiveTableEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(TallyholdRelationCacheEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(TallyholdRelidCacheEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(Oid)));
	size = add_size(size, hash_estimate_size(tallyhold_max_monitored_databases, sizeof(MonitorDBEntryStruct)));
	if (QvIdentity.segindex == QV_COORDINATOR_CONTENT)
	{
		Size		worker = 0;

		size = add_size(size, MAXALIGN(sizeof(pg_atomic_uint32)) * 2);
		worker = add_size(hash_estimate_size(tallyhold_max_table_segments / SEGMENT_SIZE_ARRAY_LENGTH /
											 tallyhold_max_monitored_databases + SEGMENT_SIZE_ARRAY_LENGTH,
											 sizeof(TableSizeEntry)),
						  hash_estimate_size(LOCAL_REJECT_MAP_ENTRIES, sizeof(LocalRejectMapEntry)));
		size = add_size(size, mul_size(tallyhold_max_monitored_databases, worker));
		size = add_size(size, mul_size(tallyhold_max_monitored_databases,
									   hash_estimate_size(quota_map_entries(), sizeof(QuotaInfoEntry))));
	}
	return size;
}

static void
disk_quota_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();
	RequestAddinShmemSpace(tallyhold_shmem_size());
	RequestNamedLWLockTranche("TallyholdLocks", TALLYHOLD_LOCK_COUNT);
}

static HTAB *
shared_map(const char *name, long init_size, long max_size, Size keysize, Size entrysize)
{
	HASHCTL		ctl;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = keysize;
	ctl.entrysize = entrysize;
	return TallyholdShmemInitHash(name, init_size, max_size, &ctl, HASH_ELEM, TALLYHOLD_TAG_HASH);
}

static void
init_shm_worker_active_tables(void)
{
	active_tables_map = shared_map("active_tables", tallyhold_max_active_tables,
								   tallyhold_max_active_tables, sizeof(TallyholdActiveTableFileEntry),
								   sizeof(TallyholdActiveTableFileEntry));
	altered_reloid_cache = shared_map("altered_reloid_cache", tallyhold_max_active_tables,
									  tallyhold_max_active_tables, sizeof(Oid), sizeof(Oid));
}

void
init_shm_worker_relation_cache(void)
{
	relation_cache = shared_map("relation_cache", tallyhold_max_active_tables, tallyhold_max_active_tables,
								sizeof(Oid), sizeof(TallyholdRelationCacheEntry));
	relid_cache = shared_map("relid_cache", tallyhold_max_active_tables, tallyhold_max_active_tables,
							 sizeof(Oid), sizeof(TallyholdRelidCacheEntry));
}

/* The coordinator's entry counters (the launcher's block joins them later). */
static void
init_launcher_shmem(void)
{
	bool		found;

	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT)
		return;
	tallyhold_table_size_entry_num = ShmemInitStruct("tallyhold TableSizeEntry counter",
													 sizeof(pg_atomic_uint32), &found);
	if (!found)
		pg_atomic_init_u32(tallyhold_table_size_entry_num, 0);
	tallyhold_quota_info_entry_num = ShmemInitStruct("tallyhold QuotaInfoEntry counter",
													 sizeof(pg_atomic_uint32), &found);
	if (!found)
		pg_atomic_init_u32(tallyhold_quota_info_entry_num, 0);
}

static void
disk_quota_shmem_startup(void)
{
	bool		found;
	LWLockPadded *locks;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);

	locks = GetNamedLWLockTranche("TallyholdLocks");
	tallyhold_locks.active_table_lock = &locks[0].lock;
	tallyhold_locks.reject_map_lock = &locks[1].lock;
	tallyhold_locks.extension_ddl_message_lock = &locks[2].lock;
	tallyhold_locks.extension_ddl_lock = &locks[3].lock;
	tallyhold_locks.monitored_dbid_cache_lock = &locks[4].lock;
	tallyhold_locks.relation_cache_lock = &locks[5].lock;
	tallyhold_locks.dblist_lock = &locks[6].lock;
	tallyhold_locks.workerlist_lock = &locks[7].lock;
	tallyhold_locks.altered_reloid_cache_lock = &locks[8].lock;

	extension_ddl_message = ShmemInitStruct("disk_quota_extension_ddl_message",
											sizeof(ExtensionDDLMessage), &found);
	if (!found)
		memset(extension_ddl_message, 0, sizeof(ExtensionDDLMessage));

	disk_quota_reject_map = shared_map("rejectmap whose quota limitation is reached", REJECT_MAP_INIT_ENTRIES,
									   REJECT_MAP_MAX_ENTRIES, sizeof(RejectMapEntry),
									   sizeof(GlobalRejectMapEntry));
	init_shm_worker_active_tables();
	init_shm_worker_relation_cache();
	monitored_dbid_cache = shared_map("table oid cache which shoud tracking", tallyhold_max_monitored_databases,
									  tallyhold_max_monitored_databases, sizeof(Oid),
									  sizeof(MonitorDBEntryStruct));
	init_launcher_shmem();

	LWLockRelease(AddinShmemInitLock);
}

void
init_disk_quota_shmem(void)
{
	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = disk_quota_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = disk_quota_shmem_startup;
}

/* ---- Per-database maps of the coordinator ---------------------------- */

static HTAB *
model_map(const char *prefix, uint32 id, long init_size, long max_size, Size keysize, Size entrysize)
{
	char		name[64];

	snprintf(name, sizeof(name), "%s_%u", prefix, id);
	return shared_map(name, init_size, max_size, keysize, entrysize);
}

static void
attach_model_maps(uint32 id)
{
	table_size_map = model_map("TableSizeEntrymap", id, MODEL_MAP_INIT_ENTRIES,
							   tallyhold_max_table_segments / SEGMENT_SIZE_ARRAY_LENGTH,
							   sizeof(TableSizeEntryKey), sizeof(TableSizeEntry));
	local_disk_quota_reject_map = model_map("localrejectmap", id, LOCAL_REJECT_MAP_ENTRIES,
											LOCAL_REJECT_MAP_ENTRIES, sizeof(RejectMapEntry),
											sizeof(LocalRejectMapEntry));
	quota_info_map = model_map("QuotaInfoMap", id, MODEL_MAP_INIT_ENTRIES, quota_map_entries(),
							   sizeof(QuotaInfoEntryKey), sizeof(QuotaInfoEntry));
}

void
init_disk_quota_model(uint32 id)
{
	attach_model_maps(id);
}

/* Removes every entry of a map; the number removed. */
static uint32
empty_map(HTAB *map)
{
	HASH_SEQ_STATUS iter;
	void	   *entry;
	uint32		removed = 0;

	hash_seq_init(&iter, map);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		hash_search(map, entry, HASH_REMOVE, NULL);
		removed++;
	}
	return removed;
}

void
vacuum_disk_quota_model(uint32 id)
{
	uint32		n;

	attach_model_maps(id);
	n = empty_map(table_size_map);
	if (tallyhold_table_size_entry_num)
		pg_atomic_sub_fetch_u32(tallyhold_table_size_entry_num, n);
	empty_map(local_disk_quota_reject_map);
	n = empty_map(quota_info_map);
	if (tallyhold_quota_info_entry_num)
		pg_atomic_sub_fetch_u32(tallyhold_quota_info_entry_num, n);
}
