/*
 * qv_dist_random('qv_id'): a query level that reads the identity catalog of
 * every segment, evaluated on the segments.
 *
 * After parse analysis (client statements, SPI, SQL functions) every query
 * level whose only FROM item is qv_dist_random('qv_id') becomes a gather: the
 * level is deparsed over the segment's own qv_id row, run on every primary,
 * and its rows, converted back to the level's column types, are the rows of
 * the level on the coordinator. Ordering, DISTINCT and LIMIT of the level are
 * applied to the gathered rows. A level that aggregates, groups or uses
 * window functions gathers the segments' qv_id rows instead and evaluates
 * the rest on the coordinator.
 *
 * On a segment the text runs through qvhost.run_restricted: one read-only
 * SELECT in a security-restricted context, so that it can neither change the
 * session's role nor run more than the query it was made from.
 */
#include "postgres.h"

#include "libpq-fe.h"

#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "parser/analyze.h"
#include "parser/parse_func.h"
#include "parser/parser.h"
#include "parser/parsetree.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/plancache.h"
#include "utils/ruleutils.h"
#include "utils/typcache.h"

#include "qvhost/qvhost.h"
#include "qvhost_internal.h"

static post_parse_analyze_hook_type prev_post_parse_analyze = NULL;

/* The segment's own identity row, with the columns of qv_dist_random. */
#define QV_ID_ROW_SQL \
	"SELECT content::int AS qv_segment_id, qvname, numsegments, dbid, content FROM pg_catalog.qv_id"

/* Whether `fexpr` is qv_dist_random('qv_id'). */
static bool
is_dist_random_qv_id(Node *fexpr)
{
	FuncExpr   *f;
	Const	   *arg;
	char	   *name;
	char	   *value;

	if (fexpr == NULL || !IsA(fexpr, FuncExpr))
		return false;
	f = (FuncExpr *) fexpr;
	if (list_length(f->args) != 1 || !IsA(linitial(f->args), Const))
		return false;
	name = get_func_name(f->funcid);
	if (name == NULL || strcmp(name, "qv_dist_random") != 0 ||
		get_func_namespace(f->funcid) != PG_CATALOG_NAMESPACE)
		return false;
	arg = linitial(f->args);
	if (arg->constisnull || arg->consttype != TEXTOID)
		return false;
	value = TextDatumGetCString(arg->constvalue);
	return strcmp(value, "qv_id") == 0 || strcmp(value, "pg_catalog.qv_id") == 0;
}

static bool
rte_is_dist_random(RangeTblEntry *rte)
{
	return rte->rtekind == RTE_FUNCTION && list_length(rte->functions) == 1 &&
		is_dist_random_qv_id(((RangeTblFunction *) linitial(rte->functions))->funcexpr);
}

/* Refuses what a text run on the segments cannot carry. */
static bool
refuse_outer_walker(Node *node, void *context)
{
	if (node == NULL)
		return false;
	if (IsA(node, Param))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("a query level over qv_dist_random('qv_id') cannot use parameters")));
	if (IsA(node, Var) && ((Var *) node)->varlevelsup > *(int *) context)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("a query level over qv_dist_random('qv_id') cannot refer to an outer query")));
	if (IsA(node, Query))
	{
		int			depth = *(int *) context + 1;
		bool		r = query_tree_walker((Query *) node, refuse_outer_walker, &depth, 0);

		return r;
	}
	return expression_tree_walker(node, refuse_outer_walker, context);
}

static Oid
gather_function(void)
{
	Oid			argtypes[1] = {TEXTOID};

	return LookupFuncName(list_make2(makeString("qvhost"), makeString("dist_gather")), 1, argtypes, false);
}

/*
 * Makes `rte` a call of qvhost.dist_gather(sql) with the given columns. A
 * column of an anonymous record type is given a registered row type, so that
 * the rows can be read back.
 */
static void
make_gather_rte(RangeTblEntry *rte, const char *sql, List *names, List *types, List *typmods,
				List *collations)
{
	RangeTblFunction *rtfunc = makeNode(RangeTblFunction);
	FuncExpr   *fexpr;
	Const	   *arg;

	arg = makeConst(TEXTOID, -1, DEFAULT_COLLATION_OID, -1, CStringGetTextDatum(sql), false, false);
	fexpr = makeFuncExpr(gather_function(), RECORDOID, list_make1(arg), InvalidOid, InvalidOid,
						 COERCE_EXPLICIT_CALL);
	fexpr->funcretset = true;
	rtfunc->funcexpr = (Node *) fexpr;
	rtfunc->funccolcount = list_length(names);
	rtfunc->funccolnames = names;
	rtfunc->funccoltypes = types;
	rtfunc->funccoltypmods = typmods;
	rtfunc->funccolcollations = collations;
	rtfunc->funcparams = NULL;

	rte->rtekind = RTE_FUNCTION;
	rte->functions = list_make1(rtfunc);
	rte->funcordinality = false;
	rte->subquery = NULL;
	rte->lateral = false;
	rte->inh = false;
	rte->eref = makeAlias(rte->eref ? rte->eref->aliasname : "qv_dist_random", copyObject(names));
}

/* The analyzed form of the segment's identity row. */
static Query *
qv_id_row_query(void)
{
	List	   *raw = raw_parser(QV_ID_ROW_SQL, RAW_PARSE_DEFAULT);

	return parse_analyze_fixedparams(linitial_node(RawStmt, raw), QV_ID_ROW_SQL, NULL, 0, NULL);
}

/*
 * A level that aggregates, groups or uses window functions: its FROM item
 * becomes the gathered identity rows; the level runs on the coordinator.
 */
static void
gather_rows_only(RangeTblEntry *rte)
{
	Query	   *row = qv_id_row_query();
	List	   *names = NIL,
			   *types = NIL,
			   *typmods = NIL,
			   *collations = NIL;
	ListCell   *lc;

	foreach(lc, row->targetList)
	{
		TargetEntry *tle = lfirst(lc);

		names = lappend(names, makeString(pstrdup(tle->resname)));
		types = lappend_oid(types, exprType((Node *) tle->expr));
		typmods = lappend_int(typmods, exprTypmod((Node *) tle->expr));
		collations = lappend_oid(collations, exprCollation((Node *) tle->expr));
	}
	make_gather_rte(rte, QV_ID_ROW_SQL, names, types, typmods, collations);
}

/* The type of a column as the gather reads it back. */
static void
column_type(Node *expr, Oid *type, int32 *typmod)
{
	*type = exprType(expr);
	*typmod = exprTypmod(expr);
	if (*type == RECORDOID && *typmod < 0)
	{
		TupleDesc	desc = get_expr_result_tupdesc(expr, true);

		if (desc == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("a column of a query level over qv_dist_random('qv_id') has an undetermined record type")));
		desc = CreateTupleDescCopy(desc);
		BlessTupleDesc(desc);
		*typmod = desc->tdtypmod;
	}
}

/* The whole level runs on every segment; the coordinator reads its rows. */
static void
gather_level(Query *level, int rti)
{
	Query	   *seg = copyObject(level);
	RangeTblEntry *segrte = rt_fetch(rti, seg->rtable);
	RangeTblEntry *rte = makeNode(RangeTblEntry);
	List	   *names = NIL,
			   *types = NIL,
			   *typmods = NIL,
			   *collations = NIL,
			   *tlist = NIL;
	ListCell   *lc;
	char	   *sql;
	int			col = 0;

	/* Ordering, DISTINCT and LIMIT apply to the gathered rows. */
	seg->sortClause = NIL;
	seg->distinctClause = NIL;
	seg->hasDistinctOn = false;
	seg->limitCount = NULL;
	seg->limitOffset = NULL;
	foreach(lc, seg->targetList)
	{
		TargetEntry *tle = lfirst(lc);

		tle->resjunk = false;
		tle->ressortgroupref = 0;
		tle->resname = psprintf("c%d", ++col);
	}
	segrte->rtekind = RTE_SUBQUERY;
	segrte->subquery = qv_id_row_query();
	segrte->functions = NIL;
	segrte->funcordinality = false;
	sql = pg_get_querydef(seg, false);

	col = 0;
	foreach(lc, level->targetList)
	{
		TargetEntry *tle = lfirst(lc);
		Oid			type;
		int32		typmod;
		Oid			collation = exprCollation((Node *) tle->expr);
		TargetEntry *out;

		column_type((Node *) tle->expr, &type, &typmod);
		col++;
		names = lappend(names, makeString(psprintf("c%d", col)));
		types = lappend_oid(types, type);
		typmods = lappend_int(typmods, typmod);
		collations = lappend_oid(collations, collation);
		out = makeTargetEntry((Expr *) makeVar(1, col, type, typmod, collation, 0),
							  tle->resno, tle->resname, tle->resjunk);
		out->ressortgroupref = tle->ressortgroupref;
		out->resorigtbl = tle->resorigtbl;
		out->resorigcol = tle->resorigcol;
		tlist = lappend(tlist, out);
	}
	rte->inFromCl = true;
	rte->eref = makeAlias("qv_dist_random", NIL);
	make_gather_rte(rte, sql, names, types, typmods, collations);

	level->rtable = list_make1(rte);
	level->jointree = makeFromExpr(list_make1(makeNode(RangeTblRef)), NULL);
	((RangeTblRef *) linitial(level->jointree->fromlist))->rtindex = 1;
	level->targetList = tlist;
	level->cteList = NIL;
	level->hasRecursive = false;
	level->hasSubLinks = false;
	level->hasTargetSRFs = false;
}

/* Rewrites one query level when it reads qv_dist_random('qv_id'). */
static void
rewrite_level(Query *level)
{
	ListCell   *lc;
	int			rti = 0;
	int			found = 0;
	int			depth = 0;
	RangeTblRef *only;

	foreach(lc, level->rtable)
	{
		rti++;
		if (rte_is_dist_random(lfirst(lc)))
			found = rti;
	}
	if (found == 0)
		return;

	only = (level->jointree && list_length(level->jointree->fromlist) == 1 &&
			IsA(linitial(level->jointree->fromlist), RangeTblRef)) ?
		linitial(level->jointree->fromlist) : NULL;
	if (level->commandType != CMD_SELECT || only == NULL || only->rtindex != found ||
		level->setOperations != NULL || rt_fetch(found, level->rtable)->funcordinality)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("qv_dist_random('qv_id') must be the only item in the FROM clause of its query level")));
	if (level->rowMarks != NIL || level->hasModifyingCTE)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("a query level over qv_dist_random('qv_id') cannot lock or change rows")));

	if (level->hasAggs || level->groupClause != NIL || level->groupingSets != NIL ||
		level->havingQual != NULL || level->hasWindowFuncs)
	{
		gather_rows_only(rt_fetch(found, level->rtable));
		return;
	}
	(void) query_tree_walker(level, refuse_outer_walker, &depth, 0);
	gather_level(level, found);
}

/* The column types of the common table expressions, after their rewriting. */
static void
fix_cte_columns(Query *query)
{
	ListCell   *lc;

	foreach(lc, query->cteList)
	{
		CommonTableExpr *cte = lfirst(lc);
		Query	   *q = (Query *) cte->ctequery;
		List	   *typmods = NIL;
		ListCell   *tl;

		if (q == NULL || !IsA(q, Query) || q->commandType != CMD_SELECT)
			continue;
		foreach(tl, q->targetList)
		{
			TargetEntry *tle = lfirst(tl);

			if (!tle->resjunk)
				typmods = lappend_int(typmods, exprTypmod((Node *) tle->expr));
		}
		if (list_length(typmods) == list_length(cte->ctecoltypmods))
			cte->ctecoltypmods = typmods;
	}
}

static bool
rewrite_walker(Node *node, void *context)
{
	if (node == NULL)
		return false;
	if (IsA(node, Query))
	{
		Query	   *query = (Query *) node;

		if (query->utilityStmt != NULL)
		{
			Node	   *u = query->utilityStmt;

			if (IsA(u, ExplainStmt))
				(void) rewrite_walker(((ExplainStmt *) u)->query, context);
			else if (IsA(u, DeclareCursorStmt))
				(void) rewrite_walker(((DeclareCursorStmt *) u)->query, context);
			else if (IsA(u, CreateTableAsStmt))
				(void) rewrite_walker(((CreateTableAsStmt *) u)->query, context);
			return false;
		}
		/* A gathered level keeps no inner levels: they travel in its text. */
		rewrite_level(query);
		(void) query_tree_walker(query, rewrite_walker, context, 0);
		fix_cte_columns(query);
		return false;
	}
	return expression_tree_walker(node, rewrite_walker, context);
}

static void
dist_random_post_parse_analyze(ParseState *pstate, Query *query, JumbleState *jstate)
{
	if (prev_post_parse_analyze)
		prev_post_parse_analyze(pstate, query, jstate);
	if (QV_IS_COORDINATOR() && Qv_role != QV_ROLE_UTILITY && qvhost_segments != NULL &&
		qvhost_segments[0] != '\0')
		(void) rewrite_walker((Node *) query, NULL);
}

void
qvhost_install_dist_random_hook(void)
{
	prev_post_parse_analyze = post_parse_analyze_hook;
	post_parse_analyze_hook = dist_random_post_parse_analyze;
}

PG_FUNCTION_INFO_V1(qvhost_dist_gather);

/*
 * qvhost.dist_gather(sql): the rows of a query on every primary segment, as
 * the columns the call declares. The query runs through
 * qvhost.run_restricted on each segment; its values travel as text.
 */
Datum
qvhost_dist_gather(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
	TupleDesc	tupdesc;
	StringInfoData sql;

	InitMaterializedSRF(fcinfo, 0);
	tupdesc = rsinfo->setDesc;

	initStringInfo(&sql);
	appendStringInfo(&sql, "SELECT * FROM qvhost.run_restricted(%s) AS t(", quote_literal_cstr(query));
	for (int c = 0; c < tupdesc->natts; c++)
		appendStringInfo(&sql, "%sc%d text", c > 0 ? ", " : "", c + 1);
	appendStringInfoChar(&sql, ')');

	qvhost_gather_rows(sql.data, rsinfo, -1);
	return (Datum) 0;
}

PG_FUNCTION_INFO_V1(qvhost_run_restricted);

/*
 * qvhost.run_restricted(sql): runs one read-only SELECT as the current user
 * in a security-restricted context and returns its values as text, as the
 * text columns the call declares.
 */
Datum
qvhost_run_restricted(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
	QvRestricted restricted;
	TupleDesc	tupdesc;
	SPIPlanPtr	plan;
	List	   *sources;

	InitMaterializedSRF(fcinfo, 0);
	tupdesc = rsinfo->setDesc;

	qvhost_restricted_enter(&restricted);
	plan = SPI_prepare(query, 0, NULL);
	if (plan == NULL)
		elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
	sources = SPI_plan_get_plan_sources(plan);
	if (list_length(sources) != 1 ||
		((CachedPlanSource *) linitial(sources))->commandTag != CMDTAG_SELECT)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("qvhost.run_restricted runs exactly one SELECT")));
	if (SPI_execute_plan(plan, NULL, NULL, true, 0) != SPI_OK_SELECT)
		elog(ERROR, "SPI_execute_plan failed");
	if (SPI_tuptable->tupdesc->natts != tupdesc->natts)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("the query returns %d columns, the call declares %d",
						SPI_tuptable->tupdesc->natts, tupdesc->natts)));
	{
		AttInMetadata *attinmeta = TupleDescGetAttInMetadata(tupdesc);
		char	  **values = palloc(sizeof(char *) * (tupdesc->natts + 1));

		for (uint64 r = 0; r < SPI_processed; r++)
		{
			HeapTuple	tuple;
			MemoryContext old;

			for (int c = 0; c < tupdesc->natts; c++)
				values[c] = SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, c + 1);
			old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
			tuple = BuildTupleFromCStrings(attinmeta, values);
			tuplestore_puttuple(rsinfo->setResult, tuple);
			MemoryContextSwitchTo(old);
		}
	}
	qvhost_restricted_leave(&restricted);
	return (Datum) 0;
}

void
qvhost_restricted_enter(QvRestricted *state)
{
	GetUserIdAndSecContext(&state->userid, &state->sec_context);
	SetUserIdAndSecContext(state->userid, state->sec_context | SECURITY_RESTRICTED_OPERATION);
	state->guc_nestlevel = NewGUCNestLevel();
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "SPI_connect failed");
}

void
qvhost_restricted_leave(QvRestricted *state)
{
	SPI_finish();
	AtEOXact_GUC(false, state->guc_nestlevel);
	SetUserIdAndSecContext(state->userid, state->sec_context);
}
