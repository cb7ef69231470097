/*
 * Keeps the cluster-wide objects in step: on the coordinator, statements that
 * create, change or drop databases and roles are run on every primary
 * segment too, right after they succeed on the coordinator. Tables and other
 * objects inside a database stay on the coordinator.
 *
 * Not distributed-transactional: a role statement that the coordinator later
 * rolls back has already been applied on the segments.
 */
#include "postgres.h"

#include "nodes/parsenodes.h"
#include "tcop/utility.h"
#include "utils/builtins.h"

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
static char *
statement_text(PlannedStmt *pstmt, const char *queryString)
{
	int			loc = pstmt->stmt_location;
	int			len = pstmt->stmt_len;

	if (loc < 0)
		loc = 0;
	if (len <= 0)
		len = strlen(queryString) - loc;
	return pnstrdup(queryString + loc, len);
}

static void
qvhost_process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
					   ProcessUtilityContext context, ParamListInfo params,
					   QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;
	bool		dispatch = QV_IS_COORDINATOR() && Qv_role == QV_ROLE_DISPATCH &&
		qvhost_segments != NULL && qvhost_segments[0] != '\0' && is_cluster_wide(stmt);
	char	   *text = dispatch ? statement_text(pstmt, queryString) : NULL;

	if (prev_process_utility)
		prev_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);

	if (dispatch)
	{
		QvPgResults results = {NULL, 0};

		/*
		 * A dispatch connection of another session may still sit in the
		 * dropped database on a segment; the coordinator has already checked
		 * that the database is unused, so those are ended.
		 */
		if (IsA(stmt, DropdbStmt))
		{
			DropdbStmt *d = (DropdbStmt *) stmt;
			StringInfoData buf;

			initStringInfo(&buf);
			appendStringInfo(&buf, "DROP DATABASE %s%s WITH (FORCE)",
							 d->missing_ok ? "IF EXISTS " : "", quote_identifier(d->dbname));
			text = buf.data;
		}
		CdbDispatchCommand(text, DF_CANCEL_ON_ERROR, &results);
		QvClearPgResults(&results);
	}
}

void
qvhost_install_utility_hook(void)
{
	prev_process_utility = ProcessUtility_hook;
	ProcessUtility_hook = qvhost_process_utility;
}
