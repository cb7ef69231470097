// The real qvpkg program on one host, as an operator runs it: what build,
// install and query refuse or say, and what reaches a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvpkg/test/cluster/shell.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg {
namespace {

using test::Outcome;

class QvpkgProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)system(("mkdir -p " + tmp_.path() + "/qv/usr/local/qvpkg").c_str());
    test::WriteFile(tmp_ / "payload/share/demo/hello.txt", "hello\n");
    test::WriteFile(tmp_ / "payload/bin/demo", "#!/bin/sh\n", 0755);
  }
  // qvpkg from the scratch directory, without a cluster to find: no
  // catalog (PGHOST points nowhere) and no cluster-information file.
  // `then` follows the command (a pipe, another command).
  Outcome Qvpkg(const std::string& args, const std::string& then = "") {
    return test::RunShell("cd " + tmp_.path() + " && env -u PGPORT PGHOST=/nonexistent QVPKG_NO_LOGFILE=1 QVHOME=" +
                          tmp_.path() + "/qv " + QV_BINARY_DIR + "/qvpkg/bin/qvpkg " + args + " </dev/null 2>&1" + then);
  }
  std::string Spec(const std::string& name, const std::string& version) {
    std::string path = tmp_ / ("spec-" + std::to_string(specs_++) + ".yaml");
    test::WriteFile(path, "Format: V2\nPkgname: \"" + name + "\"\nVersion: \"" + version +
                              "\"\nDescription: a package\n");
    return path;
  }
  test::TempDir tmp_;
  int specs_ = 0;
};

// A dry run of build writes nothing, and says so rather than "created".
TEST_F(QvpkgProgram, BuildDryRunSaysNothingWasWritten) {
  Outcome r = Qvpkg("build -d -i payload -c " + Spec("demo", "1.0") + " -o out.qvpkg",
                    "; s=$?; ls -A " + tmp_.path() + "; exit $s");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("out.qvpkg would have been created (dry run, nothing was written)"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find(" created\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("out.qvpkg\n"), std::string::npos) << r.output;
}

// Names and versions become file names at build and at every install.
TEST_F(QvpkgProgram, BuildRefusesNamesThatAreNoPlainFileName) {
  struct Case {
    std::string name, version, text;
  };
  const std::vector<Case> cases = {
      {"../evil", "1.0", "invalid Pkgname '../evil'"},
      {"a/b", "1.0", "invalid Pkgname 'a/b'"},
      {"..", "1.0", "invalid Pkgname '..'"},
      {"", "", "invalid Pkgname ''"},
      {"demo", "", "invalid Version ''"},
      {"demo", "1.0/../../x", "invalid Version '1.0/../../x'"},
      {"de\\tmo", "1.0", "it holds a control character"},
      {" demo", "1.0", "white space"},
  };
  for (const auto& c : cases) {
    Outcome r = Qvpkg("build -i payload -c " + Spec(c.name, c.version), "; s=$?; ls -A " + tmp_.path() + "; exit $s");
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find(".qvpkg.tar.gz"), std::string::npos) << c.name << "\n" << r.output;
  }
  EXPECT_FALSE(test::Exists(tmp_.path() + "/../evil-1.0.qvpkg.tar.gz"));
  Outcome fine = Qvpkg("build -i payload -c " + Spec("demo", "1.0"));
  EXPECT_EQ(fine.status, 0) << fine.output;
  EXPECT_TRUE(test::Exists(tmp_ / "demo-1.0.qvpkg.tar.gz"));
}

// What install says before it looks for any host, and the options it and
// the other commands check.
TEST_F(QvpkgProgram, RefusalsBeforeAnyHostIsLookedFor) {
  // A package made by hand whose name leaves the metadata directory.
  test::WriteFile(tmp_ / "crafted/pkgspec.yaml", "Format: V2\nPkgname: ../evil\nVersion: '1.0'\nDescription: x\n");
  test::WriteFile(tmp_ / "crafted/usr/local/evil.ini", "[basic]\npkgname = ../evil\n");
  (void)system(("mkdir -p " + tmp_.path() + "/crafted/usr/local/qvpkg").c_str());
  ASSERT_EQ(test::RunShell("cd " + tmp_.path() + "/crafted && tar -P -czf ../crafted.qvpkg.tar.gz pkgspec.yaml "
                           "usr/local/qvpkg/../evil.ini").status, 0);
  struct Case {
    std::string args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"install -a crafted.qvpkg.tar.gz", 1, "unsafe package name '../evil': it holds '/'"},
      {"install -a nothere.tgz", 1, "failed to read package '" + tmp_.path() + "/nothere.tgz'"},
      {"install -a nothere.tgz", 1, "No such file or directory"},
      {"install -a payload/share/demo/hello.txt", 1, "spec file or meta file is not found in package"},
      {"build -i payload -c x.yaml -l 99", 2, "Value 99 not in range 0 to 9"},
      // -f says what it does on each command.
      {"build --help", 0, "Overwrite the output file"},
      {"install --help", 0, "Overwrite files already at the package's paths on a fresh install"},
      {"remove --help", 0, "Skip the check of the installed files"},
      {"migrate --help", 0, "Overwrite files already in the destination"},
      {"sync --help", 0, "Carry out the plan when its check finds problems"},
      {"query --help", 0, "Has no effect on query"},
  };
  for (const auto& c : cases) {
    Outcome r = Qvpkg(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
    // No host discovery was tried.
    EXPECT_EQ(r.output.find("nonexistent"), std::string::npos) << c.args << "\n" << r.output;
  }
  for (const char* sub : {"install", "remove", "migrate", "sync", "query"}) {
    Outcome r = Qvpkg(std::string(sub) + " --help");
    EXPECT_EQ(r.output.find("Overwrite the output file"), std::string::npos) << sub << "\n" << r.output;
  }
}

// query --local over an installation: an unowned file, a corrupt metadata
// file, and output through a pipe.
TEST_F(QvpkgProgram, LocalQueryTellsWhatItCouldNotFind) {
  ASSERT_EQ(Qvpkg("build -i payload -c " + Spec("demo", "1.0")).status, 0);
  // The package file is a tar archive: unpacked it is an installation.
  ASSERT_EQ(test::RunShell("tar xzf " + tmp_ / "demo-1.0.qvpkg.tar.gz" + " -C " + tmp_ / "qv").status, 0);
  test::WriteFile(tmp_ / "qv/usr/local/qvpkg/broken.ini", "[basic\npkgname = broken\n");
  struct Case {
    std::string args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"query --local demo", 0, "demo - 1.0"},
      {"query --local demo", 0, "Warning: passed over corrupted metadata: '" + tmp_.path() +
                                    "/qv/usr/local/qvpkg/broken.ini'"},
      {"query --local --file " + tmp_ / "qv/share/demo/hello.txt", 0, "demo - 1.0"},
      {"query --local --file " + tmp_ / "qv/share/nobody.txt", 1,
       "Error: no installed package owns '" + tmp_.path() + "/qv/share/nobody.txt'"},
  };
  for (const auto& c : cases) {
    Outcome r = Qvpkg(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
  // Through a pipe: tasks and prompts without a control sequence.
  for (const std::string args : {"build -f -i payload -c " + Spec("demo", "1.0"), std::string("query --local --verify demo")}) {
    Outcome piped = Qvpkg(args, " | od -c");
    EXPECT_EQ(piped.status, 0) << args << "\n" << piped.output;
    EXPECT_EQ(piped.output.find("033"), std::string::npos) << args << "\n" << piped.output;
    Outcome plain = Qvpkg(args, " | cat");
    EXPECT_NE(plain.output.find(": [OK]\n"), std::string::npos) << args << "\n" << plain.output;
  }
}

}  // namespace
}  // namespace qvpkg
