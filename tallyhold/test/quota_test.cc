// In the private tallyhold cluster: the launcher's objects in its database,
// the quota-setting functions (the size parser, the name rule, the stored
// rows, the refusals), the readiness state and the initial table-size fill.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

// Drives the quota functions over SQL sessions and compares the stored rows and the error fields
// with exact expected text. Ready creates a database under the name a test gives it and hands back
// a coordinator session, so configuration rows never mix between tests; roles belong to the whole
// cluster, so the tests that create one also drop it. Inside a test the order of statements
// matters, because later expectations build on rows that earlier calls left. The final test needs
// no database of its own and looks at what the launcher set up in the tallyhold database.
class TallyholdQuota : public TallyholdCluster {
 protected:
  // A database with the extension (and so its readiness row).
  std::unique_ptr<PgSession> Ready(const std::string& name) {
    Database(name, false);
    return Coordinator(name);
  }
};

TEST_F(TallyholdQuota, SizeTextsInMegabytes) {
  auto s = Ready("th_quota_size");
  Must(*s, "CREATE SCHEMA s1");
  const std::string limit =
      "SELECT quotalimitMB FROM tallyhold.quota_config WHERE targetoid = 's1'::regnamespace AND quotatype = 0";
  // Without a unit the number counts megabytes; units step by 1024, so 1.5 GB is 1.5 * 1024 = 1536
  // and 3 Tb is 3 * 1024 * 1024 = 3145728. The pair 1.5 to 2 and 2.5 to 3 pins halves rounding
  // away from zero: rounding to even would give 2 for both. The rest cover exponents, a plus sign,
  // outer blanks, a missing leading digit and letter case.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"1.5 GB", "1536"}, {"2e3mb", "2000"}, {" +3 Tb ", "3145728"}, {"1.5", "2"},
      {"2.5", "3"},       {".5 gb", "512"},  {"1 pb", "1073741824"}, {"7", "7"},
  };
  for (const auto& [size, mb] : accepted) {
    // The size is pasted into a quoted SQL literal without escaping, so an entry added to these
    // lists must not hold a single quote.
    Must(*s, "SELECT tallyhold.set_schema_quota('s1', '" + size + "')");
    EXPECT_EQ(s->Value(limit), mb) << size;
  }
  // Eight accepted calls for one schema leave one row: setting a quota again overwrites the old
  // limit.
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.quota_config"), "1");

  // Rounding comes before the sign is looked at: -0.4 becomes 0 and is refused like 0.4, not taken
  // as a removal.
  for (const std::string size : {"0.4", "0", "-0.4"}) {
    auto f = Fail(*s, "SELECT tallyhold.set_schema_quota('s1', '" + size + "')");
    EXPECT_EQ(f.state, "22023") << size;
    EXPECT_EQ(f.message, "disk quota can not be set to 0 MB") << size;
  }

  // The error quotes the text in lower case, so the input "10 KB" comes back as "10 kb".
  auto unit = Fail(*s, "SELECT tallyhold.set_schema_quota('s1', '10 KB')");
  EXPECT_EQ(unit.state, "22023");
  EXPECT_EQ(unit.message, "invalid size: \"10 kb\"");
  EXPECT_EQ(unit.detail, "Invalid size unit: \"kb\".");
  EXPECT_EQ(unit.hint, "Valid units are \"MB\", \"GB\", \"TB\", and \"PB\".");
  // No number can be read from these: "e5" is an exponent without digits before it and "+-1" has
  // two signs. The empty detail sets this error apart from the bad unit above. Entries stay in
  // lower case because the message is compared with the input as written.
  for (const std::string size : {"abc", "", "e5", "+-1"}) {
    auto f = Fail(*s, "SELECT tallyhold.set_schema_quota('s1', '" + size + "')");
    EXPECT_EQ(f.message, "invalid size: \"" + size + "\"") << size;
    EXPECT_EQ(f.detail, "") << size;
  }
  // In megabytes this is about 1e20 * 1024^3, or 1e29, far beyond a 64-bit integer. The test asks
  // just for some SQLSTATE, not a particular one.
  EXPECT_NE(Fail(*s, "SELECT tallyhold.set_schema_quota('s1', '99999999999999999999 pb')").state, "");

  // A negative size removes the quota, also when there is none.
  Must(*s, "SELECT tallyhold.set_schema_quota('s1', '-1')");
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.quota_config"), "0");
  Must(*s, "SELECT tallyhold.set_schema_quota('s1', '-1 GB')");
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.quota_config"), "0");
}

TEST_F(TallyholdQuota, NamesRolesAndRights) {
  auto s = Ready("th_quota_names");
  Must(*s, "CREATE SCHEMA s1");
  Must(*s, "CREATE SCHEMA \"S1\"");
  // The argument follows SQL identifier rules: inner double quotes keep the case, while the bare
  // S1 in the next call folds to s1. The two limits differ so that sorting by limit gives a fixed
  // row order.
  Must(*s, "SELECT tallyhold.set_schema_quota('\"S1\"', '1 GB')");
  Must(*s, "SELECT tallyhold.set_schema_quota('S1', '2 GB')");
  EXPECT_EQ(Must(*s, "SELECT targetoid::regnamespace::text, quotatype, quotalimitMB, segratio "
                     "FROM tallyhold.quota_config ORDER BY quotalimitMB"),
            (Rows{{"\"S1\"", "0", "1024", "0"}, {"s1", "0", "2048", "0"}}));
  auto missing = Fail(*s, "SELECT tallyhold.set_schema_quota('nosuch', '1')");
  EXPECT_EQ(missing.state, "3F000");

  // The bootstrap superuser gets no quota, but removing one is allowed.
  std::string boot = s->Value("SELECT rolname FROM pg_roles WHERE oid = 10");
  auto f = Fail(*s, "SELECT tallyhold.set_role_quota('" + boot + "', '1 MB')");
  EXPECT_EQ(f.state, "22023");
  EXPECT_EQ(f.message, "Can not set disk quota for system owner: " + boot);
  Must(*s, "SELECT tallyhold.set_role_quota('" + boot + "', '-1')");

  // A role left behind by an interrupted run would make the CREATE ROLE below fail.
  s->Exec("DROP ROLE IF EXISTS th_quota_user");
  Must(*s, "CREATE ROLE th_quota_user");
  Must(*s, "SELECT tallyhold.set_role_quota('th_quota_user', '5')");
  EXPECT_EQ(s->Value("SELECT quotalimitMB FROM tallyhold.quota_config WHERE quotatype = 1 "
                     "AND targetoid = 'th_quota_user'::regrole"),
            "5");

  // Only a superuser sets quotas.
  Must(*s, "GRANT USAGE ON SCHEMA tallyhold TO th_quota_user");
  Must(*s, "SET ROLE th_quota_user");
  for (const std::string call : {"set_schema_quota('s1', '1')", "set_role_quota('th_quota_user', '1')",
                                 "set_schema_tablespace_quota('s1', 'pg_default', '1')",
                                 "set_per_segment_quota('pg_default', 0.5)"}) {
    auto r = Fail(*s, "SELECT tallyhold." + call);
    EXPECT_EQ(r.state, "42501") << call;
    EXPECT_EQ(r.message, "must be superuser to set disk quota limit") << call;
  }
  Must(*s, "RESET ROLE");
  Must(*s, "DELETE FROM tallyhold.quota_config");
  // PostgreSQL refuses to drop a role that still holds privileges, so the grant goes first.
  Must(*s, "REVOKE USAGE ON SCHEMA tallyhold FROM th_quota_user");
  Must(*s, "DROP ROLE th_quota_user");
}

TEST_F(TallyholdQuota, TablespaceQuotasFollowTheRatio) {
  auto s = Ready("th_quota_spc");
  Must(*s, "CREATE SCHEMA s1");
  // For a quota in a tablespace, targetoid holds the rowId of a target row, not the schema's or
  // role's oid. The tablespace's own row, type 4, has no target; the LEFT JOIN keeps it and shows
  // nulls.
  const std::string rows =
      "SELECT q.quotatype, q.quotalimitMB, q.segratio, t.primaryOid = 's1'::regnamespace, t.tablespaceOid "
      "FROM tallyhold.quota_config q LEFT JOIN tallyhold.target t ON t.rowId = q.targetoid "
      "AND t.quotatype = q.quotatype ORDER BY q.quotatype";
  auto zero = Fail(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', 0)");
  EXPECT_EQ(zero.message, "per segment quota ratio can not be set to 0");
  // A ratio that is not a number, or infinite, sets no limit: refused too.
  for (const std::string ratio : {"NaN", "Infinity", "-Infinity"}) {
    auto f = Fail(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', '" + ratio + "')");
    EXPECT_EQ(f.state, "22023") << ratio;
    EXPECT_EQ(f.message, "per segment quota ratio can not be set to " + ratio) << ratio;
  }
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.quota_config"), "0");

  // The ratio is set first, so the schema quota created next must pick up 0.5 from the
  // tablespace's row. 1663 is the fixed oid of pg_default.
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', 0.5)");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('s1', 'pg_default', '100 MB')");
  EXPECT_EQ(Must(*s, rows), (Rows{{"2", "100", "0.5", "t", "1663"}, {"4", "0", "0.5", std::nullopt, std::nullopt}}));

  // A new ratio reaches the tablespace's quotas; a new limit keeps the ratio.
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', 2)");
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('s1', 'pg_default', '1 GB')");
  EXPECT_EQ(Must(*s, rows), (Rows{{"2", "1024", "2", "t", "1663"}, {"4", "0", "2", std::nullopt, std::nullopt}}));

  // A negative ratio removes the tablespace's row and zeroes its quotas' ratios.
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', -1)");
  EXPECT_EQ(Must(*s, rows), (Rows{{"2", "1024", "0", "t", "1663"}}));

  // A role's quota in the tablespace follows the same ratio; the bootstrap
  // superuser gets none there either.
  s->Exec("DROP ROLE IF EXISTS th_spc_user");
  Must(*s, "CREATE ROLE th_spc_user");
  // The schema quota's ratio was zeroed above. Setting a ratio again must reach it too, which the
  // check on quotatype 2 below confirms.
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', 0.25)");
  Must(*s, "SELECT tallyhold.set_role_tablespace_quota('th_spc_user', 'pg_default', '3 GB')");
  EXPECT_EQ(s->Value("SELECT q.quotalimitMB || '/' || q.segratio FROM tallyhold.quota_config q JOIN tallyhold.target t "
                     "ON t.rowId = q.targetoid AND t.quotatype = q.quotatype "
                     "WHERE q.quotatype = 3 AND t.primaryOid = 'th_spc_user'::regrole"),
            "3072/0.25");
  EXPECT_EQ(s->Value("SELECT segratio FROM tallyhold.quota_config WHERE quotatype = 2"), "0.25");
  std::string boot = s->Value("SELECT rolname FROM pg_roles WHERE oid = 10");
  EXPECT_EQ(Fail(*s, "SELECT tallyhold.set_role_tablespace_quota('" + boot + "', 'pg_default', '1')").message,
            "Can not set disk quota for system owner: " + boot);
  Must(*s, "SELECT tallyhold.set_role_tablespace_quota('th_spc_user', 'pg_default', '-1')");
  // This takes away the type 4 row, leaving the schema quota as the last one for the removal check
  // below.
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', -1)");
  Must(*s, "DROP ROLE th_spc_user");

  // Removal drops both the target and the configuration row.
  Must(*s, "SELECT tallyhold.set_schema_tablespace_quota('s1', 'pg_default', '-1')");
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.quota_config"), "0");

  // A tablespace alone keeps no usage: a limit on its own row is refused,
  // whichever way the row is written; its ratio stays settable.
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', 0.5)");
  // Both statements bypass the functions and write the table directly. The INSERT names pg_global
  // because pg_default already has its type 4 row, which the UPDATE then hits.
  for (const std::string write :
       {"INSERT INTO tallyhold.quota_config VALUES ((SELECT oid FROM pg_tablespace WHERE spcname = 'pg_global'), 4, 100, 0)",
        "UPDATE tallyhold.quota_config SET quotalimitMB = 100 WHERE quotatype = 4"}) {
    auto r = Fail(*s, write);
    EXPECT_EQ(r.state, "0A000") << write;
    // rfind with position 0 is a prefix test; it stops at "pg_" so that one check fits both
    // tablespace names.
    EXPECT_EQ(r.message.rfind("[tallyhold] tablespace pg_", 0), 0u) << write << ": " << r.message;
    EXPECT_NE(r.message.find("cannot have a quota of its own: usage is counted per schema and per role in a tablespace"),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.hint.find("set_schema_tablespace_quota"), std::string::npos) << r.hint;
  }
  // Neither refused write left a trace: no row for pg_global, and the limit is still 0.
  EXPECT_EQ(Must(*s, "SELECT quotatype, quotalimitMB, segratio FROM tallyhold.quota_config"),
            (Rows{{"4", "0", "0.5"}}));
  Must(*s, "SELECT tallyhold.set_per_segment_quota('pg_default', -1)");
  EXPECT_EQ(s->Value("SELECT count(*) FROM tallyhold.target"), "0");
}

TEST_F(TallyholdQuota, ReadinessAndInitialTableSizes) {
  Database("th_quota_init", false);
  auto s = Coordinator("th_quota_init");
  Must(*s, "SET qvhost.forward_ddl = on");
  Must(*s, "CREATE SCHEMA s1");
  // Without its readiness row the state table is damaged.
  Must(*s, "DELETE FROM tallyhold.state");
  auto bad = Fail(*s, "SELECT tallyhold.set_schema_quota('s1', '1')");
  EXPECT_EQ(bad.state, "XX000");
  EXPECT_EQ(bad.message, "[tallyhold] \"tallyhold.state\" is corrupted in database \"th_quota_init\", please "
                         "recreate tallyhold extension");

  // State 0 is the starting point that init_table_size_table must turn into 1.
  Must(*s, "INSERT INTO tallyhold.state VALUES (0)");
  Must(*s, "CREATE TABLE s1.t(a int)");
  // The load has to come before the initial fill, or the segments would have no bytes to report.
  Must(*s, "SELECT * FROM qvhost.dispatch($$INSERT INTO s1.t SELECT generate_series(1, 1000)$$)");
  Must(*s, "SELECT tallyhold.init_table_size_table()");
  EXPECT_EQ(s->Value("SELECT state FROM tallyhold.state"), "1");
  // One row per segment and the total (-1), which is the sum of all instances.
  EXPECT_EQ(Must(*s, "SELECT segid, size > 0 FROM tallyhold.table_size WHERE tableid = 's1.t'::regclass "
                     "AND segid >= 0 ORDER BY segid"),
            (Rows{{"0", "t"}, {"1", "t"}}));
  // The coordinator's own size has no row, since segid -1 is taken by the total, so it is added
  // here with pg_relation_size.
  EXPECT_EQ(s->Value("SELECT (SELECT size FROM tallyhold.table_size WHERE tableid = 's1.t'::regclass AND segid = -1) "
                     "= (SELECT sum(size) FROM tallyhold.table_size WHERE tableid = 's1.t'::regclass AND segid >= 0) "
                     "+ pg_relation_size('s1.t')"),
            "t");

  // PostgreSQL will not drop a table that belongs to an extension, so it is detached first.
  Must(*s, "ALTER EXTENSION tallyhold DROP TABLE tallyhold.state");
  Must(*s, "DROP TABLE tallyhold.state");
  auto missing = Fail(*s, "SELECT tallyhold.init_table_size_table()");
  EXPECT_EQ(missing.message, "table \"tallyhold.state\" is missing in database \"th_quota_init\", please "
                             "recreate tallyhold extension");
}

TEST_F(TallyholdCluster, LauncherMakesItsObjects) {
  auto c = Instance(-1, "tallyhold");
  const std::string app = "SELECT application_name FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher'";
  std::string name;
  // The launcher may still be starting, so its name is polled up to 100 times, 0.1 s apart, for
  // about 10 s. The assignment inside the condition keeps the last value for the check below.
  for (int i = 0; i < 100 && (name = c->Value(app)) != "qv_reserved_qvtallyhold"; i++) usleep(100000);
  EXPECT_EQ(name, "qv_reserved_qvtallyhold");
  // A positive attnum leaves out the system columns that PostgreSQL gives each table.
  EXPECT_EQ(Must(*c, "SELECT attname, atttypid::regtype::text, attnotnull FROM pg_attribute "
                     "WHERE attrelid = 'tallyhold_namespace.database_list'::regclass AND attnum > 0"),
            (Rows{{"dbid", "oid", "t"}}));
  EXPECT_EQ(c->Value("SELECT count(*) FROM pg_index WHERE indisunique "
                     "AND indrelid = 'tallyhold_namespace.database_list'::regclass"),
            "1");
  // The regprocedure cast raises an error when no function has this exact signature, so the
  // argument types are checked too. The library's file name carries its version and must change
  // here along with it.
  EXPECT_EQ(Must(*c, "SELECT probin, prosrc, prorettype::regtype::text FROM pg_proc "
                     "WHERE oid = 'tallyhold_utility.tallyhold_fetch_table_stat(int4, oid[])'::regprocedure"),
            (Rows{{"$libdir/tallyhold-2.3.so", "tallyhold_fetch_table_stat",
                   "tallyhold_utility.tallyhold_active_table_type"}}));
  // The utility function is the library's own: it refuses the coordinator.
  EXPECT_EQ(Fail(*c, "SELECT * FROM tallyhold_utility.tallyhold_fetch_table_stat(0, '{}'::oid[])").message,
            "This function must not be called on master or by user");
}

}  // namespace
