// The statement texts of mappings, executors, failing-batch backup and
// recovery and external tables, for servers of major versions 5, 6 and 7
// (a scripted connection answers the catalog questions).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "qvss/server/engine/executor/executor.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/engine/json_paths.h"
#include "qvss/server/engine/mapping.h"
#include "qvss/utils/db/test/fake_connection.h"
#include "qvss/utils/exttable/exttable.h"

namespace qvss::enginetest {
namespace {

using db::TableExpression;
using engine::CreateMapping;
using engine::Mapping;
using shared::ColumnMap;
using shared::ConfigUDFTransformer;

// Scripted connection whose catalog answers come from its public fields, so a test sets those
// fields before it builds an executor. The overrides ignore their arguments, so one value holds
// for every table, schema and column asked about in that test.
class Fake : public db::testing::FakeConnection {
 public:
  explicit Fake(db::SemVersion v = {7, 2, 0}) : FakeConnection(v) {}
  bool empty = false;
  db::StorageType storage = db::kStorageHeap;
  // The single-column and the combined key checks read the same flag. A case therefore states only
  // whether a key exists, whichever of the two checks the executor under test happens to use.
  bool primary = false, unique = false;
  std::optional<db::ExtTableInfo> ext_info;

  qv::Result<bool> IsEmptyTable(const std::string&) override { return empty; }
  qv::Result<db::StorageType> GetTableStorage(const std::string&, const std::string&) override { return storage; }
  qv::Result<bool> CheckPrimaryKey(const std::string&, const std::string&, const std::string&) override {
    return primary;
  }
  qv::Result<bool> CheckUniqueKey(const std::string&, const std::string&, const std::string&) override {
    return unique;
  }
  qv::Result<bool> CheckCombinePrimaryKeys(const std::string&, const std::string&,
                                           const std::vector<std::string>&) override {
    return primary;
  }
  qv::Result<bool> CheckCombineUniqueKeys(const std::string&, const std::string&,
                                          const std::vector<std::string>&) override {
    return unique;
  }
  qv::Result<std::optional<db::ExtTableInfo>> GetExtTableInfo(const std::string&, const std::string&) override {
    return ext_info;
  }
};

// The result is dereferenced without looking at its status, so pass only names that
// NewTableExpression accepts.
TableExpression T(const std::string& s, const std::string& n) { return *db::NewTableExpression(s, n); }
const TableExpression kSrc = T("w", "ext_j");
const TableExpression kTarget = T("public", "t");
// With an empty schema the expression prints as the bare quoted name, as in INSERT INTO "tmp",
// which is how temporary tables are addressed in these texts.
const TableExpression kTemp = T("", "tmp");

// Takes a vector rather than a map because the order of entries is part of the expected text: {k,
// a, b} must come out as (k,a,b) and not sorted.
std::shared_ptr<Mapping> Expr(std::vector<std::pair<std::string, std::string>> entries) {
  auto m = std::make_shared<engine::SimpleExpressionMapping>();
  for (auto& [t, e] : entries) m->AddMapping(t, e);
  return m;
}

// Builds a function mapping for one major version; columns are the function's outputs and match
// the key columns passed through from the source. The connection is local and gone when this
// returns, so the mapping may depend only on what it took from it during creation.
std::shared_ptr<Mapping> Udf(uint64_t major, std::vector<std::string> columns, std::vector<std::string> match,
                             std::map<std::string, std::string> props = {}) {
  Fake c({major, 0, 0});
  ConfigUDFTransformer u{"fn", std::move(props), std::move(columns)};
  return *CreateMapping(c, "w", {}, u, match, {}, {});
}

// Joins the step texts in execution order, each ended by a newline. Comparing the whole string
// thus checks the number and order of statements as well as their wording.
std::string Steps(const executor::SimpleExecutor& e) {
  std::string out;
  for (const auto& s : e.Steps()) out += s->Construct() + "\n";
  return out;
}

TEST(Mappings, SelectTexts) {
  Fake c;
  // Supplies "o" as the order column in each call, which is why the expected lists built with this
  // helper all end in ",o".
  auto created = [&](std::vector<ColumnMap> m, std::vector<std::string> match, std::vector<std::string> update) {
    return (*CreateMapping(c, "w", m, std::nullopt, match, update, {"o"}))->ToSelectQuery(kSrc, false, "", "")->Construct();
  };
  // The call as it looks with no properties. The row alias s is passed as the first argument,
  // while ToSourceColumnExpressions writes $1 in that place.
  const std::string call = "\"w\".\"fn\"(s,'{}'::json)";
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string want;
  };
  // Columns are gathered in the order mapping, match, update, order, and a name already present is
  // skipped. For mapping a, match {k, j}, update {j, k, v} and order {o} this gives a, k, j, v, o.
  // The function form depends on the version: for major 5 the call sits in the select list of a
  // subquery and its record is opened with (f).c1, while for 6 and 7 it stands in the FROM list
  // beside the row s it reads.
  const std::vector<Case> cases = {
      {"aliases and both filters",
       [] { return Expr({{"a", "x+1"}, {"b", "b"}})->ToSelectQuery(kSrc, true, "f1", "f2")->Construct(); },
       "SELECT x+1 AS a,b AS b FROM \"w\".\"ext_j\" WHERE f1 AND f2"},
      {"output filter alone", [] { return Expr({{"a", "a"}})->ToSelectQuery(kSrc, false, "", "f2")->Construct(); },
       "SELECT a FROM \"w\".\"ext_j\" WHERE f2"},
      {"first mapping wins, identity entries after",
       [&] { return created({{"a", "x+1"}, {"a", "y"}, {"b", "b"}}, {"c"}, {}); },
       "SELECT x+1,b,c,o FROM \"w\".\"ext_j\""},
      {"a mapped match column keeps its expression", [&] { return created({{"m", "lower(m)"}}, {"m"}, {"m"}); },
       "SELECT lower(m),o FROM \"w\".\"ext_j\""},
      {"match and update share one entry", [&] { return created({{"a", "1"}}, {"k", "j"}, {"j", "k", "v"}); },
       "SELECT 1,k,j,v,o FROM \"w\".\"ext_j\""},
      {"function without columns, major 7",
       [] { return Udf(7, {}, {})->ToSelectQuery(kSrc, false, "", "")->Construct(); },
       "SELECT f.* FROM \"w\".\"ext_j\" AS s," + call + " AS f"},
      {"function with match column, major 6",
       [] { return Udf(6, {"c1"}, {"id"})->ToSelectQuery(kSrc, true, "a > 1", "")->Construct(); },
       "SELECT f.c1,s.id FROM \"w\".\"ext_j\" AS s," + call + " AS f WHERE a > 1"},
      {"function with match column, major 5",
       [] { return Udf(5, {"c1"}, {"id"})->ToSelectQuery(kSrc, true, "a > 1", "b")->Construct(); },
       "SELECT (f).c1,id FROM (SELECT " + call + ",id FROM \"w\".\"ext_j\" AS s WHERE a > 1 AND b) AS sub(f)"},
      {"function without columns, major 5", [] { return Udf(5, {}, {})->ToSelectQuery(kSrc, false, "", "")->Construct(); },
       "SELECT (f).* FROM (SELECT " + call + " FROM \"w\".\"ext_j\" AS s) AS sub(f)"},
      {"sorted properties", [] { return db::JoinExpressions(Udf(7, {"c"}, {}, {{"z", "1"}, {"a", "it's"}})->ToSourceColumnExpressions(false), ","); },
       "\"w\".\"fn\"($1,'{\"a\":\"it''s\",\"z\":\"1\"}'::json)"},
      {"combined source expressions",
       [] { return db::JoinExpressions(Udf(7, {"c1", "id"}, {"id", "k"})->ToSourceColumnExpressions(true), ","); },
       "id AS id,k AS k,\"w\".\"fn\"($1,'{}'::json)"},
      {"combined targets", [] { return db::JoinExpressions(Udf(7, {"c1", "id"}, {"id", "k"})->ToTargetColumnExpressions("ext"), ","); },
       "ext.c1,ext.id,ext.k"},
      {"prefixed targets", [] { return db::JoinExpressions(Expr({{"a", "1"}, {"b", "2"}})->ToTargetColumnExpressions("ext"), ","); },
       "ext.a,ext.b"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.text(), k.want) << k.name;

  engine::SimpleExpressionMapping m;
  m.AddMapping("a", "x");
  // Append adds identity entries only for names not yet mapped: a keeps its expression x, and b
  // becomes b.
  m.Append({"a", "b"});
  EXPECT_EQ(m.GetMapping(), (std::map<std::string, std::string>{{"a", "x"}, {"b", "b"}}));
  EXPECT_EQ(m.ToTargetStrings(), (std::vector<std::string>{"a", "b"}));

  // Without a mapping or a transformer the result is a null mapping and not an error, even when
  // match columns are given. Callers must accept null; NewInsertExecutor turns it into SELECT *
  // without a column list.
  auto none = CreateMapping(c, "w", {}, std::nullopt, {"k"}, {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  // An explicit mapping and a transformer exclude each other, so giving both yields an error
  // status instead of letting one win.
  auto conflict = CreateMapping(c, "w", {{"a", "b"}}, ConfigUDFTransformer{"fn", {}, {}}, {}, {}, {});
  EXPECT_TRUE(conflict.status().Is(engine::ErrMappingTransformerConflict));
}

TEST(Executors, InsertAndUpdateTexts) {
  EXPECT_EQ(Steps(*executor::NewInsertExecutor(T("s", "t"), kSrc, nullptr, "", "")),
            "INSERT INTO \"s\".\"t\" (SELECT * FROM \"w\".\"ext_j\")\n");
  // The select list carries no aliases here because INSERT pairs values with the column list by
  // position. Both lists must therefore come from the mapping in the same order.
  EXPECT_EQ(Steps(*executor::NewInsertExecutor(kTarget, kSrc, Expr({{"a", "x+1"}, {"b", "b"}}), "f", "g")),
            "INSERT INTO \"public\".\"t\"(a,b) (SELECT x+1,b FROM \"w\".\"ext_j\" WHERE f AND g)\n");
  EXPECT_EQ(Steps(*executor::NewInsertExecutor(kTarget, kSrc, Udf(6, {"c1", "c2"}, {"id"}), "", "")),
            "INSERT INTO \"public\".\"t\"(c1,c2,id) (SELECT f.c1,f.c2,s.id FROM \"w\".\"ext_j\" AS s,"
            "\"w\".\"fn\"(s,'{}'::json) AS f)\n");

  // The innermost query names the expressions and applies the filter, the middle one ranks the
  // rows within each match key, and the outer one keeps rank 1. With o1 values 3, NULL and 7 for
  // one key, the row with 7 survives. NULLS LAST matters because a descending sort puts NULL first
  // by default, and the row without a value would win.
  EXPECT_EQ(executor::createIntoTempQuery(kSrc, kTemp, *Expr({{"c1", "e1"}, {"c2", "e2"}}), {"m1", "m2"}, {"o1"}, "F",
                                          "")
                ->Construct(),
            "INSERT INTO \"tmp\"(c1,c2) (SELECT ext.c1,ext.c2 FROM (SELECT ext.c1,ext.c2,row_number() OVER (PARTITION "
            "BY \"m1\",\"m2\" ORDER BY \"o1\" DESC NULLS LAST) AS qvss_rank FROM (SELECT e1 AS c1,e2 AS c2 FROM "
            "\"w\".\"ext_j\" WHERE F) AS ext) AS ext WHERE ext.qvss_rank = 1)");

  Fake c;
  // Building the executor already runs CREATE TEMP TABLE on the connection; the steps only fill,
  // use and empty that table. No order column is given, so the ranking has no ORDER BY and which
  // duplicate of a key survives is left to the server. The update condition is trimmed and put in
  // parentheses, so that an OR inside it could not escape the key comparison.
  auto update = executor::NewUpdateExecutor(c, kTarget, kSrc, Expr({{"k1", "k1"}, {"k2", "k2"}, {"v", "v"}}), "", "",
                                            {"k1", "k2"}, {"v"}, {}, "  ext.v > 0 ");
  ASSERT_TRUE(update.ok()) << update.status().message();
  // The table name is generated, so it is read back from the statement. "CREATE TEMP TABLE " is 18
  // characters long, and the quoted name is 42: two quotes, the 8 characters of qvsstmp_ and 32
  // more. A change to the name's length must be followed here.
  std::string temp = c.execs.back().substr(18, 42);  // CREATE TEMP TABLE "qvsstmp_..."
  EXPECT_EQ(c.execs.back(), "CREATE TEMP TABLE " + temp + "(LIKE \"public\".\"t\")");
  EXPECT_EQ(Steps(**update),
            "INSERT INTO " + temp + "(k1,k2,v) (SELECT ext.k1,ext.k2,ext.v FROM (SELECT ext.k1,ext.k2,ext.v,"
            "row_number() OVER (PARTITION BY \"k1\",\"k2\") AS qvss_rank FROM (SELECT k1 AS k1,k2 AS k2,v AS v FROM "
            "\"w\".\"ext_j\") AS ext) AS ext WHERE ext.qvss_rank = 1)\n"
            "UPDATE \"public\".\"t\" AS into_table SET \"v\" = ext.v FROM " + temp + " AS ext WHERE into_table.\"k1\" "
            "= ext.k1 AND into_table.\"k2\" = ext.k2 AND (ext.v > 0)\n"
            "TRUNCATE TABLE " + temp + "\n");
  // Drops the CREATE recorded during construction, so that the indexes below count only what Check
  // sends.
  c.execs.clear();
  // Check sends the statements behind EXPLAIN, which plans them without changing rows. TRUNCATE is
  // a utility statement that EXPLAIN does not accept, so it has to be passed over.
  ASSERT_TRUE((*update)->Check(c).ok());
  ASSERT_EQ(c.execs.size(), 2u);  // the INSERT and the UPDATE, not the TRUNCATE
  EXPECT_EQ(c.execs[1].rfind("EXPLAIN UPDATE", 0), 0u);

  // The emptiness test comes before any statement is run: the refusal leaves no temporary table
  // behind.
  Fake empty;
  empty.empty = true;
  auto refused = executor::NewUpdateExecutor(empty, kTarget, kSrc, nullptr, "", "", {"k"}, {"v"}, {}, "");
  EXPECT_EQ(refused.status().message(), "update operation is invalid for empty table: \"public\".\"t\"");
  EXPECT_TRUE(empty.execs.empty());
}

TEST(Executors, MergeForms) {
  // One merge set-up with the mode it must lead to and the statements that mode produces. An empty
  // update list means that all mapped columns outside the match key are overwritten.
  struct Case {
    std::string name;
    uint64_t major;
    db::StorageType storage;
    bool primary;
    std::vector<std::string> update;
    std::string delete_condition;
    std::shared_ptr<Mapping> mapping;
    std::vector<std::string> match;
    executor::MergeExecutor::Mode mode;
    std::string steps;  // after the copy; T stands for the temporary table
  };
  auto kab = [] { return Expr({{"k", "k"}, {"a", "a"}, {"b", "b"}}); };
  // A given update list leads to kNormal, even on a table with a primary key. Without one, kUpsert
  // is taken when the server is major 7, the table is a heap with a key, and there is a column
  // besides the match columns to set; the last four cases each break one of these conditions and
  // get kFast. kNormal updates before it inserts, so rows just inserted are not updated again.
  // With k=1 in the target and k=1, 2 in T, row 1 is updated and the outer join leaves only row 2
  // to insert.
  const std::vector<Case> cases = {
      {"normal", 7, db::kStorageHeap, true, {"a"}, "", kab(), {"k"}, executor::MergeExecutor::kNormal,
       "UPDATE \"public\".\"t\" AS into_table SET \"a\" = ext.a,\"ts\" = ext.ts FROM T AS ext WHERE into_table.\"k\" "
       "= ext.k\n"
       "INSERT INTO \"public\".\"t\"(k,a,b) (SELECT from_table.k,from_table.a,from_table.b FROM T AS from_table LEFT "
       "OUTER JOIN \"public\".\"t\" AS into_table ON into_table.\"k\" = from_table.\"k\" WHERE into_table.\"k\" IS "
       "NULL)\n"},
      {"normal with delete", 7, db::kStorageHeap, false, {"a"}, "op = 'D'", kab(), {"k"},
       executor::MergeExecutor::kNormal,
       "UPDATE \"public\".\"t\" AS into_table SET \"a\" = ext.a,\"ts\" = ext.ts FROM T AS ext WHERE into_table.\"k\" "
       "= ext.k\n"
       "INSERT INTO \"public\".\"t\"(k,a,b) (SELECT from_table.k,from_table.a,from_table.b FROM T AS from_table LEFT "
       "OUTER JOIN \"public\".\"t\" AS into_table ON into_table.\"k\" = from_table.\"k\" WHERE into_table.\"k\" IS "
       "NULL)\n"
       "DELETE FROM \"public\".\"t\" AS dest USING (SELECT \"k\",qvss_delete_condition FROM T) AS tmp WHERE "
       "dest.\"k\" = tmp.\"k\" AND tmp.qvss_delete_condition\n"},
      {"upsert", 7, db::kStorageHeap, true, {}, "", kab(), {"k"}, executor::MergeExecutor::kUpsert,
       "INSERT INTO \"public\".\"t\"(k,a,b) SELECT k,a,b FROM T ON CONFLICT (\"k\") DO UPDATE SET \"a\" = "
       "EXCLUDED.a,\"b\" = EXCLUDED.b\n"},
      {"upsert with delete", 7, db::kStorageHeap, true, {}, "op = 'D'", kab(), {"k"},
       executor::MergeExecutor::kUpsert,
       "INSERT INTO \"public\".\"t\"(k,a,b) SELECT k,a,b FROM T WHERE NOT qvss_delete_condition ON CONFLICT (\"k\") "
       "DO UPDATE SET \"a\" = EXCLUDED.a,\"b\" = EXCLUDED.b\n"},
      {"upsert of a transformer", 7, db::kStorageHeap, true, {}, "", Udf(7, {"c1", "c2"}, {"k"}), {"k"},
       executor::MergeExecutor::kUpsert,
       "INSERT INTO \"public\".\"t\"(c1,c2,k) SELECT c1,c2,k FROM T ON CONFLICT (\"k\") DO UPDATE SET \"c1\" = "
       "EXCLUDED.c1,\"c2\" = EXCLUDED.c2\n"},
      {"major 6", 6, db::kStorageHeap, true, {}, "op = 'D'", kab(), {"k"}, executor::MergeExecutor::kFast,
       "DELETE FROM \"public\".\"t\" AS dest USING (SELECT \"k\" FROM T) AS tmp WHERE dest.\"k\" = tmp.\"k\"\n"
       "INSERT INTO \"public\".\"t\"(k,a,b) (SELECT k,a,b FROM T WHERE NOT qvss_delete_condition)\n"},
      {"append-optimized", 7, db::kStorageAO, true, {}, "", kab(), {"k"}, executor::MergeExecutor::kFast,
       "DELETE FROM \"public\".\"t\" AS dest USING (SELECT \"k\" FROM T) AS tmp WHERE dest.\"k\" = tmp.\"k\"\n"
       "INSERT INTO \"public\".\"t\"(k,a,b) (SELECT k,a,b FROM T)\n"},
      {"no key", 7, db::kStorageHeap, false, {}, "", kab(), {"k"}, executor::MergeExecutor::kFast,
       "DELETE FROM \"public\".\"t\" AS dest USING (SELECT \"k\" FROM T) AS tmp WHERE dest.\"k\" = tmp.\"k\"\n"
       "INSERT INTO \"public\".\"t\"(k,a,b) (SELECT k,a,b FROM T)\n"},
      {"only match columns", 7, db::kStorageHeap, true, {}, "", Expr({{"k", "k"}}), {"k"},
       executor::MergeExecutor::kFast,
       "DELETE FROM \"public\".\"t\" AS dest USING (SELECT \"k\" FROM T) AS tmp WHERE dest.\"k\" = tmp.\"k\"\n"
       "INSERT INTO \"public\".\"t\"(k) (SELECT k FROM T)\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Only the major number varies. The unique flag keeps its default of false, so a case with
    // primary set to false describes a table with no key at all.
    Fake c({k.major, 0, 0});
    c.storage = k.storage;
    c.primary = k.primary;
    auto m = executor::NewMergeExecutor(c, kTarget, kSrc, k.mapping, "", "", k.match, k.update, {"ts"}, "",
                                        k.delete_condition);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ((*m)->GetMode(), k.mode);
    std::string temp = (*m)->TempTable().String();
    std::string all = Steps(**m);
    // The copy carries the delete condition, NULL counting as false.
    std::string copy = all.substr(0, all.find('\n') + 1);
    // Counting NULL as false is what keeps such rows. In the kFast form the target row is deleted
    // by key first and the new one inserted under WHERE NOT qvss_delete_condition; NOT NULL is
    // NULL, so with a NULL flag the row would be deleted and not put back.
    EXPECT_EQ(copy.find("COALESCE((op = 'D'), false) AS qvss_delete_condition") != std::string::npos,
              !k.delete_condition.empty())
        << copy;
    std::string rest = all.substr(copy.size());
    // Each search starts again from the front. The loop ends because the one-letter replacement
    // cannot contain the longer quoted name.
    for (size_t p = rest.find(temp); p != std::string::npos; p = rest.find(temp)) rest.replace(p, temp.size(), "T");
    // The closing TRUNCATE is common to all modes, so it is added here instead of being repeated
    // in every case.
    EXPECT_EQ(rest, k.steps + "TRUNCATE TABLE T\n");
    if (!k.delete_condition.empty()) {
      // A temporary table shaped like the target has no column for the flag, so it must be added
      // before the copy step, which writes it, can run.
      EXPECT_EQ(c.execs[1], "ALTER TABLE " + temp + " ADD COLUMN qvss_delete_condition boolean");
    }
  }
}

TEST(Recovery, TestFunctionAndBackupTexts) {
  const TableExpression stage = T("", "qvsstmp_x");
  auto m = Expr({{"id", "id::int"}, {"x", "data->>'x'"}});
  // The function evaluates all mapped expressions on one row, given as $1 in the row type of the
  // stage table. It returns NULL when they succeed and a text when they raise an error, so a NULL
  // in the error column marks a row as loadable.
  const std::string v7 = executor::CreateExpressionTestUDF("\"w\".\"fn\"", stage, *m, 7);
  const std::string v5 = executor::CreateExpressionTestUDF("\"w\".\"fn\"", stage, *m, 5);
  // Total length of the three inserted texts. Subtracting it leaves a figure that depends on the
  // fixed part of the function alone, so a changed space or line break in either version's text
  // shows up in the two counts.
  const size_t filled = std::string("\"w\".\"fn\"").size() + stage.String().size() +
                        std::string("id::int,data->>'x'").size();
  EXPECT_EQ(v7.size() - filled + 6, 289u);
  EXPECT_EQ(v5.size() - filled + 6, 234u);
  EXPECT_EQ(v5,
            "\nCREATE OR REPLACE FUNCTION \"w\".\"fn\"(\"qvsstmp_x\") RETURNS text AS $$\nDECLARE\nresult "
            "record;\nBEGIN\nSELECT id::int,data->>'x' FROM (SELECT $1.*) t INTO result;\nRETURN NULL;\nEXCEPTION "
            "WHEN OTHERS THEN\n    RETURN 'expression error';\nEND;\n$$ IMMUTABLE LANGUAGE plpgsql;\n");
  // A tag that occurs in the expressions would end the body early.
  const std::string dollar = executor::CreateExpressionTestUDF("f", stage, *Expr({{"a", "$$x$$ || a"}}), 7);
  // The plain $$ quoting is replaced by $qvss0$ at both ends of the body because the expression
  // itself contains $$. The expression goes in unchanged.
  EXPECT_NE(dollar.find("AS $qvss0$\n"), std::string::npos);
  EXPECT_NE(dollar.find("\n$qvss0$ IMMUTABLE"), std::string::npos);
  EXPECT_NE(dollar.find("SELECT $$x$$ || a FROM"), std::string::npos);

  const TableExpression backup = T("w", "qvssbackup_k"), udf = T("w", "qvss_expr_test_k");
  // The save timestamp is listed between c1 and c2 but is moved behind the data columns. This is
  // needed because the values are matched by position: * delivers the stage columns first,
  // followed by now() and the result of the test function.
  EXPECT_EQ(Steps(*executor::NewBackupExecutor(backup, stage, udf, {"c1", "qvss_save_timestamp", "c2"})),
            "INSERT INTO \"w\".\"qvssbackup_k\"(c1,c2,qvss_save_timestamp,qvss_expression_error) (SELECT "
            "*,now(),\"w\".\"qvss_expr_test_k\"(ROW(\"qvsstmp_x\".*)::\"qvsstmp_x\") FROM \"qvsstmp_x\")\n");
  // Tests the saved rows again with the current function. There is no WHERE, so rows that failed
  // earlier and pass now get NULL and become eligible for recovery. The columns in ROW must follow
  // the stage table's order, since the cast to its row type is positional.
  EXPECT_EQ(executor::UpdateBackupHistory(backup, stage, udf, "qvss_expression_error", {"c1", "c2"})->Construct(),
            "UPDATE \"w\".\"qvssbackup_k\" SET qvss_expression_error = "
            "\"w\".\"qvss_expr_test_k\"(ROW(c1,c2)::\"qvsstmp_x\")");
  // The stage table is emptied first so that it holds only recovered rows. The copy has to precede
  // the DELETE, and both use the same condition, so the rows removed from the backup are those
  // that were selected for the stage.
  EXPECT_EQ(Steps(*executor::NewRecoveryExecutor(stage, backup, db::ToSimpleExprs({"c1", "c2"}),
                                                 db::NewSimpleExpression("qvss_expression_error is null"))),
            "TRUNCATE TABLE \"qvsstmp_x\"\n"
            "INSERT INTO \"qvsstmp_x\" (SELECT c1,c2 FROM \"w\".\"qvssbackup_k\" WHERE qvss_expression_error is "
            "null)\n"
            "DELETE FROM \"w\".\"qvssbackup_k\" WHERE qvss_expression_error is null\n");
}

// Reference digest for the expected names, as 32 lower-case hex digits. Each byte gives its high
// half first, so 0xa5 becomes "a5".
std::string MD5(const std::string& s) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
  return out;
}

TEST(ExternalTables, LocationHashAndName) {
  exttable::ExternalTableConfig cfg;
  cfg.QvfdistAddress = "h:8080";
  cfg.Prefix = "qvfileload";
  // The quoted table name forms the last path element and is percent-encoded byte by byte.
  // Letters, digits and - _ . ~ stay as they are; a quote becomes %22, and the two-byte é in the
  // next check becomes %C3%A9.
  EXPECT_EQ(cfg.GetLocation("\"public\".\"ext_job\""), "qvfdist://h:8080/qvfileload/%22public%22.%22ext_job%22");
  EXPECT_EQ(cfg.GetLocation("\"a b\".\"x'y~z-_.\xc3\xa9\""),
            "qvfdist://h:8080/qvfileload/%22a%20b%22.%22x%27y~z-_.%C3%A9%22");
  // The session token is the URL's user name.
  cfg.Token = "0f0e";
  EXPECT_EQ(cfg.GetLocation("\"public\".\"ext_job\""), "qvfdist://0f0e@h:8080/qvfileload/%22public%22.%22ext_job%22");
  cfg.Token.clear();
  cfg.QvfdistEncrypt = true;
  EXPECT_EQ(cfg.GetLocation("t").rfind("qvfdists://", 0), 0u);
  // A set S3URL takes precedence over the qvfdist address and is used as it stands. Only when it
  // has a config_server part, as in the next check, is the encoded table name appended, which
  // gives each table its own parameter address.
  cfg.S3URL = "s3://e/b/p";
  EXPECT_EQ(cfg.GetLocation("\"s\".\"t\""), "s3://e/b/p");
  cfg.S3URL = "s3://e/b/p config_server=http://h/s3parameters/";
  EXPECT_EQ(cfg.GetLocation("\"s\".\"t\""), "s3://e/b/p config_server=http://h/s3parameters/%22s%22.%22t%22");

  exttable::QvfdistExtTableDesc d;
  d.SetWritable(true).SetSourceSchema("ss").SetSourceTable("st").SetDestSchema("ds");
  d.SetColumns({{"a", "SERIAL", ""}}).SetFormat("CSV").SetOption("header");
  exttable::ExternalTableConfig c2;
  c2.QvfdistAddress = "h:1";
  c2.QvfdistEncrypt = true;
  c2.JobKey = "jk";
  c2.ErrorLimit = "5%";
  c2.Prefix = "p1";
  d.SetConfig(c2);
  const std::string hash = d.CalculateTableNameHash();
  // The hash covers, in this order and without separators: writable, address, source schema,
  // source table, target schema, encrypted, columns, format, options, job key and error limit. The
  // type SERIAL enters as int. Changing the order or a word gives every hashed table a new name,
  // so existing tables would no longer be found under theirs.
  EXPECT_EQ(hash, MD5("writableh:1ssstdsencrypteda intCSVheaderjk5%"));
  // Neither the prefix nor the S3 URL takes part in the hash, so changing both leaves it as it
  // was.
  c2.Prefix = "p2";
  c2.S3URL = "s3://other";
  d.SetConfig(c2);
  EXPECT_EQ(d.CalculateTableNameHash(), hash);

  // Schema choice, then the name: the job's name, cut to 63 bytes at a
  // character boundary, ending in 8 digits of the full name's MD5.
  class Named : public qvss::Job {
   public:
    // Set anew for each case and handed out through GetInfo, so a single job object serves the
    // whole loop.
    std::string name;
    qv::Status Do(const qv::Context&) override { return qv::Status(); }
    qv::Status DryRun(const google::protobuf::Message*, DryRunStream&) override { return qv::Status(); }
    JobInfo GetInfo() const override {
      JobInfo i;
      i.Name = name;
      return i;
    }
    JobExecSummary GetJobExecSummary() const override { return {}; }
    qv::Status Prepare(const qv::Context&, const JobInitOptions*) override { return qv::Status(); }
  } job;
  exttable::QvfdistExtTableDesc n;
  n.SetSourceSchema("src");
  exttable::ExternalTableConfig c3;
  c3.Prefix = "qvkafkaload";
  // The configuration holds a plain pointer, so the job must outlive the descriptor. It is
  // declared before n and is therefore destroyed after it.
  c3.JobInfo = &job;
  n.SetConfig(c3);
  struct Case {
    std::string job, staging, want_schema, want_table;
  };
  const std::string long70(70 - 15, 'j');  // prefix and "ext_" are 15 bytes
  // 55 bytes are kept when byte 55 starts a character, 54 when it would split
  // one.
  const std::string fits = std::string(38, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  // The prefix and 39 letters make 54 bytes, so the first é would occupy bytes 55 and 56. The cut
  // falls back to 54 and the name ends up 62 bytes long. With 38 letters the é ends exactly at
  // byte 55, and 8 digits bring the name to 63.
  const std::string splits = std::string(39, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  // The order of the cases matters because they share one descriptor. The first finds no schema
  // and falls back to the source schema; the second sets "stage"; the later ones pass an empty
  // staging schema and keep what was set before. Run on its own, the third case would yield "src".
  const std::vector<Case> cases = {
      {"short", "", "src", "qvkafkaloadext_short"},
      {"short", "stage", "stage", "qvkafkaloadext_short"},
      {long70, "", "stage", "qvkafkaloadext_" + long70.substr(0, 40) + MD5("qvkafkaloadext_" + long70).substr(0, 8)},
      {fits + "tail-tail", "", "stage",
       "qvkafkaloadext_" + std::string(38, 'a') + "\xc3\xa9" + MD5("qvkafkaloadext_" + fits + "tail-tail").substr(0, 8)},
      {splits + "tail-tail", "", "stage",
       "qvkafkaloadext_" + std::string(39, 'a') + MD5("qvkafkaloadext_" + splits + "tail-tail").substr(0, 8)},
  };
  for (const auto& k : cases) {
    job.name = k.job;
    ASSERT_TRUE(n.DecideDestSchemaAndTable(k.staging, true).ok());
    EXPECT_EQ(n.DestSchema, k.want_schema);
    EXPECT_EQ(n.DestTable, k.want_table);
    EXPECT_LE(n.DestTable.size(), 63u);
  }
  // Without the prefix the text is only 55 bytes long and comes back at the same length.
  EXPECT_EQ(exttable::CutTableName(long70).size(), 55u);
  // With false as the second argument, the name is built from the prefix and the configuration
  // hash instead of the job's name.
  ASSERT_TRUE(n.DecideDestSchemaAndTable("", false).ok());
  EXPECT_EQ(n.DestTable, "qvkafkaloadext_" + n.CalculateTableNameHash());
}

TEST(ExternalTables, CreateStatements) {
  struct Case {
    std::string name;
    db::SemVersion version;
    std::string limit;
    std::vector<shared::Column> columns;
    std::string want;  // the CREATE statement, or the error
  };
  const std::string head = "CREATE READABLE EXTERNAL TABLE \"w\".\"e\"(a int) LOCATION('qvfdist://h:1/p/"
                           "%22w%22.%22e%22') FORMAT 'CSV'(delimiter as E'\\x2c')  ENCODING 'UTF8'";
  // An empty limit and a bare 0 both leave out the error clause, whereas 1, 0% and 100% are
  // refused. PERSISTENTLY appears for 7.2 and 5.26 but not for 6.5. A column of type __IGNORED__
  // replaces the whole column list by LIKE on the source table.
  const std::vector<Case> cases = {
      {"no limit", {7, 2, 0}, "", {{"a", "int", ""}}, head},
      {"zero", {7, 2, 0}, "0", {{"a", "int", ""}}, head},
      {"rows", {7, 2, 0}, "10", {{"a", "int", ""}}, head + " LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 10 ROWS"},
      {"percent, major 6.5", {6, 5, 0}, "5%", {{"a", "int", ""}}, head + " LOG ERRORS SEGMENT REJECT LIMIT 5 PERCENT"},
      {"major 5.26", {5, 26, 0}, "3", {{"a", "int", ""}}, head + " LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 3 ROWS"},
      {"one", {7, 2, 0}, "1", {{"a", "int", ""}}, "error limit is invalid, can not be value 1"},
      {"hundred percent", {7, 2, 0}, "100%", {{"a", "int", ""}}, "error limit is invalid, can not be value 1"},
      {"zero percent", {7, 2, 0}, "0%", {{"a", "int", ""}}, "error limit is invalid, can not be value 1"},
      {"ignored columns", {7, 2, 0}, "", {{"a", "__IGNORED__", ""}},
       "CREATE READABLE EXTERNAL TABLE \"w\".\"e\"(LIKE \"s\".\"t\") LOCATION('qvfdist://h:1/p/%22w%22.%22e%22') "
       "FORMAT 'CSV'(delimiter as E'\\x2c')  ENCODING 'UTF8'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fake c(k.version);
    auto d = std::make_shared<exttable::QvfdistExtTableDesc>();
    exttable::ExternalTableConfig cfg;
    cfg.QvfdistAddress = "h:1";
    cfg.Prefix = "p";
    cfg.ErrorLimit = k.limit;
    cfg.Encoding = "UTF8";
    d->SetSourceSchema("s").SetSourceTable("t").SetDestSchema("w").SetDestTable("e").SetColumns(k.columns);
    d->SetFormat("CSV").SetOption("delimiter as E'\\x2c'").SetConfig(cfg);
    auto t = exttable::CreateExtTable(qv::Context::Background(), d, c, false);
    ASSERT_GE(c.execs.size(), 1u);
    // The DROP is sent before the error limit is checked. A refused limit therefore still removes
    // a table that existed under this name.
    EXPECT_EQ(c.execs[0], "DROP EXTERNAL TABLE IF EXISTS \"w\".\"e\"");
    if (k.want.rfind("CREATE", 0) == 0) {
      ASSERT_TRUE(t.ok()) << t.status().message();
      ASSERT_EQ(c.execs.size(), 2u);
      EXPECT_EQ(c.execs[1], k.want);
      EXPECT_EQ(t->QuotedTableName, "\"w\".\"e\"");
    } else {
      EXPECT_EQ(t.status().message(), k.want);
      EXPECT_EQ(c.execs.size(), 1u);  // nothing created after the DROP
    }
  }

  // Reuse: an existing table that reads from this job's session is taken
  // as it is; a missing one, or one whose LOCATION carries another session
  // token (or carries the token as its path's first element, as an earlier
  // version wrote it), is created without PERSISTENTLY.
  const std::string location = "{location=qvfdist://tok@h:1/p/%22w%22.%22e%22,format=csv}";
  for (const auto& [kind, options] : std::vector<std::pair<std::string, std::string>>{
           {"p", location},
           {"t", location},
           {"f", location},
           {"", ""},
           {"t", "{location=qvfdist://old@h:1/p/%22w%22.%22e%22}"},
           {"t", "{location=qvfdist://h:1/tok/p/%22w%22.%22e%22}"}}) {
    SCOPED_TRACE(kind + options);
    Fake c;
    // Reuse needs both an existing table and the exact location with this session's token; the
    // kind letter does not affect the choice.
    const bool reused = !kind.empty() && options == location;
    if (!kind.empty()) c.ext_info = db::ExtTableInfo{kind, options};
    auto d = std::make_shared<exttable::QvfdistExtTableDesc>();
    exttable::ExternalTableConfig cfg;
    cfg.ErrorLimit = "10";
    cfg.QvfdistAddress = "h:1";
    cfg.Prefix = "p";
    cfg.Token = "tok";
    d->SetDestSchema("w").SetDestTable("e").SetColumns({{"a", "int", ""}}).SetFormat("CSV").SetConfig(cfg);
    auto t = exttable::CreateExtTable(qv::Context::Background(), d, c, true);
    ASSERT_TRUE(t.ok()) << t.status().message();
    // A reused table reports a persistent log only for kind "p". A newly created one reports
    // false, in line with its LOG ERRORS clause.
    EXPECT_EQ(t->PersistentLog, reused && kind == "p");
    if (reused) {
      EXPECT_TRUE(c.execs.empty());
    } else {
      ASSERT_FALSE(c.execs.empty());
      // Compares two booleans, so it checks both directions: a stale table takes a DROP and a
      // CREATE, while a missing one takes the CREATE alone.
      EXPECT_EQ(c.execs.size() == 2, !kind.empty());  // the stale table is dropped first
      EXPECT_NE(c.execs.back().find("LOCATION('qvfdist://tok@h:1/p/%22w%22.%22e%22')"), std::string::npos)
          << c.execs.back();
      EXPECT_NE(c.execs.back().find(" LOG ERRORS SEGMENT REJECT LIMIT 10 ROWS"), std::string::npos) << c.execs.back();
    }
  }
}

TEST(Engine, ErrorLogQueriesAndTargets) {
  // Shared with the engine, so the test can script answers and inspect the recorded calls while
  // the engine uses the connection.
  auto c = std::make_shared<Fake>();
  ext::ExternalTableEngine e(c, std::make_shared<ext::ExternalTableEngineConfig>());
  EXPECT_TRUE(e.GetEngineUniqueID().status().Is(ext::ErrNoExternalTable));
  auto d = std::make_shared<exttable::QvfdistExtTableDesc>();
  exttable::QvfdistExtTable t{d, "\"w\".\"it's\"", false};
  e.SetExternalTable(t);
  EXPECT_EQ(*e.GetEngineUniqueID(), "\"w\".\"it's\"");
  // The table's log is not persistent, so the end time passed here leaves no trace in the query.
  // The single quote in the table name is doubled because the name is placed inside an SQL
  // literal.
  EXPECT_EQ(e.GetErrorLogSQL("", "2024-01-01"),
            "SELECT cmdtime, errmsg, COALESCE(rawdata, encode(rawbytes, 'escape')) AS rawdata FROM "
            "qv_read_error_log('\"w\".\"it''s\"')");
  t.PersistentLog = true;
  e.SetExternalTable(t);
  // For a persistent log both bounds are inclusive, and an empty bound drops its comparison, as
  // the count with only a start time shows below.
  EXPECT_EQ(e.GetErrorLogSQL("2024-01-01 00:00:00+00", "2024-01-02 00:00:00+00"),
            "SELECT cmdtime, errmsg, COALESCE(rawdata, encode(rawbytes, 'escape')) AS rawdata FROM "
            "qv_read_persistent_error_log('\"w\".\"it''s\"') WHERE cmdtime >= '2024-01-01 00:00:00+00' AND cmdtime <= "
            "'2024-01-02 00:00:00+00'");
  c->Answer("SELECT COUNT(*)", db::testing::FakeConnection::One("count", {"4"}));
  EXPECT_EQ(*e.GetRejected("2024-01-01", ""), 4);
  EXPECT_EQ(c->calls.back().query,
            "SELECT COUNT(*) FROM qv_read_persistent_error_log('\"w\".\"it''s\"') WHERE cmdtime >= '2024-01-01'");
  // With the script cleared, the count query has no answer and fails. The engine passes the
  // failure on behind its own prefix rather than reporting zero rejected rows.
  c->script.clear();
  EXPECT_EQ(e.GetRejected("", "").status().message().rfind("Fail to get rejected count: ", 0), 0u);
  EXPECT_TRUE(e.ResetExecs({}).ok());
  EXPECT_EQ(e.GetStageTable(), "");
  EXPECT_TRUE(e.Clean().ok());
}

// The parts of a json column that an expression hands on as json, written
// as {k|k}; text operators end a mention, literals and other names are none.
TEST(JsonPaths, OfExpressions) {
  // Unquoted names match regardless of case, quoted ones exactly. An access ending in ->> or #>>
  // adds no path because its result is text. A key that is not a literal, as in doc->(k), ends the
  // path at the whole document, written {}. In docs->'a' || t.doc->'b' only the second operand
  // names the column, which gives {b}.
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"doc", "{}"},
      {"DOC::jsonb", "{}"},
      {"\"doc\"", "{}"},
      {"\"Doc\"", ""},
      {"doc->'a'", "{a}"},
      {"(doc -> 'a' -> 0)::jsonb", "{a|0}"},
      {"doc->'a'->>'b'", ""},
      {"(doc->>'d')::float8", ""},
      {"doc#>'{a, \"b,c\"}'", "{a|b,c}"},
      {"doc#>>'{a,b}'", ""},
      {"doc->'it''s'", "{it's}"},
      {"json_build_object('doc', doc->'x', 'y', doc->>'y')", "{x}"},
      {"coalesce(doc->'a', doc->'b')", "{a}{b}"},
      {"doc->(k)", "{}"},
      {"doc::text", "{}"},
      {"'doc' || E'doc\\'doc'", ""},
      {"docs->'a' || t.doc->'b'", "{b}"},
      {"doc(1)", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& p : engine::JsonPathsOf(c.expr, "doc")) {
      got += "{";
      // The separator goes only between elements. An empty path thus prints as {} and stays
      // distinct from an empty string, which means that no path was found.
      for (size_t i = 0; i < p.size(); ++i) got += (i ? "|" : "") + p[i];
      got += "}";
    }
    EXPECT_EQ(got, c.want) << c.expr;
  }
  // The repeated empty path is dropped and the options are numbered by what remains, hence 0 and
  // 1. Quoting happens twice: x"y' first gets a backslash before the double quote for the array
  // literal, then its single quote is doubled for the SQL literal.
  EXPECT_EQ(engine::JsonPathOptions({{}, {"a", "x\"y'"}, {}}),
            (std::vector<std::string>{"json_path_0='{}'", "json_path_1='{\"a\",\"x\\\"y''\"}'"}));
}

}  // namespace
}  // namespace qvss::enginetest
