#include "qvpkg/src/executer/placeholder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <array>
#include <atomic>
#include <climits>
#include <vector>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"

namespace qvpkg::executer::install {

namespace {

constexpr const char* kTarget = "qvpkg::executer::install";
constexpr size_t kCopyChunk = 256 * 1024;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

qv::Status AlreadyExists(std::string msg) { return Chain(kErrIo, std::move(msg), SysError(EEXIST)); }

// The process's umask, read from /proc without changing it; UINT32_MAX when
// that fails, so that every mode is set explicitly.
uint32_t ProcessUmask() {
  static const uint32_t mask = [] {
    FILE* f = fopen("/proc/self/status", "re");
    if (f == nullptr) return UINT32_MAX;
    char line[256];
    unsigned m = 07777;
    while (fgets(line, sizeof line, f) != nullptr)
      if (sscanf(line, "Umask: %o", &m) == 1) break;
    fclose(f);
    return m == 07777 ? UINT32_MAX : static_cast<uint32_t>(m);
  }();
  return mask;
}

// Whether a file created with `created` mode bits must still be given
// `permission` explicitly.
bool NeedsChmod(uint32_t created, uint32_t permission) {
  uint32_t mask = ProcessUmask();
  return mask == UINT32_MAX || (created & ~mask) != (permission & 07777);
}

// Gives the open file `fd`, created with mode bits `created`, its
// `permission` (when the creation left it different) and modification time.
// The time is best effort, as tar's is.
qv::Status SetModeAndTime(int fd, uint32_t created, uint32_t permission, int64_t mtime, const std::string& name) {
  if (NeedsChmod(created, permission) && fchmod(fd, permission & 07777) != 0)
    return IoChain("failed to set permission for file '" + name + "'", errno);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = mtime;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  (void)futimens(fd, ts);
  return qv::Status::OK();
}

// How an unnamed file gets its name: through its descriptor (which takes
// CAP_DAC_READ_SEARCH) or through its entry in /proc/self/fd. The first way
// that works is kept.
enum LinkWay : int { kLinkUntried, kLinkEmptyPath, kLinkProc };
std::atomic<int> g_link_way{kLinkUntried};

// Links the unnamed file `fd` at `path`; 0 or the errno of the failure
// (EEXIST when something is at `path`).
int LinkUnnamed(int fd, const std::string& path) {
  int way = g_link_way.load(std::memory_order_relaxed);
  if (way != kLinkProc) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
      g_link_way.store(kLinkEmptyPath, std::memory_order_relaxed);
      return 0;
    }
    // Without the capability the descriptor is not taken and the empty
    // name is not found.
    if (errno != ENOENT || way == kLinkEmptyPath) return errno;
  }
  char proc[48];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    g_link_way.store(kLinkProc, std::memory_order_relaxed);
    return 0;
  }
  return errno;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string placeholder_path(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view suffix(kPreAllocSuffix);
  if (path.size() - start + suffix.size() <= kFileNameMax) return path + kPreAllocSuffix;
  Digests dg;
  dg.Update(path.data() + start, path.size() - start);
  std::array<uint8_t, 16> md5;
  std::array<uint8_t, 20> sha1;
  dg.Final(md5.data(), sha1.data());
  return path.substr(0, start) + "." + hex_lower(sha1.data(), sha1.size()) + kPreAllocSuffix;
}

uint32_t mode_for_installer(uint32_t mode, uint64_t uid, uint64_t gid, const std::string& path) {
  uint32_t drop = 0;
  if ((mode & S_ISUID) && uid != geteuid()) drop |= S_ISUID;
  if ((mode & S_ISGID) && gid != getegid()) drop |= S_ISGID;
  if (drop != 0)
    QVPKG_WARN(kTarget, "dropping the set-id bits of '{}' (mode {:04o}): its owner {}:{} is not restored", path,
               mode & 07777, uid, gid);
  return mode & ~drop;
}

qv::Status pre_alloc_file(const std::string& path, uint64_t size, bool allow_existing, bool dryrun) {
  return pre_alloc_file(path, size, allow_existing, dryrun, true);
}

qv::Status pre_alloc_file(const std::string& path, uint64_t size, bool allow_existing, bool dryrun, bool reserve) {
  if (!allow_existing && Exists(path))
    return AlreadyExists("try to prealloc file, but '" + path + "' exists in the filesystem");
  if (dryrun) return qv::Status::OK();
  std::string ph = placeholder_path(path);
  QVPKG_INFO(kTarget, "preallocating file '{}'", ph);
  // A placeholder left by an earlier run is replaced.
  int fd = open(ph.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (unlink(ph.c_str()) != 0) return IoChain("unable to remove placeholder file " + ph, errno);
    fd = open(ph.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return IoChain("failed to allocate disk for file '" + ph + "'", errno);
  int rc = 0;
  if (size > 0) {
    // Reserve the blocks where the file system can; else extend the file.
    rc = reserve ? fallocate(fd, 0, 0, static_cast<off_t>(size)) : ftruncate(fd, static_cast<off_t>(size));
    if (rc != 0 && reserve && (errno == EOPNOTSUPP || errno == ENOSYS)) rc = ftruncate(fd, static_cast<off_t>(size));
  }
  int err = errno;
  close(fd);
  if (rc != 0) {
    // A placeholder that could not be reserved is taken back at once: no
    // later clean-up knows of it.
    (void)unlink(ph.c_str());
    return IoChain("failed to allocate disk for file '" + ph + "'", err);
  }
  return qv::Status::OK();
}

qv::Status copy_symlink_after_prealloc_by_reader(const std::string& target, const std::string& path, bool dryrun,
                                                 bool allow_existing, const Progress& progress) {
  QVPKG_INFO(kTarget, "creating symlink '{}' content '{}'", path, target);
  if (!allow_existing && Exists(path))
    return AlreadyExists("try to create symlink, but file '" + path + "' exists in the filesystem");
  if (dryrun) {
    progress(0);
    return qv::Status::OK();
  }
  std::string ph = placeholder_path(path);
  if (unlink(ph.c_str()) != 0) return IoChain("failed to remove prealloc file '" + ph + "'", errno);
  if (allow_existing) (void)unlink(path.c_str());
  if (symlink(target.c_str(), path.c_str()) != 0) return IoChain("failed to create symlink '" + path + "'", errno);
  return qv::Status::OK();
}

qv::Status copy_file_after_prealloc_by_reader(Reader& reader, uint64_t size, uint32_t permission, int64_t mtime,
                                              const std::optional<std::string>& link, bool skip,
                                              const std::string& path, bool dryrun, bool allow_existing,
                                              bool keep_existing, const Progress& progress) {
  if (skip) return qv::Status::OK();
  if (link) return copy_symlink_after_prealloc_by_reader(*link, path, dryrun, allow_existing, progress);
  std::string ph = placeholder_path(path);
  std::string dest = path;
  if (keep_existing && Exists(path)) {
    QVPKG_WARN(kTarget, "file '{}' already exists. qvpkg will install with suffix '.qvpkgnew'", path);
    dest = path + ".qvpkgnew";
  }
  auto exists_error = [&] { return AlreadyExists("try to create new file, but '" + dest + "' exists in the filesystem"); };
  if (dryrun) {
    if (!allow_existing && Exists(dest)) return exists_error();
    progress(size);
    return qv::Status::OK();
  }
  // The placeholder must be the regular file AllocDisk made: never follow a link.
  int fd = open(ph.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoChain("failed to open temp file '" + ph + "'", errno);
  static thread_local std::vector<char> buf(kCopyChunk);
  uint64_t written = 0;
  qv::Status failed;
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n.ok()) {
      failed = Chain(kErrIo, "failed to write into file '" + ph + "'", n.status());
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = pwrite(fd, buf.data() + off, *n - off, static_cast<off_t>(written + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failed = IoChain("failed to write into file '" + ph + "'", errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!failed.ok()) break;
    written += *n;
    progress(*n);
  }
  // The placeholder was reserved at full length: cut it to what was written.
  if (failed.ok() && written != size && ftruncate(fd, static_cast<off_t>(written)) != 0)
    failed = IoChain("failed to write into file '" + ph + "'", errno);
  // Mode and time are set through the open placeholder, before it is moved:
  // nothing at the final path is opened or followed afterwards. A mode the
  // placeholder was created with already needs no change.
  if (failed.ok()) failed = SetModeAndTime(fd, 0666, permission, mtime, dest);
  if (close(fd) != 0 && failed.ok()) failed = IoChain("failed to write into file '" + ph + "'", errno);
  if (!failed.ok()) return failed;
  if (allow_existing) {
    struct stat st;
    if (lstat(dest.c_str(), &st) == 0 && unlink(dest.c_str()) != 0)
      return IoChain("failed to remove file '" + dest + "'", errno);
    if (rename(ph.c_str(), dest.c_str()) != 0)
      return IoChain("failed to rename from '" + ph + "' to '" + dest + "'", errno);
  } else {
    // The move itself refuses an existing path: no separate look beforehand.
    int rc = renameat2(AT_FDCWD, ph.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without the flag
      if (Exists(dest)) return exists_error();
      rc = rename(ph.c_str(), dest.c_str());
    }
    if (rc != 0 && errno == EEXIST) return exists_error();
    if (rc != 0) return IoChain("failed to rename from '" + ph + "' to '" + dest + "'", errno);
  }
  QVPKG_INFO(kTarget, "writing to '{}'", dest);
  return qv::Status::OK();
}

qv::Status copy_file_after_prealloc_by_path(const std::string& source, const std::string& destination, bool dryrun,
                                            bool allow_existing, bool keep_existing, const Progress& progress) {
  struct stat lst;
  if (lstat(source.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(source.c_str(), buf, sizeof buf - 1);
    if (n < 0) return IoChain("failed to read link from '" + source + "'", errno);
    return copy_symlink_after_prealloc_by_reader(lossy_utf8(std::string(buf, static_cast<size_t>(n))), destination,
                                                 dryrun, allow_existing, progress);
  }
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoChain("failed to open '" + source + "'", errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return IoChain("failed to read metadata from file '" + source + "'", err);
  }
  FdReader r(fd);
  uint32_t mode = mode_for_installer(st.st_mode & 07777, st.st_uid, st.st_gid, destination);
  qv::Status s = copy_file_after_prealloc_by_reader(r, static_cast<uint64_t>(st.st_size), mode,
                                                    st.st_mtime, std::nullopt, S_ISDIR(st.st_mode), destination,
                                                    dryrun, allow_existing, keep_existing, progress);
  close(fd);
  return s;
}

bool unnamed_files_work(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

qv::Status write_new_file(const std::string& path, const std::string& data, uint32_t permission, int64_t mtime,
                          const Progress& progress) {
  auto exists_error = [&] { return AlreadyExists("try to create new file, but '" + path + "' exists in the filesystem"); };
  int fd = open(ParentDir(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, permission & 0777);
  if (fd >= 0) {
    qv::Status failed;
    for (size_t off = 0; off < data.size();) {
      ssize_t w = write(fd, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = IoChain("failed to write into file '" + path + "'", errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (failed.ok()) failed = SetModeAndTime(fd, permission & 0777, permission, mtime, path);
    // An unnamed file that fails goes with its descriptor: nothing to take back.
    int linked = failed.ok() ? LinkUnnamed(fd, path) : 0;
    close(fd);
    if (!failed.ok()) return failed;
    if (linked == 0) {
      progress(data.size());
      QVPKG_INFO(kTarget, "writing to '{}'", path);
      return qv::Status::OK();
    }
    if (linked == EEXIST) return exists_error();
    if (linked == ENOSPC || linked == EDQUOT) return IoChain("failed to write into file '" + path + "'", linked);
  }
  // No unnamed files here, or no way to name them: a placeholder made now,
  // taken back when the copy fails.
  QV_RETURN_IF_ERROR(pre_alloc_file(path, data.size(), false, false, false));
  StringReader r(data);
  qv::Status s = copy_file_after_prealloc_by_reader(r, data.size(), permission, mtime, std::nullopt, false, path, false,
                                                    false, false, progress);
  if (!s.ok()) (void)unlink(placeholder_path(path).c_str());
  return s;
}

std::optional<std::string> _link_path_to_string(const std::string& link) {
  if (link.empty()) return std::nullopt;
  return lossy_utf8(link);
}

}  // namespace qvpkg::executer::install
