/*
 * Collects diagnostics for the busy processes of one database session, in one of two roles that
 * RunTool picks by the -segment flag. As coordinator it dumps activity and lock views, lists the
 * session's processes on the hosts, asks for consent, then starts the same program on those hosts
 * with -segment. As segment it traces the given pids, packs their core files and leaves an archive
 * beside its folder, which the coordinator fetches and bundles with its own data. Both roles share
 * the State behind S(), which RunTool fills before it starts either one.
 */
#include "qvsupport/tools/analyzesession/analyzesession.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "qv/sprintf.h"
#include "qvsupport/distshell/distshell.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/oscollector/oscollector.h"
#include "qvsupport/pidcollector/pidcollector.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/toolrunner/toolrunner.h"
#include "qvsupport/utils/dump.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/hostfile.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

namespace analyzesession {

namespace {

// The state of the run (a process makes at most one run).
struct State {
  std::shared_ptr<mlogger::Mlogger> log;
  std::string execPath, execRemotePath;
  context::Context ctx;
  std::vector<std::string> hosts;  // from -hostfile
  std::string ps = "ps", scp = "scp", ssh = "ssh", rm = "rm", gzip = "gzip";
  std::string envScript;
  // coordinatorDir starts as the -coordinator-dir value and becomes the folder of this run.
  // segmentDir is the complete folder path on a segment, but on the coordinator a template whose
  // "%s" SegmentFolder replaces with a host name.
  std::string session, coordinatorDir, segmentDir, pids, seghostname, timestamp;
  std::string freeSpaceText;
  double freeSpace = 0.10;
  bool a = false, segment = false;
  // The parent of the run's folder. Archives are made here, outside the folder, because RunTool
  // deletes the folder at the end.
  std::string workingDir;
};

State& S() {
  static State s;
  return s;
}

std::vector<std::string> collectFiles = {"/etc/sysctl.conf",          "/etc/sysconfig/network",
                                         "/etc/security/limits.conf", "/var/log/messages",
                                         "/var/log/sa",               "/etc/redhat-release"};
std::vector<std::vector<std::string>> collectCommands = {
    {"df", "-h"},     {"dmidecode"},      {"free"},    {"ifconfig"},  {"lsof"},     {"netstat", "-rn"},
    {"netstat", "-i"}, {"ps", "aux"},      {"sysctl", "-a"}, {"ulimit", "-a"}, {"uname", "-a"}};

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Dir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Base(const std::string& p) {
  std::string c = utils::CleanPath(p);
  auto slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

// A host name that goes into paths and onto ssh command lines.
qv::Status CheckHost(const std::string& host) {
  if (host.find('/') != std::string::npos) return qv::Errorf("Host name %q may not hold \"/\"", host);
  return utils::CheckHostName(host);
}

// Fills in the host name at the last "%s", since the user's own directory comes before it and may
// hold one too. With /tmp/analyze_session_%s_con12_T and host sdw1 the result is
// /tmp/analyze_session_sdw1_con12_T. A path without "%s" comes back unchanged.
std::string SegmentFolder(const std::string& host) {
  std::string t = S().segmentDir;
  auto pos = t.rfind("%s");
  return pos == std::string::npos ? t : t.substr(0, pos) + host + t.substr(pos + 2);
}

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : sep) + w;
  return s;
}

cmdResults runCmd(const std::vector<std::string>& argv) {
  auto r = utils::RunOnTask(argv);
  return cmdResults{r.Output, r.Failure};
}

qv::Status setupCommands(const std::vector<std::string*>& names) {
  QV_RETURN_IF_ERROR(utils::SetupBinaries(names));
  return qv::Status::OK();
}

// Makes sure the hosts have this program at execRemotePath, since startCoordinator runs it there
// next. When the check passes nothing is copied; otherwise utils::Replicate is called with a host
// file that lists just these hosts.
qv::Status ensureReplicated(const std::vector<std::string>& hosts) {
  State& s = S();
  if (utils::CheckReplicated_(hosts, s.execRemotePath, s.execPath).ok()) return qv::Status::OK();
  // The host file goes into a directory of our own, made for this run, so
  // that nobody else can have put a file or link there first.
  char tmpl[] = "/tmp/qvsupport-analyze_session-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    s.log->Errorf("Could not generate hostfile for replication\n");
    return qv::Errorf("mkdtemp: %s", std::string(std::strerror(errno)));
  }
  std::string file = std::string(tmpl) + "/hostfile-for-replication";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string text;
  for (const auto& h : hosts) text += h + "\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // The cause is taken before close, which may set errno anew.
    std::string cause = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    s.log->Errorf("Could not generate hostfile for replication\n");
    return qv::Errorf("write %s: %s", file, cause);
  }
  ::close(fd);
  std::string own = s.ctx.HostFile;
  // Replicate takes its hosts from the context, so the file is swapped in for this call only. The
  // user's own value goes back before the result is looked at, and so on failure too.
  s.ctx.HostFile = file;
  qv::Status r = utils::Replicate(s.ctx);
  s.ctx.HostFile = own;
  if (!r.ok()) {
    s.log->Errorf("Could not replicate %s -> %s to one or more remote hosts %s\n", s.execPath, s.execRemotePath,
                  "[" + Joined(hosts, " ") + "]");
    s.log->Debugf("%s\n", r.message());
    return r;
  }
  return qv::Status::OK();
}

// Fetches one archive per host into the run's folder, then bundles that folder into the final
// archive. A host whose download fails is noted and skipped, so the others are still bundled, but
// the status returned is then an error naming it. Running low on space ends the whole step at
// once.
qv::Status downloadCollection(const std::vector<std::string>& hosts) {
  State& s = S();
  utils::FreeSpaceWatch watch(3000, s.coordinatorDir, s.freeSpace);
  std::string missed;  // "host: what failed" of each archive not fetched
  for (const auto& host : hosts) {
    // The exact name this run's segment made, never a pattern: other runs'
    // archives stay where they are.
    std::string remote = SegmentFolder(host) + ".tgz";
    std::string source = host + ":" + remote;
    s.log->Infof("Downloading file %s %s\n", source, s.coordinatorDir);
    std::string local = s.coordinatorDir + "/" + Base(remote);
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    utils::RaceResult rr;
    if (fd < 0) {
      rr.status = qv::Errorf("open %s: %s", local, std::string(std::strerror(errno)));
    } else {
      rr = utils::RunRacingWatch(
          utils::SshArgv(s.ssh, host, "cat -- " + utils::ShellQuote(remote)), fd, watch);
      ::close(fd);
    }
    if (rr.lowSpace) {
      ::unlink(local.c_str());
      return qv::NewError(
          "There does not appear to be enough free space to complete the collection.\nPlease try to limit the "
          "number of hosts in your collection or use a -coordinator-dir that has enough free space");
    }
    if (!rr.status.ok()) {
      if (fd >= 0) ::unlink(local.c_str());
      s.log->Warnf("Failed to Download Tarfile %s:\n%s\n%s\n", source, rr.errText, rr.status.message());
      std::string why = utils::LastLine(rr.errText);
      missed += (missed.empty() ? "" : "; ") + host + ": " + (why.empty() ? rr.status.message() : why);
      continue;
    }
    std::string out;
    // The remote archive is removed only here, after a complete download; on a failed one the
    // continue above leaves it on the host. A failed removal is just a warning, since the data has
    // arrived.
    qv::Status rs = utils::ExecuteArgv(
        utils::SshArgv(s.ssh, host, "rm -f -- " + utils::ShellQuote(remote)), &out);
    if (!rs.ok()) s.log->Warnf("Could not delete remote tar file %s:\n%s\n%s\n", remote, out, rs.message());
  }
  oscollector::FreeSpaceThreshold = s.freeSpace;
  auto c = oscollector::CollectFiles({s.coordinatorDir}, {}, s.workingDir, true, Base(s.coordinatorDir), s.log);
  if (!c.status.ok()) return qv::Errorf("could not bundle up collection: %s", c.status.message());
  (void)::chmod(c.path.c_str(), 0600);
  s.log->Infof("Created Tarfile %s\n", c.path);
  if (!missed.empty()) return qv::Errorf("the archive %s lacks the processes of %s", c.path, missed);
  return qv::Status::OK();
}

}  // namespace

void Args(context::Context& ctx) {
  auto& f = *ctx.Flags;
  f.String("session", "", "");
  f.String("coordinator-dir", "", "");
  f.String("segment-dir", "/tmp", "");
  f.String("free-space", "10", "");
  f.Bool("a", false, "");
  // This flag, -pids, -seghostname and -timestamp are filled in by startCoordinator for the copies
  // it starts on the hosts; the help text leaves them out.
  f.Bool("segment", false, "");
  f.String("pids", "", "");
  f.String("seghostname", "", "");
  f.String("timestamp", "", "");
}

void Help() {
  std::string t = utils::FillIndexed(
      "\nUSAGE:\n"
      "    %[1]s analyze_session -session SESSION_ID [ -coordinator-dir DIRECTORY ]\n"
      "        [ -segment-dir DIRECTORY ] [ -free-space N ] [ -hostfile FILE ] [ -a ]\n\n"
      "DESCRIPTION:\n"
      "    Given QVDB session id analyze_session will look for non-idle qvdb processes\n"
      "    and collect diagnostic information.  The information collected will be used\n"
      "    remotely for root cause analysis.\n"
      "    The most common use case for this tool is when a QVDB query process\n"
      "    appears hung.\n\n"
      "OPTIONS:\n"
      "    -session          QVDB session id which is referenced in pg_stat_activity (required)\n"
      "    -coordinator-dir  Working directory for coordinator process\n"
      "    -segment-dir      Working directory for segment processes\n"
      "    -free-space       default=10  free space threshold which will abort data collection if reached\n"
      "    -hostfile         Collect only from the hosts listed in this file\n"
      "    -a                Answer yes to all prompts\n\n"
      "EXAMPLES:\n"
      "    %[1]s analyze_session -session 12345\n"
      "    %[1]s analyze_session -session 12345 -a\n"
      "    %[1]s analyze_session -session 12345 -coordinator-dir /data\n"
      "    %[1]s analyze_session -session 12345 -segment-dir /data1\n"
      "    %[1]s analyze_session -session 12345 -hostfile myhostfile    Filter by host using hostfile",
      {context::TOOL_NAME});
  std::fputs((t + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Dumps whole activity, lock and queue views into the run's folder, one file per query, with no
// filter on the session, so other sessions' locks are in the files too. The first query or file
// that fails ends the loop, and startCoordinator then gives up before it looks for processes.
qv::Status CollectDBInfo() {
  State& s = S();
  dbutil::Options opts = dbutil::GetDefaultPGOptions();
  opts["dbname"] = "template1";
  auto db = dbutil::QVDBConnectWithOptions(opts, false);
  qv::Status connected = db.ok() ? (*db)->Exec("select 1") : db.status();
  if (!connected.ok()) {
    s.log->Debugf("CollectDBInfo: Connecting to database failed so skipping sql collection: %s\n",
                  connected.message());
    return qv::Errorf("Connecting to database failed so skipping sql collection: %s\n", connected.message());
  }
  const std::string ts = "'YYYY-MM-DD HH24:MI:SS.US TZ'";
  const std::vector<std::pair<std::string, std::string>> dumps = {
      {"pg_stat_activity.out",
       "select datid, datname, pid, sess_id, usesysid, usename, query, to_char(query_start, " + ts +
           ") as query_start, to_char(backend_start, " + ts +
           ") as backend_start, client_addr, client_port, application_name, to_char(xact_start, " + ts +
           ") as xact_start, wait_event, wait_event_type from pg_stat_activity"},
      {"pg_locks.out", "select qv_segment_id, * from pg_locks"},
      {"qv_locks_on_relation.out", "select * from qv_toolkit.qv_locks_on_relation"},
      {"qv_locks_on_resqueue.out", "select * from qv_toolkit.qv_locks_on_resqueue"},
      {"qv_resq_activity.out", "select resqprocpid, resqrole, resqoid, resqname, to_char(resqstart, " + ts +
                                   ") as resqstart, resqstatus from qv_toolkit.qv_resq_activity"},
      {"qv_resqueue_status.out", "select * from qv_toolkit.qv_resqueue_status"},
  };
  qv::Status result = qv::Status::OK();
  for (const auto& [file, query] : dumps) {
    s.log->Debugf("Running query %s and saving output to %s\n", query, file);
    auto rows = (*db)->Query(query);
    if (!rows.ok()) {
      s.log->Errorf("Failed to execute database query\n%s\n%s\n", query, rows.status().message());
      result = rows.status();
      // Leaves by break rather than return so that the connection is closed below.
      break;
    }
    std::string path = s.coordinatorDir + "/" + file;
    qv::Status w = utils::DumpRowsToFile(rows->get(), path, '|');
    if (!w.ok()) {
      s.log->Errorf("Failed to dump query output to file %s: %s\n", path, w.message());
      result = w;
      break;
    }
  }
  (*db)->Close();
  return result;
}

namespace {

// The title patterns, matched byte by byte by a matcher that does not
// recurse per character: process titles are anyone's to set on a host, and
// a long one must not exhaust the stack. A blank is any of tab, line feed,
// vertical tab, form feed, carriage return and space; within a title any
// byte but a line feed or carriage return matches.
const char* const kSpace = "[\\t\\n\\x0b\\f\\r ]+";
const char* const kAny = "[^\\n\\r]*";

// Latin-1 makes each byte one character, so a title that is not valid UTF-8 is still matched.
// Error logging is off; ParseProcessList tests ok() on the pattern that holds the session id.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Picks the session's busy processes out of "pid,command" output. With session 12 the line "4711
// postgres: 6000, u db con12 seg0 SELECT" gives id 4711, the title up to con12, con "con12" and
// the rest " seg0 SELECT". The number must be followed by blanks and postgres at once, so the
// heading line "PID COMMAND" drops out.
std::vector<pid> ParseProcessList(const std::string& output, const std::string& host, const std::string& session) {
  static const RE2 idle(std::string("([0-9]+)") + kSpace + "(postgres" + kAny + ")(con[0-9]*)(" + kAny + "idle)",
                        ByteOptions());
  // The session id is digits only (checked at start).
  const RE2 busy(std::string("([0-9]+)") + kSpace + "(postgres" + kAny + ")(con" + session + "[0-9]*)(" + kAny + ")",
                 ByteOptions());
  std::vector<pid> found;
  if (!busy.ok()) return found;
  for (const auto& line : utils::SplitList(output, '\n')) {
    // Tested first, because an idle process of the session matches busy as well. The word idle
    // anywhere after the con number is enough, so "con12 seg0 idle in transaction" is skipped too.
    if (RE2::PartialMatch(line, idle)) continue;
    std::string id, title, con, rest;
    if (!RE2::PartialMatch(line, busy, &id, &title, &con, &rest)) continue;
    auto n = utils::Atoi(id);
    // The pid is kept as an int, so a larger number is reported and skipped, not cut down. The
    // run's logger is not set when this function is called outside a run; mlogger::Mlog() is then
    // used.
    if (!n.ok() || *n > INT32_MAX) {
      (S().log ? S().log : mlogger::Mlog())->Warnf("Was not able to convert pid to integer for postgres ps output:\n%s\n%s\n", line,
                     n.ok() ? std::string("value out of range") : n.status().message());
      continue;
    }
    found.push_back(pid{static_cast<int>(*n), host, title + " " + con + " " + rest});
  }
  return found;
}

// Runs ps on all the hosts and joins the matches in host order. One failing host fails the whole
// search, so the user is not asked to approve a list with gaps in it.
qv::Result<std::vector<pid>> findNonIdlePids(const std::vector<std::string>& hosts) {
  State& s = S();
  auto shell = distshell::New(hosts, 50, false);
  for (auto& h : shell.HOSTS) {
    h.cmd = s.ps;
    h.args = {"-C", "postgres", "-o", "pid,command"};
  }
  qv::Status run = shell.Execute();
  if (!run.ok()) {
    for (const auto& failed : utils::SplitList(run.message(), ',')) {
      s.log->Warnf("%s host failed to return process information:\n", failed);
      shell.DumpHostStdout(failed);
    }
    return qv::Errorf("could not list the database processes on %s", shell.Failures());
  }
  std::vector<pid> found;
  for (const auto& h : shell.HOSTS) {
    auto more = ParseProcessList(h.Stdout, h.Name, s.session);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

// Shows the size estimate and the processes, and returns whether to go on. With 3 pids it speaks
// of 300mb. An empty list returns false before the question is asked, even with -a.
bool displayCollectionPrompt(const std::vector<pid>& pids) {
  State& s = S();
  int n = static_cast<int>(pids.size());
  s.log->Infof(
      "\nPlease confirm it is ok to collect the following information from the below list of process IDs:\n- ps, "
      "lsof, and pstack commands\n- strace utility used to track system calls process is making\n- Core dump of "
      "process providing a memory dump for remote analysis\n\nNote: We collect about 100MB per pid and we plan to "
      "collect %d pids totaling %dmb.  Using \"-hostfile /path/to/hostfile\" option will allow you to limit the "
      "scope of collection to a single host and reduce the amount of data collected\n\n",
      n, 100 * n);
  if (n == 0) {
    s.log->Warnf("There are no busy processes for given session\n");
    return false;
  }
  std::set<std::string> hosts;
  for (const auto& p : pids) hosts.insert(p.Hostname);
  for (const auto& h : hosts)
    for (const auto& p : pids)
      if (p.Hostname == h) s.log->Infof("%s: %d %s\n", h, p.Pid, p.Command);
  std::fputs("\nProceed with collection? Yy|Nn (default=Y): ", stdout);
  if (s.a) {
    std::fputs("y\n", stdout);
    std::fflush(stdout);
    return true;
  }
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  auto words = utils::SplitCommandLine(line);
  // The empty answer is the default Y announced in the prompt. Otherwise the first word alone
  // decides, in any letter case: "YES" goes on, "n" or "ok" cancels.
  if (words.empty()) return true;
  std::string w = words.front();
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w == "y" || w == "yes";
}

// Draws i of d steps as a bar 50 characters wide, two percent per character. For i = 52 and d =
// 165 the share is 31.5, cut to 31 and halved to w = 15, so 15 "=" and 35 blanks are followed by
// [%30]. Needs d above 0 and i from 0 to d; beyond that 50 - w would turn negative.
std::string ProgressBarLine(int i, int d) {
  int w = static_cast<int>(static_cast<double>(i) / d * 100) / 2;
  return "|" + std::string(w, '=') + ">" + std::string(50 - w, ' ') + qv::Sprintf("|[%%%d]", 2 * w);
}

// Runs on a thread of its own and redraws one line each second by ending it with a carriage
// return. When stop comes early the bar jumps to full; when the d steps run out first it waits for
// stop. It returns only after stop is set, so whoever joins the thread must set stop first.
void DisplayTimedProgressBar(int d, const std::atomic<bool>& stop) {
  const std::string full = "|" + std::string(50, '=') + ">|[%100]\r";
  for (int i = 1;; ++i) {
    if (stop.load()) {
      std::fputs((full + "\n").c_str(), stdout);
      std::fflush(stdout);
      return;
    }
    if (i > d) {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return;
    }
    std::fputs((ProgressBarLine(i, d) + "\r").c_str(), stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Leads the run from the coordinator's side. Host names are checked before they reach a command
// line or a path, and the program is neither copied to a host nor started there until
// displayCollectionPrompt has returned true. From then on only hosts with matching processes take
// part.
qv::Status startCoordinator() {
  State& s = S();
  s.log->Infof("Starting coordinator instance\n");
  s.log->Infof("Collecting Database Configuration settings\n");
  auto array = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!array.ok()) {
    s.log->Errorf("Failed to populate qvdb array data\n");
    return array.status();
  }
  std::vector<std::string> hosts = s.hosts;
  // A host file replaces the hosts known to the database altogether. Without one, the coordinator
  // comes first, followed by each segment address with Role "p", once even if several segments
  // share it.
  if (hosts.empty()) {
    hosts.push_back(array->Coordinator.Address);
    for (const auto& seg : array->Segments)
      if (seg.Role == "p" && std::find(hosts.begin(), hosts.end(), seg.Address) == hosts.end())
        hosts.push_back(seg.Address);
  }
  for (const auto& h : hosts) QV_RETURN_IF_ERROR(CheckHost(h));
  s.log->Infof("Collecting Database State information\n");
  QV_RETURN_IF_ERROR(CollectDBInfo());
  s.log->Infof("Locating processes to collect\n");
  QV_ASSIGN_OR_RETURN(auto pids, findNonIdlePids(hosts));
  if (!displayCollectionPrompt(pids)) return qv::NewError("Canceling collection");

  std::vector<std::string> order;  // the host map's hosts in the order found
  std::map<std::string, std::string> hostMap;
  // Groups the pids into one comma-separated list per host: 11 on sdw1, 12 on sdw2 and 13 on sdw1
  // give "11,13" and "12". An empty list marks a host seen for the first time, which is when it
  // joins order.
  for (const auto& p : pids) {
    auto& ids = hostMap[p.Hostname];
    if (ids.empty()) order.push_back(p.Hostname);
    ids += (ids.empty() ? "" : ",") + std::to_string(p.Pid);
  }
  if (qv::Status r = ensureReplicated(order); !r.ok()) {
    s.log->Errorf("There was a problem during binary replication to remote node\n");
    return r;
  }
  s.log->Infof("Starting to collect segment process information\n");
  auto shell = distshell::New(order, 50, false);
  size_t m = 0;
  for (auto& h : shell.HOSTS) {
    // The words reach the remote shell joined by blanks: every value is
    // quoted, the ";" after the environment script is the one piece of syntax.
    h.cmd = "source";
    // Sourcing sets up the environment in the same remote shell that then starts the program. The
    // folder name is filled in here per host, so the archive the segment makes is the one
    // downloadCollection later asks for by name.
    h.args = {utils::ShellQuote(s.envScript) + ";",
              utils::ShellQuote(s.execRemotePath),
              "analyze_session",
              "-segment",
              "-session",
              s.session,
              "-coordinator-dir",
              utils::ShellQuote(s.coordinatorDir),
              "-timestamp",
              utils::ShellQuote(s.timestamp),
              "-segment-dir",
              utils::ShellQuote(SegmentFolder(h.Name)),
              "-seghostname",
              utils::ShellQuote(h.Name),
              "-pids",
              hostMap[h.Name],
              "-free-space",
              utils::ShellQuote(s.freeSpaceText)};
    if (s.ctx.VerboseEnabled) h.args.push_back("-verbose");
    s.log->Debugf("Added Command to host %s: %s %s\n", h.Name, s.execRemotePath, "[" + Joined(h.args, " ") + "]");
    // The estimate goes by the host with the most pids, not by the sum: with 3 pids on one host
    // and 5 on another, m is 5 and the estimate 150 seconds.
    m = std::max(m, utils::SplitList(hostMap[h.Name], ',').size());
  }
  int estimate = static_cast<int>(30 * m);
  s.log->Infof("Estimated Duration is %d seconds\n", estimate);
  std::atomic<bool> stop{false};
  // The bar gets 15 seconds more than the estimate, which also keeps its d above 0. There is no
  // return between here and join: destroying a thread that is still joinable ends the process.
  std::thread bar(DisplayTimedProgressBar, estimate + 15, std::cref(stop));
  qv::Status run = shell.Execute();
  std::string failures;
  if (!run.ok()) {
    for (const auto& failed : utils::SplitList(run.message(), ',')) shell.DumpHostStdout(failed);
    failures = shell.Failures();
    s.log->Errorf("failed to collect the session's processes on %s\n", failures);
  }
  shell.DumpAllStdoutDebug();
  stop = true;
  bar.join();
  std::vector<std::string> collected;
  for (const auto& h : shell.HOSTS) {
    if (h.CmdError.ok()) collected.push_back(h.Name);
  }
  qv::Status downloaded = downloadCollection(collected);
  // The archive holds what could be had; a host whose side failed still
  // fails the run, named with what failed there.
  if (!failures.empty()) {
    return qv::Errorf("the session's processes could not be collected on %s", failures);
  }
  return downloaded;
}

// Looks up the state of each pid and fails if one shows D, X or Z, which makes startSegment stop
// before it traces anything. The loop finishes first, so each suspect gets its warning. A pid that
// ps cannot report may have exited; it is logged and does not count as a fault.
qv::Status checkForStuckPids(const std::vector<std::string>& pids) {
  State& s = S();
  static const std::map<char, const char*> descriptions = {
      {'D', "uninterruptible sleep which usually means stuck waiting on IO like network or disk"},
      {'X', "Process is dead and technically we should never ever see this.. but if you do ruuuuunnn!!"},
      {'Z', "Process is defunct A.K.A. zombied!  This situation generally requires a reboot of the server to clear"}};
  bool fault = false;
  for (const auto& id : pids) {
    auto r = runCmd({s.ps, "-p", id, "-o", "stat"});
    if (!r.Failure.ok()) {
      s.log->Warnf("pid might have exited as I am unable to stat pid %s:\n%s\n%s\n", id, r.Output,
                   r.Failure.message());
      continue;
    }
    // The heading STAT has none of the three letters, so the whole output can be searched: "STAT",
    // then "Ds" finds D, while "Ss" finds nothing. The letters must stay the keys of descriptions,
    // as at() throws on one that is missing.
    auto at = r.Output.find_first_of("DXZ");
    if (at == std::string::npos) continue;
    char letter = r.Output[at];
    s.log->Warnf("OS is reporting pid %s has the following flag set %s\nOS Output:%s\nDescription:%s\n", id,
                 std::string(1, letter), r.Output, descriptions.at(letter));
    fault = true;
  }
  if (fault) return qv::NewError("One or more pids are suspected to be stuck in IO wait or Zombied");
  return qv::Status::OK();
}

// Does the work on one host: checks the pids, traces them, packs the core files and makes the
// archive that the coordinator downloads. An error in an earlier step ends it without an archive.
qv::Status startSegment() {
  State& s = S();
  std::vector<int> ids;
  std::vector<std::string> texts = utils::SplitList(s.pids, ',');
  for (const auto& t : texts) {
    auto n = utils::Atoi(t);
    if (!n.ok() || *n <= 0 || *n > INT32_MAX)
      return qv::Errorf("Parsing pid string from %s into integers failed: %s", s.pids,
                        n.ok() ? std::string("value out of range") : n.status().message());
    ids.push_back(static_cast<int>(*n));
  }
  s.log->Infof("Checking if any of the pids are zombied or stuck in iowait\n");
  QV_RETURN_IF_ERROR(checkForStuckPids(texts));

  const char* names[] = {"LD_LIBRARY_PATH", "PYTHONHOME", "PYTHONPATH", "PATH"};
  // An optional tells a variable that was unset from one set to the empty string, so that restore
  // can bring back either.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  auto restore = [&]() -> qv::Status {
    for (const auto& [n, v] : saved) {
      int rc = v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
      if (rc != 0) return qv::Errorf("restoring %s: %s", n, std::string(std::strerror(errno)));
    }
    return qv::Status::OK();
  };
  // Programs started from here on inherit the environment. Without these three they use the
  // system's libraries and Python modules, not those the sourced script may have set.
  for (const char* n : {"LD_LIBRARY_PATH", "PYTHONHOME", "PYTHONPATH"})
    if (::unsetenv(n) != 0) return qv::Errorf("unsetting %s: %s", n, std::string(std::strerror(errno)));
  if (::setenv("PATH", ("/usr/bin:" + saved["PATH"].value_or("")).c_str(), 1) != 0) {
    qv::Status failed = qv::Errorf("setting PATH: %s", std::string(std::strerror(errno)));
    (void)restore();
    return failed;
  }
  s.log->Infof("Starting process tracing\n");
  auto collected = pidcollector::CollectPids(s.segmentDir, ids);
  // Restored before the outcome is looked at, so a failed collection leaves the environment as it
  // was too. packcore, which runs in this same process below, then sees the original values.
  QV_RETURN_IF_ERROR(restore());
  QV_RETURN_IF_ERROR(collected.status);
  const std::string folder = collected.dir;

  s.log->Infof("Executing Packcore on any core files collected\n");
  if (::chdir(folder.c_str()) != 0)
    return qv::Errorf("Could not list directory %s: %s", folder, std::string(std::strerror(errno)));
  std::vector<std::string> entries;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(n);
    }
    ::closedir(d);
  } else {
    return qv::Errorf("Could not list directory %s: %s", folder, std::string(std::strerror(errno)));
  }
  // readdir promises no order; sorting makes runs handle the core files alike. The names were read
  // before the loop, so files that packcore adds to the folder are not visited.
  std::sort(entries.begin(), entries.end());
  static const std::regex core(R"(core\.\d+)");
  for (const auto& name : entries) {
    if (!std::regex_search(name, core)) continue;
    std::string path = folder + "/" + name;
    s.log->Infof("running packcore for core file %s\n", path);
    auto [text, err] = toolrunner::RunTool("packcore", {"-cmd", "collect", "-core", path, "-a"}, s.ctx);
    if (!err.ok()) {
      s.log->Errorf("\nGot error running packcore for core file %s: %s\n\n%s\n\n", path, err.message(), text);
      std::string out = folder + "/packcore-output-ERROR-" + name;
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      std::string cause = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      if (!written) return qv::Errorf("Could not save packcore error output to file: %s", cause);
      return qv::NewError("Packcore failed");
    }
    s.log->Infof("Deleting original core file %s\n", path);
    auto r = runCmd({s.rm, "-f", path});
    if (!r.Failure.ok())
      return qv::Errorf("Could not remove original corefile %s from collection: \n%s\n%s", path, r.Output,
                        r.Failure.message());
  }
  if (::chdir(s.workingDir.c_str()) != 0)
    return qv::Errorf("Unable to change to working directory %s: %s", s.workingDir, std::string(std::strerror(errno)));
  s.log->Infof("Proceeding to tar up the data\n");
  std::vector<std::string> files = collectFiles;
  files.push_back(s.segmentDir);
  std::vector<std::vector<std::string>> commands = collectCommands;
  commands.push_back({"ps", "-elfy"});
  commands.push_back({"ps", "-flyCpostgres"});
  oscollector::FreeSpaceThreshold = s.freeSpace;
  // The archive takes the folder's own name, which is how downloadCollection can find it as
  // SegmentFolder(host) + ".tgz".
  auto c = oscollector::CollectFiles(files, commands, s.workingDir, true, Base(s.segmentDir), s.log);
  QV_RETURN_IF_ERROR(c.status);
  (void)::chmod(c.path.c_str(), 0600);
  s.log->Infof("tar file %s created successfully\n", c.path);
  return qv::Status::OK();
}

// Reads the options into the shared state and checks them, creates the run's folder, and hands
// over to startSegment or startCoordinator. The option checks come before mkdir, so a refused
// option leaves no folder behind.
qv::Status RunTool(context::Context ctx) {
  State& s = S();
  const auto& f = *ctx.Flags;
  s.log = ctx.Logger;
  s.execPath = ctx.ExecPath;
  s.execRemotePath = ctx.ExecRemotePath;
  s.ctx = ctx;
  if (!ctx.HostFile.empty()) {
    auto h = utils::ReadHostfile(ctx.HostFile);
    if (!h.ok()) return qv::Errorf("Unable to read hostfile %s: %s", ctx.HostFile, h.status().message());
    s.hosts = *h;
  }
  s.session = f.GetString("session");
  s.coordinatorDir = f.GetString("coordinator-dir");
  s.segmentDir = f.GetString("segment-dir");
  s.freeSpaceText = f.GetString("free-space");
  s.a = f.GetBool("a");
  s.segment = f.GetBool("segment");
  s.pids = f.GetString("pids");
  s.seghostname = f.GetString("seghostname");
  s.timestamp = f.GetString("timestamp");
  if (s.coordinatorDir.empty()) s.coordinatorDir = "./";
  if (s.session.empty()) {
    Help();
    return qv::NewError("-session not specified");
  }
  // The id goes into a pattern and onto remote command lines.
  if (!AllDigits(s.session)) return qv::NewError("-session must be a number");
  QV_ASSIGN_OR_RETURN(s.freeSpace, utils::ParseFreeSpace(s.freeSpaceText));
  // The time stamp becomes part of paths here and on the hosts.
  QV_RETURN_IF_ERROR(utils::CheckTimeStamp(s.timestamp));
  std::string qvhome = utils::Getenv("QVHOME");
  if (qvhome.empty()) return qv::NewError("$QVHOME is not set and needs to be set");
  if (qv::Status h = utils::CheckQVHOME(); !h.ok())
    return qv::Errorf("Detected problem with $QVHOME environmental variable\n%s\n", h.message());
  s.envScript = qvhome + (qvhome.back() == '/' ? "" : "/") + "qorvane_path.sh";
  QV_RETURN_IF_ERROR(setupCommands({&s.ps, &s.scp, &s.ssh, &s.rm, &s.gzip}));
  s.log->Debugf("Commands found in bash: %s, %s, %s, %s, %s\n", s.ps, s.scp, s.ssh, s.rm, s.gzip);
  if (s.timestamp.empty()) s.timestamp = utils::CollectionTimeStamp();

  // Relative directories are taken from where the process started; the
  // paths are made absolute before the process changes directory.
  std::string start;
  if (char buf[4096]; ::getcwd(buf, sizeof buf) != nullptr) start = buf;
  // front() needs a non-empty path: coordinatorDir was given "./" above, and segmentDir gets its
  // default on the next line, before the first use. From /home/u, "out" becomes /home/u/out.
  auto absolute = [&](const std::string& p) { return utils::CleanPath(p.front() == '/' ? p : start + "/" + p); };
  if (s.segmentDir.empty()) s.segmentDir = "/tmp";
  std::string folder;
  if (s.segment) {
    s.segmentDir = absolute(s.segmentDir);
    s.workingDir = Dir(s.segmentDir);
    folder = s.segmentDir;
  } else {
    // With -coordinator-dir /data, session 12 and stamp T the working directory is /data and the
    // folder /data/analyze_session_con12_T. workingDir has to be taken from the option before
    // coordinatorDir is overwritten.
    s.workingDir = absolute(s.coordinatorDir);
    s.coordinatorDir = s.workingDir + "/analyze_session_con" + s.session + "_" + s.timestamp;
    // Not made absolute, since it names a directory on the hosts, not here; the segment resolves
    // it by its own start directory.
    s.segmentDir = utils::CleanPath(s.segmentDir) + "/analyze_session_%s_con" + s.session + "_" + s.timestamp;
    folder = s.coordinatorDir;
  }
  // The folders hold core dumps and process memory: for this user only.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return qv::Errorf("Unable to create working directory %s: %s", folder, std::string(std::strerror(errno)));
  qv::Status result;
  if (::chdir(s.workingDir.c_str()) != 0) {
    result = qv::Errorf("Unable to change to working directory %s: %s", s.workingDir,
                        std::string(std::strerror(errno)));
  } else {
    result = s.segment ? startSegment() : startCoordinator();
  }
  // Reached on failure as on success. mkdir above fails on a folder that already exists, so what
  // is deleted here was made by this run; the archive lies beside it and stays.
  s.log->Infof("Deleting temporary path %s\n", folder);
  (void)utils::RemoveFilePath(folder);
  return result;
}

}  // namespace analyzesession
