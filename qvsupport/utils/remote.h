// Host-facing utilities: host lists, command lines run locally and on many
// hosts at once over ssh, scp copies, and self-replication of this program
// to the hosts of a run (the tools replicate and replcheck).
#pragma once

#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qv/result.h"
#include "qvsupport/context/context.h"

namespace utils {

// Trailing line ends removed, then white space at both ends.
std::string StripString(const std::string& s);
// `s` with every carriage return that ends a line removed: ssh ends its own
// error lines with "\r\n", which would reach the log raw.
std::string PlainLineEnds(const std::string& s);
// The last line of `s` that is not blank, stripped: what a failed program
// said last (ssh's own error, say); empty when there is none.
std::string LastLine(const std::string& s);

// The file's non-blank lines in order, duplicates kept; the last line counts
// with or without a line end.
qv::Result<std::vector<std::string>> ParseHostList(const std::string& path);

// Single-quotes a word for a POSIX shell.
std::string ShellQuote(const std::string& s);
// A host name that may go on an ssh or scp command line: not empty, no
// leading "-", no blanks or control characters.
qv::Status CheckHostName(const std::string& host);

// Runs a command line split at white space (no shell); merged output in
// `*out`, failure "OUTPUT:%s ERROR:%s".
qv::Status ExecuteCommand(const std::string& line, std::string* out);
// The same for a prepared argument list.
qv::Status ExecuteArgv(const std::vector<std::string>& argv, std::string* out);
// The options of every ssh and scp the tools run: batch mode, quiet but for
// ssh's own errors (which name the host and the port, so that a failure can
// say what ssh said), a connect time-out of ConnectTimeoutSeconds() and
// keep-alive probes that give up a silent connection after about as long.
std::vector<std::string> SshOptions();
// The words that run `command` on `host` through `ssh` with SshOptions().
std::vector<std::string> SshArgv(const std::string& ssh, const std::string& host, const std::string& command);
// The words that copy `from` to `to` (either may be host:path) through
// `scp` with SshOptions().
std::vector<std::string> ScpArgv(const std::string& scp, const std::string& from, const std::string& to);
// One task per argument list; returns when all have ended.
void ExecuteCommandsPar(const std::vector<std::vector<std::string>>& cmds, std::vector<qv::Status>* errs,
                        std::vector<std::string>* outs);
// Runs the remote shell text `remote` (values in it shell-quoted by the
// caller) on every host at once through ssh in quiet and batch mode.
void ExecuteRemoteCommandsPar(const std::string& remote, const std::vector<std::string>& hosts,
                              std::vector<qv::Status>* errs, std::vector<std::string>* outs);
// scp of `local` to host:dest on every host at once.
void ScpFilesPar(const std::string& local, const std::vector<std::string>& hosts, const std::string& dest,
                 std::vector<qv::Status>* errs, std::vector<std::string>* outs);

qv::Status CheckConnectivity(const std::vector<std::string>& hosts);
qv::Result<std::string> getMD5(const std::string& file);
// Host-to-version map of the hosts that failed the check, and the error.
std::map<std::string, std::string> CheckFileExistsMD5(const std::vector<std::string>& hosts, const std::string& file,
                                                      const std::string& md5, qv::Status* err);
// True when no host reports a newer version than this program's, or when the
// user agrees to overwrite them.
bool CheckOverwriteRemoteHostVersions(const std::map<std::string, std::string>& versions,
                                      std::istream& in = std::cin);
qv::Status ScpFileHosts(const std::string& local, const std::vector<std::string>& hosts, const std::string& dest);
// chmod of the file where it belongs to this user and has another mode;
// problems are logged, never returned.
qv::Status SetRemoteFilePerm(const std::string& file, const std::string& mode, const std::vector<std::string>& hosts);

qv::Status ReplicateToHosts(const std::vector<std::string>& hosts, const context::Context& ctx);
qv::Status CheckReplicated_(const std::vector<std::string>& hosts, const std::string& remote_path,
                            const std::string& local_path);

// The tools replicate and replcheck.
qv::Status Replicate(context::Context ctx);
qv::Status CheckReplicated(context::Context ctx);
void Print_help_replicate();
void Print_help_replcheck();

// Free-space watchdog of a directory: samples every `interval` seconds on a
// task of its own and raises Low() when the free fraction falls below
// `threshold` (or the directory cannot be read). Ends with the object.
class FreeSpaceWatch {
 public:
  FreeSpaceWatch(unsigned interval_ms, std::string dir, double threshold);
  bool Low() const { return low_.load(); }

 private:
  std::atomic<bool> low_{false};
  std::jthread task_;
};
// One reading: true when the space is short (or cannot be read).
bool FreeSpaceCheck(const std::string& dir, double threshold);

// A -free-space value as the fraction the checks take: 0 to 100, values
// above 1 being percentages; else "-free-space must be between 0 and 100".
qv::Result<double> ScaleFreeSpace(double value);
qv::Result<double> ParseFreeSpace(const std::string& text);

// scp of host:remote into `dest`; the copy is stopped when the destination's
// disk runs short of space.
qv::Status SafeGetViaSCP(const std::string& host, const std::string& remote, const std::string& dest,
                         double threshold);

// A program run beside a free-space watchdog, its standard output to
// `out_fd` and its standard error kept (with plain line ends): killed when
// the watchdog reports low space before it ends.
struct RaceResult {
  qv::Status status;
  std::string errText;
  bool lowSpace = false;
};
RaceResult RunRacingWatch(const std::vector<std::string>& argv, int out_fd, const FreeSpaceWatch& watch);

qv::Status RemoveFilePath(const std::string& path);

// What the collectors share: the collection time stamp (local time,
// YYYY-MM-DD_hh-mm-ss), the check of a -timestamp value (it becomes part of
// paths: letters, digits, "_" and "-" only), and one command run on a task
// of its own, its output and errors together.
std::string CollectionTimeStamp();
qv::Status CheckTimeStamp(const std::string& stamp);
struct TaskResult {
  std::string Output;
  qv::Status Failure;
};
TaskResult RunOnTask(const std::vector<std::string>& argv);

}  // namespace utils
