/*
 * Tests connection strings, the TLS default and its retry rule, connect timeouts, version parsing,
 * timestamp text, column type sizes and small catalog helpers, all without a database server. The
 * timeout tests use a zero limit or a local socket that never answers. Settings read from the
 * environment go through ScopedEnv, which changes the whole process, so these tests must not run
 * in parallel threads. Nested ScopedEnv objects on one variable unwind in reverse order, which
 * brings back the outermost value last.
 */
#include <gtest/gtest.h>

#include "qvss/utils/db/test/loopback.h"
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/dsn.h"
#include "qvss/utils/db/semver.h"

namespace qvss::db {
namespace {

// Sets or clears an environment variable for one test and restores it.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may not survive
  // setenv. A null value clears the variable, while "" sets it to an empty string; the tests below
  // rely on that difference.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  // Empty when the variable was not set, which differs from being set to "".
  std::optional<std::string> old_;
};

TEST(DSNTest, KeywordsOrderAndEscaping) {
  // With the variable cleared, the default krbsrvname=postgres appears. Without this line the
  // expected text would depend on the environment the test runs in.
  ScopedEnv krb("PGKRBSRVNAME", nullptr);
  EXPECT_EQ(NewDataSourceName("my db", "O'Neil", "", "dbhost", 5432, "").FormatDSN(),
            "dbname=my\\ db user=O\\'Neil host=dbhost port=5432 krbsrvname=postgres");

  auto d = NewDataSourceName("d", "u", "p w'\\x", "", 0, "job one");
  d.CustomSSLCerts("/c.pem", "", "/ca.pem");
  d.EnableFullSSL();
  EXPECT_EQ(d.FormatDSN(),
            "dbname=d user=u password=p\\ w\\'\\\\x sslmode=verify-full sslcert=/c.pem sslrootcert=/ca.pem "
            "krbsrvname=postgres application_name=job\\ one");
  // A negative port counts as no port.
  EXPECT_EQ(NewDataSourceName("d", "u", "", "h", -1, "").Port(), "");
  d.DisableSSL();
  EXPECT_EQ(d.SSLMode(), "disable");
}

TEST(DSNTest, KerberosNameFromEnvironment) {
  {
    // Set but empty drops the keyword altogether, unlike unset, which gives postgres.
    ScopedEnv krb("PGKRBSRVNAME", "");
    EXPECT_EQ(NewDataSourceName("d", "", "", "", 0, "").FormatDSN(), "dbname=d");
  }
  {
    ScopedEnv krb("PGKRBSRVNAME", "qvkrb");
    EXPECT_EQ(NewDataSourceName("d", "", "", "", 0, "").FormatDSN(), "dbname=d krbsrvname=qvkrb");
  }
}

TEST(DSNTest, ConnInfoDefaultsToRequire) {
  ScopedEnv krb("PGKRBSRVNAME", "");
  {
    ScopedEnv mode("PGSSLMODE", nullptr);
    // With no mode in the name or in PGSSLMODE, require is added. An explicit disable is kept.
    EXPECT_EQ(ConnInfoFor(NewDataSourceName("d", "", "", "", 0, "")), "dbname=d sslmode=require");
    auto off = NewDataSourceName("d", "", "", "", 0, "");
    off.DisableSSL();
    EXPECT_EQ(ConnInfoFor(off), "dbname=d sslmode=disable");
  }
  {
    // A mode from the environment is not copied into the string; libpq reads PGSSLMODE itself.
    ScopedEnv mode("PGSSLMODE", "verify-ca");
    EXPECT_EQ(ConnInfoFor(NewDataSourceName("d", "", "", "", 0, "")), "dbname=d");
  }
  // Succeeds with no server behind it, as opening does not connect yet.
  EXPECT_TRUE(Open(NewDataSourceName("d", "", "", "", 0, "")).ok());
  auto bad = NewDataSourceName("d", "", "", "", 0, "");
  bad.SetSSLMode("sometimes");
  EXPECT_TRUE(Open(bad).ok()) << "libpq checks mode values only when connecting";
}

TEST(DSNTest, RetryWithoutTLSOnlyWhenNoModeWasChosen) {
  ScopedEnv mode("PGSSLMODE", nullptr);
  // Servers word the end of this message in two ways, "SSL on" and "SSL encryption", and both must
  // lead to a retry.
  const std::string refused =
      "connection to server at \"h\" (127.0.0.1), port 5432 failed: FATAL:  no pg_hba.conf entry for host "
      "\"127.0.0.1\", user \"u\", database \"d\", SSL on";
  const std::string refused15 =
      "FATAL:  no pg_hba.conf entry for host \"127.0.0.1\", user \"u\", database \"d\", SSL encryption";
  auto d = NewDataSourceName("d", "u", "", "h", 5432, "");
  EXPECT_TRUE(ShouldRetryWithoutTLS(d, refused));
  EXPECT_TRUE(ShouldRetryWithoutTLS(d, refused15));
  EXPECT_FALSE(ShouldRetryWithoutTLS(d, "FATAL:  password authentication failed for user \"u\""));
  // A mode set in the name or in the environment rules out a retry without TLS. The copy leaves d
  // without a mode, so the last check tests the environment alone.
  auto full = d;
  full.EnableFullSSL();
  EXPECT_FALSE(ShouldRetryWithoutTLS(full, refused));
  ScopedEnv env_mode("PGSSLMODE", "require");
  EXPECT_FALSE(ShouldRetryWithoutTLS(d, refused));
}

TEST(ConnectTimeoutTest, FromEnvironment) {
  {
    ScopedEnv t("QVDB_CONNECT_TIMEOUT", nullptr);
    EXPECT_EQ(*GetConnectionTimeout(), 10);
  }
  {
    ScopedEnv t("QVDB_CONNECT_TIMEOUT", "");
    EXPECT_EQ(*GetConnectionTimeout(), 10);
  }
  {
    // A negative number is passed through unchanged. Only text that is not wholly a number, such
    // as 5s, is an error.
    ScopedEnv t("QVDB_CONNECT_TIMEOUT", "-3");
    EXPECT_EQ(*GetConnectionTimeout(), -3);
  }
  {
    ScopedEnv t("QVDB_CONNECT_TIMEOUT", "5s");
    auto r = GetConnectionTimeout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(),
              "invalid timeout environment variable: 5s, strconv.Atoi: parsing \"5s\": invalid syntax");
  }
}

TEST(ConnectTimeoutTest, ZeroFailsAtOnceAndClosesTheConnection) {
  auto pool = Open(NewDataSourceName("d", "u", "", "127.0.0.1", 1, ""));
  ASSERT_TRUE(pool.ok());
  QVDBConnectionImpl conn(std::move(*pool), nullptr);
  // A limit of 0 gives the timeout error at once. The check also closes the connection, which the
  // Select below shows by failing with "database is closed".
  qv::Status s = CheckConnection(conn, "127.0.0.1", "1", 0);
  EXPECT_EQ(s.message(), "failed to connect to qvdb: timeout, host:127.0.0.1 port:1");
  ResultSet rs;
  EXPECT_EQ(conn.Select(&rs, "SELECT 1").message(), "sql: database is closed");
}

// A loopback port that takes connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() {
    // Called in the body, after the member initialisers have run. In the initialiser of fd_ the
    // port would be lost, since port_ is declared later and would then be set back to 0.
    fd_ = qvss::testing::ListenLoopback(&port_);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ConnectTimeoutTest, HungServerTimesOutAndTheCheckIsStoppedFirst) {
  // The kernel completes the TCP connection from the backlog, so the client connects and then
  // waits for a reply that never comes.
  SilentServer server;
  ScopedEnv t("QVDB_CONNECT_TIMEOUT", "1");
  auto d = NewDataSourceName("d", "u", "secret-pw", "127.0.0.1", server.port(), "");
  auto start = std::chrono::steady_clock::now();
  auto c = OpenDBConn(qv::Context::Background(), d, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(),
            "failed to connect to qvdb: timeout, host:127.0.0.1 port:" + std::to_string(server.port()));
  // The limit is 1 second; 900 ms leaves room for timer slack, and the upper bound catches a check
  // that is not stopped.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(d.SSLMode(), "") << "a timeout is no reason to drop TLS";

  // The caller's context ends the check too, with its own error.
  auto cc = qv::WithTimeout(qv::Context::Background(), std::chrono::milliseconds(100));
  // At 30 seconds this limit cannot fire before the context's 100 ms, so the deadline error must
  // come from the context.
  ScopedEnv longer("QVDB_CONNECT_TIMEOUT", "30");
  auto ended = OpenDBConn(cc.ctx, d, nullptr);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.status().Is(qv::ErrDeadlineExceeded)) << ended.status().message();
}

TEST(VersionTest, ParseAndPersistentErrorLog) {
  auto v = ParseQVDBVersion({"PostgreSQL 9.4.26 (Qorvane Database 6.20.3 build commit:abc) on x86_64"});
  ASSERT_TRUE(v.ok());
  // The version comes from the Database part, 6.20.3, not from the PostgreSQL number 9.4.26.
  EXPECT_EQ(*v, (SemVersion{6, 20, 3}));
  EXPECT_EQ(ParseQVDBVersion({"PostgreSQL 15.4"}).status().message(),
            "'select version()' returns unexpected results: [PostgreSQL 15.4]");
  EXPECT_EQ(ParseQVDBVersion({"a", "b"}).status().message(), "'select version()' returns unexpected results: [a b]");
  EXPECT_EQ(ParseQVDBVersion({}).status().message(), "'select version()' returns unexpected results: []");
  // The leading zero in 01 is invalid in a semantic version, whereas a lone 0 is accepted.
  EXPECT_FALSE(ParseQVDBVersion({"Qorvane Database 6.01.3"}).ok());
  EXPECT_TRUE(ParseSemVersion("0.0.0").ok());

  // The threshold depends on the major: 5.26.0 for 5 and 6.6.0 for 6. One minimum would not do, as
  // 6.5.9 is above 5.26.0 yet unsupported.
  for (auto [ver, want] : std::vector<std::pair<SemVersion, bool>>{
           {{5, 26, 0}, true}, {{6, 6, 0}, true}, {{7, 0, 0}, true}, {{5, 25, 9}, false}, {{6, 5, 9}, false}}) {
    EXPECT_EQ(PersistentErrorLogSupported(ver), want) << ver.String();
  }
}

TEST(DBTimeTest, Format) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{34} + seconds{56};
  // Trailing zeros of the fraction are dropped, so 780 ms prints as .78, and a whole second has no
  // point at all. Leading zeros stay: 5 ms prints as .005.
  EXPECT_EQ(FormatDBTime(base + milliseconds{780}), "2024-05-01 12:34:56.78+00");
  EXPECT_EQ(FormatDBTime(base), "2024-05-01 12:34:56+00");
  EXPECT_EQ(FormatDBTime(base + milliseconds{5}), "2024-05-01 12:34:56.005+00");
  // Every microsecond counts: the database stamps its error log so, and a
  // batch's window ends after the statements in it.
  EXPECT_EQ(FormatDBTime(base + microseconds{345678}), "2024-05-01 12:34:56.345678+00");
  EXPECT_EQ(FormatDBTime(base + microseconds{3}), "2024-05-01 12:34:56.000003+00");
}

TEST(ColumnTypeTest, LengthAndDecimalSize) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int32_t oid, mod;
    std::pair<int64_t, bool> length;
  };
  // For varchar and bpchar the modifier includes 4 extra, so 14 means 10 characters and 9 means 5;
  // for bit it is the length itself. A modifier of -1 means no limit and gives the largest
  // int64_t. Type 23, an integer, has no length, so the flag is false.
  for (const auto& c : std::vector<Case>{{kVarcharOid, 14, {10, true}},
                                         {kBpcharOid, 9, {5, true}},
                                         {kVarcharOid, -1, {kMax, true}},
                                         {kTextOid, -1, {kMax, true}},
                                         {kByteaOid, -1, {kMax, true}},
                                         {kBitOid, 8, {8, true}},
                                         {kVarbitOid, -1, {kMax, true}},
                                         {23, -1, {0, false}}}) {
    ColumnAttribute a;
    a.TypeOid = c.oid;
    a.TypeMod = c.mod;
    EXPECT_EQ(a.Length(), c.length) << c.oid << " " << c.mod;
  }
  ColumnAttribute n;
  n.TypeOid = kNumericOid;
  // A numeric modifier holds the precision in the upper 16 bits and the scale in the lower, plus
  // 4. For (12, 3) that is 786432 + 3 + 4 = 786439.
  n.TypeMod = ((12 << 16) | 3) + 4;
  EXPECT_EQ(n.DecimalSize(), std::make_tuple(int64_t{12}, int64_t{3}, true));
  n.TypeMod = -1;
  // With no modifier the same arithmetic still runs: -1 - 4 = -5, or 0xFFFFFFFB, whose halves are
  // 65535 and 65531. Callers get these numbers with the flag true.
  EXPECT_EQ(n.DecimalSize(), std::make_tuple(int64_t{65535}, int64_t{65531}, true));
  n.TypeOid = 23;
  EXPECT_EQ(n.DecimalSize(), std::make_tuple(int64_t{0}, int64_t{0}, false));
  n.Type = "varchar";
  n.NotNull = true;
  EXPECT_EQ(n.DatabaseTypeName(), "VARCHAR");
  EXPECT_EQ(n.Nullable(), std::make_pair(false, true));
}

TEST(CatalogHelpersTest, CompareFunctionArgTypes) {
  // Each declared argument may carry a name before its type. The counts must agree, and case
  // matters.
  EXPECT_TRUE(CompareFunctionArgTypes("a anyelement, b json", {"anyelement", "json"}));
  EXPECT_TRUE(CompareFunctionArgTypes("  ", {}));
  EXPECT_FALSE(CompareFunctionArgTypes("", {"json"}));
  EXPECT_FALSE(CompareFunctionArgTypes("a anyelement", {"anyelement", "json"}));
  EXPECT_FALSE(CompareFunctionArgTypes("a JSON", {"json"}));
  // Only the word after the name is compared, so "character varying" matches character.
  EXPECT_TRUE(CompareFunctionArgTypes("a character varying", {"character"}));
  EXPECT_TRUE(CompareFunctionArgTypes("integer, text", {"integer", "text"}));
}

TEST(CatalogHelpersTest, CreateTableTextAndColumnList) {
  EXPECT_EQ(GenerateCreateTableSQL("\"s\".\"h\"", {}), "");
  // The third field marks a distribution key. Marked columns are listed in their order in the
  // table, and an empty column list gives no statement at all.
  EXPECT_EQ(GenerateCreateTableSQL("\"s\".\"h\"", {{"a", "int", false}, {"b", "text", true}}),
            "CREATE TABLE \"s\".\"h\" (a int, b text) distributed by(b)");
  EXPECT_EQ(GenerateCreateTableSQL("t", {{"a", "int", true}, {"b", "text", true}}),
            "CREATE TABLE t (a int, b text) distributed by(a, b)");
  ColumnAttribute a, b;
  a.ColumnName = "Id";
  a.Type = "int4";
  b.ColumnName = "Name";
  b.Type = "VARCHAR";
  // Names and types are both lower-cased, and the flag decides whether the type follows the name.
  EXPECT_EQ(FormatColumnsToString({a, b}, true), "id int4,name varchar");
  EXPECT_EQ(FormatColumnsToString({a, b}, false), "id,name");
  EXPECT_EQ(FormatColumnsToString(std::vector<ColumnAttribute>{}, true), "");
}

}  // namespace
}  // namespace qvss::db
