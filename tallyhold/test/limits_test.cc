// In a second private tallyhold cluster with one worker for at most two
// monitored databases, preloading a test module with a permission-check
// hook before tallyhold: the dynamic mode, the database limit, a missing
// launcher, and the hook chain.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <string>

#include "cluster_fixture.h"

namespace {

TEST_F(TallyholdCluster, EarlierPermissionHookStillRefuses) {
  auto s = Coordinator("postgres");
  Must(*s, "DROP TABLE IF EXISTS hook_refused, hook_allowed");
  Must(*s, "CREATE TABLE hook_refused (a int)");
  Must(*s, "CREATE TABLE hook_allowed (a int)");
  EXPECT_EQ(Fail(*s, "INSERT INTO hook_refused VALUES (1)").message, "refused by the earlier hook");
  EXPECT_TRUE(s->Exec("INSERT INTO hook_allowed VALUES (1)").ok);
  Must(*s, "DROP TABLE hook_refused, hook_allowed");
}

// One case, since its last step leaves the cluster without a launcher.
TEST_F(TallyholdCluster, OneWorkerTwoDatabasesThenLimitsAndNoLauncher) {
  // Two databases, one worker slot: one-round workers serve both in turn.
  MonitoredDatabase("th_lim_a");
  MonitoredDatabase("th_lim_b");
  for (const std::string db : {"th_lim_a", "th_lim_b", "th_lim_a", "th_lim_b"}) {
    auto s = Coordinator(db);
    Must(*s, "SET statement_timeout = '120s'");
    EXPECT_EQ(s->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t") << db;
  }

  // A third database is over the limit of two.
  auto admin = Coordinator("postgres");
  Must(*admin, "SET qvhost.forward_ddl = on");
  for (const std::string db : {"th_lim_c", "th_lim_d"}) {
    admin->Exec("DROP DATABASE IF EXISTS " + db);
    Must(*admin, "CREATE DATABASE " + db);
  }
  auto f = Fail(*Coordinator("th_lim_c"), "CREATE EXTENSION tallyhold");
  EXPECT_EQ(f.state, "XX000");
  EXPECT_EQ(f.message, "[tallyhold] failed to create tallyhold extension: too many databases to monitor");
  EXPECT_EQ(f.hint, "");

  // Without the database "tallyhold" no launcher answers: the request fails
  // at once (the launcher left no pid behind to signal).
  Must(*admin, "DROP DATABASE tallyhold WITH (FORCE)");
  const std::string launchers =
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher'";
  std::string n;
  for (int i = 0; i < 300 && (n = admin->Value(launchers)) != "0"; i++) usleep(100000);
  ASSERT_EQ(n, "0");
  f = Fail(*Coordinator("th_lim_d"), "CREATE EXTENSION tallyhold");
  EXPECT_EQ(f.state, "XX000");
  EXPECT_EQ(f.message, "[tallyhold] failed to create tallyhold extension: no response from tallyhold launcher, "
                       "check whether launcher process exists");
  EXPECT_EQ(f.hint, "Create \"tallyhold\" database and restart the cluster.");
}

}  // namespace
