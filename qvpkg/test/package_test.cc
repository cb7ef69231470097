// The package builder and the package file it writes, checked with tar itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/package/tar.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg::package {
namespace {

// Builds packages from small payload trees and checks them from three sides: what tar and gzip
// print, the raw header bytes, and what the installer decodes. Each test writes a payload and a
// spec, then either gets a builder from from_path and calls write_package, or runs the qvpkg
// binary through a shell and looks at exit codes and messages. The tests share this spec but no
// files, since each has its own TempDir.
const std::string kSpec =
    "Format: V2\nPkgname: demo\nVersion: '1.0'\nDescription: Demo extension\nPreInstall:\n  All: echo start\n"
    "Configs:\n- path: etc/demo.conf\n";

// A payload with directories, a relative link, a config file and a 150-byte name.
void MakePayload(const std::string& root) {
  // The files are created out of order, so the sorted listing checked later cannot come from
  // creation order.
  test::WriteFile(root + "/b", "bee\n");
  test::WriteFile(root + "/a/y", "why\n");
  test::WriteFile(root + "/a/x", "ex\n", 0755);
  test::WriteFile(root + "/etc/demo.conf", "conf=1\n");
  test::WriteFile(root + "/Z", "zed\n");
  // "lib/" plus 146 letters makes 150 bytes, more than the 100-byte name field of a tar header
  // holds, so the writer has to add a long-name record.
  test::WriteFile(root + "/lib/" + std::string(146, 'n'), "long\n");
  ASSERT_EQ(symlink("x", (root + "/a/lnk").c_str()), 0);
  // The absolute target makes this link unpackageable: it has to be left out with a log message,
  // without failing the build.
  ASSERT_EQ(symlink("/usr/lib/libz.so", (root + "/a/abs").c_str()), 0);
  ASSERT_EQ(symlink("a", (root + "/dirlink").c_str()), 0);
}

TEST(PackageBuilder, FixtureTreeAsTarSeesIt) {
  test::TempDir dir;
  test::LogCapture logs;
  MakePayload(dir / "payload");
  test::WriteFile(dir / "spec.yaml", kSpec);
  auto b = PackageBuilder::from_path(dir / "spec.yaml", dir / "payload", dir / "demo.qvpkg.tar.gz", false, 3, false);
  ASSERT_TRUE(b.ok()) << b.status().message();
  tui::RecordingController ctl;
  ASSERT_TRUE(b->write_package(ctl).ok());

  std::string listing;
  ASSERT_EQ(test::Run("tar tvzf '" + (dir / "demo.qvpkg.tar.gz") + "' --numeric-owner", &listing), 0);
  std::string names;
  ASSERT_EQ(test::Run("tar tzf '" + (dir / "demo.qvpkg.tar.gz") + "'", &names), 0);
  // The two generated members come first, then the payload in byte order, which puts 'Z' (0x5A)
  // before 'a' (0x61). a/abs is absent as an absolute link and etc/demo.conf as a config file, but
  // the directory etc stays. Directory names are stored without a trailing slash.
  EXPECT_EQ(names, "pkgspec.yaml\nusr/local/qvpkg/demo.ini\nZ\na\na/lnk\na/x\na/y\nb\ndirlink\netc\nlib\nlib/" +
                       std::string(146, 'n') + "\n");
  // The generated members belong to the user running the build; --numeric-owner makes tar print
  // ids that can be compared with getuid and getgid.
  EXPECT_NE(listing.find("-rw-rw-rw- " + std::to_string(getuid()) + "/" + std::to_string(getgid())), std::string::npos);
  EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos);
  EXPECT_NE(listing.find("lrwxrwxrwx"), std::string::npos);
  EXPECT_NE(listing.find("a/lnk -> x"), std::string::npos);
  EXPECT_EQ(listing.find("a/abs"), std::string::npos);
  EXPECT_TRUE(logs.Contains("qvpkg can only support relative path in symlink. but '" + (dir / "payload/a/abs") +
                            " -> /usr/lib/libz.so' is not relative path. skip this file"));
  EXPECT_TRUE(logs.Contains("config file is included in the package, ignore '" + (dir / "payload/etc/demo.conf") + "'"));

  // Header bytes: GNU magic, NUL type flag and empty device fields on the
  // generated members, full modes with type bits on the payload.
  std::string raw;
  // The offsets used below are tar header fields: mode at 100, type flag at 156, magic and version
  // at 257, device numbers at 329.
  ASSERT_EQ(test::Run("gzip -dc '" + (dir / "demo.qvpkg.tar.gz") + "'", &raw), 0);
  ASSERT_GT(raw.size(), 2048u);
  EXPECT_EQ(raw.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(raw[156], '\0');
  EXPECT_EQ(raw.substr(100, 8), std::string("0000666\0", 8));
  EXPECT_EQ(raw.substr(329, 16), std::string(16, '\0'));
  // Starting at 1024 skips the first member, which takes at least a 512-byte header and one
  // 512-byte data record. The loop then passes over matches that are not on a 512-byte boundary,
  // as only there can a header begin with the name "a".
  size_t dir_hdr = raw.find(std::string("a\0", 2), 1024);
  while (dir_hdr != std::string::npos && (dir_hdr % 512 != 0)) dir_hdr = raw.find(std::string("a\0", 2), dir_hdr + 1);
  ASSERT_NE(dir_hdr, std::string::npos);
  // 0040755 is the directory type bit 040000 plus 0755, unlike the bare 0000666 of the generated
  // member.
  EXPECT_EQ(raw.substr(dir_hdr + 100, 8), std::string("0040755\0", 8));
  EXPECT_EQ(raw[dir_hdr + 156], '5');
  EXPECT_EQ(raw.substr(dir_hdr + 329, 8), std::string("0000000\0", 8));
  // GNU tar's pseudo-member for names over the header's limit; here it carries the 150-byte one.
  EXPECT_NE(raw.find("././@LongLink"), std::string::npos);
  // The gzip header carries no file name (FLG byte 0).
  std::string gz = test::ReadFile(dir / "demo.qvpkg.tar.gz");
  EXPECT_EQ(static_cast<unsigned char>(gz[3]), 0u);

  // Reading it back gives the same spec and metadata.
  auto decoded = executer::install::decode_package_file(dir / "demo.qvpkg.tar.gz");
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ(*decoded->spec, b->spec());
  const auto& files = decoded->meta.files;
  // Indices follow the tar listing without the two generated members: 0 Z, 1 a, 2 a/lnk, 3 a/x, 4
  // a/y, 5 b, 6 dirlink, 7 etc, 8 lib, 9 the long name.
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(files[1].path, "a");
  EXPECT_EQ(files[2].file_type, metadata::PackageMetaFileTypes::Symlink);
  // The metadata holds permission bits alone, without the file type bits found in the payload
  // headers.
  EXPECT_EQ(files[3].permission, 0755u);
  // A link to a directory stays a link.
  EXPECT_EQ(files[6].path, "dirlink");
  EXPECT_EQ(files[6].file_type, metadata::PackageMetaFileTypes::Symlink);
  EXPECT_EQ(files[6].link, "a");
  EXPECT_EQ(files[9].path, "lib/" + std::string(146, 'n'));
  // The config file is still known to the installer through the metadata, although the archive has
  // no member for it.
  ASSERT_EQ(decoded->meta.configs.size(), 1u);
  EXPECT_EQ(decoded->meta.configs[0].path, "etc/demo.conf");
  ASSERT_EQ(decoded->meta.hooks.size(), 1u);
  std::string data;
  ASSERT_EQ(test::Run("tar xzOf '" + (dir / "demo.qvpkg.tar.gz") + "' lib/" + std::string(146, 'n'), &data), 0);
  EXPECT_EQ(data, "long\n");
}

TEST(PackageBuilder, OutputsAndFailures) {
  test::TempDir dir;
  test::WriteFile(dir / "payload/f", "x");
  test::WriteFile(dir / "spec.yaml", kSpec);
  tui::RecordingController ctl;
  {
    // Without an output path the name is put together from Pkgname and Version and placed in the
    // current directory.
    auto b = PackageBuilder::from_path(dir / "spec.yaml", dir / "payload", std::nullopt, false, 3, true);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->out_path(), "./demo-1.0.qvpkg.tar.gz");
  }
  // Makes a fresh builder for each call, so only files on disk carry over between builds. The
  // check is EXPECT_TRUE because gtest's ASSERT macros need a function returning void.
  auto build = [&](bool force, bool dry, const std::string& out) {
    auto b = PackageBuilder::from_path(dir / "spec.yaml", dir / "payload", out, force, 3, dry);
    EXPECT_TRUE(b.ok());
    return b->write_package(ctl);
  };
  EXPECT_TRUE(build(false, false, dir / "p.tgz").ok());
  // The first build left p.tgz behind, so without force the same call has to fail; with force it
  // succeeds again.
  qv::Status again = build(false, false, dir / "p.tgz");
  EXPECT_EQ(again.message(), "failed to create '" + (dir / "p.tgz") + "'");
  EXPECT_TRUE(build(true, false, dir / "p.tgz").ok());
  // A dry run succeeds even though the output's parent directory does not exist, and must not
  // create it.
  EXPECT_TRUE(build(false, true, dir / "missing/p.tgz").ok());
  EXPECT_FALSE(test::Exists(dir / "missing"));

  // The absent payload directory is reported by write_package, and no output file may remain.
  auto missing = PackageBuilder::from_path(dir / "spec.yaml", dir / "nothere", dir / "q.tgz", false, 3, false);
  EXPECT_EQ(missing->write_package(ctl).message(), "failed to read file inside '" + (dir / "nothere") + "'");
  EXPECT_FALSE(test::Exists(dir / "q.tgz"));

  test::WriteFile(dir / "v1.yaml", "Format: V1\nPkgname: a\nVersion: 1\nDescription: d\n");
  // A bad spec already fails in from_path, so the message is read from the builder's status.
  EXPECT_EQ(PackageBuilder::from_path(dir / "v1.yaml", dir / "payload", std::nullopt, false, 3, false).status().message(),
            "spec format V1 is not support in this qvpkg, use V2 inside");
  EXPECT_EQ(PackageBuilder::from_path(dir / "none.yaml", dir / "payload", std::nullopt, false, 3, false).status().message(),
            "failed to read package spec file from '" + (dir / "none.yaml") + "'");

  // An empty payload is valid: the package is written and decodes to an empty file list.
  mkdir((dir / "empty").c_str(), 0755);
  auto e = PackageBuilder::from_path(dir / "spec.yaml", dir / "empty", dir / "e.tgz", false, 3, false);
  ASSERT_TRUE(e->write_package(ctl).ok());
  auto decoded = executer::install::decode_package_file(dir / "e.tgz");
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->meta.files.empty());
}

TEST(QvpkgCommand, BuildAndVersion) {
  test::TempDir dir;
  test::WriteFile(dir / "payload/f", "x");
  test::WriteFile(dir / "spec.yaml", kSpec);
  std::string out;
  std::string bin = test::BinDir() + "/bin/qvpkg";
  // The shell changes into the temporary directory first because the default output path is
  // relative.
  ASSERT_EQ(test::Run("cd '" + dir.path() + "' && QVPKG_NO_LOGFILE=1 " + bin + " build -i payload -c spec.yaml -l 9 1", &out), 0);
  EXPECT_NE(out.find("Build result:\n"), std::string::npos);
  EXPECT_NE(out.find("\t ./demo-1.0.qvpkg.tar.gz created"), std::string::npos);
  EXPECT_TRUE(test::Exists(dir / "demo-1.0.qvpkg.tar.gz"));
  EXPECT_EQ(test::Run(bin + " -V", &out), 0);
  EXPECT_EQ(out, "qvpkg 2.2.1\n");
  // Usage errors exit with 2: no subcommand, a missing -c, or -l without its value. A build that
  // starts and then fails exits with 1.
  EXPECT_EQ(test::Run(bin + " 2>/dev/null"), 2);
  EXPECT_EQ(test::Run(bin + " build -i x 2>/dev/null"), 2);
  EXPECT_EQ(test::Run(bin + " build -i x -c y -l 2>&1", &out), 2);
  EXPECT_NE(out.find("The following required argument was not provided: compression_level"), std::string::npos);
  // This repeats the build above without force, so it runs into the package that build created;
  // the order of the two matters.
  EXPECT_EQ(test::Run("cd '" + dir.path() + "' && QVPKG_NO_LOGFILE=1 " + bin + " build -i payload -c spec.yaml 2>&1", &out), 1);
  EXPECT_NE(out.find("Error: failed to create './demo-1.0.qvpkg.tar.gz'\n\nCaused by:\n    File exists"), std::string::npos);
}

// Run as the unprivileged user: a payload file it cannot read fails the checksum task.
TEST(QvpkgCommand, UnreadablePayloadAsUnprivilegedUser) {
  test::TempDir dir;
  test::WriteFile(dir / "payload/secret", "x", 0600);
  test::WriteFile(dir / "spec.yaml", kSpec);
  // The spec has to be readable by qvadmin, otherwise the build would stop there and never reach
  // the payload file.
  chmod((dir / "spec.yaml").c_str(), 0644);
  // Owning the directory lets qvadmin create out.tgz, so its absence at the end is not just a lack
  // of write permission. Both chown and runuser need the test to run as root.
  ASSERT_EQ(test::Run("chown qvadmin '" + dir.path() + "'"), 0);
  std::string out;
  std::string bin = test::BinDir() + "/bin/qvpkg";
  int rc = test::Run("cd '" + dir.path() + "' && QVPKG_NO_LOGFILE=1 runuser -u qvadmin -- " + bin +
                         " build -i payload -c spec.yaml -o out.tgz 2>&1",
                     &out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("Error: failed to read file '" + (dir / "payload/secret") + "' while calculating checksum for it"),
            std::string::npos)
      << out;
  EXPECT_FALSE(test::Exists(dir / "out.tgz"));
}

}  // namespace
}  // namespace qvpkg::package
