/*
 * Removes one installed package: its recorded files, its metadata file, and the metadata
 * directories once they are empty. verify takes the root lock, checks the files and asks the user;
 * remove_files then deletes under the same lock, or takes it itself when verify was not called.
 * The lock is released when verify fails or when remove_files ends. A dry run walks the same path
 * without lock, hooks or deletions.
 */
#include "qvpkg/src/executer/uninstall.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

namespace qvpkg::executer::uninstall {

namespace {

constexpr const char* kTarget = "qvpkg::executer::uninstall";

qv::Status QueryErr(const qv::Status& s) { return Chain(kUninstallPackageQueryError, s.message(), s); }

// Searches by exact name, ignoring ASCII case. Should several records match, the first in sorted
// order is taken.
qv::Result<metadata::PackageMeta> Find(const std::string& root, const std::string& name) {
  query::PackageQuerier q(root, name, false, true);
  auto found = q.query();
  if (!found.ok()) return QueryErr(found.status());
  if (found->empty()) return Error(kUninstallPackageNotFound, "package not found by the given name " + name);
  return found->front();
}

}  // namespace

qv::Status PackageUninstaller::take_lock() {
  // A lock already held is kept, which lets verify and a later remove_files run as one locked
  // operation. Taking it again here would be a second lock on the same root.
  if (dryrun || root_lock) return qv::Status::OK();
  auto lock = DirLock::lock(product_path);
  if (!lock.ok()) return Chain(kUninstallIoError, lock.status().message(), lock.status());
  root_lock = std::make_shared<DirLock>(std::move(lock).value());
  return qv::Status::OK();
}

qv::Status PackageUninstaller::verify(tui::TuiController& ctl) {
  QV_RETURN_IF_ERROR(take_lock());
  qv::Status s = verify_locked(ctl);
  // The user's refusal arrives as an error status as well, so it releases the lock like any other
  // failure.
  if (!s.ok()) root_lock.reset();  // the removal ends here
  return s;
}

qv::Status PackageUninstaller::verify_locked(tui::TuiController& ctl) {
  QV_ASSIGN_OR_RETURN(metadata::PackageMeta pkg, Find(product_path, package_name));
  // Without force, a corrupted file ends the uninstall here. With force the check is left out, but
  // the question below is still asked.
  if (!force) {
    QVPKG_INFO(kTarget, "starting verify package because --force does not set");
    query::PackageQuerier q(product_path, package_name, false, true);
    auto v = q.query_and_verify(ctl);
    if (!v.ok()) return QueryErr(v.status());
  }
  const auto& b = pkg.basic;
  ctl.prompt_show_dedup({tui::TuiText::green("You're going to remove the following package:\n"),
                         tui::TuiText::normal("\tName: " + b.pkgname + "\n\tVersion: " + b.version +
                                              "\n\tDescription: " + b.description + "\n\tInstall Path: " + product_path)},
                        "prompt message for uninstall " + b.pkgname);
  auto answer = ctl.dialog_show_dedup({tui::TuiText::yellow("Continue? [y/N] ")}, "confirm message for uninstall " + b.pkgname);
  if (answer == tui::TuiDialogConfirmResult::Approval) return qv::Status::OK();
  return Error(kUninstallUserRejected, "");
}

qv::Status PackageUninstaller::remove(tui::TuiController& ctl) {
  QV_RETURN_IF_ERROR(remove_files(ctl));
  show_result(ctl);
  return qv::Status::OK();
}

void PackageUninstaller::show_result(tui::TuiController& ctl) {
  // removed_ is set only at the end of a successful removal, so nothing is announced after a
  // failure.
  if (removed_.empty()) return;
  ctl.prompt_show_dedup({tui::TuiText::green("Result:\n"),
                         tui::TuiText::normal("\t" + removed_ +
                                              (dryrun ? " would have been removed (dry run, nothing was changed)"
                                                      : " has been successfully removed"))},
                        "success message for uninsatll " + package_name);
}

qv::Status PackageUninstaller::remove_files(tui::TuiController& ctl) {
  // Clears the result of an earlier run, which show_result would otherwise announce again if this
  // one fails.
  removed_.clear();
  QV_RETURN_IF_ERROR(take_lock());
  qv::Status s = remove_locked(ctl);
  root_lock.reset();  // the last step, whatever its outcome
  return s;
}

qv::Status PackageUninstaller::remove_locked(tui::TuiController& ctl) {
  // The package is looked up again because this step does not depend on verify having run.
  QV_ASSIGN_OR_RETURN(metadata::PackageMeta pkg, Find(product_path, package_name));
  // Every recorded path is checked before the first deletion.
  for (const auto& f : pkg.files) {
    qv::Status s = check_relative_path(f.path);
    if (!s.ok()) return Chain(kUninstallIoError, s.message(), s);
  }
  if (qv::Status s = metadata::check_link_traversal(pkg.files); !s.ok()) return Chain(kUninstallIoError, s.message(), s);
  auto hook = hooks::HookExecutor::uninstall(pkg, hook_role, product_path);
  // A dry run changes nothing, and a hook script could: only say what would run.
  auto run_stage = [&](hooks::HookExecutionStage stage) -> qv::Status {
    auto scripts = hook.scripts(stage);
    if (dryrun) {
      if (!scripts.empty())
        QVPKG_INFO(kTarget, "dry run: skip running {} uninstall hook ({}) in '{}'", hooks::Name(stage),
                   auto_plural(scripts.size(), "script", "scripts"), product_path);
      return qv::Status::OK();
    }
    return hooks::run_hook(hook, ctl, stage, scripts);
  };
  // Root runs these scripts: they are taken only from metadata that no one
  // but root and its owner could have written.
  if (!dryrun && !(hook.scripts(hooks::HookExecutionStage::Pre).empty() &&
                   hook.scripts(hooks::HookExecutionStage::Post).empty())) {
    std::string ini = product_path + "/usr/local/qvpkg/" + pkg.basic.pkgname + ".ini";
    if (qv::Status t = check_trusted_file(ini); !t.ok())
      return Chain(kUninstallHookExecuterError, "refusing to run the hooks of package '" + pkg.basic.pkgname + "'", t);
  }
  qv::Status pre = run_stage(hooks::HookExecutionStage::Pre);
  // A failing pre hook ends the uninstall before any deletion, and force does not change that.
  if (!pre.ok()) return Chain(kUninstallHookExecuterError, pre.message(), pre);

  const std::string task = "Removing package files";
  ctl.task_start_piece(task, pkg.files.size() + 1);
  std::vector<std::string> paths;
  // Walks the records backwards, so a directory recorded before its contents is reached after
  // them: "usr/bin", "usr/bin/a" is processed as "usr/bin/a", "usr/bin".
  for (size_t i = pkg.files.size(); i-- > 0;) paths.push_back(pkg.files[i].path);
  // The metadata file comes after all package files. If a deletion fails without force, the loop
  // stops before it and a rerun can still find the package.
  paths.push_back("usr/local/qvpkg/" + pkg.basic.pkgname + ".ini");
  // What a failed post-install hook left beside the metadata goes with it.
  if (!dryrun) (void)unlink(install::PackageInstaller::hooks_pending_path(product_path, pkg.basic.pkgname).c_str());
  // Deepest first, so that removing one can leave the next one empty. Other packages' metadata
  // keeps them in place.
  for (const char* p : {"usr/local/qvpkg", "usr/local", "usr"}) paths.emplace_back(p);

  qv::Status failed;
  for (const auto& rel : paths) {
    std::string full = product_path + "/" + rel;
    struct stat lst;
    // lstat does not follow links, so a link to a directory is not searched for entries but passed
    // to the deletion as it is.
    bool is_dir = lstat(full.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode);
    if (is_dir) {
      DIR* d = opendir(full.c_str());
      if (d == nullptr) {
        failed = IoChain("failed to read directory '" + full + "'", errno);
        break;
      }
      bool empty = true;
      while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          empty = false;
          break;
        }
      }
      closedir(d);
      // A directory that still holds something is kept without an error. In a dry run the files
      // are still there, so their directories are passed over here too.
      if (!empty) continue;
    }
    qv::Status s = delete_file_or_dir(full, dryrun);
    if (!s.ok()) {
      // force covers failed deletions only; a directory that cannot be opened above ends the loop
      // in either case.
      if (!force) {
        failed = s;
        break;
      }
      QVPKG_WARN(kTarget, "failed to remove file '{}' '{}' with error ignored since the option '--force' is provided", full,
                 InnermostMessage(s));
    }
    ctl.task_report(task, 1);
  }
  if (!failed.ok())
    failed = Chain(kUninstallIoError, "try to rerun the uninstallation process with the option '--force' if an error occurs",
                   failed);
  // On failure the function ends here: the post hook does not run and removed_ stays empty.
  QV_RETURN_IF_ERROR(ctl.task_finish_result(task, failed));
  (void)run_stage(hooks::HookExecutionStage::Post);
  // Reached even if the post hook failed: its status is dropped, since the files are already gone
  // by then.
  removed_ = pkg.basic.pkgname + "-" + pkg.basic.version;
  return qv::Status::OK();
}

}  // namespace qvpkg::executer::uninstall
