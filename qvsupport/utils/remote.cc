#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/hostfile.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/prompt.h"
#include "qvsupport/utils/version.h"

namespace utils {

using mlogger::Mlog;

std::string StripString(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  size_t b = t.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = t.find_last_not_of(" \t\r\n\v\f");
  return t.substr(b, e - b + 1);
}

qv::Result<std::vector<std::string>> ParseHostList(const std::string& path) {
  if (path.empty()) return qv::NewError("host list or file name is empty");
  std::ifstream in(path);
  if (!in) return qv::Errorf("Unable to open host file %s: %s", path, std::strerror(errno));
  std::vector<std::string> hosts;
  std::string line;
  if (!std::getline(in, line)) {
    return qv::Errorf("Unable to parse hostfile because file contains no lines or is empty: %s", "EOF");
  }
  // A one-line file without a line end is read like any other.
  do {
    std::string h = StripString(line);
    if (!h.empty()) hosts.push_back(h);
  } while (std::getline(in, line));
  return hosts;
}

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

qv::Status CheckHostName(const std::string& host) {
  bool bad = host.empty() || host[0] == '-';
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) bad = true;
  }
  if (bad) return qv::Errorf("Refusing host name '%s'", host);
  return qv::Status::OK();
}

std::string PlainLineEnds(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] == '\n')) continue;
    out.push_back(s[i]);
  }
  return out;
}

qv::Status ExecuteArgv(const std::vector<std::string>& argv, std::string* out) {
  std::string line;
  for (auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (argv.empty()) return qv::NewError("empty command line");
  CommandOptions o;
  o.merge_output = true;
  CommandRun r = RunCommand(argv, o);
  *out = PlainLineEnds(r.result.out);
  Mlog()->Debugln("Executed: %v", line);
  Mlog()->Debugln("Output  : %v", *out);
  if (!r.status.ok()) {
    // What the program said is the error; the exit status follows it.
    std::string said = LastLine(*out);
    qv::Status e = said.empty() ? qv::Errorf("%s: %s", argv[0], r.status) : qv::Errorf("%s (%s)", said, r.status);
    Mlog()->Debugln("Error   : %v", e);
    return e;
  }
  return qv::Status::OK();
}

std::string LastLine(const std::string& s) {
  std::string last;
  for (const auto& line : SplitList(s, '\n')) {
    std::string t = StripString(line);
    if (!t.empty()) last = t;
  }
  return last;
}

std::vector<std::string> SshOptions() {
  int t = ConnectTimeoutSeconds();
  // Three unanswered probes, a third of the time-out apart.
  int probe = std::max(1, t / 3);
  return {"-o", "LogLevel=ERROR",
          "-o", "BatchMode=yes",
          "-o", "ConnectTimeout=" + std::to_string(t),
          "-o", "ServerAliveInterval=" + std::to_string(probe),
          "-o", "ServerAliveCountMax=3"};
}

std::vector<std::string> SshArgv(const std::string& ssh, const std::string& host, const std::string& command) {
  std::vector<std::string> argv = {ssh};
  for (auto& o : SshOptions()) argv.push_back(std::move(o));
  argv.insert(argv.end(), {"--", host, command});
  return argv;
}

std::vector<std::string> ScpArgv(const std::string& scp, const std::string& from, const std::string& to) {
  std::vector<std::string> argv = {scp};
  for (auto& o : SshOptions()) argv.push_back(std::move(o));
  argv.insert(argv.end(), {"--", from, to});
  return argv;
}

qv::Status ExecuteCommand(const std::string& line, std::string* out) {
  return ExecuteArgv(SplitCommandLine(line), out);
}

void ExecuteCommandsPar(const std::vector<std::vector<std::string>>& cmds, std::vector<qv::Status>* errs,
                        std::vector<std::string>* outs) {
  errs->assign(cmds.size(), qv::Status::OK());
  outs->assign(cmds.size(), std::string());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < cmds.size(); ++i) {
    tasks.emplace_back([&, i] { (*errs)[i] = ExecuteArgv(cmds[i], &(*outs)[i]); });
  }
  for (auto& t : tasks) t.join();
}

void ExecuteRemoteCommandsPar(const std::string& remote, const std::vector<std::string>& hosts,
                              std::vector<qv::Status>* errs, std::vector<std::string>* outs) {
  // Hosts with a name ssh could take for an option never reach it: they fail at once.
  std::vector<std::vector<std::string>> cmds;
  std::vector<size_t> idx;
  errs->assign(hosts.size(), qv::Status::OK());
  outs->assign(hosts.size(), std::string());
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (qv::Status s = CheckHostName(hosts[i]); !s.ok()) {
      (*errs)[i] = s;
      continue;
    }
    cmds.push_back(SshArgv(cmd::ssh, hosts[i], remote));
    idx.push_back(i);
  }
  std::vector<qv::Status> e;
  std::vector<std::string> o;
  ExecuteCommandsPar(cmds, &e, &o);
  for (size_t j = 0; j < idx.size(); ++j) {
    (*errs)[idx[j]] = e[j];
    (*outs)[idx[j]] = o[j];
  }
}

void ScpFilesPar(const std::string& local, const std::vector<std::string>& hosts, const std::string& dest,
                 std::vector<qv::Status>* errs, std::vector<std::string>* outs) {
  std::vector<std::vector<std::string>> cmds;
  for (const auto& h : hosts) cmds.push_back(ScpArgv(cmd::scp, local, h + ":" + dest));
  ExecuteCommandsPar(cmds, errs, outs);
}

namespace {

std::string JoinComma(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

std::string ErrText(const qv::Status& s) { return s.ok() ? "<nil>" : s.message(); }
}  // namespace

qv::Status CheckConnectivity(const std::vector<std::string>& hosts) {
  std::vector<qv::Status> errs;
  std::vector<std::string> outs;
  ExecuteRemoteCommandsPar("true", hosts, &errs, &outs);
  std::string text;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!errs[i].ok()) text += qv::Sprintf("ERROR: Failed connecting to host %v: %v. ", hosts[i], errs[i]);
  }
  if (!text.empty()) return qv::NewError("CheckConnectivity() failed: " + text);
  return qv::Status::OK();
}

qv::Result<std::string> getMD5(const std::string& file) {
  std::string out;
  qv::Status s = ExecuteArgv({cmd::md5, "--", file}, &out);
  if (!s.ok()) {
    // The cause without the repeated output.
    CommandRun r = RunCommand({cmd::md5, "--", file}, CommandOptions{std::nullopt, true, false});
    std::string o = r.result.out;
    if (!o.empty()) o.pop_back();
    return o.empty() ? r.status : qv::Errorf("%s: %s", o, r.status);
  }
  auto w = SplitCommandLine(out);
  if (w.empty()) return qv::Errorf("md5sum printed nothing for %s", file);
  return w[0];
}

std::map<std::string, std::string> CheckFileExistsMD5(const std::vector<std::string>& hosts, const std::string& file,
                                                      const std::string& md5, qv::Status* err) {
  std::string q = ShellQuote(file);
  std::string remote = qv::Sprintf("%v -- %v; %s version", ShellQuote(cmd::md5), q, q);
  std::vector<qv::Status> errs;
  std::vector<std::string> outs;
  ExecuteRemoteCommandsPar(remote, hosts, &errs, &outs);
  std::map<std::string, std::string> versions;
  std::string text;
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto w = SplitCommandLine(outs[i]);
    if (!errs[i].ok() || w.size() != 4) {
      text += qv::Sprintf("Execution failure on host %v: %v\n", hosts[i], ErrText(errs[i]));
      if (text.find("exit status 126") != std::string::npos) {
        text += "Please use valid alternate directory by using '-segdir' option ";
      }
      versions[hosts[i]] = "";
    } else if (w[0] != md5) {
      text += qv::Sprintf("MD5 comparison failure for host %v, file %v: %v != %v\n", hosts[i], file, w[0], md5);
      versions[hosts[i]] = w[3];
    }
  }
  *err = text.empty() ? qv::Status::OK() : qv::NewError("MD5 file check failed for one or more hosts\n" + text);
  return versions;
}

bool CheckOverwriteRemoteHostVersions(const std::map<std::string, std::string>& versions, std::istream& in) {
  std::string mine = context::GlobalContext().ToolVersion;
  Mlog()->Debugln("utils.CheckRemoteHostVersions: MyVersion is %s", mine);
  std::string lines;
  for (const auto& [host, v] : versions) {
    if (v.empty()) continue;
    auto c = CompareVersionString(v, mine);
    // A version that does not compare is shown too: the user decides.
    if (!c.ok() || *c > 0) lines += qv::Sprintf("%s -> %s\n", host, v);
  }
  if (lines.empty()) return true;
  return DisplaySupportGenericPrompt(
      qv::Sprintf("Your are attempting to overwrite qvsupport on remote host with an older version of %s\n\n%s\n"
                  "Do you wish to proceed ? ",
                  mine, lines),
      in);
}

qv::Status ScpFileHosts(const std::string& local, const std::vector<std::string>& hosts, const std::string& dest) {
  std::vector<qv::Status> errs;
  std::vector<std::string> outs;
  // Another user's file (or anything but a regular file) at the destination
  // is never overwritten.
  std::string q = ShellQuote(dest);
  ExecuteRemoteCommandsPar(qv::Sprintf("if [ -e %s ] || [ -L %s ]; then [ -f %s ] && [ ! -L %s ] && "
                        "[ \"$(stat -c %%u -- %s)\" = \"$(id -u)\" ] || "
                        "{ echo 'refusing to overwrite a file that is not a regular file of this user'; exit 1; }; fi",
                        q, q, q, q, q),
            hosts, &errs, &outs);
  std::vector<std::string> ok_hosts;
  std::string text;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (errs[i].ok()) {
      ok_hosts.push_back(hosts[i]);
    } else {
      text += qv::Sprintf("ERROR: host %v: %v. ", hosts[i], StripString(outs[i]).empty() ? errs[i].message()
                                                                                         : StripString(outs[i]));
    }
  }
  ScpFilesPar(local, ok_hosts, dest, &errs, &outs);
  for (size_t i = 0; i < ok_hosts.size(); ++i) {
    if (!errs[i].ok()) text += qv::Sprintf("ERROR: host %v: %v. ", ok_hosts[i], errs[i]);
  }
  if (!text.empty()) return qv::NewError("ScpFileHosts failed to copy files to all hosts." + text);
  return qv::Status::OK();
}

qv::Status SetRemoteFilePerm(const std::string& file, const std::string& mode, const std::vector<std::string>& hosts) {
  std::string uid = std::to_string(::geteuid());
  std::vector<qv::Status> errs;
  std::vector<std::string> outs;
  ExecuteRemoteCommandsPar(qv::Sprintf("%s -c \"%%u:%%a\" -- %s", ShellQuote(cmd::stat), ShellQuote(file)), hosts, &errs, &outs);
  std::vector<std::string> chosen;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!errs[i].ok()) {
      Mlog()->Warnln("failed to stat %s on host %s: %s\n%s", file, hosts[i], errs[i], outs[i]);
      continue;
    }
    std::string o = outs[i];
    if (!o.empty() && o.back() == '\n') o.pop_back();
    auto parts = SplitList(o, ':');
    if (parts.size() == 2 && parts[0] == uid && parts[1] != mode) chosen.push_back(hosts[i]);
  }
  ExecuteRemoteCommandsPar(qv::Sprintf("%s %s -- %s", ShellQuote(cmd::chmod), ShellQuote(mode), ShellQuote(file)), chosen, &errs,
            &outs);
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!errs[i].ok()) Mlog()->Warnln("%s failed to set permissions to %s for file %s: %s", chosen[i], mode, file, errs[i]);
  }
  return qv::Status::OK();
}

qv::Status ReplicateToHosts(const std::vector<std::string>& hosts, const context::Context& ctx) {
  auto log = Mlog();
  log->Infoln("Checking connectivity...");
  if (qv::Status s = CheckConnectivity(hosts); !s.ok()) {
    log->Infoln("Failed connectivity check. %v", s);
    return qv::NewError("Failed connectivity check. " + s.message());
  }
  log->Infoln("Connectivity confirmed successfully.");
  auto md5 = getMD5(ctx.ExecPath);
  if (!md5.ok()) {
    log->Errorln("%s", md5.status());
    return md5.status();
  }
  log->Infoln("Checking hosts for existing file...");
  qv::Status err;
  auto versions = CheckFileExistsMD5(hosts, ctx.ExecRemotePath, *md5, &err);
  if (err.ok()) {
    log->Infoln("Tool already on remote hosts with correct MD5.");
    return qv::Status::OK();
  }
  log->Infoln("Check failed. Will copy tool to remote hosts now.");
  std::vector<std::string> targets;
  std::string vm;
  for (auto& [h, v] : versions) {
    targets.push_back(h);
    vm += (vm.empty() ? "" : " ") + h + ":" + v;
  }
  log->Debugln("utils.Replicate: host -> versions = %v", "map[" + vm + "]");
  if (!CheckOverwriteRemoteHostVersions(versions)) {
    return qv::NewError("Failing replication because remote host version check failed");
  }
  log->Infoln("Copying file to remote hosts (%s), directory (%v)...", JoinComma(targets), ctx.ExecRemotePath);
  if (qv::Status s = ScpFileHosts(ctx.ExecPath, targets, ctx.ExecRemotePath); !s.ok()) {
    log->Infoln("Remote copy failure. Exiting.");
    return s;
  }
  (void)SetRemoteFilePerm(ctx.ExecRemotePath, "755", targets);
  log->Infoln("Verifying MD5 after remote copy...");
  (void)CheckFileExistsMD5(hosts, ctx.ExecRemotePath, *md5, &err);
  if (!err.ok()) {
    log->Infoln("Failed to verify MD5 after remote copy! Exiting.");
    return err;
  }
  log->Infoln("Replication finished.");
  return qv::Status::OK();
}

qv::Status CheckReplicated_(const std::vector<std::string>& hosts, const std::string& remote_path,
                            const std::string& local_path) {
  if (hosts.empty()) return qv::NewError("CheckReplicated(): Empty hosts list.");
  if (remote_path.empty()) return qv::NewError("CheckReplicated(): Empty dest. dir string.");
  if (local_path.empty()) return qv::NewError("CheckReplicated(): Empty tool name string.");
  if (qv::Status s = CheckConnectivity(hosts); !s.ok()) {
    return qv::NewError("CheckReplicated(): Connectivity check failed." + s.message());
  }
  QV_ASSIGN_OR_RETURN(std::string md5, getMD5(local_path));
  qv::Status err;
  auto versions = CheckFileExistsMD5(hosts, remote_path, md5, &err);
  if (!err.ok()) {
    std::vector<std::string> failed;
    for (auto& h : hosts) {
      if (versions.count(h)) failed.push_back(h);
    }
    return qv::NewError("CheckReplicated(): Missing on hosts " + JoinComma(failed) + ".\n" + err.message());
  }
  Mlog()->Infoln("Replication check successful - tool already present on all hosts.");
  return qv::Status::OK();
}

namespace {
void PrintReplHelp(const std::string& tool, const std::string& description) {
  std::string n = context::TOOL_NAME;
  std::fputs(qv::Sprintf("\nUSAGE:\n    %s %s -hostfile HOSTFILE\n\nDESCRIPTION:\n    %s \n", n, tool, description)
                 .c_str(),
             stdout);
  std::fputs(qv::Sprintf("\n    -hostfile          Provide the HOSTFILE with all the hostnames  \n\nEXAMPLES:\n     "
                         "%s %s -hostfile hostfile \n",
                         n, tool)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}
}  // namespace

void Print_help_replicate() {
  PrintReplHelp("replicate", "replicate takes the hostfile and replicates the qvsupport to all the provided hosts.");
}

void Print_help_replcheck() {
  PrintReplHelp("replcheck",
                "replcheck takes the hostfile to check if the qvsupport tool is replicated to all the hosts.");
}

qv::Status Replicate(context::Context ctx) {
  if (ctx.HostFile.empty()) {
    Print_help_replicate();
    return qv::NewError("Empty or no hostfile supplied.");
  }
  QV_ASSIGN_OR_RETURN(auto hosts, ReadHostfile(ctx.HostFile));
  ctx.Logger->Infoln("HOSTS: %v", "[" + [&] {
    std::string s;
    for (auto& h : hosts) s += (s.empty() ? "" : " ") + h;
    return s;
  }() + "]");
  return ReplicateToHosts(hosts, ctx);
}

qv::Status CheckReplicated(context::Context ctx) {
  if (ctx.HostFile.empty()) {
    Print_help_replcheck();
    return qv::NewError("Empty or no hostfile supplied.");
  }
  QV_ASSIGN_OR_RETURN(auto hosts, ReadHostfile(ctx.HostFile));
  return CheckReplicated_(hosts, ctx.ExecRemotePath, ctx.ExecPath);
}

qv::Result<double> ScaleFreeSpace(double v) {
  if (!(v >= 0 && v <= 100)) return qv::NewError("-free-space must be between 0 and 100");
  return v > 1 ? v / 100 : v;
}

qv::Result<double> ParseFreeSpace(const std::string& text) {
  auto v = ParseFloat(text);
  if (!v.ok()) return qv::NewError("-free-space must be between 0 and 100");
  return ScaleFreeSpace(*v);
}

bool FreeSpaceCheck(const std::string& dir, double threshold) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) {
    Mlog()->Errorln("Unable to stat %s: %s", dir, std::strerror(errno));
    return true;
  }
  uint64_t b = static_cast<uint64_t>(st.f_bsize);
  uint64_t total = b * st.f_blocks, used = b * (st.f_blocks - st.f_bavail), free = b * st.f_bavail;
  double f = st.f_blocks ? static_cast<double>(free) / static_cast<double>(total) : 0.0;
  Mlog()->Debugln("FreeSpaceCheck total=%dM used=%dM free=%dM/%.f%% threshold=%.f%%", total >> 20, used >> 20,
                  free >> 20, 100 * f, 100 * threshold);
  if (threshold > f) {
    Mlog()->Debugln("Free space %.f%% in working directory %s is below threshold %.f%%.", 100 * f, dir,
                    100 * threshold);
    return true;
  }
  return false;
}

FreeSpaceWatch::FreeSpaceWatch(unsigned interval_ms, std::string dir, double threshold) {
  // The first reading is taken before the work starts.
  if (FreeSpaceCheck(dir, threshold)) {
    low_ = true;
    return;
  }
  task_ = std::jthread([this, interval_ms, dir = std::move(dir), threshold](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lk(m);
        if (cv.wait_for(lk, st, std::chrono::milliseconds(interval_ms), [] { return false; }) ||
            st.stop_requested()) {
          return;
        }
      }
      if (FreeSpaceCheck(dir, threshold)) {
        low_ = true;
        return;
      }
    }
  });
}

qv::Status SafeGetViaSCP(const std::string& host, const std::string& remote, const std::string& dest,
                         double threshold) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) return qv::Errorf("stat %s: %s", dest, std::strerror(errno));
  QV_RETURN_IF_ERROR(CheckHostName(host));
  std::string dir = dest;
  if (!S_ISDIR(st.st_mode)) {
    auto p = dest.rfind('/');
    dir = p == std::string::npos ? "." : (p == 0 ? "/" : dest.substr(0, p));
  }
  auto scp = LookPath("scp");
  if (!scp.ok()) return scp.status();
  const qv::Status low = qv::NewError("There is not enough free space to complete the transfer");
  FreeSpaceWatch watch(3000, dir, threshold);
  if (watch.Low()) return low;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return qv::Errorf("open /dev/null: %s", std::strerror(errno));
  // The copy stops with the call when the space runs short; what scp said
  // (a full disk, a host that does not answer) is the error.
  RaceResult r = RunRacingWatch(ScpArgv(*scp, host + ":" + remote, dest), null_fd, watch);
  ::close(null_fd);
  if (r.lowSpace) return low;
  if (r.status.ok()) return r.status;
  std::string said = LastLine(r.errText);
  return said.empty() ? r.status : qv::Errorf("%s (%s)", said, r.status);
}

qv::Status RemoveFilePath(const std::string& path) {
  auto rm = LookPath("rm");
  if (!rm.ok()) return qv::Errorf("Failed to find rm command: %s\n", rm.status());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return qv::Errorf("Failed to stat %s: %s\n", path, std::strerror(errno));
  CommandRun r = RunCommand({*rm, "-rf", "--", path}, CommandOptions{std::nullopt, true, false});
  if (!r.status.ok()) return qv::Errorf("Failed to remove %s:\n%s:\n%s", path, r.result.out, r.status);
  return qv::Status::OK();
}

RaceResult RunRacingWatch(const std::vector<std::string>& argv, int out_fd, const FreeSpaceWatch& watch) {
  RaceResult r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.status = qv::Errorf("pipe: %s", std::strerror(errno));
    return r;
  }
  auto pid = utils::Spawn(argv, out_fd, p[1]);
  ::close(p[1]);
  if (!pid.ok()) {
    ::close(p[0]);
    r.status = pid.status();
    return r;
  }
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  for (;;) {
    struct pollfd pf {p[0], POLLIN, 0};
    (void)::poll(&pf, 1, 50);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.errText.append(buf, static_cast<size_t>(n));
    int st = 0;
    pid_t w = ::waitpid(*pid, &st, WNOHANG);
    if (w == *pid) {
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.errText.append(buf, static_cast<size_t>(n));
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) break;
      r.status = WIFEXITED(st) ? qv::Errorf("exit status %d", WEXITSTATUS(st))
                               : qv::Errorf("signal: %s", std::string(strsignal(WTERMSIG(st))));
      break;
    }
    if (watch.Low()) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
      }
      r.lowSpace = true;
      r.status = qv::NewError("stopped for low free space");
      break;
    }
  }
  ::close(p[0]);
  r.errText = PlainLineEnds(r.errText);
  return r;
}

std::string CollectionTimeStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

qv::Status CheckTimeStamp(const std::string& stamp) {
  for (unsigned char c : stamp) {
    if (!std::isalnum(c) && c != '_' && c != '-') {
      return qv::Errorf("-timestamp %q may hold only letters, digits, \"_\" and \"-\"", stamp);
    }
  }
  return qv::Status::OK();
}

TaskResult RunOnTask(const std::vector<std::string>& argv) {
  TaskResult r;
  std::thread task([&r, &argv] {
    CommandOptions o;
    o.merge_output = true;
    auto run = RunCommand(argv, o);
    r = TaskResult{run.result.out, run.status};
  });
  task.join();
  return r;
}

}  // namespace utils
