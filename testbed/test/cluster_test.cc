// The testbed cluster as clients meet it: the fixture's cluster for the
// catalog, refusal and dispatch behaviour, private clusters for the life
// cycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

TEST(Cluster, SegmentConfigurationListsThePrimaries) {
  ClusterInfo info = FixtureCluster();
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  // The coordinator's row has content -1, so content > -1 with role 'p' counts the primaries
  // alone. A mirror shares its primary's content, and without the role test it would be counted as
  // well.
  EXPECT_EQ(s.Value("select count(*) from qv_segment_configuration where content > -1 and role = 'p'"),
            std::to_string(info.segments));
  // Other cases on the fixture write its two segments into their expected values, such as
  // "0:0,1:1" or a count of "2", so this number cannot change without them.
  EXPECT_EQ(info.segments, 2);
  // The catalog names the real ports.
  for (const auto& inst : info.instances) {
    // dbid is the key that ties a described instance to its catalog row, since content alone is
    // shared by a primary and its mirror.
    EXPECT_EQ(s.Value("select port from qv_segment_configuration where dbid = " + std::to_string(inst.dbid)),
              std::to_string(inst.port));
  }
}

TEST(Cluster, SegmentsTakeOnlyUtilityConnections) {
  ClusterInfo info = FixtureCluster();
  const Instance* seg = FindInstance(info, 0);
  ASSERT_NE(seg, nullptr);

  PgSession refused(info.InstanceConnString(*seg, "postgres", /*utility=*/false));
  EXPECT_FALSE(refused.connected());
  // The text is checked as well as the failure, because a port on which nothing listens would also
  // leave connected() false.
  EXPECT_NE(refused.error().find("only utility mode connections are allowed"), std::string::npos)
      << refused.error();

  // Same instance and database as above with just the utility flag changed, which pins the refusal
  // on the connection mode and not on the address or the login.
  PgSession utility(info.InstanceConnString(*seg, "postgres", /*utility=*/true));
  ASSERT_TRUE(utility.connected()) << utility.error();
  EXPECT_EQ(utility.Value("show qv_role"), "utility");
  EXPECT_EQ(utility.Value("select content from qv_id"), "0");
}

TEST(Cluster, IdentitySettingsAndUndottedSettings) {
  ClusterInfo info = FixtureCluster();
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  // Segment index -1 is the coordinator's, so the plain connection string leads to a dispatching
  // session there and not to a segment.
  EXPECT_EQ(s.Value("show qvhost.segindex"), "-1");
  EXPECT_EQ(s.Value("show qv_role"), "dispatch");
  // Each setting is read back in the same session, since SET lasts for the session and a name that
  // is accepted but not stored would still pass the Exec check.
  EXPECT_TRUE(s.Exec("set optimizer = off").ok);
  EXPECT_EQ(s.Value("show optimizer"), "off");
  EXPECT_TRUE(s.Exec("set statement_mem = '256MB'").ok);
  EXPECT_EQ(s.Value("show statement_mem"), "256MB");
  // Startup options accept the undotted names too.
  PgSession opt(info.ConnString("postgres") + " options='-c qv_select_invisible=on'");
  // Startup options are applied while the session is being set up, so a name the server rejects
  // shows as a failed connection and not as a failed statement.
  ASSERT_TRUE(opt.connected()) << opt.error();
  EXPECT_EQ(opt.Value("show qv_select_invisible"), "on");
}

TEST(Cluster, CatalogStandIns) {
  auto session = FreshDatabaseSession("catalog");
  // s refers to the object that session holds, so session has to stay in scope until the end of
  // the case.
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  // Ordering by oid inside the aggregate fixes the text: 3434 comes before 3435, each followed
  // directly by its method's name.
  EXPECT_EQ(s.Value("select string_agg(oid::text || amname, ',' order by oid) from pg_am "
                    "where amname like 'ao_%'"),
            "3434ao_row,3435ao_column");
  EXPECT_EQ(s.Value("select count(*) from pg_extprotocol where ptcname = 's3'"), "1");
  EXPECT_EQ(s.Value("select count(*) from pg_namespace where nspname = 'qv_toolkit'"), "1");
  EXPECT_TRUE(s.Exec("create table aoco(a int) using ao_column").ok);
  // Reads the access method back through relam, because a successful CREATE TABLE does not by
  // itself show that the USING clause took effect.
  EXPECT_EQ(s.Value("select a.amname from pg_class c join pg_am a on a.oid = c.relam where relname = 'aoco'"),
            "ao_column");
  // pg_exttable follows the external tables (foreign tables of qv_ext).
  ASSERT_TRUE(s.Exec("create foreign table ext1(a int) server qv_ext "
                     "options (location 'qvfdist://h:1/x', log_errors 'p')").ok);
  // logerrors is a boolean, so the option value 'p' reads as t here. The letter itself is looked
  // up in ftoptions by the next check.
  EXPECT_EQ(s.Value("select logerrors from pg_exttable where reloid = 'ext1'::regclass"), "t");
  EXPECT_EQ(s.Value("select ftoptions::text like '%log_errors=p%' from pg_foreign_table "
                    "where ftrelid = 'ext1'::regclass"),
            "t");
}

TEST(Cluster, FreshDatabaseExistsOnEverySegment) {
  ClusterInfo info = FixtureCluster();
  auto db = FreshDatabase("Fresh-DB");
  ASSERT_TRUE(db.ok()) << db.status().message();
  // rfind with position 0 can match only at the start, which makes this a prefix test. "Fresh-DB"
  // has to come back in lower case with the hyphen turned into an underscore, followed by a
  // further part that is not fixed here.
  EXPECT_EQ(db->rfind("fresh_db_", 0), 0u) << *db;
  const Instance* seg = FindInstance(info, 1);
  ASSERT_NE(seg, nullptr);
  // The utility argument is left at its default. Since segments refuse other connections, this
  // case and the later segment sessions rely on that default being utility mode.
  PgSession s(info.InstanceConnString(*seg, *db));
  EXPECT_TRUE(s.connected()) << s.error();
}

TEST(Dispatch, OneResultPerSegment) {
  ClusterInfo info = FixtureCluster();
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  // The sort makes rows[0] segment 0 and rows[1] segment 1, whichever segment answers first.
  auto out = s.Exec("select qv_segment_id, status, rows from qvhost.dispatch("
                    "'select content from qv_id') order by 1");
  ASSERT_TRUE(out.ok) << out.error;
  // Stops the case on a wrong count, since the checks below index both rows directly.
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(*out.rows[0][0], "0");
  EXPECT_EQ(*out.rows[1][0], "1");
  // The status is the segment's command tag: qv_id gives one row on a segment, hence "SELECT 1".
  EXPECT_EQ(*out.rows[0][1], "SELECT 1");

  // A segment's error becomes the caller's, and the session stays usable.
  auto bad = s.Exec("select * from qvhost.dispatch('select 1/0')");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("division by zero"), std::string::npos) << bad.error;
  EXPECT_EQ(s.Value("select count(*) from qvhost.dispatch('select 1')"), "2");
}

TEST(Dispatch, DistRandomGathersFromEverySegment) {
  ClusterInfo info = FixtureCluster();
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  // The first number of a pair is the segment id added by the gathering, the second is the content
  // read on the segment itself. Equal pairs show that rows are labelled with the segment they came
  // from.
  EXPECT_EQ(s.Value("select string_agg(qv_segment_id || ':' || content, ',' order by qv_segment_id) "
                    "from qvhost.dist_random_qv_id()"),
            "0:0,1:1");
  // The identity catalog in the form statements inside the server use
  // (straight to the coordinator, no proxy rewriting it).
  auto coordinator = FindInstance(info, -1);
  ASSERT_NE(coordinator, nullptr);
  PgSession direct(info.InstanceConnString(*coordinator, "postgres", /*utility=*/false));
  ASSERT_TRUE(direct.connected()) << direct.error();
  EXPECT_EQ(direct.Value("select string_agg(content::text, ',' order by content) from qv_dist_random('qv_id')"),
            "0,1");
  // Without the proxy the server's own function takes qv_id but refuses pg_class. The client form
  // below therefore succeeds because of the rewriting.
  EXPECT_FALSE(direct.Exec("select * from qv_dist_random('pg_class')").ok);
  // The call as clients write it, rewritten by the proxy.
  EXPECT_EQ(s.Value("SELECT count(*) FROM qv_dist_random('pg_class') c WHERE c.relname = 'pg_am'"), "2");
  // The caller's column list gives the result its shape, with the segment id first. Each segment
  // has one ao_row entry, which makes 2.
  EXPECT_EQ(s.Value("select count(*) from qvhost.dist_random('pg_am') as t(qv_segment_id int, amname name) "
                    "where amname = 'ao_row'"),
            "2");
}

TEST(Dispatch, RunsAsTheCallingRole) {
  ClusterInfo info = FixtureCluster();
  PgSession admin(info.ConnString("postgres"));
  ASSERT_TRUE(admin.connected()) << admin.error();
  // Roles belong to the whole cluster and not to one database, so the process id keeps runs
  // against the same fixture apart: process 4711 uses tb_role_4711.
  const std::string role = "tb_role_" + std::to_string(getpid());
  ASSERT_TRUE(admin.Exec("CREATE ROLE " + role + " LOGIN CREATEDB PASSWORD 'tb-secret-1'").ok);
  {
    // In a libpq connection string a repeated keyword takes its last value, so the appended user
    // and password win over any that ConnString sets.
    PgSession user(info.ConnString("postgres") + " user=" + role + " password=tb-secret-1");
    ASSERT_TRUE(user.connected()) << user.error();
    // The segments see the calling role, not the dispatch login.
    EXPECT_EQ(user.Value("SELECT string_agg(DISTINCT role_name, ',') FROM qvhost.dist_random("
                         "'information_schema.enabled_roles') AS t(qv_segment_id int, role_name name)"),
              role);
    // pg_authid is closed to ordinary roles, so this statement would succeed if the segments ran
    // it with a superuser's rights.
    auto denied = user.Exec("SELECT * FROM qvhost.dist_random('pg_authid') AS t(qv_segment_id int, rolname name)");
    EXPECT_FALSE(denied.ok);
    EXPECT_NE(denied.error.find("permission denied"), std::string::npos) << denied.error;
    // Databases it creates exist on the segments and belong to it there.
    ASSERT_TRUE(user.Exec("CREATE DATABASE " + role + "_db").ok);
  }
  PgSession seg(info.InstanceConnString(*FindInstance(info, 0), "postgres"));
  ASSERT_TRUE(seg.connected()) << seg.error();
  // datdba is an oid, and pg_get_userbyid resolves it against the roles of the segment that is
  // asked, so the check does not need equal role oids on the instances.
  EXPECT_EQ(seg.Value("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + role + "_db'"), role);
  // The database goes first, because PostgreSQL refuses to drop a role that still owns one.
  EXPECT_TRUE(admin.Exec("DROP DATABASE " + role + "_db").ok);
  EXPECT_TRUE(admin.Exec("DROP ROLE " + role).ok);
  // Asked on the segment itself, to show that DROP ROLE reached it and did not stop at the
  // coordinator.
  EXPECT_EQ(seg.Value("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'"), "0");
  // The proxy's statement log keeps the statement, not the password.
  auto log = ReadStatementLog(info.statement_log);
  ASSERT_TRUE(log.ok()) << log.status().message();
  // Comparing the whole statement shows that the password literal alone was masked. The loop below
  // then covers the other entries, so a copy of the password elsewhere in the log fails too.
  EXPECT_NE(std::find(log->begin(), log->end(), "CREATE ROLE " + role + " LOGIN CREATEDB PASSWORD '********'"),
            log->end());
  for (const auto& sql : *log) EXPECT_EQ(sql.find("tb-secret-1"), std::string::npos) << sql;
}

// A cluster started with DDL forwarding on prepares its catalogs (before the
// segments exist) with forwarding off, and then forwards.
TEST(Lifecycle, StartsWithDdlForwardingOn) {
  ClusterOptions o;
  o.dir = std::string(QV_RUN_DIR) + "/testbed/lifecycle-forward";
  o.segments = 1;
  o.conf = {"qvhost.forward_ddl=on"};
  auto c = StartCluster(o);
  ASSERT_TRUE(c.ok()) << c.status().message();
  {
    PgSession s(c->ConnString("postgres"));
    ASSERT_TRUE(s.connected()) << s.error();
    // Read after the start, so "on" also shows that preparing the catalogs with forwarding off did
    // not leave it off.
    EXPECT_EQ(s.Value("show qvhost.forward_ddl"), "on");
    EXPECT_TRUE(s.Exec("CREATE TABLE forwarded(a int)").ok);
    // Connects to the segment directly, so the count comes from its own pg_class and proves that
    // the table was created there.
    PgSession seg(c->InstanceConnString(*FindInstance(*c, 0), "postgres", /*utility=*/true));
    ASSERT_TRUE(seg.connected()) << seg.error();
    EXPECT_EQ(seg.Value("SELECT count(*) FROM pg_class WHERE relname = 'forwarded'"), "1");
  }
  EXPECT_TRUE(StopCluster(o.dir).ok());
}

TEST(Lifecycle, StartStopStartAndTwoClustersSideBySide) {
  ClusterOptions a;
  a.dir = std::string(QV_RUN_DIR) + "/testbed/lifecycle-a";
  a.segments = 1;
  // Copied before a changes any further, so both clusters have one segment and the same start
  // options; only the directory and conf differ.
  ClusterOptions b = a;
  b.dir = std::string(QV_RUN_DIR) + "/testbed/lifecycle-b";
  b.conf = {"work_mem=8MB"};

  auto ca = StartCluster(a);
  ASSERT_TRUE(ca.ok()) << ca.status().message();
  auto cb = StartCluster(b);
  ASSERT_TRUE(cb.ok()) << cb.status().message();
  // Both clusters run at the same time on one machine, so neither of the two ports may be shared.
  EXPECT_NE(ca->port, cb->port);
  EXPECT_NE(ca->coordinator_port, cb->coordinator_port);
  {
    PgSession sa(ca->ConnString("postgres"));
    PgSession sb(cb->ConnString("postgres"));
    ASSERT_TRUE(sa.connected()) << sa.error();
    ASSERT_TRUE(sb.connected()) << sb.error();
    // 4MB is PostgreSQL's built-in default for work_mem, so the 8MB given to b must not show up in
    // a.
    EXPECT_EQ(sa.Value("show work_mem"), "4MB");
    EXPECT_EQ(sb.Value("show work_mem"), "8MB");
    // The value 42 is the marker that the restart below looks for.
    EXPECT_TRUE(sa.Exec("create table kept(a int); insert into kept values (42)").ok);
  }
  // Start again while running: nothing changes.
  a.fresh = false;
  auto again = StartCluster(a);
  ASSERT_TRUE(again.ok()) << again.status().message();
  // An unchanged coordinator port is the sign that the running cluster was found and no second one
  // was set up.
  EXPECT_EQ(again->coordinator_port, ca->coordinator_port);

  ASSERT_TRUE(StopCluster(a.dir).ok());
  {
    // The timeout bounds the attempt, so an address that does not answer cannot hold up the case.
    PgSession gone(ca->ConnString("postgres") + " connect_timeout=5");
    EXPECT_FALSE(gone.connected());
  }
  auto restarted = StartCluster(a);
  ASSERT_TRUE(restarted.ok()) << restarted.status().message();
  {
    // Takes the connection string from the new description, so the case does not require the
    // restart to reuse the earlier port.
    PgSession sa(restarted->ConnString("postgres"));
    ASSERT_TRUE(sa.connected()) << sa.error();
    EXPECT_EQ(sa.Value("select a from kept"), "42");
  }
  EXPECT_TRUE(StopCluster(a.dir).ok());
  EXPECT_TRUE(StopCluster(b.dir).ok());
}

TEST(Lifecycle, MirrorsStreamAndRefuseConnections) {
  ClusterOptions o;
  o.dir = std::string(QV_RUN_DIR) + "/testbed/mirrors";
  o.segments = 1;
  o.mirrors = true;
  auto c = StartCluster(o);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // Primary and mirror both have content 0, so the mirror flag is what tells them apart.
  const Instance* mirror = FindInstance(*c, 0, /*mirror=*/true);
  const Instance* primary = FindInstance(*c, 0);
  ASSERT_NE(mirror, nullptr);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(mirror->role, 'm');
  {
    PgSession coordinator(c->ConnString("postgres"));
    ASSERT_TRUE(coordinator.connected()) << coordinator.error();
    // Each row is its three columns run together, the primary first by dbid: p, p, s gives "pps"
    // and the mirror gives "mms".
    EXPECT_EQ(coordinator.Value("select string_agg(concat(role, preferred_role, mode), ',' order by dbid) "
                                "from qv_segment_configuration where content = 0"),
              "pps,mms");
    // Asks for utility mode on purpose, so that the rule against other connections to segments
    // cannot be the cause of the refusal.
    PgSession refused(c->InstanceConnString(*mirror, "postgres", /*utility=*/true));
    EXPECT_FALSE(refused.connected());
    EXPECT_NE(refused.error().find("the database system is in recovery mode"), std::string::npos)
        << refused.error();
    PgSession seg(c->InstanceConnString(*primary, "postgres"));
    ASSERT_TRUE(seg.connected()) << seg.error();
    auto start = std::chrono::steady_clock::now();
    // The mirror connects to its primary on its own time, so the state is polled every 20 ms. The
    // assertion in the loop ends the case after 60 seconds, measured on a clock that changes of
    // the system time do not move.
    while (seg.Value("select state from pg_stat_replication") != "streaming") {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(StopCluster(o.dir).ok());
}

// The interfaces as a plug-in sees them: a library built against the qvhost
// headers, preloaded by path, resolving its symbols against qvhost.
TEST(Lifecycle, PluginSeesTheServerInterfaces) {
  ClusterOptions o;
  o.dir = std::string(QV_RUN_DIR) + "/testbed/plugin";
  o.segments = 2;
  o.preload = {QVHOST_PROBE};
  auto c = StartCluster(o);
  ASSERT_TRUE(c.ok()) << c.status().message();
  {
    PgSession s(c->ConnString("postgres"));
    ASSERT_TRUE(s.connected()) << s.error();
    // Libraries are loaded in list order, so qvhost is in the server before the probe that
    // resolves its symbols against it.
    EXPECT_EQ(s.Value("show shared_preload_libraries"), "qvhost,qvhost_probe.so");
    ASSERT_TRUE(s.Exec("CREATE FUNCTION probe_identity() RETURNS text "
                       "AS 'qvhost_probe', 'qvhost_probe_identity' LANGUAGE C; "
                       "CREATE FUNCTION probe_dispatch(text) RETURNS text "
                       "AS 'qvhost_probe', 'qvhost_probe_dispatch' LANGUAGE C STRICT")
                    .ok);
    // The role is reported as a number: 2 in this dispatching session, 1 in the utility session
    // below. The other fields stay the same there, because both sessions are on the coordinator.
    EXPECT_EQ(s.Value("select probe_identity()"), "role=2 segindex=-1 dbid=1 segments=2 mirror=0");
    EXPECT_EQ(s.Value("select probe_dispatch('select content from qv_id')"), "0,1");
    // Dispatched statements run on the segments in a third role, execute, which is neither the
    // caller's dispatch nor utility. There is one value per segment, joined by a comma.
    EXPECT_EQ(s.Value("select probe_dispatch('show qv_role')"), "execute,execute");
    PgSession utility(c->ConnString("postgres") + " options='-c qv_role=utility'");
    ASSERT_TRUE(utility.connected()) << utility.error();
    EXPECT_EQ(utility.Value("select probe_identity()"), "role=1 segindex=-1 dbid=1 segments=2 mirror=0");
  }
  EXPECT_TRUE(StopCluster(o.dir).ok());
}

}  // namespace
}  // namespace qvtestbed
