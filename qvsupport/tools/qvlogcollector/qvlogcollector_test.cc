// The log collector's rules that need no cluster: options, span edges, log
// locations, lists, port lines, the CSV reader and the product texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/csv.h"
#include "qvsupport/utils/time.h"

namespace qvlogcollector {
namespace {

namespace fs = std::filesystem;
using qvdbarray::Instance;

// Each instance owns one fresh directory and removes it with all its contents when it goes out of
// scope, so a test that leaves early through an ASSERT cleans up as well.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place and returns a pointer into this buffer, so the buffer
    // must be a writable array, and the result is copied into path_ before the array goes away.
    char tmpl[] = "/tmp/qvlogcollector_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Makes missing parent directories, so a name such as "log/x.csv" works, and replaces a file
  // that exists already, which PortLines relies on. The stream is a temporary that closes at the
  // end of its statement, so the text is on disk before the code under test opens the file.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// The options and the run state belong to the process, not to a test. SetUp puts all options back
// to their defaults but sets only the log of the run state, so what a test writes to the other
// RunState fields stays for the tests after it.
class LogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The times in these tests carry no zone. UTC makes any conversion through local time give the
    // same result on every machine, with no daylight saving jump; tzset makes the change take
    // effect.
    setenv("TZ", "UTC", 1);
    tzset();
    // The name must be qualified: a TEST_F body or fixture method is a member of a class derived
    // from testing::Test, whose own private Run() would be found first.
    qvlogcollector::Run().log = mlogger::Mlog();
    Opts() = Options{};
  }
};

// The edge lies at 1, which still counts as a fraction (the whole disk, not one percent), so 1 and
// 100 both give 1.0, while 10 gives 0.1. Zero is allowed.
TEST_F(LogCollectorTest, FreeSpaceValues) {
  struct Case {
    double in;
    double want;
    bool ok;
  } cases[] = {{10, 0.1, true}, {0.2, 0.2, true}, {1, 1.0, true}, {0, 0, true}, {100, 1.0, true},
               {101, 0, false}, {-1, 0, false}};
  for (const auto& c : cases) {
    auto r = ScaleFreeSpace(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_DOUBLE_EQ(*r, c.want) << c.in;
    if (!c.ok) EXPECT_EQ(r.status().message(), "-free-space must be between 0 and 100");
  }
}

// The combined rows pin the order of the checks as well as their texts. "h+c+w" reports the -h and
// -c conflict, so that check precedes the one for -w, and "scp before qvsslogdir" reports -scp.
// With -failed-segs set, -scp and -qvsslogdir pass, though each is refused when given alone.
TEST_F(LogCollectorTest, ConflictMatrix) {
  const std::string failedHC = "-failed-segs can not be used with -h or -c";
  const std::string hc = "-h and -c can not be used together";
  const std::string w = "-w can not be used with -h or -failed-segs and is not a supported option";
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    bool worker_copy;
    std::string want;  // empty: passes
  } cases[] = {
      {"failed+c", [](Options& o) { o.GetFailed = true, o.Contents = "1"; }, false, failedHC},
      {"failed+h", [](Options& o) { o.GetFailed = true, o.Hosts = "h1"; }, false, failedHC},
      {"failed+w", [](Options& o) { o.GetFailed = true, o.WorkerMode = true; }, false, w},
      {"failed+scp", [](Options& o) { o.GetFailed = true, o.CoordinatorSCP = "x"; }, false, ""},
      {"failed+qvsslogdir", [](Options& o) { o.GetFailed = true, o.QvssLogDir = "/x"; }, false, ""},
      {"h+c", [](Options& o) { o.Hosts = "h1", o.Contents = "1"; }, false, hc},
      {"h+c+w", [](Options& o) { o.Hosts = "h1", o.Contents = "1", o.WorkerMode = true; }, false, hc},
      {"w+h", [](Options& o) { o.Hosts = "h1", o.WorkerMode = true; }, false, w},
      {"scp", [](Options& o) { o.CoordinatorSCP = "x"; }, false, "-scp is not a supported user option"},
      {"qvsslogdir", [](Options& o) { o.QvssLogDir = "/x"; }, false,
       "-qvsslogdir can only be used with -with-qvss option"},
      {"qvsslogdir+qvss", [](Options& o) { o.QvssLogDir = "/x", o.WithQvss = true; }, false, ""},
      {"qvdr both", [](Options& o) { o.WithQvdrPrimary = o.WithQvdrRecovery = true; }, false,
       "-with-qvdr-primary and -with-qvdr-recovery can not be used together"},
      {"qvdr both, worker", [](Options& o) { o.WithQvdrPrimary = o.WithQvdrRecovery = o.WorkerMode = true; }, false,
       ""},
      {"qvdr both, worker copy", [](Options& o) { o.WithQvdrPrimary = o.WithQvdrRecovery = true; }, true, ""},
      {"scp before qvsslogdir", [](Options& o) { o.CoordinatorSCP = "x", o.QvssLogDir = "/x"; }, false,
       "-scp is not a supported user option"},
  };
  for (const auto& c : cases) {
    Options o;
    c.set(o);
    qv::Status s = CheckConflicts(o, c.worker_copy);
    // One comparison serves both outcomes: a passing status has to show an empty message, a
    // failing one exactly the expected text.
    EXPECT_EQ(s.message(), c.want) << c.name;
  }
}

// An empty stamp passes but an empty host name does not. "a%sb" must fail because the segment
// directory is a template with exactly one "%s" for the host, and a leading "-" in a host name
// could be read by ssh or scp as an option.
TEST_F(LogCollectorTest, StampsAndHostNamesThatBecomePathParts) {
  for (const char* ok : {"", "2024-03-05_14-07-09", "run_A-1"}) EXPECT_TRUE(CheckTimeStamp(ok).ok()) << ok;
  for (const char* bad : {"../x", "a/b", "a b", "a%sb", "a*", "a.b"}) EXPECT_FALSE(CheckTimeStamp(bad).ok()) << bad;
  EXPECT_TRUE(CheckHostNamePart("sdw1.example.com").ok());
  for (const char* bad : {"a/b", "../h", "-oProxyCommand=x", "a b", ""}) {
    EXPECT_FALSE(CheckHostNamePart(bad).ok()) << bad;
  }
  EXPECT_TRUE(CheckListValue("Data directory", "/data/seg0").ok());
  for (const char* bad : {"/data/a,b", "/data/a:b"}) {
    EXPECT_NE(CheckListValue("Data directory", bad).message().find("holds \",\" or \":\""), std::string::npos);
  }
}

// A date without a time compares as its midnight here, so a start of 10:00 is greater than an end
// given as the same date, even though SpanOf lets a date end cover its whole day.
TEST_F(LogCollectorTest, SetupStartEndLog) {
  struct Case {
    const char *start, *end, *want;
  } cases[] = {
      {"2024-03-05", "2024-03-05", ""},
      {"2024-03-05 10:00", "2024-03-05", "Start time '2024-03-05 10:00' greater than end time '2024-03-05'"},
      {"05/03/2024", "2024-03-05",
       "Start time '05/03/2024' is invalid. Expected YYYY-MM-DD or YYYY-MM-DD HH:MM: parsing time \"05/03/2024\""},
      {"2024-03-05", "tomorrow", "End time 'tomorrow' is invalid. Expected YYYY-MM-DD or YYYY-MM-DD HH:MM"},
  };
  for (const auto& c : cases) {
    // SetupStartEndLog takes no arguments: it reads the two texts from the shared options and,
    // when both are empty, writes its defaults back there.
    Opts().StartLog = c.start;
    Opts().EndLog = c.end;
    qv::Status s = SetupStartEndLog();
    if (*c.want == 0) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      // Only the beginning is compared, which leaves the parser's detail after it free to differ.
      // A status that wrongly passes has an empty message and still fails this line.
      EXPECT_EQ(s.message().substr(0, std::strlen(c.want)), c.want);
    }
  }
  // No start and no end: today from midnight to the current minute.
  Opts().StartLog.clear();
  Opts().EndLog.clear();
  ASSERT_TRUE(SetupStartEndLog().ok());
  // The lengths tell the two forms apart: 10 characters are YYYY-MM-DD, 16 are YYYY-MM-DD HH:MM.
  EXPECT_EQ(Opts().StartLog.size(), 10u);
  EXPECT_EQ(Opts().EndLog.size(), 16u);
  EXPECT_EQ(Opts().EndLog.substr(0, 10), Opts().StartLog);
}

// Needs the full 19-character form. The first 16 characters go to ParseTime and the seconds are
// added by hand: "2024-03-05 10:15:59" becomes 10:15 plus 59 seconds.
TimePoint At(const std::string& text) {
  auto t = utils::ParseTime(text.substr(0, 16));
  EXPECT_TRUE(t.ok()) << text;
  return t->time + std::chrono::seconds(std::stoi(text.substr(17, 2)));
}

TEST_F(LogCollectorTest, SpanEdges) {
  auto day = SpanOf("2024-03-05", "2024-03-05");
  ASSERT_TRUE(day.ok());
  auto minute = SpanOf("2024-03-05 10:00", "2024-03-05 10:15");
  ASSERT_TRUE(minute.ok());
  struct Case {
    // Points into the results held by day and minute above, which therefore have to outlive the
    // table.
    const Span* span;
    const char* t;
    bool in;
  } cases[] = {
      {&*day, "2024-03-05 00:00:00", true},   {&*day, "2024-03-05 23:59:59", true},
      {&*day, "2024-03-06 00:00:00", false},  {&*day, "2024-03-04 23:59:59", false},
      {&*minute, "2024-03-05 10:00:00", true}, {&*minute, "2024-03-05 10:15:59", true},
      {&*minute, "2024-03-05 10:16:00", false}, {&*minute, "2024-03-05 09:59:59", false},
  };
  for (const auto& c : cases) {
    // The last second of the end still counts and the next one does not: an end of 10:15 takes in
    // 10:15:59 and leaves out 10:16:00.
    EXPECT_EQ(inTimeSpan(c.span->start, c.span->end, At(c.t)), c.in) << c.t;
  }
  // The date test compares days: a file named late on the start day counts.
  EXPECT_TRUE(inDateSpan(minute->start, minute->end, At("2024-03-05 23:00:00")));
  EXPECT_FALSE(inDateSpan(minute->start, minute->end, At("2024-03-04 23:00:00")));
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with";
  // the parser's own text may follow.
  EXPECT_EQ(SpanOf("2024-03-05", "x").status().message().rfind("Failed to parse end time x: ", 0), 0u);
}

// A relative setting that stays inside the data directory is appended as it is. One that leads out
// of it, or an absolute one, also gets the instance's Dbid as a last part. For Dbid 2,
// "sub/../../x" below /data/primary/seg0 resolves to /data/primary/x and gives /data/primary/x/2.
TEST_F(LogCollectorTest, LogDirectoryVariants) {
  Instance a, b;
  a.Dbid = 2, a.Content = 0, a.Hostname = "h1", a.SegDir = "/data/primary/seg0";
  // Both instances share a host and a parent directory, so "../logs" resolves to the same place
  // for both and only the Dbid keeps their paths apart.
  b.Dbid = 3, b.Content = 1, b.Hostname = "h1", b.SegDir = "/data/primary/seg1";
  std::vector<Instance> sel = {a, b};
  struct Case {
    const char* setting;
    std::string wantA, wantB;  // empty: no entries
  } cases[] = {
      {"log", "", ""},
      {"pg_log", "/data/primary/seg0/pg_log", "/data/primary/seg1/pg_log"},
      {"../logs", "/data/primary/logs/2", "/data/primary/logs/3"},
      {"/var/log/db", "/var/log/db/2", "/var/log/db/3"},
      {"sub/../../x", "/data/primary/x/2", "/data/primary/x/3"},
  };
  for (const auto& c : cases) {
    auto m = LogDirectoriesFor(c.setting, sel);
    // An empty want means that the map has no entries at all, and this has to be tested before
    // m[a], which would insert one.
    if (c.wantA.empty()) {
      EXPECT_TRUE(m.empty()) << c.setting;
      continue;
    }
    EXPECT_EQ(m[a], c.wantA) << c.setting;
    EXPECT_EQ(m[b], c.wantB) << c.setting;
  }
  auto lists = getSegmentLogDirectory(LogDirectoriesFor("pg_log", sel));
  EXPECT_EQ(lists["h1"], "0:/data/primary/seg0/pg_log,1:/data/primary/seg1/pg_log");
}

// A small cluster with fixed dbids that the expected lists below refer to: coordinator 1,
// primaries 2 (content 0) and 3 (content 1), then mirrors 4 and 5 for the same contents. Each
// mirror sits on the other content's host. The standby gets no Dbid. The initializers go by
// position, so a change to the order of Instance's fields has to be followed here.
qvdbarray::QVDBArray Array(bool mirrors) {
  qvdbarray::QVDBArray a;
  a.Coordinator = {-1, 1, "p", "p", "u", "n", "cdw", "cdw", 5432, "/data/c", 0};
  a.Standby.Content = -2;
  int dbid = 2;
  for (int c = 0; c < 2; ++c) {
    // Content 1 gets the status "d", which makes dbids 3 and 5 the one pair that -failed-segs
    // picks without any history.
    a.Segments.push_back({c, dbid++, "p", "p", c == 1 ? "d" : "u", "s", c == 0 ? "sdw1.example.com" : "sdw2",
                          "sdw", 6000 + c, "/data/p" + std::to_string(c), 0});
  }
  if (mirrors) {
    for (int c = 0; c < 2; ++c) {
      a.Segments.push_back({c, dbid++, "m", "m", "u", "s", c == 0 ? "sdw2" : "sdw1.example.com", "sdw", 7000 + c,
                            "/data/m" + std::to_string(c), 0});
    }
  }
  return a;
}

// Keeps the order of the selection, so the comparisons below check order and duplicates, not just
// membership.
std::vector<int> Dbids(const std::vector<Instance>& v) {
  std::vector<int> out;
  for (auto& i : v) out.push_back(i.Dbid);
  return out;
}

// In "1, 0,-1" the piece " 0" keeps its blank and matches nothing, so only content 1 is taken (3
// and 5), and the coordinator appears once although -1 is listed. The host "sdw1" also matches
// sdw1.example.com, which holds primary 2 and mirror 5. With -with-qvdr-recovery, -c takes the
// primary but not its mirror.
TEST_F(LogCollectorTest, SelectionAndPairs) {
  auto a = Array(true);
  auto pairs = BuildPairs(a);
  ASSERT_TRUE(pairs.ok()) << pairs.status().message();
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::vector<int> want;
  } cases[] = {
      {"-c exact pieces", [](Options& o) { o.Contents = "1, 0,-1"; }, {3, 5, 1}},
      {"-h short name", [](Options& o) { o.Hosts = "sdw1"; }, {2, 5, 1}},
      {"-h coordinator host", [](Options& o) { o.Hosts = "cdw"; }, {1}},
      {"-failed-segs", [](Options& o) { o.GetFailed = true; }, {3, 5, 1}},
      {"-skip-coordinator", [](Options& o) { o.Contents = "0", o.SkipCoordinator = true; }, {2, 4}},
      {"nothing", [](Options&) {}, {1}},
      {"-c recovery cluster", [](Options& o) { o.Contents = "0", o.WithQvdrRecovery = true; }, {2, 1}},
  };
  for (const auto& c : cases) {
    Options o;
    c.set(o);
    EXPECT_EQ(Dbids(SelectInstances(a, *pairs, {}, o)), c.want) << c.name;
  }
  // History pairs are added to those down now, once.
  Options o;
  o.GetFailed = true;
  // Content 1 is both down now and in the history, yet it is listed once. The pair that is down
  // comes first, then the history's 2 and 4, and the coordinator last.
  EXPECT_EQ(Dbids(SelectInstances(a, *pairs, {(*pairs)[0], (*pairs)[1]}, o)), (std::vector<int>{3, 5, 2, 4, 1}));
  // Without mirrors only the primaries.
  auto b = Array(false);
  auto pb = BuildPairs(b);
  ASSERT_TRUE(pb.ok());
  o = Options{};
  o.Contents = "0,1";
  EXPECT_EQ(Dbids(SelectInstances(b, *pb, {}, o)), (std::vector<int>{2, 3, 1}));

  // Contents outside 0..N-1 cannot be paired.
  auto bad = Array(true);
  // Two preferred primaries make the valid range 0..1. Segments holds the primaries before the
  // mirrors, so these two entries are dbids 3 and 5; the message has to name both, not just the
  // first one found.
  bad.Segments[1].Content = 7;
  bad.Segments[3].Content = -3;
  auto pr = BuildPairs(bad);
  ASSERT_FALSE(pr.ok());
  EXPECT_NE(pr.status().message().find("outside 0..1"), std::string::npos) << pr.status().message();
  EXPECT_NE(pr.status().message().find("7 (dbid 3)"), std::string::npos);
  EXPECT_NE(pr.status().message().find("-3 (dbid 5)"), std::string::npos);
}

// The coordinator and the standby share content -1 and, here, a host, so the key -1 occurs twice
// in that host's list. Directories follow the order of the selection, while file names follow the
// order of the query rows, which is why -1 leads in the second list.
TEST_F(LogCollectorTest, HostListsOfContentsAndFileNames) {
  Instance c{-1, 1, "p", "p", "u", "n", "h1", "h1", 5432, "/data/c", 0};
  Instance s{-1, 6, "m", "m", "u", "n", "h1", "h1", 5433, "/data/s", 0};
  Instance p0{0, 2, "p", "p", "u", "n", "h1", "h1", 6000, "/data/p0", 0};
  Instance p1{1, 3, "p", "p", "u", "n", "h2", "h2", 6001, "/data/p1", 0};
  std::vector<Instance> sel = {p0, p1, c, s};
  auto contents = GetSegContentMaps(sel);
  EXPECT_EQ(contents["h1"], "0:/data/p0,-1:/data/c,-1:/data/s");
  EXPECT_EQ(contents["h2"], "1:/data/p1");
  auto names = createHostToSegmentMapping(sel, {{-1, "a-%Y.csv"}, {0, "b-%Y.csv"}, {1, "c-%Y.csv"}});
  EXPECT_EQ(names["h1"], "-1:a-%Y.csv,-1:a-%Y.csv,0:b-%Y.csv");
  EXPECT_EQ(names["h2"], "1:c-%Y.csv");
  HostLists m = {{"h1", "0:/d"}};
  // A host that is present gets the new entries after a ","; a new host gets them with no leading
  // ",", since an empty entry would make the list malformed.
  MergeHostMap(m, {{"h1", "h1|QVCC:/q/logs"}, {"h9", "h9|QVCC:/q/logs"}});
  EXPECT_EQ(m["h1"], "0:/d,h1|QVCC:/q/logs");
  EXPECT_EQ(m["h9"], "h9|QVCC:/q/logs");
}

// Sends the options through the same map a worker receives and reads them back. "nohost" belongs
// to no instance, so its lists are empty; the count of ten shows that the keys are sent even so.
TEST_F(LogCollectorTest, WorkerOptionMap) {
  Opts().StartLog = "2024-03-05";
  Opts().EndLog = "2024-03-05 10:15";
  qvlogcollector::Run().freeSpace = 0.1;
  qvlogcollector::Run().stamp = "s1";
  qvlogcollector::Run().segmentDir = "/tmp/qv_log_collection_%s_s1";
  auto m = getOptionsForHost("nohost");
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m["free-space"], "0.100000");
  EXPECT_EQ(m["contents"], "");
  EXPECT_EQ(m["seghostname"], "nohost");
  setOptionsFromServer(m);
  EXPECT_TRUE(Opts().WorkerMode);
  // The value travels as the fraction already scaled by the coordinator, so the worker sees 0.1
  // and not the percentage 10.
  EXPECT_DOUBLE_EQ(Opts().FreeSpaceThreshold, 0.1);
  // A map with a single key is accepted, and a number that cannot be read becomes 0 rather than an
  // error.
  setOptionsFromServer({{"free-space", "x"}});
  EXPECT_EQ(Opts().FreeSpaceThreshold, 0);
}

// Each entry needs exactly one ":". Empty text is a list with no entries, but a trailing ","
// leaves an empty entry and fails. Both parsers have to agree on what is malformed.
TEST_F(LogCollectorTest, MalformedLists) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true}, {"0:/a", true}, {"0:/a,1:/b,0:/c", true}, {"0", false},
               {"0:/a:b", false}, {"0:/a,", false}, {",", false}};
  for (const auto& c : cases) {
    auto m = logStringToMap(c.text, "LogFilename");
    auto a = logStringToMapArray(c.text, "LogDirectory");
    EXPECT_EQ(m.ok(), c.ok) << c.text;
    EXPECT_EQ(a.ok(), c.ok) << c.text;
    if (!c.ok) EXPECT_EQ(m.status().message(), std::string("LogFilename list is malformed: ") + c.text);
  }
  // The parsers differ on a repeated key: the plain map keeps the last value, the array map keeps
  // them all in order, so two instances with the same content on one host both keep their
  // directories.
  auto m = logStringToMap("0:/a,1:/b,0:/c", "x");
  EXPECT_EQ((*m)["0"], "/c");
  auto a = logStringToMapArray("0:/a,1:/b,0:/c", "x");
  EXPECT_EQ((*a)["0"], (std::vector<std::string>{"/a", "/c"}));
}

// The last port line wins, and 0 with an OK status means that none was found. A line counts only
// if "port" starts it, so " port = 6000" gives 0, as do port_offset and a commented line. A quoted
// number is an error, while a line with two "=" does not stop the later one from being read.
TEST_F(LogCollectorTest, PortLines) {
  TempDir d;
  struct Case {
    const char* conf;
    int port;
    bool ok;
  } cases[] = {
      {"port = 6000 # the port\n", 6000, true},
      {"port = 6000\nport=6001\n", 6001, true},
      {"port_offset = 3\n#port = 7\n", 0, true},
      {" port = 6000\n", 0, true},
      {"port = '6000'\n", 0, false},
      {"port = 1 = 2\nport = 6002\n", 6002, true},
  };
  for (const auto& c : cases) {
    d.Write("postgresql.conf", c.conf);
    auto r = GetPortFromPgConf(d.path());
    ASSERT_EQ(r.ok(), c.ok) << c.conf;
    if (c.ok) EXPECT_EQ(*r, c.port) << c.conf;
  }
  EXPECT_FALSE(GetPortFromPgConf(d.path() + "/missing").ok());
}

// The first record fixes the width at three fields. The second holds a comma, doubled quotes and a
// line break inside quotes, and ends in CRLF. The blank line yields nothing, so the third read
// already meets the bare quote.
TEST_F(LogCollectorTest, CSVReader) {
  std::istringstream in(
      "a,b,c\n"
      "\"x,1\",\"say \"\"hi\"\"\",\"two\nlines\"\r\n"
      "\n"
      "bad\"quote,b,c\n"
      "1,2\n"
      "\"open,b,c\n");
  utils::CSVReader r(in);
  std::vector<std::string> row;
  qv::Status err;
  using R = utils::CSVReader::Result;
  ASSERT_EQ(r.Read(&row, &err), R::kRecord);
  EXPECT_EQ(row, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(r.Read(&row, &err), R::kRecord);
  EXPECT_EQ(row, (std::vector<std::string>{"x,1", "say \"hi\"", "two\nlines"}));
  EXPECT_EQ(r.Read(&row, &err), R::kError);
  EXPECT_NE(err.message().find("bare \""), std::string::npos);
  // Reading goes on with the next line after an error, which lets a caller skip bad records. The
  // unclosed quote runs to the end of the input, so one more error comes before kEnd.
  EXPECT_EQ(r.Read(&row, &err), R::kError);
  EXPECT_NE(err.message().find("wrong number of fields"), std::string::npos);
  EXPECT_EQ(r.Read(&row, &err), R::kError);
  EXPECT_EQ(r.Read(&row, &err), R::kEnd);
}

// A file has to pass three tests: its name fits the pattern, the day in its name lies in the span,
// and a time stamp inside it does too. The file of 2024-03-04 fails on its name although its line
// is in the span; the 120000 file has the right day but its line at 10:16:00 is too late.
TEST_F(LogCollectorTest, ServerLogChoice) {
  TempDir d;
  auto span = SpanOf("2024-03-05", "2024-03-05 10:15");
  ASSERT_TRUE(span.ok());
  std::string pat = "postgresql-%Y-%m-%d_%H%M%S.csv";
  // The first three lines give no time, the third because its quoting is broken, and are passed
  // over. The fourth, 10:15:42, counts because the end minute 10:15 is covered whole.
  d.Write("log/postgresql-2024-03-05_000000.csv",
          "garbage,x\nshort,x\n\"bad\"q,x\n2024-03-05 10:15:42.123456 UTC,x\n");
  d.Write("log/postgresql-2024-03-05_000001.csv", "2024-03-05 00:00:00.000000 UTC,x\n");
  d.Write("log/postgresql-2024-03-05_120000.csv", "2024-03-05 10:16:00.000000 UTC,x\n");
  d.Write("log/postgresql-2024-03-04_230000.csv", "2024-03-05 10:00:00.000000 UTC,x\n");
  // The server's own millisecond stamps do not read in the nine-character form.
  d.Write("log/postgresql-2024-03-05_000002.csv", "2024-03-05 10:00:00.123 UTC,x\n");
  d.Write("log/other.txt", "2024-03-05 10:00:00.000000 UTC,x\n");
  auto l = getFileLogs(d.path() + "/log", pat, "0", *span);
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_EQ(*l, (std::vector<std::string>{d.path() + "/log/postgresql-2024-03-05_000000.csv",
                                          d.path() + "/log/postgresql-2024-03-05_000001.csv"}));
  // An empty pattern selects nothing and is no error, whereas a directory that cannot be listed is
  // one.
  EXPECT_TRUE(getFileLogs(d.path() + "/log", "", "0", *span)->empty());
  auto missing = getFileLogs(d.path() + "/nolog", pat, "0", *span);
  EXPECT_EQ(missing.status().message().rfind("Failed to list contents of directory " + d.path() + "/nolog: ", 0), 0u);
}

// The date in a name is read as midnight of that day and tested against the span. Names of a
// product follow its flag instead: without it they are left out, with it they are taken whatever
// their date, as qvbackup_20231201.log shows. Month 13 in bad_20241340.log is no date, so that
// file is skipped.
TEST_F(LogCollectorTest, AdministratorLogs) {
  TempDir d;
  for (const char* n : {"qvpkg_20240305.log", "qvpkg_20240306.log", "qvpkg_20240304.log", "qvbackup_20231201.log",
                        "qvss_x.log", "qvdr_x.log", "bad_20241340.log"}) {
    d.Write(std::string("qvAdminLogs/") + n, "x\n");
  }
  auto day = SpanOf("2024-03-05", "2024-03-05");
  // Cuts the paths to file names but keeps their order, so the sorted result is checked too.
  auto names = [&](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (auto& p : v) out.push_back(p.substr(p.rfind('/') + 1));
    return out;
  };
  EXPECT_EQ(names(findQVAdminLogs(d.path(), *day, false, false, false, false)),
            (std::vector<std::string>{"qvpkg_20240305.log"}));
  EXPECT_EQ(names(findQVAdminLogs(d.path(), *day, false, true, true, true)),
            (std::vector<std::string>{"qvbackup_20231201.log", "qvdr_x.log", "qvpkg_20240305.log", "qvss_x.log"}));
  // A start after midnight leaves out the log named for that day.
  auto noon = SpanOf("2024-03-05 12:00", "2024-03-06");
  EXPECT_EQ(names(findQVAdminLogs(d.path(), *noon, false, false, false, false)),
            (std::vector<std::string>{"qvpkg_20240306.log"}));
  EXPECT_TRUE(findQVAdminLogs(d.path() + "/none", *day, true, true, true, true).empty());
}

// The directory of the path after the marker is collected: /backups/run1/metadata.sql gives
// /backups/run1. Two lines naming the same directory yield one entry, a marker with nothing after
// it is passed over, and qvrestore logs are not read.
TEST_F(LogCollectorTest, QvbackupMarkerLines) {
  TempDir d;
  d.Write("qvAdminLogs/qvbackup_20240305.log",
          "20240305:10:00:00 qvbackup:qvadmin:cdw:000001-[INFO]:-Metadata will be written to "
          "/backups/run1/metadata.sql\n"
          "nothing here\n"
          "x Metadata will be written to\n"
          "y Metadata will be written to /backups/run1/other.sql\n");
  d.Write("qvAdminLogs/qvbackup_20240306.log", "Metadata will be written to /backups/run2/m.sql\n");
  d.Write("qvAdminLogs/qvrestore_20240306.log", "Metadata will be written to /ignored/m.sql\n");
  auto dirs = CollectBackupDirPathIn(d.path());
  ASSERT_TRUE(dirs.ok()) << dirs.status().message();
  EXPECT_EQ(*dirs, (std::set<std::string>{"/backups/run1", "/backups/run2"}));
  TempDir e;
  e.Write("qvAdminLogs/qvbackup_1.log", "no marker\n");
  // Logs without a single marker are an error, not an empty set, so a caller has to handle that
  // case.
  EXPECT_EQ(CollectBackupDirPathIn(e.path()).status().message(),
            "CollectBackupDirPath() No path is collected,possible no qvbackup/restore run history");
  EXPECT_FALSE(CollectBackupDirPathIn(e.path() + "/x").ok());
}

// The vexa parser yields a number and refuses "1,234" rather than cutting it to 1. The qvcc parser
// yields text with the first two parts, 6.8.1 becoming 6.8; as text, 6.10 stays distinct from 6.1.
TEST_F(LogCollectorTest, ProductVersionTexts) {
  struct VCase {
    const char* out;
    int major;
    bool ok;
  } vexa[] = {{"vexa version 6.3.0", 6, true}, {"vexa version 5.16.1", 5, true}, {"version 1,234", 0, false},
              {"no digits", 0, false}, {"-7 build", -7, true}};
  for (const auto& c : vexa) {
    auto r = parseVexaMajorVersion(c.out);
    ASSERT_EQ(r.ok(), c.ok) << c.out;
    if (c.ok) EXPECT_EQ(*r, c.major);
  }
  struct QCase {
    const char* out;
    const char* want;
  } qvcc[] = {{"qvcc version 6.8.1 build 3", "6.8"}, {"7.0", "7.0"}, {"Command Center 6.10", "6.10"}};
  for (const auto& c : qvcc) EXPECT_EQ(*parseQvccVersion(c.out), c.want);
  EXPECT_EQ(parseQvccVersion("none").status().message(), "Unable to find qvcc version from output: none");
}

TEST_F(LogCollectorTest, ProductFiles) {
  TempDir d;
  d.Write("vexa-env.sh",
          "# comment\nexport VEXA_LOGDIR=\"/v/logs\"\nnoequals\n  VEXA_RUNDIR = /v/run  \nVEXA_RUNDIR=/v/run2\n");
  auto conf = readVexaConfFile(d.path() + "/vexa-env.sh");
  // Quotes around a value stay part of it, while a leading "export" is dropped from the name.
  EXPECT_EQ(conf["VEXA_LOGDIR"], "\"/v/logs\"");
  EXPECT_EQ(conf["VEXA_RUNDIR"], "/v/run2");
  // Exactly two keys shows that the comment and the line without "=" were dropped, and that the
  // indented "VEXA_RUNDIR " was trimmed to the same name as the later line, whose value wins.
  EXPECT_EQ(conf.size(), 2u);
  EXPECT_TRUE(readVexaConfFile(d.path() + "/none").empty());

  d.Write("qvtext.conf", "id,host,port,dir\n1,h1,1,/t/a\n2,h2,1,/t/b\n3,h1,1,/t/c\n");
  // Columns count from 0, so 1 is the host and 3 the directory; a file with too few columns gives
  // an empty map.
  auto t = readQVTextConfFile(d.path() + "/qvtext.conf", 1, 3);
  EXPECT_EQ(t["h1"], "/t/a,/t/c");
  EXPECT_EQ(t["h2"], "/t/b");
  d.Write("narrow.conf", "id,host,port\n1,h1,1\n");
  EXPECT_TRUE(readQVTextConfFile(d.path() + "/narrow.conf", 1, 3).empty());
  d.Write("qvtxtenvs.conf", "name,value\nOTHER,x\nQVTXTHOME,/opt/qvtext\n");
  EXPECT_EQ(getQVTextHome(d.path() + "/qvtxtenvs.conf"), "/opt/qvtext");

  Instance c{-1, 1, "p", "p", "u", "n", "h1", "h1", 5432, "/data/c", 0};
  Instance p{0, 2, "p", "p", "u", "n", "h2", "h2", 6000, "/data/p", 0};
  // A QVDR_HOME from the caller's environment would replace the default /usr/local/qvdr that the
  // next lines expect.
  unsetenv("QVDR_HOME");
  auto dr = QvdrFiles({p, c}, c);
  EXPECT_EQ((*dr)["h2"], "h2|QVDR:/usr/local/qvdr/logs,h2|QVDR:/usr/local/qvdr/configs,h2|QVDR:/usr/local/qvdr/state");
  EXPECT_EQ(dr->size(), 2u);
  // The home becomes a value in a worker's list, where its "," would split one entry into two, so
  // the call has to fail.
  setenv("QVDR_HOME", "/a,b", 1);
  EXPECT_FALSE(QvdrFiles({p}, c).ok());
  unsetenv("QVDR_HOME");
  auto ss = QvssFiles(d.path(), c);
  EXPECT_EQ((*ss)["h1"], "h1|QVSS:" + d.path());
  EXPECT_FALSE(QvssFiles(d.path() + "/none", c).ok());
}

// A shell would end the command at ";", replace $(id) and redirect to x. Here every argument
// reaches echo unchanged, and the output goes to the given file.
TEST_F(LogCollectorTest, RunToFileRunsNoShell) {
  TempDir d;
  std::string out;
  ASSERT_TRUE(RunToFile({"echo", "a;", "$(id)", ">", "x"}, d.path() + "/o", &out).ok());
  std::ifstream in(d.path() + "/o");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "a; $(id) > x");
  EXPECT_FALSE(fs::exists(d.path() + "/x"));
  // A nonzero exit status counts as failure even when the program printed nothing.
  EXPECT_FALSE(RunToFile({"false"}, d.path() + "/o2", &out).ok());
}

}  // namespace
}  // namespace qvlogcollector
