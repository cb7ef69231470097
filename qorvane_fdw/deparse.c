/*
 * deparse.c: the SQL text that qorvane_fdw sends to the remote server.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/sysattr.h"
#include "access/table.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_aggregate.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/optimizer.h"
#include "optimizer/prep.h"
#include "optimizer/tlist.h"
#include "parser/parsetree.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/float.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/typcache.h"

#include "qorvane_fdw.h"

/* What the deparse functions share while they write one statement. For an upper relation
   foreignrel is the grouping and scanrel its input; otherwise both are the same relation. */
typedef struct DeparseContext
{
	PlannerInfo *root;
	RelOptInfo *foreignrel;
	RelOptInfo *scanrel;
	StringInfo	buf;
	/* Collects the local expressions to be sent as parameters, entry 1 being $1. When NULL,
	   placeholders are written instead. */
	List	  **params_list;
} DeparseContext;

static void
init_context(DeparseContext *context, StringInfo buf, PlannerInfo *root, RelOptInfo *foreignrel,
			 RelOptInfo *scanrel, List **params_list)
{
	context->buf = buf;
	context->root = root;
	context->foreignrel = foreignrel;
	context->scanrel = scanrel;
	context->params_list = params_list;
}

/* Tables are called r plus their range table index, subqueries s plus relation_index, and subquery
   columns c plus their position, so a column reads r3.id or s1.c2. */
#define REL_ALIAS_PREFIX "r"
#define SUBQUERY_REL_ALIAS_PREFIX "s"
#define SUBQUERY_COL_ALIAS_PREFIX "c"

static void deparseExpr(Expr *node, DeparseContext *context);
static void deparseColumnRef(StringInfo buf, int varno, int varattno, RangeTblEntry *rte, bool qualify);
static void deparseRelation(StringInfo buf, Relation rel);
static void deparseTargetList(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
							  bool is_returning, Bitmapset *attrs_used, bool qualify,
							  List **retrieved_attrs);
static void deparseConst(Const *node, DeparseContext *context, int showtype);
static void appendOrderByClause(List *pathkeys, bool has_final_sort, DeparseContext *context);
static void deparseFromExprForRel(StringInfo buf, PlannerInfo *root, RelOptInfo *foreignrel,
								  bool use_alias, Index ignore_rel, List **ignore_conds,
								  List **params_list);
static void appendConditions(List *exprs, DeparseContext *context);

/* Transmission settings: portable forms of dates, intervals and floats. */
int
set_transmission_modes(void)
{
	/* The settings are changed in a new GUC nest level, which the caller must close with
	   reset_transmission_modes. Type output functions follow these settings, so constants have to
	   be written between the two calls. With search_path at pg_catalog, output that names objects
	   outside it comes out schema-qualified. */
	int			nestlevel = NewGUCNestLevel();

	if (DateStyle != USE_ISO_DATES)
		(void) set_config_option("datestyle", "ISO", PGC_USERSET, PGC_S_SESSION,
								 GUC_ACTION_SAVE, true, 0, false);
	if (IntervalStyle != INTSTYLE_POSTGRES)
		(void) set_config_option("intervalstyle", "postgres", PGC_USERSET, PGC_S_SESSION,
								 GUC_ACTION_SAVE, true, 0, false);
	if (extra_float_digits < 3)
		(void) set_config_option("extra_float_digits", "3", PGC_USERSET, PGC_S_SESSION,
								 GUC_ACTION_SAVE, true, 0, false);
	(void) set_config_option("search_path", "pg_catalog", PGC_USERSET, PGC_S_SESSION,
							 GUC_ACTION_SAVE, true, 0, false);
	return nestlevel;
}

/* Closing the nest level restores the former values. If an error skips this call, the abort of the
   transaction restores them. */
void
reset_transmission_modes(int nestlevel)
{
	AtEOXact_GUC(true, nestlevel);
}

/* Types that are not built in get their schema name, because the remote session searches
   pg_catalog only. */
static char *
deparse_type_name(Oid type_oid, int32 typemod)
{
	bits16		flags = FORMAT_TYPE_TYPEMOD_GIVEN;

	if (!is_builtin(type_oid))
		flags |= FORMAT_TYPE_FORCE_QUALIFY;
	return format_type_extended(type_oid, typemod, flags);
}

/* Writes a quoted literal that reads the same whatever the remote standard_conforming_strings
   setting is: a text with a backslash gets the E prefix and has its backslashes doubled. So it's
   becomes 'it''s', and a\b becomes E'a\\b'. */
void
deparseStringLiteral(StringInfo buf, const char *val)
{
	const char *valptr;

	if (strchr(val, '\\') != NULL)
		appendStringInfoChar(buf, ESCAPE_STRING_SYNTAX);
	appendStringInfoChar(buf, '\'');
	for (valptr = val; *valptr; valptr++)
	{
		char		ch = *valptr;

		if (SQL_STR_DOUBLE(ch, true))
			appendStringInfoChar(buf, ch);
		appendStringInfoChar(buf, ch);
	}
	appendStringInfoChar(buf, '\'');
}

/* The schema_name and table_name options win over the local names, each on its own: with only
   table_name set, the local schema name is still used. Both parts are quoted as identifiers. */
static void
deparseRelation(StringInfo buf, Relation rel)
{
	ForeignTable *table = GetForeignTable(RelationGetRelid(rel));
	const char *nspname = NULL;
	const char *relname = NULL;
	ListCell   *lc;

	foreach(lc, table->options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "schema_name") == 0)
			nspname = defGetString(def);
		else if (strcmp(def->defname, "table_name") == 0)
			relname = defGetString(def);
	}
	if (nspname == NULL)
		nspname = get_namespace_name(RelationGetNamespace(rel));
	if (relname == NULL)
		relname = RelationGetRelationName(rel);
	appendStringInfo(buf, "%s.%s", quote_identifier(nspname), quote_identifier(relname));
}

/* Writes one column by attribute number: above 0 a user column, 0 the whole row, below 0 a system
   column. With qualify the name gets the table's r alias, which is needed as soon as the FROM
   clause holds several tables. */
static void
deparseColumnRef(StringInfo buf, int varno, int varattno, RangeTblEntry *rte, bool qualify)
{
	if (varattno == SelfItemPointerAttributeNumber)
	{
		if (qualify)
			appendStringInfo(buf, "%s%d.", REL_ALIAS_PREFIX, varno);
		appendStringInfoString(buf, "ctid");
	}
	else if (varattno < 0)
	{
		/* Of the system columns only ctid is fetched. tableoid becomes the OID of the local
		   foreign table, since the remote OID would mean nothing here; the others become 0. */
		Oid			fetchval = 0;

		if (varattno == TableOidAttributeNumber)
			fetchval = rte->relid;
		if (qualify)
		{
			/* In an outer join this side may be missing. The test on the row's text then gives
			   NULL, as a local join would, where the bare constant would wrongly stay set. */
			appendStringInfoString(buf, "CASE WHEN (");
			appendStringInfo(buf, "%s%d.", REL_ALIAS_PREFIX, varno);
			appendStringInfo(buf, "*)::text IS NOT NULL THEN %u END", fetchval);
		}
		else
			appendStringInfo(buf, "%u", fetchval);
	}
	else if (varattno == 0)
	{
		/* NoLock relies on the lock that planning already holds on the table. */
		Relation	rel = table_open(rte->relid, NoLock);
		Bitmapset  *attrs_used;
		List	   *retrieved_attrs;

		/* Attribute sets are shifted by FirstLowInvalidHeapAttributeNumber, as a Bitmapset holds
		   no negative members. Number 0, the whole row, makes deparseTargetList write every live
		   column. */
		attrs_used = bms_add_member(NULL, 0 - FirstLowInvalidHeapAttributeNumber);
		if (qualify)
		{
			/* Without the test, a missing outer-join side would come back as a row of NULLs
			   instead of a NULL row. */
			appendStringInfoString(buf, "CASE WHEN (");
			appendStringInfo(buf, "%s%d.", REL_ALIAS_PREFIX, varno);
			appendStringInfoString(buf, "*)::text IS NOT NULL THEN ");
		}
		appendStringInfoString(buf, "ROW(");
		deparseTargetList(buf, rte, varno, rel, false, attrs_used, qualify, &retrieved_attrs);
		appendStringInfoChar(buf, ')');
		if (qualify)
			appendStringInfoString(buf, " END");
		table_close(rel, NoLock);
		bms_free(attrs_used);
	}
	else
	{
		char	   *colname = NULL;
		List	   *options;
		ListCell   *lc;

		options = GetForeignColumnOptions(rte->relid, varattno);
		foreach(lc, options)
		{
			DefElem    *def = (DefElem *) lfirst(lc);

			/* Without a column_name option the local column name is taken to be the remote one. */
			if (strcmp(def->defname, "column_name") == 0)
			{
				colname = defGetString(def);
				break;
			}
		}
		if (colname == NULL)
			colname = get_attname(rte->relid, varattno, false);
		if (qualify)
			appendStringInfo(buf, "%s%d.", REL_ALIAS_PREFIX, varno);
		appendStringInfoString(buf, quote_identifier(colname));
	}
}

/* Writes the needed columns of one table. retrieved_attrs receives the local attribute number for
   each output column, in order, which is how the reader of the result maps remote columns to local
   ones. Needing columns 1 and 4 plus ctid gives the list 1, 4 and ctid's negative number. */
static void
deparseTargetList(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
				  bool is_returning, Bitmapset *attrs_used, bool qualify,
				  List **retrieved_attrs)
{
	TupleDesc	tupdesc = RelationGetDescr(rel);
	bool		have_wholerow;
	bool		first = true;
	int			i;

	*retrieved_attrs = NIL;
	have_wholerow = bms_is_member(0 - FirstLowInvalidHeapAttributeNumber, attrs_used);

	for (i = 1; i <= tupdesc->natts; i++)
	{
		Form_pg_attribute attr = TupleDescAttr(tupdesc, i - 1);

		/* A dropped column still has its place in the descriptor but nothing to match it on the
		   remote side. */
		if (attr->attisdropped)
			continue;
		if (have_wholerow ||
			bms_is_member(i - FirstLowInvalidHeapAttributeNumber, attrs_used))
		{
			if (!first)
				appendStringInfoString(buf, ", ");
			else if (is_returning)
				appendStringInfoString(buf, " RETURNING ");
			first = false;
			deparseColumnRef(buf, rtindex, i, rte, qualify);
			*retrieved_attrs = lappend_int(*retrieved_attrs, i);
		}
	}

	/* ctid comes after the user columns. A whole-row reference does not include it, so it is
	   tested separately. */
	if (bms_is_member(SelfItemPointerAttributeNumber - FirstLowInvalidHeapAttributeNumber,
					  attrs_used))
	{
		if (!first)
			appendStringInfoString(buf, ", ");
		else if (is_returning)
			appendStringInfoString(buf, " RETURNING ");
		first = false;
		if (qualify)
			appendStringInfo(buf, "%s%d.", REL_ALIAS_PREFIX, rtindex);
		appendStringInfoString(buf, "ctid");
		*retrieved_attrs = lappend_int(*retrieved_attrs, SelfItemPointerAttributeNumber);
	}

	/* A SELECT that needs no column, such as one for count(*), still gets one output;
	   retrieved_attrs stays empty. A RETURNING list without columns is left out entirely. */
	if (first && !is_returning)
		appendStringInfoString(buf, "NULL");
}

/* Joins the conditions with AND, so the list means that all must hold. Callers check for an empty
   list first, as nothing would follow their WHERE, HAVING or ON. The parentheses keep an OR inside
   one condition from mixing with the ANDs around it. */
static void
appendConditions(List *exprs, DeparseContext *context)
{
	int			nestlevel;
	ListCell   *lc;
	bool		is_first = true;
	StringInfo	buf = context->buf;

	/* Constants in the conditions are printed by type output functions, so the portable settings
	   must cover the whole loop. */
	nestlevel = set_transmission_modes();
	foreach(lc, exprs)
	{
		Expr	   *expr = (Expr *) lfirst(lc);

		if (IsA(expr, RestrictInfo))
			expr = ((RestrictInfo *) expr)->clause;
		if (!is_first)
			appendStringInfoString(buf, " AND ");
		appendStringInfoChar(buf, '(');
		deparseExpr(expr, context);
		appendStringInfoChar(buf, ')');
		is_first = false;
	}
	reset_transmission_modes(nestlevel);
}

bool
hasLockingClause(PlannerInfo *root, RelOptInfo *rel)
{
	int			relid = -1;

	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) rel->fdw_private;

	while ((relid = bms_next_member(rel->relids, relid)) >= 0)
	{
		PlanRowMark *rc;

		if (bms_is_member(relid, fpinfo->lower_subquery_rels))
			continue;
		if (bms_is_member(relid, root->all_result_relids) &&
			(root->parse->commandType == CMD_UPDATE ||
			 root->parse->commandType == CMD_DELETE))
			return false;
		rc = get_plan_rowmark(root->rowMarks, relid);
		if (rc && rc->strength != LCS_NONE)
			return true;
	}
	return false;
}

/* Adds FOR UPDATE or FOR SHARE so that the rows are locked where they are stored. It must be
   written last in the SELECT, after ORDER BY and LIMIT. */
static void
deparseLockingClause(DeparseContext *context)
{
	StringInfo	buf = context->buf;
	PlannerInfo *root = context->root;
	RelOptInfo *rel = context->scanrel;
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) rel->fdw_private;
	int			relid = -1;

	while ((relid = bms_next_member(rel->relids, relid)) >= 0)
	{
		/* A relation inside a subquery has its r alias hidden from this level, so it cannot be
		   named here; the subquery's own SELECT writes its locking clause. */
		if (bms_is_member(relid, fpinfo->lower_subquery_rels))
			continue;
		if (bms_is_member(relid, root->all_result_relids) &&
			(root->parse->commandType == CMD_UPDATE ||
			 root->parse->commandType == CMD_DELETE))
		{
			/* The target rows of an UPDATE or DELETE are locked when they are read, so that they
			   cannot change remotely before the modification arrives. */
			appendStringInfoString(buf, " FOR UPDATE");
			if (IS_JOIN_REL(rel))
				appendStringInfo(buf, " OF %s%d", REL_ALIAS_PREFIX, relid);
		}
		else
		{
			PlanRowMark *rc = get_plan_rowmark(root->rowMarks, relid);

			if (rc)
			{
				switch (rc->strength)
				{
					case LCS_NONE:
						break;
					/* The KEY variants are widened to the plain lock of the same kind, which
					   blocks at least as much. */
					case LCS_FORKEYSHARE:
					case LCS_FORSHARE:
						appendStringInfoString(buf, " FOR SHARE");
						break;
					case LCS_FORNOKEYUPDATE:
					case LCS_FORUPDATE:
						appendStringInfoString(buf, " FOR UPDATE");
						break;
				}
				/* With several tables the lock must name its own, or it would apply to all of
				   them. */
				if (rc->strength != LCS_NONE && bms_membership(rel->relids) == BMS_MULTIPLE)
					appendStringInfo(buf, " OF %s%d", REL_ALIAS_PREFIX, relid);
			}
		}
	}
}

const char *
get_jointype_name(JoinType jointype)
{
	switch (jointype)
	{
		case JOIN_INNER:
			return "INNER";
		case JOIN_LEFT:
			return "LEFT";
		case JOIN_RIGHT:
			return "RIGHT";
		case JOIN_FULL:
			return "FULL";
		default:
			elog(ERROR, "unsupported join type %d", jointype);
	}
	return NULL;
}

/*
 * The target list of a join or upper relation's SELECT: the grouping
 * targets, or the columns its output and its local conditions need.
 */
List *
build_tlist_to_deparse(RelOptInfo *foreignrel)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;
	List	   *tlist = NIL;
	ListCell   *lc;

	if (IS_UPPER_REL(foreignrel))
		return fpinfo->grouped_targets;

	/* add_to_flat_tlist skips expressions it already has, so a column used both in the output and
	   in a local condition is fetched once. The conditions checked locally need their columns even
	   when the output does not. */
	tlist = add_to_flat_tlist(tlist, pull_var_clause((Node *) foreignrel->reltarget->exprs,
													 PVC_RECURSE_PLACEHOLDERS));
	foreach(lc, fpinfo->local_conds)
	{
		RestrictInfo *rinfo = lfirst_node(RestrictInfo, lc);

		tlist = add_to_flat_tlist(tlist, pull_var_clause((Node *) rinfo->clause,
														 PVC_RECURSE_PLACEHOLDERS));
	}
	return tlist;
}

/* The given expressions as a select list; the retrieved list numbers them. */
static void
deparseExplicitTargetList(List *tlist, bool is_returning, List **retrieved_attrs,
						  DeparseContext *context)
{
	StringInfo	buf = context->buf;
	ListCell   *lc;
	int			i = 0;

	*retrieved_attrs = NIL;
	foreach(lc, tlist)
	{
		TargetEntry *tle = lfirst_node(TargetEntry, lc);

		/* The RETURNING keyword goes in front of the first item, so an empty list writes no
		   keyword. */
		if (i > 0)
			appendStringInfoString(buf, ", ");
		else if (is_returning)
			appendStringInfoString(buf, " RETURNING ");
		deparseExpr((Expr *) tle->expr, context);
		*retrieved_attrs = lappend_int(*retrieved_attrs, i + 1);
		i++;
	}
	if (i == 0 && !is_returning)
		appendStringInfoString(buf, "NULL");
}

/* The select list of a relation written as a subquery: its own output. */
static void
deparseSubqueryTargetList(DeparseContext *context)
{
	StringInfo	buf = context->buf;
	RelOptInfo *foreignrel = context->foreignrel;
	bool		first = true;
	ListCell   *lc;

	/* The order must be that of reltarget->exprs: get_relation_column_alias_ids works out the
	   column aliases c1, c2 and so on from positions in the same list. */
	foreach(lc, foreignrel->reltarget->exprs)
	{
		if (!first)
			appendStringInfoString(buf, ", ");
		first = false;
		deparseExpr((Expr *) lfirst(lc), context);
	}
	if (first)
		appendStringInfoString(buf, "NULL");
}

/* A join side: a parenthesised subquery with its aliases, or its FROM item. */
static void
deparseRangeTblRef(StringInfo buf, PlannerInfo *root, RelOptInfo *foreignrel,
				   bool make_subquery, Index ignore_rel, List **ignore_conds,
				   List **params_list)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;

	if (make_subquery)
	{
		/* Required by the call but not used: the outer statement refers to the columns by alias,
		   and its own list describes the result. */
		List	   *retrieved_attrs;
		int			ncols;

		appendStringInfoChar(buf, '(');
		deparseSelectStmtForRel(buf, root, foreignrel, NIL, fpinfo->remote_conds, NIL,
								false, false, true, &retrieved_attrs, params_list);
		appendStringInfoChar(buf, ')');
		appendStringInfo(buf, " %s%d", SUBQUERY_REL_ALIAS_PREFIX, fpinfo->relation_index);
		/* One alias per output expression, for example (SELECT ...) s4(c1, c2). Without output
		   columns the SELECT yields a bare NULL, and no column list is written. */
		ncols = list_length(foreignrel->reltarget->exprs);
		if (ncols > 0)
		{
			int			i;

			appendStringInfoChar(buf, '(');
			for (i = 1; i <= ncols; i++)
			{
				if (i > 1)
					appendStringInfoString(buf, ", ");
				appendStringInfo(buf, "%s%d", SUBQUERY_COL_ALIAS_PREFIX, i);
			}
			appendStringInfoChar(buf, ')');
		}
	}
	else
		deparseFromExprForRel(buf, root, foreignrel, true, ignore_rel, ignore_conds, params_list);
}

/*
 * The FROM item of a relation. `ignore_rel`, when not 0, is the target of a
 * pushed-down UPDATE or DELETE: it is left out of the join, and the inner
 * join conditions that joined it go to `ignore_conds`.
 */
static void
deparseFromExprForRel(StringInfo buf, PlannerInfo *root, RelOptInfo *foreignrel,
					  bool use_alias, Index ignore_rel, List **ignore_conds,
					  List **params_list)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;

	if (IS_JOIN_REL(foreignrel))
	{
		StringInfoData join_sql_o;
		StringInfoData join_sql_i;
		RelOptInfo *outerrel = fpinfo->outerrel;
		RelOptInfo *innerrel = fpinfo->innerrel;
		bool		outerrel_is_target = false;
		bool		innerrel_is_target = false;

		/* A modification names its target ahead of FROM or USING, so the target must not appear in
		   the join again. */
		if (ignore_rel > 0 && bms_is_member(ignore_rel, foreignrel->relids))
		{
			/* The ON clause that used these conditions may disappear, so they move to the WHERE;
			   for an inner join that means the same. Clearing joinclauses in the plan info keeps
			   them from being written twice. */
			if (fpinfo->jointype == JOIN_INNER)
			{
				*ignore_conds = list_concat(*ignore_conds, list_copy(fpinfo->joinclauses));
				fpinfo->joinclauses = NIL;
			}
			/* Only a direct child can match here; a target deeper down is found by the recursion.
			   With t as the target of ((t JOIN a) JOIN b), the inner call returns just a, and the
			   outer one writes (a r2 INNER JOIN b r3 ON (TRUE)). */
			if (outerrel->relid == ignore_rel)
				outerrel_is_target = true;
			else if (innerrel->relid == ignore_rel)
				innerrel_is_target = true;
		}

		initStringInfo(&join_sql_o);
		initStringInfo(&join_sql_i);
		if (!outerrel_is_target)
			deparseRangeTblRef(&join_sql_o, root, outerrel, fpinfo->outer_as_subquery,
							   ignore_rel, ignore_conds, params_list);
		if (!innerrel_is_target)
			deparseRangeTblRef(&join_sql_i, root, innerrel, fpinfo->inner_as_subquery,
							   ignore_rel, ignore_conds, params_list);
		/* Joined to the target alone: the other side is the whole FROM item. */
		if (outerrel_is_target || innerrel_is_target)
		{
			StringInfo	other = outerrel_is_target ? &join_sql_i : &join_sql_o;

			appendBinaryStringInfo(buf, other->data, other->len);
			return;
		}

		appendStringInfo(buf, "(%s %s JOIN %s ON ", join_sql_o.data,
						 get_jointype_name(fpinfo->jointype), join_sql_i.data);
		/* SQL requires an ON clause, so a join without conditions gets (TRUE). */
		if (fpinfo->joinclauses)
		{
			DeparseContext context;

			init_context(&context, buf, root, foreignrel, foreignrel, params_list);
			appendStringInfoChar(buf, '(');
			appendConditions(fpinfo->joinclauses, &context);
			appendStringInfoChar(buf, ')');
		}
		else
			appendStringInfoString(buf, "(TRUE)");
		appendStringInfoChar(buf, ')');
	}
	else
	{
		RangeTblEntry *rte = planner_rt_fetch(foreignrel->relid, root);
		Relation	rel = table_open(rte->relid, NoLock);

		deparseRelation(buf, rel);
		if (use_alias)
			appendStringInfo(buf, " %s%d", REL_ALIAS_PREFIX, foreignrel->relid);
		table_close(rel, NoLock);
	}
}

/* A GROUP BY item or an aggregate's ORDER BY item. */
static Node *
deparseSortGroupClause(Index ref, List *tlist, bool force_colno, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	TargetEntry *tle = get_sortgroupref_tle(ref, tlist);
	Expr	   *expr = tle->expr;

	/* Three forms avoid misreading. With force_colno the position in the select list is written. A
	   constant gets its type label, since a bare 2 would be taken as a column position. Anything
	   but a column is put in parentheses. */
	if (force_colno)
		appendStringInfo(buf, "%d", tle->resno);
	else if (expr && IsA(expr, Const))
		deparseConst((Const *) expr, context, 1);
	else if (!expr || IsA(expr, Var))
		deparseExpr(expr, context);
	else
	{
		appendStringInfoChar(buf, '(');
		deparseExpr(expr, context);
		appendStringInfoChar(buf, ')');
	}
	/* The caller needs the expression's type to choose the sort direction text. */
	return (Node *) expr;
}

static void
appendGroupByClause(List *tlist, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	Query	   *query = context->root->parse;
	ListCell   *lc;
	bool		first = true;

	if (!query->groupClause)
		return;
	appendStringInfoString(buf, " GROUP BY ");
	foreach(lc, query->groupClause)
	{
		SortGroupClause *grp = (SortGroupClause *) lfirst(lc);

		if (!first)
			appendStringInfoString(buf, ", ");
		first = false;
		/* Positions are used instead of repeated expressions, so tlist must be the same list, in
		   the same order, as the SELECT list. */
		deparseSortGroupClause(grp->tleSortGroupRef, tlist, true, context);
	}
}

static void
appendLimitClause(DeparseContext *context)
{
	StringInfo	buf = context->buf;
	Query	   *query = context->root->parse;
	/* The limit and offset may hold constants, so they too are written under the portable
	   settings. */
	int			nestlevel = set_transmission_modes();

	if (query->limitCount)
	{
		appendStringInfoString(buf, " LIMIT ");
		deparseExpr((Expr *) query->limitCount, context);
	}
	if (query->limitOffset)
	{
		appendStringInfoString(buf, " OFFSET ");
		deparseExpr((Expr *) query->limitOffset, context);
	}
	reset_transmission_modes(nestlevel);
}

/*
 * The SELECT of a base, join or upper relation. For join and upper
 * relations `tlist` is the select list (build_tlist_to_deparse); for an
 * upper relation `remote_conds` are its HAVING conditions. `is_subquery`
 * writes the relation's own output as the select list.
 */
void
deparseSelectStmtForRel(StringInfo buf, PlannerInfo *root, RelOptInfo *rel,
						List *tlist, List *remote_conds, List *pathkeys,
						bool has_final_sort, bool has_limit, bool is_subquery,
						List **retrieved_attrs, List **params_list)
{
	DeparseContext context;
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) rel->fdw_private;
	List	   *quals;

	/* The columns of an upper relation come from its input, so scanrel points there; it decides
	   which variables are remote and whether names are qualified. */
	init_context(&context, buf, root, rel, IS_UPPER_REL(rel) ? fpinfo->outerrel : rel, params_list);

	appendStringInfoString(buf, "SELECT ");
	if (is_subquery)
	{
		deparseSubqueryTargetList(&context);
		*retrieved_attrs = NIL;
	}
	else if (IS_JOIN_REL(rel) || IS_UPPER_REL(rel))
		deparseExplicitTargetList(tlist, false, retrieved_attrs, &context);
	else
	{
		RangeTblEntry *rte = planner_rt_fetch(rel->relid, root);
		Relation	relation = table_open(rte->relid, NoLock);

		/* Unqualified, because a base relation is alone in its FROM clause and gets no alias
		   there. */
		deparseTargetList(buf, rte, rel->relid, relation, false, fpinfo->attrs_needed, false,
						  retrieved_attrs);
		table_close(relation, NoLock);
	}

	/* The WHERE of an upper relation belongs to its input, so it is taken from that relation's
	   remote_conds; the ones passed in are for HAVING. */
	if (IS_UPPER_REL(rel))
		quals = ((PgFdwPlanInfo *) fpinfo->outerrel->fdw_private)->remote_conds;
	else
		quals = remote_conds;

	appendStringInfoString(buf, " FROM ");
	/* Aliases are written exactly when the scan covers several relations, the same test that
	   deparseVar uses to qualify columns, so the two have to stay in step. ignore_conds may be
	   NULL because nothing is ignored. */
	deparseFromExprForRel(buf, root, context.scanrel,
						  bms_membership(context.scanrel->relids) == BMS_MULTIPLE,
						  (Index) 0, NULL, params_list);
	if (quals != NIL)
	{
		appendStringInfoString(buf, " WHERE ");
		appendConditions(quals, &context);
	}

	if (IS_UPPER_REL(rel))
	{
		appendGroupByClause(tlist, &context);
		if (remote_conds != NIL)
		{
			appendStringInfoString(buf, " HAVING ");
			appendConditions(remote_conds, &context);
		}
	}

	if (pathkeys != NIL)
		appendOrderByClause(pathkeys, has_final_sort, &context);
	if (has_limit)
		appendLimitClause(&context);
	deparseLockingClause(&context);
}

/* Works out which columns the remote server must send back after a change. If none is needed, no
   RETURNING is written and the retrieved list is empty. */
static void
deparseReturningList(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
					 bool trig_after_row, List *withCheckOptionList, List *returningList,
					 List **retrieved_attrs)
{
	Bitmapset  *attrs_used = NULL;

	/* A local AFTER ROW trigger sees the complete row, including values the remote side filled in,
	   so all columns are fetched. */
	if (trig_after_row)
		attrs_used = bms_make_singleton(0 - FirstLowInvalidHeapAttributeNumber);
	/* Check options are tested locally against the row as it was really stored, so their columns
	   must come back too. */
	if (withCheckOptionList != NIL)
		pull_varattnos((Node *) withCheckOptionList, rtindex, &attrs_used);
	if (returningList != NIL)
		pull_varattnos((Node *) returningList, rtindex, &attrs_used);

	if (attrs_used != NULL)
		deparseTargetList(buf, rte, rtindex, rel, true, attrs_used, false, retrieved_attrs);
	else
		*retrieved_attrs = NIL;
}

/* Writes an INSERT for one row, with a parameter for each column that is not generated. With
   columns a, g and b, where g is generated, it gives (a, g, b) VALUES ($1, DEFAULT, $2). Without
   target columns it writes DEFAULT VALUES. */
void
deparseInsertSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
				 List *targetAttrs, bool doNothing, List *withCheckOptionList,
				 List *returningList, List **retrieved_attrs)
{
	TupleDesc	tupdesc = RelationGetDescr(rel);
	ListCell   *lc;
	bool		first;

	appendStringInfoString(buf, "INSERT INTO ");
	deparseRelation(buf, rel);

	if (targetAttrs)
	{
		int			pindex = 1;

		appendStringInfoChar(buf, '(');
		first = true;
		foreach(lc, targetAttrs)
		{
			if (!first)
				appendStringInfoString(buf, ", ");
			first = false;
			deparseColumnRef(buf, rtindex, lfirst_int(lc), rte, false);
		}
		appendStringInfoString(buf, ") VALUES (");
		first = true;
		foreach(lc, targetAttrs)
		{
			Form_pg_attribute attr = TupleDescAttr(tupdesc, lfirst_int(lc) - 1);

			if (!first)
				appendStringInfoString(buf, ", ");
			first = false;
			/* A generated column takes no parameter number, so code that binds values must skip
			   these columns as well. */
			if (attr->attgenerated)
				appendStringInfoString(buf, "DEFAULT");
			else
				appendStringInfo(buf, "$%d", pindex++);
		}
		appendStringInfoChar(buf, ')');
	}
	else
		appendStringInfoString(buf, " DEFAULT VALUES");

	if (doNothing)
		appendStringInfoString(buf, " ON CONFLICT DO NOTHING");

	deparseReturningList(buf, rte, rtindex, rel,
						 rel->trigdesc && rel->trigdesc->trig_insert_after_row,
						 withCheckOptionList, returningList, retrieved_attrs);
}

/* Writes an UPDATE of one row found by its ctid. Setting a and b gives SET a = $1 shifted by one,
   that is a = $2, b = $3, WHERE ctid = $1. */
void
deparseUpdateSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
				 List *targetAttrs, List *withCheckOptionList, List *returningList,
				 List **retrieved_attrs)
{
	TupleDesc	tupdesc = RelationGetDescr(rel);
	ListCell   *lc;
	bool		first = true;
	/* Starts at 2 because $1 is the ctid in the WHERE clause. */
	int			pindex = 2;

	appendStringInfoString(buf, "UPDATE ");
	deparseRelation(buf, rel);
	appendStringInfoString(buf, " SET ");
	foreach(lc, targetAttrs)
	{
		int			attnum = lfirst_int(lc);
		Form_pg_attribute attr = TupleDescAttr(tupdesc, attnum - 1);

		if (!first)
			appendStringInfoString(buf, ", ");
		first = false;
		deparseColumnRef(buf, rtindex, attnum, rte, false);
		if (attr->attgenerated)
			appendStringInfoString(buf, " = DEFAULT");
		else
			appendStringInfo(buf, " = $%d", pindex++);
	}
	appendStringInfoString(buf, " WHERE ctid = $1");

	deparseReturningList(buf, rte, rtindex, rel,
						 rel->trigdesc && rel->trigdesc->trig_update_after_row,
						 withCheckOptionList, returningList, retrieved_attrs);
}

/* Deletes one row by ctid, its only parameter. No check options are passed on, since a delete
   stores no new row. */
void
deparseDeleteSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
				 List *returningList, List **retrieved_attrs)
{
	appendStringInfoString(buf, "DELETE FROM ");
	deparseRelation(buf, rel);
	appendStringInfoString(buf, " WHERE ctid = $1");

	deparseReturningList(buf, rte, rtindex, rel,
						 rel->trigdesc && rel->trigdesc->trig_delete_after_row,
						 NIL, returningList, retrieved_attrs);
}

/*
 * The end of a pushed-down UPDATE or DELETE: for a join the other relations
 * after `join_keyword` (their inner-join conditions join the WHERE), the
 * conditions, and the RETURNING list.
 */
static void
deparseDirectModifyTail(DeparseContext *context, Index rtindex, Relation rel,
						const char *join_keyword, List *remote_conds, List *returningList,
						List **retrieved_attrs)
{
	StringInfo	buf = context->buf;
	RelOptInfo *foreignrel = context->foreignrel;

	if (IS_JOIN_REL(foreignrel))
	{
		/* Filled while the FROM item is written, which is why that step must come before the WHERE
		   clause. */
		List	   *ignore_conds = NIL;

		appendStringInfoString(buf, join_keyword);
		deparseFromExprForRel(buf, context->root, foreignrel, true, rtindex, &ignore_conds,
							  context->params_list);
		/* list_concat extends the first list itself, so a non-empty list passed by the caller may
		   grow. */
		remote_conds = list_concat(remote_conds, ignore_conds);
	}
	if (remote_conds)
	{
		appendStringInfoString(buf, " WHERE ");
		appendConditions(remote_conds, context);
	}

	/* A join can return columns of several relations, so its RETURNING list is given as
	   expressions; for a single table the attribute numbers used in returningList are enough. */
	if (IS_JOIN_REL(foreignrel))
		deparseExplicitTargetList(returningList, true, retrieved_attrs, context);
	else
		deparseReturningList(buf, planner_rt_fetch(rtindex, context->root), rtindex, rel, false,
							 NIL, returningList, retrieved_attrs);
}

/* "UPDATE" or "DELETE FROM", the target, and its alias when in a join. */
static void
deparseDirectModifyHead(DeparseContext *context, const char *command, Index rtindex, Relation rel)
{
	appendStringInfoString(context->buf, command);
	deparseRelation(context->buf, rel);
	if (IS_JOIN_REL(context->foreignrel))
		appendStringInfo(context->buf, " %s%d", REL_ALIAS_PREFIX, rtindex);
}

/*
 * A pushed-down UPDATE: `targetlist` holds the new values in the order of
 * `targetAttrs`. For a join the other relations go into FROM.
 */
void
deparseDirectUpdateSql(StringInfo buf, PlannerInfo *root, Index rtindex, Relation rel,
					   RelOptInfo *foreignrel, List *targetlist, List *targetAttrs,
					   List *remote_conds, List **params_list, List *returningList,
					   List **retrieved_attrs)
{
	DeparseContext context;
	RangeTblEntry *rte = planner_rt_fetch(rtindex, root);
	int			nestlevel;
	bool		first = true;
	int			i = 0;
	ListCell   *lc;

	init_context(&context, buf, root, foreignrel, foreignrel, params_list);

	deparseDirectModifyHead(&context, "UPDATE ", rtindex, rel);
	appendStringInfoString(buf, " SET ");

	/* The new values may contain constants, which need the portable settings. */
	nestlevel = set_transmission_modes();
	foreach(lc, targetAttrs)
	{
		int			attnum = lfirst_int(lc);
		TargetEntry *tle;

		/* targetlist and targetAttrs run in parallel, so a shorter targetlist means the plan is
		   inconsistent. */
		if (i >= list_length(targetlist))
			elog(ERROR, "attribute number %d not found in UPDATE targetlist", attnum);
		tle = list_nth_node(TargetEntry, targetlist, i++);
		if (!first)
			appendStringInfoString(buf, ", ");
		first = false;
		/* The column to be set is written without the alias, as SQL does not allow a table alias
		   there, even in a join. */
		deparseColumnRef(buf, rtindex, attnum, rte, false);
		appendStringInfoString(buf, " = ");
		deparseExpr((Expr *) tle->expr, &context);
	}
	reset_transmission_modes(nestlevel);

	deparseDirectModifyTail(&context, rtindex, rel, " FROM ", remote_conds, returningList,
							retrieved_attrs);
}

/* A pushed-down DELETE; for a join the other relations go into USING. */
void
deparseDirectDeleteSql(StringInfo buf, PlannerInfo *root, Index rtindex, Relation rel,
					   RelOptInfo *foreignrel, List *remote_conds, List **params_list,
					   List *returningList, List **retrieved_attrs)
{
	DeparseContext context;

	init_context(&context, buf, root, foreignrel, foreignrel, params_list);

	deparseDirectModifyHead(&context, "DELETE FROM ", rtindex, rel);
	deparseDirectModifyTail(&context, rtindex, rel, " USING ", remote_conds, returningList,
							retrieved_attrs);
}

/* ---- expressions ---- */

static void
printRemoteParam(int paramindex, Oid paramtype, int32 paramtypmod, DeparseContext *context)
{
	/* The cast states the parameter's type, so the remote parser does not have to infer it from
	   the context. */
	appendStringInfo(context->buf, "$%d::%s", paramindex,
					 deparse_type_name(paramtype, paramtypmod));
}

/* Stands in for a value that is not known when no parameter list is kept. The sub-select keeps the
   remote planner from treating it as a plain NULL constant and simplifying the condition away; the
   outer cast gives it the right type. */
static void
printRemotePlaceholder(Oid paramtype, int32 paramtypmod, DeparseContext *context)
{
	char	   *ptypename = deparse_type_name(paramtype, paramtypmod);

	appendStringInfo(context->buf, "((SELECT null::%s)::%s)", ptypename, ptypename);
}

/* A value that only the local side has: a parameter or a placeholder. */
static void
deparseLocalValue(Expr *node, Oid type, int32 typmod, DeparseContext *context)
{
	if (context->params_list)
	{
		/* Equal expressions share a number. If the list holds x and y, another y is written as $2
		   again, while a new z is appended and becomes $3. The order of the list is therefore the
		   order in which values must be bound. */
		int			pindex = 0;
		ListCell   *lc;

		foreach(lc, *context->params_list)
		{
			pindex++;
			if (equal(node, (Node *) lfirst(lc)))
				break;
		}
		if (lc == NULL)
		{
			pindex++;
			*context->params_list = lappend(*context->params_list, node);
		}
		printRemoteParam(pindex, type, typmod, context);
	}
	else
		printRemotePlaceholder(type, typmod, context);
}

/* The position of `node` in the output of the subquery `foreignrel`. */
static void
get_relation_column_alias_ids(Var *node, RelOptInfo *foreignrel, int *relno, int *colno)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;
	int			i = 1;
	ListCell   *lc;

	/* The position counts from 1 and matches the c aliases that deparseRangeTblRef writes. */
	foreach(lc, foreignrel->reltarget->exprs)
	{
		if (equal(lfirst(lc), (Node *) node))
		{
			*relno = fpinfo->relation_index;
			*colno = i;
			return;
		}
		i++;
	}
	elog(ERROR, "unexpected expression in subquery output");
}

/* Whether `node` is an output column of a subquery inside join `foreignrel`. */
static bool
is_subquery_var(Var *node, RelOptInfo *foreignrel, int *relno, int *colno)
{
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) foreignrel->fdw_private;
	RelOptInfo *outerrel = fpinfo->outerrel;
	RelOptInfo *innerrel = fpinfo->innerrel;

	if (!IS_JOIN_REL(foreignrel))
		return false;
	/* Lets variables outside any subquery leave early, so the descent below runs only when there
	   is one to find. */
	if (!bms_is_member(node->varno, fpinfo->lower_subquery_rels))
		return false;
	/* Goes down the join side that holds the variable until it meets the outermost side written as
	   a subquery. Only that one's alias is visible from here; subqueries nested inside it are not. */
	if (bms_is_member(node->varno, outerrel->relids))
	{
		if (fpinfo->outer_as_subquery)
		{
			get_relation_column_alias_ids(node, outerrel, relno, colno);
			return true;
		}
		return is_subquery_var(node, outerrel, relno, colno);
	}
	Assert(bms_is_member(node->varno, innerrel->relids));
	if (fpinfo->inner_as_subquery)
	{
		get_relation_column_alias_ids(node, innerrel, relno, colno);
		return true;
	}
	return is_subquery_var(node, innerrel, relno, colno);
}

/* Decides how a column is reached: through a subquery alias, as a column of a scanned table, or as
   a value from the local side. The subquery test comes first, because such a column's relation
   also belongs to scanrel, but its r alias is hidden. */
static void
deparseVar(Var *node, DeparseContext *context)
{
	Relids		relids = context->scanrel->relids;
	bool		qualify = (bms_membership(relids) == BMS_MULTIPLE);
	int			relno;
	int			colno;

	if (is_subquery_var(node, context->scanrel, &relno, &colno))
	{
		appendStringInfo(context->buf, "%s%d.%s%d", SUBQUERY_REL_ALIAS_PREFIX, relno,
						 SUBQUERY_COL_ALIAS_PREFIX, colno);
		return;
	}
	/* A variable of another relation or of an outer query level has no remote column in this
	   statement, so its value is sent like a parameter. */
	if (bms_is_member(node->varno, relids) && node->varlevelsup == 0)
		deparseColumnRef(context->buf, node->varno, node->varattno,
						 planner_rt_fetch(node->varno, context->root), qualify);
	else
		deparseLocalValue((Expr *) node, node->vartype, node->vartypmod, context);
}

/* showtype below 0 leaves out the type label, 0 adds it where the remote parser would otherwise
   pick another type, and above 0 adds it in every case. */
static void
deparseConst(Const *node, DeparseContext *context, int showtype)
{
	StringInfo	buf = context->buf;
	Oid			typoutput;
	bool		typIsVarlena;
	char	   *extval;
	bool		isfloat = false;
	bool		needlabel;

	if (node->constisnull)
	{
		/* A labelled NULL keeps the remote side from resolving an operator or function for an
		   unknown type. */
		appendStringInfoString(buf, "NULL");
		if (showtype >= 0)
			appendStringInfo(buf, "::%s", deparse_type_name(node->consttype, node->consttypmod));
		return;
	}

	getTypeOutputInfo(node->consttype, &typoutput, &typIsVarlena);
	extval = OidOutputFunctionCall(typoutput, node->constvalue);

	switch (node->consttype)
	{
		case INT2OID:
		case INT4OID:
		case INT8OID:
		case OIDOID:
		case FLOAT4OID:
		case FLOAT8OID:
		case NUMERICOID:
			/* Values such as NaN or Infinity contain other characters, fail this test and are
			   quoted. */
			if (strspn(extval, "0123456789+-eE.") == strlen(extval))
			{
				/* A cast binds tighter than a sign: -32768::smallint would cast 32768 first and
				   fail, while (-32768)::smallint is in range. */
				if (extval[0] == '+' || extval[0] == '-')
					appendStringInfo(buf, "(%s)", extval);
				else
					appendStringInfoString(buf, extval);
				/* A dot or exponent makes the remote parser read the number as numeric, which the
				   label decision below relies on. */
				if (strcspn(extval, "eE.") != strlen(extval))
					isfloat = true;
			}
			else
				appendStringInfo(buf, "'%s'", extval);
			break;
		case BITOID:
		case VARBITOID:
			appendStringInfo(buf, "B'%s'", extval);
			break;
		case BOOLOID:
			if (strcmp(extval, "t") == 0)
				appendStringInfoString(buf, "true");
			else
				appendStringInfoString(buf, "false");
			break;
		default:
			deparseStringLiteral(buf, extval);
			break;
	}
	pfree(extval);

	if (showtype < 0)
		return;

	/* Only types the parser infers by itself go without a label: integer 5 stays 5, while bigint 5
	   becomes 5::bigint. Numeric 5.5 needs none, but numeric 5 would be read as an integer and
	   becomes 5::numeric. A numeric with a type modifier keeps its label so the modifier is not
	   lost. */
	switch (node->consttype)
	{
		case BOOLOID:
		case INT4OID:
		case UNKNOWNOID:
			needlabel = false;
			break;
		case NUMERICOID:
			needlabel = !isfloat || (node->consttypmod >= 0);
			break;
		default:
			needlabel = true;
			break;
	}
	if (needlabel || showtype > 0)
		appendStringInfo(buf, "::%s", deparse_type_name(node->consttype, node->consttypmod));
}

/* Names in pg_catalog go bare, as the remote search_path finds them; others need their schema.
   ReleaseSysCache comes last because the name lies inside the cached tuple. */
static void
appendFunctionName(Oid funcid, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	HeapTuple	proctup;
	Form_pg_proc procform;

	proctup = SearchSysCache1(PROCOID, ObjectIdGetDatum(funcid));
	if (!HeapTupleIsValid(proctup))
		elog(ERROR, "cache lookup failed for function %u", funcid);
	procform = (Form_pg_proc) GETSTRUCT(proctup);
	if (procform->pronamespace != PG_CATALOG_NAMESPACE)
		appendStringInfo(buf, "%s.", quote_identifier(get_namespace_name(procform->pronamespace)));
	appendStringInfoString(buf, quote_identifier(NameStr(procform->proname)));
	ReleaseSysCache(proctup);
}

static void
deparseOperatorName(StringInfo buf, Form_pg_operator opform)
{
	char	   *opname = NameStr(opform->oprname);

	/* A schema-qualified operator is only accepted in the OPERATOR(schema.op) form. */
	if (opform->oprnamespace != PG_CATALOG_NAMESPACE)
		appendStringInfo(buf, "OPERATOR(%s.%s)",
						 quote_identifier(get_namespace_name(opform->oprnamespace)), opname);
	else
		appendStringInfoString(buf, opname);
}

static void
deparseFuncExpr(FuncExpr *node, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	bool		use_variadic;
	bool		first;
	ListCell   *arg;

	/* An implicit cast is left out, so that the remote parser adds its own; writing it would turn
	   it into an explicit one. */
	if (node->funcformat == COERCE_IMPLICIT_CAST)
	{
		deparseExpr((Expr *) linitial(node->args), context);
		return;
	}
	if (node->funcformat == COERCE_EXPLICIT_CAST)
	{
		int32		coercedTypmod;

		/* For a cast that sets a length the type modifier has to be recovered from the function's
		   arguments; -1 means there is none. */
		if (!exprIsLengthCoercion((Node *) node, &coercedTypmod))
			coercedTypmod = -1;
		deparseExpr((Expr *) linitial(node->args), context);
		appendStringInfo(buf, "::%s", deparse_type_name(node->funcresulttype, coercedTypmod));
		return;
	}

	use_variadic = node->funcvariadic;
	appendFunctionName(node->funcid, context);
	appendStringInfoChar(buf, '(');
	first = true;
	foreach(arg, node->args)
	{
		if (!first)
			appendStringInfoString(buf, ", ");
		/* VARIADIC belongs in front of the last argument only, which is already an array and must
		   not be wrapped in another. */
		if (use_variadic && lnext(node->args, arg) == NULL)
			appendStringInfoString(buf, "VARIADIC ");
		deparseExpr((Expr *) lfirst(arg), context);
		first = false;
	}
	appendStringInfoChar(buf, ')');
}

/* The parentheses around every operator keep the tree's grouping, so a * (b + c) does not depend
   on remote precedence rules. */
static void
deparseOpExpr(OpExpr *node, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	HeapTuple	tuple;
	Form_pg_operator form;
	char		oprkind;

	tuple = SearchSysCache1(OPEROID, ObjectIdGetDatum(node->opno));
	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for operator %u", node->opno);
	form = (Form_pg_operator) GETSTRUCT(tuple);
	oprkind = form->oprkind;

	appendStringInfoChar(buf, '(');
	/* Kind b has operands on both sides, l only on the right and r only on the left. With a single
	   operand, linitial and llast are the same argument. */
	if (oprkind == 'b' || oprkind == 'r')
	{
		deparseExpr((Expr *) linitial(node->args), context);
		appendStringInfoChar(buf, ' ');
	}
	deparseOperatorName(buf, form);
	if (oprkind == 'b' || oprkind == 'l')
	{
		appendStringInfoChar(buf, ' ');
		deparseExpr((Expr *) llast(node->args), context);
	}
	appendStringInfoChar(buf, ')');
	ReleaseSysCache(tuple);
}

static void
deparseScalarArrayOpExpr(ScalarArrayOpExpr *node, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	HeapTuple	tuple;
	Form_pg_operator form;

	tuple = SearchSysCache1(OPEROID, ObjectIdGetDatum(node->opno));
	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for operator %u", node->opno);
	form = (Form_pg_operator) GETSTRUCT(tuple);

	appendStringInfoChar(buf, '(');
	deparseExpr((Expr *) linitial(node->args), context);
	appendStringInfoChar(buf, ' ');
	deparseOperatorName(buf, form);
	/* The result reads like (r1.id = ANY ($1::integer[])). useOr chooses between ANY, where one
	   match is enough, and ALL. */
	appendStringInfo(buf, " %s (", node->useOr ? "ANY" : "ALL");
	deparseExpr((Expr *) lsecond(node->args), context);
	appendStringInfoString(buf, "))");
	ReleaseSysCache(tuple);
}

/* The expressions of a list, separated by `sep`. */
static void
deparseExprList(List *exprs, const char *sep, DeparseContext *context)
{
	ListCell   *lc;

	foreach(lc, exprs)
	{
		if (lc != list_head(exprs))
			appendStringInfoString(context->buf, sep);
		deparseExpr((Expr *) lfirst(lc), context);
	}
}

static void appendOrderBySuffix(Oid sortop, Oid sortcoltype, bool nulls_first,
								DeparseContext *context);
static Node *deparseSortGroupClause(Index ref, List *tlist, bool force_colno,
									DeparseContext *context);

/* An aggregate's ORDER BY list. */
static void
appendAggOrderBy(List *orderList, List *targetList, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	ListCell   *lc;
	bool		first = true;

	foreach(lc, orderList)
	{
		SortGroupClause *srt = (SortGroupClause *) lfirst(lc);
		Node	   *sortexpr;

		if (!first)
			appendStringInfoString(buf, ", ");
		first = false;
		/* The ordering text depends on the type of the expression just written, hence the returned
		   node. */
		sortexpr = deparseSortGroupClause(srt->tleSortGroupRef, targetList, false, context);
		appendOrderBySuffix(srt->sortop, exprType(sortexpr), srt->nulls_first, context);
	}
}

/* Writes a complete aggregate call. Each branch leaves one parenthesis open, and so does FILTER
   after closing the one before it; the last append closes whichever is open. */
static void
deparseAggref(Aggref *node, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	bool		use_variadic = node->aggvariadic;

	/* Only whole aggregates can be sent: a partial one would return a transition state instead of
	   a result. */
	Assert(node->aggsplit == AGGSPLIT_SIMPLE);

	appendFunctionName(node->aggfnoid, context);
	appendStringInfoChar(buf, '(');
	appendStringInfoString(buf, (node->aggdistinct != NIL) ? "DISTINCT " : "");

	if (AGGKIND_IS_ORDERED_SET(node->aggkind))
	{
		ListCell   *arg;
		bool		first = true;

		foreach(arg, node->aggdirectargs)
		{
			if (!first)
				appendStringInfoString(buf, ", ");
			first = false;
			deparseExpr((Expr *) lfirst(arg), context);
		}
		/* Closes the direct arguments and opens the ordering, as in percentile_cont(0.5) WITHIN
		   GROUP (ORDER BY x ASC NULLS LAST). */
		appendStringInfoString(buf, ") WITHIN GROUP (ORDER BY ");
		appendAggOrderBy(node->aggorder, node->args, context);
	}
	else
	{
		if (node->aggstar)
			appendStringInfoChar(buf, '*');
		else
		{
			ListCell   *arg;
			bool		first = true;

			foreach(arg, node->args)
			{
				TargetEntry *tle = (TargetEntry *) lfirst(arg);

				/* A junk entry is there only for the aggregate's ORDER BY and is not an argument. */
				if (tle->resjunk)
					continue;
				if (!first)
					appendStringInfoString(buf, ", ");
				first = false;
				if (use_variadic && lnext(node->args, arg) == NULL)
					appendStringInfoString(buf, "VARIADIC ");
				deparseExpr((Expr *) tle->expr, context);
			}
		}
		if (node->aggorder != NIL)
		{
			appendStringInfoString(buf, " ORDER BY ");
			appendAggOrderBy(node->aggorder, node->args, context);
		}
	}

	if (node->aggfilter)
	{
		appendStringInfoString(buf, ") FILTER (WHERE ");
		deparseExpr((Expr *) node->aggfilter, context);
	}
	appendStringInfoChar(buf, ')');
}

/* The central dispatcher: it writes one node into context->buf, and the node functions call it
   again for their operands. Node types without a case raise an error, so what is pushed down must
   be limited to the types handled here. */
static void
deparseExpr(Expr *node, DeparseContext *context)
{
	StringInfo	buf = context->buf;

	if (node == NULL)
		return;

	switch (nodeTag(node))
	{
		case T_Var:
			deparseVar((Var *) node, context);
			break;
		case T_Const:
			deparseConst((Const *) node, context, 0);
			break;
		case T_Param:
			deparseLocalValue(node, ((Param *) node)->paramtype, ((Param *) node)->paramtypmod, context);
			break;
		case T_SubscriptingRef:
			{
				SubscriptingRef *sr = (SubscriptingRef *) node;
				ListCell   *lowlist_item;
				ListCell   *uplist_item;

				appendStringInfoChar(buf, '(');
				/* A plain column can be subscripted directly; other expressions need parentheses
				   first, as in (f(x))[1]. */
				if (IsA(sr->refexpr, Var))
					deparseExpr(sr->refexpr, context);
				else
				{
					appendStringInfoChar(buf, '(');
					deparseExpr(sr->refexpr, context);
					appendStringInfoChar(buf, ')');
				}
				lowlist_item = list_head(sr->reflowerindexpr);
				foreach(uplist_item, sr->refupperindexpr)
				{
					appendStringInfoChar(buf, '[');
					/* Lower bounds exist only for slices: [2:3] has one, [2] does not. Both lists
					   are walked in step. */
					if (lowlist_item)
					{
						deparseExpr(lfirst(lowlist_item), context);
						appendStringInfoChar(buf, ':');
						lowlist_item = lnext(sr->reflowerindexpr, lowlist_item);
					}
					deparseExpr(lfirst(uplist_item), context);
					appendStringInfoChar(buf, ']');
				}
				appendStringInfoChar(buf, ')');
			}
			break;
		case T_FuncExpr:
			deparseFuncExpr((FuncExpr *) node, context);
			break;
		case T_OpExpr:
			deparseOpExpr((OpExpr *) node, context);
			break;
		case T_DistinctExpr:
			{
				DistinctExpr *d = (DistinctExpr *) node;

				appendStringInfoChar(buf, '(');
				deparseExpr(linitial(d->args), context);
				appendStringInfoString(buf, " IS DISTINCT FROM ");
				deparseExpr(lsecond(d->args), context);
				appendStringInfoChar(buf, ')');
			}
			break;
		case T_ScalarArrayOpExpr:
			deparseScalarArrayOpExpr((ScalarArrayOpExpr *) node, context);
			break;
		case T_RelabelType:
			{
				RelabelType *r = (RelabelType *) node;

				deparseExpr(r->arg, context);
				/* As with function casts, an implicit relabelling is left to the remote parser. */
				if (r->relabelformat != COERCE_IMPLICIT_CAST)
					appendStringInfo(buf, "::%s", deparse_type_name(r->resulttype, r->resulttypmod));
			}
			break;
		case T_BoolExpr:
			{
				BoolExpr   *b = (BoolExpr *) node;
				const char *op = NULL;

				switch (b->boolop)
				{
					case AND_EXPR:
						op = "AND";
						break;
					case OR_EXPR:
						op = "OR";
						break;
					case NOT_EXPR:
						appendStringInfoString(buf, "(NOT ");
						deparseExpr(linitial(b->args), context);
						appendStringInfoChar(buf, ')');
						/* NOT has a single operand and is complete here, so it skips the list code
						   below. */
						return;
				}
				appendStringInfoChar(buf, '(');
				deparseExprList(b->args, psprintf(" %s ", op), context);
				appendStringInfoChar(buf, ')');
			}
			break;
		case T_NullTest:
			{
				NullTest   *n = (NullTest *) node;

				appendStringInfoChar(buf, '(');
				deparseExpr(n->arg, context);
				/* For a composite value, IS NULL in SQL looks at its fields, while this test is
				   about the value as a whole. The DISTINCT form says that: a row whose fields are
				   all NULL is still not a NULL value. */
				if (!n->argisrow && type_is_rowtype(exprType((Node *) n->arg)))
				{
					if (n->nulltesttype == IS_NULL)
						appendStringInfoString(buf, " IS NOT DISTINCT FROM NULL)");
					else
						appendStringInfoString(buf, " IS DISTINCT FROM NULL)");
				}
				else if (n->nulltesttype == IS_NULL)
					appendStringInfoString(buf, " IS NULL)");
				else
					appendStringInfoString(buf, " IS NOT NULL)");
			}
			break;
		case T_Aggref:
			deparseAggref((Aggref *) node, context);
			break;
		case T_ArrayExpr:
			{
				ArrayExpr  *a = (ArrayExpr *) node;

				appendStringInfoString(buf, "ARRAY[");
				deparseExprList(a->elements, ", ", context);
				appendStringInfoChar(buf, ']');
				/* An empty ARRAY[] has no element to take a type from, so the cast is required. */
				if (a->elements == NIL)
					appendStringInfo(buf, "::%s", deparse_type_name(a->array_typeid, -1));
			}
			break;
		default:
			elog(ERROR, "unsupported expression type for deparse: %d", (int) nodeTag(node));
			break;
	}
}

/* " ASC" or " DESC" for the type's default operators, else " USING op". */
static void
appendOrderBySuffix(Oid sortop, Oid sortcoltype, bool nulls_first, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	TypeCacheEntry *typentry;

	/* Compares with the type's default less-than and greater-than operators; any other ordering
	   has to name its operator. */
	typentry = lookup_type_cache(sortcoltype, TYPECACHE_LT_OPR | TYPECACHE_GT_OPR);
	if (sortop == typentry->lt_opr)
		appendStringInfoString(buf, " ASC");
	else if (sortop == typentry->gt_opr)
		appendStringInfoString(buf, " DESC");
	else
	{
		HeapTuple	opertup;

		appendStringInfoString(buf, " USING ");
		opertup = SearchSysCache1(OPEROID, ObjectIdGetDatum(sortop));
		if (!HeapTupleIsValid(opertup))
			elog(ERROR, "cache lookup failed for operator %u", sortop);
		deparseOperatorName(buf, (Form_pg_operator) GETSTRUCT(opertup));
		ReleaseSysCache(opertup);
	}
	/* Spelled out both ways, because the default place of NULLs changes with the direction and the
	   local order must match exactly. */
	if (nulls_first)
		appendStringInfoString(buf, " NULLS FIRST");
	else
		appendStringInfoString(buf, " NULLS LAST");
}

/* Turns the path keys into an ORDER BY list the remote server can produce. The delimiter starts as
   a space and becomes a comma after the first key. */
static void
appendOrderByClause(List *pathkeys, bool has_final_sort, DeparseContext *context)
{
	StringInfo	buf = context->buf;
	const char *delim = " ";
	int			nestlevel = set_transmission_modes();
	ListCell   *lcell;

	appendStringInfoString(buf, " ORDER BY");
	foreach(lcell, pathkeys)
	{
		PathKey    *pathkey = lfirst(lcell);
		EquivalenceMember *em;
		Expr	   *em_expr;
		Oid			oprid;

		/* With a final sort the key must be found in the output of foreignrel; otherwise any
		   expression computed from scanrel will do. */
		if (has_final_sort)
			em = find_em_for_rel_target(context->root, pathkey->pk_eclass, context->foreignrel);
		else
			em = find_em_for_rel(context->root, pathkey->pk_eclass, context->scanrel);
		/* The path promised this ordering, so a missing member is an error: skipping the key would
		   return rows in the wrong order unnoticed. */
		if (em == NULL)
			elog(ERROR, "could not find pathkey item to sort");
		em_expr = em->em_expr;
		/* The operator is looked up by the type the operator family works on, which can differ
		   from the expression's own type. */
		oprid = get_opfamily_member(pathkey->pk_opfamily, em->em_datatype, em->em_datatype,
									pathkey->pk_strategy);
		if (!OidIsValid(oprid))
			elog(ERROR, "missing operator %d(%u,%u) in opfamily %u",
				 pathkey->pk_strategy, em->em_datatype, em->em_datatype, pathkey->pk_opfamily);
		appendStringInfoString(buf, delim);
		deparseExpr(em_expr, context);
		appendOrderBySuffix(oprid, exprType((Node *) em_expr), pathkey->pk_nulls_first, context);
		delim = ", ";
	}
	reset_transmission_modes(nestlevel);
}

/*
 * The remote table's size in local blocks: its size in bytes divided by
 * this server's block size.
 */
void
deparseAnalyzeSizeSql(StringInfo buf, Relation rel)
{
	StringInfoData relname;

	initStringInfo(&relname);
	/* Quoted twice on purpose: first as identifiers, then the whole name as a string literal that
	   regclass parses on the remote side. */
	deparseRelation(&relname, rel);
	appendStringInfoString(buf, "SELECT pg_catalog.pg_relation_size(");
	deparseStringLiteral(buf, relname.data);
	/* Local blocks are the unit the planner counts in. With 8192-byte blocks, 81920 remote bytes
	   give 10; the integer division drops a partial block. */
	appendStringInfo(buf, "::pg_catalog.regclass) / %d", BLCKSZ);
	pfree(relname.data);
}

/* The sample query: every live column of the table, by its remote name. */
void
deparseAnalyzeSql(StringInfo buf, Relation rel, List **retrieved_attrs)
{
	Oid			relid = RelationGetRelid(rel);
	TupleDesc	tupdesc = RelationGetDescr(rel);
	bool		first = true;
	int			i;

	*retrieved_attrs = NIL;
	appendStringInfoString(buf, "SELECT ");
	for (i = 0; i < tupdesc->natts; i++)
	{
		Form_pg_attribute attr = TupleDescAttr(tupdesc, i);
		char	   *colname = NULL;
		ListCell   *lc;

		if (attr->attisdropped)
			continue;
		/* Uses attribute number i + 1, because the descriptor's array starts at 0 and attribute
		   numbers start at 1. */
		foreach(lc, GetForeignColumnOptions(relid, i + 1))
		{
			DefElem    *def = (DefElem *) lfirst(lc);

			if (strcmp(def->defname, "column_name") == 0)
			{
				colname = defGetString(def);
				break;
			}
		}
		if (colname == NULL)
			colname = NameStr(attr->attname);
		if (!first)
			appendStringInfoString(buf, ", ");
		first = false;
		appendStringInfoString(buf, quote_identifier(colname));
		*retrieved_attrs = lappend_int(*retrieved_attrs, i + 1);
	}
	/* A table without live columns still needs a valid select list; its rows can be counted
	   although retrieved_attrs is empty. */
	if (first)
		appendStringInfoString(buf, "NULL");
	appendStringInfoString(buf, " FROM ");
	deparseRelation(buf, rel);
}
