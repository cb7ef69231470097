// The password policy inside a cluster, as clients meet it over TCP with
// scram logins: blocking after failed logins, expiry at login, utility-mode
// sessions and segments that apply no rule. The ctest fixture
// credwarden_cluster starts one private cluster with the plug-in preloaded
// (directory in CREDWARDEN_CLUSTER_DIR); each case uses roles of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "qvtestbed/testbed.h"

namespace {

using qvtestbed::ClusterInfo;
using qvtestbed::QuoteConnValue;

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// The deleter runs for failed connections too: libpq hands back an object for those as well, and
// it must be finished after its error message has been read.
Conn Connect(const std::string& conninfo) { return Conn(PQconnectdb(conninfo.c_str()), &PQfinish); }

// The result of one statement: its first value, or "ERROR: " and the server's message.
std::string Exec(PGconn* conn, const std::string& sql) {
  // An empty string stands for a command without rows, a query with no rows, or a first value that
  // is empty or NULL. Callers therefore compare with "" to assert that a statement raised no
  // error.
  PGresult* res = PQexec(conn, sql.c_str());
  std::string out;
  ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
    // The value belongs to res, so it is copied into out before PQclear frees it.
    out = PQgetvalue(res, 0, 0);
  } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    out = std::string("ERROR: ") + PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  }
  PQclear(res);
  return out;
}

class CredwardenCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto info = qvtestbed::LoadCluster(CREDWARDEN_CLUSTER_DIR);
    ASSERT_TRUE(info.ok()) << info.status().message();
    info_ = new ClusterInfo(*info);
  }

  static void TearDownTestSuite() {
    delete info_;
    info_ = nullptr;
  }

  // A connection to the coordinator as the superuser.
  Conn Admin() {
    // A failed connection is recorded with EXPECT, since the fatal ASSERT macros cannot be used in
    // a function that returns a value; the caller still gets the connection.
    Conn c = Connect(info_->ConnString("postgres"));
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    return c;
  }

  // "ok", or the server's message, of a login as user with password.
  std::string Login(const std::string& user, const std::string& password) {
    // With sslmode=require one call makes one login attempt. Under libpq's default, prefer, a
    // refused login may be retried without SSL, which could count as a second failure and upset
    // the cases that count them.
    Conn c = Connect("host=" + QuoteConnValue(info_->host) + " port=" + std::to_string(info_->port) +
                     " dbname=postgres sslmode=require user=" + QuoteConnValue(user) +
                     " password=" + QuoteConnValue(password));
    if (PQstatus(c.get()) == CONNECTION_OK) return "ok";
    std::string msg = PQerrorMessage(c.get());
    auto at = msg.find("FATAL:  ");
    // Skips the 8 characters of "FATAL:  " (two spaces) and the connection details libpq puts
    // before it. A message without that marker is returned whole, less its trailing newlines.
    if (at != std::string::npos) msg = msg.substr(at + 8);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return msg;
  }

  // Finds the primary with this content id; mirrors share the id and are passed over. When none
  // matches, the test is marked failed and the first instance is returned only so that the
  // reference is valid.
  const qvtestbed::Instance& Instance(int content) {
    for (const auto& i : info_->instances) {
      if (i.content == content && !i.mirror) return i;
    }
    ADD_FAILURE() << "no instance " << content;
    return info_->instances.front();
  }

  static ClusterInfo* info_;
};

ClusterInfo* CredwardenCluster::info_ = nullptr;

// Two wrong passwords reach the limit, so the third login is refused although its password is
// right, and with a different message. After unblocking, the same password works again.
TEST_F(CredwardenCluster, FailedLoginsBlockTheRoleUntilUnblocked) {
  Conn admin = Admin();
  ASSERT_EQ(Exec(admin.get(), "CREATE ROLE cw_tcp LOGIN PASSWORD 'Tcp1!pass'"), "");
  EXPECT_EQ(Login("cw_tcp", "Tcp1!pass"), "ok");
  EXPECT_EQ(Login("cw_tcp", "Wrong1!pw"), "password authentication failed for user \"cw_tcp\"");
  EXPECT_EQ(Login("cw_tcp", "Wrong1!pw"), "password authentication failed for user \"cw_tcp\"");
  EXPECT_EQ(Login("cw_tcp", "Tcp1!pass"), "user is blocked since consecutive failed logins for cw_tcp");
  // The block records the client's address.
  EXPECT_EQ(Exec(admin.get(),
                "SELECT pg_read_file('qv_extensions/credwarden/qv_block_list.json')::jsonb"
                " -> (SELECT oid::text FROM pg_authid WHERE rolname = 'cw_tcp') -> 'clients' -> 0 ->> 'ip'"),
            "127.0.0.1");
  ASSERT_EQ(Exec(admin.get(), "SELECT credwarden.unblock_account('cw_tcp')"), "");
  EXPECT_EQ(Login("cw_tcp", "Tcp1!pass"), "ok");
}

TEST_F(CredwardenCluster, ExpiredPasswordIsToldOnlyToTheRightPassword) {
  Conn admin = Admin();
  ASSERT_EQ(Exec(admin.get(), "CREATE ROLE cw_old LOGIN PASSWORD 'Old1!pass'"), "");
  EXPECT_EQ(Login("cw_old", "Old1!pass"), "ok");
  ASSERT_EQ(Exec(admin.get(), "SELECT credwarden.change_expiration_for_user('cw_old', 1)"), "");
  EXPECT_EQ(Login("cw_old", "Old1!pass"), "credwarden: your password has expired");
  // The expiry message appears only once the password has been proved; a wrong one gets the
  // ordinary failure, which reveals nothing about expiry.
  EXPECT_EQ(Login("cw_old", "Wrong1!pw"), "password authentication failed for user \"cw_old\"");
}

TEST_F(CredwardenCluster, DispatcherChecksUtilityModeDoesNot) {
  Conn admin = Admin();
  ASSERT_EQ(Exec(admin.get(), "CREATE ROLE cw_mode"), "");
  EXPECT_EQ(Exec(admin.get(), "ALTER ROLE cw_mode PASSWORD 'weak'"), "ERROR: password is too short");
  Conn utility = Connect(info_->InstanceConnString(Instance(-1), "postgres", /*utility=*/true));
  ASSERT_EQ(PQstatus(utility.get()), CONNECTION_OK) << PQerrorMessage(utility.get());
  // Confirms the session's mode first, so that accepting the same weak password the dispatcher
  // refused can be put down to utility mode.
  EXPECT_EQ(Exec(utility.get(), "SHOW qv_role"), "utility");
  EXPECT_EQ(Exec(utility.get(), "ALTER ROLE cw_mode PASSWORD 'weak'"), "");
}

TEST_F(CredwardenCluster, SegmentsHaveTheSettingsButNoPolicy) {
  Conn seg = Connect(info_->InstanceConnString(Instance(0), "postgres", /*utility=*/true));
  ASSERT_EQ(PQstatus(seg.get()), CONNECTION_OK) << PQerrorMessage(seg.get());
  EXPECT_EQ(Exec(seg.get(), "SHOW credwarden.password_login_attempts"), "2");
  // SET lasts for this session only. The 4-character password below is accepted even with a
  // minimum of 20, so the setting exists here but is not enforced.
  EXPECT_EQ(Exec(seg.get(), "SET credwarden.minimum_length = 20"), "");
  EXPECT_EQ(Exec(seg.get(), "CREATE ROLE cw_seg_only PASSWORD 'weak'"), "");
  EXPECT_EQ(Exec(seg.get(), "DROP ROLE cw_seg_only"), "");
}

}  // namespace
