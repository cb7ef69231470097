// Payloads as users package them, built, installed, verified and removed by
// the real programs and compared with what tar makes of the same tree; and
// the ways a build or an install meets a payload or a disk that changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qvpkg/src/package/builder.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg {
namespace {

// Builds payload trees in temporary directories, packages them with the qvpkg binary, and installs
// and removes them through the helper process, both started as shell commands. Cases() supplies
// the table of trees and expected outcomes; Snapshot flattens a tree into sorted lines and
// Describe joins them, so two trees compare as two strings. A controller that hooks into the
// build's messages changes files between two build steps. The remaining tests bring about a full
// disk, two installs at once, a held directory lock and a damaged archive. Tests that need owners,
// mounts or another user skip themselves unless run as root.
std::string Qvpkg() { return "QVPKG_NO_LOGFILE=1 " + test::BinDir() + "/bin/qvpkg"; }
std::string Tool() { return test::BinDir() + "/qvpkg_testtool"; }

// One entry of a tree as a line: path, kind, mode, and the data or target.
void Snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
  // A directory that is missing or cannot be opened adds nothing, so a product directory that was
  // removed gives the same empty snapshot as one that was emptied.
  DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  // The names are copied and the stream closed before the recursion below, so a deep tree does not
  // hold one open descriptor per level.
  closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string full = root + "/" + r;
    struct stat st;
    // lstat describes a link itself, so dangling links are listed too instead of being dropped
    // here.
    if (lstat(full.c_str(), &st) != 0) continue;
    char mode[8];
    // The mask keeps the set-id and sticky bits. The width is fixed at four octal digits, which
    // the test relies on when it overwrites the mode inside a line.
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string line;
    if (S_ISDIR(st.st_mode)) {
      line = std::string("dir ") + mode;
    } else if (S_ISLNK(st.st_mode)) {
      char t[4096];
      ssize_t k = readlink(full.c_str(), t, sizeof t);
      // readlink writes no terminating null, so the length has to come from its result; a failure
      // gives an empty target.
      line = "link -> " + std::string(t, k > 0 ? static_cast<size_t>(k) : 0);
    } else if (S_ISREG(st.st_mode)) {
      std::string data = test::ReadFile(full);
      // The size, the time in whole seconds and a hash stand for the data. std::hash values may
      // differ between runs of a program, so these lines can be compared within one process but
      // not stored. Directory lines carry no time, because adding entries to a directory changes
      // it.
      line = std::string("file ") + mode + " " + std::to_string(data.size()) + " mtime " + std::to_string(st.st_mtime) +
             " " + std::to_string(std::hash<std::string>()(data));
    } else {
      line = std::string("special ") + mode;
    }
    out[r] = line;
    // A link to a directory is not S_ISDIR after lstat, so it is not entered, and a link pointing
    // back up the tree cannot cause endless recursion.
    if (S_ISDIR(st.st_mode)) Snapshot(root, r, out);
  }
}

std::string Describe(const std::map<std::string, std::string>& t) {
  std::string s;
  for (const auto& [path, line] : t) s += "'" + path + "' " + line + "\n";
  return s;
}

// A failed ASSERT in a helper returns from the helper alone; the caller goes on with the failure
// recorded.
void Link(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

// An explicit chmod sets the exact bits, whereas a mode given when a file is created is reduced by
// the umask.
void Mode(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }

// One tree with its expected outcome. A non-empty `refused` ends the case at the build. Paths in
// `skipped` and `setid_dropped` are relative to the payload without a leading slash, because they
// serve as keys into a Snapshot map.
struct PayloadCase {
  std::string name;
  std::function<void(const std::string& payload)> fill;
  // Refused at build: the output names this text ("{P}" stands for the payload directory).
  std::string refused;
  // Kept by tar, skipped by the build with a warning naming them.
  std::vector<std::string> skipped;
  // Installed without their set-id bits, with a warning.
  std::vector<std::string> setid_dropped;
};

// The shared ending of the refusals caused by the characters of a name or a link target; the link
// that leaves the payload is refused without it.
const std::string kLimit = "which the package metadata cannot hold";

std::vector<PayloadCase> Cases() {
  using P = const std::string&;
  // Members left out of an entry are empty, so a case of just a name and a function must build and
  // install exactly as tar copies it. An entry that sets `skipped` or `setid_dropped` has to pass
  // an empty `refused` first.
  return {
      {"files, an empty one and deep trees",
       [](P p) {
         test::WriteFile(p + "/empty", "");
         test::WriteFile(p + "/a/b/c/d/e/deep.txt", "deep\n");
         // Sizes run from 0 to 2900 bytes in steps of 100, so f0 is a second empty file.
         for (int i = 0; i < 30; ++i) test::WriteFile(p + "/many/f" + std::to_string(i), std::string(i * 100, 'x'));
       }},
      {"file modes 0000 to 7777 of the installing user",
       [](P p) {
         for (mode_t m : {0000, 0444, 0600, 0640, 0755, 01755, 04755, 06755, 07777}) {
           char n[16];
           snprintf(n, sizeof n, "/m%04o", m);
           test::WriteFile(p + n, "mode\n");
           // The mode comes after the data, so that writing the file does not depend on a mode
           // such as 0000 or 0444.
           Mode(p + n, m);
         }
       }},
      {"directory modes 0700, 1777, 2775 and 0555 with contents",
       [](P p) {
         for (mode_t m : {0700, 01777, 02775, 0555}) {
           char n[16];
           snprintf(n, sizeof n, "/d%04o", m);
           // The contents are made before the directory gets its final mode; 0555 has no write
           // bit, and the installer has to put files into such a directory as well.
           test::WriteFile(p + n + "/inner/f", "in\n");
           Mode(p + n + "/inner", 0750);
           Mode(p + n, m);
         }
       }},
      {"set-id files of another owner",
       [](P p) {
         test::WriteFile(p + "/bin/suid-nobody", "#!/bin/sh\n");
         // The owner is changed before the mode because Linux clears the set-id bits of an
         // executable file on chown. In the reverse order the file would reach the build as plain
         // 0755 and the case would test nothing.
         ASSERT_EQ(chown((p + "/bin/suid-nobody").c_str(), 65534, 65534), 0);
         Mode(p + "/bin/suid-nobody", 04755);
         test::WriteFile(p + "/bin/sgid-nogroup", "#!/bin/sh\n");
         ASSERT_EQ(chown((p + "/bin/sgid-nogroup").c_str(), 0, 65534), 0);
         Mode(p + "/bin/sgid-nogroup", 02755);
         test::WriteFile(p + "/bin/suid-root", "#!/bin/sh\n");
         // This file belongs to the installing user and is not listed as dropped, so it must still
         // have 4755 after the install.
         Mode(p + "/bin/suid-root", 04755);
         test::WriteFile(p + "/sgid-dir/f", "in\n");
         ASSERT_EQ(chown((p + "/sgid-dir").c_str(), 65534, 65534), 0);
         Mode(p + "/sgid-dir", 02775);
       },
       "",
       {},
       {"bin/suid-nobody", "bin/sgid-nogroup", "sgid-dir"}},
      {"names with newlines, UTF-8, quotes and inner blanks",
       [](P p) {
         test::WriteFile(p + "/new\nline", "n\n");
         test::WriteFile(p + "/ünïcödé ☃", "u\n");
         test::WriteFile(p + "/it's \"quoted\"", "q\n");
         test::WriteFile(p + "/'leading quote", "q\n");
         // The path as a whole is 'sub/ inner blank', which neither starts nor ends with a blank,
         // so it is accepted. The refused cases below have the blank or newline at an end of the
         // whole path.
         test::WriteFile(p + "/sub/ inner blank", "b\n");
         test::WriteFile(p + "/back\\slash", "b\n");
       }},
      {"names the metadata must escape: [, #, ;, = and :",
       [](P p) {
         test::WriteFile(p + "/[brack].txt", "b\n");
         test::WriteFile(p + "/#hash", "h\n");
         test::WriteFile(p + "/;semi", "s\n");
         test::WriteFile(p + "/man/man3/Foo::Bar.3pm", "m\n");
         test::WriteFile(p + "/a=b", "e\n");
         test::WriteFile(p + "/k:v=w", "c\n");
         test::WriteFile(p + "/zz-after-all", "z\n");  // still read back after the others
       }},
      {"a leading blank", [](P p) { test::WriteFile(p + "/ lead", "l\n"); },
       "cannot package '{P}/ lead': it starts or ends with white space, " + kLimit},
      {"a trailing blank in a subdirectory", [](P p) { test::WriteFile(p + "/sub/trail ", "t\n"); },
       "cannot package '{P}/sub/trail ': it starts or ends with white space, " + kLimit},
      {"a name that is not UTF-8", [](P p) { test::WriteFile(p + "/sub/caf\xe9", "c\n"); },
       "cannot package '{P}/sub/caf\xef\xbf\xbd': its name is not UTF-8, " + kLimit},
      {"a trailing newline", [](P p) { test::WriteFile(p + "/nl\n", "t\n"); },
       "cannot package '{P}/nl\n': it starts or ends with white space, " + kLimit},
      {"a link target with =",
       [](P p) {
         // The target exists, so the link is not dangling and its refusal can come from the '='
         // alone. The file name itself is fine, as the case of escaped names shows.
         test::WriteFile(p + "/a=b", "e\n");
         Link("a=b", p + "/eq");
       },
       "cannot package the symbolic link '{P}/eq' -> 'a=b': its target holds '=' or '|', " + kLimit},
      {"a link target with |",
       [](P p) {
         test::WriteFile(p + "/a|b", "e\n");
         Link("a|b", p + "/bar");
       },
       "cannot package the symbolic link '{P}/bar' -> 'a|b': its target holds '=' or '|', " + kLimit},
      {"a link that leaves the payload", [](P p) { Link("../outside", p + "/up"); },
       "cannot package the symbolic link '{P}/up' -> '../outside'"},
      {"links to directories, dangling and absolute links",
       [](P p) {
         test::WriteFile(p + "/share/doc/README", "r\n");
         test::WriteFile(p + "/lib/libx.so.1", "x\n");
         Link("share/doc", p + "/doclink");
         Link("lib", p + "/lib64");
         Link("libx.so.1", p + "/lib/libx.so");
         // A relative link to nothing is expected in the installed tree, while the absolute link
         // below is listed as skipped.
         Link("nowhere", p + "/dangling");
         Link("/usr/lib/libz.so", p + "/abs");
       },
       "",
       {"abs"}},
      {"names of 240 to 255 bytes",
       [](P p) {
         // 255 bytes is the usual limit for one name on Linux. None of these leaves room for a
         // suffix like '.qvpkg_pre_alloc': its 16 bytes would turn 240 into 256.
         for (size_t n : {240, 247, 248, 254, 255}) {
           test::WriteFile(p + "/" + std::string(n, 'l'), std::to_string(n));
           test::WriteFile(p + "/deep/" + std::string(n, 'd'), std::to_string(n));
         }
         Link(std::string(255, 'l'), p + "/" + std::string(250, 's'));
       }},
      {"named pipes, sockets and devices",
       [](P p) {
         // This file sorts before the special entries and 'zafter' behind them, so the comparison
         // also shows that skipping an entry does not end the packaging early.
         test::WriteFile(p + "/before", "b\n");
         ASSERT_EQ(mkfifo((p + "/pipe").c_str(), 0644), 0);
         test::MakeSocket(p + "/sock");
         // Creating a device node needs root, which the test using these cases requires before it
         // fills a payload.
         ASSERT_EQ(mknod((p + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         test::WriteFile(p + "/zafter", "a\n");
       },
       "",
       {"null", "pipe", "sock"}},
  };
}

// As root: tar keeps owners and modes as they are, the installer keeps modes.
TEST(Payloads, BuiltInstalledVerifiedAndRemovedAsTarKeepsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "owners and modes need root";
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string payload = dir / "payload";
    ASSERT_EQ(mkdir(payload.c_str(), 0755), 0);
    c.fill(payload);
    test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: pl\nVersion: '1'\nDescription: d\n");
    std::string out;
    int rc = test::Run("cd '" + dir.path() + "' && " + Qvpkg() + " build -v -i payload -c spec.yaml -o pl.tgz 2>&1", &out);
    if (!c.refused.empty()) {
      std::string want = c.refused;
      // The replaced length 3 is that of "{P}". The marker must occur in each `refused` text,
      // since replace throws when find returns npos.
      want.replace(want.find("{P}"), 3, payload);
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find(want), std::string::npos) << out;
      // A refused build must not leave a file under the output name.
      EXPECT_FALSE(test::Exists(dir / "pl.tgz"));
      continue;
    }
    ASSERT_EQ(rc, 0) << out;
    for (const auto& s : c.skipped)
      EXPECT_NE(out.find("'" + payload + "/" + s), std::string::npos) << s << "\n" << out;

    ASSERT_EQ(mkdir((dir / "tar").c_str(), 0755), 0);
    // The pipeline's status is that of the extracting tar. Run by root, that tar restores owners
    // and full modes by default.
    ASSERT_EQ(test::Run("tar cf - -C '" + payload + "' . 2>/dev/null | tar xf - -C '" + (dir / "tar") + "'"), 0);
    std::string product = dir / "root/prod-1";
    rc = test::Run(Tool() + " install '" + (dir / "pl.tgz") + "' '" + product + "' 2>&1", &out);
    ASSERT_EQ(rc, 0) << out;
    for (const auto& s : c.setid_dropped)
      EXPECT_NE(out.find("dropping the set-id bits of '" + product + "/" + s + "'"), std::string::npos) << out;

    std::map<std::string, std::string> want, got;
    Snapshot(dir / "tar", "", want);
    Snapshot(product, "", got);
    // Erasing a path that is not in the map does nothing, which covers the socket that tar leaves
    // out as well.
    for (const auto& s : c.skipped) want.erase(s);
    for (const auto& s : c.setid_dropped) {
      std::string& line = want[s];
      // For "file 4755 10 ..." `at` is 5, and 4755 without the 6000 bits is written back as 0755.
      // For "dir 2775" `at` is 4 and the result is 0775. The sticky bit is outside the mask and
      // stays.
      size_t at = line.find(' ') + 1;  // after "file " or "dir "
      unsigned mode = std::stoul(line.substr(at, 4), nullptr, 8) & ~06000u;
      char m[8];
      snprintf(m, sizeof m, "%04o", mode);
      line.replace(at, 4, m);
    }
    // The installed tree also holds the package's own record and the directories leading to it;
    // tar's copy has none of them.
    for (const char* meta : {"usr", "usr/local", "usr/local/qvpkg", "usr/local/qvpkg/pl.ini"}) got.erase(meta);
    EXPECT_EQ(Describe(got), Describe(want));

    // Prefix, product and version together name the directory installed above: root, prod and 1
    // give root/prod-1.
    rc = test::Run(Qvpkg() + " query --local --verify --exact --prefix '" + (dir / "root") +
                       "' --product prod --product-version 1 pl 2>&1",
                   &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("pl - 1"), std::string::npos) << out;
    rc = test::Run(Tool() + " remove '" + product + "' pl 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    got.clear();
    // Nothing is erased from this snapshot, so the package record and its parent directories must
    // be gone too. A missing product directory passes as well as an empty one.
    Snapshot(product, "", got);
    EXPECT_EQ(Describe(got), "");
  }
}

// Files and directories get their modes whatever the installing user's
// umask, as root or as another user.
TEST(Payloads, ModesAreKeptUnderAnyUmaskByAnyUser) {
  if (geteuid() != 0) GTEST_SKIP() << "installing as another user needs root";
  test::TempDir dir;
  const mode_t modes[] = {0000, 0400, 0444, 0600, 0640, 0644, 0664, 0666, 0700, 0755, 0777};
  auto name = [](mode_t m) {
    char n[16];
    snprintf(n, sizeof n, "m%04o", m);
    return std::string(n);
  };
  for (mode_t m : modes) {
    // Each file holds its own name, such as "m0640", so contents that end up in the wrong file are
    // noticed.
    test::WriteFile(dir / ("payload/sub/" + name(m)), name(m));
    Mode(dir / ("payload/sub/" + name(m)), m);
  }
  Mode(dir / "payload/sub", 0750);
  test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: pl\nVersion: '1'\nDescription: d\n");
  std::string out;
  ASSERT_EQ(test::Run("cd '" + dir.path() + "' && " + Qvpkg() + " build -i payload -c spec.yaml -o pl.tgz 2>&1", &out), 0)
      << out;
  // Gives this one directory, not what is in it, to nobody, who has to create an install root
  // there.
  ASSERT_EQ(test::Run("chown nobody '" + dir.path() + "'"), 0);
  for (const char* user : {"root", "nobody"})
    for (const char* umask : {"022", "077", "000"}) {
      SCOPED_TRACE(std::string(user) + ", umask " + umask);
      // Two users and three umasks give six separate roots, such as nobody-077/prod-1, so no
      // install finds the files of another.
      std::string product = dir / (std::string(user) + "-" + umask + "/prod-1");
      // The umask is set in the shell and inherited through setpriv. Clearing the supplementary
      // groups takes root's group rights away from the process.
      std::string as = user[0] == 'n' ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
      ASSERT_EQ(test::Run("umask " + std::string(umask) + " && " + as + Tool() + " install '" + (dir / "pl.tgz") + "' '" +
                              product + "' 2>&1",
                          &out),
                0)
          << out;
      struct stat st;
      ASSERT_EQ(stat((product + "/sub").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      for (mode_t m : modes) {
        std::string f = product + "/sub/" + name(m);
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        // Creating a file with its mode is not enough to pass: 0666 under umask 022 becomes 0644,
        // and 0664 under 077 becomes 0600.
        EXPECT_EQ(st.st_mode & 07777, m) << f;
        EXPECT_EQ(test::ReadFile(f), name(m));
      }
    }
}

// Changes the payload once its digests are taken.
class ChangeAfterChecksum : public tui::RecordingController {
 public:
  explicit ChangeAfterChecksum(std::function<void()> change) : change_(std::move(change)) {}
  void send(tui::TuiMessage m) override {
    // The change runs inside the builder's call to send, so the build cannot go on before it is
    // done. The task name must match exactly; under another name the change would not take place
    // and the build would meet unchanged files.
    if (auto* f = std::get_if<tui::TaskFinish>(&m); f && f->name == "Calculating checksum") change_();
    RecordingController::send(std::move(m));
  }

 private:
  std::function<void()> change_;
};

TEST(Payloads, AFileThatChangesDuringTheBuildFailsIt) {
  test::TempDir dir;
  std::string payload = dir / "p";
  test::WriteFile(payload + "/a", "aaaa");
  test::WriteFile(payload + "/b", std::string(1 << 20, 'b'));
  test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: p\nVersion: '1'\nDescription: d\n");
  auto build = [&](tui::TuiController& ctl) {
    auto b = package::PackageBuilder::from_path(dir / "spec.yaml", payload, dir / "out.tgz", true, 3, false);
    EXPECT_TRUE(b.ok());
    return b->write_package(ctl);
  };
  const std::string changed = "file '" + payload + "/b' changed while the package was built";
  // Grown, or rewritten at the same size, between the digests and the archive.
  for (const char* how : {"grown", "rewritten"}) {
    SCOPED_TRACE(how);
    // Puts the original content back, because the round before left the file rewritten.
    test::WriteFile(payload + "/b", std::string(1 << 20, 'b'));
    ChangeAfterChecksum ctl([&] {
      usleep(20000);  // a later modification time, also on a coarse clock
      // "grown" writes 1048577 bytes and "rewritten" 1048576, so the second change cannot be
      // recognised by the size.
      test::WriteFile(payload + "/b", std::string(how[0] == 'g' ? (1 << 20) + 1 : 1 << 20, 'c'));
    });
    EXPECT_EQ(build(ctl).message(), changed);
    EXPECT_FALSE(test::Exists(dir / "out.tgz"));
  }
  // Written to all the time, while its digests are taken or while it is
  // archived. On a busy machine the writer may not run for the whole build:
  // the build starts once it has written, and goes on past the digests only
  // once it has written again, so the file surely changes during the build.
  test::WriteFile(payload + "/b", std::string(1 << 20, 'b'));
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer([&] {
    int fd = open((payload + "/b").c_str(), O_WRONLY | O_APPEND);
    while (!stop.load()) {
      (void)!write(fd, "x", 1);
      writes++;
      usleep(200);
    }
    close(fd);
  });
  while (writes.load() == 0) usleep(100);
  ChangeAfterChecksum written([&] {
    const long at = writes.load();
    usleep(20000);  // a later modification time, also on a coarse clock
    while (writes.load() == at) usleep(100);
  });
  qv::Status s = build(written);
  // The writer runs until the build has returned, and it must be told to stop before the join,
  // which would otherwise wait forever.
  stop = true;
  writer.join();
  EXPECT_EQ(s.message(), changed);
  EXPECT_FALSE(test::Exists(dir / "out.tgz"));
}

// Builds the package "pl" of `files` files of `size` bytes each under `dir`.
std::string BuildMany(const test::TempDir& dir, int files, size_t size) {
  mkdir((dir / "payload").c_str(), 0755);
  for (int d = 0; d < 20; ++d) mkdir((dir / ("payload/d" + std::to_string(d))).c_str(), 0755);
  for (int i = 0; i < files; ++i) {
    // Files are spread over the 20 directories by number: file 45 becomes d5/f45 and is filled
    // with 't', as 45 % 26 is 19.
    std::string path = dir / ("payload/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string data(size, static_cast<char>('a' + i % 26));
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
    close(fd);
  }
  test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: pl\nVersion: '1'\nDescription: d\n");
  std::string out;
  // The checks here are non-fatal because gtest's ASSERT macros need a function returning void.
  // After a failure the path is still returned.
  EXPECT_EQ(test::Run("cd '" + dir.path() + "' && " + Qvpkg() + " build -i payload -c spec.yaml -o pl.tgz 2>&1", &out), 0)
      << out;
  return dir / "pl.tgz";
}

TEST(Payloads, AFullDiskInstallLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  // 40 files of 64 KiB need 2.5 MiB once unpacked, more than twice the 1 MiB mounted below. The
  // package itself stays outside that mount.
  std::string pkg = BuildMany(dir, 40, 64 << 10);
  std::string disk = dir / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(mount("qvpkg-test", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  std::string out;
  int rc = test::Run(Tool() + " install '" + pkg + "' '" + disk + "/prod-1' 2>&1", &out);
  std::map<std::string, std::string> left;
  // The snapshot has to be taken before the unmount; afterwards the path shows the empty directory
  // beneath, and the check for leftovers would pass whatever the install had left.
  Snapshot(disk, "", left);
  ASSERT_EQ(umount(disk.c_str()), 0);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_EQ(Describe(left), "");
}

TEST(Payloads, TwoInstallsIntoOneRootTakeTurns) {
  test::TempDir dir;
  // Many small files make it likely that both installs are at work at the same time.
  std::string pkg = BuildMany(dir, 2000, 100);
  std::string product = dir / "root/prod-1";
  for (const char* t : {"t1", "t2"}) ASSERT_EQ(mkdir((dir / t).c_str(), 0755), 0);
  // Each with a temporary directory of its own, as two workers of two users would.
  std::string both = "(TMPDIR=" + (dir / "t1") + " timeout 300 " + Tool() + " install '" + pkg + "' '" + product +
                     "' > " + (dir / "out1") + " 2>&1; echo $? > " + (dir / "rc1") + ") & (TMPDIR=" + (dir / "t2") +
                     " timeout 300 " + Tool() + " install '" + pkg + "' '" + product + "' > " + (dir / "out2") +
                     " 2>&1; echo $? > " + (dir / "rc2") + ") & wait";
  // The shell's wait without operands returns 0 whatever the jobs did, so each job writes its own
  // status to a file. A job stopped by timeout would leave 124 there.
  ASSERT_EQ(test::Run(both), 0);
  EXPECT_EQ(test::ReadFile(dir / "rc1"), "0\n") << test::ReadFile(dir / "out1");
  EXPECT_EQ(test::ReadFile(dir / "rc2"), "0\n") << test::ReadFile(dir / "out2");
  std::string out;
  EXPECT_EQ(test::Run(Qvpkg() + " query --local --verify --exact --prefix '" + (dir / "root") +
                          "' --product prod --product-version 1 pl 2>&1",
                      &out),
            0)
      << out;
  // grep -q . ends with 1 when it reads no line, so 1 means that no file with this suffix is left.
  EXPECT_EQ(test::Run("find '" + product + "' -name '*.qvpkg_pre_alloc' | grep -q ."), 1);
}

// The product directory's lock, held while the directories above it are
// still being made: a later operation on the same path waits for it, also
// once those directories exist.
TEST(Payloads, TheRootLockHoldsWhileParentsAreMade) {
  test::TempDir dir;
  // Neither 'new' nor 'new/root' exists yet, so the nearest existing parent is the temporary
  // directory itself, where the loop below looks for the lock.
  const std::string product = dir / "new/root/prod-1";
  // The stream is the holder's standard input. The holder keeps the lock until that input ends, so
  // keeping `first` open keeps the lock.
  FILE* first = popen((Tool() + " dirlock '" + product + "'").c_str(), "w");
  ASSERT_NE(first, nullptr);
  // popen gives no output pipe back: the holder says "locked" on its standard
  // output, which is ours; wait for the lock by trying it without waiting.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    // flock -n ends with 1 when another process holds the lock. The loop tries 100 times, 50 ms
    // apart, for about five seconds.
    if (test::Run("flock -n '" + dir.path() + "' true") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(test::Run("flock -n '" + dir.path() + "' true"), 1) << "the first holder has no lock on the nearest parent";
  // What the first operation makes meanwhile.
  ASSERT_EQ(test::Run("mkdir -p '" + dir.path() + "/new/root'"), 0);
  // A second locker of the same path waits until the first ends.
  EXPECT_EQ(test::Run("timeout 2 " + Tool() + " dirlock '" + product + "' </dev/null", &out), 124) << out;
  // With /dev/null as input the helper would end as soon as it had the lock. The 124 from timeout
  // together with no "locked" line shows that it was still waiting for it.
  EXPECT_EQ(out, "");
  // pclose ends the holder's input and waits for its exit, so the lock is free before the next
  // command starts.
  pclose(first);
  EXPECT_EQ(test::Run("timeout 20 " + Tool() + " dirlock '" + product + "' </dev/null", &out), 0) << out;
  EXPECT_EQ(out, "locked\n");
}

TEST(Payloads, APackageWithoutItsGzipTrailerIsRefused) {
  test::TempDir dir;
  std::string pkg = BuildMany(dir, 3, 100);
  std::string whole = test::ReadFile(pkg);
  struct Damage {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  std::string bad_crc = whole;
  // A gzip stream ends with 8 bytes, the CRC and then the length, four bytes each. Size minus 8 is
  // therefore the first CRC byte, and flipping one bit makes it wrong whatever its value.
  bad_crc[bad_crc.size() - 8] ^= 1;
  for (const auto& d : {Damage{"no trailer", whole.substr(0, whole.size() - 8), "unexpected end of the compressed stream"},
                        Damage{"half a trailer", whole.substr(0, whole.size() - 3), "unexpected end of the compressed stream"},
                        Damage{"a wrong CRC", bad_crc, "incorrect data check"}}) {
    SCOPED_TRACE(d.name);
    test::WriteFile(dir / "cut.tgz", d.bytes);
    std::string out;
    EXPECT_EQ(test::Run(Tool() + " install '" + (dir / "cut.tgz") + "' '" + (dir / "prod") + "' 2>&1", &out), 1);
    EXPECT_NE(out.find("error failed to read package '" + (dir / "cut.tgz") + "'"), std::string::npos) << out;
    EXPECT_NE(out.find(d.cause), std::string::npos) << out;
    // The compressed data is complete in all three variants, yet the install must fail without
    // leaving even the product directory.
    EXPECT_FALSE(test::Exists(dir / "prod"));
  }
}

}  // namespace
}  // namespace qvpkg
