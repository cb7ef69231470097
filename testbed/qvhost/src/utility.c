/*
 * The utility hook of qvhost.
 *
 * It keeps the cluster-wide objects in step: on the coordinator, statements
 * that create, change or drop databases and roles are run on every primary
 * segment too, right after they succeed on the coordinator. Tables and other
 * objects inside a database stay on the coordinator. Not
 * distributed-transactional: a role statement that the coordinator later
 * rolls back has already been applied on the segments.
 *
 * It also lets external tables be defined LIKE another table: a foreign
 * table definition's LIKE clauses are expanded into the columns (names,
 * types, collations, NOT NULL) of the named relation before PostgreSQL,
 * which refuses LIKE for foreign tables, sees it.
 */
#include "postgres.h"

#include "access/relation.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"

#include "qvhost/qvhost.h"
#include "qvhost_internal.h"

static ProcessUtility_hook_type prev_process_utility = NULL;

/* Whether a statement names a cluster-wide object that segments must share. */
static bool
is_cluster_wide(Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_CreatedbStmt:
		case T_DropdbStmt:
		case T_CreateRoleStmt:
		case T_AlterRoleStmt:
		case T_AlterRoleSetStmt:
		case T_DropRoleStmt:
		case T_GrantRoleStmt:
			return true;
		case T_RenameStmt:
			{
				ObjectType	t = ((RenameStmt *) stmt)->renameType;

				return t == OBJECT_DATABASE || t == OBJECT_ROLE;
			}
		default:
			return false;
	}
}

/* The text of this one statement out of a possibly multi-statement string. */
char *
qvhost_statement_text(PlannedStmt *pstmt, const char *queryString)
{
	int			loc = pstmt->stmt_location;
	int			len = pstmt->stmt_len;

	if (loc < 0)
		loc = 0;
	if (len <= 0)
		len = strlen(queryString) - loc;
	return pnstrdup(queryString + loc, len);
}

/* Replaces the LIKE clauses of a foreign table definition by their columns. */
static void
expand_like_clauses(CreateForeignTableStmt *stmt)
{
	List	   *elts = NIL;
	ListCell   *lc;

	foreach(lc, stmt->base.tableElts)
	{
		Node	   *elt = lfirst(lc);
		TableLikeClause *like;
		Relation	rel;
		TupleDesc	desc;
		AclResult	aclresult;

		if (!IsA(elt, TableLikeClause))
		{
			elts = lappend(elts, elt);
			continue;
		}
		like = (TableLikeClause *) elt;
		rel = relation_openrv(like->relation, AccessShareLock);
		aclresult = pg_class_aclcheck(RelationGetRelid(rel), GetUserId(), ACL_SELECT);
		if (aclresult != ACLCHECK_OK)
			aclcheck_error(aclresult, get_relkind_objtype(rel->rd_rel->relkind),
						   RelationGetRelationName(rel));
		desc = RelationGetDescr(rel);
		for (int i = 0; i < desc->natts; i++)
		{
			Form_pg_attribute att = TupleDescAttr(desc, i);
			ColumnDef  *def;

			if (att->attisdropped)
				continue;
			def = makeColumnDef(NameStr(att->attname), att->atttypid, att->atttypmod,
								att->attcollation);
			def->is_not_null = att->attnotnull;
			elts = lappend(elts, def);
		}
		/* The lock is kept until the end of the transaction. */
		relation_close(rel, NoLock);
	}
	stmt->base.tableElts = elts;
}

static bool
has_like_clause(CreateForeignTableStmt *stmt)
{
	ListCell   *lc;

	foreach(lc, stmt->base.tableElts)
		if (IsA(lfirst(lc), TableLikeClause))
			return true;
	return false;
}

char *
qvhost_cluster_wide_text(Node *stmt, char *text)
{
	/*
	 * A dispatch connection of another session may still sit in the dropped
	 * database on a segment; the coordinator has already checked that the
	 * database is unused, so those are ended.
	 */
	if (IsA(stmt, DropdbStmt))
	{
		DropdbStmt *d = (DropdbStmt *) stmt;
		StringInfoData buf;

		initStringInfo(&buf);
		appendStringInfo(&buf, "DROP DATABASE %s%s WITH (FORCE)",
						 d->missing_ok ? "IF EXISTS " : "", quote_identifier(d->dbname));
		return buf.data;
	}
	return text;
}

static void
qvhost_process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
					   ProcessUtilityContext context, ParamListInfo params,
					   QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;
	bool		dispatch;
	char	   *text;

	/* Foreign table definitions LIKE another relation. */
	if (IsA(stmt, CreateForeignTableStmt) && has_like_clause((CreateForeignTableStmt *) stmt))
	{
		if (readOnlyTree)
		{
			pstmt = copyObject(pstmt);
			readOnlyTree = false;
		}
		stmt = pstmt->utilityStmt;
		expand_like_clauses((CreateForeignTableStmt *) stmt);
	}

	/* With qvhost.forward_ddl, forward.c repeats these in the transaction. */
	dispatch = QV_IS_COORDINATOR() && Qv_role == QV_ROLE_DISPATCH && !qvhost_forward_ddl &&
		qvhost_segments != NULL && qvhost_segments[0] != '\0' && is_cluster_wide(stmt);
	text = dispatch ? qvhost_statement_text(pstmt, queryString) : NULL;

	if (prev_process_utility)
		prev_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);

	if (dispatch)
	{
		QvPgResults results = {NULL, 0};

		CdbDispatchCommand(qvhost_cluster_wide_text(stmt, text), DF_CANCEL_ON_ERROR, &results);
		QvClearPgResults(&results);
	}
}

void
qvhost_install_utility_hook(void)
{
	prev_process_utility = ProcessUtility_hook;
	ProcessUtility_hook = qvhost_process_utility;
}
