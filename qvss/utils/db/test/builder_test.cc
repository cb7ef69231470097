/*
 * Compares the exact text produced by the quoting helpers, the statement builders and the
 * expression builders with expected strings; no server is involved. The statement cases form one
 * table of deferred builders, and the loop after it builds each query, then checks Construct()
 * against the text and IsDDL() against the flag. T and SelectSrc supply the tables and the source
 * select that many cases share, so a change to either alters many expected strings. Whole strings
 * are compared, so even doubled spaces count.
 */
#include <gtest/gtest.h>

#include "qvss/utils/db/quote.h"
#include "qvss/utils/db/sql_query.h"

namespace qvss::db {
namespace {

TEST(QuoteTest, Identifiers) {
  EXPECT_EQ(QuoteIdentifier(""), "\"\"");
  // An embedded double quote is doubled, so ab"c becomes "ab""c" and cannot end the identifier
  // early.
  EXPECT_EQ(QuoteIdentifier("ab\"c"), "\"ab\"\"c\"");
  // The explicit length of 5 keeps the NUL byte inside the std::string, where a bare literal would
  // stop at it. Quoting cuts the name there, so cd is dropped.
  EXPECT_EQ(QuoteIdentifier(std::string("ab\0cd", 5)), "\"ab\"");
  EXPECT_EQ(GetQuotedSchemaTable("My Schema", "t"), "\"My Schema\".\"t\"");
  // A plain lower-case word comes back bare, while the semicolon in the next case forces quotes.
  EXPECT_EQ(QuoteIdentifierIfNeeded("qvss"), "qvss");
  EXPECT_EQ(QuoteIdentifierIfNeeded("a;drop"), "\"a;drop\"");
}

TEST(QuoteTest, Literals) {
  EXPECT_EQ(QuoteLiteral("plain"), "'plain'");
  EXPECT_EQ(QuoteLiteral("it's"), "'it''s'");
  // A backslash switches the result to the E'' form and is doubled, and the single quote is still
  // doubled as well. The input a\b'c therefore gives E'a\\b''c'.
  EXPECT_EQ(QuoteLiteral("a\\b'c"), "E'a\\\\b''c'");
  EXPECT_EQ(QuoteLiteral(std::string("x\0y", 3)), "'x'");
}

// Returns the expression by value, so that a case can pass it on or call WithAlias on it directly.
// An empty schema gives an unqualified name: T("", "t") prints as "t" with its quotes.
TableExpression T(const std::string& s, const std::string& n) { return *NewTableExpression(s, n); }

// The strings become simple expressions, which go into the SQL unquoted; only the table name is
// quoted. The two conditions are joined with AND.
std::shared_ptr<SelectQuery> SelectSrc() {
  return NewSelectQueryFromTable(ToSimpleExprs({"a", "b"}), T("s", "src"), ToSimpleExprs({"a > 1", "b < 2"}));
}

// One expected statement. The query is built only when the loop calls build, and name is printed
// when a check on it fails.
struct Golden {
  const char* name;
  std::function<QueryPtr()> build;
  std::string text;
  bool ddl;
};

TEST(BuilderTest, GoldenStatementTexts) {
  // The LIKE form. Writable is not set, so READABLE is expected, and without an encoding two
  // spaces stand before LOG ERRORS. An error count ends the text with ROWS, where a percentage
  // ends it with PERCENT.
  auto ext_like = [] {
    auto q = NewCreateExternalTableQuery();
    q->SetTable(T("public", "ext"));
    q->SetLike(T("public", "t"));
    q->SetLocation("L");
    q->SetFormat("custom");
    q->SetOption("formatter='x'");
    q->SetErrCount(10);
    return q;
  };
  auto ext_cols = [] {
    auto q = NewCreateExternalTableQuery();
    q->SetWritable(true);
    q->SetTable(T("", "ext"));
    // Types are rewritten on the way out: INT is lower-cased and bigserial becomes bigint.
    q->SetColumns({{"a", "INT", ""}, {"b", "bigserial", ""}});
    q->SetLocation("qvfdist://h:1/x");
    q->SetFormat("csv");
    q->SetEncoding("UTF8");
    q->SetErrPercent(5);
    q->SetPersistentLog(true);
    return q;
  };
  auto ext_escaped = [] {
    auto q = NewCreateExternalTableQuery();
    q->SetTable(T("public", "ext"));
    q->SetColumns({{"a", "text", ""}});
    // The quote in this location would close the SQL literal early. The expected text doubles it,
    // so DROP TABLE stays part of the string, and the encoding UTF8' likewise becomes 'UTF8'''.
    q->SetLocation("qvfdist://h/x');DROP TABLE t;--");
    q->SetFormat("csv");
    q->SetEncoding("UTF8'");
    return q;
  };
  auto un = [] {
    // Append takes finished SQL text and AppendQuery takes a query object; each ends up in its own
    // parentheses, joined by UNION ALL. A union with no members gives empty text.
    auto u = NewUnionQuery();
    u->Append("SELECT 1").AppendQuery(*NewSelectQueryFromTable({}, T("", "t"), {}));
    return u;
  };
  // The null entry in the middle must be skipped without leaving a stray comma, so two ADD COLUMN
  // clauses are expected from three entries.
  auto cols = std::vector<std::shared_ptr<const ColumnExpression>>{
      NewColumnExpression(SimpleExpression("c1"), SimpleExpression("int")), nullptr,
      NewColumnExpression(SimpleExpression("c2"), SimpleExpression("text"))};

  // The first lambda captures cols by reference, so cols has to outlive the loop below. Some cases
  // pin edge behaviour: a create with neither a LIKE table nor a select gives empty text but still
  // counts as DDL, and "create as" adds limit 0, which takes the columns of the select but none of
  // its rows. The update condition is trimmed and put in parentheses, so "  x > 1 " becomes (x >
  // 1), while one made only of blanks adds nothing.
  std::vector<Golden> cases = {
      {"add column", [&] { return NewAddColumnQuery(T("s", "t"), cols); },
       "ALTER TABLE \"s\".\"t\" ADD COLUMN c1 int, ADD COLUMN c2 text", true},
      {"create like", [] { return NewCreateTableLikeQuery(T("s", "n"), T("s", "t"), false); },
       "CREATE  TABLE \"s\".\"n\"(LIKE \"s\".\"t\")", true},
      {"create temp like", [] { return NewCreateTableLikeQuery(T("", "n"), T("s", "t"), true); },
       "CREATE TEMP TABLE \"n\"(LIKE \"s\".\"t\")", true},
      {"create as", [] { return NewCreateTableAsQuery(T("", "n"), SelectSrc(), true); },
       "CREATE TEMP TABLE \"n\" as (SELECT a,b FROM \"s\".\"src\" WHERE a > 1 AND b < 2 limit 0)", true},
      {"create neither",
       [] { return std::make_shared<CreateTableQuery>(T("", "n"), std::nullopt, nullptr, false); }, "", true},
      {"external like", ext_like,
       "CREATE READABLE EXTERNAL TABLE \"public\".\"ext\"(LIKE \"public\".\"t\") LOCATION('L') FORMAT "
       "'custom'(formatter='x')  LOG ERRORS SEGMENT REJECT LIMIT 10 ROWS",
       true},
      {"external columns", ext_cols,
       "CREATE WRITABLE EXTERNAL TABLE \"ext\"(a int, b bigint) LOCATION('qvfdist://h:1/x') FORMAT 'csv' ENCODING "
       "'UTF8' LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 5 PERCENT",
       true},
      {"external literals escaped", ext_escaped,
       "CREATE READABLE EXTERNAL TABLE \"public\".\"ext\"(a text) LOCATION('qvfdist://h/x'');DROP TABLE t;--') "
       "FORMAT 'csv' ENCODING 'UTF8'''",
       true},
      {"delete", [] { return NewDeleteQuery(T("s", "t"), ToSimpleExprs({"a = 1", "b = 2"})); },
       "DELETE FROM \"s\".\"t\" WHERE a = 1 AND b = 2", false},
      {"delete no conditions", [] { return NewDeleteQuery(T("s", "t"), {}); }, "DELETE FROM \"s\".\"t\" WHERE ", false},
      {"delete using",
       [] {
         // The target is aliased x and the select becomes the subquery y, so the condition can
         // name both sides.
         return NewDeleteUsingQuery(std::make_shared<AliasExpression>(NewTableExpression("s", "t"), "x"),
                                    SelectSrc()->WithAlias("y"), ToSimpleExprs({"x.a = y.a"}));
       },
       "DELETE FROM \"s\".\"t\" AS x USING (SELECT a,b FROM \"s\".\"src\" WHERE a > 1 AND b < 2) AS y WHERE x.a = y.a",
       false},
      {"drop", [] { return NewDropTableQuery(T("s", "t"), false); }, "DROP  TABLE IF EXISTS \"s\".\"t\"", true},
      {"drop external", [] { return NewDropTableQuery(T("s", "t"), true); },
       "DROP EXTERNAL TABLE IF EXISTS \"s\".\"t\"", true},
      {"insert columns", [] { return NewInsertQuery(T("s", "t"), ToNames({"a", "b"}), SelectSrc()); },
       "INSERT INTO \"s\".\"t\"(\"a\",\"b\") (SELECT a,b FROM \"s\".\"src\" WHERE a > 1 AND b < 2)", false},
      {"insert no columns",
       [] { return NewInsertQuery(T("s", "t"), {}, NewSelectQueryFromTable({}, T("", "x"), {})); },
       "INSERT INTO \"s\".\"t\" (SELECT * FROM \"x\")", false},
      {"savepoint", [] { return NewSavepointQuery("sp1"); }, "SAVEPOINT sp1", false},
      {"rollback to", [] { return NewSavepointQuery("sp1")->Rollback(); }, "ROLLBACK TO SAVEPOINT sp1", false},
      {"select empty projection",
       [] {
         // With no fields the projection is *; EmptyProjection replaces that default.
         auto q = NewSelectQueryFromTable({}, T("", "t"), {});
         q->EmptyProjection = "count(*)";
         return q;
       },
       "SELECT count(*) FROM \"t\"", false},
      {"select join",
       [] {
         // The conditions inside the join expression go to ON, and the last argument goes to
         // WHERE.
         return NewSelectJoinQueryFromTable(
             ToSimpleExprs({"a.x"}), T("s", "a").WithAlias("a"),
             NewJoinSubExpression("LEFT", T("s", "b").WithAlias("b"), ToSimpleExprs({"a.id = b.id", "b.k = 1"})),
             ToSimpleExprs({"a.x > 0"}));
       },
       "SELECT a.x FROM \"s\".\"a\" AS a LEFT JOIN \"s\".\"b\" AS b ON a.id = b.id AND b.k = 1 WHERE a.x > 0", false},
      {"select subquery",
       [] { return NewSelectQueryFromSubQuery({}, SelectSrc()->WithAlias("q"), {}); },
       "SELECT * FROM (SELECT a,b FROM \"s\".\"src\" WHERE a > 1 AND b < 2) AS q", false},
      {"truncate", [] { return NewTruncateQuery(T("s", "t")); }, "TRUNCATE TABLE \"s\".\"t\"", true},
      {"union none", [] { return NewUnionQuery(); }, "", true},
      {"union", un, "(SELECT 1) UNION ALL (SELECT * FROM \"t\")", true},
      {"update",
       [] { return NewUpdateQuery(T("s", "t"), NewTableExpression("", "tmp"), {"amount", "b"}, {"id"}, "  x > 1 "); },
       "UPDATE \"s\".\"t\" AS into_table SET \"amount\" = ext.amount,\"b\" = ext.b FROM \"tmp\" AS ext WHERE "
       "into_table.\"id\" = ext.id AND (x > 1)",
       false},
      {"update no condition",
       [] { return NewUpdateQuery(T("s", "t"), NewTableExpression("", "tmp"), {"a"}, {"k1", "k2"}, "   "); },
       "UPDATE \"s\".\"t\" AS into_table SET \"a\" = ext.a FROM \"tmp\" AS ext WHERE into_table.\"k1\" = ext.k1 AND "
       "into_table.\"k2\" = ext.k2",
       false},
      {"simple update",
       [] { return NewSimpleUpdateQuery(T("s", "t"), ToNames({"a", "b"}), ToSimpleExprs({"1", "b + 1"})); },
       "UPDATE \"s\".\"t\" SET \"a\" = 1, \"b\" = b + 1", false},
      {"upsert",
       [] { return NewUpsertQuery(T("s", "t"), ToNames({"id", "v"}), SelectSrc(), {"v", "w"}, {"id", "k"}); },
       "INSERT INTO \"s\".\"t\"(\"id\",\"v\") SELECT a,b FROM \"s\".\"src\" WHERE a > 1 AND b < 2 ON CONFLICT "
       "(\"id\", \"k\") DO UPDATE SET \"v\" = EXCLUDED.v,\"w\" = EXCLUDED.w",
       false},
      {"upsert bare",
       [] { return NewUpsertQuery(T("s", "t"), {}, NewSelectQueryFromTable({}, T("", "x"), {}), {}, {}); },
       "INSERT INTO \"s\".\"t\" SELECT * FROM \"x\"", false},
  };
  for (const auto& c : cases) {
    QueryPtr q = c.build();
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(q->Construct(), c.text) << c.name;
    EXPECT_EQ(q->IsDDL(), c.ddl) << c.name;
  }
}

TEST(BuilderTest, Expressions) {
  // An empty name expression prints as nothing, unlike QuoteIdentifier(""), which gives a pair of
  // quotes.
  EXPECT_EQ(NewNameExpression("")->String(), "");
  EXPECT_EQ(T("", "t").String(), "\"t\"");
  EXPECT_EQ(T("s", "t").WithAlias("x").String(), "\"s\".\"t\" AS x");
  auto t = T("My", "Tab");
  // The raw getters return the names as they were given, while GetSchemaAndName returns them
  // quoted.
  EXPECT_EQ(t.GetRawSchema(), "My");
  EXPECT_EQ(t.GetRawName(), "Tab");
  EXPECT_EQ(t.GetSchemaAndName(), std::make_pair(std::string("\"My\""), std::string("\"Tab\"")));
  // A schema built from an alias expression has no raw form, so GetRawSchema gives an empty
  // string; a simple expression gives its own text.
  TableExpression computed(NewAliasExpression(NewSimpleExpression("x"), "y"), NewSimpleExpression("raw"));
  EXPECT_EQ(computed.GetRawSchema(), "");
  EXPECT_EQ(computed.GetRawName(), "raw");
  EXPECT_EQ(JoinExpressions({}, ","), "");
  EXPECT_EQ(NewEqualExpression(NewSimpleExpression("a"), NewPrefixNameExpression(NewNameExpression("b"), "p"))->String(),
            "a = p.\"b\"");

  EXPECT_EQ(NewInvokeUserDefinedFunctionExpression("src", "s", "f", std::nullopt)->String(), "\"s\".\"f\"(src,'{}'::json)");
  // std::map orders its keys, so a comes before b whatever the order here. The quote in the value
  // is doubled because the JSON sits inside an SQL literal.
  EXPECT_EQ(NewInvokeUserDefinedFunctionExpression("src", "", "f", std::map<std::string, std::string>{
                                                                        {"b", "it's"}, {"a", "1"}})
                ->String(),
            "\"f\"(src,'{\"a\":\"1\",\"b\":\"it''s\"}'::json)");
}

TEST(BuilderTest, TempTableNames) {
  auto a = NewTempTableExpression();
  auto b = NewTempTableExpression();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->String(), b->String());
  std::string raw = a->GetRawName();
  // The name is the 8-character prefix plus 32 hex digits, 40 in all. Checking the size first
  // makes the search from position 8 prove that exactly 32 digits follow.
  ASSERT_EQ(raw.size(), 8u + 32u);
  EXPECT_EQ(raw.substr(0, 8), "qvsstmp_");
  EXPECT_EQ(raw.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(a->String(), "\"" + raw + "\"");
}

}  // namespace
}  // namespace qvss::db
