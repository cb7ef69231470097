#include "qvpkg/src/executer/install.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/parallel.h"
#include "qvpkg/src/executer/migrate.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/package/tar.h"
#include "qvpkg/src/qvhome.h"

namespace qvpkg::executer::install {

using metadata::PackageMeta;
using metadata::PackageMetaFile;
using metadata::PackageMetaFileTypes;
using package::TarEntry;
using package::TarReader;

namespace {

constexpr const char* kTarget = "qvpkg::executer::install";
constexpr const char* kMetaDir = "usr/local/qvpkg/";
// Beside a package's metadata while the hooks after its fresh install have
// not run through: the next install of the package counts as a fresh install
// again (install hooks, not upgrade hooks), so that it reruns them. The
// metadata store reads only "*.ini".
constexpr std::string_view kHooksPendingSuffix = metadata::kHooksPendingSuffix;
constexpr uint32_t kMetadataMode = 0644;
// Files below this size are small: see _pre_alloc_by_meta.
constexpr uint64_t kSmallFile = 64 * 1024;

qv::Status IoErr(std::string msg, const qv::Status& cause = qv::Status::OK()) {
  return Chain(kInstallIoError, std::move(msg), cause);
}
qv::Status NotPackage(const std::string& text) {
  return Error(kInstallNotPackage, text + ". this package is not build by QVPKG, please rebuild it with qvpkg");
}
qv::Status NotFoundInPackage(const std::string& path) {
  return NotPackage("need to check the package file. spec file or meta file is not found in package '" + path + "'");
}
// Any install error of a lower layer that is not yet one of ours is an I/O chain.
qv::Status AsInstallError(const qv::Status& s) {
  if (s.ok()) return s;
  int k = KindOf(s);
  if (k >= kInstallIoError && k <= kInstallLinkError) return s;
  return IoErr(s.message(), s);
}

// A package's name and version name files and directories (its metadata
// file, its product directory): each must be one plain path component that
// the metadata keeps as written, and the metadata file must fit a file name
// (a package built elsewhere may have a name no install can hold: it is
// refused before anything is written).
qv::Status CheckPackageName(const std::string& name, const std::string& version) {
  if (auto why = metadata::unusable_name_reason(name)) return IoErr("unsafe package name '" + name + "': " + *why);
  if (auto why = metadata::unusable_name_reason(version))
    return IoErr("unsafe package version '" + version + "' of '" + name + "': " + *why);
  if (auto why = metadata::long_file_name_reason(std::string("<Pkgname>") + std::string(metadata::kMetaFileSuffix),
                                                 name.size() + metadata::kMetaFileSuffix.size()))
    return IoErr("package name '" + name + "' is too long: " + *why);
  return qv::Status::OK();
}

// Whether an archive member is the kind its metadata entry records.
bool KindMatches(const PackageMetaFile& f, const TarEntry& e) {
  switch (f.file_type) {
    case PackageMetaFileTypes::Dir: return e.typeflag == '5';
    case PackageMetaFileTypes::Symlink: return e.typeflag == '2' && e.linkname == f.link;
    case PackageMetaFileTypes::File: return e.typeflag == '0' || e.typeflag == '\0';
  }
  return false;
}

// Every path a step will touch is checked before anything is written.
qv::Status CheckEntry(const PackageMetaFile& f) {
  QV_RETURN_IF_ERROR(AsInstallError(check_relative_path(f.path)));
  if (f.file_type == PackageMetaFileTypes::Symlink) QV_RETURN_IF_ERROR(AsInstallError(check_link_target(f.path, f.link)));
  return qv::Status::OK();
}

// Gives the directory at `path` (never a link in its place) the mode `mode`.
qv::Status set_dir_mode(const std::string& path, uint32_t mode) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoChain("failed to set permission for directory '" + path + "'", errno);
  int rc = fchmod(fd, mode);
  int err = errno;
  close(fd);
  if (rc != 0) return IoChain("failed to set permission for directory '" + path + "'", err);
  return qv::Status::OK();
}

std::string ReadAll(Reader& r, qv::Status& err) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.status();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

std::string StepName(InstallStep s) {
  switch (s) {
    case InstallStep::CleanUp: return "CleanUp";
    case InstallStep::DecodePackage: return "DecodePackage";
    case InstallStep::CheckDependence: return "CheckDependence";
    case InstallStep::VerifyPackage: return "VerifyPackage";
    case InstallStep::PerformBeforeHooks: return "PerformBeforeHooks";
    case InstallStep::AllocDisk: return "AllocDisk";
    case InstallStep::CopyFiles: return "CopyFiles";
    case InstallStep::PerformAfterHooks: return "PerformAfterHooks";
    case InstallStep::Finish: return "Finish";
  }
  return "?";
}

std::string InstallErrorDebug(const qv::Status& s) {
  static const char* names[] = {"IoError",          "IniError",           "PackageSpecError", "NotPackage",
                                "ChecksumMismatch", "HookExecuterError",  "PackageVerifyError", "RemoteError",
                                "UserReject",       "LinkError"};
  int k = KindOf(s);
  if (k == kInstallUserReject) return "UserReject";
  const char* n = (k >= kInstallIoError && k <= kInstallLinkError) ? names[k - kInstallIoError] : "IoError";
  return std::string(n) + "(\"" + s.message() + "\")";
}

// ---- decoding ----

qv::Result<PackageInstallerInternel> decode_package_file(const std::string& path) {
  auto tar = TarReader::Open(path);
  if (!tar.ok()) return IoErr("failed to read package '" + path + "'", tar.status());
  PackageInstallerInternel out;
  auto first = (*tar)->Next();
  if (first.ok() && *first && (*first)->name == "pkgspec.yaml") {
    auto spec = package::PackageSpec::try_from(**tar);
    if (!spec.ok()) return Chain(kInstallPackageSpecError, package::SpecErrorDebug(spec.status()), spec.status());
    out.spec = std::move(spec).value();
  }
  if (!out.spec) return NotFoundInPackage(path);
  QV_RETURN_IF_ERROR(CheckPackageName(out.spec->pkgname, out.spec->version));
  auto second = (*tar)->Next();
  if (!second.ok() || !*second || (*second)->name != kMetaDir + out.spec->pkgname + ".ini") return NotFoundInPackage(path);
  auto meta = PackageMeta::try_from(**tar);
  if (!meta.ok()) return Chain(kInstallIniError, metadata::IniErrorDebug(meta.status()), meta.status());
  QV_RETURN_IF_ERROR(CheckPackageName(meta->basic.pkgname, meta->basic.version));
  out.meta = std::move(meta).value();
  return out;
}

// ---- construction ----

qv::Result<PackageInstaller> PackageInstaller::from_product_info(const std::optional<std::string>& prefix,
                                                                const std::optional<std::string>& product_version,
                                                                bool force, bool dryrun, hooks::HookExecutionRole role,
                                                                std::vector<InstallSource> sources) {
  auto root = qvhome::try_get_prefix(prefix);
  if (!root.ok()) return AsInstallError(root.status());
  PackageInstaller p;
  p.prefix = *root;
  p.product_version = product_version;
  p.force = force;
  p.dryrun = dryrun;
  p.hook_role = role;
  p.sources = std::move(sources);
  return p;
}

PackageInstaller PackageInstaller::from_simple_prefix(std::string product_dir, bool force, bool dryrun,
                                                      hooks::HookExecutionRole role, std::vector<InstallSource> sources) {
  PackageInstaller p;
  p.simple_prefix = std::move(product_dir);
  p.force = force;
  p.dryrun = dryrun;
  p.hook_role = role;
  p.sources = std::move(sources);
  return p;
}

qv::Result<std::string> PackageInstaller::get_product_prefix() const {
  if (simple_prefix) return *simple_prefix;
  for (const auto& p : packages) {
    if (!p.spec) continue;
    if (p.spec->belonging) return qvhome::try_get_product_install_dir(prefix, p.spec->belonging, product_version);
    QV_ASSIGN_OR_RETURN(std::string root, qvhome::try_get_prefix(prefix));
    return root + "/" + p.spec->pkgname + "-" + p.spec->version;
  }
  return Error(kErrIo, "can not detect install prefix");
}

// ---- steps ----

qv::Status PackageInstaller::cleanup(tui::TuiController& ctl) {
  const std::string task = "Cleanup";
  ctl.task_start_piece(task, created.size());
  for (size_t i = created.size(); i-- > 0;) {
    ctl.task_report(task, 1);
    std::string ph = placeholder_path(created[i]);
    struct stat st;
    if (lstat(ph.c_str(), &st) == 0) (void)delete_file_or_dir(ph, dryrun);
    // A directory this run made goes too once it is empty: a failed install
    // leaves nothing that no metadata names.
    if (!dryrun && lstat(created[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)rmdir(created[i].c_str());
  }
  return ctl.task_finish_result(task, qv::Status::OK());
}

qv::Status PackageInstaller::decode_package(tui::TuiController& ctl) {
  const std::string task = "Decoding package";
  ctl.task_start_piece(task, sources.size());
  qv::Status result;
  for (const auto& src : sources) {
    if (src.kind == InstallSource::Kind::PackageFile) {
      QVPKG_INFO(kTarget, "opening package file '{}'", src.path);
      auto d = decode_package_file(src.path);
      if (!d.ok()) {
        result = d.status();
        break;
      }
      packages.push_back(std::move(d).value());
    } else {
      packages.push_back(PackageInstallerInternel{std::nullopt, *src.meta});
    }
    ctl.task_report(task, 1);
  }
  return ctl.task_finish_result(task, result);
}

qv::Status PackageInstaller::scan_old_package_version(tui::TuiController& ctl) {
  if (packages.size() != sources.size()) return IoErr("packages are not decoded");
  auto dir = get_product_prefix();
  if (!dir.ok()) return AsInstallError(dir.status());
  if (!dryrun && !root_lock) {
    // The lock is taken before anything installed is looked at: the second
    // of two operations on the product directory sees what the first left.
    auto lock = DirLock::lock(*dir);
    if (!lock.ok()) return AsInstallError(lock.status());
    root_lock = std::make_shared<DirLock>(std::move(lock).value());
  }
  for (const auto& p : packages) {
    query::PackageQuerier q(*dir, p.meta.basic.pkgname, false, true);
    std::optional<PackageMeta> old;
    auto found = q.query_and_verify(ctl);
    if (found.ok() && !found->empty()) old = found->front();
    old_packages.push_back(old);
    struct stat st;
    bool pending = old && lstat(hooks_pending_path(*dir, p.meta.basic.pkgname).c_str(), &st) == 0;
    if (pending)
      QVPKG_INFO(kTarget, "the post-install hook of '{}' failed before: installing it as a fresh install again",
                 p.meta.basic.pkgname);
    hooks.push_back(old && !pending ? hooks::HookExecutor::upgrade(p.meta, hook_role, *dir)
                                    : hooks::HookExecutor::install(p.meta, hook_role, *dir));
  }
  return qv::Status::OK();
}

namespace {

// Members up to this size are read whole and digested on a worker; larger
// ones are digested as they stream by.
constexpr uint64_t kWholeMember = 8ull << 20;
constexpr uint64_t kInFlightBytes = 64ull << 20;

// Gathers small tasks into one task of the queue: a hand-over between
// threads per file costs more than digesting or writing a small file. The
// tasks of a batch run in order and stop at the first failure, so the
// queue's lowest-index failure is still the first in submission order.
// Progress is reported once per batch, with the bytes of all its tasks, so
// that the threads do not meet at the reporter's lock for every file.
class TaskBatch {
 public:
  TaskBatch(OrderedWorkQueue& q, const Progress& report) : q_(q), report_(report) {}
  // Tasks never flushed are dropped: whoever leaves without Wait has failed.
  void Add(uint64_t bytes, std::function<qv::Status()> fn) {
    fns_.push_back(std::move(fn));
    bytes_ += bytes;
    if (fns_.size() >= kTasks || bytes_ >= kBytes) Flush();
  }
  void Flush() {
    if (fns_.empty()) return;
    auto fns = std::make_shared<std::vector<std::function<qv::Status()>>>(std::move(fns_));
    fns_.clear();
    q_.Submit(bytes_, [fns, bytes = bytes_, &report = report_]() -> qv::Status {
      for (auto& f : *fns) QV_RETURN_IF_ERROR(f());
      report(bytes);
      return qv::Status::OK();
    });
    bytes_ = 0;
  }
  qv::Status Wait() {
    Flush();
    return q_.Wait();
  }
  bool Failed() { return q_.Failed(); }

 private:
  static constexpr size_t kTasks = 64;
  static constexpr uint64_t kBytes = 1 << 20;
  OrderedWorkQueue& q_;
  const Progress& report_;
  std::vector<std::function<qv::Status()>> fns_;
  uint64_t bytes_ = 0;
};

// Reads the payload members of an opened package (after its two generated
// members) against the metadata entries, digesting files on several
// threads. The failure reported is the first in member order.
qv::Status VerifyMembers(TarReader& tar, const std::string& path, const PackageMeta& meta, const Progress& progress) {
  std::mutex progress_mu;  // the progress reporter is not thread-safe
  Progress report = [&](uint64_t n) {
    std::lock_guard<std::mutex> l(progress_mu);
    progress(n);
  };
  OrderedWorkQueue queue(WorkerThreads(), kInFlightBytes);
  TaskBatch digests(queue, report);
  // A failure found here comes after every member already queued.
  auto fail = [&](qv::Status s) {
    qv::Status earlier = digests.Wait();
    return earlier.ok() ? s : earlier;
  };
  auto mismatch = [](const PackageMetaFile& f, const std::array<uint8_t, 16>& md5, const std::array<uint8_t, 20>& sha1) {
    if (md5 != f.md5 || sha1 != f.sha1) return Error(kInstallChecksumMismatch, "checksum error for file '" + f.path + "'");
    return qv::Status::OK();
  };
  std::vector<char> buf(kDigestChunk);
  for (const auto& f : meta.files) {
    if (digests.Failed()) break;
    auto m = tar.Next();
    if (!m.ok()) return fail(IoErr("failed to read package '" + path + "'", m.status()));
    if (!*m) return fail(IoErr("file item does not match the package meta. bad package"));
    // Members are bound to their entries by name and kind, not only by position.
    if ((*m)->name != f.path || !KindMatches(f, **m))
      return fail(IoErr("archive member '" + (*m)->name + "' does not match the package meta entry '" + f.path +
                        "'. bad package"));
    if (f.file_type != PackageMetaFileTypes::File) continue;
    QVPKG_INFO(kTarget, "verifying file {}", f.path);
    if ((*m)->size > kWholeMember) {
      std::array<uint8_t, 16> md5;
      std::array<uint8_t, 20> sha1;
      qv::Status read = digest_all(tar, buf, report, md5, sha1);
      if (!read.ok()) return fail(IoErr("failed to read package '" + path + "'", read));
      qv::Status s = mismatch(f, md5, sha1);
      if (!s.ok()) return fail(s);
      continue;
    }
    auto data = std::make_shared<std::string>(static_cast<size_t>((*m)->size), '\0');
    size_t got = 0;
    while (got < data->size()) {
      auto n = tar.Read(data->data() + got, data->size() - got);
      if (!n.ok()) return fail(IoErr("failed to read package '" + path + "'", n.status()));
      if (*n == 0) break;
      got += *n;
    }
    data->resize(got);
    digests.Add(data->size(), [data, &f, &mismatch]() {
      Digests dg;
      std::array<uint8_t, 16> md5;
      std::array<uint8_t, 20> sha1;
      for (size_t off = 0; off < data->size(); off += kDigestChunk)
        dg.Update(data->data() + off, std::min<size_t>(kDigestChunk, data->size() - off));
      dg.Final(md5.data(), sha1.data());
      return mismatch(f, md5, sha1);
    });
  }
  return digests.Wait();
}

}  // namespace

qv::Status PackageInstaller::_verify(const Progress& progress) {
  // Paths of the old versions are removed later: check them now too.
  for (const auto& old : old_packages)
    if (old) {
      for (const auto& f : old->files) QV_RETURN_IF_ERROR(AsInstallError(check_relative_path(f.path)));
      QV_RETURN_IF_ERROR(AsInstallError(metadata::check_link_traversal(old->files)));
    }
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& src = sources[i];
    const PackageMeta& meta = src.kind == InstallSource::Kind::PackageFile ? packages[i].meta : *src.meta;
    for (const auto& f : meta.files) QV_RETURN_IF_ERROR(CheckEntry(f));
    QV_RETURN_IF_ERROR(AsInstallError(metadata::check_link_traversal(meta.files)));
    for (const auto& c : meta.configs) QV_RETURN_IF_ERROR(AsInstallError(check_relative_path(c.path)));
    if (src.kind == InstallSource::Kind::PackageFile) {
      const std::string& path = src.path;
      auto tar = TarReader::Open(path);
      if (!tar.ok()) return IoErr("failed to read package '" + path + "'", tar.status());
      for (int k = 0; k < 2; ++k) {
        auto m = (*tar)->Next();
        if (!m.ok()) return IoErr("failed to read package '" + path + "'", m.status());
        if (!*m) return IoErr("file item does not match the package meta. bad package");
      }
      QV_RETURN_IF_ERROR(VerifyMembers(**tar, path, meta, progress));
      // A package cut short, or whose gzip trailer does not match, is refused.
      if (qv::Status end = (*tar)->ExpectEnd(); !end.ok()) return IoErr("failed to read package '" + path + "'", end);
    } else {
      const std::string& name = meta.basic.pkgname;
      for (const auto& f : meta.files) {
        std::string full = src.path + "/" + f.path;
        struct stat st;
        if (stat(full.c_str(), &st) != 0)
          return Error(kInstallChecksumMismatch,
                       "in package '" + name + "': path not existed for file or directory '" + full + "'");
        if (f.file_type == PackageMetaFileTypes::Symlink) {
          char b[PATH_MAX];
          ssize_t n = readlink(full.c_str(), b, sizeof b - 1);
          if (n < 0) return IoErr("failed to read link from '" + full + "'", SysError(errno));
          if (lossy_utf8(std::string(b, static_cast<size_t>(n))) != f.link)
            return Error(kInstallChecksumMismatch, "in package '" + name + "': symlink not matched for file '" + full + "'");
        } else if (f.file_type == PackageMetaFileTypes::Dir) {
          if (!S_ISDIR(st.st_mode))
            return Error(kInstallChecksumMismatch, "in package '" + name + "': file should be a directory '" + full + "'");
        } else {
          int fd = open_read_nofollow(full);
          if (fd < 0) return IoErr("in package '" + name + "': failed to open file '" + full + "'", SysError(errno));
          std::vector<uint8_t> md5, sha1;
          qv::Status s = query::PackageQuerier::calculate_checksum(fd, full, name, progress, md5, sha1);
          close(fd);
          if (!s.ok()) return IoErr("in package '" + name + "': failed to read file '" + full + "'", s);
          if (!std::equal(md5.begin(), md5.end(), f.md5.begin()) || !std::equal(sha1.begin(), sha1.end(), f.sha1.begin()))
            return Error(kInstallChecksumMismatch,
                         "in package '" + name + "': checksum not matched for file '" + full + "'");
        }
      }
    }
  }
  return qv::Status::OK();
}

qv::Status PackageInstaller::verify(tui::TuiController& ctl) {
  const std::string task = "Verifying package integrity";
  uint64_t total = 0;
  for (const auto& p : packages)
    for (const auto& f : p.meta.files) total += f.size;
  ctl.task_start_bytes(task, total);
  qv::Status verified;
  {
    tui::TaskProgress progress(ctl, task);
    verified = _verify([&](uint64_t n) { progress.add(n); });
  }
  QV_RETURN_IF_ERROR(ctl.task_finish_result(task, verified));
  if (skip_confirm) return qv::Status::OK();
  std::vector<tui::TuiText> q{tui::TuiText::green("You are going to install the following packages:\n")};
  for (size_t i = 0; i < packages.size(); ++i) {
    const auto& b = packages[i].meta.basic;
    if (!old_packages[i])
      q.push_back(tui::TuiText::green("\tInstall '" + b.pkgname + "@" + b.version + "'\n"));
    else
      q.push_back(tui::TuiText::green(std::string(migrate::version_less(b.version, old_packages[i]->basic.version)
                                                      ? "\tDowngrade '"
                                                      : "\tUpgrade '") +
                                      b.pkgname + "' from '" + old_packages[i]->basic.version + "' to '" + b.version +
                                      "'\n"));
  }
  q.push_back(tui::TuiText::yellow("Continue? [y/N] "));
  if (ctl.dialog_show_dedup(std::move(q), "dialog for confirming the installation") == tui::TuiDialogConfirmResult::Approval)
    return qv::Status::OK();
  return Error(kInstallUserReject, "user rejected");
}

qv::Status PackageInstaller::run_hook_stage(tui::TuiController& ctl, hooks::HookExecutionStage stage) {
  for (size_t i = 0; i < hooks.size(); ++i) {
    const auto& h = hooks[i];
    auto scripts = h.scripts(stage);
    if (dryrun) {
      // A dry run changes nothing, and a hook script could: only say what would run.
      if (!scripts.empty())
        QVPKG_INFO(kTarget, "dry run: skip running {} {} hook ({}) in '{}'", hooks::Name(stage), hooks::Name(h.operation),
                   auto_plural(scripts.size(), "script", "scripts"), h.dir);
      continue;
    }
    // The scripts of a package copied from another root come from its
    // installed metadata: only from a file no one but root and its owner could write.
    if (!scripts.empty() && i < sources.size() && sources[i].kind == InstallSource::Kind::Installed) {
      const std::string& name = packages[i].meta.basic.pkgname;
      qv::Status t = check_trusted_file(sources[i].path + "/" + kMetaDir + name + ".ini");
      if (!t.ok()) return Chain(kInstallHookExecuterError, "refusing to run the hooks of package '" + name + "'", t);
    }
    qv::Status s = hooks::run_hook(h, ctl, stage, scripts);
    if (stage == hooks::HookExecutionStage::Post && h.operation == hooks::HookExecutionType::Install)
      mark_hooks_pending(h.dir, packages[i].meta.basic.pkgname, !s.ok());
    if (!s.ok()) return Chain(kInstallHookExecuterError, s.message(), s);
  }
  return qv::Status::OK();
}

std::string PackageInstaller::hooks_pending_path(const std::string& product_dir, const std::string& name) {
  return product_dir + "/" + kMetaDir + name + std::string(kHooksPendingSuffix);
}

void PackageInstaller::mark_hooks_pending(const std::string& product_dir, const std::string& name, bool pending) {
  std::string path = hooks_pending_path(product_dir, name);
  if (!pending) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      QVPKG_WARN(kTarget, "failed to remove '{}': {}", path, strerror(errno));
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kMetadataMode);
  if (fd < 0) {
    QVPKG_WARN(kTarget, "failed to record the failed post-install hook in '{}': {}", path, strerror(errno));
    return;
  }
  close(fd);
}

qv::Status PackageInstaller::perform_before_hooks(tui::TuiController& ctl) {
  return run_hook_stage(ctl, hooks::HookExecutionStage::Pre);
}
qv::Status PackageInstaller::perform_after_hooks(tui::TuiController& ctl) {
  return run_hook_stage(ctl, hooks::HookExecutionStage::Post);
}

qv::Status PackageInstaller::_pre_alloc_by_meta(const std::string& product_dir, const PackageMeta& meta,
                                                bool allow_existing, const std::function<void()>& progress,
                                                bool* unnamed) {
  // Directories made by this run hold nothing else: a file in one of them
  // needs no check that its path is free.
  std::unordered_set<std::string> fresh_dirs;
  // Every directory made is recorded, missing ancestors included, so that
  // a failed run can take them all back.
  auto make_dir = [&](const std::string& d) -> qv::Status {
    std::vector<std::string> missing;
    struct stat st;
    std::string at = d;
    while (at.size() > 1 && lstat(at.c_str(), &st) != 0) {
      missing.push_back(at);
      size_t slash = at.find_last_of('/');
      if (slash == std::string::npos) break;
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
    qv::Status s = create_dir_skip_existed(d, dryrun);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (dryrun || lstat(it->c_str(), &st) == 0) {
        created.push_back(*it);
        fresh_dirs.insert(*it);
      }
    return s;
  };
  for (std::string d : {product_dir, product_dir + "/" + kMetaDir}) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    QV_RETURN_IF_ERROR(make_dir(d));
  }
  // Directories first, in order, so that every placeholder finds its
  // parent; then the placeholders of files and links on several threads.
  // A failure reported is the first in entry order, as one pass in order
  // would report it; whatever was made is recorded for the clean-up.
  size_t dirs_upto = meta.files.size();
  qv::Status dir_failure;
  for (size_t i = 0; i < meta.files.size(); ++i) {
    const auto& f = meta.files[i];
    if (f.file_type != PackageMetaFileTypes::Dir) continue;
    progress();
    std::string full = product_dir + "/" + f.path;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) continue;
    dir_failure = make_dir(full);
    if (!dir_failure.ok()) {
      dirs_upto = i;
      break;
    }
  }
  std::vector<size_t> entries;
  for (size_t i = 0; i < dirs_upto; ++i)
    if (meta.files[i].file_type != PackageMetaFileTypes::Dir) entries.push_back(i);
  // Reserving blocks costs more than writing a small file. Small files get
  // placeholders of their length only, when the disk has room for all of
  // them twice over (and 64 MiB more): a full disk still fails here.
  uint64_t small_total = 0;
  for (size_t i : entries)
    if (meta.files[i].file_type == PackageMetaFileTypes::File && meta.files[i].size < kSmallFile)
      small_total += (meta.files[i].size + 4095) / 4096 * 4096;
  struct statvfs vfs;
  bool small_fit = statvfs(product_dir.c_str(), &vfs) == 0 &&
                   static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize > 2 * small_total + (64ull << 20);
  // With room for them all, small files of a fresh install need no
  // placeholder at all: each is written into an unnamed file that only gets
  // its name once complete, and never over an existing path.
  *unnamed = *unnamed && !allow_existing && !dryrun && small_fit && unnamed_files_work(product_dir);
  std::vector<char> made(entries.size(), 0);
  std::mutex progress_mu;  // the progress reporter is not thread-safe
  // Progress is reported in groups: a lock taken per entry by every thread
  // costs more than the entry.
  std::atomic<uint64_t> unreported{0};
  auto report = [&](bool all) {
    uint64_t n = unreported.load();
    if (n == 0 || (!all && n < 64)) return;
    std::lock_guard<std::mutex> l(progress_mu);
    for (n = unreported.exchange(0); n > 0; --n) progress();
  };
  qv::Status s = ParallelForEach(entries.size(), WorkerThreads(), [&](size_t k) {
    const auto& f = meta.files[entries[k]];
    ++unreported;
    report(false);
    uint64_t size = f.file_type == PackageMetaFileTypes::File ? f.size : 0;
    std::string full = product_dir + "/" + f.path;
    if (*unnamed && f.file_type == PackageMetaFileTypes::File && size < kSmallFile) {
      // Only the check that the path is free, as a dry run makes it.
      if (fresh_dirs.count(full.substr(0, full.rfind('/'))) != 0) return qv::Status::OK();
      return pre_alloc_file(full, size, false, true);
    }
    bool reserve = !small_fit || size >= kSmallFile;
    QV_RETURN_IF_ERROR(pre_alloc_file(full, size, allow_existing, dryrun, reserve));
    made[k] = 1;
    return qv::Status::OK();
  });
  report(true);
  for (size_t k = 0; k < entries.size(); ++k)
    if (made[k]) created.push_back(product_dir + "/" + meta.files[entries[k]].path);
  return s.ok() ? dir_failure : s;
}

qv::Status PackageInstaller::disk_prealloc(tui::TuiController& ctl) {
  const std::string task = "Allocating disk space";
  uint64_t count = 0;
  for (const auto& p : packages) count += p.meta.files.size();
  ctl.task_start_piece(task, count);
  auto body = [&]() -> qv::Status {
    auto dir = get_product_prefix();
    if (!dir.ok()) return AsInstallError(dir.status());
    tui::TaskProgress progress(ctl, task);
    small_unnamed.assign(packages.size(), 0);
    for (size_t i = 0; i < packages.size(); ++i) {
      bool allow = old_packages[i].has_value() || force;
      bool unnamed = sources[i].kind == InstallSource::Kind::PackageFile;
      qv::Status s = _pre_alloc_by_meta(*dir, packages[i].meta, allow, [&] { progress.add(1); }, &unnamed);
      small_unnamed[i] = unnamed;
      if (!s.ok()) return AsInstallError(s);
    }
    return qv::Status::OK();
  };
  return ctl.task_finish_result(task, body());
}

qv::Status PackageInstaller::_install_files(const std::string& product_dir, size_t index, const Progress& progress,
                                           std::vector<char>* written) {
  const InstallSource& src = sources[index];
  const std::optional<PackageMeta>& old = old_packages[index];
  bool from_file = src.kind == InstallSource::Kind::PackageFile;
  const PackageMeta& meta = from_file ? packages[index].meta : *src.meta;
  bool meta_allow = force || old.has_value();
  written->assign(meta.files.size(), 0);

  std::unique_ptr<TarReader> tar;
  std::string meta_text;
  int64_t meta_mtime = 0;
  if (from_file) {
    auto t = TarReader::Open(src.path);
    if (!t.ok()) return IoErr("failed to read package '" + src.path + "'", t.status());
    tar = std::move(t).value();
    for (int k = 0; k < 2; ++k) {
      auto m = tar->Next();
      if (!m.ok() || !*m) return IoErr("failed to read inside package '" + src.path + "'", m.ok() ? qv::Status::OK() : m.status());
      if (k == 1) {
        meta_mtime = (*m)->mtime_ok ? static_cast<int64_t>((*m)->mtime) : 0;
        qv::Status err;
        meta_text = ReadAll(*tar, err);
        if (!err.ok()) return IoErr("failed to read inside package '" + src.path + "'", err);
      }
    }
  }

  // The new entry at position `ni`; its archive member is read as it is reached.
  size_t ni = 0;
  std::optional<TarEntry> member;
  auto load_member = [&]() -> qv::Status {
    member.reset();
    if (!from_file || ni >= meta.files.size()) return qv::Status::OK();
    auto m = tar->Next();
    if (!m.ok()) return NotPackage("failed to read inside package '" + src.path + "'");
    if (!*m || (*m)->name != meta.files[ni].path || !KindMatches(meta.files[ni], **m))
      return IoErr("archive member does not match the package meta entry '" + meta.files[ni].path + "'. bad package");
    member = std::move(**m);
    return qv::Status::OK();
  };
  // Regular files from the package are written on several threads: each
  // member is read whole here and its placeholder filled by a worker. A
  // removal or a directory made here waits until the writes before it are
  // done, so every step on a path still happens in entry order; a link or a
  // directory that AllocDisk made touches no path those writes touch and
  // waits for nothing (a failed write still counts first: see the end).
  std::mutex progress_mu;  // the progress reporter is not thread-safe
  Progress report = [&](uint64_t n) {
    std::lock_guard<std::mutex> l(progress_mu);
    progress(n);
  };
  OrderedWorkQueue queue(WorkerThreads(), kInFlightBytes);
  TaskBatch writes(queue, report);
  // Each element of `written` is set by the one thread that wrote its entry.
  auto copy_new = [&](bool allow_existing) -> qv::Status {
    const PackageMetaFile& f = meta.files[ni];
    std::string dest = product_dir + "/" + f.path;
    char* done = &(*written)[ni];
    bool is_dir = f.file_type == PackageMetaFileTypes::Dir;
    if (!from_file) {
      QV_RETURN_IF_ERROR(copy_file_after_prealloc_by_path(src.path + "/" + f.path, dest, dryrun, allow_existing, false, report));
      *done = !is_dir;
      return qv::Status::OK();
    }
    const TarEntry& e = *member;
    uint32_t mode = mode_for_installer(e.mode_ok ? e.mode : 0664, e.uid, e.gid, dest);
    int64_t mtime = e.mtime_ok ? static_cast<int64_t>(e.mtime) : 0;
    std::optional<std::string> link = e.has_link() ? _link_path_to_string(e.linkname) : std::nullopt;
    if (dryrun || link || e.is_dir() || e.size > kWholeMember) {
      if (dryrun || e.size > kWholeMember) QV_RETURN_IF_ERROR(writes.Wait());
      QV_RETURN_IF_ERROR(copy_file_after_prealloc_by_reader(*tar, e.size, mode, mtime, link, e.is_dir(), dest, dryrun,
                                                            allow_existing, false, report));
      *done = !is_dir;
      return qv::Status::OK();
    }
    auto data = std::make_shared<std::string>(static_cast<size_t>(e.size), '\0');
    size_t got = 0;
    while (got < data->size()) {
      auto n = tar->Read(data->data() + got, data->size() - got);
      if (!n.ok()) return Chain(kErrIo, "failed to write into file '" + placeholder_path(dest) + "'", n.status());
      if (*n == 0) break;
      got += *n;
    }
    data->resize(got);
    bool unnamed = index < small_unnamed.size() && small_unnamed[index] && !allow_existing &&
                   f.file_type == PackageMetaFileTypes::File && f.size < kSmallFile;
    writes.Add(data->size(), [data, dest, mode, mtime, allow_existing, unnamed, done, this]() {
      StringReader r(*data);
      Progress by_batch = [](uint64_t) {};
      QV_RETURN_IF_ERROR(unnamed ? write_new_file(dest, *data, mode, mtime, by_batch)
                                 : copy_file_after_prealloc_by_reader(r, data->size(), mode, mtime, std::nullopt, false,
                                                                      dest, dryrun, allow_existing, false, by_batch));
      *done = 1;
      return qv::Status::OK();
    });
    return qv::Status::OK();
  };
  const std::vector<PackageMetaFile> no_old;
  const auto& olds = old ? old->files : no_old;
  size_t oi = 0;
  bool new_allow = from_file ? force : true;
  // Directories get their modes once everything inside them is written, as
  // tar sets them: a read-only directory still takes its contents.
  std::vector<std::pair<std::string, uint32_t>> dir_modes;
  // One entry (or one removal) of the merge of old and new entries.
  auto step = [&]() -> qv::Status {
    bool have_new = ni < meta.files.size();
    if (oi < olds.size() && (!have_new || file_path_compare(olds[oi].path, meta.files[ni].path) < 0)) {
      QV_RETURN_IF_ERROR(writes.Wait());
      QV_RETURN_IF_ERROR(delete_file_or_dir(product_dir + "/" + olds[oi].path, dryrun));
      ++oi;
      return qv::Status::OK();
    }
    const PackageMetaFile& nf = meta.files[ni];
    bool new_dir = nf.file_type == PackageMetaFileTypes::Dir;
    std::string dest = product_dir + "/" + nf.path;
    if (new_dir) {
      struct stat st;
      // Set-id bits go as they go for files, where the owner is not restored.
      if (from_file && member->mode_ok)
        dir_modes.emplace_back(dest, mode_for_installer(member->mode & 07777, member->uid, member->gid, dest));
      else if (!from_file && stat((src.path + "/" + nf.path).c_str(), &st) == 0)
        dir_modes.emplace_back(dest, mode_for_installer(st.st_mode & 07777, st.st_uid, st.st_gid, dest));
    }
    if (oi >= olds.size()) {
      QV_RETURN_IF_ERROR(copy_new(force));
    } else if (file_path_compare(olds[oi].path, nf.path) > 0) {
      if (new_dir) {
        QV_RETURN_IF_ERROR(writes.Wait());
        QV_RETURN_IF_ERROR(create_dir_skip_existed(dest, dryrun));
      } else {
        QV_RETURN_IF_ERROR(copy_new(new_allow));
      }
    } else {
      bool old_dir = olds[oi].file_type == PackageMetaFileTypes::Dir;
      if (old_dir && new_dir) {
        // nothing to do
      } else if (old_dir) {
        QV_RETURN_IF_ERROR(writes.Wait());
        QV_RETURN_IF_ERROR(delete_file_or_dir(dest, dryrun));
        QV_RETURN_IF_ERROR(copy_new(true));
      } else if (new_dir) {
        // A file of the old version becomes a directory: replace it.
        QV_RETURN_IF_ERROR(writes.Wait());
        QV_RETURN_IF_ERROR(delete_file_or_dir(dest, dryrun));
        QV_RETURN_IF_ERROR(create_dir_skip_existed(dest, dryrun));
      } else {
        QV_RETURN_IF_ERROR(copy_new(true));
      }
      ++oi;
    }
    ++ni;
    return load_member();
  };
  qv::Status walked = load_member();
  while (walked.ok() && !writes.Failed() && (oi < olds.size() || ni < meta.files.size())) walked = step();
  // A failure of a queued write comes before one met later in the walk.
  QV_RETURN_IF_ERROR(writes.Wait());
  QV_RETURN_IF_ERROR(walked);
  if (!dryrun)
    for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) QV_RETURN_IF_ERROR(set_dir_mode(it->first, it->second));

  // The metadata goes in only once the payload is in place: a failed
  // upgrade never shows the new version over old files.
  // The metadata names the hooks that root may run on removal: it is
  // written 0644 and owned by whoever installs, whatever the archive's
  // header or the source file says.
  std::string dest_ini = product_dir + "/" + kMetaDir + meta.basic.pkgname + ".ini";
  if (!from_file) {
    std::string src_ini = src.path + "/" + kMetaDir + meta.basic.pkgname + ".ini";
    struct stat st;
    if (stat(src_ini.c_str(), &st) != 0) return IoErr("failed to read metadata for file '" + src_ini + "'", SysError(errno));
    int fd = open_read_nofollow(src_ini);
    if (fd < 0) return IoErr("failed to read metadata for file '" + src_ini + "'", SysError(errno));
    FdReader fr(fd);
    qv::Status err;
    meta_text = ReadAll(fr, err);
    close(fd);
    if (!err.ok()) return IoErr("failed to read metadata for file '" + src_ini + "'", err);
    meta_mtime = st.st_mtime;
  }
  QV_RETURN_IF_ERROR(pre_alloc_file(dest_ini, meta_text.size(), meta_allow, dryrun));
  StringReader r(meta_text);
  QV_RETURN_IF_ERROR(copy_file_after_prealloc_by_reader(r, meta_text.size(), kMetadataMode, meta_mtime, std::nullopt,
                                                        false, dest_ini, dryrun, meta_allow, false, progress));
  return qv::Status::OK();
}

void PackageInstaller::_roll_back_fresh(const std::string& product_dir, size_t index, const std::vector<char>& written) {
  const InstallSource& src = sources[index];
  const PackageMeta& meta = src.kind == InstallSource::Kind::PackageFile ? packages[index].meta : *src.meta;
  std::unordered_set<std::string> made(created.begin(), created.end());
  // Deepest first: files, then the directories that are left empty (a
  // directory holding anything else stays).
  for (size_t k = std::min(written.size(), meta.files.size()); k-- > 0;) {
    const PackageMetaFile& f = meta.files[k];
    std::string path = product_dir + "/" + f.path;
    if (f.file_type == PackageMetaFileTypes::Dir) {
      if (made.count(path) != 0) (void)rmdir(path.c_str());
    } else if (written[k] && unlink(path.c_str()) != 0 && errno != ENOENT) {
      QVPKG_WARN(kTarget, "failed to remove '{}' after the failed install: {}", path, strerror(errno));
    }
  }
  QVPKG_INFO(kTarget, "removed what the failed install of '{}' had written", meta.basic.pkgname);
}

qv::Status PackageInstaller::install_files(tui::TuiController& ctl) {
  auto dir = get_product_prefix();
  if (!dir.ok()) return AsInstallError(dir.status());
  for (size_t i = 0; i < packages.size(); ++i) {
    const std::string& name = packages[i].meta.basic.pkgname;
    std::string task = (sources[i].kind == InstallSource::Kind::PackageFile ? "Install '" : "Copy '") + name + "'";
    QVPKG_INFO(kTarget, "{} {}", old_packages[i] ? "Upgrade" : "Install", name);
    uint64_t total = 0;
    for (const auto& f : packages[i].meta.files) total += f.size;
    ctl.task_start_bytes(task, total);
    qv::Status s;
    {
      tui::TaskProgress progress(ctl, task);
      std::vector<char> written;
      s = _install_files(*dir, i, [&](uint64_t n) { progress.add(n); }, &written);
      if (!s.ok() && !old_packages[i] && !dryrun) _roll_back_fresh(*dir, i, written);
    }
    QV_RETURN_IF_ERROR(ctl.task_finish_result(task, AsInstallError(s)));
  }
  // Every file is in place and named by its metadata: the directories this
  // run made are the packages' own now, and a clean-up after a later
  // failure (a post-install hook's) must leave them as installed.
  created.clear();
  if (dryrun) return qv::Status::OK();
  for (const auto& p : packages) {
    if (!p.spec || p.spec->belonging) continue;
    auto d = get_product_prefix();
    if (!d.ok()) return AsInstallError(d.status());
    char buf[PATH_MAX];
    std::string up = *d + "/..";
    if (realpath(up.c_str(), buf) == nullptr) return IoErr("failed to normalize path ", SysError(errno));
    std::string link = std::string(buf) + "/" + p.spec->pkgname;
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
      // Only a link is replaced; a real file or directory of that name stays.
      if (!S_ISLNK(st.st_mode))
        return IoErr("failed to remove old symbolic link '" + link + "'", SysError(EEXIST));
      if (unlink(link.c_str()) != 0) return IoErr("failed to remove old symbolic link '" + link + "'", SysError(errno));
    }
    if (symlink(d->c_str(), link.c_str()) != 0)
      return IoErr("failed to create symbolic link from '" + *d + "' to '" + link + "'", SysError(errno));
  }
  return qv::Status::OK();
}

qv::Status PackageInstaller::finish(tui::TuiController& ctl) {
  std::vector<tui::TuiText> texts{tui::TuiText::green("Result:\n")};
  for (size_t i = 0; i < packages.size(); ++i) {
    if (i > 0) texts.push_back(tui::TuiText::normal("\n"));
    const auto& b = packages[i].meta.basic;
    std::string done = !old_packages[i]                                   ? "installed"
                       : migrate::version_less(b.version, old_packages[i]->basic.version) ? "downgraded"
                                                                                 : "upgraded";
    // A dry run says what it would have done.
    texts.push_back(tui::TuiText::normal("\t" + b.pkgname + (dryrun ? " would have been " + done + " (dry run, nothing was changed)"
                                                                     : " has been successfully " + done)));
  }
  ctl.prompt_show_dedup(std::move(texts), "success message for install");
  return qv::Status::OK();
}

qv::Status PackageInstaller::run_step(InstallStep step, tui::TuiController& ctl) {
  switch (step) {
    case InstallStep::CleanUp: return cleanup(ctl);
    case InstallStep::DecodePackage: return decode_package(ctl);
    case InstallStep::CheckDependence: return scan_old_package_version(ctl);
    case InstallStep::VerifyPackage: return verify(ctl);
    case InstallStep::PerformBeforeHooks: return perform_before_hooks(ctl);
    case InstallStep::AllocDisk: return disk_prealloc(ctl);
    case InstallStep::CopyFiles: return install_files(ctl);
    case InstallStep::PerformAfterHooks: return perform_after_hooks(ctl);
    case InstallStep::Finish: return finish(ctl);
  }
  return qv::Status::OK();
}

qv::Status LocalInstallExecuter::execute(InstallStep step) {
  std::lock_guard<std::mutex> lock(mu_);
  return inst_.run_step(step, ctl_);
}

qv::Status simple_install_local(PackageInstaller& inst, tui::TuiController& ctl) {
  LocalInstallExecuter exe(inst, ctl);
  local::BlockingExecuterImpl<InstallStep, qv::Status, LocalInstallExecuter> gate(exe, InstallStep::CleanUp);
  return simple_install(gate);
}

}  // namespace qvpkg::executer::install
