// The real qvpkg program on one host, as an operator runs it: what build,
// install and query refuse or say, and what reaches a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvpkg/src/package/tar.h"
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

// Every install names files after the package: the metadata directory
// holds "<Pkgname>.ini" and "<Pkgname>.post-install-failed", and a package
// that is a product of its own lives in "<Pkgname>-<Version>". A name or
// version those names cannot hold (255 bytes a file name) is refused at
// build, with the limit, whatever the package file is called.
TEST_F(QvpkgProgram, BuildRefusesNamesNoInstallCanHold) {
  struct Case {
    std::string name, version, belonging, text;  // text: "" when it builds
  };
  const std::vector<Case> cases = {
      {std::string(300, 'n'), "1.0", "", "invalid Pkgname '" + std::string(300, 'n') + "'"},
      {std::string(300, 'n'), "1.0", "", "which would have 320 bytes, and a file name may have at most 255"},
      {std::string(236, 'n'), "1.0", "", "(a Pkgname at most 235)"},
      {std::string(235, 'n'), "1.0", "", ""},
      {"demo", std::string(251, '1'), "Belonging: ~\n", "'<Pkgname>-<Version>' after it, which would have 256 bytes"},
      {"demo", std::string(250, '1'), "Belonging: ~\n", ""},
      {"demo", std::string(251, '1'), "", ""},
  };
  for (const auto& c : cases) {
    std::string spec = tmp_ / ("spec-" + std::to_string(specs_++) + ".yaml");
    test::WriteFile(spec, "Format: V2\nPkgname: \"" + c.name + "\"\nVersion: \"" + c.version + "\"\n" + c.belonging +
                              "Description: a package\n");
    (void)system(("rm -f " + tmp_.path() + "/out.qvpkg.tar.gz").c_str());
    Outcome r = Qvpkg("build -i payload -o out.qvpkg.tar.gz -c " + spec);
    std::string which = c.name.substr(0, 8) + "... (" + std::to_string(c.name.size()) + ") " +
                        std::to_string(c.version.size()) + "\n" + r.output;
    if (c.text.empty()) {
      EXPECT_EQ(r.status, 0) << which;
      EXPECT_TRUE(test::Exists(tmp_ / "out.qvpkg.tar.gz")) << which;
    } else {
      EXPECT_EQ(r.status, 1) << which;
      EXPECT_NE(r.output.find(c.text), std::string::npos) << which;
      EXPECT_FALSE(test::Exists(tmp_ / "out.qvpkg.tar.gz")) << which;
    }
  }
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
  // And one, made elsewhere, whose metadata file name no file system holds.
  const std::string longname(300, 'n');
  {
    int fd = open((tmp_ / "long.qvpkg.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    package::FdSink sink(fd);
    package::GzipWriter gz(sink, 3);
    package::TarWriter tar(gz);
    package::TarHeader h;
    h.mode = 0644;
    ASSERT_TRUE(tar.AppendText(h, "pkgspec.yaml", "Format: V2\nPkgname: " + longname +
                                                      "\nVersion: '1.0'\nDescription: x\n").ok());
    ASSERT_TRUE(tar.AppendText(h, "usr/local/qvpkg/" + longname + ".ini", "[basic]\npkgname = " + longname + "\n").ok());
    ASSERT_TRUE(tar.Finish().ok());
    ASSERT_TRUE(gz.Finish().ok());
  }
  const std::vector<Case> cases = {
      {"install -a crafted.qvpkg.tar.gz", 1, "unsafe package name '../evil': it holds '/'"},
      {"install -a long.qvpkg.tar.gz", 1, "package name '" + longname + "' is too long: an install names the file "
                                          "'<Pkgname>.ini' after it, which would have 304 bytes"},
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
  // Nothing was written for the refused installs, no placeholder either.
  EXPECT_EQ(test::RunShell("ls -A " + tmp_.path() + "/qv/usr/local/qvpkg").output, "");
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
