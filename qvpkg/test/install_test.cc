// One-host operations: install, upgrade, dry run, tampered packages, hooks,
// query and verification, removal, migration, the sync check.
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/executer/migrate.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/executer/sync.h"
#include "qvpkg/src/executer/uninstall.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/package/tar.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg::executer {
namespace {

using install::InstallSource;
using install::PackageInstaller;
using tui::RecordingController;
using tui::TuiDialogConfirmResult;

// `extra` is appended as it stands after the description, so it must hold whole top-level YAML
// entries, each ending in a newline. The version is quoted because YAML would read a bare 1.0 as a
// number rather than as text.
std::string Spec(const std::string& name, const std::string& version, const std::string& extra = "") {
  return "Format: V2\nPkgname: " + name + "\nVersion: '" + version + "'\nDescription: the " + name + " package\n" + extra;
}

// Builds a package from a spec text and a payload prepared by `fill`.
std::string Build(const test::TempDir& dir, const std::string& tag, const std::string& spec,
                  const std::function<void(const std::string&)>& fill) {
  // The tag names the payload directory, the spec file and the archive. Two builds in one
  // temporary directory therefore need different tags: with the same tag the second payload would
  // be laid over the first and carry its leftover files, and a test that drops a file in an
  // upgrade would prove nothing.
  std::string payload = dir / ("payload-" + tag);
  mkdir(payload.c_str(), 0755);
  fill(payload);
  test::WriteFile(dir / ("spec-" + tag + ".yaml"), spec);
  std::string out = dir / (tag + ".qvpkg.tar.gz");
  auto b = package::PackageBuilder::from_path(dir / ("spec-" + tag + ".yaml"), payload, out, true, 3, false);
  // EXPECT rather than ASSERT, because the fatal gtest macros contain a plain return and compile
  // only in functions that return void. The same holds for the other helpers here that return a
  // value.
  EXPECT_TRUE(b.ok()) << b.status().message();
  RecordingController ctl;
  qv::Status s = b->write_package(ctl);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

// Runs a whole local install with the dialog answer queued beforehand and hands back the status
// unchecked, so that callers can test refusals as well as successes. The role is Coordinator in
// each call.
qv::Status Install(const std::string& product, const std::string& pkg, bool force = false, bool dryrun = false,
                   TuiDialogConfirmResult answer = TuiDialogConfirmResult::Approval, RecordingController* rec = nullptr) {
  RecordingController local;
  // A caller that passes `rec` can read the recorded messages after the call; otherwise they go to
  // a local recorder and are dropped on return.
  RecordingController& ctl = rec ? *rec : local;
  ctl.answer(answer);
  auto inst = PackageInstaller::from_simple_prefix(product, force, dryrun, hooks::HookExecutionRole::Coordinator,
                                                   {InstallSource::PackageFile(pkg)});
  return install::simple_install_local(inst, ctl);
}

// Other tests rely on these exact contents: the tamper test finds a.so's data by searching the raw
// tar for "aaaa", and the upgrade test expects old.so to disappear. The ASSERT at the end leaves
// just this helper on failure, not the test that called it.
void V1Payload(const std::string& p) {
  test::WriteFile(p + "/bin/tool", "#!/bin/sh\necho v1\n", 0755);
  test::WriteFile(p + "/lib/ext/a.so", "aaaa");
  test::WriteFile(p + "/lib/ext/old.so", "old");
  ASSERT_EQ(symlink("a.so", (p + "/lib/ext/liba.so").c_str()), 0);
}

// Each script appends one word to the marker file, so its content shows which hooks ran, how often
// and in what order. The path goes unquoted into both YAML and shell, so it must not contain
// blanks. There is no PostUpgrade script, hence an upgrade adds "preup" and nothing after it.
std::string Hooks(const std::string& marker) {
  return "PreInstall:\n  All: echo pre >> " + marker + "\nPostInstall:\n  All: echo post >> " + marker +
         "\nPreUpgrade:\n  All: echo preup >> " + marker + "\n";
}

// The phases build on each other: the upgrade needs the installed 1.0, the queries and the removal
// need the installed 2.0, and the marker file keeps growing across them.
TEST(Installer, FreshInstallUpgradeAndRemoval) {
  test::TempDir dir;
  std::string product = dir / "product";
  std::string marker = dir / "hooks.log";
  std::string v1 = Build(dir, "v1", Spec("demo", "1.0", Hooks(marker)), V1Payload);
  // Hook scripts run in the product directory, so it must exist before the pre-install hook.
  mkdir(product.c_str(), 0755);
  RecordingController rec;
  qv::Status s = Install(product, v1, false, false, TuiDialogConfirmResult::Approval, &rec);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(test::ReadFile(product + "/bin/tool"), "#!/bin/sh\necho v1\n");
  struct stat st;
  ASSERT_EQ(stat((product + "/bin/tool").c_str(), &st), 0);
  // st_mode also carries the file type bits, so they are masked off before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // readlink writes no terminating NUL. The zeroed buffer supplies it, since "a.so" takes 4 of the
  // 64 bytes.
  char link[64] = {};
  ASSERT_GT(readlink((product + "/lib/ext/liba.so").c_str(), link, sizeof link), 0);
  EXPECT_STREQ(link, "a.so");
  EXPECT_TRUE(test::Exists(product + "/usr/local/qvpkg/demo.ini"));
  // The install works through temporary names with this suffix; none may be left once it has
  // succeeded.
  EXPECT_FALSE(test::Exists(product + "/bin/tool.qvpkg_pre_alloc"));
  // A first install runs the install hooks and not the PreUpgrade script, although the same spec
  // defines it.
  EXPECT_EQ(test::ReadFile(marker), "pre\npost\n");
  // The checks inside the loop run just for messages of the right kind, so with no such message
  // they would pass unnoticed. The two flags make sure that the dialog and the success prompt were
  // both recorded.
  bool saw_dialog = false, saw_result = false;
  for (const auto& m : rec.messages()) {
    if (auto* d = std::get_if<tui::DialogShow>(&m)) {
      saw_dialog = true;
      EXPECT_EQ(d->dialog[1].s, "\tInstall 'demo@1.0'\n");
      EXPECT_EQ(*d->identity, "dialog for confirming the installation");
    }
    if (auto* p = std::get_if<tui::PromptShow>(&m); p && p->identity == "success message for install") {
      saw_result = true;
      EXPECT_EQ(p->prompt[1].s, "\tdemo has been successfully installed");
    }
  }
  EXPECT_TRUE(saw_dialog && saw_result);

  // Upgrade: old.so is dropped, the metadata names the new version.
  std::string v2 = Build(dir, "v2", Spec("demo", "2.0", Hooks(marker)), [](const std::string& p) {
    test::WriteFile(p + "/bin/tool", "#!/bin/sh\necho v2\n", 0755);
    test::WriteFile(p + "/lib/ext/a.so", "AAAA");
    ASSERT_EQ(symlink("a.so", (p + "/lib/ext/liba.so").c_str()), 0);
  });
  RecordingController up;
  s = Install(product, v2, false, false, TuiDialogConfirmResult::Approval, &up);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(test::ReadFile(product + "/bin/tool"), "#!/bin/sh\necho v2\n");
  EXPECT_FALSE(test::Exists(product + "/lib/ext/old.so"));
  EXPECT_NE(test::ReadFile(product + "/usr/local/qvpkg/demo.ini").find("version=2.0"), std::string::npos);
  // The two earlier words are still there from the first install. The upgrade added "preup" alone,
  // so it did not run the install hooks again.
  EXPECT_EQ(test::ReadFile(marker), "pre\npost\npreup\n");
  // This is assigned, not or-ed, in the loop, so the last dialog recorded decides the result.
  bool upgraded = false;
  for (const auto& m : up.messages())
    if (auto* d = std::get_if<tui::DialogShow>(&m)) upgraded = d->dialog[1].s == "\tUpgrade 'demo' from '1.0' to '2.0'\n";
  EXPECT_TRUE(upgraded);

  // Query exact and fuzzy.
  EXPECT_EQ(query::PackageQuerier(product, "DEMO", false, true).query()->size(), 1u);
  // The exact form compares the whole name but ignores case: "DEMO" finds demo and "dem" does not.
  // The fuzzy form, chosen by the third argument, accepts a part of the name, again in any case,
  // so "EM" matches d-em-o.
  EXPECT_EQ(query::PackageQuerier(product, "dem", false, true).query()->size(), 0u);
  EXPECT_EQ(query::PackageQuerier(product, "EM", true, true).query()->size(), 1u);

  // Removal: a user file keeps its directory; the rest goes, last entry first.
  test::WriteFile(product + "/lib/user.txt", "mine");
  // One uninstaller serves the refused, the approved and the repeated run, so a refused verify
  // must leave it usable.
  uninstall::PackageUninstaller rm(product, "demo", hooks::HookExecutionRole::Primary, false, false);
  RecordingController no;
  no.answer(TuiDialogConfirmResult::Reject);
  qv::Status rejected = rm.verify(no);
  EXPECT_EQ(KindOf(rejected), uninstall::kUninstallUserRejected);
  // The refusal has an empty message, so callers can recognise it by its kind alone.
  EXPECT_EQ(rejected.message(), "");
  RecordingController yes;
  yes.answer(TuiDialogConfirmResult::Approval);
  ASSERT_TRUE(rm.verify(yes).ok());
  // Capturing starts after the installs, so the positions compared below come from the removal's
  // own log lines.
  test::LogCapture logs;
  ASSERT_TRUE(rm.remove(yes).ok());
  EXPECT_FALSE(test::Exists(product + "/bin"));
  EXPECT_FALSE(test::Exists(product + "/lib/ext"));
  EXPECT_TRUE(test::Exists(product + "/lib/user.txt"));
  // The metadata lies under usr/local/qvpkg, so removal has to take away that file and then the
  // directories it leaves empty, up to usr.
  EXPECT_FALSE(test::Exists(product + "/usr"));
  std::string all = logs.All();
  size_t tool = all.find("removing file or directory '" + product + "/bin/tool'");
  size_t aso = all.find("removing file or directory '" + product + "/lib/ext/a.so'");
  // The closing quote is part of the searched text. Without it, "lib/ext" would also match the
  // earlier line for "lib/ext/a.so" and the order check would compare the wrong positions.
  size_t ext = all.find("removing file or directory '" + product + "/lib/ext'");
  // Sorted payload removed last to first: lib/ext's contents, lib/ext, then bin/tool.
  EXPECT_TRUE(aso < ext && ext < tool) << all;
  // The first removal deleted the metadata too, so a second one already fails when it looks the
  // package up.
  EXPECT_EQ(KindOf(rm.remove(yes)), uninstall::kUninstallPackageQueryError);
}

// Three uninstallers act on one installation, and their order matters: the first is refused, the
// second just pretends, and the third really removes the files the other two needed.
TEST(Uninstaller, ForceDryRunAndHooks) {
  test::TempDir dir;
  std::string product = dir / "product";
  mkdir(product.c_str(), 0755);
  std::string marker = dir / "hooks.log";
  // PreUninstall has a script for each of the two kinds of role and none under All, so the word
  // found in the marker file tells which one was picked. PostUninstall always fails with code 7.
  std::string pkg = Build(dir, "v1",
                          Spec("demo", "1.0", "PreUninstall:\n  Segment: echo seg >> " + marker + "\n  Coordinator: echo coord >> " +
                                                  marker + "\nPostUninstall:\n  All: exit 7\n"),
                          V1Payload);
  ASSERT_TRUE(Install(product, pkg).ok());
  test::WriteFile(product + "/lib/ext/a.so", "changed");
  RecordingController yes;
  yes.answer(TuiDialogConfirmResult::Approval);
  // The last two arguments are the dry run and the force switch, in that order. With both off,
  // verify compares the installed files with the metadata and refuses because a.so was changed.
  uninstall::PackageUninstaller careful(product, "demo", hooks::HookExecutionRole::Mirror, false, false);
  EXPECT_EQ(careful.verify(yes).message(), "FileCorrupted:\n  ChecksumMismatch 'lib/ext/a.so'\n");
  // A dry run deletes nothing and runs no hook.
  uninstall::PackageUninstaller dry(product, "demo", hooks::HookExecutionRole::Mirror, true, true);
  ASSERT_TRUE(dry.remove(yes).ok());
  EXPECT_TRUE(test::Exists(product + "/bin/tool"));
  EXPECT_FALSE(test::Exists(marker));
  // With force: no verification; the failing post-removal hook is ignored.
  uninstall::PackageUninstaller forced(product, "demo", hooks::HookExecutionRole::Mirror, false, true);
  yes.answer(TuiDialogConfirmResult::Approval);
  ASSERT_TRUE(forced.verify(yes).ok());
  ASSERT_TRUE(forced.remove(yes).ok());
  // A mirror takes the Segment script, not the Coordinator one. A single line also shows that
  // neither the refused verify nor the dry run had run it before.
  EXPECT_EQ(test::ReadFile(marker), "seg\n");
  EXPECT_FALSE(test::Exists(product + "/bin"));
}

TEST(Installer, ExistingPathsForceAndDryRun) {
  test::TempDir dir;
  std::string product = dir / "product";
  std::string marker = dir / "hooks.log";
  std::string pkg = Build(dir, "v1", Spec("demo", "1.0", Hooks(marker)), V1Payload);
  // Writing this file also creates the product directory, which the pre-install hook needs as its
  // working directory.
  test::WriteFile(product + "/bin/tool", "user's");
  qv::Status s = Install(product, pkg);  // the pre-install hook runs, then AllocDisk refuses
  EXPECT_EQ(s.message(), "try to prealloc file, but '" + product + "/bin/tool' exists in the filesystem");
  EXPECT_EQ(test::ReadFile(product + "/bin/tool"), "user's");
  // With force the path that stopped the first attempt is taken over and the user's content is
  // replaced.
  ASSERT_TRUE(Install(product, pkg, true).ok());
  EXPECT_EQ(test::ReadFile(product + "/bin/tool"), "#!/bin/sh\necho v1\n");

  // A dry run creates nothing and runs no hook.
  std::string fresh = dir / "fresh";
  test::LogCapture logs;
  RecordingController rec;
  ASSERT_TRUE(Install(fresh, pkg, false, true, TuiDialogConfirmResult::Approval, &rec).ok());
  EXPECT_FALSE(test::Exists(fresh));
  EXPECT_TRUE(logs.Contains("creating directory '" + fresh + "/lib/ext'"));
  EXPECT_TRUE(logs.Contains("creating symlink '" + fresh + "/lib/ext/liba.so' content 'a.so'"));
  // A dry run logs the directories and links it would make, but preallocation is skipped
  // altogether, log line included.
  EXPECT_FALSE(logs.Contains("preallocating file"));
  EXPECT_TRUE(logs.Contains("dry run: skip running pre install hook (1 script)"));
  // The first "pre" comes from the attempt refused at the existing file, which never reached its
  // post-install hook. The second "pre" and the "post" come from the forced install.
  EXPECT_EQ(test::ReadFile(marker), "pre\npre\npost\n");  // the dry run added nothing

  // A declined dialog leaves nothing behind.
  std::string other = dir / "other";
  EXPECT_EQ(KindOf(Install(other, pkg, false, false, TuiDialogConfirmResult::Reject)), install::kInstallUserReject);
  EXPECT_FALSE(test::Exists(other));
}

// Rewrites a package through a transformation of its uncompressed tar bytes.
std::string Rewrite(const test::TempDir& dir, const std::string& pkg, const std::function<void(std::string&)>& edit) {
  // The edit sees plain tar bytes, where each header starts at a multiple of 512. It should keep
  // the length unchanged, or every later header would shift and the reader would fail for a reason
  // other than the one under test.
  std::string raw;
  EXPECT_EQ(test::Run("gzip -dc '" + pkg + "'", &raw), 0);
  edit(raw);
  // The result's name depends on the input package alone, so a second rewrite of the same package
  // replaces the first result. Each edited package must be installed before the next one is made.
  // The input itself stays as it was and can be edited again.
  std::string out = pkg + ".edited.tar.gz";
  test::WriteFile(dir / "raw.tar", raw);
  EXPECT_EQ(test::Run("gzip -c '" + (dir / "raw.tar") + "' > '" + out + "'"), 0);
  return out;
}

// The product directory is deliberately not created here and the spec has no hooks. Its absence
// after each refusal thus shows that not even a directory was made.
TEST(Installer, TamperedAndForeignPackagesChangeNothing) {
  test::TempDir dir;
  std::string pkg = Build(dir, "v1", Spec("demo", "1.0"), V1Payload);
  std::string product = dir / "product";
  // One byte of a payload member's data.
  std::string tampered = Rewrite(dir, pkg, [](std::string& raw) {
    // A tar header's checksum covers the header and not the data, so the archive still reads well
    // after "aaaa" becomes "baaa". Only the digest recorded in the package metadata can tell the
    // difference.
    size_t p = raw.find("aaaa");
    ASSERT_NE(p, std::string::npos);
    raw[p] = 'b';
  });
  EXPECT_EQ(Install(product, tampered).message(), "checksum error for file 'lib/ext/a.so'");
  EXPECT_FALSE(test::Exists(product));
  // A member renamed: bound by name, not by position.
  std::string renamed = Rewrite(dir, pkg, [](std::string& raw) {
    for (size_t off = 0; off + 512 <= raw.size(); off += 512) {
      // Nine bytes are compared, the eight of the name and its NUL, so a longer name that starts
      // with bin/tool does not match. Offset 4 is then the first letter after "bin/", and the name
      // becomes bin/Tool.
      if (raw.compare(off, 9, std::string("bin/tool\0", 9)) == 0) {
        raw[off + 4] = 'T';
        // The header checksum is the sum of its 512 bytes, with the checksum field itself (bytes
        // 148 to 155) counted as blanks. It has to be computed anew, or the header would be
        // rejected as damaged before the names are compared.
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(raw[off + i]);
        // Six octal digits and the NUL from snprintf fill bytes 148 to 154, and the blank goes
        // into 155, the usual tar layout. Six digits are enough: 512 bytes of 255 add up to
        // 130560, which is 377000 in octal.
        snprintf(&raw[off + 148], 8, "%06o", sum);
        raw[off + 155] = ' ';
        return;
      }
    }
    FAIL() << "member not found";
  });
  EXPECT_NE(Install(product, renamed).message().find("archive member 'bin/Tool' does not match the package meta entry 'bin/tool'"),
            std::string::npos);
  EXPECT_FALSE(test::Exists(product));
  // The first member renamed: not a package of ours.
  std::string foreign = Rewrite(dir, pkg, [](std::string& raw) {
    raw.replace(0, 14, std::string("./pkgspec.yam", 13) + '\0');
  });
  // The first 30 characters are exactly the text compared; whatever detail follows is left open.
  EXPECT_EQ(Install(product, foreign).message().substr(0, 30), "need to check the package file");

  // Metadata naming a path outside the root, with a matching member.
  test::TempDir evil;
  std::string meta = "version=v2\n[basic]\npkgname=evil\nversion=1\ndescription=d\n[files]\n../escape=permission=0644|type=file|size=1|sha1=" +
                     std::string(40, '0') + "|md5=" + std::string(32, '0') + "\nlink=type=symlink|link=../../etc/passwd\n";
  std::string evil_pkg = evil / "evil.tgz";
  {
    int fd = open(evil_pkg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    package::FdSink sink(fd);
    package::GzipWriter gz(sink, 3);
    package::TarWriter tar(gz);
    package::TarHeader h;
    // The spec and the metadata carry the NUL type flag, the old tar form for a regular file,
    // while the payload member uses '0'. The reader has to take both as files.
    h.mode = 0666;
    h.typeflag = '\0';
    ASSERT_TRUE(tar.AppendText(h, "pkgspec.yaml", Spec("evil", "1")).ok());
    ASSERT_TRUE(tar.AppendText(h, "usr/local/qvpkg/evil.ini", meta).ok());
    h.typeflag = '0';
    ASSERT_TRUE(tar.AppendText(h, "../escape", "x").ok());
    ASSERT_TRUE(tar.Finish().ok());
    ASSERT_TRUE(gz.Finish().ok());
  }
  // The root lies one level down inside the temporary directory, so "../escape" would land at
  // root/escape, where the test can look for it.
  std::string evil_product = evil / "root/product";
  // Force is on, to show that it lifts the refusal of existing paths but not the check of the
  // paths themselves.
  qv::Status s = Install(evil_product, evil_pkg, true);
  EXPECT_NE(s.message().find("unsafe path '../escape'"), std::string::npos) << s.message();
  EXPECT_FALSE(test::Exists(evil / "root/escape"));
  EXPECT_FALSE(test::Exists(evil_product));
}

// Writes a package whose metadata text is `meta` and whose payload members
// are (name, type flag, link target, data) in order.
struct Member {
  std::string name;
  // A tar type flag: '0' for a regular file, '2' for a symbolic link, '5' for a directory.
  char type;
  // `data` is written for type '0' and `link` for the others, so the one that does not apply is
  // ignored and stays empty in the tables below.
  std::string link, data;
};
// This goes around PackageBuilder, so the metadata and the members are written as given, whether
// or not they agree. `name` goes into the spec and into the metadata's file name, and must equal
// the pkgname inside `meta` for the package to be consistent.
void CraftPackage(const std::string& path, const std::string& name, const std::string& meta,
                  const std::vector<Member>& members) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  package::FdSink sink(fd);
  package::GzipWriter gz(sink, 3);
  package::TarWriter tar(gz);
  package::TarHeader h;
  h.mode = 0666;
  h.typeflag = '\0';
  ASSERT_TRUE(tar.AppendText(h, "pkgspec.yaml", Spec(name, "1")).ok());
  ASSERT_TRUE(tar.AppendText(h, "usr/local/qvpkg/" + name + ".ini", meta).ok());
  for (const auto& m : members) {
    h.typeflag = m.type;
    // The modes include the file type bits: 040000 for a directory, 0120000 for a link and 0100000
    // for a regular file.
    h.mode = m.type == '5' ? 040755 : m.type == '2' ? 0120777 : 0100644;
    if (m.type == '0') {
      ASSERT_TRUE(tar.AppendText(h, m.name, m.data).ok());
    } else {
      // One header object is reused for all members, so the size is set back for those that carry
      // no data.
      h.size = 0;
      ASSERT_TRUE(tar.Append(h, m.name, m.link, nullptr).ok());
    }
  }
  // The tar trailer has to pass through the compressor, so the tar stream is finished before the
  // gzip stream is closed.
  ASSERT_TRUE(tar.Finish().ok());
  ASSERT_TRUE(gz.Finish().ok());
}

// Links that each look inside the root lead out of it once the kernel
// resolves one through another: entries below a link of the package, and
// link targets that pass through one, are refused before anything is written.
TEST(Installer, NothingIsReachedThroughTheLinksOfThePackage) {
  test::TempDir dir;
  mkdir((dir / "outside").c_str(), 0755);
  // The root is two levels below the temporary directory, so "../../outside" seen from the root is
  // the `outside` directory created above. That directory exists, so a file written through the
  // links would really appear there.
  std::string product = dir / "root/product";
  // The payload files here hold the single byte "x", and these are its true digests. The bad
  // packages are therefore not refused for their checksums, and the good one can be installed.
  std::array<uint8_t, 16> md5;
  std::array<uint8_t, 20> sha1;
  {
    Digests dg;
    dg.Update("x", 1);
    dg.Final(md5.data(), sha1.data());
  }
  // Final fills md5 first, but the entry lists sha1 first: 20 bytes give 40 hex digits and 16
  // bytes give 32.
  std::string file = "permission=0644|type=file|size=1|sha1=" + hex_lower(sha1.data(), 20) + "|md5=" + hex_lower(md5.data(), 16);
  std::string head = "version=v2\n[basic]\npkgname=evil\nversion=1\ndescription=d\n[files]\n";
  // a/b is the root itself, so a/b/l sits in the root and points two levels above it.
  std::string below = dir / "below.tgz";
  CraftPackage(below, "evil",
               head + "a=type=dir\na/b=type=symlink|link=..\na/b/l=type=symlink|link=../../outside\na/b/l/pwned=" + file + "\n",
               {{"a", '5', "", ""}, {"a/b", '2', "..", ""}, {"a/b/l", '2', "../../outside", ""}, {"a/b/l/pwned", '0', "", "x"}});
  qv::Status s = Install(product, below, true);
  // The refusal names a/b/l, the first entry below a link, and not the file further down. The rule
  // is about where an entry lies, whatever kind of entry it is.
  EXPECT_NE(s.message().find("unsafe path 'a/b/l': below the symbolic link 'a/b' of the package"), std::string::npos)
      << s.message();
  EXPECT_FALSE(test::Exists(dir / "outside/pwned"));
  EXPECT_FALSE(test::Exists(product));
  // s is the root itself, so s/../outside is the directory above the root.
  std::string through = dir / "through.tgz";
  // As plain text, s/../outside is just "outside" within the root. The entry l also comes before
  // s, so the check must know all links of the package before it judges the target of any one.
  CraftPackage(through, "evil", head + "l=type=symlink|link=s/../outside\ns=type=symlink|link=.\n",
               {{"l", '2', "s/../outside", ""}, {"s", '2', ".", ""}});
  s = Install(product, through, true);
  EXPECT_NE(s.message().find("unsafe symbolic link 'l' -> 's/../outside': through the links of the package its target "
                             "leaves the installation root"),
            std::string::npos)
      << s.message();
  EXPECT_FALSE(test::Exists(product));
  // A link through another link that stays inside is an ordinary package.
  std::string fine = dir / "fine.tgz";
  // bin/x leads to ../lib64/f, which is lib64/f in the root; lib64 leads to lib, so the file
  // reached is lib/f. Both steps stay inside the root. The install runs without force, and reading
  // bin/x afterwards gives "x".
  CraftPackage(fine, "fine",
               "version=v2\n[basic]\npkgname=fine\nversion=1\ndescription=d\n[files]\nbin=type=dir\n"
               "bin/x=type=symlink|link=../lib64/f\nlib=type=dir\nlib/f=" + file + "\nlib64=type=symlink|link=lib\n",
               {{"bin", '5', "", ""}, {"bin/x", '2', "../lib64/f", ""}, {"lib", '5', "", ""}, {"lib/f", '0', "", "x"},
                {"lib64", '2', "lib", ""}});
  s = Install(product, fine);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(test::ReadFile(product + "/bin/x"), "x");

  // Removal of installed metadata that lists a file below its own link to
  // the directory above the root deletes nothing there.
  std::string installed = dir / "root/installed";
  // The metadata is written by hand, so no install had a chance to check it. On disk, s leads to
  // the directory `root`, which makes s/victim the file root/victim outside the installation.
  test::WriteFile(installed + "/usr/local/qvpkg/evil.ini", head + "s=type=symlink|link=..\ns/victim=" + file + "\n");
  ASSERT_EQ(symlink("..", (installed + "/s").c_str()), 0);
  test::WriteFile(dir / "root/victim", "x");
  RecordingController ctl;
  // Force skips the comparison of files, and verify is not even called here, so remove has to
  // check the links by itself.
  uninstall::PackageUninstaller rm(installed, "evil", hooks::HookExecutionRole::Coordinator, false, true);
  s = rm.remove(ctl);
  EXPECT_EQ(s.message(), "unsafe symbolic link 's' -> '..': through the links of the package its target leaves the "
                         "installation root");
  EXPECT_TRUE(test::Exists(dir / "root/victim"));
}

// A failed upgrade keeps the old metadata: the new version is never shown over old files.
TEST(Installer, FailedUpgradeKeepsOldMetadata) {
  test::TempDir dir;
  std::string product = dir / "product";
  std::string v1 = Build(dir, "v1", Spec("demo", "1.0"), [](const std::string& p) {
    test::WriteFile(p + "/share/x/a", "a");
    test::WriteFile(p + "/z", "z");
  });
  ASSERT_TRUE(Install(product, v1).ok());
  test::WriteFile(product + "/share/x/user-file", "u");  // keeps share/x from being removed
  std::string v2 = Build(dir, "v2", Spec("demo", "2.0"), [](const std::string& p) {
    // In 1.0 share/x is a directory and in 2.0 it is a file, so the upgrade must remove the
    // directory first. The user's file keeps it from being empty, and the upgrade fails at that
    // point.
    test::WriteFile(p + "/share/x", "now a file");
    test::WriteFile(p + "/z", "z2");
  });
  qv::Status s = Install(product, v2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "failed to remove file '" + product + "/share/x'");
  std::string ini = test::ReadFile(product + "/usr/local/qvpkg/demo.ini");
  // The status alone is not enough: metadata already saying 2.0 would hide that 1.0's files are
  // still in place.
  EXPECT_NE(ini.find("version=1.0"), std::string::npos);
  EXPECT_FALSE(test::Exists(product + "/share/x.qvpkg_pre_alloc"));  // CleanUp ran
}

// A fresh install that fails once files are written takes them back: no
// file is left that no metadata names (remove could never find it).
TEST(Installer, FailedFreshInstallLeavesNoFiles) {
  test::TempDir dir;
  std::string product = dir / "product";
  std::string pkg = Build(dir, "v1", Spec("demo", "1.0"), [](const std::string& p) {
    test::WriteFile(p + "/share/x/a", "a");
    test::WriteFile(p + "/z", "z");
  });
  // The metadata cannot be written: its path is taken by a directory.
  ASSERT_EQ(system(("mkdir -p " + product + "/usr/local/qvpkg/demo.ini/held").c_str()), 0);
  qv::Status s = Install(product, pkg);
  ASSERT_FALSE(s.ok());
  // The test does not pin down the error text. The status message is attached so that a failure
  // here shows which operation stopped the install.
  EXPECT_FALSE(test::Exists(product + "/share/x/a")) << s.message();
  EXPECT_FALSE(test::Exists(product + "/share/x")) << s.message();
  EXPECT_FALSE(test::Exists(product + "/z")) << s.message();
  EXPECT_TRUE(test::Exists(product + "/usr/local/qvpkg/demo.ini/held"));  // not the install's
}

// A path that someone else takes once AllocDisk found it free is never
// written over, small file or large, and the install takes back all it made.
TEST(Installer, APathTakenAfterAllocDiskIsNotOverwritten) {
  // The second size is 200 * 1024 = 204800 bytes. Each round has its own temporary directory, and
  // SCOPED_TRACE adds the size to any failure message.
  for (size_t size : {size_t{1}, size_t{200} << 10}) {
    SCOPED_TRACE("size " + std::to_string(size));
    test::TempDir dir;
    std::string product = dir / "product";
    std::string pkg = Build(dir, "v1", Spec("demo", "1.0"), [&](const std::string& p) {
      // In sorted order a comes before b and c after it. One file is thus already written when b
      // is refused, which gives the clean-up something to take back.
      test::WriteFile(p + "/share/a", "a");
      test::WriteFile(p + "/share/b", std::string(size, 'b'));
      test::WriteFile(p + "/share/c", "c");
    });
    RecordingController ctl;
    ctl.answer(TuiDialogConfirmResult::Approval);
    auto inst = PackageInstaller::from_simple_prefix(product, false, false, hooks::HookExecutionRole::Coordinator,
                                                     {InstallSource::PackageFile(pkg)});
    // The steps are driven by hand so that the test can act between two of them. The loop relies
    // on kAllInstallSteps being in running order and stops just before CopyFiles, when the free
    // paths have been checked but not yet filled.
    for (auto step : install::kAllInstallSteps) {
      if (step == install::InstallStep::CopyFiles) break;
      qv::Status s = inst.run_step(step, ctl);
      ASSERT_TRUE(s.ok()) << install::StepName(step) << ": " << s.message();
    }
    test::WriteFile(product + "/share/b", "someone else's");
    qv::Status s = inst.run_step(install::InstallStep::CopyFiles, ctl);
    EXPECT_EQ(s.message(), "try to create new file, but '" + product + "/share/b' exists in the filesystem");
    // CleanUp must be called here because the steps are run one by one and no surrounding install
    // does it after the failure.
    ASSERT_TRUE(inst.run_step(install::InstallStep::CleanUp, ctl).ok());
    EXPECT_EQ(test::ReadFile(product + "/share/b"), "someone else's");
    std::string left;
    ASSERT_EQ(test::Run("cd '" + product + "' && find . | sort", &left), 0);
    // share stays because someone else's file is in it. The files a and c, the temporary names and
    // the metadata directories must all be gone; the sort makes the listing independent of
    // directory order.
    EXPECT_EQ(left, ".\n./share\n./share/b\n");
  }
}

// The installed metadata names what root runs on removal: it is written
// 0644 for the installing user whatever the archive says, and hooks are not
// taken from a metadata file another user can write (or owns).
TEST(Installer, MetadataIsPrivateAndForeignHooksAreRefused) {
  // This test has to run as root, since it switches to another user with setpriv and gives a file
  // away with chown.
  test::TempDir dir;
  std::string product = dir / "product";
  mkdir(product.c_str(), 0755);
  std::string marker = dir / "ran";
  std::string pkg = Build(dir, "v1", Spec("mp", "1.0", "PreUninstall:\n  All: echo spec >> " + marker + "\n"), V1Payload);
  ASSERT_TRUE(Install(product, pkg).ok());
  std::string ini = product + "/usr/local/qvpkg/mp.ini";
  struct stat st;
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Another user cannot add a hook to it.
  std::string add = "printf 'PreUninstall-coordinator=id -u > " + (dir / "pwned") + "\\n' >> " + ini;
  EXPECT_NE(test::Run("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \"" + add + "\" 2>/dev/null"), 0);
  EXPECT_EQ(test::ReadFile(ini).find("pwned"), std::string::npos);

  // A file others could write, or one another user owns, runs no hook and
  // removes nothing.
  RecordingController yes;
  yes.answer(TuiDialogConfirmResult::Approval);
  // This uninstaller is made before the file's mode and owner change and is used for all three
  // removals, so the check has to look at the file anew on each call. Force is on and does not
  // lift it.
  uninstall::PackageUninstaller rm(product, "mp", hooks::HookExecutionRole::Coordinator, false, true);
  chmod(ini.c_str(), 0666);
  // The same command succeeds once the mode is 0666. That shows that the earlier failure came from
  // the mode of the file and not from an unreachable path or a missing tool.
  ASSERT_EQ(test::Run("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \"" + add + "\""), 0);
  qv::Status s = rm.remove(yes);
  EXPECT_EQ(KindOf(s), uninstall::kUninstallHookExecuterError);
  EXPECT_EQ(s.message(), "refusing to run the hooks of package 'mp'");
  // The outer message says what was refused, and the innermost one gives the reason with the file
  // and its mode.
  EXPECT_EQ(InnermostMessage(s), "'" + ini + "' (mode 0666) can be written by users other than root and its owner");
  // The mode is put back first, so that the next refusal can come from the owner alone.
  chmod(ini.c_str(), 0644);
  ASSERT_EQ(chown(ini.c_str(), 65534, 65534), 0);
  s = rm.remove(yes);
  EXPECT_EQ(InnermostMessage(s), "'" + ini + "' is owned by uid 65534, neither root nor the running user");
  EXPECT_FALSE(test::Exists(dir / "pwned"));
  EXPECT_FALSE(test::Exists(marker));
  EXPECT_TRUE(test::Exists(product + "/bin/tool"));
  // Its own file, as installed, runs the package's hook.
  ASSERT_TRUE(Install(product, pkg, true).ok());
  // The forced install wrote the metadata afresh, which restored its owner and dropped the added
  // hook. The marker file then holds the spec's own line and nothing else.
  ASSERT_TRUE(rm.remove(yes).ok());
  EXPECT_EQ(test::ReadFile(marker), "spec\n");
  EXPECT_FALSE(test::Exists(product + "/bin/tool"));
}

TEST(Installer, ProductPackageGetsItsLink) {
  test::TempDir dir;
  // The tilde is YAML's null, so Belonging is present but empty. No product name is passed to
  // from_product_info either; the directory prod-7.1 is formed from the package's own name and
  // version.
  std::string pkg = Build(dir, "prod", Spec("prod", "7.1", "Belonging: ~\n"), V1Payload);
  RecordingController ctl;
  ctl.answer(TuiDialogConfirmResult::Approval);
  mkdir((dir / "opt").c_str(), 0755);
  // A link of that name already exists and points elsewhere, so the install has to replace it
  // rather than just create one.
  ASSERT_EQ(symlink("elsewhere", (dir / "opt/prod").c_str()), 0);
  auto inst = PackageInstaller::from_product_info(dir / "opt", std::nullopt, false, false,
                                                  hooks::HookExecutionRole::Coordinator, {InstallSource::PackageFile(pkg)});
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE(install::simple_install_local(*inst, ctl).ok());
  EXPECT_TRUE(test::Exists(dir / "opt/prod-7.1/bin/tool"));
  char buf[256] = {};
  ASSERT_GT(readlink((dir / "opt/prod").c_str(), buf, sizeof buf), 0);
  // The link holds the full path of the versioned directory, not a name relative to opt.
  EXPECT_EQ(std::string(buf), dir / "opt/prod-7.1");
}

TEST(Hooks, RolesEnvironmentAndExitCodes) {
  test::TempDir dir;
  metadata::PackageMeta meta;
  meta.basic = {"hk", "3.2", "d"};
  // The scripts are given in the order all, segment, coordinator. This first hook has just the
  // common script, while the second one has all three.
  metadata::PackageHook first{metadata::PackageHookType::PreInstall, "echo all1", std::nullopt, std::nullopt};
  metadata::PackageHook second{metadata::PackageHookType::PreInstall, "echo all2", "echo seg", "echo coord"};
  meta.hooks = {first, second};
  auto coord = hooks::HookExecutor::install(meta, hooks::HookExecutionRole::Coordinator, dir.path());
  // A script for the role takes the place of the common script of the same hook, so "echo all2"
  // does not appear. It also comes before "echo all1", although that hook is listed first.
  EXPECT_EQ(coord.scripts(hooks::HookExecutionStage::Pre), (std::vector<std::string>{"echo coord", "echo all1"}));
  auto mirror = hooks::HookExecutor::install(meta, hooks::HookExecutionRole::Mirror, dir.path());
  EXPECT_EQ(mirror.scripts(hooks::HookExecutionStage::Pre), (std::vector<std::string>{"echo seg", "echo all1"}));
  // The metadata holds PreInstall hooks alone, so the executor for an upgrade finds nothing to
  // run.
  EXPECT_TRUE(hooks::HookExecutor::upgrade(meta, hooks::HookExecutionRole::Standby, dir.path())
                  .scripts(hooks::HookExecutionStage::Pre)
                  .empty());
  // Role names are matched in lower case and with case regarded, so "Coordinator" is an error.
  EXPECT_FALSE(hooks::HookExecutionRoleTryFrom("Coordinator").ok());
  EXPECT_EQ(*hooks::HookExecutionRoleTryFrom("standby"), hooks::HookExecutionRole::Standby);

  // PGPORT is set just while the executor is created, whereas QVHOME_EXTRA is still set when the
  // script runs. The script has to see the second and not the first.
  setenv("PGPORT", "5432", 1);
  setenv("QVHOME_EXTRA", "x", 1);
  auto ex = hooks::HookExecutor::install(meta, hooks::HookExecutionRole::Primary, dir.path());
  unsetenv("PGPORT");
  auto env = ex.execute_hook_script("echo \"$QVPKG_PACKAGE_NAME $QVPKG_PACKAGE_VERSION $QVPKG_INSTALL_PREFIX\"; pwd; "
                                    "echo \"pg=${PGPORT:-none} qv=$QVHOME_EXTRA\"; test -n \"$PATH\" && echo path");
  ASSERT_TRUE(env.ok());
  // The directory appears twice: once from the QVPKG_INSTALL_PREFIX variable and once from pwd,
  // which shows that the script runs there.
  EXPECT_EQ(env->stdout_bytes, "hk 3.2 " + dir.path() + "\n" + dir.path() + "\npg=none qv=x\npath\n");

  // Stage results, prompts and the last failure.
  RecordingController ctl;
  // "exit 3" fails, yet "echo hello" still runs and its output is shown, as checked below. A
  // failing script does not end the stage, but the stage still returns the error.
  qv::Status s = hooks::run_hook(ex, ctl, hooks::HookExecutionStage::Pre, {"exit 3", "echo hello"});
  EXPECT_EQ(s.message(), "pre-install hook script exits with non-zero code: 3");
  // Both scripts fail and the second failure is the one returned. The shell kills itself there ($$
  // is its own process id), so it ends by a signal and has no exit code to report.
  s = hooks::run_hook(ex, ctl, hooks::HookExecutionStage::Post, {"exit 1", "kill -9 $$"});
  EXPECT_EQ(s.message(), "post-install hook script exits without a return code");
  bool hello = false;
  for (const auto& m : ctl.messages())
    if (auto* p = std::get_if<tui::PromptShow>(&m))
      hello |= p->prompt[0].s == "The stdout from the script of the pre-install:\nhello\n" && p->identity == "stdout pre install";
  EXPECT_TRUE(hello);

  // A script larger than a pipe whose shell writes much output before reading it all.
  std::string big = "head -c 400000 /dev/zero | tr '\\0' x; echo; head -c 300000 /dev/zero >&2\n#" + std::string(300000, 'c') + "\n";
  // Feeding the script and draining both outputs must go on side by side. Done one after the
  // other, the shell would block on a full output pipe while the parent blocked on a full input
  // pipe.
  auto out = ex.execute_hook_script(big);
  ASSERT_TRUE(out.ok());
  // The 400000 letters and the newline from echo. The trailing comment in the script adds to its
  // size but prints nothing.
  EXPECT_EQ(out->stdout_bytes.size(), 400001u);
  EXPECT_EQ(out->stderr_bytes.size(), 300000u);

  auto missing = hooks::HookExecutor::install(meta, hooks::HookExecutionRole::Primary, dir / "none");
  // The working directory does not exist, so the shell is never started. This comes back as an
  // error status, unlike a script that runs and exits with a non-zero code.
  EXPECT_EQ(missing.execute_hook_script("true").status().message(), "failed to spawn subprocess");
}

TEST(Query, VerifyReportsEachCorruptionKind) {
  test::TempDir dir;
  std::string product = dir / "product";
  std::string pkg = Build(dir, "v1", Spec("demo", "1.0", "Configs:\n- path: etc/demo.conf\n- path: etc/gone.conf\n"),
                          [](const std::string& p) {
                            V1Payload(p);
                            test::WriteFile(p + "/bin/other", "o", 0644);
                          });
  ASSERT_TRUE(Install(product, pkg).ok());
  // Neither config path is in the payload. One is created here and the other stays missing, and
  // the verification below must still pass, because neither case counts as corruption.
  test::WriteFile(product + "/etc/demo.conf", "c=1\n");
  query::PackageQuerier q(product, "demo", false, true);
  RecordingController ctl;
  ASSERT_TRUE(q.query_and_verify(ctl).ok());

  unlink((product + "/bin/other").c_str());
  chmod((product + "/bin/tool").c_str(), 0700);
  // The new content has the same length as "aaaa", so the size cannot give the change away and the
  // digest has to.
  test::WriteFile(product + "/lib/ext/a.so", "aaab");
  unlink((product + "/lib/ext/liba.so").c_str());
  // "./a.so" reaches the same file as "a.so", but the link's text is what gets compared, so it
  // counts as corrupted.
  ASSERT_EQ(symlink("./a.so", (product + "/lib/ext/liba.so").c_str()), 0);
  auto reports = q.verify(*q.query(), [](uint64_t) {});
  ASSERT_TRUE(reports.ok());
  std::map<std::string, query::FileVerifyResult> by;
  // Looking up a path in this map with [] creates a default entry if it is missing. That is why
  // the absence of gone.conf is checked with count.
  for (const auto& r : *reports) by[r.filepath] = r;
  EXPECT_EQ(by["bin/other"].reason, query::FileCorruptReason::NotExisted);
  EXPECT_EQ(by["bin/tool"].reason, query::FileCorruptReason::AttrIncorrect);
  // The report carries the recorded permission, not the 0700 found on disk. The same goes for the
  // link below, whose report names "a.so".
  EXPECT_EQ(by["bin/tool"].permission, 0755u);
  EXPECT_EQ(by["lib/ext/a.so"].reason, query::FileCorruptReason::ChecksumMismatch);
  EXPECT_EQ(by["lib/ext/a.so"].md5.size(), 16u);
  EXPECT_EQ(by["lib/ext/liba.so"].reason, query::FileCorruptReason::SymlinkIncorrect);
  EXPECT_EQ(*by["lib/ext/liba.so"].link_path, "a.so");
  EXPECT_TRUE(by["etc/demo.conf"].is_config_file);
  EXPECT_EQ(by["etc/demo.conf"].reason, query::FileCorruptReason::NotCorrupted);
  EXPECT_EQ(by.count("etc/gone.conf"), 0u);
  // The report goes through actual JSON text and back, so every compared field has to survive
  // writing and parsing.
  auto j = query::FileVerifyResultFromJson(nlohmann::json::parse(query::ToJson(by["lib/ext/liba.so"]).dump()));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, by["lib/ext/liba.so"]);

  auto failed = q.query_and_verify(ctl);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(),
            "FileCorrupted:\n  NotExisted 'bin/other'\n  AttrIncorrect 'bin/tool'\n  ChecksumMismatch 'lib/ext/a.so'\n"
            "  SymlinkIncorrect 'lib/ext/liba.so'\n");

  // Printing: list and detail forms, and the owned-file filter (a suffix test).
  RecordingController shown;
  auto pkgs = *q.query();
  query::PackageQuerier::print_to_local_ui(shown, pkgs, std::nullopt, 1);
  query::PackageQuerier::print_to_local_ui(shown, pkgs, std::string("/opt/x/lib/ext/a.so"), 2);
  query::PackageQuerier::print_to_local_ui(shown, pkgs, std::string("/opt/x/nothing"), 1);
  auto printed = shown.messages();
  // Three calls gave two prompts: no file of the package is a suffix of /opt/x/nothing, so that
  // call printed nothing. The path in the second call ends in lib/ext/a.so and matches. The last
  // argument sets the detail: 1 prints name and version, 2 adds the fields.
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(std::get<tui::PromptShow>(printed[0]).prompt[0].s, "demo - 1.0");
  EXPECT_EQ(std::get<tui::PromptShow>(printed[1]).prompt[0].s,
            "demo - 1.0\nName: demo\nVersion: 1.0\nDescription: the demo package");
  EXPECT_EQ(std::get<tui::PromptShow>(printed[1]).lines_after_prompt, 1);

  // The sync check reports the same findings without failing.
  auto check = sync::ClusterSync(product).verify(ctl);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->packages.size(), 1u);
  // The four corrupted files and etc/demo.conf, which is listed as a config file although it is
  // not corrupted. Intact ordinary files such as old.so get no report.
  EXPECT_EQ(check->reports.size(), 5u);
  // For a root that does not exist, the sync check returns an empty result, whereas the querier
  // reports an error.
  auto none = sync::ClusterSync(dir / "nothing").verify(ctl);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->packages.empty() && none->reports.empty());
  EXPECT_EQ(query::PackageQuerier(dir / "nothing", "", true, true).query().status().message().substr(0, 20),
            "MetadataStoreError: ");
}

// Run as the unprivileged user: a payload file it cannot open stops the sync check.
TEST(Query, UnreadableFileAsUnprivilegedUser) {
  test::TempDir dir;
  std::string product = dir / "product";
  std::string pkg = Build(dir, "v1", Spec("demo", "1.0"), V1Payload);
  ASSERT_TRUE(Install(product, pkg).ok());
  // The mode is changed on disk and in the metadata alike. Otherwise the verification would report
  // a wrong permission instead of getting as far as opening the file.
  chmod((product + "/lib/ext/a.so").c_str(), 0600);
  test::WriteFile(product + "/usr/local/qvpkg/demo.ini",
                  [&] {
                    std::string t = test::ReadFile(product + "/usr/local/qvpkg/demo.ini");
                    size_t p = t.find("lib/ext/a.so=permission=0644");
                    // Both texts are 28 characters long, so the entry is changed in place and the
                    // rest of the metadata stays as it was.
                    t.replace(p, 28, "lib/ext/a.so=permission=0600");
                    return t;
                  }());
  std::string out;
  // File permissions depend on the user of the process, so the check runs in a separate program
  // under the qvadmin account. Its stderr is dropped, and the result is judged by exit code and
  // stdout.
  int rc = test::Run("runuser -u qvadmin -- " + test::BinDir() + "/qvpkg_testtool sync-check '" + product + "' 2>/dev/null",
                     &out);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "error IoError: in package 'demo': failed to open file '" + product + "/lib/ext/a.so'\n");
  // And installing into a root-owned directory fails before any file is written.
  rc = test::Run("runuser -u qvadmin -- " + test::BinDir() + "/qvpkg_testtool install '" + pkg + "' '" + (dir / "root-owned/p") +
                     "' 2>/dev/null",
                 &out);
  EXPECT_EQ(rc, 1);
  // The message names root-owned and not the product path below it, because the first missing
  // directory on the way is the one that cannot be made.
  EXPECT_EQ(out, "error failed to create directory '" + (dir / "root-owned") + "'\n");
}

TEST(Migration, VersionsLibraryAndPlan) {
  using migrate::version_less;
  // The parts are compared as numbers, 9 < 10; compared as text, "1.10" would come before "1.9".
  EXPECT_TRUE(version_less("1.9", "1.10"));
  EXPECT_FALSE(version_less("1.0", "1.0.0"));
  // Neither is less than the other, so missing parts count as zero and the two versions are equal.
  EXPECT_FALSE(version_less("1.0.0", "1.0"));
  EXPECT_TRUE(version_less("1.0-beta", "1.0"));
  EXPECT_TRUE(version_less("2.0rc1", "2.0"));
  EXPECT_TRUE(version_less("1.0", "1.0.1"));
  EXPECT_FALSE(version_less("stable", "1.0"));
  // Both directions are false here as well, but for a version without numbers this means that the
  // two cannot be ordered, not that they are equal. A caller must not read "not less" as "newer".
  EXPECT_FALSE(version_less("1.0", "stable"));

  test::TempDir dir;
  std::string lib = dir / "lib";
  mkdir(lib.c_str(), 0755);
  Build(dir, "a", Spec("pkg", "1.0"), V1Payload);
  Build(dir, "b", Spec("pkg", "1.1"), V1Payload);
  ASSERT_EQ(rename((dir / "a.qvpkg.tar.gz").c_str(), (lib + "/pkg-1.0").c_str()), 0);
  ASSERT_EQ(rename((dir / "b.qvpkg.tar.gz").c_str(), (lib + "/pkg-1.1").c_str()), 0);
  RecordingController ctl;
  auto found = migrate::scan_package_libs(ctl, lib);
  ASSERT_TRUE(found.ok()) << found.status().message();
  // The library holds two versions of one package. The result has one entry per name and keeps the
  // higher version, whatever order the directory is read in.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at("pkg").version, "1.1");
  // One file that is not a package makes the whole scan fail rather than being skipped. The result
  // of the earlier scan is kept in `found` and used again below.
  test::WriteFile(lib + "/notes.txt", "not a package");
  EXPECT_NE(migrate::scan_package_libs(ctl, lib).status().message().find("spec file or meta file is not found"),
            std::string::npos);

  // Copy an installed package from one root to another, config files beside.
  std::string from = dir / "from", to = dir / "to";
  std::string pkg = Build(dir, "c", Spec("demo", "1.0", "Configs:\n- path: etc/demo.conf\n"), V1Payload);
  ASSERT_TRUE(Install(from, pkg).ok());
  test::WriteFile(from + "/etc/demo.conf", "mine\n");
  test::WriteFile(to + "/etc/demo.conf", "theirs\n");
  migrate::Migration m(from, to, false, false);
  auto both = m.query("");
  ASSERT_TRUE(both.ok());
  // The first list belongs to the source root and the second to the target, which so far holds a
  // config file but no package metadata.
  ASSERT_EQ(both->first.size(), 1u);
  EXPECT_TRUE(both->second.empty());
  migrate::MigratePlan item;
  // The kind decides which field of the plan item is filled: `meta` for copying an installed
  // package, `pkgpath` for installing one from the library.
  item.kind = migrate::MigratePlan::Kind::CopyInstallPackage;
  item.meta = both->first[0];
  ASSERT_TRUE(m.execute_plan(ctl, {item}).ok());
  EXPECT_EQ(test::ReadFile(to + "/bin/tool"), "#!/bin/sh\necho v1\n");
  EXPECT_TRUE(test::Exists(to + "/usr/local/qvpkg/demo.ini"));
  EXPECT_EQ(test::ReadFile(to + "/etc/demo.conf"), "theirs\n");
  EXPECT_EQ(test::ReadFile(to + "/etc/demo.conf.qvpkgnew"), "mine\n");
  // The plan has already put the new config file beside the old one, so a second copy is refused
  // until that file is dealt with. The third constructor argument, used below, allows it to be
  // replaced.
  qv::Status again = m.copy_config_file({"etc/demo.conf"}, [](uint64_t) {});
  EXPECT_EQ(again.message(), "file '" + to + "/etc/demo.conf.qvpkgnew' exists in the filesystem. Please finish the previous migration first");
  migrate::Migration forced(from, to, true, false);
  EXPECT_TRUE(forced.copy_config_file({"etc/demo.conf"}, [](uint64_t) {}).ok());

  // A plan item that installs from the library: the package waits at its host path.
  std::string tmp = dir / "tmp";
  mkdir(tmp.c_str(), 0755);
  // The waiting place is derived from TMPDIR, so the variable must stay the same from here until
  // the plan has run. Otherwise the plan would look for the package somewhere else.
  setenv("TMPDIR", tmp.c_str(), 1);
  migrate::MigratePlan inst_item;
  inst_item.kind = migrate::MigratePlan::Kind::InstallPackage;
  inst_item.pkgpath = found->at("pkg");
  std::string placed = *migrate::migrate_package_remote_path(*inst_item.pkgpath);
  EXPECT_EQ(placed, tmp + "/qvpkg-migrate-pkg-1.1.qvpkg");
  // Names and versions come from package files: one that leads elsewhere is refused.
  for (auto [name, version] : {std::pair{"../x", "1.0"}, {"p", "1/../../etc"}, {"p", ".."}, {"", "1.0"}}) {
    // The name and the version become part of a file name, so a slash in either, a version of ".."
    // and an empty name each give an error instead of a path.
    migrate::PackageLibs bad = *inst_item.pkgpath;
    bad.name = name;
    bad.version = version;
    EXPECT_FALSE(migrate::migrate_package_remote_path(bad).ok()) << name << " " << version;
  }
  // The plan does not fetch the package itself. This copy stands for the transfer that has to come
  // before it.
  ASSERT_EQ(test::Run("cp '" + lib + "/pkg-1.1' '" + placed + "'"), 0);
  migrate::Migration into(from, dir / "third", false, false);
  qv::Status planned = into.execute_plan(ctl, {inst_item});
  // TMPDIR is unset before the result is asserted, so that a failed plan does not leave it set for
  // later tests in the same process.
  unsetenv("TMPDIR");
  ASSERT_TRUE(planned.ok()) << planned.message();
  EXPECT_TRUE(test::Exists(dir / "third/usr/local/qvpkg/pkg.ini"));
  EXPECT_TRUE(test::Exists(dir / "third/lib/ext/liba.so"));
}

}  // namespace
}  // namespace qvpkg::executer
