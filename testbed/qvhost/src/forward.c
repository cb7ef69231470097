/*
 * qvhost.forward_ddl: the coordinator's DDL repeated on every primary
 * segment, so that all instances hold the same objects with the same ids.
 *
 * In a dispatcher session with the setting on, each DDL-class statement,
 * TRUNCATE, LOCK, GRANT/REVOKE and VACUUM/ANALYZE is repeated on every
 * primary after it succeeded on the coordinator. The repeats of one
 * coordinator transaction form one transaction on each segment: it begins
 * with the first repeat, follows the coordinator's savepoints (also those of
 * PL/pgSQL exception blocks), is committed when the coordinator's
 * transaction is about to commit and rolled back with it. CdbDispatchCommand
 * joins it while it is open. Statements that cannot run in a transaction
 * block (VACUUM, CREATE DATABASE, CREATE TABLESPACE, ...) are repeated on
 * their own right away. Statements on temporary objects stay local.
 *
 * Object ids: CREATE DATABASE is repeated with OID = the coordinator's;
 * for every other statement that made objects, the segment's next object id
 * is first set to the coordinator's first one, and the ids the segment made
 * must equal the coordinator's, else the statement fails.
 *
 * On the segments the statement runs as the calling role inside a
 * security-restricted context (qvhost.replay_restricted), so that the text
 * cannot take on the dispatch login's privileges.
 *
 * The instances commit one after the other, not in two phases: a segment
 * that fails its COMMIT fails the coordinator's, but segments that
 * committed before stay committed.
 */
#include "postgres.h"

#include <sys/stat.h>

#include "libpq-fe.h"

#include "access/transam.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "commands/dbcommands.h"
#include "commands/defrem.h"
#include "common/file_perm.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/fd.h"
#include "storage/lwlock.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"

#include "qvhost/qvhost.h"
#include "qvhost_internal.h"

bool		qvhost_forward_ddl = false;

static ProcessUtility_hook_type prev_process_utility = NULL;
static object_access_hook_type prev_object_access = NULL;

/* The segments' part of the current transaction. */
static bool seg_xact_open = false;
static bool seg_xact_lost = false;	/* lost while the coordinator's goes on */
static int	seg_savepoints = 0;		/* savepoints open there: levels 2.. */

/* Nesting of repeated statements: statements inside one are not repeated. */
static int	forward_depth = 0;

/*
 * The objects (class:id) that the statement being repeated made, in order;
 * on a segment, those made since qvhost.replay_begin.
 */
static bool collecting = false;
static StringInfo made_objects = NULL;

bool
qvhost_forward_xact_open(void)
{
	return seg_xact_open;
}

void
qvhost_forward_connections_lost(void)
{
	if (seg_xact_open)
	{
		seg_xact_open = false;
		seg_xact_lost = true;
	}
	seg_savepoints = 0;
}

static char *
savepoint_name(int level)
{
	return psprintf("qvhost_sp%d", level);
}

static void
dispatch_or_raise(const char *sql)
{
	QvPgResults results = {NULL, 0};

	qvhost_dispatch_texts(sql, NULL, DF_CANCEL_ON_ERROR, &results);
	QvClearPgResults(&results);
}

void
qvhost_forward_sync_savepoints(void)
{
	int			want = GetCurrentTransactionNestLevel() - 1;

	while (seg_xact_open && seg_savepoints < want)
	{
		dispatch_or_raise(psprintf("SAVEPOINT %s", savepoint_name(seg_savepoints + 2)));
		seg_savepoints++;
	}
}

/* Opens (or continues) the segments' part of the transaction. */
static void
open_segment_xact(void)
{
	if (seg_xact_lost)
		ereport(ERROR,
				(errcode(ERRCODE_IN_FAILED_SQL_TRANSACTION),
				 errmsg("the segments' part of this transaction was lost"),
				 errhint("Roll the transaction back.")));
	if (!seg_xact_open)
	{
		dispatch_or_raise("BEGIN");
		seg_xact_open = true;
		seg_savepoints = 0;
	}
	qvhost_forward_sync_savepoints();
}

static void
forward_xact_callback(XactEvent event, void *arg)
{
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			if (seg_xact_lost)
				ereport(ERROR,
						(errcode(ERRCODE_IN_FAILED_SQL_TRANSACTION),
						 errmsg("the segments' part of this transaction was lost")));
			if (seg_xact_open)
			{
				QvPgResults results = {NULL, 0};
				bool		committed = true;

				qvhost_dispatch_texts("COMMIT", NULL, DF_CANCEL_ON_ERROR, &results);
				seg_xact_open = false;
				for (int i = 0; i < results.numResults; i++)
					if (strcmp(PQcmdStatus((PGresult *) results.pg_results[i]), "COMMIT") != 0)
						committed = false;
				QvClearPgResults(&results);
				if (!committed)
					ereport(ERROR,
							(errcode(ERRCODE_TRANSACTION_ROLLBACK),
							 errmsg("a segment rolled back its part of the transaction")));
			}
			break;
		case XACT_EVENT_ABORT:
		case XACT_EVENT_PARALLEL_ABORT:
			if (seg_xact_open)
			{
				seg_xact_open = false;
				(void) qvhost_dispatch_quiet("ROLLBACK");
			}
			seg_xact_lost = false;
			seg_savepoints = 0;
			forward_depth = 0;
			collecting = false;
			break;
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PREPARE:
			seg_xact_lost = false;
			seg_savepoints = 0;
			break;
		default:
			break;
	}
}

static void
forward_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
						 SubTransactionId parentSubid, void *arg)
{
	int			level = GetCurrentTransactionNestLevel();

	if (event == SUBXACT_EVENT_ABORT_SUB)
	{
		/* Undo the segments' work of this level, when they have a savepoint for it. */
		if (seg_xact_open && seg_savepoints >= level - 1)
		{
			char	   *name = savepoint_name(level);

			if (!qvhost_dispatch_quiet(psprintf("ROLLBACK TO SAVEPOINT %s; RELEASE SAVEPOINT %s",
												name, name)))
				seg_xact_lost = true;
			else
				seg_savepoints = level - 2;
		}
		forward_depth = 0;
		collecting = false;
	}
	else if (event == SUBXACT_EVENT_COMMIT_SUB)
	{
		/* The savepoint stays: rolling back the parent undoes its work too. */
		if (seg_savepoints > level - 2)
			seg_savepoints = level - 2;
	}
}

static void
forward_object_access(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (prev_object_access)
		prev_object_access(access, classId, objectId, subId, arg);
	if (access != OAT_POST_CREATE || subId != 0 || !collecting)
		return;
	{
		MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

		if (made_objects == NULL)
			made_objects = makeStringInfo();
		appendStringInfo(made_objects, "%s%u:%u", made_objects->len > 0 ? "," : "", classId, objectId);
		MemoryContextSwitchTo(old);
	}
}

static void
start_collecting(void)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

	if (made_objects == NULL)
		made_objects = makeStringInfo();
	resetStringInfo(made_objects);
	MemoryContextSwitchTo(old);
	collecting = true;
}

/* Stops collecting; returns the collected list (palloc'd). */
static char *
stop_collecting(void)
{
	collecting = false;
	return pstrdup(made_objects ? made_objects->data : "");
}

/* The first object id in a collected list ("class:id,..."), or InvalidOid. */
static Oid
first_object_id(const char *list)
{
	Oid			first = InvalidOid;
	const char *p = list;

	while (p && *p)
	{
		const char *colon = strchr(p, ':');
		Oid			id;

		if (colon == NULL)
			break;
		id = (Oid) strtoul(colon + 1, NULL, 10);
		if (!OidIsValid(first) || id < first)
			first = id;
		p = strchr(colon, ',');
		if (p)
			p++;
	}
	return first;
}

/* ---- which statements are repeated ------------------------------------ */

static bool
rangevar_is_temp(RangeVar *rv)
{
	Oid			relid;

	if (rv == NULL)
		return false;
	if (rv->relpersistence == RELPERSISTENCE_TEMP ||
		(rv->schemaname && strncmp(rv->schemaname, "pg_temp", 7) == 0))
		return true;
	relid = RangeVarGetRelid(rv, NoLock, true);
	return OidIsValid(relid) && get_rel_persistence(relid) == RELPERSISTENCE_TEMP;
}

/* All named relations temporary (and at least one named). */
static bool
rangevars_all_temp(List *rvs)
{
	ListCell   *lc;

	if (rvs == NIL)
		return false;
	foreach(lc, rvs)
		if (!rangevar_is_temp(lfirst(lc)))
			return false;
	return true;
}

/* Whether a statement acts on temporary objects only: it stays local. */
static bool
is_temp_statement(Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_CreateStmt:
			return rangevar_is_temp(((CreateStmt *) stmt)->relation);
		case T_ViewStmt:
			return rangevar_is_temp(((ViewStmt *) stmt)->view);
		case T_CreateSeqStmt:
			return rangevar_is_temp(((CreateSeqStmt *) stmt)->sequence);
		case T_CreateTableAsStmt:
			return rangevar_is_temp(((CreateTableAsStmt *) stmt)->into->rel);
		case T_AlterTableStmt:
			return rangevar_is_temp(((AlterTableStmt *) stmt)->relation);
		case T_AlterSeqStmt:
			return rangevar_is_temp(((AlterSeqStmt *) stmt)->sequence);
		case T_IndexStmt:
			return rangevar_is_temp(((IndexStmt *) stmt)->relation);
		case T_RenameStmt:
			return rangevar_is_temp(((RenameStmt *) stmt)->relation);
		case T_TruncateStmt:
			return rangevars_all_temp(((TruncateStmt *) stmt)->relations);
		case T_LockStmt:
			return rangevars_all_temp(((LockStmt *) stmt)->relations);
		case T_VacuumStmt:
			{
				List	   *rvs = NIL;
				ListCell   *lc;

				foreach(lc, ((VacuumStmt *) stmt)->rels)
					rvs = lappend(rvs, ((VacuumRelation *) lfirst(lc))->relation);
				return rangevars_all_temp(rvs);
			}
		case T_DropStmt:
			{
				DropStmt   *d = (DropStmt *) stmt;
				List	   *rvs = NIL;
				ListCell   *lc;

				if (d->removeType != OBJECT_TABLE && d->removeType != OBJECT_VIEW &&
					d->removeType != OBJECT_SEQUENCE && d->removeType != OBJECT_INDEX &&
					d->removeType != OBJECT_MATVIEW)
					return false;
				foreach(lc, d->objects)
					rvs = lappend(rvs, makeRangeVarFromNameList(lfirst(lc)));
				return rangevars_all_temp(rvs);
			}
		default:
			return false;
	}
}

static bool
is_repeated(Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_TruncateStmt:
		case T_LockStmt:
		case T_GrantStmt:
		case T_GrantRoleStmt:
		case T_VacuumStmt:
			return true;
		case T_AlterSystemStmt:
		case T_CreateSubscriptionStmt:
		case T_AlterSubscriptionStmt:
		case T_DropSubscriptionStmt:
			return false;			/* instance-local */
		default:
			return GetCommandLogLevel(stmt) == LOGSTMT_DDL;
	}
}

static bool
has_option(List *options, const char *name)
{
	ListCell   *lc;

	foreach(lc, options)
		if (strcmp(((DefElem *) lfirst(lc))->defname, name) == 0)
			return true;
	return false;
}

/* Statements that the server refuses inside a transaction block. */
static bool
runs_outside_transaction(Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_VacuumStmt:
			return ((VacuumStmt *) stmt)->is_vacuumcmd;
		case T_CreatedbStmt:
		case T_DropdbStmt:
		case T_CreateTableSpaceStmt:
		case T_DropTableSpaceStmt:
			return true;
		case T_IndexStmt:
			return ((IndexStmt *) stmt)->concurrent;
		case T_ReindexStmt:
			{
				ReindexStmt *r = (ReindexStmt *) stmt;

				return has_option(r->params, "concurrently") ||
					(r->kind != REINDEX_OBJECT_TABLE && r->kind != REINDEX_OBJECT_INDEX);
			}
		case T_ClusterStmt:
			return ((ClusterStmt *) stmt)->relation == NULL;
		case T_AlterDatabaseStmt:
			return has_option(((AlterDatabaseStmt *) stmt)->options, "tablespace");
		default:
			return false;
	}
}

/* ---- repeating -------------------------------------------------------- */

/* Raises the error when a segment's object ids differ from the coordinator's. */
static void
compare_objects(QvPgResults *results, const char *mine)
{
	for (int i = 0; i < results->numResults; i++)
	{
		PGresult   *res = (PGresult *) results->pg_results[i];
		const char *theirs = (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) ?
			PQgetvalue(res, 0, 0) : "";

		if (strcmp(theirs, mine) != 0)
		{
			int			content = qvhost_dispatch_segment_content(i);

			QvClearPgResults(results);
			ereport(ERROR,
					(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
					 errmsg("object ids differ on segment %d", content),
					 errdetail("The coordinator made %s, the segment %s.", mine[0] ? mine : "nothing",
							   theirs[0] ? theirs : "nothing"),
					 errhint("An object was made on some instances only.")));
		}
	}
}

/* Repeats a statement inside the segments' part of the transaction. */
static void
repeat_in_transaction(const char *text, const char *made)
{
	StringInfoData sql;
	QvPgResults results = {NULL, 0};
	Oid			first = first_object_id(made);

	open_segment_xact();
	initStringInfo(&sql);
	if (OidIsValid(first))
		appendStringInfo(&sql, "SELECT qvhost.replay_begin(%u); ", first);
	appendStringInfo(&sql, "SELECT qvhost.replay_restricted(%s)", quote_literal_cstr(text));
	if (OidIsValid(first))
		appendStringInfoString(&sql, "; SELECT qvhost.replay_created()");
	qvhost_dispatch_texts(sql.data, NULL, DF_CANCEL_ON_ERROR, &results);
	if (OidIsValid(first))
		compare_objects(&results, made);
	QvClearPgResults(&results);
}

/* Repeats a statement that runs outside a transaction block, on its own. */
static void
repeat_alone(Node *stmt, char *text, const char *made)
{
	QvPgResults results = {NULL, 0};
	char	  **texts = NULL;
	Oid			first = first_object_id(made);
	int			n = QvSegmentCount();

	if (seg_xact_open)
		ereport(ERROR,
				(errcode(ERRCODE_ACTIVE_SQL_TRANSACTION),
				 errmsg("cannot repeat this statement inside the segments' open transaction")));
	if (IsA(stmt, CreatedbStmt))
	{
		CreatedbStmt *c = (CreatedbStmt *) stmt;

		if (!has_option(c->options, "oid"))
			text = psprintf("%s\nOID = %u", text, get_database_oid(c->dbname, false));
	}
	else if (IsA(stmt, CreateTableSpaceStmt))
	{
		CreateTableSpaceStmt *t = (CreateTableSpaceStmt *) stmt;
		List	   *segs = qvhost_segment_addresses();
		ListCell   *lc;
		int			i = 0;

		/* Each segment keeps its files in <location>/seg<content>. */
		texts = palloc0(sizeof(char *) * (list_length(segs) + 1));
		foreach(lc, segs)
		{
			QvSegmentAddress *seg = lfirst(lc);
			char	   *location = psprintf("%s/seg%d", t->location, seg->content);
			StringInfoData buf;
			ListCell   *o;

			if (MakePGDirectory(location) < 0 && errno != EEXIST)
				ereport(ERROR,
						(errcode_for_file_access(),
						 errmsg("could not create directory \"%s\": %m", location)));
			initStringInfo(&buf);
			appendStringInfo(&buf, "CREATE TABLESPACE %s", quote_identifier(t->tablespacename));
			if (t->owner)
				appendStringInfo(&buf, " OWNER %s", quote_identifier(get_rolespec_name(t->owner)));
			appendStringInfo(&buf, " LOCATION %s", quote_literal_cstr(location));
			if (t->options != NIL)
			{
				appendStringInfoString(&buf, " WITH (");
				foreach(o, t->options)
				{
					DefElem    *d = lfirst(o);

					appendStringInfo(&buf, "%s%s = %s", o == list_head(t->options) ? "" : ", ",
									 quote_identifier(d->defname), quote_literal_cstr(defGetString(d)));
				}
				appendStringInfoChar(&buf, ')');
			}
			texts[i++] = buf.data;
		}
		n = i;
	}
	else
		text = qvhost_cluster_wide_text(stmt, text);

	if (OidIsValid(first) && !IsA(stmt, CreatedbStmt))
		dispatch_or_raise(psprintf("SELECT qvhost.replay_begin(%u)", first));
	qvhost_dispatch_texts(text, texts, DF_CANCEL_ON_ERROR, &results);
	QvClearPgResults(&results);
	if (OidIsValid(first) && !IsA(stmt, CreatedbStmt))
	{
		qvhost_dispatch_texts("SELECT qvhost.replay_created()", NULL, DF_CANCEL_ON_ERROR, &results);
		compare_objects(&results, made);
		QvClearPgResults(&results);
	}
	(void) n;
}

static void
forward_process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
						ProcessUtilityContext context, ParamListInfo params,
						QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;
	bool		repeat;
	char	   *text = NULL;
	char	   *made = NULL;

	repeat = qvhost_forward_ddl && forward_depth == 0 && QV_IS_COORDINATOR() &&
		Qv_role == QV_ROLE_DISPATCH && qvhost_segments != NULL && qvhost_segments[0] != '\0' &&
		is_repeated(stmt) && !is_temp_statement(stmt);
	if (repeat)
	{
		text = qvhost_statement_text(pstmt, queryString);
		/* Kept past statements that commit on their own (VACUUM). */
		text = MemoryContextStrdup(TopMemoryContext, text);
		start_collecting();
		forward_depth++;
	}
	PG_TRY();
	{
		if (prev_process_utility)
			prev_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
		else
			standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	}
	PG_CATCH();
	{
		if (repeat)
		{
			forward_depth--;
			collecting = false;
			pfree(text);
		}
		PG_RE_THROW();
	}
	PG_END_TRY();
	if (!repeat)
		return;
	forward_depth--;
	made = stop_collecting();
	{
		char	   *copy = pstrdup(text);

		pfree(text);
		if (runs_outside_transaction(stmt))
			repeat_alone(stmt, copy, made);
		else
			repeat_in_transaction(copy, made);
	}
}

void
qvhost_install_forward_hooks(void)
{
	DefineCustomBoolVariable("qvhost.forward_ddl",
							 "Repeats DDL on every primary segment in step with the coordinator's transaction.",
							 NULL, &qvhost_forward_ddl, false,
							 PGC_SUSET, 0, NULL, NULL, NULL);
	prev_process_utility = ProcessUtility_hook;
	ProcessUtility_hook = forward_process_utility;
	prev_object_access = object_access_hook;
	object_access_hook = forward_object_access;
	RegisterXactCallback(forward_xact_callback, NULL);
	RegisterSubXactCallback(forward_subxact_callback, NULL);
}

/* ---- the segment side --------------------------------------------------- */

PG_FUNCTION_INFO_V1(qvhost_replay_begin);

/*
 * qvhost.replay_begin(next oid): sets this instance's next object id and
 * starts recording the objects this session makes. Only for sessions that
 * logged in as a superuser (the dispatcher's).
 */
Datum
qvhost_replay_begin(PG_FUNCTION_ARGS)
{
	Oid			next = PG_GETARG_OID(0);

	if (!superuser_arg(GetAuthenticatedUserId()))
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("only dispatcher sessions may set the next object id")));
	if (next < FirstNormalObjectId)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("object id %u is reserved for system objects", next)));
	LWLockAcquire(OidGenLock, LW_EXCLUSIVE);
	ShmemVariableCache->nextOid = next;
	/* The next id handed out logs a new prefetch record. */
	ShmemVariableCache->oidCount = 0;
	LWLockRelease(OidGenLock);
	start_collecting();
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(qvhost_replay_created);

/* qvhost.replay_created(): the objects made since replay_begin, "class:id,...". */
Datum
qvhost_replay_created(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(stop_collecting()));
}

PG_FUNCTION_INFO_V1(qvhost_replay_restricted);

/*
 * qvhost.replay_restricted(sql): runs one statement as the current user in a
 * security-restricted context; returns its command status.
 */
Datum
qvhost_replay_restricted(PG_FUNCTION_ARGS)
{
	char	   *sql = text_to_cstring(PG_GETARG_TEXT_PP(0));
	QvRestricted restricted;
	int			rc;

	qvhost_restricted_enter(&restricted);
	rc = SPI_execute(sql, false, 0);
	if (rc < 0)
		elog(ERROR, "SPI_execute failed: %s", SPI_result_code_string(rc));
	qvhost_restricted_leave(&restricted);
	PG_RETURN_TEXT_P(cstring_to_text(SPI_result_code_string(rc)));
}
