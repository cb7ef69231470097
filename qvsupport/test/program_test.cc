// The qvsupport program as its users meet it: exit statuses, help texts,
// console lines and the run's log files under /tmp.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "program_runner.h"

namespace qvsupport_test {
namespace {

const std::string kRed = "\x1b[31m", kReset = "\x1b[0m";

// Every run writes the same lines to the start-up context's log file and the
// tool's (one file when both names fall in the same millisecond).
void ExpectLogFiles(const Program& p, const std::string& want) {
  auto files = p.LogFiles();
  ASSERT_GE(files.size(), 1u);
  ASSERT_LE(files.size(), 2u);
  static const std::regex name(R"(/tmp/qvsupport_t[0-9_]+\.[0-9]{14}\.[0-9]{3}\.log)");
  for (const std::string& f : files) {
    EXPECT_TRUE(std::regex_match(f, name)) << f;
    EXPECT_EQ(Program::Read(f), want) << f;
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(ProgramTest, NoToolOrUnknownToolPrintsGeneralHelpAndExitsOne) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"nosuch", "-x"}}) {
    Program p;
    ProgramRun r = p.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("\nUSAGE:\n    " + p.name() + " tool [ tool_options... ]\n", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "    MISC\n        hostfile                 Generate hostfiles for use with qvsupport, "
                                "qvssh, etc...\n"
                                "        replcheck                Check if tool is replicated to all hosts\n"
                                "        replicate                Replicate tool to all hosts\n"
                                "        version                  Displays qvsupport version\n\n"))
        << r.out;
    // TEST tools run but are never listed.
    EXPECT_FALSE(Contains(r.out, "hello")) << r.out;
    EXPECT_FALSE(Contains(r.out, "testtasklet"));
    EXPECT_FALSE(Contains(r.out, "TEST"));
    EXPECT_TRUE(Contains(r.out, "Show help for a specific tool:\n        " + p.name() + " qv_log_collector -help\n\n"));
  }
}

TEST(ProgramTest, HelloPrintsOneLineWhateverGlobalOptions) {
  Program p;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hello"}, std::vector<std::string>{"hello", "-verbose", "-hostfile", "/nonexistent"}}) {
    ProgramRun r = p.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello, world!\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProgramTest, VersionLogsToConsoleAndBothLogFiles) {
  Program p;
  ProgramRun r = p.Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "version 1.1.0\n");
  ExpectLogFiles(p, "version 1.1.0\n");

  Program q;
  ProgramRun h = q.Run({"version", "-help"});
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.out, "");
}

TEST(ProgramTest, UnknownOptionIsRejectedWithHelpAndTwoErrorLines) {
  Program p;
  ProgramRun r = p.Run({"hostfile", "-bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n");
  EXPECT_EQ(r.out.rfind("\nUSAGE:\n    " + p.name() + " hostfile [ -all | -coordinator | -segs ] [ -short ]\n", 0), 0u)
      << r.out;
  // Through a pipe: no colour codes.
  const std::string errors =
      "ERROR: Parsing command line arguments failed: flag provided but not defined: -bogus\n"
      "ERROR: Try 'qvsupport -help'\n";
  ASSERT_GE(r.out.size(), errors.size());
  EXPECT_EQ(r.out.substr(r.out.size() - errors.size()), errors);
  ExpectLogFiles(p,
                 "ERROR: Parsing command line arguments failed: flag provided but not defined: -bogus\n"
                 "ERROR: Try 'qvsupport -help'\n");

  Program q;
  ProgramRun missing = q.Run({"hello", "-hostfile"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "flag needs an argument: -hostfile\n");
}

TEST(ProgramTest, ToolHelpExitsOne) {
  Program p;
  ProgramRun r = p.Run({"hostfile", "-help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "OPTIONS:\n    -all         Include all hosts (default)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "DESCRIPTION:\n    Generate hostfiles for use with qvsupport, qvssh, etc...\n"));
}

TEST(ProgramTest, FailingToolExitsOneAndVerboseShowsDebugLines) {
  // No server behind a socket directory that does not exist: the map fails.
  const std::map<std::string, std::optional<std::string>> env = {
      {"PGHOST", "/nonexistent-qvsupport"}, {"PGPORT", "5999"}, {"PGUSER", "nobody"}, {"PGDATABASE", std::nullopt}};
  Program quiet;
  ProgramRun r = quiet.Run({"hostfile", "-segs"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Contains(r.out, "DEBUG"));
  EXPECT_TRUE(Contains(r.out, "ERROR: Tool hostfile Failed\nFailed to populate qvdbarray with error: ")) << r.out;
  for (const std::string& f : quiet.LogFiles()) {
    std::string log = Program::Read(f);
    EXPECT_EQ(log.rfind("ERROR: Tool hostfile Failed\nFailed to populate qvdbarray with error: ", 0), 0u) << log;
  }

  Program loud;
  ProgramRun v = loud.Run({"hostfile", "-segs", "-verbose"}, env);
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, "DEBUG: coordinator=false segs=true all=false short=false\n")) << v.out;
  auto files = loud.LogFiles();
  ASSERT_FALSE(files.empty());
  // The tool's own log file (the newest) has the DEBUG lines from the start.
  std::string log = Program::Read(files.back());
  EXPECT_EQ(log.rfind("DEBUG: coordinator=false segs=true all=false short=false\n", 0), 0u) << log;
  EXPECT_TRUE(Contains(log, "DEBUG: Connecting to qvdb with the following options: map[dbname:"));
  EXPECT_TRUE(Contains(log, "ERROR: Tool hostfile Failed\n"));
}

// Runs that start in the same millisecond: the one that finds its log file's
// name taken takes the next free millisecond's, and runs.
TEST(ProgramTest, LogFileNameTakenByAnotherRunIsPassedOver) {
  Program p("-taken");
  // Every name of the next 1.5 s is taken, as by runs started in each of
  // those milliseconds.
  std::vector<std::string> taken;
  auto now = std::chrono::system_clock::now();
  for (int ms = 0; ms < 1500; ++ms) {
    auto t = now + std::chrono::milliseconds(ms);
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    int milli = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    char name[16];
    std::snprintf(name, sizeof name, "%03d", milli);
    taken.push_back("/tmp/" + p.name() + "." + stamp + "." + name + ".log");
    std::ofstream(taken.back()) << "another run's\n";
  }
  ProgramRun r = p.Run({});
  auto files = p.LogFiles();
  for (const auto& f : taken) std::remove(f.c_str());
  EXPECT_FALSE(Contains(r.out, "Unable to create log file")) << r.out;
  EXPECT_TRUE(Contains(r.out, "USAGE:")) << r.out;
  std::set<std::string> others(taken.begin(), taken.end());
  size_t own = 0;
  for (const auto& f : files) own += others.count(f) == 0;
  EXPECT_EQ(own, 1u);
}

TEST(ProgramTest, LogFileThatCannotBeCreatedEndsEveryRun) {
  // A program name so long that its log file name exceeds what the file
  // system takes: the start-up context cannot create its file.
  Program p(std::string(230, 'x'));
  ProgramRun r = p.Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("FATAL: Unable to create log file /tmp/" + p.name() + ".", 0), 0u) << r.out;
  EXPECT_TRUE(Contains(r.out, ": File name too long\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "USAGE:"));
}

// Colour and cursor codes reach a terminal that shows them, never a pipe or
// a dumb terminal (the program runs under `script`, which gives it one).
TEST(ProgramTest, ColourOnlyOnATerminalThatShowsIt) {
  Program p;
  struct Case {
    const char* name;
    bool terminal;
    const char* term;
    bool colour;
  } cases[] = {{"pipe", false, "xterm", false}, {"terminal", true, "xterm", true}, {"dumb terminal", true, "dumb", false}};
  for (const auto& c : cases) {
    std::string out;
    if (c.terminal) {
      ProgramRun r = p.RunWrapped({"bash", "-c", "exec script -qec \"$(printf '%q ' \"$@\")\" /dev/null", "bash"},
                                  {"hostfile", "-bogus"},
                                  {{"TERM", c.term}});
      out = r.out;
    } else {
      out = p.Run({"hostfile", "-bogus"}, {{"TERM", c.term}}).out;
    }
    EXPECT_TRUE(Contains(out, "ERROR: Try 'qvsupport -help'")) << c.name << "\n" << out;
    EXPECT_EQ(Contains(out, kRed + "ERROR: Try 'qvsupport -help'"), c.colour) << c.name << "\n" << out;
    if (!c.colour) EXPECT_FALSE(Contains(out, "\x1b[")) << c.name << "\n" << out;
  }
}

// A multi-host tool whose first port is taken (another coordinator holds
// it) and whose host cannot be reached: gRPC's own error tree stays in the
// DEBUG log, and the failure names the host with ssh's own words.
TEST(ProgramTest, PortTakenAndHostUnreachableSayWhatHappened) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(50000);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Taken already (by another run on this machine) is as good.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(fd, 1);
  Program p;
  std::string hostfile = std::string(QV_BINARY_DIR) + "/unreachable_hosts_" + std::to_string(::getpid());
  std::ofstream(hostfile) << "nosuch.invalid\n";
  ProgramRun r = p.Run({"testtasklet", "-hostfile", hostfile});
  ::close(fd);
  std::remove(hostfile.c_str());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_TRUE(Contains(all, "nosuch.invalid")) << all;
  EXPECT_TRUE(Contains(all, "Could not resolve hostname nosuch.invalid")) << all;
  for (const char* noise : {"created_time", "UNKNOWN:", "OUTPUT:", "ERROR:exit status"}) {
    EXPECT_FALSE(Contains(all, noise)) << noise << "\n" << all;
  }
}

// Every option README's synopsis gives a tool is in that tool's -help.
TEST(ProgramTest, HelpListsTheOptionsReadmeGives) {
  std::string readme = Program::Read(std::string(QV_SOURCE_DIR) + "/README.md");
  size_t start = readme.find("### qvsupport\n");
  ASSERT_NE(start, std::string::npos);
  std::string section = readme.substr(start, readme.find("\n\n", readme.find("qvsupport <tool> -help", start)) - start);
  static const std::regex line(R"(\n    (?:qvsupport ([a-z_]+)| {26})( [^\n]*))");
  static const std::regex option(R"((^|[\s\[(|])(-[a-z][-a-z_]*)(?=[\s\]),|]|$))");
  std::map<std::string, std::set<std::string>> want;
  std::string tool;
  for (auto it = std::sregex_iterator(section.begin(), section.end(), line); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) tool = (*it)[1];
    std::string rest = (*it)[2];
    rest = rest.substr(0, rest.find('#'));
    for (auto o = std::sregex_iterator(rest.begin(), rest.end(), option); o != std::sregex_iterator(); ++o) {
      if ((*o)[2] != "-help") want[tool].insert((*o)[2]);
    }
  }
  ASSERT_GE(want.size(), 10u);
  Program p;
  for (const auto& [name, options] : want) {
    ProgramRun r = p.Run({name, "-help"});
    for (const auto& o : options) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|[\\s\\[(|])" + o + "(?=[\\s\\]),=|]|$)")))
          << name << " -help does not list " << o << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace qvsupport_test
