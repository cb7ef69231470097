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

#include <math.h>
#include <unistd.h>

#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "port/pg_crc32c.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"

#include "qvhost/dispatch.h"
#include "qvhost/identity.h"
#include "qvhost/role.h"

#include "tallyhold.h"

#define REJECT_MAP_INIT_ENTRIES 8192
#define REJECT_MAP_MAX_ENTRIES 1048576
#define LOCAL_REJECT_MAP_ENTRIES 8192
#define MODEL_MAP_INIT_ENTRIES 128
/* Keeps the per-database share in quota_map_entries from getting too small when the probes are
   divided among many databases. */
#define MIN_QUOTA_MAP_ENTRIES 1024

/* Filled in by disk_quota_shmem_startup, which hands out the locks of the tranche by position. */
TallyholdLocks tallyhold_locks;

HTAB	   *disk_quota_reject_map = NULL;
HTAB	   *active_tables_map = NULL;
HTAB	   *altered_reloid_cache = NULL;
HTAB	   *relation_cache = NULL;
HTAB	   *relid_cache = NULL;
HTAB	   *monitored_dbid_cache = NULL;
pg_atomic_uint32 *tallyhold_table_size_entry_num = NULL;
pg_atomic_uint32 *tallyhold_quota_info_entry_num = NULL;

/* These three belong to the database a worker serves. They are null until attach_model_maps sets
   them in that process. */
HTAB	   *table_size_map = NULL;
HTAB	   *local_disk_quota_reject_map = NULL;
HTAB	   *quota_info_map = NULL;

ExtensionDDLMessage *extension_ddl_message = NULL;
TallyholdGenerations *tallyhold_generations = NULL;

/* The hooks that were installed before ours. Ours call them first, so other preloaded libraries
   still get their turn. */
static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;

/* Shares the configured probes among the databases, with a lower bound. 65536 probes for 10
   databases give 6553 entries each, while 5000 for 10 would give 500 and is raised to 1024. */
static long
quota_map_entries(void)
{
	return Max(tallyhold_max_quota_probes / tallyhold_max_monitored_databases, MIN_QUOTA_MAP_ENTRIES);
}

/* Adds up the room for the shared structures. add_size and mul_size raise an error on overflow
   instead of wrapping round. A structure added to the startup code needs its share here too. */
Size
tallyhold_shmem_size(void)
{
	Size		size = 0;

	size = add_size(size, MAXALIGN(sizeof(ExtensionDDLMessage)));
	size = add_size(size, MAXALIGN(sizeof(TallyholdGenerations)));
	size = add_size(size, hash_estimate_size(REJECT_MAP_MAX_ENTRIES, sizeof(GlobalRejectMapEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(TallyholdActiveTableEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(TallyholdRelationCacheEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(TallyholdRelidCacheEntry)));
	size = add_size(size, hash_estimate_size(tallyhold_max_active_tables, sizeof(Oid)));
	size = add_size(size, hash_estimate_size(tallyhold_max_monitored_databases, sizeof(MonitorDBEntryStruct)));
	/* Segments stop here. Only the coordinator needs the launcher's memory, the two counters and
	   the maps of each database, and the latter are multiplied by the number of databases that can
	   be monitored. */
	if (QvIdentity.segindex == QV_COORDINATOR_CONTENT)
	{
		Size		worker = 0;

		size = add_size(size, tallyhold_launcher_shmem_size());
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
	/* Creates the map, or attaches to it if one of that name exists. That is how a worker finds
	   the maps of its slot again, so a name must go with the same key and entry sizes each time. */
	return TallyholdShmemInitHash(name, init_size, max_size, &ctl, HASH_ELEM, TALLYHOLD_TAG_HASH);
}

static void
init_shm_worker_active_tables(void)
{
	/* The whole entry is the key here, and likewise for altered_reloid_cache, so both maps work as
	   sets: adding the same thing twice leaves one entry. */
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

/* ---- The coordinator's reject map on disk ------------------------------
 *
 * The coordinator's reject map lives in shared memory, which the server
 * makes anew after any process of it crashed (a worker killed, for one)
 * and at every start. Until each database's worker has finished its first
 * round again, the map would be empty and every write would pass. So each
 * change of the map is also written to a file of the data directory, and
 * the start of shared memory reads it back: the exceeded quotas refuse
 * writes from the first statement on. The first round of a database then
 * keeps only those of its entries that it finds exceeded again.
 */
#define REJECT_MAP_FILE "tallyhold_rejectmap"
/* A file that starts with another value is ignored on reading. Entries are written as raw structs,
   so a new layout of GlobalRejectMapEntry calls for a new value: fields swapped within the same
   size would still pass the checksum. */
#define REJECT_MAP_FILE_MAGIC 0x54485231

/*
 * Writes the instance's reject map to its file, in place (header, entries,
 * checksum): a file cut short by a crash while it was written is ignored
 * when it is read back.
 * REQUIRES: reject_map_lock held exclusively (writers of the file queue).
 */
void
save_reject_map(void)
{
	FILE	   *file;
	HASH_SEQ_STATUS iter;
	GlobalRejectMapEntry *e;
	uint32		header[2];
	pg_crc32c	crc;
	bool		ok;

	/* Segments keep no such file, and without a map there is nothing to write. */
	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT || disk_quota_reject_map == NULL)
		return;
	file = AllocateFile(REJECT_MAP_FILE, PG_BINARY_W);
	if (file == NULL)
	{
		/* Failing to write is only logged. The map in shared memory stays in force; just a later
		   restart would lack the current state. */
		ereport(LOG, (errcode_for_file_access(),
					  errmsg("[tallyhold] could not write file \"%s\": %m", REJECT_MAP_FILE)));
		return;
	}
	/* The count must equal the number of entries that follow, because the reader uses it to find
	   the checksum. The caller's exclusive lock keeps it true during the scan. */
	header[0] = REJECT_MAP_FILE_MAGIC;
	header[1] = (uint32) hash_get_num_entries(disk_quota_reject_map);
	INIT_CRC32C(crc);
	ok = fwrite(header, sizeof(header), 1, file) == 1;
	hash_seq_init(&iter, disk_quota_reject_map);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		/* The checksum covers the raw bytes of the entries, not the header. After a failed write
		   the loop still runs to its end, so the scan finishes by itself and needs no
		   hash_seq_term. */
		COMP_CRC32C(crc, e, sizeof(*e));
		if (ok)
			ok = fwrite(e, sizeof(*e), 1, file) == 1;
	}
	FIN_CRC32C(crc);
	if (ok)
		ok = fwrite(&crc, sizeof(crc), 1, file) == 1;
	/* Buffered data may reach the file only when it is closed, so an error here counts as a failed
	   write too. */
	if (FreeFile(file) != 0)
		ok = false;
	if (!ok)
		ereport(LOG, (errcode_for_file_access(),
					  errmsg("[tallyhold] could not write file \"%s\": %m", REJECT_MAP_FILE)));
}

/* Reads the file into the new, empty reject map (postmaster, at shared-memory start). */
static void
load_reject_map(void)
{
	FILE	   *file;
	uint32		header[2];
	pg_crc32c	crc;
	pg_crc32c	stored;
	bool		valid = false;

	/* A map that already holds entries is left alone, so the file cannot overwrite newer state. */
	if (QvIdentity.segindex != QV_COORDINATOR_CONTENT || hash_get_num_entries(disk_quota_reject_map) > 0)
		return;
	file = AllocateFile(REJECT_MAP_FILE, PG_BINARY_R);
	if (file == NULL)
	{
		/* A missing file is normal, for example before any quota was ever exceeded, and is not
		   logged. */
		if (errno != ENOENT)
			ereport(LOG, (errcode_for_file_access(),
						  errmsg("[tallyhold] could not read file \"%s\": %m", REJECT_MAP_FILE)));
		return;
	}
	/* The count is not covered by the checksum, so it is held to the map's maximum before it sizes
	   the allocation. */
	if (fread(header, sizeof(header), 1, file) == 1 && header[0] == REJECT_MAP_FILE_MAGIC &&
		header[1] <= REJECT_MAP_MAX_ENTRIES)
	{
		/* At least one element is allocated, so an empty map does not ask for zero bytes. Without
		   enough memory the result is null and the file is ignored, rather than an error stopping
		   the server's start. */
		GlobalRejectMapEntry *entries = palloc_extended(sizeof(GlobalRejectMapEntry) * Max(header[1], 1),
														MCXT_ALLOC_NO_OOM);

		if (entries != NULL && fread(entries, sizeof(GlobalRejectMapEntry), header[1], file) == header[1] &&
			fread(&stored, sizeof(stored), 1, file) == 1)
		{
			INIT_CRC32C(crc);
			COMP_CRC32C(crc, entries, sizeof(GlobalRejectMapEntry) * header[1]);
			FIN_CRC32C(crc);
			valid = EQ_CRC32C(crc, stored);
		}
		/* Entries go into the map only after the whole file passed the checksum, so a damaged file
		   adds none of them. If the map has no room, HASH_ENTER_NULL returns null and the entry is
		   skipped. */
		for (uint32 i = 0; valid && i < header[1]; i++)
		{
			GlobalRejectMapEntry *g = hash_search(disk_quota_reject_map, &entries[i].keyitem, HASH_ENTER_NULL, NULL);

			if (g != NULL)
				memcpy(g, &entries[i], sizeof(GlobalRejectMapEntry));
		}
		if (entries != NULL)
			pfree(entries);
	}
	if (!valid)
		ereport(LOG, (errmsg("[tallyhold] ignoring file \"%s\": not a complete reject map", REJECT_MAP_FILE)));
	FreeFile(file);
}

static void
disk_quota_shmem_startup(void)
{
	bool		found;
	LWLockPadded *locks;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();

	/* Held over the whole setup, so that of several processes only one creates and fills the
	   structures. */
	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);

	/* The positions 0 to 8 are fixed here. A new lock needs the next position and a larger
	   TALLYHOLD_LOCK_COUNT, which is what the request hook asks for. */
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
	/* Cleared only when newly made. If the structure was found, another process may already be
	   using it. */
	if (!found)
		memset(extension_ddl_message, 0, sizeof(ExtensionDDLMessage));
	tallyhold_generations = ShmemInitStruct("tallyhold hook generations", sizeof(TallyholdGenerations), &found);
	if (!found)
	{
		pg_atomic_init_u64(&tallyhold_generations->monitored, 0);
		pg_atomic_init_u64(&tallyhold_generations->active_tables, 0);
	}

	disk_quota_reject_map = shared_map("rejectmap whose quota limitation is reached", REJECT_MAP_INIT_ENTRIES,
									   REJECT_MAP_MAX_ENTRIES, sizeof(RejectMapEntry),
									   sizeof(GlobalRejectMapEntry));
	/* Must follow the creation of the map, which it fills. */
	load_reject_map();
	init_shm_worker_active_tables();
	init_shm_worker_relation_cache();
	monitored_dbid_cache = shared_map("table oid cache which shoud tracking", tallyhold_max_monitored_databases,
									  tallyhold_max_monitored_databases, sizeof(Oid),
									  sizeof(MonitorDBEntryStruct));
	init_launcher_shmem();

	LWLockRelease(AddinShmemInitLock);
}

/* Must run while the library is being preloaded, before the server calls these hooks. It only
   installs them; the memory is requested and set up when they run. */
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
	/* The id is part of the name, so each slot has its own maps: id 3 gives "QuotaInfoMap_3". */
	char		name[64];

	snprintf(name, sizeof(name), "%s_%u", prefix, id);
	return shared_map(name, init_size, max_size, keysize, entrysize);
}

/* Points the three process-local variables at the maps of one slot, creating maps that do not
   exist yet. */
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
		/* The entry can serve as the key because a hash entry begins with its key. Removing the
		   entry just returned is allowed during a scan. */
		hash_search(map, entry, HASH_REMOVE, NULL);
		removed++;
	}
	return removed;
}

void
vacuum_disk_quota_model(uint32 id)
{
	uint32		n;

	/* The process doing the cleaning may not be the one that used the slot, so it attaches to the
	   maps first. */
	attach_model_maps(id);
	n = empty_map(table_size_map);
	/* The counter is shared by all databases, so only the entries removed from this slot are taken
	   off. Without this step their room would stay counted as used. */
	if (tallyhold_table_size_entry_num)
		pg_atomic_sub_fetch_u32(tallyhold_table_size_entry_num, n);
	empty_map(local_disk_quota_reject_map);
	n = empty_map(quota_info_map);
	if (tallyhold_quota_info_entry_num)
		pg_atomic_sub_fetch_u32(tallyhold_quota_info_entry_num, n);
}

/* ---- The refresh round ------------------------------------------------
 *
 * One round of a database's worker: the tables the segments report active
 * are measured, their size changes are charged to the quota keys of their
 * schema, owner and tablespace (moves and drops included), the exceeded
 * quotas enter the instance's reject map, changed sizes are written to
 * tallyhold.table_size, and the reject map is sent to the segments when the
 * hard limit needs it.
 */
int			SEGCOUNT = 0;

#define TABLE_EXIST 1
/* The top bit of a slot marks a size that is not yet written to tallyhold.table_size, and the
   other 63 bits hold the size. A slot of 8192 with the mark reads as 8192 through SLOT_SIZE. This
   works only for sizes that are not negative. */
#define SLOT_CHANGED ((int64) (UINT64CONST(1) << 63))
#define SLOT_SIZE(v) ((int64) ((uint64) (v) & ~(UINT64CONST(1) << 63)))
#define FLUSH_BATCH_ROWS 1000000

/* Both tables are indexed by QuotaType, so their order must follow its values. The first says how
   many keys a type has, the second in which system cache each key is looked up. The 0 beside a
   single key is filler and is not read. */
static const int quota_key_num[NUM_QUOTA_TYPES] = {1, 1, 2, 2, 1};
static const int quota_key_caches[NUM_QUOTA_TYPES][2] = {
	{NAMESPACEOID, 0}, {AUTHOID, 0}, {NAMESPACEOID, TABLESPACEOID}, {AUTHOID, TABLESPACEOID}, {TABLESPACEOID, 0}
};

static void
spi_connect_or_error(bool with_code)
{
	int			ret = SPI_connect();

	if (ret != SPI_OK_CONNECT)
	{
		if (with_code)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] unable to connect to execute SPI query, return code: %d", ret)));
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("[tallyhold] unable to connect to execute SPI query")));
	}
}

/* The quota entry of a key, created when the quota count allows; null otherwise. */
static QuotaInfoEntry *
put_quota_map_entry(QuotaType type, const Oid *keys, int16 segid)
{
	QuotaInfoEntryKey key;
	QuotaInfoEntry *entry;
	bool		found;

	/* Zeroing makes the unused second key and any padding the same for equal keys. Callers may
	   pass two keys for a one-key type: the loop copies just as many as the type has. */
	memset(&key, 0, sizeof(key));
	key.type = type;
	for (int i = 0; i < quota_key_num[type]; i++)
		key.keys[i] = keys[i];
	key.segid = segid;
	/* Once the shared count reaches the maximum, no entry is created, but existing ones are still
	   found and updated. Sizes for a key without an entry are then dropped by the callers. */
	if (pg_atomic_read_u32(tallyhold_quota_info_entry_num) < (uint32) tallyhold_max_quota_probes)
	{
		entry = hash_search(quota_info_map, &key, HASH_ENTER_NULL, &found);
		if (entry != NULL && !found)
		{
			/* A new entry starts with nothing charged and with -1, meaning no limit. The warning
			   is raised by the addition that reaches the maximum, not by each later refusal. */
			entry->size = 0;
			entry->limit = -1;
			if (pg_atomic_add_fetch_u32(tallyhold_quota_info_entry_num, 1) >= (uint32) tallyhold_max_quota_probes)
				ereport(WARNING, (errmsg("[tallyhold] the number of quota probe exceeds the limit, please increase the GUC value for tallyhold.max_quota_probes. Current tallyhold.max_quota_probes value: %d",
										 tallyhold_max_quota_probes)));
		}
		return entry;
	}
	return hash_search(quota_info_map, &key, HASH_FIND, NULL);
}

static void
update_limit_for_quota(int64 limit, float4 segratio, QuotaType type, const Oid *keys)
{
	/* Id -1 stands for the whole quota and 0 to SEGCOUNT - 1 for the single segments, so each
	   quota sets SEGCOUNT + 1 entries. */
	for (int s = -1; s < SEGCOUNT; s++)
	{
		QuotaInfoEntry *entry = put_quota_map_entry(type, keys, (int16) s);

		if (entry == NULL)
			continue;
		if (s == -1)
			entry->limit = limit;
		else
		{
			/* With a limit of 1073741824 bytes, 4 segments and a ratio of 1.5, each segment gets
			   268435456 * 1.5 = 402653184. A ratio of 0 gives a limit of 0, which
			   refresh_quota_info_map treats as none. SEGCOUNT is at least 1 here, as
			   refresh_disk_quota_model checks it first. */
			float4		per_segment = (float4) (limit / SEGCOUNT) * segratio;

			entry->limit = (int64) round((double) per_segment);
		}
	}
}

static void
update_size_for_quota(int64 size, QuotaType type, const Oid *keys, int16 segid)
{
	QuotaInfoEntry *entry = put_quota_map_entry(type, keys, segid);

	if (entry != NULL)
		entry->size += size;
}

/* Moves a size from one key to another, leaving the sum over both unchanged as long as both
   entries exist. */
static void
transfer_table_for_quota(int64 size, QuotaType type, const Oid *old_keys, const Oid *new_keys, int16 segid)
{
	update_size_for_quota(-size, type, old_keys, segid);
	update_size_for_quota(size, type, new_keys, segid);
}

static bool
load_quotas(void)
{
	MemoryContext cxt = CurrentMemoryContext;
	bool		ok = false;

	StartTransactionCommand();
	PG_TRY();
	{
		HASH_SEQ_STATUS iter;
		QuotaInfoEntry *q;
		Oid			types[2] = {INT4OID, INT4OID};
		Datum		values[2] = {Int32GetDatum(NAMESPACE_TABLESPACE_QUOTA), Int32GetDatum(ROLE_TABLESPACE_QUOTA)};
		TupleDesc	tupdesc;
		int			ret;

		spi_connect_or_error(true);
		PushActiveSnapshot(GetTransactionSnapshot());
		/* All limits are cleared before the table is read, so a quota whose row was deleted since
		   the last round stops applying. The sizes stay, because they are kept up to date by
		   differences. */
		hash_seq_init(&iter, quota_info_map);
		while ((q = hash_seq_search(&iter)) != NULL)
			q->limit = -1;

		ret = SPI_execute_with_args("SELECT c.targetOid, c.quotaType, c.quotalimitMB, COALESCE(c.segratio, 0) AS segratio, COALESCE(t.tablespaceoid, 0) AS tablespaceoid, COALESCE(t.primaryOid, 0) AS primaryoid FROM tallyhold.quota_config AS c LEFT OUTER JOIN tallyhold.target AS t ON c.targetOid = t.rowId AND c.quotaType IN ($1, $2) AND c.quotaType = t.quotaType",
									2, types, values, NULL, true, 0);
		if (ret != SPI_OK_SELECT)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] load_quotas SPI_execute failed: error code %d", ret)));
		tupdesc = SPI_tuptable->tupdesc;
		if (tupdesc->natts != 6 || SPI_gettypeid(tupdesc, 1) != OIDOID || SPI_gettypeid(tupdesc, 2) != INT4OID ||
			SPI_gettypeid(tupdesc, 3) != INT8OID)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("[tallyhold] configuration table is corrupted in database \"%s\", please recreate tallyhold extension",
								   get_database_name(MyDatabaseId))));
		for (uint64 i = 0; i < SPI_processed; i++)
		{
			HeapTuple	tup = SPI_tuptable->vals[i];
			bool		n1,
						n2,
						n3,
						isnull;
			Oid			target = DatumGetObjectId(SPI_getbinval(tup, tupdesc, 1, &n1));
			int			type = DatumGetInt32(SPI_getbinval(tup, tupdesc, 2, &n2));
			int64		limit_mb = DatumGetInt64(SPI_getbinval(tup, tupdesc, 3, &n3));
			float4		segratio = DatumGetFloat4(SPI_getbinval(tup, tupdesc, 4, &isnull));
			Oid			spcoid = DatumGetObjectId(SPI_getbinval(tup, tupdesc, 5, &isnull));
			Oid			primary = DatumGetObjectId(SPI_getbinval(tup, tupdesc, 6, &isnull));
			Oid			keys[2];

			if (n1 || n2 || n3)
				ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
								errmsg("[tallyhold] attibutes in configuration table MUST NOT be NULL")));
			/* Skips types this code does not know. The value indexes the tables above, so it must
			   be in range. */
			if (type < 0 || type >= NUM_QUOTA_TYPES)
				continue;
			if (type == NAMESPACE_TABLESPACE_QUOTA || type == ROLE_TABLESPACE_QUOTA)
			{
				/* The outer join yields 0 when a config row has no matching target row. Without a
				   tablespace there is no key to attach the limit to. */
				if (!OidIsValid(spcoid))
					ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
									errmsg("[tallyhold] tablespace Oid MUST NOT be NULL for quota type: %d. num_keys: %d",
										   type, quota_key_num[type])));
				/* For these two types the target is a rowId, so the real key comes from the joined
				   row: schema or role first, then tablespace. The same order is used in
				   charge_table and quota_key_caches. */
				keys[0] = primary;
				keys[1] = spcoid;
			}
			else
				keys[0] = target;
			/* Limits are configured in megabytes but compared in bytes: 10 becomes 10485760. */
			update_limit_for_quota(limit_mb * 1048576, segratio, (QuotaType) type, keys);
		}
		tallyhold_finish_internal_transaction();
		ok = true;
	}
	PG_CATCH();
	{
		/* The error ends this transaction but is not raised again. The caller sees false and
		   leaves out the rest of the round. */
		tallyhold_log_and_abort(cxt);
	}
	PG_END_TRY();
	return ok;
}

/* Charges a size to the four keys of a schema, owner and tablespace. */
static void
charge_table(int64 size, Oid nsp, Oid owner, Oid spc, int16 segid)
{
	/* The size can be negative, which takes it off again. TABLESPACE_QUOTA gets no charge, since
	   its row only supplies a ratio. */
	Oid			k_nsp[1] = {nsp};
	Oid			k_role[1] = {owner};
	Oid			k_role_spc[2] = {owner, spc};
	Oid			k_nsp_spc[2] = {nsp, spc};

	update_size_for_quota(size, NAMESPACE_QUOTA, k_nsp, segid);
	update_size_for_quota(size, ROLE_QUOTA, k_role, segid);
	update_size_for_quota(size, ROLE_TABLESPACE_QUOTA, k_role_spc, segid);
	update_size_for_quota(size, NAMESPACE_TABLESPACE_QUOTA, k_nsp_spc, segid);
}

/* The last segment id (exclusive) of a table-size entry's group. */
static int
group_end(int group)
{
	/* An entry holds SEGMENT_SIZE_ARRAY_LENGTH slots and the first id is -1, so ids are shifted by
	   one. If the length were 4, group 0 would cover -1 to 2 and group 1 would cover 3 to 6, cut
	   off at SEGCOUNT for the last group. */
	return Min(group * SEGMENT_SIZE_ARRAY_LENGTH + SEGMENT_SIZE_ARRAY_LENGTH - 1, SEGCOUNT);
}

static List *
merge_uncommitted_table_to_oidlist(List *oidlist)
{
	HASH_SEQ_STATUS iter;
	TallyholdRelationCacheEntry *e;

	if (relation_cache == NULL)
		return oidlist;
	/* Drops entries of committed relations first, so the scan below has fewer tables that
	   get_rel_oid_list returned already. */
	remove_committed_relation_from_cache();
	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	hash_seq_init(&iter, relation_cache);
	while ((e = hash_seq_search(&iter)) != NULL)
	{
		/* A table listed already (committed, its entry not yet gone) counts once. */
		if (e->relid == e->primary_table_relid && e->rnode.node.dbNode == MyDatabaseId)
			oidlist = list_append_unique_oid(oidlist, e->relid);
	}
	LWLockRelease(tallyhold_locks.relation_cache_lock);
	return oidlist;
}

/* Whether tallyhold.table_size holds `size` for the table on segment id `segid`. */
static bool
stored_size_is(HTAB *stored, Oid relid, int segid, int64 size)
{
	TableEntryKey key;
	TallyholdActiveTableEntry *entry;

	memset(&key, 0, sizeof(key));
	key.reloid = relid;
	key.segid = segid;
	entry = hash_search(stored, &key, HASH_FIND, NULL);
	return entry != NULL && (int64) entry->tablesize == size;
}

/*
 * Charges the measured sizes in `stats`. In the first round `stored` holds
 * the sizes of tallyhold.table_size: a slot whose measured size is the
 * stored one is not written back.
 */
static void
calculate_table_disk_usage(HTAB *stats, HTAB *stored)
{
	HASH_SEQ_STATUS iter;
	TableSizeEntry *tse;
	List	   *oidlist;
	ListCell   *lc;
	uint32		table_limit = (uint32) (tallyhold_max_table_segments / SEGMENT_SIZE_ARRAY_LENGTH);

	/* Clears the mark on all entries. Those still unmarked after the loop over the tables belong
	   to dropped tables. */
	hash_seq_init(&iter, table_size_map);
	while ((tse = hash_seq_search(&iter)) != NULL)
		tse->flag &= ~TABLE_EXIST;

	oidlist = merge_uncommitted_table_to_oidlist(get_rel_oid_list());
	foreach(lc, oidlist)
	{
		Oid			relid = lfirst_oid(lc);
		HeapTuple	tuple;
		Oid			owner,
					nsp,
					spc;

		tuple = SearchSysCacheCopy1(RELOID, ObjectIdGetDatum(relid));
		if (HeapTupleIsValid(tuple))
		{
			Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

			owner = form->relowner;
			nsp = form->relnamespace;
			/* A reltablespace of 0 in pg_class means the database's default tablespace. It is
			   replaced by the real OID so that the charge goes to the key a quota would name. */
			spc = OidIsValid(form->reltablespace) ? form->reltablespace : MyDatabaseTableSpace;
		}
		else
		{
			TallyholdRelationCacheEntry *e;

			/* A table created by a transaction that is still open is not visible in the system
			   cache, so its owner and schema come from the shared relation cache. The values are
			   copied under the lock; afterwards e is only compared with null. */
			LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
			e = hash_search(relation_cache, &relid, HASH_FIND, NULL);
			if (e != NULL)
			{
				owner = e->owneroid;
				nsp = e->namespaceoid;
				spc = OidIsValid(e->rnode.node.spcNode) ? e->rnode.node.spcNode : MyDatabaseTableSpace;
			}
			LWLockRelease(tallyhold_locks.relation_cache_lock);
			if (e == NULL)
			{
				ereport(WARNING, (errmsg("cache lookup failed for relation %u", relid)));
				/* Leaves the table's entries unmarked, so the passes below treat it as dropped. */
				continue;
			}
		}

		for (int s = -1; s < SEGCOUNT; s++)
		{
			TableSizeEntryKey key;
			TableEntryKey akey;
			TallyholdActiveTableEntry *active;
			/* Ids start at -1, hence the shift by one. With an array length of 4, id -1 is slot 0
			   of group 0 and id 3 is slot 0 of group 1. */
			int			group = (s + 1) / SEGMENT_SIZE_ARRAY_LENGTH;
			int			slot = (s + 1) % SEGMENT_SIZE_ARRAY_LENGTH;
			bool		found;

			memset(&key, 0, sizeof(key));
			key.reloid = relid;
			key.id = group;
			/* Above the limit no new entry is made. Known tables are still followed, and a table
			   without an entry for this group is left out from here on. */
			if (pg_atomic_read_u32(tallyhold_table_size_entry_num) > table_limit)
			{
				tse = hash_search(table_size_map, &key, HASH_FIND, NULL);
				if (tse == NULL)
					break;
				tse->flag |= TABLE_EXIST;
			}
			else
			{
				tse = hash_search(table_size_map, &key, HASH_ENTER, &found);
				if (found)
					tse->flag |= TABLE_EXIST;
				else
				{
					if (pg_atomic_add_fetch_u32(tallyhold_table_size_entry_num, 1) > table_limit)
						ereport(WARNING, (errmsg("[tallyhold] the number of tables exceeds the limit, please increase the GUC value for tallyhold.max_table_segments. Current tallyhold.max_table_segments value: %d",
												 tallyhold_max_table_segments)));
					/* A new entry starts with invalid owner, schema and tablespace, so the
					   transfers below see each of them as changed. All its slots are marked as
					   changed, so each gets a row in table_size even if its size is 0. */
					tse->tablespaceoid = tse->namespaceoid = tse->owneroid = InvalidOid;
					memset(tse->totalsize, 0, sizeof(tse->totalsize));
					for (int m = group * SEGMENT_SIZE_ARRAY_LENGTH - 1; m < group_end(group); m++)
						tse->totalsize[(m + 1) % SEGMENT_SIZE_ARRAY_LENGTH] |= SLOT_CHANGED;
					tse->flag = TABLE_EXIST;
				}
			}

			memset(&akey, 0, sizeof(akey));
			akey.reloid = relid;
			akey.segid = s;
			active = hash_search(stats, &akey, HASH_FIND, NULL);
			if (active != NULL)
			{
				int64		new_size;
				int64		delta;

				/* For id -1 the size that calculate_table_size returns is added to the one in
				   stats, so the total includes the part measured here. */
				if (s == -1)
				{
					Qv_role = QV_ROLE_UTILITY;
					active->tablesize += calculate_table_size(relid);
					Qv_role = QV_ROLE_DISPATCH;
				}
				new_size = (int64) active->tablesize;
				/* Only the difference is charged: a table that grew from 8192 to 24576 bytes adds
				   16384 to its keys. The charge goes to the keys stored in the entry, and the
				   transfers below then move the full size if the table has new ones. */
				delta = new_size - SLOT_SIZE(tse->totalsize[slot]);
				tse->totalsize[slot] = new_size | SLOT_CHANGED;
				charge_table(delta, tse->namespaceoid, tse->owneroid, tse->tablespaceoid, (int16) s);
			}
			if (stored != NULL && stored_size_is(stored, relid, s, SLOT_SIZE(tse->totalsize[slot])))
				tse->totalsize[slot] = SLOT_SIZE(tse->totalsize[slot]);

			{
				/* Compares the stored keys with the current ones and moves the whole size for
				   those that differ. For a new table of 8192 bytes, the charge above went to the
				   invalid keys. It is taken off them here and put on the real ones, which leaves
				   the invalid keys at 0. */
				int64		size = SLOT_SIZE(tse->totalsize[slot]);
				Oid			old_nsp[2] = {tse->namespaceoid, tse->tablespaceoid};
				Oid			new_nsp[2] = {nsp, spc};
				Oid			old_role[2] = {tse->owneroid, tse->tablespaceoid};
				Oid			new_role[2] = {owner, spc};

				if (tse->namespaceoid != nsp)
					transfer_table_for_quota(size, NAMESPACE_QUOTA, old_nsp, new_nsp, (int16) s);
				if (tse->owneroid != owner)
					transfer_table_for_quota(size, ROLE_QUOTA, old_role, new_role, (int16) s);
				if (tse->tablespaceoid != spc || tse->namespaceoid != nsp)
					transfer_table_for_quota(size, NAMESPACE_TABLESPACE_QUOTA, old_nsp, new_nsp, (int16) s);
				if (tse->tablespaceoid != spc || tse->owneroid != owner)
					transfer_table_for_quota(size, ROLE_TABLESPACE_QUOTA, old_role, new_role, (int16) s);
			}
			/* The new keys are stored only after the last slot of the group. Stored earlier, the
			   remaining slots would seem unchanged and their sizes would stay with the old keys. */
			if (s == group_end(group) - 1)
			{
				tse->owneroid = owner;
				tse->namespaceoid = nsp;
				tse->tablespaceoid = spc;
			}
		}
		if (HeapTupleIsValid(tuple))
			heap_freetuple(tuple);
	}
	list_free(oidlist);

	/* Dropped tables leave their keys now; their entries go with the flush. */
	hash_seq_init(&iter, table_size_map);
	while ((tse = hash_seq_search(&iter)) != NULL)
	{
		if (tse->flag & TABLE_EXIST)
			continue;
		/* Takes off what each slot had charged. The entry itself must stay until
		   flush_to_table_size has listed its rows for deletion. */
		for (int s = tse->key.id * SEGMENT_SIZE_ARRAY_LENGTH - 1; s < group_end(tse->key.id); s++)
			charge_table(-SLOT_SIZE(tse->totalsize[(s + 1) % SEGMENT_SIZE_ARRAY_LENGTH]), tse->namespaceoid,
						 tse->owneroid, tse->tablespaceoid, (int16) s);
	}
}

/*
 * Marks an exceeded quota in the local reject map. When both the total and
 * a per-segment entry of a quota are exceeded, the total (segexceeded
 * false) wins whatever order the quota map is scanned in.
 */
static void
add_quota_to_rejectmap(QuotaType type, Oid targetoid, Oid tablespaceoid, bool segexceeded)
{
	RejectMapEntry key;
	LocalRejectMapEntry *entry;
	bool		found;

	ereport(DEBUG1, (errmsg("[tallyhold] Put object %u to rejectmap", targetoid)));
	memset(&key, 0, sizeof(key));
	key.targetoid = targetoid;
	key.databaseoid = MyDatabaseId;
	key.tablespaceoid = tablespaceoid;
	key.targettype = (uint32) type;
	entry = hash_search(local_disk_quota_reject_map, &key, HASH_ENTER_NULL, &found);
	if (entry == NULL)
		return;
	/* found is tested first because the fields of a new entry are not set yet. For an entry
	   already marked this round, true only survives if both calls pass true: the total's false
	   wins, whether it came first or second. */
	if (!found || !entry->isexceeded)
		entry->segexceeded = segexceeded;
	else
		entry->segexceeded = entry->segexceeded && segexceeded;
	entry->isexceeded = true;
}

static void
refresh_quota_info_map(void)
{
	HASH_SEQ_STATUS iter;
	QuotaInfoEntry *q;

	hash_seq_init(&iter, quota_info_map);
	while ((q = hash_seq_search(&iter)) != NULL)
	{
		QuotaType	type = q->key.type;
		bool		gone = false;

		/* A quota entry goes away as soon as one of its objects no longer exists. This also clears
		   the entries for invalid keys that new tables are first charged to. */
		for (int i = 0; i < quota_key_num[type]; i++)
		{
			if (!SearchSysCacheExists1(quota_key_caches[type][i], ObjectIdGetDatum(q->key.keys[i])))
			{
				gone = true;
				break;
			}
		}
		if (gone)
		{
			hash_search(quota_info_map, &q->key, HASH_REMOVE, NULL);
			pg_atomic_sub_fetch_u32(tallyhold_quota_info_entry_num, 1);
			continue;
		}
		/* Reaching the limit exactly counts as exceeded. Limits of -1 (no quota) and 0 (no ratio)
		   are passed over. */
		if (q->limit > 0 && q->size >= q->limit)
			add_quota_to_rejectmap(type, q->key.keys[0],
								   (type == NAMESPACE_TABLESPACE_QUOTA || type == ROLE_TABLESPACE_QUOTA) ?
								   q->key.keys[1] : InvalidOid,
								   q->key.segid != -1);
	}
}

/* Runs one list as a single statement and empties the list for the next batch. The format must
   contain exactly one %s, which takes the rows. */
static void
run_flush_statement(const char *format, StringInfo list, int expected, const char *what)
{
	char	   *sql = psprintf(format, list->data);
	int			ret = SPI_execute(sql, false, 0);

	if (ret != expected)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] %s SPI_execute failed: error code %d", what, ret)));
	pfree(sql);
	resetStringInfo(list);
}

#define DELETE_TABLE_SIZE_SQL \
	"WITH deleted_table AS ( VALUES %s ) delete from tallyhold.table_size where (tableid, segid) in ( SELECT * FROM deleted_table );"
#define INSERT_TABLE_SIZE_SQL "insert into tallyhold.table_size values %s;"

static void
delete_from_table_size_map(StringInfo list)
{
	run_flush_statement(DELETE_TABLE_SIZE_SQL, list, SPI_OK_DELETE, "delete_from_table_size_map");
}

static void
insert_into_table_size_map(StringInfo list)
{
	run_flush_statement(INSERT_TABLE_SIZE_SQL, list, SPI_OK_INSERT, "insert_into_table_size_map");
}

/* Appends one row to a flush list, running the list once it passes the batch size. */
static void
append_flush_row(StringInfo list, int *count, void (*run) (StringInfo), const char *row)
{
	/* The count decides on the comma, so it has to go back to 0 whenever the list is emptied. The
	   list runs when the count passes the batch size, that is with 1000001 rows. */
	appendStringInfo(list, "%s%s", *count == 0 ? " " : ", ", row);
	if (++*count > FLUSH_BATCH_ROWS)
	{
		run(list);
		*count = 0;
	}
}

static void
flush_to_table_size(void)
{
	HASH_SEQ_STATUS iter;
	TableSizeEntry *tse;
	StringInfoData deletes,
				inserts;
	int			ndeletes = 0,
				ninserts = 0;
	/* The value is copied because the setting is changed next, and the string returned by
	   GetConfigOption need not outlive that. It is put back after the statements below. */
	char	   *optimizer = pstrdup(GetConfigOption("optimizer", true, false) ? GetConfigOption("optimizer", true, false) : "off");
	char		row[128];

	SetConfigOption("optimizer", "off", PGC_USERSET, PGC_S_SESSION);
	initStringInfo(&deletes);
	initStringInfo(&inserts);
	hash_seq_init(&iter, table_size_map);
	while ((tse = hash_seq_search(&iter)) != NULL)
	{
		bool		exists = (tse->flag & TABLE_EXIST) != 0;

		for (int s = tse->key.id * SEGMENT_SIZE_ARRAY_LENGTH - 1; s < group_end(tse->key.id); s++)
		{
			int64	   *slot = &tse->totalsize[(s + 1) % SEGMENT_SIZE_ARRAY_LENGTH];

			/* A changed slot is written as a delete of its old row plus an insert of the new one,
			   and then loses its mark. Unchanged slots cost no statement at all. */
			if (exists && (*slot & SLOT_CHANGED))
			{
				snprintf(row, sizeof(row), "(%u,%d)", tse->key.reloid, s);
				append_flush_row(&deletes, &ndeletes, delete_from_table_size_map, row);
				snprintf(row, sizeof(row), "(%u,%ld,%d)", tse->key.reloid, (long) SLOT_SIZE(*slot), s);
				append_flush_row(&inserts, &ninserts, insert_into_table_size_map, row);
				*slot = SLOT_SIZE(*slot);
			}
			else if (!exists)
			{
				snprintf(row, sizeof(row), "(%u,%d)", tse->key.reloid, s);
				append_flush_row(&deletes, &ndeletes, delete_from_table_size_map, row);
			}
		}
		if (!exists)
		{
			/* The entry can go now, because its rows are already listed and
			   calculate_table_disk_usage has taken its sizes off the quotas. */
			hash_search(table_size_map, &tse->key, HASH_REMOVE, NULL);
			pg_atomic_sub_fetch_u32(tallyhold_table_size_entry_num, 1);
		}
	}
	/* The remaining deletes run before the remaining inserts. Both lists can name the same table
	   and segment, and in the other order the delete would remove the row just inserted. */
	if (ndeletes > 0)
		delete_from_table_size_map(&deletes);
	if (ninserts > 0)
		insert_into_table_size_map(&inserts);
	SetConfigOption("optimizer", optimizer, PGC_USERSET, PGC_S_SESSION);
	pfree(deletes.data);
	pfree(inserts.data);
	pfree(optimizer);
}

/*
 * Publishes the round's exceeded quotas; true when the shared map changed.
 * The first round of a database also drops the entries of the database it
 * did not find exceeded (read back from the file, see above).
 */
static bool
flush_local_reject_map(bool is_init)
{
	HASH_SEQ_STATUS iter;
	LocalRejectMapEntry *local;
	GlobalRejectMapEntry *g;
	bool		changed = false;

	/* The lock is held until the file is written, so readers see the round's result as a whole,
	   and save_reject_map requires it. */
	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_EXCLUSIVE);
	if (is_init)
	{
		hash_seq_init(&iter, disk_quota_reject_map);
		while ((g = hash_seq_search(&iter)) != NULL)
		{
			/* The map is shared by all databases, and each worker may judge only the entries of
			   its own. */
			if (g->keyitem.databaseoid != MyDatabaseId)
				continue;
			local = hash_search(local_disk_quota_reject_map, &g->keyitem, HASH_FIND, NULL);
			if (local == NULL || !local->isexceeded)
			{
				hash_search(disk_quota_reject_map, &g->keyitem, HASH_REMOVE, NULL);
				changed = true;
			}
		}
	}
	hash_seq_init(&iter, local_disk_quota_reject_map);
	while ((local = hash_seq_search(&iter)) != NULL)
	{
		if (local->isexceeded)
		{
			bool		found;

			g = hash_search(disk_quota_reject_map, &local->keyitem, HASH_ENTER_NULL, &found);
			if (g == NULL)
			{
				ereport(WARNING, (errmsg("[tallyhold] Shared disk quota reject map size limit reached.Some out-of-limit schemas or roles will be lostin rejectmap.")));
				continue;
			}
			/* A new entry and a changed segexceeded both count as a change, since either has to
			   reach the file and the segments. An entry that stays the same does not. */
			if (!found)
			{
				g->keyitem.targetoid = local->keyitem.targetoid;
				g->keyitem.databaseoid = MyDatabaseId;
				g->keyitem.targettype = local->keyitem.targettype;
				g->keyitem.tablespaceoid = local->keyitem.tablespaceoid;
				g->segexceeded = local->segexceeded;
				changed = true;
			}
			else if (g->segexceeded != local->segexceeded)
			{
				g->segexceeded = local->segexceeded;
				changed = true;
			}
			/* Resets the marks so that the next round starts clean. An entry still unmarked by
			   then is no longer exceeded. */
			local->isexceeded = false;
			local->segexceeded = false;
		}
		else
		{
			/* The quota was exceeded in an earlier round but not in this one, so it leaves both
			   maps and writes are accepted again. */
			hash_search(disk_quota_reject_map, &local->keyitem, HASH_REMOVE, NULL);
			hash_search(local_disk_quota_reject_map, &local->keyitem, HASH_REMOVE, NULL);
			changed = true;
		}
	}
	if (changed)
		save_reject_map();
	LWLockRelease(tallyhold_locks.reject_map_lock);
	return changed;
}

/* Sends the reject map and the round's active tables to every segment. */
static void
dispatch_rejectmap(HTAB *stats)
{
	/* Both lists are built as SQL text. Entries of all databases are sent, not just this one's. An
	   empty list gives ARRAY[], which is valid only because of the type cast after it. OIDs are
	   printed as signed integers, so one above 2147483647 appears as a negative number. */
	StringInfoData rows,
				oids;
	HASH_SEQ_STATUS iter;
	GlobalRejectMapEntry *g;
	TallyholdActiveTableEntry *a;
	QvPgResults results = {NULL, 0};
	char	   *sql;

	initStringInfo(&rows);
	initStringInfo(&oids);
	LWLockAcquire(tallyhold_locks.reject_map_lock, LW_SHARED);
	hash_seq_init(&iter, disk_quota_reject_map);
	while ((g = hash_seq_search(&iter)) != NULL)
		appendStringInfo(&rows, "%sROW(%d, %d, %d, %d, %s)", rows.len == 0 ? "" : ",",
						 (int) g->keyitem.targetoid, (int) g->keyitem.databaseoid,
						 (int) g->keyitem.tablespaceoid, (int) g->keyitem.targettype,
						 g->segexceeded ? "true" : "false");
	/* Released before the dispatch, so that waiting for the segments does not hold up other users
	   of the map. */
	LWLockRelease(tallyhold_locks.reject_map_lock);
	hash_seq_init(&iter, stats);
	while ((a = hash_seq_search(&iter)) != NULL)
		appendStringInfo(&oids, "%s%d", oids.len == 0 ? "" : ",", (int) a->reloid);

	sql = psprintf("select tallyhold.refresh_rejectmap(ARRAY[%s]::tallyhold.rejectmap_entry[], ARRAY[%s]::oid[])",
				   rows.data, oids.data);
	CdbDispatchCommand(sql, DF_NONE, &results);
	QvClearPgResults(&results);
	pfree(sql);
	pfree(rows.data);
	pfree(oids.data);
}

static void
refresh_disk_quota_usage(bool is_init)
{
	MemoryContext cxt = CurrentMemoryContext;

	StartTransactionCommand();
	PG_TRY();
	{
		HTAB	   *stats;
		HTAB	   *stored = NULL;
		bool		has_active;
		bool		changed;

		spi_connect_or_error(false);
		PushActiveSnapshot(GetTransactionSnapshot());
		if (is_init)
			stored = load_table_size();
		/*
		 * The segments' file-node entries are rebuilt from the tables they
		 * reported: the coordinator's own (its workers write tallyhold's
		 * tables every round) do not call for a rebuild.
		 */
		stats = qv_fetch_active_tables(is_init, &has_active);
		/* The order matters. Sizes must be charged before the limits are compared, the comparison
		   fills the local map that flush_local_reject_map publishes, and only then is the shared
		   map sent out. */
		calculate_table_disk_usage(stats, stored);
		refresh_quota_info_map();
		flush_to_table_size();
		changed = flush_local_reject_map(is_init);
		/* The first round always sends the map. Later rounds do so only under the hard limit, and
		   then only if a table was active or the map changed. */
		if (is_init || (tallyhold_hardlimit && (has_active || changed)))
			dispatch_rejectmap(stats);
		hash_destroy(stats);
		if (stored != NULL)
			hash_destroy(stored);
		tallyhold_finish_internal_transaction();
	}
	PG_CATCH();
	{
		tallyhold_log_and_abort(cxt);
	}
	PG_END_TRY();
}

void
refresh_disk_quota_model(bool is_init)
{
	/* Read anew in each round, because it bounds the loops over segments and divides the limits. A
	   count below 1 is refused here, before that division. */
	SEGCOUNT = QvSegmentCount();
	if (SEGCOUNT < 1)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("[tallyhold] there is no active segment, SEGCOUNT is %d", SEGCOUNT)));
	if (!is_init)
	{
		/* Without freshly loaded limits the usage step is skipped, so sizes are not compared with
		   limits that were only partly read. */
		if (load_quotas())
			refresh_disk_quota_usage(false);
		return;
	}
	ereport(LOG, (errmsg("[tallyhold] initialize quota model started")));
	if (load_quotas())
		refresh_disk_quota_usage(true);
	ereport(LOG, (errmsg("[tallyhold] initialize quota model finished")));
}

bool
check_tallyhold_state_is_ready(void)
{
	MemoryContext cxt = CurrentMemoryContext;
	bool		ready = false;

	/* Wraps do_check_tallyhold_state_is_ready in a transaction, SPI connection and snapshot of its
	   own, for a caller that has none. An error, such as a damaged state table, is logged and
	   reported as not ready. */
	StartTransactionCommand();
	PG_TRY();
	{
		spi_connect_or_error(false);
		PushActiveSnapshot(GetTransactionSnapshot());
		ready = do_check_tallyhold_state_is_ready();
		tallyhold_finish_internal_transaction();
	}
	PG_CATCH();
	{
		tallyhold_log_and_abort(cxt);
		ready = false;
	}
	PG_END_TRY();
	return ready;
}
