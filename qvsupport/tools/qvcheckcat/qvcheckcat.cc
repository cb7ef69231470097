/*
 * Turns the command line into one action and supplies the file and quoting helpers that the
 * actions build on. RunTool copies the flags into the process-wide options, picks the action,
 * checks input and output paths, settles the database, asks for confirmation where needed and then
 * calls the action through func_map. The actions read those options back through Opts, so RunTool
 * has to fill them first. Output goes through WorkFile, which remembers a failed write until Flush
 * or Close reports it; logs are read line by line through LineReader.
 */
#include "qvsupport/tools/qvcheckcat/qvcheckcat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>

#include "qv/sprintf.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/prompt.h"

namespace qvcheckcat {

const std::vector<std::string> qvcheckcatTests = {
    "unique_index_violation", "duplicate",  "missing_extraneous", "inconsistent",        "foreign_key",
    "acl",                    "pgclass",    "namespace",          "distribution_policy", "dependency",
    "owner",                  "part_integrity", "part_constraint", "orphaned_toast_tables"};

// One instance for the whole process. RunTool finishes writing it before an action starts; the
// depfix tasks then read it from several threads without a lock, so it must not change while they
// run.
RunOptions& Opts() {
  static RunOptions o;
  return o;
}

namespace {

// The order decides which action wins: with both -depfix and -split set, split runs. Each name
// must also be a flag registered in Args and a key of func_map, whose at() throws for an unknown
// one.
const std::vector<std::string> kActions = {"split", "pgclass_extra", "depfix", "depshow"};

const std::map<std::string, std::function<qv::Status()>>& func_map() {
  static const std::map<std::string, std::function<qv::Status()>> m = {
      {"split", qvcheckcatSplitLogfile},
      {"pgclass_extra", qvcheckcatPgclassExtra},
      {"depfix", qvcheckcatDepFix},
      {"depshow", qvcheckcatDepShow},
  };
  return m;
}

// The file system's answer for `path`: 0 when it exists, else errno.
int StatErrno(const std::string& path) {
  // errno means something only after a failed call, so it is read only then.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The last element of a path, trailing slashes dropped; "/" when nothing
// else is left.
std::string LastElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Without this case "/" would come out as an empty name, since nothing follows its slash.
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Names the directory after the action, the input file if there is one, and the local time: split
// with /tmp/qc.log gives "qvcheckcat-split-qc.log-" followed by date and time. The time goes down
// to seconds, so a second run within the same second gets the same name and validateOutputDir
// refuses it.
std::string defaultOutputDir(const std::string& action) {
  std::string marker;
  if (!Opts().inputFile.empty()) marker = LastElement(Opts().inputFile) + "-";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return qv::Sprintf("%s%s-%s%04d%02d%02d-%02d%02d%02d", std::string("qvcheckcat-"), action, marker, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Refuses only a path that does not exist; other stat failures pass and surface when the action
// opens the path. For pgclass_extra an input file takes precedence, and the input directory is
// then not looked at. depfix and depshow take no input and pass.
qv::Status validateInputFileDir(const std::string& action) {
  const RunOptions& o = Opts();
  if (action == "split") {
    if (o.inputFile.empty()) return qv::NewError("No input file specified");
    if (StatErrno(o.inputFile) == ENOENT) return qv::Errorf("Input file '%s' does not exist", o.inputFile);
  } else if (action == "pgclass_extra") {
    if (!o.inputFile.empty()) {
      if (StatErrno(o.inputFile) == ENOENT) return qv::Errorf("Input file '%s' does not exist", o.inputFile);
    } else if (!o.inputDir.empty()) {
      if (StatErrno(o.inputDir) == ENOENT) return qv::Errorf("Input dir '%s' does not exist", o.inputDir);
    } else {
      return qv::Errorf("Input file or input dir not specified ('%s', '%s')", o.inputFile, o.inputDir);
    }
  }
  return qv::Status::OK();
}

qv::Status validateOutputDir(const std::string& action) {
  RunOptions& o = Opts();
  // The default is stored back into the options, because the actions take the directory from
  // there.
  if (o.outputDir.empty()) o.outputDir = defaultOutputDir(action);
  // Only ENOENT lets the run go on. RunTool relies on this when it deletes the whole directory
  // after a failed split: nothing in it can be older than the run.
  if (StatErrno(o.outputDir) != ENOENT) {
    return qv::Errorf("Output directory '%s' exists. Please remove it or choose another directory.", o.outputDir);
  }
  return qv::Status::OK();
}

}  // namespace

// RunTool looks these up by the same names, so a renamed flag must change in both places. The help
// texts are empty because Print_help_qvcheckcat writes the whole screen itself.
void Args(context::Context& ctx) {
  auto& f = *ctx.Flags;
  f.Bool("split", false, "");
  f.Bool("pgclass_extra", false, "");
  f.Bool("depfix", false, "");
  f.Bool("depshow", false, "");
  f.String("infile", "", "");
  f.String("indir", "", "");
  f.String("outdir", "", "");
  f.Bool("errorsonly", false, "");
  f.String("db", "", "");
  f.Bool("a", false, "");
}

void Print_help_qvcheckcat() {
  const std::string& n = context::TOOL_NAME;
  // Continuation lines start under the command text: 4 spaces, the 15-wide name and 7 more spaces
  // make 26.
  const std::string cont(26, ' ');
  auto cmd = [](const std::string& name, const std::string& text) {
    return qv::Sprintf("    %-15s       %s\n", name, text);
  };
  std::string t;
  t += "\nUSAGE:\n";
  t += qv::Sprintf("    %s qvcheckcat -split -infile <infile> [ -outdir <output-directory> ] [ -errorsonly ]\n", n);
  t += qv::Sprintf("    %s qvcheckcat -pgclass_extra [-infile <infile>] [ -outdir <output-directory> ] [ -a ]\n", n);
  t += qv::Sprintf("    %s qvcheckcat -pgclass_extra [-indir <indir>] [ -outdir <output-directory> ] [ -a ]\n", n);
  t += qv::Sprintf("    %s qvcheckcat -depfix -db <database-name> [ -outdir <output-directory> ] [ -a ]\n", n);
  t += qv::Sprintf("    %s qvcheckcat -depshow -db <database-name> [ -outdir <output-directory> ]\n", n);
  t += "\nDESCRIPTION:\n    qvcheckcat output file helper stuff\n";
  t += "\nCOMMANDS:\n";
  t += cmd("split",
           "Split qvcheckcat log file into a tree structure for easier analysis (root -> database check directory -> "
           "test files)");
  t += cmd("pgclass_extra",
           "Generate DROP TABLE command files for all extra relations found by the check missing_extraneous_pg_class");
  t += cont + "Use as input either qvcheckcat log file (-infile) or single database directory generated by -split "
              "command (-indir).\n";
  t += cont + "***IMPORTANT*** Verify DROP statements before executing ***IMPORTANT***\n";
  t += cmd("depfix",
           "Examine pg_depend table for orphan and broken dependency entries. Generate command file with DELETE "
           "statements as well as");
  t += cont + "command file with COPY IN command to serve as a backup.)\n";
  t += cmd("depshow",
           "Build and run the qvcheckcat dependency check query and provide the details (qvcheckcat provides only the "
           "summary)");
  t += "\nOPTIONS:\n";
  t += "    -infile        Input file (qvcheckcat log file)\n";
  t += "    -indir         Input directory. This must be a database directory created by -split command. See "
       "examples for details.\n";
  t += "    -outdir        Output directory (directories/files will be written here)\n";
  t += "    -errorsonly    Split only: keep only ERROR, FAIL and WARNING lines in the check files\n";
  t += "    -db            Database to connect to. If empty, defaults to PGDATABASE environment variable.\n";
  t += "    -a             pgclass_extra and depfix: do not ask for the support staff's confirmation\n";
  t += "\nEXAMPLES:\n";
  t += qv::Sprintf("    Split a qvcheckcat log file into the default output directory:\n        %s qvcheckcat -split "
                   "-infile qvcheckcat.log\n\n",
                   n);
  t += qv::Sprintf("    Generate DROP TABLE scripts from a qvcheckcat log file:\n        %s qvcheckcat -pgclass_extra "
                   "-infile qvcheckcat.log -outdir /tmp/pgclass_extra\n\n",
                   n);
  t += qv::Sprintf("    Generate DROP TABLE scripts from a database directory made by -split:\n        %s qvcheckcat "
                   "-pgclass_extra -indir qvcheckcat-split-qvcheckcat.log-20240101-120000/mydb-20240101:12:00:00\n\n",
                   n);
  t += qv::Sprintf("    Generate dependency fix scripts for a database:\n        %s qvcheckcat -depfix -db mydb\n\n", n);
  t += qv::Sprintf("    Show the dependency check details for a database:\n        %s qvcheckcat -depshow -db mydb\n\n", n);
  std::fputs(t.c_str(), stdout);
  std::fflush(stdout);
}

qv::Status RunTool(context::Context ctx) {
  RunOptions& o = Opts();
  o.log = ctx.Logger;
  const auto& f = *ctx.Flags;
  o.inputFile = f.GetString("infile");
  o.inputDir = f.GetString("indir");
  o.outputDir = f.GetString("outdir");
  o.database = f.GetString("db");
  o.errorsOnly = f.GetBool("errorsonly");

  std::string action;
  for (const std::string& a : kActions) {
    if (f.GetBool(a)) {
      action = a;
      break;
    }
  }
  if (action.empty()) {
    Print_help_qvcheckcat();
    return qv::Status::OK();
  }
  // Both checks only look at the file system, so a run that is refused here or canceled at the
  // prompt below leaves nothing behind.
  QV_RETURN_IF_ERROR(validateInputFileDir(action));
  QV_RETURN_IF_ERROR(validateOutputDir(action));
  if (action == "depfix" || action == "depshow") {
    // The option wins over the environment; PGDATABASE is consulted only for the two actions that
    // connect to a database.
    if (o.database.empty()) o.database = utils::Getenv("PGDATABASE");
    if (o.database.empty()) {
      return qv::NewError(
          "No database specified on command line (-db <dbname>) and PGDATABASE is empty.\nPlease specify a "
          "database.\n");
    }
  }
  o.log->Debugf("Using options inputFile:'%s', outputDir:'%s', inputDir:'%s', errorsOnly:%v, database:%v\n",
                o.inputFile, o.outputDir, o.inputDir, o.errorsOnly, o.database);
  // These two actions write scripts that drop tables or delete catalog rows, so they ask first
  // unless -a is given. Declining ends the run with an error, not with success.
  if ((action == "depfix" || action == "pgclass_extra") && !f.GetBool("a")) {
    if (!utils::DisplaySupportWarningPrompt()) return qv::Errorf("Canceling %s due to user request", action);
  }
  qv::Status done = func_map().at(action)();
  if (!done.ok() && action == "split") {
    // The output directory did not exist before the run (it was checked):
    // what a failed split wrote there is partial, and goes. (depfix and
    // depshow keep the scripts of the instances they could check.)
    std::error_code ec;
    // The error code overload does not throw, and its result is ignored so that the split's own
    // error is what the caller sees.
    std::filesystem::remove_all(o.outputDir, ec);
  }
  return done;
}

// ---- Output tree, shared by the actions.

qv::Status WorkFile::Create(const std::string& path, bool exclusive) {
  (void)Close();
  // With exclusive set, an existing file makes open fail with EEXIST, so testing and creating are
  // one step; otherwise the old content is cut off.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0666);
  if (fd < 0) {
    // Saved at once, since building the status may itself change errno.
    int e = errno;
    qv::Status s = qv::NewError(std::strerror(e));
    errno = e;  // callers tell EEXIST apart
    return s;
  }
  // On success the stream owns the descriptor and fclose closes both; on failure it is still ours
  // and has to be closed here.
  f_ = ::fdopen(fd, "w");
  if (f_ == nullptr) {
    int e = errno;
    ::close(fd);
    return qv::NewError(std::strerror(e));
  }
  ::setvbuf(f_, nullptr, _IOFBF, 4096);
  path_ = path;
  failed_ = false;
  return qv::Status::OK();
}

// Returns nothing: a short write only sets failed_, which the next Flush or Close turns into an
// error. Without an open file the call does nothing.
void WorkFile::Write(const std::string& text) {
  if (f_ && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) failed_ = true;
}

// failed_ stays set until the next successful Create, so after one lost write every later Flush of
// this file fails too.
qv::Status WorkFile::Flush() {
  if (f_ && std::fflush(f_) != 0) failed_ = true;
  return failed_ ? qv::Errorf("write %s: %s", path_, std::string(std::strerror(errno))) : qv::Status::OK();
}

qv::Status WorkFile::Close() {
  if (f_ == nullptr) return qv::Status::OK();
  qv::Status s = Flush();
  // fclose writes out what is still buffered and can fail by itself; an earlier flush error takes
  // precedence. The stream is gone either way, so f_ is cleared and a second Close returns OK.
  if (std::fclose(f_) != 0 && s.ok()) s = qv::Errorf("close %s: %s", path_, std::string(std::strerror(errno)));
  f_ = nullptr;
  return s;
}

// Creates each prefix that ends at a slash or at the end of the path: for "/a/b" the empty prefix
// is skipped, then "/a" and "/a/b" are made. An existing directory is no error.
qv::Status MkdirAll(const std::string& dir) {
  std::string p;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    p = dir.substr(0, i);
    if (p.empty()) continue;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return qv::Errorf("mkdir %s: %s", p, std::string(std::strerror(errno)));
  }
  // EEXIST above is also the answer for a plain file of that name, so the final path is checked to
  // be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return qv::Errorf("stat %s: %s", dir, std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return qv::Errorf("mkdir %s: not a directory", dir);
  return qv::Status::OK();
}

// A second call with the same database and timestamp returns the same directory; createWorkFile
// then keeps the files in it apart.
qv::Result<std::string> createWorkDir(const std::string& database, const std::string& timestamp) {
  std::string dir = Opts().outputDir + "/" + database + "-" + timestamp;
  if (qv::Status s = MkdirAll(dir); !s.ok()) return qv::Errorf("MkdirAll(%v): %v\n", dir, s.message());
  Opts().log->Debugf("Create work directory %v\n", dir);
  return dir;
}

// Never overwrites: if "acl.txt" is taken it tries "acl_.txt", then "acl__.txt", until an
// exclusive create succeeds. The underscore goes before the ending, so the file type stays
// recognisable.
qv::Status createWorkFile(WorkFile& current, const std::string& dir, const std::string& name,
                          const std::string& ending) {
  (void)current.Close();
  std::string n = name;
  for (;;) {
    std::string path = (dir.empty() ? n : dir + "/" + n) + ending;
    qv::Status s = current.Create(path, true);
    if (s.ok()) {
      Opts().log->Debugf("Create work file %v\n", path);
      return s;
    }
    // Depends on the errno that Create leaves behind; a call placed between the two could change
    // it and end the retries.
    if (errno != EEXIST) return qv::Errorf("Create(%v): %v\n", path, s.message());
    Opts().log->Debugf("File '%s' exists.\n", path);
    n += "_";
  }
}

// A slash would reach into another directory and ".." would leave the intended one. The search set
// is built with an explicit length of 2, because a plain literal would end at its NUL. A name that
// merely contains dots, such as "a..b", passes.
qv::Status CheckPathComponent(const std::string& what, const std::string& name) {
  // A NUL would end the name where the system reads it.
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos || name == "." || name == ".." || name.empty()) {
    return qv::Errorf("refusing %s '%s' from the log: it cannot be used as a file or directory name", what, name);
  }
  return qv::Status::OK();
}

qv::Result<std::unique_ptr<LineReader>> LineReader::Open(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return qv::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  return std::unique_ptr<LineReader>(new LineReader(f));
}

LineReader::~LineReader() { std::fclose(f_); }

// Compiled once, on the first call. Group 1 is the user and group 2 the database.
const re2::RE2& ReConnected() {
  static const re2::RE2 r("Connected as user '(.+)' to database '(.+)', port");
  return r;
}
const re2::RE2& ReTimestamp() {
  static const re2::RE2 r(R"(^(\d\d\d\d\d\d\d\d:\d\d:\d\d:\d\d))");
  return r;
}
const re2::RE2& ReSummary() {
  static const re2::RE2 r("^SUMMARY REPORT");
  return r;
}

// Returns lines without their ending: "a\n\nb" gives "a", "" and "b", then false. False means
// either the end or an error, and status_ tells which; once an error is set, later calls return
// false without reading.
bool LineReader::Next(std::string& line) {
  line.clear();
  if (!status_.ok()) return false;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  bool any = false;
  while ((c = std::getc(f_)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    // Bounds the memory one line can take. The longest line accepted is kMaxLogLine - 1 bytes.
    if (line.size() >= kMaxLogLine) {
      status_ = qv::NewError("bufio.Scanner: token too long");
      return false;
    }
  }
  if (c == EOF) {
    if (std::ferror(f_)) {
      status_ = qv::Errorf("read: %s", std::string(std::strerror(errno)));
      return false;
    }
    // Bytes before the end form a last line without a newline, which is still returned; no bytes
    // at all means the input is used up.
    if (!any) return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Inside single quotes the shell treats every character literally except the quote itself, which
// is written by closing, escaping and reopening: it's becomes 'it'\''s'. An empty string gives '',
// still one argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

namespace {
// The database goes to psql as the value of dbname after -d, so that no name
// can be read as an option of psql ("-c…" would run a command) or as a
// connection string: inside the single quotes only a quote and a backslash
// need a backslash before them.
std::string PsqlDatabaseArg(const std::string& db) {
  std::string v = "dbname='";
  for (char c : db) {
    // For example a'b becomes dbname='a\'b'.
    if (c == '\'' || c == '\\') v.push_back('\\');
    v.push_back(c);
  }
  return v + "'";
}
}  // namespace

// The database is quoted for psql first and for the shell second, because the shell removes its
// layer first. The quoted 'EOF' keeps the shell from expanding dollar signs and backslashes in the
// script body. The here-document is left open, so the caller has to append the ending after its
// SQL.
std::string RepairScriptHead(const std::string& host, int port, const std::string& database) {
  return qv::Sprintf("#!/bin/sh\nPGOPTIONS='-c qv_role=utility' psql -a -h %s -p %d -d %s <<'EOF'\n", ShellQuote(host),
                     port, ShellQuote(PsqlDatabaseArg(database)));
}

}  // namespace qvcheckcat
