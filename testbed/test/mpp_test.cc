// The cluster facilities that the disk quota and the foreign-data wrapper
// build on, seen from clients of a private two-segment cluster with the probe
// plug-in preloaded: storage hooks, DDL kept in step on every instance,
// qv_dist_random evaluated on the segments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace qvtestbed {
namespace {

using testing::FindInstance;
using testing::PgSession;

ClusterInfo MppCluster() {
  auto info = LoadCluster(QVTESTBED_MPP_DIR);
  EXPECT_TRUE(info.ok()) << info.status().message();
  return info.ok() ? *info : ClusterInfo{};
}

// A database of the mpp cluster made for one test (on every instance).
std::string MppDatabase(const ClusterInfo& info, const std::string& prefix) {
  static int n = 0;
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
  PgSession admin(info.ConnString("postgres"));
  EXPECT_TRUE(admin.connected()) << admin.error();
  auto out = admin.Exec("CREATE DATABASE " + name);
  EXPECT_TRUE(out.ok) << out.error;
  return name;
}

// Collects the storage-hook trace lines that reach the client.
struct TraceLines {
  std::vector<std::string> lines;
  static void Receive(void* arg, const PGresult* res) {
    std::string msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const std::string prefix = "qvhost: storage hook ";
    if (msg.rfind(prefix, 0) == 0) static_cast<TraceLines*>(arg)->lines.push_back(msg.substr(prefix.size()));
  }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(lines);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// "spc/db/rel" of a relation (its current file), or of its toast table,
// toast index or an index when `which` asks for it.
std::string FileOf(const PgSession& s, const std::string& rel, const std::string& which = "") {
  std::string oid = "'" + rel + "'::regclass";
  if (which == "toast") oid = "(select reltoastrelid from pg_class where oid = '" + rel + "'::regclass)";
  if (which == "toastidx")
    oid = "(select indexrelid from pg_index where indrelid = "
          "(select reltoastrelid from pg_class where oid = '" + rel + "'::regclass))";
  return s.Value("select concat(case when reltablespace = 0 then (select dattablespace from pg_database "
                 "where datname = current_database()) else reltablespace end, '/', "
                 "case when relisshared then 0 else (select oid from pg_database where datname = "
                 "current_database()) end, '/', pg_relation_filenode(c.oid)) from pg_class c where c.oid = " +
                 oid);
}

std::vector<std::string> Lines(const std::string& kind, const std::vector<std::string>& files, int times = 1,
                               const std::string& backend = "-1") {
  std::vector<std::string> out;
  for (const auto& f : files) {
    for (int i = 0; i < times; i++) out.push_back(kind + " " + f + " backend " + backend);
  }
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StorageHooks, CallsPerStatement) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "hooks");
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), db, /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();
  TraceLines trace;
  PQsetNoticeReceiver(s.get(), TraceLines::Receive, &trace);
  ASSERT_TRUE(s.Exec("CREATE FUNCTION probe_storage_calls() RETURNS text "
                     "AS 'qvhost_probe', 'qvhost_probe_storage_calls' LANGUAGE C").ok);
  ASSERT_TRUE(s.Exec("SET qvhost.trace_storage_hooks = on; SET client_min_messages = log").ok);
  auto run = [&](const std::string& sql) {
    auto out = s.Exec(sql);
    EXPECT_TRUE(out.ok) << sql << ": " << out.error;
    return trace.Take();
  };

  // A table with a toast table and its index.
  auto made = run("CREATE TABLE t(a int, b text)");
  std::vector<std::string> t_files{FileOf(s, "t"), FileOf(s, "t", "toast"), FileOf(s, "t", "toastidx")};
  EXPECT_EQ(made, Sorted(Lines("create", t_files)));
  made = run("CREATE INDEX t_a ON t(a)");
  t_files.push_back(FileOf(s, "t_a"));
  EXPECT_EQ(made, Lines("create", {t_files.back()}));

  // Writes report the table, its toast table and indexes at start and end.
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'x')"), Sorted(Lines("extend", t_files, 2)));
  EXPECT_EQ(run("UPDATE t SET b = 'y'"), Sorted(Lines("extend", t_files, 2)));
  EXPECT_EQ(run("SELECT count(*) FROM t"), std::vector<std::string>{});
  EXPECT_EQ(run("DELETE FROM t WHERE a = 0"), std::vector<std::string>{});
  {
    PGresult* res = PQexec(s.get(), "COPY t FROM STDIN");
    ASSERT_EQ(PQresultStatus(res), PGRES_COPY_IN);
    PQclear(res);
    ASSERT_EQ(PQputCopyData(s.get(), "2\tz\n", 4), 1);
    ASSERT_EQ(PQputCopyEnd(s.get(), nullptr), 1);
    res = PQgetResult(s.get());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
    PQclear(res);
    while ((res = PQgetResult(s.get())) != nullptr) PQclear(res);
    EXPECT_EQ(trace.Take(), Sorted(Lines("extend", t_files, 2)));
  }

  // TRUNCATE gives every file a new one; the old ones go at commit.
  auto truncated = run("TRUNCATE t");
  std::vector<std::string> t_new{FileOf(s, "t"), FileOf(s, "t", "toast"), FileOf(s, "t", "toastidx"),
                                 FileOf(s, "t_a")};
  EXPECT_EQ(truncated, Sorted(Concat(Lines("create", t_new), Lines("unlink", t_files))));

  // A table made and truncated in one transaction keeps its file; ROLLBACK
  // removes what the transaction made.
  EXPECT_EQ(run("BEGIN"), std::vector<std::string>{});
  made = run("CREATE TABLE u(a int)");
  std::string u = FileOf(s, "u");
  EXPECT_EQ(made, Lines("create", {u}));
  EXPECT_EQ(run("TRUNCATE u"), Lines("truncate", {u}));
  EXPECT_EQ(run("ROLLBACK"), Lines("unlink", {u}));

  // A savepoint rolled back removes its files then; COMMIT keeps the rest.
  EXPECT_EQ(run("BEGIN"), std::vector<std::string>{});
  run("CREATE TABLE v(a int)");
  std::string v = FileOf(s, "v");
  EXPECT_EQ(run("SAVEPOINT sp"), std::vector<std::string>{});
  run("CREATE TABLE w(a int)");
  std::string w = FileOf(s, "w");
  EXPECT_EQ(run("ROLLBACK TO SAVEPOINT sp"), Lines("unlink", {w}));
  EXPECT_EQ(run("COMMIT"), std::vector<std::string>{});
  EXPECT_EQ(run("DROP TABLE v"), Lines("unlink", {v}));

  // VACUUM FULL rewrites the table (and its toast table and indexes).
  auto rewritten = run("VACUUM FULL t");
  std::vector<std::string> t_full{FileOf(s, "t"), FileOf(s, "t", "toast"), FileOf(s, "t", "toastidx"),
                                  FileOf(s, "t_a")};
  EXPECT_EQ(rewritten, Sorted(Concat(Lines("create", t_full), Lines("unlink", t_new))));

  // Temporary files carry the owning backend's id.
  made = run("CREATE TEMP TABLE tt(a int)");
  std::string backend = s.Value("select substr(nspname, 9) from pg_namespace where oid = pg_my_temp_schema()");
  std::string tt = FileOf(s, "tt");
  EXPECT_EQ(made, Lines("create", {tt}, 1, backend));
  EXPECT_EQ(run("DROP TABLE tt"), Lines("unlink", {tt}, 1, backend));
  EXPECT_EQ(run("DROP TABLE t"), Sorted(Lines("unlink", t_full)));

  // The probe's hooks, chained behind qvhost's, saw the same calls.
  std::string calls = s.Value("select probe_storage_calls()");
  EXPECT_NE(calls.find("create " + u + " -1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("truncate " + u + " -1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("create " + tt + " " + backend + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("unlink " + w + " -1\n"), std::string::npos) << calls;
}

TEST(StorageHooks, FireStorageHook) {
  ClusterInfo info = MppCluster();
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();
  TraceLines trace;
  PQsetNoticeReceiver(s.get(), TraceLines::Receive, &trace);
  ASSERT_TRUE(s.Exec("SET qvhost.trace_storage_hooks = on; SET client_min_messages = log").ok);
  ASSERT_TRUE(s.Exec("SELECT qvhost.fire_storage_hook('extend', 1663, 5, 16999, repeat => 3)").ok);
  ASSERT_TRUE(s.Exec("SELECT qvhost.fire_storage_hook('unlink', 1663, 5, 17000, 7)").ok);
  EXPECT_EQ(trace.Take(), Sorted(Concat(Lines("extend", {"1663/5/16999"}, 3), Lines("unlink", {"1663/5/17000"}, 1, "7"))));
  auto bad = s.Exec("SELECT qvhost.fire_storage_hook('grow', 1663, 5, 1)");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("unknown storage hook \"grow\""), std::string::npos) << bad.error;
  // Tracing is off by default and for ordinary roles out of reach.
  PgSession plain(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
  EXPECT_EQ(plain.Value("show qvhost.trace_storage_hooks"), "off");
}

}  // namespace
}  // namespace qvtestbed
