// The dialect proxy as clients meet it: TLS, rewrites of simple and extended
// query texts, the statement log and cancellation.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace qvtestbed {
namespace {

using testing::FindInstance;
using testing::FixtureCluster;
using testing::FreshDatabaseSession;
using testing::PgSession;

bool Logged(const ClusterInfo& info, const std::string& sql) {
  auto log = ReadStatementLog(info.statement_log);
  EXPECT_TRUE(log.ok()) << log.status().message();
  return log.ok() && std::find(log->begin(), log->end(), sql) != log->end();
}

TEST(Proxy, VersionOverTls) {
  ClusterInfo info = FixtureCluster();
  EXPECT_NE(info.port, info.coordinator_port);
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  EXPECT_EQ(PQsslInUse(s.get()), 1);
  EXPECT_NE(s.Value("SELECT version()").find("Qorvane Database 7."), std::string::npos);
  // The coordinator itself answers with its own version.
  PgSession direct(info.InstanceConnString(info.instances.at(0), "postgres", false));
  ASSERT_TRUE(direct.connected()) << direct.error();
  EXPECT_EQ(direct.Value("SELECT version()").find("Qorvane"), std::string::npos);
}

TEST(Proxy, VerifiesAgainstTheClusterCertificate) {
  ClusterInfo info = FixtureCluster();
  // Channel binding holds across the proxy: it shares the servers' certificate.
  PgSession s(info.ConnString("postgres") + " sslmode=verify-full channel_binding=require");
  ASSERT_TRUE(s.connected()) << s.error();
  // The coordinator sees the session encrypted, as the client made it.
  EXPECT_EQ(s.Value("select ssl from pg_stat_ssl where pid = pg_backend_pid()"), "t");
}

TEST(Proxy, DistributedClausesAndStatementLog) {
  ClusterInfo info = FixtureCluster();
  auto session = FreshDatabaseSession("proxy_dist");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();

  const std::string by = "CREATE TABLE t(a int, b text) DISTRIBUTED BY (a)";
  const std::string randomly = "CREATE TABLE r(a int, b text) DISTRIBUTED RANDOMLY";
  const std::string literal = "SELECT 'x distributed by (a)' -- DISTRIBUTED RANDOMLY\n";
  auto o1 = s.Exec(by);
  EXPECT_TRUE(o1.ok) << o1.error;
  auto o2 = s.Exec(randomly);
  EXPECT_TRUE(o2.ok) << o2.error;
  EXPECT_EQ(s.Value(literal), "x distributed by (a)");
  EXPECT_EQ(s.Value("select count(*) from pg_class where relname in ('t', 'r')"), "2");
  EXPECT_TRUE(Logged(info, by));
  EXPECT_TRUE(Logged(info, randomly));
  EXPECT_TRUE(Logged(info, literal));
}

TEST(Proxy, ExtendedProtocolTextsAreRewritten) {
  ClusterInfo info = FixtureCluster();
  auto session = FreshDatabaseSession("proxy_ext");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  const char* one[] = {"1"};
  PGresult* r = PQexecParams(s.get(), "SELECT version(), $1::int", 1, nullptr, one, nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  EXPECT_NE(std::string(PQgetvalue(r, 0, 0)).find("Qorvane Database 7."), std::string::npos);
  PQclear(r);
  r = PQprepare(s.get(), "mk", "CREATE TABLE p(a int) DISTRIBUTED BY (a)", 0, nullptr);
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  r = PQexecPrepared(s.get(), "mk", 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  EXPECT_TRUE(Logged(info, "CREATE TABLE p(a int) DISTRIBUTED BY (a)"));
}

TEST(Proxy, ExternalTableDefinitions) {
  auto session = FreshDatabaseSession("proxy_exttable");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  auto created = s.Exec(
      "CREATE READABLE EXTERNAL TABLE \"public\".\"ext_job\"(a int, b text) "
      "LOCATION('qvfdist://127.0.0.1:8080/qvkafkaload/%22public%22.%22ext_job%22') "
      "FORMAT 'CUSTOM'(formatter='json_in')  LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 10 ROWS");
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(s.Value("SELECT logerrors FROM pg_catalog.pg_exttable t, pg_catalog.pg_class c, "
                    "pg_catalog.pg_foreign_table f WHERE c.relname = 'ext_job' AND t.reloid = c.oid "
                    "AND f.ftrelid = t.reloid"),
            "t");
  EXPECT_EQ(s.Value("SELECT array_to_string(ftoptions, ' ') FROM pg_foreign_table "
                    "WHERE ftrelid = 'ext_job'::regclass"),
            "location=qvfdist://127.0.0.1:8080/qvkafkaload/%22public%22.%22ext_job%22 format=CUSTOM "
            "format_options=formatter='json_in' log_errors=p reject_limit=10 reject_type=rows writable=false");
  // LIKE another table, as writable tables are made.
  ASSERT_TRUE(s.Exec("CREATE TABLE src(a int NOT NULL, b varchar(10) COLLATE \"C\", dropped int)").ok);
  ASSERT_TRUE(s.Exec("ALTER TABLE src DROP COLUMN dropped").ok);
  auto like = s.Exec("CREATE WRITABLE EXTERNAL TABLE w (LIKE src) LOCATION('qvfdist://127.0.0.1:8080/x') "
                     "FORMAT 'TEXT' DISTRIBUTED RANDOMLY");
  ASSERT_TRUE(like.ok) << like.error;
  EXPECT_EQ(s.Value("SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || ' ' || attnotnull, "
                    "', ' ORDER BY attnum) FROM pg_attribute WHERE attrelid = 'w'::regclass AND attnum > 0"),
            "a integer true, b character varying(10) false");
  EXPECT_EQ(s.Value("SELECT logerrors FROM pg_exttable WHERE reloid = 'w'::regclass"), "f");
  EXPECT_TRUE(s.Exec("DROP EXTERNAL TABLE w").ok);

  auto dropped = s.Exec("DROP EXTERNAL TABLE IF EXISTS \"public\".\"ext_job\"");
  EXPECT_TRUE(dropped.ok) << dropped.error;
  EXPECT_EQ(s.Value("SELECT count(*) FROM pg_exttable"), "0");
}

TEST(Proxy, CancelStopsARunningQuery) {
  ClusterInfo info = FixtureCluster();
  PgSession s(info.ConnString("postgres") + " application_name=cancel_probe");
  PgSession watcher(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  ASSERT_TRUE(watcher.connected()) << watcher.error();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(PQsendQuery(s.get(), "SELECT pg_sleep(120)"), 1);
  // Cancel once the server runs it.
  while (watcher.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'cancel_probe' "
                       "AND state = 'active' AND query LIKE 'SELECT pg_sleep%'") != "1") {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PGcancel* cancel = PQgetCancel(s.get());
  char err[256];
  ASSERT_EQ(PQcancel(cancel, err, sizeof(err)), 1) << err;
  PQfreeCancel(cancel);
  PGresult* r = PQgetResult(s.get());
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_SQLSTATE), "57014");
  PQclear(r);
  while ((r = PQgetResult(s.get())) != nullptr) PQclear(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(s.Value("select 1"), "1");
}

// A second proxy in front of the fixture's coordinator, started with extra
// arguments and stopped at the end of the test.
class ExtraProxy {
 public:
  explicit ExtraProxy(const ClusterInfo& info, const std::vector<std::string>& extra)
      : pid_file_(std::string(QV_RUN_DIR) + "/testbed/extra-proxy-" + std::to_string(getpid()) + ".pid") {
    std::remove(pid_file_.c_str());
    std::vector<std::string> args{QVPROXY_BIN,
                                  "--listen", "127.0.0.1:0",
                                  "--upstream", "127.0.0.1:" + std::to_string(info.coordinator_port),
                                  "--cert", info.run_dir + "/tls/server.crt",
                                  "--key", info.run_dir + "/tls/server.key",
                                  "--pid-file", pid_file_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    auto start = std::chrono::steady_clock::now();
    while (pid_ != 0 && port_ == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      std::ifstream in(pid_file_);
      int pid = 0;
      if (in >> pid >> port_) break;
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ExtraProxy() {
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(pid_file_.c_str());
  }
  int port() const { return port_; }

 private:
  std::string pid_file_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST(Proxy, PlaintextAcceptedUnlessTlsIsRequired) {
  ClusterInfo info = FixtureCluster();
  PgSession plain(info.ConnString("postgres") + " sslmode=disable");
  ASSERT_TRUE(plain.connected()) << plain.error();
  EXPECT_EQ(PQsslInUse(plain.get()), 0);
  EXPECT_EQ(plain.Value("select ssl from pg_stat_ssl where pid = pg_backend_pid()"), "f");
  EXPECT_NE(plain.Value("select version()").find("Qorvane Database 7."), std::string::npos);

  ExtraProxy strict(info, {"--require-tls"});
  ASSERT_NE(strict.port(), 0);
  ClusterInfo via = info;
  via.port = strict.port();
  PgSession refused(via.ConnString("postgres") + " sslmode=disable");
  EXPECT_FALSE(refused.connected());
  EXPECT_NE(refused.error().find("SSL connection is required"), std::string::npos) << refused.error();
  PgSession tls(via.ConnString("postgres"));
  ASSERT_TRUE(tls.connected()) << tls.error();
  EXPECT_EQ(tls.Value("select 1"), "1");
}

}  // namespace
}  // namespace qvtestbed
