// The OS collector: runs a list of commands and writes their outputs,
// together with a list of files and directories, into one tar archive
// (gzip-compressed or not) in a working directory, while a watchdog stops
// the writing when the disk runs short of space.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/framework/mlogger/mlogger.h"

namespace oscollector {

inline double FreeSpaceThreshold = 0.1;
inline unsigned FreeSpaceIntervalMs = 3000;
inline bool ExitOnError = false;

struct command {
  std::string cmd;  // full path
  std::vector<std::string> args;
  qv::Status errorStatus;
  std::string output;
  void executeCommand();
};

struct inode {
  std::string path;
  struct stat stats {};
};

class OsCollector {
 public:
  qv::Status AppendFile(const std::string& name);
  qv::Status AppendCommand(const std::string& program, const std::vector<std::string>& args);
  qv::Status produceTar_();

  std::vector<command> cmdSet;
  std::vector<inode> fileSet;
  std::string workingDir;
  std::string tarFileName;
  bool useCompression = false;

  std::string ArchivePath() const;
};

// The entry name of a command's output inside the archive.
std::string CommandEntryName(const std::string& top, const command& c);

struct Collected {
  std::string path;
  qv::Status status;
};
Collected CollectFiles(const std::vector<std::string>& files, const std::vector<std::vector<std::string>>& commands,
                       const std::string& workingDir, bool compress, const std::string& baseName,
                       std::shared_ptr<mlogger::Mlogger> logger);

}  // namespace oscollector
