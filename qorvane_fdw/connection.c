/*
 * connection.c: the per-process connection cache of qorvane_fdw and the
 * remote transactions tied to the local ones.
 */
#include "postgres.h"

#include "access/xact.h"
#include "catalog/pg_user_mapping.h"
#include "commands/defrem.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "storage/latch.h"
#include "common/hashfn.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"

#include "qorvane_fdw.h"

/* Limit in milliseconds for one step of the cleanup after an abort. The wait for a cancelled query
   and the wait for a cleanup command each get their own 30 seconds; a step that runs longer counts
   as failed, and the connection is given up instead of blocking the abort. */
#define CLEANUP_TIMEOUT_MS 30000

/*
 * A retrieve connection is keyed on a hash of its whole host text; the
 * entry keeps the text itself, so two hosts with one hash never share a
 * connection.
 */
typedef struct FdwConnKey
{
	Oid			mapping_id;
	Oid			server_id;
	/* Zero when the overrides name no host, as for ordinary connections; the port follows the same
	   rule. */
	uint32		endpoint_host_hash;
	int32		endpoint_port;
} FdwConnKey;

/* The entry outlives its connection. Closing sets connection to NULL and leaves the entry in the
   table; its other state is not read again until GetCustomConnection opens a new connection and
   resets it. */
typedef struct FdwConnEntry
{
	FdwConnKey	key;
	PGconn	   *connection;
	/* 0 means no open remote transaction, 1 a plain one, and n above 1 one with savepoints s2 to
	   sn on top. It is compared with the local nesting level; retrieve connections stay at 0. */
	int			txn_depth;
	bool		prepared_stmts;
	/* Together with prepared_stmts this means an error may have left prepared statements behind on
	   the remote side, so the end of the transaction sends DEALLOCATE ALL. */
	bool		had_error;
	/* True from just before a transaction command is sent until it has succeeded. If an error
	   escapes in between it stays true: the remote state is then unknown, and the connection may
	   only be closed. */
	bool		state_changing;
	/* The server or mapping changed while a remote transaction was open; the connection is
	   replaced once that transaction is over. */
	bool		stale;
	/* Syscache hashes of the server and mapping OIDs. An invalidation carries only such a hash, so
	   pgfdw_inval_callback can match entries without a catalog lookup. */
	uint32		server_hash;
	uint32		mapping_hash;
	int32		retrieve_session_id;
	char	   *endpoint_host;	/* retrieve connections: the host text */
	int			remote_is_cluster;	/* -1 not asked yet, else 0/1 */
} FdwConnEntry;

static HTAB *ConnectionHash = NULL;
/* Lets the transaction callbacks return at once when the current transaction has asked for no
   connection. */
static bool xact_got_connection = false;
static unsigned int cursor_number = 0;
static unsigned int prep_stmt_number = 0;

static PGconn *connect_pg_server(ForeignServer *server, UserMapping *user, bool retrieve);
static void configure_remote_session(PGconn *conn);
static void do_sql_command(PGconn *conn, const char *sql);
static void begin_remote_xact(FdwConnEntry *entry);
static void pgfdw_xact_callback(XactEvent event, void *arg);
static void pgfdw_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
								   SubTransactionId parentSubid, void *arg);
static void pgfdw_inval_callback(Datum arg, int cacheid, uint32 hashvalue);
static void pgfdw_reject_incomplete_xact_state_change(FdwConnEntry *entry);
static bool pgfdw_cancel_query(PGconn *conn);
static bool pgfdw_exec_cleanup_query(PGconn *conn, const char *query, bool ignore_errors);
static bool pgfdw_get_cleanup_result(PGconn *conn, TimestampTz endtime, PGresult **result);

static void
disconnect_entry(FdwConnEntry *entry)
{
	if (entry->connection)
	{
		PQfinish(entry->connection);
		entry->connection = NULL;
	}
}

PGconn *
QvGetConnection(ForeignServer *server, UserMapping *user, bool will_prep_stmt)
{
	return GetCustomConnection(server, user, will_prep_stmt, false, NIL, -1);
}

/* `options` with each of `overrides` replacing the option of its name, or appended. */
static List *
apply_overrides(List *options, List *overrides)
{
	/* list_copy makes new cells, so replacing one leaves the caller's list unchanged, while the
	   DefElems stay shared. Options (host a, dbname d) with overrides (host b, port 7) give (host
	   b, dbname d, port 7). */
	List	   *result = list_copy(options);
	ListCell   *lc;

	foreach(lc, overrides)
	{
		DefElem    *o = lfirst_node(DefElem, lc);
		ListCell   *lc2;
		bool		replaced = false;

		foreach(lc2, result)
		{
			DefElem    *d = lfirst_node(DefElem, lc2);

			if (strcmp(d->defname, o->defname) == 0)
			{
				lfirst(lc2) = o;
				replaced = true;
				break;
			}
		}
		if (!replaced)
			result = lappend(result, o);
	}
	return result;
}

/*
 * A connection of the cache. A retrieve connection reads one endpoint of a
 * remote parallel retrieve cursor: `overrides` (host, port, options) replace
 * the server's options, it gets no session settings and no remote
 * transaction, and it is reopened when asked for another remote session.
 */
PGconn *
GetCustomConnection(ForeignServer *server, UserMapping *user, bool will_prep_stmt,
					bool retrieve, List *overrides, int32 session_id)
{
	FdwConnKey	key;
	FdwConnEntry *entry;
	bool		found;
	const char *endpoint_host = NULL;
	ListCell   *lc;

	if (!retrieve)
	{
		overrides = NIL;
		session_id = -1;
	}

	/* The callbacks are registered once per process, together with the table, so they can rely on
	   ConnectionHash being set when they scan it. */
	if (ConnectionHash == NULL)
	{
		HASHCTL		ctl;

		ctl.keysize = sizeof(FdwConnKey);
		ctl.entrysize = sizeof(FdwConnEntry);
		ConnectionHash = hash_create("qorvane_fdw connections", 8, &ctl,
									 HASH_ELEM | HASH_BLOBS);
		RegisterXactCallback(pgfdw_xact_callback, NULL);
		RegisterSubXactCallback(pgfdw_subxact_callback, NULL);
		CacheRegisterSyscacheCallback(FOREIGNSERVEROID, pgfdw_inval_callback, (Datum) 0);
		CacheRegisterSyscacheCallback(USERMAPPINGOID, pgfdw_inval_callback, (Datum) 0);
	}

	/* Set before anything below can fail, so that the abort callback still visits the entries if
	   connecting or START TRANSACTION raises an error. */
	xact_got_connection = true;

	/* The key is hashed as raw bytes (HASH_BLOBS), so the fields not filled in below must be a
	   definite zero. */
	memset(&key, 0, sizeof(key));
	key.mapping_id = user->umid;
	key.server_id = user->serverid;
	foreach(lc, overrides)
	{
		DefElem    *d = lfirst_node(DefElem, lc);

		if (strcmp(d->defname, "host") == 0)
		{
			endpoint_host = defGetString(d);
			key.endpoint_host_hash = hash_bytes((const unsigned char *) endpoint_host,
												strlen(endpoint_host));
		}
		else if (strcmp(d->defname, "port") == 0)
			key.endpoint_port = pg_strtoint32(defGetString(d));
	}

	entry = hash_search(ConnectionHash, &key, HASH_ENTER, &found);
	/* A new entry has only its key filled in. Setting these two is enough, because the other
	   fields are read only while connection is not NULL. */
	if (!found)
	{
		entry->connection = NULL;
		entry->endpoint_host = NULL;
	}

	pgfdw_reject_incomplete_xact_state_change(entry);

	/* A stale connection inside a remote transaction stays in use, since closing it would lose the
	   work done there. */
	if (entry->connection != NULL && entry->stale && entry->txn_depth == 0)
	{
		elog(DEBUG3, "closing connection %p for option changes to take effect",
			 entry->connection);
		disconnect_entry(entry);
	}
	/* An equal key does not prove the same endpoint: the session may be a new one, or two host
	   texts may have the same hash. */
	if (entry->connection != NULL && retrieve &&
		(entry->retrieve_session_id != session_id ||
		 strcmp(entry->endpoint_host ? entry->endpoint_host : "",
				endpoint_host ? endpoint_host : "") != 0))
	{
		elog(DEBUG3, "closing connection %p for option changes to take effect",
			 entry->connection);
		disconnect_entry(entry);
	}

	if (entry->connection == NULL)
	{
		/* GetForeignServer builds a new struct, so the overrides stored in it do not reach the
		   caller's server. */
		ForeignServer *srv = GetForeignServer(user->serverid);

		srv->options = apply_overrides(srv->options, overrides);

		/* The state is reset before connecting. If connect_pg_server raises an error, connection
		   is still NULL and the next request simply tries again. */
		entry->txn_depth = 0;
		entry->prepared_stmts = false;
		entry->had_error = false;
		entry->state_changing = false;
		entry->stale = false;
		entry->remote_is_cluster = -1;
		entry->server_hash = GetSysCacheHashValue1(FOREIGNSERVEROID,
												   ObjectIdGetDatum(srv->serverid));
		entry->mapping_hash = GetSysCacheHashValue1(USERMAPPINGOID,
													ObjectIdGetDatum(user->umid));
		entry->connection = connect_pg_server(srv, user, retrieve);
		elog(DEBUG3, "new qorvane_fdw connection %p for server \"%s\" (user mapping oid %u, userid %u)",
			 entry->connection, srv->servername, user->umid, user->userid);
		entry->retrieve_session_id = session_id;
		if (entry->endpoint_host)
			pfree(entry->endpoint_host);
		/* The entry lives as long as the process, so the host text must not stay in the memory of
		   the current query. */
		entry->endpoint_host = endpoint_host ? MemoryContextStrdup(CacheMemoryContext, endpoint_host)
			: NULL;
	}

	if (!retrieve)
		begin_remote_xact(entry);
	/* Or-ed in, so that a later caller without prepared statements does not clear the mark before
	   the transaction end has dealt with them. */
	entry->prepared_stmts |= will_prep_stmt;
	return entry->connection;
}

/* First of two checks for non-superusers: before connecting, the options must hold a non-empty
   password. connect_pg_server later asks libpq whether the password was really used. Otherwise the
   login could rest on the identity of the server process instead of the user's. */
static void
check_conn_params(const char **keywords, const char **values, UserMapping *user)
{
	int			i;

	if (superuser_arg(user->userid))
		return;
	for (i = 0; keywords[i] != NULL; i++)
		if (strcmp(keywords[i], "password") == 0 && values[i][0] != '\0')
			return;
	ereport(ERROR,
			(errcode(ERRCODE_S_R_E_PROHIBITED_SQL_STATEMENT_ATTEMPTED),
			 errmsg("password is required"),
			 errdetail("Non-superusers must provide a password in the user mapping.")));
}

static PGconn *
connect_pg_server(ForeignServer *server, UserMapping *user, bool retrieve)
{
	/* volatile because it is assigned inside PG_TRY and read in PG_CATCH after a long jump. */
	PGconn	   *volatile conn = NULL;

	PG_TRY();
	{
		const char **keywords;
		const char **values;
		int			n;

		/* The three extra slots hold fallback_application_name, client_encoding and the closing
		   NULL pair. */
		n = list_length(server->options) + list_length(user->options) + 3;
		keywords = (const char **) palloc(n * sizeof(char *));
		values = (const char **) palloc(n * sizeof(char *));

		n = ExtractConnectionOptions(server->options, keywords, values);
		n += ExtractConnectionOptions(user->options, keywords + n, values + n);
		keywords[n] = "fallback_application_name";
		values[n] = "qorvane_fdw";
		n++;
		keywords[n] = "client_encoding";
		values[n] = GetDatabaseEncodingName();
		n++;
		keywords[n] = values[n] = NULL;

		check_conn_params(keywords, values, user);

		conn = PQconnectdbParams(keywords, values, false);
		if (!conn || PQstatus(conn) != CONNECTION_OK)
		{
			/* pchomp copies the text, which matters because PG_CATCH frees the connection that
			   owns the original. */
			char	   *msg = pchomp(conn ? PQerrorMessage(conn) : "out of memory");

			ereport(ERROR,
					(errcode(ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
					 errmsg("could not connect to server \"%s\"", server->servername),
					 errdetail_internal("%s", msg)));
		}

		if (!superuser_arg(user->userid) && !PQconnectionUsedPassword(conn))
			ereport(ERROR,
					(errcode(ERRCODE_S_R_E_PROHIBITED_SQL_STATEMENT_ATTEMPTED),
					 errmsg("password is required"),
					 errdetail("Non-superuser cannot connect if the server does not request a password."),
					 errhint("Target server's authentication method must be changed.")));

		if (!retrieve)
			configure_remote_session(conn);
		pfree(keywords);
		pfree(values);
	}
	PG_CATCH();
	{
		if (conn)
			PQfinish(conn);
		PG_RE_THROW();
	}
	PG_END_TRY();

	return conn;
}

/* Fixes the text form of remote values, so that dates, intervals and floats read back the same
   here. As search_path is pg_catalog alone, names from other schemas must be sent qualified. */
static void
configure_remote_session(PGconn *conn)
{
	int			remoteversion = PQserverVersion(conn);

	do_sql_command(conn, "SET search_path = pg_catalog");
	do_sql_command(conn, "SET timezone = 'UTC'");
	do_sql_command(conn, "SET datestyle = ISO");
	/* Version numbers read 80400 for 8.4, the first release with intervalstyle; before 9.0
	   extra_float_digits went no higher than 2. */
	if (remoteversion > 80399)
		do_sql_command(conn, "SET intervalstyle = postgres");
	if (remoteversion >= 90000)
		do_sql_command(conn, "SET extra_float_digits = 3");
	else
		do_sql_command(conn, "SET extra_float_digits = 2");
}

static void
do_sql_command(PGconn *conn, const char *sql)
{
	PGresult   *res;

	if (!PQsendQuery(conn, sql))
		pgfdw_report_error(ERROR, NULL, conn, false, sql);
	res = pgfdw_get_result(conn, sql);
	if (PQresultStatus(res) != PGRES_COMMAND_OK)
		pgfdw_report_error(ERROR, res, conn, true, sql);
	PQclear(res);
}

/* Sends a transaction-state command, marking the entry while it runs. */
static void
do_state_command(FdwConnEntry *entry, const char *sql)
{
	/* There is deliberately no PG_TRY here: when the command fails, the flag must stay set so that
	   the connection is not reused. */
	entry->state_changing = true;
	do_sql_command(entry->connection, sql);
	entry->state_changing = false;
}

/* Brings the remote nesting up to the local level. With a new connection at local level 3 it sends
   START TRANSACTION, SAVEPOINT s2 and SAVEPOINT s3, and txn_depth ends at 3. Depth is raised after
   each success, so it counts only what the remote side has confirmed. */
static void
begin_remote_xact(FdwConnEntry *entry)
{
	int			curlevel = GetCurrentTransactionNestLevel();

	/* At least REPEATABLE READ, so that the several remote queries of one local transaction see
	   one snapshot. */
	if (entry->txn_depth <= 0)
	{
		elog(DEBUG3, "starting remote transaction on connection %p", entry->connection);
		if (IsolationIsSerializable())
			do_state_command(entry, "START TRANSACTION ISOLATION LEVEL SERIALIZABLE");
		else
			do_state_command(entry, "START TRANSACTION ISOLATION LEVEL REPEATABLE READ");
		entry->txn_depth = 1;
	}

	while (entry->txn_depth < curlevel)
	{
		char		sql[64];

		snprintf(sql, sizeof(sql), "SAVEPOINT s%d", entry->txn_depth + 1);
		do_state_command(entry, sql);
		entry->txn_depth++;
	}
}

/* Does nothing: the connection stays in the cache for later use. */
void
ReleaseConnection(PGconn *conn)
{
}

/* One counter serves all connections, so conn does not matter. It restarts when a transaction that
   used a connection ends. */
unsigned int
GetCursorNumber(PGconn *conn)
{
	return ++cursor_number;
}

/* Not reset at transaction end, unlike the cursor numbers, because a prepared statement outlives
   the transaction that made it. */
unsigned int
GetPrepStmtNumber(PGconn *conn)
{
	return ++prep_stmt_number;
}

/* Whether the remote server's version text names a cluster of our kind. */
bool
qvfdw_version_names_cluster(PGconn *conn)
{
	PGresult   *res = pgfdw_exec_query(conn, "SELECT version()");
	bool		answer;

	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1)
		pgfdw_report_error(ERROR, res, conn, true, "SELECT version()");
	answer = strstr(PQgetvalue(res, 0, 0), "Qorvane Database") != NULL;
	PQclear(res);
	return answer;
}

/* The same, asked once per connection. */
bool
qvfdw_remote_is_cluster(PGconn *conn)
{
	HASH_SEQ_STATUS scan;
	FdwConnEntry *entry;
	FdwConnEntry *owner = NULL;
	bool		answer;

	/* The loop runs to the end of the table, which closes the scan by itself; leaving it early
	   would need hash_seq_term. */
	if (ConnectionHash)
	{
		hash_seq_init(&scan, ConnectionHash);
		while ((entry = (FdwConnEntry *) hash_seq_search(&scan)))
			if (entry->connection == conn)
				owner = entry;
	}
	if (owner && owner->remote_is_cluster >= 0)
		return owner->remote_is_cluster == 1;

	/* A connection that is not in the cache has nowhere to keep the answer and is asked on every
	   call. */
	answer = qvfdw_version_names_cluster(conn);
	if (owner)
		owner->remote_is_cluster = answer ? 1 : 0;
	return answer;
}

PGresult *
pgfdw_exec_query(PGconn *conn, const char *query)
{
	if (!PQsendQuery(conn, query))
		pgfdw_report_error(ERROR, NULL, conn, false, query);
	return pgfdw_get_result(conn, query);
}

/*
 * Collects the results of the query in progress and hands back the last.
 * Without a deadline (endtime 0) a receive failure is an error; with one, a
 * receive failure or the deadline sets *timed_out and gives no result.
 */
static PGresult *
collect_result(PGconn *conn, const char *query, TimestampTz endtime, bool *timed_out)
{
	PGresult   *volatile last_res = NULL;

	PG_TRY();
	{
		/* Reads until PQgetResult returns NULL, since libpq accepts no new command before that.
		   Earlier results are freed along the way. */
		for (;;)
		{
			PGresult   *res;

			while (PQisBusy(conn))
			{
				int			wc;
				/* Waiting on the latch as well as the socket lets a local cancel or termination
				   interrupt a slow remote query. */
				int			events = WL_LATCH_SET | WL_SOCKET_READABLE | WL_EXIT_ON_PM_DEATH;
				long		timeout = -1L;

				if (endtime != 0)
				{
					TimestampTz now = GetCurrentTimestamp();

					if (now >= endtime)
					{
						*timed_out = true;
						goto done;
					}
					timeout = TimestampDifferenceMilliseconds(now, endtime);
					events |= WL_TIMEOUT;
				}
				wc = WaitLatchOrSocket(MyLatch, events, PQsocket(conn), timeout, PG_WAIT_EXTENSION);
				ResetLatch(MyLatch);
				CHECK_FOR_INTERRUPTS();
				if ((wc & WL_SOCKET_READABLE) && !PQconsumeInput(conn))
				{
					if (endtime == 0)
						pgfdw_report_error(ERROR, NULL, conn, false, query);
					*timed_out = true;
					goto done;
				}
			}
			res = PQgetResult(conn);
			if (res == NULL)
				break;
			PQclear(last_res);
			last_res = res;
		}
done:	;
	}
	PG_CATCH();
	{
		PQclear(last_res);
		PG_RE_THROW();
	}
	PG_END_TRY();

	if (*timed_out)
	{
		PQclear(last_res);
		return NULL;
	}
	return last_res;
}

PGresult *
pgfdw_get_result(PGconn *conn, const char *query)
{
	bool		timed_out = false;

	return collect_result(conn, query, 0, &timed_out);
}

/* res may be NULL when sending or receiving failed; the SQLSTATE is then
   ERRCODE_CONNECTION_FAILURE and the text comes from the connection. With clear set, res is freed
   here. */
void
pgfdw_report_error(int elevel, PGresult *res, PGconn *conn, bool clear, const char *sql)
{
	PG_TRY();
	{
		char	   *diag_sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
		char	   *message_primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
		char	   *message_detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
		char	   *message_hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT);
		char	   *message_context = PQresultErrorField(res, PG_DIAG_CONTEXT);
		int			sqlstate;

		if (diag_sqlstate)
			sqlstate = MAKE_SQLSTATE(diag_sqlstate[0], diag_sqlstate[1], diag_sqlstate[2],
									 diag_sqlstate[3], diag_sqlstate[4]);
		else
			sqlstate = ERRCODE_CONNECTION_FAILURE;

		if (message_primary == NULL)
			message_primary = pchomp(PQerrorMessage(conn));

		ereport(elevel,
				(errcode(sqlstate),
				 (message_primary != NULL && message_primary[0] != '\0') ?
				 errmsg_internal("%s", message_primary) :
				 errmsg("could not obtain message string for remote error"),
				 message_detail ? errdetail_internal("%s", message_detail) : 0,
				 message_hint ? errhint("%s", message_hint) : 0,
				 message_context ? errcontext("%s", message_context) : 0,
				 sql ? errcontext("remote SQL command: %s", sql) : 0));
	}
	/* libpq allocates res outside the memory contexts, so it has to be freed even when ereport
	   jumps out of the block. */
	PG_FINALLY();
	{
		if (clear)
			PQclear(res);
	}
	PG_END_TRY();
}

/* Ends the remote transactions along with the local one. The remote COMMIT goes out at pre-commit,
   while a remote failure can still abort the local transaction. Afterwards xact_got_connection is
   false, so the later commit event normally returns at once. */
static void
pgfdw_xact_callback(XactEvent event, void *arg)
{
	HASH_SEQ_STATUS scan;
	FdwConnEntry *entry;

	if (!xact_got_connection)
		return;

	/*
	 * A prepared transaction cannot carry the remote work: refuse it before
	 * anything is lost.
	 */
	if (event == XACT_EVENT_PRE_PREPARE)
	{
		hash_seq_init(&scan, ConnectionHash);
		while ((entry = (FdwConnEntry *) hash_seq_search(&scan)))
		{
			if (entry->connection != NULL && entry->txn_depth > 0)
			{
				hash_seq_term(&scan);
				ereport(ERROR,
						(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						 errmsg("cannot prepare a transaction that has operated on qorvane_fdw foreign tables")));
			}
		}
		/* xact_got_connection stays true here, so that the following PREPARE or abort event still
		   tidies the entries. */
		return;
	}

	hash_seq_init(&scan, ConnectionHash);
	while ((entry = (FdwConnEntry *) hash_seq_search(&scan)))
	{
		if (entry->connection == NULL)
			continue;

		if (entry->txn_depth > 0)
		{
			bool		abort_cleanup_failure = false;

			elog(DEBUG3, "closing remote transaction on connection %p", entry->connection);

			switch (event)
			{
				case XACT_EVENT_PARALLEL_PRE_COMMIT:
				case XACT_EVENT_PRE_COMMIT:
					pgfdw_reject_incomplete_xact_state_change(entry);
					do_state_command(entry, "COMMIT TRANSACTION");
					/* Statements prepared in a subtransaction that failed may never have been
					   deallocated one by one. The result is ignored, as the remote commit is
					   already done. */
					if (entry->prepared_stmts && entry->had_error)
					{
						PGresult   *res = PQexec(entry->connection, "DEALLOCATE ALL");

						PQclear(res);
					}
					entry->prepared_stmts = false;
					entry->had_error = false;
					break;
				case XACT_EVENT_PRE_PREPARE:
					break;
				case XACT_EVENT_PARALLEL_COMMIT:
				case XACT_EVENT_COMMIT:
				case XACT_EVENT_PREPARE:
					elog(ERROR, "missed cleaning up connection during pre-commit");
					break;
				case XACT_EVENT_PARALLEL_ABORT:
				case XACT_EVENT_ABORT:
					/* During repeated errors no further command is sent; the mark alone makes the
					   code below drop the connection. */
					if (in_error_recursion_trouble())
						entry->state_changing = true;
					if (entry->state_changing)
						break;
					entry->state_changing = true;
					entry->had_error = true;
					/* The order matters: a running query must be cancelled before ABORT can be
					   sent, and DEALLOCATE ALL would be refused inside a failed transaction. The
					   first step that fails ends the chain. */
					if (PQtransactionStatus(entry->connection) == PQTRANS_ACTIVE &&
						!pgfdw_cancel_query(entry->connection))
						abort_cleanup_failure = true;
					else if (!pgfdw_exec_cleanup_query(entry->connection, "ABORT TRANSACTION", false))
						abort_cleanup_failure = true;
					else if (entry->prepared_stmts && entry->had_error &&
							 !pgfdw_exec_cleanup_query(entry->connection, "DEALLOCATE ALL", true))
						abort_cleanup_failure = true;
					else
					{
						entry->prepared_stmts = false;
						entry->had_error = false;
					}
					entry->state_changing = abort_cleanup_failure;
					break;
			}
		}

		entry->txn_depth = 0;

		/* Kept for the next transaction only if it is connected, idle and in a known state, with
		   current options. */
		if (PQstatus(entry->connection) != CONNECTION_OK ||
			PQtransactionStatus(entry->connection) != PQTRANS_IDLE ||
			entry->state_changing || entry->stale)
		{
			elog(DEBUG3, "discarding connection %p", entry->connection);
			disconnect_entry(entry);
		}
	}

	xact_got_connection = false;
	cursor_number = 0;
}

static void
pgfdw_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
					   SubTransactionId parentSubid, void *arg)
{
	HASH_SEQ_STATUS scan;
	FdwConnEntry *entry;
	int			curlevel;

	if (!(event == SUBXACT_EVENT_PRE_COMMIT_SUB || event == SUBXACT_EVENT_ABORT_SUB))
		return;
	if (!xact_got_connection)
		return;

	curlevel = GetCurrentTransactionNestLevel();
	hash_seq_init(&scan, ConnectionHash);
	while ((entry = (FdwConnEntry *) hash_seq_search(&scan)))
	{
		char		sql[100];

		/* A connection not used at this nesting level has no savepoint for it. At level 3, a depth
		   of 2 is skipped and a depth of 3 is handled. */
		if (entry->connection == NULL || entry->txn_depth < curlevel)
			continue;
		if (entry->txn_depth > curlevel)
			elog(ERROR, "missed cleaning up remote subtransaction at level %d", entry->txn_depth);

		if (event == SUBXACT_EVENT_PRE_COMMIT_SUB)
		{
			pgfdw_reject_incomplete_xact_state_change(entry);
			snprintf(sql, sizeof(sql), "RELEASE SAVEPOINT s%d", curlevel);
			do_state_command(entry, sql);
		}
		else if (in_error_recursion_trouble())
			entry->state_changing = true;
		else if (!entry->state_changing)
		{
			bool		abort_cleanup_failure = false;

			entry->state_changing = true;
			entry->had_error = true;
			if (PQtransactionStatus(entry->connection) == PQTRANS_ACTIVE &&
				!pgfdw_cancel_query(entry->connection))
				abort_cleanup_failure = true;
			else
			{
				/* ROLLBACK TO keeps the savepoint itself, so it is released as well; the next
				   subtransaction at this level creates the same name again. */
				snprintf(sql, sizeof(sql), "ROLLBACK TO SAVEPOINT s%d; RELEASE SAVEPOINT s%d",
						 curlevel, curlevel);
				if (!pgfdw_exec_cleanup_query(entry->connection, sql, false))
					abort_cleanup_failure = true;
			}
			/* After a failed cleanup the connection stays open but marked: the next request for it
			   raises an error, and the top-level end discards it. */
			entry->state_changing = abort_cleanup_failure;
		}
		entry->txn_depth--;
	}
}

static void
pgfdw_inval_callback(Datum arg, int cacheid, uint32 hashvalue)
{
	HASH_SEQ_STATUS scan;
	FdwConnEntry *entry;

	hash_seq_init(&scan, ConnectionHash);
	while ((entry = (FdwConnEntry *) hash_seq_search(&scan)))
	{
		if (entry->connection == NULL)
			continue;
		/* Hash value 0 stands for an invalidation of everything. Two objects with one hash cost no
		   more than a needless reconnect. */
		if (hashvalue == 0 ||
			(cacheid == FOREIGNSERVEROID && entry->server_hash == hashvalue) ||
			(cacheid == USERMAPPINGOID && entry->mapping_hash == hashvalue))
		{
			if (entry->txn_depth != 0)
				entry->stale = true;
			else
			{
				elog(DEBUG3, "discarding connection %p", entry->connection);
				disconnect_entry(entry);
			}
		}
	}
}

/* Refuses a connection whose last transaction command did not finish. It is closed before the
   error is raised, so a request in a later transaction can open a new one. */
static void
pgfdw_reject_incomplete_xact_state_change(FdwConnEntry *entry)
{
	HeapTuple	tup;
	Form_pg_user_mapping umform;
	ForeignServer *server;

	if (entry->connection == NULL || !entry->state_changing)
		return;

	disconnect_entry(entry);

	tup = SearchSysCache1(USERMAPPINGOID, ObjectIdGetDatum(entry->key.mapping_id));
	if (!HeapTupleIsValid(tup))
		elog(ERROR, "cache lookup failed for user mapping %u", entry->key.mapping_id);
	umform = (Form_pg_user_mapping) GETSTRUCT(tup);
	server = GetForeignServer(umform->umserver);
	ReleaseSysCache(tup);

	ereport(ERROR,
			(errcode(ERRCODE_CONNECTION_EXCEPTION),
			 errmsg("connection to server \"%s\" was lost", server->servername)));
}

static bool
pgfdw_cancel_query(PGconn *conn)
{
	PGcancel   *cancel;
	char		errbuf[256];
	PGresult   *result = NULL;
	TimestampTz endtime;

	endtime = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), CLEANUP_TIMEOUT_MS);

	if ((cancel = PQgetCancel(conn)))
	{
		if (!PQcancel(cancel, errbuf, sizeof(errbuf)))
		{
			ereport(WARNING,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("could not send cancel request: %s", errbuf)));
			PQfreeCancel(cancel);
			return false;
		}
		PQfreeCancel(cancel);
	}

	/* Only the end of the query matters here; whether it was cancelled or had already finished
	   makes no difference. */
	if (pgfdw_get_cleanup_result(conn, endtime, &result))
		return false;
	PQclear(result);
	return true;
}

/* True means the caller may go on. ignore_errors forgives an error reported by the remote server,
   but not a failed send or a timeout. */
static bool
pgfdw_exec_cleanup_query(PGconn *conn, const char *query, bool ignore_errors)
{
	PGresult   *result = NULL;
	TimestampTz endtime;

	endtime = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), CLEANUP_TIMEOUT_MS);

	if (!PQsendQuery(conn, query))
	{
		pgfdw_report_error(WARNING, NULL, conn, false, query);
		return false;
	}
	if (pgfdw_get_cleanup_result(conn, endtime, &result))
		return false;
	if (PQresultStatus(result) != PGRES_COMMAND_OK)
	{
		pgfdw_report_error(WARNING, result, conn, true, query);
		return ignore_errors;
	}
	PQclear(result);
	return true;
}

/* Returns true when it timed out (or the connection failed). */
static bool
pgfdw_get_cleanup_result(PGconn *conn, TimestampTz endtime, PGresult **result)
{
	bool		timed_out = false;

	*result = collect_result(conn, NULL, endtime, &timed_out);
	return timed_out;
}
