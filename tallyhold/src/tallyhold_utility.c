/*
 * tallyhold_utility.c: relation sizes from their files, catalog look-ups
 * and the hash-table wrappers shared by the quota model.
 *
 * Sizes are read from the file system without locking the relation, so a
 * relation may grow while it is measured; a missing file counts as no
 * bytes. A temporary relation's files carry its owning backend's id in
 * their names ("t<backend>_<node>"), which is found from the relation's
 * temporary schema.
 */
#include "postgres.h"

#include <sys/stat.h>

#include "access/genam.h"
#include "access/htup_details.h"
#include "access/heapam.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/catalog.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_index.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_type.h"
#include "common/relpath.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relfilenodemap.h"
#include "utils/snapmgr.h"

#include "qvhost/appendonly.h"
#include "qvhost/identity.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

/* The running total that relation_file_stat reaches through its void pointer, so that one callback
   serves both the plain segment loop and QvForEachExtentFile. The caller sets the path and zeroes
   the size before measuring a fork, then reads the sum. */
typedef struct RelationFileStatCtx
{
	/* Path of the fork's first file, without a segment suffix; it comes from relpathbackend and
	   the caller must pfree it. */
	char	   *relation_path;
	int64		size;
} RelationFileStatCtx;

/* Adds the size of one file of a fork; false when the file does not exist. */
static bool
relation_file_stat(int segno, void *arg)
{
	RelationFileStatCtx *ctx = (RelationFileStatCtx *) arg;
	char		file_path[1024];
	struct stat fst;

	/* The first file has no suffix: for "base/5/16390", segment 0 is that path itself and segment
	   2 is "base/5/16390.2". */
	if (segno == 0)
		snprintf(file_path, sizeof(file_path), "%s", ctx->relation_path);
	else
		snprintf(file_path, sizeof(file_path), "%s.%u", ctx->relation_path, segno);
	if (stat(file_path, &fst) < 0)
	{
		/* A missing file is the normal end of a segment loop and stays silent. Other failures are
		   logged, but they return false as well, so they end the caller's loop too. */
		if (errno != ENOENT)
			ereport(WARNING, (errcode_for_file_access(),
							  errmsg("[tallyhold] could not stat file %s: %m", file_path)));
		return false;
	}
	ctx->size += fst.st_size;
	return true;
}

/* The access method alone picks one of two ways to find the files. InvalidOid gives 0 without
   touching the disk. */
int64
calculate_relation_size_all_forks(RelFileNodeBackend *rnode, char relstorage, Oid relam)
{
	RelationFileStatCtx ctx;
	int64		total = 0;

	if (relam == InvalidOid)
		return 0;

	/* For these access methods only the main fork is measured. The result for file 0 is ignored,
	   so the walk over the further files runs even when file 0 is missing, whereas the loop below
	   stops at the first gap. */
	if (relam == TALLYHOLD_AO_ROW_AM || relam == TALLYHOLD_AO_COLUMN_AM)
	{
		ctx.relation_path = relpathbackend(rnode->node, rnode->backend, MAIN_FORKNUM);
		ctx.size = 0;
		relation_file_stat(0, &ctx);
		QvForEachExtentFile(relation_file_stat, &ctx);
		pfree(ctx.relation_path);
		return ctx.size;
	}

	/* Segments here are numbered without gaps, so the first missing file ends a fork, and a fork
	   with no file adds 0. With a main file of 24576 bytes and a free space map of 8192, each loop
	   stops at segment 1 and the total is 32768. */
	for (ForkNumber fork = MAIN_FORKNUM; fork <= INIT_FORKNUM; fork++)
	{
		ctx.relation_path = relpathbackend(rnode->node, rnode->backend, fork);
		ctx.size = 0;
		for (int segno = 0; relation_file_stat(segno, &ctx); segno++)
			CHECK_FOR_INTERRUPTS();
		total += ctx.size;
		pfree(ctx.relation_path);
	}
	return total;
}

/*
 * The backend that owns a temporary relation: from its schema when that is
 * known, else from the relation the file number belongs to, else from the
 * file a backend's id names. InvalidBackendId when none is found.
 */
BackendId
tallyhold_temp_backend(Oid namespaceoid, Oid spcnode, Oid relnode)
{
	BackendId	backend = InvalidBackendId;

	if (OidIsValid(namespaceoid))
		backend = GetTempNamespaceBackendId(namespaceoid);
	if (backend == InvalidBackendId)
	{
		/* pg_class stores 0 for a relation in the database's default tablespace, so the real id is
		   turned back into that form for the look-up; local_file_node translates the other way. */
		Oid			relid = RelidByRelfilenode(spcnode == MyDatabaseTableSpace ? 0 : spcnode, relnode);

		if (OidIsValid(relid))
			backend = GetTempNamespaceBackendId(get_rel_namespace(relid));
	}
	if (backend == InvalidBackendId)
	{
		RelFileNode node = {spcnode, MyDatabaseId, relnode};

		/* The last resort costs up to MaxBackends stat calls. Backend ids start at 1, and the
		   lowest one whose main file exists is returned. */
		for (BackendId b = 1; b <= MaxBackends; b++)
		{
			char	   *path = relpathbackend(node, b, MAIN_FORKNUM);
			struct stat fst;
			bool		exists = stat(path, &fst) == 0;

			pfree(path);
			if (exists)
				return b;
		}
	}
	return backend;
}

/* The file node of a relation of this database from its catalog fields. */
static RelFileNodeBackend
local_file_node(Oid reltablespace, Oid relfilenode, char relpersistence, Oid relnamespace)
{
	RelFileNodeBackend rnode;

	/* Paths need a real tablespace id, while the catalog's 0 means the database default. */
	rnode.node.spcNode = OidIsValid(reltablespace) ? reltablespace : MyDatabaseTableSpace;
	rnode.node.dbNode = MyDatabaseId;
	rnode.node.relNode = relfilenode;
	/* With InvalidBackendId, relpathbackend builds the ordinary file name; only temporary
	   relations need an owner in it. */
	rnode.backend = InvalidBackendId;
	if (relpersistence == RELPERSISTENCE_TEMP)
		rnode.backend = tallyhold_temp_backend(relnamespace, rnode.node.spcNode, relfilenode);
	return rnode;
}

/* Measures a relation from pg_class fields passed by the caller, without reading its catalog row
   by id. No schema is passed, so for a temporary relation tallyhold_temp_backend starts with the
   look-up by file number. */
QV_FUNCTION_INFO_V1(relation_size_local);
Datum
relation_size_local(PG_FUNCTION_ARGS)
{
	Oid			reltablespace = PG_GETARG_OID(0);
	Oid			relfilenode = PG_GETARG_OID(1);
	char		relpersistence = PG_GETARG_CHAR(2);
	char		relstorage = PG_GETARG_CHAR(3);
	Oid			relam = PG_GETARG_OID(4);
	RelFileNodeBackend rnode = local_file_node(reltablespace, relfilenode, relpersistence, InvalidOid);

	PG_RETURN_INT64(calculate_relation_size_all_forks(&rnode, relstorage, relam));
}

/* Scans pg_class once and returns a row of table id, bytes and segment for each entry gathered.
   Toast and append-optimized auxiliary relations are added to their table, while ordinary indexes
   keep rows of their own. */
QV_FUNCTION_INFO_V1(pull_all_table_size);
Datum
pull_all_table_size(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HASHCTL		ctl;
	HTAB	   *sizes;
	Relation	classRel;
	TableScanDesc scan;
	HeapTuple	tuple;
	HASH_SEQ_STATUS iter;
	TallyholdActiveTableEntry *entry;

	InitMaterializedSRF(fcinfo, 0);

	memset(&ctl, 0, sizeof(ctl));
	/* The key struct must match the leading fields of the entry, reloid and segid, because
	   dynahash keeps the key at the start of each entry. */
	ctl.keysize = sizeof(TableEntryKey);
	ctl.entrysize = sizeof(TallyholdActiveTableEntry);
	ctl.hcxt = CurrentMemoryContext;
	sizes = tallyhold_hash_create("local_table_size_map", 1024, &ctl, HASH_ELEM | HASH_CONTEXT,
								  TALLYHOLD_TAG_HASH);

	classRel = table_open(RelationRelationId, AccessShareLock);
	scan = table_beginscan_catalog(classRel, 0, NULL);
	while ((tuple = heap_getnext(scan, ForwardScanDirection)) != NULL)
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);
		TableEntryKey key;
		RelFileNodeBackend rnode;
		Oid			primary;
		bool		found;

		/* Views, sequences and partitioned tables drop out here. */
		if (form->relkind != RELKIND_RELATION && form->relkind != RELKIND_MATVIEW &&
			form->relkind != RELKIND_INDEX && form->relkind != RELKIND_TOASTVALUE &&
			form->relkind != 'o' && form->relkind != 'b' && form->relkind != 'M')
			continue;
		if (form->oid < TALLYHOLD_FIRST_USER_OID)
			continue;

		rnode = local_file_node(form->reltablespace, form->relfilenode, form->relpersistence,
								form->relnamespace);
		/* The map hashes and compares the key as raw bytes, so it is cleared before being filled. */
		memset(&key, 0, sizeof(key));
		key.reloid = form->oid;
		key.segid = QvIdentity.segindex;
		/* Table 16390 with 24576 bytes and its "pg_toast_16390" with 8192 share the key 16390 and
		   end as one entry of 32768, whichever the scan meets first. */
		primary = tallyhold_parse_primary_table_oid(form->relnamespace, NameStr(form->relname));
		if (OidIsValid(primary))
			key.reloid = primary;
		entry = hash_search(sizes, &key, HASH_ENTER, &found);
		/* HASH_ENTER fills in only the key of a new entry, so the sum must be zeroed before
		   anything is added to it. */
		if (!found)
			entry->tablesize = 0;
		entry->tablesize += calculate_relation_size_all_forks(&rnode, 0, form->relam);
	}
	table_endscan(scan);
	table_close(classRel, AccessShareLock);

	/* Rows are emitted only after the scan, since a table's total is complete only when its last
	   auxiliary relation has been seen. */
	hash_seq_init(&iter, sizes);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		Datum		values[3];
		bool		nulls[3] = {false, false, false};

		values[0] = ObjectIdGetDatum(entry->reloid);
		values[1] = Int64GetDatum((int64) entry->tablesize);
		values[2] = Int16GetDatum((int16) entry->segid);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	hash_destroy(sizes);
	return (Datum) 0;
}

/* Lists user tables and materialized views, each followed by its live indexes, for example 16390,
   16395, 16397. The caller must already be connected to SPI. The list lives in the memory context
   current at the call, so if that is SPI's own it vanishes at SPI_finish. */
List *
get_rel_oid_list(void)
{
	List	   *oidlist = NIL;
	Oid			argtypes[1] = {OIDOID};
	Datum		args[1] = {ObjectIdGetDatum(TALLYHOLD_FIRST_USER_OID)};
	int			ret;

	ret = SPI_execute_with_args("select oid from pg_class where oid >= $1 and (relkind='r' or relkind='m')",
								1, argtypes, args, NULL, false, 0);
	if (ret != SPI_OK_SELECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
						errmsg("cannot fetch in pg_class. error code %d", ret)));
	for (uint64 i = 0; i < SPI_processed; i++)
	{
		bool		isnull;
		Datum		d = SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1, &isnull);

		if (isnull)
			continue;
		oidlist = lappend_oid(oidlist, DatumGetObjectId(d));
		/* The index look-up scans the catalog directly rather than through SPI, so SPI_tuptable
		   and SPI_processed still describe the outer query. */
		oidlist = list_concat(oidlist, tallyhold_get_index_list(DatumGetObjectId(d)));
	}
	return oidlist;
}

/* Reads pg_index without opening or locking the table itself; a table without indexes gives NIL. */
List *
tallyhold_get_index_list(Oid relid)
{
	Relation	indrel;
	SysScanDesc scan;
	ScanKeyData skey;
	HeapTuple	tuple;
	List	   *result = NIL;

	ScanKeyInit(&skey, Anum_pg_index_indrelid, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
	indrel = table_open(IndexRelationId, AccessShareLock);
	scan = systable_beginscan(indrel, IndexIndrelidIndexId, true, NULL, 1, &skey);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Form_pg_index index = (Form_pg_index) GETSTRUCT(tuple);

		/* An index in the last stage of being dropped is no longer live and is left out. One that
		   is merely invalid still counts, as it occupies disk space. */
		if (index->indislive)
			result = lappend_oid(result, index->indexrelid);
	}
	systable_endscan(scan);
	table_close(indrel, AccessShareLock);
	return result;
}

/* A caller passes NULL for an id it does not want. Outputs stay untouched when the table has no
   row or the column is null, so they must be initialized before the call. */
void
tallyhold_get_appendonly_aux_oid_list(Oid reloid, Oid *segrelid, Oid *blkdirrelid, Oid *visimaprelid)
{
	Relation	aorel;
	SysScanDesc scan;
	ScanKeyData skey;
	HeapTuple	tuple;
	Oid		   *outputs[3] = {segrelid, blkdirrelid, visimaprelid};

	ScanKeyInit(&skey, Anum_qv_appendonly_relid, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(reloid));
	aorel = table_open(QvAppendOnlyCatalogId(), AccessShareLock);
	scan = systable_beginscan(aorel, QvAppendOnlyRelidIndexId(), true, NULL, 1, &skey);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		for (int i = 0; i < 3; i++)
		{
			bool		isnull;
			Datum		d;

			if (outputs[i] == NULL)
				continue;
			/* Adding i relies on the three columns being adjacent in the catalog, in the same
			   order as outputs. */
			d = heap_getattr(tuple, Anum_qv_appendonly_segrelid + i, RelationGetDescr(aorel), &isnull);
			if (!isnull)
				*outputs[i] = DatumGetObjectId(d);
		}
	}
	systable_endscan(scan);
	table_close(aorel, AccessShareLock);
}

/*
 * The table whose id a toast or append-optimized auxiliary relation carries
 * in its name ("pg_toast_<table>", "pg_toast_<table>_index", ...); 0 for
 * any other relation.
 */
Oid
tallyhold_parse_primary_table_oid(Oid namespace, char *relname)
{
	/* Each skip is the prefix length plus one for the underscore: "pg_aoseg" has 8 characters, so
	   the digits start at 9. */
	static const struct
	{
		const char *prefix;
		int			skip;
	}			aux[] = {{"pg_aoseg", 9}, {"pg_aovisimap", 13}, {"pg_aocsseg", 11}, {"pg_aoblkdir", 12}};

	if (namespace == PG_TOAST_NAMESPACE)
	{
		/* strtol stops at the first character that is not a digit, so "pg_toast_16390_index" also
		   gives 16390. Without digits it gives 0, which is InvalidOid. */
		if (strncmp(relname, "pg_toast", 8) == 0)
			return (Oid) strtol(relname + 9, NULL, 10);
		return InvalidOid;
	}
	if (namespace == TALLYHOLD_AOSEG_NAMESPACE)
	{
		for (int i = 0; i < lengthof(aux); i++)
		{
			if (strncmp(relname, aux[i].prefix, strlen(aux[i].prefix)) == 0)
				return (Oid) strtol(relname + aux[i].skip, NULL, 10);
		}
	}
	return InvalidOid;
}

/* Turns an error while building the relation descriptor into a logged report and NULL, the same
   result as for a relation that does not exist. No lock is taken on the relation, and a non-NULL
   result is a counted reference that the caller must release. */
Relation
tallyhold_relation_open(Oid relid)
{
	Relation	rel = NULL;
	MemoryContext oldcontext = CurrentMemoryContext;
	uint32		save_holdoff = InterruptHoldoffCount;

	PG_TRY();
	{
		rel = RelationIdGetRelation(relid);
	}
	PG_CATCH();
	{
		/* Raising an error resets this counter to zero. It is restored because a caller holding a
		   lightweight lock needs its count back when it releases that lock. */
		InterruptHoldoffCount = save_holdoff;
		MemoryContextSwitchTo(oldcontext);
		EmitErrorReport();
		FlushErrorState();
		/* A local variable changed inside PG_TRY has no reliable value after the jump, so it is
		   set again. */
		rel = NULL;
	}
	PG_END_TRY();
	return rel;
}

/* Runs a transaction of its own, so it must be called outside one. It returns 0 on success and -1
   otherwise; the outputs are meaningful only with 0, since a version such as "2" may fill in major
   and still fail. */
int
worker_spi_get_extension_version(int *major, int *minor)
{
	int			result = -1;
	int			ret;

	StartTransactionCommand();
	PushActiveSnapshot(GetTransactionSnapshot());
	SPI_connect();
	ret = SPI_execute("select extversion from pg_extension where extname = 'tallyhold'", true, 0);
	/* No row simply means the extension is not created in this database, so this case logs
	   nothing. */
	if (ret == SPI_OK_SELECT && SPI_processed == 0)
		result = -1;
	else if (ret != SPI_OK_SELECT || SPI_processed != 1)
		ereport(WARNING, (errmsg("[tallyhold] when reading installed version lines %ld code = %d",
								 (long) SPI_processed, ret)));
	else
	{
		bool		isnull;
		Datum		d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

		if (isnull)
			ereport(WARNING, (errmsg("[tallyhold] 'extversion' is empty in pg_class.pg_extension. catalog might be corrupted")));
		else
		{
			char	   *version = TextDatumGetCString(d);

			/* Only the first two numbers are read: "2.3" and "2.3.1" both give 2 and 3. */
			if (sscanf(version, "%d.%d", major, minor) != 2)
				ereport(WARNING, (errmsg("[tallyhold] 'extversion' is '%s' in pg_class.pg_extension which is not valid format. catalog might be corrupted",
										 version)));
			else
				result = 0;
		}
	}
	/* The warnings above return normally, so every outcome reaches this cleanup. The version
	   string lives in SPI's memory and must not be used after it. */
	SPI_finish();
	PopActiveSnapshot();
	CommitTransactionCommand();
	return result;
}

/* HASH_BLOBS makes dynahash treat the key as keysize raw bytes, so callers must clear any padding
   in a struct key. */
HTAB *
tallyhold_hash_create(const char *tabname, long nelem, HASHCTL *info, int flags,
					  TallyholdHashFunction hashFunction)
{
	return hash_create(tabname, nelem, info, flags | HASH_BLOBS);
}

/* The first process to use a name creates the table and later ones attach to it, so all must pass
   the same key and entry sizes. */
HTAB *
TallyholdShmemInitHash(const char *name, long init_size, long max_size, HASHCTL *infoP, int hash_flags,
					   TallyholdHashFunction hashFunction)
{
	return ShmemInitHash(name, init_size, max_size, infoP, hash_flags | HASH_BLOBS);
}

/* Ends an internal transaction that connected to SPI and pushed a snapshot. */
void
tallyhold_finish_internal_transaction(void)
{
	/* Undoes the setup in reverse order; the snapshot has to be popped before the commit. Results
	   still needed must have been copied out of SPI and transaction memory beforehand. */
	SPI_finish();
	PopActiveSnapshot();
	CommitTransactionCommand();
}

/*
 * In a background process's error trap: reports the error to the log,
 * forgets it and aborts the transaction, back in the memory context `cxt`.
 */
void
tallyhold_log_and_abort(MemoryContext cxt)
{
	/* An error leaves the process in ErrorContext, which FlushErrorState resets, so the switch
	   comes first. */
	MemoryContextSwitchTo(cxt);
	EmitErrorReport();
	FlushErrorState();
	/* The abort also cleans up open SPI connections and active snapshots, so
	   tallyhold_finish_internal_transaction must not follow it. */
	AbortCurrentTransaction();
}
