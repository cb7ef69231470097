/*
 * Dispatch of SQL texts from the coordinator to the primary segments over
 * libpq, and qv_dist_random, which gathers a relation's rows from every
 * segment.
 *
 * A backend keeps one connection per segment for the database and user it
 * last dispatched as, so that a session's dispatches reuse them; a connection
 * that fails or is interrupted is closed and made again next time.
 */
#include "postgres.h"

#include "libpq-fe.h"

#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/wait_event.h"

#include "qvhost/qvhost.h"
#include "qvhost_internal.h"

/* A cached connection to one segment. */
typedef struct SegConn
{
	/* The segment index, copied from the address list for use in error messages and in
	   qvhost_dispatch_segment_content. */
	int			content;
	PGconn	   *conn;
} SegConn;

/* Allocated with calloc, not palloc, so that the array outlives the transaction that opened it. It
   is NULL exactly when nothing is cached, and it serves only the database and session user
   recorded in conns_db and conns_user. */
static SegConn *seg_conns = NULL;
static int	n_seg_conns = 0;
static Oid	conns_db = InvalidOid;
static Oid	conns_user = InvalidOid;
static bool exit_callback_set = false;

/* Closes every cached connection and clears the cache. Calling it again, or on an array that is
   only partly connected, does no harm, which the error paths rely on. */
void
qvhost_dispatch_reset(void)
{
	/* The transaction forwarding code is told first, and only if there was a cache to lose. */
	if (seg_conns != NULL)
		qvhost_forward_connections_lost();
	for (int i = 0; i < n_seg_conns; i++)
		if (seg_conns[i].conn != NULL)
			PQfinish(seg_conns[i].conn);
	if (seg_conns != NULL)
		free(seg_conns);
	seg_conns = NULL;
	n_seg_conns = 0;
	conns_db = InvalidOid;
	conns_user = InvalidOid;
}

static void
dispatch_at_exit(int code, Datum arg)
{
	qvhost_dispatch_reset();
}

/* The text of a libpq error without its trailing newline. */
static char *
pq_error_text(const char *msg)
{
	char	   *text = pstrdup(msg ? msg : "");
	size_t		len = strlen(text);

	while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' '))
		text[--len] = '\0';
	return text;
}

/*
 * Makes a segment session act as `username` (the dispatch login is a
 * superuser, which may do so), so that segments check the caller's own
 * privileges.
 */
static void
become_session_user(PGconn *conn, int content, const char *username)
{
	/* The role name is quoted as an identifier, since it becomes part of the SQL text. */
	char	   *sql = psprintf("SET SESSION AUTHORIZATION %s", quote_identifier(username));
	PGresult   *res = PQexec(conn, sql);

	if (PQresultStatus(res) != PGRES_COMMAND_OK)
	{
		/* The message is copied first, because PQclear and the reset release the memory it lives
		   in. */
		char	   *err = pq_error_text(PQresultErrorMessage(res));

		PQclear(res);
		qvhost_dispatch_reset();
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("could not act as role \"%s\" on segment %d: %s", username, content, err)));
	}
	PQclear(res);
}

/* Opens or reuses the connections to every primary segment. */
static void
connect_segments(void)
{
	List	   *segs;
	ListCell   *lc;
	int			i = 0;
	Oid			user = GetSessionUserId();
	char	   *dbname;
	char	   *username;
	char	   *login;
	char		portbuf[16];

	/* Registered once per backend; connect_segments runs for every dispatch and would otherwise
	   add the callback again each time. */
	if (!exit_callback_set)
	{
		on_proc_exit(dispatch_at_exit, (Datum) 0);
		exit_callback_set = true;
	}
	/* The cache is reused whole or not at all: one closed connection, or one in the wrong
	   transaction state, makes all of them unusable. */
	if (seg_conns != NULL && conns_db == MyDatabaseId && conns_user == user)
	{
		bool		usable = true;

		/* Inside the segments' part of a transaction they stay in it. */
		PGTransactionStatusType want = qvhost_forward_xact_open() ? PQTRANS_INTRANS : PQTRANS_IDLE;

		for (i = 0; i < n_seg_conns; i++)
			if (seg_conns[i].conn == NULL || PQstatus(seg_conns[i].conn) != CONNECTION_OK ||
				PQtransactionStatus(seg_conns[i].conn) != want)
				usable = false;
		if (usable)
			return;
	}
	/* New connections would not belong to the transaction already open on the segments, and its
	   earlier work there would be missing, so this is an error and not a silent reconnect. */
	if (seg_conns != NULL && qvhost_forward_xact_open())
	{
		qvhost_dispatch_reset();
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("the segments' part of this transaction was lost"),
				 errdetail("A segment connection closed, or the session user changed, inside the transaction.")));
	}
	qvhost_dispatch_reset();

	segs = qvhost_segment_addresses();
	if (segs == NIL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("this instance knows no segments to dispatch to")));
	dbname = get_database_name(MyDatabaseId);
	username = GetUserNameFromId(user, false);
	/* Without a configured dispatch login the session user connects directly, and the role switch
	   after connecting is skipped. */
	login = (qvhost_dispatch_user != NULL && qvhost_dispatch_user[0] != '\0') ? qvhost_dispatch_user : username;

	/* Zeroed entries let qvhost_dispatch_reset skip the slots not yet connected when a later
	   segment fails. */
	seg_conns = calloc(list_length(segs), sizeof(SegConn));
	if (seg_conns == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	/* Set before the first connection is made, so that a failure halfway closes those already
	   open. */
	n_seg_conns = list_length(segs);
	conns_db = MyDatabaseId;
	conns_user = user;

	i = 0;
	foreach(lc, segs)
	{
		QvSegmentAddress *seg = lfirst(lc);
		/* Ten slots are exactly enough: eight fixed settings, the optional passfile and the
		   terminating NULL. Another setting needs larger arrays. */
		const char *keys[10];
		const char *vals[10];
		int			k = 0;

		snprintf(portbuf, sizeof(portbuf), "%d", seg->port);
		keys[k] = "host", vals[k++] = seg->host;
		keys[k] = "port", vals[k++] = portbuf;
		keys[k] = "dbname", vals[k++] = dbname;
		keys[k] = "user", vals[k++] = login;
		/* Makes the remote backend start in the executor role. */
		keys[k] = "options", vals[k++] = "-c qv_role=execute";
		keys[k] = "application_name", vals[k++] = "qvhost dispatch";
		keys[k] = "sslmode", vals[k++] = "disable";
		keys[k] = "connect_timeout", vals[k++] = "10";
		if (qvhost_passfile != NULL && qvhost_passfile[0] != '\0')
			keys[k] = "passfile", vals[k++] = qvhost_passfile;
		keys[k] = NULL, vals[k] = NULL;
		seg_conns[i].content = seg->content;
		/* The final false makes libpq take dbname literally, so a database name that looks like a
		   connection string is not expanded. */
		seg_conns[i].conn = PQconnectdbParams(keys, vals, false);
		if (PQstatus(seg_conns[i].conn) != CONNECTION_OK)
		{
			char	   *err = pq_error_text(PQerrorMessage(seg_conns[i].conn));
			int			content = seg->content;

			qvhost_dispatch_reset();
			ereport(ERROR,
					(errcode(ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
					 errmsg("could not connect to segment %d (%s:%d): %s",
							content, seg->host, seg->port, err)));
		}
		if (strcmp(login, username) != 0)
			become_session_user(seg_conns[i].conn, seg->content, username);
		i++;
	}
}

/* Waits until the connection has a complete result, serving interrupts. */
static void
wait_for_result(PGconn *conn)
{
	while (PQisBusy(conn))
	{
		/* There is no timeout: the wait ends when data arrives, when the latch is set, for
		   instance by a query cancel, or when the postmaster dies, which ends this process. */
		int			rc = WaitLatchOrSocket(MyLatch,
										   WL_LATCH_SET | WL_SOCKET_READABLE | WL_EXIT_ON_PM_DEATH,
										   PQsocket(conn), -1L, PG_WAIT_EXTENSION);

		if (rc & WL_LATCH_SET)
		{
			/* Reset before the interrupt check, so that a signal arriving in between sets the
			   latch again and is not slept through. */
			ResetLatch(MyLatch);
			CHECK_FOR_INTERRUPTS();
		}
		/* On a read failure the wait is given up, and the caller learns of the failure from
		   PQgetResult. */
		if ((rc & WL_SOCKET_READABLE) && !PQconsumeInput(conn))
			return;
	}
}

/* Sends a cancel request for whatever a connection is running. */
static void
cancel_connection(PGconn *conn)
{
	char		errbuf[256];
	PGcancel   *cancel;

	/* A connection with no command in progress has nothing to cancel. */
	if (conn == NULL || PQtransactionStatus(conn) != PQTRANS_ACTIVE)
		return;
	cancel = PQgetCancel(conn);
	if (cancel != NULL)
	{
		(void) PQcancel(cancel, errbuf, sizeof(errbuf));
		PQfreeCancel(cancel);
	}
}

/* Raises the error that a segment reported; `res` is released. */
static void
raise_segment_error(int content, PGresult *res, const char *connerr)
{
	/* Without a result, or without an SQLSTATE in it, the error is reported as a connection
	   failure with the libpq text. */
	const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : NULL;
	char	   *primary = pq_error_text(res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : connerr);
	char	   *detail = res ? pq_error_text(PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) : NULL;
	int			code = ERRCODE_CONNECTION_FAILURE;

	/* Keeps the segment's own error code: a remote \"23505\" is raised here as
	   ERRCODE_UNIQUE_VIOLATION, so callers can handle it like a local error. */
	if (state != NULL && strlen(state) == 5)
		code = MAKE_SQLSTATE(state[0], state[1], state[2], state[3], state[4]);
	/* The message and detail were copied and the code computed above, so nothing below points into
	   the result. */
	if (res)
		PQclear(res);
	ereport(ERROR,
			(errcode(code),
			 errmsg("%s  (seg%d)", primary, content),
			 (detail && detail[0]) ? errdetail_internal("%s", detail) : 0));
}

void
CdbDispatchCommand(const char *strCommand, int flags, QvPgResults *cdb_pgresults)
{
	/* Connecting comes first, so that a lost transaction is reported before savepoints are
	   synchronized. The connect inside qvhost_dispatch_texts then finds the same connections and
	   reuses them. */
	connect_segments();
	/* A command inside the segments' part of a transaction joins it. */
	if (qvhost_forward_xact_open())
		qvhost_forward_sync_savepoints();
	qvhost_dispatch_texts(strCommand, NULL, flags, cdb_pgresults);
}

/* Sends the text to all segments before reading any answer, so they work in parallel, then
   collects one result per segment in connection order. With per_segment set, segment i gets
   per_segment[i] and strCommand is ignored. On success the caller owns the results and frees them
   with QvClearPgResults. */
void
qvhost_dispatch_texts(const char *strCommand, char **per_segment, int flags,
					  QvPgResults *cdb_pgresults)
{
	/* Volatile because it changes inside PG_TRY and is read in PG_CATCH, after a longjmp. */
	PGresult  **volatile results = NULL;
	int			n;

	Assert(cdb_pgresults != NULL);
	/* Emptied up front, so after an error the caller's structure holds nothing to release. */
	cdb_pgresults->pg_results = NULL;
	cdb_pgresults->numResults = 0;

	connect_segments();
	n = n_seg_conns;
	results = calloc(n, sizeof(PGresult *));
	if (results == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));

	PG_TRY();
	{
		int			failed = -1;
		PGresult   *failure = NULL;
		char	   *failure_text = NULL;

		for (int i = 0; i < n; i++)
			if (!PQsendQuery(seg_conns[i].conn, per_segment ? per_segment[i] : strCommand))
			{
				failed = i;
				failure_text = pq_error_text(PQerrorMessage(seg_conns[i].conn));
				break;
			}

		/* Segments are read in order and reading stops at the first failure found, so an error on
		   segment 2 is noticed only once segments 0 and 1 have finished. */
		for (int i = 0; i < n && failed < 0; i++)
		{
			PGconn	   *conn = seg_conns[i].conn;
			PGresult   *res;

			/* Reads until NULL, since libpq refuses a new query on the connection before that. For
			   a text of two successful statements the first result is cleared and the second kept. */
			for (;;)
			{
				wait_for_result(conn);
				res = PQgetResult(conn);
				if (res == NULL)
					break;
				/* Keep the last result of a multi-statement text, or its error. */
				if (results[i] != NULL && PQresultStatus(results[i]) == PGRES_FATAL_ERROR)
					PQclear(res);
				else
				{
					if (results[i] != NULL)
						PQclear(results[i]);
					results[i] = res;
				}
			}
			if (results[i] == NULL)
			{
				failed = i;
				failure_text = pq_error_text(PQerrorMessage(conn));
			}
			else if (PQresultStatus(results[i]) == PGRES_FATAL_ERROR ||
					 PQresultStatus(results[i]) == PGRES_BAD_RESPONSE)
			{
				/* Ownership moves to failure, so the clean-up below does not clear the result that
				   raise_segment_error still reads. */
				failed = i;
				failure = results[i];
				results[i] = NULL;
			}
		}

		if (failed >= 0)
		{
			/* Read now, because the reset below frees seg_conns. */
			int			content = seg_conns[failed].content;

			if (flags & DF_CANCEL_ON_ERROR)
				for (int i = 0; i < n; i++)
					cancel_connection(seg_conns[i].conn);
			for (int i = 0; i < n; i++)
				if (results[i])
					PQclear(results[i]);
			free(results);
			/* raise_segment_error jumps to PG_CATCH, which must see NULL here or it would free the
			   array a second time. */
			results = NULL;
			/* Connections may still be busy with the cancelled texts. */
			qvhost_dispatch_reset();
			raise_segment_error(content, failure, failure_text);
		}
	}
	PG_CATCH();
	{
		/* Still set when the error came from elsewhere, such as a query cancel noticed in
		   wait_for_result; the segments are then told to stop as well. */
		if (results != NULL)
		{
			for (int i = 0; i < n; i++)
			{
				cancel_connection(seg_conns ? seg_conns[i].conn : NULL);
				if (results[i])
					PQclear(results[i]);
			}
			free(results);
		}
		qvhost_dispatch_reset();
		PG_RE_THROW();
	}
	PG_END_TRY();

	cdb_pgresults->pg_results = (struct pg_result **) results;
	cdb_pgresults->numResults = n;
}

void
QvReleaseSegmentConnections(void)
{
	/* While the segments' part of a transaction is open the call does nothing, since closing the
	   connections would abort that part. */
	if (!qvhost_forward_xact_open())
		qvhost_dispatch_reset();
}

/* Runs a command on the connections already open and never opens new ones. Segment failures are
   returned as false, without their text, and drop the whole cache; an interrupt served while
   waiting can still raise an error. */
bool
qvhost_dispatch_quiet(const char *command)
{
	bool		ok = true;

	if (seg_conns == NULL)
		return false;
	for (int i = 0; i < n_seg_conns; i++)
		if (seg_conns[i].conn == NULL || !PQsendQuery(seg_conns[i].conn, command))
			ok = false;
	for (int i = 0; i < n_seg_conns && ok; i++)
	{
		PGresult   *res;

		for (;;)
		{
			wait_for_result(seg_conns[i].conn);
			res = PQgetResult(seg_conns[i].conn);
			if (res == NULL)
				break;
			if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK)
				ok = false;
			PQclear(res);
		}
	}
	if (!ok)
		qvhost_dispatch_reset();
	return ok;
}

int
qvhost_dispatch_segment_content(int i)
{
	/* An index past the last connection, or an empty cache, gives -1. */
	return (seg_conns != NULL && i < n_seg_conns) ? seg_conns[i].content : -1;
}

/* Releases what qvhost_dispatch_texts handed out, with free because the array came from calloc.
   The structure is left empty, so a second call does nothing. */
void
QvClearPgResults(QvPgResults *cdb_pgresults)
{
	if (cdb_pgresults == NULL)
		return;
	for (int i = 0; i < cdb_pgresults->numResults; i++)
		if (cdb_pgresults->pg_results[i] != NULL)
			PQclear((PGresult *) cdb_pgresults->pg_results[i]);
	if (cdb_pgresults->pg_results != NULL)
		free(cdb_pgresults->pg_results);
	cdb_pgresults->pg_results = NULL;
	cdb_pgresults->numResults = 0;
}

PG_FUNCTION_INFO_V1(qvhost_dist_random);

/*
 * qvhost.dist_random(rel regclass): the rows of `rel` on every primary
 * segment, as the columns the call declares (RETURNS TABLE or a column
 * definition list). A column named qv_segment_id receives the segment index;
 * every other column is read from the segment's column of the same name.
 * Expressions of the calling query are evaluated on the coordinator.
 */
Datum
qvhost_dist_random(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	Oid			relid = PG_GETARG_OID(0);
	TupleDesc	tupdesc;
	StringInfoData sql;
	AclResult	aclresult;
	int			seg_col = -1;
	bool		first = true;
	char	   *relname;
	char	   *nspname;

	/* Creates the tuplestore and sets setDesc and setResult, which the code below and
	   qvhost_gather_rows use. */
	InitMaterializedSRF(fcinfo, 0);
	tupdesc = rsinfo->setDesc;

	relname = get_rel_name(relid);
	if (relname == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("relation with OID %u does not exist", relid)));
	nspname = get_namespace_name(get_rel_namespace(relid));
	aclresult = pg_class_aclcheck(relid, GetUserId(), ACL_SELECT);
	if (aclresult != ACLCHECK_OK)
		aclcheck_error(aclresult, get_relkind_objtype(get_rel_relkind(relid)), relname);

	initStringInfo(&sql);
	appendStringInfoString(&sql, "SELECT ");
	for (int c = 0; c < tupdesc->natts; c++)
	{
		Form_pg_attribute att = TupleDescAttr(tupdesc, c);

		if (att->attisdropped)
			continue;
		if (strcmp(NameStr(att->attname), "qv_segment_id") == 0)
		{
			seg_col = c;
			continue;
		}
		/* Values travel as text, to be parsed by the declared types. For columns (qv_segment_id,
		   a, \"B\") of public.t the text is: SELECT a::text, \"B\"::text FROM public.t. */
		appendStringInfo(&sql, "%s%s::text", first ? "" : ", ", quote_identifier(NameStr(att->attname)));
		first = false;
	}
	if (first)
		appendStringInfoString(&sql, "NULL");
	appendStringInfo(&sql, " FROM %s", quote_qualified_identifier(nspname, relname));

	qvhost_gather_rows(sql.data, rsinfo, seg_col);
	return (Datum) 0;
}

/* Dispatches the query and appends each segment's rows to the tuplestore that the caller has
   already set up in rsinfo. Result columns are matched by position, not by name; a seg_col of -1
   means that no column receives the segment index. */
void
qvhost_gather_rows(const char *sql, ReturnSetInfo *rsinfo, int seg_col)
{
	TupleDesc	tupdesc = rsinfo->setDesc;
	AttInMetadata *attinmeta = TupleDescGetAttInMetadata(tupdesc);
	QvPgResults results = {NULL, 0};
	List	   *segs = qvhost_segment_addresses();
	int			fields = 0;

	for (int c = 0; c < tupdesc->natts; c++)
		if (!TupleDescAttr(tupdesc, c)->attisdropped && c != seg_col)
			fields++;
	CdbDispatchCommand(sql, DF_CANCEL_ON_ERROR, &results);

	PG_TRY();
	{
		char	  **values = palloc(sizeof(char *) * (tupdesc->natts + 1));
		char		segbuf[16];

		for (int s = 0; s < results.numResults; s++)
		{
			PGresult   *res = (PGresult *) results.pg_results[s];
			/* Pairs result s with address s, which holds because connections are opened in the
			   order of the address list. */
			QvSegmentAddress *seg = list_nth(segs, s);

			if (PQnfields(res) != fields)
				ereport(ERROR,
						(errcode(ERRCODE_DATATYPE_MISMATCH),
						 errmsg("segment %d returned %d columns, expected %d", seg->content,
								PQnfields(res), fields)));
			snprintf(segbuf, sizeof(segbuf), "%d", seg->content);
			for (int r = 0; r < PQntuples(res); r++)
			{
				/* Counts result columns apart from c. With columns (a, qv_segment_id, b) and
				   seg_col 1, a reads field 0 and b reads field 1. */
				int			field = 0;
				HeapTuple	tuple;

				for (int c = 0; c < tupdesc->natts; c++)
				{
					if (TupleDescAttr(tupdesc, c)->attisdropped)
						values[c] = NULL;
					else if (c == seg_col)
						values[c] = segbuf;
					else
					{
						values[c] = PQgetisnull(res, r, field) ? NULL : PQgetvalue(res, r, field);
						field++;
					}
				}
				tuple = BuildTupleFromCStrings(attinmeta, values);
				tuplestore_puttuple(rsinfo->setResult, tuple);
				/* The tuplestore keeps its own copy, so the tuple can go at once and memory does
				   not grow with the row count. */
				heap_freetuple(tuple);
			}
		}
	}
	PG_FINALLY();
	{
		/* libpq results are not in a memory context, so they must also be released when a value
		   fails to convert. */
		QvClearPgResults(&results);
	}
	PG_END_TRY();
}

PG_FUNCTION_INFO_V1(qvhost_dispatch);

/*
 * qvhost.dispatch(sql text): runs the text on every primary segment and
 * returns (qv_segment_id, status, rows): the command status and the number
 * of rows each segment returned or affected. Superusers only.
 */
Datum
qvhost_dispatch(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *command = text_to_cstring(PG_GETARG_TEXT_PP(0));
	QvPgResults results = {NULL, 0};
	List	   *segs;

	if (!superuser())
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("must be superuser to dispatch commands")));
	InitMaterializedSRF(fcinfo, 0);
	segs = qvhost_segment_addresses();
	CdbDispatchCommand(command, DF_CANCEL_ON_ERROR, &results);
	PG_TRY();
	{
		for (int s = 0; s < results.numResults; s++)
		{
			PGresult   *res = (PGresult *) results.pg_results[s];
			QvSegmentAddress *seg = list_nth(segs, s);
			Datum		values[3];
			bool		nulls[3] = {false, false, false};
			const char *tuples = PQcmdTuples(res);

			/* For a text of several statements, the status and count are those of the last one. */
			values[0] = Int32GetDatum(seg->content);
			values[1] = CStringGetTextDatum(PQcmdStatus(res));
			if (PQresultStatus(res) == PGRES_TUPLES_OK)
				values[2] = Int64GetDatum(PQntuples(res));
			else if (tuples != NULL && tuples[0] != '\0')
				values[2] = Int64GetDatum(strtoll(tuples, NULL, 10));
			else
				nulls[2] = true;
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		}
	}
	PG_FINALLY();
	{
		QvClearPgResults(&results);
	}
	PG_END_TRY();
	return (Datum) 0;
}
