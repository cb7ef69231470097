// In the private tallyhold cluster: the launcher and workers that monitor a
// database from CREATE EXTENSION to DROP EXTENSION, the quota model that
// their rounds keep (table sizes, moves, drops, per-segment limits) and the
// writes it refuses (soft limits on the coordinator, the hard limit on the
// segments). Rows reach the segments through qvhost.dispatch.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

void CollectWarning(void* arg, const PGresult* res) {
  static_cast<std::vector<std::string>*>(arg)->push_back(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
}

class TallyholdMonitor : public TallyholdCluster {
 protected:
  // Polls `sql` until it gives `want` (at most about 60 seconds).
  static std::string WaitFor(const PgSession& s, const std::string& sql, const std::string& want) {
    std::string got;
    for (int i = 0; i < 600 && (got = s.Value(sql)) != want; i++) usleep(100000);
    return got;
  }

  // Returns after at least one complete round of the database's worker.
  static void Round(const PgSession& s) { EXPECT_EQ(s.Value("SELECT tallyhold.wait_for_worker_new_epoch()"), "t"); }

  static std::string Status(const PgSession& s) {
    return s.Value("SELECT \"STATUS\" FROM tallyhold.db_status() WHERE \"DATNAME\" = current_database()");
  }

  // Puts about `kb` kilobytes of rows into `table` on every segment.
  static void Fill(const PgSession& s, const std::string& table, int kb) {
    Must(s, "SELECT * FROM qvhost.dispatch($$INSERT INTO " + table +
                " SELECT g, repeat(md5(g::text), 20) FROM generate_series(1, " + std::to_string(kb * 3 / 2) +
                ") g$$)");
  }
};

TEST_F(TallyholdMonitor, ExtensionLifeStartsAndEndsTheWorker) {
  auto admin = Coordinator("postgres");
  Must(*admin, "SET qvhost.forward_ddl = on");
  admin->Exec("DROP DATABASE IF EXISTS th_mon_life");
  Must(*admin, "CREATE DATABASE th_mon_life");
  auto s = Coordinator("th_mon_life");
  std::vector<std::string> warnings;
  PQsetNoticeReceiver(s->get(), CollectWarning, &warnings);
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE TABLE before_ext (a int)");
  Must(*s, "CREATE EXTENSION tallyhold");
  EXPECT_EQ(warnings, std::vector<std::string>{"[tallyhold] tallyhold is not ready because current database is not empty"});
  std::string dbid = s->Value("SELECT oid FROM pg_database WHERE datname = current_database()");
  EXPECT_EQ(Instance(-1, "tallyhold")->Value("SELECT count(*) FROM tallyhold_namespace.database_list WHERE dbid = " + dbid),
            "1");
  const std::string worker = "SELECT count(*) FROM pg_stat_activity WHERE datname = 'th_mon_life' "
                             "AND backend_type = 'tallyhold bgworker' AND application_name = 'qv_reserved_qvtallyhold'";
  EXPECT_EQ(WaitFor(*s, worker, "1"), "1");

  // Pre-existing data: not ready until the sizes are filled.
  EXPECT_EQ(WaitFor(*s, "SELECT \"STATUS\" FROM tallyhold.db_status() WHERE \"DATNAME\" = current_database()",
                    "UNREADY"),
            "UNREADY");
  EXPECT_EQ(s->Value("SELECT tallyhold.show_worker_epoch()"), "0");
  Must(*s, "SELECT tallyhold.init_table_size_table()");
  EXPECT_EQ(WaitFor(*s, "SELECT \"STATUS\" FROM tallyhold.db_status() WHERE \"DATNAME\" = current_database()",
                    "RUNNING"),
            "RUNNING");
  long first = std::stol(s->Value("SELECT tallyhold.show_worker_epoch()"));
  Round(*s);
  EXPECT_GE(std::stol(s->Value("SELECT tallyhold.show_worker_epoch()")), first + 2);
  const std::string seg_entry = "tallyhold.db_status() WHERE \"DBID\" = " + dbid;
  EXPECT_EQ(OnSegments(*s, "(SELECT count(*) FROM " + seg_entry + ")"), std::vector<std::string>(2, "1"));

  // Dropping the extension ends the worker and every instance's entry.
  std::string witness = MonitoredDatabase("th_mon_witness");
  Unmonitor("th_mon_life");
  EXPECT_EQ(WaitFor(*s, worker, "0"), "0");
  EXPECT_EQ(Instance(-1, "tallyhold")->Value("SELECT count(*) FROM tallyhold_namespace.database_list WHERE dbid = " + dbid),
            "0");
  auto w = Coordinator(witness);
  EXPECT_EQ(w->Value("SELECT count(*) FROM " + seg_entry), "0");
  EXPECT_EQ(OnSegments(*w, "(SELECT count(*) FROM " + seg_entry + ")"), std::vector<std::string>(2, "0"));
  Unmonitor(witness);
}

TEST_F(TallyholdMonitor, SoftLimitsRefuseWritesOnTheCoordinator) {
  std::string db = MonitoredDatabase("th_mon_soft");
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE SCHEMA s1");
  Must(*s, "CREATE TABLE s1.t (a int, b text)");
  Must(*s, "CREATE INDEX ON s1.t (a)");
  s->Exec("DROP ROLE IF EXISTS th_mon_owner");
  Must(*s, "CREATE ROLE th_mon_owner");
  Must(*s, "CREATE SCHEMA s2");
  Must(*s, "CREATE TABLE s2.owned (a int, b text)");
  Must(*s, "ALTER TABLE s2.owned OWNER TO th_mon_owner");
  Must(*s, "CREATE SCHEMA s3");
  Must(*s, "CREATE TABLE s3.t (a int, b text)");

  Must(*s, "SELECT tallyhold.set_schema_quota('s1', '1 MB')");
  Must(*s, "SELECT tallyhold.set_role_quota('th_mon_owner', '1 MB')");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('s3', 'pg_default', '1 MB')");
  Fill(*s, "s1.t", 1200);
  Fill(*s, "s2.owned", 1200);
  Fill(*s, "s3.t", 1200);
  Round(*s);

  struct Case {
    std::string sql, message;
  };
  const std::vector<Case> refused = {
      {"INSERT INTO s1.t VALUES (1, 'x')", "schema's disk space quota exceeded with name: s1"},
      {"UPDATE s1.t SET a = 2", "schema's disk space quota exceeded with name: s1"},
      {"INSERT INTO s2.owned VALUES (1, 'x')", "role's disk space quota exceeded with name: th_mon_owner"},
      {"INSERT INTO s3.t VALUES (1, 'x')", "tablespace: pg_default, schema: s3 tallyhold exceeded"},
  };
  for (const auto& c : refused) {
    auto f = Fail(*s, c.sql);
    EXPECT_EQ(f.state, "53100") << c.sql;
    EXPECT_EQ(f.message, c.message) << c.sql;
  }
  for (const std::string ok : {"SELECT count(*) FROM s1.t", "DELETE FROM s1.t WHERE a < 0"}) {
    EXPECT_TRUE(s->Exec(ok).ok) << ok;
  }

  // A paused database accepts writes.
  Must(*s, "SELECT tallyhold.tallyhold_pause()");
  EXPECT_TRUE(s->Exec("INSERT INTO s1.t VALUES (1, 'x')").ok);
  Must(*s, "SELECT tallyhold.tallyhold_resume()");
  EXPECT_EQ(Fail(*s, "INSERT INTO s1.t VALUES (1, 'x')").state, "53100");

  // After TRUNCATE the schema's usage is gone by the next round.
  Must(*s, "TRUNCATE s1.t");
  Round(*s);
  EXPECT_TRUE(s->Exec("INSERT INTO s1.t VALUES (1, 'x')").ok);
  EXPECT_EQ(Fail(*s, "INSERT INTO s2.owned VALUES (1, 'x')").state, "53100");

  Must(*s, "DROP TABLE s2.owned");
  Must(*s, "SELECT tallyhold.set_role_quota('th_mon_owner', '-1')");
  Unmonitor(db);
  Must(*s, "DROP ROLE th_mon_owner");
}

// Every way of writing rows into a schema or a role over its quota is
// refused: plain statements, COPY, a view, rows routed through a partitioned
// parent in another schema and owned by another role (inserted, copied, or
// moved there by an UPDATE), an UPDATE of the parent, CREATE TABLE AS,
// SELECT INTO and statements in a DO block. Writes that stay outside pass.
TEST_F(TallyholdMonitor, EveryWritePathIntoABlockedSchemaOrRoleIsRefused) {
  std::string db = MonitoredDatabase("th_mon_paths");
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  s->Exec("DROP ROLE IF EXISTS th_paths_owner");
  Must(*s, "CREATE ROLE th_paths_owner");
  // sq is over its quota, th_paths_owner (owner in ra) over its own; sa is free.
  for (const std::string schema : {"sq", "ra", "sa"}) Must(*s, "CREATE SCHEMA " + schema);
  Must(*s, "GRANT ALL ON SCHEMA ra TO th_paths_owner");
  for (const std::string table : {"sq.big", "sq.t", "ra.big", "ra.t"}) Must(*s, "CREATE TABLE " + table + " (a int, b text)");
  Must(*s, "ALTER TABLE ra.big OWNER TO th_paths_owner");
  Must(*s, "ALTER TABLE ra.t OWNER TO th_paths_owner");
  Must(*s, "CREATE TABLE sa.parent (a int, b text) PARTITION BY RANGE (a)");
  Must(*s, "CREATE TABLE sa.part_lo PARTITION OF sa.parent FOR VALUES FROM (0) TO (1000)");
  Must(*s, "CREATE TABLE sq.part_hi PARTITION OF sa.parent FOR VALUES FROM (1000) TO (2000)");
  Must(*s, "CREATE TABLE ra.part_role PARTITION OF sa.parent FOR VALUES FROM (2000) TO (3000)");
  Must(*s, "ALTER TABLE ra.part_role OWNER TO th_paths_owner");
  Must(*s, "CREATE VIEW sa.v_sq AS SELECT * FROM sq.t");
  Must(*s, "CREATE VIEW sa.v_ra AS SELECT * FROM ra.t");
  Must(*s, "SELECT tallyhold.set_schema_quota('sq', '1 MB')");
  Must(*s, "SELECT tallyhold.set_role_quota('th_paths_owner', '1 MB')");
  Fill(*s, "sq.big", 1200);
  Fill(*s, "ra.big", 1200);
  Must(*s, "SET qvhost.forward_ddl = off");
  Must(*s, "INSERT INTO sa.parent VALUES (1, 'to move')");
  Round(*s);

  const std::string schema = "schema's disk space quota exceeded with name: sq";
  const std::string role = "role's disk space quota exceeded with name: th_paths_owner";
  const std::string as_owner = "SET ROLE th_paths_owner; ";
  struct Case {
    std::string sql, message;
  };
  const std::vector<Case> refused = {
      {"INSERT INTO sq.t VALUES (1, 'x')", schema},
      {"COPY sq.t FROM '/dev/null'", schema},
      {"INSERT INTO sa.v_sq VALUES (1, 'x')", schema},
      {"INSERT INTO sa.parent VALUES (1500, 'x')", schema},
      {"COPY sa.parent FROM PROGRAM 'printf \"7,x\\\\n1500,x\\\\n\"' WITH (FORMAT csv)", schema},
      {"INSERT INTO sa.parent SELECT g, 'x' FROM generate_series(990, 1010) g", schema},
      {"WITH w AS (INSERT INTO sa.parent VALUES (1500, 'x') RETURNING a) SELECT count(*) FROM w", schema},
      {"UPDATE sa.parent SET a = 1500 WHERE a = 1", schema},
      {"UPDATE sa.parent SET b = 'y'", schema},
      {"CREATE TABLE sq.ctas AS SELECT 1 AS a", schema},
      {"SELECT 1 AS a INTO sq.sel", schema},
      {"DO $$BEGIN INSERT INTO sq.t VALUES (1, 'x'); END$$", schema},
      {"INSERT INTO ra.t VALUES (1, 'x')", role},
      {"COPY ra.t FROM '/dev/null'", role},
      {"INSERT INTO sa.v_ra VALUES (1, 'x')", role},
      {"INSERT INTO sa.parent VALUES (2500, 'x')", role},
      {"COPY sa.parent FROM PROGRAM 'echo 2500,x' WITH (FORMAT csv)", role},
      {"UPDATE sa.parent SET a = 2500 WHERE a = 1", role},
      {as_owner + "CREATE TABLE ra.ctas AS SELECT 1 AS a", role},
      {as_owner + "SELECT 1 AS a INTO ra.sel", role},
      {"DO $$BEGIN INSERT INTO ra.t VALUES (1, 'x'); END$$", role},
  };
  for (const auto& c : refused) {
    auto f = Fail(*s, c.sql);
    EXPECT_EQ(f.state, "53100") << c.sql << ": " << f.message;
    EXPECT_EQ(f.message, c.message) << c.sql;
    Must(*s, "RESET ROLE");
  }
  EXPECT_EQ(Must(*s, "SELECT (SELECT count(*) FROM sq.part_hi), (SELECT count(*) FROM ra.part_role), "
                     "to_regclass('sq.ctas') IS NULL AND to_regclass('ra.sel') IS NULL"),
            (Rows{{"0", "0", "t"}}));
  for (const std::string ok : {"INSERT INTO sa.parent VALUES (5, 'x')", "UPDATE sa.parent SET b = 'y' WHERE a < 1000",
                               "INSERT INTO sa.parent SELECT g, 'x' FROM generate_series(10, 20) g",
                               "COPY sa.parent FROM PROGRAM 'echo 7,x' WITH (FORMAT csv)",
                               "CREATE TABLE sa.ctas AS SELECT 1 AS a"}) {
    EXPECT_TRUE(s->Exec(ok).ok) << ok;
  }

  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "SELECT tallyhold.set_role_quota('th_paths_owner', '-1')");
  Must(*s, "DROP VIEW sa.v_sq, sa.v_ra");
  Must(*s, "DROP OWNED BY th_paths_owner");
  Unmonitor(db);
  Must(*s, "DROP ROLE th_paths_owner");
}

// Commands that fill relations without INSERT or UPDATE are refused when
// the relation that gets the data is blocked, with the keys it has after the
// command: REFRESH, CREATE INDEX, REINDEX, moves into a blocked schema, role
// or tablespace, rewrites and new constraint indexes (the quota's usage
// stays as it was); and the rows a logical replication subscription applies.
TEST_F(TallyholdMonitor, CommandsThatWriteWithoutInsertAreRefused) {
  std::string db = MonitoredDatabase("th_mon_utility");
  auto s = Coordinator(db);
  Must(*s, "SET allow_in_place_tablespaces = on");
  s->Exec("DROP TABLESPACE IF EXISTS th_uts");
  Must(*s, "CREATE TABLESPACE th_uts LOCATION ''");
  s->Exec("DROP ROLE IF EXISTS th_ut_owner");
  Must(*s, "CREATE ROLE th_ut_owner");
  Must(*s, "SET qvhost.forward_ddl = on");
  for (const std::string schema : {"sq", "sa", "st"}) Must(*s, "CREATE SCHEMA " + schema);
  for (const std::string table : {"sq.big", "sq.t", "sa.mover", "sa.owned", "st.fill", "st.mover"}) {
    Must(*s, "CREATE TABLE " + table + " (a int, b text)");
  }
  Must(*s, "CREATE INDEX big_a ON sq.big (a)");
  Must(*s, "ALTER TABLE sa.owned OWNER TO th_ut_owner");
  Must(*s, "CREATE MATERIALIZED VIEW sq.mvx AS SELECT g AS a FROM generate_series(1, 50000) g WITH NO DATA");
  Must(*s, "SET qvhost.forward_ddl = off");
  Must(*s, "ALTER TABLE st.fill SET TABLESPACE th_uts");
  for (const std::string table : {"sq.t", "sa.mover", "st.mover"}) {
    Must(*s, "INSERT INTO " + table + " SELECT g, 'x' FROM generate_series(1, 100) g");
  }
  Must(*s, "SELECT tallyhold.set_schema_quota('sq', '1 MB')");
  Must(*s, "SELECT tallyhold.set_role_quota('th_ut_owner', '1 MB')");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('st', 'th_uts', '1 MB')");
  Fill(*s, "sq.big", 1200);
  Fill(*s, "sa.owned", 1200);
  Fill(*s, "st.fill", 1200);
  Round(*s);
  const std::string usage =
      "SELECT coalesce(sum(size), 0) FROM tallyhold.table_size WHERE segid = -1 AND tableid IN "
      "(SELECT oid FROM pg_class WHERE relnamespace = 'sq'::regnamespace)";
  std::string before = s->Value(usage);
  ASSERT_GE(std::stol(before), 1048576);

  const std::string schema = "schema's disk space quota exceeded with name: sq";
  struct Case {
    std::string sql, message;
  };
  const std::vector<Case> refused = {
      {"REFRESH MATERIALIZED VIEW sq.mvx", schema},
      {"CREATE INDEX ON sq.t (a)", schema},
      {"CREATE UNIQUE INDEX ON sq.t (a, b) TABLESPACE th_uts", schema},
      {"REINDEX INDEX sq.big_a", schema},
      {"REINDEX TABLE sq.big", schema},
      {"REINDEX SCHEMA sq", schema},
      {"ALTER TABLE sa.mover SET SCHEMA sq", schema},
      {"ALTER TABLE sq.t ALTER COLUMN a TYPE bigint", schema},
      {"ALTER TABLE sq.t ADD UNIQUE (a)", schema},
      {"ALTER TABLE sq.t SET UNLOGGED", schema},
      {"ALTER TABLE st.mover SET TABLESPACE th_uts", "tablespace: th_uts, schema: st tallyhold exceeded"},
      {"ALTER TABLE ALL IN TABLESPACE pg_default OWNED BY th_ut_owner SET TABLESPACE th_uts",
       "role's disk space quota exceeded with name: th_ut_owner"},
      {"ALTER TABLE sa.mover OWNER TO th_ut_owner", "role's disk space quota exceeded with name: th_ut_owner"},
  };
  for (const auto& c : refused) {
    auto f = Fail(*s, c.sql);
    EXPECT_EQ(f.state, "53100") << c.sql << ": " << f.message;
    EXPECT_EQ(f.message, c.message) << c.sql;
  }
  EXPECT_EQ(Must(*s, "SELECT c.relname::text, n.nspname::text, coalesce(t.spcname::text, '-'), "
                     "pg_get_userbyid(c.relowner) = current_user, c.relpersistence "
                     "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                     "LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace "
                     "WHERE c.relname IN ('mover', 't', 'mvx') ORDER BY 1, 2"),
            (Rows{{"mover", "sa", "-", "t", "p"}, {"mover", "st", "-", "t", "p"}, {"mvx", "sq", "-", "t", "p"},
                  {"t", "sq", "-", "t", "p"}}));
  EXPECT_EQ(s->Value("SELECT count(*) FROM pg_index WHERE indrelid = 'sq.t'::regclass"), "0");
  EXPECT_EQ(s->Value("SELECT ispopulated FROM pg_matviews WHERE matviewname = 'mvx'"), "f");
  Round(*s);
  EXPECT_EQ(s->Value(usage), before);

  // The rows of a subscription (to another database of the coordinator):
  // its apply worker's commit is refused, so none of them shows. They are
  // written before the commit fails, so their dead rows take space until
  // VACUUM, as those of any statement refused part way.
  auto admin = Coordinator("postgres");
  admin->Exec("DROP DATABASE IF EXISTS th_mon_pub");
  Must(*admin, "CREATE DATABASE th_mon_pub");
  const auto* coordinator = qvtestbed::testing::FindInstance(*info_, -1);
  ASSERT_NE(coordinator, nullptr);
  auto pub = std::make_unique<PgSession>(info_->InstanceConnString(*coordinator, "th_mon_pub", false));
  Must(*pub, "CREATE SCHEMA sq");
  Must(*pub, "CREATE TABLE sq.sub_t (a int, b text)");
  Must(*pub, "CREATE PUBLICATION th_mon_pub FOR TABLE sq.sub_t");
  Must(*pub, "SELECT pg_create_logical_replication_slot('th_mon_sub', 'pgoutput')");
  Must(*s, "CREATE TABLE sq.sub_t (a int, b text)");
  Must(*s, "CREATE SUBSCRIPTION th_mon_sub CONNECTION 'host=" + coordinator->host + " port=" +
               std::to_string(coordinator->port) + " dbname=th_mon_pub user=" + info_->user + " password=" +
               info_->password + "' PUBLICATION th_mon_pub WITH (create_slot = false, slot_name = 'th_mon_sub', "
               "copy_data = false)");
  Must(*pub, "INSERT INTO sq.sub_t SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g");
  EXPECT_EQ(WaitFor(*s, "SELECT apply_error_count > 0 FROM pg_stat_subscription_stats WHERE subname = 'th_mon_sub'",
                    "t"),
            "t")
      << "the subscription's apply worker was not refused";
  EXPECT_EQ(s->Value("SELECT count(*) FROM sq.sub_t"), "0");
  Must(*s, "ALTER SUBSCRIPTION th_mon_sub DISABLE");
  Must(*s, "ALTER SUBSCRIPTION th_mon_sub SET (slot_name = NONE)");
  Must(*s, "DROP SUBSCRIPTION th_mon_sub");
  for (int i = 0; i < 600 && !pub->Exec("SELECT pg_drop_replication_slot('th_mon_sub')").ok; i++) usleep(100000);
  pub.reset();
  Must(*admin, "DROP DATABASE th_mon_pub WITH (FORCE)");

  // What adds nothing passes: an empty refresh, the index of a new table's
  // own constraint, TRUNCATE and VACUUM FULL, moves out of the schema.
  for (const std::string ok :
       {"REFRESH MATERIALIZED VIEW sq.mvx WITH NO DATA", "CREATE TABLE sq.k (a int PRIMARY KEY)",
        "VACUUM FULL sq.t", "CLUSTER sq.big USING big_a", "TRUNCATE sq.k", "ALTER TABLE sq.t SET SCHEMA sa",
        "CREATE INDEX ON sa.t (a)"}) {
    auto o = s->Exec(ok);
    EXPECT_TRUE(o.ok) << ok << ": " << o.error;
  }

  Must(*s, "SELECT tallyhold.set_schema_quota('sq', '-1')");
  Must(*s, "SELECT tallyhold.set_role_quota('th_ut_owner', '-1')");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('st', 'th_uts', '-1')");
  Must(*s, "DROP TABLE st.fill");
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "DROP OWNED BY th_ut_owner");
  Unmonitor(db);
  Must(*s, "SET qvhost.forward_ddl = off");
  Must(*s, "DROP ROLE th_ut_owner");
  Must(*s, "DROP TABLESPACE th_uts");
}

// A temporary table of a coordinator session (the stand-in keeps its rows
// on the coordinator alone) is charged to its owner, whose next write is
// then refused.
TEST_F(TallyholdMonitor, TemporaryTablesAreChargedToTheirOwner) {
  std::string db = MonitoredDatabase("th_mon_temp");
  auto s = Coordinator(db);
  s->Exec("DROP ROLE IF EXISTS th_temp_user");
  Must(*s, "CREATE ROLE th_temp_user");
  Must(*s, "SELECT tallyhold.set_role_quota('th_temp_user', '1 MB')");
  auto u = Coordinator(db);
  Must(*u, "SET ROLE th_temp_user");
  Must(*u, "CREATE TEMP TABLE tt (a int, b text)");
  Must(*u, "INSERT INTO tt SELECT g, repeat(md5(g::text), 20) FROM generate_series(1, 1800) g");
  std::string oid = u->Value("SELECT 'tt'::regclass::oid");
  long size = std::stol(u->Value("SELECT pg_total_relation_size('tt')"));
  ASSERT_GE(size, 1048576);
  Round(*s);
  Round(*s);
  EXPECT_EQ(s->Value("SELECT size FROM tallyhold.table_size WHERE segid = -1 AND tableid = " + oid),
            std::to_string(size));
  const std::string role = "role's disk space quota exceeded with name: th_temp_user";
  EXPECT_EQ(Fail(*u, "INSERT INTO tt VALUES (1, 'x')").message, role);
  EXPECT_EQ(Fail(*u, "CREATE TEMP TABLE tt2 AS SELECT 1 AS a").message, role);

  // Its session's end takes the usage away again.
  u.reset();
  Round(*s);
  Round(*s);
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.table_size WHERE tableid = " + oid), "0");
  auto v = Coordinator(db);
  Must(*v, "SET ROLE th_temp_user");
  EXPECT_TRUE(v->Exec("CREATE TEMP TABLE tt3 AS SELECT 1 AS a").ok);
  v.reset();
  Must(*s, "SELECT tallyhold.set_role_quota('th_temp_user', '-1')");
  Unmonitor(db);
  Must(*s, "DROP ROLE th_temp_user");
}

// One session writing a table of the coordinator's again and again: each
// round finds the table changed since the last one, however often the same
// process reported its files before.
TEST_F(TallyholdMonitor, RepeatedWritesOfOneSessionAreMeasuredEachRound) {
  std::string db = MonitoredDatabase("th_mon_again_writes");
  auto s = Coordinator(db);
  // Without autovacuum nothing but the INSERTs changes the files.
  Must(*s, "CREATE TABLE own (a int, b text) WITH (autovacuum_enabled = off)");
  std::string oid = s->Value("SELECT 'own'::regclass::oid");
  const std::string stored = "SELECT size FROM tallyhold.table_size WHERE segid = -1 AND tableid = " + oid;
  std::string last;
  for (int i = 0; i < 3; i++) {
    Must(*s, "INSERT INTO own SELECT g, repeat(md5(g::text), 20) FROM generate_series(1, 500) g");
    std::string size = s->Value("SELECT pg_total_relation_size('own')");
    ASSERT_NE(size, last);
    Round(*s);
    EXPECT_EQ(s->Value(stored), size) << "after write " << i;
    last = size;
  }
  Unmonitor(db);
}

// An index in a tablespace whose schema quota is exceeded blocks writes to
// its table, although the table itself lies elsewhere. The tablespace lives
// on the coordinator only (its catalog decides the keys; the sizes come from
// the segments' copy of the table).
TEST_F(TallyholdMonitor, IndexInAnExceededTablespaceBlocksItsTable) {
  std::string db = MonitoredDatabase("th_mon_index");
  auto s = Coordinator(db);
  Must(*s, "SET allow_in_place_tablespaces = on");
  s->Exec("DROP TABLESPACE IF EXISTS th_ts");
  Must(*s, "CREATE TABLESPACE th_ts LOCATION ''");
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE SCHEMA s5");
  Must(*s, "CREATE TABLE s5.big (a int, b text)");
  Must(*s, "CREATE TABLE s5.small (a int, b text)");
  Must(*s, "SET qvhost.forward_ddl = off");
  Must(*s, "ALTER TABLE s5.big SET TABLESPACE th_ts");
  Must(*s, "CREATE INDEX small_a ON s5.small (a) TABLESPACE th_ts");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('s5', 'th_ts', '1 MB')");
  Fill(*s, "s5.big", 1200);
  Round(*s);
  EXPECT_EQ(Fail(*s, "INSERT INTO s5.big VALUES (1)").message, "tablespace: th_ts, schema: s5 tallyhold exceeded");
  auto f = Fail(*s, "INSERT INTO s5.small VALUES (1)");
  EXPECT_EQ(f.state, "53100");
  EXPECT_EQ(f.message, "tablespace: th_ts, schema: s5 tallyhold exceeded");
  EXPECT_EQ(Fail(*s, "UPDATE s5.small SET a = 1").message, "tablespace: th_ts, schema: s5 tallyhold exceeded");
  Must(*s, "DROP INDEX s5.small_a");
  EXPECT_TRUE(s->Exec("INSERT INTO s5.small VALUES (1)").ok);

  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('s5', 'th_ts', '-1')");
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "DROP TABLE s5.big");
  Unmonitor(db);
  Must(*s, "SET qvhost.forward_ddl = off");
  Must(*s, "DROP TABLESPACE th_ts");
}

TEST_F(TallyholdMonitor, ModelFollowsSizesMovesDropsAndSegments) {
  std::string db = MonitoredDatabase("th_mon_model");
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE SCHEMA a");
  Must(*s, "CREATE SCHEMA b");
  Must(*s, "CREATE TABLE a.t (a int, b text)");
  Must(*s, "CREATE TABLE a.gone (a int, b text)");
  Fill(*s, "a.t", 300);
  Fill(*s, "a.gone", 100);
  Round(*s);

  // tallyhold.table_size holds what each segment measures, and the total.
  std::string t = s->Value("SELECT 'a.t'::regclass::oid");
  for (int seg = 0; seg < 2; seg++) {
    EXPECT_EQ(s->Value("SELECT size FROM tallyhold.table_size WHERE tableid = " + t + " AND segid = " +
                       std::to_string(seg)),
              Instance(seg, db)->Value("SELECT pg_table_size('a.t')"))
        << seg;
  }
  // The total adds the coordinator's own files (its empty table's toast index).
  EXPECT_EQ(s->Value("SELECT (SELECT size FROM tallyhold.table_size WHERE tableid = " + t + " AND segid = -1) = "
                     "(SELECT sum(size) FROM tallyhold.table_size WHERE tableid = " + t + " AND segid >= 0) "
                     "+ pg_table_size('a.t')"),
            "t");

  // A dropped table's rows go in the same round.
  std::string gone = s->Value("SELECT 'a.gone'::regclass::oid");
  Must(*s, "DROP TABLE a.gone");
  Round(*s);
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.table_size WHERE tableid = " + gone), "0");

  // A moved table takes its usage to its new schema.
  Must(*s, "SELECT tallyhold.set_schema_quota('a', '1 MB')");
  Must(*s, "SELECT tallyhold.set_schema_quota('b', '1 MB')");
  Fill(*s, "a.t", 1200);
  Round(*s);
  EXPECT_EQ(Fail(*s, "INSERT INTO a.t VALUES (1)").message, "schema's disk space quota exceeded with name: a");
  Must(*s, "CREATE TABLE b.small (a int)");
  EXPECT_TRUE(s->Exec("INSERT INTO b.small VALUES (1)").ok);
  Must(*s, "ALTER TABLE a.t SET SCHEMA b");
  Round(*s);
  EXPECT_EQ(Fail(*s, "INSERT INTO b.small VALUES (1)").message, "schema's disk space quota exceeded with name: b");
  Must(*s, "CREATE TABLE a.again (a int)");
  EXPECT_TRUE(s->Exec("INSERT INTO a.again VALUES (1)").ok);
  Must(*s, "DROP TABLE b.t");

  // Per segment: 1 MB at ratio 0.5 over 2 segments is 262144 bytes each.
  Must(*s, "SELECT tallyhold.set_schema_quota('a', '-1')");
  Must(*s, "SELECT tallyhold.set_schema_quota('b', '-1')");
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', 0.5)");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('a', 'pg_default', '1 MB')");
  Must(*s, "CREATE TABLE a.seg (a int, b text)");
  Must(*Instance(0, db), "INSERT INTO a.seg SELECT g, repeat(md5(g::text), 20) FROM generate_series(1, 600) g");
  Must(*s, "SELECT * FROM qvhost.dispatch($$SELECT qvhost.fire_storage_hook('extend', 1663, "
           "(SELECT oid FROM pg_database WHERE datname = current_database()), pg_relation_filenode('a.seg'))$$)");
  Round(*s);
  EXPECT_EQ(Fail(*s, "INSERT INTO a.seg VALUES (1)").message,
            "tablespace: pg_default, schema: a tallyhold exceeded per segment quota");
  // Total and segment both exceeded: the total's text, whatever the order.
  Fill(*s, "a.seg", 1200);
  Round(*s);
  EXPECT_EQ(Fail(*s, "INSERT INTO a.seg VALUES (1)").message, "tablespace: pg_default, schema: a tallyhold exceeded");

  // 100 MB at ratio 0.5 is 26214400 bytes per segment: below it a segment's
  // table passes, from there on it is refused.
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('b', 'pg_default', '100 MB')");
  Must(*s, "CREATE TABLE b.big (a int, b text)");
  auto seg0 = Instance(0, db);
  const std::string rows = "INSERT INTO b.big SELECT g, repeat(md5(g::text), 20) FROM generate_series(1, 2000) g";
  while (std::stol(seg0->Value("SELECT pg_table_size('b.big')")) < 26214400 - 2 * 1500000) Must(*seg0, rows);
  Round(*s);
  EXPECT_TRUE(s->Exec("INSERT INTO b.big VALUES (1)").ok);
  while (std::stol(seg0->Value("SELECT pg_table_size('b.big')")) < 26214400) Must(*seg0, rows);
  Round(*s);
  EXPECT_EQ(Fail(*s, "INSERT INTO b.big VALUES (1)").message,
            "tablespace: pg_default, schema: b tallyhold exceeded per segment quota");
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', -1)");
  Unmonitor(db);
}

TEST_F(TallyholdMonitor, HardLimitBlocksFilesOnTheSegments) {
  auto set_hard = [&](const std::string& value) {
    for (int content = -1; content < 2; content++) {
      auto i = Instance(content, "postgres");
      Must(*i, "ALTER SYSTEM SET tallyhold.hard_limit = " + value);
      Must(*i, "SELECT pg_reload_conf()");
    }
  };
  set_hard("on");
  std::string db = MonitoredDatabase("th_mon_hard");
  auto s = Coordinator(db);
  Must(*s, "SET qvhost.forward_ddl = on");
  s->Exec("DROP ROLE IF EXISTS th_hard_owner");
  Must(*s, "CREATE ROLE th_hard_owner");
  Must(*s, "CREATE TABLE blocked (a int, b text)");
  Must(*s, "ALTER TABLE blocked OWNER TO th_hard_owner");
  Must(*s, "SELECT tallyhold.set_role_quota('th_hard_owner', '1 MB')");
  Fill(*s, "blocked", 1200);
  Round(*s);
  Round(*s);

  std::string role = s->Value("SELECT 'th_hard_owner'::regrole::oid");
  std::string node = s->Value("SELECT pg_relation_filenode('blocked')");
  auto seg = Instance(0, db);
  EXPECT_EQ(Must(*seg, "SELECT target_type, target_oid::text, seg_exceeded, relnode::text, segid FROM "
                       "tallyhold.show_rejectmap() WHERE relnode = " + node),
            (Rows{{"ROLE_QUOTA", role, "f", node, "0"}}));
  EXPECT_EQ(Must(*s, "SELECT target_type, target_oid::text, relnode FROM tallyhold.show_rejectmap() "
                     "WHERE database_oid = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            (Rows{{"ROLE_QUOTA", role, "0"}}));

  // The segment names the role as the coordinator does.
  const std::string text = "role's disk space quota exceeded with name: th_hard_owner";
  auto o = s->Exec("SELECT * FROM qvhost.dispatch($$INSERT INTO blocked VALUES (1, 'x')$$)");
  EXPECT_NE(o.error.find(text), std::string::npos) << o.error;
  auto f = Fail(*seg, "SELECT qvhost.fire_storage_hook('extend', 1663, (SELECT oid FROM pg_database WHERE datname = "
                      "current_database()), " + node + ")");
  EXPECT_EQ(f.state, "53100");
  EXPECT_EQ(f.message, text);

  set_hard("off");
  EXPECT_TRUE(seg->Exec("SELECT qvhost.fire_storage_hook('extend', 1663, (SELECT oid FROM pg_database WHERE "
                        "datname = current_database()), " + node + ")").ok);
  Must(*s, "DROP TABLE blocked");
  Must(*s, "SELECT tallyhold.set_role_quota('th_hard_owner', '-1')");
  Unmonitor(db);
  Must(*s, "DROP ROLE th_hard_owner");
  for (int content = -1; content < 2; content++) Must(*Instance(content, "postgres"), "ALTER SYSTEM RESET tallyhold.hard_limit");
}

TEST_F(TallyholdMonitor, RefreshRejectmapChecksInOrder) {
  std::string db = Database("th_mon_rr", true);
  auto s = Coordinator(db);
  s->Exec("DROP ROLE IF EXISTS th_rr_user");
  Must(*s, "CREATE ROLE th_rr_user");
  Must(*s, "GRANT USAGE ON SCHEMA tallyhold TO th_rr_user");
  const std::string two_dim = "SELECT tallyhold.refresh_rejectmap(ARRAY[[ROW(1,1,0,0,false)]]::tallyhold.rejectmap_entry[], '{}'::oid[])";
  Must(*s, "SET ROLE th_rr_user");
  auto f = Fail(*s, two_dim);
  EXPECT_EQ(f.state, "42501");
  EXPECT_EQ(f.message, "must be superuser to update rejectmap");
  Must(*s, "RESET ROLE");
  f = Fail(*s, two_dim);
  EXPECT_EQ(f.state, "XX000");
  EXPECT_EQ(f.message, "\"refresh_rejectmap()\" can only be executed on QE.");
  f = Fail(*Instance(0, db), two_dim);
  EXPECT_EQ(f.state, "2202E");
  EXPECT_EQ(f.message, "1-dimensional array needed");
  // Every role may look at the reject map.
  Must(*s, "SET ROLE th_rr_user");
  EXPECT_TRUE(s->Exec("SELECT * FROM tallyhold.show_rejectmap()").ok);
  Must(*s, "RESET ROLE");
  Must(*s, "REVOKE USAGE ON SCHEMA tallyhold FROM th_rr_user");
  Unmonitor(db);
  Must(*s, "DROP ROLE th_rr_user");
}

// Asking again for a database whose worker runs changes nothing, inside a
// transaction that rolls back or not, and says so.
TEST_F(TallyholdMonitor, RepeatedStartWorkerLeavesARunningDatabase) {
  std::string db = MonitoredDatabase("th_mon_again");
  auto s = Coordinator(db);
  Round(*s);
  const std::string state = "SELECT \"STATUS\" FROM tallyhold.db_status() WHERE \"DATNAME\" = current_database()";
  ASSERT_EQ(s->Value(state), "RUNNING");
  long epoch = std::stol(s->Value("SELECT tallyhold.show_worker_epoch()"));
  std::vector<std::string> notices;
  PQsetNoticeReceiver(s->get(), CollectWarning, &notices);
  const std::string said = "[tallyhold] database \"" + db + "\" is monitored already, its worker is left as it is";
  for (const std::string call : {"BEGIN; SELECT tallyhold.tallyhold_start_worker(); ROLLBACK",
                                 "SELECT tallyhold.tallyhold_start_worker()"}) {
    notices.clear();
    auto o = s->Exec(call);
    EXPECT_TRUE(o.ok) << call << ": " << o.error;
    EXPECT_EQ(notices, std::vector<std::string>{said}) << call;
    EXPECT_EQ(s->Value(state), "RUNNING") << call;
    EXPECT_GE(std::stol(s->Value("SELECT tallyhold.show_worker_epoch()")), epoch) << call;
    EXPECT_EQ(Must(*s, "SELECT state FROM tallyhold.state"), (Rows{{"1"}})) << call;
  }
  PQsetNoticeReceiver(s->get(), [](void*, const PGresult*) {}, nullptr);
  Round(*s);
  EXPECT_EQ(s->Value(state), "RUNNING");
  Unmonitor(db);
}

// Asking the launcher to monitor a database: only a superuser or the
// extension's owner may, and asking again for a listed database takes no
// further place among the monitored ones (the cluster monitors at most 16).
TEST_F(TallyholdMonitor, StartWorkerRefusesOthersAndCountsADatabaseOnce) {
  auto home = Instance(-1, "tallyhold");
  const std::string listed = "SELECT count(*) FROM tallyhold_namespace.database_list";
  std::string db = MonitoredDatabase("th_mon_ask");
  std::string before = home->Value(listed);
  auto s = Coordinator(db);
  s->Exec("DROP ROLE IF EXISTS th_mon_caller");
  Must(*s, "CREATE ROLE th_mon_caller");

  // Not granted to every role.
  Must(*s, "SET ROLE th_mon_caller");
  auto f = Fail(*s, "SELECT tallyhold.tallyhold_start_worker()");
  EXPECT_EQ(f.state, "42501");
  EXPECT_EQ(f.message, "permission denied for function tallyhold_start_worker");
  Must(*s, "RESET ROLE");

  // Granted, the function itself still refuses a role that owns nothing.
  Must(*s, "GRANT EXECUTE ON FUNCTION tallyhold.tallyhold_start_worker() TO th_mon_caller");
  Must(*s, "SET ROLE th_mon_caller");
  int refused = 0;
  for (int i = 0; i < 100; i++) {
    f = Fail(*s, "SELECT tallyhold.tallyhold_start_worker()");
    if (f.state == "42501" &&
        f.message == "must be superuser or the owner of extension tallyhold to start its worker") {
      refused++;
    } else if (refused == i) {
      ADD_FAILURE() << "call " << i << ": " << f.state << " " << f.message;
    }
  }
  EXPECT_EQ(refused, 100);
  Must(*s, "RESET ROLE");
  EXPECT_EQ(home->Value(listed), before);

  // The owner asking again and again for its listed database (the calls
  // fail afterwards, on the readiness row that is already there).
  for (int i = 0; i < 20; i++) s->Exec("SELECT tallyhold.tallyhold_start_worker()");
  EXPECT_EQ(home->Value(listed), before);

  // Every other database still gets its place.
  std::string other = MonitoredDatabase("th_mon_ask_other");
  EXPECT_EQ(std::stol(home->Value(listed)), std::stol(before) + 1);
  Unmonitor(other);
  Unmonitor(db);
  Must(*Coordinator("postgres"), "DROP ROLE th_mon_caller");
}

}  // namespace
