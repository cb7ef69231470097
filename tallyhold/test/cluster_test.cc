// tallyhold in a private cluster of two segments with the library preloaded
// after qvhost (ctest fixture tallyhold_cluster, directory in
// TALLYHOLD_CLUSTER_DIR): settings, the launcher, relation sizes, the
// relation cache and active-table tracking on the segments, and the status
// of monitored databases. Each case works in a database of its own, made
// with qvhost.forward_ddl so that every instance has it with the same ids.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

// The whole list is compared in one go, so a setting that is added, removed or reworded fails
// here. A std::nullopt stands for SQL NULL, as in the min and max of the boolean hard_limit.
TEST_F(TallyholdCluster, SettingsAsDefined) {
  auto s = Coordinator("postgres");
  // name, setting, min, max, context, unit, description (the cluster sets the
  // sizes to their minimum, the timeout and the naptime to 1)
  Rows expected = {
      {"tallyhold.hard_limit", "off", std::nullopt, std::nullopt, "sighup", std::nullopt,
       "Set this to 'on' to enable disk-quota hardlimit."},
      {"tallyhold.max_active_tables", "1000", "1", "2147483647", "postmaster", std::nullopt,
       "Max number of active tables monitored by disk-quota."},
      {"tallyhold.max_monitored_databases", "16", "1", "1024", "postmaster", std::nullopt,
       "Max number of database on the cluster."},
      {"tallyhold.max_quota_probes", "131072", "131072", "2147483647", "postmaster", std::nullopt,
       "Max number of quotas on the cluster."},
      {"tallyhold.max_table_segments", "131072", "131072", "2147483647", "postmaster", std::nullopt,
       "Max number of tables segments on the cluster."},
      {"tallyhold.max_workers", "10", "1", "20", "postmaster", std::nullopt,
       "Max number of backgroud workers to run tallyhold extension, should be less than "
       "max_worker_processes."},
      {"tallyhold.naptime", "1", "1", "2147483647", "sighup", std::nullopt,
       "Duration between each check (in seconds)."},
      {"tallyhold.worker_timeout", "1", "1", "2147483647", "sighup", std::nullopt,
       "Duration between each check (in seconds)."},
  };
  // ORDER BY name is needed because the rows are compared by position with the list above.
  EXPECT_EQ(Must(*s, "SELECT name, setting, min_val, max_val, context, unit, short_desc FROM pg_settings "
                     "WHERE name LIKE 'tallyhold.%' ORDER BY name"),
            expected);
  EXPECT_EQ(s->Value("SELECT count(*) FROM pg_settings WHERE name LIKE 'tallyhold.%' AND extra_desc IS NOT NULL"),
            "0");

  // Each value lies one step outside its range: 21 against a maximum of 20, 131071 against a
  // minimum of 131072.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"tallyhold.max_workers", "21"},
      {"tallyhold.max_monitored_databases", "1025"},
      {"tallyhold.max_table_segments", "131071"},
      {"tallyhold.max_quota_probes", "131071"},
  };
  for (const auto& [name, value] : refused) {
    auto o = s->Exec("ALTER SYSTEM SET " + name + " = " + value);
    EXPECT_FALSE(o.ok) << name;
    // Only the start of the server's message is matched, so the range it prints after the name is
    // not checked.
    EXPECT_NE(o.error.find(value + " is outside the valid range for parameter \"" + name + "\""),
              std::string::npos)
        << o.error;
  }
  // The upper bound itself is accepted. ALTER SYSTEM writes it to the server's configuration file,
  // where a postmaster setting waits for the next restart; the RESET takes it out again, so a
  // restart still comes up with the 10 expected above.
  Must(*s, "ALTER SYSTEM SET tallyhold.max_workers = 20");
  Must(*s, "ALTER SYSTEM RESET tallyhold.max_workers");
}

// pg_stat_activity shows the processes of the server that is asked, so the coordinator and both
// segments are queried one by one over utility-mode sessions.
TEST_F(TallyholdCluster, OneLauncherOnTheCoordinator) {
  const std::string q = "SELECT count(*) FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher'";
  auto c = Instance(-1, "postgres");
  // The launcher connects to "tallyhold"; give it a moment after start.
  std::string n;
  // Asks up to 100 times with 0.1 s between, about 10 seconds in all. The loop ends early only on
  // exactly "1"; n keeps the last answer, so a failure below prints the count that was seen.
  for (int i = 0; i < 100 && (n = c->Value(q)) != "1"; i++) usleep(100000);
  EXPECT_EQ(n, "1");
  EXPECT_EQ(c->Value("SELECT datname FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher'"),
            "tallyhold");
  for (int seg = 0; seg < 2; seg++) EXPECT_EQ(Instance(seg, "postgres")->Value(q), "0") << seg;
}

// The path of a coordinator relation's main fork in the coordinator's data directory.
std::string MainForkPath(const ClusterInfo& info, const PgSession& s, const std::string& rel) {
  // pg_relation_filepath is relative to the data directory, so the two parts make a path the test
  // process can open itself. The session must be one on the coordinator, or the file name would
  // belong to another instance.
  const auto* coord = qvtestbed::testing::FindInstance(info, -1);
  return coord->datadir + "/" + s.Value("SELECT pg_relation_filepath('" + rel + "')");
}

// Compares the function, which is given only the ids from pg_class, with the server's own size
// functions, and then changes files on disk behind the server's back to see where the count stops.
TEST_F(TallyholdCluster, RelationSizeLocalCountsForksAndSegmentFiles) {
  std::string db = Database("th_sizes", false);
  auto s = Coordinator(db);
  Must(*s, "CREATE TABLE heap_t (a int, b text)");
  Must(*s, "INSERT INTO heap_t SELECT g, repeat('x', 100) FROM generate_series(1, 20000) g");
  // Deleted rows followed by VACUUM make the server write the free space map and the visibility
  // map, so that heap_t has more than its main fork.
  Must(*s, "DELETE FROM heap_t WHERE a % 3 = 0");
  Must(*s, "VACUUM heap_t");
  Must(*s, "CREATE UNLOGGED TABLE unlogged_t (a int)");
  Must(*s, "CREATE TABLE ao_t (a int) USING ao_row");
  Must(*s, "INSERT INTO ao_t SELECT generate_series(1, 5000)");
  // reltablespace is 0 for a table in the database's default tablespace, so the function must cope
  // with 0 as well as with a real tablespace id.
  const std::string size_of =
      "SELECT tallyhold.relation_size_local(reltablespace, relfilenode, relpersistence, '', relam) FROM pg_class "
      "WHERE oid = '%s'::regclass";
  // pg_relation_size gives 0 for a fork that does not exist, so the sum also holds for heap_t,
  // which has no init fork.
  const std::string forks =
      "SELECT pg_relation_size('%s', 'main') + pg_relation_size('%s', 'fsm') + pg_relation_size('%s', 'vm') + "
      "pg_relation_size('%s', 'init')";
  auto fmt = [](std::string t, const std::string& rel) {
    // Replaces each %s in turn, searching from the start again every time; a name that itself held
    // %s would keep the loop running forever.
    for (size_t at; (at = t.find("%s")) != std::string::npos;) t.replace(at, 2, rel);
    return t;
  };
  for (const std::string rel : {"heap_t", "unlogged_t"}) {
    EXPECT_EQ(s->Value(fmt(size_of, rel)), s->Value(fmt(forks, rel))) << rel;
  }
  // An append-optimized table is its data files: the first and the extents.
  EXPECT_EQ(s->Value(fmt(size_of, "ao_t")), s->Value("SELECT pg_relation_size('ao_t', 'main')"));
  // Guards the comparison above: without the extra forks, a function that counted the main fork
  // alone would pass it too.
  EXPECT_NE(s->Value(fmt(forks, "heap_t")), s->Value("SELECT pg_relation_size('heap_t')")) << "fsm and vm exist";
  // A file number with nothing on disk must give 0, not an error.
  EXPECT_EQ(s->Value("SELECT tallyhold.relation_size_local(0, 1, 'p', '', 0)"), "0") << "no storage";

  // Further segment files count until the first missing one.
  std::string base = s->Value(fmt(size_of, "heap_t"));
  std::string path = MainForkPath(*info_, *s, "heap_t");
  // truncate does not create a missing file, so -1 for both names shows that they are still free
  // and the files made next are the test's own.
  for (const char* ext : {".1", ".2"}) ASSERT_EQ(truncate((path + ext).c_str(), 0), -1);
  for (const char* ext : {".1", ".2"}) {
    std::ofstream(path + ext).close();
    // Stretches the empty file to 1 MiB without writing data; only the file's length matters to
    // the count.
    ASSERT_EQ(truncate((path + ext).c_str(), 1 << 20), 0) << path << ext;
  }
  // Two files of 1048576 bytes add 2097152 to the base. They count although the first file is far
  // from full, so the walk goes by which files exist, not by how full the one before is.
  EXPECT_EQ(std::stoll(s->Value(fmt(size_of, "heap_t"))), std::stoll(base) + 2 * (1 << 20));
  // Now .2 is there without .1, and its 1 MiB must no longer be counted.
  unlink((path + ".1").c_str());
  EXPECT_EQ(s->Value(fmt(size_of, "heap_t")), base) << "a gap ends the count";
  unlink((path + ".2").c_str());

  // A temporary table's files carry its backend's id; any session finds them.
  Must(*s, "CREATE TEMP TABLE temp_t AS SELECT generate_series(1, 10000) a");
  std::string temp_size = s->Value(fmt(forks, "temp_t"));
  // Two zeros would match each other, so the table must have some size before the comparison means
  // anything.
  ASSERT_NE(temp_size, "0");
  EXPECT_EQ(s->Value(fmt(size_of, "temp_t")), temp_size);
  // Gives the first two arguments as one text, such as "0, 16500", to be pasted into the call
  // below.
  std::string node = s->Value("SELECT reltablespace || ', ' || relfilenode FROM pg_class WHERE oid = 'temp_t'::regclass");
  auto other = Coordinator(db);
  // The second session passes no backend id, so the function has to find the file without it. The
  // first session must stay open until here, as its temporary table goes when it ends.
  EXPECT_EQ(other->Value("SELECT tallyhold.relation_size_local(" + node + ", 't', '', 2)"), temp_size);
}

// Reads the function's rows into a map by table name and checks which relations are listed and
// what their sizes include.
TEST_F(TallyholdCluster, PullAllTableSizeListsTablesWithTheirToast) {
  std::string db = Database("th_pull", false);
  auto s = Coordinator(db);
  Must(*s, "CREATE TABLE pt (a int PRIMARY KEY, b text)");
  // Each value is 200 md5 texts of 32 characters, 6400 in all, which compress badly and are too
  // long for a row to hold in line, so they go to the toast table.
  Must(*s, "INSERT INTO pt SELECT g, (SELECT string_agg(md5(g::text || h::text), '') FROM generate_series(1, 200) h) "
           "FROM generate_series(1, 50) g");
  // The view, the sequence and the partitioned parent are made only to be absent from the result;
  // the partition parted_1 must be listed.
  Must(*s, "CREATE VIEW pv AS SELECT * FROM pt");
  Must(*s, "CREATE SEQUENCE ps");
  Must(*s, "CREATE TABLE parted (a int) PARTITION BY RANGE (a)");
  Must(*s, "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10)");
  std::map<std::string, std::string> rows;
  for (const auto& r : Must(*s, "SELECT \"TABLEID\"::regclass::text, \"SIZE\", \"SEGID\" FROM tallyhold.pull_all_table_size()")) {
    EXPECT_EQ(*r[2], "-1");
    // emplace reports false for a name already in the map, so this fails when a table is listed
    // twice.
    EXPECT_TRUE(rows.emplace(*r[0], *r[1]).second) << *r[0];
  }
  // The tables of the extension are there too; nothing below 16384, no toast on its own.
  EXPECT_EQ(rows.count("pv") + rows.count("ps") + rows.count("parted"), 0u);
  // The index has a row of its own. at() throws when the row is missing, which fails the case as
  // well.
  EXPECT_EQ(rows.at("pt_pkey"), s->Value("SELECT pg_relation_size('pt_pkey')"));
  // pg_table_size leaves indexes out, so the size of pt_pkey must not be in the table's row a
  // second time.
  EXPECT_EQ(rows.at("pt"), s->Value("SELECT pg_table_size('pt')")) << "table + toast + toast index";
  EXPECT_NE(rows.at("pt"), s->Value("SELECT pg_relation_size('pt')")) << "toast is used";
  EXPECT_TRUE(rows.count("parted_1"));
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.pull_all_table_size() WHERE \"TABLEID\" < 16384 OR "
                     "\"TABLEID\" IN (SELECT reltoastrelid FROM pg_class)"),
            "0");
}

// One session creates relations and leaves its transaction open while the other reads the
// segments' cache. The paused worker cannot empty the cache in between.
TEST_F(TallyholdCluster, RelationCacheHoldsUncommittedRelations) {
  std::string db = Database("th_relcache", true);
  auto creator = Coordinator(db);
  auto observer = Coordinator(db);
  Must(*creator, "SET qvhost.forward_ddl = on");
  Must(*creator, "CREATE FOREIGN DATA WRAPPER th_fdw");
  Must(*creator, "CREATE SERVER th_srv FOREIGN DATA WRAPPER th_fdw");
  const std::string cache =
      "SELECT \"RELID\"::regclass::text || ' ' || \"PRIMARY_TABLE_OID\"::regclass::text || ' ' || \"AUXREL_NUM\" "
      "FROM tallyhold.show_relation_cache()";
  Mode0(*observer);  // forgets the extension's own tables, committed by now

  // Each text is both the trace label and the statement that ends the transaction. After the
  // rollback the same names are free for the second pass.
  for (const std::string end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    Must(*creator, "BEGIN");
    Must(*creator, "CREATE TABLE rc (a int, b text)");
    Must(*creator, "CREATE INDEX rc_a ON rc (a)");
    // The view and the foreign table are missing from the expected rows below: the cache must not
    // take them in.
    Must(*creator, "CREATE VIEW rc_v AS SELECT 1 AS one");
    Must(*creator, "CREATE FOREIGN TABLE rc_f (a int) SERVER th_srv");
    // The ids are asked of the creator, the only session that can see the uncommitted table; they
    // hold on the segments too because the DDL is forwarded.
    std::string oid = creator->Value("SELECT 'rc'::regclass::oid");
    std::string toast = creator->Value("SELECT reltoastrelid FROM pg_class WHERE oid = 'rc'::regclass");
    // The observer sees the ids only, the relations are not visible to it.
    std::vector<std::string> expected = {
        oid + " " + oid + " 2", oid + " " + oid + " 2",
        creator->Value("SELECT 'rc_a'::regclass::oid") + " " + creator->Value("SELECT 'rc_a'::regclass::oid") + " 0",
        creator->Value("SELECT 'rc_a'::regclass::oid") + " " + creator->Value("SELECT 'rc_a'::regclass::oid") + " 0",
        toast + " " + oid + " 0", toast + " " + oid + " 0",
        creator->Value("SELECT indexrelid FROM pg_index WHERE indrelid = " + toast) + " " + oid + " 0",
        creator->Value("SELECT indexrelid FROM pg_index WHERE indrelid = " + toast) + " " + oid + " 0",
    };
    // Every row stands in the list twice, once for each segment. For a table 16500 the row is
    // "16500 16500 2", the 2 being its toast table and the toast index; the index rc_a is its own
    // primary table, with 0.
    std::sort(expected.begin(), expected.end());
    auto rows = OnSegments(*observer, "(SELECT string_agg(x, ',' ORDER BY x) FROM (" + cache + ") c(x))");
    std::vector<std::string> got;
    for (const auto& r : rows) {
      // Splits a segment's comma-joined text. In "a,b" the first piece ends at the comma; the last
      // one ends at the text's end, which puts `at` past the size and stops the loop.
      for (size_t at = 0, next; at < r.size(); at = next + 1) {
        next = r.find(',', at);
        if (next == std::string::npos) next = r.size();
        got.push_back(r.substr(at, next - at));
      }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // The array must name the toast table first and its index second, as the texts are compared as
    // they are.
    EXPECT_EQ(OnSegments(*observer, "(SELECT \"AUXREL_OID\" FROM tallyhold.show_relation_cache() WHERE \"RELID\" = " +
                                        oid + ")"),
              std::vector<std::string>(2, "{" + toast + "," +
                                              creator->Value("SELECT indexrelid FROM pg_index WHERE indrelid = " +
                                                             toast) +
                                              "}"));
    Must(*creator, end);
    if (end == "COMMIT") {
      // The commit needs a mode 0 call before the cache is checked below; the rollback gets none
      // and must leave the cache empty by itself.
      EXPECT_EQ(Count(Mode0(*observer), oid), 2u) << "a look-up after commit";
      Must(*creator, "DROP TABLE rc; DROP VIEW rc_v; DROP FOREIGN TABLE rc_f");
    }
    EXPECT_EQ(OnSegments(*observer, "(SELECT count(*) FROM tallyhold.show_relation_cache())"),
              std::vector<std::string>(2, "0"));
  }
}

// Two sessions take turns: `a` holds transactions open while `b` asks the segments for their
// active tables. A count of 2 means one row from each of the two segments, and asking twice shows
// whether an entry is kept or used up.
TEST_F(TallyholdCluster, ActiveTablesOnSegments) {
  std::string db = Database("th_active", true);
  auto a = Coordinator(db);
  auto b = Coordinator(db);
  Must(*a, "SET qvhost.forward_ddl = on");
  Must(*b, "SET qvhost.forward_ddl = on");
  Mode0(*b);  // what the extension's own tables left

  // A created table: every round while its transaction is open, once after.
  Must(*a, "BEGIN");
  Must(*a, "CREATE TABLE act (a int, b text)");
  std::string oid = a->Value("SELECT 'act'::regclass::oid");
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  Must(*a, "COMMIT");
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  EXPECT_EQ(Count(Mode0(*b), oid), 0u);

  // A file recorded while another transaction holds an access-exclusive lock.
  std::string node = b->Value("SELECT pg_relation_filenode('act')");
  std::string dboid = b->Value("SELECT oid FROM pg_database WHERE datname = current_database()");
  const std::string fire = "SELECT * FROM qvhost.dispatch($$SELECT qvhost.fire_storage_hook('extend', 1663, " +
                           dboid + ", %s)$$)";
  auto fire_on = [&](const std::string& relnode) {
    std::string sql = fire;
    // Works on a copy, so `fire` keeps its %s for the next call.
    sql.replace(sql.find("%s"), 2, relnode);
    Must(*b, sql);
  };
  Must(*a, "BEGIN");
  Must(*a, "LOCK TABLE act IN ACCESS EXCLUSIVE MODE");
  fire_on(node);
  // Mode 0 must answer without waiting for the lock: the COMMIT that releases it comes later in
  // this same thread, so a wait here would never end.
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  Must(*a, "COMMIT");
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  EXPECT_EQ(Count(Mode0(*b), oid), 0u);

  // TRUNCATE: the new file is recorded, the old one's entry goes with it.
  fire_on(node);
  Must(*b, "TRUNCATE act");
  std::string new_node = b->Value("SELECT pg_relation_filenode('act')");
  // The steps below mean something only if TRUNCATE really gave the table another file.
  ASSERT_NE(new_node, node);
  // Both the old and the new file were recorded, yet each segment gives the table once: 2 rows,
  // not 4.
  EXPECT_EQ(Count(Mode0(*b), oid), 2u);
  EXPECT_EQ(Mode0(*b), std::vector<std::string>{});

  // A system relation's file is dropped without being reported.
  fire_on(b->Value("SELECT pg_relation_filenode('pg_proc')"));
  EXPECT_EQ(Mode0(*b), std::vector<std::string>{});
  EXPECT_EQ(Mode0(*b), std::vector<std::string>{});

  // Mode 1: each segment's size of the table is what the segment measures.
  for (int seg = 0; seg < 2; seg++) {
    // Rows go straight into each segment, 500 into the first and 1000 into the second, so that the
    // sizes differ and a mix-up of segments shows.
    Must(*Instance(seg, db), "INSERT INTO act SELECT g, repeat(md5(g::text), 100) FROM generate_series(1, " +
                                 std::to_string(500 * (seg + 1)) + ") g");
  }
  std::vector<std::string> expected;
  for (int seg = 0; seg < 2; seg++) {
    expected.push_back("(" + oid + "," + Instance(seg, db)->Value("SELECT pg_table_size('act')") + "," +
                       std::to_string(seg) + ")");
  }
  std::sort(expected.begin(), expected.end());
  // The table is asked for twice with a NULL between, and still each segment must give one row.
  EXPECT_EQ(OnSegments(*b, "tallyhold.tallyhold_fetch_table_stat(1, ARRAY[" + oid + ", NULL, " + oid + "]::oid[])"),
            expected);

  // Errors: an unknown mode, and any caller but a segment executor.
  auto o = b->Exec("SELECT tallyhold.tallyhold_fetch_table_stat(7, '{}'::oid[]) FROM qv_dist_random('qv_id')");
  EXPECT_NE(o.error.find("Unused mode number 7, transaction will be aborted"), std::string::npos) << o.error;
  auto seg0 = Instance(0, db);
  // One session is on the coordinator and the other directly on a segment, so being on a segment
  // is not enough to be let in.
  for (auto* s : {b.get(), seg0.get()}) {
    o = s->Exec("SELECT * FROM tallyhold.tallyhold_fetch_table_stat(0, '{}'::oid[])");
    EXPECT_NE(o.error.find("This function must not be called on master or by user"), std::string::npos) << o.error;
  }
}

TEST_F(TallyholdCluster, UnmonitoredDatabaseRecordsNothing) {
  std::string db = Database("th_unmonitored", false);
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE TABLE quiet (a int)");
  // The table is made before this first mode 0 call, which itself gives the segments an entry for
  // the database; the order matters for the result.
  EXPECT_EQ(Count(Mode0(*s), s->Value("SELECT 'quiet'::regclass::oid")), 0u);
  EXPECT_EQ(OnSegments(*s, "(SELECT count(*) FROM tallyhold.show_relation_cache())"),
            std::vector<std::string>(2, "0"));
  // Mode 0 gives a segment that has no entry for the database one again.
  EXPECT_EQ(OnSegments(*s, "(SELECT \"STATUS\" || ' ' || \"PAUSED\" FROM tallyhold.db_status() "
                           "WHERE \"DATNAME\" = current_database())"),
            std::vector<std::string>(2, "RUNNING false"));
}

// Uses MonitoredDatabase and not Database, because the case needs an entry that has not been
// paused yet.
TEST_F(TallyholdCluster, PauseAndResumeReachTheSegments) {
  std::string db = MonitoredDatabase("th_status");
  auto s = Coordinator(db);
  const std::string entry =
      "(SELECT \"STATUS\" || ' ' || \"PAUSED\" FROM tallyhold.db_status() WHERE \"DATNAME\" = current_database())";
  // Joining a boolean to a text spells it out as "false"; selected alone it would come back as
  // "f".
  EXPECT_EQ(OnSegments(*s, entry), std::vector<std::string>(2, "INIT false"));
  Must(*s, "SELECT tallyhold.tallyhold_pause()");
  EXPECT_EQ(OnSegments(*s, entry), std::vector<std::string>(2, "INIT true"));
  // Resume is given the database's id here while pause was called without one, so both forms of
  // call are covered.
  Must(*s, "SELECT tallyhold.tallyhold_resume((SELECT oid FROM pg_database WHERE datname = current_database()))");
  EXPECT_EQ(OnSegments(*s, entry), std::vector<std::string>(2, "INIT false"));

  Must(*s, "CREATE ROLE th_plain NOLOGIN");
  Must(*s, "SET ROLE th_plain");
  for (const std::string verb : {"pause", "resume"}) {
    auto o = s->Exec("SELECT tallyhold.tallyhold_" + verb + "()");
    EXPECT_NE(o.error.find("must be superuser to " + verb + " tallyhold"), std::string::npos) << o.error;
    // Runs the refused call again to read its code; 42501 is the SQLSTATE for insufficient
    // privilege.
    EXPECT_EQ(SqlState(*s, "SELECT tallyhold.tallyhold_" + verb + "()"), "42501");
  }
  // Readable by every role.
  EXPECT_TRUE(s->Exec("SELECT * FROM tallyhold.db_status()").ok);
  EXPECT_TRUE(s->Exec("SELECT * FROM tallyhold.show_relation_cache()").ok);
  // The role must be given up first, as a session cannot drop the role it is running as. Roles
  // belong to the whole server, so one left behind would make a later CREATE ROLE fail.
  Must(*s, "RESET ROLE");
  Must(*s, "DROP ROLE th_plain");

  // A segment returns at once: its entry stays as it is.
  auto seg = Instance(0, db);
  // The call must succeed, not raise an error, and even this segment's own entry stays unpaused.
  Must(*seg, "SELECT tallyhold.tallyhold_pause()");
  EXPECT_EQ(OnSegments(*s, entry), std::vector<std::string>(2, "INIT false"));

  // The coordinator monitors the database (the launcher added it) unpaused.
  Rows status = {{"soft limits", "on"},
                 {"hard limits", "off"},
                 {"current binary version", "2.3.0"},
                 {"current schema version", "2.3"}};
  // Rows are compared in the order the function gives them, versions included, so a new version
  // has to be entered here too.
  EXPECT_EQ(Must(*s, "SELECT * FROM tallyhold.tallyhold_status()"), status);
}

// A paused database's worker skips its rounds but still counts them.
TEST_F(TallyholdCluster, PausedDatabaseEpochsGrow) {
  std::string db = Database("th_wait", true);
  auto s = Coordinator(db);
  // Turns a wait that never ends into a failed statement after a minute.
  Must(*s, "SET statement_timeout = '60s'");
  long before = std::stol(s->Value("SELECT tallyhold.show_worker_epoch()"));
  EXPECT_EQ(s->Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t");
  // With 7 read before the wait, at least 9 must be seen now. It is a lower bound because the
  // worker goes on counting between the statements.
  EXPECT_GE(std::stol(s->Value("SELECT tallyhold.show_worker_epoch()")), before + 2);
  // Here PAUSED is selected by itself and so reads "t". The parentheses around the expected rows
  // keep the macro from splitting them at the comma.
  EXPECT_EQ(Must(*s, "SELECT \"STATUS\", \"PAUSED\" FROM tallyhold.db_status() WHERE \"DATNAME\" = current_database()"),
            (Rows{{"RUNNING", "t"}}));
  Unmonitor(db);
}

}  // namespace
