// qorvane_fdw beside postgres_fdw: the same statements over the same plain
// remote server, each wrapper on objects of its own (a local schema and a
// remote schema of one name per wrapper and case). Where the two wrappers
// are meant to behave alike, postgres_fdw's answer is the expected one;
// literals below guard against both being wrong the same way.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace {

using qvtestbed::ClusterInfo;
using qvtestbed::testing::PgSession;

void Ok(const PgSession& s, const std::string& sql) {
  auto out = s.Exec(sql);
  ASSERT_TRUE(out.ok) << sql << ": " << out.error;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A result as text: one line per row ("|" between values, NULL for null),
// or the error's SQLSTATE, message, detail and context lines.
std::string Render(PGresult* res) {
  std::string out;
  ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_COMMAND_OK) return std::string(PQcmdStatus(res)) + "\n";
  if (st != PGRES_TUPLES_OK) {
    auto field = [res](int code) {
      const char* v = PQresultErrorField(res, code);
      return std::string(v ? v : "");
    };
    out = "ERROR " + field(PG_DIAG_SQLSTATE) + ": " + field(PG_DIAG_MESSAGE_PRIMARY) + "\n";
    if (!field(PG_DIAG_MESSAGE_DETAIL).empty()) out += "DETAIL: " + field(PG_DIAG_MESSAGE_DETAIL) + "\n";
    if (!field(PG_DIAG_CONTEXT).empty()) out += "CONTEXT: " + field(PG_DIAG_CONTEXT) + "\n";
    return out;
  }
  for (int r = 0; r < PQntuples(res); r++) {
    for (int c = 0; c < PQnfields(res); c++) {
      if (c > 0) out += "|";
      out += PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c);
    }
    out += "\n";
  }
  return out;
}

class FdwParity : public ::testing::Test {
 protected:
  // One wrapper's side of a case: its server and the schema (local and
  // remote) that holds its objects.
  struct Side {
    std::string server, schema;
  };

  static void SetUpTestSuite() {
    local_ = qvtestbed::testing::LoadClusterOrFail(FDW_LOCAL_DIR);
    plain_ = qvtestbed::testing::LoadClusterOrFail(FDW_PLAIN_DIR);
    PgSession l(local_.ConnString("postgres"));
    ASSERT_TRUE(l.connected()) << l.error();
    if (l.Value("SELECT count(*) FROM pg_foreign_server WHERE srvname = 'parity_q'") == "1") return;
    Ok(l, "CREATE EXTENSION IF NOT EXISTS qorvane_fdw; CREATE EXTENSION IF NOT EXISTS postgres_fdw");
    for (auto [name, wrapper] : {std::pair{"parity_q", "qorvane_fdw"}, std::pair{"parity_p", "postgres_fdw"}}) {
      Ok(l, std::string("CREATE SERVER ") + name + " FOREIGN DATA WRAPPER " + wrapper + " OPTIONS (host '" +
                plain_.host + "', port '" + std::to_string(plain_.port) + "', dbname 'postgres')");
      Ok(l, std::string("CREATE USER MAPPING FOR CURRENT_USER SERVER ") + name + " OPTIONS (user '" + plain_.user +
                "', password '" + plain_.password + "')");
    }
  }

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    q_ = {"parity_q", "q_" + name};
    p_ = {"parity_p", "p_" + name};
    session_ = std::make_unique<PgSession>(local_.ConnString("postgres"));
    ASSERT_TRUE(session_->connected()) << session_->error();
    remote_ = std::make_unique<PgSession>(plain_.InstanceConnString(plain_.instances.at(0), "postgres", false));
    ASSERT_TRUE(remote_->connected()) << remote_->error();
    for (const PgSession* s : {session_.get(), remote_.get()}) Ok(*s, "SET client_min_messages = warning");
  }

  // `sql` for one side: {s} is its schema (the same name on both servers),
  // {srv} its server.
  static std::string For(const Side& side, const std::string& sql) {
    return Replace(Replace(sql, "{s}", side.schema), "{srv}", side.server);
  }

  // Makes both sides' schemas afresh: `remote_sql` on the plain server,
  // `local_sql` here.
  void Objects(const std::string& remote_sql, const std::string& local_sql) {
    for (const Side* side : {&q_, &p_}) {
      Ok(*remote_, For(*side, "DROP SCHEMA IF EXISTS {s} CASCADE; CREATE SCHEMA {s};" + remote_sql));
      Ok(*session_, For(*side, "DROP SCHEMA IF EXISTS {s} CASCADE; CREATE SCHEMA {s}; SET search_path = {s};" +
                                   local_sql));
    }
  }

  // `sql` run on one side (with its schema first on the search path), its
  // result rendered with the schema name written as "{s}".
  std::string Run(const Side& side, const std::string& sql, bool on_remote = false) {
    const PgSession& s = on_remote ? *remote_ : *session_;
    if (!on_remote) Ok(s, For(side, "SET search_path = {s}, public"));
    PGresult* res = PQexec(s.get(), For(side, sql).c_str());
    std::string out = Replace(Render(res), side.schema, "{s}");
    PQclear(res);
    return out;
  }

  // `sql` on one side while another session, in an open transaction, has
  // run `hold`; that session commits once `sql` waits for its row locks.
  std::string RunAgainst(const Side& side, const std::string& hold, const std::string& sql) {
    PgSession other(local_.ConnString("postgres")), watch(local_.ConnString("postgres"));
    Ok(other, For(side, "SET search_path = {s}; BEGIN; " + hold));
    Ok(*session_, For(side, "SET search_path = {s}, public"));
    const std::string waits = "SELECT wait_event_type FROM pg_stat_activity WHERE pid = " +
                              std::to_string(PQbackendPID(session_->get()));
    EXPECT_EQ(PQsendQuery(session_->get(), For(side, sql).c_str()), 1) << PQerrorMessage(session_->get());
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; i++) {
      waiting = watch.Value(waits) == "Lock";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(waiting) << "waited 60 s for the statement to wait for a row lock: " << sql;
    Ok(other, "COMMIT");
    std::string out;
    while (PGresult* res = PQgetResult(session_->get())) {
      out = Replace(Render(res), side.schema, "{s}");
      PQclear(res);
    }
    return out;
  }

  // Runs `sql` on both sides; qorvane_fdw must answer as postgres_fdw
  // does. Returns the answer.
  std::string Both(const std::string& sql, bool on_remote = false) {
    std::string want = Run(p_, sql, on_remote);
    std::string got = Run(q_, sql, on_remote);
    EXPECT_EQ(got, want) << sql;
    return want;
  }

  static ClusterInfo local_, plain_;
  Side q_, p_;
  std::unique_ptr<PgSession> session_, remote_;
};
ClusterInfo FdwParity::local_, FdwParity::plain_;

// Rows routed into a foreign partition of the parent's layout come back
// through RETURNING and check options as the remote stored them, also when
// a statement in WITH inserts them, with ON CONFLICT DO NOTHING, and when an
// UPDATE moves a row between partitions. A row that breaks the view's
// check fails the statement and leaves the remote as it was.
TEST_F(FdwParity, RowsRoutedIntoAForeignPartition) {
  Objects(
      "CREATE TABLE {s}.p1 (a int, b text, UNIQUE (a, b));"
      "CREATE TABLE {s}.p3 (b text, a int);"
      "CREATE TABLE {s}.pc (a int, b int);"
      // The remote changes what it stores: the check must see its row.
      "CREATE FUNCTION {s}.minus10() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN NEW.b := NEW.b - 10; RETURN NEW; END $$;"
      "CREATE TRIGGER minus10 BEFORE INSERT OR UPDATE ON {s}.pc FOR EACH ROW EXECUTE FUNCTION {s}.minus10();",
      "CREATE TABLE parted (a int, b text) PARTITION BY LIST (a);"
      "CREATE FOREIGN TABLE fp1 PARTITION OF parted FOR VALUES IN (1) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 'p1');"
      "CREATE TABLE lp2 PARTITION OF parted FOR VALUES IN (2);"
      // Columns in another order: rows are converted on the way in.
      "CREATE FOREIGN TABLE fp3 (b text, a int) SERVER {srv} OPTIONS (schema_name '{s}', table_name 'p3');"
      "ALTER TABLE parted ATTACH PARTITION fp3 FOR VALUES IN (3);"
      "CREATE TABLE checked (a int, b int) PARTITION BY RANGE (a);"
      "CREATE FOREIGN TABLE fpc PARTITION OF checked FOR VALUES FROM (0) TO (100) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 'pc');"
      "CREATE TABLE lpc PARTITION OF checked FOR VALUES FROM (100) TO (200);"
      "CREATE VIEW rw AS SELECT * FROM checked WHERE a < b WITH CHECK OPTION;");

  EXPECT_EQ(Both("INSERT INTO parted VALUES (1, 'y') RETURNING *"), "1|y\n");
  EXPECT_EQ(Both("INSERT INTO parted VALUES (1, 'z'), (2, 'w'), (3, 'v') RETURNING tableoid::regclass, *"),
            "fp1|1|z\nlp2|2|w\nfp3|3|v\n");
  EXPECT_EQ(Both("INSERT INTO parted VALUES (1, 'y'), (1, 'n') ON CONFLICT DO NOTHING RETURNING *"), "1|n\n");
  EXPECT_EQ(Both("WITH i AS (INSERT INTO parted VALUES (1, 'cte') RETURNING b) SELECT b || '!' FROM i"),
            "cte!\n");
  EXPECT_EQ(Both("UPDATE parted SET a = 1 WHERE a = 2 RETURNING tableoid::regclass, *"), "fp1|1|w\n");
  EXPECT_EQ(Both("SELECT tableoid::regclass, * FROM parted ORDER BY a, b"),
            "fp1|1|cte\nfp1|1|n\nfp1|1|w\nfp1|1|y\nfp1|1|z\nfp3|3|v\n");

  EXPECT_EQ(Both("INSERT INTO rw VALUES (0, 15) RETURNING *"), "0|5\n");
  EXPECT_EQ(Both("INSERT INTO rw VALUES (1, 5)"),
            "ERROR 44000: new row violates check option for view \"rw\"\nDETAIL: Failing row contains (1, -5).\n");
  Both("INSERT INTO rw VALUES (150, 160), (151, 160)");
  EXPECT_EQ(Both("UPDATE rw SET a = 5 WHERE a = 150 RETURNING *"), "5|150\n");
  EXPECT_EQ(Both("UPDATE rw SET a = 2, b = 12 WHERE a = 151"),
            "ERROR 44000: new row violates check option for view \"rw\"\nDETAIL: Failing row contains (2, 2).\n");
  EXPECT_EQ(Both("SELECT * FROM {s}.pc ORDER BY a", true), "0|5\n5|150\n");
  EXPECT_EQ(Both("SELECT tableoid::regclass, * FROM checked ORDER BY a"), "fpc|0|5\nfpc|5|150\nlpc|151|160\n");
}

// A row lock of a local table over a join of two foreign tables: the join
// is sent whole, and the local recheck plan under it (a merge join over a
// sort, with remote estimates on one side) produces the scan's columns.
// Locks of the foreign tables themselves stay refused.
TEST_F(FdwParity, LocalRowLockOverAForeignJoin) {
  Objects(
      "CREATE TABLE {s}.t1 (c1 int PRIMARY KEY, c2 int NOT NULL, c3 text);"
      "INSERT INTO {s}.t1 SELECT id, id % 10, to_char(id, 'FM00000') FROM generate_series(1, 1000) id;"
      "ANALYZE {s}.t1;",
      "CREATE FOREIGN TABLE ft1 (c1 int NOT NULL, c2 int NOT NULL, c3 text) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 't1');"
      "CREATE FOREIGN TABLE ft2 (c1 int NOT NULL, c2 int NOT NULL, c3 text) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 't1', use_remote_estimate 'true');"
      "CREATE TABLE local_tbl (c1 int PRIMARY KEY, c2 int NOT NULL, c3 text);"
      "INSERT INTO local_tbl SELECT id, id % 10, to_char(id, 'FM0000') FROM generate_series(1, 1000) id;"
      "ANALYZE local_tbl;");
  const std::string query =
      "SELECT * FROM local_tbl LEFT JOIN (SELECT ft1.*, COALESCE(ft1.c3 || ft2.c3, 'foobar') "
      "FROM ft1 INNER JOIN ft2 ON (ft1.c1 = ft2.c1 AND ft1.c1 < 100)) ss ON (local_tbl.c1 = ss.c1) "
      "ORDER BY local_tbl.c1 FOR UPDATE OF local_tbl";
  // The merge join with local_tbl takes the foreign join sorted; its
  // recheck plan is a local join under a sort.
  std::string plan = Both("EXPLAIN (VERBOSE, COSTS OFF) " + query);
  size_t join = plan.find("Relations: ({s}.ft1) INNER JOIN ({s}.ft2)");
  EXPECT_NE(join, std::string::npos) << plan;
  EXPECT_NE(plan.find("Merge Left Join"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Sort Key: ft1.c1", join), std::string::npos) << plan;
  std::string rows = Both(query);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1000) << rows.substr(0, 500);
  EXPECT_EQ(rows.substr(0, rows.find('\n')), "1|1|0001|1|1|00001|0000100001");
  // Rows updated meanwhile are rechecked: the recheck plan joins the new
  // versions again (or null-extends them).
  const std::string hold = "UPDATE local_tbl SET c3 = 'upd' WHERE c1 IN (5, 500)";
  std::string want = RunAgainst(p_, hold, query);
  EXPECT_EQ(RunAgainst(q_, hold, query), want);
  EXPECT_NE(want.find("\n5|5|upd|5|5|00005|0000500005\n"), std::string::npos) << want.substr(0, 500);
  EXPECT_NE(want.find("\n500|0|upd|NULL|NULL|NULL|NULL\n"), std::string::npos);
  EXPECT_EQ(Run(q_, "SELECT * FROM ft1 WHERE c1 = 1 FOR UPDATE"),
            "ERROR XX000: locking clause is not supported for qorvane_fdw\n");
}

// A value the local column type rejects names the column (by the alias
// the query gave it) or the whole-row reference of its foreign table, in a
// scan of one table, in a join and in a grouping sent whole; a computed
// entry of the remote select list is named by its position.
TEST_F(FdwParity, ConversionErrorContexts) {
  Objects(
      "CREATE TABLE {s}.conv (c1 int, c2 int, c8 text);"
      "INSERT INTO {s}.conv VALUES (1, 10, 'foo'), (2, 20, '2');"
      "CREATE TABLE {s}.other (c1 int, c2 int);"
      "INSERT INTO {s}.other VALUES (1, 100), (2, 200);",
      "CREATE FOREIGN TABLE ft_conv (c1 int, c2 int, c8 int) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 'conv');"
      "CREATE FOREIGN TABLE ft_other (c1 int, c2 int) SERVER {srv} OPTIONS (schema_name '{s}', table_name 'other');");
  const std::string join = " FROM ft_conv ftx(x1, x2, x8), ft_other o WHERE ftx.x1 = o.c1 AND ftx.x1 = 1";
  std::string plan = Both("EXPLAIN (VERBOSE, COSTS OFF) SELECT ftx.x1, o.c2, ftx.x8" + join);
  EXPECT_NE(plan.find("Relations: ({s}.ft_conv ftx) INNER JOIN ({s}.ft_other o)"), std::string::npos) << plan;
  const std::string bad = "ERROR 22P02: invalid input syntax for type integer: \"foo\"\n";
  struct Case {
    std::string sql, context;
  } cases[] = {
      {"SELECT * FROM ft_conv ftx(x1, x2, x8) WHERE x1 = 1", "column \"x8\" of foreign table \"ftx\""},
      {"SELECT ftx.x1, o.c2, ftx.x8" + join, "column \"x8\" of foreign table \"ftx\""},
      {"SELECT ftx.x1, o.c2, ftx" + join, "whole-row reference to foreign table \"ftx\""},
      {"SELECT c8, count(*) FROM ft_conv GROUP BY c8", "column \"c8\" of foreign table \"ft_conv\""},
      {"SELECT sum(c2), array_agg(c8) FROM ft_conv GROUP BY c8", "processing expression at position 2 in select list"},
  };
  for (const auto& c : cases) EXPECT_EQ(Both(c.sql), bad + "CONTEXT: " + c.context + "\n") << c.sql;
}

// The server binds the symbols of every library it loads globally, and
// postgres_fdw exports its deparse and connection helpers under general
// names: in a session that loads it first (by a scan, by LOAD, by IMPORT
// FOREIGN SCHEMA) or second, each wrapper still runs its own functions.
// Scans, pushed-down joins and aggregates, a remote modification and an
// import go through the helpers both libraries name alike; a crash would
// end the session and restart every backend of the server.
TEST_F(FdwParity, BothWrappersInOneSession) {
  Objects(
      "CREATE TABLE {s}.t (id int, v text); INSERT INTO {s}.t SELECT i, 'v' || i FROM generate_series(1, 30) i;"
      "CREATE TABLE {s}.u (id int); INSERT INTO {s}.u SELECT generate_series(1, 10);"
      "CREATE TABLE {s}.w (id int);",
      "CREATE FOREIGN TABLE ft (id int, v text) SERVER {srv} OPTIONS (schema_name '{s}', table_name 't');"
      "CREATE FOREIGN TABLE fu (id int) SERVER {srv} OPTIONS (schema_name '{s}', table_name 'u');"
      "CREATE FOREIGN TABLE fw (id int) SERVER {srv} OPTIONS (schema_name '{s}', table_name 'w');");
  const std::string started = session_->Value("SELECT pg_postmaster_start_time()");
  ASSERT_FALSE(started.empty());
  // The statements of one wrapper's side ({s} its schema, {srv} its server)
  // and their answers.
  const std::vector<std::pair<std::string, std::string>> scans = {
      {"SELECT count(*) FROM {s}.ft WHERE id > 5", "25\n"},
      {"SELECT count(*), max(v) FROM {s}.ft JOIN {s}.fu USING (id) WHERE ft.id % 2 = 0", "5|v8\n"},
      {"SELECT id % 3, count(*) FROM {s}.ft GROUP BY 1 ORDER BY 1", "0|10\n1|10\n2|10\n"},
      {"INSERT INTO {s}.fw VALUES (1), (2) RETURNING id", "1\n2\n"},
  };
  const std::vector<std::pair<std::string, std::string>> imports = {
      {"IMPORT FOREIGN SCHEMA {s} LIMIT TO (u) FROM SERVER {srv} INTO {s}", "IMPORT FOREIGN SCHEMA\n"},
      {"SELECT count(*) FROM {s}.u", "10\n"},
  };
  // One case is one session: its steps, each a side's statements or a
  // statement of its own.
  enum Step { kP, kQ, kPImport, kQImport, kLoad };
  const struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"postgres_fdw, then qorvane_fdw", {kP, kQ}},
      {"qorvane_fdw, then postgres_fdw", {kQ, kP}},
      {"LOAD 'postgres_fdw', then qorvane_fdw", {kLoad, kQ, kP}},
      {"two IMPORT FOREIGN SCHEMA, postgres_fdw first", {kPImport, kQImport, kQ, kP}},
  };
  for (const auto& c : cases) {
    PgSession s(local_.ConnString("postgres"));
    ASSERT_TRUE(s.connected()) << s.error();
    Ok(s, "SET client_min_messages = warning");
    Ok(s, For(p_, "DROP FOREIGN TABLE IF EXISTS {s}.u") + ";" + For(q_, "DROP FOREIGN TABLE IF EXISTS {s}.u"));
    auto run = [&](const Side& side, const std::vector<std::pair<std::string, std::string>>& statements) {
      for (const auto& [sql, want] : statements) {
        PGresult* res = PQexec(s.get(), For(side, sql).c_str());
        EXPECT_EQ(Render(res), want) << c.name << ": " << For(side, sql);
        PQclear(res);
      }
    };
    for (Step step : c.steps) {
      switch (step) {
        case kP: run(p_, scans); break;
        case kQ: run(q_, scans); break;
        case kPImport: run(p_, imports); break;
        case kQImport: run(q_, imports); break;
        case kLoad: Ok(s, "LOAD 'postgres_fdw'"); break;
      }
    }
    EXPECT_EQ(s.Value("SELECT 1"), "1") << c.name << ": the session ended";
  }
  PgSession after(local_.ConnString("postgres"));
  EXPECT_EQ(after.Value("SELECT pg_postmaster_start_time()"), started) << "the server restarted its backends";
}

// A row-by-row UPDATE of a table with a stored generated column sets that
// column to DEFAULT remotely: the remote computes it when it is generated
// there too, and an ordinary remote column gets its default instead of
// keeping its old value.
TEST_F(FdwParity, UpdateSetsGeneratedColumnsToDefault) {
  Objects(
      "CREATE TABLE {s}.g1 (a int, b int GENERATED ALWAYS AS (a * 2) STORED);"
      "CREATE TABLE {s}.g2 (a int, b int);"
      "INSERT INTO {s}.g2 VALUES (1, 999), (2, 999);",
      "CREATE FOREIGN TABLE grem1 (a int, b int GENERATED ALWAYS AS (a * 2) STORED) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 'g1');"
      "CREATE FOREIGN TABLE grem2 (a int, b int GENERATED ALWAYS AS (a * 2) STORED) "
      "  SERVER {srv} OPTIONS (schema_name '{s}', table_name 'g2');");
  Both("INSERT INTO grem1 (a) VALUES (1), (2)");
  std::string plan = Both("EXPLAIN (VERBOSE, COSTS OFF) UPDATE grem1 SET a = 22 WHERE a = 2");
  EXPECT_NE(plan.find("Remote SQL: UPDATE {s}.g1 SET a = $2, b = DEFAULT WHERE ctid = $1"), std::string::npos)
      << plan;
  EXPECT_EQ(Both("UPDATE grem1 SET a = 22 WHERE a = 2 RETURNING *"), "22|44\n");
  EXPECT_EQ(Both("SELECT * FROM grem1 ORDER BY a"), "1|2\n22|44\n");
  EXPECT_EQ(Both("UPDATE grem2 SET a = 22 WHERE a = 2"), "UPDATE 1\n");
  EXPECT_EQ(Both("SELECT * FROM {s}.g2 ORDER BY a", true), "1|999\n22|NULL\n");
}

}  // namespace
