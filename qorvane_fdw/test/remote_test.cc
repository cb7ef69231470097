// qorvane_fdw against real servers: a local cluster with the wrapper, a
// plain server and a remote cluster, each behind its statement-logging proxy.
// The proxy's log shows exactly what the wrapper sent.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace {

using qvtestbed::ClusterInfo;
using qvtestbed::testing::PgSession;

std::vector<std::string> Log(const ClusterInfo& c) {
  auto lines = qvtestbed::ReadStatementLog(c.statement_log);
  EXPECT_TRUE(lines.ok()) << lines.status().message();
  return lines.ok() ? *lines : std::vector<std::string>{};
}

// The statements logged since `mark` entries, optionally only those that
// start with one of `prefixes`; DECLARE texts are cut after the cursor name.
std::vector<std::string> Since(const ClusterInfo& c, size_t mark, const std::vector<std::string>& prefixes = {}) {
  // The proxy logs before it forwards: wait until the log stops growing.
  std::vector<std::string> all = Log(c);
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = Log(c);
    if (again.size() == all.size()) break;
    all = again;
  }
  std::vector<std::string> out;
  for (size_t i = mark; i < all.size(); i++) {
    std::string s = all[i];
    if (s.rfind("DECLARE c", 0) == 0) s = s.substr(0, s.find(" CURSOR"));
    bool keep = prefixes.empty();
    for (const auto& p : prefixes) keep = keep || s.rfind(p, 0) == 0;
    if (keep) out.push_back(s);
  }
  return out;
}

void Ok(const PgSession& s, const std::string& sql) {
  auto out = s.Exec(sql);
  ASSERT_TRUE(out.ok) << sql << ": " << out.error;
}

const std::vector<std::string> kSessionSets = {
    "SET search_path = pg_catalog", "SET timezone = 'UTC'", "SET datestyle = ISO",
    "SET intervalstyle = postgres", "SET extra_float_digits = 3"};

class FdwRemote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    local_ = qvtestbed::testing::LoadClusterOrFail(FDW_LOCAL_DIR);
    plain_ = qvtestbed::testing::LoadClusterOrFail(FDW_PLAIN_DIR);
    remote_ = qvtestbed::testing::LoadClusterOrFail(FDW_REMOTE_DIR);
    // Each test runs in a process of its own: the first one sets up.
    PgSession l(local_.ConnString("postgres"));
    ASSERT_TRUE(l.connected()) << l.error();
    // (The all-segment tests share the local cluster: look for this suite's own server.)
    if (l.Value("SELECT count(*) FROM pg_foreign_server WHERE srvname = 'plain'") == "1") return;
    PgSession p(plain_.InstanceConnString(plain_.instances.at(0), "postgres", false));
    ASSERT_TRUE(p.connected()) << p.error();
    Ok(p, "CREATE TABLE t25 (a int, b text); INSERT INTO t25 SELECT i, 'r' || i FROM generate_series(1, 25) i;"
          "CREATE TABLE t20 (a int, b text); INSERT INTO t20 SELECT i, 'r' || i FROM generate_series(1, 20) i;"
          "CREATE TABLE uniq (id int PRIMARY KEY, v text); INSERT INTO uniq VALUES (1, 'a');"
          "CREATE TABLE m (id int, v text);"
          "CREATE VIEW slow AS SELECT a FROM t20, pg_sleep(60) WHERE a = 1;");
    PgSession r(remote_.InstanceConnString(remote_.instances.at(0), "postgres", false));
    ASSERT_TRUE(r.connected()) << r.error();
    Ok(r, "CREATE TABLE t20 (a int, b text); INSERT INTO t20 SELECT i, 'r' || i FROM generate_series(1, 20) i");
    Ok(l, "CREATE EXTENSION IF NOT EXISTS qorvane_fdw");
    for (auto [name, c] : {std::pair{"plain", &plain_}, std::pair{"remote", &remote_}}) {
      Ok(l, std::string("CREATE SERVER ") + name + " FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (host '" + c->host +
                "', port '" + std::to_string(c->port) + "', dbname 'postgres')");
      Ok(l, std::string("CREATE USER MAPPING FOR CURRENT_USER SERVER ") + name + " OPTIONS (user '" + c->user +
                "', password '" + c->password + "')");
    }
    Ok(l, "CREATE FOREIGN TABLE ft25 (a int, b text) SERVER plain OPTIONS (table_name 't25', fetch_size '10');"
          "CREATE FOREIGN TABLE ft20 (a int, b text) SERVER plain OPTIONS (table_name 't20', fetch_size '10');"
          "CREATE FOREIGN TABLE ft20big (a int, b text) SERVER plain OPTIONS (table_name 't20');"
          "CREATE FOREIGN TABLE ft_uniq (id int, v text) SERVER plain OPTIONS (table_name 'uniq');"
          "CREATE FOREIGN TABLE ft_m (id int, v text) SERVER plain OPTIONS (table_name 'm');"
          "CREATE FOREIGN TABLE ft_slow (a int) SERVER plain OPTIONS (table_name 'slow');"
          "CREATE FOREIGN TABLE ft_remote (a int, b text) SERVER remote OPTIONS (table_name 't20');"
          "CREATE TABLE loc (x int); INSERT INTO loc VALUES (1), (2), (3); ANALYZE loc");
  }

  static std::unique_ptr<PgSession> Session() {
    auto s = std::make_unique<PgSession>(local_.ConnString("postgres"));
    EXPECT_TRUE(s->connected()) << s->error();
    return s;
  }

  static ClusterInfo local_, plain_, remote_;
};
ClusterInfo FdwRemote::local_, FdwRemote::plain_, FdwRemote::remote_;

// A new connection gets the session settings, then one remote transaction
// per local one; fetch_size 10 fetches three times over 25 and over 20 rows
// (the last fetch of 20 rows comes back empty).
TEST_F(FdwRemote, SessionSettingsAndFetches) {
  auto s = Session();
  for (const char* table : {"ft25", "ft20"}) {
    size_t mark = Log(plain_).size();
    // OFFSET 0 keeps the count local: every row is fetched.
    EXPECT_EQ(s->Value(std::string("SELECT count(*) FROM (SELECT a FROM ") + table + " OFFSET 0) s"),
              table == std::string("ft25") ? "25" : "20");
    std::vector<std::string> want;
    if (table == std::string("ft25")) want = kSessionSets;
    for (const char* t : {"START TRANSACTION ISOLATION LEVEL REPEATABLE READ", "DECLARE c1", "FETCH 10 FROM c1",
                          "FETCH 10 FROM c1", "FETCH 10 FROM c1", "CLOSE c1", "COMMIT TRANSACTION"})
      want.push_back(t);
    EXPECT_EQ(Since(plain_, mark), want) << table;
  }
}

// ANALYZE asks for the size in 8192-byte blocks, then samples through a
// cursor: 20 rows in fetches of 10 take a third, empty fetch. IMPORT reads
// the remote catalog and the imported table scans like a hand-made one.
TEST_F(FdwRemote, AnalyzeAndImport) {
  auto s = Session();
  size_t mark = Log(plain_).size();
  Ok(*s, "ANALYZE ft20");
  EXPECT_EQ(Since(plain_, mark, {"SELECT", "DECLARE", "FETCH", "CLOSE"}),
            (std::vector<std::string>{
                "SELECT pg_catalog.pg_relation_size('public.t20'::pg_catalog.regclass) / 8192", "DECLARE c1",
                "FETCH 10 FROM c1", "FETCH 10 FROM c1", "FETCH 10 FROM c1", "CLOSE c1"}));
  EXPECT_EQ(s->Value("SELECT reltuples FROM pg_class WHERE relname = 'ft20'"), "20");

  Ok(*s, "DROP SCHEMA IF EXISTS imported CASCADE; CREATE SCHEMA imported");
  Ok(*s, "IMPORT FOREIGN SCHEMA public LIMIT TO (t25, nosuch) FROM SERVER plain INTO imported");
  EXPECT_EQ(s->Value("SELECT string_agg(relname, ',') FROM pg_class WHERE relnamespace = 'imported'::regnamespace"),
            "t25");
  EXPECT_EQ(s->Value("SELECT sum(a) FROM imported.t25"), "325");
}

// Savepoints carry the local nesting level; cursor numbers restart with
// every local transaction; serializable stays serializable.
TEST_F(FdwRemote, TransactionsSavepointsAndCursorNumbers) {
  auto s = Session();
  Ok(*s, "SELECT 1 FROM ft20big LIMIT 1");  // connect first
  size_t mark = Log(plain_).size();
  for (const char* sql : {"BEGIN", "SELECT count(*) FROM ft20big", "SAVEPOINT a", "SELECT count(*) FROM ft20big",
                          "RELEASE a", "SAVEPOINT b", "SELECT count(*) FROM ft20big", "ROLLBACK TO b", "COMMIT",
                          "SELECT count(*) FROM ft20big", "BEGIN ISOLATION LEVEL SERIALIZABLE",
                          "SELECT count(*) FROM ft20big", "COMMIT"})
    Ok(*s, sql);
  std::vector<std::string> want = {"START TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                   "DECLARE c1",
                                   "SAVEPOINT s2",
                                   "DECLARE c2",
                                   "RELEASE SAVEPOINT s2",
                                   "SAVEPOINT s2",
                                   "DECLARE c3",
                                   "ROLLBACK TO SAVEPOINT s2; RELEASE SAVEPOINT s2",
                                   "COMMIT TRANSACTION",
                                   "START TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                   "DECLARE c1",
                                   "COMMIT TRANSACTION",
                                   "START TRANSACTION ISOLATION LEVEL SERIALIZABLE",
                                   "DECLARE c1",
                                   "COMMIT TRANSACTION"};
  EXPECT_EQ(Since(plain_, mark, {"START", "SAVEPOINT", "RELEASE", "ROLLBACK", "COMMIT", "DECLARE"}), want);
}

// Rescans: one batch in memory is replayed; after two or more, and with
// changed parameters, the cursor is closed and declared again.
TEST_F(FdwRemote, Rescans) {
  auto s = Session();
  Ok(*s, "SET enable_hashjoin = off; SET enable_mergejoin = off; SET enable_material = off");
  Ok(*s, "SELECT 1 FROM ft20 LIMIT 1");
  const std::vector<std::string> cursor = {"DECLARE", "FETCH", "MOVE", "CLOSE"};
  struct Case {
    std::string sql, rows;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT count(f.a) FROM loc LEFT JOIN ft20big f ON f.a = loc.x", "3",
       {"DECLARE c1", "FETCH 100 FROM c1", "CLOSE c1"}},
      {"SELECT count(f.a) FROM loc LEFT JOIN ft20 f ON f.a = loc.x", "3",
       {"DECLARE c1", "FETCH 10 FROM c1", "FETCH 10 FROM c1", "FETCH 10 FROM c1", "CLOSE c1", "DECLARE c1",
        "FETCH 10 FROM c1", "FETCH 10 FROM c1", "FETCH 10 FROM c1", "CLOSE c1", "DECLARE c1", "FETCH 10 FROM c1",
        "FETCH 10 FROM c1", "FETCH 10 FROM c1", "CLOSE c1"}},
      {"SELECT sum((SELECT count(*) FROM ft20 WHERE a = loc.x)) FROM loc", "3",
       {"DECLARE c1", "FETCH 10 FROM c1", "CLOSE c1", "DECLARE c1", "FETCH 10 FROM c1", "CLOSE c1", "DECLARE c1",
        "FETCH 10 FROM c1", "CLOSE c1"}},
  };
  for (const auto& c : cases) {
    size_t mark = Log(plain_).size();
    EXPECT_EQ(s->Value(c.sql), c.rows) << c.sql;
    EXPECT_EQ(Since(plain_, mark, cursor), c.want) << c.sql << "\n" << s->Value("EXPLAIN " + c.sql);
  }
}

// A rescanned scan of a pushed-down join, grouping or DISTINCT aggregate,
// or of a remote view with DISTINCT, gives the rows it gave the first
// time: the remote cannot move a cursor backwards over such a plan
// ("cursor can only scan forward"). Each statement is checked against the
// same statement over local copies of the tables, with fetches of 7 rows
// (rescans after several fetches) and of the default 100 (one fetch,
// replayed from memory).
TEST_F(FdwRemote, RescansOfPushedDownPlans) {
  auto s = Session();
  const std::string data =
      "SET client_min_messages = warning; DROP VIEW IF EXISTS {td}; DROP TABLE IF EXISTS {tn}, {tt};"
      "CREATE TABLE {tn} (id int, k int, v text); CREATE TABLE {tt} (id int);"
      "INSERT INTO {tn} SELECT i, i % 12, 'v' || (i % 4) FROM generate_series(1, 60) i;"
      "INSERT INTO {tt} SELECT generate_series(1, 80);"
      "CREATE VIEW {td} AS SELECT DISTINCT k, v FROM {tn};";
  auto with = [](std::string sql, const std::string& suffix) {
    for (const std::string from : {"{tn}", "{tt}", "{td}"})
      for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at))
        sql.replace(at, from.size(), from.substr(1, 2) + suffix);
    return sql;
  };
  PgSession p(plain_.InstanceConnString(plain_.instances.at(0), "postgres", false));
  ASSERT_TRUE(p.connected()) << p.error();
  Ok(p, with(data, ""));
  Ok(*s, with(data, "_local"));
  Ok(*s,
     "DROP FOREIGN TABLE IF EXISTS tn, tt, td;"
     "CREATE FOREIGN TABLE tn (id int, k int, v text) SERVER plain OPTIONS (table_name 'tn');"
     "CREATE FOREIGN TABLE tt (id int) SERVER plain OPTIONS (table_name 'tt');"
     "CREATE FOREIGN TABLE td (k int, v text) SERVER plain OPTIONS (table_name 'td');"
     "ANALYZE tn; ANALYZE tt; ANALYZE td; ANALYZE tn_local; ANALYZE tt_local");
  // OFFSET 0 keeps the outer condition out of the subquery: the foreign
  // scan's parameters do not change, it is rescanned for every g. `sent`
  // is a part of the remote SQL that shows what the remote computes.
  struct Case {
    std::string sql, rows, sent;
  } cases[] = {
      {"SELECT g, (SELECT count(*) FROM (SELECT t1.id FROM {tn} t1 JOIN {tt} t2 ON t1.id = t2.id OFFSET 0) s "
       "WHERE s.id > g) FROM generate_series(1, 3) g",
       "1|59\n2|58\n3|57\n", "INNER JOIN"},
      {"SELECT g, (SELECT sum(c) FROM (SELECT k, count(*) AS c FROM {tn} GROUP BY k OFFSET 0) s "
       "WHERE s.k > g) FROM generate_series(1, 3) g",
       "1|50\n2|45\n3|40\n", "GROUP BY"},
      {"SELECT g, (SELECT string_agg(k || ':' || n, ',' ORDER BY k) FROM (SELECT k, count(DISTINCT v) AS n "
       "FROM {tn} GROUP BY k OFFSET 0) s WHERE s.k > g + 7) FROM generate_series(1, 3) g",
       "1|9:1,10:1,11:1\n2|10:1,11:1\n3|11:1\n", "count(DISTINCT v)"},
      {"SELECT g, (SELECT count(*) FROM (SELECT t1.v, count(*) FROM {tn} t1 LEFT JOIN {tt} t2 ON t1.id = t2.id "
       "GROUP BY t1.v, t2.id OFFSET 0) s WHERE s.v > 'v' || g) FROM generate_series(0, 2) g",
       "0|45\n1|30\n2|15\n", "LEFT JOIN"},
      {"SELECT g, (SELECT count(*) FROM (SELECT k FROM {td} OFFSET 0) s WHERE s.k > g) FROM generate_series(1, 3) g",
       "1|10\n2|9\n3|8\n", "FROM public.td"},
  };
  auto rows = [&s](const std::string& sql) {
    auto out = s->Exec(sql);
    std::string text = out.ok ? "" : "ERROR " + out.error;
    for (const auto& row : out.rows) {
      for (size_t i = 0; i < row.size(); i++) text += (i ? "|" : "") + row[i].value_or("NULL");
      text += "\n";
    }
    return text;
  };
  for (const char* fetch : {"7", "100"}) {
    for (const char* t : {"tn", "tt", "td"})
      Ok(*s, std::string("ALTER FOREIGN TABLE ") + t + " OPTIONS (ADD fetch_size '" + fetch + "')");
    for (const auto& c : cases) {
      const std::string remote = with(c.sql, ""), local = with(c.sql, "_local");
      EXPECT_EQ(rows(local), c.rows) << local;
      std::string plan = rows("EXPLAIN (VERBOSE, COSTS OFF) " + remote);
      EXPECT_NE(plan.find(c.sent), std::string::npos) << plan;
      EXPECT_EQ(rows(remote), c.rows) << "fetch_size " << fetch << ": " << remote << "\n" << plan;
    }
    for (const char* t : {"tn", "tt", "td"})
      Ok(*s, std::string("ALTER FOREIGN TABLE ") + t + " OPTIONS (DROP fetch_size)");
  }
}

// A remote error keeps its SQLSTATE and detail and names the remote SQL.
TEST_F(FdwRemote, RemoteErrorKeepsItsFields) {
  auto s = Session();
  PGresult* res = PQexec(s->get(), "INSERT INTO ft_uniq VALUES (1, 'again')");
  ASSERT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(res, PG_DIAG_SQLSTATE), "23505");
  EXPECT_STREQ(PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL), "Key (id)=(1) already exists.");
  EXPECT_NE(std::string(PQresultErrorField(res, PG_DIAG_CONTEXT))
                .find("remote SQL command: INSERT INTO public.uniq(id, v) VALUES ($1, $2)"),
            std::string::npos);
  PQclear(res);
  EXPECT_EQ(s->Value("SELECT count(*) FROM ft_uniq"), "1");
}

// A local cancel during a remote query cancels it remotely and aborts the
// remote transaction; the connection serves the next statement.
TEST_F(FdwRemote, CancelAbortsRemotely) {
  auto s = Session();
  Ok(*s, "SELECT 1 FROM ft20 LIMIT 1");
  size_t mark = Log(plain_).size();
  Ok(*s, "SET statement_timeout = '1s'");
  auto started = std::chrono::steady_clock::now();
  PGresult* res = PQexec(s->get(), "SELECT * FROM ft_slow");
  EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(res, PG_DIAG_SQLSTATE), "57014");
  PQclear(res);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  Ok(*s, "RESET statement_timeout");
  EXPECT_EQ(s->Value("SELECT count(*) FROM ft20"), "20");
  auto sent = Since(plain_, mark, {"ABORT", "START", "SET search_path"});
  std::vector<std::string> want = {"START TRANSACTION ISOLATION LEVEL REPEATABLE READ", "ABORT TRANSACTION",
                                   "START TRANSACTION ISOLATION LEVEL REPEATABLE READ"};
  EXPECT_EQ(sent, want);
  PgSession p(plain_.InstanceConnString(plain_.instances.at(0), "postgres", false));
  EXPECT_EQ(p.Value("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%slow%' AND state = 'active' "
                    "AND pid <> pg_backend_pid()"),
            "0");
}

// Changing the server closes an idle connection at once, a busy one when
// its transaction ends.
TEST_F(FdwRemote, ServerChangesCloseConnections) {
  auto s = Session();
  Ok(*s, "SELECT count(*) FROM ft20");
  size_t mark = Log(plain_).size();
  Ok(*s, "ALTER SERVER plain OPTIONS (ADD fdw_startup_cost '50')");
  Ok(*s, "SELECT count(*) FROM ft20");
  EXPECT_EQ(Since(plain_, mark, {"SET search_path"}).size(), 1u) << "idle connection reopened";

  mark = Log(plain_).size();
  Ok(*s, "BEGIN");
  Ok(*s, "SELECT count(*) FROM ft20");
  Ok(*s, "ALTER SERVER plain OPTIONS (DROP fdw_startup_cost)");
  Ok(*s, "SELECT count(*) FROM ft20");
  Ok(*s, "COMMIT");
  EXPECT_EQ(Since(plain_, mark, {"SET search_path"}).size(), 0u) << "busy connection kept to the end";
  Ok(*s, "SELECT count(*) FROM ft20");
  EXPECT_EQ(Since(plain_, mark, {"SET search_path"}).size(), 1u) << "stale connection closed at the end";
}

// Row-by-row modify over the plain server: prepared statements whose
// numbers keep growing across transactions, deallocated at the end. The
// volatile random() keeps UPDATE and DELETE row by row.
TEST_F(FdwRemote, ModifyStatements) {
  auto s = Session();
  size_t mark = Log(plain_).size();
  Ok(*s, "INSERT INTO ft_m VALUES (1, 'a'), (2, 'b')");
  Ok(*s, "UPDATE ft_m SET v = 'c' || (random() < 2)::text WHERE id = 2");
  Ok(*s, "DELETE FROM ft_m WHERE id = 1 AND random() < 2");
  EXPECT_EQ(s->Value("SELECT string_agg(id || v, ',') FROM ft_m"), "2ctrue");
  auto sent = Since(plain_, mark, {"INSERT", "UPDATE", "DELETE", "DEALLOCATE"});
  std::vector<std::string> want = {"INSERT INTO public.m(id, v) VALUES ($1, $2)", "DEALLOCATE pgsql_fdw_prep_1",
                                   "UPDATE public.m SET v = $2 WHERE ctid = $1", "DEALLOCATE pgsql_fdw_prep_2",
                                   "DELETE FROM public.m WHERE ctid = $1", "DEALLOCATE pgsql_fdw_prep_3"};
  EXPECT_EQ(sent, want);
  Ok(*s, "DELETE FROM ft_m");
}

// Runs `sql` and returns its command tag ("" on failure).
std::string Tag(const PgSession& s, const std::string& sql) {
  PGresult* res = PQexec(s.get(), sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  std::string tag = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ? PQcmdStatus(res) : "";
  EXPECT_NE(tag, "") << sql << ": " << PQresultErrorMessage(res);
  PQclear(res);
  return tag;
}

// UPDATE and DELETE that need nothing locally reach the remote server as
// one statement each, without a cursor; the command tags count the remote
// rows, also with RETURNING and for a join with another remote table.
TEST_F(FdwRemote, DirectModify) {
  auto s = Session();
  Ok(*s, "INSERT INTO ft_m SELECT i, 'v' || i FROM generate_series(1, 6) i");
  // The join is pushed down when the planner knows the remote tables are
  // small; without sizes it guesses a thousand rows each and joins locally.
  Ok(*s, "ANALYZE ft_m; ANALYZE ft20");
  size_t mark = Log(plain_).size();
  EXPECT_EQ(Tag(*s, "UPDATE ft_m SET v = v || '!' WHERE id <= 3"), "UPDATE 3");
  EXPECT_EQ(Tag(*s, "DELETE FROM ft_m WHERE id = 6 RETURNING id, v"), "DELETE 1");
  EXPECT_EQ(Tag(*s, "UPDATE ft_m SET v = ft20.b FROM ft20 WHERE ft_m.id = ft20.a AND ft20.a > 4 RETURNING ft_m"),
            "UPDATE 1");
  EXPECT_EQ(Tag(*s, "UPDATE ft_m SET v = 'none' WHERE id > 100"), "UPDATE 0");
  // A statement in a CTE does not set the command's count.
  EXPECT_EQ(Tag(*s, "WITH d AS (DELETE FROM ft_m WHERE id = 4) SELECT 1"), "SELECT 1");
  auto sent = Since(plain_, mark, {"UPDATE", "DELETE", "DECLARE", "FETCH", "PREPARE"});
  std::vector<std::string> want = {
      "UPDATE public.m SET v = (v || '!'::text) WHERE ((id <= 3))",
      "DELETE FROM public.m WHERE ((id = 6)) RETURNING id, v",
      "UPDATE public.m r1 SET v = r2.b FROM public.t20 r2 WHERE ((r1.id = r2.a)) AND ((r2.a > 4)) "
      "RETURNING r1.id, r1.v",
      "UPDATE public.m SET v = 'none'::text WHERE ((id > 100))",
      "DELETE FROM public.m WHERE ((id = 4))"};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(s->Value("SELECT string_agg(id || v, ',' ORDER BY id) FROM ft_m"), "1v1!,2v2!,3v3!,5r5");
  Ok(*s, "DELETE FROM ft_m");
}

// Updatability follows the remote's version text, asked on every call;
// remote estimates turn the remote planner off only on a cluster.
TEST_F(FdwRemote, ClusterKind) {
  auto s = Session();
  EXPECT_EQ(s->Value("SELECT pg_relation_is_updatable('ft20', false)"), "28");
  EXPECT_EQ(s->Value("SELECT pg_relation_is_updatable('ft_remote', false)"), "8");
  auto r = s->Exec("UPDATE ft_remote SET b = 'x'");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("foreign table \"ft_remote\" does not allow updates"), std::string::npos) << r.error;

  for (auto [c, table] : {std::pair{&plain_, "ft20"}, std::pair{&remote_, "ft_remote"}}) {
    size_t mark = Log(*c).size();
    Ok(*s, std::string("ALTER FOREIGN TABLE ") + table + " OPTIONS (ADD use_remote_estimate 'true')");
    for (int i = 0; i < 2; i++) EXPECT_EQ(s->Value(std::string("SELECT count(*) FROM ") + table + " WHERE a < 5"), "4");
    Ok(*s, std::string("ALTER FOREIGN TABLE ") + table + " OPTIONS (DROP use_remote_estimate)");
    auto sent = Since(*c, mark, {"SET optimizer", "SELECT version()", "EXPLAIN"});
    // The scan, then the count computed remotely, are estimated remotely.
    const char* kScan = "EXPLAIN SELECT NULL FROM public.t20 WHERE ((a < 5))";
    const char* kCount = "EXPLAIN SELECT count(*) FROM public.t20 WHERE ((a < 5))";
    std::vector<std::string> want;
    if (c == &remote_)
      want = {"SELECT version()", "SET optimizer=off", kScan, kCount, "SET optimizer=off", kScan, kCount};
    else
      want = {"SELECT version()", kScan, kCount, kScan, kCount};
    EXPECT_EQ(sent, want) << table;
  }
}

}  // namespace
