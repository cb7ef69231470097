// What the actions of qvcheckcat share: the run's options, the output tree
// (work directories and work files), the line reader for checker logs, and
// the frame of the repair scripts.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "re2/re2.h"
#include "qvsupport/framework/mlogger/mlogger.h"

namespace qvcheckcat {

// The option values of the current run and its logger. Set by RunTool before
// an action runs; the actions only read it.
struct RunOptions {
  std::string inputFile;
  std::string inputDir;
  std::string outputDir;
  std::string database;
  bool errorsOnly = false;
  std::shared_ptr<mlogger::Mlogger> log;
};
RunOptions& Opts();

// The checker's 14 check names, in the checker's order.
extern const std::vector<std::string> qvcheckcatTests;

// The action routines.
qv::Status qvcheckcatSplitLogfile();
qv::Status qvcheckcatPgclassExtra();
qv::Status qvcheckcatDepFix();
qv::Status qvcheckcatDepShow();

// An output file written through a 4096-byte buffer. Created with mode 0666
// (less the umask). Close flushes; the destructor closes.
class WorkFile {
 public:
  WorkFile() = default;
  ~WorkFile() { (void)Close(); }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  bool IsOpen() const { return f_ != nullptr; }
  const std::string& Path() const { return path_; }
  // Creates `path`: truncating an existing file, or, with `exclusive`,
  // failing with EEXIST (errno kept) when it exists.
  qv::Status Create(const std::string& path, bool exclusive);
  // Writes `text` into the buffer.
  void Write(const std::string& text);
  // Hands the buffer to the file; the first write error is returned.
  qv::Status Flush();
  qv::Status Close();

 private:
  FILE* f_ = nullptr;
  std::string path_;
  bool failed_ = false;
};

// Creates `dir` and its missing parents with mode 0755 (less the umask); an
// existing directory is fine. The error is the system's.
qv::Status MkdirAll(const std::string& dir);

// Creates {outdir}/{database}-{timestamp} with its parents (mode 0755) and
// returns its path; fails with "MkdirAll(%v): %v\n".
qv::Result<std::string> createWorkDir(const std::string& database, const std::string& timestamp);

// Closes `current` (if open) and creates {dir}/{name}{ending} in it,
// appending "_" to the name while a file of that name exists, so that no
// earlier file is ever overwritten. An empty `dir` is the current directory.
// Fails with "Create(%v): %v\n".
qv::Status createWorkFile(WorkFile& current, const std::string& dir, const std::string& name,
                          const std::string& ending = "");

// Names read from a log become single path components: a name holding "/"
// or a NUL, or "." or "..", is refused with an error naming it (`what` says which
// name it is).
qv::Status CheckPathComponent(const std::string& what, const std::string& name);

// Reads a checker log line by line (line ends "\n" or "\r\n" removed). A line
// of 64 KiB or more is a read error. Owns the open file.
class LineReader {
 public:
  // Opens `path`; the error is the system's ("open %s: %s").
  static qv::Result<std::unique_ptr<LineReader>> Open(const std::string& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // True with the next line; false at the end of input or at an error
  // (then status() says which).
  bool Next(std::string& line);
  const qv::Status& status() const { return status_; }

 private:
  explicit LineReader(FILE* f) : f_(f) {}
  FILE* f_;
  qv::Status status_;
};
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Expressions both log readers use: the line that starts a database section
// (group 2 is the database name), a line that begins with a time stamp
// (group 1), and the start of a section's summary report.
const re2::RE2& ReConnected();
const re2::RE2& ReTimestamp();
const re2::RE2& ReSummary();

// A word quoted for the shell: single quotes, an embedded single quote
// written as '\''.
std::string ShellQuote(const std::string& s);

// The first two lines of a repair script: "#!/bin/sh" and the psql command
// that reads the script's body from a quoted here-document, in utility mode
// against one instance.
std::string RepairScriptHead(const std::string& host, int port, const std::string& database);
// The line that ends a repair script.
inline constexpr const char* kRepairScriptTail = "EOF\n";

}  // namespace qvcheckcat
