// packcore as its users run it: a core dumped by gcore from a fake backend
// (a sleeper started under the name postgres), packed with gdb's library
// list and with ldd's, missing libraries, a file that is no core, and names
// the start script cannot hold. The listing parsers as tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "program_runner.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/tools/packcore/packcore.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

// A scratch directory with a fake backend's core in it.
class PackcoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, but gtest still calls
    // TearDown, which must therefore cope with pid_ at -1 and dir_ empty.
    if (Sh("command -v gcore").empty()) GTEST_SKIP() << "gcore is not installed";
    // The test's own pid in the path keeps test processes running at the same time out of each
    // other's directories; the remove_all below clears what an earlier process with the same pid
    // may have left.
    dir_ = fs::path(QV_BINARY_DIR) / "packcore-test" / std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_symlink("/bin/sleep", dir_ / "bin/postgres");
    pid_ = fork();
    if (pid_ == 0) {
      std::string prog = (dir_ / "bin/postgres").string();
      // The first string is argv[0], so the process shows a backend's title with spaces and commas
      // in it, while 300 is the number of seconds it sleeps. _exit is reached only if execl fails,
      // and ends the child without running the test program's exit handlers.
      execl(prog.c_str(), "postgres: 5432, qvadmin db con12 cmd3 SELECT", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The child needs time to get through execl; a core taken earlier would be an image of the
    // forked test program instead.
    usleep(200000);
    Sh("cd " + dir_.string() + " && gcore -o core " + std::to_string(pid_));
    // gcore appends the pid to the prefix given with -o, so pid 4321 gives core.4321.
    core_ = "core." + std::to_string(pid_);
    ASSERT_TRUE(fs::exists(dir_ / core_)) << "gcore made no core";
  }
  void TearDown() override {
    // The guard matters: kill with pid -1 signals every process the caller may signal. The waitpid
    // then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // The program with the fake backend's directory first on PATH.
  ProgramRun Pack(const std::vector<std::string>& args, const std::string& wrap = "") {
    // The fake directory comes first so that the name postgres resolves to the symlink there and
    // not to an installed server.
    std::map<std::string, std::optional<std::string>> env = {
        {"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}, {"QVHOME", "/tmp"}};
    // With a wrap, sh -c takes the word after the script as $0, hence the extra "sh"; "$@" is then
    // exactly the program and its arguments. The mounts made by wrap vanish with the namespace and
    // never touch the rest of the system.
    if (wrap.empty()) return program_.Run(args, env, dir_.string(), std::string());
    // Inside a private mount namespace prepared by `wrap` (as root).
    return program_.RunWrapped({"unshare", "-m", "sh", "-c", wrap + " && exec \"$@\"", "sh"}, args, env,
                               dir_.string(), std::string());
  }
  std::string Listing(const std::string& archive) { return Sh("tar tzf " + (dir_ / archive).string()); }
  Program program_;
  fs::path dir_;
  pid_t pid_ = -1;
  // A bare file name, not a path: it works as an argument because Pack runs the program inside
  // dir_, and checks made from here must prefix dir_.
  std::string core_;
};

TEST_F(PackcoreTest, GdbModePacksCoreBinaryLibrariesAndScript) {
  auto r = Pack({"packcore", "-cmd", "collect", "-core", core_, "-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string archive = "packcore-" + core_ + ".tar.gz";
  ASSERT_TRUE(fs::exists(dir_ / archive)) << r.out;
  // Masking with perms::all and comparing for equality demands mode 0600 exactly, so a bit for
  // group or others fails the test.
  EXPECT_EQ(fs::status(dir_ / archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string list = Listing(archive);
  const std::string folder = "./packcore-" + core_ + "/";
  // Libraries keep their full path below the folder: /lib64/ld-linux-x86-64.so.2 is stored as
  // lib64/ld-linux-x86-64.so.2. The script's sysroot depends on this layout, as gdb puts the
  // sysroot in front of each absolute library path.
  for (const std::string& entry : {core_, std::string("postgres"), std::string("gdb_output"), std::string("runGDB.sh"),
                                   std::string("uname.out"), std::string("lib64/ld-linux-x86-64.so.2")})
    EXPECT_TRUE(Contains(list, folder + entry)) << entry << "\n" << list;
  EXPECT_FALSE(Contains(list, "ldd_output")) << list;
  // The start script, exactly.
  Sh("cd " + dir_.string() + " && tar xzf " + archive);
  std::ifstream script(dir_ / ("packcore-" + core_) / "runGDB.sh");
  std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
  // The script takes the current directory as sysroot and names core and binary without a path, so
  // it has to be started from inside the unpacked folder.
  EXPECT_EQ(text, "#!/bin/bash\nunset PYTHONHOME\nunset PYTHONPATH\ncurDIR=`pwd`\n"
                  "/usr/bin/gdb --eval-command=\"set sysroot $curDIR\" --eval-command=\"core " + core_ +
                      "\" postgres\n");
  // The core stays where it was.
  EXPECT_TRUE(fs::exists(dir_ / core_));

  // A second run finds the folder of the first and asks: no ends at once, status 0.
  fs::remove(dir_ / archive);
  // Called directly because Pack passes empty input, and this run needs an answer to its question.
  // The archive was removed just before, so its absence afterwards proves that nothing was packed.
  auto again = program_.Run({"packcore", "-cmd", "collect", "-core", core_, "-a"},
                            {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}, {"QVHOME", "/tmp"}},
                            dir_.string(), std::string("n\n"));
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(Contains(again.out, "already exists... Delete it? Yy|Nn (default=N): ")) << again.out;
  EXPECT_FALSE(fs::exists(dir_ / archive));

  // Two runs in a row (in one second, as like as not) give two bundles: the
  // second never replaces the first, and says what it wrote.
  std::vector<std::string> written;
  // Removing the folder before each run avoids the question about deleting it, while the first
  // archive stays in place and forces the second run to the _2 name.
  for (const std::string& name : {archive, "packcore-" + core_ + "_2.tar.gz"}) {
    fs::remove_all(dir_ / ("packcore-" + core_));
    auto run = Pack({"packcore", "-cmd", "collect", "-core", core_, "-a"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Packcore generated:\n\t" + name + "\n")) << run.out;
    written.push_back(name);
  }
  // Checked only after both runs, so damage to the first archive by the second would show. The
  // folder inside carries no _2 in either archive.
  for (const auto& name : written) EXPECT_TRUE(Contains(Listing(name), folder + core_)) << name;
}

TEST_F(PackcoreTest, LddModeWhenGdbCannotBeFound) {
  // Mounting needs root. Bound over gdb, /dev/null leaves a path that exists but has no execute
  // permission.
  if (geteuid() != 0) GTEST_SKIP() << "hiding gdb needs a mount namespace";
  // gdb's start-up directory is always on PATH: hide the program itself.
  auto r = Pack({"packcore", "-cmd", "collect", "-core", core_, "-a"}, "mount --bind /dev/null /usr/bin/gdb");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string list = Listing("packcore-" + core_ + ".tar.gz");
  EXPECT_TRUE(Contains(list, "ldd_output")) << list;
  EXPECT_FALSE(Contains(list, "gdb_output")) << list;
  EXPECT_TRUE(Contains(list, "lib/x86_64-linux-gnu/libc.so.6")) << list;

  // A library ldd cannot find fails the run unless -ignore_missing.
  fs::create_directories(dir_ / "src");
  std::ofstream(dir_ / "src/lib.c") << "int gone(void) { return 1; }\n";
  std::ofstream(dir_ / "src/main.c") << "int gone(void);\nint main(void) { return gone(); }\n";
  // Deleting the library after linking leaves a program that still names libgone.so as needed,
  // which ldd reports as "not found". The program goes into bin, on PATH, so that -binary can give
  // it by name alone.
  std::string built = Sh("cd " + (dir_ / "src").string() +
                         " && cc -shared -fPIC -o libgone.so lib.c && cc -o ../bin/uses_gone main.c -L. -lgone && rm libgone.so");
  ASSERT_TRUE(fs::exists(dir_ / "bin/uses_gone")) << built;
  // Both leftovers must go: the folder would raise the question, and the archive would push the
  // last run's bundle to a _2 name that the final check does not read.
  fs::remove_all(dir_ / ("packcore-" + core_));
  fs::remove(dir_ / ("packcore-" + core_ + ".tar.gz"));
  auto missing = Pack({"packcore", "-cmd", "collect", "-core", core_, "-a", "-binary", "uses_gone"},
                      "mount --bind /dev/null /usr/bin/gdb");
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(Contains(missing.out + missing.err, "Unable to find libraries: \n    libgone.so\n")) << missing.out;
  EXPECT_TRUE(Contains(missing.out + missing.err, "Please check environment or run with '-ignore_missing' flag"));
  // The following run relies on this too, since it starts without any cleanup of its own.
  EXPECT_FALSE(fs::exists(dir_ / ("packcore-" + core_))) << "the folder is removed after a failure";
  auto ignored = Pack({"packcore", "-cmd", "collect", "-core", core_, "-a", "-binary", "uses_gone", "-ignore_missing"},
                      "mount --bind /dev/null /usr/bin/gdb");
  EXPECT_EQ(ignored.status, 0) << ignored.out << ignored.err;
  EXPECT_TRUE(Contains(Listing("packcore-" + core_ + ".tar.gz"), "uses_gone"));
}

TEST_F(PackcoreTest, RefusalsBeforeAnythingIsPacked) {
  std::ofstream(dir_ / "plain.txt") << "not a core\n";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The copy is a real core, so only its name can be the reason for refusal; a semicolon would end
  // the command in a shell script.
  fs::copy_file(dir_ / core_, dir_ / "core.1;x");
  const std::vector<Case> cases = {
      {{"packcore", "-cmd", "collect", "-a"}, "No core file specified"},
      {{"packcore", "-cmd", "collect", "-core", "nothing", "-a"}, "Corefile 'nothing' does not exist"},
      {{"packcore", "-cmd", "collect", "-core", "plain.txt", "-a"}, "File does not appear to be a core"},
      {{"packcore", "-cmd", "collect", "-core", core_, "-binary", "no_such_program", "-a"},
       "Unable to find binary specified on command line"},
      {{"packcore", "-cmd", "pack", "-a"}, "Unrecognized command 'pack'"},
      {{"packcore", "-cmd", "collect", "-core", "core.1;x", "-a"}, "name \"core.1;x\" cannot be used in runGDB.sh"},
  };
  for (const auto& c : cases) {
    auto r = Pack(c.args);
    EXPECT_NE(r.status, 0) << c.text;
    // Both streams are searched together, so the test does not fix which one carries the message.
    EXPECT_TRUE(Contains(r.out + r.err, c.text)) << c.text << "\n" << r.out << r.err;
  }
  // Without -cmd: the help, and success.
  auto help = Pack({"packcore"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Contains(help.out, "packcore -cmd COMMAND -core COREFILE [ -binary BINARY ]")) << help.out;
  EXPECT_TRUE(Contains(help.out, "    collect        Collect core file and associated libraries\n")) << help.out;
}

TEST(PackcoreParse, ListingsAndTheFileOutput) {
  std::vector<std::string> found, missing;
  packcore::ParseLddOutput(
      "\tlinux-vdso.so.1 (0x00007ffd)\n\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f)\n"
      "\tlibgone.so => not found\n\t/lib64/ld-linux-x86-64.so.2 (0x00007f)\n",
      found, missing);
  // The vdso has no file behind it and the loader's line has no arrow; neither may appear in
  // either list.
  EXPECT_EQ(found, std::vector<std::string>{"/lib/x86_64-linux-gnu/libc.so.6"});
  EXPECT_EQ(missing, std::vector<std::string>{"libgone.so"});
  // Emptied so that entries from the ldd table cannot satisfy the checks on the gdb table.
  found.clear();
  missing.clear();
  packcore::ParseGdbOutput(
      "From                To                  Syms Read   Shared Object Library\n"
      "0x00007f40b605a380  0x00007f40b61ae22d  Yes         /lib/x86_64-linux-gnu/libc.so.6\n"
      "0x00007f40b605a380  0x00007f40b61ae22d  Yes (*)     /no/such/libx.so\n"
      "0X00007F40B605A380  0x00007f40b61ae22d  Yes         /lib/x86_64-linux-gnu/libc.so.6\n",
      found, missing);
  // The libc path stands in two rows but is expected once. It has to exist on the machine running
  // the test, because a listed path with no file behind it, like /no/such/libx.so, belongs in
  // missing. The "(*)" mark must not become part of the path.
  EXPECT_EQ(found, std::vector<std::string>{"/lib/x86_64-linux-gnu/libc.so.6"});
  EXPECT_EQ(missing, std::vector<std::string>{"/no/such/libx.so"});
  // Space, dollar and quote are special to the shell and refused; dot, plus, hyphen and underscore
  // pass. The first element spells out std::pair because the bare braces after it give the
  // compiler no type to deduce.
  for (auto [name, ok] : {std::pair{"core.1234", true}, {"postgres", true}, {"core.1 2", false}, {"a$b", false},
                          {"x'y", false}, {"lib+x-1.2_3", true}}) {
    EXPECT_EQ(packcore::CheckScriptName(name).ok(), ok) << name;
  }
}

}  // namespace
}  // namespace qvsupport_test
