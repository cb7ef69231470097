// The cluster facilities that the disk quota and the foreign-data wrapper
// build on, seen from clients of a private two-segment cluster with the probe
// plug-in preloaded: storage hooks, DDL kept in step on every instance,
// qv_dist_random evaluated on the segments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace qvtestbed {
namespace {

using testing::FindInstance;
using testing::PgSession;

// A failed load is recorded with EXPECT, because gtest's ASSERT macros only work in functions that
// return void. The caller then gets a default-constructed ClusterInfo instead of being stopped
// here.
ClusterInfo MppCluster() {
  auto info = LoadCluster(QVTESTBED_MPP_DIR);
  EXPECT_TRUE(info.ok()) << info.status().message();
  return info.ok() ? *info : ClusterInfo{};
}

// A database of the mpp cluster made for one test (on every instance).
std::string MppDatabase(const ClusterInfo& info, const std::string& prefix) {
  // The process id keeps names apart between test processes on the same cluster, and the counter
  // keeps them apart within one process. The counter is shared by all prefixes: in process 4242
  // the first call might give hooks_4242_1 and the next distrandom_4242_2.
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
  // Lines pile up here until Take empties the list, so a statement whose lines nobody takes would
  // show up in the next comparison.
  std::vector<std::string> lines;
  // libpq accepts only a plain function pointer, so this is static and finds its object through
  // the argument registered with PQsetNoticeReceiver. That object must stay alive while the
  // session runs statements.
  static void Receive(void* arg, const PGresult* res) {
    std::string msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const std::string prefix = "qvhost: storage hook ";
    // rfind with position 0 is a starts-with test. Other notices are dropped, and the prefix is
    // cut off: "qvhost: storage hook create 1663/5/16999 backend -1" is kept as "create
    // 1663/5/16999 backend -1", the form that Lines builds.
    if (msg.rfind(prefix, 0) == 0) static_cast<TraceLines*>(arg)->lines.push_back(msg.substr(prefix.size()));
  }
  // Swapping leaves the list empty, so each call returns only what arrived since the last one. The
  // result is sorted so that tests don't depend on the order in which the hooks fire; an expected
  // list of more than one line has to be sorted as well.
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
  // The regclass cast fails on a name that does not exist, so a file has to be looked up while its
  // relation is still there, before a DROP or a ROLLBACK.
  std::string oid = "'" + rel + "'::regclass";
  if (which == "toast") oid = "(select reltoastrelid from pg_class where oid = '" + rel + "'::regclass)";
  if (which == "toastidx")
    oid = "(select indexrelid from pg_index where indrelid = "
          "(select reltoastrelid from pg_class where oid = '" + rel + "'::regclass))";
  // In pg_class a reltablespace of 0 means the database's default tablespace, which is why
  // dattablespace is filled in. Shared relations belong to no database and get 0. The last part is
  // the filenode and not the oid, since TRUNCATE and VACUUM FULL change the file while the oid
  // stays.
  return s.Value("select concat(case when reltablespace = 0 then (select dattablespace from pg_database "
                 "where datname = current_database()) else reltablespace end, '/', "
                 "case when relisshared then 0 else (select oid from pg_database where datname = "
                 "current_database()) end, '/', pg_relation_filenode(c.oid)) from pg_class c where c.oid = " +
                 oid);
}

// Builds the expected trace lines in the order of `files`, each repeated `times` times.
// Lines("extend", {"1663/5/16999"}, 2) gives "extend 1663/5/16999 backend -1" twice. The default
// backend of -1 is what relations that are not temporary report.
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

// Takes the first list by value, so the caller's copy stays as it was. The result is only joined,
// not ordered, and needs Sorted before it is compared with Take.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs one statement after another in a single coordinator session and compares the hook lines of
// each with the files it should touch. File names are read between the statements, because several
// of them replace the files and later steps need both the old and the new names.
TEST(StorageHooks, CallsPerStatement) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "hooks");
  // Content id -1 selects the coordinator; the segments are numbered from 0.
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), db, /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();
  TraceLines trace;
  // The receiver is set before tracing is switched on, so no trace line can go to libpq's default
  // receiver, which prints to stderr.
  PQsetNoticeReceiver(s.get(), TraceLines::Receive, &trace);
  ASSERT_TRUE(s.Exec("CREATE FUNCTION probe_storage_calls() RETURNS text "
                     "AS 'qvhost_probe', 'qvhost_probe_storage_calls' LANGUAGE C").ok);
  // Both settings are needed: the first produces the lines, the second lets messages of level LOG
  // through to this client.
  ASSERT_TRUE(s.Exec("SET qvhost.trace_storage_hooks = on; SET client_min_messages = log").ok);
  // Take is called even when the statement failed, so its lines cannot leak into the check of the
  // next statement. A failure is recorded and the sequence goes on.
  auto run = [&](const std::string& sql) {
    auto out = s.Exec(sql);
    EXPECT_TRUE(out.ok) << sql << ": " << out.error;
    return trace.Take();
  };

  // A table with a toast table and its index.
  auto made = run("CREATE TABLE t(a int, b text)");
  // The text column is what gives t a toast table, and with it a toast index, so one CREATE TABLE
  // makes three files. Tables with only an int column, such as u, v and w below, make one.
  std::vector<std::string> t_files{FileOf(s, "t"), FileOf(s, "t", "toast"), FileOf(s, "t", "toastidx")};
  EXPECT_EQ(made, Sorted(Lines("create", t_files)));
  made = run("CREATE INDEX t_a ON t(a)");
  // From here on t_files holds four files. The CREATE INDEX itself must report only the new one,
  // the last in the list.
  t_files.push_back(FileOf(s, "t_a"));
  EXPECT_EQ(made, Lines("create", {t_files.back()}));

  // Writes report the table, its toast table and indexes at start and end.
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'x')"), Sorted(Lines("extend", t_files, 2)));
  // Four files reported twice make eight lines, although the value 'y' is far too short to be
  // moved to the toast table.
  EXPECT_EQ(run("UPDATE t SET b = 'y'"), Sorted(Lines("extend", t_files, 2)));
  EXPECT_EQ(run("SELECT count(*) FROM t"), std::vector<std::string>{});
  // No row has a = 0, so this DELETE changes nothing and, like the SELECT before it, must report
  // nothing.
  EXPECT_EQ(run("DELETE FROM t WHERE a = 0"), std::vector<std::string>{});
  {
    // COPY FROM STDIN is driven through libpq directly, because the rows have to be sent between
    // the start of the command and its result.
    PGresult* res = PQexec(s.get(), "COPY t FROM STDIN");
    ASSERT_EQ(PQresultStatus(res), PGRES_COPY_IN);
    PQclear(res);
    // The length 4 counts the bytes of one row in text format: the digit, the tab, the letter and
    // the newline.
    ASSERT_EQ(PQputCopyData(s.get(), "2\tz\n", 4), 1);
    // A null message ends the copy normally; a text here would make the server fail the COPY.
    ASSERT_EQ(PQputCopyEnd(s.get(), nullptr), 1);
    // The first result tells whether the COPY succeeded. The loop after it reads on until
    // PQgetResult returns null, which libpq requires before the connection can take another
    // command.
    res = PQgetResult(s.get());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
    PQclear(res);
    while ((res = PQgetResult(s.get())) != nullptr) PQclear(res);
    EXPECT_EQ(trace.Take(), Sorted(Lines("extend", t_files, 2)));
  }

  // TRUNCATE gives every file a new one; the old ones go at commit.
  auto truncated = run("TRUNCATE t");
  // Read after the TRUNCATE, so these are the new files, while t_files still holds the names from
  // before. The statement must report four creates and four unlinks.
  std::vector<std::string> t_new{FileOf(s, "t"), FileOf(s, "t", "toast"), FileOf(s, "t", "toastidx"),
                                 FileOf(s, "t_a")};
  EXPECT_EQ(truncated, Sorted(Concat(Lines("create", t_new), Lines("unlink", t_files))));

  // A table made and truncated in one transaction keeps its file; ROLLBACK
  // removes what the transaction made.
  EXPECT_EQ(run("BEGIN"), std::vector<std::string>{});
  made = run("CREATE TABLE u(a int)");
  // Looked up inside the transaction, because after the ROLLBACK the name u no longer resolves.
  // The string is kept for the checks that follow and for the probe's list at the end.
  std::string u = FileOf(s, "u");
  EXPECT_EQ(made, Lines("create", {u}));
  // The file was made in this same transaction, so there is no committed content to keep for a
  // rollback. PostgreSQL can therefore cut it in place, and a truncate is reported instead of a
  // create and an unlink.
  EXPECT_EQ(run("TRUNCATE u"), Lines("truncate", {u}));
  EXPECT_EQ(run("ROLLBACK"), Lines("unlink", {u}));

  // A savepoint rolled back removes its files then; COMMIT keeps the rest.
  EXPECT_EQ(run("BEGIN"), std::vector<std::string>{});
  // The returned lines are ignored, but going through run still empties the trace. Otherwise this
  // create line would turn up in the check of the SAVEPOINT.
  run("CREATE TABLE v(a int)");
  std::string v = FileOf(s, "v");
  EXPECT_EQ(run("SAVEPOINT sp"), std::vector<std::string>{});
  run("CREATE TABLE w(a int)");
  std::string w = FileOf(s, "w");
  // Only w was made after the savepoint, so only its file goes; v was made before it and must
  // survive until the DROP after the COMMIT.
  EXPECT_EQ(run("ROLLBACK TO SAVEPOINT sp"), Lines("unlink", {w}));
  EXPECT_EQ(run("COMMIT"), std::vector<std::string>{});
  EXPECT_EQ(run("DROP TABLE v"), Lines("unlink", {v}));

  // VACUUM that shortens a table keeps its file.
  run("CREATE TABLE shrink (a int)");
  // Enough rows to fill a couple of dozen pages at the default block size. Once all of them are
  // deleted, the pages at the end are empty and VACUUM can give them back.
  run("INSERT INTO shrink SELECT generate_series(1, 5000)");
  run("DELETE FROM shrink");
  std::string shrink = FileOf(s, "shrink");
  // The name was read before the VACUUM and must still match, which shows that the table was cut
  // in place and not rewritten.
  EXPECT_EQ(run("VACUUM shrink"), Lines("truncate", {shrink}));

  // VACUUM FULL rewrites the table (and its toast table and indexes).
  auto rewritten = run("VACUUM FULL t");
  // The third set of names for t. The rewrite must unlink the files that TRUNCATE made, not the
  // first ones, and the final DROP must unlink these.
  std::vector<std::string> t_full{FileOf(s, "t"), FileOf(s, "t", "toast"), FileOf(s, "t", "toastidx"),
                                  FileOf(s, "t_a")};
  EXPECT_EQ(rewritten, Sorted(Concat(Lines("create", t_full), Lines("unlink", t_new))));

  // Temporary files carry the owning backend's id.
  made = run("CREATE TEMP TABLE tt(a int)");
  // The schema for temporary tables is named like pg_temp_3. "pg_temp_" has eight characters, so
  // the text from the ninth on is the backend id, here "3". The temporary table has to be made
  // first, since pg_my_temp_schema returns 0 until the session has such a schema.
  std::string backend = s.Value("select substr(nspname, 9) from pg_namespace where oid = pg_my_temp_schema()");
  std::string tt = FileOf(s, "tt");
  EXPECT_EQ(made, Lines("create", {tt}, 1, backend));
  EXPECT_EQ(run("DROP TABLE tt"), Lines("unlink", {tt}, 1, backend));
  EXPECT_EQ(run("DROP TABLE t"), Sorted(Lines("unlink", t_full)));

  // The probe's hooks, chained behind qvhost's, saw the same calls.
  std::string calls = s.Value("select probe_storage_calls()");
  // The probe writes the file and the backend id without the word "backend", one call per line.
  // Searching with the trailing newline makes the id match as a whole, so that an id of 3 is not
  // found in a line that ends in 31.
  EXPECT_NE(calls.find("create " + u + " -1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("truncate " + u + " -1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("create " + tt + " " + backend + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("unlink " + w + " -1\n"), std::string::npos) << calls;
}

// Fires the hooks by name through the SQL function, with made-up file ids, so that the trace can
// be checked without creating or changing a table.
TEST(StorageHooks, FireStorageHook) {
  ClusterInfo info = MppCluster();
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();
  TraceLines trace;
  PQsetNoticeReceiver(s.get(), TraceLines::Receive, &trace);
  ASSERT_TRUE(s.Exec("SET qvhost.trace_storage_hooks = on; SET client_min_messages = log").ok);
  // With no backend given the line shows -1. The named argument repeat => 3 makes the one call
  // report three equal lines.
  ASSERT_TRUE(s.Exec("SELECT qvhost.fire_storage_hook('extend', 1663, 5, 16999, repeat => 3)").ok);
  // The fifth argument is the backend id, so this line ends in "backend 7".
  ASSERT_TRUE(s.Exec("SELECT qvhost.fire_storage_hook('unlink', 1663, 5, 17000, 7)").ok);
  // Both statements are checked with one Take, so the expected list joins three extend lines and
  // one unlink line.
  EXPECT_EQ(trace.Take(), Sorted(Concat(Lines("extend", {"1663/5/16999"}, 3), Lines("unlink", {"1663/5/17000"}, 1, "7"))));
  // A hook name that the function does not know must raise an error that quotes the name, and not
  // pass silently.
  auto bad = s.Exec("SELECT qvhost.fire_storage_hook('grow', 1663, 5, 1)");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("unknown storage hook \"grow\""), std::string::npos) << bad.error;
  // Tracing is off by default and for ordinary roles out of reach.
  PgSession plain(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
  // Asked in a new session, because the SET above changed the value for the first one.
  EXPECT_EQ(plain.Value("show qvhost.trace_storage_hooks"), "off");
}

// Runs `ddl` on the coordinator and on every segment.
void Everywhere(const PgSession& s, const std::string& ddl) {
  // The coordinator goes first, and a failure there returns before anything is sent to the
  // segments. The ASSERT only leaves this helper: the calling test continues, with the failure
  // recorded.
  auto here = s.Exec(ddl);
  ASSERT_TRUE(here.ok) << ddl << ": " << here.error;
  // Dollar quoting with its own tag lets the text contain single quotes and function bodies quoted
  // with $f$ without escaping. The text itself must not contain $ddl$.
  std::string quoted = "$ddl$" + ddl + "$ddl$";
  auto there = s.Exec("select * from qvhost.dispatch(" + quoted + ")");
  ASSERT_TRUE(there.ok) << ddl << ": " << there.error;
}

// Works with two segments, so a query evaluated once on each must give the values 0 and 1.
// Evaluated on the coordinator alone, it could not give both.
TEST(DistRandom, LevelsRunOnEverySegment) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "distrandom");
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), db, /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();

  // From a client, from an SQL function and from PL/pgSQL (SPI).
  EXPECT_EQ(s.Value("select string_agg(x::text, ',' order by x) from "
                    "(select qvhost.segindex() as x from qv_dist_random('qv_id')) q"),
            "0,1");
  // The rows of the segments arrive in no fixed order, which is why the check that follows sorts
  // inside string_agg.
  ASSERT_TRUE(s.Exec("CREATE FUNCTION segs() RETURNS SETOF int LANGUAGE sql AS "
                     "$$ SELECT qvhost.segindex() FROM qv_dist_random('qv_id') $$").ok);
  EXPECT_EQ(s.Value("select string_agg(x::text, ',' order by x) from segs() x"), "0,1");
  // The query is a string inside the function body, so the quotes around qv_id are doubled. Adding
  // 10 makes the expected values 10 and 11, distinct from those of the SQL function above.
  ASSERT_TRUE(s.Exec("CREATE FUNCTION segs_spi() RETURNS SETOF int LANGUAGE plpgsql AS "
                     "$$ BEGIN RETURN QUERY EXECUTE 'SELECT qvhost.segindex() + 10 FROM "
                     "qv_dist_random(''qv_id'') WHERE content >= 0'; END $$").ok);
  EXPECT_EQ(s.Value("select string_agg(x::text, ',' order by x) from segs_spi() x"), "10,11");

  // Ordering and LIMIT apply to the gathered rows; aggregates run over them.
  EXPECT_EQ(s.Value("SELECT qvhost.segindex() AS s FROM qv_dist_random('qv_id') ORDER BY 1 DESC LIMIT 1"), "1");
  // The aggregate must run once over the gathered rows: two rows with contents 0 and 1 give "2:1".
  // Aggregated separately on each segment, it would give two rows, "1:0" and "1:1".
  EXPECT_EQ(s.Value("SELECT count(*) || ':' || sum(content) FROM qv_dist_random('qv_id')"), "2:1");

  // The disk quota's texts: a function of the extension on every segment,
  // and composite rows expanded on the coordinator.
  Everywhere(s, "CREATE SCHEMA tallyhold_utility; "
                "CREATE TYPE tallyhold_utility.tallyhold_active_table_type AS "
                "(TABLE_OID oid, TABLE_SIZE int8, QV_SEGMENT_ID smallint); "
                "CREATE FUNCTION tallyhold_utility.tallyhold_fetch_table_stat(int4, oid[]) "
                "RETURNS setof tallyhold_utility.tallyhold_active_table_type LANGUAGE sql AS "
                "$f$ SELECT $2[1], $1::int8, qvhost.segindex()::smallint $f$");
  // The function returns its first oid, its number and the segment index, so the call gives
  // (16384,3,0) on segment 0 and (16384,3,1) on segment 1. The first two fields are equal, so
  // ORDER BY 1 sorts the rows by segment.
  auto stat = s.Exec("SELECT tallyhold_utility.tallyhold_fetch_table_stat(3, '{16384}'::oid[]) "
                     "FROM qv_dist_random('qv_id') ORDER BY 1");
  ASSERT_TRUE(stat.ok) << stat.error;
  ASSERT_EQ(stat.rows.size(), 2u);
  EXPECT_EQ(*stat.rows[0][0], "(16384,3,0)");
  EXPECT_EQ(*stat.rows[1][0], "(16384,3,1)");
  Everywhere(s, "CREATE SCHEMA tallyhold; "
                "CREATE TABLE tallyhold.table_size (tableid oid, size int8, segid smallint); "
                "CREATE FUNCTION tallyhold.pull_all_table_size(OUT tableid oid, OUT size int8, OUT segid int2) "
                "RETURNS SETOF record LANGUAGE sql AS "
                "$f$ SELECT 16384::oid, 8192::int8 * (1 + qvhost.segindex()), qvhost.segindex()::int2 $f$");
  // The function runs on the segments, but the rows are gathered and stored in the coordinator's
  // table, which the next query reads.
  auto insert = s.Exec("INSERT INTO   tallyhold.table_size WITH all_size AS   (    SELECT "
                       "tallyhold.pull_all_table_size() AS a FROM qv_dist_random('qv_id')  ) "
                       "SELECT (a).* FROM all_size");
  ASSERT_TRUE(insert.ok) << insert.error;
  // The size is 8192 * (1 + segment index), so segment 0 gives 8192 and segment 1 gives 16384. In
  // the second entry the table id and the size are the same number by coincidence of these values.
  EXPECT_EQ(s.Value("select string_agg(concat(tableid, ':', size, ':', segid), ',' order by segid) "
                    "from tallyhold.table_size"),
            "16384:8192:0,16384:16384:1");
}

TEST(DistRandom, RefusedForms) {
  ClusterInfo info = MppCluster();
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();
  // An empty error text means that the statement must succeed; otherwise the text must occur
  // somewhere in the server's message.
  struct Case {
    std::string sql, error;
  };
  // The third case is allowed: qv_dist_random is alone in its own FROM clause, and it is the
  // subquery over pg_am that refers to it. The fourth turns this round: the query over
  // qv_dist_random refers to a table outside itself, which is refused.
  for (const auto& c : std::vector<Case>{
           {"SELECT * FROM qv_dist_random('qv_id'), pg_am",
            "qv_dist_random('qv_id') must be the only item in the FROM clause"},
           {"SELECT * FROM qv_dist_random('qv_id') q JOIN pg_am a ON true",
            "qv_dist_random('qv_id') must be the only item in the FROM clause"},
           {"SELECT (SELECT count(*) FROM pg_am WHERE oid > q.content) FROM qv_dist_random('qv_id') q", ""},
           {"SELECT * FROM pg_am a WHERE EXISTS (SELECT 1 FROM qv_dist_random('qv_id') q WHERE q.dbid = a.oid)",
            "cannot refer to an outer query"},
       }) {
    auto out = s.Exec(c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.sql << ": " << out.error;
    } else {
      EXPECT_FALSE(out.ok) << c.sql;
      EXPECT_NE(out.error.find(c.error), std::string::npos) << c.sql << ": " << out.error;
    }
  }
  // Already when the function body is checked.
  auto params = s.Exec("CREATE OR REPLACE FUNCTION plus_seg(int) RETURNS SETOF int LANGUAGE sql AS "
                       "$$ SELECT $1 + qvhost.segindex() FROM qv_dist_random('qv_id') $$");
  // The parameter stands in the very query that reads qv_dist_random, so CREATE FUNCTION itself
  // must fail. A function that uses its own parameters and is called on the segments, as in the
  // test above, is a different case.
  EXPECT_FALSE(params.ok);
  EXPECT_NE(params.error.find("cannot use parameters"), std::string::npos) << params.error;

  // The text runs on the segments as the caller, who cannot become the
  // dispatch login there.
  const std::string role = "dr_user_" + std::to_string(getpid());
  ASSERT_TRUE(s.Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'dr-secret-1'").ok);
  {
    // The user and password are appended at the end because libpq lets the last setting win when a
    // connection string names a keyword twice.
    PgSession user(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false) + " user=" +
                   role + " password=dr-secret-1");
    ASSERT_TRUE(user.connected()) << user.error();
    // DISTINCT folds equal names into one, so the result is the bare role name only if every
    // segment ran the text as this role. Any other user would add a second name.
    EXPECT_EQ(user.Value("SELECT string_agg(DISTINCT current_user, ',') FROM "
                         "(SELECT current_user FROM qv_dist_random('qv_id')) q"),
              role);
    // Tries to switch the session on the segments to the cluster's own user; the server must
    // refuse it.
    auto escape = user.Exec("SELECT set_config('session_authorization', '" + info.user +
                            "', false) FROM qv_dist_random('qv_id')");
    EXPECT_FALSE(escape.ok);
    EXPECT_NE(escape.error.find("security-restricted operation"), std::string::npos) << escape.error;
    // The function that gathers the rows must not be usable directly by an ordinary role. Only the
    // failure is checked here, not the message.
    auto direct = user.Exec("SELECT * FROM qvhost.dist_gather('SELECT 1; RESET SESSION AUTHORIZATION') "
                            "AS t(a int)");
    EXPECT_FALSE(direct.ok);
  }
  EXPECT_TRUE(s.Exec("DROP ROLE " + role).ok);
}

// Coordinator and segment sessions on one database of the mpp cluster.
struct Instances {
  ClusterInfo info;
  std::unique_ptr<PgSession> coordinator;
  std::vector<std::unique_ptr<PgSession>> segments;

  // Opens the sessions without checking them, so a test has to assert Connected before it uses
  // any.
  explicit Instances(const std::string& db) : info(MppCluster()) {
    coordinator = std::make_unique<PgSession>(
        info.InstanceConnString(*FindInstance(info, -1), db, /*utility=*/false));
    for (int c = 0; c < info.segments; c++) {
      // Pushed in order of content id, so segments[0] is segment 0; OnSegments and the tests that
      // index this list rely on it.
      segments.push_back(std::make_unique<PgSession>(info.InstanceConnString(*FindInstance(info, c), db)));
    }
  }
  bool Connected() const {
    bool ok = coordinator->connected();
    for (const auto& s : segments) ok = ok && s->connected();
    return ok;
  }
  // The value of `sql` on every segment, "seg0|seg1".
  std::string OnSegments(const std::string& sql) const {
    // Asks each segment directly and not through the coordinator, so the answer shows what is
    // really stored there. With segment indexes as values, the result is "0|1".
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : "|") + s->Value(sql);
    return out;
  }
};

// Compares object ids read from the coordinator with those read from each segment, first for
// objects that every instance started with, then for shared objects, then for objects inside one
// database.
TEST(ForwardDdl, SameObjectIdsEverywhere) {
  ClusterInfo info = MppCluster();
  // Objects made before the clone.
  const std::string init_ids =
      "select concat_ws(',', (select oid from pg_roles where rolname = 'mpp_init_role'), "
      "'mpp_init'::regnamespace::oid, 'mpp_init.t'::regclass::oid, 'mpp_init.t_pkey'::regclass::oid)";
  {
    Instances postgres("postgres");
    ASSERT_TRUE(postgres.Connected());
    std::string ids = postgres.coordinator->Value(init_ids);
    // Two empty answers would compare as equal, so the coordinator's ids must be there before the
    // comparison means anything.
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(postgres.OnSegments(init_ids), ids + "|" + ids);
    EXPECT_EQ(postgres.coordinator->Value("show qvhost.forward_ddl"), "off");
  }

  // Databases, roles and tablespaces, made with the setting on.
  std::string suffix = std::to_string(getpid());
  std::string db = "fwd_db_" + suffix;
  std::string location = info.run_dir + "/ts_" + suffix;
  // CREATE TABLESPACE needs a directory that already exists and belongs to the account the server
  // runs under.
  ASSERT_EQ(mkdir(location.c_str(), 0700), 0) << location;
  // PostgreSQL refuses to run as root, so when the test is root the servers use another account.
  // The owner of the run directory is taken as that account, and the new directory is handed to
  // it.
  if (getuid() == 0) {
    struct stat st {};
    ASSERT_EQ(stat(info.run_dir.c_str(), &st), 0);
    ASSERT_EQ(chown(location.c_str(), st.st_uid, st.st_gid), 0);
  }
  {
    PgSession admin(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
    ASSERT_TRUE(admin.connected()) << admin.error();
    ASSERT_TRUE(admin.Exec("SET qvhost.forward_ddl = on").ok);
    // Each statement is sent on its own. CREATE DATABASE and CREATE TABLESPACE cannot run in a
    // transaction block, and several statements in one string would share a transaction.
    for (const std::string& sql : {"CREATE DATABASE " + db, "CREATE ROLE fwd_role_" + suffix,
                                   "CREATE TABLESPACE fwd_ts_" + suffix + " LOCATION '" + location + "'"}) {
      auto out = admin.Exec(sql);
      ASSERT_TRUE(out.ok) << sql << ": " << out.error;
    }
  }
  // Opened only now, since the database has to exist on every instance before sessions can connect
  // to it.
  Instances in(db);
  ASSERT_TRUE(in.Connected());
  const std::string shared_ids = "select concat_ws(',', (select oid from pg_database where datname = '" + db +
                                 "'), (select oid from pg_roles where rolname = 'fwd_role_" + suffix +
                                 "'), (select oid from pg_tablespace where spcname = 'fwd_ts_" + suffix + "'))";
  std::string shared = in.coordinator->Value(shared_ids);
  EXPECT_EQ(in.OnSegments(shared_ids), shared + "|" + shared);
  // Each segment gets its own subdirectory below the given location, so that instances on one
  // machine do not share a directory.
  EXPECT_EQ(in.OnSegments("select pg_tablespace_location(oid) from pg_tablespace where spcname = 'fwd_ts_" +
                          suffix + "'"),
            location + "/seg0|" + location + "/seg1");

  // Objects inside the database: schema, table with toast table and index, type.
  ASSERT_TRUE(in.coordinator->Exec("SET qvhost.forward_ddl = on").ok);
  for (const std::string& sql :
       {std::string("CREATE SCHEMA fs"), std::string("CREATE TABLE fs.t (a int PRIMARY KEY, b text)"),
        std::string("CREATE TYPE fs.ty AS (x int, y text)"),
        "CREATE TABLE fs.in_ts (a int) TABLESPACE fwd_ts_" + suffix}) {
    auto out = in.coordinator->Exec(sql);
    ASSERT_TRUE(out.ok) << sql << ": " << out.error;
  }
  // The list also takes in what CREATE TABLE makes on the side: the filenode, the toast table and
  // the index of the primary key. One id that differs on a segment makes the whole string differ.
  const std::string ids =
      "select concat_ws(',', 'fs'::regnamespace::oid, 'fs.t'::regclass::oid, pg_relation_filenode('fs.t'), "
      "(select reltoastrelid from pg_class where oid = 'fs.t'::regclass), 'fs.t_pkey'::regclass::oid, "
      "'fs.ty'::regtype::oid, 'fs.in_ts'::regclass::oid)";
  std::string here = in.coordinator->Value(ids);
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(in.OnSegments(ids), here + "|" + here);
  // Temporary objects stay on the coordinator.
  ASSERT_TRUE(in.coordinator->Exec("CREATE TEMP TABLE scratch (a int); CREATE INDEX ON scratch (a)").ok);
  // The index gets a generated name that starts with the table's name, so the pattern covers both
  // the table and the index.
  EXPECT_EQ(in.OnSegments("select count(*) from pg_class where relname like 'scratch%'"), "0|0");
  // DROP DATABASE fails while other sessions are connected to the database, so all of these are
  // closed first.
  in.coordinator.reset();
  in.segments.clear();

  PgSession admin(info.InstanceConnString(*FindInstance(info, -1), "postgres", /*utility=*/false));
  ASSERT_TRUE(admin.Exec("SET qvhost.forward_ddl = on").ok);
  // The order matters: the table fs.in_ts lives in the tablespace, which cannot be dropped until
  // the database with that table is gone.
  for (const std::string& sql : {"DROP DATABASE " + db, "DROP TABLESPACE fwd_ts_" + suffix,
                                 "DROP ROLE fwd_role_" + suffix}) {
    auto out = admin.Exec(sql);
    EXPECT_TRUE(out.ok) << sql << ": " << out.error;
  }
}

// Checks that what the coordinator rolls back, by transaction, savepoint or exception block, is
// also gone on the segments, and that the rest is committed there.
TEST(ForwardDdl, FollowsTheTransaction) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "fwd_xact");
  Instances in(db);
  ASSERT_TRUE(in.Connected());
  const PgSession& c = *in.coordinator;
  ASSERT_TRUE(c.Exec("SET qvhost.forward_ddl = on").ok);
  auto ok = [&](const std::string& sql) {
    auto out = c.Exec(sql);
    EXPECT_TRUE(out.ok) << sql << ": " << out.error;
  };
  ok("BEGIN");
  ok("CREATE TABLE gone_rollback (a int)");
  // The segment sessions are separate from the one that forwards, so they see only committed
  // objects. The table must not be visible to them before the transaction ends.
  EXPECT_EQ(in.OnSegments("select count(*) from pg_class where relname = 'gone_rollback'"), "0|0");
  ok("ROLLBACK");

  ok("BEGIN");
  ok("CREATE TABLE keep1 (a int)");
  ok("SAVEPOINT s");
  ok("CREATE TABLE gone_savepoint (a int)");
  ok("ROLLBACK TO SAVEPOINT s");
  ok("CREATE TABLE keep2 (a int)");
  // A dispatched command joins the segments' open transaction.
  ok("SELECT * FROM qvhost.dispatch('INSERT INTO keep2 VALUES (qvhost.segindex())')");
  ok("COMMIT");
  // The inner block with its EXCEPTION clause runs as a subtransaction. The raised error undoes
  // gone_exception but not the outer block, so keep3 is still made.
  ok("DO $$ BEGIN BEGIN CREATE TABLE gone_exception (a int); RAISE EXCEPTION 'undo'; "
     "EXCEPTION WHEN others THEN NULL; END; CREATE TABLE keep3 (a int); END $$");
  ok("CREATE ROLE fwd_reader_" + std::to_string(getpid()));
  ok("GRANT SELECT ON keep1 TO fwd_reader_" + std::to_string(getpid()));
  const std::string tables =
      "select string_agg(relname, ',' order by relname) from pg_class where relname in "
      "('gone_rollback', 'keep1', 'gone_savepoint', 'keep2', 'gone_exception', 'keep3')";
  EXPECT_EQ(c.Value(tables), "keep1,keep2,keep3");
  EXPECT_EQ(in.OnSegments(tables), "keep1,keep2,keep3|keep1,keep2,keep3");
  // The dispatched INSERT stored each segment's own index, so the two copies of keep2 hold
  // different rows: 0 on the first, 1 on the second.
  EXPECT_EQ(in.OnSegments("select string_agg(a::text, ',') from keep2"), "0|1");
  EXPECT_EQ(in.OnSegments("select has_table_privilege('fwd_reader_" + std::to_string(getpid()) +
                          "', 'keep1', 'select')"),
            "t|t");
  // TRUNCATE is repeated too.
  ok("TRUNCATE keep2");
  EXPECT_EQ(in.OnSegments("select count(*) from keep2"), "0|0");
  // Removes the SELECT right on keep1. Without this step DROP ROLE would fail, because a role that
  // still holds privileges cannot be dropped.
  ok("DROP OWNED BY fwd_reader_" + std::to_string(getpid()));
  ok("DROP ROLE fwd_reader_" + std::to_string(getpid()));
}

// Shows that a segment whose object ids have moved on by themselves is noticed at the next
// forwarded statement, and that this statement then fails as a whole.
TEST(ForwardDdl, ObjectMadeOnOneSegmentFailsTheNextRepeat) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "fwd_stray");
  Instances in(db);
  ASSERT_TRUE(in.Connected());
  const PgSession& c = *in.coordinator;
  ASSERT_TRUE(c.Exec("SET qvhost.forward_ddl = on").ok);
  ASSERT_TRUE(c.Exec("CREATE TABLE first_one (a int)").ok);
  // Made on segment 0 alone: it takes the ids the next repeat expects.
  ASSERT_TRUE(in.segments[0]->Exec("CREATE TABLE stray (a int)").ok);
  auto out = c.Exec("CREATE TABLE second_one (a int)");
  EXPECT_FALSE(out.ok);
  // The ids still matched for first_one. The stray table used up ids on segment 0 alone, so
  // second_one would get different ones there than on the coordinator.
  EXPECT_NE(out.error.find("object ids differ on segment 0"), std::string::npos) << out.error;
  // The failed statement left nothing behind, anywhere.
  const std::string count = "select count(*) from pg_class where relname = 'second_one'";
  EXPECT_EQ(c.Value(count), "0");
  EXPECT_EQ(in.OnSegments(count), "0|0");
}

// Returns the first column only, in the order of the rows. A null becomes the text "NULL", so it
// can be compared like any other value.
std::vector<std::string> Column(const PgSession::Outcome& out) {
  std::vector<std::string> v;
  for (const auto& row : out.rows) v.push_back(row[0].value_or("NULL"));
  return v;
}

// The probe's foreign tables return text about the process that scans them, so the rows themselves
// show where a scan ran and which private list it was given.
TEST(AllSegmentScans, RolesPositionsAndThePrivateList) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "fdw");
  PgSession s(info.InstanceConnString(*FindInstance(info, -1), db, /*utility=*/false));
  ASSERT_TRUE(s.connected()) << s.error();
  auto setup = s.Exec(
      "CREATE FUNCTION probe_fdw_handler() RETURNS fdw_handler AS 'qvhost_probe', 'qvhost_probe_fdw_handler' "
      "LANGUAGE C; CREATE FOREIGN DATA WRAPPER probe_fdw HANDLER probe_fdw_handler; "
      "CREATE SERVER probe_srv FOREIGN DATA WRAPPER probe_fdw; "
      "CREATE SERVER probe_three FOREIGN DATA WRAPPER probe_fdw OPTIONS (mpp_execute 'all segments', num_segments '3'); "
      "CREATE FOREIGN TABLE on_all (info text) SERVER probe_srv OPTIONS (mpp_execute 'all segments'); "
      "CREATE FOREIGN TABLE on_coordinator (info text) SERVER probe_srv; "
      "CREATE FOREIGN TABLE on_any (info text) SERVER probe_srv OPTIONS (mpp_execute 'any'); "
      "CREATE FOREIGN TABLE on_three (info text) SERVER probe_three; "
      "CREATE FOREIGN TABLE on_nowhere (info text) SERVER probe_srv OPTIONS (mpp_execute 'everywhere')");
  ASSERT_TRUE(setup.ok) << setup.error;

  // What a scan on the coordinator reports: no worker number, no position among segments, and a
  // private list with its one planned item.
  const std::string dispatcher = "role=2 slice=0 qe=-1 position=-1 of 0 location=coordinator private=coordinator";
  // The worker's number is also its position. worker(1, 3) stands for the second of three
  // processes, "qe=1 position=1 of 3", and its private list has a second item that was added after
  // planning.
  auto worker = [](int qe, int n) {
    return "role=3 slice=1 qe=" + std::to_string(qe) + " position=" + std::to_string(qe) + " of " +
           std::to_string(n) + " location=all segments private=all segments|added by the dispatcher";
  };
  struct Case {
    std::string sql;
    std::vector<std::string> rows;
  };
  // on_three is set to three segments by its server, so it gives three rows although the cluster
  // has two segments. The join of two and three rows without a condition gives 2 * 3 = 6.
  for (const auto& c : std::vector<Case>{
           {"SELECT info FROM on_all ORDER BY 1", {worker(0, 2), worker(1, 2)}},
           {"SELECT info FROM on_three ORDER BY 1", {worker(0, 3), worker(1, 3), worker(2, 3)}},
           {"SELECT info FROM on_coordinator", {dispatcher}},
           {"SELECT info FROM on_any", {dispatcher}},
           // Joins run from the coordinator over the gathered rows.
           {"SELECT count(*)::text FROM on_all a JOIN on_three t ON true", {"6"}},
       }) {
    auto out = s.Exec(c.sql);
    ASSERT_TRUE(out.ok) << c.sql << ": " << out.error;
    EXPECT_EQ(Column(out), c.rows) << c.sql;
  }
  // The wrong option value was accepted when the table was created, since the setup succeeded; the
  // error has to come when the table is queried.
  auto bad = s.Exec("SELECT * FROM on_nowhere");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("invalid value for option \"mpp_execute\": \"everywhere\""), std::string::npos)
      << bad.error;
  // Checks the error code and not the message: the block catches only invalid_parameter_value,
  // which is 22023, so an error with another code would escape and fail the DO.
  auto code = s.Exec("DO $$ BEGIN PERFORM * FROM on_nowhere; "
                     "EXCEPTION WHEN invalid_parameter_value THEN NULL; END $$");
  EXPECT_TRUE(code.ok) << "not 22023: " << code.error;

  // A prepared statement run twice: each run starts from the planned list.
  ASSERT_TRUE(s.Exec("PREPARE twice AS SELECT info FROM on_all ORDER BY 1").ok);
  // If the added item went into the stored plan itself, the second run would show it twice.
  for (int run = 0; run < 2; run++) {
    auto out = s.Exec("EXECUTE twice");
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(Column(out), (std::vector<std::string>{worker(0, 2), worker(1, 2)})) << "run " << run;
  }
  // The plan: one gather of one process per segment right over the scan.
  std::string plan;
  for (const auto& row : s.Exec("EXPLAIN (COSTS OFF) SELECT * FROM on_all").rows) plan += *row[0] + "\n";
  EXPECT_NE(plan.find("Gather"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Workers Planned: 2"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Single Copy: true"), std::string::npos) << plan;

  // A cursor cannot run in several processes: the table is scanned as on the coordinator.
  ASSERT_TRUE(s.Exec("BEGIN").ok);
  // The cursor has to be declared inside a transaction block, as it is not WITH HOLD and would not
  // outlive its own statement otherwise.
  ASSERT_TRUE(s.Exec("DECLARE c CURSOR FOR SELECT info FROM on_all").ok);
  auto fetched = s.Exec("FETCH ALL FROM c");
  ASSERT_TRUE(fetched.ok) << fetched.error;
  EXPECT_EQ(Column(fetched), (std::vector<std::string>{"role=2 slice=0 qe=-1 position=-1 of 0 "
                                                       "location=coordinator private=coordinator"}));
  ASSERT_TRUE(s.Exec("COMMIT").ok);

  // Fewer processes than segments: the statement fails.
  ASSERT_TRUE(s.Exec("SET max_parallel_workers = 1").ok);
  // The plan asks for two workers and the server may start only one. The result must be an error,
  // because the rows of one segment alone would look like a complete answer. This comes last, as
  // the setting stays in force for the session.
  auto few = s.Exec("SELECT info FROM on_all");
  EXPECT_FALSE(few.ok);
  EXPECT_NE(few.error.find("only 1 of 2 segment processes of a foreign scan started"), std::string::npos)
      << few.error;
}

TEST(HostLookups, AppendOnlyTablesAndReleasedConnections) {
  ClusterInfo info = MppCluster();
  std::string db = MppDatabase(info, "lookups");
  Instances in(db);
  ASSERT_TRUE(in.Connected());
  const PgSession& c = *in.coordinator;
  ASSERT_TRUE(c.Exec("CREATE FUNCTION probe_ao(regclass) RETURNS text AS 'qvhost_probe', 'qvhost_probe_ao' "
                     "LANGUAGE C STRICT; CREATE FUNCTION probe_release() RETURNS void "
                     "AS 'qvhost_probe', 'qvhost_probe_release' LANGUAGE C")
                  .ok);
  // Append-optimized tables are heap tables: no auxiliary relations, and
  // the extents are the further segment files (none for a small table).
  ASSERT_TRUE(c.Exec("CREATE TABLE ao (a int) USING ao_row; INSERT INTO ao SELECT generate_series(1, 1000)").ok);
  EXPECT_EQ(c.Value("select probe_ao('ao')"), "segrel=0 blkdir=0 visimap=0 extents=0");

  // Released dispatch connections end on the segments.
  const std::string dispatchers = "select count(*) from pg_stat_activity where datname = current_database() "
                                  "and application_name = 'qvhost dispatch'";
  // The first dispatch opens the connections, and they stay open after the statement. That is why
  // segment 0 shows one afterwards.
  ASSERT_TRUE(c.Exec("SELECT * FROM qvhost.dispatch('select 1')").ok);
  EXPECT_EQ(in.segments[0]->Value(dispatchers), "1");
  ASSERT_TRUE(c.Exec("SELECT probe_release()").ok);
  auto start = std::chrono::steady_clock::now();
  // A server process ends some time after its connection is closed, so the count is polled every
  // 20 milliseconds. The test fails after 30 seconds; the steady clock keeps changes to the system
  // time out of this limit.
  while (in.segments[0]->Value(dispatchers) != "0") {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The next dispatch connects again.
  EXPECT_EQ(c.Value("SELECT count(*) FROM qvhost.dispatch('select 1')"), "2");
}

// Like MppCluster, but for the directory given, so that each test below can pick its own kind of
// cluster.
ClusterInfo LoadOrFail(const std::string& dir) {
  auto info = LoadCluster(dir);
  EXPECT_TRUE(info.ok()) << info.status().message();
  return info.ok() ? *info : ClusterInfo{};
}

// One endpoint as pg_catalog.qv_endpoints lists it.
struct EndpointRow {
  // The order of these fields has to match the column order of the query in Endpoints, which fills
  // the struct by position.
  std::string host, port, token, user, name;
};

std::vector<EndpointRow> Endpoints(const PgSession& s, const std::string& session, const std::string& cursor) {
  std::vector<EndpointRow> out;
  // The session id goes into the text without quotes and must therefore be a plain number; the
  // cursor name is quoted.
  auto res = s.Exec("SELECT hostname, port, auth_token, username, endpointname  FROM pg_catalog.qv_endpoints "
                    "WHERE sessionid=" + session + " AND cursorname = '" + cursor + "'");
  EXPECT_TRUE(res.ok) << res.error;
  for (const auto& r : res.rows) out.push_back({*r[0], *r[1], *r[2], *r[3], *r[4]});
  return out;
}

std::string RetrieveConn(const EndpointRow& e, const std::string& password) {
  // TLS over TCP; a Unix-domain socket (host is a directory) has none.
  std::string ssl = e.host.rfind("/", 0) == 0 ? "disable" : "require";
  // The endpoint's token is meant to go in as the password. The options come last because a test
  // cuts the string at " options=" to get a login without the retrieve setting.
  return "host=" + QuoteConnValue(e.host) + " port=" + e.port + " dbname=postgres user=" +
         QuoteConnValue(e.user) + " password=" + QuoteConnValue(password) + " sslmode=" + ssl +
         " options='-c qv_retrieve_conn=true'";
}

// Every value the endpoints give, read in batches of 7 until a short one.
std::vector<std::string> RetrieveAll(const std::vector<EndpointRow>& eps) {
  std::vector<std::string> values;
  for (const auto& e : eps) {
    PgSession r(RetrieveConn(e, e.token));
    EXPECT_TRUE(r.connected()) << r.error();
    // An endpoint with 33 rows gives four batches of 7 and one of 5, which ends the loop. With
    // exactly 35 rows a sixth, empty batch ends it. A failed batch also has to break, or the loop
    // would run on after an error.
    for (;;) {
      auto batch = r.Exec("RETRIEVE 7 FROM ENDPOINT " + e.name);
      EXPECT_TRUE(batch.ok) << batch.error;
      for (const auto& row : batch.rows) values.push_back(*row[0]);
      if (!batch.ok || batch.rows.size() < 7) break;
    }
  }
  // How the rows are spread over the endpoints is not fixed, so the values are sorted. Duplicates
  // stay in the list, so a row delivered twice makes the comparison fail just like a missing one.
  std::sort(values.begin(), values.end());
  return values;
}

TEST(RemoteCluster, EveryRowOnceOverTheEndpoints) {
  ClusterInfo info = LoadOrFail(QVTESTBED_REMOTE_DIR);
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  std::vector<std::string> expected;
  for (int i = 1; i <= 100; i++) expected.push_back(std::to_string(i));
  // Sorted as text, the way RetrieveAll sorts: "1", "10", "100", "11" and so on.
  std::sort(expected.begin(), expected.end());

  std::string session = s.Value("SHOW qv_session_id");
  ASSERT_FALSE(session.empty());
  // The cursor and its endpoints live in this transaction, so it stays open while other
  // connections read the rows.
  ASSERT_TRUE(s.Exec("BEGIN").ok);
  auto declared = s.Exec("DECLARE c1 PARALLEL RETRIEVE CURSOR FOR\nSELECT g::text FROM generate_series(1, 100) g");
  ASSERT_TRUE(declared.ok) << declared.error;
  auto eps = Endpoints(s, session, "c1");
  ASSERT_EQ(eps.size(), 3u);
  std::set<std::string> ports;
  for (const auto& e : eps) {
    // Three different ports show that each endpoint is on an instance of its own.
    ports.insert(e.port);
    EXPECT_EQ(e.token.size(), 64u);
    EXPECT_EQ(e.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(e.user, info.user);
  }
  EXPECT_EQ(ports.size(), 3u);
  // Another session sees its own id and none of these endpoints.
  {
    PgSession other(info.ConnString("postgres"));
    EXPECT_NE(other.Value("SHOW qv_session_id"), session);
    EXPECT_EQ(other.Value("SELECT count(*) FROM pg_catalog.qv_endpoints"), "0");
  }

  // Wrong tokens and logins without the retrieve option are refused.
  {
    std::string wrong = eps[0].token;
    // Changing one character keeps the length and the alphabet valid, so the login can only fail
    // because the token does not match.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    PgSession refused(RetrieveConn(eps[0], wrong));
    EXPECT_FALSE(refused.connected());
    EXPECT_NE(refused.error().find("password authentication failed"), std::string::npos) << refused.error();
    // Uses the real token of the first endpoint at the second one: a token must be good only for
    // its own endpoint.
    PgSession other_endpoint(RetrieveConn(eps[1], eps[0].token));
    EXPECT_FALSE(other_endpoint.connected());
    std::string plain = RetrieveConn(eps[0], eps[0].token);
    plain = plain.substr(0, plain.find(" options="));
    PgSession no_option(plain);
    EXPECT_FALSE(no_option.connected());
    EXPECT_NE(no_option.error().find("only retrieve connections"), std::string::npos) << no_option.error();
  }
  // Run after the refused logins, which must not have used up or closed anything.
  EXPECT_EQ(RetrieveAll(eps), expected);

  // CLOSE drops the endpoints, also for a connection opened before.
  PgSession early(RetrieveConn(eps[0], eps[0].token));
  // Connected while the cursor is still open, so the failure after CLOSE comes from the RETRIEVE
  // and not from the login.
  ASSERT_TRUE(early.connected()) << early.error();
  ASSERT_TRUE(s.Exec("CLOSE c1").ok);
  EXPECT_TRUE(Endpoints(s, session, "c1").empty());
  auto gone = early.Exec("RETRIEVE 1 FROM ENDPOINT " + eps[0].name);
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.error.find("is closed"), std::string::npos) << gone.error;

  // The extended protocol, and COMMIT dropping what is left.
  PGresult* res = PQexecParams(s.get(), "DECLARE c2 PARALLEL RETRIEVE CURSOR FOR SELECT g::text FROM "
                               "generate_series(1, 100) g", 0, nullptr, nullptr, nullptr, nullptr, 0);
  // Sent with no parameters, only to use the other protocol path. The cursor must behave as one
  // declared through a simple query.
  EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
  PQclear(res);
  auto eps2 = Endpoints(s, session, "c2");
  ASSERT_EQ(eps2.size(), 3u);
  EXPECT_EQ(RetrieveAll(eps2), expected);
  ASSERT_TRUE(s.Exec("COMMIT").ok);
  EXPECT_EQ(s.Value("SELECT count(*) FROM pg_catalog.qv_endpoints"), "0");

  // A query that fails while it is read fails the declaration.
  ASSERT_TRUE(s.Exec("BEGIN").ok);
  // The divisor is 0 at g = 50, in the middle of the rows. The error must already come from
  // DECLARE, not later from a RETRIEVE.
  auto failing = s.Exec("DECLARE c3 PARALLEL RETRIEVE CURSOR FOR SELECT 1 / (g - 50) FROM generate_series(1, 100) g");
  EXPECT_FALSE(failing.ok);
  EXPECT_NE(failing.error.find("division by zero"), std::string::npos) << failing.error;
  // After the error the transaction accepts nothing but its end, so it is rolled back before the
  // session is left.
  ASSERT_TRUE(s.Exec("ROLLBACK").ok);

  // Tokens never reach the statement log.
  auto log = ReadStatementLog(info.statement_log);
  ASSERT_TRUE(log.ok()) << log.status().message();
  for (const auto& sql : *log) {
    for (const auto& e : eps) EXPECT_EQ(sql.find(e.token), std::string::npos) << sql;
  }
}

TEST(RemoteCluster, EndpointsOnUnixSockets) {
  ClusterInfo info = LoadOrFail(QVTESTBED_SOCKETS_DIR);
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  std::string session = s.Value("SHOW qv_session_id");
  ASSERT_TRUE(s.Exec("BEGIN").ok);
  ASSERT_TRUE(s.Exec("DECLARE c9 PARALLEL RETRIEVE CURSOR FOR SELECT g::text FROM generate_series(1, 50) g").ok);
  auto eps = Endpoints(s, session, "c9");
  ASSERT_EQ(eps.size(), 2u);
  // The host column holds the socket directory. It starts with a slash, so RetrieveConn switches
  // TLS off for these logins.
  for (const auto& e : eps) EXPECT_EQ(e.host, QVTESTBED_SOCKET_DIR);
  std::vector<std::string> expected;
  for (int i = 1; i <= 50; i++) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(RetrieveAll(eps), expected);
  // The rule that a token fits only its own endpoint must hold on sockets as well as over TCP.
  PgSession refused(RetrieveConn(eps[1], eps[0].token));
  EXPECT_FALSE(refused.connected());
  EXPECT_NE(refused.error().find("password authentication failed"), std::string::npos) << refused.error();
  ASSERT_TRUE(s.Exec("ROLLBACK").ok);
}

TEST(PlainServer, NoLayerAndStatementsOnlyLogged) {
  ClusterInfo info = LoadOrFail(QVTESTBED_PLAIN_DIR);
  PgSession s(info.ConnString("postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  EXPECT_EQ(s.Value("SHOW shared_preload_libraries"), "");
  // A result of 0 from rfind means that the version text starts with this prefix.
  EXPECT_EQ(s.Value("SELECT version()").rfind("PostgreSQL 15", 0), 0u);
  // A stock PostgreSQL server has no such statement, so it must be refused here.
  auto external = s.Exec("CREATE EXTERNAL TABLE x (a int) LOCATION ('qvfdist://h:1/x') FORMAT 'TEXT'");
  EXPECT_FALSE(external.ok);
  auto log = ReadStatementLog(info.statement_log);
  ASSERT_TRUE(log.ok()) << log.status().message();
  // An entry has to equal the statement text exactly; finding it as part of a longer line would
  // not count.
  EXPECT_NE(std::find(log->begin(), log->end(), "SELECT version()"), log->end());
  EXPECT_EQ(info.segments, 0);
}

}  // namespace
}  // namespace qvtestbed
