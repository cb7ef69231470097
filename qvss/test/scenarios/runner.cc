// The scenario runner: `qvss_scenarios GROUP` runs the group's table of
// cases against one qvss and prints "PASS <case>" or "FAIL <case>: <first
// difference>" per case and a summary; exit status 1 when any case failed.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {

using namespace std::chrono_literals;

namespace {

// The query of the job's last failure that lists its rejected rows.
std::string ErrorLogQuery(const std::string& log, const std::string& name) {
  const std::string marker = "Use following query to access the detailed error:\n";
  std::string found;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t from = at > 4000 ? at - 4000 : 0;
    if (log.substr(from, at - from).find(name) == std::string::npos) continue;
    size_t s = at + marker.size();
    found = log.substr(s, log.find('\n', s) - s);
  }
  // The log file is CSV: quotes inside a field are doubled.
  for (size_t q = found.find("\"\""); q != std::string::npos; q = found.find("\"\"", q + 1)) found.erase(q, 1);
  return found;
}

// The qvfdist session tokens of the LOCATIONs in the proxy's statement
// log from byte `from` on; `end` gets the log's size. The lines are read as
// they are (JSON): a token and its URL need no unescaping.
std::set<std::string> LocationTokens(const Env& env, std::streamoff from, std::streamoff& end) {
  std::set<std::string> tokens;
  std::ifstream in(env.cluster.statement_log, std::ios::binary | std::ios::ate);
  if (!in) return tokens;
  end = in.tellg();
  if (from >= end) return tokens;
  in.seekg(from);
  // The user part of a URL, or the first element of its path.
  static const std::regex kToken("(?:qvfdists?|https?)://(?:([0-9a-f]{32})@|[^/ '@]+/([0-9a-f]{32})/)");
  for (std::string line; std::getline(in, line);) {
    if (line.find("LOCATION") == std::string::npos) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), kToken), e; m != e; ++m)
      tokens.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
  }
  return tokens;
}

// A qvfdist token is the key to a job's data: it stays in the LOCATION and
// the request, out of the error log's file names and messages, the
// server's and the jobs' logs and what qvsscli prints. "" or where one went.
std::string TokenLeak(Env& env, std::streamoff statements, const std::string& started) {
  std::streamoff end = statements;
  const std::set<std::string> tokens = LocationTokens(env, statements, end);
  if (tokens.empty()) return "";
  const std::string errors = env.Query(
      "SELECT coalesce(string_agg(coalesce(e.filename, '') || ' ' || coalesce(e.errmsg, ''), '|'), '') "
      "FROM pg_foreign_table f, LATERAL qv_read_error_log(f.ftrelid::regclass::text) e "
      "WHERE e.cmdtime >= '" + started + "'");
  const std::string log = env.ServerLog();
  for (const auto& t : tokens) {
    for (const auto& [where, text] : {std::pair<const char*, const std::string&>{"the error log", errors},
                                      {"the server's log", log},
                                      {"qvsscli's output", env.told}}) {
      size_t at = text.find(t);
      if (at == std::string::npos) continue;
      size_t from = at > 150 ? at - 150 : 0;
      return std::string("a qvfdist token reaches ") + where + ": " + Short(text.substr(from, 300));
    }
  }
  return "";
}

// What Run returns for a case that cannot run here.
const std::string kSkip = "skip: ";

// A case's own job store on a tmpfs: qvss is restarted on it, and on the
// group's store again when the case ends.
class CaseStore {
 public:
  CaseStore(Env& env, std::string dir) : env_(env), dir_(std::move(dir)) {}
  ~CaseStore() {
    if (!mounted_) return;
    env_.qvss->conf = groupConf_;
    env_.RestartQvss(false);
    umount2(dir_.c_str(), MNT_DETACH);
  }
  std::string Open(const std::string& size) {
    if (geteuid() != 0) return kSkip + "mounting a tmpfs needs root";
    std::filesystem::create_directories(dir_);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return "mount a tmpfs on " + dir_ + ": " + std::strerror(errno);
    mounted_ = true;
    groupConf_ = env_.qvss->conf;
    for (auto& [key, value] : env_.qvss->conf) {
      if (key == "JobStore") value = "{\"File\": {\"Directory\": \"" + dir_ + "\"}}";
    }
    env_.vars["store"] = dir_;
    return env_.RestartQvss(false) ? "" : "qvss did not start on the case's job store";
  }

 private:
  Env& env_;
  std::string dir_;
  bool mounted_ = false;
  std::vector<std::pair<std::string, std::string>> groupConf_;
};

// Runs one case; the first difference, or "" when it passed.
std::string Run(Env& env, const Case& c) {
  const std::string dir = env.dir + "/cases/" + c.name;
  std::filesystem::create_directories(dir);
  env.vars["name"] = c.name;
  env.vars["dir"] = dir;
  CaseStore store(env, dir + "/store");
  if (!c.store_size.empty()) {
    if (std::string e = store.Open(c.store_size); !e.empty()) return e;
  }
  // Queues and streams outlive a run on a shared broker: each run has its own.
  env.vars["queue"] = c.name + "_" + std::to_string(getpid());
  // Cases run one after another: the rows rejected since now are this case's.
  const std::string started = env.Query("SELECT clock_timestamp()::text");
  std::streamoff statements = 0;
  (void)LocationTokens(env, std::numeric_limits<std::streamoff>::max(), statements);
  env.told.clear();
  if (!c.sql.empty()) {
    std::string r = env.Query(env.Expand(c.sql) + "; SELECT 'ok'");
    if (r != "ok") return "setup SQL: " + r;
  }
  if (c.input) {
    std::string e = c.input(env, c.name, dir);
    if (!e.empty()) return "input: " + e;
  }
  bool refused = false;
  auto refusedBy = [&](const std::string& step, int rc, const std::string& out) -> std::string {
    if (c.refusal.empty()) return step + " exit " + std::to_string(rc) + ": " + out;
    if (!Has(out, env.Expand(c.refusal))) return step + " refused, without \"" + env.Expand(c.refusal) + "\": " + out;
    refused = true;
    return "";
  };
  if (!c.job.empty()) {
    const std::string file = dir + "/" + c.name + ".yaml";
    std::string e = WriteFile(file, env.Expand(c.job));
    if (!e.empty()) return e;
    auto [rc, out] = env.Cli({"submit", file});
    if (rc != 0) {
      if (std::string d = refusedBy("submit", rc, out); !d.empty()) return d;
    }
    if (!refused) {
      auto [lrc, lout] = env.Cli({"list", "--all"});
      if (lrc != 0 || !Has(lout, c.name + " ")) return "list has no row of the job: " + lout;
    }
    if (!refused && !c.start.empty()) {
      std::vector<std::string> args = {"start"};
      args.insert(args.end(), c.start.begin(), c.start.end());
      args.push_back(c.name);
      std::tie(rc, out) = env.Cli(args);
      if (rc != 0) {
        if (std::string d = refusedBy("start", rc, out); !d.empty()) return d;
      }
      if (!refused && !c.kill_when.empty()) {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        std::string v;
        while ((v = env.Query(env.Expand(c.kill_when))) == "0" && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(100ms);
        if (v == "0" || Has(v, "error")) return "never reached the kill point: " + v;
        if (c.fault) {
          // The job ends by the fault: it is waited for below.
          if (std::string e = c.fault(env, c.name, dir); !e.empty()) return "fault: " + e;
        } else {
          if (!env.RestartQvss(true)) return "qvss did not start again: " + Short(controller::Read(env.qvss->dir()));
          // A job stored as running resumes without its start options: a
          // stream job then runs on. Once its rows are complete (and stay so
          // for a moment) it is stopped.
          auto [src, sout] = env.Cli({"status", c.name});
          if (!Has(sout, "JOB_RUNNING") && !Has(sout, "JOB_SUCCESS")) return "not resumed: " + Short(sout);
          if (Has(sout, "JOB_RUNNING") && !c.check.empty()) {
            deadline = std::chrono::steady_clock::now() + 120s;
            const std::string want = env.Expand(c.want);
            std::string got;
            while ((got = env.Query(env.Expand(c.check))) != want && std::chrono::steady_clock::now() < deadline)
              std::this_thread::sleep_for(200ms);
            std::this_thread::sleep_for(3s);
            std::tie(src, sout) = env.Cli({"status", c.name});
            if (Has(sout, "JOB_RUNNING")) {
              std::tie(rc, out) = env.Cli({"stop", c.name});
              if (rc != 0) return "stop after the restart: " + Short(out);
            }
          }
        }
      }
      // A job that never ends fails its case instead of the whole run.
      // `submitted` counts as not ended yet (a start on its way).
      auto untilEnded = [&](const std::string& when, bool submitted) -> std::string {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
          auto [src, sout] = env.Cli({"status", c.name});
          if (!Has(sout, "status JOB_RUNNING") && !(submitted && Has(sout, "status JOB_SUBMITTED"))) return "";
          if (std::chrono::steady_clock::now() > deadline) {
            env.Cli({"stop", c.name});
            env.Cli({"remove", c.name});
            return when + "still running after 120 s: " + Short(sout) +
                   " rows: " + (c.check.empty() ? "" : env.Query(env.Expand(c.check)));
          }
          std::this_thread::sleep_for(200ms);
        }
      };
      if (!refused) {
        if (std::string d = untilEnded(c.kill_when.empty() ? "" : "after the restart: ", true); !d.empty()) return d;
        std::tie(rc, out) = env.Cli({"wait", c.name});
        auto [src, sout] = env.Cli({"status", c.name});
        if (!c.refusal.empty()) {
          if (!Has(out + sout, env.Expand(c.refusal)))
            return "wait/status without \"" + env.Expand(c.refusal) + "\": " + Short(out + sout);
          refused = true;
        }
        if (rc != c.wait) return "wait exit " + std::to_string(rc) + ": " + Short(out + " / " + sout);
        const bool ended = Has(sout, "status JOB_SUCCESS") || (!c.kill_when.empty() && Has(sout, "status JOB_STOPPED"));
        if (c.wait == 0 && !ended) return "status: " + Short(sout);
        if (c.wait != 0 && !Has(sout, "status JOB_ERROR")) return "status: " + Short(sout);
        if (!c.restart.empty()) {
          if (!env.RestartQvss(c.restart == "kill"))
            return "qvss did not start again: " + Short(controller::Read(env.qvss->dir()));
          // A job resumed by the restart is waited for: its rows are checked.
          if (std::string d = untilEnded("after the restart: ", false); !d.empty()) return d;
        }
      }
    }
  }
  if (c.after) {
    if (std::string e = c.after(env, c.name, dir); !e.empty()) return "after the run: " + e;
  }
  if (!c.check.empty()) {
    std::string got = env.Query(env.Expand(c.check));
    std::string want = env.Expand(c.want);
    if (got != want) return "rows: got \"" + Short(got) + "\", want \"" + Short(want) + "\"";
  }
  if (!c.errlog.empty()) {
    std::string q = ErrorLogQuery(env.ServerLog(), c.name);
    if (q.empty()) return "no error-log query logged";
    // Segments count their rejections each on its own: the load ends at the
    // first one past the limit, with some of the bad rows logged.
    std::string got = env.Query("SELECT string_agg(rawdata, '|' ORDER BY rawdata) FROM (" + q + ") e");
    std::istringstream rows(got);
    int n = 0;
    for (std::string r; std::getline(rows, r, '|'); ++n) {
      if (("|" + c.errlog + "|").find("|" + r + "|") == std::string::npos) n = -1000;
    }
    if (n <= 0) return "error log: got \"" + Short(got) + "\", want rows of \"" + c.errlog + "\" from " + q;
  }
  if (!c.errmsg.empty()) {
    // A load that succeeds logs no error-log query: every external table's
    // log is read.
    std::string got = env.Query(
        "SELECT string_agg(DISTINCT e.errmsg, '|') FROM pg_foreign_table f, "
        "LATERAL qv_read_error_log(f.ftrelid::regclass::text) e WHERE e.cmdtime >= '" + started + "'");
    std::istringstream msgs(got);
    int n = 0;
    for (std::string m; std::getline(msgs, m, '|'); ++n) {
      if (!Has(m, c.errmsg)) n = -1000;
    }
    if (n <= 0) return "error log: got messages \"" + Short(got) + "\", want each to hold \"" + c.errmsg + "\"";
  }
  if (!c.out_file.empty()) {
    // The segments send their rows in no fixed order: lines are compared
    // sorted.
    auto sorted = [](const std::string& text) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::sort(lines.begin(), lines.end());
      std::string out;
      for (const auto& l : lines) out += l + "\n";
      return out;
    };
    std::string got = controller::Read(env.Expand(c.out_file));
    if (sorted(got) != sorted(c.out_want)) return "file: got \"" + Short(got) + "\", want \"" + Short(c.out_want) + "\"";
  }
  if (!c.log.empty() && !Has(env.ServerLog(), env.Expand(c.log)))
    return "the server log has no \"" + env.Expand(c.log) + "\"";
  if (!c.job.empty() && !(refused && c.start.empty())) {
    auto [rc, out] = env.Cli({"remove", c.name});
    if (rc != 0 && !(refused && Has(out, "not found"))) return "remove exit " + std::to_string(rc) + ": " + Short(out);
    auto [lrc, lout] = env.Cli({"list", "--all"});
    if (Has(lout, "\n" + c.name + " ")) return "list still has the removed job";
  }
  return TokenLeak(env, statements, started);
}

}  // namespace
}  // namespace scenarios

int main(int argc, char** argv) {
  using namespace scenarios;
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvss_scenarios file|kafka|rabbitmq|s3 [CASE...]\n");
    return 2;
  }
  std::map<std::string, std::function<Group()>> groups = {
      {"file", FileGroup}, {"kafka", KafkaGroup}, {"rabbitmq", RabbitGroup}, {"s3", S3Group}};
  auto g = groups.find(argv[1]);
  if (g == groups.end()) {
    std::fprintf(stderr, "unknown group %s\n", argv[1]);
    return 2;
  }
  Group group = g->second();
  Env env;
  if (std::string e = PrepareEnv(env, group.name); !e.empty()) {
    std::printf("FAIL setup: %s\n", e.c_str());
    return 1;
  }
  if (group.setup && !group.setup(env)) {
    std::printf("FAIL setup: the services of group %s\n", group.name.c_str());
    if (group.teardown) group.teardown(env);
    return 1;
  }
  if (!StartQvss(env)) {
    std::printf("FAIL setup: qvss did not start\n");
    if (group.teardown) group.teardown(env);
    return 1;
  }
  std::vector<std::string> only(argv + 2, argv + argc);
  int passed = 0, failed = 0, known = 0, skipped = 0;
  for (const Case& c : group.cases) {
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    auto t0 = std::chrono::steady_clock::now();
    std::string diff = Run(env, c);
    if (!diff.empty() && !c.job.empty()) {
      // A failed case leaves no job behind to disturb the next ones.
      env.Cli({"stop", c.name});
      env.Cli({"remove", c.name});
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (diff.rfind(kSkip, 0) == 0) {
      ++skipped;
      std::printf("SKIP %s: %s\n", c.name.c_str(), diff.c_str() + kSkip.size());
    } else if (diff.empty()) {
      ++passed;
      std::printf("PASS %s (%.1fs)%s\n", c.name.c_str(), s,
                  c.known.empty() ? "" : " - mended: drop its mark of a known fault");
    } else if (!c.known.empty()) {
      ++known;
      std::printf("KNOWN %s: %s (%s)\n", c.name.c_str(), diff.c_str(), c.known.c_str());
    } else {
      ++failed;
      std::printf("FAIL %s: %s\n", c.name.c_str(), diff.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%s: %d passed, %d failed, %d known faults, %d skipped\n", group.name.c_str(), passed, failed, known,
              skipped);
  env.qvss->Stop();
  if (group.teardown) group.teardown(env);
  if (failed == 0) std::filesystem::remove_all(env.dir);
  return failed == 0 ? 0 : 1;
}
