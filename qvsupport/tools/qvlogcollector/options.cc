// Options, checks, the time span and the directories of a run, and the
// dispatch into the coordinator or worker role.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "qv/sprintf.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"
#include "qvsupport/utils/time.h"

namespace qvlogcollector {

Options& Opts() {
  static Options o;
  return o;
}

RunState& Run() {
  static RunState r;
  return r;
}

namespace {

std::string LocalFormat(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string ProgramArguments() {
  // /proc/self/cmdline holds the arguments as the program got them.
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return "";
  std::string all, word;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == 0) {
      all += (all.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word += static_cast<char>(c);
    }
  }
  std::fclose(f);
  return all;
}

std::string JoinPath(const std::string& a, const std::string& b) { return utils::CleanPath(a + "/" + b); }

std::string DirOf(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

}  // namespace

namespace {

// The options with their places in Options: one table serves the
// registration and the reading.
struct BoolFlag {
  const char* name;
  bool Options::*field;
};
struct TextFlag {
  const char* name;
  const char* def;
  std::string Options::*field;
};
const BoolFlag kBoolFlags[] = {
    {"failed-segs", &Options::GetFailed},
    {"a", &Options::DisablePrompt},
    {"skip-coordinator", &Options::SkipCoordinator},
    {"with-qvtext", &Options::WithQVText},
    {"with-qvtext-only", &Options::WithQVTextOnly},
    {"with-vexa", &Options::WithVexa},
    {"with-vexa-only", &Options::WithVexaOnly},
    {"with-qvupgrade", &Options::WithQvupgrade},
    {"with-qvbackup", &Options::WithQvbackup},
    {"with-qvcc", &Options::WithQvcc},
    {"with-qvdr-primary", &Options::WithQvdrPrimary},
    {"with-qvdr-recovery", &Options::WithQvdrRecovery},
    {"with-qvss", &Options::WithQvss},
    {"w", &Options::WorkerMode},
};
const TextFlag kTextFlags[] = {
    {"start", "", &Options::StartLog},
    {"end", "", &Options::EndLog},
    {"c", "", &Options::Contents},
    {"h", "", &Options::Hosts},
    {"dir", "./", &Options::coordinatorDir},
    {"segdir", "/tmp", &Options::segmentDir},
    {"qvsslogdir", "", &Options::QvssLogDir},
    {"scp", "", &Options::CoordinatorSCP},
    {"timestamp", "", &Options::collectionTimeStamp},
    {"seghostname", "", &Options::segHostName},
    {"logfilename", "", &Options::logFileName},
    {"logdirectory", "", &Options::logDirectory},
};

}  // namespace

void Args(context::Context& ctx) {
  auto& f = *ctx.Flags;
  for (const auto& b : kBoolFlags) f.Bool(b.name, false, "");
  for (const auto& t : kTextFlags) f.String(t.name, t.def, "");
  f.String("free-space", "10", "");
}

void Help() {
  std::string prog = context::TOOL_NAME.empty() ? "qvsupport" : context::TOOL_NAME;
  std::time_t now = std::time(nullptr);
  std::string week = LocalFormat(now - 604800, "%Y-%m-%d");
  std::string nowText = LocalFormat(now, "%Y-%m-%d %H:%M");
  std::fflush(stdout);
  std::cout << "USAGE:\n"
            << "    " << prog
            << " qv_log_collector [ -failed-segs | -c ID1,ID2,... | -hostfile FILE | -h HOST1,HOST2,... ]\n"
            << "        [ -start YYYY-MM-DD ] [ -end YYYY-MM-DD ] [ -dir PATH ] [ -segdir PATH ] [ -a ]\n\n"
            << "DESCRIPTION:\n"
            << "    Without options the coordinator and standby logs of today are collected. With -hostfile the\n"
            << "    coordinator, standby and all segment instances of the listed hosts are collected. Host names\n"
            << "    given through -hostfile or -h must match the hostname column of qv_segment_configuration.\n\n"
            << "OPTIONS:\n"
            << "    -failed-segs          Query qv_configuration_history for list of faulted content IDs.\n"
            << "    -start                Specifies the start timestamp for collecting logs. It should be in the "
               "format 'YYYY-MM-DD' or 'YYYY-MM-DD HH:MM' (defaults to current date)\n"
            << "    -end                  Specifies the end timestamp for collecting logs. It should be in the "
               "format 'YYYY-MM-DD' or 'YYYY-MM-DD HH:MM' (defaults to current date)\n"
            << "    -a                    Answer Yes to all prompts\n"
            << "    -c                    Comma separated list of content IDs.\n"
            << "    -hostfile             Read hostnames from a hostfile.\n"
            << "    -h                    Comma separated list of hostnames.\n"
            << "    -dir                  Working directory (defaults to current directory)\n"
            << "    -segdir               Segment temporary directory (defaults to /tmp)\n"
            << "    -skip-coordinator     Skip coordinator log collection\n"
            << "    -with-qvtext          Collect all qvtext logs within qvdb logs\n"
            << "    -with-qvtext-only     Only Collect qvtext logs\n"
            << "    -with-vexa            Collect all vexa logs along with other qorvane logs\n"
            << "    -with-vexa-only       Only Collect vexa logs\n"
            << "    -with-qvupgrade       Collect all logs relevant to qvupgrade\n"
            << "    -with-qvbackup        Collect all logs relevant to qvbackup and qvrestore\n"
            << "    -with-qvcc            Collect all logs relevant to qvcc\n"
            << "    -with-qvdr-primary    Collect all logs relevant for a QVDR Primary Cluster\n"
            << "    -with-qvdr-recovery   Collect all logs relevant for a QVDR Recovery Cluster\n"
            << "    -with-qvss            Collect all logs relevant to qvss. Logs will be collected from "
               "qvAdminLogs directory by default\n"
            << "    -qvsslogdir           Directory where qvss logs are located (can only be used with -with-qvss "
               "option)\n"
            << "    -free-space           default=10  free space threshold which will abort log collection if "
               "reached\n\n"
            << "EXAMPLES:\n"
            << "    Collect today's coordinator logs:\n"
            << "        " << prog << " qv_log_collector\n"
            << "    Collect the coordinator and all segment hosts of a host file:\n"
            << "        " << prog << " qv_log_collector -hostfile hostfile\n"
            << "    Collect contents 13, 12 and 15:\n"
            << "        " << prog << " qv_log_collector -c \"13,12,15\"\n"
            << "    Collect two hosts:\n"
            << "        " << prog << " qv_log_collector -h sdw1,sdw2\n"
            << "    Collect one host between two times:\n"
            << "        " << prog << " qv_log_collector -h sdw1 -start \"" << week << " 00:00\" -end \"" << nowText
            << "\"\n"
            << "    Collect the failed segments since a date:\n"
            << "        " << prog << " qv_log_collector -failed-segs -start " << week << "\n";
  std::cout.flush();
}

qv::Status CheckConflicts(const Options& o, bool worker_copy) {
  const char* kWorker = "-w can not be used with -h or -failed-segs and is not a supported option";
  if (o.GetFailed) {
    if (!o.Hosts.empty() || !o.Contents.empty()) return qv::NewError("-failed-segs can not be used with -h or -c");
    if (o.WorkerMode) return qv::NewError(kWorker);
    return qv::Status::OK();
  }
  if (!o.Hosts.empty() && !o.Contents.empty()) return qv::NewError("-h and -c can not be used together");
  if (o.WorkerMode) {
    if (!o.Hosts.empty()) return qv::NewError(kWorker);
    return qv::Status::OK();
  }
  if (!o.CoordinatorSCP.empty()) return qv::NewError("-scp is not a supported user option");
  if (worker_copy) return qv::Status::OK();
  if (!o.QvssLogDir.empty() && !o.WithQvss) return qv::NewError("-qvsslogdir can only be used with -with-qvss option");
  if (o.WithQvdrPrimary && o.WithQvdrRecovery) {
    return qv::NewError("-with-qvdr-primary and -with-qvdr-recovery can not be used together");
  }
  return qv::Status::OK();
}

qv::Status CheckTimeStamp(const std::string& stamp) { return utils::CheckTimeStamp(stamp); }

qv::Status CheckHostNamePart(const std::string& host) {
  if (host.find('/') != std::string::npos) return qv::Errorf("Host name %q may not hold \"/\"", host);
  return utils::CheckHostName(host);
}

qv::Status SetupStartEndLog() {
  Options& o = Opts();
  std::time_t now = std::time(nullptr);
  if (o.StartLog.empty()) o.StartLog = LocalFormat(now, "%Y-%m-%d");
  if (o.EndLog.empty()) o.EndLog = LocalFormat(now, "%Y-%m-%d %H:%M");
  auto s = utils::ParseTime(o.StartLog);
  if (!s.ok()) {
    return qv::Errorf("Start time '%s' is invalid. Expected YYYY-MM-DD or YYYY-MM-DD HH:MM: %s", o.StartLog,
                      s.status());
  }
  auto e = utils::ParseTime(o.EndLog);
  if (!e.ok()) return qv::Errorf("End time '%s' is invalid. Expected YYYY-MM-DD or YYYY-MM-DD HH:MM", o.EndLog);
  if (s->time > e->time) return qv::Errorf("Start time '%s' greater than end time '%s'", o.StartLog, o.EndLog);
  Run().log->Debugln("Time range from %s to %s", o.StartLog, o.EndLog);
  return qv::Status::OK();
}

qv::Status SetupWorkingDir(const std::string& path) {
  // Private to the user who runs the collection: what lands here is the
  // cluster's configuration and logs.
  if (::mkdir(path.c_str(), 0700) != 0) return qv::Errorf("mkdir %s: %s", path, std::strerror(errno));
  if (::chmod(path.c_str(), 0700) != 0) return qv::Errorf("chmod %s: %s", path, std::strerror(errno));
  return qv::Status::OK();
}

namespace {

// Steps 3 to 8, shared by the tool's run and the worker's preparation.
qv::Status Prepare(bool worker_copy) {
  Options& o = Opts();
  RunState& r = Run();
  auto fs = utils::ScaleFreeSpace(o.FreeSpaceThreshold);
  if (!fs.ok()) return fs.status();
  r.freeSpace = *fs;
  if (qv::Status s = CheckConflicts(o, worker_copy); !s.ok()) {
    Help();
    return s;
  }
  if (qv::Status s = SetupStartEndLog(); !s.ok()) {
    r.log->Errorln("Parsing -start and -end failed");
    return s;
  }
  r.ps = "ps", r.scp = "scp", r.ssh = "ssh", r.rm = "rm", r.gzip = "gzip";
  QV_RETURN_IF_ERROR(utils::SetupBinaries({&r.ps, &r.scp, &r.ssh, &r.rm, &r.gzip}));
  r.log->Debugln("Commands found in bash: %s, %s, %s, %s, %s", r.ps, r.scp, r.ssh, r.rm, r.gzip);
  QV_RETURN_IF_ERROR(utils::CheckTimeStamp(o.collectionTimeStamp));
  r.stamp = o.collectionTimeStamp.empty() ? LocalFormat(std::time(nullptr), "%Y-%m-%d_%H-%M-%S")
                                          : o.collectionTimeStamp;
  r.segdirBase = o.segmentDir;
  if (o.WorkerMode) {
    QV_RETURN_IF_ERROR(CheckHostNamePart(o.segHostName));
    // The template's one "%s" is in its last element, made by the coordinator.
    std::string t = o.segmentDir;
    auto slash = t.rfind('/');
    auto pos = t.rfind("%s");
    if (pos == std::string::npos || (slash != std::string::npos && pos < slash)) {
      return qv::Errorf("Segment directory template %q holds no host place", t);
    }
    r.segmentDir = t.substr(0, pos) + o.segHostName + t.substr(pos + 2);
    r.workingDirectory = DirOf(r.segmentDir);
  } else {
    r.workingDirectory = o.coordinatorDir;
    r.coordinatorDir = JoinPath(o.coordinatorDir, "qv_log_collection_" + r.stamp);
    r.segmentDir = JoinPath(o.segmentDir, "qv_log_collection_%s_" + r.stamp);
  }
  return qv::Status::OK();
}

}  // namespace

qv::Status RunTool(context::Context ctx) {
  Options& o = Opts();
  RunState& r = Run();
  r.log = ctx.Logger;
  auto& f = *ctx.Flags;
  for (const auto& b : kBoolFlags) o.*b.field = f.GetBool(b.name);
  for (const auto& t : kTextFlags) o.*t.field = f.GetString(t.name);
  o.HostFile = ctx.HostFile;
  auto fsv = utils::ParseFloat(f.GetString("free-space"));
  if (!fsv.ok()) return qv::Errorf("invalid value %q for -free-space: %s", f.GetString("free-space"), fsv.status());
  o.FreeSpaceThreshold = *fsv;

  context::Context g = context::GlobalContext();
  g.ExecRemotePath = o.segmentDir + "/qvsupport";
  context::SetGlobalContext(g);

  QV_RETURN_IF_ERROR(Prepare(false));
  qv::Status s = StartCollectors();
  if (!s.ok()) r.log->Errorln("Log collection might have failed one or more hosts...");
  return s;
}

qv::Status setupWorkerEnv() {
  Run().log = context::GlobalContext().Logger;
  return Prepare(true);
}

qv::Status StartCollectors() {
  RunState& r = Run();
  if (Opts().WorkerMode) {
    r.log->Debugln("Starting worker collection mode");
    qv::Status s = StartWorker();
    if (r.createdDir) (void)utils::RemoveFilePath(r.segmentDir);
    return s;
  }
  r.log->Debugln("Starting coordinator collection mode");
  r.log->Infoln("Running qv_log_collector with arguments: \"%s\"", ProgramArguments());
  qv::Status s = StartCoordinator();
  if (r.createdDir) (void)utils::RemoveFilePath(r.coordinatorDir);
  return s;
}

}  // namespace qvlogcollector
