// The plans of cluster sync and migrate over hosts' answers, the messages
// that carry them, and the checks that keep hosts' reports from leading
// writes elsewhere.
#include <gtest/gtest.h>

#include "qvpkg/src/cluster/command.h"
#include "qvpkg/src/cluster/install_executer.h"
#include "qvpkg/src/cluster/migrate_executer.h"
#include "qvpkg/src/cluster/sync_executer.h"
#include "qvpkg/src/errors.h"

namespace qvpkg::cluster {
namespace {

using ::qvpkg::executer::query::FileCorruptReason;
using ::qvpkg::executer::query::FileVerifyResult;
using metadata::PackageMeta;

// Every file gets size 10 and the other fields keep their defaults, so two calls with the same
// arguments build equal values. The JSON round trips below rely on that when they compare whole
// package lists.
PackageMeta Meta(const std::string& name, const std::string& version, std::vector<std::string> files = {}) {
  PackageMeta m;
  m.basic.pkgname = name;
  m.basic.version = version;
  for (const auto& f : files) {
    metadata::PackageMetaFile e;
    e.path = f;
    e.size = 10;
    m.files.push_back(e);
  }
  return m;
}

// The mode is octal 0640, which is 416 in decimal, the number that Describe prints for a SetAttr
// item. A link target is filled in just for SymlinkIncorrect; for other reasons the field keeps
// its default.
FileVerifyResult Report(const std::string& pkg, const std::string& path, FileCorruptReason r, bool config = false) {
  FileVerifyResult f;
  f.package = pkg;
  f.filepath = path;
  f.reason = r;
  f.permission = 0640;
  f.is_config_file = config;
  if (r == FileCorruptReason::SymlinkIncorrect) f.link_path = "target";
  return f;
}

// A host's number is its position in the list, and its install root is built from that number: the
// second entry becomes host 1 under /opt/h1. The expected paths and the "1->0" pairs in the plans
// follow from this.
sync_executer::Checks Hosts(std::vector<std::pair<std::vector<PackageMeta>, std::vector<FileVerifyResult>>> hosts) {
  sync_executer::Checks out;
  for (size_t i = 0; i < hosts.size(); ++i)
    out.emplace_back(i, sync_executer::ClusterCheckResult{"/opt/h" + std::to_string(i), hosts[i].first, hosts[i].second});
  return out;
}

// "<kind> <template>-><target> <subject>" per item.
std::vector<std::string> Describe(const std::vector<sync_executer::SyncPlan>& plan) {
  std::vector<std::string> out;
  for (const auto& i : plan) {
    std::string subject = i.path.empty() ? i.meta.basic.pkgname + "@" + i.meta.basic.version : i.path;
    if (i.kind == sync_executer::SyncPlan::Kind::SetAttr) subject += " " + std::to_string(i.permission);
    if (i.kind == sync_executer::SyncPlan::Kind::SetSymlink) subject += " -> " + i.link_target;
    out.push_back(std::string(sync_executer::Name(i.kind)) + " " + std::to_string(i.template_host) + "->" +
                  std::to_string(i.target_host) + " " + subject);
  }
  return out;
}

// Each case runs one set of host answers through the planner and compares either the described
// plan, in order, or the exact error text. An empty error string marks a case that must succeed,
// so an empty plan with no error means there is nothing to do.
TEST(SyncPlan, TemplatesAndItems) {
  using R = FileCorruptReason;
  auto p1 = Meta("p", "1.0", {"a"}), p2 = Meta("p", "2.0", {"a"}), q = Meta("q", "1.0", {"x"});
  struct Case {
    const char* what;
    sync_executer::Checks checks;
    std::vector<std::string> plan;
    std::string error;
  };
  // The template need not hold the highest version: with 1.0/2.0/1.0, host 2 is the last to take
  // over, host 0 already matches it, and just host 1 gets an item, which brings it to 1.0. A
  // damaged higher version is different: the clean 1.0 on host 0 does not stand in for the damaged
  // 2.0 on host 1, and the plan fails. With a single host, template and target are the same, hence
  // "0->0".
  const std::vector<Case> cases = {
      {"all alike", Hosts({{{p1}, {}}, {{p1}, {}}, {{p1}, {}}}), {}, ""},
      // Host 1 takes over with 2.0, then the clean later host 2 with 1.0.
      {"1.0/2.0/1.0", Hosts({{{p1}, {}}, {{p2}, {}}, {{p1}, {}}}), {"CopyUpgrade 2->1 p@1.0"}, ""},
      {"changed file", Hosts({{{p2}, {Report("p", "a", R::ChecksumMismatch)}}, {{p2}, {}}}),
       {"Overwrite 1->0 /opt/h0/a"}, ""},
      {"higher version corrupted",
       Hosts({{{p1}, {}}, {{p2}, {Report("p", "a", R::ChecksumMismatch)}}}), {},
       "in package 'p' file 'a' corrupted on all hosts, can not fix this status. please download the package file "
       "and try qvpkg install -f"},
      {"a changed config file on the template is no obstacle",
       Hosts({{{p2}, {Report("p", "etc/c", R::ChecksumMismatch, true)}}}), {"Overwrite 0->0 /opt/h0/etc/c"}, ""},
      {"only on host 2", Hosts({{{p1}, {}}, {{p1}, {}}, {{p1, q}, {}}}),
       {"CopyInstall 2->0 q@1.0", "CopyInstall 2->1 q@1.0"}, ""},
      {"missing, mode and link",
       Hosts({{{p1},
               {Report("p", "a", R::NotExisted), Report("p", "b", R::AttrIncorrect),
                Report("p", "l", R::SymlinkIncorrect)}},
              {{p1}, {}}}),
       {"Create 1->0 /opt/h0/a", "SetAttr 1->0 /opt/h0/b 416", "SetSymlink 1->0 /opt/h0/l -> target"}, ""},
  };
  for (const auto& c : cases) {
    // Three names are passed even for cases with one or two hosts; the surplus names do not affect
    // the plan.
    auto plan = sync_executer::generate_sync_plan(c.checks, {"h0", "h1", "h2"});
    // A case that expects an error ends here, because a failed result holds no plan to dereference
    // below.
    if (!c.error.empty()) {
      EXPECT_FALSE(plan.ok()) << c.what;
      EXPECT_EQ(plan.status().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.status().message();
    EXPECT_EQ(Describe(*plan), c.plan) << c.what;
  }
}

// A package damaged everywhere is left out when the caller takes the
// unfixable list: the other packages are still planned.
TEST(SyncPlan, OnePackageDamagedEverywhereLeavesTheOthersPlanned) {
  using R = FileCorruptReason;
  // Package p is damaged on both hosts, so no host can supply its file. Package q is damaged on
  // host 1 alone, so host 0 can still serve as its template.
  auto p = Meta("p", "1.0", {"a"}), q = Meta("q", "1.0", {"x"});
  auto checks = Hosts({{{p, q}, {Report("p", "a", R::ChecksumMismatch)}},
                       {{p, q}, {Report("p", "a", R::ChecksumMismatch), Report("q", "x", R::ChecksumMismatch)}}});
  std::vector<qv::Status> unfixable;
  // The third argument changes how such damage is handled: the call succeeds and p's error goes
  // into the list, whereas the two-argument call in the test above fails as a whole.
  auto plan = sync_executer::generate_sync_plan(checks, {"h0", "h1"}, &unfixable);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_EQ(Describe(*plan), std::vector<std::string>{"Overwrite 0->1 /opt/h1/x"});
  // Two hosts report the same damaged file, yet the package yields one entry. The size is asserted
  // first because the next line indexes the list.
  ASSERT_EQ(unfixable.size(), 1u);
  EXPECT_EQ(unfixable[0].message(),
            "in package 'p' file 'a' corrupted on all hosts, can not fix this status. please download the package file "
            "and try qvpkg install -f");
}

// Four kinds of reported values are checked: the install root, package names, file paths in
// metadata or reports, and link targets. Each rejected call has one bad value and leaves the rest
// empty or valid, so the error can come from that value alone.
TEST(SyncPlan, ReportedPathsMustStayInsideTheRoot) {
  auto check = [](std::string dir, std::vector<PackageMeta> metas, std::vector<FileVerifyResult> files) {
    return sync_executer::check_reported_paths("h", {std::move(dir), std::move(metas), std::move(files)});
  };
  // Meta cannot build symlink entries, so one is appended by hand. Its own path "l" is harmless;
  // what must be refused is the target, which climbs two levels from a link placed directly in the
  // root.
  auto link = Meta("p", "1.0");
  link.files.push_back({});
  link.files.back().path = "l";
  link.files.back().file_type = metadata::PackageMetaFileTypes::Symlink;
  link.files.back().link = "../../etc/passwd";
  EXPECT_TRUE(check("/opt/qv", {Meta("p", "1.0", {"a/b"})}, {Report("p", "a/b", FileCorruptReason::NotExisted)}).ok());
  // The bare root is accepted although it ends in a slash, while "/opt/qv/" in the list below is
  // not.
  EXPECT_TRUE(check("/", {}, {}).ok());
  // In order: a relative path, a parent step, an empty component, a trailing slash, a "."
  // component and an empty string. The root has to be absolute and already in its plain form.
  for (const char* dir : {"opt/qv", "/opt/../etc", "/opt//qv", "/opt/qv/", "/opt/./qv", ""})
    EXPECT_EQ(KindOf(check(dir, {}, {})), kErrUnsafePath) << dir;
  EXPECT_EQ(KindOf(check("/opt", {Meta("p", "1.0", {"../x"})}, {})), kErrUnsafePath);
  EXPECT_EQ(KindOf(check("/opt", {Meta("../p", "1.0")}, {})), kErrUnsafePath);
  EXPECT_EQ(KindOf(check("/opt", {link}, {})), kErrUnsafePath);
  // An absolute path in a report is refused even when the host lists no packages, so the check
  // does not depend on matching reports to metadata.
  EXPECT_EQ(KindOf(check("/opt", {}, {Report("p", "/etc/x", FileCorruptReason::NotExisted)})), kErrUnsafePath);
  // Report fills in the harmless target "target", which is replaced here so that the link's target
  // is the one bad value.
  auto bad_link = Report("p", "l", FileCorruptReason::SymlinkIncorrect);
  bad_link.link_path = "../../../root";
  EXPECT_EQ(KindOf(check("/opt", {}, {bad_link})), kErrUnsafePath);
}

TEST(SyncMessages, ResultJson) {
  sync_executer::ClusterSyncResult r;
  // A default-constructed result counts as empty, and its variant is written with an empty array
  // rather than null.
  EXPECT_EQ(sync_executer::ToJson(r).dump(), R"({"Empty":[]})");
  r.empty = false;
  r.check.product_path = "/opt/qv";
  r.check.packages = {Meta("p", "1.0", {"a"})};
  r.check.reports = {Report("p", "a", FileCorruptReason::AttrIncorrect)};
  // The value goes through text and is parsed again, so the test covers what a receiver would read
  // and not just the in-memory JSON object.
  auto back = sync_executer::ClusterSyncResultFromJson(nlohmann::json::parse(sync_executer::ToJson(r).dump()));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_FALSE(back->empty);
  EXPECT_EQ(back->check.product_path, "/opt/qv");
  EXPECT_EQ(back->check.packages, r.check.packages);
  EXPECT_EQ(back->check.reports, r.check.reports);
  // Empty takes no elements, so a single one is already an error, and the message names the length
  // that was found.
  EXPECT_EQ(sync_executer::ClusterSyncResultFromJson(nlohmann::json::parse(R"({"Empty":[1]})")).status().message(),
            "invalid length 1, expected tuple variant ClusterSyncResult::Empty");
  // A path with one list is too short: the result carries packages and reports as separate lists.
  EXPECT_FALSE(sync_executer::ClusterSyncResultFromJson(nlohmann::json::parse(R"({"VerifyResult":["/x",[]]})")).ok());
}

TEST(MigratePlan, Walk) {
  using ::qvpkg::executer::migrate::PackageLibs;
  using ::qvpkg::executer::migrate::PackageLibrary;
  using K = ::qvpkg::executer::migrate::MigratePlan::Kind;
  // Both library versions are above the installed ones used below: b 2.1 against 2.0, and a 3.0
  // against 1.0 and 2.0. This lets the later checks tell a library package from an installed one
  // by its version.
  PackageLibs lib_b{"b", "2.1", "/lib/b", 100, std::nullopt}, lib_a{"a", "3.0", "/lib/a", 100, std::nullopt};
  auto a1 = Meta("a", "1.0"), a2 = Meta("a", "2.0"), b2 = Meta("b", "2.0"), z1 = Meta("z", "1.0");
  auto word = Meta("a", "beta"), word2 = Meta("a", "gamma");
  struct Case {
    const char* what;
    std::vector<PackageMeta> src, dst;
    PackageLibrary lib;
    std::vector<K> kinds;
  };
  // A package in the library is preferred over copying from the source: the missing b becomes
  // InstallPackage with lib_b, but CopyInstallPackage without it. Nothing is planned for packages
  // found just on the destination, for newer destination versions or for versions that cannot be
  // ordered, so a migration neither removes nor downgrades in these cases.
  const std::vector<Case> cases = {
      {"same a, b from the library", {a1, b2}, {a1}, {{"b", lib_b}}, {K::InstallPackage}},
      {"destination only", {a1}, {a1, z1}, {}, {}},
      {"older destination, no library", {a2}, {a1}, {}, {K::CopyUpgradePackage}},
      {"older destination, library", {a2}, {a1}, {{"a", lib_a}}, {K::UpgradePackage}},
      {"newer destination", {a1}, {a2}, {}, {}},
      {"versions that do not compare", {word}, {word2}, {}, {}},
      {"missing, no library", {b2}, {}, {}, {K::CopyInstallPackage}},
  };
  for (const auto& c : cases) {
    // The outer list holds one source and destination pair per entry; these cases use a single
    // pair.
    auto plan = migrate_executer::generate_migrate_plan({{c.src, c.dst}}, c.lib);
    ASSERT_TRUE(plan.ok()) << c.what;
    std::vector<K> kinds;
    for (const auto& i : *plan) kinds.push_back(i.kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
  }
  // What the items carry.
  auto install = *migrate_executer::generate_migrate_plan({{{a1, b2}, {a1}}}, {{"b", lib_b}});
  // Indexing without a size check relies on the table above, where the same input gives exactly
  // one item.
  EXPECT_TRUE(install[0].upgrade_ui_only);
  // The version is the library's 2.1, not the 2.0 installed on the source.
  EXPECT_EQ(install[0].pkgpath->version, "2.1");
  auto upgrade = *migrate_executer::generate_migrate_plan({{{a2}, {a1}}}, {{"a", lib_a}});
  // The old metadata describes what the destination has now, 1.0, and not the source's 2.0.
  EXPECT_EQ(upgrade[0].old_meta->basic.version, "1.0");
  auto copy = *migrate_executer::generate_migrate_plan({{{a2}, {a1}}}, {});
  EXPECT_EQ(copy[0].src_meta->basic.version, "2.0");
  EXPECT_EQ(copy[0].dest_meta->basic.version, "1.0");

  // Hosts that differ, if only in a description, are refused.
  auto other = a1;
  other.basic.description = "else";
  // The sources agree and both destinations hold a 1.0; the changed description alone makes the
  // second pair differ, so whole metadata is compared and not just name and version.
  auto differ = migrate_executer::generate_migrate_plan({{{a1}, {a1}}, {{a1}, {other}}}, {});
  EXPECT_EQ(differ.status().message(),
            "installed packages are not synchronized on some segment. please run qvpkg sync first.");
  // No pairs at all is a valid input that gives an empty plan, not an error.
  EXPECT_TRUE(migrate_executer::generate_migrate_plan({}, {})->empty());
}

TEST(MigrateMessages, PlanAndResultJson) {
  using ::qvpkg::executer::migrate::MigratePlan;
  MigratePlan item;
  item.kind = MigratePlan::Kind::InstallPackage;
  item.upgrade_ui_only = true;
  item.pkgpath = ::qvpkg::executer::migrate::PackageLibs{"b", "2.1", "/lib/b", 7, std::nullopt};
  std::string text = ::qvpkg::executer::migrate::ToJson(item).dump();
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // expected text is a complete JSON object, including the absent metadata written as null.
  EXPECT_EQ(text.rfind(R"({"InstallPackage":{"upgrade_ui_only":true,"pkgpath":{"name":"b","version":"2.1","path":"/lib/b","size":7,"meta":null}}})", 0), 0u) << text;
  auto back = ::qvpkg::executer::migrate::MigratePlanFromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(back->upgrade_ui_only);
  EXPECT_EQ(back->pkgpath->path, "/lib/b");
  // Fields as an array in order; the wrong count is named.
  auto arr = ::qvpkg::executer::migrate::MigratePlanFromJson(nlohmann::json::parse(
      R"({"InstallPackage":[false,{"name":"b","version":"2.1","path":"/lib/b","size":7,"extra":1}]})"));
  // The package object is accepted although it leaves out "meta" and has an unknown field "extra":
  // unlike the array form, objects are not held to an exact count.
  ASSERT_TRUE(arr.ok()) << arr.status().message();
  EXPECT_FALSE(arr->upgrade_ui_only);
  EXPECT_EQ(::qvpkg::executer::migrate::MigratePlanFromJson(nlohmann::json::parse(R"({"CopyInstallPackage":[]})")).status().message(),
            "invalid length 0, expected struct variant MigratePlan::CopyInstallPackage with 1 element");
  // An empty package object lacks required fields such as its name, so the keyed form is refused
  // too.
  EXPECT_FALSE(::qvpkg::executer::migrate::MigratePlanFromJson(nlohmann::json::parse(R"({"UpgradePackage":{"pkgpath":{}}})")).ok());

  migrate_executer::PackageMigrateResult r;
  EXPECT_EQ(migrate_executer::ToJson(r).dump(), R"({"Empty":[]})");
  r.empty = false;
  // Just the source is filled, which shows that an empty destination list survives the round trip.
  r.source = {Meta("a", "1.0")};
  auto rb = migrate_executer::PackageMigrateResultFromJson(nlohmann::json::parse(migrate_executer::ToJson(r).dump()));
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(rb->source, r.source);
  EXPECT_TRUE(rb->destination.empty());
  EXPECT_EQ(migrate_executer::PackageMigrateResultFromJson(nlohmann::json::parse(R"({"PackageQueryResult":[[]]})"))
                .status()
                .message(),
            "invalid length 1, expected tuple variant PackageMigrateResult::PackageQueryResult with 2 elements");

  // A listing step inside its start command.
  command::Command c;
  // The outer kind decides which nested step is written, here the migrate one, whose own kind and
  // keyword form the inner object.
  c.kind = command::Command::Kind::StartMigrate;
  c.migrate.kind = command::MigrateStep::Kind::Query;
  c.migrate.keyword = "kw";
  EXPECT_EQ(command::ToJson(c), R"({"StartMigrate":{"Query":"kw"}})");
}

TEST(InstallPaths, RemotePackagePath) {
  // A value inherited from the environment would change the first result, so it is cleared to get
  // the /tmp fallback.
  unsetenv("TMPDIR");
  // Just the last component of the local path is kept, with the number placed before it: 1234 and
  // demo-1.0.qvpkg.tar.gz give one flat name in the temporary directory.
  EXPECT_EQ(*install_executer::remote_package_path("/data/pkgs/demo-1.0.qvpkg.tar.gz", 1234),
            "/tmp/qvpkg-1234-demo-1.0.qvpkg.tar.gz");
  setenv("TMPDIR", "/var/t", 1);
  EXPECT_EQ(*install_executer::remote_package_path("demo.qvpkg", 7), "/var/t/qvpkg-7-demo.qvpkg");
  // The variable belongs to the whole process, so it is cleared again before other tests run.
  unsetenv("TMPDIR");
  // A path ending in a slash leaves no file name to build from, which is an error.
  EXPECT_FALSE(install_executer::remote_package_path("/data/pkgs/", 1).ok());
  // The step inside a start command, in both forms.
  auto a = command::CommandFromJson(R"({"StartInstall":"CopyFiles"})");
  auto b = command::CommandFromJson(R"({"StartInstall":{"CopyFiles":null}})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->install, install_executer::InstallStep::CopyFiles);
  EXPECT_EQ(*a, *b);
}

// The lock-step sequence over a scripted gate: what runs after a failure.
TEST(InstallSequence, CleanUpAfterAnyStepButDecode) {
  using ::qvpkg::executer::install::InstallStep;
  // The struct has no base class: the sequence accepts any type with these two calls. It works on
  // the caller's object, which is why the log can be read afterwards.
  struct Gate {
    InstallStep fail_at;
    std::vector<std::string> log;
    qv::Status unblock(InstallStep s) {
      log.push_back("u:" + ::qvpkg::executer::install::StepName(s));
      return qv::Status();
    }
    // The step is logged before its outcome is decided, so a failing step still appears in the
    // log.
    qv::Status execute(InstallStep s) {
      log.push_back("x:" + ::qvpkg::executer::install::StepName(s));
      return s == fail_at ? Error(kErrIo, "failed") : qv::Status();
    }
  };
  Gate decode{InstallStep::DecodePackage};
  // A failed decode ends the sequence at once, with no CleanUp entry in the log.
  EXPECT_FALSE(::qvpkg::executer::install::simple_install(decode).ok());
  EXPECT_EQ(decode.log, (std::vector<std::string>{"u:DecodePackage", "x:DecodePackage"}));
  Gate verify{InstallStep::VerifyPackage};
  // The run still reports failure although the CleanUp that follows succeeds.
  EXPECT_FALSE(::qvpkg::executer::install::simple_install(verify).ok());
  EXPECT_EQ(verify.log.back(), "x:CleanUp");
  // The failed step stands directly before CleanUp, so after a failure CleanUp is executed without
  // being unblocked first.
  EXPECT_EQ(verify.log[verify.log.size() - 2], "x:VerifyPackage");
  // Even with CleanUp set to fail, the run succeeds and ends with Finish.
  Gate none{InstallStep::CleanUp};
  EXPECT_TRUE(::qvpkg::executer::install::simple_install(none).ok());
  // Sixteen entries match eight steps with one unblock and one execute each, so adding a step to
  // the sequence raises this number by two.
  EXPECT_EQ(none.log.size(), 16u);
  EXPECT_EQ(none.log.back(), "x:Finish");
}

}  // namespace
}  // namespace qvpkg::cluster
