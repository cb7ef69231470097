// External tables of the testbed against the real qvfdist server: readable
// scans over three segments, the custom formatter path, rejected rows and
// their error log, writable tables, the load engine's DDL, EXPLAIN, cancel
// and s3 locations.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pg_session.h"
#include "qvss/server/format/frame.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/testbed.h"

namespace qvtestbed {
namespace {

using qvss::flow::ChannelFlow;
using qvss::flow::DefaultFlowData;
using qvss::flow::FlowDataPtr;
using qvss::format::FData;
using qvss::qvfdist::ReadSession;
using qvss::qvfdist::ServerImpl;
using qvss::qvfdist::WriteSession;
using testing::FixtureCluster;
using testing::FreshDatabaseSession;
using testing::PgSession;

// A GetFlow that counts the gets that found the end of the data: one per
// segment request.
class CountingFlow : public qvss::flow::GetFlow {
 public:
  explicit CountingFlow(std::shared_ptr<ChannelFlow> inner) : inner_(std::move(inner)) {}
  // A null item is taken as the end of the data. It is passed on unchanged, so the counting does
  // not alter what the server sees.
  FlowDataPtr Get(const qv::Context& ctx) override {
    FlowDataPtr item = inner_->Get(ctx);
    if (!item) ends_++;
    return item;
  }
  bool IsDrained() override { return inner_->IsDrained(); }
  int ends() const { return ends_.load(); }

 private:
  std::shared_ptr<ChannelFlow> inner_;
  // Atomic because the server's side raises it through Get() while the test's thread reads it.
  std::atomic<int> ends_{0};
};

// A PutFlow that keeps every body posted by the writing segments.
class CollectingFlow : public qvss::flow::PutFlow {
 public:
  // Does nothing, so the collected bodies stay readable after the writing has ended.
  void Close() override {}
  // Copies each buffer into a string of its own, because the item is released before returning.
  // The row count is read first, as it is gone after the reset. The lock keeps bodies posted at
  // the same time from corrupting the vector.
  int64_t Put(const qv::Context&, FlowDataPtr& item) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& d : item->GetData()) bodies_.emplace_back(d->View());
    int64_t n = item->RowCount();
    item.reset();
    return n;
  }
  // Returns a copy made under the lock, so the caller can walk it while further posts arrive.
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;  // guards bodies_
  std::vector<std::string> bodies_;
};

// One qvfdist server for the whole test program.
class ExtTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_shared<ServerImpl>("127.0.0.1:0");
    qv::Status st = server_->Start(std::nullopt);
    ASSERT_TRUE(st.ok()) << st.message();
    // The test formatter is loaded from the cluster's own library directory.
    ClusterInfo info = FixtureCluster();
    // Replaced by a rename, never rewritten in place: backends of other
    // tests may have the library mapped.
    const std::string lib = info.run_dir + "/lib/qvext_test_formatter.so";
    // The process id keeps test programs running side by side from writing the same temporary
    // file. It lies in the target's own directory, so the rename stays within one file system and
    // swaps the library in one step.
    const std::string tmp = lib + "." + std::to_string(getpid());
    std::filesystem::copy_file(QVEXT_TEST_FORMATTER, tmp, std::filesystem::copy_options::overwrite_existing);
    // Set before the rename, so the library never appears under its final name with a mode that
    // keeps the backends from loading it.
    chmod(tmp.c_str(), 0644);
    std::filesystem::rename(tmp, lib);
  }
  static void TearDownTestSuite() {
    if (server_) (void)server_->Stop();
    server_.reset();
  }

  static int port() { return server_->Port(); }
  // The token of the tests' sessions, the first element of their paths.
  static inline const std::string kTok = "00112233445566778899aabbccddeeff";
  // The token is the first path element and the rest is the session's key: Location("/t/text")
  // reaches the session served as "/t/text". Characters such as double quotes must be
  // percent-encoded by the caller, while the key given to Serve holds them plain.
  static std::string Location(const std::string& path) {
    return "qvfdist://127.0.0.1:" + std::to_string(port()) + "/" + kTok + path;
  }

  // A read session under `key` fed by a channel flow.
  struct Reader {
    std::shared_ptr<ChannelFlow> channel = std::make_shared<ChannelFlow>();
    std::shared_ptr<CountingFlow> counting = std::make_shared<CountingFlow>(channel);
    std::shared_ptr<ReadSession> session;
    // Declared last and so destroyed first: when a failed assertion leaves a test before Stop(),
    // the jthread requests the stop and joins before the other members go.
    std::jthread producer;
  };
  // `infos`: the info texts of the items, as far as given.
  static std::unique_ptr<Reader> Serve(const std::string& key, std::vector<std::string> items,
                                       bool close = true, std::vector<std::string> infos = {}) {
    auto r = std::make_unique<Reader>();
    // The channel is opened and the session attached before the producer starts and before the
    // caller runs any SQL, so a scan finds its key from the first request on.
    r->channel->Open();
    r->session = std::make_shared<ReadSession>(key, kTok);
    r->session->SetInput(std::static_pointer_cast<qvss::flow::GetFlow>(r->counting));
    EXPECT_TRUE(server_->SessionAttach(r->session).ok());
    // Serve returns while this thread still runs, so the lambda owns its data: it shares the
    // channel and takes the items and infos by move.
    r->producer = std::jthread([ch = r->channel, items = std::move(items), close,
                                infos = std::move(infos)](std::stop_token stop) {
      auto ctx = qv::WithCancel(qv::Context::Background());
      // Turns a stop request into a cancelled context, which ends a Put that waits for a reader. A
      // scan that fails early may leave items nobody will take, and joining the thread would
      // otherwise hang.
      std::stop_callback cb(stop, [&] { ctx.Cancel(); });
      for (size_t i = 0; i < items.size(); ++i) {
        auto d = FData::New();
        d->Write(items[i]);
        // Infos pair with items by index; items beyond the end of the list are sent without an
        // info text.
        if (i < infos.size()) d->SetInfo(infos[i]);
        FlowDataPtr item = std::make_unique<DefaultFlowData>(std::move(d));
        if (ch->Put(ctx.ctx, item) <= 0) return;
      }
      // The close marks the end of the data. With close false the scan keeps waiting, which the
      // cancel test relies on.
      if (close) ch->Close();
    });
    return r;
  }
  // The stop request comes before the join, so that a producer stuck in Put is released. The
  // session is detached last, when nothing feeds it any more. The Reader itself stays with the
  // caller.
  static void Stop(std::unique_ptr<Reader>& r) {
    r->producer.request_stop();
    r->producer.join();
    server_->SessionDetach(r->session->Key());
  }

  static std::shared_ptr<ServerImpl> server_;
};
std::shared_ptr<ServerImpl> ExtTable::server_;

// Wraps the payload in a frame with the JSON magic and does not look at the content, so
// Frame("{bad") is a well-formed frame that fails only when its JSON is parsed.
std::string Frame(const std::string& payload) {
  std::vector<uint8_t> out;
  qvss::format::AppendFrame(out, qvss::format::kMagicJSON,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                     payload.size()));
  return std::string(out.begin(), out.end());
}

// The ASSERT leaves only this helper, not the test that called it: after a failed statement the
// test is marked as failed but goes on with its next line.
void Ok(const PgSession& s, const std::string& sql) {
  auto o = s.Exec(sql);
  ASSERT_TRUE(o.ok) << sql << ": " << o.error;
}

TEST_F(ExtTable, CsvRecordsOfThreeSegmentsAllLand) {
  auto session = FreshDatabaseSession("ext_csv");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  // Items of 10 rows each, as a file job serves whole lines.
  std::vector<std::string> items;
  // Makes 300 items. A row such as 7,"name, 7",NA has the delimiter inside quotes and the null
  // marker in its last column.
  for (int i = 0; i < 3000; i += 10) {
    std::string item;
    for (int k = i; k < i + 10; k++) item += std::to_string(k) + ",\"name, " + std::to_string(k) + "\",NA\n";
    items.push_back(item);
  }
  // The key has plain double quotes while the location below spells them %22, so the read works
  // only if the server decodes the path before looking up the session.
  auto r = Serve("/qvfileload/\"public\".\"ext_csv\"", items);
  Ok(s, "CREATE TABLE target(id int, name text, note text) DISTRIBUTED BY (id)");
  Ok(s, "CREATE READABLE EXTERNAL TABLE \"public\".\"ext_csv\"(id int4, name text, note text) LOCATION('" +
            Location("/qvfileload/%22public%22.%22ext_csv%22") +
            "') FORMAT 'CSV'(delimiter as E'\\x2c' null as 'NA' quote as E'\\x22') ENCODING 'UTF8'");
  Ok(s, "INSERT INTO target SELECT * FROM \"public\".\"ext_csv\"");
  // Equal total and distinct counts show that no row was lost or read twice by the three segments.
  // The ids 0 to 2999 add up to 2999 * 3000 / 2 = 4498500, and count(note) is 0 because every NA
  // became NULL.
  EXPECT_EQ(s.Value("SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || sum(id) || ' ' || count(note) "
                    "FROM target"),
            "3000 3000 4498500 0");
  EXPECT_EQ(s.Value("SELECT name FROM target WHERE id = 7"), "name, 7");
  // Every one of the three segments read until its end of data.
  EXPECT_EQ(r->counting->ends(), 3);
  Stop(r);
}

TEST_F(ExtTable, TextFormatAndFillMissingFields) {
  auto session = FreshDatabaseSession("ext_text");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  // The first row holds a backslash and a t, which the TEXT format turns into a real tab inside
  // the value; \N in the second is NULL. No row has a third field, so each one needs the fill
  // option to be accepted.
  auto r = Serve("/t/text", {"1\tone\\ttab\n2\t\\N\n", "3\tthree\n"});
  Ok(s, "CREATE EXTERNAL TABLE ext_text(id int, name text, extra text) LOCATION('" + Location("/t/text") +
            "') FORMAT 'TEXT' (fill missing fields)");
  EXPECT_EQ(s.Value("SELECT string_agg(id || ':' || coalesce(name, '<null>') || ':' || coalesce(extra, '<null>'), "
                    "' ' ORDER BY id) FROM ext_text"),
            "1:one\ttab:<null> 2:<null>:<null> 3:three:<null>");
  Stop(r);
}

TEST_F(ExtTable, FormatterDecodesFramedRecordsAndBadOnesAreLogged) {
  auto session = FreshDatabaseSession("ext_fmt");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  Ok(s, "CREATE FUNCTION framed_json_in() RETURNS record AS 'qvext_test_formatter', 'framed_json_import' "
        "LANGUAGE C STABLE");
  // One item of 30000 records (several D blocks, so that records arrive cut
  // and the formatter asks for more), then 4 bytes of garbage and a frame
  // whose JSON does not parse.
  std::string big;
  // The padding runs from 0 to 96 characters, so record lengths vary and block borders fall at
  // different places within the records.
  for (int i = 0; i < 30000; i++) big += Frame("{\"n\": " + std::to_string(i) + ", \"pad\": \"" + std::string(i % 97, 'p') + "\"}");
  // The good record 101 comes after both bad ones, so it is found only if the formatter picks up
  // the stream again after each rejection.
  std::vector<std::string> items{big, "XXXX" + Frame("{bad") + Frame("{\"n\": 101}")};
  auto r = Serve("/qvkafkaload/\"public\".\"ext_fmt\"", items);
  Ok(s, "CREATE TABLE docs(doc json)");
  Ok(s, "CREATE READABLE EXTERNAL TABLE \"public\".\"ext_fmt\"(doc json) LOCATION('" +
            Location("/qvkafkaload/%22public%22.%22ext_fmt%22") +
            "') FORMAT 'CUSTOM'(formatter='framed_json_in') LOG ERRORS SEGMENT REJECT LIMIT 10 ROWS");
  Ok(s, "INSERT INTO docs SELECT * FROM \"public\".\"ext_fmt\"");
  // The big item gives 30000 rows with the sum 29999 * 30000 / 2 = 449985000; the record after the
  // garbage adds one row and 101.
  EXPECT_EQ(s.Value("SELECT count(*) || ' ' || sum((doc->>'n')::int) FROM docs"), "30001 449985101");
  // Both rejects lie in the same item and so in one segment's stream, where ordering by bytenum
  // puts the garbage before the unparsable frame.
  auto log = s.Exec("SELECT errmsg, encode(rawbytes, 'escape'), rawdata IS NULL, relname FROM "
                    "qv_read_error_log('\"public\".\"ext_fmt\"') ORDER BY bytenum");
  ASSERT_TRUE(log.ok) << log.error;
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(*log.rows[0][0], "framed_json_import: not a valid JSON frame");
  EXPECT_EQ(*log.rows[0][1], "XXXX");
  EXPECT_EQ(*log.rows[1][1], "{bad");
  // Rejected rows of the custom format are logged as bytes in rawbytes, and rawdata stays NULL.
  EXPECT_EQ(*log.rows[1][2], "t");
  EXPECT_EQ(*log.rows[1][3], "ext_fmt");
  // The load engine's count of the batch's rejected rows.
  EXPECT_EQ(s.Value("SELECT COUNT(*) FROM qv_read_error_log('\"public\".\"ext_fmt\"') WHERE cmdtime >= "
                    "'2000-01-01 00:00:00+00'"),
            "2");
  Stop(r);
}

TEST_F(ExtTable, RejectLimitFailsTheStatement) {
  auto session = FreshDatabaseSession("ext_limit");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  Ok(s, "CREATE FUNCTION framed_json_in() RETURNS record AS 'qvext_test_formatter', 'framed_json_import' "
        "LANGUAGE C STABLE");
  // One item goes whole to one segment: its three bad rows count together.
  auto r = Serve("/l/limit", {Frame("{}") + "XXXX" + "YYYY" + "ZZZZ" + Frame("{}")});
  // Three rejects against a limit of 3 already fail: the limit is the count that aborts the
  // statement, not a number of bad rows that is tolerated.
  Ok(s, "CREATE EXTERNAL TABLE ext_limit(doc json) LOCATION('" + Location("/l/limit") +
            "') FORMAT 'CUSTOM'(formatter='framed_json_in') LOG ERRORS SEGMENT REJECT LIMIT 3 ROWS");
  auto o = s.Exec("SELECT count(*) FROM ext_limit");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("segment reject limit reached, aborting operation"), std::string::npos) << o.error;
  // A PERCENT limit, checked once a segment has read the threshold's rows:
  // 2 rejects of 14 rows pass a limit of 40 percent, 1 of 2 does not.
  std::string five = Frame("{}") + Frame("{}") + Frame("{}") + Frame("{}") + Frame("{}");
  Ok(s, "SET qvhost.reject_percent_threshold = 2");
  // The percentage is worked out per segment, so a single segment has to see the whole item for
  // the numbers below to hold.
  Ok(s, "SET qvhost.ext_segments = 1");
  // In pct_pass the rejects come as row 6 (1 of 6, 17 percent) and row 13 (2 of 13, 15 percent),
  // both under 40. In pct_fail the reject is row 2, just at the threshold, and makes 50 percent.
  // Over its whole item it would be 1 of 3, or 33 percent, so the failure shows that the share is
  // checked while reading and not at the end.
  for (const auto& [name, data, pass] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {"pct_pass", five + "XXXX" + five + Frame("{}") + "YYYY" + Frame("{}"), true},
           {"pct_fail", Frame("{}") + "XXXX" + Frame("{}"), false}}) {
    auto rp = Serve("/l/" + name, {data});
    Ok(s, "CREATE EXTERNAL TABLE " + name + "(doc json) LOCATION('" + Location("/l/" + name) +
              "') FORMAT 'CUSTOM'(formatter='framed_json_in') SEGMENT REJECT LIMIT 40 PERCENT");
    auto pct = s.Exec("SELECT count(*) FROM " + name);
    EXPECT_EQ(pct.ok, pass) << name << ": " << pct.error;
    if (pass && pct.ok) {
      // Of the 14 rows the two rejected ones are left out of the result.
      EXPECT_EQ(*pct.rows[0][0], "12");
    }
    Stop(rp);
  }
  Ok(s, "RESET qvhost.ext_segments");
  // Without LOG ERRORS or a limit, a bad row fails the statement itself.
  auto r2 = Serve("/l/strict", {Frame("{}") + "XXXX" + Frame("{}")});
  Ok(s, "CREATE EXTERNAL TABLE ext_strict(doc json) LOCATION('" + Location("/l/strict") +
            "') FORMAT 'CUSTOM'(formatter='framed_json_in')");
  // Goes to libpq directly because the SQLSTATE is checked here; 22023 is PostgreSQL's
  // invalid_parameter_value.
  PGresult* res = PQexec(s.get(), "SELECT count(*) FROM ext_strict");
  EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(res, PG_DIAG_SQLSTATE), "22023");
  PQclear(res);
  Stop(r);
  Stop(r2);
}

// Buffers whose info text tells their first file line ("line": N) get
// rejected rows logged with their line in the file; the CSV parser's line
// count of the segment's stream is mapped, a quoted line break included (also
// in the stream's first record, where the parser does not know its line end
// yet and counts no quoted LF).
TEST_F(ExtTable, ErrorLogNumbersTheFileLinesThatBuffersTell) {
  auto session = FreshDatabaseSession("ext_errlines");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  // One segment reads all items in order, which makes the stream's line count, and so the expected
  // numbers, predictable.
  Ok(s, "SET qvhost.ext_segments = 1");
  struct Case {
    const char* name;
    const char* format;
    // Matched by index; infos may be shorter than items, as in the last case.
    std::vector<std::string> items, infos;
    std::string want;  // rawdata=linenum of the rejected rows
  };
  const Case cases[] = {
      {"csv: two files' buffers, one row over two lines",
       "CSV",
       {"1,1\nx,\"q\nr\"\n", "3,3\ny,4\n", "z,5\n"},
       {"{\"filename\": \"a\", \"line\": 2}", "{\"filename\": \"b\", \"line\": 100}", "{\"line\": 7}"},
       "x,\"q\nr\"=4 y,4=101 z,5=7"},
      {"csv: quoted line breaks in the stream's first row", "CSV", {"x,\"a\nb\"\n5,1\ny,1\n"}, {"{\"line\": 7}"},
       "x,\"a\nb\"=8 y,1=10"},
      {"csv, CR LF", "CSV", {"x,\"a\r\nb\"\r\n5,1\r\n", "y,1\r\n"}, {"{\"line\": 3}", "{\"line\": 20}"},
       "x,\"a\r\nb\"=4 y,1=20"},
      {"text", "TEXT", {"1\t1\nx\t2\n", "y\t3\n"}, {"{\"line\": 5}", "{\"line\": 9}"}, "x\t2=6 y\t3=9"},
      {"no line told: the stream's lines", "CSV", {"1,1\nx,1\n", "y,1\n"}, {"{\"filename\": \"a\"}"},
       "x,1=2 y,1=3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A table name of its own for each case keeps the error logs apart, since they are read by
    // table name.
    const std::string t = "ext_l" + std::to_string(++n);
    auto r = Serve("/lines/" + t, c.items, true, c.infos);
    Ok(s, "CREATE EXTERNAL TABLE " + t + "(id int, v int) LOCATION('" + Location("/lines/" + t) + "') FORMAT '" +
              c.format + "' LOG ERRORS SEGMENT REJECT LIMIT 50 ROWS");
    Ok(s, "SELECT count(*) FROM " + t);
    // string_agg skips NULL inputs, so without the coalesce a row lacking a line number would
    // vanish from the text instead of showing up as null.
    EXPECT_EQ(s.Value("SELECT string_agg(rawdata || '=' || coalesce(linenum::text, 'null'), ' ' ORDER BY rawdata) "
                      "FROM qv_read_error_log('" + t + "')"),
              c.want)
        << c.name;
    Stop(r);
  }
}

TEST_F(ExtTable, ErrorLogSurvivesRollbackAndIsFilteredByTime) {
  auto session = FreshDatabaseSession("ext_errlog");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  Ok(s, "CREATE TABLE target(id int, v int)");
  auto r1 = Serve("/e/one", {"1,1\n2,x\n3,3\n"});
  Ok(s, "CREATE EXTERNAL TABLE ext_e(id int, v int) LOCATION('" + Location("/e/one") +
            "') FORMAT 'CSV' LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 5 ROWS");
  // The rollback takes back the inserted rows 1 and 3, but the reject of "2,x" must still be in
  // the log afterwards.
  Ok(s, "BEGIN");
  Ok(s, "INSERT INTO target SELECT * FROM ext_e");
  Ok(s, "ROLLBACK");
  Stop(r1);
  EXPECT_EQ(s.Value("SELECT count(*) FROM target"), "0");
  auto first = s.Exec("SELECT linenum, rawdata, errmsg FROM qv_read_persistent_error_log('ext_e')");
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(*first.rows[0][0], "2");
  EXPECT_EQ(*first.rows[0][1], "2,x");
  EXPECT_EQ(*first.rows[0][2], "invalid input syntax for type integer: \"x\"");
  // The plain log of a persistent table stays empty.
  EXPECT_EQ(s.Value("SELECT count(*) FROM qv_read_error_log('ext_e')"), "0");

  // Taken after the first load and before the second, so comparing cmdtime with it splits the log
  // between the two statements.
  std::string between = s.Value("SELECT clock_timestamp()");
  Ok(s, "DROP EXTERNAL TABLE ext_e");
  auto r2 = Serve("/e/two", {"4,y\n5,z\n6,6\n"});
  Ok(s, "CREATE EXTERNAL TABLE ext_e(id int, v int) LOCATION('" + Location("/e/two") +
            "') FORMAT 'CSV' LOG ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 5 ROWS");
  Ok(s, "INSERT INTO target SELECT * FROM ext_e");
  Stop(r2);
  // Only 6,6 is there: the first load was rolled back and the second rejected two of its three
  // rows.
  EXPECT_EQ(s.Value("SELECT count(*) FROM target"), "1");
  // The persistent log outlived the table's first definition; rows carry
  // their statement's start time.
  EXPECT_EQ(s.Value("SELECT count(*) FROM qv_read_persistent_error_log('ext_e')"), "3");
  EXPECT_EQ(s.Value("SELECT count(*) FROM qv_read_persistent_error_log('ext_e') WHERE cmdtime >= '" + between +
                    "'"),
            "2");
  // The second load's two rejects share one cmdtime, so three log rows have only two distinct
  // times.
  EXPECT_EQ(s.Value("SELECT count(DISTINCT cmdtime) FROM qv_read_persistent_error_log('ext_e')"), "2");
  EXPECT_EQ(s.Value("SELECT qv_truncate_persistent_error_log('ext_e')"), "t");
  EXPECT_EQ(s.Value("SELECT count(*) FROM qv_read_persistent_error_log('ext_e')"), "0");
}

TEST_F(ExtTable, WritableTablePostsEveryRowOnce) {
  auto session = FreshDatabaseSession("ext_write");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  const std::string key = "/qvfileunload/\"public\".\"ext_w\"";
  auto out = std::make_shared<CollectingFlow>();
  auto ws = std::make_shared<WriteSession>(key, kTok);
  ws->SetOutput(out);
  // Attached before the INSERT, so the segments find the session when they post.
  ASSERT_TRUE(server_->SessionAttach(ws).ok());
  Ok(s, "CREATE TABLE src(a int, b text)");
  // Every hundredth b is NULL; the others contain a double quote and a comma, so the CSV writer
  // has to both quote and escape them.
  Ok(s, "INSERT INTO src SELECT i, CASE WHEN i % 100 = 0 THEN NULL ELSE 'v\"' || i || ',x' END "
        "FROM generate_series(1, 30000) i");
  Ok(s, "CREATE WRITABLE EXTERNAL TABLE \"public\".\"ext_w\"(LIKE src) LOCATION('" +
            Location("/qvfileunload/%22public%22.%22ext_w%22") + "') FORMAT 'CSV'(FORCE QUOTE a,b)");
  Ok(s, "INSERT INTO \"public\".\"ext_w\" (SELECT * FROM src)");
  server_->SessionDetach(key);

  std::vector<std::string> bodies = out->bodies();
  EXPECT_GE(bodies.size(), 3u);  // spread over the segments
  std::vector<std::string> lines;
  // No value holds a line break, so cutting at each LF yields one line per row.
  for (const auto& b : bodies) {
    size_t p = 0;
    while (p < b.size()) {
      size_t e = b.find('\n', p);
      lines.push_back(b.substr(p, e - p));
      p = e + 1;
    }
  }
  ASSERT_EQ(lines.size(), 30000u);
  std::sort(lines.begin(), lines.end());
  // Sorting has put equal lines next to each other. With 30000 lines and no duplicates, every
  // source row was posted exactly once.
  EXPECT_TRUE(std::adjacent_find(lines.begin(), lines.end()) == lines.end());
  EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(), "\"7\",\"v\"\"7,x\""));
  // FORCE QUOTE applies to values only: a NULL is written as nothing at all, which keeps it
  // distinct from an empty string.
  EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(), "\"100\","));
  // Every segment sent its done request.
  EXPECT_EQ(ws->ActiveSegmentCount(), 0);
}

TEST_F(ExtTable, LoadEngineDefinitionsAreAccepted) {
  auto session = FreshDatabaseSession("ext_ddl");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  Ok(s, "CREATE TABLE \"public\".\"out\"(a int, b text, c json)");
  // No session is attached for this path: the test creates tables and reads the catalog but scans
  // none of them.
  const std::string loc = Location("/qvss/%22public%22.%22ext%20x%22");
  const std::vector<std::string> ddl = {
      "CREATE READABLE EXTERNAL TABLE \"public\".\"e1\"(\"a\" int4,\"b\" text,\"c\" json) LOCATION('" + loc +
          "') FORMAT 'CSV'(header delimiter as E'\\x2c' null as 'NA' quote as '''' force not null  a,b "
          "escape as E'\\x5c' newline 'LF' fill missing fields)  ENCODING 'UTF8' LOG ERRORS SEGMENT REJECT "
          "LIMIT 10 ROWS",
      "CREATE READABLE EXTERNAL TABLE \"public\".\"e2\"(LIKE \"public\".\"out\") LOCATION('" + loc +
          "') FORMAT 'CUSTOM'(formatter='avro_in', bytes_to_base64='1',ignore_deserialize_error='1')  LOG "
          "ERRORS PERSISTENTLY SEGMENT REJECT LIMIT 5 PERCENT",
      "CREATE READABLE EXTERNAL TABLE \"public\".\"e3\"(\"a\" int4) LOCATION('" + loc +
          "') FORMAT 'CUSTOM'(formatter='multi_container_in', value_columns='1',value_func_name=\"f\")",
      "CREATE READABLE EXTERNAL TABLE \"public\".\"e4\"(LIKE \"public\".\"out\") LOCATION('s3://s3.example.com/"
      "bucket/dir config_server=http://127.0.0.1:1/s3parameters/%22public%22.%22e4%22') FORMAT 'CSV'",
      "CREATE WRITABLE EXTERNAL TABLE \"public\".\"e5\"(LIKE \"public\".\"out\") LOCATION('" + loc +
          "') FORMAT 'CSV'(FORCE QUOTE a,b,c) ",
  };
  for (const auto& d : ddl) Ok(s, d);
  // The catalog question of the load engine: kind of error log per table.
  auto info = s.Exec(
      "\nSELECT c.relname, logerrors, array_to_string(ftoptions, ' ') LIKE '%log_errors=p%'\nFROM\n"
      "pg_catalog.pg_exttable t,\npg_catalog.pg_class c,\npg_catalog.pg_namespace n,\n"
      "pg_catalog.pg_foreign_table f\nWHERE c.relname LIKE 'e_'\nAND n.oid = c.relnamespace\n"
      "AND n.nspname = 'public'\nAND t.reloid = c.oid\nAND f.ftrelid = t.reloid ORDER BY 1");
  ASSERT_TRUE(info.ok) << info.error;
  // The pattern 'e_' matches names of exactly two characters, so the table "out" is not among the
  // five.
  ASSERT_EQ(info.rows.size(), 5u);
  // The first letter tells whether errors are logged, the second whether the log is persistent: e1
  // logs plainly (tf), e2 persistently (tt), and e3 not at all (ff).
  EXPECT_EQ(*info.rows[0][1] + *info.rows[0][2], "tf");
  EXPECT_EQ(*info.rows[1][1] + *info.rows[1][2], "tt");
  EXPECT_EQ(*info.rows[2][1] + *info.rows[2][2], "ff");
  Ok(s, "DROP EXTERNAL TABLE IF EXISTS \"public\".\"e1\"");
  // Options the stand-in cannot honour are refused when the table is made.
  auto bad = s.Exec("CREATE EXTERNAL TABLE e9(a int) LOCATION('" + loc + "') FORMAT 'CSV'(colour 'red')");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("unknown option \"colour\""), std::string::npos) << bad.error;
}

TEST_F(ExtTable, ExplainNeverConnects) {
  auto session = FreshDatabaseSession("ext_explain");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  // A bare listener takes the place of the server. The system completes incoming connections into
  // its backlog even though nobody accepts, so an attempt made during EXPLAIN would still be found
  // there afterwards.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int listen_port = acceptor.local_endpoint().port();
  Ok(s, "CREATE EXTERNAL TABLE ext_x(a int) LOCATION('qvfdist://127.0.0.1:" + std::to_string(listen_port) +
            "/x') FORMAT 'CSV'");
  Ok(s, "CREATE TABLE t(a int)");
  auto plan = s.Exec("EXPLAIN INSERT INTO t SELECT * FROM ext_x");
  ASSERT_TRUE(plan.ok) << plan.error;
  std::string text;
  for (auto& row : plan.rows) text += *row[0] + "\n";
  EXPECT_NE(text.find("Foreign Scan on ext_x"), std::string::npos) << text;
  // Without this, accept would block for ever in the good case; now an empty backlog shows up as
  // would_block.
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket peer(ioc);
  acceptor.accept(peer, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST_F(ExtTable, CancelDuringAWaitingScanIsPrompt) {
  ClusterInfo info = FixtureCluster();
  auto db = FreshDatabase("ext_cancel");
  ASSERT_TRUE(db.ok());
  // The application name lets the watcher find this backend in pg_stat_activity. The watcher needs
  // a connection of its own because this one is busy with the waiting scan, and its own query does
  // not match, having no such name.
  PgSession s(info.ConnString(*db) + " application_name=ext_cancel_probe");
  PgSession watcher(info.ConnString(*db));
  ASSERT_TRUE(s.connected()) << s.error();
  // A session whose flow gives nothing: the segments wait.
  auto r = Serve("/c/wait", {}, /*close=*/false);
  Ok(s, "CREATE EXTERNAL TABLE ext_wait(a int) LOCATION('" + Location("/c/wait") + "') FORMAT 'CSV'");
  // Returns without waiting for the result, which leaves this thread free to send the cancel.
  ASSERT_EQ(PQsendQuery(s.get(), "SELECT count(*) FROM ext_wait"), 1);
  auto start = std::chrono::steady_clock::now();
  // A cancel that reaches an idle backend has no effect, so the statement must be seen running
  // first. The deadline ends the loop if it never starts.
  while (watcher.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ext_cancel_probe' "
                       "AND state = 'active'") != "1") {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto cancelled_at = std::chrono::steady_clock::now();
  PGcancel* cancel = PQgetCancel(s.get());
  char err[256];
  // A return of 1 only says that the request was sent. Whether it worked is seen from the result
  // below, where 57014 is query_canceled.
  ASSERT_EQ(PQcancel(cancel, err, sizeof(err)), 1) << err;
  PQfreeCancel(cancel);
  PGresult* res = PQgetResult(s.get());
  EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(res, PG_DIAG_SQLSTATE), "57014");
  PQclear(res);
  while ((res = PQgetResult(s.get())) != nullptr) PQclear(res);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  // Works only because the results were read up to the null one; it shows that the cancel ended
  // the statement and not the session.
  EXPECT_EQ(s.Value("SELECT 1"), "1");
  r->channel->Close();
  Stop(r);
}

TEST_F(ExtTable, S3LocationFetchesItsParametersAndReadsTheBucket) {
  auto session = FreshDatabaseSession("ext_s3");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  namespace fs = std::filesystem;
  const std::string root = std::string(QV_RUN_DIR) + "/testbed-ext-s3-" + std::to_string(getpid());
  fs::remove_all(root);
  fs::create_directories(root + "/bucket/data/sub");
  fs::create_directories(root + "/bucket/other");
  // The location names the prefix data/, so a.csv and the nested sub/b.csv belong to the scan and
  // other/c.csv does not.
  std::ofstream(root + "/bucket/data/a.csv") << "1,a\n2,b\n";
  std::ofstream(root + "/bucket/data/sub/b.csv") << "3,c\n";
  std::ofstream(root + "/bucket/other/c.csv") << "9,z\n";
  // The files are read by the database backends, perhaps under another user, so the modes are set
  // whatever the umask. Directories also need the execute bit to be entered. The iterator does not
  // yield the root itself, which is handled after the loop.
  for (auto& e : fs::recursive_directory_iterator(root))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  fs::permissions(root, fs::perms(0755));

  const std::string key = "/s3parameters/\"public\".\"s3ext\"";
  auto params = std::make_shared<ReadSession>(key, kTok);
  // This session serves a fixed text in place of a flow, so it needs neither a channel nor a
  // producer.
  params->SetInput(std::string("[default]\naccessid = id\nsecret = s\nchunksize = 67108864\n"));
  ASSERT_TRUE(server_->SessionAttach(params).ok());
  // Makes the backends look for the bucket under this local directory: /bucket/data/ of the
  // location is read from root/bucket/data.
  Ok(s, "SET qvhost.s3_root = '" + root + "'");
  Ok(s, "CREATE READABLE EXTERNAL TABLE \"public\".\"s3ext\"(a int, b text) LOCATION('s3://s3.example.com/bucket/"
        "data/ config_server=http://127.0.0.1:" +
            std::to_string(port()) + "/" + kTok + "/s3parameters/%22public%22.%22s3ext%22') FORMAT 'CSV'");
  EXPECT_EQ(s.Value("SELECT string_agg(a || b, ' ' ORDER BY a) FROM s3ext"), "1a 2b 3c");
  // The same scan succeeded a moment ago, so the 404 below shows that the parameters are fetched
  // for each scan and not kept with the table.
  server_->SessionDetach(key);
  // Without its parameters the scan fails.
  auto o = s.Exec("SELECT count(*) FROM s3ext");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("status 404"), std::string::npos) << o.error;
  fs::remove_all(root);
}

// file:// locations: each is a file of this host that a segment reads, with
// the table's format (a header line skipped in every file).
TEST_F(ExtTable, FileLocationsAreReadByTheServer) {
  auto session = FreshDatabaseSession("ext_file");
  const PgSession& s = *session;
  ASSERT_TRUE(s.connected()) << s.error();
  namespace fs = std::filesystem;
  const std::string root = std::string(QV_RUN_DIR) + "/testbed-ext-file-" + std::to_string(getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  // Both files start with the header a,b. If it were skipped only in the first, the second file's
  // "a" would reach the int column and fail the scan.
  std::ofstream(root + "/a.csv") << "a,b\n1,\"x, y\"\n2,b\n";
  std::ofstream(root + "/b.csv") << "a,b\n3,c\n";
  for (auto& e : fs::directory_iterator(root)) fs::permissions(e.path(), fs::perms(0644));
  fs::permissions(root, fs::perms(0755));
  // The root has to be an absolute path, as it directly follows the host name in the URL.
  Ok(s, "CREATE READABLE EXTERNAL TABLE fext(a int, b text) LOCATION('file://localhost" + root +
            "/a.csv', 'file://localhost" + root + "/b.csv') FORMAT 'CSV'(header)");
  EXPECT_EQ(s.Value("SELECT string_agg(a || ':' || b, ' ' ORDER BY a) FROM fext"), "1:x, y 2:b 3:c");
  // Creating the table does not look at the file; its absence shows only when the table is
  // scanned.
  Ok(s, "CREATE READABLE EXTERNAL TABLE fmissing(a int, b text) LOCATION('file://localhost" + root +
            "/none.csv') FORMAT 'CSV'");
  auto o = s.Exec("SELECT count(*) FROM fmissing");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("could not open"), std::string::npos) << o.error;
  fs::remove_all(root);
}

}  // namespace
}  // namespace qvtestbed
