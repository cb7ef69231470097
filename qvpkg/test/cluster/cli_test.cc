// The real qvpkg program's worker entry and query command lines: argument
// lines to exit statuses and messages.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "qvpkg/test/cluster/shell.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg {
namespace {

using test::Outcome;

Outcome Qvpkg(const std::string& env, const std::string& args) {
  return test::RunShell("env " + env + " QVPKG_NO_LOGFILE=1 " + std::string(QV_BINARY_DIR) + "/qvpkg/bin/qvpkg " +
                        args + " </dev/null");
}

TEST(QvpkgCommandLine, WorkerAndQueryLines) {
  test::TempDir tmp;
  std::string env = "TMPDIR=" + tmp.path() + " QVHOME=" + tmp.path() + "/qv";
  (void)system(("mkdir -p " + tmp.path() + "/qv/usr/local/qvpkg").c_str());
  struct Case {
    std::string args;
    int status;
    std::string text;  // expected in the output
  };
  const std::vector<Case> cases = {
      // Accepted: the worker runs and ends when its input (here empty) ends.
      {"remoteworker query --hook-role mirror", 255, ""},
      {"remoteworker install -v --hook-role primary", 255, "<package> is not an option"},
      {"remoteworker remove -v --uninstall-package pkg --hook-role Primary", 255, "Matching variant not found"},
      {"remoteworker remove -v --hook-role bad", 255, "<package> is not an option"},
      {"remoteworker sync", 2, ""},
      {"remoteworker query -a --hook-role mirror", 2, ""},
      {"remoteworker Install --hook-role primary", 1, "not implemented"},
      {"query --local nothing-matches", 1, "Error: PackageNotFound: package not found by the given search parameters"},
      {"query --local --exact", 1, "PackageNotFound"},
      {"query --local --exact --exact", 2, ""},
      // -V and --version wherever a root option may stand; the help subcommand.
      {"-V", 0, "qvpkg 2.2.1\n"},
      {"-v -V", 0, "qvpkg 2.2.1\n"},
      {"--tmpdir /tmp --version query", 0, "Compiled from (git hash): "},
      {"query -V", 2, ""},
      {"help", 0, "Sync packages among different segments"},
      {"query --help", 0, "Exact match the keyword"},
      {"query --help", 0, "Show detail output"},
      {"query --help", 0, "Show which package owns this file"},
  };
  for (const auto& c : cases) {
    Outcome r = Qvpkg(env, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
  // The worker left its lock file in the given temporary directory, empty.
  EXPECT_EQ(test::ReadFile(tmp / ".qvpkg.lock"), "");
}

// QVPKG_LOG refines the level per target: the program's own start-up line
// (target "qvpkg") comes and goes with it, whatever the verbose count.
TEST(QvpkgCommandLine, LogFilterDirectivesPerTarget) {
  test::TempDir tmp;
  std::string env = "TMPDIR=" + tmp.path() + " QVHOME=" + tmp.path() + "/qv";
  (void)system(("mkdir -p " + tmp.path() + "/qv/usr/local/qvpkg").c_str());
  struct Case {
    std::string filters;
    bool launching;      // "launching qvpkg with log level INFO" written
    std::string text;    // expected in the output too
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"qvpkg=off", false, ""},
      {"off,qvpkg=info", true, ""},
      {"qvpkg::tui=off", true, ""},
      {"qvpkgx=off", true, ""},
      {"qvpkg=loud", true, "QVPKG_LOG: ignoring \"qvpkg=loud\""},
  };
  for (const auto& c : cases) {
    Outcome r = Qvpkg(env + " QVPKG_LOG='" + c.filters + "'", "-v query --local nothing-matches");
    EXPECT_EQ(r.output.find("launching qvpkg with log level INFO") != std::string::npos, c.launching)
        << c.filters << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.filters << "\n" << r.output;
  }
}

}  // namespace
}  // namespace qvpkg

namespace qvpkg {
namespace {

TEST(QvpkgComplete, ScriptsPassEachShellsOwnCheck) {
  test::TempDir tmp;
  struct Case {
    std::string shell, check;
  };
  const std::vector<Case> cases = {{"bash", "bash -n"},
                                   {"zsh", "zsh -n"},
                                   {"fish", "fish --no-execute"},
                                   {"elvish", "elvish -compileonly"}};
  for (const auto& c : cases) {
    std::string file = tmp / ("complete." + c.shell);
    Outcome r = Qvpkg("", "complete -s " + c.shell + " >" + file);
    ASSERT_EQ(r.status, 0) << c.shell << r.output;
    Outcome check = Qvpkg("", "complete -s " + c.shell + " | " + c.check + " " + file + " 2>&1; echo rc=$?");
    EXPECT_NE(check.output.find("rc=0"), std::string::npos) << c.shell << ": " << check.output;
  }
  // The bash script completes subcommands and a subcommand's options.
  std::string bash = tmp / "complete.bash";
  Outcome words = Qvpkg("", "complete -s bash >/dev/null; bash -c '. " + bash +
                                "; COMP_WORDS=(qvpkg qu); COMP_CWORD=1; _qvpkg; echo \"${COMPREPLY[*]}\"; "
                                "COMP_WORDS=(qvpkg query --ex); COMP_CWORD=2; _qvpkg; echo \"${COMPREPLY[*]}\"'");
  EXPECT_NE(words.output.find("query\n--exact"), std::string::npos) << words.output;
  // Shell names are exact; an unknown one, or none at all, is a usage error
  // that names the supported shells, fish among them.
  Outcome unknown = Qvpkg("", "complete -s Bash");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("error: no completion script for the shell \"Bash\"; supported shells: bash, zsh, "
                                "fish, elvish, powershell"),
            std::string::npos)
      << unknown.output;
  Outcome from_env = Qvpkg("SHELL=/usr/bin/zsh", "complete");
  EXPECT_EQ(from_env.output.rfind("#compdef qvpkg", 0), 0u) << from_env.output;
  Outcome none = Qvpkg("-u SHELL", "complete");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("error: no shell given and SHELL is not set"), std::string::npos) << none.output;
  EXPECT_NE(Qvpkg("", "complete --help").output.find("[bash, zsh, fish, elvish, powershell]"), std::string::npos);
  EXPECT_NE(Qvpkg("", "complete -s fish").output.find("complete -c qvpkg"), std::string::npos);
}

TEST(QvpkgCommandLine, RelativePathInARemovedDirectoryIs101) {
  test::TempDir tmp;
  Outcome r = Qvpkg("", "--version >/dev/null; mkdir " + tmp / "gone" + " && cd " + tmp / "gone" + " && rmdir " +
                            tmp / "gone" + " && " + QV_BINARY_DIR + "/qvpkg/bin/qvpkg query --local --file rel; echo rc=$?");
  EXPECT_NE(r.output.find("rc=101"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qvpkg
