// The connection, catalog inquiries and tasks against the testbed cluster.
#include <gtest/gtest.h>

#include "qvss/utils/db/test/capture_logger.h"
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/prepare_teardown.h"
#include "qvss/utils/db/pseudo_connection.h"
#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"
#include "qvtestbed/testbed.h"

namespace qvss::db {
namespace {

namespace fs = std::filesystem;

using qvss::testing::CaptureLogger;
using qvss::testing::WithLogger;

// Collects log lines for checks on what a component logged.

std::string Unique(const std::string& prefix) {
  // The generator is seeded once per process and the process id is part of the name, which keeps
  // parallel runs apart. Roles need this because they belong to the whole cluster and not to one
  // test's database.
  static std::mt19937_64 rng(std::random_device{}());
  return prefix + std::to_string(getpid()) + "_" + std::to_string(rng() % 1000000);
}

// The cluster is looked up once for the suite, while each test gets a database of its own. Tests
// can therefore use fixed table names and leave their tables behind; only objects shared by the
// cluster, such as roles, need unique names and a cleanup.
class TestbedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = new qvtestbed::ClusterInfo(*c);
    // Without the dialect proxy, version() is the server's own; qvhost's
    // stand-in answers when its schema comes before pg_catalog.
    if (info_->port == info_->coordinator_port) setenv("PGOPTIONS", "-c search_path=public,qvhost,pg_catalog", 1);
    // libpq takes a default SSL mode from this variable. It is cleared so that the login test sees
    // what happens when no mode is given at all.
    unsetenv("PGSSLMODE");
  }

  void SetUp() override {
    auto db = qvtestbed::FreshDatabase("qvdb");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
  }

  // Uses the port that clients are meant to use, which is the proxy's when there is one. A test
  // that must reach the coordinator itself builds its own name with coordinator_port.
  DataSourceName Dsn(const std::string& user, const std::string& password) const {
    return NewDataSourceName(db_, user, password, info_->host, info_->port, "qvss-db-test");
  }

  // A failed open is reported but does not end the test, since this function has to return a
  // value. The caller gets null and must assert the pointer before using it.
  std::shared_ptr<QVDBConnection> Job(std::shared_ptr<Logger> logger = nullptr) {
    DataSourceName d = Dsn(info_->user, info_->password);
    auto c = OpenDBConn(qv::Context::Background(), d, std::move(logger));
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }

  // The ASSERT leaves this helper and not the calling test, so the test goes on after a failed
  // statement. The message includes the SQL to make later failures easier to trace back.
  static void MustExec(QVDBConnection& c, const std::string& sql) {
    auto r = c.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }

  static qvtestbed::ClusterInfo* info_;
  std::string db_;
};

qvtestbed::ClusterInfo* TestbedTest::info_ = nullptr;

// Follows one role name and password through both places where they need quoting: the SQL that
// creates the role and the connection settings used to log in.
TEST_F(TestbedTest, LoginWithAwkwardRoleNameAndPassword) {
  auto admin = Job();
  ASSERT_TRUE(admin);
  // Spaces, a single quote and a backslash each have a meaning in SQL or in a connection string.
  // The password adds double quotes to these.
  const std::string role = Unique("qv user 'o\\k ");
  const std::string password = "pa ss'w\\rd \"x\"";
  MustExec(*admin, "CREATE ROLE " + QuoteIdentifier(role) + " LOGIN PASSWORD " + QuoteLiteral(password));

  DataSourceName d = Dsn(role, password);
  auto c = OpenDBConn(qv::Context::Background(), d, nullptr);
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::string who;
  ASSERT_TRUE(GetInto(**c, &who, "SELECT current_user").ok());
  // The server reports the role it logged in, so a name that was cut or unescaped wrongly on the
  // way would differ here.
  EXPECT_EQ(who, role);
  ASSERT_TRUE((*c)->Close().ok());

  // No SSL mode given: the session is encrypted (seen on the coordinator
  // itself, since the proxy ends TLS in front of it).
  DataSourceName direct = NewDataSourceName(db_, role, password, info_->host, info_->coordinator_port, "");
  auto d2 = OpenDBConn(qv::Context::Background(), direct);
  ASSERT_TRUE(d2.ok()) << d2.status().message();
  std::string ssl;
  // pg_stat_ssl has a row for each session, so the filter on the own backend is needed. The cast
  // makes the answer "true"; a plain boolean would arrive as "t".
  ASSERT_TRUE(GetInto(**d2, &ssl, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()").ok());
  EXPECT_EQ(ssl, "true");
  // The settings still hold no mode, so the encryption seen above came from the default.
  EXPECT_EQ(direct.SSLMode(), "");

  DataSourceName wrong = Dsn(role, "nope");
  auto refused = OpenDBConn(qv::Context::Background(), wrong, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("password authentication failed"), std::string::npos)
      << refused.status().message();
  // The error text may end up in logs, so the password that was tried must not be in it.
  EXPECT_EQ(refused.status().message().find("nope"), std::string::npos);
  // Dropping the database does not remove a role, so it has to go explicitly.
  MustExec(*admin, "DROP ROLE " + QuoteIdentifier(role));
}

// Needs two sessions: conn is blocked in its statement, while admin watches the server's activity
// view from the canceller thread.
TEST_F(TestbedTest, ContextCancelsRunningStatement) {
  auto conn = Job();
  auto admin = Job();
  ASSERT_TRUE(conn && admin);
  auto cc = qv::WithCancel(qv::Context::Background());
  ASSERT_TRUE(conn->SetContext(cc.ctx).ok());
  // Put into the statement as an SQL comment, so the activity view can tell this sleep from any
  // other statement running on the cluster.
  const std::string marker = Unique("sleep_");
  // A jthread joins when it goes out of scope, so a failing ASSERT further down cannot leave it
  // running with references to admin, marker and cc, which are declared earlier and destroyed
  // later.
  std::jthread canceller([&] {
    // Cancel once the statement is seen running on the server.
    for (int i = 0; i < 1000; ++i) {
      std::vector<int64_t> n;
      // The pattern travels as an argument. The text of this lookup holds $1 and not the marker,
      // so the lookup does not find itself and cancel too early.
      auto s = SelectInto(*admin, &n,
                          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1",
                          {"%" + marker + "%"});
      if (s.ok() && !n.empty() && n[0] > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also reached when the loop runs out after 1000 waits of 10 ms, about 10 seconds, so the
    // sleep is cancelled even if it was not seen.
    cc.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = conn->Exec("SELECT pg_sleep(60) /* " + marker + " */");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(qv::ErrCanceled)) << r.status().message();
  // Well under the 60 seconds of the sleep, so the statement was really interrupted, and well
  // above the 10 seconds or so that the polling may take.
  EXPECT_LT(took, std::chrono::seconds(30));

  // Select and Get ignore the ended context; Exec and Query stop at once.
  std::vector<int64_t> one;
  ASSERT_TRUE(SelectInto(*conn, &one, "SELECT 1").ok());
  EXPECT_EQ(one, std::vector<int64_t>{1});
  EXPECT_TRUE(conn->Exec("SELECT 1").status().Is(qv::ErrCanceled));
  EXPECT_TRUE(conn->Query("SELECT 1").status().Is(qv::ErrCanceled));
  // A fresh context makes Exec work again, which shows that the cancel ended the statement and not
  // the session.
  ASSERT_TRUE(conn->SetContext(qv::Context::Background()).ok());
  EXPECT_TRUE(conn->Exec("SELECT 1").ok());
}

// One connection holds at most one transaction. The test goes through the refused calls, a
// rollback, a commit after a failed statement and a normal commit, all on the same connection, so
// state left over from one part would break the next.
TEST_F(TestbedTest, TransactionsOneAtATime) {
  auto conn = Job();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Commit().message(), "Cannot commit transaction; there is no transaction in progress");
  EXPECT_EQ(conn->Rollback().message(), "Cannot rollback transaction; there is no transaction in progress");
  ASSERT_TRUE(conn->Begin().ok());
  // The refused second Begin must leave the first transaction open; the Rollback below succeeds
  // only if it does.
  EXPECT_EQ(conn->Begin().message(), "Cannot begin transaction; there is already a transaction in progress");
  MustExec(*conn, "CREATE TABLE tx_a(a int)");
  ASSERT_TRUE(conn->Rollback().ok());
  // CREATE TABLE is transactional in PostgreSQL, so the existence of the table tells whether the
  // work was kept.
  EXPECT_FALSE(*conn->CheckTableExist("public", "tx_a"));

  // A commit of a failed transaction is reported, and the transaction is gone.
  ASSERT_TRUE(conn->Begin().ok());
  MustExec(*conn, "CREATE TABLE tx_b(a int)");
  // After an error the server ignores further work in the transaction and answers COMMIT with a
  // rollback, without raising an error. The connection has to notice this, or the caller would
  // believe that tx_b was saved.
  EXPECT_FALSE(conn->Exec("SELECT * FROM no_such_table").ok());
  EXPECT_TRUE(conn->Commit().Is(ErrCommitRolledBack));
  EXPECT_EQ(conn->Commit().message(), "Cannot commit transaction; there is no transaction in progress");
  EXPECT_FALSE(*conn->CheckTableExist("public", "tx_b"));

  ASSERT_TRUE(conn->Begin().ok());
  MustExec(*conn, "CREATE TABLE tx_c(a int)");
  ASSERT_TRUE(conn->Commit().ok());
  EXPECT_TRUE(*conn->CheckTableExist("public", "tx_c"));

  auto rows = conn->Exec("INSERT INTO tx_c SELECT generate_series(1, 3)");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows_affected, 3);
  EXPECT_FALSE(rows->last_insert_id);
  ResultSet none;
  // The table holds 1, 2 and 3, so nothing is above 5, and Get reports that through a status of
  // its own.
  EXPECT_TRUE(conn->Get(&none, "SELECT a FROM tx_c WHERE a > 5").Is(ErrNoRows));
}

TEST_F(TestbedTest, ServerVersionAndErrorLogSupport) {
  auto conn = Job();
  ASSERT_TRUE(conn);
  auto v = conn->GetQVDBVersion();
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(*v, (SemVersion{7, 2, 0}));
  EXPECT_TRUE(IsDoingRecover(*conn).ok());
  EXPECT_TRUE(*conn->HasPersistentErrorLogSupport());
}

TEST_F(TestbedTest, CatalogAnswersOnRealTables) {
  auto conn = Job();
  ASSERT_TRUE(conn);
  // Each object is here for one distinction: two tables named "Orders" with different keys, a
  // dropped column that PostgreSQL still keeps in its catalog, a view and a partitioned parent to
  // be left out of listings, and one table for each kind of storage.
  MustExec(*conn,
           "CREATE SCHEMA s1;"
           "CREATE TABLE s1.\"Orders\"(id int NOT NULL, region text, name varchar(10), code char(4), amount "
           "numeric(12,3), blob bytea, gone int, PRIMARY KEY (id, region), UNIQUE (name));"
           "ALTER TABLE s1.\"Orders\" DROP COLUMN gone;"
           // Same name on the search path, other keys.
           "CREATE TABLE public.\"Orders\"(region text PRIMARY KEY, id int);"
           "CREATE TABLE public.plain(a int);"
           "CREATE VIEW public.v AS SELECT 1 AS x;"
           "CREATE TABLE public.part(a int) PARTITION BY RANGE (a);"
           "CREATE TABLE public.aor(a int) USING ao_row;"
           "CREATE TABLE public.aoc(a int) USING ao_column;"
           "CREATE FUNCTION s1.f(a anyelement, b json) RETURNS int AS 'SELECT 1' LANGUAGE sql;");

  auto cols = conn->DescribeTable("s1", "Orders");
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  std::vector<std::string> names;
  for (const auto& c : *cols) names.push_back(c.Name() + ":" + c.DatabaseTypeName());
  // The names are the server's internal ones in upper case, so int becomes INT4 and char(4)
  // becomes BPCHAR. The dropped column gone must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"id:INT4", "region:TEXT", "name:VARCHAR", "code:BPCHAR",
                                             "amount:NUMERIC", "blob:BYTEA"}));
  // The second value says whether the first is known. Here id is known to be not nullable.
  EXPECT_EQ((*cols)[0].Nullable(), std::make_pair(false, true));
  // PostgreSQL stores the length of varchar(10) as type modifier 14, four more than declared, and
  // the four has to be taken off again.
  EXPECT_EQ((*cols)[2].Length(), std::make_pair(int64_t{10}, true));
  EXPECT_EQ((*cols)[3].Length(), std::make_pair(int64_t{4}, true));
  // Both numbers sit in one type modifier: numeric(12,3) is stored as 12 * 65536 + 3 + 4 = 786439.
  // Without the 4, the upper half gives the precision 12 and the lower half the scale 3.
  EXPECT_EQ((*cols)[4].DecimalSize(), std::make_tuple(int64_t{12}, int64_t{3}, true));
  // bytea has no declared limit, which is reported as the largest int64 and still counts as known.
  EXPECT_EQ((*cols)[5].Length(), std::make_pair(std::numeric_limits<int64_t>::max(), true));
  // An unknown table gives an empty list and no error, so a caller who needs the table must check
  // for that.
  EXPECT_TRUE(conn->DescribeTable("s1", "missing")->empty());

  EXPECT_TRUE(*conn->CheckTableExist("s1", "Orders"));
  // Names are compared exactly as stored; nothing is folded to lower case as it is in the
  // recording connection.
  EXPECT_FALSE(*conn->CheckTableExist("s1", "orders"));
  // The first column of the key (id, region) is no key of its own.
  EXPECT_FALSE(*conn->CheckPrimaryKey("s1", "Orders", "id"));
  EXPECT_FALSE(*conn->CheckPrimaryKey("s1", "Orders", "region"));
  EXPECT_TRUE(*conn->CheckPrimaryKey("public", "Orders", "region"));
  EXPECT_TRUE(*conn->CheckUniqueKey("s1", "Orders", "name"));
  auto combined = conn->CheckCombinePrimaryKeys("s1", "Orders", {"id", "region"});
  ASSERT_TRUE(combined.ok()) << combined.status().message();
  EXPECT_TRUE(*combined);
  // The column list must cover the whole key: id alone is a part of (id, region) and does not
  // count.
  EXPECT_FALSE(*conn->CheckCombinePrimaryKeys("s1", "Orders", {"id"}));
  // public."Orders" comes first on the search path; its key is (region).
  EXPECT_FALSE(*conn->CheckCombinePrimaryKeys("public", "Orders", {"id", "region"}));
  EXPECT_TRUE(*conn->CheckCombinePrimaryKeys("public", "Orders", {"region"}));
  EXPECT_TRUE(*conn->CheckCombineUniqueKeys("s1", "Orders", {"name"}));

  // Schema, name and the full list of argument types must match. The next two lines change one of
  // these at a time: a shorter list, then another schema.
  EXPECT_TRUE(*conn->CheckFunctionExist("s1", "f", {"anyelement", "json"}));
  EXPECT_FALSE(*conn->CheckFunctionExist("s1", "f", {"json"}));
  EXPECT_FALSE(*conn->CheckFunctionExist("public", "f", {"anyelement", "json"}));

  std::map<std::string, std::string> storage;
  for (const char* t : {"plain", "part", "aor", "aoc"}) {
    auto s = conn->GetTableStorage("public", t);
    // An error text takes the place of the storage type, so one comparison shows the outcome for
    // the four tables together instead of stopping at the first failure.
    storage[t] = s.ok() ? *s : s.status().message();
  }
  EXPECT_EQ(storage, (std::map<std::string, std::string>{
                         {"plain", "heap"}, {"part", "partitioned"}, {"aor", "ao"}, {"aoc", "aoco"}}));
  EXPECT_EQ(conn->GetTableStorage("public", "nope").status().message(),
            "GetTableStorage: There is no the table nope in qvdb");

  // An empty schema name is accepted. Views and partitioned parents stay out of the answer, so v
  // and part are missing although both exist.
  auto tables = conn->ListTable("");
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  // A set, because "Orders" exists in two schemas and could be listed twice.
  std::set<std::string> listed;
  for (const auto& t : *tables) {
    listed.insert(t.Name);
    EXPECT_EQ(t.Type, "table");
  }
  EXPECT_TRUE(listed.count("plain") && listed.count("Orders"));
  EXPECT_FALSE(listed.count("v") || listed.count("part"));

  auto schemas = conn->ListSchema();
  ASSERT_TRUE(schemas.ok()) << schemas.status().message();
  std::vector<std::string> schema_names;
  for (const auto& s : *schemas) schema_names.push_back(s.Name);
  EXPECT_TRUE(std::is_sorted(schema_names.begin(), schema_names.end()));
  EXPECT_NE(std::find(schema_names.begin(), schema_names.end(), "s1"), schema_names.end());
  for (const auto& n : schema_names) {
    // rfind with position 0 looks at the start of the name only, so this is a prefix test; a name
    // with pg_ further inside would pass.
    EXPECT_NE(n.rfind("pg_", 0), 0u) << n;
    EXPECT_NE(n, "information_schema");
  }

  // The double negative passes when the answer is true, as no row was put into this table.
  // IsEmptyTable takes one name that is already quoted, while the existence checks take schema and
  // table unquoted.
  EXPECT_FALSE(*conn->IsEmptyTable(GetQuotedSchemaTable("s1", "Orders")) == false);
  MustExec(*conn, "INSERT INTO public.plain VALUES (1)");
  EXPECT_FALSE(*conn->IsEmptyTable(GetQuotedSchemaTable("public", "plain")));

  // The new name is given unquoted, with a capital letter and a space, and must arrive unchanged.
  ASSERT_TRUE(conn->RenameTable("public", "plain", "Plain 2").ok());
  EXPECT_TRUE(*conn->CheckTableExist("public", "Plain 2"));
  // CreateTable expects the quoted full name. Neither column has its flag set, so no distribution
  // key is named.
  auto made = conn->CreateTable(GetQuotedSchemaTable("s1", "hist"), {{"k", "text", false}, {"v", "bigint", false}});
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_TRUE(*conn->CheckTableExist("s1", "hist"));
  EXPECT_EQ(conn->CreateTable("x", {}).status().message(), "Invalid column description");
}

// PostgreSQL creates the temporary schema with the first temporary table of a session, so the
// lookup has to fail before that table exists and succeed after it.
TEST_F(TestbedTest, TempSchemaOfTheSession) {
  auto conn = Job();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->CurrentTempSchema().status().message(), "no temp schema found for current session");
  MustExec(*conn, "CREATE TEMP TABLE t(a int)");
  auto s = conn->CurrentTempSchema();
  ASSERT_TRUE(s.ok()) << s.status().message();
  // The number behind the prefix depends on the session, so only the prefix is compared.
  EXPECT_EQ(s->rfind("pg_temp_", 0), 0u) << *s;
  auto cols = conn->DescribeTable(*s, "t");
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(cols->size(), 1u);
}

TEST_F(TestbedTest, ForeignTablesAndErrorLogs) {
  auto conn = Job();
  ASSERT_TRUE(conn);
  // The three tables differ in log_errors, the value that GetExtTableInfo has to return. They are
  // described but not read, so nothing has to answer at their location.
  auto made = conn->Exec(
      "CREATE FOREIGN TABLE ext_p(a int) SERVER qv_ext OPTIONS (location 'qvfdist://127.0.0.1:1/x', format 'csv', "
      "log_errors 'p', reject_limit '10', reject_type 'rows', writable 'false');"
      "CREATE FOREIGN TABLE ext_t(a int) SERVER qv_ext OPTIONS (location 'qvfdist://127.0.0.1:1/x', format 'csv', "
      "log_errors 't', reject_limit '10', reject_type 'rows', writable 'false');"
      "CREATE FOREIGN TABLE ext_f(a int) SERVER qv_ext OPTIONS (location 'qvfdist://127.0.0.1:1/x', format 'csv', "
      "log_errors 'f', writable 'false');");
  if (!made.ok()) GTEST_SKIP() << "external tables are not available: " << made.status().message();
  std::map<std::string, std::string> got;
  for (const char* t : {"ext_p", "ext_t", "ext_f"}) {
    auto i = conn->GetExtTableInfo("public", t);
    ASSERT_TRUE(i.ok()) << i.status().message();
    // "none" keeps a table without external information apart from one whose LogErrors is "f".
    got[t] = i->has_value() ? (*i)->LogErrors : "none";
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"ext_p", "p"}, {"ext_t", "t"}, {"ext_f", "f"}}));
  auto missing = conn->GetExtTableInfo("public", "nope");
  ASSERT_TRUE(missing.ok());
  // A table that is not found is an empty optional with an OK status. GetTableStorage differs and
  // returns an error for an unknown name.
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(*conn->GetTableStorage("public", "ext_p"), "foreign");
}

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string and no error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stand-ins for the formatter extensions, put into the server's extension
// directory unless real ones are installed there, and taken away again
// unless something replaced them meanwhile.
class StandInExtensions {
 public:
  StandInExtensions() {
    fs::path dir = fs::path(QV_PG_SHAREDIR) / "extension";
    for (const char* name : {"qvss", "vannet"}) {
      // The control file decides for the whole extension: when it exists, neither file of that
      // name is touched.
      if (fs::exists(dir / (std::string(name) + ".control"))) continue;
      for (const auto& f : {std::string(name) + ".control", std::string(name) + "--1.11.2.sql"}) {
        // With an error code, a failed copy does not throw. The constructor finishes with ok_
        // false, so the destructor still runs and removes what was copied before the failure.
        std::error_code ec;
        fs::copy_file(fs::path(QV_TESTDATA) / f, dir / f, fs::copy_options::overwrite_existing, ec);
        if (ec) {
          ok_ = false;
          return;
        }
        // Added after the copy succeeded, so the destructor deals only with files that this object
        // put there.
        copied_.push_back(f);
      }
    }
  }
  ~StandInExtensions() {
    fs::path dir = fs::path(QV_PG_SHAREDIR) / "extension";
    for (const auto& f : copied_) {
      std::error_code ec;
      // The content is compared first, so a file that was replaced in the meantime stays. An error
      // from remove is dropped because a destructor must not throw.
      if (Slurp(dir / f) == Slurp(fs::path(QV_TESTDATA) / f)) fs::remove(dir / f, ec);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  std::vector<std::string> copied_;
};

TEST_F(TestbedTest, ExtensionsAndFormatterVersions) {
  // Declared before conn, so it is destroyed after it and the files are still in place while this
  // session is open.
  StandInExtensions standins;
  if (!standins.ok()) GTEST_SKIP() << "cannot install the stand-in extensions here";
  auto conn = Job();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->CreateExtension("").message(), "Extension name is required");
  ASSERT_TRUE(conn->CreateExtensions().ok());
  ASSERT_TRUE(conn->CreateExtensions().ok()) << "IF NOT EXISTS makes a second call harmless";
  auto f = conn->GetQvfmtVersion();
  auto v = conn->GetVannetVersion();
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_TRUE(v.ok()) << v.status().message();
  // Cuts a suffix after the first dash, so 1.11.2-dev would compare as 1.11.2. Without a dash,
  // find returns npos and substr keeps the whole text.
  EXPECT_EQ(f->substr(0, f->find('-')), version::GetBuildTag());
  EXPECT_EQ(v->substr(0, v->find('-')), version::GetBuildTag());
  EXPECT_FALSE(conn->CreateExtension("no_such_extension_here").ok());
}

TEST_F(TestbedTest, FailingPrepareTaskLeavesTheDatabaseUnchanged) {
  auto conn = Job();
  ASSERT_TRUE(conn);
  auto log = std::make_shared<CaptureLogger>();
  auto ctx = WithLogger(log);
  // Two statements succeed before the third fails. Only then can the test tell a rollback from a
  // script that did nothing.
  const std::string bad = "CREATE TABLE prep_a(a int); INSERT INTO prep_a VALUES (1); SELECT * FROM missing_table";
  PrepareTeardownTask task(bad, "CREATE TABLE down_a(a int); INSERT INTO down_a VALUES (1)", conn);
  qv::Status s = task.ExecuteTask(ctx, PREPARE_TASK);
  ASSERT_FALSE(s.ok());
  // Compares the start of the message; the server's own error text follows and is left open.
  EXPECT_EQ(s.message().rfind("Failed to execute prepare task: " + bad + ": ", 0), 0u) << s.message();
  EXPECT_FALSE(*conn->CheckTableExist("public", "prep_a"));
  // The task works on this same connection, so a transaction it left open would make Begin fail.
  ASSERT_TRUE(conn->Begin().ok()) << "the task's transaction was rolled back";
  ASSERT_TRUE(conn->Rollback().ok());
  EXPECT_TRUE(log->Has("2 Failed to execute prepare task: " + bad + ", err:"));
  EXPECT_TRUE(log->Has("5 Start to execute prepare task: " + bad));

  // Teardown does not depend on prepare having worked. The one row counted below shows that its
  // transaction was committed.
  ASSERT_TRUE(task.ExecuteTask(ctx, TEARDOWN_TASK).ok());
  std::vector<int64_t> n;
  ASSERT_TRUE(SelectInto(*conn, &n, "SELECT count(*) FROM down_a").ok());
  EXPECT_EQ(n, std::vector<int64_t>{1});

  // An empty text means there is nothing to prepare, and running that step still succeeds.
  PrepareTeardownTask none("", "SELECT 1", conn);
  EXPECT_TRUE(none.NoPrepareTaskToDo());
  EXPECT_TRUE(none.ExecuteTask(ctx, PREPARE_TASK).ok());
  EXPECT_TRUE(none.ExecuteTask(ctx, 7).ok());
  ASSERT_TRUE(conn->Begin().ok());
  // The task opens its own transaction and so refuses to run inside one of the caller's. That one
  // stays open and is left to the caller, as the Rollback below shows.
  EXPECT_TRUE(none.ExecuteTask(ctx, TEARDOWN_TASK).Is(ErrTxAlreadyInProgress));
  ASSERT_TRUE(conn->Rollback().ok());
}

// Repeats the dry run of the scripted tests with a live catalog behind it, and asks both
// connections the same questions to show that only the recorder's view has changed.
TEST_F(TestbedTest, DryRunAgainstRealCatalog) {
  auto real = Job();
  ASSERT_TRUE(real);
  MustExec(*real, "CREATE TABLE orders(id int, amount int)");
  auto p = NewPseudoConnection();
  ASSERT_TRUE(p->SetConnection(real).ok());
  ASSERT_TRUE(p->ExecSQLQuery(*NewCreateTableLikeQuery(*NewTableExpression("public", "staging"),
                                                       *NewTableExpression("public", "orders"), false))
                  .ok());
  EXPECT_TRUE(*p->CheckTableExist("public", "staging"));
  auto cols = p->DescribeTable("public", "staging");
  ASSERT_TRUE(cols.ok());
  // The database has no staging table and contributes no columns, so the two columns are those the
  // model took from orders.
  EXPECT_EQ(cols->size(), 2u);
  ASSERT_TRUE(p->ExecSQLQuery(*NewDropTableQuery(*NewTableExpression("public", "orders"), false)).ok());
  EXPECT_FALSE(*p->CheckTableExist("public", "orders"));
  EXPECT_TRUE(*real->CheckTableExist("public", "orders")) << "nothing recorded reaches the database";
  EXPECT_FALSE(*real->CheckTableExist("public", "staging"));
  // The answer is the build tag itself, with no suffix to cut off as in the comparison with the
  // server's versions.
  EXPECT_EQ(*p->GetQvfmtVersion(), version::GetBuildTag());
}

// The statements the proxy saw, as sent.
std::vector<std::string> Sent() {
  auto c = qvtestbed::Cluster();
  // A failure here or below gives an empty list, so WasSent answers false and the expectation
  // fails instead of passing unnoticed.
  if (!c.ok()) return {};
  auto log = qvtestbed::ReadStatementLog(c->statement_log);
  return log.ok() ? *log : std::vector<std::string>{};
}

// The log is read again on each call, so statements sent just before are included. It is not
// filtered by connection; a text ties a match to one test only if it contains a name particular to
// it, such as exact_t. The comparison covers the whole text, white space included.
bool WasSent(const std::string& sql) {
  for (const auto& s : Sent()) {
    if (s == sql) return true;
  }
  return false;
}

TEST_F(TestbedTest, ExactStatementTextsReachTheServer) {
  // Equal ports mean that clients talk to the coordinator directly, so nothing in between writes a
  // log.
  if (info_->port == info_->coordinator_port) GTEST_SKIP() << "no dialect proxy: no statement log";
  auto conn = Job();
  ASSERT_TRUE(conn);
  MustExec(*conn, "CREATE TABLE exact_t(a int)");
  ASSERT_TRUE(*conn->CheckTableExist("public", "exact_t"));
  ASSERT_TRUE(conn->ListSchema().ok());
  // Called for the statement it sends. No temporary table exists in this session, so the error is
  // the expected outcome.
  ASSERT_TRUE(conn->CurrentTempSchema().status().message() == "no temp schema found for current session");
  ASSERT_TRUE(conn->RenameTable("public", "exact_t", "exact_u").ok());
  EXPECT_TRUE(WasSent("SELECT VERSION();"));
  // Line breaks and tabs are part of the comparison. RealDatabase in the recording tests finds its
  // answer by the beginning of this same text, so a change of layout has to be made in both
  // places.
  EXPECT_TRUE(WasSent("SELECT EXISTS (\n\t\tSELECT c.oid\n\t\tFROM pg_catalog.pg_class c\n\t\tLEFT JOIN "
                      "pg_catalog.pg_namespace n\n\t\tON n.oid = c.relnamespace\n\t\tWHERE c.relname = $1\n\t\tAND "
                      "n.nspname = $2\n\t)\n\t"));
  // Schemas starting with qv_ are left out as well as the system's. The pattern needs the
  // underscore, so a name such as qvhost is not excluded by it.
  EXPECT_TRUE(WasSent("\n\t\tSELECT n.nspname AS \"Name\",\n\t\tpg_catalog.pg_get_userbyid(n.nspowner) AS "
                      "\"Owner\"\n\t\tFROM pg_catalog.pg_namespace n\n\t\tWHERE n.nspname !~ '^pg_' AND n.nspname !~ "
                      "'^qv_' AND n.nspname != 'information_schema'\n\t\tORDER BY 1;\n\t"));
  EXPECT_TRUE(WasSent("select nspname as schema from pg_namespace where oid  =  pg_my_temp_schema()"));
  // The new name stands without a schema, because RENAME TO does not accept one; a table is moved
  // between schemas by another statement.
  EXPECT_TRUE(WasSent("ALTER TABLE \"public\".\"exact_t\" RENAME TO \"exact_u\""));
}

TEST_F(TestbedTest, ExternalTablesFromTheBuilder) {
  // Creating external tables relies on syntax that the proxy handles, so a direct connection
  // cannot run this test.
  if (info_->port == info_->coordinator_port) GTEST_SKIP() << "no dialect proxy: no external table syntax";
  auto conn = Job();
  ASSERT_TRUE(conn);
  MustExec(*conn, "CREATE TABLE target(id int, v text)");
  auto ext = NewCreateExternalTableQuery();
  ext->SetTable(*NewTableExpression("public", "ext_target"));
  ext->SetLike(*NewTableExpression("public", "target"));
  // The single quote has to be escaped by the builder, or it would end the location literal early
  // and the statement would fail.
  ext->SetLocation("qvfdist://127.0.0.1:1/it's");
  ext->SetFormat("csv");
  ext->SetOption("delimiter ','");
  ext->SetEncoding("UTF8");
  ext->SetErrCount(10);
  ext->SetPersistentLog(true);
  auto made = conn->ExecSQLQuery(*ext);
  ASSERT_TRUE(made.ok()) << ext->Construct() << ": " << made.status().message();
  // Construct gives the same text when called again, and that text left the client unaltered.
  EXPECT_TRUE(WasSent(ext->Construct()));
  auto info = conn->GetExtTableInfo("public", "ext_target");
  ASSERT_TRUE(info.ok()) << info.status().message();
  ASSERT_TRUE(info->has_value());
  // The persistent log requested from the builder is stored as "p", the same value that the
  // foreign table ext_p sets by hand.
  EXPECT_EQ((*info)->LogErrors, "p");
  EXPECT_EQ(*conn->GetTableStorage("public", "ext_target"), "foreign");
  auto cols = conn->DescribeTable("public", "ext_target");
  ASSERT_TRUE(cols.ok());
  // The columns come from target through SetLike, and int is reported under its internal name
  // int4.
  EXPECT_EQ(FormatColumnsToString(*cols, true), "id int4,v text");
  ASSERT_TRUE(conn->ExecSQLQuery(*NewDropTableQuery(*NewTableExpression("public", "ext_target"), true)).ok());
  EXPECT_FALSE(*conn->CheckTableExist("public", "ext_target"));

  // The flag on k makes it the distribution key, giving "distributed by(k)" at the end of the
  // statement; v has no flag and is left out of that clause.
  auto made2 = conn->CreateTable(GetQuotedSchemaTable("public", "hist"), {{"k", "text", true}, {"v", "bigint", false}});
  ASSERT_TRUE(made2.ok()) << made2.status().message();
  EXPECT_TRUE(WasSent("CREATE TABLE \"public\".\"hist\" (k text, v bigint) distributed by(k)"));
}

}  // namespace
}  // namespace qvss::db
