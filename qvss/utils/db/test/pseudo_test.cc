/*
 * Checks the dry-run connection, which records statements instead of executing them and keeps a
 * model of the tables those statements would create, change or drop. RealDatabase scripts a fake
 * server and Recorder attaches it to a PseudoConnection, so lookups combine the server's answers
 * with the model. One group of tests follows the model through create, drop, rename and add
 * column. The others compare the recorded texts and the printed report exactly, so a change in
 * wording, spacing or order shows up here.
 */
#include <gtest/gtest.h>

#include "fake_connection.h"
#include "qvss/utils/db/pseudo_connection.h"

namespace qvss::db {
namespace {

using testing::FakeConnection;

// A real connection knowing public.orders (id, amount) and public.old.
std::shared_ptr<FakeConnection> RealDatabase() {
  auto c = std::make_shared<FakeConnection>();
  c->Answer("SELECT CURRENT_SCHEMA;", FakeConnection::One("current_schema", {"public"}));
  ResultSet cols;
  cols.columns = {"columnname", "notnull", "typemod", "type", "typeoid"};
  cols.rows = {{"id", "t", "-1", "int4", "23"}, {"amount", "f", "-1", "numeric", "1700"}};
  // The fragment holds no table name, so DescribeTable gets id and amount for whatever table is
  // asked about. The expected column lists below depend on this.
  c->Answer("\n\tSELECT a.attname as ColumnName", cols);
  ResultSet tables;
  tables.columns = {"name", "type"};
  tables.rows = {{"orders", "table"}, {"old", "table"}};
  c->Answer("SELECT c.relname as Name", tables);
  // The existence lookup answers "f" for every table, so a true from CheckTableExist has to come
  // from the recorded model.
  c->Answer("SELECT EXISTS (\n\t\tSELECT c.oid", FakeConnection::One("exists", {"f"}));
  return c;
}

// Uses EXPECT and not ASSERT because an ASSERT returns without a value, which does not compile in
// a function that returns a pointer.
std::shared_ptr<PseudoConnection> Recorder(std::shared_ptr<FakeConnection> real) {
  auto p = std::make_shared<PseudoConnection>("1.11.2");
  EXPECT_TRUE(p->SetConnection(real).ok());
  return p;
}

// The current schema becomes the default for names given without one, so exactly one value is
// needed. The two rows a and b are refused, and the message lists them as [a b].
TEST(PseudoConnectionTest, SetConnectionNeedsOneSchema) {
  auto c = std::make_shared<FakeConnection>();
  c->Answer("SELECT CURRENT_SCHEMA;", FakeConnection::One("current_schema", {"a", "b"}));
  PseudoConnection p("1.11.2");
  EXPECT_EQ(p.SetConnection(c).message(), "'SELECT CURRENT_SCHEMA;' returns unexpected results: [a b]");
}

// The steps build on each other within one recorder, so the order matters: the listing after the
// drop expects staging from the first step, and old must still be there to be renamed afterwards.
TEST(PseudoConnectionTest, ModelOverridesTheDatabase) {
  auto real = RealDatabase();
  auto p = Recorder(real);

  // CREATE TABLE ... LIKE: exists, with the like table's columns.
  ASSERT_TRUE(p->ExecSQLQuery(*NewCreateTableLikeQuery(*NewTableExpression("", "Staging"),
                                                       *NewTableExpression("public", "orders"), false))
                  .ok());
  EXPECT_TRUE(*p->CheckTableExist("public", "staging"));
  // The table was created as "Staging" with no schema and is found as PUBLIC.STAGING: the empty
  // schema became the current one, public, and names are compared in lower case.
  auto cols = p->DescribeTable("PUBLIC", "STAGING");
  ASSERT_TRUE(cols.ok());
  std::vector<std::string> names;
  for (const auto& c : *cols) names.push_back(c.Name());
  // The real answer for any table lists id and amount; the model's columns
  // replace those of the same name (lower-case, without type) after the rest.
  EXPECT_EQ(names, (std::vector<std::string>{"amount", "id"}));
  // The first entry is amount, whose real type is numeric. The empty type shows that the entry
  // came from the model, which copied the name alone.
  EXPECT_EQ((*cols)[0].Type, "");

  // DROP: gone, though the database has it.
  ASSERT_TRUE(p->ExecSQLQuery(*NewDropTableQuery(*NewTableExpression("public", "Orders"), false)).ok());
  EXPECT_FALSE(*p->CheckTableExist("public", "orders"));
  auto tables = p->ListTable("public");
  ASSERT_TRUE(tables.ok());
  std::vector<std::string> listed;
  for (const auto& t : *tables) listed.push_back(t.Name + ":" + t.Type);
  // Real tables that were not dropped come first with their type, then those known from the model,
  // whose type is empty. orders is missing because the drop of "Orders" matched it in lower case.
  EXPECT_EQ(listed, (std::vector<std::string>{"old:table", "staging:"}));

  // Rename: old missing, new present without columns.
  ASSERT_TRUE(p->RenameTable("public", "old", "New").ok());
  EXPECT_FALSE(*p->CheckTableExist("public", "old"));
  EXPECT_TRUE(*p->CheckTableExist("public", "new"));

  // External table from columns, then an added column.
  auto ext = NewCreateExternalTableQuery();
  ext->SetTable(*NewTableExpression("public", "ext"));
  ext->SetColumns({{"A", "int", ""}});
  ext->SetLocation("L");
  ext->SetFormat("csv");
  ASSERT_TRUE(p->ExecSQLQuery(*ext).ok());
  ASSERT_TRUE(p->ExecSQLQuery(*NewAddColumnQuery(*NewTableExpression("public", "ext"),
                                                 {NewColumnExpression(SimpleExpression("B"), SimpleExpression("text"))}))
                  .ok());
  auto ext_cols = p->DescribeTable("", "ext");
  ASSERT_TRUE(ext_cols.ok());
  names.clear();
  for (const auto& c : *ext_cols) names.push_back(c.Name());
  // Nothing in the model shares a name with id or amount, so both stay in front. The model's own
  // columns follow in the order they were added, with A and B in lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "amount", "a", "b"}));

  // Nothing reached the database.
  EXPECT_TRUE(real->execs.empty());
}

TEST(PseudoConnectionTest, RecordsAndErrors) {
  auto p = Recorder(RealDatabase());
  EXPECT_EQ(p->CreateExtension("").message(), "Extension name is required");
  EXPECT_EQ(p->CreateTable("t", {}).status().message(), "Invalid column description");
  // The record keeps $1 as written; the argument 1 does not appear in it. The result claims one
  // affected row and insert id 1 although nothing ran.
  auto r = p->Exec("DELETE FROM t WHERE a = $1", {1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  EXPECT_EQ(*p->GetQvfmtVersion(), "1.11.2");
  ASSERT_TRUE(p->ExplainSQLQuery(*NewTruncateQuery(*NewTableExpression("s", "t"))).ok());
  p->Append("EXPLAIN SELECT 1");
  // Two records remain from six calls. The two refused calls leave nothing behind, and the EXPLAIN
  // statements are dropped whether they come through ExplainSQLQuery or Append. Asking for the
  // formatter version does leave its query.
  EXPECT_EQ(p->GetAllRecords(),
            (std::vector<std::string>{"DELETE FROM t WHERE a = $1", "SELECT qvfmt_version FROM qvfmt_version()"}));
}

TEST(PseudoConnectionTest, GoldenReport) {
  auto p = Recorder(RealDatabase());
  // The arguments fill the %s, and the report sorts entries by how the finished text begins, so
  // these prefixes decide the section in which a line is printed.
  p->Append("Tracking table name: %s", {"qvkafka_t_abc"});
  ASSERT_TRUE(p->CreateExtensions().ok());
  ASSERT_TRUE(p->GetQvfmtVersion().ok());
  ASSERT_TRUE(p->GetVannetVersion().ok());
  p->Append("prepare sql: %s", {"CREATE TABLE IF NOT EXISTS p(a int)"});
  ASSERT_TRUE(p->Begin().ok());
  ASSERT_TRUE(p->ExecSQLQuery(*NewInsertQuery(*NewTableExpression("public", "orders"), {},
                                              NewSelectQueryFromTable({}, *NewTableExpression("", "ext"), {})))
                  .ok());
  // The percent signs must come out unchanged: a statement given to Exec without arguments is not
  // to be treated as a format string.
  ASSERT_TRUE(p->Exec("UPDATE t SET a = a % 2 WHERE b LIKE 'x%'").ok());
  p->Append("EXPLAIN INSERT INTO t SELECT 1");
  ASSERT_TRUE(p->Commit().ok());
  p->Append("teardown sql: %s", {"DROP TABLE p"});
  p->Append("error sql query: SELECT * FROM qv_read_error_log('ext')");
  p->Append("get failing batch query: SELECT 1");
  // Only the statements of the job are numbered, and BEGIN and COMMIT count as steps of their own.
  // The EXPLAIN line between the update and the commit takes no number, so COMMIT is 4. The
  // tracking line stands above the first heading and gets no semicolon.
  EXPECT_EQ(p->ToString(),
            "Tracking table name: qvkafka_t_abc\n"
            "\nExtension version checking:\n"
            "    CREATE EXTENSION IF NOT EXISTS qvss;\n"
            "    CREATE EXTENSION IF NOT EXISTS vannet;\n"
            "    SELECT qvfmt_version FROM qvfmt_version();\n"
            "    SELECT vannet_version FROM vannet_version();\n"
            "\nPrepare task statement:\n"
            "    prepare sql: CREATE TABLE IF NOT EXISTS p(a int)\n"
            "\nSQL of job:\n"
            "1.\n    BEGIN;\n"
            "2.\n    INSERT INTO \"public\".\"orders\" (SELECT * FROM \"ext\");\n"
            "3.\n    UPDATE t SET a = a % 2 WHERE b LIKE 'x%';\n"
            "4.\n    COMMIT;\n"
            "\nTeardown task statment:\n"
            "    teardown sql: DROP TABLE p\n"
            "\n\nCheck format error:\n"
            "    error sql query: SELECT * FROM qv_read_error_log('ext');\n"
            "\n\nCheck failed batch with expression error:\n"
            "    get failing batch query: SELECT 1;\n");
}

// The tracking line and the prepare and teardown headings appear only when they have entries; the
// other four headings are printed regardless. No connection has been set here, so the report must
// not need one.
TEST(PseudoConnectionTest, EmptyReportKeepsFourHeadings) {
  PseudoConnection p("1.11.2");
  EXPECT_EQ(p.ToString(),
            "\nExtension version checking:\n\nSQL of job:\n\n\nCheck format error:\n\n\nCheck failed batch with "
            "expression error:\n");
}

}  // namespace
}  // namespace qvss::db
