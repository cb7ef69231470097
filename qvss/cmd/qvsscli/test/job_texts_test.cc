// How the client and the server show and rewrite job texts: jobs that the
// V3 dialect cannot express in the listings and in MonitorJob, MonitorJob's
// later messages, convert in place when the write fails, and durations too
// long to hold.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvss/cmd/qvsscli/test/qvss_env.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;

clitest::QvssEnv* env = nullptr;

class JobTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new clitest::QvssEnv("jobtexts"); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env->ok) GTEST_SKIP() << env->error;
  }
};

// A Kafka job file whose values are protobuf rows or JSON documents.
std::string KafkaJob(const std::string& topic, const std::string& format, const std::string& extra = "") {
  const std::string columns = format == "json" ? "        - NAME: doc\n          TYPE: json\n"
                                               : "        - NAME: id\n          TYPE: int\n"
                                                 "        - NAME: item\n          TYPE: text\n";
  return env->JobHeader() +
         qv::Sprintf("KAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: 127.0.0.1:9\n      TOPIC: %s\n"
                     "    VALUE:\n      COLUMNS:\n%s      FORMAT: %s\n"
                     "  OUTPUT:\n    TABLE: %s\n  COMMIT:\n    MAX_ROW: 100\n%s",
                     topic, columns, format, topic, extra);
}

// Runs a shell command line; its exit status and its output (both streams).
std::pair<int, std::string> Shell(const std::string& cmd) {
  const std::string out = clitest::Scratch("shell") + "/out";
  int rc = std::system((cmd + " >" + out + " 2>&1").c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc), clitest::ReadFile(out)};
}

TEST_F(JobTexts, ProtobufJobIsListedFromItsOwnTextAndNotConverted) {
  const std::string pb = env->WriteFile("pbrows.yaml", KafkaJob("pbrows", "protobuf"));
  auto r = env->Cli({"submit", pb});
  ASSERT_EQ(r.status, 0) << r.out;
  // A monitor opened while the job exists: its first message lists it.
  qvss::testing::ChildProcess mon({"--qvss-port", env->port, "-l", env->dir + "/monlog", "monitor"}, QVSSCLI);
  std::vector<std::string> seen;
  ASSERT_TRUE(mon.WaitFor([](const std::string& l) { return l.find("name: \"pbrows\"") != std::string::npos; },
                          &seen))
      << ::testing::PrintToString(seen);
  EXPECT_THAT(seen.back(), HasSubstr("FORMAT: protobuf"));

  // Listing and status of every job keep working.
  r = env->Cli({"list", "--all"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::ContainsRegex(qv::Sprintf("pbrows +[0-9a-f]+ +%s +%d +%s *public +pbrows +pbrows +"
                                                         "JOB_SUBMITTED",
                                                         env->cluster.host, env->cluster.port, env->db)));
  r = env->Cli({"status", "pbrows"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Job pbrows, status JOB_SUBMITTED"));

  // Later messages describe the job as the first does, V3 where V3 can.
  const std::string json = env->WriteFile("jsonrows.yaml", KafkaJob("jsonrows", "json"));
  ASSERT_EQ(env->Cli({"submit", json}).status, 0);
  ASSERT_TRUE(mon.WaitFor([](const std::string& l) { return l.find("name: \"jsonrows\"") != std::string::npos; },
                          &seen))
      << ::testing::PrintToString(seen);
  EXPECT_THAT(seen.back(), HasSubstr("yaml_content: \"version: v3"));
  EXPECT_THAT(seen.back(), HasSubstr("topic: jsonrows"));
  ASSERT_EQ(env->Cli({"remove", "pbrows"}).status, 0);
  ASSERT_TRUE(mon.WaitFor([](const std::string& l) {
    return l.find("name: \"pbrows\"") != std::string::npos && l.find("JOB_REMOVED") != std::string::npos;
  }, &seen)) << ::testing::PrintToString(seen);
  EXPECT_THAT(seen.back(), HasSubstr("FORMAT: protobuf"));
  mon.Signal(SIGTERM);
  mon.Wait();
  EXPECT_EQ(env->Cli({"remove", "jsonrows"}).status, 0);

  // convert names what V3 cannot hold and leaves the file as it was.
  const std::string before = clitest::ReadFile(pb);
  r = env->Cli({"convert", "-i", pb});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("convert pattern failed:"));
  EXPECT_THAT(r.err, HasSubstr("the PROTOBUF format of the rows has no V3 form"));
  EXPECT_EQ(clitest::ReadFile(pb), before);
}

TEST_F(JobTexts, ConvertInPlaceKeepsTheFileWhenTheWriteFails) {
  // Enough columns that the V3 text is longer than the write limit below.
  std::string cols;
  for (int i = 0; i < 30; ++i) cols += qv::Sprintf("        - NAME: column_number_%d\n          TYPE: text\n", i);
  std::string text = env->JobHeader() +
                     "KAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: 127.0.0.1:9\n      TOPIC: wide\n"
                     "    VALUE:\n      COLUMNS:\n" + cols + "      FORMAT: csv\n  OUTPUT:\n    TABLE: wide\n";
  const std::string dir = clitest::Scratch("convert_in_place");
  const std::string file = dir + "/wide.yaml";
  std::ofstream(file) << text;
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_LT(text.size(), 2048u);
  // Files may grow to 2 KiB; a larger write fails with EFBIG (the signal
  // that would end the program is ignored).
  const std::string cmd = qv::Sprintf("trap '' XFSZ; ulimit -f 2; exec %s --log-dir %s/log convert -i %s", QVSSCLI,
                                      dir, file);
  std::ofstream(dir + "/convert.sh") << cmd << "\n";
  auto [rc, out] = Shell("/bin/bash " + dir + "/convert.sh");
  EXPECT_THAT(out, HasSubstr("convert pattern failed")) << out;
  EXPECT_EQ(clitest::ReadFile(file), text);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "wide.yaml" || n == "convert.sh" || n == "log") << n << " was left behind";
  }

  // Without the limit the file is rewritten, its mode kept.
  auto r = env->Cli({"convert", "-i", file});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(clitest::ReadFile(file), HasSubstr("version: v3"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(JobTexts, DurationsBeyondTheLongestAreRefused) {
  // 106752 days pass the longest duration; 213504 days wrapped around to
  // about 25 minutes.
  for (const std::string d : {"106752d", "213504d"}) {
    const std::string job = env->WriteFile("long.yaml", KafkaJob("longrun", "json",
                                                                 "SCHEDULE:\n  RUNNING_DURATION: " + d + "\n"));
    auto r = env->Cli({"submit", job});
    EXPECT_EQ(r.status, 1) << d << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("Invalid value for RUNNING_DURATION: parsing \"" + d + "\": duration out of range"))
        << r.out;
  }
  // The longest that fits is accepted.
  const std::string ok = env->WriteFile("long.yaml", KafkaJob("longrun", "json",
                                                              "SCHEDULE:\n  RUNNING_DURATION: 106751d\n"));
  EXPECT_EQ(env->Cli({"submit", ok}).status, 0);
  EXPECT_EQ(env->Cli({"remove", "long"}).status, 0);

  // The server's keep-alive settings: qvss does not start.
  const std::string conf = env->WriteFile(
      "keepalive.json", qv::Sprintf(R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %s},)"
                                    R"( "Qvfdist": {"Host": "127.0.0.1", "Port": %s}, "keepalive": {"time": "213504d"}})",
                                    clitest::FreePort(), clitest::FreePort()));
  // (Were it to start, the time limit ends it.)
  auto [rc, out] = Shell(qv::Sprintf("timeout 30 %s -c %s -l %s/keepalive_log", QVSS, conf, env->dir));
  EXPECT_EQ(rc, 1) << out;
  EXPECT_THAT(out, HasSubstr("parsing \"213504d\": duration out of range"));
}

// CPU time (user and system) that process `pid` has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = clitest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime and stime are fields 14 and 15.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / sysconf(_SC_CLK_TCK);
}

// A read in time linear in the expanded document takes a fraction of this;
// one that merges all built so far at every alias takes seconds. The
// sanitizers' bookkeeping makes every read several times dearer.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kReadCpuBound = 4.0;
#else
constexpr double kReadCpuBound = 1.0;
#endif

TEST_F(JobTexts, NestedAliasesUnderTheGuardAreReadInTimeOfTheirExpandedSize) {
  // Four levels of eight lists each: a few hundred bytes that the loader's
  // alias guard lets through and that expand to some 40,000 nodes. Reading it
  // cost seconds of CPU when every alias used merged all that was built so far.
  std::string text = "version: v3\nx0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int l = 1; l < 5; ++l) {
    text += qv::Sprintf("x%d: &l%d [", l, l);
    for (int i = 0; i < 8; ++i) text += qv::Sprintf("%s*l%d", i ? ", " : "", l - 1);
    text += "]\n";
  }
  text += "sources:\n  - kafka:\n      brokers: *l4\n";
  const std::string job = env->WriteFile("aliases.yaml", text);
  const double before = CpuSeconds(env->qvss->pid());
  auto r = env->Cli({"submit", job});
  const double used = CpuSeconds(env->qvss->pid()) - before;
  EXPECT_EQ(r.status, 1) << r.out;
  // Read to the end: the refusal is about what the document says, not its size.
  EXPECT_THAT(r.out, HasSubstr("expected type 'string', got a list")) << r.out;
  EXPECT_LT(used, kReadCpuBound) << "the server spent " << used << " s of CPU on a " << text.size() << "-byte job text";
}

}  // namespace
}  // namespace cmd
