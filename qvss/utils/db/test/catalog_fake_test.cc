// The catalog's branches for older server majors, against a scripted connection.
#include <gtest/gtest.h>

#include "fake_connection.h"

namespace qvss::db {
namespace {

using testing::FakeConnection;

// Builds a two-column result. Cells are optional so that a row can hold a NULL as well as an empty
// string.
ResultSet Rows2(std::string c1, std::string c2, std::vector<std::vector<std::optional<std::string>>> rows) {
  ResultSet rs;
  rs.columns = {std::move(c1), std::move(c2)};
  rs.rows = std::move(rows);
  return rs;
}

// Scripts the answer to the existence check that the storage and key checks run first. The
// fragment includes the statement's line break and tabs, so reformatting that SQL means changing
// it here too. The values t and f are the text forms of a PostgreSQL boolean.
void TableExists(FakeConnection& c, bool yes) {
  c.Answer("SELECT EXISTS (\n\t\tSELECT c.oid", FakeConnection::One("exists", {yes ? "t" : "f"}));
}

// On 6.20.3 the list is filtered by relstorage, and on the fake's default version by relam.
TEST(CatalogOlderMajorsTest, ListTableFiltersByStorageBefore7) {
  FakeConnection c({6, 20, 3});
  c.Answer("SELECT c.relname as Name", Rows2("name", "type", {{"t1", "table"}}));
  auto r = c.ListTable("");
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_NE(c.calls[0].query.find("AND c.relstorage IN ('h', 'a', 'c', '')"), std::string::npos);
  // An empty schema argument is bound as public.
  EXPECT_EQ(c.calls[0].args[0].Value(), "public");
  EXPECT_EQ(r->size(), 1u);

  FakeConnection c7;
  c7.Answer("SELECT c.relname as Name", Rows2("name", "type", {}));
  ASSERT_TRUE(c7.ListTable("s").ok());
  EXPECT_NE(c7.calls[0].query.find("AND c.relam IN (2, 3434, 3435, null)"), std::string::npos);
}

TEST(CatalogOlderMajorsTest, ExtTableInfoPerMajor) {
  // One server version, the start of the statement expected for it, the row returned and the
  // LogErrors value that must result.
  struct Case {
    SemVersion v;
    std::string fragment;
    std::vector<std::optional<std::string>> row;
    std::string want;
  };
  // The result is f, t or p. The first column decides whether errors are logged at all, and an
  // option inside the array text raises t to p: log_errors=p on 7.2, error_log_persistent=true on
  // the two older majors. On 5.29 the first column is not a boolean; a value there means logging
  // is on and a NULL means it is off.
  std::vector<Case> cases = {
      {{7, 2, 0}, "SELECT logerrors, ftoptions", {"t", "{format=csv,log_errors=p}"}, "p"},
      {{7, 2, 0}, "SELECT logerrors, ftoptions", {"t", "{log_errors=t}"}, "t"},
      {{7, 2, 0}, "SELECT logerrors, ftoptions", {"f", "{}"}, "f"},
      {{6, 20, 0}, "SELECT logerrors, options", {"t", "{error_log_persistent=true}"}, "p"},
      {{6, 20, 0}, "SELECT logerrors, options", {"t", std::nullopt}, "t"},
      {{5, 29, 0}, "SELECT fmterrtbl, options", {"16384", "{error_log_persistent=true}"}, "p"},
      {{5, 29, 0}, "SELECT fmterrtbl, options", {std::nullopt, std::nullopt}, "f"},
  };
  for (const auto& k : cases) {
    FakeConnection c(k.v);
    c.Answer(k.fragment, Rows2("a", "b", {k.row}));
    auto r = c.GetExtTableInfo("s", "ext");
    // There are two layers to unpack: the status tells whether the lookup worked, the optional
    // whether a row was found.
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->LogErrors, k.want) << k.fragment;
    // The statement binds the table name first and the schema second, the reverse of the call's
    // argument order.
    EXPECT_EQ(c.calls[0].args[0].Value(), "ext");
    EXPECT_EQ(c.calls[0].args[1].Value(), "s");
  }
  // No row is not an error: the status is ok and the optional is empty.
  FakeConnection none;
  none.Answer("SELECT logerrors", Rows2("a", "b", {}));
  auto r = none.GetExtTableInfo("s", "missing");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

// Three statements are scripted in the order they are needed: existence, partition check, then
// relstorage. A partitioned table is settled by the second, so its relstorage value is left empty.
TEST(CatalogOlderMajorsTest, TableStorageMajor6) {
  struct Case {
    std::string partitioned, relstorage, want;
  };
  for (const auto& k : std::vector<Case>{{"t", "", "partitioned"},
                                         {"f", "h", "heap"},
                                         {"f", "a", "ao"},
                                         {"f", "c", "aoco"},
                                         {"f", "x", "foreign"},
                                         {"f", "v", "the storage type of the table is not heap, ao, aoco or foreign"}}) {
    // A new fake for each case keeps the recorded calls starting at index 0.
    FakeConnection c({6, 20, 3});
    TableExists(c, true);
    c.Answer("FROM pg_partition", FakeConnection::One("exists", {k.partitioned}));
    c.Answer("SELECT relstorage", FakeConnection::One("relstorage", {k.relstorage}));
    auto r = c.GetTableStorage("My Schema", "Tab");
    // The field want holds either a storage name or an error message, so both outcomes are folded
    // into one string.
    std::string got = r.ok() ? *r : r.status().message();
    EXPECT_EQ(got, k.want);
    // The partition check resolves the quoted, schema-qualified name.
    ASSERT_GE(c.calls.size(), 2u);
    // Index 0 is the existence check, which makes index 1 the partition check. Its second argument
    // is the schema without quotes.
    EXPECT_EQ(c.calls[1].args[0].Value(), "\"My Schema\".\"Tab\"");
    EXPECT_EQ(c.calls[1].args[1].Value(), "My Schema");
  }
  // Each lookup must return exactly one row. Two rows from relstorage fail here, and no row from
  // the partition check fails below with a message of its own.
  FakeConnection two({6, 20, 3});
  TableExists(two, true);
  two.Answer("FROM pg_partition", FakeConnection::One("exists", {"f"}));
  two.Answer("SELECT relstorage", FakeConnection::One("relstorage", {"h", "a"}));
  EXPECT_EQ(two.GetTableStorage("s", "t").status().message(),
            "checking table type error, the length of return value is zero or more than one");
  FakeConnection none({6, 20, 3});
  TableExists(none, true);
  none.Answer("FROM pg_partition", FakeConnection::One("exists", {}));
  EXPECT_EQ(none.GetTableStorage("s", "t").status().message(),
            "checking patitioned table type error, the length of return value is zero or more than one");
}

TEST(CatalogOlderMajorsTest, Major5RefusesBeforeAnyStatement) {
  FakeConnection c({5, 29, 0});
  EXPECT_EQ(c.GetTableStorage("s", "t").status().message(), "QVDB 5X doesn't support GetTableStorage() in qvss");
  EXPECT_EQ(c.CheckCombinePrimaryKeys("s", "t", {"a", "b"}).status().message(),
            "QVDB 5X doesn't support checkCombinePrimaryOrUniqueKeys() in qvss");
  // An empty call list proves that the version is tested before anything is sent, even the
  // existence check.
  EXPECT_TRUE(c.calls.empty());
}

TEST(CatalogOlderMajorsTest, Major7StorageKinds) {
  // The relation kind and the access method name, either of which may be NULL.
  struct Case {
    std::optional<std::string> kind, am;
    std::string want;
  };
  // The access method matters only for the kind table; foreign and partitioned tables are settled
  // without it. An unknown method on a table and an unknown kind give different messages.
  for (const auto& k : std::vector<Case>{
           {"table", "heap", "heap"},
           {"table", "ao_row", "ao"},
           {"table", "ao_column", "aoco"},
           {"foreign table", std::nullopt, "foreign"},
           {"partitioned table", std::nullopt, "partitioned"},
           {"table", "brin", "checking heap table storage error, we can not recognize the storage type of the table"},
           {"view", std::nullopt, "can not recognize the storage type of the table"}}) {
    FakeConnection c;
    TableExists(c, true);
    c.Answer("CASE c.relkind \nWHEN", Rows2("case", "amname", {{k.kind, k.am}}));
    auto r = c.GetTableStorage("s", "t");
    EXPECT_EQ(r.ok() ? *r : r.status().message(), k.want);
  }
  FakeConnection missing;
  TableExists(missing, false);
  EXPECT_EQ(missing.GetTableStorage("s", "t").status().message(), "GetTableStorage: There is no the table t in qvdb");
}

TEST(CatalogOlderMajorsTest, KeyChecksBindNamesAndReportFailures) {
  FakeConnection c;
  TableExists(c, true);
  // The two kinds of check use different SQL: the combined one compares conkey with an aggregated
  // array, the single one looks at conkey [ 1 ]. The single one is given no rows, so that
  // CheckPrimaryKey fails further down.
  c.Answer("pg_constraint.conkey = (select array_agg", FakeConnection::One("exists", {"t"}));
  c.Answer("pg_constraint.conkey [ 1 ]", FakeConnection::One("exists", {}));
  auto combined = c.CheckCombineUniqueKeys("s", "t", {"a", "b"});
  ASSERT_TRUE(combined.ok());
  EXPECT_TRUE(*combined);
  // This refers into c.calls, so it must be read before the next call on c adds an entry and may
  // move the others.
  const auto& args = c.calls.back().args;
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0].Value(), "t");
  // The columns travel as one PostgreSQL array literal, not as one argument per column.
  EXPECT_EQ(args[1].Value(), "{a, b}");
  EXPECT_EQ(args[2].Value(), "s");
  // In pg_constraint, u marks a unique constraint.
  EXPECT_EQ(args[3].Value(), "u");
  EXPECT_EQ(args[4].Value(), "\"s\".\"t\"");
  EXPECT_EQ(c.CheckPrimaryKey("s", "t", "a").status().message(),
            "Error happen when checking whether there is primary or unique key of t 's a");

  // A check that returns no row is reported as an error, not as "no such key". The message lists
  // the columns as [a b].
  FakeConnection bad;
  TableExists(bad, true);
  bad.Answer("array_agg", FakeConnection::One("exists", {}));
  EXPECT_EQ(bad.CheckCombinePrimaryKeys("s", "t", {"a", "b"}).status().message(),
            "Error happen when checking whether there is combined primary or unique key of t 's [a b]");

  FakeConnection missing;
  TableExists(missing, false);
  EXPECT_EQ(missing.CheckUniqueKey("s", "t", "a").status().message(),
            "CheckPrimaryOrUniqueKey: There is no the table t in qvdb");
  EXPECT_EQ(missing.CheckCombineUniqueKeys("s", "t", {"a"}).status().message(),
            "CheckCombinePrimaryOrUniqueKeys: There is no the table t in qvdb");
  // Empty names get their own message. This fake answers no to the existence check, so a
  // missing-table error here would mean the argument test came too late.
  EXPECT_EQ(missing.CheckTableExist("", "t").status().message(), "SchemaName is required");
  EXPECT_EQ(missing.CheckTableExist("s", "").status().message(), "TableName is required");
  EXPECT_EQ(missing.IsEmptyTable("").status().message(), "TableName is required");
  EXPECT_EQ(missing.CheckFunctionExist("", "f", {}).status().message(), "SchemaName is required");
  EXPECT_FALSE(missing.CheckFunctionExist("s", "", {}).ok());
}

}  // namespace
}  // namespace qvss::db
