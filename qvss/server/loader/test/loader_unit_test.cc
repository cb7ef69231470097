// The load jobs' parts that need no database: block cutting, path patterns,
// the file reader over commands, batches and their listeners, the batch SQL
// task, tuples, formatters and the multi-target writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qvss/server/format/container.h"
#include "qvss/server/loader/common/batch.h"
#include "qvss/server/loader/common/target_job.h"
#include "qvss/server/loader/common/tuple.h"
#include "qvss/server/loader/fileload/file_reader.h"
#include "qvss/server/loader/fileunload/file_unload.h"
#include "qvss/utils/db/test/fake_connection.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/flow/throttle.h"

namespace qvss {
namespace {

using common::Batch;
using common::BatchQuitReason;
using fileload::GetDataBlockCSV;
using fileload::GetDataBlockDeli;

// The result of the CSV cutter is a byte count: how much of the data can be sent now, with the
// closing line end included. -1 means that no cut was found.
TEST(CsvCutter, CutsAfterTheLastLineEndOutsideQuotes) {
  struct Case {
    const char* name;
    std::string data;
    // Block size in bytes. Data shorter than this is taken as the end of the input and sent whole,
    // even without a final line end, so most cases set it to exactly the length of their data.
    size_t block;
    char quote, escape;
    std::string eol;
    bool header;
    int64_t want;
  };
  // In "a\nbb\nccc" the last line end is byte 4 of 8, so 5 bytes go out and "ccc" stays for the
  // next block. The header cases cut at 6, after "h1,h2\n", although the data is far shorter than
  // the block: the header rule comes before the short-data rule.
  const Case cases[] = {
      {"short data is sent whole", "a,b\nc", 100, '"', '"', "\n", false, 5},
      {"full block ends at last line end", "a\nbb\nccc", 8, '"', '"', "\n", false, 5},
      {"line end inside quotes is no cut", "a\n\"x\ny\"\nz", 9, '"', '"', "\n", false, 8},
      {"doubled quote reopens the quotes", "\"a\"\"\nb\"\nc", 9, '"', '"', "\n", false, 8},
      // The quote test comes before the escape test: with the quote as escape
      // byte, "C:\" closes after the backslash.
      {"backslash before closing quote", "\"C:\\\"\nnext", 10, '"', '"', "\n", false, 6},
      {"backslash escape keeps quotes open", "\"C:\\\"\nnext", 10, '"', '\\', "\n", false, -1},
      {"header cuts after first line", "h1,h2\na,b\n", 100, '"', '"', "\n", true, 6},
      {"header without line end has no cut", "h1,h2", 100, '"', '"', "\n", true, -1},
      {"CRLF line ends", "a\r\nb\r\nc", 7, '"', '"', "\r\n", false, 6},
      {"line end split at the edge of the data", "a\r\nb\r", 5, '"', '"', "\r\n", false, 3},
      {"one line longer than the block", "abcdefgh", 8, '"', '"', "\n", false, -1},
      // Quotes counted over the whole block: the last line end after an even
      // number of them, whatever lies between.
      {"quoted CRLF is no cut", "a\r\n\"x\r\ny\"\r\n\"z\r\n", 15, '"', '"', "\r\n", false, 11},
      {"unclosed quote at the end", "a,\"b\nc\n", 7, '"', '"', "\n", false, -1},
      {"quote byte other than the double quote", "'a\n'\nb'\n", 8, '\'', '\'', "\n", false, 5},
      {"the line end as quote byte", "a\"\nb\"\n", 6, '\n', '\n', "\n", false, 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetDataBlockCSV(c.data, c.block, c.quote, c.escape, c.eol, c.header), c.want) << c.name;
}

// For delimited text, a line end after an odd number of escape bytes belongs to the field, and the
// cutter has to fall back to an earlier one. In "a\nb\\\nc" the line end at byte 4 follows one
// backslash, so the cut is 2. With two backslashes they escape each other and the cut is 6, after
// the second line end.
TEST(DelimitedCutter, EscapedLineEndsAreNoCutPoints) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<char> escape;
    int type;
    int64_t want;
  };
  const Case cases[] = {
      {"one backslash escapes the line end", "a\nb\\\nc", '\\', 1, 2},
      {"two backslashes do not", "a\nb\\\\\nc", '\\', 1, 6},
      {"type 2 ignores escapes", "a\nb\\\nc", '\\', 2, 5},
      {"no line end at all", "abcdef", '\\', 1, -1},
      {"only escaped line ends", "\\\nabc", '\\', 1, -1},
  };
  // The block size equals the data size here, so the data counts as a full block and the
  // short-data rule does not hide the search for a line end.
  for (const auto& c : cases)
    EXPECT_EQ(GetDataBlockDeli(c.data, c.data.size(), "\n", c.escape, c.type), c.want) << c.name;
  EXPECT_EQ(GetDataBlockDeli("abc", 10, "\n", std::nullopt, 2), 3) << "short data is sent whole";
  // The count covers the whole three-byte line end: two lines of 4 bytes give 8, and the "c" is
  // left over.
  EXPECT_EQ(GetDataBlockDeli("a||\nb||\nc", 9, "||\n", std::nullopt, 2), 8) << "multi-byte end of line";
}

// Gives each test a directory of its own, which is removed with its content afterwards, so that
// files of one test cannot show up in another's patterns.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qvloaderXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Takes a path relative to the test directory, creates the directories on the way and returns
  // the full path. A file that already exists is overwritten.
  std::string Write(const std::string& rel, const std::string& content) {
    std::string p = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content can be read
    // by others as soon as the method returns.
    std::ofstream(p) << content;
    return p;
  }
  std::string dir_;
};

using GlobTest = TempDir;

TEST_F(GlobTest, MatchesElementByElementInAscendingOrder) {
  Write("a/x.csv", "");
  Write("a-b/x.csv", "");
  Write("a/y.txt", "");
  Write("b/x.csv", "");
  Write("c[1]/x.csv", "");
  // The two orders differ because '-' sorts before '/': compared as whole strings, "a-b/x.csv"
  // would come before "a/x.csv".
  auto r = fileload::Glob(dir_ + "/*/x.csv");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Element order ("a" before "a-b"), not the order of whole paths.
  EXPECT_EQ(*r, (std::vector<std::string>{dir_ + "/a/x.csv", dir_ + "/a-b/x.csv", dir_ + "/b/x.csv",
                                          dir_ + "/c[1]/x.csv"}));
  // The bracket stands for exactly one character, so "b" is the one directory that fits: "a" is
  // excluded, and "a-b" and "c[1]" are too long.
  EXPECT_EQ(fileload::Glob(dir_ + "/[^a]/?.csv")->size(), 1u);
  // Without the backslashes, [1] would be a character class, and the pattern would look for a
  // directory "c1".
  EXPECT_EQ(fileload::Glob(dir_ + "/c\\[1\\]/x.csv")->size(), 1u);
  EXPECT_EQ(*fileload::Glob(dir_ + "/a/y.txt"), std::vector<std::string>{dir_ + "/a/y.txt"});
  // A pattern that matches nothing is a success with an empty list, while the unclosed bracket
  // below is an error. Callers have to tell the two apart.
  EXPECT_TRUE(fileload::Glob(dir_ + "/none/*.csv")->empty());
  EXPECT_FALSE(fileload::Glob(dir_ + "/[ab/*.csv").ok());
}

// Collects what a reader puts, as the qvfdist session would take it.
struct Drain {
  std::shared_ptr<flow::ChannelFlow> flow = std::make_shared<flow::ChannelFlow>();
  std::vector<std::string> records, infos;
  // Declared last so that it is destroyed first: the thread is joined while the flow and the
  // vectors it writes to still exist.
  std::jthread t;
  Drain() {
    flow->Open();
    t = std::jthread([this] {
      // The loop ends only when Get gives nothing more, so whoever fills the flow has to close it,
      // or the join never returns.
      while (auto item = flow->Get(qv::Context::Background())) {
        // An item can carry several pieces of data. Each adds one entry to both vectors, so the
        // same index in records and infos means the same piece.
        for (auto& d : item->GetData()) {
          records.emplace_back(d->View());
          infos.push_back(d->Info());
        }
      }
    });
  }
};

std::shared_ptr<const format::Container> Csv(bool header = false) {
  format::CSVFormatOpts o;
  o.Delimiter = ",";
  o.Header = header;
  return *format::NewSingleFormatContainer(std::make_shared<format::CSVAndTextFormat>(o), format::kLocationValue,
                                           {{"k", "int", ""}, {"v", "text", ""}});
}

// Runs a reader to its end and returns its result. The options are taken by value, so the caller's
// copy stays usable for messages or a second run.
qv::Status ReadAll(fileload::FileReaderOptions o, Drain& d) {
  o.stream = d.flow;
  fileload::FileReader r(std::move(o));
  r.Start(qv::Context::Background());
  r.Join();
  // The reader is done by now, but the draining thread may still be storing the last items. Only
  // after this join may the caller look at the records.
  d.t.join();
  return r.Result();
}

using FileReaderTest = TempDir;

TEST_F(FileReaderTest, CommandsOutputErrorOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string cmd;
    // When true, text on the error output turns the result into a failure with that text as its
    // message, final line end included. Rows printed before are still delivered.
    bool stderrAsFail;
    std::string error;  // empty: success
    size_t rows;
  };
  // 200 kB of error output: more than a pipe holds, drained while reading.
  const std::string loud = "head -c 200000 /dev/zero | tr '\\0' x >&2; ";
  // The rows are checked in the failing cases too: a command that prints two rows and then exits
  // with 1 delivers both and still fails. A consumer therefore cannot take received rows as proof
  // of success.
  const Case cases[] = {
      {"error output only warns", loud + "printf '1,a\\n2,b\\n'", false, "", 2},
      {"error output as failure", "printf '1,a\\n'; printf 'bad thing\\n' >&2", true, "bad thing\n", 1},
      {"exit 1 after every row", "printf '1,a\\n2,b\\n'; exit 1", false, "exit status 1", 2},
      {"runs in its working directory", "cat here.csv", false, "", 1},
  };
  Write("here.csv", "7,z\n");
  for (const auto& c : cases) {
    Drain d;
    fileload::FileReaderOptions o;
    o.formatter = Csv();
    o.filenames = {c.cmd};
    // With isFile false, the entries of filenames are run as shell commands instead of being
    // opened.
    o.isFile = false;
    o.workdir = dir_;
    o.stderrAsFail = c.stderrAsFail;
    qv::Status st = ReadAll(o, d);
    EXPECT_EQ(st.message(), c.error) << c.name;
    // Line ends are counted over all records together, since how the output is split into blocks
    // is not fixed here.
    size_t lines = 0;
    for (auto& r : d.records) lines += std::count(r.begin(), r.end(), '\n');
    EXPECT_EQ(lines, c.rows) << c.name;
  }
}

TEST_F(FileReaderTest, StopEndsACommandThatPrintsNothing) {
  auto flow = std::make_shared<flow::ChannelFlow>();
  flow->Open();
  fileload::FileReaderOptions o;
  o.formatter = Csv();
  // The shell writes its own process id and then exec replaces it with sleep under the same id, so
  // the file names the very process that must end.
  o.filenames = {"echo $$ > " + dir_ + "/pid; exec sleep 600"};
  o.isFile = false;
  o.stream = flow;
  fileload::FileReader r(o);
  auto cc = qv::WithCancel(qv::Context::Background());
  r.Start(cc.ctx);
  // Existence alone is not enough: the redirection creates the file before echo fills it. A read
  // in between would leave the id at 0, and kill with 0 addresses the whole process group of the
  // test.
  while (!std::filesystem::exists(dir_ + "/pid") || std::filesystem::file_size(dir_ + "/pid") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int pid = 0;
  std::ifstream(dir_ + "/pid") >> pid;
  // Must come before Join, which would otherwise wait the 600 seconds of the sleep.
  cc.Cancel();
  r.Join();
  EXPECT_FALSE(r.Result().ok());
  // Signal 0 sends nothing and only asks whether the process exists. An ended process that has not
  // been reaped still exists, so this checks for both.
  EXPECT_NE(kill(pid, 0), 0) << "the command was ended and reaped";
}

TEST_F(FileReaderTest, BlocksEndAtLinesHeaderDroppedMetaNamesQuoted) {
  // 3 MiB of 100-byte lines: every block ends at a line end.
  std::string line(99, 'x');
  line += '\n';
  // The header is 4 bytes long, which is why the data is compared from byte 4 on further down.
  std::string big = "k,v\n";
  while (big.size() < 3 * fileload::kBlockSize) big += line;
  // The double quote in the directory name has to come out escaped in the info text, which is
  // JSON.
  std::string p = Write("dir\"q/big.csv", big);
  Drain d;
  fileload::FileReaderOptions o;
  o.formatter = Csv(true);
  o.filenames = {p};
  o.useMeta = true;
  ASSERT_TRUE(ReadAll(o, d).ok());
  // A block of 1048576 bytes has room for 10485 whole lines of 100 bytes, with 76 bytes to spare,
  // so this amount of data cannot fit in fewer than three.
  ASSERT_GE(d.records.size(), 3u);
  std::string joined;
  const std::string meta = "{\"filename\": \"" + dir_ + "/dir\\\"q/big.csv\"";
  for (size_t i = 0; i < d.records.size(); ++i) {
    const std::string& r = d.records[i];
    EXPECT_LE(r.size(), fileload::kBlockSize);
    EXPECT_EQ(r.back(), '\n');
    // Each block's info text names the file line it starts at, the header
    // line counted.
    const int64_t line = 2 + std::count(joined.begin(), joined.end(), '\n');
    EXPECT_EQ(d.infos[i], meta + ", \"line\": " + std::to_string(line) + "}") << "block " << i;
    // Added after the check, so that joined holds just the blocks before the current one when the
    // line number is worked out.
    joined += r;
  }
  // No byte is lost, doubled or reordered at the block borders.
  EXPECT_EQ(joined, big.substr(4));

  Drain e;
  // With its line end this line is 11 bytes longer than a block, so no block can ever hold it and
  // the reader has to give up instead of waiting for more.
  o.filenames = {Write("long.csv", std::string(fileload::kBlockSize + 10, 'y') + "\n")};
  o.formatter = Csv();
  EXPECT_EQ(ReadAll(o, e).message(),
            "data block is too small for a complete line. Please set a larger block size, current block size: 1048576 (" +
                o.filenames[0] +
                ", from byte 0: no line end outside a quoted field in the block; a quote that is never closed ends "
                "so too)");
}

// Items of `rows` rows each, put into a throttled flow by a task.
struct Source {
  std::shared_ptr<flow::ThrottleImpl> flow = std::make_shared<flow::ThrottleImpl>("t");
  // Destroyed before the flow above, so the producing thread is joined while the flow still
  // exists.
  std::jthread t;
  void Produce(std::vector<std::pair<std::string, int64_t>> items, int rows, std::chrono::milliseconds gap,
               bool close) {
    // The arguments are captured by value because the thread goes on after Produce has returned.
    t = std::jthread([=, this] {
      for (auto& [s, off] : items) {
        // The name and the offset identify the stream and the position of the item; the offset
        // listener works from these.
        auto item = std::make_unique<common::StreamFlowData>(s, off);
        for (int i = 0; i < rows; ++i) item->Data.push_back(format::FData::New());
        flow::FlowDataPtr p = std::move(item);
        // A negative result means that the flow takes no more, so the thread ends without putting
        // the remaining items.
        if (flow->Put(qv::Context::Background(), p) < 0) return;
        std::this_thread::sleep_for(gap);
      }
      if (close) flow->Close();
    });
  }
};

// Takes every item of each batch, as a segment would.
int64_t Consume(Batch& b) {
  // Returns once the batch hands out nothing more, so it has to run before Wait where items are
  // expected: a batch waits for its consumer.
  int64_t n = 0;
  while (auto item = b.Get(qv::Context::Background())) n += item->RowCount();
  return n;
}

TEST(BatchTest, QuitReasonsAndRowCounts) {
  {  // 4-row items against a limit of 10: the third item goes whole.
    Source s;
    s.Produce({{"p", 1}, {"p", 2}, {"p", 3}, {"p", 4}}, 4, std::chrono::milliseconds(0), true);
    // The first argument is the row limit, the second the interval in milliseconds; 0 turns either
    // off. After two items 8 rows are below 10, so a third is taken and makes 12. The limit is
    // therefore a threshold, not a maximum.
    Batch b(10, 0);
    b.LinkUpstream(s.flow);
    b.Start(qv::Context::Background());
    EXPECT_EQ(Consume(b), 12);
    EXPECT_EQ(b.Wait(), BatchQuitReason::BatchSizeExceeded);
    EXPECT_EQ(b.Rows(), 12);
    // The same batch object is started again and carries on where the upstream stands, here at the
    // fourth item.
    b.Start(qv::Context::Background());
    EXPECT_EQ(Consume(b), 4);
    EXPECT_EQ(b.Wait(), BatchQuitReason::UpstreamClosed);
    EXPECT_TRUE(b.IsDrained());
    b.Start(qv::Context::Background());  // closed and drained: empty at once
    EXPECT_EQ(Consume(b), 0);
    EXPECT_EQ(b.Wait(), BatchQuitReason::UpstreamClosed);
  }
  {  // The interval counts from the first item, not from the start.
    Source s;
    Batch b(0, 300);
    b.LinkUpstream(s.flow);
    b.Start(qv::Context::Background());
    // Longer than the interval of 300 ms: a clock running from Start would have ended the batch
    // empty before the item came.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The flow stays open, so that the interval is the one thing that can end this batch.
    s.Produce({{"p", 1}}, 1, std::chrono::milliseconds(0), false);
    EXPECT_EQ(Consume(b), 1);
    EXPECT_EQ(b.Wait(), BatchQuitReason::IntervalExceeded);
    s.flow->Close();
  }
  {  // Cancelled while an item waits for a consumer: dropped, not counted.
    Source s;
    s.Produce({{"p", 1}}, 1, std::chrono::milliseconds(0), false);
    Batch b(0, 0);
    auto rec = std::make_shared<common::OffsetRecorder>();
    b.AddListener(rec);
    b.LinkUpstream(s.flow);
    auto cc = qv::WithCancel(qv::Context::Background());
    b.Start(cc.ctx);
    // Gives the batch time to take the item from the upstream, so that the cancel meets it between
    // the two sides.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cc.Cancel();
    EXPECT_EQ(b.Wait(), BatchQuitReason::Canceled);
    EXPECT_EQ(b.Rows(), 0);
    // Offsets follow the delivered items. Recording a dropped one would mark data as loaded that
    // no consumer got.
    EXPECT_TRUE(rec->GetOffsets().first.empty());
    s.flow->Close();
  }
  EXPECT_EQ(common::String(BatchQuitReason::Unknown), "unknown");
}

// For stream "a" the offsets come as 7, 5, 9. The begin is the first one seen, 7, not the lowest;
// the end is the highest, 9.
TEST(OffsetRecorderTest, FirstBeginHighestEndPerStream) {
  Source s;
  s.Produce({{"a", 7}, {"a", 5}, {"b", 1}, {"a", 9}}, 1, std::chrono::milliseconds(0), true);
  Batch b(0, 0);
  auto rec = std::make_shared<common::OffsetRecorder>();
  b.AddListener(rec);
  b.LinkUpstream(s.flow);
  b.Start(qv::Context::Background());
  Consume(b);
  b.Wait();
  auto [begin, end] = rec->GetOffsets();
  EXPECT_EQ(begin, (common::OffsetMap{{"a", 7}, {"b", 1}}));
  EXPECT_EQ(end, (common::OffsetMap{{"a", 9}, {"b", 1}}));
  rec->Reset();
  EXPECT_TRUE(rec->GetOffsets().second.empty());
}

TEST(BatchTaskTest, RunsWhenDue) {
  struct Case {
    const char* name;
    std::string sql;
    int64_t interval;
    int64_t batches;
    std::vector<std::string> ranges;  // "from-to" of each run, the final call included
  };
  // With interval 3 and 7 batches, the statement runs after batches 2 and 5, and the final call
  // covers the remaining batch 6. With 5 batches the final call covers 3 and 4. Interval 0 or an
  // empty statement means no run at all, the final call included.
  const Case cases[] = {
      {"interval 0", "select 1", 0, 4, {}},
      {"no statement", "", 3, 4, {}},
      {"interval 1: the final call finds it done", "select 1", 1, 3, {"0-0", "1-1", "2-2"}},
      {"interval 3, 7 batches", "select 1", 3, 7, {"0-2", "3-5", "6-6"}},
      {"interval 3, 5 batches", "select 1", 3, 5, {"0-2", "3-4"}},
      {"negative interval acts as its absolute value", "select 1", -1, 2, {"0-0", "1-1"}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<db::testing::FakeConnection>();
    common::BatchTask t(c.sql, c.interval, conn);
    std::vector<std::string> runs;
    for (int64_t n = 0; n < c.batches; ++n) {
      // A run is recognised by a changed LastBatch, and it covers the batches from the old value
      // plus 1. A new task has to start at -1 for the first range to begin at 0.
      int64_t before = t.LastBatch();
      ASSERT_TRUE(t.ExecuteTaskOnBatchInterval(qv::Context::Background(), n).ok());
      if (t.LastBatch() != before) runs.push_back(std::to_string(before + 1) + "-" + std::to_string(n));
    }
    int64_t before = t.LastBatch();
    // The final call does not wait for the interval, but does nothing when no batch is left since
    // the last run.
    ASSERT_TRUE(t.ExecuteTask(qv::Context::Background(), c.batches - 1).ok());
    if (t.LastBatch() != before) runs.push_back(std::to_string(before + 1) + "-" + std::to_string(c.batches - 1));
    EXPECT_EQ(runs, c.ranges) << c.name;
    EXPECT_EQ(conn->execs.size(), c.ranges.size()) << c.name;
  }
  // Batch numbers that start again run at once.
  auto conn = std::make_shared<db::testing::FakeConnection>();
  common::BatchTask t("select 1", 5, conn);
  ASSERT_TRUE(t.ExecuteTaskOnBatchInterval(qv::Context::Background(), 9).ok());
  // 2 is below the last batch 9, so the difference could never reach the interval of 5; the task
  // takes this as a new count and runs.
  ASSERT_TRUE(t.ExecuteTaskOnBatchInterval(qv::Context::Background(), 2).ok());
  EXPECT_EQ(t.LastBatch(), 2);
}

// Builds a tuple of text columns; a missing value stands for NULL.
std::shared_ptr<common::TupleImpl> Row(std::vector<std::pair<std::string, std::optional<std::string>>> cols) {
  auto t = std::make_shared<common::TupleImpl>();
  for (auto& [n, v] : cols) t->AddColumn(n, "text", v);
  return t;
}

TEST(TupleFormatters, CsvAndJson) {
  // Column names are trimmed and lowered when stored, so lookups use the plain lower-case form.
  EXPECT_EQ(Row({{" Name ", "x"}})->GetColumn("name")->Value, "x");

  shared::CSVTargetDataFormat f;
  // The first name finds the column in the tuple, the third is the one written to the header.
  f.Columns = {{"a", "text", "A"}, {"b", "text", "B"}};
  f.Header = true;
  common::TupleFormatterCSV csv(f);
  // The header goes out with the first tuple only; the next call on the same formatter gives just
  // the row.
  EXPECT_EQ(*csv.FormatTuple(*Row({{"a", "1"}, {"b", std::nullopt}})), "A,B\n1,\n");
  // An empty text is quoted, so that it is not read back as NULL.
  EXPECT_EQ(*csv.FormatTuple(*Row({{"a", ""}, {"b", "x,y"}})), "\"\",\"x,y\"\n");
  // A column that is absent from the tuple is an error, unlike one that is present with NULL.
  EXPECT_EQ(csv.FormatTuple(*Row({{"a", "1"}})).status().message(), "column:{b text B} missing in tuple");

  f.Header = false;
  f.Null = "\\N";
  // Only the first byte of the delimiter is used, as the "|" in the output shows.
  f.Delimiter = "|;";
  common::TupleFormatterCSV pipe(f);
  EXPECT_EQ(*pipe.FormatTuple(*Row({{"a", "1"}, {"b", std::nullopt}})), "1|\\N\n");
  // force_quote and newline as COPY TO writes them: the NULL text unquoted.
  f.Delimiter = ",";
  f.ForceQuote = true;
  // The line end setting also applies inside values: the "\n" in "x\ny" comes out as "\r\n".
  f.NewLine = "CRLF";
  common::TupleFormatterCSV crlf(f);
  EXPECT_EQ(*crlf.FormatTuple(*Row({{"a", "x\ny"}, {"b", std::nullopt}})), "\"x\r\ny\",\\N\r\n");
  f.NewLine = "CR";
  common::TupleFormatterCSV cr(f);
  EXPECT_EQ(*cr.FormatTuple(*Row({{"a", "1"}, {"b", ""}})), "\"1\",\"\"\r");

  shared::JSONTargetDataFormat j;
  // The keys are sorted by target name, so "A" precedes "z" despite the column order, and "m",
  // absent from the tuple, is left out instead of being an error as in CSV.
  j.Columns = {{"z", "text", "z"}, {"a", "text", "A"}, {"m", "text", "m"}};
  j.IsJsonLines = true;
  j.NewLine = "\n";
  common::TupleFormatterJson json(j);
  EXPECT_EQ(*json.FormatTuple(*Row({{"z", "<b>&\xe2\x80\xa8"}, {"a", std::nullopt}})),
            "{\"A\":null,\"z\":\"\\u003cb\\u003e\\u0026\\u2028\"}\n");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the output stays valid JSON text.
  EXPECT_EQ(*json.FormatTuple(*Row({{"m", "bad\xff"}})), "{\"m\":\"bad\xef\xbf\xbd\"}\n");
  j.IsJsonLines = false;
  EXPECT_EQ(*common::TupleFormatterJson(j).FormatTuple(*Row({{"m", "q\"\\"}})), "{\"m\":\"q\\\"\\\\\"}");
}

// Records the calls of one writer of a multi-target writer.
class LogWriter : public common::BaseTargetWriter {
 public:
  // The log is shared by several writers to show the order across them. It is not owned and has to
  // outlive them.
  LogWriter(std::string name, std::vector<std::string>* log, bool fail_commit)
      : name_(std::move(name)), log_(log), fail_(fail_commit) {}
  qv::Status Close() override { return rec("close"); }
  // The comma expression logs the call before the error is returned, so a failed commit is seen in
  // the log as well.
  qv::Status Commit() override { return fail_ ? (rec("commit"), qv::NewError("disk full")) : rec("commit"); }
  qv::Status Init() override { return rec("init"); }
  qv::Status Rollback() override { return rec("rollback"); }
  qv::Status Write(const qv::Context&) override { return rec("write"); }
  qv::Status WriteTuple(const common::Tuple& t) override { return rec("row " + t.GetColumn("a")->Value.value_or("")); }
  qv::Status WriteTuples(const std::vector<common::TuplePtr>&) override { return rec("rows"); }

 private:
  qv::Status rec(const std::string& what) {
    log_->push_back(name_ + " " + what);
    return qv::Status();
  }
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(MultiTargetWriterTest, OrderAndFirstFailureStops) {
  std::vector<std::string> log;
  common::MultiTargetWriter m;
  m.AddTargetWriter(std::make_shared<LogWriter>("w1", &log, false));
  m.AddTargetWriter(std::make_shared<LogWriter>("w2", &log, true));
  m.AddTargetWriter(std::make_shared<LogWriter>("w3", &log, false));
  ASSERT_TRUE(m.WriteTuples({Row({{"a", "1"}}), Row({{"a", "2"}})}).ok());
  EXPECT_EQ(m.Commit().message(), "disk full");
  // Each row goes to every writer before the next row starts, through WriteTuple. The commit stops
  // at w2: w3 is never asked, w1 stays committed, and no rollback is called.
  EXPECT_EQ(log, (std::vector<std::string>{"w1 row 1", "w2 row 1", "w3 row 1", "w1 row 2", "w2 row 2", "w3 row 2",
                                           "w1 commit", "w2 commit"}));
  auto up = std::make_shared<flow::ChannelFlow>();
  up->Open();
  up->Close();  // gives nothing at once
  m.LinkUpstream(up);
  EXPECT_TRUE(m.Write(qv::Context::Background()).ok());
}

TEST(SourceReaderTest, MalformedBodyIsRefusedAndNullsKept) {
  auto down = std::make_shared<flow::ChannelFlow>();
  down->Open();
  db::ColumnAttribute a, b;
  a.ColumnName = "Id";
  a.Type = "int4";
  b.ColumnName = "v";
  b.Type = "text";
  // The null arguments are enough here because rows are handed in through Put and no query is run.
  common::QVDBSourceReader r(nullptr, nullptr, {a, b});
  r.LinkDownstream(down);
  std::vector<std::shared_ptr<common::Tuple>> got;
  // Takes the tuples on a second thread while this one calls Put; got may be read only after the
  // join.
  std::jthread take([&] {
    while (auto item = down->Get(qv::Context::Background()))
      for (auto& t : dynamic_cast<common::TupleFlowData&>(*item).GetTuples()) got.push_back(t);
  });
  auto body = [](std::string text) {
    auto item = std::make_unique<flow::DefaultFlowData>();
    auto d = format::FData::New();
    d->Write(text);
    item->Data.push_back(std::move(d));
    return flow::FlowDataPtr(std::move(item));
  };
  // A quoted empty field is an empty text, an unquoted one is NULL, which the checks on got[0] and
  // got[1] tell apart. Put returns the number of rows.
  auto ok = body("\"1\",\"\"\n\"2\",\n");
  EXPECT_EQ(r.Put(qv::Context::Background(), ok), 2);
  // The quote is never closed, so the body is refused and none of it reaches the downstream: got
  // stays at two tuples.
  auto bad = body("\"1\",\"x\n");
  EXPECT_EQ(r.Put(qv::Context::Background(), bad), -1);
  // Closing the reader also ends the downstream, which lets the taking thread finish.
  r.Close();
  auto late = body("\"3\",\"c\"\n");
  EXPECT_EQ(r.Put(qv::Context::Background(), late), -1);
  take.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetColumn("id")->Value, "1");
  EXPECT_EQ(got[0]->GetColumn("v")->Value, "");
  EXPECT_FALSE(got[1]->GetColumn("v")->Value.has_value());
  EXPECT_EQ(common::ForceQuoteOption({a, b}), "FORCE QUOTE \"Id\",\"v\"");
}

using FileTargetTest = TempDir;

TEST_F(FileTargetTest, AppendsCreates0644AndRefusesUnknownFormats) {
  std::string existing = Write("old.csv", "kept\n");
  auto cfg = std::make_shared<fileconfig::ForeignTargetJobConfig>();
  shared::CSVTargetDataFormat csv;
  csv.Columns = {{"a", "text", "a"}};
  fileconfig::ConfigOutput o1{{existing}, std::make_shared<shared::CSVTargetDataFormat>(csv)};
  fileconfig::ConfigOutput o2{{dir_ + "/new.csv"}, std::make_shared<shared::CSVTargetDataFormat>(csv)};
  cfg->Outputs = {o1, o2};
  fileunload::ForeignTargetFileJob plugin(cfg, {});
  // With a umask of 022, a file created with 0666 would end up as 0644 too. Clearing the mask
  // shows the mode that the job itself asks for.
  mode_t old = umask(0);
  auto w = plugin.InitTargetWriter();
  // The umask belongs to the whole process, so it is put back before any check can leave the test.
  umask(old);
  ASSERT_TRUE(w.ok()) << w.status().message();
  ASSERT_TRUE((*w)->WriteTuples({Row({{"a", "x"}})}).ok());
  ASSERT_TRUE((*w)->Commit().ok());
  ASSERT_TRUE((*w)->Close().ok());
  std::stringstream s;
  s << std::ifstream(existing).rdbuf();
  EXPECT_EQ(s.str(), "kept\nx\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The valid output stands first on purpose: all formats have to be checked before a file is
  // created, or a refused job would leave never.csv behind. The job shares cfg, so it sees the new
  // outputs.
  cfg->Outputs = {fileconfig::ConfigOutput{{dir_ + "/never.csv"}, std::make_shared<shared::CSVTargetDataFormat>(csv)},
                  fileconfig::ConfigOutput{{dir_ + "/x.bin"}, nullptr}};
  EXPECT_EQ(plugin.InitTargetWriter().status().message(), "unsupported target data format");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never.csv"));
}

}  // namespace
}  // namespace qvss
