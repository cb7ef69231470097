#include "qvsupport/framework/mlogger/stdout_logger.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "qv/sprintf.h"

namespace mlogger {

const std::string kColourReset = "\x1b[0m";

namespace {

constexpr char kEsc = 27;

// Colour prefixes are made once by formatting their pattern with ESC and the
// colour number (36 cyan, 33 yellow, 31 red).
const std::array<std::string, 6>& ColourPrefixes() {
  static const std::array<std::string, 6> p = {
      qv::Sprintf("%s[%dmDEBUG: ", std::string(1, kEsc), 36), "",
      qv::Sprintf("%s[%dmWARN: ", std::string(1, kEsc), 33),
      qv::Sprintf("%s[%dmERROR: ", std::string(1, kEsc), 31),
      qv::Sprintf("%s[%dmFATAL: ", std::string(1, kEsc), 31),
      qv::Sprintf("%s[%dmPANIC: ", std::string(1, kEsc), 31),
  };
  return p;
}

// The monochrome console's PANIC prefix is spelt as operators have always
// seen it.
const std::array<std::string, 6> kMonochrome = {"DEBUG: ", "", "WARN: ", "ERROR: ", "FATAL: ", "PANAIC: "};
const std::array<std::string, 6> kBuffered = {"DEBUG: ", "", "WARN: ", "ERROR: ", "FATAL: ", "PANIC: "};
const std::string kNone;

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console write failures are ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

const std::string& ColourPrefix(unsigned level) { return level <= PANIC ? ColourPrefixes()[level] : kNone; }
const std::string& MonochromePrefix(unsigned level) { return level <= PANIC ? kMonochrome[level] : kNone; }
const std::string& BufferedPrefix(unsigned level) { return level <= PANIC ? kBuffered[level] : kNone; }

StdoutLogger::StdoutLogger(unsigned a, unsigned b, bool use_colour, int fd)
    : window_(LevelWindow::Of(a, b)), use_colour_(use_colour), fd_(fd) {
  ColourPrefixes();
}

void StdoutLogger::EnableDebug() {
  std::lock_guard lk(mu_);
  window_.min = DEBUG;
}

void StdoutLogger::Output(unsigned level, std::string_view text) {
  std::lock_guard lk(mu_);
  if (!window_.Contains(level)) return;
  // Both kinds end in one write of the whole line: the monochrome writer is
  // flushed after every line, the colour line bypasses it.
  if (use_colour_) {
    buf_ = ColourPrefix(level);
    buf_.append(text);
    if (level != INFO) buf_.append(kColourReset);
  } else {
    buf_ = MonochromePrefix(level);
    buf_.append(text);
  }
  WriteAll(fd_, buf_);
}

bool ColourWanted(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

std::shared_ptr<StdoutLogger> NewStdoutLogger(unsigned a, unsigned b, bool use_colour) {
  return std::make_shared<StdoutLogger>(a, b, use_colour && ColourWanted(1));
}

}  // namespace mlogger
