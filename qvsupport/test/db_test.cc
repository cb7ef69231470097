// qvsupport against the testbed cluster: the cluster map from the live
// catalog and from a dump, the hostfile tool, settings, and the database
// utilities.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "program_runner.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/gucinfo/gucinfo.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

// Each case starts with a copy of the running cluster's description in info_. The helpers turn
// that one description both into connection settings and into the records a cluster map is
// expected to hold, so the two cannot drift apart.
class TestbedTest : public testing::Test {
 protected:
  // A failed ASSERT here is fatal for the case: gtest then skips the test body, so the bodies can
  // use info_ without checking it.
  void SetUp() override {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = *c;
    // libpq finds the password here, for every instance.
    ::setenv("PGPASSFILE", info_.passfile.c_str(), 1);
    ::unsetenv("PGSERVICE");
  }

  // Options for the coordinator through the proxy.
  dbutil::Options ProxyOptions(const std::string& dbname = "postgres") const { return OptionsFor(info_, dbname); }
  // Static and given the cluster as an argument, so that MirroredClusterMapAndPairs can point it
  // at a cluster other than info_.
  static dbutil::Options OptionsFor(const qvtestbed::ClusterInfo& c, const std::string& dbname) {
    return dbutil::Options{{"user", c.user},
                           {"host", c.host},
                           {"port", std::to_string(c.port)},
                           {"dbname", dbname},
                           {"sslmode", "require"}};
  }

  // The environment that makes qvsupport's default options reach the proxy.
  std::map<std::string, std::optional<std::string>> ProxyEnv() const {
    // The values are optional so that a case can put std::nullopt in place of one, as
    // PgsslmodeChoosesTls does for SSLMODE. Every entry made here must hold a value, because
    // SingleNodeCheckAndQueryDumps dereferences them unchecked.
    return {{"PGHOST", info_.host},           {"PGPORT", std::to_string(info_.port)},
            {"PGUSER", info_.user},           {"PGDATABASE", "postgres"},
            {"SSLMODE", "require"},           {"PGPASSFILE", info_.passfile}};
  }

  // The started instances as cluster-map records (Mode is not compared).
  static qvdbarray::Instance FromTestbed(const qvtestbed::Instance& t) {
    // Role is taken from the instance's role letter and PRole from the mirror flag, so a mirror
    // running as primary would give Role "p" with PRole "m". Hostname stays empty, which is
    // harmless because Key leaves it out.
    qvdbarray::Instance i;
    i.Content = t.content;
    i.Dbid = t.dbid;
    i.Role = std::string(1, t.role);
    i.PRole = t.mirror ? "m" : "p";
    i.Address = t.host;  // the name the instance is reached by
    i.Port = t.port;
    i.SegDir = t.datadir;
    return i;
  }

  // The fields the testbed knows of, for comparison.
  static std::tuple<int, int, std::string, std::string, std::string, int, std::string> Key(const qvdbarray::Instance& i) {
    // Tuples compare field by field, so two instances are equal when these seven fields are. A
    // field newly set in FromTestbed is not checked until it is added here too.
    return {i.Content, i.Dbid, i.Role, i.PRole, i.Address, i.Port, i.SegDir};
  }

  void ExpectMatchesTestbed(const qvdbarray::QVDBArray& a) const { ExpectMatches(info_, a); }
  // The ASSERTs return from this function alone: after a fatal failure here the calling test still
  // runs its next lines.
  static void ExpectMatches(const qvtestbed::ClusterInfo& info, const qvdbarray::QVDBArray& a) {
    std::vector<qvdbarray::Instance> want_segs;
    const qvtestbed::Instance* coord = nullptr;
    for (const auto& t : info.instances) {
      // Content -1 is shared by the coordinator and a standby, and the mirror flag tells them
      // apart. A standby therefore lands in want_segs, which is why a.Standby is appended to
      // got_segs below.
      if (t.content == -1 && !t.mirror) {
        coord = &t;
      } else {
        want_segs.push_back(FromTestbed(t));
      }
    }
    ASSERT_NE(coord, nullptr);
    EXPECT_EQ(Key(a.Coordinator), Key(FromTestbed(*coord)));
    // Key does not cover Hostname, so the map is only required to have filled it in.
    EXPECT_FALSE(a.Coordinator.Hostname.empty());
    std::vector<qvdbarray::Instance> got_segs = a.Segments;
    if (a.HasStandby()) got_segs.push_back(a.Standby);
    // The order of instances in the map is not part of what is tested. Sorting both lists by dbid
    // makes index i mean the same instance in each.
    auto by_dbid = [](const qvdbarray::Instance& x, const qvdbarray::Instance& y) { return x.Dbid < y.Dbid; };
    std::sort(got_segs.begin(), got_segs.end(), by_dbid);
    std::sort(want_segs.begin(), want_segs.end(), by_dbid);
    // Fatal, because the loop below indexes want_segs with the size of got_segs.
    ASSERT_EQ(got_segs.size(), want_segs.size());
    for (size_t i = 0; i < got_segs.size(); ++i) EXPECT_EQ(Key(got_segs[i]), Key(want_segs[i])) << "dbid " << want_segs[i].Dbid;
  }

  qvtestbed::ClusterInfo info_;
};

TEST_F(TestbedTest, ClusterMapFromTheCatalogEqualsTheStartedInstances) {
  auto a = qvdbarray::BuildArray(ProxyOptions());
  ASSERT_TRUE(a.ok()) << a.status().message();
  ExpectMatchesTestbed(*a);
  // The expected count takes content 0 and up, which keeps the coordinator (content -1) out
  // although its role is 'p' as well.
  EXPECT_EQ(a->GetPrimaryInstanceCount(),
            static_cast<int>(std::count_if(info_.instances.begin(), info_.instances.end(),
                                           [](const auto& t) { return t.content >= 0 && t.role == 'p'; })));
}

TEST_F(TestbedTest, ClusterMapFromADumpEqualsTheStartedInstances) {
  auto db = dbutil::QVDBConnectWithOptions(ProxyOptions(), true);
  ASSERT_TRUE(db.ok());
  auto rows = dbutil::GetSegmentConfigs(*db);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // mkdtemp writes the directory's final name over the X's, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/qvsupport_dump_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // The dump is the segment configuration, one white-space separated line
    // per instance, as the database's tools write it.
    std::ofstream out(dir + "/qvsegconfig_dump");
    // The braces around this block end the stream's life before the map is read, so the whole dump
    // has been flushed to the file by then.
    for (const auto& r : *rows) {
      // The separator goes before each field but the first: the fields "2", "0", "p" become "2 0
      // p" with no blank at either end.
      for (size_t i = 0; i < r.size(); ++i) out << (i ? " " : "") << r[i];
      out << "\n";
    }
  }
  const char* old = std::getenv("COORDINATOR_DATA_DIRECTORY");
  // The value is copied because the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("COORDINATOR_DATA_DIRECTORY", dir.c_str(), 1);
  auto a = qvdbarray::PopulateQvArrayOffline();
  // The variable and the directory are put back before the first ASSERT on the result, so a
  // failing read leaves neither behind for the rest of the process.
  if (saved) ::setenv("COORDINATOR_DATA_DIRECTORY", saved->c_str(), 1); else ::unsetenv("COORDINATOR_DATA_DIRECTORY");
  fs::remove_all(dir);
  ASSERT_TRUE(a.ok()) << a.status().message();
  ExpectMatchesTestbed(*a);
  // Both sources agree on everything but the mode, which only the dump has.
  auto live = qvdbarray::BuildArray(ProxyOptions());
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(Key(live->Coordinator), Key(a->Coordinator));
  EXPECT_EQ(live->Coordinator.Address, a->Coordinator.Address);
}

TEST_F(TestbedTest, HostfileToolPrintsTheHostLists) {
  // The host names as the catalog has them.
  auto db = dbutil::QVDBConnectWithOptions(ProxyOptions(), true);
  ASSERT_TRUE(db.ok());
  auto rows = (*db)->Query("select content, hostname from pg_catalog.qv_segment_configuration");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  auto table = dbutil::GetResultsArray(*rows);
  ASSERT_TRUE(table.ok());
  std::string coord;
  // The query gives one row per instance, so a host with several segments comes up several times.
  // The set keeps one of each, and its sorted order is the order expected of the tool.
  std::set<std::string> seg_hosts;
  for (const auto& r : *table) {
    if (r[0] == "-1") coord = r[1];
    else seg_hosts.insert(r[1]);
  }
  ASSERT_FALSE(coord.empty());
  // A name without a dot gives npos, and substr then keeps all of it: "a.b.c" becomes "a" and "a"
  // stays "a".
  auto cut = [](const std::string& h) { return h.substr(0, h.find('.')); };
  std::string segs, segs_short;
  // Short names need a set of their own: "a.x" and "a.y" are two hosts in full but one line, "a",
  // when cut.
  std::set<std::string> short_set;
  for (const auto& h : seg_hosts) {
    segs += h + "\n";
    short_set.insert(cut(h));
  }
  for (const auto& h : short_set) segs_short += h + "\n";

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // No flag, -all, and -coordinator with -segs must print the same list, coordinator first. Its
  // line is not merged with the others, so a coordinator host that also holds segments is expected
  // twice.
  for (const Case& c : std::vector<Case>{
           {{"hostfile"}, coord + "\n" + segs},
           {{"hostfile", "-all"}, coord + "\n" + segs},
           {{"hostfile", "-coordinator", "-segs"}, coord + "\n" + segs},
           {{"hostfile", "-coordinator"}, coord + "\n"},
           {{"hostfile", "-segs"}, segs},
           {{"hostfile", "-segs", "-short"}, segs_short},
           {{"hostfile", "-all", "-short"}, cut(coord) + "\n" + segs_short},
       }) {
    Program p;
    ProgramRun r = p.Run(c.args, ProxyEnv());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.want) << c.args.back();
  }
}

// libpq's own PGSSLMODE chooses TLS when SSLMODE is not set: a mode that
// checks the server's certificate against a root that is not there fails
// (the connection did try TLS), and plain "require" connects.
TEST_F(TestbedTest, PgsslmodeChoosesTls) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string text;
  } cases[] = {
      {{{"SSLMODE", std::nullopt}, {"PGSSLMODE", "verify-ca"}, {"PGSSLROOTCERT", "/nonexistent/root.crt"}}, 1,
       "root certificate file \"/nonexistent/root.crt\" does not exist"},
      {{{"SSLMODE", std::nullopt}, {"PGSSLMODE", "require"}}, 0, ""},
  };
  for (const auto& c : cases) {
    auto env = ProxyEnv();
    // Assignment replaces the entry ProxyEnv made, which insert would not do; that is how SSLMODE
    // turns from "require" into std::nullopt.
    for (const auto& [k, v] : c.env) env[k] = v;
    Program p;
    ProgramRun r = p.Run({"hostfile", "-coordinator"}, env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.text)) << r.out;
  }
}

TEST_F(TestbedTest, SettingsOfEachReachableInstance) {
  for (const auto& t : info_.instances) {
    if (t.mirror) continue;  // mirrors admit no connections
    dbutil::Options o = ProxyOptions();
    // Replacing host and port leads past the proxy straight to this instance; user, database and
    // sslmode stay as they were.
    o["host"] = t.host;
    o["port"] = std::to_string(t.port);
    auto g = gucinfo::BuildGucInfo(o);
    ASSERT_TRUE(g.ok()) << "dbid " << t.dbid << ": " << g.status().message();
    auto port = g->Gucs["port"].GetInt();
    ASSERT_TRUE(port.ok());
    // The reported port shows that the settings came from the instance asked and not from another
    // one.
    EXPECT_EQ(*port, t.port);
    // The getters are typed: reading an integer setting as a string has to give an error instead
    // of its digits.
    EXPECT_EQ(g->Gucs["port"].GetString().status().message(), "GUC of type integer should not be passed as a string");
    auto fsync = g->Gucs["fsync"].GetBool();
    // Whether fsync is on does not matter here, just that its text is understood as a boolean.
    EXPECT_TRUE(fsync.ok()) << g->Gucs["fsync"].Setting;
    EXPECT_EQ(g->Gucs["qv_role"].Setting, "utility") << "the map's connections run in the utility role";
  }
}

TEST_F(TestbedTest, SingleNodeCheckAndQueryDumps) {
  // CheckClusterIsInSingleNodeMode takes no options, so it is steered through this process's own
  // environment, which the steps below change one after the other.
  for (const auto& [k, v] : ProxyEnv()) ::setenv(k.c_str(), v->c_str(), 1);
  EXPECT_FALSE(dbutil::CheckClusterIsInSingleNodeMode());
  // A segment admits only utility connections: that is what the check sees.
  for (const auto& t : info_.instances) {
    // The first primary segment is enough, hence the break after the check.
    if (t.content < 0 || t.mirror) continue;
    ::setenv("PGHOST", t.host.c_str(), 1);
    ::setenv("PGPORT", std::to_string(t.port).c_str(), 1);
    ::setenv("SSLMODE", "prefer", 1);
    EXPECT_TRUE(dbutil::CheckClusterIsInSingleNodeMode());
    break;
  }
  ::setenv("PGHOST", "/nonexistent-qvsupport", 1);
  // libpq takes a PGHOST that begins with a slash for a socket directory. None exists there, so
  // the connection fails, and the check must then answer false.
  EXPECT_FALSE(dbutil::CheckClusterIsInSingleNodeMode());

  // These options name host and port themselves, so the PGHOST left pointing nowhere does not get
  // in the way.
  auto db = dbutil::QVDBConnectWithOptions(ProxyOptions(), false);
  ASSERT_TRUE(db.ok());
  std::ostringstream none, some;
  utils::CSVWriter w1(none), w2(some);
  // A query without rows must still write the header line with its column names.
  ASSERT_TRUE(dbutil::DumpQueryResultsToCSV(*db, "select 1 as a, 'x' as b where false", w1).ok());
  EXPECT_EQ(none.str(), "a,b\n");
  // Null becomes an empty field, so row 1 reads "1,", and a value holding a comma is put in
  // quotes.
  ASSERT_TRUE(dbutil::DumpQueryResultsToCSV(*db, "select 1 as a, null::text as b union all select 2, 'y,z' order by 1", w2).ok());
  EXPECT_EQ(some.str(), "a,b\n1,\n2,\"y,z\"\n");
  EXPECT_FALSE(dbutil::DumpQueryResultsToCSV(*db, "select * from no_such_table_qv", w1).ok());
}

TEST_F(TestbedTest, DatabaseNamesReachTheServerLiterally) {
  // A name that would add options if it were spliced into a connection string.
  const std::string name = "qvsupport o'k host=nowhere port=1";
  // This session stays in "postgres", because a server refuses to drop the database that the
  // asking session is connected to.
  auto admin = dbutil::QVDBConnectWithOptions(ProxyOptions(), false);
  ASSERT_TRUE(admin.ok());
  // Double quotes make the whole name one SQL identifier. It holds a single quote but no double
  // quote, so nothing in it needs escaping. The DROP that follows clears what an earlier run may
  // have left, and its result is ignored.
  std::string ident = "\"" + name + "\"";
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + ident);
  ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + ident).ok());
  auto db = dbutil::QVDBConnectWithOptions(ProxyOptions(name), false);
  ASSERT_TRUE(db.ok());
  // The bound parameter is part of the test: the row comes back only if "1" reached the server as
  // $1.
  auto rows = (*db)->Query("select current_database() where $1::int = 1", {"1"});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  auto table = dbutil::GetResultsArray(*rows);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(*table, (std::vector<dbutil::Row>{{name}}));
  // The result and the connection are closed first, since DROP DATABASE fails while another
  // session is using the database.
  rows->Close();
  (*db)->Close();
  EXPECT_TRUE((*admin)->Exec("DROP DATABASE " + ident).ok());
}

// A private cluster with a mirror for every segment: the map pairs each
// primary with the mirror of its content.
TEST_F(TestbedTest, MirroredClusterMapAndPairs) {
  qvtestbed::ClusterOptions o;
  o.dir = std::string(QV_RUN_DIR) + "/testbed/qvsupport_mirrors";
  o.mirrors = true;
  auto c = qvtestbed::StartCluster(o);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // A copy, so the description stays at hand after the cluster is stopped. SetUp pointed
  // PGPASSFILE at the shared cluster, so it has to be switched to this one before connecting.
  const qvtestbed::ClusterInfo mirrored = *c;
  ::setenv("PGPASSFILE", mirrored.passfile.c_str(), 1);
  auto a = qvdbarray::BuildArray(OptionsFor(mirrored, "postgres"));
  // The map is in memory by now, so the cluster is stopped before any ASSERT could end the case
  // and leave it running.
  EXPECT_TRUE(qvtestbed::StopCluster(o.dir).ok());
  ASSERT_TRUE(a.ok()) << a.status().message();
  ExpectMatches(mirrored, *a);
  // Mirrors were asked for, yet the coordinator is expected to have no standby.
  EXPECT_FALSE(a->HasStandby());
  auto pairs = a->GetPrimaryMirrorMap();
  // One pair per segment: the coordinator has no mirror here and must not show up among the pairs.
  ASSERT_EQ(pairs.size(), static_cast<size_t>(mirrored.segments));
  for (const auto& [p, m] : pairs) {
    EXPECT_EQ(p.PRole, "p");
    EXPECT_EQ(m.PRole, "m");
    EXPECT_EQ(p.Content, m.Content);
  }
  EXPECT_TRUE(a->GetFailedPrimaryMirrorMap().empty());
  EXPECT_EQ(a->GetPrimaryInstanceCount(), mirrored.segments);
  // With false as second argument the lookup for content 0 has to give the mirror, not the
  // primary.
  EXPECT_EQ(a->GetInstanceByContentId(0, false)->Role, "m");
}

}  // namespace
}  // namespace qvsupport_test
