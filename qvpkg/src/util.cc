/*
 * Provides low-level helpers: stopping on SIGINT, locks on files and directories, creating and
 * removing paths, path checks and ordering, UTF-8 and hex text, and MD5 and SHA-1 digests over a
 * Reader. On the first SIGINT a dedicated thread sets USER_STOP and makes USER_STOP_FD readable,
 * so both polling and waiting code can stop. FileLock and DirLock hold flock locks through open
 * descriptors that their destructors close.
 */
#include "qvpkg/src/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"

namespace qvpkg {

constexpr const char* kTarget = "qvpkg";

std::atomic<bool> USER_STOP{false};

// The static is created once, on the first call, and the same descriptor is returned from then on.
// It is -1 if eventfd failed, which handler_ctrl_c checks before writing.
int USER_STOP_FD() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Runs on the sigwait thread rather than in a signal handler, so logging and stdio are allowed
// here.
void handler_ctrl_c() {
  if (USER_STOP.load()) {
    fputs("\nSIGINT received twice, exit now\n", stderr);
    QVPKG_INFO(kTarget, "SIGINT received twice, exit now");
    // _exit skips destructors and atexit handlers, so cleanup that hangs cannot delay the exit.
    _exit(255);
  }
  fputs("\nSIGINT received, exiting\n", stderr);
  QVPKG_INFO(kTarget, "SIGINT received, exiting");
  // The flag is set before the write, so a thread woken through the descriptor already finds
  // USER_STOP true.
  USER_STOP.store(true);
  uint64_t one = 1;
  if (USER_STOP_FD() >= 0) (void)!write(USER_STOP_FD(), &one, sizeof one);
}

// Call this before other threads start: they inherit the blocked mask, whereas a thread with
// SIGINT unblocked could receive it with the default action and end the process. With SIGINT
// blocked everywhere, sigwait picks it up.
qv::Status InstallInterruptHandler() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  (void)USER_STOP_FD();  // made before any thread may wait on it
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return SysError(rc);
  try {
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && sig == SIGINT) handler_ctrl_c();
      }
    }).detach();
  } catch (const std::exception& e) {
    return Error(kErrIo, e.what());
  }
  return qv::Status::OK();
}

qv::Result<FileLock> FileLock::lock(const std::string& path) {
  // The lock file sits in a shared temporary directory: never follow a link
  // planted there, never accept anything but a regular file, keep it private.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno; the later error paths do the same.
    int e = errno;
    close(fd);
    return SysError(e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error(kErrIo, "lock file '" + path + "' is not a regular file");
  }
  // The holder writes its pid, so that whoever waits can name it.
  auto hold = [&]() -> qv::Result<FileLock> {
    // Runs only once the lock is held. The file is emptied first, since 42 written over 1234 would
    // read 4234. On success the descriptor passes to the FileLock; on failure it is closed here.
    std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        fsync(fd) != 0) {
      int e = errno;
      flock(fd, LOCK_UN);
      close(fd);
      return SysError(e);
    }
    return FileLock(fd);
  };
  // Tried without blocking first, so that the pid of the holder can be read and logged before the
  // wait.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return hold();
  if (errno != EWOULDBLOCK) {
    int e = errno;
    close(fd);
    return SysError(e);
  }
  std::string text;
  char buf[256];
  for (off_t off = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      int e = errno;
      close(fd);
      return SysError(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  QVPKG_WARN(kTarget, "waiting for another qvpkg to exit (pid = {})", text);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    close(fd);
    return SysError(e);
  }
  return hold();
}

namespace {

// Takes a flock of `how` on `fd`, waiting with a warning when it is held.
qv::Status FlockDir(int fd, int how, const std::string& dir) {
  if (flock(fd, how | LOCK_NB) == 0) return qv::Status::OK();
  if (errno == EWOULDBLOCK) {
    QVPKG_WARN(kTarget, "waiting for another qvpkg working in '{}' to finish", dir);
    int rc;
    do rc = flock(fd, how); while (rc != 0 && errno == EINTR);
    if (rc == 0) return qv::Status::OK();
  }
  return IoChain("failed to lock directory '" + dir + "'", errno);
}

}  // namespace

// Takes shared locks on the ancestors and an exclusive lock on the deepest directory that exists.
// For /opt/x/new with new missing, / and /opt are locked shared and /opt/x exclusively. Runs in
// separate subtrees thus proceed together, while a run on one of their ancestors has to wait.
qv::Result<DirLock> DirLock::lock(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  DirLock held;
  std::string dir = "/";
  for (size_t depth = 0;; ++depth) {
    struct stat st;
    std::string child = depth < parts.size() ? (dir == "/" ? "/" : dir + "/") + parts[depth] : std::string();
    bool deepest = child.empty() || stat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An ancestor that cannot be opened is passed over; only the deepest directory must open.
    if (fd < 0 && deepest) return IoChain("failed to lock directory '" + dir + "'", errno);
    if (fd >= 0) {
      // Stored before locking, so that an early return closes it through the destructor of held.
      held.fds_.push_back(fd);
      QV_RETURN_IF_ERROR(FlockDir(fd, deepest ? LOCK_EX : LOCK_SH, dir));
      // The child may have been made while this one waited.
      if (deepest && !child.empty() && stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        (void)flock(fd, LOCK_SH);
        // This directory is now an ancestor, so its lock was turned from exclusive to shared and
        // the walk goes on into the child.
        deepest = false;
      }
    }
    if (deepest) return held;
    dir = child;
  }
}

DirLock::~DirLock() {
  for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) close(*it);
}

qv::Status FileLock::unlock() {
  if (fd_ < 0) return qv::Status::OK();
  (void)ftruncate(fd_, 0);
  if (flock(fd_, LOCK_UN) != 0) return SysError(errno);
  return qv::Status::OK();
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  (void)unlock();
  close(fd_);
}

// 0 and 1 both take the singular form.
std::string auto_plural(uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count > 1 ? plural : singular);
}

static std::optional<std::string> parent_of(const std::string& path) {
  // The parent as the platform computes it: none for "/" and for "".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  // A single relative name has the empty string as its parent, which ends the recursion in
  // create_dir_all: a/b gives a, then a gives "".
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

// Recurses to the parent first, so directories are made from the top down. The recursion stops at
// the first entry that exists, of whatever kind. A dry run walks and logs the same way but makes
// nothing.
qv::Status create_dir_all(const std::optional<std::string>& path, bool dryrun) {
  if (!path || path->empty()) return qv::Status::OK();
  struct stat st;
  if (lstat(path->c_str(), &st) == 0) return qv::Status::OK();
  QV_RETURN_IF_ERROR(create_dir_all(parent_of(*path), dryrun));
  QVPKG_INFO(kTarget, "creating directory '{}'", *path);
  if (dryrun) return qv::Status::OK();
  // EEXIST is accepted, since another process may have made the directory after the lstat above.
  if (mkdir(path->c_str(), 0777) != 0 && errno != EEXIST)
    return IoChain("failed to create directory '" + *path + "'", errno);
  return qv::Status::OK();
}

qv::Status create_dir_skip_existed(const std::string& path, bool dryrun) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return qv::Status::OK();
  return create_dir_all(path, dryrun);
}

// Removes a file, a link or an empty directory. A directory with entries is left in place, and a
// path that stat cannot reach is logged and skipped; both return OK.
qv::Status delete_file_or_dir(const std::string& path, bool dryrun) {
  QVPKG_INFO(kTarget, "removing file or directory '{}'", path);
  if (dryrun) return qv::Status::OK();
  struct stat lst;
  // Looks at the link itself, so a dangling link is still unlinked rather than skipped as missing.
  bool is_link = lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  struct stat st;
  if (!is_link && stat(path.c_str(), &st) != 0) {
    QVPKG_WARN(kTarget, "skip removing file or directory '{}': {}", path, SysError(errno).message());
    return qv::Status::OK();
  }
  // A link is removed itself, never the directory it points to.
  if (!is_link && S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return IoChain("failed to read directory '" + path + "'", errno);
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      empty = false;
      break;
    }
    closedir(d);
    if (!empty) return qv::Status::OK();
    if (rmdir(path.c_str()) != 0) return IoChain("failed to remove directory '" + path + "'", errno);
    return qv::Status::OK();
  }
  if (unlink(path.c_str()) != 0) return IoChain("failed to remove file '" + path + "'", errno);
  return qv::Status::OK();
}

uint64_t get_unix_now() { return static_cast<uint64_t>(time(nullptr)); }
uid_t get_current_uid() { return getuid(); }
gid_t get_current_gid() { return getgid(); }

// The views point into path, so its storage must outlive the result. Repeated slashes and '.'
// vanish, except a leading '.' in a relative path: /a/./b//c gives /, a, b, c and ./a gives ., a.
// '..' is kept.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = true;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty()) {
      if (c != "." || (first && out.empty())) out.push_back(c);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

// Comparing by component differs from comparing the strings: a/b sorts before a-b because a is a
// prefix of a-b, though the byte '-' is below '/'. A directory sorts before the paths beneath it.
int file_path_compare(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    int c = ca[i].compare(cb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

qv::Status check_relative_path(std::string_view path) {
  auto bad = [&](const char* why) {
    return Error(kErrUnsafePath, "unsafe path '" + std::string(path) + "': " + why);
  };
  if (path.empty()) return bad("empty path");
  if (path[0] == '/') return bad("absolute path");
  if (path.find('\0') != std::string_view::npos) return bad("NUL byte in path");
  size_t i = 0;
  // The <= lets a trailing slash be seen: for "a/" i reaches 2, the size, and the component there
  // is empty, so the path is refused.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty()) return bad("empty component");
    if (c == ".") return bad("'.' component");
    if (c == "..") return bad("'..' component");
    i = j + 1;
  }
  return qv::Status::OK();
}

// Works on the text alone, without touching the file system. The stack starts as the directory of
// the link, and each '..' pops one level: for a/b/link, ../../c empties the stack and passes,
// while ../../../c finds it empty and is refused.
qv::Status check_link_target(std::string_view link_path, std::string_view target) {
  auto bad = [&] {
    return Error(kErrUnsafePath, "unsafe symbolic link '" + std::string(link_path) + "' -> '" +
                                     std::string(target) + "': target leaves the installation root");
  };
  if (target.empty() || target[0] == '/') return bad();
  std::vector<std::string_view> stack;
  auto comps = path_components(link_path);
  if (!comps.empty()) comps.pop_back();
  for (auto c : comps) stack.push_back(c);
  for (auto c : path_components(target)) {
    if (c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return bad();
      stack.pop_back();
    } else {
      stack.push_back(c);
    }
  }
  return qv::Status::OK();
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and gives (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates. C0 80 decodes to 0, below the
    // 0x80 where two-byte forms begin.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence at i; else replace one byte.
    bool ok = false;
    // Lengths are tried from 1 up and the first valid one wins, so each pass copies one character.
    for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (is_utf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        ok = true;
        break;
      }
    }
    if (!ok) {
      // One replacement character for each bad byte: E2 82 at the end of the text yields two.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string hex_lower(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// May return fewer than n bytes; 0 for a non-zero n means the end of the input.
qv::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SysError(errno);
  }
}

qv::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

struct Digests::Impl {
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
};

Digests::Digests() : impl_(new Impl) {
  EVP_DigestInit_ex(impl_->md5, EVP_md5(), nullptr);
  EVP_DigestInit_ex(impl_->sha1, EVP_sha1(), nullptr);
}

Digests::~Digests() {
  EVP_MD_CTX_free(impl_->md5);
  EVP_MD_CTX_free(impl_->sha1);
  delete impl_;
}

void Digests::Update(const void* data, size_t n) {
  EVP_DigestUpdate(impl_->md5, data, n);
  EVP_DigestUpdate(impl_->sha1, data, n);
}

// Finishing closes both contexts, so no Update may follow.
void Digests::Final(uint8_t md5[16], uint8_t sha1[20]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->md5, md5, &len);
  EVP_DigestFinal_ex(impl_->sha1, sha1, &len);
}

// buf must not be empty: a read of size 0 returns 0, which the loop takes as the end. progress
// gets the size of each block, not a running total. On a read error md5 and sha1 keep their old
// contents.
qv::Status digest_all(Reader& r, std::vector<char>& buf, const std::function<void(uint64_t)>& progress,
                      std::array<uint8_t, 16>& md5, std::array<uint8_t, 20>& sha1) {
  Digests dg;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    dg.Update(buf.data(), *n);
    progress(*n);
  }
  dg.Final(md5.data(), sha1.data());
  return qv::Status::OK();
}

qv::Status check_trusted_file(const std::string& path) {
  uid_t me = geteuid();
  auto owner_ok = [&](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };
  struct stat st;
  // lstat does not follow a link, so a symbolic link fails the regular-file test below, whatever
  // it points to.
  if (lstat(path.c_str(), &st) != 0) return IoChain("failed to read metadata for file '" + path + "'", errno);
  if (!S_ISREG(st.st_mode)) return Error(kErrIo, "'" + path + "' is not a regular file");
  if (!owner_ok(st))
    return Error(kErrIo, fmt::format("'{}' is owned by uid {}, neither root nor the running user", path, st.st_uid));
  // 022 covers the write bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022 is 020
  // and is refused.
  if ((st.st_mode & 022) != 0)
    return Error(kErrIo, fmt::format("'{}' (mode {:04o}) can be written by users other than root and its owner", path,
                                     st.st_mode & 07777));
  return qv::Status::OK();
}

// O_NOFOLLOW makes open fail when the last component is a link; links in earlier directories are
// still followed. Returns -1 with errno set on failure; otherwise the caller must close the
// descriptor.
int open_read_nofollow(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace qvpkg
