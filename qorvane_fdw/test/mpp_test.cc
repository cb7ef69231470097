// All-segment scans of qorvane_fdw against a remote cluster: the local
// cluster's segment processes (parallel workers of the testbed) each read
// one endpoint of a parallel retrieve cursor that the coordinator declared.
// The remote clusters' proxies log what the coordinator and the retrieve
// connections sent, and record every endpoint token they issued.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace {

using qvtestbed::ClusterInfo;
using qvtestbed::LoggedStatement;
using qvtestbed::testing::PgSession;

// The proxy's log entries after the first `mark` ones, once it stops growing.
std::vector<LoggedStatement> Since(const ClusterInfo& c, size_t mark) {
  std::vector<LoggedStatement> all;
  for (int i = 0; i < 20; i++) {
    auto again = qvtestbed::ReadStatementLogEntries(c.statement_log);
    EXPECT_TRUE(again.ok()) << again.status().message();
    if (!again.ok()) break;
    if (i > 0 && again->size() == all.size()) break;
    all = *again;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::vector<LoggedStatement>(all.begin() + std::min(mark, all.size()), all.end());
}

size_t Mark(const ClusterInfo& c) {
  auto all = qvtestbed::ReadStatementLogEntries(c.statement_log);
  return all.ok() ? all->size() : 0;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The outcome of one statement with its notices and SQLSTATE.
struct Outcome {
  bool ok = false;
  std::string sqlstate, message;
  std::vector<std::string> notices;
  std::vector<std::string> first_column;
};

void CollectNotice(void* arg, const PGresult* res) {
  static_cast<std::vector<std::string>*>(arg)->push_back(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
}

Outcome Query(const PgSession& s, const std::string& sql) {
  Outcome out;
  PQsetNoticeReceiver(s.get(), CollectNotice, &out.notices);
  PGresult* res = PQexec(s.get(), sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  out.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!out.ok) {
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    out.sqlstate = code ? code : "";
    out.message = PQresultErrorMessage(res);
  }
  for (int r = 0; out.ok && r < PQntuples(res); r++) out.first_column.push_back(PQgetvalue(res, r, 0));
  PQclear(res);
  PQsetNoticeReceiver(s.get(), nullptr, nullptr);
  return out;
}

void Ok(const PgSession& s, const std::string& sql) {
  auto out = s.Exec(sql);
  ASSERT_TRUE(out.ok) << sql << ": " << out.error;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// 1..50, each once, as texts in order.
std::vector<std::string> AllRows() {
  std::vector<std::string> want;
  for (int i = 1; i <= 50; i++) want.push_back(std::to_string(i));
  std::sort(want.begin(), want.end());
  return want;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The statements of retrieve connections: each a RETRIEVE of the fetch size
// (4); counts them and collects the endpoints they read.
constexpr const char* kRetrieve = "RETRIEVE 4 FROM ENDPOINT ";
int Retrieves(const std::vector<LoggedStatement>& logged, std::set<std::string>* endpoints) {
  int n = 0;
  for (const auto& e : logged) {
    if (e.kind != "retrieve") continue;
    EXPECT_TRUE(StartsWith(e.sql, kRetrieve)) << e.sql;
    endpoints->insert(e.endpoint);
    n++;
  }
  return n;
}

class FdwAllSegments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    local_ = qvtestbed::testing::LoadClusterOrFail(FDW_LOCAL_DIR);
    remote_ = qvtestbed::testing::LoadClusterOrFail(FDW_REMOTE_DIR);
    remote1_ = qvtestbed::testing::LoadClusterOrFail(FDW_REMOTE1_DIR);
    norows_ = qvtestbed::testing::LoadClusterOrFail(FDW_NOROWS_DIR);
    PgSession l(local_.ConnString("postgres"));
    ASSERT_TRUE(l.connected()) << l.error();
    // Each test runs in a process of its own: the first one sets up.
    if (l.Value("SELECT count(*) FROM pg_foreign_server WHERE srvname = 'mpp_remote'") == "1") return;
    for (const ClusterInfo* c : {&remote_, &remote1_, &norows_}) {
      PgSession r(c->InstanceConnString(c->instances.at(0), "postgres", false));
      ASSERT_TRUE(r.connected()) << r.error();
      Ok(r, "CREATE TABLE IF NOT EXISTS t50 (a int, b text);"
            "TRUNCATE t50; INSERT INTO t50 SELECT i, 'r' || i FROM generate_series(1, 50) i");
    }
    Ok(l, "CREATE EXTENSION IF NOT EXISTS qorvane_fdw");
    auto server = [&](const std::string& name, const ClusterInfo& c, int segments) {
      Ok(l, "CREATE SERVER " + name + " FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (host '" + c.host +
                "', port '" + std::to_string(c.port) + "', dbname 'postgres', mpp_execute 'all segments', " +
                "num_segments '" + std::to_string(segments) + "')");
      Ok(l, "CREATE USER MAPPING FOR CURRENT_USER SERVER " + name + " OPTIONS (user '" + c.user +
                "', password '" + c.password + "')");
      Ok(l, "CREATE FOREIGN TABLE " + name + "_t (a int, b text) SERVER " + name +
                " OPTIONS (table_name 't50', fetch_size '4')");
    };
    server("mpp_remote", remote_, 2);
    server("mpp_remote1", remote1_, 2);
    server("mpp_norows", norows_, 2);
    server("mpp_three", remote_, 3);
    Ok(l, "CREATE TABLE IF NOT EXISTS mpp_loc (x int); TRUNCATE mpp_loc; INSERT INTO mpp_loc VALUES (1), (2), (3);"
          "ANALYZE mpp_loc");
    // PL/pgSQL runs a SELECT ... INTO without parallel workers (it asks
    // for one row), which the testbed's segment processes need: PERFORM
    // reads all rows with the plan cached across the passes.
    Ok(l, "CREATE FUNCTION mpp_three_counts() RETURNS text LANGUAGE plpgsql AS $$ "
          "DECLARE n bigint; r text := ''; BEGIN FOR i IN 1..3 LOOP "
          "PERFORM a FROM mpp_remote_t; GET DIAGNOSTICS n = ROW_COUNT; r := r || n || ' '; "
          "END LOOP; RETURN r; END $$");
  }

  static std::unique_ptr<PgSession> Session() {
    auto s = std::make_unique<PgSession>(local_.ConnString("postgres"));
    EXPECT_TRUE(s->connected()) << s->error();
    return s;
  }

  // Reads every row of `table` (1..50 once each) and returns what `c`'s
  // proxy logged meanwhile.
  static std::vector<LoggedStatement> ScanAllRows(const ClusterInfo& c, const std::string& table) {
    auto s = Session();
    size_t mark = Mark(c);
    auto out = Query(*s, "SELECT a FROM " + table);
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_EQ(Sorted(out.first_column), AllRows());
    return Since(c, mark);
  }

  static ClusterInfo local_, remote_, remote1_, norows_;
};
ClusterInfo FdwAllSegments::local_, FdwAllSegments::remote_, FdwAllSegments::remote1_, FdwAllSegments::norows_;

// Two workers read the two endpoints, each over a connection of its own to
// its endpoint's port: every row arrives once. The coordinator declares,
// asks its session id and the endpoints, and closes; the retrieve
// connections send only RETRIEVE, in batches of the fetch size.
TEST_F(FdwAllSegments, EveryRowOnceAcrossEndpoints) {
  auto logged = ScanAllRows(remote_, "mpp_remote_t");
  std::vector<std::string> coordinator;
  for (const auto& e : logged) {
    if (e.kind != "retrieve" && !StartsWith(e.sql, "SET ") && !StartsWith(e.sql, "START TRANSACTION") &&
        !StartsWith(e.sql, "COMMIT"))
      coordinator.push_back(e.sql.substr(0, e.sql.find('\n')));
  }
  std::set<std::string> endpoints;
  int retrieves = Retrieves(logged, &endpoints);
  std::vector<std::string> want = {
      "SELECT count(DISTINCT content) FROM pg_catalog.qv_segment_configuration WHERE content >= 0",
      "DECLARE c1 PARALLEL RETRIEVE CURSOR FOR", "SHOW qv_session_id",
      "SELECT hostname, port, auth_token, username, endpointname  FROM pg_catalog.qv_endpoints WHERE "
      "sessionid=" ,
      "CLOSE c1"};
  ASSERT_EQ(coordinator.size(), want.size()) << ::testing::PrintToString(coordinator);
  for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(StartsWith(coordinator[i], want[i])) << coordinator[i];
  EXPECT_EQ(endpoints.size(), 2u) << "two endpoint ports";
  // 50 rows over two endpoints in batches of 4: at least 13 + 1 short ones.
  EXPECT_GE(retrieves, 14);
}

// A retrieve connection carries no session settings and no transaction;
// the same holds for the single endpoint of --endpoints 1, which one of the
// two workers reads while the other one finds none and returns nothing. Its
// 100-character name reaches the endpoint whole.
TEST_F(FdwAllSegments, OneEndpointTwoWorkers) {
  auto logged = ScanAllRows(remote1_, "mpp_remote1_t");
  std::set<std::string> endpoints;
  int retrieves = Retrieves(logged, &endpoints);
  for (const auto& e : logged) {
    if (e.kind == "retrieve") {
      EXPECT_EQ(e.sql.size(), std::string(kRetrieve).size() + 100) << e.sql;
    }
  }
  EXPECT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(retrieves, 13) << "50 rows in batches of 4";
}

// num_segments 3 against a remote cluster of 2 primary segments: the
// coordinator's begin fails with HV021 before it declares anything.
TEST_F(FdwAllSegments, SegmentCountMismatch) {
  auto s = Session();
  size_t mark = Mark(remote_);
  auto out = Query(*s, "SELECT a FROM mpp_three_t");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.sqlstate, "HV021");
  EXPECT_NE(out.message.find("Option num_segments 3 doesn't match remote segment count 2"), std::string::npos)
      << out.message;
  for (const auto& e : Since(remote_, mark)) EXPECT_FALSE(StartsWith(e.sql, "DECLARE")) << e.sql;
}

// EXPLAIN declares nothing; EXPLAIN ANALYZE runs the scan, and the
// coordinator's Relations property is the empty entry it added.
TEST_F(FdwAllSegments, Explain) {
  auto s = Session();
  size_t mark = Mark(remote_);
  auto plain = Query(*s, "EXPLAIN (VERBOSE) SELECT a FROM mpp_remote_t");
  ASSERT_TRUE(plain.ok) << plain.message;
  for (const auto& e : Since(remote_, mark)) ADD_FAILURE() << "sent at EXPLAIN: " << e.sql;
  auto analyze = Query(*s, "EXPLAIN (ANALYZE, VERBOSE, COSTS OFF, TIMING OFF, SUMMARY OFF) SELECT a FROM mpp_remote_t");
  ASSERT_TRUE(analyze.ok) << analyze.message;
  std::string text;
  for (const auto& l : analyze.first_column) text += l + "\n";
  EXPECT_NE(text.find("Gather"), std::string::npos) << text;
  EXPECT_NE(text.find("Relations: \n"), std::string::npos) << text;
  EXPECT_NE(text.find("Remote SQL: SELECT a FROM public.t50"), std::string::npos) << text;
}

// A remote that lists no endpoints: a notice, then the remote error.
TEST_F(FdwAllSegments, NoEndpointRows) {
  auto s = Session();
  auto out = Query(*s, "SELECT a FROM mpp_norows_t");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(std::find(out.notices.begin(), out.notices.end(),
                      "Make sure qv_parallel_retrieve_cursor extension has been created."),
            out.notices.end());
  EXPECT_NE(out.message.find("remote SQL command: SELECT hostname, port, auth_token"), std::string::npos)
      << out.message;
}

// A value the executor computes (here the uncorrelated sub-select) is not
// sent to a relation scanned on all segments: the condition stays local.
TEST_F(FdwAllSegments, ExecutorParameterStaysLocal) {
  auto s = Session();
  auto plan = Query(*s, "EXPLAIN (VERBOSE, COSTS OFF) SELECT a FROM mpp_remote_t WHERE a = (SELECT max(x) FROM mpp_loc)");
  ASSERT_TRUE(plan.ok) << plan.message;
  std::string text;
  for (const auto& l : plan.first_column) text += l + "\n";
  EXPECT_NE(text.find("Remote SQL: SELECT a FROM public.t50\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Filter: (mpp_remote_t.a = $0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Gather"), std::string::npos) << text;
  auto out = Query(*s, "SELECT a FROM mpp_remote_t WHERE a = (SELECT max(x) FROM mpp_loc)");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.first_column, std::vector<std::string>{"3"});
}

// Every execution starts from the plan as planned: a prepared statement run
// twice and a PL/pgSQL loop of three passes over one cached plan get all
// rows each time.
TEST_F(FdwAllSegments, RepeatedExecutions) {
  auto s = Session();
  Ok(*s, "PREPARE mpp_q(int) AS SELECT a FROM mpp_remote_t WHERE a > $1");
  for (int i = 0; i < 2; i++) {
    auto out = Query(*s, "EXECUTE mpp_q(0)");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(Sorted(out.first_column), AllRows()) << "execution " << i;
  }
  size_t mark = Mark(remote_);
  auto counts = Query(*s, "SELECT mpp_three_counts()");
  ASSERT_TRUE(counts.ok) << counts.message;
  EXPECT_EQ(counts.first_column, std::vector<std::string>{"50 50 50 "});
  int declares = 0;
  for (const auto& e : Since(remote_, mark)) declares += StartsWith(e.sql, "DECLARE c") ? 1 : 0;
  EXPECT_EQ(declares, 3) << "each pass read through a parallel retrieve cursor";
}

// No endpoint token the remote clusters issued shows up in the servers'
// logs, the statement logs or EXPLAIN output (the scans here issue some
// whatever ran before).
TEST_F(FdwAllSegments, TokensNeverShown) {
  auto s = Session();
  auto out = Query(*s, "SELECT a FROM mpp_remote_t");
  ASSERT_TRUE(out.ok) << out.message;
  auto plan = Query(*s, "EXPLAIN (ANALYZE, VERBOSE) SELECT a FROM mpp_remote1_t");
  ASSERT_TRUE(plan.ok) << plan.message;
  std::string shown;
  for (const auto& l : plan.first_column) shown += l + "\n";
  std::vector<std::string> tokens;
  for (const ClusterInfo* c : {&remote_, &remote1_, &norows_}) {
    for (auto& t : Lines(Slurp(std::filesystem::path(c->run_dir) / "endpoint.tokens"))) tokens.push_back(t);
  }
  ASSERT_GE(tokens.size(), 3u) << "the token files list the tokens issued";
  std::vector<std::filesystem::path> files;
  for (const ClusterInfo* c : {&local_, &remote_, &remote1_, &norows_}) {
    files.push_back(c->statement_log);
    for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(c->run_dir) / "log"))
      files.push_back(f.path());
  }
  for (const auto& f : files) {
    std::string text = Slurp(f);
    for (const auto& t : tokens) EXPECT_EQ(text.find(t), std::string::npos) << "token in " << f;
  }
  for (const auto& t : tokens) EXPECT_EQ(shown.find(t), std::string::npos) << "token in EXPLAIN";
}

}  // namespace
