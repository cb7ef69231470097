// qvpkg: the Qorvane package manager's command line.
//
// Start-up installs the interrupt handler, parses the command line, makes
// path arguments absolute, sets up logging and the temporary directory,
// starts the terminal interface and runs one command. Only main turns an
// error into output ("Error: ...", causes below "Caused by:") and a status.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "qvpkg/bin/qvpkg/complete.h"
#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/install_executer.h"
#include "qvpkg/src/cluster/migrate_executer.h"
#include "qvpkg/src/cluster/sync_executer.h"
#include "qvpkg/src/cluster/link/link.h"
#include "qvpkg/src/cluster/query_executer.h"
#include "qvpkg/src/cluster/uninstall_executer.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/qvhome.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/tui/controller.h"
#include "qvpkg/src/util.h"

namespace {

constexpr const char* kVersion = "2.2.1";
constexpr const char* kTarget = "qvpkg";

struct Shared {
  bool dryrun = false;
  bool accept = false;
  int verbose = 0;
  bool force = false;
  std::optional<std::string> tempdir;
};

// The canonical path when it exists; else an absolute path unchanged; else
// the current directory, "/" and the path.
std::string cli_path_normalize(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return qvpkg::lossy_utf8(buf);
  if (!path.empty() && path[0] == '/') return path;
  if (getcwd(buf, sizeof buf) == nullptr) {
    fprintf(stderr, "internal error: can not get current directory: %s\n", strerror(errno));
    _exit(101);
  }
  return std::string(buf) + "/" + path;
}

// `force_help` says what -f does on this command.
void AddShared(CLI::App* app, Shared& s, bool root, bool with_tmpdir, const std::string& force_help) {
  app->add_flag("-d,--dryrun", s.dryrun, "Run a simulate for the action without any modification")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (root) {
    app->add_flag("-v,--verbose", s.verbose, "Increase the logging level");
    app->add_flag("-a,--accept", s.accept, "Do not prompt the user for confirmation")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  } else {
    app->add_flag("-a,--accept", s.accept, "Do not prompt the user for confirmation")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app->add_flag("-v,--verbose", s.verbose, "Increase the logging level");
  }
  app->add_flag("-f,--force", s.force, force_help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (with_tmpdir) app->add_option("--tmpdir", s.tempdir, "Set temporary directory")->type_name("TEMPDIR");
}

void PrintError(const qv::Status& s) {
  // A question answered "no" carries no text of its own.
  std::string out = s.message().empty() && s.Unwrap().ok()
                        ? std::string("Cancelled: the question was not answered yes; nothing was changed.\n")
                        : "Error: " + s.message() + "\n";
  std::vector<std::string> causes;
  for (qv::Status c = s.Unwrap(); !c.ok(); c = c.Unwrap()) causes.push_back(c.message());
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    for (size_t i = 0; i < causes.size(); ++i)
      out += "    " + (causes.size() > 1 ? std::to_string(i) + ": " : std::string()) + causes[i] + "\n";
  }
  fputs(out.c_str(), stderr);
}

// Ends the terminal interface (all its output is out before the status is
// set) and turns the command's result into the exit status.
int EndCommand(std::shared_ptr<qvpkg::tui::TuiControllerImpl> ctl, std::thread& ui, const qv::Status& result) {
  ctl->send(qvpkg::tui::Exit{});
  ui.join();
  ctl.reset();
  if (!result.ok()) {
    PrintError(result);
    return 1;
  }
  return 0;
}

qvpkg::logger::Level LogLevel(int verbose) {
  using qvpkg::logger::Level;
  return verbose >= 3 ? Level::Trace : verbose == 2 ? Level::Debug : Level::Info;
}

// Verbosity 0 logs into the daily log file, more to standard error;
// QVPKG_LOG refines the level per target.
void SetUpLogging(int verbose) {
  static qvpkg::logger::LogTarget log_file;
  std::string bad;
  const char* directives = getenv("QVPKG_LOG");
  qvpkg::logger::SetFilters(directives ? directives : "", &bad);
  if (verbose == 0) {
    log_file = qvpkg::logger::LogTarget::New();
    qvpkg::logger::Init(LogLevel(verbose), [](std::string_view line) { (void)log_file.Write(line); });
  } else {
    qvpkg::logger::Init(LogLevel(verbose), [](std::string_view line) {
      flockfile(stderr);
      fwrite(line.data(), 1, line.size(), stderr);
      funlockfile(stderr);
    });
  }
  if (!bad.empty()) QVPKG_WARN("qvpkg", "QVPKG_LOG: ignoring {}", bad);
}

std::string TempDir() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The worker entry: exports TEMPDIR, holds the host's lock file for the
// whole operation and runs the action's worker.
qv::Status RemoteWorker(const std::string& action, const std::string& hook_role, bool dryrun, bool force,
                        const std::optional<std::string>& tempdir,
                        const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                        const std::optional<std::string>& version, const std::optional<std::string>& query_string,
                        bool exact, bool verify, const std::optional<std::string>& install_package,
                        const std::optional<std::string>& uninstall_package,
                        const std::optional<std::string>& prefix_from, const std::optional<std::string>& prefix_to) {
  if (tempdir) setenv("TEMPDIR", tempdir->c_str(), 1);
  // Two workers on one host must not overlap: without the lock the worker refuses to run.
  auto lock = qvpkg::FileLock::lock(TempDir() + "/.qvpkg.lock");
  if (!lock.ok()) return lock.status();
  qv::Status result;
  namespace hk = qvpkg::executer::hooks;
  if (action == "query") {
    result = qvpkg::cluster::query_executer::as_remote_query(prefix, product, version, query_string.value_or(""),
                                                             exact, verify);
  } else if ((action == "install" && !install_package) || (action == "remove" && !uninstall_package)) {
    result = qvpkg::Error(qvpkg::kErrFormat, "<package> is not an option");
  } else if ((action == "install" || action == "remove") && !hk::HookExecutionRoleTryFrom(hook_role).ok()) {
    result = qvpkg::Error(qvpkg::kErrFormat, "Matching variant not found");
  } else if (action == "install") {
    result = qvpkg::cluster::install_executer::as_remote_installer(dryrun, force, *install_package, prefix, version,
                                                                   *hk::HookExecutionRoleTryFrom(hook_role));
  } else if (action == "remove") {
    result = qvpkg::cluster::uninstall_executer::as_remote_uninstall(
        dryrun, force, *uninstall_package, prefix, product, version, *hk::HookExecutionRoleTryFrom(hook_role));
  } else if (action == "migrate") {
    result = qvpkg::cluster::migrate_executer::as_remote_migate(prefix_from, prefix_to, dryrun, force);
  } else if (action == "sync") {
    result = qvpkg::cluster::sync_executer::as_remote_sync(prefix, product, version);
  } else {
    (void)lock->unlock();
    fputs("not implemented\n", stderr);
    _exit(1);
  }
  (void)lock->unlock();
  return result;
}

// "<word> " for every word, left-out words leaving their blank.
struct WorkerLine {
  std::string text;
  void word(const std::string& w) { text += w + " "; }
  void opt(bool on, const std::string& w) { text += on ? w + " " : " "; }
  void value(const std::string& name, const std::optional<std::string>& v) {
    text += v ? name + " " + qvpkg::cluster::link::shell_quote(*v) + " " : " ";
  }
  // The words without the trailing blank.
  std::string args() const {
    std::string a = text;
    while (!a.empty() && a.back() == ' ') a.pop_back();
    return a;
  }
};

qv::Result<std::vector<qvpkg::cluster::info::HostInfo>> DiscoverHosts(const std::optional<std::string>& cluster_info) {
  using qvpkg::cluster::info::HostInfo;
  if (cluster_info) return HostInfo::from_path(*cluster_info);
  return HostInfo::from_catalog(std::nullopt, std::nullopt, std::nullopt);
}

std::string VerboseWord(int verbose) {
  return verbose > 0 ? "-" + std::string(std::min(verbose, 255), 'v') : std::string();
}

// install: the package file goes to a temporary path on every host, the
// workers install it from there in lock step; the copies are removed
// whatever the outcome.
qv::Status Install(std::shared_ptr<qvpkg::tui::TuiControllerImpl> ctl, const std::string& package,
                   const std::optional<std::string>& cluster_info, const std::optional<std::string>& prefix,
                   const std::optional<std::string>& version, bool force, bool dryrun, int verbose,
                   const std::optional<std::string>& tempdir) {
  using qvpkg::cluster::install_executer::MultiRemoteInstallExecuter;
  // A package file that cannot be read is said before any host is looked for.
  if (auto readable = qvpkg::executer::install::decode_package_file(package); !readable.ok()) return readable.status();
  auto hosts = DiscoverHosts(cluster_info);
  if (!hosts.ok()) return hosts.status();
  auto executer = MultiRemoteInstallExecuter::from_clusterinfo(ctl, package, *hosts);
  if (!executer.ok()) return executer.status();
  if (auto st = executer->distribute_package(); !st.ok()) return st;
  WorkerLine line;
  line.word("remoteworker");
  line.word("install");
  line.opt(force, "--force");
  line.opt(dryrun, "--dryrun");
  line.opt(verbose > 0, VerboseWord(verbose));
  line.value("--prefix", prefix);
  line.value("--product-version", version);
  line.value("--install-package", executer->remote_package_path());
  line.value("--tmpdir", tempdir);
  qv::Status st = executer->bootup(line.args());
  if (st.ok()) st = executer->simple_install();
  (void)executer->cleanup_package();
  if (!st.ok()) return st;
  return executer->join();
}

// migrate: the library is scanned here, the plan made from every host's
// lists and carried out on every host.
qv::Status Migrate(std::shared_ptr<qvpkg::tui::TuiControllerImpl> ctl, const std::string& keyword,
                   const std::optional<std::string>& cluster_info, const std::string& source,
                   const std::string& destination, const std::optional<std::string>& pkglibs, bool force,
                   bool dryrun, int verbose, const std::optional<std::string>& tempdir) {
  using qvpkg::cluster::migrate_executer::MultiRemoteMigrateExecuter;
  QVPKG_INFO(kTarget, "launching Migrate with source '{}' destination '{}' pkglibs '{}'", source, destination,
             pkglibs.value_or(""));
  auto library = qvpkg::executer::migrate::scan_package_libs(*ctl, pkglibs);
  if (!library.ok()) return library.status();
  auto hosts = DiscoverHosts(cluster_info);
  if (!hosts.ok()) return hosts.status();
  auto executer = MultiRemoteMigrateExecuter::from_clusterinfo(ctl, *hosts);
  if (!executer.ok()) return executer.status();
  WorkerLine line;
  line.word("remoteworker");
  line.word("migrate");
  line.opt(force, "--force");
  line.opt(dryrun, "--dryrun");
  line.opt(verbose > 0, VerboseWord(verbose));
  line.value("--prefix-from", source);
  line.value("--prefix-to", destination);
  line.value("--pkglibs", pkglibs);
  line.value("--tmpdir", tempdir);
  QV_RETURN_IF_ERROR(executer->bootup(line.args()));
  QV_ASSIGN_OR_RETURN(auto env, executer->fetch_remote_environment(keyword));
  QV_ASSIGN_OR_RETURN(auto plan, executer->generate_migrate_plan(env, *library));
  QV_RETURN_IF_ERROR(executer->prompt_plan_confirm(plan));
  if (plan.empty()) return qv::Status();
  QV_RETURN_IF_ERROR(executer->distribute_package(plan));
  QV_RETURN_IF_ERROR(executer->exec(plan));
  return executer->cleanup(plan);
}

// sync: every host checks its installation; the plan copies from template
// hosts to the others.
qv::Status Sync(std::shared_ptr<qvpkg::tui::TuiControllerImpl> ctl, const std::optional<std::string>& cluster_info,
                const std::vector<std::string>& extra_hosts, const std::optional<std::string>& pkglibs,
                const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                const std::optional<std::string>& version, bool force, bool dryrun, int verbose,
                const std::optional<std::string>& tempdir) {
  using qvpkg::cluster::sync_executer::MultiRemoteSyncExecuter;
  auto hosts = DiscoverHosts(cluster_info);
  if (!hosts.ok()) return hosts.status();
  for (const auto& h : extra_hosts) hosts->push_back(qvpkg::cluster::info::HostInfo::from_ip(h));
  auto executer = MultiRemoteSyncExecuter::from_clusterinfo(ctl, *hosts, force, dryrun);
  if (!executer.ok()) return executer.status();
  WorkerLine line;
  line.word("remoteworker");
  line.word("sync");
  line.opt(force, "--force");
  line.opt(dryrun, "--dryrun");
  line.opt(verbose > 0, VerboseWord(verbose));
  line.value("--pkglibs", pkglibs);
  line.value("--prefix", prefix);
  line.value("--product", product);
  line.value("--product-version", version);
  line.value("--tmpdir", tempdir);
  QV_RETURN_IF_ERROR(executer->bootup(line.args()));
  QV_ASSIGN_OR_RETURN(auto checks, executer->verify_on_remote());
  QV_ASSIGN_OR_RETURN(auto plan, executer->generate_sync_plan(checks));
  // A package no host holds intact is not mended, but the others are; the
  // run still fails, naming it.
  qv::Status unfixable = executer->unfixable();
  if (plan.empty() && !unfixable.ok()) return unfixable;
  QV_RETURN_IF_ERROR(executer->prompt_plan_confirm(plan));
  if (plan.empty()) {
    QVPKG_INFO(kTarget, "got an empty plan, nothing to do");
    return qv::Status();
  }
  QV_RETURN_IF_ERROR(executer->verify_plan(plan));
  QV_RETURN_IF_ERROR(executer->execute_plan(plan));
  return unfixable;
}

qv::Status Remove(std::shared_ptr<qvpkg::tui::TuiControllerImpl> ctl, const std::string& package,
                  const std::optional<std::string>& cluster_info, const std::optional<std::string>& prefix,
                  const std::optional<std::string>& product, const std::optional<std::string>& version, bool force,
                  bool dryrun, int verbose, const std::optional<std::string>& tempdir) {
  auto hosts = DiscoverHosts(cluster_info);
  if (!hosts.ok()) return hosts.status();
  WorkerLine line;
  line.word("remoteworker");
  line.word("remove");
  line.opt(dryrun, "--dryrun");
  line.opt(verbose > 0, VerboseWord(verbose));
  line.value("--prefix", prefix);
  line.value("--product", product);
  line.value("--product-version", version);
  line.value("--uninstall-package", package);
  line.value("--tmpdir", tempdir);
  line.opt(force, "--force");
  auto executer = qvpkg::cluster::uninstall_executer::MultiRemoteUninstallExecuter::from_clusterinfo(ctl, package, *hosts);
  if (!executer.ok()) return executer.status();
  if (auto st = executer->bootup(line.args()); !st.ok()) return st;
  if (auto st = executer->simple_uninstall(); !st.ok()) {
    (void)executer->join();
    return st;
  }
  return executer->join();
}

// `query --file` of a file that no listed package installed.
qv::Status NoOwner(const std::string& file) {
  return qvpkg::Error(qvpkg::executer::query::kQueryPackageNotFound, "no installed package owns '" + file + "'");
}

qv::Status Query(std::shared_ptr<qvpkg::tui::TuiControllerImpl> ctl, const std::optional<std::string>& cluster_info,
                 const std::string& keyword, bool exact, bool detail, bool verify, bool local,
                 const std::optional<std::string>& file, const std::optional<std::string>& prefix,
                 const std::optional<std::string>& product, const std::optional<std::string>& version, bool force,
                 bool dryrun, int verbose, const std::optional<std::string>& tempdir) {
  using qvpkg::executer::query::PackageQuerier;
  int form = detail ? 2 : 1;
  if (local) {
    auto dir = qvpkg::qvhome::try_get_product_install_dir(prefix, product, version);
    if (!dir.ok()) return dir.status();
    auto querier = PackageQuerier::from_product_path(*dir, keyword, !exact);
    auto list = querier.query(ctl.get());
    if (!list.ok()) return list.status();
    if (list->empty()) return qvpkg::executer::query::PackageNotFound();
    if (verify) {
      auto checked = querier.query_and_verify(*ctl);
      if (!checked.ok()) return checked.status();
    }
    if (PackageQuerier::print_to_local_ui(*ctl, *list, file, form) == 0 && file) return NoOwner(*file);
    return qv::Status();
  }
  auto hosts = DiscoverHosts(cluster_info);
  if (!hosts.ok()) return hosts.status();
  WorkerLine line;
  line.word("remoteworker");
  line.word("query");
  line.opt(force, "--force");
  line.opt(dryrun, "--dryrun");
  line.opt(verbose > 0, VerboseWord(verbose));
  line.value("--prefix", prefix);
  line.value("--product", product);
  line.value("--product-version", version);
  line.value("--query-string", keyword.empty() ? std::nullopt : std::optional<std::string>(keyword));
  line.opt(exact, "--exact");
  line.opt(verify, "--verify");
  line.value("--tmpdir", tempdir);
  auto executer = qvpkg::cluster::query_executer::MultiRemoteQueryExecuter::from_clusterinfo(ctl, *hosts);
  if (!executer.ok()) return executer.status();
  if (auto st = executer->bootup(line.args()); !st.ok()) return st;
  auto list = executer->query_and_verify();
  // Finish every worker in order rather than leaving them to notice the
  // closed links; the query's own outcome is what the command reports.
  (void)executer->inner().join();
  // Across the cluster, a keyword that matches nothing anywhere is an empty
  // answer, not an error: nothing is printed and the command succeeds.
  if (!list.ok() && qvpkg::KindOf(list.status()) == qvpkg::executer::query::kQueryPackageNotFound) return qv::Status();
  if (!list.ok()) return list.status();
  if (PackageQuerier::print_to_local_ui(*ctl, *list, file, form) == 0 && file) return NoOwner(*file);
  return qv::Status();
}

}  // namespace

int main(int argc, char** argv) {
  if (qv::Status s = qvpkg::InstallInterruptHandler(); !s.ok()) {
    fprintf(stderr, "internal error: unreachable: can not set signal handler. %s\n", s.message().c_str());
    return 101;
  }

  CLI::App app{"Qorvane package management system", "qvpkg"};
  app.require_subcommand(1);
  bool short_version = false;
  bool long_version = false;
  app.add_flag("-V", short_version, "Print version");
  app.add_flag("--version", long_version, "Print version");
  Shared root;
  AddShared(&app, root, true, true, "Skip all requirement check and overwrite file if file exists");

  // install: one package file onto every host of the cluster.
  Shared install_shared;
  struct {
    std::string package;
    std::optional<std::string> cluster_info, prefix, product_version;
  } in;
  CLI::App* install = app.add_subcommand("install", "Install or Upgrade a QVPKG package to cluster");
  install->add_option("package", in.package, "The package file")->required()->type_name("PACKAGE");
  install->add_option("--cluster-info", in.cluster_info, "The file contains cluster information")->type_name("CLUSTER_INFO");
  install->add_option("--prefix", in.prefix, "The install prefix. set to empty if you don't know what it is")->type_name("PREFIX")->group("");
  install->add_option("--product-version", in.product_version, "The target version of product. set to empty if you don't know what it is")->type_name("PRODUCT_VERSION")->group("");
  AddShared(install, install_shared, false, true, "Overwrite files already at the package's paths on a fresh install");

  // query: on every host of the cluster, or on this one with --local.
  Shared query_shared;
  struct {
    std::optional<std::string> cluster_info, file, prefix, product, product_version;
    std::string keyword;
    bool exact = false, detail = false, verify = false, local = false;
  } q;
  CLI::App* query = app.add_subcommand("query", "Query packages installed in cluster");
  query->add_option("--cluster-info", q.cluster_info, "The file contains cluster information")->type_name("CLUSTER_INFO");
  query->add_option("keyword", q.keyword)->type_name("KEYWORD");
  query->add_flag("--exact", q.exact, "Exact match the keyword")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  query->add_flag("--detail", q.detail, "Show detail output")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  query->add_flag("--verify", q.verify, "Verify package installation after query")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  query->add_flag("--local", q.local, "Do not query at cluster level")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  query->add_option("--file", q.file, "Show which package owns this file")->type_name("FILE");
  query->add_option("--prefix", q.prefix, "The install prefix. set to empty if you don't know what it is")->type_name("PREFIX")->group("");
  query->add_option("--product", q.product, "The target product. set to empty if you don't know what it is")->type_name("PRODUCT")->group("");
  query->add_option("--product-version", q.product_version, "The target version of product. set to empty if you don't know what it is")->type_name("PRODUCT_VERSION")->group("");
  AddShared(query, query_shared, false, true, "Has no effect on query");

  // remove: one package from every host of the cluster.
  Shared remove_shared;
  struct {
    std::string package;
    std::optional<std::string> cluster_info, prefix, product, product_version;
  } rm;
  CLI::App* remove = app.add_subcommand("remove", "Remove one or multiple packages from cluster");
  remove->add_option("package", rm.package, "The package name")->required()->type_name("PACKAGE");
  remove->add_option("--cluster-info", rm.cluster_info, "The file contains cluster information")->type_name("CLUSTER_INFO");
  remove->add_option("--prefix", rm.prefix)->type_name("PREFIX")->group("");
  remove->add_option("--product", rm.product)->type_name("PRODUCT")->group("");
  remove->add_option("--product-version", rm.product_version)->type_name("PRODUCT_VERSION")->group("");
  AddShared(remove, remove_shared, false, true, "Skip the check of the installed files and go on past files that cannot be removed");

  // migrate: every package of one prefix into another, on every host.
  Shared migrate_shared;
  struct {
    std::string keyword, source, destination;
    std::optional<std::string> cluster_info, pkglibs;
  } mg;
  CLI::App* migrate = app.add_subcommand("migrate", "Migrate all packages from one prefix to another");
  migrate->add_option("keyword", mg.keyword)->type_name("KEYWORD");
  migrate->add_option("--source", mg.source, "The path of source prefix")->required()->type_name("SOURCE");
  migrate->add_option("--destination", mg.destination, "The path of destination prefix")->required()->type_name("DESTINATION");
  migrate->add_option("--pkglibs", mg.pkglibs, "The path to find new packages if needed")->type_name("PKGLIBS");
  migrate->add_option("--cluster-info", mg.cluster_info, "The file contains cluster information")->type_name("CLUSTER_INFO");
  AddShared(migrate, migrate_shared, false, true, "Overwrite files already in the destination");

  // sync: the installed packages of every host made consistent.
  Shared sync_shared;
  struct {
    std::optional<std::string> cluster_info, pkglibs, prefix, product, product_version;
    std::vector<std::string> extra_hosts;
  } sy;
  CLI::App* sync = app.add_subcommand("sync", "Sync packages among different segments");
  sync->add_option("--pkglibs", sy.pkglibs, "The path to find new packages if needed")->type_name("PKGLIBS");
  sync->add_option("--cluster-info", sy.cluster_info, "The file contains cluster information")->type_name("CLUSTER_INFO");
  sync->add_option("--extra-hosts", sy.extra_hosts, "The extra host list append to cluster information")
      ->type_name("EXTRA_HOSTS")
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sync->add_option("--prefix", sy.prefix, "The install prefix. set to empty if you don't know what it is")->type_name("PREFIX")->group("");
  sync->add_option("--product", sy.product, "The target product. set to empty if you don't know what it is")->type_name("PRODUCT")->group("");
  sync->add_option("--product-version", sy.product_version, "The target version of product. set to empty if you don't know what it is")->type_name("PRODUCT_VERSION")->group("");
  AddShared(sync, sync_shared, false, true, "Carry out the plan when its check finds problems (warn only)");

  Shared build_shared;
  std::string input, config;
  std::optional<std::string> output;
  std::vector<uint32_t> levels;
  CLI::App* build = app.add_subcommand("build", "Build a QVPKG package");
  build->add_option("-i,--input", input, "The input directory")->required()->type_name("INPUT");
  build->add_option("-c,--config", config, "The specfile for package")->required()->type_name("CONFIG");
  build->add_option("-o,--output", output, "The output file name")->type_name("OUTPUT");
  CLI::Option* level_opt =
      build->add_option("-l,--level", levels, "Set the compression level, higher the value, higher the compression quality")
          ->expected(0, 9)
          ->check(CLI::Range(0u, 9u))
          ->type_name("COMPRESSION_LEVEL")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  AddShared(build, build_shared, false, false, "Overwrite the output file");

  std::optional<std::string> complete_shell;
  CLI::App* complete = app.add_subcommand("complete", "Print the auto complete script");
  complete->add_option("-s,--shell", complete_shell,
                       "The shell. if not provided will read from environment variable SHELL. supporting shells: "
                       "[bash, zsh, fish, elvish, powershell]")
      ->type_name("SHELL");

  // help: the root's help text, as -h prints it.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");

  // remoteworker: what a cluster command starts on every host (hidden).
  struct {
    std::string action, hook_role;
    bool dryrun = false, force = false, exact = false, verify = false;
    int verbose = 0;
    std::optional<std::string> tempdir, prefix, product, product_version, install_package, uninstall_package,
        query_string, prefix_from, prefix_to, pkglibs;
  } w;
  CLI::App* worker = app.add_subcommand("remoteworker");
  worker->group("");
  worker->add_option("action", w.action)->required()->type_name("ACTION");
  worker->add_flag("--dryrun", w.dryrun)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  worker->add_flag("-v,--verbose", w.verbose);
  worker->add_flag("--force", w.force)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  worker->add_option("--tmpdir", w.tempdir)->type_name("TEMPDIR");
  worker->add_option("--hook-role", w.hook_role)->required()->type_name("HOOK_ROLE");
  worker->add_option("--prefix", w.prefix)->type_name("PREFIX");
  worker->add_option("--product", w.product)->type_name("PRODUCT");
  worker->add_option("--product-version", w.product_version)->type_name("PRODUCT_VERSION");
  worker->add_option("--install-package", w.install_package)->type_name("INSTALL_PACKAGE");
  worker->add_option("--uninstall-package", w.uninstall_package)->type_name("UNINSTALL_PACKAGE");
  worker->add_option("--query-string", w.query_string)->type_name("QUERY_STRING");
  worker->add_flag("--exact", w.exact)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  worker->add_flag("--verify", w.verify)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  worker->add_option("--prefix-from", w.prefix_from)->type_name("PREFIX_FROM");
  worker->add_option("--prefix-to", w.prefix_to)->type_name("PREFIX_TO");
  worker->add_option("--pkglibs", w.pkglibs)->type_name("PKGLIBS");

  if (argc == 1) {
    std::cerr << app.help();
    return 2;
  }
  // -V and --version are answered wherever a root option may stand (before
  // the subcommand's name), before the subcommand rule applies.
  for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-V") == 0) {
      printf("qvpkg %s\n", kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      printf("qvpkg %s\n\nCompiled from (git hash): %s\n", kVersion, QVPKG_GIT_HASH);
      return 0;
    }
    if (std::strcmp(argv[i], "--tmpdir") == 0) ++i;  // its value
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    return 2;
  }
  if (short_version || long_version) {
    std::cerr << "error: -V and --version go alone\n";
    return 2;
  }
  if (help->parsed()) {
    // The root's own text (app.help() would describe the selected subcommand).
    std::cout << app.get_formatter()->make_help(&app, "qvpkg", CLI::AppFormatMode::Normal);
    return 0;
  }
  if (complete->parsed()) {
    // A shell it has no script for is a usage error: an empty script with
    // status 0 would look like one that worked.
    auto shell = qvpkg::cli::completion_shell(complete_shell);
    if (!shell) {
      const char* env = std::getenv("SHELL");
      if (complete_shell || env)
        std::cerr << "error: no completion script for the shell \"" << (complete_shell ? *complete_shell : env)
                  << "\"; supported shells: bash, zsh, fish, elvish, powershell (-s SHELL)\n";
      else
        std::cerr << "error: no shell given and SHELL is not set; give one with -s (bash, zsh, fish, elvish, "
                     "powershell)\n";
      return 2;
    }
    fputs(qvpkg::cli::completion_script(app, *shell, "qvpkg").c_str(), stdout);
    return 0;
  }
  if (install->parsed() || migrate->parsed() || sync->parsed()) {
    Shared& sub = install->parsed() ? install_shared : migrate->parsed() ? migrate_shared : sync_shared;
    int verbose = root.verbose + sub.verbose;
    bool force = root.force || sub.force, dryrun = root.dryrun || sub.dryrun, accept = root.accept || sub.accept;
    if (install->parsed()) {
      in.package = cli_path_normalize(in.package);
      if (in.prefix) in.prefix = cli_path_normalize(*in.prefix);
      if (in.cluster_info) in.cluster_info = cli_path_normalize(*in.cluster_info);
    } else if (migrate->parsed()) {
      mg.source = cli_path_normalize(mg.source);
      mg.destination = cli_path_normalize(mg.destination);
      if (mg.cluster_info) mg.cluster_info = cli_path_normalize(*mg.cluster_info);
    }
    SetUpLogging(verbose);
    // Normalised once: the coordinator and every worker compute the same paths from it.
    std::optional<std::string> tempdir = root.tempdir ? root.tempdir : sub.tempdir;
    if (tempdir) tempdir = cli_path_normalize(*tempdir);
    if (tempdir) setenv("TMPDIR", tempdir->c_str(), 1);
    QVPKG_INFO(kTarget, "launching qvpkg with log level {}", qvpkg::logger::LevelName(LogLevel(verbose)));
    auto [ctl, ui] = qvpkg::tui::TuiControllerImpl::New(verbose >= 1, accept);
    qv::Status result;
    if (install->parsed())
      result = Install(ctl, in.package, in.cluster_info, in.prefix, in.product_version, force, dryrun, verbose,
                       tempdir);
    else if (migrate->parsed())
      result = Migrate(ctl, mg.keyword, mg.cluster_info, mg.source, mg.destination, mg.pkglibs, force, dryrun,
                       verbose, tempdir);
    else
      result = Sync(ctl, sy.cluster_info, sy.extra_hosts, sy.pkglibs, sy.prefix, sy.product, sy.product_version,
                    force, dryrun, verbose, tempdir);
    return EndCommand(std::move(ctl), ui, result);
  }
  if (remove->parsed()) {
    int verbose = root.verbose + remove_shared.verbose;
    if (rm.prefix) rm.prefix = cli_path_normalize(*rm.prefix);
    if (rm.cluster_info) rm.cluster_info = cli_path_normalize(*rm.cluster_info);
    SetUpLogging(verbose);
    std::optional<std::string> tempdir = root.tempdir ? root.tempdir : remove_shared.tempdir;
    if (tempdir) tempdir = cli_path_normalize(*tempdir);
    if (tempdir) setenv("TMPDIR", tempdir->c_str(), 1);
    QVPKG_INFO(kTarget, "launching qvpkg with log level {}", qvpkg::logger::LevelName(LogLevel(verbose)));
    auto [ctl, ui] = qvpkg::tui::TuiControllerImpl::New(verbose >= 1, root.accept || remove_shared.accept);
    qv::Status result = Remove(ctl, rm.package, rm.cluster_info, rm.prefix, rm.product, rm.product_version,
                               root.force || remove_shared.force, root.dryrun || remove_shared.dryrun, verbose,
                               tempdir);
    return EndCommand(std::move(ctl), ui, result);
  }
  if (query->parsed() || worker->parsed()) {
    bool is_query = query->parsed();
    int verbose = root.verbose + (is_query ? query_shared.verbose : w.verbose);
    std::optional<std::string> tempdir = root.tempdir ? root.tempdir : (is_query ? query_shared.tempdir : w.tempdir);
    if (is_query) {
      if (q.prefix) q.prefix = cli_path_normalize(*q.prefix);
      if (q.cluster_info) q.cluster_info = cli_path_normalize(*q.cluster_info);
      if (q.file) q.file = cli_path_normalize(*q.file);
    }
    SetUpLogging(verbose);
    if (tempdir) tempdir = cli_path_normalize(*tempdir);
    if (tempdir) setenv("TMPDIR", tempdir->c_str(), 1);
    QVPKG_INFO(kTarget, "launching qvpkg with log level {}", qvpkg::logger::LevelName(LogLevel(verbose)));
    if (!is_query) {
      qv::Status st = RemoteWorker(w.action, w.hook_role, w.dryrun, w.force, w.tempdir, w.prefix, w.product, w.product_version,
                                   w.query_string, w.exact, w.verify, w.install_package, w.uninstall_package,
                                   w.prefix_from, w.prefix_to);
      if (st.ok()) return 0;
      std::string text = st.message();
      for (qv::Status c = st.Unwrap(); !c.ok(); c = c.Unwrap()) text += ": " + c.message();
      QVPKG_ERROR(kTarget, "{}", text);
      return 255;
    }
    auto [ctl, ui] = qvpkg::tui::TuiControllerImpl::New(verbose >= 1, root.accept);
    qv::Status result = Query(ctl, q.cluster_info, q.keyword, q.exact, q.detail, q.verify, q.local, q.file,
                              q.prefix, q.product, q.product_version, root.force, root.dryrun, verbose,
                              tempdir);
    return EndCommand(std::move(ctl), ui, result);
  }
  bool level_without_value = level_opt->count() > 0 &&
                             (levels.empty() || (level_opt->results().size() == 1 && level_opt->results()[0].empty()));
  if (level_without_value) {
    std::cerr << "error: The following required argument was not provided: compression_level\n";
    return 2;
  }
  uint32_t level = levels.empty() ? 3 : levels.front();

  // Effective shared values of build: counts add up, flags from either side,
  // the temporary directory from the root only.
  Shared eff;
  eff.verbose = root.verbose + build_shared.verbose;
  eff.dryrun = root.dryrun || build_shared.dryrun;
  eff.accept = root.accept || build_shared.accept;
  eff.force = root.force || build_shared.force;
  eff.tempdir = root.tempdir;
  input = cli_path_normalize(input);
  config = cli_path_normalize(config);
  if (output) output = cli_path_normalize(*output);

  auto lvl = LogLevel(eff.verbose);
  SetUpLogging(eff.verbose);
  if (eff.tempdir) setenv("TMPDIR", cli_path_normalize(*eff.tempdir).c_str(), 1);
  QVPKG_INFO(kTarget, "launching qvpkg with log level {}", qvpkg::logger::LevelName(lvl));

  auto [ctl, ui] = qvpkg::tui::TuiControllerImpl::New(eff.verbose >= 1, eff.accept);
  qv::Status result;
  {
    QVPKG_INFO(kTarget, "launching PackageBuilder with input '{}' config '{}' output '{}'", input, config,
               output.value_or(""));
    auto builder = qvpkg::package::PackageBuilder::from_path(config, input, output, eff.force, level, eff.dryrun);
    if (!builder.ok()) {
      result = builder.status();
    } else {
      result = builder->write_package(*ctl);
      if (result.ok())
        ctl->prompt_show({qvpkg::tui::TuiText::normal("Build result:\n"),
                          qvpkg::tui::TuiText::green("\t " + builder->out_path() +
                                                     (eff.dryrun ? " would have been created (dry run, nothing was written)"
                                                                 : " created"))});
    }
  }
  return EndCommand(std::move(ctl), ui, result);
}
