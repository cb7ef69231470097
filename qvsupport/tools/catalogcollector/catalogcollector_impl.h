// The run's state, shared by the units of the tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qvsupport/framework/mlogger/mlogger.h"

namespace catalogcollector {

struct Options {
  std::string* dbname = nullptr;    // -d
  std::string* contents = nullptr;  // -c
  bool* retrieve = nullptr;         // -r
  std::string* workdir = nullptr;   // -wd
  bool* noConfirm = nullptr;        // -a
  std::string* timestamp = nullptr; // -ts
};

// One run per process: the options, the logger and the two derived values.
extern Options opts;
extern std::shared_ptr<mlogger::Mlogger> LOG;
extern std::string tarballTimestamp;
extern std::string workingDir;
// The files this run wrote in the working directory; a failed run removes them.
extern std::vector<std::string> writtenFiles;

}  // namespace catalogcollector
