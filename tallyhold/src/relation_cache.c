/*
 * relation_cache.c: relations created by transactions that have not
 * committed yet, and the size of a table on this instance.
 *
 * Other sessions (the worker, the segment backends that report active
 * tables) cannot see such a relation in the catalog, so its owner, schema,
 * file and primary table are kept in shared memory from its creation until
 * a look-up finds it in the catalog or its file is unlinked. Look-ups ask
 * the catalog first and the cache second; the catalog is never read while
 * relation_cache_lock is held.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relfilenodemap.h"
#include "utils/syscache.h"

#include "tallyhold.h"
#include "qv_pg_export.h"

/* Appends relid to an entry's auxiliary list unless listed or the list is full. */
static void
add_auxrel(TallyholdRelationCacheEntry *entry, Oid relid)
{
	/* A shared entry may be passed only while relation_cache_lock is held exclusively, because the
	   list changes in place; the private entry that calculate_table_size builds needs no such
	   lock. */
	for (uint32 i = 0; i < entry->auxrel_num; i++)
	{
		if (entry->auxrel_oid[i] == relid)
			return;
	}
	/* The list is a fixed array, so a relation beyond AUXREL_MAX is dropped with no more than a
	   debug message, and a size summed from this entry leaves it out. */
	if (entry->auxrel_num >= AUXREL_MAX)
	{
		ereport(DEBUG1, (errmsg("[tallyhold] table %u has more than %d auxiliary relations, %u is not recorded",
								entry->relid, AUXREL_MAX, relid)));
		return;
	}
	entry->auxrel_oid[entry->auxrel_num++] = relid;
}

/* Enters a relation in both shared maps: relation_cache by relation id and relid_cache by file
   number. This takes two locked steps, since finding the primary table may read the catalog. In
   between, the relation counts as its own primary table. For example, if auxiliary relation 20005
   belongs to table 20000, the second step sets the primary of 20005 to 20000 and adds 20005 to the
   list of 20000, provided 20000 is cached too. */
void
update_relation_cache(Oid relid)
{
	TallyholdRelationCacheEntry relentry;
	TallyholdRelidCacheEntry relid_entry;
	TallyholdRelationCacheEntry *entry;
	TallyholdRelationCacheEntry *primary_entry;
	TallyholdRelidCacheEntry *relid_slot;
	Relation	rel;
	Oid			primary;

	rel = tallyhold_relation_open(relid);
	if (rel == NULL)
		return;
	/* Zeroing also sets auxrel_num to 0, so the entry starts with an empty auxiliary list. */
	memset(&relentry, 0, sizeof(relentry));
	relentry.relid = relid;
	relentry.primary_table_relid = relid;
	relentry.owneroid = rel->rd_rel->relowner;
	relentry.namespaceoid = rel->rd_rel->relnamespace;
	relentry.relstorage = 0;
	relentry.relam = rel->rd_rel->relam;
	relentry.rnode.node = rel->rd_node;
	relentry.rnode.backend = rel->rd_backend;
	memset(&relid_entry, 0, sizeof(relid_entry));
	relid_entry.relfilenode = rel->rd_node.relNode;
	relid_entry.relid = relid;
	RelationClose(rel);

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_EXCLUSIVE);
	/* An entry already present for this id is overwritten whole, its auxiliary list included. Both
	   maps change under one exclusive lock, so a reader holding the lock does not find the
	   relation in one map and miss it in the other. */
	entry = hash_search(relation_cache, &relentry.relid, HASH_ENTER, NULL);
	memcpy(entry, &relentry, sizeof(relentry));
	relid_slot = hash_search(relid_cache, &relid_entry.relfilenode, HASH_ENTER, NULL);
	memcpy(relid_slot, &relid_entry, sizeof(relid_entry));
	LWLockRelease(tallyhold_locks.relation_cache_lock);

	primary = get_primary_table_oid(relid, false);
	/* A relation that is its own primary table is complete after the first step. */
	if (!OidIsValid(primary) || primary == relid)
		return;

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_EXCLUSIVE);
	/* Look the entry up again rather than reuse the earlier pointer: while the lock was free,
	   another process may have removed the entry, for instance on unlink or after finding the
	   relation in the catalog. */
	entry = hash_search(relation_cache, &relid, HASH_FIND, NULL);
	if (entry != NULL)
		entry->primary_table_relid = primary;
	/* A primary table that is not cached gets no list entry here; calculate_table_size then
	   collects its auxiliary relations from the catalog. */
	primary_entry = hash_search(relation_cache, &primary, HASH_FIND, NULL);
	if (primary_entry != NULL)
		add_auxrel(primary_entry, relid);
	LWLockRelease(tallyhold_locks.relation_cache_lock);
}

/* Removes a relation from both maps, found by relation id or by file number; callers pass
   InvalidOid for the key they do not have. An unknown key is ignored. The function takes
   relation_cache_lock itself, and lightweight locks are not re-entrant, so the caller must not
   hold it. The auxiliary list of the primary table is left as it is. */
void
remove_cache_entry(Oid relid, Oid relfilenode)
{
	TallyholdRelationCacheEntry *relentry;
	TallyholdRelidCacheEntry *relid_entry;

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_EXCLUSIVE);
	if (OidIsValid(relid))
	{
		relentry = hash_search(relation_cache, &relid, HASH_FIND, NULL);
		if (relentry != NULL)
		{
			/* The file number is read from the relation's entry, so this removal must come before
			   the one that gives up that entry. */
			hash_search(relid_cache, &relentry->rnode.node.relNode, HASH_REMOVE, NULL);
			hash_search(relation_cache, &relid, HASH_REMOVE, NULL);
		}
	}
	if (OidIsValid(relfilenode))
	{
		relid_entry = hash_search(relid_cache, &relfilenode, HASH_FIND, NULL);
		if (relid_entry != NULL)
		{
			/* Same order as above with the roles swapped: relid_entry supplies the key and must
			   still be in its map here. */
			hash_search(relation_cache, &relid_entry->relid, HASH_REMOVE, NULL);
			hash_search(relid_cache, &relfilenode, HASH_REMOVE, NULL);
		}
	}
	LWLockRelease(tallyhold_locks.relation_cache_lock);
}

/* A process-local copy of the cached entries whose files lie in this database. */
static HTAB *
copy_local_entries(const char *name)
{
	HASHCTL		ctl;
	HTAB	   *local;
	HASH_SEQ_STATUS iter;
	TallyholdRelationCacheEntry *entry;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(Oid);
	ctl.entrysize = sizeof(TallyholdRelationCacheEntry);
	ctl.hcxt = CurrentMemoryContext;
	local = tallyhold_hash_create(name, 1024, &ctl, HASH_ELEM | HASH_CONTEXT, TALLYHOLD_OID_HASH);

	/* Copying under the shared lock lets callers read the catalog and call remove_cache_entry,
	   which needs the lock exclusively, while they walk the copy. The caller destroys the copy. */
	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	hash_seq_init(&iter, relation_cache);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		if (entry->rnode.node.dbNode != MyDatabaseId)
			continue;
		memcpy(hash_search(local, &entry->relid, HASH_ENTER, NULL), entry, sizeof(*entry));
	}
	LWLockRelease(tallyhold_locks.relation_cache_lock);
	return local;
}

void
remove_committed_relation_from_cache(void)
{
	HTAB	   *local = copy_local_entries("local relation cache");
	HASH_SEQ_STATUS iter;
	TallyholdRelationCacheEntry *entry;

	hash_seq_init(&iter, local);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		/* pg_class stores 0 for the database's default tablespace. If that is 1663, a file in 1663
		   is looked up with tablespace 0. */
		Oid			spc = entry->rnode.node.spcNode;

		/* Committed: found by its file number or, should that miss it, by its id. */
		if (OidIsValid(RelidByRelfilenode(spc == MyDatabaseTableSpace ? 0 : spc, entry->rnode.node.relNode)) ||
			SearchSysCacheExists1(RELOID, ObjectIdGetDatum(entry->relid)))
			remove_cache_entry(InvalidOid, entry->rnode.node.relNode);
	}
	hash_destroy(local);
}

/* Returns InvalidOid when the file number is not cached. The id is copied out under the lock,
   since the entry may vanish once it is released. */
Oid
get_uncommitted_table_relid(Oid relfilenode)
{
	TallyholdRelidCacheEntry *entry;
	Oid			relid = InvalidOid;

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	entry = hash_search(relid_cache, &relfilenode, HASH_FIND, NULL);
	if (entry != NULL)
		relid = entry->relid;
	LWLockRelease(tallyhold_locks.relation_cache_lock);
	return relid;
}

/* Maps a file to its relation, catalog first. A catalog hit also drops the cache entry, which is
   no longer needed, so this look-up can take relation_cache_lock exclusively and must not be
   called with it held. InvalidOid means that neither source knows the file. */
Oid
get_relid_by_relfilenode(RelFileNode relfilenode)
{
	Oid			spc = relfilenode.spcNode == MyDatabaseTableSpace ? 0 : relfilenode.spcNode;
	Oid			relid = RelidByRelfilenode(spc, relfilenode.relNode);

	if (!OidIsValid(relid))
		return get_uncommitted_table_relid(relfilenode.relNode);
	remove_cache_entry(InvalidOid, relfilenode.relNode);
	return relid;
}

/*
 * The file node of a relation: from the catalog (then the relation is
 * committed and leaves the cache), else from the cache; zero when neither
 * has it.
 */
void
get_relfilenode_by_relid(Oid relid, RelFileNodeBackend *rnode, char *relstorage, Oid *relam)
{
	HeapTuple	tuple;
	TallyholdRelationCacheEntry *entry;

	memset(rnode, 0, sizeof(*rnode));
	/* Catch up with changes committed by other sessions, or the syscache could still return an old
	   file number. */
	AcceptInvalidationMessages();
	tuple = SearchSysCacheCopy1(RELOID, ObjectIdGetDatum(relid));
	if (HeapTupleIsValid(tuple))
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

		rnode->node.spcNode = OidIsValid(form->reltablespace) ? form->reltablespace : MyDatabaseTableSpace;
		rnode->node.dbNode = MyDatabaseId;
		rnode->node.relNode = form->relfilenode;
		rnode->backend = InvalidBackendId;
		/* pg_class does not record which backend owns a temporary relation, yet its file name
		   contains that number, so it has to be worked out separately. */
		if (form->relpersistence == RELPERSISTENCE_TEMP)
			rnode->backend = tallyhold_temp_backend(form->relnamespace, rnode->node.spcNode,
													form->relfilenode);
		*relstorage = 0;
		*relam = form->relam;
		heap_freetuple(tuple);
		remove_cache_entry(relid, InvalidOid);
		return;
	}

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	entry = hash_search(relation_cache, &relid, HASH_FIND, NULL);
	/* On a miss in both places only rnode is cleared; relstorage and relam keep whatever the
	   caller had in them. */
	if (entry != NULL)
	{
		*rnode = entry->rnode;
		*relstorage = entry->relstorage;
		*relam = entry->relam;
	}
	LWLockRelease(tallyhold_locks.relation_cache_lock);
}

/* Returns false, with both outputs untouched, if the catalog has no such relation. relname must
   have room for NAMEDATALEN bytes. */
bool
get_rel_name_namespace(Oid relid, Oid *nsOid, char *relname)
{
	HeapTuple	tuple;

	AcceptInvalidationMessages();
	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	if (!HeapTupleIsValid(tuple))
		return false;
	*nsOid = ((Form_pg_class) GETSTRUCT(tuple))->relnamespace;
	/* The name is copied because the tuple belongs to the syscache and may not be used after its
	   release. */
	strlcpy(relname, NameStr(((Form_pg_class) GETSTRUCT(tuple))->relname), NAMEDATALEN);
	ReleaseSysCache(tuple);
	return true;
}

/* Finds the table an auxiliary relation belongs to by parsing its schema and name. A relation
   whose name yields no table is its own primary. One that cannot be read gets the primary noted in
   the cache or, if it is not cached, its own id. on_bgworker chooses a plain syscache look-up over
   opening the relation. */
Oid
get_primary_table_oid(Oid relid, bool on_bgworker)
{
	Oid			nsoid = InvalidOid;
	char		relname[NAMEDATALEN];
	bool		found = false;
	TallyholdRelationCacheEntry *entry;
	Oid			primary = relid;

	if (on_bgworker)
		found = get_rel_name_namespace(relid, &nsoid, relname);
	else
	{
		Relation	rel = tallyhold_relation_open(relid);

		if (rel != NULL)
		{
			nsoid = rel->rd_rel->relnamespace;
			strlcpy(relname, NameStr(rel->rd_rel->relname), NAMEDATALEN);
			RelationClose(rel);
			found = true;
		}
	}
	if (found)
	{
		Oid			parsed = tallyhold_parse_primary_table_oid(nsoid, relname);

		return OidIsValid(parsed) ? parsed : relid;
	}

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	entry = hash_search(relation_cache, &relid, HASH_FIND, NULL);
	if (entry != NULL)
		primary = entry->primary_table_relid;
	LWLockRelease(tallyhold_locks.relation_cache_lock);
	return primary;
}

/* Adds a relation and its indexes to the auxiliary list. */
static void
add_auxrel_with_indexes(TallyholdRelationCacheEntry *entry, Oid relid)
{
	ListCell   *lc;
	List	   *indexes;

	add_auxrel(entry, relid);
	/* Indexes of auxiliary relations have files of their own and would otherwise be missing from
	   the total. */
	indexes = tallyhold_get_index_list(relid);
	foreach(lc, indexes)
		add_auxrel(entry, lfirst_oid(lc));
	list_free(indexes);
}

/* Adds up all forks of a table and of its auxiliary relations on this instance. The list comes
   from the cached entry or else is built from the catalog, where a table with TOAST relation 20003
   and TOAST index 20005 gets the list {20003, 20005}, so three relations are summed. The table's
   own indexes are not added to that list. A table found in neither place has size 0. */
Size
calculate_table_size(Oid relid)
{
	TallyholdRelationCacheEntry tentry;
	TallyholdRelationCacheEntry *cached;
	RelFileNodeBackend rnode;
	char		relstorage = 0;
	Oid			relam = InvalidOid;
	Size		size;

	LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
	cached = hash_search(relation_cache, &relid, HASH_FIND, NULL);
	if (cached != NULL)
		memcpy(&tentry, cached, sizeof(tentry));
	LWLockRelease(tallyhold_locks.relation_cache_lock);

	/* From here on, cached only tells whether there was a hit; the entry itself may be gone, which
	   is why it was copied. */
	if (cached == NULL)
	{
		HeapTuple	tuple;
		Form_pg_class form;

		AcceptInvalidationMessages();
		tuple = SearchSysCacheCopy1(RELOID, ObjectIdGetDatum(relid));
		if (!HeapTupleIsValid(tuple))
			return 0;
		form = (Form_pg_class) GETSTRUCT(tuple);
		memset(&tentry, 0, sizeof(tentry));
		tentry.relid = relid;
		tentry.primary_table_relid = relid;
		tentry.owneroid = form->relowner;
		tentry.namespaceoid = form->relnamespace;
		tentry.relam = form->relam;
		if (OidIsValid(form->reltoastrelid))
			add_auxrel_with_indexes(&tentry, form->reltoastrelid);
		if (form->relam == TALLYHOLD_AO_ROW_AM || form->relam == TALLYHOLD_AO_COLUMN_AM)
		{
			Oid			segrelid = InvalidOid;
			Oid			blkdirrelid = InvalidOid;
			Oid			visimaprelid = InvalidOid;

			tallyhold_get_appendonly_aux_oid_list(relid, &segrelid, &blkdirrelid, &visimaprelid);
			if (OidIsValid(segrelid))
				add_auxrel_with_indexes(&tentry, segrelid);
			if (OidIsValid(blkdirrelid))
				add_auxrel_with_indexes(&tentry, blkdirrelid);
			if (OidIsValid(visimaprelid))
				add_auxrel_with_indexes(&tentry, visimaprelid);
			/* Without a block directory in the catalog, one may still belong to an open
			   transaction and be known only to the cache, so cached relations naming this table as
			   primary are added. add_auxrel skips those already listed. It reads no catalog, so it
			   may run under the lock. */
			if (!OidIsValid(blkdirrelid))
			{
				HASH_SEQ_STATUS iter;
				TallyholdRelationCacheEntry *e;

				LWLockAcquire(tallyhold_locks.relation_cache_lock, LW_SHARED);
				hash_seq_init(&iter, relation_cache);
				while ((e = hash_seq_search(&iter)) != NULL)
				{
					if (e->primary_table_relid == relid && e->relid != relid)
						add_auxrel(&tentry, e->relid);
				}
				LWLockRelease(tallyhold_locks.relation_cache_lock);
			}
		}
		heap_freetuple(tuple);
	}

	/* This call may take relation_cache_lock exclusively and drop the cached entry, so it runs
	   without the lock and on the private copy. */
	get_relfilenode_by_relid(tentry.relid, &rnode, &relstorage, &relam);
	size = calculate_relation_size_all_forks(&rnode, relstorage, relam);
	for (uint32 i = 0; i < tentry.auxrel_num; i++)
	{
		get_relfilenode_by_relid(tentry.auxrel_oid[i], &rnode, &relstorage, &relam);
		size += calculate_relation_size_all_forks(&rnode, relstorage, relam);
	}
	return size;
}

/* Lists the cached relations of the current database, one row each, from a private copy so that
   the lock is not held while rows are formed. */
QV_FUNCTION_INFO_V1(show_relation_cache);
Datum
show_relation_cache(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HTAB	   *local;
	HASH_SEQ_STATUS iter;
	TallyholdRelationCacheEntry *entry;

	tallyhold_require_preload();
	InitMaterializedSRF(fcinfo, 0);
	local = copy_local_entries("relation_cache_ctx->relation_cache");
	hash_seq_init(&iter, local);
	while ((entry = hash_seq_search(&iter)) != NULL)
	{
		Datum		values[12];
		bool		nulls[12];
		/* An entry without auxiliary relations still gets one slot; its count of 0 makes
		   construct_array return an empty array, so the column is not null. */
		Datum	   *aux = palloc(sizeof(Datum) * Max(entry->auxrel_num, 1));

		memset(nulls, 0, sizeof(nulls));
		for (uint32 i = 0; i < entry->auxrel_num; i++)
			aux[i] = ObjectIdGetDatum(entry->auxrel_oid[i]);
		values[0] = ObjectIdGetDatum(entry->relid);
		values[1] = ObjectIdGetDatum(entry->primary_table_relid);
		values[2] = Int32GetDatum((int32) entry->auxrel_num);
		values[3] = ObjectIdGetDatum(entry->owneroid);
		values[4] = ObjectIdGetDatum(entry->namespaceoid);
		values[5] = Int32GetDatum(entry->rnode.backend);
		values[6] = ObjectIdGetDatum(entry->rnode.node.spcNode);
		values[7] = ObjectIdGetDatum(entry->rnode.node.dbNode);
		values[8] = ObjectIdGetDatum(entry->rnode.node.relNode);
		values[9] = CharGetDatum(entry->relstorage);
		values[10] = PointerGetDatum(construct_array(aux, entry->auxrel_num, OIDOID, sizeof(Oid), true,
													 TYPALIGN_INT));
		values[11] = ObjectIdGetDatum(entry->relam);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	hash_destroy(local);
	/* The rows went into the tuplestore, so the return value itself carries nothing. */
	return (Datum) 0;
}
