// Cluster discovery from files and lines, remote log lines, and the quoting
// of remote command words (run through a real /bin/sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/link/link.h"
#include "qvpkg/src/cluster/rlog.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg::cluster {
namespace {

using info::HostInfo;

// Host descriptions reach HostInfo by three routes, a single line, a file of such lines and a bare
// address, and the tests pin the fields and the exact error texts. Worker log lines are first
// parsed on their own by parse_remote_log and then sent through show_remote_log, with logger::Init
// directing the output into a local vector. The logger is shared by the whole process, so those
// tests switch it off again before they check what was collected. The last test sends quoted words
// through a shell and compares what arrives.
TEST(HostInfoLine, DecodesFieldsWithPreferredRoleFirst) {
  auto h = HostInfo::from_string("2|0|p|m|n|d|sdw1|10.0.0.2|-1|/data/primary/qv0");
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_EQ(h->dbid, 2);
  EXPECT_EQ(h->content, 0);
  // The third field is the preferred role and the fourth the current one. The line uses p and then
  // m, so swapping the two would fail.
  EXPECT_EQ(h->preferred_role, info::HostRole::Primary);
  EXPECT_EQ(h->role, info::HostRole::Mirror);
  EXPECT_EQ(h->mode, info::HostMode::NotInSync);
  EXPECT_EQ(h->status, info::HostStatus::Down);
  EXPECT_EQ(h->hostname, "sdw1");
  EXPECT_EQ(h->address, "10.0.0.2");
  EXPECT_EQ(h->port, -1);
  EXPECT_EQ(h->datadir, "/data/primary/qv0");
}

// The first failing check decides the error. The field count comes first and must be exactly ten:
// a trailing bar makes eleven, and an empty line is one empty field. The fields are then decoded
// from left to right, so a bad content wins over a bad role, and a bad role over a bad port.
TEST(HostInfoLine, ErrorsInCheckOrder) {
  struct Case {
    std::string line;
    int kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1|-1|p|p|s|u|cdw|1.2.3.4|5432|/d|", info::kHostFormatError,
       R"(failed to decode '["1", "-1", "p", "p", "s", "u", "cdw", "1.2.3.4", "5432", "/d", ""]')"},
      {"", info::kHostFormatError, R"(failed to decode '[""]')"},
      {"1|-1|p|p|s|u|a\"b|1.2.3.4|5432", info::kHostFormatError,
       R"(failed to decode '["1", "-1", "p", "p", "s", "u", "a\"b", "1.2.3.4", "5432"]')"},
      {"40000|-1|p|p|s|u|h|a|1|/d", info::kHostParseIntError, "number too large to fit in target type"},
      {"-40000|-1|p|p|s|u|h|a|1|/d", info::kHostParseIntError, "number too small to fit in target type"},
      {"|-1|p|p|s|u|h|a|1|/d", info::kHostParseIntError, "cannot parse integer from empty string"},
      {"1|x|P|p|s|u|h|a|1|/d", info::kHostParseIntError, "invalid digit found in string"},
      {"1|-1|P|p|s|u|h|a|x|/d", info::kHostCatalogFormatError, "Matching variant not found"},
      {"1|-1|p|pp|s|u|h|a|x|/d", info::kHostCatalogFormatError, "Matching variant not found"},
      {"1|-1|p|p|s||h|a|x|/d", info::kHostCatalogFormatError, "Matching variant not found"},
      {"1|-1|p|p|s|u|h|a| 1|/d", info::kHostParseIntError, "invalid digit found in string"},
      {"1|-1|p|p|s|u|h|a|2147483648|/d", info::kHostParseIntError, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto h = HostInfo::from_string(c.line);
    ASSERT_FALSE(h.ok()) << c.line;
    EXPECT_EQ(KindOf(h.status()), c.kind) << c.line;
    EXPECT_EQ(h.status().message(), c.message) << c.line;
  }
  // These are the outermost accepted values: dbid and content fit 16 signed bits and the port 32.
  // Above, 40000 as a dbid and 2147483648 as a port are just refused as too large.
  EXPECT_TRUE(HostInfo::from_string("-32768|32767|m|m|s|u|h|a|2147483647|/d").ok());
}

class HostInfoFile : public ::testing::Test {
 protected:
  // The test name and the counter make each path distinct, so two files written by one test do not
  // overwrite each other. Binary mode keeps carriage returns as given, and the temporary stream is
  // closed at the end of its statement, so the content is on disk before the path is returned.
  std::string Write(const std::string& body) {
    std::string path = ::testing::TempDir() + "/clusterinfo-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(n_++);
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  int n_ = 0;
};

// The first text has no final line feed and the second ends with one; neither may yield an extra
// entry. A carriage return left in place would make the first datadir differ from "/c" and break
// the equality.
TEST_F(HostInfoFile, ReadsLinesInOrderWithOrWithoutCarriageReturns) {
  std::string lf = "1|-1|p|p|s|u|cdw|127.0.0.11|5432|/c\n2|0|p|m|s|u|sdw1|127.0.0.12|6000|/p0";
  std::string crlf = "1|-1|p|p|s|u|cdw|127.0.0.11|5432|/c\r\n2|0|p|m|s|u|sdw1|127.0.0.12|6000|/p0\r\n";
  auto a = HostInfo::from_path(Write(lf));
  auto b = HostInfo::from_path(Write(crlf));
  ASSERT_TRUE(a.ok()) << a.status().message();
  ASSERT_TRUE(b.ok()) << b.status().message();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[1].address, "127.0.0.12");
  // A file keeps instances out of their preferred role: no check is made.
  EXPECT_EQ((*a)[1].role, info::HostRole::Mirror);
}

TEST_F(HostInfoFile, Failures) {
  auto empty = HostInfo::from_path(Write(""));
  EXPECT_EQ(empty.status().message(), "no node list is provided (At least one node is required).");
  // A blank line between good ones is not skipped. It is decoded as one empty field and fails the
  // whole file.
  auto blank = HostInfo::from_path(Write("1|-1|p|p|s|u|c|a|1|/d\n\n2|0|p|p|s|u|c|a|1|/d\n"));
  EXPECT_EQ(blank.status().message(), R"(failed to decode '[""]')");
  auto missing = HostInfo::from_path("/nonexistent/clusterinfo");
  EXPECT_EQ(KindOf(missing.status()), info::kHostIoError);
  EXPECT_EQ(missing.status().message(), "failed to open '/nonexistent/clusterinfo'");
  // A directory can be opened for reading but not read, which reaches the second of the two I/O
  // messages.
  auto dir = HostInfo::from_path("/");
  EXPECT_EQ(dir.status().message(), "failed to read '/'");
}

// The given text serves as both hostname and address, and the other fields get fixed values. The
// result is a plain HostInfo, with no error to check.
TEST(HostInfoIp, IsAnUpSynchronizedMirror) {
  auto h = HostInfo::from_ip("127.0.0.12");
  EXPECT_EQ(h.hostname, "127.0.0.12");
  EXPECT_EQ(h.address, "127.0.0.12");
  EXPECT_EQ(h.content, 0);
  EXPECT_EQ(h.role, info::HostRole::Mirror);
  EXPECT_EQ(h.preferred_role, info::HostRole::Mirror);
  EXPECT_EQ(h.port, 0);
  EXPECT_EQ(h.datadir, "/tmp");
}

TEST(RemoteLog, ParsesWorkerLines) {
  struct Case {
    std::string line;
    bool ok;
    logger::Level level;
    std::string target, message;
  };
  // The target ends at the last "] " of the line, so "t] a] b" gives the target "t] a" and the
  // message "b". An empty message is accepted, while a space in place of the T in the time or an
  // unknown level is not.
  const std::vector<Case> cases = {
      {"[2023-06-01T08:15:30Z INFO  qvpkg::executer::install] installing x", true, logger::Level::Info,
       "qvpkg::executer::install", "installing x"},
      {"[2023-06-01T08:15:30Z ERROR qvpkg] boom", true, logger::Level::Error, "qvpkg", "boom"},
      {"[2023-06-01T08:15:30Z TRACE t] a] b", true, logger::Level::Trace, "t] a", "b"},
      {"[2023-06-01T08:15:30Z WARN  t] ", true, logger::Level::Warn, "t", ""},
      {"[2023-06-01 08:15:30Z INFO  t] m", false, {}, "", ""},
      {"[2023-06-01T08:15:30Z NOTE  t] m", false, {}, "", ""},
      {"    continued", false, {}, "", ""},
      {"", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto p = rlog::parse_remote_log(c.line);
    ASSERT_EQ(p.has_value(), c.ok) << c.line;
    // A refused line leaves the optional empty, so there is nothing to dereference.
    if (!c.ok) continue;
    EXPECT_EQ(p->level, c.level) << c.line;
    EXPECT_EQ(p->target, c.target) << c.line;
    EXPECT_EQ(p->message, c.message) << c.line;
  }
}

// Five lines go in and three come out. The DEBUG line falls below the Info level, and the line of
// four spaces and text is dropped as a continuation. Three spaces alone do not count as one and
// are reported, like "garbage".
TEST(RemoteLog, RelogsWithHostAndDropsContinuations) {
  std::vector<std::string> lines;
  logger::Init(logger::Level::Info, [&](std::string_view l) { lines.emplace_back(l); });
  rlog::show_remote_log("127.0.0.12", "[2023-06-01T08:15:30Z INFO  qvpkg::x] hello");
  rlog::show_remote_log("127.0.0.12", "[2023-06-01T08:15:30Z DEBUG qvpkg::x] not shown at info");
  rlog::show_remote_log("127.0.0.12", "    a continuation line");
  rlog::show_remote_log("127.0.0.12", "   ");
  rlog::show_remote_log("127.0.0.12", "garbage");
  // The sink holds a reference to the local vector, so it is replaced before an ASSERT can leave
  // the function and destroy that vector.
  logger::Init(logger::Level::Off, [](std::string_view) {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("INFO  qvpkg::cluster::rlog] [127.0.0.12] [qvpkg::x] hello"), std::string::npos);
  EXPECT_NE(lines[1].find("WARN  qvpkg::cluster::rlog] get invalid log message from remote '   '"),
            std::string::npos);
  EXPECT_NE(lines[2].find("get invalid log message from remote 'garbage'"), std::string::npos);
}

// A worker's line of several megabytes (a long path list at -vvv, say) is
// re-logged whole, whether it parses or not.
TEST(RemoteLog, LinesOfSeveralMegabytes) {
  // This is 4194304 bytes. It is placed in turn in the message, in the target and in a line that
  // does not parse.
  const std::string big(4 << 20, 'x');
  std::vector<std::string> lines;
  logger::Init(logger::Level::Trace, [&](std::string_view l) { lines.emplace_back(l); });
  rlog::show_remote_log("127.0.0.12", "[2023-06-01T08:15:30Z TRACE qvpkg::x] " + big);
  rlog::show_remote_log("127.0.0.12", "[2023-06-01T08:15:30Z TRACE " + big + "] m");
  rlog::show_remote_log("127.0.0.12", big);
  logger::Init(logger::Level::Off, [](std::string_view) {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[127.0.0.12] [qvpkg::x] " + big), std::string::npos);
  EXPECT_NE(lines[1].find("[127.0.0.12] [" + big + "] m"), std::string::npos);
  EXPECT_NE(lines[2].find("get invalid log message from remote '" + big + "'"), std::string::npos);
}

// Each quoted word reaches a real shell's program as exactly one argument.
TEST(ShellQuote, WordsSurviveTheShell) {
  const std::vector<std::string> words = {
      "plain", "/opt/qv home/bin/qvpkg", "it's", "$(touch /tmp/qvpkg-quote-pwned)", "`id`", "a\"b\\c",
      "", "semi;colon|pipe&amp", "new\nline", "*", "~", "--opt=v a l", "'", "$HOME"};
  // The shell's printf repeats its format for each argument and ends each with a NUL byte. No
  // argument can contain a NUL, so even the empty word and the one with a line feed stay
  // distinguishable.
  std::string cmd = "printf '%s\\0'";
  for (const auto& w : words) cmd += " " + link::shell_quote(w);
  std::string out;
  // The command line is quoted once more as the single argument of -c, so quotes written by
  // shell_quote must themselves survive quoting.
  ASSERT_EQ(test::Run("/bin/sh -c " + link::shell_quote(cmd), &out), 0);
  std::vector<std::string> got;
  size_t start = 0;
  // Each NUL closes a word. For "plain" it stands at index 5, so substr(0, 5) is taken and the
  // next word starts at 6.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\0') {
      got.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(got, words);
  // A word without special characters is returned unchanged, without quotes around it.
  EXPECT_EQ(link::shell_quote("/usr/local/bin/qvpkg"), "/usr/local/bin/qvpkg");
}

}  // namespace
}  // namespace qvpkg::cluster
