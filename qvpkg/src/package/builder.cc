#include "qvpkg/src/package/builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/parallel.h"
#include "qvpkg/src/package/tar.h"

namespace qvpkg::package {

using metadata::PackageHook;
using metadata::PackageHookType;
using metadata::PackageMeta;
using metadata::PackageMetaConfig;
using metadata::PackageMetaFile;
using metadata::PackageMetaFileTypes;

namespace {

constexpr const char* kTarget = "qvpkg::package";
constexpr const char* kChecksumTask = "Calculating checksum";
constexpr const char* kCompressTask = "Compressing files";
// Payload files are read in chunks of this size for the digests; each chunk
// is one progress report, so a larger chunk keeps the renderer's queue quiet.
constexpr size_t kChecksumChunk = 64 * 1024;

qv::Status BErr(std::string msg, const qv::Status& cause = qv::Status::OK()) {
  return Chain(kBuilderIoError, std::move(msg), cause);
}

// Opens a payload file without waiting: a named pipe put in place of a file
// after the walk opens at once (and then fails its stamp check).
int open_payload_file(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

}  // namespace

// What tells one state of a file from another: any write changes its
// modification and change times, any replacement its inode. A small file's
// bytes, as its digests were taken of them, are held with its stamp, so that
// the archive gets exactly those without opening the file again.
struct FileStamp {
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  mode_t mode = 0;  // the full status mode
  uid_t uid = 0;
  gid_t gid = 0;
  std::shared_ptr<const std::string> held;

  static FileStamp Of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino, st.st_mode & S_IFMT, st.st_mtim, st.st_ctim,
            st.st_mode, st.st_uid, st.st_gid, nullptr};
  }
  bool operator==(const FileStamp& o) const {
    return size == o.size && dev == o.dev && ino == o.ino && type == o.type && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
  static qv::Status Changed(const std::string& path) {
    return BErr("file '" + path + "' changed while the package was built");
  }
  // Success when the open file still has this stamp.
  qv::Status Check(int fd, const std::string& path) const {
    struct stat st;
    if (fstat(fd, &st) != 0) return BErr("failed to read attribute " + path, SysError(errno));
    return Of(st) == *this ? qv::Status::OK() : Changed(path);
  }
};

std::vector<PackageHook> parse_hooks(const PackageSpec& spec) {
  std::vector<PackageHook> out;
  auto add = [&](PackageHookType t, const std::optional<PackageSpecHook>& h) {
    if (!h) return;
    PackageHook ph;
    ph.typ = t;
    ph.runs_on_coordinator = h->coordinator;
    ph.runs_on_segment = h->segment;
    ph.runs_on_all = h->all;
    out.push_back(std::move(ph));
  };
  add(PackageHookType::PreUpgrade, spec.pre_upgrade);
  add(PackageHookType::PostUpgrade, spec.post_upgrade);
  add(PackageHookType::PreInstall, spec.pre_install);
  add(PackageHookType::PostInstall, spec.post_install);
  add(PackageHookType::PreUninstall, spec.pre_uninstall);
  add(PackageHookType::PostUninstall, spec.post_uninstall);
  return out;
}

qv::Result<PackageBuilder> PackageBuilder::from_path(const std::string& spec_path, const std::string& input_dir,
                                                     const std::optional<std::string>& output, bool force,
                                                     uint32_t compression_level, bool dryrun) {
  int fd = open(spec_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BErr("failed to read package spec file from '" + spec_path + "'", SysError(errno));
  FdReader r(fd);
  auto spec = PackageSpec::try_from(r);
  close(fd);
  if (!spec.ok()) return BErr("failed to decode spec file '" + spec_path + "'", spec.status());
  if (spec->format == PackageSpecFormat::V1) return BErr("spec format V1 is not support in this qvpkg, use V2 inside");
  // The name and version become file names here and at every install.
  if (auto why = metadata::unusable_name_reason(spec->pkgname))
    return BErr("invalid Pkgname '" + spec->pkgname + "' in '" + spec_path + "': " + *why);
  if (auto why = metadata::unusable_name_reason(spec->version))
    return BErr("invalid Version '" + spec->version + "' in '" + spec_path + "': " + *why);
  // The longest names an install makes of them: the failed-hook record
  // beside the metadata file, and the directory of a package that is a
  // product of its own. A package that no install can hold is not built.
  const std::string marker = std::string("<Pkgname>") + std::string(metadata::kHooksPendingSuffix);
  if (auto why = metadata::long_file_name_reason(marker, spec->pkgname.size() + metadata::kHooksPendingSuffix.size()))
    return BErr("invalid Pkgname '" + spec->pkgname + "' in '" + spec_path + "': " + *why + " (a Pkgname at most " +
                std::to_string(kFileNameMax - metadata::kHooksPendingSuffix.size()) + ")");
  if (!spec->belonging)
    if (auto why = metadata::long_file_name_reason("<Pkgname>-<Version>", spec->pkgname.size() + 1 + spec->version.size()))
      return BErr("invalid Version '" + spec->version + "' in '" + spec_path + "': " + *why);
  PackageBuilder b;
  b.spec_ = std::move(spec).value();
  b.input_ = input_dir;
  b.output_ = output ? *output : "./" + b.spec_.pkgname + "-" + b.spec_.version + ".qvpkg.tar.gz";
  b.level_ = compression_level;
  b.dryrun_ = dryrun;
  b.force_ = force;
  return b;
}

PackageMeta PackageBuilder::prepare_checksum() const {
  PackageMeta m;
  m.version = metadata::PackageMetaVersion::V2;
  m.basic = {spec_.pkgname, spec_.version, spec_.description};
  if (spec_.configs)
    for (const auto& c : *spec_.configs) m.configs.push_back(PackageMetaConfig{c.path, PackageMetaFileTypes::File, 0});
  m.hooks = parse_hooks(spec_);
  return m;
}

namespace {

// The depth-first walk of the payload: a directory before its contents,
// entries of one directory in byte order of their names, links not followed.
struct Walker {
  const PackageSpec& spec;
  const std::string& input;
  tui::TuiController& ctl;
  PackageMeta& meta;
  tui::TaskProgress progress{ctl, kChecksumTask};
  uint64_t total = 0;

  qv::Status WalkError(const qv::Status& cause) { return BErr("failed to read file inside '" + input + "'", cause); }

  // Entries are looked at relative to their directory's descriptor: no
  // lookup of the whole path per entry.
  // `parent` and `name` give the directory relative to its parent's
  // descriptor (the top directory has none: parent -1).
  qv::Status Dir(const std::string& dir, const std::string& rel_dir, int parent = -1, const std::string& name = "") {
    int fd = parent < 0 ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      if (fd >= 0) close(fd);
      return WalkError(IoChain("IO error for operation on " + dir, err));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          int err = errno;
          closedir(d);
          return WalkError(IoChain("IO error for operation on " + dir, err));
        }
        break;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    qv::Status result;
    for (const auto& name : names) {
      std::string full = dir + "/" + name;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      // The metadata is UTF-8 text: another name could not be read back.
      if (!is_utf8(name)) {
        result = BErr("cannot package '" + lossy_utf8(full) +
                      "': its name is not UTF-8, which the package metadata cannot hold");
        break;
      }
      result = Entry(dirfd(d), name, full, rel);
      if (!result.ok()) break;
    }
    closedir(d);
    return result;
  }

  qv::Status Entry(int dfd, const std::string& name, const std::string& full, const std::string& rel) {
    struct stat lst;
    if (fstatat(dfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
      return WalkError(IoChain("IO error for operation on " + full, errno));
    // Named pipes, sockets and devices are no payload: opening one for its
    // digest would wait for a writer that never comes.
    if (!S_ISDIR(lst.st_mode) && !S_ISLNK(lst.st_mode) && !S_ISREG(lst.st_mode)) {
      QVPKG_WARN(kTarget, "'{}' is {}, not a file, directory or symbolic link. skip this file", full, KindText(lst.st_mode));
      skipped.push_back(full);
      return qv::Status::OK();
    }
    // Nothing is recorded that the metadata would read back as something else.
    if (auto why = metadata::unstorable_path_reason(rel)) return BErr("cannot package '" + full + "': " + *why);
    // A link is tested before a directory: a link to a directory stays a link.
    if (S_ISDIR(lst.st_mode)) {
      QVPKG_INFO(kTarget, "enter directory '{}'", full);
      PackageMetaFile f;
      f.path = rel;
      f.file_type = PackageMetaFileTypes::Dir;
      // Its archive header takes the status read here.
      dirs.push_back({meta.files.size(), FileStamp::Of(lst)});
      meta.files.push_back(std::move(f));
      return Dir(full, rel, dfd, name);
    }
    if (S_ISLNK(lst.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(dfd, name.c_str(), target, sizeof target - 1);
      if (n < 0) return BErr("failed to read link from '" + full + "'", SysError(errno));
      std::string t = lossy_utf8(std::string(target, static_cast<size_t>(n)));
      if (!t.empty() && t[0] == '/') {
        QVPKG_WARN(kTarget,
                   "qvpkg can only support relative path in symlink. but '{} -> {}' is not relative path. skip this file",
                   full, t);
        return qv::Status::OK();
      }
      if (auto why = metadata::unstorable_link_reason(t))
        return BErr("cannot package the symbolic link '" + full + "' -> '" + t + "': " + *why);
      // The installer refuses a link that leads out of the root: so does the build.
      if (qv::Status out = check_link_target(rel, t); !out.ok())
        return BErr("cannot package the symbolic link '" + full + "' -> '" + t + "'", out);
      PackageMetaFile f;
      f.path = rel;
      f.file_type = PackageMetaFileTypes::Symlink;
      f.link = t;
      meta.files.push_back(std::move(f));
      return qv::Status::OK();
    }
    if (spec.configs) {
      for (const auto& c : *spec.configs) {
        if (c.path == rel) {
          QVPKG_WARN(kTarget, "config file is included in the package, ignore '{}'", full);
          return qv::Status::OK();
        }
      }
    }
    // The digests are taken afterwards, on several threads.
    PackageMetaFile f;
    f.path = rel;
    f.file_type = PackageMetaFileTypes::File;
    f.permission = st_mode_to_file_permission(lst.st_mode);
    f.size = static_cast<uint64_t>(lst.st_size);
    digests.push_back({meta.files.size(), full, FileStamp::Of(lst)});
    meta.files.push_back(std::move(f));
    return qv::Status::OK();
  }

  static const char* KindText(mode_t m) {
    if (S_ISFIFO(m)) return "a named pipe";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    return "of an unknown kind";
  }

  struct DigestJob {
    size_t index;  // in meta.files
    std::string full;
    FileStamp stamp;  // as the walk saw it
  };
  std::vector<DigestJob> digests = {};
  std::vector<std::pair<size_t, FileStamp>> dirs = {};  // index in meta.files, status
  std::vector<std::string> skipped = {};

  // Files up to kHoldFile bytes are held in memory, kHoldBudget bytes in all.
  static constexpr uint64_t kHoldFile = 256 * 1024;
  static constexpr uint64_t kHoldBudget = 256ull << 20;
  std::atomic<uint64_t> held_total{0};

  qv::Status Digest(DigestJob& job, std::vector<char>& chunk, std::mutex& progress_mu, uint64_t& read_total) {
    QVPKG_DEBUG(kTarget, "checksum '{}'", job.full);
    int fd = open_payload_file(job.full);
    if (fd < 0)
      return BErr("failed to read file '" + job.full + "' while calculating checksum for it", SysError(errno));
    // Only the size the walk saw is read; the stamp check after the read
    // tells a file that was replaced, grew or shrank since the walk (its
    // inode, size or times differ), so none is needed before it.
    Digests dg;
    uint64_t got = 0;
    bool hold = job.stamp.size <= kHoldFile && held_total.fetch_add(job.stamp.size) + job.stamp.size <= kHoldBudget;
    std::string held;
    if (hold) held.reserve(job.stamp.size);
    while (got < job.stamp.size) {
      ssize_t n = read(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), job.stamp.size - got)));
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return BErr("failed to read file " + job.full + " while calculating checksum for it", SysError(err));
      }
      if (n == 0) break;
      dg.Update(chunk.data(), static_cast<size_t>(n));
      if (hold) held.append(chunk.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
      read_total += static_cast<uint64_t>(n);
      std::lock_guard<std::mutex> l(progress_mu);
      progress.add(static_cast<uint64_t>(n));
    }
    // The digests hold what the metadata records only if nothing wrote to
    // the file while it was read.
    qv::Status same = job.stamp.Check(fd, job.full);
    close(fd);
    if (same.ok() && got != job.stamp.size) same = FileStamp::Changed(job.full);
    QV_RETURN_IF_ERROR(same);
    if (hold) job.stamp.held = std::make_shared<const std::string>(std::move(held));
    PackageMetaFile& f = meta.files[job.index];
    dg.Final(f.md5.data(), f.sha1.data());
    return qv::Status::OK();
  }

  // Digests the files the walk found before a walk failure (all of them
  // without one); the failure reported is the first in walk order.
  qv::Status DigestAll(unsigned threads, const qv::Status& walk_failure) {
    std::mutex progress_mu;  // the progress reporter is not thread-safe
    std::mutex total_mu;     // guards total
    qv::Status s = ParallelForEach(digests.size(), threads, [&](size_t i) {
      static thread_local std::vector<char> chunk(kChecksumChunk);
      uint64_t n = 0;
      qv::Status r = Digest(digests[i], chunk, progress_mu, n);
      std::lock_guard<std::mutex> l(total_mu);
      total += n;
      return r;
    });
    return s.ok() ? walk_failure : s;
  }
};

}  // namespace

qv::Result<uint64_t> PackageBuilder::calculate_checksum(tui::TuiController& ctl, PackageMeta& meta,
                                                        std::vector<FileStamp>& stamps) const {
  ctl.task_start(kChecksumTask);
  Walker w{spec_, input_, ctl, meta};
  qv::Status walked = w.Dir(input_, "");
  if (walked.ok()) {
    qv::Status through = metadata::check_link_traversal(meta.files);
    if (!through.ok()) walked = BErr("cannot package '" + input_ + "'", through);
  }
  qv::Status s = w.DigestAll(threads_ != 0 ? threads_ : WorkerThreads(), walked);
  w.progress.flush();
  QV_RETURN_IF_ERROR(ctl.task_finish_result(kChecksumTask, s));
  stamps.assign(meta.files.size(), FileStamp{});
  for (const auto& job : w.digests) stamps[job.index] = job.stamp;
  for (const auto& [index, stamp] : w.dirs) stamps[index] = stamp;
  if (!w.skipped.empty()) {
    std::string text = "Skipped, not a file, directory or symbolic link:\n";
    for (const auto& p : w.skipped) text += "\t" + p + "\n";
    ctl.prompt_show({tui::TuiText::yellow(text)});
  }
  return w.total;
}

qv::Status PackageBuilder::write_data(tui::TuiController& ctl, ByteSink& out, const PackageMeta& meta,
                                      const std::vector<FileStamp>& stamps, uint64_t total) const {
  // Small payloads are not worth the threads.
  unsigned threads = threads_ != 0 ? threads_ : (total < 4 * GzipWriter::kGzipBlock ? 1 : WorkerThreads());
  GzipWriter gz(out, static_cast<int>(level_), threads);
  TarWriter tar(gz);
  auto copy = ctl.clone();
  tui::TuiControllerContext c;
  c.lines_before_dialog = 1;
  c.lines_before_prompt = 1;
  copy->set_context(c);
  copy->task_start_bytes(kCompressTask, total);
  tui::TaskProgress progress(*copy, kCompressTask);

  auto body = [&]() -> qv::Status {
    TarHeader base;
    base.uid = get_current_uid();
    base.gid = get_current_gid();
    base.mode = 0666;
    base.mtime = get_unix_now();
    base.typeflag = '\0';
    base.empty_devices = true;

    QVPKG_DEBUG(kTarget, "add '{}'", "pkgspec.yaml");
    auto yaml = spec_.to_yaml();
    if (!yaml.ok()) return Chain(kBuilderYamlError, yaml.status().message(), yaml.status());
    qv::Status s = tar.AppendText(base, "./pkgspec.yaml", *yaml);
    if (!s.ok()) return BErr("failed to write the package file", s);

    std::string meta_name = "./usr/local/qvpkg/" + spec_.pkgname + ".ini";
    QVPKG_INFO(kTarget, "add '{}' to '{}'", "pkgmeta.ini", meta_name);
    s = tar.AppendText(base, meta_name, meta.to_string());
    if (!s.ok()) return BErr("failed to write the package file", s);

    for (size_t i = 0; i < meta.files.size(); ++i) {
      const PackageMetaFile& f = meta.files[i];
      std::string src = input_ + "/" + f.path;
      TarHeader h;
      struct stat st;
      switch (f.file_type) {
        case PackageMetaFileTypes::File: {
          if (i < stamps.size() && stamps[i].held) {
            // The bytes the digests were taken of.
            const FileStamp& fs = stamps[i];
            h = {fs.mode, fs.uid, fs.gid, fs.size, static_cast<uint64_t>(fs.mtime.tv_sec), '0', false};
            QVPKG_DEBUG(kTarget, "add file '{}' from '{}'", f.path, src);
            StringReader sr(*fs.held);
            CallbackRead cr(sr, [&](const char*, size_t n) { progress.add(n); });
            s = tar.Append(h, f.path, "", &cr);
            if (!s.ok()) return BErr("failed to read file '" + src + "'", s);
            break;
          }
          int fd = open_payload_file(src);
          if (fd < 0) return BErr("failed to open file " + src, SysError(errno));
          if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            return BErr("failed to read attribute " + src, SysError(err));
          }
          // The file must be the one the digests were taken of, and stay so
          // while it is copied.
          FileStamp stamp = FileStamp::Of(st);
          if (!S_ISREG(st.st_mode) || stamp.size != f.size || i >= stamps.size() || !(stamps[i] == stamp)) {
            close(fd);
            return FileStamp::Changed(src);
          }
          h = {st.st_mode, st.st_uid, st.st_gid, static_cast<uint64_t>(st.st_size),
               static_cast<uint64_t>(st.st_mtime), '0', false};
          QVPKG_DEBUG(kTarget, "add file '{}' from '{}'", f.path, src);
          FdReader fr(fd);
          CallbackRead cr(fr, [&](const char*, size_t n) { progress.add(n); });
          s = tar.Append(h, f.path, "", &cr);
          qv::Status same = s.ok() ? stamp.Check(fd, src) : qv::Status::OK();
          close(fd);
          if (!s.ok()) return BErr("failed to read file '" + src + "'", s);
          QV_RETURN_IF_ERROR(same);
          break;
        }
        case PackageMetaFileTypes::Symlink:
          if (lstat(src.c_str(), &st) != 0) return BErr("failed to read attribute " + src, SysError(errno));
          h = {st.st_mode, st.st_uid, st.st_gid, 0, static_cast<uint64_t>(st.st_mtime), '2', false};
          QVPKG_DEBUG(kTarget, "add symlink '{}' -> '{}'", f.path, f.link);
          s = tar.Append(h, f.path, f.link, nullptr);
          if (!s.ok()) return BErr("failed to write into package", s);
          break;
        case PackageMetaFileTypes::Dir:
          if (i < stamps.size() && stamps[i].type == S_IFDIR) {
            const FileStamp& ds = stamps[i];  // as the walk read it
            h = {(ds.mode & ~static_cast<uint32_t>(S_IFMT)) | S_IFDIR, ds.uid, ds.gid, 0,
                 static_cast<uint64_t>(ds.mtime.tv_sec), '5', false};
          } else {
            if (lstat(src.c_str(), &st) != 0) return BErr("failed to read attribute " + src, SysError(errno));
            h = {(st.st_mode & ~static_cast<uint32_t>(S_IFMT)) | S_IFDIR, st.st_uid, st.st_gid, 0,
                 static_cast<uint64_t>(st.st_mtime), '5', false};
          }
          QVPKG_DEBUG(kTarget, "add dir '{}'", f.path);
          s = tar.Append(h, f.path, "", nullptr);
          if (!s.ok()) return BErr("failed to write into package", s);
          break;
      }
    }
    return qv::Status::OK();
  };

  qv::Status body_result = body();
  progress.flush();
  qv::Status result = copy->task_finish_result(kCompressTask, body_result);
  // The archive is closed also after a failure (end blocks and trailer).
  qv::Status fin = tar.Finish();
  qv::Status gzfin = gz.Finish();
  if (!result.ok()) return result;
  if (!fin.ok()) return BErr("failed to write the package file", fin);
  if (!gzfin.ok()) return BErr("failed to write the package file", gzfin);
  return qv::Status::OK();
}

qv::Status PackageBuilder::write_package(tui::TuiController& ctl) {
  PackageMeta meta = prepare_checksum();
  if (spec_.configs)
    for (const auto& c : *spec_.configs)
      if (auto why = metadata::unstorable_path_reason(c.path))
        return BErr("cannot record the config file '" + c.path + "': " + *why);
  std::vector<FileStamp> stamps;
  QV_ASSIGN_OR_RETURN(uint64_t total, calculate_checksum(ctl, meta, stamps));
  if (dryrun_) {
    QVPKG_INFO(kTarget, "this is a dryrun build, no artifact will be written to disk");
    NullSink sink;
    return write_data(ctl, sink, meta, stamps, total);
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force_ ? O_TRUNC : O_EXCL);
  int fd = open(output_.c_str(), flags, 0666);
  if (fd < 0) return BErr("failed to create '" + output_ + "'", SysError(errno));
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  FdSink sink(fd);
  qv::Status s = write_data(ctl, sink, meta, stamps, total);
  qv::Status closed = sink.Close();
  if (s.ok() && !closed.ok()) s = BErr("failed to write the package file", closed);
  // A failed build leaves no partial package behind (an output that is no
  // regular file, a device say, is left alone).
  if (!s.ok() && regular) (void)unlink(output_.c_str());
  return s;
}

}  // namespace qvpkg::package
