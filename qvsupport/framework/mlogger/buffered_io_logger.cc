/*
 * Prefixes each log line whose level lies in the window and passes it through a fixed-size buffer
 * to a writer function. Output, Flush and DestroyLogger take the mutex and share FlushLocked,
 * which expects it to be held already. The destructor calls DestroyLogger, so explicit destruction
 * is optional.
 */
#include "qvsupport/framework/mlogger/buffered_io_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/stdout_logger.h"

namespace mlogger {

BufferedIOLogger::BufferedIOLogger(unsigned a, unsigned b, Writer out, int fd)
    : window_(LevelWindow::Of(a, b)), out_(std::move(out)), fd_(fd) {
  pending_.reserve(kBufferSize);
}

BufferedIOLogger::~BufferedIOLogger() { (void)DestroyLogger(); }

qv::Status BufferedIOLogger::DestroyLogger() {
  std::lock_guard lk(mu_);
  // Flushing comes first because it needs the file open; its error takes precedence over one from
  // close.
  qv::Status s = FlushLocked();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && s.ok()) s = qv::NewError(std::strerror(errno));
    // Keeps the destructor from closing the descriptor again after an explicit DestroyLogger.
    fd_ = -1;
  }
  return s;
}

void BufferedIOLogger::EnableDebug() {
  std::lock_guard lk(mu_);
  window_.min = DEBUG;
}

qv::Status BufferedIOLogger::Flush() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

qv::Status BufferedIOLogger::FlushLocked() {
  if (pending_.empty() || !out_) return qv::Status::OK();
  qv::Status s = out_(pending_);
  // Cleared even after a failed write: that text is lost, but Output gets room for its next chunk.
  pending_.clear();
  return s;
}

void BufferedIOLogger::Output(unsigned level, std::string_view text) {
  std::lock_guard lk(mu_);
  if (!window_.Contains(level)) return;
  buf_ = BufferedPrefix(level);
  buf_.append(text);
  // Through the buffer in chunks of at most kBufferSize, then flushed, so that
  // every line reaches its destination at once.
  std::string_view rest = buf_;
  while (!rest.empty()) {
    // A prefixed line of 5000 bytes goes out as 4096 and then 904.
    size_t n = std::min(rest.size(), kBufferSize - pending_.size());
    pending_.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (pending_.size() == kBufferSize) (void)FlushLocked();
  }
  (void)FlushLocked();
}

namespace {

qv::Status WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return qv::NewError(std::strerror(errno));
    }
    // write may accept only part of the data; the loop sends the remainder.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return qv::Status::OK();
}

}  // namespace

qv::Result<std::shared_ptr<BufferedIOLogger>> BufferedIOLoggerForFile(unsigned a, unsigned b,
                                                                      const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return qv::NewError(qv::Sprintf("open %s: %s", path, std::strerror(errno)));
  return std::make_shared<BufferedIOLogger>(a, b, [fd](std::string_view s) { return WriteFd(fd, s); }, fd);
}

Writer StringWriter(std::string* s) {
  return [s](std::string_view chunk) {
    s->append(chunk);
    return qv::Status::OK();
  };
}

}  // namespace mlogger
