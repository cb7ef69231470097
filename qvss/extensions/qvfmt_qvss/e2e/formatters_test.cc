// The formatter plug-ins end to end: records framed by the load service's
// record formats, served by the qvfdist server of this process to the three
// segments of an external table of the testbed cluster, decoded by
// qvfmt_qvss; bad records land in the error log with their raw bytes.
#include "formatters_fixture.h"

namespace {

using namespace qvfmt_test;  // NOLINT: the fixture's names

// JSON lines into each of the four JSON column types; a document that does
// not parse and one holding a zero byte are logged with their bytes.
TEST_F(Formatters, JsonLinesLandInEveryJsonColumnType) {
  auto format = std::make_shared<qvss::format::JSONFormat>(true, "\n");
  const std::vector<std::string> inputs = {
      "{\"n\": 1, \"s\": \"\\u00e9\"}\n{\"n\": 2, \"v\": 1.50E+3}\n",
      "{bad\n{\"n\": 3}\n",
      std::string("{\"n\": 4}\n{\"n\"\0: 5}\n", 19),
      "[\"\\ud800x\"]\n"};
  struct Case {
    const char* type;
    const char* good;  // the good rows, in order of n
    int rejected;
  };
  const Case cases[] = {
      {"json", "[\"\\ud800x\"]|{\"n\": 1, \"s\": \"\\u00e9\"}|{\"n\": 2, \"v\": 1.50E+3}|{\"n\": 3}|{\"n\": 4}", 2},
      {"jsonb", "{\"n\": 1, \"s\": \"é\"}|{\"n\": 2, \"v\": 1500}|{\"n\": 3}|{\"n\": 4}", 3},
      {"qv_json", "[\"\\\\ud800x\"]|{\"n\":1,\"s\":\"\\u00e9\"}|{\"n\":2,\"v\":1.50E+3}|{\"n\":3}|{\"n\":4}", 2},
      {"qv_jsonb", "[\"\\\\ud800x\"]|{\"n\": 1, \"s\": \"é\"}|{\"n\": 2, \"v\": 1500}|{\"n\": 3}|{\"n\": 4}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string t = std::string("ext_") + c.type;
    const std::string loc = Serve("/qvkafkaload/" + t, Encode(*format, inputs));
    Ok("CREATE EXTERNAL TABLE " + t + "(doc " + c.type + ") LOCATION('" + loc + "') " + FormatClause(format) +
       kLogErrors);
    Ok(std::string("CREATE TABLE t_") + c.type + "(doc " + c.type + ")");
    Ok(std::string("INSERT INTO t_") + c.type + " SELECT * FROM " + t);
    EXPECT_EQ(s().Value(std::string("SELECT string_agg(doc::text, '|' ORDER BY doc::text COLLATE \"C\") FROM t_") + c.type), c.good);
    EXPECT_EQ(s().Value("SELECT count(*) FROM qv_read_error_log('" + t + "')"), std::to_string(c.rejected));
  }
  auto log = s().Exec("SELECT errmsg, encode(rawbytes, 'escape') FROM qv_read_error_log('ext_json') ORDER BY encode(rawbytes, 'escape') COLLATE \"C\"");
  ASSERT_TRUE(log.ok) << log.error;
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(*log.rows[0][0], "json data holds a zero byte");
  EXPECT_EQ(*log.rows[0][1], "{\"n\"\\000: 5}");
  EXPECT_EQ(*log.rows[1][0], "invalid input syntax for type json");
  EXPECT_EQ(*log.rows[1][1], "{bad");
}

// Delimited records with quote and escape into text and int columns; a line
// with a bad value is logged, the others land.
TEST_F(Formatters, DelimitedWithQuoteAndEscape) {
  auto format = std::make_shared<qvss::format::DelimitedFormat>("|", "", "\\", "'");
  const std::string clause = FormatClause(format);
  EXPECT_EQ(clause, "FORMAT 'CUSTOM' (formatter='delimited_in', delimiter='|',escape=E'\\x5c',quote='''')");
  const std::string loc =
      Serve("/d/delim", Encode(*format, {"'1'|'a|b'\n'2'|'it\\'s'\n", "'x'|'bad'\n'3'|'\nnew line'\n"}));
  Ok("CREATE EXTERNAL TABLE ext_delim(id int, name text) LOCATION('" + loc + "') " + clause + kLogErrors);
  EXPECT_EQ(s().Value("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM ext_delim"),
            "1=a|b,2=it's,3=\nnew line");
  EXPECT_EQ(s().Value("SELECT errmsg || ':' || encode(rawbytes, 'escape') FROM qv_read_error_log('ext_delim')"),
            "invalid input syntax for type integer: \"x\":'x'|'bad'\n");
}

// Binary values keep every byte; a stray header is rejected 4 bytes at a
// time and logged.
TEST_F(Formatters, BinaryIntoBytea) {
  auto format = std::make_shared<qvss::format::BinaryFormat>();
  std::vector<FDataPtr> items = Encode(*format, {std::string("a\0b", 3), std::string(1, '\xff')});
  // Four stray bytes in front of a record of the same item.
  auto junk = qvss::format::FData::New();
  junk->Write("XXXX").Write(items.back()->View());
  items.back() = std::move(junk);
  const std::string loc = Serve("/b/bin", std::move(items));
  Ok("CREATE EXTERNAL TABLE ext_bin(v bytea) LOCATION('" + loc + "') " + FormatClause(format) + kLogErrors);
  Ok("CREATE TABLE t_bin(v bytea)");
  Ok("INSERT INTO t_bin SELECT * FROM ext_bin");
  EXPECT_EQ(s().Value("SELECT string_agg(encode(v, 'hex'), ',' ORDER BY v) FROM t_bin"), "610062,ff");
  EXPECT_EQ(s().Value("SELECT errmsg || ':' || encode(rawbytes, 'escape') FROM qv_read_error_log('ext_bin')"),
            "Not a valid binary message:XXXX");
}

// Records cut across D blocks (one item of several MB), and a foreign
// ENCODING converted per line.
TEST_F(Formatters, RecordsAcrossBlocksAndLatin1) {
  auto json = std::make_shared<qvss::format::JSONFormat>(true, "\n");
  std::string big;
  for (int i = 0; i < 40000; i++) big += "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + std::string(60, 'p') + "\"}\n";
  const std::string loc = Serve("/j/big", Encode(*json, {big}));
  Ok("CREATE EXTERNAL TABLE ext_big(doc jsonb) LOCATION('" + loc + "') " + FormatClause(json));
  EXPECT_EQ(s().Value("SELECT count(*) || ' ' || sum((doc->>'n')::bigint) FROM ext_big"), "40000 799980000");

  auto delim = std::make_shared<qvss::format::DelimitedFormat>(",", "", "", "");
  const std::string loc2 = Serve("/d/latin1", Encode(*delim, {"caf\xe9,1\n", "\xfc,2\n"}));
  Ok("CREATE EXTERNAL TABLE ext_latin1(name text, n int) LOCATION('" + loc2 + "') " + FormatClause(delim) +
     " ENCODING 'LATIN1'");
  EXPECT_EQ(s().Value("SELECT string_agg(name, ',' ORDER BY n) FROM ext_latin1"), "café,ü");
}

// The text formatter's last line without a line end is read once the
// stream has ended (the manager calls once more after need-more-data).
TEST_F(Formatters, TextFormatterLastLineWithoutLineEnd) {
  std::vector<FDataPtr> items;
  items.push_back(qvss::format::FData::New());
  items.back()->Write("1\tone\n2\ttwo\n3\tthree");
  const std::string loc = Serve("/t/text", std::move(items));
  Ok("CREATE EXTERNAL TABLE ext_text(id int, name text) LOCATION('" + loc + "') FORMAT 'CUSTOM' (formatter='text_in')");
  auto rows = s().Exec("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM ext_text");
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(*rows.rows[0][0], "1=one,2=two,3=three");

  // A bad last line of that kind is logged, and the segment ends.
  std::vector<FDataPtr> bad;
  bad.push_back(qvss::format::FData::New());
  bad.back()->Write("1\tone\nx\ttwo");
  const std::string loc2 = Serve("/t/bad", std::move(bad));
  Ok("CREATE EXTERNAL TABLE ext_bad(id int, name text) LOCATION('" + loc2 +
     "') FORMAT 'CUSTOM' (formatter='text_in')" + kLogErrors);
  auto got = s().Exec("SELECT string_agg(id || '=' || name, ',') FROM ext_bad");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(*got.rows[0][0], "1=one");
  EXPECT_EQ(s().Value("SELECT linenum || ' ' || errmsg FROM qv_read_error_log('ext_bad')"),
            "2 invalid input syntax for type integer: \"x\"");
}

// The binary forms of qv_json and qv_jsonb through the protocol's binary
// parameters and results.
TEST_F(Formatters, BinarySendAndReceive) {
  auto call = [&](const std::string& sql, const std::string& param, int result_format, std::string* out) {
    const char* values[] = {param.data()};
    int lengths[] = {static_cast<int>(param.size())};
    int formats[] = {1};
    PGresult* res = PQexecParams(s().get(), sql.c_str(), 1, nullptr, values, lengths, formats, result_format);
    bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    *out = ok ? std::string(PQgetvalue(res, 0, 0), PQgetlength(res, 0, 0)) : PQresultErrorMessage(res);
    PQclear(res);
    return ok;
  };
  std::string out;
  ASSERT_TRUE(call("SELECT $1::qv_json::text", "[1, 2]", 0, &out)) << out;
  EXPECT_EQ(out, "[1,2]");
  ASSERT_TRUE(call("SELECT $1::qv_jsonb", std::string("\x01{\"a\": [1,2]}"), 1, &out)) << out;
  EXPECT_EQ(out, std::string("\x01{\"a\": [1, 2]}"));
  // What qv_jsonb sends it receives again.
  std::string back;
  ASSERT_TRUE(call("SELECT $1::qv_jsonb::text", out, 0, &back)) << back;
  EXPECT_EQ(back, "{\"a\": [1, 2]}");
  EXPECT_FALSE(call("SELECT $1::qv_jsonb", std::string("\x02[1]"), 0, &out));
  EXPECT_NE(out.find("unsupported jsonb version number 2"), std::string::npos) << out;
}

}  // namespace
