// Small services shared by every package operation: the interrupt flag,
// the worker lock file, dry-run aware directory creation and removal, path
// order and path safety checks, and byte readers that report progress.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"

namespace qvpkg {

// The longest file name (one path component) the file systems of the hosts
// hold, in bytes.
inline constexpr size_t kFileNameMax = 255;

// Set by the first SIGINT; watched by the threads that drive remote hosts.
extern std::atomic<bool> USER_STOP;
// An eventfd that becomes readable when USER_STOP is set (never reset), so
// that a thread blocked in poll or epoll notices the interrupt at once.
int USER_STOP_FD();

// The SIGINT action: the first sets USER_STOP, the second ends the process with 255.
void handler_ctrl_c();

// Runs handler_ctrl_c on a thread of its own for every SIGINT (SIGINT is
// blocked in the calling thread and every thread it starts later). Call it
// before starting other threads. Returns an error when the signal cannot be set up.
qv::Status InstallInterruptHandler();

// An exclusive advisory lock (flock) on a lock file, held while the value lives.
class FileLock {
 public:
  // Opens `path` (O_NOFOLLOW, mode 0600, must be a regular file) and locks it;
  // waits (with a warning naming the holder's pid) when another process holds it.
  static qv::Result<FileLock> lock(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();
  // Empties the file and releases the lock.
  qv::Status unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Advisory locks (flock) on the directories of a product path, held while
// the value lives: operations on one product directory take turns, whatever
// their temporary directories, also while that directory or its parents do
// not exist yet. From "/" down, each existing directory whose child on the
// path exists too is locked shared, and the deepest existing one exclusive:
// an operation that creates directories below that one keeps out every
// operation on a path below it, and operations on separate paths only share
// their common parents. Each directory is looked at after its parent is
// locked, so an operation that waited sees what the one before it made.
// Waits, with a warning naming the directory, while another process holds a
// lock it needs. A parent that cannot be opened (no read right) is passed by.
class DirLock {
 public:
  static qv::Result<DirLock> lock(const std::string& path);
  DirLock(DirLock&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
  DirLock& operator=(DirLock&&) = delete;
  DirLock(const DirLock&) = delete;
  ~DirLock();

 private:
  DirLock() = default;
  std::vector<int> fds_;
};

// "<count> <singular|plural>": plural when count > 1.
std::string auto_plural(uint64_t count, std::string_view singular, std::string_view plural);

// Makes sure `path` and its missing ancestors exist (top down, one log line
// each); a dry run only logs.
qv::Status create_dir_all(const std::optional<std::string>& path, bool dryrun);
// Success at once for an existing directory, else create_dir_all.
qv::Status create_dir_skip_existed(const std::string& path, bool dryrun);
// Removes a file, a link or an empty directory; a non-empty directory stays,
// a missing path is a warning. A dry run only logs.
qv::Status delete_file_or_dir(const std::string& path, bool dryrun);

uint64_t get_unix_now();
uid_t get_current_uid();
gid_t get_current_gid();
inline uint32_t st_mode_to_file_permission(uint32_t mode) { return mode & 0777; }

// The path order of payload entries: component by component, each component
// as bytes, a path that is a prefix of the other first. Returns <0, 0 or >0.
int file_path_compare(std::string_view a, std::string_view b);
// The components of a path as the platform splits them ("/" leading component,
// "." dropped except as a leading component, separators collapsed).
std::vector<std::string_view> path_components(std::string_view path);

// Checks a path recorded in a package or in installed metadata before it is
// used under an installation root: relative, no "..", no "." or empty
// component. Returns an error of kind kErrUnsafePath naming the path.
qv::Status check_relative_path(std::string_view path);
// Checks that a symbolic link stored at `link_path` (relative to the root)
// with the target text `target` resolves, lexically, inside the root.
qv::Status check_link_target(std::string_view link_path, std::string_view target);

// Text from bytes with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// Lower-case hexadecimal of bytes.
std::string hex_lower(const uint8_t* data, size_t n);

// A source of bytes. Read returns the count read (0 at the end) or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual qv::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A reader over a file descriptor (not owned).
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  qv::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// A reader over a string that the caller keeps alive, from its start.
class StringReader : public Reader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  qv::Result<size_t> Read(char* buf, size_t n) override;

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// Hands every chunk to a callback after the inner read succeeded (also the
// final empty read); a failed read is returned unchanged and reported to nobody.
class CallbackRead : public Reader {
 public:
  using Callback = std::function<void(const char* data, size_t n)>;
  CallbackRead(Reader& inner, Callback cb) : inner_(inner), cb_(std::move(cb)) {}
  qv::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    if (r.ok()) cb_(buf, *r);
    return r;
  }

 private:
  Reader& inner_;
  Callback cb_;
};

// MD5 and SHA-1 computed over the same bytes in one pass.
class Digests {
 public:
  Digests();
  ~Digests();
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;
  void Update(const void* data, size_t n);
  // Finishes both digests into md5 (16 bytes) and sha1 (20 bytes).
  void Final(uint8_t md5[16], uint8_t sha1[20]);

 private:
  struct Impl;
  Impl* impl_;
};

// Payload data is digested in chunks of this size, one progress report each:
// small enough to keep memory flat, large enough that reports do not dominate.
constexpr size_t kDigestChunk = 256 * 1024;

// Reads `r` to its end into `buf` chunk by chunk, feeding the bytes to an MD5
// and a SHA-1 digest and each chunk's length to `progress`. A failed read is
// returned unchanged; the digests are set only on success.
qv::Status digest_all(Reader& r, std::vector<char>& buf, const std::function<void(uint64_t)>& progress,
                      std::array<uint8_t, 16>& md5, std::array<uint8_t, 20>& sha1);

// Whether the file at `path` may say what root runs (installed metadata that
// holds hook scripts): a regular file owned by root or the running user that
// no one else can write (a file put in its place by another user is that
// user's). Otherwise an error that names the file and the reason.
qv::Status check_trusted_file(const std::string& path);

// Opens an existing file for reading without following a final symbolic link.
// Returns the descriptor or -1 with errno set.
int open_read_nofollow(const std::string& path);

}  // namespace qvpkg
