/*
 * shippable.c: which expressions may be sent to the remote server.
 */
#include "postgres.h"

#include "access/transam.h"
#include "catalog/dependency.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_opfamily.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/optimizer.h"
#include "optimizer/tlist.h"
#include "utils/hsearch.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/typcache.h"

#include "qvhost/fdw.h"
#include "qorvane_fdw.h"

/* Cache key for one verdict: which object, in which catalog, for which foreign server. The catalog
   is needed because OIDs are unique only within a catalog, and the server because each server has
   its own list of shippable extensions. */
typedef struct ShippableLookupKey
{
	Oid			object_id;
	Oid			catalog_id;
	Oid			server_id;
} ShippableLookupKey;

/* dynahash requires the key to be the first field of the entry. */
typedef struct ShippableLookupEntry
{
	ShippableLookupKey key;
	bool		shippable;
} ShippableLookupEntry;

/* Per-backend cache, NULL until the first lookup that gets past the quick answers in is_shippable. */
static HTAB *ShippableCacheHash = NULL;

/* Drops every cached verdict whenever any foreign server row changes, whichever server it was,
   since a server's options decide which extensions count. Registration follows creation of the
   table, so the table exists by the time this can run. */
static void
InvalidateShippableCacheCallback(Datum arg, int cacheid, uint32 hashvalue)
{
	HASH_SEQ_STATUS status;
	ShippableLookupEntry *entry;

	hash_seq_init(&status, ShippableCacheHash);
	while ((entry = (ShippableLookupEntry *) hash_seq_search(&status)) != NULL)
	{
		/* dynahash allows removal of the entry the scan has just returned, so emptying the table
		   while walking it is sound. */
		if (hash_search(ShippableCacheHash, &entry->key, HASH_REMOVE, NULL) == NULL)
			elog(ERROR, "hash table corrupted");
	}
}

static void
InitializeShippableCache(void)
{
	HASHCTL		ctl;

	ctl.keysize = sizeof(ShippableLookupKey);
	ctl.entrysize = sizeof(ShippableLookupEntry);
	/* HASH_BLOBS hashes and compares keys as raw bytes. */
	ShippableCacheHash = hash_create("Shippability cache", 256, &ctl, HASH_ELEM | HASH_BLOBS);
	CacheRegisterSyscacheCallback(FOREIGNSERVEROID, InvalidateShippableCacheCallback, (Datum) 0);
}

/* Objects with OIDs below FirstGenbkiObjectId are hand-assigned in the initial catalogs, so their
   OIDs carry the same meaning on the remote server. */
bool
is_builtin(Oid objectId)
{
	return objectId < FirstGenbkiObjectId;
}

/* Answers in order of cost: built-in objects pass, then nothing else passes without listed
   extensions, then the cache, and last a catalog lookup. Membership in a listed extension is the
   only way a non-built-in object qualifies. */
bool
is_shippable(Oid objectId, Oid classId, PgFdwPlanInfo *fpinfo)
{
	ShippableLookupKey key;
	ShippableLookupEntry *entry;

	if (is_builtin(objectId))
		return true;
	if (fpinfo->extension_ids == NIL)
		return false;
	if (!ShippableCacheHash)
		InitializeShippableCache();

	/* Zero the whole key, since raw byte comparison would also see any padding. */
	memset(&key, 0, sizeof(key));
	key.object_id = objectId;
	key.catalog_id = classId;
	key.server_id = fpinfo->server->serverid;

	entry = (ShippableLookupEntry *) hash_search(ShippableCacheHash, &key, HASH_FIND, NULL);
	if (!entry)
	{
		/* Catalog access here can raise an error or process an invalidation that empties the
		   cache. The entry is therefore created only once the verdict is known, so no half-filled
		   entry is left and no pointer goes stale. */
		Oid			extensionOid = getExtensionOfObject(classId, objectId);
		bool		shippable = list_member_oid(fpinfo->extension_ids, extensionOid);

		entry = (ShippableLookupEntry *) hash_search(ShippableCacheHash, &key, HASH_ENTER, NULL);
		entry->shippable = shippable;
	}
	return entry->shippable;
}

/* Facts that stay the same for a whole walk. relids holds the range table indexes whose Vars count
   as remote columns, and all_segments makes executor parameters unshippable. */
typedef struct ShipCheckGlobal
{
	PlannerInfo *root;
	RelOptInfo *foreignrel;
	Relids		relids;
	bool		all_segments;
} ShipCheckGlobal;

/* The order matters: the walker merges states with a plain greater-than, so UNSAFE outranks SAFE
   and SAFE outranks NONE. SAFE means the collation came from a column of the foreign relation. */
typedef enum
{
	FDW_COLLATE_NONE,
	FDW_COLLATE_SAFE,
	FDW_COLLATE_UNSAFE
} FDWCollateState;

typedef struct ShipCheckState
{
	Oid			collation;
	FDWCollateState state;
} ShipCheckState;

/* Collation state of a value that does not come from the foreign relation. */
static void
outside_collation(Oid collation, ShipCheckState *st)
{
	st->collation = collation;
	if (collation == InvalidOid || collation == DEFAULT_COLLATION_OID)
		st->state = FDW_COLLATE_NONE;
	else
		st->state = FDW_COLLATE_UNSAFE;
}

/* An operation that uses a collation may be sent only if that same collation came from a foreign
   column. For a text column compared with a constant, both in the default collation, the column
   gives SAFE, the constant gives NONE, and the merged SAFE state matches. Two constants alone
   leave NONE and are refused. Integer operators have no input collation and pass at once. */
static bool
input_collation_ok(Oid inputcollid, ShipCheckState *inner)
{
	if (inputcollid == InvalidOid)
		return true;
	return inner->state == FDW_COLLATE_SAFE && inputcollid == inner->collation;
}

/* Derives a node's own state from its merged inputs. A result keeps SAFE only while it carries the
   collation the foreign column supplied; a default collation from elsewhere falls back to NONE,
   and any other one becomes UNSAFE. */
static void
result_collation(Oid collid, ShipCheckState *inner, ShipCheckState *st)
{
	st->collation = collid;
	if (collid == InvalidOid)
		st->state = FDW_COLLATE_NONE;
	else if (inner->state == FDW_COLLATE_SAFE && collid == inner->collation)
		st->state = FDW_COLLATE_SAFE;
	else if (collid == DEFAULT_COLLATION_OID)
		st->state = FDW_COLLATE_NONE;
	else
		st->state = FDW_COLLATE_UNSAFE;
}

static bool foreign_expr_walker(Node *node, ShipCheckGlobal *glob, ShipCheckState *outer);

static bool
walk_list(List *args, ShipCheckGlobal *glob, ShipCheckState *inner)
{
	return foreign_expr_walker((Node *) args, glob, inner);
}

/* A function or operator call: the object, its arguments, its input collation. */
static bool
walk_call(Oid object, Oid catalog, List *args, Oid inputcollid, ShipCheckGlobal *glob,
		  ShipCheckState *inner, PgFdwPlanInfo *fpinfo)
{
	return is_shippable(object, catalog, fpinfo) &&
		walk_list(args, glob, inner) &&
		input_collation_ok(inputcollid, inner);
}

/* Returns false as soon as some part cannot be sent. Otherwise it merges this node's collation
   state into outer, which the caller must have initialised. Children report into inner, the node
   computes st from that, and node types without a case are refused. */
static bool
foreign_expr_walker(Node *node, ShipCheckGlobal *glob, ShipCheckState *outer)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) glob->foreignrel->fdw_private;
	ShipCheckState inner;
	ShipCheckState st;

	if (node == NULL)
		return true;

	inner.collation = InvalidOid;
	inner.state = FDW_COLLATE_NONE;

	switch (nodeTag(node))
	{
		case T_Var:
			{
				Var		   *var = (Var *) node;

				/* varlevelsup must be 0 because varno is relative to a query level: index 1 in an
				   outer query is a different relation from index 1 here. */
				if (bms_is_member(var->varno, glob->relids) && var->varlevelsup == 0)
				{
					/* ctid is the only system column that may be sent. Whole-row references have
					   attribute number 0 and pass this test. */
					if (var->varattno < 0 && var->varattno != SelfItemPointerAttributeNumber)
						return false;
					st.collation = var->varcollid;
					st.state = OidIsValid(var->varcollid) ? FDW_COLLATE_SAFE : FDW_COLLATE_NONE;
				}
				else
					outside_collation(var->varcollid, &st);
			}
			break;
		case T_Const:
			outside_collation(((Const *) node)->constcollid, &st);
			break;
		case T_Param:
			{
				Param	   *p = (Param *) node;

				if (p->paramkind == PARAM_MULTIEXPR)
					return false;
				/* With a scan on all segments, a value computed by the executor is not sent, so a
				   condition using it is evaluated locally. */
				if (p->paramkind == PARAM_EXEC && glob->all_segments)
					return false;
				outside_collation(p->paramcollid, &st);
			}
			break;
		case T_SubscriptingRef:
			{
				SubscriptingRef *sr = (SubscriptingRef *) node;

				/* A subscripted assignment is not a plain fetch, so it stays local. */
				if (sr->refassgnexpr != NULL)
					return false;
				if (!walk_list(sr->refupperindexpr, glob, &inner) ||
					!walk_list(sr->reflowerindexpr, glob, &inner) ||
					!foreign_expr_walker((Node *) sr->refexpr, glob, &inner))
					return false;
				result_collation(sr->refcollid, &inner, &st);
			}
			break;
		case T_FuncExpr:
			if (!walk_call(((FuncExpr *) node)->funcid, ProcedureRelationId,
						   ((FuncExpr *) node)->args, ((FuncExpr *) node)->inputcollid,
						   glob, &inner, fpinfo))
				return false;
			result_collation(((FuncExpr *) node)->funccollid, &inner, &st);
			break;
		case T_OpExpr:
		case T_DistinctExpr:
			if (!walk_call(((OpExpr *) node)->opno, OperatorRelationId,
						   ((OpExpr *) node)->args, ((OpExpr *) node)->inputcollid,
						   glob, &inner, fpinfo))
				return false;
			result_collation(((OpExpr *) node)->opcollid, &inner, &st);
			break;
		case T_ScalarArrayOpExpr:
			if (!walk_call(((ScalarArrayOpExpr *) node)->opno, OperatorRelationId,
						   ((ScalarArrayOpExpr *) node)->args,
						   ((ScalarArrayOpExpr *) node)->inputcollid, glob, &inner, fpinfo))
				return false;
			/* The result is boolean and has no collation, so nothing from the inputs travels
			   upward. Collation trouble in the comparison was already caught by the input check in
			   walk_call. */
			st.collation = InvalidOid;
			st.state = FDW_COLLATE_NONE;
			break;
		case T_RelabelType:
			{
				RelabelType *r = (RelabelType *) node;

				if (!foreign_expr_walker((Node *) r->arg, glob, &inner))
					return false;
				result_collation(r->resultcollid, &inner, &st);
			}
			break;
		case T_BoolExpr:
			if (!walk_list(((BoolExpr *) node)->args, glob, &inner))
				return false;
			st.collation = InvalidOid;
			st.state = FDW_COLLATE_NONE;
			break;
		case T_NullTest:
			if (!foreign_expr_walker((Node *) ((NullTest *) node)->arg, glob, &inner))
				return false;
			st.collation = InvalidOid;
			st.state = FDW_COLLATE_NONE;
			break;
		case T_ArrayExpr:
			{
				ArrayExpr  *a = (ArrayExpr *) node;

				if (!walk_list(a->elements, glob, &inner))
					return false;
				result_collation(a->array_collid, &inner, &st);
			}
			break;
		case T_Aggref:
			{
				Aggref	   *agg = (Aggref *) node;
				ListCell   *lc;

				/* Only a relation that does the grouping can send aggregates. */
				if (!IS_UPPER_REL(glob->foreignrel))
					return false;
				/* Partial or combining steps of a split aggregate are refused; only a complete
				   aggregation is sent. */
				if (agg->aggsplit != AGGSPLIT_SIMPLE)
					return false;
				if (!is_shippable(agg->aggfnoid, ProcedureRelationId, fpinfo))
					return false;
				foreach(lc, agg->args)
				{
					Node	   *n = (Node *) lfirst(lc);

					/* Ordinary aggregate arguments are wrapped in TargetEntry, which has no case
					   in the walker, so unwrap it first. */
					if (IsA(n, TargetEntry))
						n = (Node *) ((TargetEntry *) n)->expr;
					if (!foreign_expr_walker(n, glob, &inner))
						return false;
				}
				foreach(lc, agg->aggorder)
				{
					SortGroupClause *srt = (SortGroupClause *) lfirst(lc);
					TargetEntry *tle = get_sortgroupref_tle(srt->tleSortGroupRef, agg->args);
					TypeCacheEntry *typentry;

					/* The type's default less-than and greater-than operators need no check of
					   their own, because the argument's type passed the shippability test in the
					   loop above. Any other sort operator must be shippable itself. */
					typentry = lookup_type_cache(exprType((Node *) tle->expr),
												 TYPECACHE_LT_OPR | TYPECACHE_GT_OPR);
					if (srt->sortop != typentry->lt_opr && srt->sortop != typentry->gt_opr &&
						!is_shippable(srt->sortop, OperatorRelationId, fpinfo))
						return false;
				}
				if (!foreign_expr_walker((Node *) agg->aggfilter, glob, &inner))
					return false;
				if (!input_collation_ok(agg->inputcollid, &inner))
					return false;
				result_collation(agg->aggcollid, &inner, &st);
			}
			break;
		case T_List:
			{
				ListCell   *lc;

				foreach(lc, (List *) node)
				{
					if (!foreign_expr_walker((Node *) lfirst(lc), glob, &inner))
						return false;
				}
				/* A list has no collation of its own and hands its members' merged state to the
				   parent. */
				st = inner;
			}
			break;
		default:
			return false;
	}

	/* The result type must be known remotely too. Lists are exempt because they have no type. */
	if (!IsA(node, List) && !is_shippable(exprType(node), TypeRelationId, fpinfo))
		return false;

	/* Merge this node's state into the parent's. */
	if (st.state > outer->state)
	{
		outer->collation = st.collation;
		outer->state = st.state;
	}
	else if (st.state == outer->state && st.state == FDW_COLLATE_SAFE &&
			 st.collation != outer->collation)
	{
		/* Between two foreign columns, a non-default collation wins over the default one. Two
		   different non-default collations conflict, which makes the state UNSAFE. */
		if (outer->collation == DEFAULT_COLLATION_OID)
			outer->collation = st.collation;
		else if (st.collation != DEFAULT_COLLATION_OID)
			outer->state = FDW_COLLATE_UNSAFE;
	}
	return true;
}

/* Beyond the walk, the expression as a whole must not end with an unsafe collation and must
   contain only immutable functions. */
bool
is_foreign_expr(PlannerInfo *root, RelOptInfo *baserel, Expr *expr)
{
	ShipCheckGlobal glob;
	ShipCheckState st;

	glob.root = root;
	glob.foreignrel = baserel;
	/* For a grouping relation, Vars refer to the scan or join beneath it, so the relids come from
	   that input relation. */
	if (IS_UPPER_REL(baserel))
		glob.relids = ((PgFdwPlanInfo *) baserel->fdw_private)->outerrel->relids;
	else
		glob.relids = baserel->relids;
	glob.all_segments = QvRelExecLocation(root, baserel) == QV_EXEC_LOCATION_ALL_SEGMENTS;
	st.collation = InvalidOid;
	st.state = FDW_COLLATE_NONE;

	if (!foreign_expr_walker((Node *) expr, &glob, &st))
		return false;
	if (st.state == FDW_COLLATE_UNSAFE)
		return false;
	/* Stable and volatile functions could give another result remotely, for example from a
	   different clock or session settings. */
	if (contain_mutable_functions((Node *) expr))
		return false;
	return true;
}

/* Splits the conditions in input order and keeps the RestrictInfo wrappers. Both output lists are
   overwritten. */
void
classifyConditions(PlannerInfo *root, RelOptInfo *baserel, List *input_conds,
				   List **remote_conds, List **local_conds)
{
	ListCell   *lc;

	*remote_conds = NIL;
	*local_conds = NIL;
	foreach(lc, input_conds)
	{
		RestrictInfo *ri = lfirst_node(RestrictInfo, lc);

		if (is_foreign_expr(root, baserel, ri->clause))
			*remote_conds = lappend(*remote_conds, ri);
		else
			*local_conds = lappend(*local_conds, ri);
	}
}

/* The first member of `ec` computable from `rel` alone that may be sent. */
EquivalenceMember *
find_em_for_rel(PlannerInfo *root, EquivalenceClass *ec, RelOptInfo *rel)
{
	ListCell   *lc;

	foreach(lc, ec->ec_members)
	{
		EquivalenceMember *em = (EquivalenceMember *) lfirst(lc);

		/* The empty set is a subset of every set, so constant members need the separate non-empty
		   test to be excluded. */
		if (bms_is_subset(em->em_relids, rel->relids) &&
			!bms_is_empty(em->em_relids) &&
			is_foreign_expr(root, rel, em->em_expr))
			return em;
	}
	return NULL;
}

/* Whether the remote server can sort by `pathkey`. */
bool
is_foreign_pathkey(PlannerInfo *root, RelOptInfo *baserel, PathKey *pathkey)
{
	EquivalenceClass *pathkey_ec = pathkey->pk_eclass;
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) baserel->fdw_private;

	/* A volatile sort expression evaluated remotely need not match the values used locally. */
	if (pathkey_ec->ec_has_volatile)
		return false;
	/* The operator family defines the sort order, so the remote server must have it as well. */
	if (!is_shippable(pathkey->pk_opfamily, OperatorFamilyRelationId, fpinfo))
		return false;
	return find_em_for_rel(root, pathkey_ec, baserel) != NULL;
}

/* Whether `expr` would be sent as a parameter rather than computed remotely. */
bool
is_foreign_param(PlannerInfo *root, RelOptInfo *baserel, Expr *expr)
{
	if (expr == NULL)
		return false;
	switch (nodeTag(expr))
	{
		case T_Var:
			{
				Var		   *var = (Var *) expr;
				PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) baserel->fdw_private;
				Relids		relids = IS_UPPER_REL(baserel) ? fpinfo->outerrel->relids
					: baserel->relids;

				/* The exact opposite of the walker's test for a remote column: a Var of another
				   relation or an outer query level arrives as a parameter. */
				return !(bms_is_member(var->varno, relids) && var->varlevelsup == 0);
			}
		case T_Param:
			return true;
		default:
			break;
	}
	return false;
}

/*
 * The member of `ec` that equals an ORDER BY expression of `rel`'s output
 * and may be sent; NULL when there is none.
 */
EquivalenceMember *
find_em_for_rel_target(PlannerInfo *root, EquivalenceClass *ec, RelOptInfo *rel)
{
	PathTarget *target = rel->reltarget;
	ListCell   *lc1;
	int			i = 0;

	foreach(lc1, target->exprs)
	{
		Expr	   *expr = (Expr *) lfirst(lc1);
		Index		sgref = get_pathtarget_sortgroupref(target, i);
		ListCell   *lc2;

		/* Advance before any continue, so that i stays in step with the target list. */
		i++;
		/* Columns without a sort or group reference, or referenced only by something other than
		   ORDER BY, are passed over. */
		if (sgref == 0 ||
			get_sortgroupref_clause_noerr(sgref, root->parse->sortClause) == NULL)
			continue;
		/* Relabels are stripped from both sides so that binary-compatible casts, such as varchar
		   to text, do not prevent a match. */
		while (expr && IsA(expr, RelabelType))
			expr = ((RelabelType *) expr)->arg;

		foreach(lc2, ec->ec_members)
		{
			EquivalenceMember *em = (EquivalenceMember *) lfirst(lc2);
			Expr	   *em_expr;

			if (em->em_is_const || em->em_is_child)
				continue;
			em_expr = em->em_expr;
			while (em_expr && IsA(em_expr, RelabelType))
				em_expr = ((RelabelType *) em_expr)->arg;
			if (!equal(em_expr, expr))
				continue;
			/* The check uses the member with its relabels intact, because they can change the
			   collation and type. */
			if (is_foreign_expr(root, rel, em->em_expr))
				return em;
		}
	}
	return NULL;
}
