// The catalog tools against the testbed cluster: pgclass_extra's scripts run
// on a segment, depfix's and depshow's findings per instance, and
// qvstatscheck's verdicts. Rows that no catalog operation would leave behind
// are made by inserting into the catalogs as superuser, on the coordinator
// and on one segment reached directly in utility mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "program_runner.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

// Runs the catalog tools against a live testbed cluster and checks their messages, the files they
// write and the catalog state that follows. The base fixture finds the instances, makes a fresh
// database and a scratch directory, and opens connections either to the cluster or straight to one
// instance. DependencyTest then plants faulty dependency rows in that database, and StatsCheckTest
// fills tables whose row counts differ from their estimates. A derived SetUp may go on only after
// the base one succeeded, since the database name and the instance records come from there.
class CatalogToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = *c;
    ::setenv("PGPASSFILE", info_.passfile.c_str(), 1);
    // Mirrors are passed over, so the three saved records describe primaries: content -1 is the
    // coordinator, 0 and 1 are the first two segments.
    for (const auto& i : info_.instances) {
      if (i.mirror) continue;
      if (i.content == -1) coordinator_ = i;
      if (i.content == 0) seg0_ = i;
      if (i.content == 1) seg1_ = i;
    }
    // The tests compare what happens on segment 0 with what happens on segment 1, so one segment
    // is not enough.
    ASSERT_GE(info_.segments, 2);
    auto db = qvtestbed::FreshDatabase("qvcheckcat");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    // A writable array, because mkdtemp replaces the XXXXXX in place and returns a pointer to the
    // same buffer, which dir_ then copies.
    char tmpl[] = "/tmp/qvsupport_catalog_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The drops are sent from the postgres database, since a server refuses to drop the database a
    // session is connected to.
    auto admin = Proxy("postgres");
    // IF EXISTS and the ignored result let the cleanup continue for a database whose creation
    // failed.
    for (const std::string& d : dbs_to_drop_) (void)admin->Exec("DROP DATABASE IF EXISTS \"" + d + "\"");
    (void)admin->Exec("DROP DATABASE IF EXISTS \"" + db_ + "\"");
  }

  // Connects at the cluster's own address. Use it for statements meant for the cluster as a whole,
  // and Direct for those that must touch a single instance.
  std::shared_ptr<dbutil::DB> Proxy(const std::string& db) const {
    return dbutil::DB::Open({{"user", info_.user},
                             {"host", info_.host},
                             {"port", std::to_string(info_.port)},
                             {"dbname", db},
                             {"sslmode", "require"}});
  }
  // One instance directly, in utility mode.
  std::shared_ptr<dbutil::DB> Direct(const qvtestbed::Instance& i, const std::string& db) const {
    // The utility options make the session local to this instance: what is written through it
    // stays there, which is how the tests make the catalogs of two instances disagree.
    return dbutil::DB::Open({{"user", info_.user},
                             {"host", i.host},
                             {"port", std::to_string(i.port)},
                             {"dbname", db},
                             {"sslmode", "require"},
                             {"options", dbutil::kUtilityOptions}});
  }
  // A failed ASSERT returns from this helper, not from its caller. The test is marked failed but
  // continues unless the caller looks at HasFatalFailure.
  static void Exec(const std::shared_ptr<dbutil::DB>& db, const std::string& sql) {
    qv::Status s = db->Exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. An empty result
  // can therefore mean either no rows or a failed query.
  static std::vector<dbutil::Row> Query(const std::shared_ptr<dbutil::DB>& db, const std::string& sql) {
    auto r = db->Query(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.status().message();
    if (!r.ok()) return {};
    auto t = dbutil::GetResultsArray(*r);
    return t.ok() ? *t : std::vector<dbutil::Row>{};
  }

  // The environment that makes the tool's defaults reach the cluster.
  std::map<std::string, std::optional<std::string>> Env(const std::string& db) const {
    return {{"PGHOST", info_.host},  {"PGPORT", std::to_string(info_.port)}, {"PGUSER", info_.user},
            {"PGDATABASE", db},      {"SSLMODE", "require"},                 {"PGPASSFILE", info_.passfile},
            {"PGSSLMODE", "require"}};
  }

  // Runs a generated script with sh, as the user would.
  utils::CommandRun RunScript(const std::string& path) const {
    // Just the password file, user and TLS mode are handed over. Host, port and database are not,
    // so the script has to name its own target.
    return utils::RunCommand({"env", "PGPASSFILE=" + info_.passfile, "PGUSER=" + info_.user, "PGSSLMODE=require",
                              "sh", path});
  }

  qvtestbed::ClusterInfo info_;
  qvtestbed::Instance coordinator_, seg0_, seg1_;
  std::string db_, dir_;
  // Databases a test creates besides db_. TearDown drops them even when an assertion ended the
  // test early.
  std::vector<std::string> dbs_to_drop_;
};

// Splits at line feeds. A final line feed adds no empty entry, while blank lines in between are
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1) out.push_back(text.substr(start, p - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Bare file names, sorted by the set, without descending into subdirectories. A missing directory
// counts as empty, so a test can compare the result without checking for the directory first.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(CatalogToolsTest, PgclassExtraScriptDropsTheTableOnItsSegment) {
  // Database names that the shell and psql would both misread unquoted: a
  // quote, a blank, and "=" which makes psql read a connection string; and a
  // name that psql would take for its own options, one of which runs a shell
  // command (any role that may create a database can choose such a name).
  const std::string names[] = {db_ + " o'k=1", "-c\\! echo qv_injected; " + db_};
  // Each name gets its own database and a full round: plant the table, feed the log to the tool,
  // run the script, look at both segments. The output directory is emptied first so that no script
  // of the previous round can be picked up.
  for (const std::string& db : names) {
    SCOPED_TRACE(db);
    fs::remove_all(dir_ + "/out");
    // Noted before the database is created, so that a failure at any later step still leads to its
    // removal.
    dbs_to_drop_.push_back(db);
    Exec(Proxy("postgres"), "CREATE DATABASE \"" + db + "\"");
    // A table that only the segments hold, in names that need quoting.
    const std::string schema = "odd sch\"ema", table = "ta ble\"x";
    // The same two names as SQL identifiers, where a double quote inside is doubled. The log and
    // the query parameters further down use the raw form.
    const std::string qualified = "\"odd sch\"\"ema\".\"ta ble\"\"x\"";
    // Created separately on both segments in utility mode, so the coordinator's catalog has no
    // entry for the table.
    for (const auto* seg : {&seg0_, &seg1_}) {
      auto d = Direct(*seg, db);
      Exec(d, "CREATE SCHEMA \"odd sch\"\"ema\"");
      Exec(d, "CREATE TABLE " + qualified + " (a int)");
    }
    // A checker log reduced to what the tool needs: the database from the connect line, a time
    // stamp, the relation's oid and name, and one finding. The finding names seg0 alone, although
    // seg1 holds the same table, so that the last checks can tell the two apart.
    std::string log =
        "20240101:10:00:00:000001 qvcheckcat:cdw:qvadmin-[INFO]:-Connected as user 'qvadmin' to database '" + db +
        "', port '5432'\n20240101:10:00:01:000001 qvcheckcat:cdw:qvadmin-[INFO]:-Performing test "
        "'missing_extraneous'\nSUMMARY REPORT\nRelation oid: 16999\nRelation name: " + schema + "." + table +
        "\n\nName of test which found this issue: missing_extraneous_pg_class\nExtra relation metadata for {'oid': "
        "16999} on seg0 (" + seg0_.host + ":" + std::to_string(seg0_.port) + ")\n";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(dir_ + "/checker.log") << log;
    Program p;
    ProgramRun r = p.Run({"qvcheckcat", "-pgclass_extra", "-a", "-infile", dir_ + "/checker.log", "-outdir",
                          dir_ + "/out"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The directory is named after the database and the stamp of the "Performing test" line,
    // 10:00:01, not that of the connect line, 10:00:00.
    std::string script = dir_ + "/out/" + db + "-20240101:10:00:01/seg0.sh";
    ASSERT_TRUE(fs::exists(script)) << r.out;
    utils::CommandRun run = RunScript(script);
    ASSERT_TRUE(run.status.ok()) << run.result.out << run.result.err;
    // psql reports errors on stderr, so an empty stream means that the statements went through
    // with the odd names quoted correctly.
    EXPECT_EQ(run.result.err, "");
    // Matters for the second name: if psql took it as its -c option, the \! in it would run echo
    // and this word would show up in the output.
    EXPECT_EQ(run.result.out.find("qv_injected"), std::string::npos) << run.result.out;
    // The names travel as parameters, so the raw spelling is compared with the catalog and no
    // quoting can blur the result.
    const std::string count = "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                              "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2";
    auto rows = Direct(seg0_, db)->Query(count, {schema, table});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*dbutil::GetResultsArray(*rows), (std::vector<dbutil::Row>{{"0"}})) << "dropped on seg0";
    // The table on seg1 was not in the log, so it has to survive: a script may act on its own
    // instance and no other.
    rows = Direct(seg1_, db)->Query(count, {schema, table});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*dbutil::GetResultsArray(*rows), (std::vector<dbutil::Row>{{"1"}})) << "kept on seg1";
  }
}

// Runs `f` when the scope ends, however it ends.
struct Cleanup {
  // Called from the destructor, which may not throw, so f must not let an exception out. An object
  // of this type has to be declared after the variables its f captures by reference, so that it is
  // destroyed before them.
  std::function<void()> f;
  ~Cleanup() { f(); }
};

// A loopback port that nothing listens on.
int DeadPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one. getsockname then writes the
  // chosen port back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port is stored in network byte order. Without ntohs a little-endian host would read 8080
  // (0x1F90) as 36895 (0x901F).
  return ntohs(a.sin_port);
}

// Gives the dependency tools a known set of findings: two pg_depend rows and one pg_shdepend row
// on the coordinator, two pg_depend rows on segment 0, none on segment 1. The counts and ids
// expected in the tests follow from these rows, so a change here has to be carried through to
// them.
class DependencyTest : public CatalogToolsTest {
 protected:
  void SetUp() override {
    CatalogToolsTest::SetUp();
    // An ASSERT that fails in the base SetUp leaves just that function. Without this check the
    // queries below would run with an empty database name.
    if (HasFatalFailure()) return;
    auto dboid = Query(Proxy(db_), "SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database()");
    ASSERT_EQ(dboid.size(), 1u);
    // Kept as text, because it is pasted into SQL and into the expected script lines.
    dboid_ = dboid[0][0];
    // Coordinator: an orphaned and a broken pg_depend row, an orphaned
    // pg_shdepend row of this database. Segment 0: one orphaned object named
    // by two rows. Segment 1: nothing.
    auto c = Direct(coordinator_, db_);
    // The first row has a valid class but an object id that pg_class does not hold. The second has
    // a class id, 99999, that is no catalog at all.
    Exec(c, "INSERT INTO pg_catalog.pg_depend VALUES ('pg_class'::regclass, 999999, 0, 'pg_type'::regclass, 23, 0, 'n'), "
            "(99999, 5, 0, 'pg_class'::regclass, 'pg_class'::regclass, 0, 'a')");
    // pg_shdepend is shared by the databases of an instance, so the row carries this database's
    // oid to be counted as its own.
    Exec(c, "INSERT INTO pg_catalog.pg_shdepend VALUES (" + dboid_ +
                ", 'pg_class'::regclass, 999998, 0, 'pg_authid'::regclass, 10, 'o')");
    // Both rows name object 999997 and differ in the type they refer to, which makes the total
    // count 2 and the unique count 1.
    Exec(Direct(seg0_, db_), "INSERT INTO pg_catalog.pg_depend VALUES ('pg_class'::regclass, 999997, 0, "
                             "'pg_type'::regclass, 23, 0, 'n'), ('pg_class'::regclass, 999997, 0, 'pg_type'::regclass, "
                             "25, 0, 'a')");
  }
  // The shared row is deleted before the base class drops the database, while a connection to db_
  // can still be opened.
  void TearDown() override {
    (void)Direct(coordinator_, db_)->Exec("DELETE FROM pg_catalog.pg_shdepend WHERE objid = 999998 AND dbid = " + dboid_);
    CatalogToolsTest::TearDown();
  }
  // Makes content 1 unreachable in this database's cluster map.
  void BreakSeg1() {
    // The port is remembered because the tools print it in their messages. seg1_ keeps the real
    // port, so Direct still reaches the segment.
    dead_port_ = DeadPort();
    Exec(Proxy(db_), "UPDATE pg_catalog.qv_segment_configuration SET port = " + std::to_string(dead_port_) +
                         " WHERE content = 1");
  }
  std::string dboid_;
  // 0 means that content 1 has not been made unreachable yet.
  int dead_port_ = 0;
};

// Tool runs as an operator meets them: those that must fail, with their exit
// status and the message that says why, and those that must succeed, with
// what they print. The last cases run with content 1 unreachable.
TEST_F(DependencyTest, ToolRunsFailAndSucceedAsTheOperatorSees) {
  // A path prefix at which nothing is created; the cases add .log or .sql to name an input file
  // that does not exist.
  const std::string none = dir_ + "/none";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;  // over Env(db_)
    // Nothing undoes BreakSeg1 within a test, so a case that needs content 1 reachable must stand
    // before the first one that sets this.
    bool seg1_down;
    int status;
    std::string text;
  } cases[] = {
      {"missing database", {"storage_rca_collector", "-db", "nodb_qvsupport", "-t", "pg_class", "-a", "-dir", dir_ + "/r1"},
       {}, false, 1, "could not connect to database nodb_qvsupport"},
      {"missing table", {"storage_rca_collector", "-db", db_, "-t", "nosuch", "-a", "-dir", dir_ + "/r2"}, {}, false, 1,
       "table nosuch does not exist in database " + db_},
      {"cluster down", {"hostfile", "-coordinator"}, {{"PGPORT", std::to_string(DeadPort())}}, false, 1,
       "Failed to populate qvdbarray with error"},
      {"bad log file", {"qvcheckcat", "-split", "-infile", none + ".log", "-outdir", dir_ + "/s1"}, {}, false, 1,
       "Input file '" + none + ".log' does not exist"},
      {"bad query file", {"qvstatscheck", "-f", none + ".sql", "-d", db_, "-p", std::to_string(info_.port), "-y"}, {},
       false, 1, "open " + none + ".sql: No such file or directory"},
      {"version", {"version"}, {}, false, 0, "version 1.1.0\n"},
      // The threshold is set so that the host's own free space does not decide.
      {"a storage collection",
       {"storage_rca_collector", "-db", db_, "-t", "pg_class", "-a", "-free-space", "0.001", "-dir", dir_ + "/r3"},
       {}, false, 0, "Created Tarfile " + dir_ + "/r3/storage_rca_collection_"},
      {"every instance checked", {"qvcheckcat", "-depshow", "-db", db_, "-outdir", dir_ + "/d1"}, {}, false, 0,
       "Output written in directory " + dir_ + "/d1/"},
      {"an instance not checked", {"qvcheckcat", "-depshow", "-db", db_, "-outdir", dir_ + "/d2"}, {}, true, 1,
       "1 of 3 instances could not be checked"},
  };
  Program p;
  for (const auto& c : cases) {
    // The port is still 0 the first time, so the segment is broken once even if several cases ask
    // for it.
    if (c.seg1_down && dead_port_ == 0) BreakSeg1();
    auto env = Env(db_);
    // Entries of the case replace the defaults. The "cluster down" case, for example, keeps the
    // host and user and swaps in a port without a listener.
    for (const auto& [k, v] : c.env) env[k] = v;
    ProgramRun r = p.Run(c.args, env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    // Both streams are searched together, so a case need not know which one the tool writes its
    // message to.
    EXPECT_TRUE(Contains(r.out + r.err, c.text)) << c.name << "\n" << r.out << r.err;
  }
}

// Compares the generated scripts with the expected text first, then runs them. The rows planted in
// SetUp must vanish with the delete scripts and come back with the restore scripts, while content
// 1 is unreachable the whole time.
TEST_F(DependencyTest, DepfixScriptsPerInstanceDeleteAndRestore) {
  BreakSeg1();
  // A large object of another owner: a valid pg_shdepend row whose class is
  // pg_largeobject, a catalog without an oid column.
  const std::string role = "qvcheckcat_lo_" + std::to_string(::getpid());
  auto c0 = Direct(coordinator_, db_);
  (void)c0->Exec("DROP ROLE IF EXISTS " + role);
  // Sent over the direct connection, so the role exists on the coordinator alone; the cleanup
  // below removes it by the same route.
  Exec(c0, "CREATE ROLE " + role);
  // With 0 the server chooses the oid. The database is fresh, so the next statement finds the
  // object as the highest oid in the metadata.
  Exec(c0, "SELECT pg_catalog.lo_create(0)");
  // ALTER LARGE OBJECT needs the oid as a literal, so the statement is put together with format
  // and run by EXECUTE.
  Exec(c0, "DO $$ DECLARE o oid; BEGIN SELECT max(oid) INTO o FROM pg_catalog.pg_largeobject_metadata; "
           "EXECUTE format('ALTER LARGE OBJECT %s OWNER TO " + role + "', o); END $$");
  // The large objects go first, because a role that still owns something cannot be dropped. As a
  // local of the test body this runs before TearDown, while db_ still exists.
  Cleanup drop_role{[&] {
    (void)Direct(coordinator_, db_)->Exec("DO $$ DECLARE o oid; BEGIN FOR o IN SELECT oid FROM "
                                          "pg_catalog.pg_largeobject_metadata LOOP PERFORM pg_catalog.lo_unlink(o); "
                                          "END LOOP; END $$");
    (void)Direct(coordinator_, "postgres")->Exec("DROP ROLE IF EXISTS " + role);
  }};

  Program p;
  const std::string out = dir_ + "/depfix";
  ProgramRun r = p.Run({"qvcheckcat", "-depfix", "-a", "-db", db_, "-outdir", out}, Env(db_));
  // The scripts of the instances checked are written; the run fails for the
  // one that was not.
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("1 of 3 instances could not be checked: content 1 (localhost:" + std::to_string(dead_port_) +
                       ")"),
            std::string::npos)
      << r.out;
  // A run that left out an instance must not end with the message of a complete one.
  EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
  // The unreachable primary: an ERROR for each catalog, and it is named.
  EXPECT_NE(r.out.find("Could not build orphan line query for content 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Could not check content 1 (localhost:" + std::to_string(dead_port_) + ")"), std::string::npos)
      << r.out;
  // The coordinator was reached, so no message may list content -1 among the instances that
  // failed.
  EXPECT_EQ(r.out.find("content -1"), std::string::npos) << r.out;
  // File names end in the content id and the database, as in depfix_delete_-1_<db>.sh for the
  // coordinator.
  const std::string c = "_-1_" + db_ + ".sh", s0 = "_0_" + db_ + ".sh";
  // An instance gets a pair of files for each catalog with findings. Segment 0 has no shdepfix
  // pair, since just pg_depend rows were planted there, and the unreachable content 1 has no file.
  EXPECT_EQ(FilesIn(out), (std::set<std::string>{"depfix_copy_restore" + c, "depfix_delete" + c,
                                                 "shdepfix_copy_restore" + c, "shdepfix_delete" + c,
                                                 "depfix_copy_restore" + s0, "depfix_delete" + s0}));
  // The expected opening of a script. The database is passed as dbname='...', and since the shell
  // argument is itself in single quotes, each inner quote is written '\''. The quoted 'EOF' keeps
  // the shell from expanding anything in the SQL that follows.
  auto head = [&](const qvtestbed::Instance& i) {
    return "#!/bin/sh\nPGOPTIONS='-c qv_role=utility' psql -a -h 'localhost' -p " + std::to_string(i.port) +
           " -d 'dbname='\\''" + db_ + "'\\''' <<'EOF'\nset allow_system_table_mods=dml;\n";
  };
  // Returns the row lines of a script without their frame. The four lines skipped in front are the
  // shell line, the psql call, the set line and BEGIN or COPY; the two at the end are COMMIT or \.
  // and EOF. The rest is sorted because the tool's row order is not part of the check.
  auto body = [&](const std::string& file, size_t skip) {
    std::vector<std::string> l = Lines(Program::Read(out + "/" + file));
    std::vector<std::string> mid(l.begin() + std::min(skip, l.size()), l.end() - std::min<size_t>(2, l.size()));
    std::sort(mid.begin(), mid.end());
    return mid;
  };
  std::string restore = Program::Read(out + "/depfix_copy_restore" + c);
  // Searching backwards from position 0 can match at the very start and nowhere else, so the
  // result 0 means that the file begins with this text.
  EXPECT_EQ(restore.rfind(head(coordinator_) + "COPY pg_catalog.pg_depend FROM stdin;\n", 0), 0u) << restore;
  // The last 8 characters. The leading line feed in the text shows that \. stands on a line of its
  // own, as COPY requires to end its data.
  EXPECT_EQ(restore.substr(restore.size() - 8), "\n\\.\nEOF\n");
  // The regclass names used in SetUp come back as numbers, 1259 for pg_class and 1247 for pg_type,
  // in the tab-separated form that COPY reads.
  EXPECT_EQ(body("depfix_copy_restore" + c, 4),
            (std::vector<std::string>{"1259\t999999\t0\t1247\t23\t0\tn", "99999\t5\t0\t1259\t1259\t0\ta"}));
  std::string del = Program::Read(out + "/depfix_delete" + c);
  EXPECT_EQ(del.rfind(head(coordinator_) + "BEGIN;\n", 0), 0u) << del;
  EXPECT_EQ(del.substr(del.size() - 13), "\nCOMMIT;\nEOF\n");
  // Each DELETE compares every column of the row, so a valid row that shares some of the values is
  // left alone.
  EXPECT_EQ(body("depfix_delete" + c, 4),
            (std::vector<std::string>{
                "DELETE FROM pg_catalog.pg_depend WHERE classid=1259 AND objid=999999 AND objsubid=0 AND "
                "refclassid=1247 AND refobjid=23 AND refobjsubid=0 AND deptype='n';",
                "DELETE FROM pg_catalog.pg_depend WHERE classid=99999 AND objid=5 AND objsubid=0 AND refclassid=1259 "
                "AND refobjid=1259 AND refobjsubid=0 AND deptype='a';"}));
  // One line, for the planted row. The ownership row of the large object is valid and must not be
  // listed for deletion.
  EXPECT_EQ(body("shdepfix_delete" + c, 4),
            (std::vector<std::string>{"DELETE FROM pg_catalog.pg_shdepend WHERE dbid=" + dboid_ +
                                      " AND classid=1259 AND objid=999998 AND objsubid=0 AND refclassid=1260 AND "
                                      "refobjid=10 AND deptype='o';"}));
  EXPECT_EQ(Program::Read(out + "/depfix_delete" + s0).rfind(head(seg0_), 0), 0u);
  EXPECT_EQ(body("depfix_copy_restore" + s0, 4).size(), 2u);

  // Delete, then restore, with sh: the rows go and come back. The servers
  // refuse the scripts' "set allow_system_table_mods=dml;" line and run the
  // rest.
  const std::string depRows = "SELECT count(*) FROM pg_catalog.pg_depend WHERE objid IN (999999, 5, 999997)";
  const std::string shRows = "SELECT count(*) FROM pg_catalog.pg_shdepend WHERE objid = 999998 AND dbid = " + dboid_;
  // The planted rows still present: pg_depend and pg_shdepend on the coordinator, then pg_depend
  // on segment 0. New connections are opened for each call, so the numbers reflect what the
  // scripts have committed.
  auto counts = [&] {
    return std::vector<std::string>{Query(Direct(coordinator_, db_), depRows)[0][0],
                                    Query(Direct(coordinator_, db_), shRows)[0][0],
                                    Query(Direct(seg0_, db_), depRows)[0][0]};
  };
  ASSERT_EQ(counts(), (std::vector<std::string>{"2", "1", "2"}));
  for (const std::string& f : {"depfix_delete" + c, "shdepfix_delete" + c, "depfix_delete" + s0}) {
    utils::CommandRun run = RunScript(out + "/" + f);
    // The script succeeds although the set line is refused, because psql carries on after an error
    // unless told to stop. That line stands before BEGIN, so its error does not abort the
    // transaction either.
    EXPECT_TRUE(run.status.ok()) << f << run.result.err;
    EXPECT_NE(run.result.err.find("allow_system_table_mods"), std::string::npos) << run.result.err;
  }
  EXPECT_EQ(counts(), (std::vector<std::string>{"0", "0", "0"}));
  for (const std::string& f : {"depfix_copy_restore" + c, "shdepfix_copy_restore" + c, "depfix_copy_restore" + s0}) {
    utils::CommandRun run = RunScript(out + "/" + f);
    EXPECT_TRUE(run.status.ok()) << f << run.result.err;
    EXPECT_NE(run.result.out.find("COPY "), std::string::npos) << run.result.out;
  }
  // The same counts as before the deletion, so the restore scripts bring back as many rows as were
  // removed.
  EXPECT_EQ(counts(), (std::vector<std::string>{"2", "1", "2"}));
}

// Expects one file for each instance with findings and one line in it for each row found, repeats
// included. The totals printed at the end have to agree with those files.
TEST_F(DependencyTest, DepshowReportsTheRowsPerInstance) {
  BreakSeg1();
  Program p;
  const std::string out = dir_ + "/depshow";
  ProgramRun r = p.Run({"qvcheckcat", "-depshow", "-db", db_, "-outdir", out}, Env(db_));
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("1 of 3 instances could not be checked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Could not check content 1 (localhost:" + std::to_string(dead_port_) + ")"), std::string::npos)
      << r.out;
  const std::string c = "depshow_" + coordinator_.host + "_content-1_" + db_ + ".sh";
  const std::string s0 = "depshow_" + seg0_.host + "_content0_" + db_ + ".sh";
  ASSERT_EQ(FilesIn(out), (std::set<std::string>{c, s0})) << r.out;
  std::vector<std::string> coord = Lines(Program::Read(out + "/" + c));
  std::sort(coord.begin(), coord.end());
  // The pg_shdepend object 999998 is listed next to the pg_depend one. The row of class 99999, for
  // which depfix writes a DELETE, is not expected here.
  EXPECT_EQ(coord, (std::vector<std::string>{"pg_class                 \t999998", "pg_class                 \t999999"}));
  // Two rows name the same object, so its line appears twice and is not merged.
  EXPECT_EQ(Lines(Program::Read(out + "/" + s0)),
            (std::vector<std::string>{"pg_class                 \t999997", "pg_class                 \t999997"}));
  // Two lines from the coordinator and two from segment 0 make 4. The repeated 999997 counts once
  // among the unique ones, which leaves 2 + 1 = 3.
  EXPECT_NE(r.out.find("Database \"" + db_ + "\" Total Errors = 4 and Uniq Errors = 3"), std::string::npos) << r.out;
  // The host is printed once above both contents, so this check relies on the coordinator and
  // segment 0 sharing a host name.
  EXPECT_NE(r.out.find(seg0_.host + "\ncontent-1 - Uniq=2 Count=2\ncontent0 - Uniq=1 Count=2\n"), std::string::npos)
      << r.out;

  // A database without such rows leaves no output directory.
  auto clean = qvtestbed::FreshDatabase("qvcheckcat_clean");
  ASSERT_TRUE(clean.ok());
  dbs_to_drop_.push_back(*clean);
  const std::string none = dir_ + "/none";
  ProgramRun n = p.Run({"qvcheckcat", "-depshow", "-db", *clean, "-outdir", none}, Env(*clean));
  // Status 0 also shows that the port changed by BreakSeg1 belongs to db_ alone: from this
  // database content 1 is still reached.
  EXPECT_EQ(n.status, 0) << n.out;
  EXPECT_NE(n.out.find("No pg_depend issues found\n"), std::string::npos) << n.out;
  EXPECT_FALSE(fs::exists(none));
}

// Holds tables with a chosen gap between estimate and real count, so that the verdict of
// qvstatscheck can be worked out by hand for each of them.
class StatsCheckTest : public CatalogToolsTest {
 protected:
  void SetUp() override {
    CatalogToolsTest::SetUp();
    if (HasFatalFailure()) return;
    auto db = Proxy(db_);
    // Counts against estimates: rows inserted, ANALYZE, rows deleted (no
    // autovacuum to move the estimates meanwhile).
    struct T {
      std::string name;
      int inserted, deleted;
    };
    // For ok1000, 1050 rows are analyzed and 50 deleted, which leaves 1000 rows against an
    // estimate of 1050. It has to pass at 5.0 percent while need1051 fails at 5.1, so the two
    // enclose the tool's limit.
    for (const T& t : std::vector<T>{{"ok1000", 1050, 50},     // 50 of 1000: 5.0 percent
                                     {"need1051", 1051, 51},   // 51 of 1000: 5.1 percent
                                     {"empty1", 1, 1},         // estimate 1, count taken as 1
                                     {"empty0", 0, 0},         // estimate 0
                                     {"\"Mixed Case\"", 100, 10}}) {
      Exec(db, "CREATE TABLE " + t.name + " (a int) WITH (autovacuum_enabled = false)");
      // For a count of 0, generate_series(1, 0) yields no rows and the table stays empty.
      Exec(db, "INSERT INTO " + t.name + " SELECT generate_series(1, " + std::to_string(t.inserted) + ")");
      // ANALYZE has to come between the two changes. After the DELETE it would record the final
      // count, and the gap would be gone.
      Exec(db, "ANALYZE " + t.name);
      Exec(db, "DELETE FROM " + t.name + " WHERE a <= " + std::to_string(t.deleted));
    }
    // A partitioned table is estimated by the sum over its partitions.
    Exec(db, "CREATE TABLE parted (a int) PARTITION BY RANGE (a)");
    // The upper bound is exclusive, so this partition takes 1 to 100 and the next one 101 to 200.
    // The later DELETE up to 20 hits this one alone: 80 rows against 100 here, 100 against 100
    // there, 180 against 200 for the parent.
    Exec(db, "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (1) TO (101) WITH (autovacuum_enabled = false)");
    Exec(db, "CREATE TABLE parted_2 PARTITION OF parted FOR VALUES FROM (101) TO (201) WITH (autovacuum_enabled = false)");
    Exec(db, "INSERT INTO parted SELECT generate_series(1, 200)");
    Exec(db, "ANALYZE parted");
    Exec(db, "DELETE FROM parted WHERE a <= 20");
    Exec(db, "CREATE VIEW v AS SELECT a FROM empty0");
    // The tool is expected to skip external tables, so nothing needs to serve this location.
    Exec(db, "CREATE EXTERNAL TABLE ext (a int) LOCATION ('qvfdist://127.0.0.1:1/none') FORMAT 'TEXT'");
  }
  // Writes the query to q.sql in the scratch directory and starts the tool there, so the relative
  // -f finds it and a generated script lands where ScriptsWritten looks. The default -y answers
  // the question in advance; pass an empty list to have it asked.
  ProgramRun Check(const std::string& query, std::vector<std::string> extra = {"-y"},
                   const std::optional<std::string>& input = std::nullopt) {
    std::ofstream(dir_ + "/q.sql") << query;
    std::vector<std::string> args = {"qvstatscheck", "-f", "q.sql", "-p", std::to_string(info_.port), "-d", db_};
    args.insert(args.end(), extra.begin(), extra.end());
    return prog_.Run(args, Env(db_), dir_, input);
  }
  // Goes by the name prefix, so q.sql and other files of the test are left out.
  std::vector<std::string> ScriptsWritten() const {
    std::vector<std::string> out;
    for (const std::string& f : FilesIn(dir_)) {
      if (f.rfind("qvstatscheck_", 0) == 0) out.push_back(f);
    }
    return out;
  }
  Program prog_;
};

// The query starts with blanks, is in lower case and breaks the line after verbose; the tool still
// has to accept it as EXPLAIN VERBOSE.
TEST_F(StatsCheckTest, VerdictsAndTheAnalyzeScript) {
  ProgramRun r =
      Check("  explain verbose\nselect 1 from ok1000, need1051, empty1, empty0, \"Mixed Case\", v, ext, parted\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Execution finished successfully!"), std::string::npos);
  std::vector<std::string> lines = Lines(r.out);
  // The summary row of a table: its verdict, or why it was skipped.
  auto row = [&](const std::string& name) {
    for (const std::string& l : lines) {
      // Six bars mean five cells: name, count, estimate, difference, comment. Together with the "|
      // Info" test this rules out the narrower listing that also starts with the table name. The
      // blank after the name keeps public.parted from matching public.parted_1.
      if (l.rfind("| " + name + " ", 0) == 0 && l.find("| Info") == std::string::npos &&
          std::count(l.begin(), l.end(), '|') == 6) {
        return l;
      }
    }
    // A text in place of an empty string, so that a failed check says which row was missing.
    return std::string("(no row for " + name + ")");
  };
  struct Want {
    std::string name, comment;
  };
  // The mixed-case table has 90 rows against 100, a gap of 11.1 percent. The partitions are named
  // by the plan, not by the query, and get verdicts of their own beside the parent's.
  for (const Want& w : std::vector<Want>{{"public.ok1000", "OK"},
                                         {"public.need1051", "Needs ANALYZE"},
                                         {"public.empty1", "Needs ANALYZE"},
                                         {"public.empty0", "OK"},
                                         {"public.\"Mixed Case\"", "Needs ANALYZE"},
                                         {"public.v", "View"},
                                         {"public.ext", "External Table"},
                                         {"public.parted", "Needs ANALYZE"},
                                         {"public.parted_1", "Needs ANALYZE"},
                                         {"public.parted_2", "OK"}}) {
    std::string l = row(w.name);
    EXPECT_NE(l.find("| " + w.comment + " "), std::string::npos) << w.name << ": " << l;
  }
  EXPECT_NE(row("public.ok1000").find(" 1000 |             1050 |        50 |"), std::string::npos) << row("public.ok1000");
  // The count is printed as the real 0, although the verdict treats it as 1; the difference of 1
  // is then 100 percent.
  EXPECT_NE(row("public.empty1").find(" 0 |                1 |         1 |"), std::string::npos) << row("public.empty1");
  EXPECT_NE(row("public.parted").find(" 180 |              200 |        20 |"), std::string::npos) << row("public.parted");
  for (const std::string skipped : {"public.v", "public.ext"}) {
    bool seen = false;
    for (const std::string& l : lines) {
      // The length is tested first because size() - 9 is unsigned and would wrap for a shorter
      // line. " ... skip" is 9 characters long.
      if (l.rfind(" -> " + skipped + " ", 0) == 0) seen = l.size() > 9 && l.substr(l.size() - 9) == " ... skip";
    }
    EXPECT_TRUE(seen) << skipped;
  }

  std::vector<std::string> scripts = ScriptsWritten();
  ASSERT_EQ(scripts.size(), 1u);
  // The letters stand for digits that change with the time, so just the length is compared. It
  // also rules out a suffix such as _2.
  EXPECT_EQ(scripts[0].size(), std::string("qvstatscheck_YYYYMMDD_hhmmss.sql").size());
  EXPECT_EQ(fs::status(dir_ + "/" + scripts[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> analyze = Lines(Program::Read(dir_ + "/" + scripts[0]));
  std::sort(analyze.begin(), analyze.end());
  // One statement for each "Needs ANALYZE" row, none for OK or skipped tables. The quoted name
  // sorts first because a double quote comes before the letters.
  EXPECT_EQ(analyze, (std::vector<std::string>{"ANALYZE public.\"Mixed Case\";", "ANALYZE public.empty1;",
                                               "ANALYZE public.need1051;", "ANALYZE public.parted;",
                                               "ANALYZE public.parted_1;"}));
  EXPECT_NE(r.out.find("psql -p " + std::to_string(info_.port) + " -d " + db_ + " -f " + scripts[0]), std::string::npos);
  // The script is what it says: run, it brings the estimates in line.
  utils::CommandRun run = utils::RunCommand({"env", "PGPASSFILE=" + info_.passfile, "PGUSER=" + info_.user,
                                             "PGHOST=" + info_.host, "PGSSLMODE=require", "psql", "-v",
                                             "ON_ERROR_STOP=1", "-p", std::to_string(info_.port), "-d", db_, "-f",
                                             dir_ + "/" + scripts[0]});
  ASSERT_TRUE(run.status.ok()) << run.result.err;
  // Removed so that any script found after the next run must have been written by that run.
  fs::remove(dir_ + "/" + scripts[0]);
  ProgramRun again = Check("EXPLAIN VERBOSE select 1 from need1051, \"Mixed Case\", parted");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(ScriptsWritten().empty()) << again.out;
  EXPECT_NE(again.out.find("Execution finished successfully!"), std::string::npos);
}

// A second run within the same second writes qvstatscheck_<stamp>_2.sql and
// leaves the first script as it was. Earlier scripts are laid out for every
// second of the next two minutes, so that the run meets one.
TEST_F(StatsCheckTest, ASecondRunInTheSameSecondKeepsTheFirstScript) {
  // Every stamp the run could choose is taken beforehand, so the collision does not depend on
  // timing. The loop lays out 121 files, from one second ago to 119 seconds ahead.
  std::time_t now = std::time(nullptr);
  std::set<std::string> earlier;
  for (int i = -1; i < 120; ++i) {
    std::time_t t = now + i;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    // Has to give the same format and the same local time as the tool's own file names, or the run
    // would never meet an existing file.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    std::string name = std::string("qvstatscheck_") + stamp + ".sql";
    std::ofstream(dir_ + "/" + name) << "-- kept\n";
    earlier.insert(name);
  }
  ProgramRun r = Check("EXPLAIN VERBOSE select 1 from need1051");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> made;
  for (const std::string& f : ScriptsWritten()) {
    // What is left after removing the prepared names is the output of this run.
    if (!earlier.count(f)) made.push_back(f);
  }
  ASSERT_EQ(made.size(), 1u) << r.out;
  ASSERT_TRUE(made[0].ends_with("_2.sql")) << made[0];
  // Takes off the 6 characters of "_2.sql" and puts ".sql" back, which must give a prepared name:
  // qvstatscheck_20240101_100000_2.sql leads to qvstatscheck_20240101_100000.sql.
  EXPECT_TRUE(earlier.count(made[0].substr(0, made[0].size() - 6) + ".sql")) << made[0];
  EXPECT_EQ(Program::Read(dir_ + "/" + made[0]), "ANALYZE public.need1051;\n");
  EXPECT_EQ(fs::status(dir_ + "/" + made[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const std::string& f : earlier) EXPECT_EQ(Program::Read(dir_ + "/" + f), "-- kept\n") << f;
  // The command shown to the user has to name the file with the suffix, since the plain name
  // belongs to an older script.
  EXPECT_NE(r.out.find(" -f " + made[0] + "\n"), std::string::npos) << r.out;
}

TEST_F(StatsCheckTest, RefusalsAndTheQuestion) {
  struct Case {
    std::string query;
    std::vector<std::string> extra;
    std::optional<std::string> input;
    int status;
    std::string text;
  };
  // Expected for each form other than the plain words EXPLAIN VERBOSE, including EXPLAIN ANALYZE
  // VERBOSE and EXPLAIN (VERBOSE), which also contain the word.
  const std::string notExplain = "does not have EXPLAIN VERBOSE clause, please add and rerun. Exiting...";
  // The first five cases fail with status 1 before any table is judged. The others leave out -y to
  // reach the question: saying no ends with status 0, and " Yes " shows that blanks and case
  // around the answer do not matter.
  for (const Case& c : std::vector<Case>{
           {"EXPLAIN ANALYZE VERBOSE select 1 from ok1000", {"-y"}, {}, 1, notExplain},
           {"EXPLAIN (VERBOSE) select 1 from ok1000", {"-y"}, {}, 1, notExplain},
           {"select 1", {"-y"}, {}, 1, notExplain},
           {"EXPLAIN VERBOSE select 1", {"-y"}, {}, 1, "no scanned tables found in the query plan"},
           {"EXPLAIN VERBOSE select * from no_such_table", {"-y"}, {}, 1, "exit status "},
           // The end of input at the question is a refusal.
           {"EXPLAIN VERBOSE select * from ok1000", {}, {}, 0, "Cancelling due to user request..."},
           {"EXPLAIN VERBOSE select * from ok1000", {}, "maybe\n", 0, "Invalid input"},
           {"EXPLAIN VERBOSE select * from ok1000", {}, "N\n", 0, "Cancelling due to user request..."},
           {"EXPLAIN VERBOSE select * from ok1000", {}, " Yes \n", 0, "Execution finished successfully!"},
       }) {
    SCOPED_TRACE(c.query + (c.input ? " / " + *c.input : ""));
    ProgramRun r = Check(c.query, c.extra, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // A cancelled run has to stop before the counting starts, since counting the rows is the
    // costly part the question asks about.
    if (c.status == 0 && c.text.rfind("Cancelling", 0) == 0) {
      EXPECT_EQ(r.out.find("Executing count(*)"), std::string::npos);
    }
  }
  // Besides the exit status checked in the loop, the server's own reason must reach the user.
  EXPECT_NE(Check("EXPLAIN VERBOSE select * from no_such_table").out.find("\"no_such_table\" does not exist"),
            std::string::npos);
  // Even the run answered with yes leaves no script, because ok1000 is within the limit.
  EXPECT_TRUE(ScriptsWritten().empty());
  // Names shorter than "Table Name" cut the header cell to their length.
  Exec(Proxy(db_), "CREATE SCHEMA s; CREATE TABLE s.t (a int)");
  // s.t has three characters, so the header "Table Name" is cut to "Tab" in the listing and in the
  // summary alike.
  ProgramRun shortName = Check("EXPLAIN VERBOSE select * from s.t");
  EXPECT_NE(shortName.out.find("\n| Tab | Info                 |\n"), std::string::npos) << shortName.out;
  EXPECT_NE(shortName.out.find("\n| Tab | Actual           |"), std::string::npos) << shortName.out;
  EXPECT_NE(shortName.out.find("\n| s.t |                0 |"), std::string::npos) << shortName.out;
  ProgramRun none = prog_.Run({"qvstatscheck"}, Env(db_), dir_);
  // Without -f the tool has to stop with its own message, and with a name that does not exist, as
  // below, with the system's reason.
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("No query file specified with -f option!"), std::string::npos) << none.out;
  ProgramRun missing = prog_.Run({"qvstatscheck", "-f", "missing.sql"}, Env(db_), dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("missing.sql: No such file or directory"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace qvsupport_test
