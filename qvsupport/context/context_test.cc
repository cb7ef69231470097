#include "qvsupport/context/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace context {
namespace {

TEST(ContextTest, RemotePathFollowsQVHOME) {
  EXPECT_EQ(RemotePathFor("/usr/local/qv/bin/qvsupport", "/usr/local/qv"), "/usr/local/qv/bin/qvsupport");
  EXPECT_EQ(RemotePathFor("/usr/local/qv/bin/qvsupport", "/usr/local/qv/"), "/usr/local/qv/bin/qvsupport");
  EXPECT_EQ(RemotePathFor("/home/me/qvsupport", "/usr/local/qv"), "/tmp/qvsupport");
  EXPECT_EQ(RemotePathFor("/usr/local/qv/bin/qvsupport", ""), "/tmp/qvsupport");
}

TEST(ContextTest, EveryContextLogsToItsFileAndEachLineOnce) {
  const std::string name = "qvsupport_ctx_" + std::to_string(::getpid());
  SetProgramPath("/opt/bin/" + name);
  mlogger::SetMlog(std::make_shared<mlogger::Mlogger>());
  std::set<std::string> files;
  for (int i = 0; i < 3; ++i) {
    auto c = BuildContext("tool" + std::to_string(i));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->ToolName, "tool" + std::to_string(i));
    EXPECT_EQ(c->ExecPath, "/opt/bin/" + name);
    EXPECT_EQ(c->Flags->Name(), "context");
    EXPECT_TRUE(c->ToolVersion.empty());
    files.insert(LOGFILE);
  }
  EXPECT_EQ(TOOL_NAME, name);
  // Contexts built in the same millisecond share one file and one target.
  EXPECT_EQ(mlogger::Mlog()->Loggers().size(), files.size());
  mlogger::Mlog()->Infoln("one line");
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "one line\n") << f;
    std::filesystem::remove(f);
  }
  mlogger::SetMlog(std::make_shared<mlogger::Mlogger>());
}

}  // namespace
}  // namespace context
