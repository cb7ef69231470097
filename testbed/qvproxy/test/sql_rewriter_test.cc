// The dialect rewrite, statement text in and statement text out.
#include <gtest/gtest.h>

#include "sql_lexer.h"
#include "sql_rewriter.h"

namespace qvproxy {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

class RewriteTest : public ::testing::TestWithParam<Case> {};

TEST_P(RewriteTest, Rewrites) { EXPECT_EQ(RewriteSql(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Dialect, RewriteTest,
    ::testing::Values(
        Case{"DistributedBy", "CREATE TABLE t(a int, b text) DISTRIBUTED BY (a)", "CREATE TABLE t(a int, b text) "},
        Case{"DistributedByTwoColumns", "create table t(a int, b int) distributed by (a, b);",
             "create table t(a int, b int) ;"},
        Case{"DistributedRandomly", "CREATE TABLE t(a int) DISTRIBUTED RANDOMLY", "CREATE TABLE t(a int) "},
        Case{"DistributedReplicated", "CREATE TABLE t AS SELECT 1 AS a DISTRIBUTED REPLICATED",
             "CREATE TABLE t AS SELECT 1 AS a "},
        Case{"DistributedInStringKept", "SELECT 'CREATE TABLE t(a int) DISTRIBUTED BY (a)'",
             "SELECT 'CREATE TABLE t(a int) DISTRIBUTED BY (a)'"},
        Case{"DistributedInCommentKept", "CREATE TABLE t(a int) -- DISTRIBUTED BY (a)\n",
             "CREATE TABLE t(a int) -- DISTRIBUTED BY (a)\n"},
        Case{"DistributedInBlockCommentKept", "CREATE TABLE t(a int) /* DISTRIBUTED /* nested */ RANDOMLY */",
             "CREATE TABLE t(a int) /* DISTRIBUTED /* nested */ RANDOMLY */"},
        Case{"DistributedColumnNameKept", "CREATE TABLE t(distributed int, \"distributed\" int)",
             "CREATE TABLE t(distributed int, \"distributed\" int)"},
        Case{"DistributedOutsideCreateKept", "SELECT distributed FROM x", "SELECT distributed FROM x"},
        Case{"DollarQuotedBodyKept",
             "CREATE FUNCTION f() RETURNS text AS $b$ SELECT 'DISTRIBUTED RANDOMLY' $b$ LANGUAGE sql",
             "CREATE FUNCTION f() RETURNS text AS $b$ SELECT 'DISTRIBUTED RANDOMLY' $b$ LANGUAGE sql"},
        Case{"Version", "SELECT version()", "SELECT qvhost.version()"},
        Case{"VersionQualified", "select pg_catalog.version();", "select qvhost.version();"},
        Case{"VersionUpperCase", "SELECT VERSION();", "SELECT qvhost.version();"},
        Case{"VersionColumnKept", "SELECT version FROM t", "SELECT version FROM t"},
        Case{"VersionOtherSchemaKept", "SELECT myschema.version()", "SELECT myschema.version()"},
        Case{"VersionQuotedKept", "SELECT \"version\"()", "SELECT \"version\"()"},
        Case{"DistRandom", "SELECT qv_segment_id FROM qv_dist_random('pg_class') c WHERE c.oid = 1",
             "SELECT qv_segment_id FROM qvhost.dist_random_pg_class() c WHERE c.oid = 1"},
        Case{"DistRandomQualifiedName", "select * from qv_dist_random('pg_catalog.pg_class')",
             "select * from qvhost.dist_random_pg_class()"},
        Case{"DistRandomIdentityLeftToTheServer", "select * from qv_dist_random('pg_catalog.qv_id')",
             "select * from qv_dist_random('pg_catalog.qv_id')"},
        Case{"DropExternal", "DROP EXTERNAL TABLE IF EXISTS \"s\".\"e\"", "DROP FOREIGN TABLE IF EXISTS \"s\".\"e\""},
        Case{"DropExternalWeb", "drop external web table e cascade", "drop FOREIGN table e cascade"},
        Case{"AppendOptimizedColumn", "CREATE TABLE t(a int) WITH (appendonly=true, orientation=column)",
             "CREATE TABLE t(a int) USING ao_column"},
        Case{"AppendOptimizedRowKeepsOthers",
             "CREATE TABLE t(a int) WITH (appendoptimized=true, compresstype=zlib, fillfactor=70) DISTRIBUTED BY (a)",
             "CREATE TABLE t(a int) USING ao_row WITH (fillfactor=70) "},
        Case{"Multiple", "SELECT version(); CREATE TABLE t(a int) DISTRIBUTED RANDOMLY; SELECT 'version()'",
             "SELECT qvhost.version(); CREATE TABLE t(a int) ; SELECT 'version()'"},
        Case{"ExternalTable",
             "CREATE READABLE EXTERNAL TABLE \"public\".\"ext\"(a int, b text) "
             "LOCATION('qvfdist://h:8080/qvkafkaload/%22public%22.%22ext%22') FORMAT 'CSV'(DELIMITER ',' HEADER) "
             "ENCODING 'UTF8' LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 10 ROWS",
             "CREATE FOREIGN TABLE \"public\".\"ext\" (a int, b text) SERVER qv_ext OPTIONS ("
             "location 'qvfdist://h:8080/qvkafkaload/%22public%22.%22ext%22', format 'CSV', "
             "format_options 'DELIMITER '','' HEADER', encoding 'UTF8', log_errors 'p', reject_limit '10', "
             "reject_type 'rows', writable 'false')"},
        Case{"WritableExternalLikeTwoLocations",
             "CREATE WRITABLE EXTERNAL TABLE w (LIKE src) LOCATION ('qvfdist://a/x', 'qvfdist://b/x') "
             "FORMAT 'TEXT' DISTRIBUTED RANDOMLY",
             "CREATE FOREIGN TABLE w (LIKE src) SERVER qv_ext OPTIONS (location 'qvfdist://a/x qvfdist://b/x', "
             "format 'TEXT', log_errors 'f', writable 'true')"},
        Case{"ExternalTablePercentAndQuotes",
             "create external table e(a int) location('s3://b/o config_server=http://h/s3parameters/') "
             "format 'custom' (formatter='json_in') log errors segment reject limit 5 percent",
             "CREATE FOREIGN TABLE e (a int) SERVER qv_ext OPTIONS (location "
             "'s3://b/o config_server=http://h/s3parameters/', format 'custom', "
             "format_options 'formatter=''json_in''', log_errors 't', reject_limit '5', reject_type 'percent', "
             "writable 'false')"},
        Case{"ExternalTableBackslash", "CREATE EXTERNAL TABLE e(a int) LOCATION('x') FORMAT 'TEXT' (ESCAPE E'\\\\')",
             "CREATE FOREIGN TABLE e (a int) SERVER qv_ext OPTIONS (location 'x', format 'TEXT', "
             "format_options E'ESCAPE E''\\\\\\\\''', log_errors 'f', writable 'false')"},
        Case{"WebTableExecute",
             "CREATE EXTERNAL WEB TABLE w(a text) EXECUTE 'echo hi' ON COORDINATOR FORMAT 'TEXT'",
             "CREATE FOREIGN TABLE w (a text) SERVER qv_ext OPTIONS (command 'echo hi', execute_on 'coordinator', "
             "format 'TEXT', log_errors 'f', writable 'false', web 'true')"},
        Case{"ExternalTableUnknownClauseKept", "CREATE EXTERNAL TABLE e(a int) LOCATION('x') FORMAT 'TEXT' BOGUS",
             "CREATE EXTERNAL TABLE e(a int) LOCATION('x') FORMAT 'TEXT' BOGUS"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Redact, PasswordLiteralsOnly) {
  EXPECT_EQ(RedactPasswords("CREATE ROLE u LOGIN PASSWORD 'it''s secret'"),
            "CREATE ROLE u LOGIN PASSWORD '********'");
  EXPECT_EQ(RedactPasswords("alter user u encrypted password E'a\\'b' valid until 'infinity'"),
            "alter user u encrypted password '********' valid until 'infinity'");
  EXPECT_EQ(RedactPasswords("CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'x', password 'p')"),
            "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'x', password '********')");
  EXPECT_EQ(RedactPasswords("SELECT 'password', \"password\" 'x'"), "SELECT 'password', \"password\" 'x'");
  EXPECT_EQ(RedactPasswords("ALTER ROLE u PASSWORD NULL"), "ALTER ROLE u PASSWORD NULL");
}

TEST(Lexer, StringsIdentifiersAndComments) {
  std::string sql = "select E'it\\'s', 'a''b', $$x;y$$, \"q\"\"i\", $1 -- c;\n/* a /* b */ c */;";
  auto toks = Tokenize(sql);
  std::vector<std::string> significant;
  for (const auto& t : toks) {
    if (t.kind != TokenKind::kSpace && t.kind != TokenKind::kComment) significant.emplace_back(t.Text(sql));
  }
  EXPECT_EQ(significant, (std::vector<std::string>{"select", "E'it\\'s'", ",", "'a''b'", ",", "$$x;y$$", ",",
                                                    "\"q\"\"i\"", ",", "$1", ";"}));
  EXPECT_EQ(StringValue(sql, toks[2]), "it's");
}

TEST(Lexer, QuoteLiteral) {
  EXPECT_EQ(QuoteLiteral("it's"), "'it''s'");
  EXPECT_EQ(QuoteLiteral("a\\b'"), "E'a\\\\b'''");
}

}  // namespace
}  // namespace qvproxy
