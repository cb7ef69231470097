// The scenario programs' environment: the group's database, qvss and
// qvsscli, shared by the scenario runner and the lifecycle walk.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {

using namespace std::chrono_literals;

// Puts a message on one line, since command output spans several. Cuts after 400 bytes, so the
// result has at most 403 with the dots.
std::string Short(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s.size() > 400 ? s.substr(0, 400) + "..." : s;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns "" on success and the error text otherwise, the convention the case steps share. A
// failed open leaves the stream in a failed state, so the one test at the end covers it too.
std::string WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  return f ? "" : "cannot write " + path;
}

std::string Env::Query(const std::string& sql) const { return qvtestbed::FirstValue(cluster.ConnString(db), sql); }

// Takes args by value because the port option goes in front of them. Each call also adds its
// output to told, so polling in WaitEnded lengthens it as well.
std::pair<int, std::string> Env::Cli(std::vector<std::string> args) const {
  args.insert(args.begin(), {"--qvss-port", std::to_string(qvss->port)});
  auto r = cmd::clitest::RunCli(QVSSCLI, args);
  told += r.out + r.err;
  return {r.status, r.out + r.err};
}

// One pass from left to right: inserted values are not expanded again, and an unknown name stays
// as written, braces included. Only the single brace is copied on a miss, so in {"a": {db}} the
// first brace finds no variable and the inner {db} is still replaced.
std::string Env::Expand(const std::string& text) const {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      size_t end = text.find('}', i);
      if (end != std::string::npos) {
        auto it = vars.find(text.substr(i + 1, end - i - 1));
        if (it != vars.end()) {
          out += it->second;
          // The loop's own increment then steps past the closing brace.
          i = end;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

bool Env::RestartQvss(bool kill) {
  if (kill) {
    qvss->child().Signal(SIGKILL);
    // The killed process is reaped before Start, so the new one does not run beside it.
    qvss->child().Wait();
  } else {
    qvss->Stop();
  }
  bool up = qvss->Start();
  // Recorded for scripts/stop-services, should this run be cut short.
  std::ofstream(dir + "/qvss.pid") << qvss->child().pid() << "\n";
  return up;
}

// With ec, a log directory that cannot be opened gives an empty text instead of an exception.
std::string Env::ServerLog() const {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(qvss->dir() + "/log", ec)) {
    if (e.is_regular_file()) all += controller::Read(e.path().string());
  }
  return all;
}

// "" means only that the job is neither running nor submitted, not that it succeeded: callers read
// the status again to learn how it ended.
std::string Env::WaitEnded(const std::string& name) const {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto [rc, out] = Cli({"status", name});
    if (!Has(out, "status JOB_RUNNING") && !Has(out, "status JOB_SUBMITTED")) return "";
    if (std::chrono::steady_clock::now() > deadline) return "still running after 120 s: " + Short(out);
    std::this_thread::sleep_for(200ms);
  }
}

namespace {

// Drops the job's table, starts the job, which must end JOB_ERROR (its
// preparation fails, or its run does), then creates the table again; what
// went wrong, or "" when all did as said.
std::string FailedStartWithoutTable(Env& env, const std::string& name, const std::string& table_sql) {
  // DROP TABLE yields no value, so the SELECT after it supplies the "ok" that tells success from
  // an error text.
  if (std::string r = env.Query("DROP TABLE " + name + "; SELECT 'ok'"); r != "ok") return "drop the table: " + r;
  // The exit status is not tested, since the failure may come in the preparation or in the run.
  // The job's status decides, and out only goes into the message.
  auto [rc, out] = env.Cli({"start", "--quit-at-eof", name});
  if (std::string d = env.WaitEnded(name); !d.empty()) return "the start without its table: " + d;
  auto [src, sout] = env.Cli({"status", name});
  if (!Has(sout, "status JOB_ERROR")) return "the start without its table: " + Short(out + " / " + sout);
  // table_sql may hold placeholders such as {name}, so vars must have them by now.
  if (std::string r = env.Query(env.Expand(table_sql) + "; SELECT 'ok'"); r != "ok")
    return "create the table again: " + r;
  return "";
}

}  // namespace

std::function<std::string(Env&, const std::string&, const std::string&)> RerunAfterFailedStart(
    const std::string& table_sql) {
  // Captures table_sql by value, because the function runs after the caller's argument may be
  // gone.
  return [table_sql](Env& env, const std::string& name, const std::string&) -> std::string {
    if (std::string e = FailedStartWithoutTable(env, name, table_sql); !e.empty()) return e;
    if (!env.RestartQvss(false)) return "qvss did not start again";
    // No start command is given here: the restart alone must bring the job to its end.
    if (std::string d = env.WaitEnded(name); !d.empty()) return "after the restart: " + d;
    auto [src, sout] = env.Cli({"status", name});
    if (!Has(sout, "status JOB_SUCCESS")) return "after the restart: " + Short(sout);
    return "";
  };
}

std::function<std::string(Env&, const std::string&, const std::string&)> ResubmitAfterFailedStart(
    const std::string& table_sql) {
  return [table_sql](Env& env, const std::string& name, const std::string& dir) -> std::string {
    if (std::string e = FailedStartWithoutTable(env, name, table_sql); !e.empty()) return e;
    auto [rc, out] = env.Cli({"submit", "--force", dir + "/" + name + ".yaml"});
    if (rc != 0) return "the forced submit: " + Short(out);
    // First an orderly stop, then a kill. After both the job must still be submitted and its table
    // empty, which shows that no restart ran it.
    for (bool kill : {false, true}) {
      if (!env.RestartQvss(kill)) return "qvss did not start again";
      auto [src, sout] = env.Cli({"status", name});
      if (!Has(sout, "status JOB_SUBMITTED")) return "after the restart: " + Short(sout);
      if (std::string n = env.Query("SELECT count(*) FROM " + name); n != "0")
        return "after the restart the table holds " + n + " rows";
    }
    std::tie(rc, out) = env.Cli({"start", "--quit-at-eof", name});
    if (rc != 0) return "the start: " + Short(out);
    if (std::string d = env.WaitEnded(name); !d.empty()) return "the start: " + d;
    auto [src, sout] = env.Cli({"status", name});
    if (!Has(sout, "status JOB_SUCCESS")) return "the start: " + Short(sout);
    return "";
  };
}

// Needs the group, dir and cluster that PrepareEnv sets. The job store lies below env.dir, so it
// outlasts a restart of qvss.
bool StartQvss(Env& env) {
  env.qvss = std::make_unique<controller::Qvss>("scenarios_" + env.group);
  std::filesystem::create_directories(env.dir + "/jobstore");
  env.qvss->conf.push_back({"JobStore", "{\"File\": {\"Directory\": \"" + env.dir + "/jobstore\"}}"});
  // Set before Start so that the child process inherits it.
  setenv("PGPASSFILE", env.cluster.passfile.c_str(), 1);
  bool up = env.qvss->Start();
  std::ofstream(env.dir + "/qvss.pid") << env.qvss->child().pid() << "\n";
  return up;
}


std::string PrepareEnv(Env& env, const std::string& group) {
  env.group = group;
  // The pid keeps runs of the same group apart, and remove_all clears what an earlier process with
  // that pid left.
  env.dir = std::string(QV_RUN_DIR) + "/scenarios/" + group + "_" + std::to_string(getpid());
  std::filesystem::remove_all(env.dir);
  std::filesystem::create_directories(env.dir);
  auto cluster = qvtestbed::Cluster();
  if (!cluster.ok()) return "cluster: " + cluster.status().message();
  env.cluster = *cluster;
  auto db = qvtestbed::FreshDatabase("scn_" + group);
  if (!db.ok()) return "database: " + db.status().message();
  env.db = *db;
  // Replaces the whole map, so variables that a group adds, such as hex_all, must be set
  // afterwards.
  env.vars = {{"db", env.db},
              {"host", env.cluster.host},
              {"port", std::to_string(env.cluster.port)},
              {"user", env.cluster.user}};
  return "";
}

}  // namespace scenarios
