// The data API against the testbed cluster: real gRPC calls into the
// service, loads through qvfdist and the installed formatters, and the
// client library's put.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <regex>
#include <thread>

#include "qvss/server/controller/test/dataapi_fixture.h"
#include <nlohmann/json.hpp>

#include "qv/sprintf.h"
#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/server/controller/test/server_process.h"
#include "qvss/services/shadow.h"
#include "qvss/server/api/credentials.h"
#include "qvss/server/api/proto/grpc/health/v1/health.grpc.pb.h"

// Handed to posix_spawn below, so that the spawned client process runs with the test process's own
// environment.
extern char** environ;

namespace qvss::controller {
namespace {

using namespace std::chrono_literals;

// Adds to the fixture what the put tests need: PutConfig writes a data file and a JSON
// configuration into dir_, and Cli runs qvsscli on it. Tests either call Serve() for a service in
// this process or start the qvss program and set port_ to its port; ClientConfig() reads port_, so
// everything that dials follows that choice.
class DataAPITestbed : public DataAPIFixture {
 protected:
  // Binary mode keeps CR and LF bytes as given, which the line end tests depend on. The temporary
  // stream is closed at the end of its statement, so the content is on file before the path is
  // returned. A second call with the same name replaces the content.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A configuration file for put of `data` into table t.
  std::string PutConfig(const dataapi::WriteParams& wp, const std::string& data, int64_t chunk) {
    // The name is fixed, so each call overwrites the data file of the call before it: run put on
    // one configuration before building the next. The COPY comparison further down reads this same
    // file by its name.
    const std::string file = WriteFile("data", data);
    nlohmann::json csv = {{"Columns", nlohmann::json::array()},
                          {"Delimiter", wp.Format.Csv.Delimiter},
                          {"Quote", wp.Format.Csv.Quote},
                          {"Escape", wp.Format.Csv.Escape},
                          {"Newline", wp.Format.Csv.Newline},
                          {"Header", wp.Format.Csv.Header}};
    // Each inner list is a pair that starts with a string, so the JSON library builds an object,
    // {"Name": "k", "Type": "int"}, and appends it to the array. With no columns the array stays
    // empty.
    for (const auto& c : wp.Format.Csv.Columns) csv["Columns"].push_back({{"Name", c.Name}, {"Type", c.Type}});
    nlohmann::json del = {{"Columns", nlohmann::json::array()}, {"Delimiter", wp.Format.Delimited.Delimiter}};
    for (const auto& c : wp.Format.Delimited.Columns) del["Columns"].push_back({{"Name", c.Name}, {"Type", c.Type}});
    // Takes port_ as it is now, so the server must be up, or port_ set, before a configuration is
    // built.
    auto c = ClientConfig();
    // The CSV and the delimited options are both written, and formattype says which of them
    // counts. Of wp, the schema, table, insert columns and format reach the file; MatchColumns and
    // UpdateColumns do not, so they have no effect on a put made from it.
    nlohmann::json j = {
        {"qvsshost", c.Qvsshost},
        {"qvssport", c.Qvssport},
        {"qvdb",
         {{"host", c.Qvdb.Host}, {"port", c.Qvdb.Port}, {"username", c.Qvdb.Username},
          {"password", c.Qvdb.Password}, {"database", c.Qvdb.Database}}},
        {"writeparam",
         {{"schema", wp.Schema},
          {"table", wp.Table},
          {"insertcolumns", wp.InsertColumns},
          {"format", {{"formattype", wp.Format.FormatType}, {"csvoption", csv}, {"delimitedoption", del}}},
          {"splitfileoption", {{"filechunksize", chunk}, {"filepath", file}}}}}};
    return WriteFile("put.json", j.dump());
  }
  // Runs qvsscli with `args`; its exit status and what it printed.
  static std::pair<int, std::string> Cli(const std::vector<std::string>& args) {
    // Only standard output is returned. A test that has to look at the error stream as well calls
    // RunCli itself and joins r.out and r.err.
    auto r = cmd::clitest::RunCli(QVSSCLI, args);
    return {r.status, cmd::clitest::Printed(r.out)};
  }
};

// First come requests that are refused for what they hold, then calls of one session made in the
// wrong order. Messages are compared whole in the table, so a change of wording on the server
// shows up here.
TEST_F(DataAPITestbed, RequestChecksAndCallOrder) {
  Serve();
  auto c = Client();
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
  };
  // Each case builds its own request and its own ClientContext, since gRPC allows a context to be
  // used for one call only. The lambdas capture by reference and run in the loop below, while the
  // client still lives.
  const std::vector<Case> cases = {
      {"negative time-out",
       [&] {
         // The request names no user either, yet the answer is about the time-out: that check
         // comes before the one for a missing user name.
         api::ConnectRequest r;
         r.set_sessiontimeout(-1);
         grpc::ClientContext ctx;
         api::Session s;
         return c->Connect(&ctx, r, &s);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "session timeout should be >=0"},
      {"open without session",
       [&] {
         api::OpenRequest r;
         grpc::ClientContext ctx;
         google::protobuf::Empty e;
         return c->Open(&ctx, r, &e);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Missing Session"},
      {"update without update columns",
       [&] {
         api::OpenRequest r;
         // No session has the id "1", as real ids are 32 characters long. That the answer still
         // names the missing columns shows that the fields are checked before the session is
         // looked up.
         r.mutable_session()->set_id("1");
         r.mutable_updateoption()->add_matchcolumns("k");
         grpc::ClientContext ctx;
         google::protobuf::Empty e;
         return c->Open(&ctx, r, &e);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "UpdateColumns not provided"},
      {"merge without insert columns",
       [&] {
         api::OpenRequest r;
         r.mutable_session()->set_id("1");
         r.mutable_mergeoption()->add_matchcolumns("k");
         grpc::ClientContext ctx;
         google::protobuf::Empty e;
         return c->Open(&ctx, r, &e);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "merge InsertColumns not provided"},
      {"write without rows",
       [&] {
         api::Session s;
         s.set_id("1");
         return WriteRows(*c, s, {});
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Missing Rows"},
      {"list table without schema",
       [&] {
         api::ListTableRequest r;
         r.mutable_session()->set_id("1");
         grpc::ClientContext ctx;
         api::Tables t;
         return c->ListTable(&ctx, r, &t);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Missing Schema"},
      {"unknown session",
       [&] {
         api::Session s;
         // The row is well formed, so the request passes the field checks and fails at the session
         // lookup, which answers INTERNAL instead of INVALID_ARGUMENT.
         s.set_id("99");
         return WriteRows(*c, s, {"1,a\n"});
       },
       grpc::StatusCode::INTERNAL, "session not exists: 99"},
      {"disconnect of an unknown session",
       [&] {
         api::Session s;
         s.set_id("99");
         grpc::ClientContext ctx;
         google::protobuf::Empty e;
         return c->Disconnect(&ctx, s, &e);
       },
       grpc::StatusCode::INTERNAL, "sessionID not exists"},
  };
  for (const auto& k : cases) {
    grpc::Status st = k.call();
    EXPECT_EQ(st.error_code(), k.code) << k.name;
    EXPECT_EQ(st.error_message(), k.message) << k.name;
  }

  api::Session s1 = Connect(*c);
  EXPECT_EQ(s1.id().size(), 32u);
  {
    // A Connect that the database refuses must not disturb the service: the next one succeeds and
    // gets an id of its own.
    auto cfg = ClientConfig();
    cfg.Qvdb.Database = "no_such_database";
    EXPECT_FALSE(dataapi::ConnectQvss(cfg, *c).ok());
  }
  api::Session s3 = Connect(*c);
  EXPECT_NE(s3.id(), s1.id());
  grpc::Status st = WriteRows(*c, s1, {"1,a\n"});
  // Write and Close answer a session without an open load with different codes: INTERNAL here,
  // FAILED_PRECONDITION for the Close below.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Need to open a load task before write");
  api::TransferStats stats;
  st = CloseLoad(*c, s1, 0, false, &stats);
  // Close before Open: the order of the calls, named as such.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "Need open load task before close: the session has no table open");
  Sql("CREATE TABLE t(k int, v text)");
  auto p = CsvParams("t");
  // A limit of 1 is refused at Open while 0 passes. The refused Open must leave the session
  // unopened, or the next Open would be answered with "already opened".
  p.ErrLimitCount = 1;
  auto open = dataapi::Open(*c, s1, "INSERT", p);
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.message().find("error limit is invalid, can not be value 1"), std::string::npos) << open.message();
  p.ErrLimitCount = 0;
  ASSERT_TRUE(dataapi::Open(*c, s1, "INSERT", p).ok());
  // The second Open is refused without harm to the first load, which the Close below still ends
  // normally with no rows written.
  open = dataapi::Open(*c, s1, "INSERT", p);
  EXPECT_NE(open.message().find("Load task is already opened"), std::string::npos) << open.message();
  ASSERT_TRUE(dataapi::Close(*c, s1).ok());
  grpc::ClientContext ctx;
  google::protobuf::Empty e;
  EXPECT_TRUE(c->Disconnect(&ctx, s1, &e).ok());
  EXPECT_FALSE(SessionAlive(s1));
}

// The role may connect to the database but has no further rights granted here, so Connect gets as
// far as a database connection and then fails on a permission. The test is about that connection,
// which has to be closed although no session came of it.
TEST_F(DataAPITestbed, ConnectWhoseExtensionsCannotBeCreatedLeavesNoConnection) {
  Serve();
  Sql("CREATE ROLE qvdataapi_plain LOGIN PASSWORD 'plain-pw'");
  Sql("GRANT CONNECT ON DATABASE " + db_ + " TO qvdataapi_plain");
  auto c = Client();
  auto cfg = ClientConfig();
  cfg.Qvdb.Username = "qvdataapi_plain";
  cfg.Qvdb.Password = "plain-pw";
  auto s = dataapi::ConnectQvss(cfg, *c);
  // The CONNECT grant ties the role to the database, and PostgreSQL refuses to drop a role that
  // still holds privileges. DROP OWNED takes the grant away, so that the DROP ROLE at the end can
  // work.
  Sql("DROP OWNED BY qvdataapi_plain");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().code(), static_cast<int>(grpc::StatusCode::INTERNAL));
  EXPECT_NE(s.status().message().find("permission denied"), std::string::npos) << s.status().message();
  // The session's connection (application name "qvss session N") is gone.
  std::string left = "?";
  // A backend leaves pg_stat_activity only when its process has ended, a little after the
  // connection is closed, hence the polling: 50 rounds of 100 ms, about 5 seconds at most.
  for (int i = 0; i < 50; ++i) {
    left = Value("SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'qvss session %' AND datname = current_database()");
    if (left == "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "0");
  Sql("DROP ROLE qvdataapi_plain");
}

// Three loads follow each other in one session, each with its own Open, Write and Close. CsvParams
// matches on k and updates v, which is what UPDATE and MERGE work by.
TEST_F(DataAPITestbed, InsertUpdateMergeThroughTheLibrary) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  auto c = Client();
  api::Session s = Connect(*c);
  auto p = CsvParams("t");
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"1,a\n", "2,b\n"}).ok());
  // The line feed stands inside quotes, so this is one row and the load counts three in all, not
  // four.
  ASSERT_TRUE(WriteRows(*c, s, {"3,\"multi\nline\"\n"}).ok());
  auto stats = dataapi::Close(*c, s);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->successcount(), 3);
  EXPECT_EQ(stats->errorcount(), 0);

  ASSERT_TRUE(dataapi::Open(*c, s, "UPDATE", p).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"1,A\n"}).ok());
  ASSERT_TRUE(dataapi::Close(*c, s).ok());
  ASSERT_TRUE(dataapi::Open(*c, s, "MERGE", p).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"2,B\n", "4,d\n"}).ok());
  ASSERT_TRUE(dataapi::Close(*c, s).ok());
  // After the insert the table holds 1=a, 2=b and 3 with its two lines. UPDATE turns 1 into A;
  // MERGE finds 2 and makes it B, finds no 4 and inserts it; 3 is untouched.
  EXPECT_EQ(Value("SELECT string_agg(k || '=' || v, ' ' ORDER BY k) FROM t"), "1=A 2=B 3=multi\nline 4=d");
  EXPECT_EQ(dataapi::Open(*c, s, "upsert", p).message(), "Invalid operation:upsert");
}

// A CSV row that does not end with its line end is refused, by its index.
// The refusal ends the load: what earlier Writes sent is rolled back, the
// table is free at once (a client that goes away after the refusal holds
// nothing), later Writes and the Close are refused naming why, and the next
// Open loads again; SuccessCount is what the table got.
TEST_F(DataAPITestbed, CsvRowsWithoutTheirLineEndAreRefused) {
  Serve();
  Sql("CREATE TABLE t(v text)");
  // TRUNCATE needs an exclusive lock on the table. Should a refused load still hold it, the
  // TRUNCATE below fails after 20 seconds instead of waiting without end.
  Sql("SET lock_timeout = '20s'");
  auto c = Client();
  api::Session s = Connect(*c);
  struct Case {
    std::string newline;
    std::vector<std::string> rows;
    int refused;  // index of the row named
  };
  // How the index comes about: under CRLF, "alpha\r\n" passes and "beta\n" lacks the carriage
  // return, so row 1 is named. Under CR, "beta\rgamma" holds a carriage return but does not end
  // with one, so again it is row 1.
  const std::vector<Case> cases = {
      {"", {"alpha", "beta", "gamma", "delta"}, 0},
      {"", {"alpha\n", "beta\r", "gamma"}, 2},
      {"LF", {"alpha\n", "beta"}, 1},
      {"CRLF", {"alpha\r\n", "beta\n"}, 1},
      {"CR", {"alpha\r", "beta\rgamma"}, 1},
  };
  for (const auto& k : cases) {
    const std::string name = "newline '" + k.newline + "', " + ::testing::PrintToString(k.rows);
    Sql("TRUNCATE t");
    dataapi::WriteParams p;
    p.Schema = "public";
    p.Table = "t";
    p.InsertColumns = {"v"};
    p.Format.FormatType = "CSV";
    p.Format.Csv.Newline = k.newline;
    ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok()) << name;
    // The line end that the accepted rows of this case use; it has to agree with the declared
    // Newline, or the good rows would be refused as well.
    const std::string end = k.newline == "CRLF" ? "\r\n" : k.newline == "CR" ? "\r" : "\n";
    // This row is accepted and belongs to the load that the next Write ends, so it must not be in
    // the table afterwards.
    EXPECT_TRUE(WriteRows(*c, s, {"before" + end}).ok()) << name;
    grpc::Status st = WriteRows(*c, s, k.rows);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << name;
    const std::string why =
        qv::Sprintf("row %d of the request (counted from 0) does not end with its line end", k.refused);
    EXPECT_EQ(st.error_message(), why) << name;
    // The load's statement has ended: the table is free before any Close.
    Sql("TRUNCATE t");
    // A Write after the refusal is told that the load was ended and why, with FAILED_PRECONDITION.
    // That differs from a session that never opened a table, which gets INTERNAL.
    st = WriteRows(*c, s, {"after" + end});
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
    EXPECT_THAT(st.error_message(), ::testing::HasSubstr("the load was ended by a refused Write")) << name;
    EXPECT_THAT(st.error_message(), ::testing::HasSubstr(why)) << name;
    api::TransferStats refusedStats;
    st = CloseLoad(*c, s, 0, false, &refusedStats);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
    EXPECT_THAT(st.error_message(), ::testing::HasSubstr(why)) << name;
    // The table was emptied after the refusal, so a zero here shows that nothing came in later
    // either, neither from the "after" row nor through the Close.
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "0") << name;
    // The next Open loads whole rows.
    ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok()) << name;
    // One element may carry several whole rows: the second holds two, so two elements give a
    // success count of 3. The query sorts by text, which puts "three" before "two".
    EXPECT_TRUE(WriteRows(*c, s, {"one" + end, "two" + end + "three" + end}).ok()) << name;
    auto stats = dataapi::Close(*c, s);
    ASSERT_TRUE(stats.ok()) << name << ": " << stats.status().message();
    EXPECT_EQ(Value("SELECT string_agg(v, ' ' ORDER BY v) FROM t"), "one three two") << name;
    EXPECT_EQ(stats->successcount(), 3) << name;
    EXPECT_EQ(stats->errorcount(), 0) << name;
  }
  // With no table open, the last load's line end rules nothing: a Write is
  // refused for the missing Open, also after an Open that failed.
  for (bool failedOpen : {false, true}) {
    // The second round first lets an Open fail on a table that does not exist. The failed Open
    // must leave the session as unopened as it was.
    if (failedOpen) {
      dataapi::WriteParams p;
      p.Schema = "public";
      p.Table = "no_such_table";
      p.InsertColumns = {"v"};
      p.Format.FormatType = "CSV";
      ASSERT_FALSE(dataapi::Open(*c, s, "INSERT", p).ok());
    }
    // The last case above declared CR. Were that setting still in force, "x\n" would be refused as
    // INVALID_ARGUMENT for its line end; the answer about the missing Open shows that it is not.
    grpc::Status st = WriteRows(*c, s, {"x\n"});
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << failedOpen;
    EXPECT_EQ(st.error_message(), "Need to open a load task before write") << failedOpen;
  }
}

// The insert columns are the fields of a row, in their order, also when the
// CSV format names no columns; a name the table lacks is refused at Open.
TEST_F(DataAPITestbed, InsertColumnsAreTheRowsFieldsInTheirOrder) {
  Serve();
  auto c = Client();
  api::Session s = Connect(*c);
  struct Case {
    const char* name;
    std::string format;  // "CSV" or "DELIMITED"
    std::vector<std::string> columns;
    std::string row;
    std::string want;  // the table's row after the load, or the refusal's text
  };
  // Trace of the first case: with the columns {b, a} the row "for-b,for-a" sets b to for-b and a
  // to for-a, and t::text prints them in the table's order as (for-a,for-b). In the second, a is
  // not loaded and stays null, printed as nothing before the comma.
  const std::vector<Case> cases = {
      {"csv, another order than the table's", "CSV", {"b", "a"}, "for-b,for-a\n", "(for-a,for-b)"},
      {"csv, some columns", "CSV", {"b"}, "only-b\n", "(,only-b)"},
      {"delimited, another order than the table's", "DELIMITED", {"b", "a"}, "for-b|for-a", "(for-a,for-b)"},
      {"csv, a name that is no column", "CSV", {"a", "zz"}, "", "column \"zz\" is not a column of table public.t"},
  };
  for (const auto& k : cases) {
    // A fresh table for each case, while the session stays the same, so an Open also has to cope
    // with a table that was dropped and made again under the same name.
    Sql("DROP TABLE IF EXISTS t");
    Sql("CREATE TABLE t(a text, b text)");
    dataapi::WriteParams p;
    p.Schema = "public";
    p.Table = "t";
    p.InsertColumns = k.columns;
    p.Format.FormatType = k.format;
    p.Format.Delimited.Delimiter = "|";
    qv::Status opened = dataapi::Open(*c, s, "INSERT", p);
    // A case without a row expects Open itself to fail. Should it succeed, the load is closed at
    // once, since an open load would make the next case's Open fail for a different reason.
    if (k.row.empty()) {
      EXPECT_FALSE(opened.ok()) << k.name;
      EXPECT_THAT(opened.message(), ::testing::HasSubstr(k.want)) << k.name;
      if (opened.ok()) (void)dataapi::Close(*c, s);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << k.name << ": " << opened.message();
    EXPECT_TRUE(WriteRows(*c, s, {k.row}).ok()) << k.name;
    auto stats = dataapi::Close(*c, s);
    ASSERT_TRUE(stats.ok()) << k.name << ": " << stats.status().message();
    EXPECT_EQ(Value("SELECT string_agg(t::text, ' ') FROM t"), k.want) << k.name;
  }
}

// What a client is told of a request that is wrong: INVALID_ARGUMENT
// naming the field, never the statements the server builds nor the
// session's qvfdist token, which they carry in the external table's
// LOCATION.
TEST_F(DataAPITestbed, RefusalsNameTheFieldAndNoStatementOrToken) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  auto c = Client();
  api::Session s = Connect(*c);
  // A qvfdist LOCATION's token: its user name, or its first path element.
  const std::regex token("qvfdists?://([0-9a-f]{32}@|[^/ ]+/[0-9a-f]{32}/)");
  struct Case {
    const char* name;
    std::vector<std::string> insert;        // InsertColumns
    std::vector<dataapi::Column> columns;   // the CSV format's own
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a repeated insert column", {"k", "v", "k"}, {}, "InsertColumns: column \"k\" is named twice"},
      {"a repeated insert column, the format naming its columns", {"v", "v"}, {{"k", "int"}, {"v", "text"}},
       "InsertColumns: column \"v\" is named twice"},
      {"no column of the table, the format naming its columns", {"zz"}, {{"k", "int"}, {"v", "text"}},
       "InsertColumns: column \"zz\" is not a column of table public.t"},
  };
  for (const auto& k : cases) {
    auto p = CsvParams("t");
    p.InsertColumns = k.insert;
    p.Format.Csv.Columns = k.columns;
    // The request is built by the library but sent through the stub, so that the gRPC code and the
    // bare message can be compared without anything the library's Open may put around them.
    auto req = dataapi::BuildOpenRequest(s, "INSERT", p);
    ASSERT_TRUE(req.ok()) << k.name;
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    grpc::Status st = c->Open(&ctx, *req, &e);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << k.name << ": " << st.error_message();
    // Equality, not a search: any statement text added to the message would fail the test.
    EXPECT_EQ(st.error_message(), k.message) << k.name;
    // Nothing was opened: the session opens the table rightly next.
    auto good = CsvParams("t");
    // Uses the same session, so a refused Open that left something behind would show as a failure
    // of this one.
    ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", good).ok()) << k.name;
    ASSERT_TRUE(dataapi::Close(*c, s).ok()) << k.name;
  }

  // A put whose load the database refuses shows the database's reason, the
  // LOCATION in it without the token.
  auto p = CsvParams("t");
  p.ErrLimitCount = 2;
  // No k in these four rows is an integer, so the database rejects them all. RunCli is called
  // directly because the token must not appear on either output stream.
  auto r = cmd::clitest::RunCli(QVSSCLI, {"put", PutConfig(p, "x,a\ny,b\nz,c\nw,d\n", 100)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("request to dataapi server"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(std::regex_search(r.out + r.err, token)) << r.out << r.err;
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
}

// Three things about how a load ends: how many rejected rows Close returns, what a failed
// statement leaves behind, and what an abort does. All of it runs in one session, so each part
// also starts from the state the part before it left.
TEST_F(DataAPITestbed, ErrorRowsFailedStatementAndAbort) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  auto c = Client();
  api::Session s = Connect(*c);
  auto p = CsvParams("t");
  p.ErrLimitCount = 10;
  struct Case {
    int32_t max;
    int rows;
  };
  // The first number is the most error rows Close should return, the second how many then come: 0
  // gives none, 2 gives two of the three, and -1 gives all three. The error count stays 3 each
  // time, as it does not depend on how many are returned.
  for (Case k : {Case{0, 0}, Case{2, 2}, Case{-1, 3}}) {
    ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok());
    // Five rows, three of them with a k that is no integer. The limit of 10 set above leaves room
    // for the three, so the load succeeds with the rows 1 and 2.
    ASSERT_TRUE(WriteRows(*c, s, {"1,a\n", "x,b\n", "y,c\n", "z,d\n", "2,e\n"}).ok());
    api::TransferStats stats;
    grpc::Status st = CloseLoad(*c, s, k.max, false, &stats);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(stats.errorcount(), 3) << k.max;
    EXPECT_EQ(stats.successcount(), 2) << k.max;
    ASSERT_EQ(stats.errorrows_size(), k.rows) << k.max;
    for (const auto& r : stats.errorrows()) {
      // {<RFC 3339 time> <raw row> <message>}
      EXPECT_TRUE(r.size() > 2 && r.front() == '{' && r.back() == '}') << r;
      // The brace is at index 0 and the date takes ten characters, 1 to 10, so the T between date
      // and time is at index 11.
      EXPECT_EQ(r[11], 'T') << r;
      // The condition is true when none of the three raw rows is found, so this passes as soon as
      // one of them stands in the text after a space.
      EXPECT_NE(r.find(" x,b") == std::string::npos && r.find(" y,c") == std::string::npos &&
                    r.find(" z,d") == std::string::npos,
                true)
          << r;
      EXPECT_NE(r.find("invalid input syntax for type integer"), std::string::npos) << r;
    }
  }
  // Three rounds with two good rows each.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "6");

  // A failed statement: reported by Close, rolled back; the next load of the
  // session starts without it.
  Sql("CREATE TABLE u(k int PRIMARY KEY, v text)");
  auto pu = CsvParams("u");
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", pu).ok());
  (void)WriteRows(*c, s, {"1,a\n", "1,b\n"});
  // Both rows have k = 1 and break the primary key. The result of the Write is left unchecked, as
  // the test asks only that Close reports the failure.
  auto failed = dataapi::Close(*c, s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), static_cast<int>(grpc::StatusCode::INTERNAL));
  EXPECT_NE(failed.status().message().find("duplicate key"), std::string::npos) << failed.status().message();
  // The first of the two rows was fine by itself and is gone too: the statement is rolled back as
  // a whole.
  EXPECT_EQ(Value("SELECT count(*) FROM u"), "0");
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", pu).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"5,e\n"}).ok());
  ASSERT_TRUE(dataapi::Close(*c, s).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM u"), "1");

  // Abort: nothing stays, nothing is counted, never below 0.
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"7,a\n", "bad,b\n"}).ok());
  api::TransferStats stats;
  // Asks for all error rows and aborts at the same time. The abort wins: although one row was bad,
  // no error row is returned.
  ASSERT_TRUE(CloseLoad(*c, s, -1, true, &stats).ok());
  EXPECT_EQ(stats.successcount(), 0);
  EXPECT_EQ(stats.errorrows_size(), 0);
  EXPECT_EQ(Value("SELECT count(*) FROM t WHERE k = 7"), "0");
  // The next load is not aborted.
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok());
  // An abort that stuck to the session would lose this row.
  ASSERT_TRUE(WriteRows(*c, s, {"8,a\n"}).ok());
  ASSERT_TRUE(dataapi::Close(*c, s).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM t WHERE k = 8"), "1");
}

TEST_F(DataAPITestbed, TablesDroppedWhenNotReusedAndPreAndPostSQL) {
  // With ReuseTables off, the external table of a load must be dropped when the load ends; the
  // count of pg_exttable at the end checks it.
  Serve(false);
  Sql("CREATE TABLE t(k int, v text)");
  Sql("CREATE TABLE audit(n text)");
  auto c = Client();
  api::Session s = Connect(*c);
  // Built by hand, because the statements to run before and after the load and the truncate flag
  // are set on the request here and are not part of CsvParams.
  auto req = dataapi::BuildOpenRequest(s, "INSERT", CsvParams("t"));
  ASSERT_TRUE(req.ok());
  req->set_presql("INSERT INTO audit VALUES ('pre')");
  req->set_postsql("INSERT INTO audit VALUES ('post')");
  req->mutable_insertoption()->set_truncatetable(true);
  // Put in before Open is sent, so the truncate has something to remove: afterwards only row 1 is
  // in the table.
  Sql("INSERT INTO t VALUES (0, 'old')");
  grpc::ClientContext ctx;
  google::protobuf::Empty e;
  ASSERT_TRUE(c->Open(&ctx, *req, &e).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"1,a\n"}).ok());
  ASSERT_TRUE(dataapi::Close(*c, s).ok());
  EXPECT_EQ(Value("SELECT string_agg(k::text, ',') FROM t"), "1");
  // Descending order puts "pre" before "post" by spelling alone. The line shows that both
  // statements ran, once each, not which came first.
  EXPECT_EQ(Value("SELECT string_agg(n, ',' ORDER BY n DESC) FROM audit"), "pre,post");
  EXPECT_EQ(Value("SELECT count(*) FROM pg_exttable"), "0");
}

// Each Write goes out with no pause after Open, when the database may not yet have begun to read.
// A row lost in that gap depends on timing, so the test repeats the load 15 times and compares
// both the reported total and the table.
TEST_F(DataAPITestbed, RowsWrittenRightAfterOpenAllArrive) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  auto c = Client();
  api::Session s = Connect(*c);
  auto p = CsvParams("t");
  int64_t total = 0;
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok());
    ASSERT_TRUE(WriteRows(*c, s, {std::to_string(i) + ",x\n"}).ok());
    auto st = dataapi::Close(*c, s);
    ASSERT_TRUE(st.ok()) << st.status().message();
    total += st->successcount();
  }
  EXPECT_EQ(total, 15);
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "15");
}

// Through the qvss program, as an application meets it.
TEST_F(DataAPITestbed, CsvCountsRowsNotChunksAndClientTextsStayOneStatement) {
  ::controller::Qvss q("dataapi_texts");
  // Runs the qvss program instead of Serve(), so svc_ stays null; SessionAlive, which goes through
  // svc_, cannot be used in such a test.
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  port_ = q.port;
  Sql("CREATE TABLE t(k int, v text)");
  Sql("CREATE TABLE audit(n text)");
  auto c = Client();
  api::Session s = Connect(*c);
  auto p = CsvParams("t");
  p.ErrLimitCount = 10;
  // One chunk of three lines (one rejected), one of a quoted line end and a
  // plain line: five rows in two chunks.
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", p).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"1,a\n2,b\nx,c\n", "3,\"d\ne\"\n4,f\n"}).ok());
  auto stats = dataapi::Close(*c, s);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->errorcount(), 1);
  // Five rows less one rejected. A count taken by chunks would start from 2 and come out lower.
  EXPECT_EQ(stats->successcount(), 4);
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "4");

  // Column names and types are names and types, nothing more.
  struct Case {
    const char* name;
    std::vector<dataapi::Column> columns;
  };
  for (const Case& k : {Case{"type with a second column", {{"k", "int, smuggled text"}, {"v", "text"}}},
                        Case{"name with a second column", {{"k int, smuggled", "text"}, {"v", "text"}}},
                        Case{"type closing the list", {{"k", "int) LOCATION ('x') FORMAT 'csv' --"}, {"v", "text"}}}}) {
    // Only the format's columns differ from the good parameters. Put unchecked into the column
    // list of a statement, each of these texts would add a column or end the list early.
    auto bad = p;
    bad.Format.Csv.Columns = k.columns;
    qv::Status st = dataapi::Open(*c, s, "INSERT", bad);
    EXPECT_FALSE(st.ok()) << k.name;
    if (st.ok()) (void)dataapi::Close(*c, s);
    EXPECT_THAT(st.message(), ::testing::HasSubstr("GetDataConfigByOpenRequest failed")) << k.name;
  }
  // Looks in the catalog itself: no table, external ones included, was made with the extra column.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_attribute WHERE attname = 'smuggled'"), "0");
  // Types as the catalog writes them pass.
  Sql("CREATE TABLE typed(a numeric(10,2), b character varying(5), c timestamp with time zone, d int[], e \"char\")");
  auto typed = p;
  typed.Table = "typed";
  typed.InsertColumns = {"a", "b", "c", "d", "e"};
  // These hold commas, parentheses, spaces, brackets and quotes, the very characters the refused
  // types above use. The check therefore has to read a type as a whole and cannot just forbid
  // characters.
  typed.Format.Csv.Columns = {{"a", "numeric(10,2)"}, {"b", "character varying(5)"},
                              {"c", "timestamp with time zone"}, {"d", "int[]"}, {"e", "pg_catalog.\"char\""}};
  qv::Status opened = dataapi::Open(*c, s, "INSERT", typed);
  ASSERT_TRUE(opened.ok()) << opened.message();
  // The array value has a comma in it and so is quoted, or the row would have six fields for five
  // columns.
  ASSERT_TRUE(WriteRows(*c, s, {"1.5,ab,2024-01-02 03:04:05+00,\"{1,2}\",z\n"}).ok());
  stats = dataapi::Close(*c, s);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->successcount(), 1);

  // A statement text of the client runs as one statement or not at all.
  auto req = dataapi::BuildOpenRequest(s, "INSERT", CsvParams("t"));
  ASSERT_TRUE(req.ok());
  // Two statements in one text. The database refuses the text as a whole, so not even the first
  // insert into audit takes place, as the count of 0 shows.
  req->set_presql("INSERT INTO audit VALUES ('one'); INSERT INTO audit VALUES ('two')");
  grpc::ClientContext ctx;
  google::protobuf::Empty e;
  grpc::Status st = c->Open(&ctx, *req, &e);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.error_message(), ::testing::HasSubstr("multiple commands"));
  EXPECT_EQ(Value("SELECT count(*) FROM audit"), "0");
  (void)dataapi::Close(*c, s);
  EXPECT_EQ(q.Stop(), 0);
}

// The slow trigger holds the load up, so that Writes can pile up behind it. Meanwhile two other
// calls of the same session have to get through: a catalog call, and then a Close that aborts the
// load.
TEST_F(DataAPITestbed, CloseRacingABlockedWriteAndACatalogCallDuringTheLoad) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  // Each row sleeps in its trigger, so the segments stop reading for a while
  // after the first row.
  Sql("CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$ LANGUAGE plpgsql");
  Sql("CREATE TRIGGER slow BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION slow()");
  auto c = Client();
  api::Session s = Connect(*c);
  ASSERT_TRUE(dataapi::Open(*c, s, "INSERT", CsvParams("t")).ok());
  ASSERT_TRUE(WriteRows(*c, s, {"1,a\n"}).ok());
  // The results are dropped, since the abort may fail any of these Writes. What matters is that
  // the loop comes to an end.
  auto blocked = std::async(std::launch::async, [&] {
    for (int i = 2; i < 6; ++i) (void)WriteRows(*c, s, {std::to_string(i) + ",b\n"});
    return std::chrono::steady_clock::now();
  });
  // Gives the writer thread time to get going before the catalog is asked.
  std::this_thread::sleep_for(300ms);
  // The catalog answers while the load runs, on a connection of its own.
  {
    api::ListTableRequest r;
    *r.mutable_session() = s;
    r.set_schema("public");
    grpc::ClientContext ctx;
    // Shorter than the 3 seconds the trigger sleeps for each row, so an answer that had to wait
    // for the load's statement would come too late.
    ctx.set_deadline(std::chrono::system_clock::now() + 2500ms);
    api::Tables tables;
    grpc::Status st = c->ListTable(&ctx, r, &tables);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(tables.tables_size(), 1);
    EXPECT_EQ(tables.tables(0).name(), "t");
    EXPECT_EQ(tables.tables(0).type(), api::Table);
  }
  // Runs on a thread of its own, so that the wait for it can have a limit: a Close that hangs
  // behind the blocked Write is reported after 60 seconds.
  auto closed = std::async(std::launch::async, [&] {
    api::TransferStats stats;
    return CloseLoad(*c, s, 0, true, &stats);
  });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
  // Once the load is aborted the writer must be let go too, and the remaining Writes end quickly.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
}

// Asks for schemas, columns and health, each in a block of its own with its own context. The
// columns of s1.cols are chosen so that each takes another path: a length, a precision and scale,
// no bound, and NOT NULL.
TEST_F(DataAPITestbed, Catalog) {
  Serve();
  Sql("CREATE SCHEMA s1");
  Sql("CREATE TABLE s1.cols(a varchar(20), b numeric(10,2), c text, d int NOT NULL)");
  Sql("CREATE VIEW s1.v AS SELECT 1 AS x");
  auto c = Client();
  api::Session s = Connect(*c);
  {
    api::ListSchemaRequest r;
    *r.mutable_session() = s;
    grpc::ClientContext ctx;
    api::Schemas out;
    ASSERT_TRUE(c->ListSchema(&ctx, r, &out).ok());
    std::vector<std::string> names;
    for (const auto& x : out.schemas()) names.push_back(x.name());
    // The testbed's own schema qvhost is listed too.
    EXPECT_THAT(names, ::testing::IsSupersetOf({"public", "s1"}));
    // Names that begin with pg_ belong to PostgreSQL itself and must be left out of the list.
    for (const auto& n : names) EXPECT_NE(n.rfind("pg_", 0), 0u) << n;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  }
  {
    api::DescribeTableRequest r;
    *r.mutable_session() = s;
    r.set_schemaname("s1");
    r.set_tablename("cols");
    grpc::ClientContext ctx;
    api::Columns out;
    ASSERT_TRUE(c->DescribeTable(&ctx, r, &out).ok());
    ASSERT_EQ(out.columns_size(), 4);
    const auto& a = out.columns(0);
    EXPECT_EQ(a.databasetype(), "VARCHAR");
    EXPECT_TRUE(a.haslength());
    EXPECT_EQ(a.length(), 20);
    const auto& b = out.columns(1);
    EXPECT_TRUE(b.hasprecisionscale());
    EXPECT_EQ(b.precision(), 10);
    EXPECT_EQ(b.scale(), 2);
    // The type text has no declared length; the largest 64-bit value is reported for it.
    EXPECT_EQ(out.columns(2).length(), INT64_MAX);
    const auto& d = out.columns(3);
    // For an int neither a length nor a precision is known, and the has... flags say so. A reader
    // has to look at the flag before the value.
    EXPECT_FALSE(d.haslength());
    EXPECT_FALSE(d.hasprecisionscale());
    EXPECT_TRUE(d.hasnullable());
    EXPECT_FALSE(d.nullable());
    EXPECT_TRUE(a.nullable());
  }
  {
    api::DescribeTableRequest r;
    *r.mutable_session() = s;
    // The schema is called s1. Names are compared exactly and not folded to lower case, so S1 is
    // not found.
    r.set_schemaname("S1");
    r.set_tablename("cols");
    grpc::ClientContext ctx;
    api::Columns out;
    grpc::Status st = c->DescribeTable(&ctx, r, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "Table not found: S1.cols");
  }
  {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    auto h = grpc::health::v1::Health::NewStub(ch);
    for (const char* name : {"", "anything"}) {
      grpc::health::v1::HealthCheckRequest r;
      r.set_service(name);
      grpc::health::v1::HealthCheckResponse out;
      grpc::ClientContext ctx;
      ASSERT_TRUE(h->Check(&ctx, r, &out).ok());
      EXPECT_EQ(out.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    }
  }
}

// Two sessions differ only in their time-out: 0 means that idling does not end the session, 1 ends
// it after a second. The wait of 3.5 seconds is well past that second.
TEST_F(DataAPITestbed, IdleTimeOutEndsTheSessionAndRollsBack) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  auto c = Client();
  api::Session forever = Connect(*c, 0);
  api::Session brief = Connect(*c, 1);
  ASSERT_TRUE(dataapi::Open(*c, brief, "INSERT", CsvParams("t")).ok());
  ASSERT_TRUE(WriteRows(*c, brief, {"1,a\n"}).ok());
  std::this_thread::sleep_for(3500ms);
  grpc::Status st = WriteRows(*c, brief, {"2,a\n"});
  // An ended session is answered just like one that never was.
  EXPECT_EQ(st.error_message(), "session not exists: " + brief.id());
  // The row written before the time-out belonged to a load that was never closed, so it is rolled
  // back.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
  EXPECT_TRUE(SessionAlive(forever));
}

// The client must be a separate process, since the test kills it without any chance to disconnect.
// It is started with its standard output on a pipe, tells its two session ids there, and is
// killed; the service then has to end both sessions.
TEST_F(DataAPITestbed, KilledHealthCheckedClientIsTornDown) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child the pipe's write end becomes standard output, and the read end, which only the
  // test uses, is closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  auto cfg = ClientConfig();
  std::vector<std::string> args = {DATAAPI_TEST_CLIENT, std::to_string(port_), cfg.Qvdb.Host,
                                   std::to_string(cfg.Qvdb.Port), cfg.Qvdb.Username, cfg.Qvdb.Password, db_};
  // posix_spawn wants an array of writable pointers that ends with null. They point into the
  // strings of args, so args must not change or go away before the call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The test's own copy of the write end is closed by now. If the child exits without printing,
  // read returns 0 and the loop ends, and the check for "ready " fails instead of the test
  // hanging.
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  // Skips the six characters of "ready ", which leaves the two ids with a space between them.
  std::istringstream ids(line.substr(6));
  api::Session a, b;
  std::string x, y;
  ids >> x >> y;
  a.set_id(x);
  b.set_id(y);
  EXPECT_TRUE(SessionAlive(a));
  EXPECT_TRUE(SessionAlive(b));
  // SIGKILL cannot be caught, so no Disconnect and no Close is sent. The server can learn of the
  // end only from the lost connection.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  bool gone = false;
  // Looks every 100 ms, for about 10 seconds at most, until neither session is found.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = !SessionAlive(a) && !SessionAlive(b);
  }
  EXPECT_TRUE(gone);
  // The client had one row in a load it left open; that row must not stay.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
}

// Which session goes with which health watch, and that a session without one is left alone when
// its client goes away.
TEST_F(DataAPITestbed, ReplacedWatchAndKeepAliveClientLeftAlone) {
  Serve();
  // Two watches over one plain connection without health checking of its own.
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  // Both stubs use the one channel, so the watches and the Connects reach the service over the
  // same connection.
  auto h = grpc::health::v1::Health::NewStub(ch);
  auto q = api::Qvss::NewStub(ch);
  auto watch = [&](grpc::ClientContext* ctx) {
    grpc::health::v1::HealthCheckRequest r;
    auto reader = h->Watch(ctx, r);
    grpc::health::v1::HealthCheckResponse resp;
    // Waits for the first answer, which proves that the service has the watch before the next
    // Connect is sent. The test rests on this order: first watch, session "before", second watch,
    // session "after".
    EXPECT_TRUE(reader->Read(&resp));
    return reader;
  };
  grpc::ClientContext w1, w2;
  auto r1 = watch(&w1);
  api::Session before = Connect(*q);
  auto r2 = watch(&w2);
  api::Session after = Connect(*q);
  // Ending the second watch ends the session connected after it and spares the one connected
  // before it.
  w2.TryCancel();
  (void)r2->Finish();
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = !SessionAlive(after);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(SessionAlive(before));
  w1.TryCancel();
  (void)r1->Finish();
  // That something does not happen can only be checked after a wait. The end of the first watch,
  // replaced by the second, must not end "before" either.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(SessionAlive(before));

  // A keep-alive client keeps no watch: its session outlives its connection.
  api::Session kept;
  {
    auto cfg = ClientConfig();
    // The periods are given twice, as text and as durations, and the two have to agree.
    cfg.KeepAlive = dataapi::KeepAliveParam{"10s", "5s", true, 10s, 5s};
    auto c = dataapi::NewClient(cfg, std::nullopt);
    ASSERT_TRUE(c.ok());
    kept = Connect(**c);
  }
  // The client went out of scope with the block above; the wait gives the service time to notice,
  // and the session must still be there.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(SessionAlive(kept));
}

// Runs put on files whose rows cannot be cut at every line end: quoted line feeds, CR LF inside
// quotes, and blank lines. Then it checks the messages of the steps that can fail.
TEST_F(DataAPITestbed, PutCsvAndDelimitedFiles) {
  Serve();
  Sql("CREATE TABLE t(k int, v text)");
  auto p = CsvParams("t");
  p.Format.Csv.Header = true;
  // Header, a quoted line feed, small chunks: several writes of whole rows,
  // each opened by the header.
  std::string data = "k,v\n1,\"a\nb\"\n2,c\n3,d\n4,e\n";
  // The file has 24 bytes and a chunk holds 13, so it cannot go in one. A header taken for a row
  // would fail the load, as "k" is no integer.
  auto [rc, out] = Cli({"put", PutConfig(p, data, 13)});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(Value("SELECT string_agg(k || '=' || v, ' ' ORDER BY k) FROM t"), "1=a\nb 2=c 3=d 4=e");

  Sql("TRUNCATE t");
  p.Format.Csv.Header = false;
  p.Format.Csv.Newline = "CRLF";
  // The CR LF inside the quotes is part of the value and is loaded unchanged; only the one after
  // the closing quote ends the row.
  std::tie(rc, out) = Cli({"put", PutConfig(p, "1,a\r\n2,\"x\r\ny\"\r\n", 100)});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(Value("SELECT string_agg(k || '=' || v, ' ' ORDER BY k) FROM t"), "1=a 2=x\r\ny");

  Sql("TRUNCATE t");
  dataapi::WriteParams d = p;
  d.Format.FormatType = "DELIMITED";
  d.Format.Delimited.Columns = {{"k", "int"}, {"v", "text"}};
  d.Format.Delimited.Delimiter = "|";
  // The blank lines in between give no rows: three rows come out, although the file has six line
  // feeds.
  std::tie(rc, out) = Cli({"put", PutConfig(d, "1|a\n\n2|b\n\n\n3|c\n", 6)});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(Value("SELECT string_agg(k || '=' || v, ' ' ORDER BY k) FROM t"), "1=a 2=b 3=c");

  // Failures carry the prefix of their step.
  std::tie(rc, out) = Cli({"put", PutConfig(p, "1,toolongforthechunk\n", 5)});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("Fail to split file for dataapi, err: Not a complete row", 0), 0u) << out;
  std::tie(rc, out) = Cli({"put", dir_ + "/missing.json"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("Fail to get config for dataapi", 0), 0u) << out;
  std::tie(rc, out) = Cli({"put"});
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("A config file is needed"), std::string::npos) << out;
}

// put of a CSV file loads what COPY loads of the same file, with the same
// options, and logs no error on the way; or, when the file's line ends are
// not the declared Newline (which COPY does not know), fails naming it and
// leaves the table empty.
TEST_F(DataAPITestbed, PutOfCsvFilesLoadsWhatCopyLoads) {
  // For each case the same bytes go through put into put_t and through COPY into copy_t, and both
  // tables are compared with the expected rows. COPY thus vouches for the expectation, also where
  // put refuses the file.
  Serve();
  Sql("SET lock_timeout = '5s'");
  struct Case {
    const char* name;
    std::vector<std::string> columns;  // of the table, each "name type"
    std::string newline;
    bool header;
    std::string data;
    int64_t chunk;
    std::string rows;     // what COPY loads, and put unless it is refused
    std::string refused;  // put's output holds it, exit status 1, nothing loaded
  };
  std::string lfRows;  // about 1 MB
  // Makes 1,038,894 bytes: over the 100,000 above which only the number of rows is compared, and
  // under the chunk size of 2,000,000 that its case uses, so that the file goes as one chunk.
  for (int i = 1; i <= 30000; ++i) lfRows += std::to_string(i) + "," + std::string(28, 'x') + "\n";
  // The bytes in the refusals count from 0: in "k,v\n" and "1,a\n" the line feed is byte 3. In
  // "1,a\r\n" byte 3 is a carriage return, which Newline CR allows, so the line feed at byte 4 is
  // named. Cases that leave out the last member expect put to succeed.
  const std::vector<Case> cases = {
      {"a last line end and no options", {"n int"}, "", false, "1\n2\n3\n", 100, "(1) (2) (3)"},
      {"CR LF rows without the last CR LF", {"k int", "v text"}, "LF", false, "1,a\r\n2,b", 100, "(1,a) (2,b)"},
      {"CR LF rows without the last CR LF, two chunks", {"k int", "v text"}, "LF", false, "1,a\r\n2,b", 6,
       "(1,a) (2,b)"},
      {"a header and rows, no newline option", {"k int", "v text"}, "", true, "k,v\n1,a\n2,b\n", 100, "(1,a) (2,b)"},
      {"a header only", {"k int", "v text"}, "", true, "k,v\n", 100, ""},
      {"a header only, without its line end", {"k int", "v text"}, "LF", true, "k,v", 100, ""},
      {"LF rows under CRLF with a header, one chunk", {"k int", "v text"}, "CRLF", true, "k,v\n1,a\n2,b\n", 100,
       "(1,a) (2,b)", "the header row of " + dir_ + "/data holds a line feed without a carriage return before it at "
       "byte 3, outside a quoted field, which Newline CRLF does not allow"},
      {"CR rows under LF with a header", {"a int", "b int"}, "LF", true, "a,b\r1,2\r3,4\r", 100, "(1,2) (3,4)",
       "holds a carriage return at byte 3, outside a quoted field, which Newline LF does not allow"},
      {"LF rows under CR", {"k int", "v text"}, "CR", false, "1,a\n2,b\n", 100, "(1,a) (2,b)",
       "a row of " + dir_ + "/data holds a line feed at byte 3"},
      {"CR LF rows under CR", {"k int", "v text"}, "CR", false, "1,a\r\n2,b\r\n", 100, "(1,a) (2,b)",
       "a row of " + dir_ + "/data holds a line feed at byte 4"},
      {"30,000 LF rows under CRLF with a header, one chunk", {"k int", "v text"}, "CRLF", true, "k,v\n" + lfRows,
       2000000, "30000 rows", "which Newline CRLF does not allow"},
  };
  for (const auto& k : cases) {
    std::string columns;
    for (const auto& c : k.columns) columns += (columns.empty() ? "" : ", ") + c;
    Sql("DROP TABLE IF EXISTS put_t, copy_t");
    Sql("CREATE TABLE put_t(" + columns + ")");
    Sql("CREATE TABLE copy_t(" + columns + ")");
    dataapi::WriteParams p;
    p.Schema = "public";
    p.Table = "put_t";
    // The table's columns are written as "name type"; the insert column is the part before the
    // first space, so "k int" gives k.
    for (const auto& c : k.columns) p.InsertColumns.push_back(c.substr(0, c.find(' ')));
    p.Format.FormatType = "CSV";
    p.Format.Csv.Newline = k.newline;
    p.Format.Csv.Header = k.header;
    auto r = cmd::clitest::RunCli(QVSSCLI, {"put", PutConfig(p, k.data, k.chunk)});
    if (k.refused.empty()) {
      EXPECT_EQ(r.status, 0) << k.name << ": " << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("[ERROR]"), std::string::npos) << k.name << ": " << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << k.name << ": " << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("Fail to split file for dataapi"), std::string::npos) << k.name << ": " << r.out;
      EXPECT_NE((r.out + r.err).find(k.refused), std::string::npos) << k.name << ": " << r.out << r.err;
    }
    // Reads the file that PutConfig wrote for this case. COPY is told about the header but not
    // about the line end, which it finds out by itself.
    Sql("COPY copy_t FROM '" + dir_ + "/data' (FORMAT csv" + (k.header ? ", HEADER" : "") + ")");
    // The rows, or for a large file their count.
    const char* rows = k.data.size() > 100000
                           ? "SELECT CASE WHEN count(*) = 0 THEN '' ELSE count(*) || ' rows' END FROM %s"
                           : "SELECT coalesce(string_agg(t::text, ' ' ORDER BY t::text), '') FROM %s t";
    EXPECT_EQ(Value(qv::Sprintf(rows, "copy_t")), k.rows) << k.name;
    // A refused put must leave its table empty, even if part of the file had been sent before the
    // fault was found.
    EXPECT_EQ(Value(qv::Sprintf(rows, "put_t")), k.refused.empty() ? k.rows : "") << k.name;
    // No load is left open holding the table: a refused put ends its own.
    Sql("TRUNCATE put_t");
  }
}

TEST_F(DataAPITestbed, PutWithCredentialsOverTheHealthCheckedChannel) {
  // The health watch passes the same guard: were its stream without the
  // credentials, no connection would become healthy and put would fail.
  Serve(true, [&](grpc::ServerContext* ctx) {
    auto cr = api::CredentialsOf(*ctx);
    // Every call has to bring this name and password, and the refusal here is what the second put
    // below runs into.
    if (cr.username != "admin" || cr.password != "secret")
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Wrong authentication info");
    return grpc::Status::OK;
  });
  Sql("CREATE TABLE t(k int, v text)");
  const std::string cfg = PutConfig(CsvParams("t"), "1,a\n2,b\n", 100);
  auto [rc, out] = Cli({"put", "-U", "admin", "-P", "secret", cfg});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "2");
  // The same configuration file without -U and -P: it carries no credentials of its own, so this
  // put already fails while connecting.
  std::tie(rc, out) = Cli({"put", cfg});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("Fail to connect to qvss server", 0), 0u) << out;
}

TEST_F(DataAPITestbed, TLSClientFilesAndTheServerNameSetting) {
  const std::string certs = dir_ + "/certs";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(loadertest::MakeTestCertificates(certs));
  auto read = [](const std::string& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  // The server asks for a client certificate and checks it against ca.pem, so a client without its
  // files cannot complete the handshake.
  grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = read(certs + "/ca.pem");
  // The private key comes first in the pair, the certificate second.
  o.pem_key_cert_pairs.push_back({read(certs + "/server.key"), read(certs + "/server.pem")});
  Serve(true, nullptr, grpc::SslServerCredentials(o));
  const std::string client = dir_ + "/client";
  std::filesystem::create_directories(client);
  // The copies take the file names the client looks for under CertPath: client.crt, client.key and
  // ca.crt.
  std::filesystem::copy_file(certs + "/client.pem", client + "/client.crt");
  std::filesystem::copy_file(certs + "/client.key", client + "/client.key");
  std::filesystem::copy_file(certs + "/ca.pem", client + "/ca.crt");
  auto cfg = ClientConfig();
  cfg.CertPath = client;
  // The server's certificate names 127.0.0.1, not the default "qvss_s".
  {
    auto c = dataapi::NewClient(cfg, std::nullopt);
    // Making the client succeeds, because nothing has been dialled yet. The wrong server name
    // shows only when Connect needs the channel.
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(dataapi::ConnectQvss(cfg, **c).ok());
  }
  cfg.TLSServerName = "127.0.0.1";
  // Serve got no guard here, so the user and password are sent but not checked; the connection
  // depends on the certificates and the name alone.
  auto c = dataapi::NewClient(cfg, dataapi::Authentication{"u", "p"});
  ASSERT_TRUE(c.ok());
  auto s = dataapi::ConnectQvss(cfg, **c);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_TRUE(SessionAlive(*s));
}

// Sets the PG* variables for the life of the object.
struct Environment {
  explicit Environment(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  // Removes the variables instead of putting earlier values back, so a variable that was set
  // before the object existed is unset afterwards.
  ~Environment() {
    for (const auto& [k, v] : vars_) unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The program is given a full database identity through its environment, and Connect must still
// use nothing but the request's. The test goes on to the ids, the cap on sessions, Connects that
// were given up, and what the log shows of an id.
TEST_F(DataAPITestbed, SessionsOfTheProgramHaveOnlyTheCallersIdentity) {
  ::controller::Qvss q("dataapi_identity");
  // Low enough to be reached with the three sessions below.
  q.conf.push_back({"maxdatasessions", "3"});
  {
    // The server's own identity: the superuser's passfile and variables.
    Environment env({{"PGHOST", info_->host},
                     {"PGPORT", std::to_string(info_->port)},
                     {"PGUSER", info_->user},
                     {"PGDATABASE", db_},
                     {"PGPASSFILE", info_->passfile},
                     {"PGPASSWORD", info_->password}});
    // Started inside the block, so the program inherits the variables; after the block this
    // process no longer has them.
    ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  }
  auto c = api::Qvss::NewStub(q.Channel());
  // Fills the request directly, without the client library, so that the user, password and
  // deadline of each attempt are exactly the ones given.
  auto connect = [&](const std::string& user, const std::string& password, api::Session* s,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    api::ConnectRequest r;
    r.set_host(info_->host);
    r.set_port(info_->port);
    r.set_db(db_);
    r.set_username(user);
    r.set_password(password);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return c->Connect(&ctx, r, s);
  };
  api::Session s;
  grpc::Status st;
  {
    grpc::ClientContext ctx;
    st = c->Connect(&ctx, {}, &s);
  }
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Missing Username: a session connects with the database user and password of its request");
  EXPECT_EQ(connect("", "", &s).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A user without a password: the passfile and PGPASSWORD would serve,
  // and are not used.
  st = connect(info_->user, "", &s);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("no password supplied"), std::string::npos) << st.error_message();

  api::Session s1, s2;
  ASSERT_TRUE(connect(info_->user, info_->password, &s1).ok());
  ASSERT_TRUE(connect(info_->user, info_->password, &s2).ok());
  for (const auto& id : {s1.id(), s2.id()}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Both halves are compared, so that an id with one fixed half would be noticed.
  EXPECT_NE(s1.id().substr(0, 16), s2.id().substr(0, 16));
  EXPECT_NE(s1.id().substr(16), s2.id().substr(16));
  auto listSchema = [&](const std::string& id) {
    api::ListSchemaRequest r;
    r.mutable_session()->set_id(id);
    grpc::ClientContext ctx;
    api::Schemas out;
    return c->ListSchema(&ctx, r, &out);
  };
  EXPECT_TRUE(listSchema(s1.id()).ok());
  // The ids next to one's own open nothing.
  for (int delta : {-1, 1}) {
    std::string near = s1.id();
    char& last = near.back();
    // Steps the last digit up or down around the circle of 16: f plus 1 is (15 + 16 + 1) % 16 = 0,
    // and 0 less 1 is (0 + 16 - 1) % 16 = 15, which is f. The added 16 keeps the sum from falling
    // below zero.
    last = "0123456789abcdef"[(std::string("0123456789abcdef").find(last) + 16 + delta) % 16];
    st = listSchema(near);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "session not exists: " + near);
  }

  // The cap: a third session fits, a fourth is refused.
  api::Session s3, s4;
  // With s1 and s2 this makes three, so the Connects that failed above have not used up any of the
  // places.
  ASSERT_TRUE(connect(info_->user, info_->password, &s3).ok());
  st = connect(info_->user, info_->password, &s4);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "too many data-API sessions are open; disconnect one or raise maxdatasessions");
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    ASSERT_TRUE(c->Disconnect(&ctx, s3, &e).ok());
  }

  // Connects whose callers gave up before the answer leave no backend.
  const std::string backends = "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'qvss session %' "
                             "AND datname = current_database()";
  ASSERT_TRUE(::controller::Eventually([&] { return Value(backends) == "3"; }))  // s1, its catalog connection, s2
      << Value(backends);
  // Five milliseconds are too short for most of a Connect, so the calls are given up at different
  // points of the work on the server.
  for (int i = 0; i < 10; i++) {
    api::Session gone;
    (void)connect(info_->user, info_->password, &gone, std::chrono::milliseconds(5));
  }
  // Without this pause the check below could pass too early, before a late connection has shown up
  // among the backends.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(::controller::Eventually([&] { return Value(backends) == "3"; })) << Value(backends);
  // And the cap still has room for one.
  ASSERT_TRUE(connect(info_->user, info_->password, &s3).ok());
  EXPECT_EQ(q.Stop(), 0);
  // The logs show no id whole.
  for (const auto& l : q.lines) {
    // By now s3 holds the id from the last Connect. The log may show the first 8 characters of an
    // id, as the check below expects, but never all 32.
    for (const auto& id : {s1.id(), s2.id(), s3.id()}) EXPECT_EQ(l.find(id), std::string::npos) << l;
  }
  EXPECT_TRUE(::controller::Contains(q.lines, "session:" + s1.id().substr(0, 8) + " initialized"))
      << ::testing::PrintToString(q.lines);
}

// A Connect whose call ends after the handler's last look at it (here: a
// frame that lingers after the body) cannot send its answer: the session it
// made is closed again, with its database connection.
TEST_F(DataAPITestbed, AConnectWhoseAnswerCannotBeSentLeavesNoSession) {
  // Runs the call as usual and then, for Connect only, holds the finished answer back for 1.5
  // seconds.
  frame_ = [](grpc::ServerContext*, const char* method, const std::string&, const std::function<grpc::Status()>& body) {
    grpc::Status st = body();
    if (std::string(method) == "/api.Qvss/Connect") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return st;
  };
  // Serve hands frame_ to the service only at this point, so it has to be set before.
  Serve();
  auto c = api::Qvss::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                  grpc::InsecureChannelCredentials()));
  const std::string backends = "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'qvss session %' "
                               "AND datname = current_database()";
  api::ConnectRequest r;
  r.set_host(info_->host);
  r.set_port(info_->port);
  r.set_db(db_);
  r.set_username(info_->user);
  r.set_password(info_->password);
  for (int i = 0; i < 3; i++) {
    grpc::ClientContext ctx;
    // Long enough for the database connection on a busy machine, shorter
    // than the frame's lingering.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1000));
    api::Session s;
    grpc::Status st = c->Connect(&ctx, r, &s);
    // The caller gives up after 1 second, while the answer is held back. It never learns the
    // session's id and so could not disconnect it.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  }
  EXPECT_TRUE(::controller::Eventually([&] { return Value(backends) == "0"; })) << Value(backends);
  // An answered Connect keeps its session.
  frame_ = nullptr;
  // The frame takes effect only on a new service, so the server is stopped and started again. It
  // gets a new port, which is why c2 opens a new channel.
  StopServer();
  Serve();
  auto c2 = api::Qvss::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                   grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  api::Session s;
  ASSERT_TRUE(c2->Connect(&ctx, r, &s).ok());
  EXPECT_TRUE(SessionAlive(s));
}

// The whole way of a put through the qvss program: the password stands encrypted in the
// configuration and is compared with the plain one that qvsscli sends.
TEST_F(DataAPITestbed, PutThroughTheQvssProgramWithAuthentication) {
  services::Intelligencer intel;
  // Encrypted with the key k1, which the program is given in its "shadow" setting below; with
  // another key it could not recover the password.
  auto shadowed = intel.Encrypt(qv::Context::Background(), qvss::KeyText("k1", "s3cret"));
  ASSERT_TRUE(shadowed.ok());
  ::controller::Qvss q("dataapi_put");
  q.conf.push_back({"shadow", "{\"Key\": \"k1\"}"});
  q.conf.push_back({"authentication", "{\"Username\": \"admin\", \"Password\": \"SHADOW:" + *shadowed + "\"}"});
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  port_ = q.port;  // the client configuration names the program's port
  Sql("CREATE TABLE t(k int, v text)");
  auto p = CsvParams("t");
  p.Format.Csv.Header = true;
  // Twenty bytes in chunks of 13, so the credentials have to hold for a put of more than one
  // Write. Built after port_ was set, as the file records the port.
  const std::string cfg = PutConfig(p, "k,v\n1,a\n2,\"b\nc\"\n3,d\n", 13);
  auto [rc, out] = Cli({"put", "-U", "admin", "-P", "s3cret", cfg});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(Value("SELECT string_agg(k || '=' || v, ' ' ORDER BY k) FROM t"), "1=a 2=b\nc 3=d");
  // The same file and the same user, only the password differs, so nothing else can be the cause
  // of the failure.
  std::tie(rc, out) = Cli({"put", "-U", "admin", "-P", "wrong", cfg});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("Fail to connect to qvss server", 0), 0u) << out;
  // A session of the program's data API, and the catalog through it.
  auto c = dataapi::NewClient(ClientConfig(), dataapi::Authentication{"admin", "s3cret"});
  ASSERT_TRUE(c.ok());
  api::Session s = Connect(**c);
  api::ListTableRequest r;
  *r.mutable_session() = s;
  r.set_schema("public");
  grpc::ClientContext ctx;
  api::Tables tables;
  ASSERT_TRUE((*c)->ListTable(&ctx, r, &tables).ok());
  // Just t: the put above has left no other table that the list would show in public.
  EXPECT_EQ(tables.tables_size(), 1);
  EXPECT_EQ(q.Stop(), 0);
}

}  // namespace
}  // namespace qvss::controller
