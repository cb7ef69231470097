// The metadata record's INI and JSON forms, the metadata store, and the spec file.
#include <gtest/gtest.h>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/metadata/crud.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/package/spec.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg {
namespace {

using metadata::PackageMeta;
using metadata::PackageMetaFile;
using metadata::PackageMetaFileTypes;

// Checks the text forms of package metadata and of the spec file by writing records out, reading
// them back and comparing the two, and by matching the error texts for malformed input. One sample
// record with a directory, a regular file, a symlink, a config and a hook serves the INI, JSON and
// store tests. The error tests are tables of input and expected text, run through the same parser
// as the good input. The store test puts such INI text into a scratch directory and counts how
// each entry is reported.
PackageMeta Demo() {
  PackageMeta m;
  m.basic = {"demo_ext", "1.2.0", "Demo extension"};
  PackageMetaFile dir;
  dir.path = "lib/demo_ext";
  dir.file_type = PackageMetaFileTypes::Dir;
  PackageMetaFile so;
  so.path = "lib/demo_ext/demo_ext.so";
  so.permission = 0755;
  so.size = 24576;
  so.sha1.fill(0xab);
  so.md5.fill(0x01);
  PackageMetaFile ln;
  ln.path = "lib/demo_ext/libdemo.so";
  ln.file_type = PackageMetaFileTypes::Symlink;
  ln.link = "demo_ext.so";
  m.files = {dir, so, ln};
  m.configs = {{"etc/demo_ext.conf", PackageMetaFileTypes::File, 1}};
  metadata::PackageHook h;
  h.typ = metadata::PackageHookType::PreInstall;
  // The script spans two lines, so the INI writer has to escape the newline to keep the entry on
  // one line.
  h.runs_on_all = "echo start\nmkdir -p $QVPKG_INSTALL_PREFIX/share/demo_ext";
  m.hooks = {h};
  return m;
}

TEST(MetadataIni, WorkedExampleWritesAndReadsBack) {
  PackageMeta m = Demo();
  std::string text = m.to_string();
  std::string sha1, md5;
  // Each byte becomes two hex digits: 20 bytes of 0xab give 40 digits for sha1, and 16 bytes of
  // 0x01 give 32 for md5.
  for (int i = 0; i < 20; ++i) sha1 += "ab";
  for (int i = 0; i < 16; ++i) md5 += "01";
  // The fields written depend on the entry's type: a directory has its type alone, a symlink adds
  // its link, and a regular file carries permission, size and both digests.
  EXPECT_EQ(text,
            "version=v2\n\n[basic]\npkgname=demo_ext\nversion=1.2.0\ndescription=Demo extension\n\n[files]\n"
            "lib/demo_ext=type=dir\n"
            "lib/demo_ext/demo_ext.so=permission=0755|type=file|size=24576|sha1=" + sha1 + "|md5=" + md5 + "\n"
            "lib/demo_ext/libdemo.so=type=symlink|link=demo_ext.so\n\n[configs]\netc/demo_ext.conf=type=file|sync=1\n\n"
            "[hooks]\nPreInstall-all=echo start\\nmkdir -p $QVPKG_INSTALL_PREFIX/share/demo_ext\n");
  auto back = PackageMeta::from_str(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, m);
}

TEST(MetadataIni, MinimalRecordIsSixLines) {
  PackageMeta m;
  m.basic = {"a", "1", "d"};
  // Empty files, configs and hooks leave no section header behind, and reading accepts their
  // absence.
  EXPECT_EQ(m.to_string(), "version=v2\n\n[basic]\npkgname=a\nversion=1\ndescription=d\n");
  auto back = PackageMeta::from_str(m.to_string());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->files.empty() && back->configs.empty() && back->hooks.empty());
  PackageMetaFile f;
  f.permission = 04755;
  // Permissions are written as at least four octal digits: 04755 gives 4755, 0755 gives 0755 and 0
  // gives 0000. The 15 characters compared are the 11 of "permission=" plus those four.
  EXPECT_EQ(f.IniValue().substr(0, 15), "permission=4755");
  f.permission = 0;
  EXPECT_EQ(f.IniValue().substr(0, 15), "permission=0000");
}

TEST(MetadataIni, ScriptsWithControlCharactersRoundTrip) {
  PackageMeta m;
  m.basic = {"a", "1", "d"};
  metadata::PackageHook h;
  h.typ = metadata::PackageHookType::PostUpgrade;
  // Mixes named escapes, a literal backslash and the escape byte 0x1b. That byte has to appear in
  // the file as \x followed by four hex digits, 001b.
  h.runs_on_all = "a\tb\\c\vd\fe\nf\x1b[0m";
  h.runs_on_coordinator = "c";
  h.runs_on_segment = "s";
  m.hooks = {h};
  std::string text = m.to_string();
  EXPECT_NE(text.find("\\x001b"), std::string::npos);
  EXPECT_LT(text.find("PostUpgrade-all"), text.find("PostUpgrade-coordinator"));
  EXPECT_LT(text.find("PostUpgrade-coordinator"), text.find("PostUpgrade-segment"));
  auto back = PackageMeta::from_str(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // The file has one line per script, so a single hook with three scripts reads back as three
  // hooks with one script each. That is why the scripts are compared one by one and not the whole
  // record.
  ASSERT_EQ(back->hooks.size(), 3u);
  EXPECT_EQ(*back->hooks[0].runs_on_all, *h.runs_on_all);
  EXPECT_EQ(*back->hooks[1].runs_on_coordinator, "c");
  EXPECT_EQ(*back->hooks[2].runs_on_segment, "s");
}

TEST(MetadataIni, EntryErrorsCarryTheirTexts) {
  // A complete head on its own, so that an error can only come from the section each case appends.
  const std::string hdr = "version=v2\n[basic]\npkgname=a\nversion=1\ndescription=d\n";
  struct Case {
    // An md5 needs 32 hex digits. The cases use 31 for an odd count, 30 for an even but short one,
    // and "zz" plus 30 for the right length with a bad character.
    std::string body;
    std::string message;
  } cases[] = {
      {"[files]\nx=permission=9|type=file", "file 'x' field 'permission': can not parse '9' into octal: invalid digit found in string"},
      {"[files]\nx=size=|type=file", "file 'x' field 'size': can not parse '' into integer: cannot parse integer from empty string"},
      {"[files]\nx=md5=" + std::string(31, 'a'), "file 'x' field 'sha': can not decode: Odd number of digits"},
      {"[files]\nx=md5=" + std::string(30, 'a'), "file 'x' field 'sha': can not decode: Invalid string length"},
      {"[files]\nx=md5=zz" + std::string(30, 'a'), "file 'x' field 'sha': can not decode: Invalid character 'z' at position 0"},
      {"[files]\nx=type=dir|", "format error in PackageMetaFile. expected k=v. ''"},
      {"[files]\nx=permission = 0644", "unknown field in PackageMetaFiles permission  =  0644"},
      {"[files]\nx=type=fifo", "file 'x' field 'type': filetype 'fifo' is not supported"},
      {"[configs]\nc=sync=x", "config file 'c' field 'sync': can not parse 'x' into integer: invalid digit found in string"},
      {"[configs]\nc=type", "syntax error in PackageMetaConfig. expected k=v, but got 'type'"},
      {"[hooks]\nPreInstall=x", "PackageHook has a syntax error '[\"PreInstall\"]'"},
      {"[hooks]\nPre-Install-all=x", "PackageHook has a syntax error '[\"Pre\", \"Install\", \"all\"]'"},
      {"[hooks]\npreinstall-all=x", "hook type 'preinstall' is not supported"},
      {"[hooks]\nPreInstall-master=x", "hook for master is not supported"},
  };
  for (const auto& c : cases) {
    auto r = PackageMeta::from_str(hdr + c.body + "\n");
    ASSERT_FALSE(r.ok()) << c.body;
    std::string full = r.status().message();
    // The parser may wrap a cause inside the status; both texts are joined with ": " so that the
    // table can hold the complete message.
    if (!r.status().Unwrap().ok()) full += ": " + r.status().Unwrap().message();
    EXPECT_EQ(full, c.message) << c.body;
  }
  // Upper-case digits are accepted: "AA" decodes to 0xaa.
  auto upper = PackageMeta::from_str(hdr + "[files]\nx=md5=" + std::string(32, 'A') + "\n");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->files[0].md5[0], 0xaa);
}

TEST(MetadataIni, DocumentLevelErrors) {
  struct Case {
    // Positions in the messages count lines from 0 and columns from 1. In "version=v2\n [basic] ;
    // c" the semicolon is the tenth character of the second line, hence 1:10.
    std::string text, message;
  } cases[] = {
      {"version=v1\n[basic]\npkgname=a\nversion=1\ndescription=d\n", "PackageMetaVersion 'v1' is not support"},
      {"[basic]\npkgname=a\n", "session [default] does not exist"},
      {"version=v2\n", "session 'basic' does not exist"},
      {"v=v2\n[basic]\n", "PackageMetaVersion does not contain 'version'"},
      {"version=v2\n[basic]\npkgname=a\n", "PackageMetaBasic does not contain 'pkgname', 'version' and 'description'"},
      {"version=v2\n [basic] ; c\n", "1:10 doesn't support inline comment"},
      {"version=v2\n=x\n", "1:1 missing key"},
      {"version=v2\nab", "1:3 expecting \"=\" or \":\" but found EOF."},
      {"version=v2\nk=\\x00zz\n", "1:7 unknown character in \\xHH form"},
  };
  for (const auto& c : cases) {
    auto r = PackageMeta::from_str(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
  // Comments, quotes, ':' separators and duplicate keys.
  auto r = PackageMeta::from_str(
      "# c\n; c\nversion : 'v2'\n[basic]\npkgname=\"a b\" tail\nversion=1\ndescription=d\n[files]\nx=type=dir\nx=type=file\n");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The quotes are dropped and the bare text after them is kept as part of the value.
  EXPECT_EQ(r->basic.pkgname, "a b tail");
  // A repeated key does not replace the earlier entry: both are kept, and the dir entry, though
  // written first, ends up at index 1.
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[1].file_type, PackageMetaFileTypes::Dir);
}

TEST(MetadataOrder, PathsAndRecords) {
  EXPECT_LT(file_path_compare("a", "a/b"), 0);
  // Paths compare by component, so "a" with something below it comes before "a-b" and "a.b". Plain
  // byte order would say the opposite, since '-' and '.' both have lower codes than '/'.
  EXPECT_LT(file_path_compare("a/b", "a-b"), 0);
  EXPECT_LT(file_path_compare("a/b", "a.b"), 0);
  EXPECT_LT(file_path_compare("A", "a"), 0);
  // Doubled slashes, "." components and a trailing slash do not count.
  EXPECT_EQ(file_path_compare("a//b/./c/", "a/b/c"), 0);
  PackageMeta a, b;
  a.basic = {"p", "1.10", ""};
  b.basic = {"p", "1.9", ""};
  // Versions are ordered as text: "1.10" comes before "1.9" because '1' is less than '9' at the
  // third character.
  EXPECT_LT(metadata::Compare(a, b), 0);
}

TEST(MetadataJson, FormAndStrictReading) {
  PackageMeta m = Demo();
  // A hook without any script must survive the JSON form, where its three scripts are written as
  // null.
  m.hooks.push_back(metadata::PackageHook{metadata::PackageHookType::PostInstall, {}, {}, {}});
  std::string j = metadata::ToJsonText(m);
  EXPECT_EQ(j.substr(0, 40), "{\"version\":\"V2\",\"basic\":{\"pkgname\":\"demo");
  EXPECT_NE(j.find("\"runs_on_all\":null,\"runs_on_segment\":null,\"runs_on_coordinator\":null"), std::string::npos);
  auto back = metadata::PackageMetaFromJsonText(j);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, m);
  std::string v1 = j;
  v1.replace(v1.find("\"V2\""), 4, "\"V1\"");
  // The JSON reader accepts V1, whereas the INI reader refuses version=v1.
  EXPECT_TRUE(metadata::PackageMetaFromJsonText(v1).ok());
  std::string nolink = j;
  // Removes the first empty link, 10 characters long. The field must be present even when it is
  // empty, so the record is then refused.
  nolink.replace(nolink.find(",\"link\":\"\""), 10, "");
  EXPECT_FALSE(metadata::PackageMetaFromJsonText(nolink).ok());
  // The opening {"version":"V2" is 15 characters long, so the rest starts at the comma and the new
  // text holds the version key twice.
  std::string dup = "{\"version\":\"V2\",\"version\":\"V2\"" + j.substr(15);
  EXPECT_FALSE(metadata::PackageMetaFromJsonText(dup).ok());
}

TEST(MetadataStore, ListsIniFilesOnly) {
  test::TempDir dir;
  std::string good = Demo().to_string();
  test::WriteFile(dir / "a.ini", good);
  test::WriteFile(dir / ".ini", good);
  test::WriteFile(dir / "b.INI", good);
  test::WriteFile(dir / "notes.txt", "x");
  // A directory with a matching name is not skipped; it shows up as an entry that could not be
  // read.
  mkdir((dir / "c.ini").c_str(), 0755);
  test::WriteFile(dir / "bad.ini", "garbage");
  auto store = metadata::LocalMetadataStore::from(dir.path());
  ASSERT_TRUE(store.ok());
  auto all = store->all_packages();
  ASSERT_TRUE(all.ok());
  int ok = 0, io = 0, decode = 0;
  // A bad entry does not fail the listing: each element carries its own status. The two good ones
  // are a.ini and .ini, since the bare suffix is enough, while b.INI does not match because case
  // counts.
  for (const auto& e : *all) {
    if (e.ok()) ++ok;
    else if (KindOf(e.status()) == metadata::kStoreIoError) {
      ++io;
      EXPECT_EQ(e.status().message(), "failed to read qvpkg metadata file: 'c.ini'");
    } else if (KindOf(e.status()) == metadata::kStoreDecodeError) ++decode;
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(io, 1);
  EXPECT_EQ(decode, 1);
  // A missing path or one that is no directory is already refused when the store is created,
  // before any listing.
  auto missing = metadata::LocalMetadataStore::from(dir / "nope");
  EXPECT_EQ(missing.status().message(), "'" + (dir / "nope") +
                                            "' does not exist. wrong target path or target does not have any package installed");
  auto file = metadata::LocalMetadataStore::from(dir / "notes.txt");
  EXPECT_EQ(file.status().message(), "'" + (dir / "notes.txt") + "' is not a directory.");
}

TEST(Spec, DefaultsAndRoundTrip) {
  // The unknown key Maintainer is ignored, and 2.10 has to stay text, since reading it as a number
  // would lose the final zero.
  auto s = package::PackageSpec::from_str("Format: V2\nPkgname: demo\nVersion: 2.10\nDescription: d\nMaintainer: x\n");
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->version, "2.10");
  // An absent Belonging takes this default; an explicit ~ below means none.
  EXPECT_EQ(*s->belonging, "qorvane_database");
  EXPECT_FALSE(s->pre_install || s->configs || s->depends || s->host_requirement);
  auto yaml = s->to_yaml();
  ASSERT_TRUE(yaml.ok());
  size_t nulls = 0;
  for (size_t p = yaml->find(": null"); p != std::string::npos; p = yaml->find(": null", p + 1)) ++nulls;
  // Unset optional fields are written out as null rather than left out.
  EXPECT_EQ(nulls, 9u);
  EXPECT_NE(yaml->find("Belonging: qorvane_database"), std::string::npos);
  auto back = package::PackageSpec::from_str(*yaml);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *s);

  auto full = package::PackageSpec::from_str(
      "Format: V2\nPkgname: demo_ext\nVersion: 1.2.0\nBelonging: ~\nDescription: Demo extension\nPreInstall:\n  All: |\n"
      "    echo start\n    echo 'two: lines'\nPostInstall: {}\nHostRequirement:\n- type: command\n  check: true\n"
      "  message: m\n  extra: 1\nConfigs:\n- path: etc/demo_ext.conf\n");
  ASSERT_TRUE(full.ok()) << full.status().message();
  EXPECT_FALSE(full->belonging);
  // An empty mapping gives a hook that is present but has no script, which differs from an absent
  // hook.
  EXPECT_TRUE(full->post_install && !full->post_install->all);
  auto y2 = full->to_yaml();
  // The null has to be written: if the key were left out, reading the text back would fill in the
  // default and the round trip would fail.
  EXPECT_NE(y2->find("Belonging: null"), std::string::npos);
  auto back2 = package::PackageSpec::from_str(*y2);
  ASSERT_TRUE(back2.ok()) << *y2;
  EXPECT_EQ(*back2, *full);
}

TEST(Spec, ErrorTexts) {
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"Format: V2\nPkgname: a\nVersion: 1\n", "missing field `Description`"},
      {"Format: V2\nDescription: d\n", "missing field `Pkgname`"},
      {"Format: V3\nPkgname: a\nVersion: 1\nDescription: d\n", "unknown variant `V3`, expected `V1` or `V2`"},
      {"Format: v2\nPkgname: a\nVersion: 1\nDescription: d\n", "unknown variant `v2`, expected `V1` or `V2`"},
      {"Format: V2\nPkgname: a\nPkgname: b\nVersion: 1\nDescription: d\n", "duplicate field `Pkgname`"},
      {"- a\n", "invalid type: sequence, expected struct PackageSpec"},
      {"Format: V2\nPkgname: a\nVersion: 1\nDescription: d\nHostRequirement:\n- type: command\n  check: x\n",
       "missing field `message`"},
      {"Format: V2\nPkgname: a\nVersion: 1\nDescription: d\nHostRequirement:\n- check: x\n", "missing field `type`"},
      {"Format: V2\nPkgname: a\nVersion: 1\nDescription: d\nHostRequirement:\n- type: shell\n",
       "unknown variant `shell`, expected `command`"},
      {"Format: V2\nPkgname: a\nVersion: 1\nDescription: d\nPreInstall: [1]\n",
       "invalid type: sequence, expected struct PackageSpecHook"},
  };
  for (const auto& c : cases) {
    auto r = package::PackageSpec::from_str(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(KindOf(r.status()), package::kSpecYamlError);
    // Only the start of the message is compared, so the parser may add further detail after it.
    EXPECT_EQ(r.status().message().substr(0, c.prefix.size()), c.prefix) << r.status().message();
  }
  auto nul = package::PackageSpec::from_str("Format: V2\nPkgname: ~\nVersion: null\nDescription:\n");
  ASSERT_TRUE(nul.ok());
  // In a required text field ~ and null are kept as the literal characters, and a key with no
  // value gives an empty string instead of a missing-field error.
  EXPECT_EQ(nul->pkgname, "~");
  EXPECT_EQ(nul->version, "null");
  EXPECT_EQ(nul->description, "");
}

}  // namespace
}  // namespace qvpkg
