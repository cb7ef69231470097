// Console log target: colour lines go to standard output with one write per
// line; monochrome lines go through a buffered writer flushed after each line.
#pragma once

#include <mutex>
#include <string>

#include "qvsupport/framework/mlogger/logger.h"

namespace mlogger {

// The reset sequence written after every coloured line that is not INFO.
extern const std::string kColourReset;

// Prefix of `level` on the colour console (ESC "[" colour "m" word), the
// monochrome console, and in buffered targets (files, memory). INFO has none.
const std::string& ColourPrefix(unsigned level);
const std::string& MonochromePrefix(unsigned level);
const std::string& BufferedPrefix(unsigned level);

class StdoutLogger : public Logger {
 public:
  // `fd` is where lines go (standard output outside tests).
  StdoutLogger(unsigned a, unsigned b, bool use_colour, int fd = 1);

  qv::Status DestroyLogger() override { return qv::Status::OK(); }
  void EnableDebug() override;
  void Output(unsigned level, std::string_view text) override;

 private:
  std::mutex mu_;       // serialises lines and guards buf_ and the window
  LevelWindow window_;
  bool use_colour_;
  int fd_;
  std::string buf_;     // line buffer, reused for every line
};

// Whether colour and cursor codes may go to `fd`: only a terminal whose TERM
// is set and is not "dumb" gets them; pipes, files and dumb terminals never.
bool ColourWanted(int fd);

// A console target with the window [a, b]; colour when `use_colour` and the
// console is a terminal that shows colour (ColourWanted(1)).
std::shared_ptr<StdoutLogger> NewStdoutLogger(unsigned a, unsigned b, bool use_colour);

}  // namespace mlogger
