/*
 * Runs a small echo tool through RunTool and compares the returned text and status, then compares
 * the whole output of PrintHelp with an expected string. The fixture sets the program path and the
 * tool table before each of its tests, since RunTool relies on both, and clears the log files from
 * /tmp afterwards.
 */
#include "qvsupport/toolrunner/toolrunner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace toolrunner {
namespace {

// Log files of BuildContext carry the program's name: give this process a
// name of its own and remove its files afterwards.
class ToolRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = "qvsupport_runner_" + std::to_string(::getpid());
    context::SetProgramPath("/opt/bin/" + name_);
    // The table is a member of the fixture, so the pointer handed over here is good only for the
    // test that set it.
    SetTools(&table_);
  }
  void TearDown() override {
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
      // The trailing dot keeps a longer process number apart: with pid 12, files of pid 123 do not
      // match the prefix.
      if (e.path().filename().string().rfind(name_ + ".", 0) == 0) std::filesystem::remove(e.path());
    }
  }
  std::string name_;
  ToolTable table_ = {
      {"echo",
       {[](context::Context c) {
          c.Logger->Debugln("debug %d", 1);
          c.Logger->Infoln("count=%d", static_cast<int>(c.Flags->GetInt("n")));
          c.Logger->Warnln("careful");
          if (c.Flags->GetBool("fail")) return qv::NewError("it broke");
          return qv::Status::OK();
        },
        [](context::Context& c) {
          c.Flags->Int("n", 0, "how many");
          c.Flags->Bool("fail", false, "fail");
        },
        [] {}, "QVDB", "Echo"}},
  };
};

TEST_F(ToolRunnerTest, ReturnsWhatTheToolLoggedWithFilePrefixes) {
  context::Context caller;
  auto [text, err] = RunTool("echo", {"-n", "3"}, caller);
  EXPECT_TRUE(err.ok());
  // Without VerboseEnabled the debug line is absent, and the info line carries no prefix, unlike
  // the warning.
  EXPECT_EQ(text, "count=3\nWARN: careful\n");

  caller.VerboseEnabled = true;
  auto [text2, err2] = RunTool("echo", {"-fail"}, caller);
  EXPECT_EQ(err2.message(), "it broke");
  // n falls back to its default 0 here, and the error line is the one RunTool adds after the tool
  // has failed.
  EXPECT_EQ(text2, "DEBUG: debug 1\ncount=0\nWARN: careful\nERROR: Tool echo Failed\nit broke\n");
}

TEST_F(ToolRunnerTest, OnlyTheToolsOwnOptionsAndKnownTools) {
  context::Context caller;
  // -verbose is a global option that the echo tool does not register, so parsing fails before Exec
  // and no text is logged.
  auto [text, err] = RunTool("echo", {"-verbose"}, caller);
  EXPECT_EQ(err.message(), "flag provided but not defined: -verbose");
  EXPECT_EQ(text, "");
  auto [t2, e2] = RunTool("nosuch", {}, caller);
  EXPECT_FALSE(e2.ok());
}

TEST(PrintHelpTest, ListsQVDBThenMISCSortedAndNeverTEST) {
  ToolTable t = {
      {"zeta", {nullptr, nullptr, nullptr, "QVDB", "Last of QVDB"}},
      {"alpha", {nullptr, nullptr, nullptr, "QVDB", "First of QVDB"}},
      {"hostfile", {nullptr, nullptr, nullptr, "MISC", "Hosts"}},
      {"hello", {nullptr, nullptr, nullptr, "TEST", "Prints hello"}},
  };
  std::ostringstream out;
  PrintHelp(out, t, "qvsupport");
  const std::string want =
      "\nUSAGE:\n    qvsupport tool [ tool_options... ]\n        [ -hostfile FILE ] [ -help ] [ -verbose ]\n\n"
      "TOOLS:\n    QVDB\n"
      "        alpha                    First of QVDB\n"
      "        zeta                     Last of QVDB\n\n"
      "    MISC\n"
      "        hostfile                 Hosts\n\n"
      "GLOBAL OPTIONS:\n    -hostfile       Hostfile\n    -help           Show help\n    -verbose        Verbose\n\n"
      "EXAMPLES:\n    Display qvsupport version:\n        qvsupport version\n\n"
      "    Collect a core file:\n        qvsupport packcore -cmd collect -core core.1234\n\n"
      "    Show help for a specific tool:\n        qvsupport qv_log_collector -help\n\n";
  EXPECT_EQ(out.str(), want);
  EXPECT_EQ(std::string("        alpha                    ").size(), 33u) << "descriptions start in column 34";
}

}  // namespace
}  // namespace toolrunner
