// In a fourth private tallyhold cluster (two segments, at most two monitored
// databases): what a restart of the cluster must not lose, and the slot of a
// monitored database that is dropped with the extension still in it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

class TallyholdRestart : public TallyholdCluster {
 protected:
  // Stops and starts the whole cluster, as its stop and start commands do.
  static void Restart() {
    auto stopped = qvtestbed::StopCluster(TALLYHOLD_CLUSTER_DIR);
    ASSERT_TRUE(stopped.ok()) << stopped.message();
    qvtestbed::ClusterOptions options;
    options.dir = TALLYHOLD_CLUSTER_DIR;
    options.fresh = false;
    auto info = qvtestbed::StartCluster(options);
    ASSERT_TRUE(info.ok()) << info.status().message();
    *info_ = *info;
  }

  // The bytes of `table` on every instance, as the server counts them.
  long long TotalSize(const std::string& db, const std::string& table) {
    auto c = Coordinator(db);
    long long sum = std::stoll(c->Value("SELECT pg_total_relation_size('" + table + "')"));
    for (const auto& v : OnSegments(*c, "pg_total_relation_size('" + table + "')")) sum += std::stoll(v);
    return sum;
  }
};

// Rows loaded in the last round before a stop are charged by the first
// round after the start, although only shared memory (emptied by the start)
// recorded that their files grew.
TEST_F(TallyholdRestart, RowsWrittenJustBeforeARestartAreCounted) {
  std::string db = MonitoredDatabase("th_rs_load");
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE SCHEMA sb");
  // Without autovacuum nothing changes the files after the load.
  Must(*s, "CREATE TABLE sb.t1 (a int, b text) WITH (autovacuum_enabled = off)");
  Must(*s, "SELECT tallyhold.set_schema_quota('sb', '2 MB')");
  Must(*s, "SELECT * FROM qvhost.dispatch($$INSERT INTO sb.t1 VALUES (0, 'x')$$)");
  const std::string stored = "SELECT size FROM tallyhold.table_size WHERE tableid = 'sb.t1'::regclass AND segid = -1";
  EXPECT_EQ(s->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t");
  EXPECT_EQ(s->Value(stored), std::to_string(TotalSize(db, "sb.t1")));

  // No round sees the load before the stop.
  Must(*s, "SELECT tallyhold.tallyhold_pause()");
  Must(*s, "SELECT * FROM qvhost.dispatch($$INSERT INTO sb.t1 SELECT g, repeat(md5(g::text), 20) "
           "FROM generate_series(1, 3000) g$$)");
  long long want = TotalSize(db, "sb.t1");
  s.reset();
  Restart();

  auto started = std::chrono::steady_clock::now();
  s = Coordinator(db);
  std::string got;
  for (int i = 0; i < 600 && (got = s->Value(stored)) != std::to_string(want); i++) usleep(100000);
  EXPECT_EQ(got, std::to_string(want)) << "tallyhold's size of sb.t1 60 s after the start";
  std::printf("counted %.1f s after the start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(Fail(*s, "INSERT INTO sb.t1 VALUES (1, 'x')").message, "schema's disk space quota exceeded with name: sb");

  Must(*s, "SELECT tallyhold.set_schema_quota('sb', '-1')");
  Unmonitor(db);
}

// A worker that crashes makes the server start every process and its shared
// memory anew. The quotas that were exceeded go on refusing writes from the
// first statement after the restart, before the new worker's first round.
TEST_F(TallyholdRestart, WritesStayRefusedAcrossAWorkerCrash) {
  std::string db = MonitoredDatabase("th_rs_crash");
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE SCHEMA sc");
  Must(*s, "CREATE TABLE sc.t (a int, b text)");
  Must(*s, "SELECT tallyhold.set_schema_quota('sc', '1 MB')");
  Must(*s, "SELECT * FROM qvhost.dispatch($$INSERT INTO sc.t SELECT g, repeat(md5(g::text), 20) "
           "FROM generate_series(1, 1800) g$$)");
  EXPECT_EQ(s->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t");
  const std::string refused = "schema's disk space quota exceeded with name: sc";
  ASSERT_EQ(Fail(*s, "INSERT INTO sc.t VALUES (1, 'x')").message, refused);

  const std::string worker = "SELECT pid FROM pg_stat_activity WHERE backend_type = 'tallyhold bgworker' "
                             "AND datname = '" + db + "'";
  int passed = 0;
  for (int round = 0; round < 10; round++) {
    auto c = Instance(-1, "postgres");
    std::string pid;
    for (int i = 0; i < 600 && (pid = c->Value(worker)).empty(); i++) usleep(100000);
    ASSERT_FALSE(pid.empty()) << "no worker for " << db << " in round " << round;
    // The server's own user ends the worker as a crash would.
    c->Exec("COPY (SELECT 1) TO PROGRAM 'kill -9 " + pid + "'");
    // The server ends every session, this one too, once it saw the crash.
    for (int i = 0; i < 600 && c->Exec("SELECT 1").ok; i++) usleep(50000);
    c.reset();
    s.reset();
    // The first session the restarted server takes probes at once.
    for (int i = 0; i < 600; i++) {
      s = std::make_unique<PgSession>(info_->ConnString(db));
      if (s->connected() && s->Exec("SELECT 1").ok) break;
      usleep(50000);
    }
    ASSERT_TRUE(s->connected()) << s->error();
    auto f = Fail(*s, "INSERT INTO sc.t VALUES (1, 'x')");
    if (f.message != refused) {
      passed++;
      ADD_FAILURE() << "round " << round << ": " << (f.state.empty() ? "the write passed" : f.message);
    }
  }
  EXPECT_EQ(passed, 0) << "writes after a worker crash that passed, of 10";

  // The first round keeps the entry that is still exceeded, and drops it
  // once the quota is gone.
  EXPECT_EQ(s->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t");
  EXPECT_EQ(Fail(*s, "INSERT INTO sc.t VALUES (1, 'x')").message, refused);
  Must(*s, "SELECT tallyhold.set_schema_quota('sc', '-1')");
  EXPECT_EQ(s->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t");
  EXPECT_TRUE(s->Exec("INSERT INTO sc.t VALUES (1, 'x')").ok);
  Unmonitor(db);
}

// A monitored database dropped with the extension still in it leaves
// monitoring without a restart: its row leaves the launcher's list, every
// instance forgets it, and its slot takes another database.
TEST_F(TallyholdRestart, ADroppedDatabaseGivesBackItsSlot) {
  MonitoredDatabase("th_rs_gone");
  std::string kept = MonitoredDatabase("th_rs_kept");
  auto admin = Coordinator("postgres");
  std::string gone = admin->Value("SELECT oid FROM pg_database WHERE datname = 'th_rs_gone'");
  ASSERT_FALSE(gone.empty());
  Must(*admin, "SET qvhost.forward_ddl = on");
  Must(*admin, "DROP DATABASE th_rs_gone WITH (FORCE)");

  // The row leaves the list first and the instances forget the database
  // after it: the three are awaited together.
  auto home = Instance(-1, "tallyhold");
  auto k = Coordinator(kept);
  const std::string listed = "SELECT count(*) FROM tallyhold_namespace.database_list WHERE dbid = " + gone;
  const std::string entry = "(SELECT count(*) FROM tallyhold.db_status() WHERE \"DBID\" = " + gone + ")";
  std::string n, here;
  std::vector<std::string> there;
  for (int i = 0; i < 600; i++) {
    n = home->Value(listed);
    here = k->Value("SELECT " + entry);
    there = OnSegments(*k, entry);
    if (n == "0" && here == "0" && there == std::vector<std::string>(2, "0")) break;
    usleep(100000);
  }
  EXPECT_EQ(n, "0") << "database_list row of the dropped database, 60 s after the drop";
  EXPECT_EQ(here, "0") << "the coordinator's entry, 60 s after the drop";
  EXPECT_EQ(there, std::vector<std::string>(2, "0")) << "the segments' entries, 60 s after the drop";

  // The cluster monitors at most two databases: the freed slot takes a new one.
  std::string added = MonitoredDatabase("th_rs_new");
  auto a = Coordinator(added);
  EXPECT_EQ(a->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t");
  Unmonitor(added);
  Unmonitor(kept);
}

}  // namespace
