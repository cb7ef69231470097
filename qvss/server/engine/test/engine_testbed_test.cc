// The load engine against the testbed cluster through the dialect proxy,
// with the qvfdist server running in this process: batches flow from a
// ChannelFlow through a read session to the segments, as a job drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "qvss/server/engine/json_paths.h"
#include "qvss/server/engine/test/engine_harness.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/pg_session.h"
#include "qvss/utils/db/pseudo_connection.h"
#include "qvss/utils/db/quote.h"
#include "qvtestbed/testbed.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace qvss::enginetest {
namespace {

using db::QVDBConnection;
using ext::ExternalTableEngineConfig;
using shared::Column;
using shared::ConfigQorvaneOutput;

// A job that only has a name, for the external table's name.
class NamedJob : public qvss::Job {
 public:
  // The engine tests need nothing from this job but info_.Name; Do and DryRun below return errors,
  // so a test that ran the job would notice at once.
  explicit NamedJob(std::string name) { info_.Name = std::move(name); }
  qv::Status Do(const qv::Context&) override { return qv::NewError("not a real job"); }
  qv::Status DryRun(const google::protobuf::Message*, DryRunStream&) override { return qv::NewError("not a real job"); }
  JobInfo GetInfo() const override { return info_; }
  JobExecSummary GetJobExecSummary() const override { return {}; }
  qv::Status Prepare(const qv::Context&, const JobInitOptions*) override { return qv::Status(); }

 private:
  JobInfo info_;
};

// A container of framed JSON records read by the testbed's framed_json_in.
class FramedJsonContainer : public format::Container {
 public:
  // One json column named doc, which is the name that mappings such as doc->>'k' refer to.
  FramedJsonContainer()
      : inner_(*format::NewSingleFormatContainer(std::make_shared<format::JSONFormat>(false, ""),
                                                 format::kLocationValue, {Column{"doc", "json", ""}})) {}
  // Formatting and the column list come from the inner JSON container. What differs is the triple
  // below: the format is CUSTOM and names an SQL function, so a test has to create framed_json_in
  // in its database before a batch reads through this container.
  qv::Result<format::FDataPtr> FormatData(const format::FPool* pool, format::Bytes key, format::Bytes value,
                                          format::Bytes meta, std::string_view info) const override {
    return inner_->FormatData(pool, key, value, meta, info);
  }
  std::vector<Column> GetColumns() const override { return inner_->GetColumns(); }
  std::string GetFormat() const override { return "CUSTOM"; }
  std::string GetFormatFunction() const override { return "framed_json_in"; }
  std::vector<std::string> GetFormatOption() const override { return {}; }

 private:
  std::shared_ptr<format::SingleFormatContainer> inner_;
};

// An output in schema public. Empty match and update lists are legal and choose other statement
// forms for a merge. Filter, OrderColumns, DeleteCondition and Mapping stay at their defaults
// until the test sets them.
ConfigQorvaneOutput Output(std::string table, std::string mode, std::vector<std::string> match = {},
                           std::vector<std::string> update = {}) {
  ConfigQorvaneOutput o;
  o.Schema = "public";
  o.Table = std::move(table);
  o.Mode = std::move(mode);
  o.MatchColumns = std::move(match);
  o.UpdateColumns = std::move(update);
  return o;
}

// Each pair is a target column and the SQL expression that fills it, written over the source
// columns: {"n", "v::int"} loads n from the text column v. An output left without a mapping takes
// the source columns by name.
void Map(ConfigQorvaneOutput& o, std::vector<std::pair<std::string, std::string>> m) {
  for (auto& [n, e] : m) o.Mapping.items.push_back({n, e});
}

// The suite shares one cluster description and one in-process qvfdist server; each test gets its
// own database and connection. Tests can therefore all call their table t, and StatementLog can
// tell their statements apart by database name.
class EngineTestbed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = new qvtestbed::ClusterInfo(*c);
    // PGSSLMODE is a libpq setting taken from the environment. Clearing it keeps the value of the
    // calling shell out of the connections opened here.
    unsetenv("PGSSLMODE");
    // Port 0 lets the system pick a free port, so test processes can run side by side. Config asks
    // the server for the real port, which is why Start has to come before any test body.
    server_ = std::make_shared<qvfdist::ServerImpl>("127.0.0.1:0");
    qv::Status st = server_->Start(std::nullopt);
    ASSERT_TRUE(st.ok()) << st.message();
    // framed_json_in's library, loaded from the cluster's library directory
    // (replaced by a rename: other backends may have it mapped).
    const std::string lib = info_->run_dir + "/lib/qvext_test_formatter.so";
    // The pid keeps two test processes from writing the same temporary file. It lies in the
    // target's own directory, so the rename below stays within one file system and swaps the
    // library in one step.
    const std::string tmp = lib + "." + std::to_string(getpid());
    std::filesystem::copy_file(QVEXT_TEST_FORMATTER, tmp, std::filesystem::copy_options::overwrite_existing);
    // Readable for everyone, so that the database server can load the library even when it runs as
    // another user.
    std::filesystem::permissions(tmp, std::filesystem::perms(0644));
    std::filesystem::rename(tmp, lib);
  }
  static void TearDownTestSuite() {
    // server_ is still null when the ASSERT on the cluster ended SetUpTestSuite early.
    if (server_) (void)server_->Stop();
    server_.reset();
  }

  void SetUp() override {
    auto db = qvtestbed::FreshDatabase("qveng");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    conn_ = Open();
    ASSERT_TRUE(conn_);
  }

  // The statement texts the proxy logged for this test's database, oldest
  // first (tests running at the same time write to the same log).
  std::vector<std::string> StatementLog() {
    // Reads the whole log from its start on each call. Callers remember the size before a step and
    // look at the entries from that index on, which works because the entries are oldest first.
    std::vector<std::string> out;
    std::ifstream in(info_->statement_log);
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions turned off, a line that does not parse, such as one another process is
      // still writing, comes back as discarded and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("database", "") == db_) out.push_back(j.value("sql", ""));
    }
    return out;
  }

  // Each call opens a new session, which tests use when they need a second party or a connection
  // they can afford to lose. A failure is recorded with EXPECT and returned as null, since gtest's
  // ASSERT macros work only in functions returning void.
  std::shared_ptr<QVDBConnection> Open() {
    db::DataSourceName d = db::NewDataSourceName(db_, info_->user, info_->password, info_->host, info_->port, "qveng");
    auto c = db::OpenDBConn(qv::Context::Background(), d);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }

  // A failing statement marks the test as failed, but ASSERT leaves just this helper: the calling
  // test goes on with its next line.
  void Sql(const std::string& sql) {
    auto r = conn_->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }
  std::string Value(const std::string& sql) {
    std::vector<std::optional<std::string>> v;
    qv::Status st = db::SelectInto(*conn_, &v, sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    if (v.empty()) return "<none>";
    return v[0].value_or("<null>");
  }

  // Version functions of the formatter plug-ins, defined in SQL.
  void Versions(const std::string& fmt, const std::string& vannet) {
    // OR REPLACE lets one test call this several times with new versions in the same database.
    Sql("CREATE OR REPLACE FUNCTION qvfmt_version() RETURNS TABLE(qvfmt_version text) AS $$ SELECT " +
        db::QuoteLiteral(fmt) + "::text $$ LANGUAGE sql");
    Sql("CREATE OR REPLACE FUNCTION vannet_version() RETURNS TABLE(vannet_version text) AS $$ SELECT " +
        db::QuoteLiteral(vannet) + "::text $$ LANGUAGE sql");
  }

  // A fresh config for each engine: EngineRun's constructor writes the server and the session
  // token into it. The prefix becomes part of the external table's name and of the LOCATION path.
  std::shared_ptr<ExternalTableEngineConfig> Config(const std::string& prefix = "qvfileload") {
    auto cfg = std::make_shared<ExternalTableEngineConfig>();
    cfg->ExtTableConfig.QvfdistAddress = "127.0.0.1:" + std::to_string(server_->Port());
    cfg->ExtTableConfig.Prefix = prefix;
    cfg->ExtTableConfig.JobKey = "jk";
    return cfg;
  }

  // Builds and initializes an engine, by default on the test's own connection. It returns null
  // after recording the failure when Init fails, so callers check the pointer first; tests that
  // expect Init to fail construct EngineRun themselves. The session gets the config's prefix, so
  // that its key matches the path in the LOCATION.
  std::unique_ptr<EngineRun> Run(TestConfig& tc, std::shared_ptr<const format::Container> fmt,
                                 std::shared_ptr<ExternalTableEngineConfig> cfg = nullptr,
                                 std::shared_ptr<QVDBConnection> conn = nullptr) {
    if (!cfg) cfg = Config();
    auto run = std::make_unique<EngineRun>(conn ? conn : conn_, cfg, server_);
    qv::Status st = run->Init(tc, std::move(fmt), cfg->ExtTableConfig.Prefix);
    EXPECT_TRUE(st.ok()) << st.message();
    return st.ok() ? std::move(run) : nullptr;
  }

  static std::shared_ptr<const format::Container> KV() {
    return CsvContainer({{"k", "int", ""}, {"v", "text", ""}});
  }

  static qvtestbed::ClusterInfo* info_;
  static std::shared_ptr<qvfdist::ServerImpl> server_;
  std::string db_;
  std::shared_ptr<QVDBConnection> conn_;
};
qvtestbed::ClusterInfo* EngineTestbed::info_ = nullptr;
std::shared_ptr<qvfdist::ServerImpl> EngineTestbed::server_;

TEST_F(EngineTestbed, UpdateTakesOneRowPerKeyGreatestOrderValueNeverNull) {
  Sql("CREATE TABLE t(k int, v text, ts int)");
  Sql("INSERT INTO t VALUES (1,'a',0),(2,'b',0),(3,'c',0),(9,'z',0)");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "update", {"k"}, {"v"}));
  // Without order columns the row kept for a key is arbitrary: the ranking then has a PARTITION BY
  // and no ORDER BY, as StatementTextsReachTheServerAsBuilt shows.
  tc.outputs[0].OrderColumns = {"ts"};
  auto run = Run(tc, CsvContainer({{"k", "int", ""}, {"v", "text", ""}, {"ts", "int", ""}}));
  ASSERT_TRUE(run);
  // 10 rows over the keys 1, 2, 3 (present) and 4 (absent); key 1's
  // greatest ts wins, a NULL ts never wins.
  auto o = run->Batch({"1,x1,1", "1,x2,3", "1,x3,", "1,x4,2", "2,y1,5", "2,y2,", "3,z1,1", "3,z2,1", "4,n1,1",
                       "4,n2,2"});
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  // The count is of the rows left after picking one per key: 10 records over the keys 1 to 4 give
  // 4. Key 4 counts although the target has no such row and the update changes nothing for it.
  EXPECT_EQ(o.rows.at("\"public\".\"t\""), 4);
  // Key 1 arrives with ts 1, 3, NULL and 2, so the record with 3 wins. An empty CSV field reads as
  // NULL, and PostgreSQL's plain descending sort would put that NULL first and pick x3. Key 3 has
  // two records with ts 1; either may win, so its value is not checked.
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = 1"), "x2");
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = 2"), "y1");
  EXPECT_EQ(Value("SELECT count(*) FROM t WHERE k = 4"), "0");
  EXPECT_EQ(Value("SELECT ts FROM t WHERE k = 1"), "0");  // order columns choose, they are not updated
}

TEST_F(EngineTestbed, UpdateRefusesAnEmptyTarget) {
  Sql("CREATE TABLE t(k int, v text)");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "update", {"k"}, {"v"}));
  // Constructed directly because Run would report the expected Init error as a test failure. After
  // a failed Init there is no session, and the destructor has nothing to detach.
  EngineRun run(conn_, Config(), server_);
  qv::Status st = run.Init(tc, KV(), "qvfileload");
  EXPECT_EQ(st.message(), "update operation is invalid for empty table: \"public\".\"t\"");
}

TEST_F(EngineTestbed, MergeNormalFormUpdatesAndInserts) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("INSERT INTO t VALUES (1,'a'),(2,'b'),(5,'e')");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "merge", {"k"}, {"v"}));
  auto run = Run(tc, KV());
  ASSERT_TRUE(run);
  auto o = run->Batch({"1,A", "2,B", "3,C"});
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  // Updated and inserted rows are added up: keys 1 and 2 are updated and 3 is inserted. Key 5 gets
  // no record and keeps its value.
  EXPECT_EQ(o.rows.at("\"public\".\"t\""), 3);
  EXPECT_EQ(Value("SELECT string_agg(k || v, ' ' ORDER BY k) FROM t"), "1A 2B 3C 5e");
}

// The forms without update columns (upsert only on a heap table keyed by
// exactly the match columns) and the delete condition op = 'D' (a NULL op
// flags nothing) in each of them.
TEST_F(EngineTestbed, MergeFormsAndDeleteCondition) {
  struct Case {
    std::string name, ddl;
    std::vector<std::string> match;
    std::vector<std::string> update;
    std::string form_step;  // a text of the step that shows the form
    std::string after;
  };
  // ON CONFLICT needs a unique index on exactly the named columns. The first two cases have one;
  // "wider key" is unique over (k, k2) but matches on k alone, "keyless" has no index, and
  // "ao_row" has the key but is no heap table. These three take the "AS dest" form. The last case
  // names an update column, which leads to the normal form with its outer join.
  const std::vector<Case> cases = {
      {"primary key", "CREATE TABLE t(k int PRIMARY KEY, k2 int, v text, op text)", {"k"}, {}, "ON CONFLICT (\"k\")",
       "1A 2b 3C 4d 9N"},
      {"unique pair", "CREATE TABLE t(k int, k2 int, v text, op text, UNIQUE (k, k2))", {"k", "k2"}, {},
       "ON CONFLICT (\"k\", \"k2\")", "1A 2b 3C 4d 9N"},
      {"wider key", "CREATE TABLE t(k int, k2 int, v text, op text, PRIMARY KEY (k, k2))", {"k"}, {}, "AS dest",
       "1A 3C 4d 9N"},
      {"keyless", "CREATE TABLE t(k int, k2 int, v text, op text)", {"k"}, {}, "AS dest", "1A 3C 4d 9N"},
      {"ao_row", "CREATE TABLE t(k int PRIMARY KEY, k2 int, v text, op text) USING ao_row", {"k"}, {}, "AS dest",
       "1A 3C 4d 9N"},
      {"normal", "CREATE TABLE t(k int, k2 int, v text, op text)", {"k"}, {"v"}, "LEFT OUTER JOIN", "1A 3C 4d 9N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the test's database, so the former case's table has to go before the new
    // definition can be created.
    Sql("DROP TABLE IF EXISTS t");
    Sql(c.ddl);
    Sql("INSERT INTO t VALUES (1,1,'a','I'),(2,1,'b','I'),(3,1,'c','I'),(4,1,'d','I')");
    TestConfig tc;
    tc.outputs.push_back(Output("t", "merge", c.match, c.update));
    // The condition is evaluated on the incoming record. For key 3 the empty op is NULL, NULL =
    // 'D' is not true, and the record updates its row as usual.
    tc.outputs[0].DeleteCondition = "op = 'D'";
    auto run = Run(tc, CsvContainer({{"k", "int", ""}, {"k2", "int", ""}, {"v", "text", ""}, {"op", "text", ""}}));
    ASSERT_TRUE(run);
    // Taken after Init, so the search below sees the batch's own statements and not those of the
    // setup.
    const size_t before = StatementLog().size();
    // 1 updated, 2 deleted, 3 with a NULL op kept, 9 new; 8 new and flagged.
    // The upsert form leaves flagged rows out and deletes nothing.
    auto o = run->Batch({"1,1,A,I", "2,1,B,D", "3,1,C,", "9,1,N,I", "8,1,X,D"});
    ASSERT_TRUE(o.status.ok()) << o.status.message();
    // The upsert cases expect "2b" because the flagged record is dropped and the old row stays;
    // the other cases expect key 2 to be gone. Key 8 is new and flagged, so it appears in no
    // result. Key 4 has no record and stays 4d.
    EXPECT_EQ(Value("SELECT string_agg(k || v, ' ' ORDER BY k) FROM t"), c.after);
    auto log = StatementLog();
    bool seen = false;
    for (size_t i = before; i < log.size(); ++i) seen = seen || log[i].find(c.form_step) != std::string::npos;
    EXPECT_TRUE(seen) << c.form_step;
  }
}

TEST_F(EngineTestbed, TwoOutputsReadEachRecordOnceFromStaging) {
  Sql("CREATE TABLE a(k int, v text)");
  Sql("CREATE TABLE b(k int, v text)");
  TestConfig tc;
  tc.outputs.push_back(Output("a", "insert"));
  tc.outputs.push_back(Output("b", "insert"));
  tc.outputs[1].Filter = "k > 1";
  auto cfg = Config();
  // With several outputs the batch is copied to a temporary table first and each output reads that
  // copy. The items of a flow can be taken only once, so two reads of the external table would not
  // both see the batch.
  cfg->MultiOutputs = true;
  auto run = Run(tc, KV(), cfg);
  ASSERT_TRUE(run);
  EXPECT_NE(run->engine().GetStageTable().find("\"qvsstmp_"), std::string::npos);
  // The second batch shows that staging starts out empty again: rows left over from the first
  // would raise the count for a from 3 to 6.
  for (int batch = 0; batch < 2; ++batch) {
    auto o = run->Batch({"1,x", "2,y", "3,z"});
    ASSERT_TRUE(o.status.ok()) << o.status.message();
    EXPECT_EQ(o.rows.at("\"public\".\"a\""), 3);
    EXPECT_EQ(o.rows.at("\"public\".\"b\""), 2);
  }
  // 2 batches of 3 records make 6. Had each of the two outputs read the external table, the flow
  // would have been asked for every record twice.
  EXPECT_EQ(run->taken(), 6);
  EXPECT_EQ(Value("SELECT count(*) FROM a"), "6");
  EXPECT_EQ(Value("SELECT count(*) FROM b"), "4");
  // The staging table is emptied after every batch.
  EXPECT_EQ(Value("SELECT count(*) FROM " + run->engine().GetStageTable()), "0");
  // Targets are named in the same quoted form as the keys of the row counts. Batch passes an empty
  // list, which names no single target.
  EXPECT_EQ(run->engine().ResetExecs({"\"public\".\"x\""}).message(), "table \"public\".\"x\" is not in targets");
}

TEST_F(EngineTestbed, StagingRedirectsAServerErrorAndReturnsALostBackend) {
  Sql("CREATE TABLE a(k int, n int)");
  Sql("CREATE TABLE b(k int, v text)");
  TestConfig tc;
  tc.outputs.push_back(Output("a", "insert"));
  // The cast is part of the mapping, not of the external table: "2,zz" is read and staged as text
  // without trouble and fails only when the rows go into a.
  Map(tc.outputs[0], {{"k", "k"}, {"n", "v::int"}});
  tc.outputs.push_back(Output("b", "insert"));
  // The key names the backup table, so rows refused by a end up in qvssbackup_ka.
  tc.keys = {"ka", "kb"};
  auto cfg = Config();
  cfg->Staging = true;
  auto run = Run(tc, KV(), cfg);
  ASSERT_TRUE(run);
  auto o = run->Batch({"1,10", "2,zz", "3,30"});
  EXPECT_TRUE(engine::IsLogicalErrorRedirected(o.status)) << o.status.message();
  EXPECT_NE(o.status.message().find("invalid input syntax for type integer: \"zz\""), std::string::npos);
  // A redirected output has no entry at all, which sets it apart from one that loaded zero rows.
  EXPECT_EQ(o.rows.count("\"public\".\"a\""), 0u);
  EXPECT_EQ(o.rows.at("\"public\".\"b\""), 3);
  // One bad value undoes the whole statement for a, the good rows 1 and 3 included. Output b runs
  // on its own and still gets all three.
  EXPECT_EQ(Value("SELECT count(*) FROM a"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM b"), "3");
  // The backup holds the full batch with v as it was read, "zz" included. The trailing 3 counts
  // the non-NULL save timestamps, one for each row.
  EXPECT_EQ(Value("SELECT string_agg(k || ':' || v, ' ' ORDER BY k) || ' ' || count(qvss_save_timestamp) FROM "
                  "qvssbackup_ka"),
            "1:10 2:zz 3:30 3");

  // A target whose statement ends its own backend: not the batch's fault,
  // so it is returned as it came and nothing is saved.
  auto other = Open();
  Sql("CREATE TABLE c(k int, v text)");
  TestConfig tc2;
  tc2.outputs.push_back(Output("c", "insert"));
  // The expression ends the backend that evaluates it. The engine therefore runs on the separate
  // connection `other`, and conn_ stays alive for the query at the end.
  Map(tc2.outputs[0], {{"k", "CASE WHEN pg_terminate_backend(pg_backend_pid()) THEN k END"}, {"v", "v"}});
  tc2.keys = {"kc"};
  auto cfg2 = Config("qvkafkaload");
  cfg2->Staging = true;
  auto run2 = Run(tc2, KV(), cfg2, other);
  ASSERT_TRUE(run2);
  auto lost = run2->Batch({"1,x"});
  ASSERT_FALSE(lost.status.ok());
  // Only an error the server reports for a statement can be blamed on the data and redirected. A
  // lost connection counts as neither kind here, so Batch takes its rollback branch instead of
  // committing.
  EXPECT_FALSE(engine::IsLogicalErrorRedirected(lost.status));
  EXPECT_FALSE(db::IsServerStatementError(lost.status)) << lost.status.message();
  EXPECT_EQ(Value("SELECT count(*) FROM qvssbackup_kc"), "0");
}

TEST_F(EngineTestbed, RecoveryLoadsGoodRowsAndKeepsTheCastMessage) {
  Sql("CREATE TABLE t(k int, n int)");
  // A backup table filled while recovery was off: its rows get their error
  // text once the column is added.
  Sql("CREATE TABLE qvssbackup_kr(k int, v text, qvss_save_timestamp text)");
  // Row 7 can be cast by the mapping v::int and row 8 cannot. The table has no
  // qvss_expression_error column yet.
  Sql("INSERT INTO qvssbackup_kr VALUES (7, '70', 'then'), (8, 'bad', 'then')");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "insert"));
  Map(tc.outputs[0], {{"k", "k"}, {"n", "v::int"}});
  tc.keys = {"kr"};
  auto cfg = Config();
  cfg->Staging = true;
  cfg->AutoRecover = true;
  auto run = Run(tc, KV(), cfg);
  ASSERT_TRUE(run);
  // Checked before any batch, so this is the work of Init: it adds the column and runs the
  // expression test over the old rows. NULL means that the mapping can read the row, otherwise the
  // column holds the server's message.
  EXPECT_EQ(Value("SELECT string_agg(k || ':' || coalesce(qvss_expression_error, '<null>'), ' ' ORDER BY k) FROM "
                  "qvssbackup_kr"),
            "7:<null> 8:invalid input syntax for type integer: \"bad\"");
  // Check reads both version functions and fails when they are missing, so they have to exist
  // before the call.
  Versions("1.11.2", "1.11.2");
  qv::Status checked = run->engine().Check();  // every executor explains
  EXPECT_TRUE(checked.ok()) << checked.message();
  auto o = run->Batch({"1,10", "2,zz", "3,30"});
  // The status still says redirected although the good rows were loaded: record 2 stays behind in
  // the backup table.
  EXPECT_TRUE(engine::IsLogicalErrorRedirected(o.status)) << o.status.message();
  // The old good row 7 moves back along with 1 and 3.
  EXPECT_EQ(o.rows.at("\"public\".\"t\""), 3);
  EXPECT_EQ(Value("SELECT string_agg(k || ':' || n, ' ' ORDER BY k) FROM t"), "1:10 3:30 7:70");
  // Rows that reached the target are deleted from the backup, so 1, 3 and 7 are gone and cannot be
  // loaded a second time. Rows 2 and 8 stay, each with the reason.
  EXPECT_EQ(Value("SELECT string_agg(k || ':' || qvss_expression_error, ' ' ORDER BY k) FROM qvssbackup_kr"),
            "2:invalid input syntax for type integer: \"zz\" 8:invalid input syntax for type integer: \"bad\"");
}

TEST_F(EngineTestbed, BackupWithErrorColumnNeedsRecovery) {
  Sql("CREATE TABLE t(k int, v text)");
  // AutoRecover stays off in this test. The qvss_expression_error column is what tells Init that
  // the table was used with recovery before.
  Sql("CREATE TABLE qvssbackup_kx(k int, v text, qvss_save_timestamp text, qvss_expression_error text)");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "insert"));
  tc.keys = {"kx"};
  auto cfg = Config();
  cfg->Staging = true;
  EngineRun run(conn_, cfg, server_);
  EXPECT_EQ(run.Init(tc, KV(), "qvfileload").message(),
            "Recover failing batch is enabled before. Please either drop backup table or enable recover failing batch "
            "option.");
}

// Rejected rows of one batch's window, for the persistent log (no reuse)
// and the plain one (reuse); a job name with a blank and a quote in the
// LOCATION and in the error-log literals.
TEST_F(EngineTestbed, RejectedRowsCountOnlyTheirWindow) {
  Sql("CREATE TABLE t(k int, v text)");
  NamedJob job("my job's");
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "plain" : "persistent");
    // Both passes use the same table, and the row count at the end of each pass expects to start
    // from zero.
    Sql("TRUNCATE t");
    TestConfig tc;
    tc.outputs.push_back(Output("t", "insert"));
    // The limit lets a batch with one or two bad rows succeed; the bad rows go to the error log
    // and the good ones are loaded.
    tc.input.ErrorLimit = shared::ErrorLimit("10");
    auto cfg = Config();
    cfg->Reuse = reuse;
    cfg->ExtTableConfig.JobInfo = &job;
    auto run = Run(tc, KV(), cfg);
    ASSERT_TRUE(run);
    const std::string id = *run->engine().GetEngineUniqueID();
    EXPECT_EQ(run->engine().GetExtTable()->PersistentLog, !reuse);
    if (!reuse) {
      EXPECT_EQ(id, "\"public\".\"qvfileloadext_my job's\"");
    }
    auto first = run->Batch({"1,a", "x,b", "y,c"});
    ASSERT_TRUE(first.status.ok()) << first.status.message();
    // "x,b" and "y,c" have no integer in column k.
    EXPECT_EQ(first.rejected, 2);
    auto second = run->Batch({"2,a", "z,b"});
    ASSERT_TRUE(second.status.ok()) << second.status.message();
    // One row, "z,b". Without the time window the first batch's two would be counted as well and
    // give 3.
    EXPECT_EQ(second.rejected, 1);
    EXPECT_EQ(*run->engine().GetRejected(second.start, second.end), 1);
    EXPECT_EQ(*run->engine().GetRejected("", second.end), 3);  // an end alone is ignored
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "2");
    std::vector<exttable::ExtTableErrLog> rows;
    qv::Status st = db::SelectInto(*conn_, &rows, run->engine().GetErrorLogSQL(second.start, second.end));
    ASSERT_TRUE(st.ok()) << st.message();
    // An ASSERT, because the lines below read rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].RawData.find("z,b"), std::string::npos);
    EXPECT_NE(rows[0].ErrMsg.find("invalid input syntax for type integer"), std::string::npos);
  }
}

TEST_F(EngineTestbed, CheckComparesFormatterVersions) {
  Sql("CREATE TABLE t(k int, v text)");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "insert"));
  auto run = Run(tc, KV());
  ASSERT_TRUE(run);
  // Replaces both functions and checks again with the same engine, so Check has to read the
  // versions anew on every call.
  auto versions = [&](const std::string& fmt, const std::string& vannet) {
    Versions(fmt, vannet);
    return run->engine().Check();
  };
  // The version functions do not exist yet in the fresh database. rfind(text, 0) == 0 tests for a
  // prefix: what follows the colon is left open.
  EXPECT_EQ(run->engine().Check().message().rfind("Formatter check failed: the version of qvss extension version is "
                                                  "too old. Please run 'drop extension qvss;' to reload the "
                                                  "extension.: ",
                                                  0),
            0u);
  // What follows the dash is dropped before comparing, so 1.11.2-x equals 1.11.2. Both messages
  // below show the shortened form too.
  EXPECT_TRUE(versions("1.11.2", "1.11.2-x").ok());
  // The first argument belongs to the qvss extension and the second to vannet; the advice names
  // the extension whose version is off.
  EXPECT_EQ(versions("1.10.0-x", "1.11.2").message(),
            "Formatter check failed: qvss version '1.11.2' doesn't match formatter version '1.10.0'. Consider to run "
            "'drop extension qvss;' to reload the extension.");
  EXPECT_EQ(versions("1.11.2-x", "2.0").message(),
            "Formatter check failed: qvss version '1.11.2' doesn't match formatter version '2.0'. Consider to run "
            "'drop extension vannet;' to reload the extension.");
}

TEST_F(EngineTestbed, CsvHeaderAndEncodingLoseNoRow) {
  Sql("CREATE TABLE t(k int, v text)");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "insert"));
  tc.input.Encoding = "LATIN1";
  format::CSVFormatOpts opts;
  // The records carry no header line. If the option reached the external table's format, segments
  // would skip a first row that is data, and the count below would fall short of 3.
  opts.Header = true;
  auto run = Run(tc, CsvContainer({{"k", "int", ""}, {"v", "text", ""}}, opts));
  ASSERT_TRUE(run);
  // Three records on three segments: each segment's first row is data.
  auto o = run->Batch({"1,caf\xe9", "2,b", "3,c"});
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(o.rows.at("\"public\".\"t\""), 3);
  // Byte E9 is é in LATIN1 and becomes C3 A9 in UTF-8, so the value shows that the source encoding
  // was applied.
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = 1"), "caf\xc3\xa9");
}

TEST_F(EngineTestbed, CustomFormatThroughTheFormatter) {
  // The first string names the library that SetUpTestSuite copied into the cluster, the second the
  // C symbol in it. FramedJsonContainer refers to the function by its SQL name.
  Sql("CREATE FUNCTION framed_json_in() RETURNS record AS 'qvext_test_formatter', 'framed_json_import' LANGUAGE C "
      "STABLE");
  Sql("CREATE TABLE t(k int PRIMARY KEY, v text)");
  Sql("INSERT INTO t VALUES (1, 'old')");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "merge", {"k"}));
  // The match column k is a column of the target. The source has just doc, so the key itself comes
  // out of an expression.
  Map(tc.outputs[0], {{"k", "(doc->>'k')::int"}, {"v", "doc->>'v'"}});
  auto run = Run(tc, std::make_shared<FramedJsonContainer>());
  ASSERT_TRUE(run);
  auto o = run->Batch({R"({"k":1,"v":"new"})", R"({"k":2,"v":"two"})"});
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  // Key 1 is updated and key 2 inserted, and both count.
  EXPECT_EQ(o.rows.at("\"public\".\"t\""), 2);
  EXPECT_EQ(Value("SELECT string_agg(k || v, ' ' ORDER BY k) FROM t"), "1new 2two");
}

TEST_F(EngineTestbed, InitRefusesATableAnotherJobReads) {
  Sql("CREATE TABLE t(k int, v text)");
  NamedJob job("shared");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "insert"));
  auto cfg = Config();
  cfg->ExtTableConfig.JobInfo = &job;
  auto first = Run(tc, KV(), cfg);
  ASSERT_TRUE(first);
  auto cfg2 = Config();
  // The same job name gives both engines the same external table name, which is the clash under
  // test.
  cfg2->ExtTableConfig.JobInfo = &job;
  // On a session of its own, as another job would be. `first` stays in scope, so its engine still
  // holds the table while this Init runs.
  EngineRun second(Open(), cfg2, server_);
  EXPECT_EQ(second.Init(tc, KV(), "qvfileload").message(),
            "external table \"public\".\"qvfileloadext_shared\" is in use by another job");
  // The first job's table was not dropped under it.
  auto o = first->Batch({"1,a"});
  EXPECT_TRUE(o.status.ok()) << o.status.message();
}

// The statements of one engine, as the proxy logged them: the external
// table, the staging and temporary tables, the expression test and the
// batch's steps in their order.
TEST_F(EngineTestbed, StatementTextsReachTheServerAsBuilt) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("INSERT INTO t VALUES (1, 'a')");
  TestConfig tc;
  tc.outputs.push_back(Output("t", "update", {"k"}, {"v"}));
  tc.keys = {"kt"};
  auto cfg = Config();
  cfg->Staging = true;
  cfg->AutoRecover = true;
  // Taken before Run, because the expected list begins with the statements of Init.
  const size_t before = StatementLog().size();
  auto run = Run(tc, KV(), cfg);
  ASSERT_TRUE(run);
  auto o = run->Batch({"1,b"});
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  auto log = StatementLog();
  std::vector<std::string> mine;
  for (size_t i = before; i < log.size(); ++i) {
    const std::string& s = log[i];
    // Keeps the statements that name one of the engine's own objects, plus the savepoint. Others,
    // such as BEGIN, are left out and their place is not checked here.
    if (s.find("qvsstmp_") != std::string::npos || s.find("qvfileloadext_") != std::string::npos ||
        s.find("qvssbackup_kt") != std::string::npos || s.find("qvss_expr_test_kt") != std::string::npos ||
        s.rfind("SAVEPOINT", 0) == 0) {
      mine.push_back(s);
    }
  }
  // Temporary names differ per run: replace them by T1, T2 ...
  std::map<std::string, std::string> names;
  for (auto& s : mine) {
    for (size_t p = s.find("\"qvsstmp_"); p != std::string::npos; p = s.find("\"qvsstmp_", p + 1)) {
      // A quote, the 8 characters of qvsstmp_, a 32-character suffix and the closing quote: 42 in
      // all. A change to the form of temporary names has to be followed here.
      std::string n = s.substr(p, 1 + 8 + 32 + 1);
      // Since C++17 the right side of an assignment is evaluated first, so names.size() is still 0
      // for the first name and it becomes T1. Numbers follow the order of first appearance, which
      // ties T1, T2 and T3 in the expected texts to the order of creation.
      if (!names.count(n)) names[n] = "T" + std::to_string(names.size() + 1);
      s.replace(p, n.size(), names[n]);
    }
  }
  // 14 is the length of "qvfileloadext_", which leaves the part of the table's name that differs
  // from run to run.
  const std::string ext = "\"public\".\"qvfileloadext_" + run->engine().GetExtTable()->Desc->DestTable.substr(14) + "\"";
  const std::string loc = "qvfdist://" + run->token() + "@127.0.0.1:" + std::to_string(server_->Port()) +
                          "/qvfileload/" + exttable::EscapePathElement(ext);
  // The rows go from the external table to T1, on to T2, and one per key to T3, which updates the
  // target. The savepoint follows the two staging inserts, so rolling back to it keeps the staged
  // rows for the backup. The last statement is GetRejected, which Batch calls before Commit.
  const std::vector<std::string> want = {
      "DROP EXTERNAL TABLE IF EXISTS " + ext,
      "CREATE READABLE EXTERNAL TABLE " + ext + "(k int, v text) LOCATION('" + loc + "') FORMAT 'CSV'(delimiter as "
      "E'\\x2c') ",
      "CREATE TEMP TABLE T1(LIKE " + ext + ")",
      "CREATE TEMP TABLE T2(LIKE T1)",
      "CREATE  TABLE \"public\".\"qvssbackup_kt\"(LIKE T2)",
      "\nCREATE OR REPLACE FUNCTION \"public\".\"qvss_expr_test_kt\"(T2) RETURNS text AS $$\nDECLARE\nerr_txt "
      "text;\nresult record;\nBEGIN\nSELECT k,v FROM (SELECT $1.*) t INTO result;\nRETURN NULL;\nEXCEPTION WHEN "
      "OTHERS THEN\n    GET STACKED DIAGNOSTICS err_txt = MESSAGE_TEXT;\n    RETURN err_txt;\nEND;\n$$ IMMUTABLE "
      "LANGUAGE plpgsql;\n",
      "ALTER TABLE \"public\".\"qvssbackup_kt\" ADD COLUMN qvss_save_timestamp text",
      "ALTER TABLE \"public\".\"qvssbackup_kt\" ADD COLUMN qvss_expression_error text",
      "UPDATE \"public\".\"qvssbackup_kt\" SET qvss_expression_error = \"public\".\"qvss_expr_test_kt\"(ROW(k,v)::T2)",
      "CREATE TEMP TABLE T3(LIKE \"public\".\"t\")",
      "INSERT INTO T1 (SELECT * FROM " + ext + ")",
      "INSERT INTO T2 (SELECT * FROM T1)",
      "SAVEPOINT stage",
      "INSERT INTO T3(k,v) (SELECT ext.k,ext.v FROM (SELECT ext.k,ext.v,row_number() OVER (PARTITION BY \"k\") AS "
      "qvss_rank FROM (SELECT k AS k,v AS v FROM T2) AS ext) AS ext WHERE ext.qvss_rank = 1)",
      "UPDATE \"public\".\"t\" AS into_table SET \"v\" = ext.v FROM T3 AS ext WHERE into_table.\"k\" = ext.k",
      "TRUNCATE TABLE T3",
      "TRUNCATE TABLE T2",
      "TRUNCATE TABLE T1",
      "SELECT COUNT(*) FROM qv_read_persistent_error_log('" + ext + "') WHERE cmdtime >= '" + o.start +
          "' AND cmdtime <= '" + o.end + "'",
  };
  // The whole lists are compared, so an additional or reordered statement fails as well.
  EXPECT_EQ(mine, want);
  EXPECT_EQ(Value("SELECT v FROM t"), "b");
}

// A dry run over the recorder, every batch taking the failing-batch path:
// staging, savepoint, rollback, backup and recovery in this order.
TEST_F(EngineTestbed, DryRunRecordsTheFailingBatchPath) {
  Sql("CREATE TABLE t(k int, v text)");
  auto pseudo = db::NewPseudoConnection();
  // The recorder gets the real connection, yet the last check of this test shows that the backup
  // table was never created there.
  ASSERT_TRUE(pseudo->SetConnection(conn_).ok());
  TestConfig tc;
  tc.outputs.push_back(Output("t", "insert"));
  tc.keys = {"kd"};
  auto cfg = Config();
  cfg->Staging = true;
  cfg->AutoRecover = true;
  // In a dry run no insert really fails; this option has the steps for a failing batch recorded
  // all the same. Execute then returns OK.
  cfg->IncludeErrorProcessInDryRun = true;
  ext::ExternalTableEngine engine(pseudo, cfg);
  qv::Status st = engine.Init(tc, *KV());
  ASSERT_TRUE(st.ok()) << st.message();
  engine::ExecuteResult rows;
  ASSERT_TRUE(engine.Begin().ok());
  st = engine.Execute(&rows);
  EXPECT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(engine.Commit().ok());
  // Prefixes, since temporary names differ per run. After the rollback the staged rows go to the
  // backup and staging is emptied; then rows come back into staging, are deleted from the backup
  // and inserted into the target again. Two truncates and the commit end the batch.
  const std::vector<std::string> order = {
      "BEGIN", "INSERT INTO \"qvsstmp_", "INSERT INTO \"qvsstmp_", "SAVEPOINT stage", "INSERT INTO \"public\".\"t\"",
      "ROLLBACK TO SAVEPOINT stage", "INSERT INTO \"public\".\"qvssbackup_kd\"", "TRUNCATE TABLE \"qvsstmp_",
      "INSERT INTO \"qvsstmp_", "DELETE FROM \"public\".\"qvssbackup_kd\"", "INSERT INTO \"public\".\"t\"",
      "TRUNCATE TABLE \"qvsstmp_", "TRUNCATE TABLE \"qvsstmp_", "COMMIT"};
  std::vector<std::string> records = pseudo->GetAllRecords();
  // Skips what Init recorded; the batch starts at the first BEGIN.
  auto it = std::find(records.begin(), records.end(), "BEGIN");
  ASSERT_NE(it, records.end());
  std::vector<std::string> got;
  for (; it != records.end(); ++it) {
    for (const auto& o : order) {
      if (it->rfind(o, 0) == 0) {
        got.push_back(o);
        // Some prefixes occur more than once in the list. Without the break a single record would
        // be added once for each occurrence.
        break;
      }
    }
  }
  EXPECT_EQ(got, order);
  // Nothing reached the database.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE tablename = 'qvssbackup_kd'"), "0");
}

// Mappings that read keys of a json source column from one json_to_record
// of the record give what each mention gives on its own, for every kind of
// json text; the mentions the rewrite cannot read alike stay as written.
TEST_F(EngineTestbed, JsonOnceReadsWhatEachMentionReads) {
  // A PostgreSQL identifier holds 63 bytes. k63 just fits as a field name of json_to_record, while
  // k64 would be cut to the same 63 letters and read the wrong key.
  const std::string k63(63, 'k'), k64(64, 'k');
  Sql("CREATE TABLE src(n int, doc json)");
  // The first document gathers the hard cases of an object: escapes, number spellings, a null, a
  // duplicate key, a quote in a key and keys that differ by case. The others are scalars, arrays
  // and objects whose members have another type than the paths expect.
  const std::vector<std::string> docs = {
      R"({"s":"q\"b\\ \/ \n\t \u00e9 \ud83d\ude00 é","i":1e+100,"d":-0.0,"f":0.1,"e":true,"nul":null,)"
      R"("inner":{"a":1,"b":"x"},"arr":[1,2,3],"g":{"h":[10,{"z":1}]},"dup":1,"dup":2,"a\"b":"quoted",)"
      R"("A":"upper",")" + k63 + R"(":63,")" + k64 + R"(":64,"n":"shadow"})",
      R"({})", R"(5)", R"("str")", R"([{"inner":1}])", R"([{"a":1},2])", R"(null)", R"(true)",
      R"({"inner":null,"arr":null,"g":"s","s":""})",
      R"( { "inner" : { "a" : [ 1 , 2 ] , "b" : { "c" : "d" } } , "arr" : [ ] , "g" : { "h" : null } } )",
      R"({"inner":"notobj","doc":1,"arr":{"x":[1]},"i":-12,"f":1.5E-7})",
      R"({"inner":{"a":{"deep":[true,false,null]}},"s":"\"quoted\""})",
  };
  std::string values;
  for (size_t i = 0; i < docs.size(); ++i) values += qv::Sprintf("%s(%d, %s)", i ? "," : "", i, db::QuoteLiteral(docs[i]));
  // Row 99 has an SQL NULL instead of a json text, which is not the same as the document null.
  Sql("INSERT INTO src VALUES " + values + ", (99, NULL)");

  struct Case {
    std::string expr;
    // Whether ReadJsonOnce has to change the expression; false means that the text must come back
    // as it was.
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"doc->>'s'", true},
      {"(doc->>'i')::numeric", true},
      {"doc ->> 'd'", true},
      {"doc->>'f' || '|'", true},
      {"doc->>'e' = 'true'", true},
      {"coalesce(doc->>'nul', 'none')", true},
      {"CASE WHEN doc->>'s' IS NULL THEN 'no' ELSE doc->>'s' END", true},
      {"doc->>'dup'", true},
      {"doc->>'a\"b'", true},
      {"doc->>'A'", true},
      {"\"doc\"->>'s'", true},
      {"DOC->>'inner'", true},
      {"doc->>'" + k63 + "'", true},
      {"doc#>>'{inner,a}'", true},
      {"doc #>> '{ inner , b , c }'", true},
      {"doc#>>'{inner}'", true},
      {"doc#>>'{g,h,1,z}'", true},
      {"doc#>>'{inner,a,deep,2}'", true},
      {"doc->'arr'", true},
      {"doc->'nul'", true},
      {"doc->'inner'", true},
      {"doc->'inner'->>'b'", true},
      {"doc->'g'->'h'->1", true},
      {"doc->>'" + k64 + "'", false},  // the field's name would be cut
      {"doc->>'doc'", false},          // the field would shadow the column
      {"doc->>'n'", false},            // ... or the condition's column
      {"doc->>''", false},
      {"doc->>'i'::text", false},      // the cast is the literal's
      {"doc::json->>'s'", false},
      {"doc->>'s' COLLATE \"C\"", false},  // the collation is the literal's
      {"doc#>>'{0,a}'", false},        // indexes an array record
      {"doc->>E's'", false},
      {"doc#>'{inner,a}'", false},
      {"(SELECT doc->>'s' FROM (SELECT 1) AS t)", false},
  };
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.expr);
  // The condition is handed over too, because its column n must not be hidden by a field of that
  // name. This is why doc->>'n' stays as written.
  const std::string cond = "n IS NOT NULL";
  engine::JsonOnceSelect once = engine::ReadJsonOnce(exprs, {"doc"}, {cond});
  ASSERT_FALSE(once.joins.empty());
  std::string oldCols, newCols, differs;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(once.expressions[i] != cases[i].expr, cases[i].rewritten) << cases[i].expr << " -> " << once.expressions[i];
    // Cast to text because json has no equality operator, and because the texts have to agree to
    // the letter: 1e+100 written another way would be a difference.
    oldCols += qv::Sprintf(", (%s)::text AS c%d", cases[i].expr, i);
    newCols += qv::Sprintf(", (%s)::text AS c%d", once.expressions[i], i);
    // IS DISTINCT FROM treats NULL as an ordinary value, so NULL against 'x' is reported. The
    // substr removes the outer quotes of the quoted expression and keeps its doubled inner ones,
    // so that it fits inside the surrounding literal. CASE stops at the first hit, which gives one
    // difference per row.
    differs += qv::Sprintf(" WHEN o.c%d IS DISTINCT FROM w.c%d THEN 'case %d (%s): ' || coalesce(o.c%d, 'NULL') || ' "
                           "against ' || coalesce(w.c%d, 'NULL')",
                           i, i, i, db::QuoteLiteral(cases[i].expr).substr(1, db::QuoteLiteral(cases[i].expr).size() - 2),
                           i, i);
  }
  const std::string oldSql = "SELECT n" + oldCols + " FROM src WHERE " + cond;
  const std::string newSql = "SELECT n" + newCols + " FROM src" + once.joins + " WHERE " + cond;
  // 12 documents and the NULL row make 13. The join must neither drop a row whose document is no
  // object nor double one; a doubled row with equal values would pass the comparison below.
  EXPECT_EQ(Value("SELECT count(*) FROM (" + newSql + ") w"), std::to_string(docs.size() + 1));
  // The full join keeps rows found on one side alone, and they are reported as missing. string_agg
  // over no rows is NULL, which becomes 'none'; otherwise the failure lists row, case and both
  // values.
  EXPECT_EQ(Value("SELECT coalesce(string_agg('row ' || n || ', ' || d, '; '), 'none') FROM (SELECT coalesce(o.n, w.n) "
                  "AS n, CASE WHEN o.n IS NULL OR w.n IS NULL THEN 'missing row'" + differs + " END AS d FROM (" +
                  oldSql + ") o FULL JOIN (" + newSql + ") w ON o.n = w.n) x WHERE d IS NOT NULL"),
            "none")
      << newSql;
}

}  // namespace
}  // namespace qvss::enginetest
