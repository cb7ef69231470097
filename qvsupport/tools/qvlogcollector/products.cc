// Where the companion products keep their files, per host, as product
// entries "<host>|<TAG>:<path>" for the workers' contents lists. Their
// programs run without a shell; outputs are written by this program.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "qv/sprintf.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/csv.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/version.h"

namespace qvlogcollector {

using qvdbarray::Instance;

namespace {

// A product path goes into a worker list: it may hold neither "," nor ":".
qv::Status Checked(const std::string& what, const std::string& path) { return CheckListValue(what, path); }

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// An installation directory from the environment: found when set and its
// directory exists (or cannot be examined for another reason).
utils::FoundPath HomeVar(const char* var, const std::string& unset, const std::string& missing) {
  auto log = Run().log;
  std::string v = utils::Getenv(var);
  if (v.empty()) {
    log->Errorln("%s", unset);
    return {};
  }
  struct stat st {};
  if (::stat(v.c_str(), &st) != 0 && errno == ENOENT) {
    log->Errorln(missing, v);
    return {v, false};
  }
  return {v, true};
}

utils::FoundPath GetVexaHomeDir() {
  return HomeVar("VEXA_HOME",
                 "Failed to find VEXA_HOME env variable: Please set VEXA_HOME to get vexa installation directory.",
                 "Failed to validate $VEXA_HOME directory: %s");
}

utils::FoundPath getQvccHomeDir() {
  return HomeVar("QVCC_HOME",
                 "Failed to find QVCC_HOME env variable: Please set QVCC_HOME to get qvcc installation directory.",
                 "Failed to validate $QVCC_HOME directory: %s");
}

// Set counts as found, also when the directory is missing.
utils::FoundPath SetVar(const char* var, bool errorWhenUnset, const std::string& unset,
                        const std::string& missing) {
  auto log = Run().log;
  std::string v = utils::Getenv(var);
  if (v.empty()) {
    if (errorWhenUnset) {
      log->Errorln("%s", unset);
    } else {
      log->Infoln("%s", unset);
    }
    return {};
  }
  if (!Exists(v)) {
    if (errorWhenUnset) {
      log->Errorln(missing, v);
    } else {
      log->Infoln(missing, v);
    }
  }
  return {v, true};
}

qv::Result<std::string> getVexaVersion(const std::string& home) {
  auto out = RunOutput({home + "/bin/vexa", "version"});
  if (!out.ok()) {
    Run().log->Errorln("vexa version failed with %q : %v. Failed to get vexa version.", out.status().message(),
                       out.status());
  }
  return out;
}

qv::Result<HostLists> VexaEntries(const std::vector<Instance>& sel, const std::string& logdir,
                                  const std::string& rundir, const std::string& confdir) {
  QV_RETURN_IF_ERROR(Checked("vexa log directory", logdir));
  QV_RETURN_IF_ERROR(Checked("vexa run directory", rundir));
  QV_RETURN_IF_ERROR(Checked("vexa configuration directory", confdir));
  HostLists out;
  for (const auto& i : sel) {
    out[i.Hostname] = qv::Sprintf("%s|VEXA:%s,%s|VEXA:%s,%s|VEXA:%s", i.Hostname, logdir, i.Hostname, rundir,
                                  i.Hostname, confdir);
  }
  return out;
}

}  // namespace

// ---- running programs ---------------------------------------------------

qv::Status RunToFile(const std::vector<std::string>& argv, const std::string& file, std::string* out) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return qv::Errorf("open %s: %s", file, std::string(std::strerror(errno)));
  auto lp = utils::LookPath(argv.empty() ? "" : argv[0]);
  if (!lp.ok()) {
    ::close(fd);
    return lp.status();
  }
  std::vector<std::string> a = argv;
  a[0] = *lp;
  // Standard output goes to the file; standard error is kept for the message.
  char tmpl[] = "/tmp/qvlogcollector_err_XXXXXX";
  int efd = ::mkstemp(tmpl);
  if (efd >= 0) ::unlink(tmpl);
  auto pid = utils::Spawn(a, fd, efd >= 0 ? efd : -1);
  ::close(fd);
  if (!pid.ok()) {
    if (efd >= 0) ::close(efd);
    return pid.status();
  }
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (efd >= 0) {
    ::lseek(efd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(efd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(efd);
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return qv::Status::OK();
  return WIFEXITED(st) ? qv::Errorf("exit status %d", WEXITSTATUS(st))
                       : qv::Errorf("signal: %s", std::string(strsignal(WTERMSIG(st))));
}

qv::Result<std::string> RunOutput(const std::vector<std::string>& argv) {
  auto r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
  std::string out = Trim(r.result.out);
  if (!r.status.ok()) return qv::WrapWithMessage(r.status, out.empty() ? r.status.message() : out + ": " + r.status.message());
  return out;
}

// ---- QVText ----------------------------------------------------------------

HostLists readQVTextConfFile(const std::string& file, size_t hostCol, size_t dirCol) {
  HostLists out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  utils::CSVReader r(in);
  std::vector<std::string> row;
  qv::Status err;
  if (r.Read(&row, &err) != utils::CSVReader::Result::kRecord || row.size() <= dirCol || row.size() <= hostCol) {
    return out;
  }
  while (r.Read(&row, &err) == utils::CSVReader::Result::kRecord) {
    std::string& l = out[row[hostCol]];
    l += (l.empty() ? "" : ",") + row[dirCol];
  }
  return out;
}

std::string getQVTextHome(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  utils::CSVReader r(in);
  std::vector<std::string> row;
  qv::Status err;
  if (r.Read(&row, &err) != utils::CSVReader::Result::kRecord) return "";
  while (r.Read(&row, &err) == utils::CSVReader::Result::kRecord) {
    if (!row.empty() && row[0] == "QVTXTHOME") return row.size() > 1 ? row[1] : "";
  }
  return "";
}

QVTextDirs GetQVTextDir(const Instance& coord) {
  auto log = Run().log;
  QVTextDirs out;
  std::string d = coord.SegDir;
  if (!Exists(d + "/qvtext.conf")) {
    log->Debugln("Have not found qvtext.conf");
    return out;
  }
  out.dirs = readQVTextConfFile(d + "/qvtext.conf", 1, 3);
  out.home = getQVTextHome(d + "/qvtxtenvs.conf");
  if (!Exists(d + "/zoo_cluster.conf")) {
    log->Debugln("Have not found zoo_cluster.conf");
  } else {
    for (const auto& [h, dirs] : readQVTextConfFile(d + "/zoo_cluster.conf", 1, 3)) {
      std::string& l = out.dirs[h];
      l += (l.empty() ? "" : ",") + dirs;
    }
  }
  return out;
}

// ---- vexa --------------------------------------------------------------

qv::Status saveVexaCommandState(const std::string& dir) {
  auto log = Run().log;
  auto home = GetVexaHomeDir();
  if (!home.found) return qv::NewError("");
  std::string prog = home.path + "/bin/vexa";
  struct Cmd {
    std::vector<std::string> args;
    const char* file;
    const char* fail;
  };
  const Cmd cmds[] = {
      {{"status"}, "vexa-coordinator-status",
       "vexa status failed with %q : %v. Failed to get vexa status. Skip collecting coordinator vexa status "},
      {{"cluster", "status"}, "vexa-cluster-status",
       "vexa cluster status failed with %q : %v. Failed to get cluster vexa status. Skip collecting cluster vexa "
       "status "},
      {{"version"}, "vexa-version",
       "vexa version failed with %q : %v. Failed to get vexa version. Skip collecting vexa version "},
  };
  for (const auto& c : cmds) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    qv::Status s = RunToFile(argv, dir + "/" + c.file, &out);
    if (!s.ok()) log->Errorln(c.fail, out, s);
  }
  return qv::Status::OK();
}

qv::Result<int> parseVexaMajorVersion(const std::string& output) {
  auto log = Run().log;
  static const std::regex re(R"([-]?\d[\d,]*)");
  std::smatch m;
  if (!std::regex_search(output, m, re)) {
    log->Errorln("Failed to get vexa major version.");
    return qv::NewError("");
  }
  std::string t = m[0].str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  if (*end != 0 || errno != 0) {
    qv::Status e = qv::Errorf("strconv.Atoi: parsing %q: invalid syntax", t);
    log->Errorln("Failed to convert the version string to integer : %v", e);
    return e;
  }
  return static_cast<int>(v);
}

std::map<std::string, std::string> readVexaConfFile(const std::string& file) {
  std::map<std::string, std::string> m;
  std::ifstream in(file);
  if (!in) {
    Run().log->Debugln("Failed to open vexa conf file : %v", qv::Errorf("open %s: %s", file,
                                                                      std::string(std::strerror(errno))));
    return m;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    if (key.rfind("export ", 0) == 0) key = Trim(key.substr(7));
    m[key] = Trim(line.substr(eq + 1));
  }
  return m;
}

qv::Result<HostLists> GetVexaHostToPathMap(const std::vector<Instance>& sel) {
  auto log = Run().log;
  auto home = GetVexaHomeDir();
  if (!home.found) return qv::NewError("");
  QV_ASSIGN_OR_RETURN(std::string version, getVexaVersion(home.path));
  QV_ASSIGN_OR_RETURN(int major, parseVexaMajorVersion(version));
  log->Debugln("collecting data on vexa %d.x version", major);
  if (major > 5) {
    auto base = SetVar("VEXA_BASE", false, "Failed to find VEXA_BASE env variable.",
                       "Failed to validate $VEXA_BASE directory: %s");
    std::string b = base.found ? base.path : home.path;
    if (!base.found) log->Infoln("Setting default runtime configuration directory to $VEXA_BASE: %s", home.path);
    if (!Exists(b + "/conf/vexa-env.sh")) {
      log->Errorln("Failed to find vexa-env.sh file. Please check $VEXA_BASE is pointing to correct directory");
      return qv::NewError("");
    }
    auto conf = readVexaConfFile(b + "/conf/vexa-env.sh");
    std::string logdir = conf.count("VEXA_LOGDIR") ? conf["VEXA_LOGDIR"] : b + "/logs";
    std::string rundir = conf.count("VEXA_RUNDIR") ? conf["VEXA_RUNDIR"] : b + "/run";
    return VexaEntries(sel, logdir, rundir, b + "/conf");
  }
  auto c = SetVar("VEXA_CONF", true,
                  "Failed to find VEXA_CONF env variable: Please set VEXA_CONF to get runtime configuration directory.",
                  "Failed to validate $VEXA_CONF directory: %s");
  if (!c.found) return qv::NewError("");
  if (!Exists(c.path + "/conf/vexa-env.sh")) {
    log->Errorln("Failed to find vexa-env.sh file. Please check $VEXA_CONF is pointing to correct directory");
    return qv::NewError("");
  }
  auto conf = readVexaConfFile(c.path + "/conf/vexa-env.sh");
  std::string logdir = conf.count("VEXA_LOGDIR") ? conf["VEXA_LOGDIR"] : c.path + "/logs";
  std::string rundir = conf.count("VEXA_RUNDIR") ? conf["VEXA_RUNDIR"] : utils::CleanPath(c.path + "/../run");
  return VexaEntries(sel, logdir, rundir, c.path + "/conf");
}

// ---- qvupgrade -----------------------------------------------------------

qv::Result<HostLists> QvupgradeFiles(const std::vector<Instance>& sel, const Instance& coord) {
  auto log = Run().log;
  struct passwd* pw = ::getpwuid(::getuid());
  if (!pw) return qv::Errorf("user: unknown userid %d", static_cast<int>(::getuid()));
  std::string h = pw->pw_dir;
  QV_RETURN_IF_ERROR(Checked("Home directory", h));
  HostLists out;
  for (const auto& i : sel) out[i.Hostname] = qv::Sprintf("%s|QVUPGRADE:%s", i.Hostname, h + "/.qvupgrade");
  std::string target;
  auto t = RunOutput({"qvupgrade", "config", "show", "--target-datadir"});
  if (!t.ok()) {
    log->Errorln(
        "Determining qvupgrade target cluster data directory failed with %q: %v. Target cluster may not exit. Skip "
        "collecting log for target cluster coordinator data directory.",
        t.status().message(), t.status());
  } else {
    target = *t;
    QV_RETURN_IF_ERROR(Checked("qvupgrade target data directory", target));
  }
  std::string extra = target.empty() ? "" : qv::Sprintf(",%s|QVUPGRADE:%s", coord.Hostname, target + "/log");
  std::string add = qv::Sprintf("%s|QVUPGRADE:%s,%s|QVUPGRADE:%s%s", coord.Hostname, h + "/qvupgrade",
                                coord.Hostname, coord.SegDir + "/log", extra);
  std::string& l = out[coord.Hostname];
  l += (l.empty() ? "" : ",") + add;
  return out;
}

// ---- qvbackup ------------------------------------------------------------

qv::Status ReadAndGetQvBackupPath(std::set<std::string>& dirs, const std::string& file) {
  auto log = Run().log;
  if (!Exists(file)) {
    log->Debugln("ReadAndGetQvBackupPath(): File not exist : %s", file);
    return qv::Errorf("stat %s: %s", file, std::string(std::strerror(ENOENT)));
  }
  std::ifstream in(file);
  if (!in) {
    log->Debugln("ReadAndGetQvBackupPath(): not able to read file : %s", file);
    return qv::Errorf("open %s: %s", file, std::string(std::strerror(errno)));
  }
  static const std::string marker = "Metadata will be written to ";
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return qv::NewError("ReadAndGetQvBackupPath() failed: bufio.Scanner: token too long");
    auto p = line.find(marker);
    // A marker with nothing after it names no path.
    if (p == std::string::npos) continue;
    std::string path = Trim(line.substr(p + marker.size()));
    if (path.empty()) continue;
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    dirs.insert(dir);
  }
  if (in.bad()) return qv::Errorf("ReadAndGetQvBackupPath() failed: %s", std::string(std::strerror(errno)));
  return qv::Status::OK();
}

qv::Result<std::set<std::string>> CollectBackupDirPathIn(const std::string& home) {
  auto log = Run().log;
  log->Debugln("CollectBackupDirPath() - locating %s/qvAdminLogs directory", home);
  std::string dir = home + "/qvAdminLogs";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    qv::Status e = qv::Errorf("stat %s: %s", dir, std::string(std::strerror(errno)));
    log->Debugln("CollectBackupDirPath() - stating %s returned error. this is normal if not executing on coordinator: %s",
                 dir, e);
    return e;
  }
  std::set<std::string> dirs;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& p : CollectFilePathsFromDirectory(dir)) {
      std::string n = p.substr(p.rfind('/') + 1);
      if (n.find("qvbackup_") == std::string::npos) continue;
      if (qv::Status s = ReadAndGetQvBackupPath(dirs, p); !s.ok()) {
        log->Debugln("error: %s while parsing %s log file for backup dir ", s, p);
      }
    }
  }
  if (dirs.empty()) return qv::NewError("CollectBackupDirPath() No path is collected,possible no qvbackup/restore run history");
  return dirs;
}

qv::Result<std::string> QvbackupFiles(const Instance& coord) {
  auto home = utils::GetQvadminHomeDir();
  QV_ASSIGN_OR_RETURN(auto dirs, CollectBackupDirPathIn(home.ok() ? *home : ""));
  std::string out;
  for (const auto& d : dirs) {
    QV_RETURN_IF_ERROR(Checked("qvbackup directory", d));
    out += (out.empty() ? "" : ",") + qv::Sprintf("%s|QVBACKUP:%s", coord.Hostname, d);
  }
  return out;
}

// ---- QVCC ------------------------------------------------------------------

qv::Result<std::string> parseQvccVersion(const std::string& output) {
  static const std::regex re(R"([0-9]+\.[0-9]+)");
  std::smatch m;
  if (!std::regex_search(output, m, re)) return qv::Errorf("Unable to find qvcc version from output: %s", output);
  return m[0].str();
}

qv::Result<HostLists> QvccFiles(const std::vector<Instance>& sel, const Instance& coord) {
  auto log = Run().log;
  auto q = getQvccHomeDir();
  if (!q.found) return qv::NewError("");
  QV_RETURN_IF_ERROR(Checked("QVCC home", q.path));
  HostLists out;
  for (const auto& i : sel) out[i.Hostname] = qv::Sprintf("%s|QVCC:%s", i.Hostname, q.path + "/logs");
  auto home = utils::GetHomeDir();
  auto cdd = utils::GetCoordinatorDataDir();
  if (!home.found || !cdd.found) return qv::NewError("");
  auto v = RunOutput({q.path + "/bin/qvcc", "-version"});
  if (!v.ok()) {
    log->Errorln("qvcc version failed with %q : %v. Failed to get qvcc version.", v.status().message(), v.status());
    return v.status();
  }
  QV_ASSIGN_OR_RETURN(std::string version, parseQvccVersion(*v));
  log->Debugln("collecting data on qvcc %s version", version);
  QV_ASSIGN_OR_RETURN(int cmp, utils::CompareVersionString(version, "6.7"));
  std::string metrics = cmp > 0 ? home.path + "/qvmetrics" : cdd.path + "/qvmetrics";
  QV_RETURN_IF_ERROR(Checked("QVCC metrics directory", metrics));
  std::string add = qv::Sprintf("%s|QVCC:%s,%s|QVCC:%s", coord.Hostname, q.path + "/conf", coord.Hostname, metrics);
  std::string& l = out[coord.Hostname];
  l += (l.empty() ? "" : ",") + add;
  return out;
}

// ---- QVDR and qvss -------------------------------------------------------

qv::Result<HostLists> QvdrFiles(const std::vector<Instance>& sel, const Instance& coord) {
  std::string r = utils::Getenv("QVDR_HOME");
  if (r.empty()) r = "/usr/local/qvdr";
  QV_RETURN_IF_ERROR(Checked("QVDR home", r));
  HostLists out;
  std::vector<Instance> all = sel;
  all.push_back(coord);
  for (const auto& i : all) {
    out[i.Hostname] = qv::Sprintf("%s|QVDR:%s,%s|QVDR:%s,%s|QVDR:%s", i.Hostname, r + "/logs", i.Hostname,
                                  r + "/configs", i.Hostname, r + "/state");
  }
  return out;
}

qv::Result<HostLists> QvssFiles(const std::string& dir, const Instance& coord) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    qv::Status e = qv::Errorf("stat %s: %s", dir, std::string(std::strerror(errno)));
    Run().log->Errorln("Failed to validate QVSS log directory: %s", e);
    return e;
  }
  QV_RETURN_IF_ERROR(Checked("qvss log directory", dir));
  return HostLists{{coord.Hostname, qv::Sprintf("%s|QVSS:%s", coord.Hostname, dir)}};
}

}  // namespace qvlogcollector
