/*
 * deparse.c: the SQL text that qorvane_fdw sends to the remote server.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/sysattr.h"
#include "access/table.h"
#include "catalog/pg_namespace.h"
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

typedef struct DeparseContext
{
	PlannerInfo *root;
	RelOptInfo *foreignrel;
	RelOptInfo *scanrel;
	StringInfo	buf;
	List	  **params_list;
} DeparseContext;

#define REL_ALIAS_PREFIX "r"

static void deparseExpr(Expr *node, DeparseContext *context);
static void deparseColumnRef(StringInfo buf, int varno, int varattno, RangeTblEntry *rte, bool qualify);
static void deparseRelation(StringInfo buf, Relation rel);
static void deparseTargetList(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
							  bool is_returning, Bitmapset *attrs_used, bool qualify,
							  List **retrieved_attrs);
static void deparseConst(Const *node, DeparseContext *context, int showtype);
static void appendOrderByClause(List *pathkeys, DeparseContext *context);

/* Transmission settings: portable forms of dates, intervals and floats. */
int
set_transmission_modes(void)
{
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

void
reset_transmission_modes(int nestlevel)
{
	AtEOXact_GUC(true, nestlevel);
}

static char *
deparse_type_name(Oid type_oid, int32 typemod)
{
	bits16		flags = FORMAT_TYPE_TYPEMOD_GIVEN;

	if (!is_builtin(type_oid))
		flags |= FORMAT_TYPE_FORCE_QUALIFY;
	return format_type_extended(type_oid, typemod, flags);
}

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
		Oid			fetchval = 0;

		if (varattno == TableOidAttributeNumber)
			fetchval = rte->relid;
		if (qualify)
		{
			appendStringInfoString(buf, "CASE WHEN (");
			appendStringInfo(buf, "%s%d.", REL_ALIAS_PREFIX, varno);
			appendStringInfo(buf, "*)::text IS NOT NULL THEN %u END", fetchval);
		}
		else
			appendStringInfo(buf, "%u", fetchval);
	}
	else if (varattno == 0)
	{
		Relation	rel = table_open(rte->relid, NoLock);
		Bitmapset  *attrs_used;
		List	   *retrieved_attrs;

		attrs_used = bms_add_member(NULL, 0 - FirstLowInvalidHeapAttributeNumber);
		if (qualify)
		{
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

	if (first && !is_returning)
		appendStringInfoString(buf, "NULL");
}

static void
appendConditions(List *exprs, DeparseContext *context)
{
	int			nestlevel;
	ListCell   *lc;
	bool		is_first = true;
	StringInfo	buf = context->buf;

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

	while ((relid = bms_next_member(rel->relids, relid)) >= 0)
	{
		PlanRowMark *rc;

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

static void
deparseLockingClause(DeparseContext *context)
{
	StringInfo	buf = context->buf;
	PlannerInfo *root = context->root;
	RelOptInfo *rel = context->scanrel;
	int			relid = -1;

	while ((relid = bms_next_member(rel->relids, relid)) >= 0)
	{
		if (bms_is_member(relid, root->all_result_relids) &&
			(root->parse->commandType == CMD_UPDATE ||
			 root->parse->commandType == CMD_DELETE))
			appendStringInfoString(buf, " FOR UPDATE");
		else
		{
			PlanRowMark *rc = get_plan_rowmark(root->rowMarks, relid);

			if (rc)
			{
				switch (rc->strength)
				{
					case LCS_NONE:
						break;
					case LCS_FORKEYSHARE:
					case LCS_FORSHARE:
						appendStringInfoString(buf, " FOR SHARE");
						break;
					case LCS_FORNOKEYUPDATE:
					case LCS_FORUPDATE:
						appendStringInfoString(buf, " FOR UPDATE");
						break;
				}
			}
		}
	}
}

/* The SELECT of a base relation. */
void
deparseSelectStmtForRel(StringInfo buf, PlannerInfo *root, RelOptInfo *rel,
						List *remote_conds, List *pathkeys,
						List **retrieved_attrs, List **params_list)
{
	DeparseContext context;
	PgFdwPlanInfo *fpinfo = (PgFdwPlanInfo *) rel->fdw_private;
	RangeTblEntry *rte = planner_rt_fetch(rel->relid, root);
	Relation	relation;

	context.buf = buf;
	context.root = root;
	context.foreignrel = rel;
	context.scanrel = rel;
	context.params_list = params_list;

	relation = table_open(rte->relid, NoLock);
	appendStringInfoString(buf, "SELECT ");
	deparseTargetList(buf, rte, rel->relid, relation, false, fpinfo->attrs_needed, false,
					  retrieved_attrs);
	appendStringInfoString(buf, " FROM ");
	deparseRelation(buf, relation);
	table_close(relation, NoLock);

	if (remote_conds != NIL)
	{
		appendStringInfoString(buf, " WHERE ");
		appendConditions(remote_conds, &context);
	}
	if (pathkeys != NIL)
		appendOrderByClause(pathkeys, &context);
	deparseLockingClause(&context);
}

static void
deparseReturningList(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
					 bool trig_after_row, List *withCheckOptionList, List *returningList,
					 List **retrieved_attrs)
{
	Bitmapset  *attrs_used = NULL;

	if (trig_after_row)
		attrs_used = bms_make_singleton(0 - FirstLowInvalidHeapAttributeNumber);
	if (withCheckOptionList != NIL)
		pull_varattnos((Node *) withCheckOptionList, rtindex, &attrs_used);
	if (returningList != NIL)
		pull_varattnos((Node *) returningList, rtindex, &attrs_used);

	if (attrs_used != NULL)
		deparseTargetList(buf, rte, rtindex, rel, true, attrs_used, false, retrieved_attrs);
	else
		*retrieved_attrs = NIL;
}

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

void
deparseUpdateSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
				 List *targetAttrs, List *withCheckOptionList, List *returningList,
				 List **retrieved_attrs)
{
	TupleDesc	tupdesc = RelationGetDescr(rel);
	ListCell   *lc;
	bool		first = true;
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

/* ---- expressions ---- */

static void
printRemoteParam(int paramindex, Oid paramtype, int32 paramtypmod, DeparseContext *context)
{
	appendStringInfo(context->buf, "$%d::%s", paramindex,
					 deparse_type_name(paramtype, paramtypmod));
}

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

static void
deparseVar(Var *node, DeparseContext *context)
{
	Relids		relids = context->scanrel->relids;
	bool		qualify = (bms_membership(relids) == BMS_MULTIPLE);

	if (bms_is_member(node->varno, relids) && node->varlevelsup == 0)
		deparseColumnRef(context->buf, node->varno, node->varattno,
						 planner_rt_fetch(node->varno, context->root), qualify);
	else
		deparseLocalValue((Expr *) node, node->vartype, node->vartypmod, context);
}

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
			if (strspn(extval, "0123456789+-eE.") == strlen(extval))
			{
				if (extval[0] == '+' || extval[0] == '-')
					appendStringInfo(buf, "(%s)", extval);
				else
					appendStringInfoString(buf, extval);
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

	if (node->funcformat == COERCE_IMPLICIT_CAST)
	{
		deparseExpr((Expr *) linitial(node->args), context);
		return;
	}
	if (node->funcformat == COERCE_EXPLICIT_CAST)
	{
		int32		coercedTypmod;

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
		if (use_variadic && lnext(node->args, arg) == NULL)
			appendStringInfoString(buf, "VARIADIC ");
		deparseExpr((Expr *) lfirst(arg), context);
		first = false;
	}
	appendStringInfoChar(buf, ')');
}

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
		case T_ArrayExpr:
			{
				ArrayExpr  *a = (ArrayExpr *) node;

				appendStringInfoString(buf, "ARRAY[");
				deparseExprList(a->elements, ", ", context);
				appendStringInfoChar(buf, ']');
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
	if (nulls_first)
		appendStringInfoString(buf, " NULLS FIRST");
	else
		appendStringInfoString(buf, " NULLS LAST");
}

static void
appendOrderByClause(List *pathkeys, DeparseContext *context)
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

		em = find_em_for_rel(context->root, pathkey->pk_eclass, context->scanrel);
		if (em == NULL)
			elog(ERROR, "could not find pathkey item to sort");
		em_expr = em->em_expr;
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
	deparseRelation(&relname, rel);
	appendStringInfoString(buf, "SELECT pg_catalog.pg_relation_size(");
	deparseStringLiteral(buf, relname.data);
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
	if (first)
		appendStringInfoString(buf, "NULL");
	appendStringInfoString(buf, " FROM ");
	deparseRelation(buf, rel);
}
