// Buffered log target: writes prefixed lines through a 4096-byte buffer into a
// file or any other writer and flushes after every line, so a line reaches its
// destination before Output returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qv/result.h"
#include "qvsupport/framework/mlogger/logger.h"

namespace mlogger {

// Where a buffered target writes: takes a chunk, returns an error on failure.
using Writer = std::function<qv::Status(std::string_view)>;

class BufferedIOLogger : public Logger {
 public:
  static constexpr size_t kBufferSize = 4096;

  // A target over `out`; `fd` is the file it owns (closed by DestroyLogger),
  // -1 when it owns none.
  BufferedIOLogger(unsigned a, unsigned b, Writer out, int fd = -1);
  ~BufferedIOLogger() override;

  qv::Status DestroyLogger() override;
  void EnableDebug() override;
  void Output(unsigned level, std::string_view text) override;

  // Flushes the buffer into the writer.
  qv::Status Flush();

 private:
  qv::Status FlushLocked();

  std::mutex mu_;       // serialises lines; guards pending_, window_ and fd_
  LevelWindow window_;
  Writer out_;
  std::string pending_; // bytes not yet handed to out_ (at most kBufferSize)
  std::string buf_;     // line buffer
  int fd_;              // the file when made for one, else -1
};

// A target over a new file at `path`. The file is created exclusively and
// privately (mode 0600, never through a symbolic link), because the run logs
// live in the world-writable /tmp where a planted file or link would
// otherwise capture or redirect them. An existing path is an error.
qv::Result<std::shared_ptr<BufferedIOLogger>> BufferedIOLoggerForFile(unsigned a, unsigned b,
                                                                      const std::string& path);

// A Writer appending to `*s` (which must outlive the writer).
Writer StringWriter(std::string* s);

}  // namespace mlogger
