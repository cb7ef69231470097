// The lifecycle walk: a seeded random sequence of steps through a real qvss
// (file job store) and qvsscli over four loads of known inputs: a FILE job
// of a file (URL), a FILE job of a command's output (EXEC), an S3 job and
// data-API puts. A model says what each table must hold (each committed
// run's input once: count and sum) and what each job's status must be;
// both are checked after every step, so that a run stopped or failed
// loads nothing, a restart resumes what it must and nothing more, and no
// stored Stopped job runs again.
//
//   lifecycle SEED STEPS           one walk (the seed is printed)
//   lifecycle --seeds A-B STEPS    the walks of seeds A to B
//   lifecycle --fixed              the kept walks of faults found so far
//   lifecycle --walk "STEP:LOAD ..." one walk of the given steps
//   lifecycle --show SEED STEPS    the steps of a walk, without running it
//   lifecycle --soak               the walks QV_LIFECYCLE_SOAK names ("A-B STEPS";
//                                  without it, skipped: exit 77)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#include "qvss/test/scenarios/jobs.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 2000;                                     // rows of each input: k 1..kRows
constexpr int64_t kSum = int64_t{kRows} * (kRows + 1) / 2;      // their sum of k
const std::vector<std::string> kJobs = {"url", "exec", "s3"};   // the loads that are jobs
const std::vector<std::string> kLoads = {"url", "exec", "s3", "put"};

std::string Table(const std::string& load) { return "lc_" + load; }

// What one load's table and job must be.
struct Expect {
  bool exists = false;     // the job is submitted (and not removed)
  std::string status;      // JOB_SUBMITTED, JOB_SUCCESS, JOB_ERROR, JOB_STOPPED
  // The status the job store keeps, which a start of qvss resumes from: a
  // replaced job (a forced submit) keeps its last run's, and so does one
  // that a start of qvss submitted again without resuming it.
  std::string stored;
  int loads = 0;           // committed runs (puts): the table holds the input that often
  // The stored Error is of a run that failed after its load was committed:
  // a start of qvss does not resume it.
  bool committed_error = false;
  void Set(const std::string& s) {
    status = stored = s;
    committed_error = false;
  }
};

// The steps. A step that needs its job submitted submits it instead when
// the job is not.
const std::vector<std::string> kSteps = {
    "submit",         // qvsscli submit of a job not submitted
    "force",          // qvsscli submit --force: the job again, Submitted
    "start",          // a run to its end: Success, the input loaded once more
    "stop",           // a stop while the load's statement reads: Stopped, nothing loaded
    "fail_table",     // a start while the table is renamed away: Error, nothing loaded
    "fail_prepare",   // a start whose PREPARE_SQL fails: Error, nothing loaded
    "remove",         // qvsscli remove: the job is gone, its rows stay
    "restart",        // SIGTERM of qvss and a start: stored Error jobs resume and load
    "kill_read",      // SIGKILL of qvss while the statement reads, and a start: the job resumes and loads once
    "kill_teardown",  // SIGKILL in the teardown of a committed load, and a start: the load stands, once
    "put",            // a data-API put: its input loaded once more
    "lock",           // a start while another session holds the table locked for 2 s: it waits, then loads
    // Drawn apart as well (walks of the second generation, see RandomWalk):
    // SIGKILL of qvss at a fault point of the run, and a start; the job
    // resumes and its input is in once.
    "kill_before_commit",  // right before the load's COMMIT: nothing is in, the resumed run loads it
    "kill_after_commit",   // right after it: the load is in, the resumed run does not load it again
    "kill_before_status",  // after the teardown, before the run's end is recorded: the same
    "stop_lock",           // a stop while the start waits on a table lock: Stopped, nothing loaded
    // A restart (fast shutdown) of the walk's own cluster: between runs
    // (nothing changes), while a load's statement reads, or while a run
    // is held right before its COMMIT; a run it cuts ends Error with
    // nothing loaded, and its next run loads the input once.
    "db_restart", "db_restart_read", "db_restart_commit",
    // ... or while a run is held right after its COMMIT: the load is in
    // once; the run ends Success (its teardown on a new session) or Error
    // after its commit, which no start of qvss resumes.
    "db_restart_teardown",
};
// The steps of the second generation, drawn in one step of four, and
// their weights.
const std::vector<std::string> kLaterSteps = {"kill_before_commit", "kill_after_commit", "kill_before_status",
                                              "stop_lock", "db_restart", "db_restart_read", "db_restart_commit",
                                              "db_restart_teardown"};
const std::vector<double> kLaterWeights = {1, 1, 1, 1, 0.3, 0.5, 0.5, 0.5};
bool NeedsOwnCluster(const std::string& step) { return step.rfind("db_", 0) == 0; }
// The weights of the steps before "lock", which is drawn apart (a start
// in four becomes one), so that the walks of seeds kept before it came are
// still what they were.
const std::vector<double> kWeights = {1, 1, 3, 1.5, 1, 1, 0.7, 1, 1, 0.7, 1};

struct Step {
  std::string what, load;
  std::string Text() const { return what + ":" + load; }
};

// Control of the loads' SQL: per load, a slow mapping (10 ms a row), a
// failing PREPARE_SQL, a teardown that sleeps; and two counters, of the
// rows mapped and of the teardowns begun.
const char* kFunctions =
    "CREATE TABLE IF NOT EXISTS lc_ctl(job text PRIMARY KEY, slow bool, fail bool, slow_teardown bool);"
    "CREATE OR REPLACE FUNCTION lc_map(j text, t text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN "
    "PERFORM nextval(j || '_seen'); IF (SELECT slow FROM lc_ctl WHERE job = j) THEN PERFORM pg_sleep(0.01); END IF; "
    "RETURN t; END $$;"
    "CREATE OR REPLACE FUNCTION lc_prepare(j text) RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
    "IF (SELECT fail FROM lc_ctl WHERE job = j) THEN RAISE EXCEPTION 'the prepare of % fails as told', j; END IF; "
    "RETURN 1; END $$;"
    "CREATE OR REPLACE FUNCTION lc_teardown(j text) RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
    "PERFORM nextval(j || '_td'); IF (SELECT slow_teardown FROM lc_ctl WHERE job = j) THEN "
    "PERFORM pg_sleep(120); END IF; RETURN 1; END $$";

std::string Input() {
  std::string text;
  for (int i = 1; i <= kRows; ++i) text += std::to_string(i) + ",value " + std::to_string(i) + "\n";
  return text;
}

class Walk {
 public:
  // `own_cluster`: the directory of the walk's own cluster, which the
  // database restarts restart ("" when it runs on the shared one).
  Walk(Env& env, std::string own_cluster) : env_(env), ownCluster_(std::move(own_cluster)) {}

  // Makes the inputs and the SQL objects; "" or what failed.
  std::string Setup() {
    const std::string input = Input();
    for (const auto& l : kLoads) {
      if (std::string e = WriteFile(env_.dir + "/" + l + ".csv", input); !e.empty()) return e;
      files_[l] = env_.dir + "/" + Table(l) + ".yaml";
    }
    // The S3 input in two objects.
    const size_t half = input.find('\n', input.size() / 2) + 1;
    const std::string objects = env_.vars["s3root"] + "/bucket/" + Table("s3") + "/";
    if (std::string e = WriteFile(objects + "a.csv", input.substr(0, half)); !e.empty()) return e;
    if (std::string e = WriteFile(objects + "b.csv", input.substr(half)); !e.empty()) return e;
    if (std::string r = env_.Query(std::string(kFunctions) + "; SELECT 'ok'"); r != "ok") return "functions: " + r;
    for (const auto& l : kJobs) {
      env_.vars["name"] = Table(l);
      if (std::string e = WriteFile(files_[l], env_.Expand(JobText(l))); !e.empty()) return e;
    }
    return "";
  }

  // One walk from nothing; "" or the first difference from the model.
  std::string Run(const std::vector<Step>& steps) {
    if (std::string e = Reset(); !e.empty()) return "reset: " + e;
    for (size_t i = 0; i < steps.size(); ++i) {
      Step s = steps[i];
      if (s.load == "put") s.what = "put";
      if (s.what != "submit" && s.what != "force" && s.what != "restart" && s.what != "put" && s.what != "db_restart" &&
          !model_[s.load].exists)
        s.what = "submit";
      if (s.what == "submit" && model_[s.load].exists) s.what = "force";
      std::printf("  step %zu: %s\n", i + 1, s.Text().c_str());
      std::fflush(stdout);
      std::string d = Do(s);
      if (d.empty()) d = Check();
      if (!d.empty()) return "step " + std::to_string(i + 1) + " (" + s.Text() + "): " + d;
    }
    return "";
  }

 private:
  std::string JobText(const std::string& l) {
    const std::string task = "PREPARE_SQL: SELECT lc_prepare('{name}')\n";
    const std::string teardown = "TEARDOWN_SQL: SELECT lc_teardown('{name}')\n";
    if (l == "s3") {
      return S3JobText("        csv:\n" + V3Columns(), "          mapping:\n            k: k\n            v: lc_map('{name}', v)\n",
                       "", "      task:\n        prepare_statement: SELECT lc_prepare('{name}')\n"
                           "        teardown_statement: SELECT lc_teardown('{name}')\n");
    }
    const std::string source = l == "url" ? "      URL: file://" + env_.dir + "/url.csv\n"
                                          : "      EXEC:\n        COMMAND: cat " + env_.dir + "/exec.csv\n";
    return V2Head() + "FILE:\n  INPUT:\n    SOURCE:\n" + source + "    VALUE:\n" + V2Columns() +
           "      FORMAT: csv\n  OUTPUT:\n    TABLE: {name}\n    MAPPING:\n      k: k\n"
           "      v: lc_map('{name}', v)\n  TASK:\n    " + task + "    " + teardown;
  }

  std::string Sql(const std::string& sql) {
    std::string r = env_.Query(sql + "; SELECT 'ok'");
    return r == "ok" ? "" : "SQL " + sql + ": " + r;
  }
  std::string Ctl(const std::string& l, const std::string& set) {
    return Sql("UPDATE lc_ctl SET " + set + " WHERE job = '" + Table(l) + "'");
  }
  int64_t Counter(const std::string& seq) {
    return std::atoll(env_.Query("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + seq).c_str());
  }
  // Waits until the counter passes `before`; false after 120 s.
  bool CounterPasses(const std::string& seq, int64_t before) {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (Counter(seq) <= before) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Starts the load slowed (its statement, or with `teardown` its
  // teardown, waits on the control row) and waits until the statement has
  // read a row, or the teardown has begun; "" once there, else what went
  // wrong. `before` gets the counter's value before the start, `out` the
  // start's answer.
  std::string StartSlowed(const std::string& l, bool teardown, int64_t* before, std::string* out) {
    const std::string seq = Table(l) + (teardown ? "_td" : "_seen");
    *before = Counter(seq);
    if (std::string e = Ctl(l, teardown ? "slow_teardown = true" : "slow = true"); !e.empty()) return e;
    auto [rc, answer] = env_.Cli({"start", "--quit-at-eof", Table(l)});
    *out = answer;
    if (rc != 0) return "start exit " + std::to_string(rc) + ": " + Short(answer);
    if (!CounterPasses(seq, *before)) return teardown ? "the teardown never began" : "the load's statement never read a row";
    return "";
  }
  // The statements a killed qvss left running end as the database would
  // find its client gone, sooner.
  void EndOrphans() {
    env_.Query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
               "backend_type = 'client backend' AND datname = current_database() AND (query LIKE '%lc_map(%' OR query LIKE '%lc_teardown(%')");
  }

  std::string Reset() {
    for (const auto& l : kJobs) {
      env_.Cli({"stop", Table(l)});
      env_.Cli({"remove", Table(l)});
    }
    EndOrphans();
    std::string sql = "SET client_min_messages = warning; TRUNCATE lc_ctl";
    for (const auto& l : kLoads) {
      const std::string t = Table(l);
      sql += "; DROP TABLE IF EXISTS " + t + ", " + t + "_away; CREATE TABLE " + t + "(k int, v text)" +
             "; DROP SEQUENCE IF EXISTS " + t + "_seen, " + t + "_td; CREATE SEQUENCE " + t + "_seen; CREATE SEQUENCE " +
             t + "_td; INSERT INTO lc_ctl VALUES ('" + t + "', false, false, false)";
      model_[l] = Expect();
    }
    return Sql(sql);
  }

  // A run the step started (or resumed) is waited for to its end.
  std::string Ended(const std::string& l) {
    std::string d = env_.WaitEnded(Table(l));
    return d.empty() ? "" : Table(l) + ": " + d;
  }

  std::string StartQvssAgain() {
    EndOrphans();
    if (!env_.qvss->Start()) return "qvss did not start again";
    std::ofstream(env_.dir + "/qvss.pid") << env_.qvss->child().pid() << "\n";
    return "";
  }
  void Kill() {
    env_.qvss->child().Signal(SIGKILL);
    env_.qvss->child().Wait();
  }
  // Arms the fault point `point` of qvss (see qv/fault.h) with `action`.
  std::string Arm(const std::string& point, const std::string& action) {
    return WriteFile(FaultDir() + "/" + point, action + "\n");
  }
  std::string FaultDir() const { return env_.dir + "/faults"; }
  // After a start of qvss: every job stored as Error resumes and loads, and
  // so does one stored as running (`running`); the others are submitted
  // again and wait for a start (a Stopped one never runs again by itself).
  std::string Resumed(const std::string& running) {
    for (const auto& l : kJobs) {
      Expect& m = model_[l];
      if (!m.exists) continue;
      if (l != running && (m.stored != "JOB_ERROR" || m.committed_error)) {
        m.status = "JOB_SUBMITTED";
        continue;
      }
      m.Set("JOB_SUCCESS");
      ++m.loads;
      if (std::string d = Ended(l); !d.empty()) return "after the restart: " + d;
    }
    return "";
  }

  std::string Start(const std::string& l) {
    auto [rc, out] = env_.Cli({"start", "--quit-at-eof", Table(l)});
    (void)rc;
    lastStart_ = out;
    return Ended(l);
  }

  std::string Do(const Step& s) {
    const std::string t = Table(s.load);
    Expect& m = model_[s.load];
    if (s.what == "submit" || s.what == "force") {
      std::vector<std::string> args = {"submit"};
      if (s.what == "force") args.push_back("--force");
      args.push_back(files_[s.load]);
      auto [rc, out] = env_.Cli(args);
      if (rc != 0) return "submit exit " + std::to_string(rc) + ": " + Short(out);
      // A replaced job keeps what the store holds of its last run.
      if (!m.exists) m.stored = "";
      m.exists = true;
      m.status = "JOB_SUBMITTED";
      return "";
    }
    if (s.what == "start") {
      if (std::string d = Start(s.load); !d.empty()) return d;
      m.Set("JOB_SUCCESS");
      ++m.loads;
      return "";
    }
    if (s.what == "stop" || s.what == "kill_read") {
      int64_t before = 0;
      std::string out;
      if (std::string e = StartSlowed(s.load, false, &before, &out); !e.empty()) return e;
      if (s.what == "kill_read") {
        Kill();
        if (std::string e = Ctl(s.load, "slow = false"); !e.empty()) return e;
        if (std::string e = StartQvssAgain(); !e.empty()) return e;
        return Resumed(s.load);
      }
      auto t0 = std::chrono::steady_clock::now();
      auto [rc, stopped] = env_.Cli({"stop", t});
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (rc != 0) return "stop exit " + std::to_string(rc) + ": " + Short(stopped);
      // The stop cancels the statement: it reads no further, far short of
      // the input (10 ms a row).
      const int64_t read = Counter(t + "_seen") - before;
      std::printf("    the stop answered in %.1f s, %lld rows read\n", took, static_cast<long long>(read));
      if (read >= kRows)
        return "the statement read on through its whole input after the stop (" + std::to_string(read) +
               " rows, the stop took " + std::to_string(took) + " s)";
      if (std::string e = Ctl(s.load, "slow = false"); !e.empty()) return e;
      m.Set("JOB_STOPPED");
      return "";
    }
    if (s.what == "fail_table" || s.what == "fail_prepare") {
      const bool table = s.what == "fail_table";
      if (std::string e = table ? Sql("ALTER TABLE " + t + " RENAME TO " + t + "_away") : Ctl(s.load, "fail = true");
          !e.empty())
        return e;
      std::string d = Start(s.load);
      std::string e = table ? Sql("ALTER TABLE " + t + "_away RENAME TO " + t) : Ctl(s.load, "fail = false");
      if (!d.empty()) return d;
      if (!e.empty()) return e;
      m.Set("JOB_ERROR");
      return "";
    }
    if (s.what == "remove") {
      auto [rc, out] = env_.Cli({"remove", t});
      if (rc != 0) return "remove exit " + std::to_string(rc) + ": " + Short(out);
      m = Expect{false, "", "", m.loads};
      return "";
    }
    if (s.what == "restart") {
      if (env_.qvss->Stop() != 0) std::printf("    qvss ended with a failure on SIGTERM\n");
      if (std::string e = StartQvssAgain(); !e.empty()) return e;
      return Resumed("");
    }
    if (s.what == "kill_before_commit" || s.what == "kill_after_commit" || s.what == "kill_before_status") {
      // The point kills qvss itself, once; the start of qvss after it
      // finds the point disarmed.
      const std::string point = s.what == "kill_before_commit"  ? "load.before_commit"
                                : s.what == "kill_after_commit" ? "load.after_commit"
                                                                : "run.before_status";
      if (std::string e = Arm(point, "kill"); !e.empty()) return e;
      auto [rc, out] = env_.Cli({"start", "--quit-at-eof", t});
      const int end = env_.qvss->child().Wait();
      const bool reached = !std::filesystem::exists(FaultDir() + "/" + point);
      std::filesystem::remove(FaultDir() + "/" + point);
      if (!reached)
        return "the run never reached " + point + " (qvss ended " + std::to_string(end) + "); the start: " + Short(out);
      if (std::string e = StartQvssAgain(); !e.empty()) return e;
      return Resumed(s.load);
    }
    if (s.what == "stop_lock") return StopWhileLocked(s.load);
    if (s.what == "db_restart") return RestartDatabase();
    if (s.what == "db_restart_read") {
      int64_t before = 0;
      std::string out;
      if (std::string e = StartSlowed(s.load, false, &before, &out); !e.empty()) return e;
      lastStart_ = out;
      std::string e = RestartDatabase();
      if (std::string c = Ctl(s.load, "slow = false"); e.empty()) e = c;
      if (!e.empty()) return e;
      if (std::string d = Ended(s.load); !d.empty()) return d;
      m.Set("JOB_ERROR");
      return "";
    }
    if (s.what == "db_restart_commit" || s.what == "db_restart_teardown") {
      const bool after = s.what == "db_restart_teardown";
      const std::string name = after ? "load.after_commit" : "load.before_commit";
      const std::string point = FaultDir() + "/" + name;
      if (std::string e = Arm(name, "hold"); !e.empty()) return e;
      auto [rc, out] = env_.Cli({"start", "--quit-at-eof", t});
      lastStart_ = out;
      auto until = std::chrono::steady_clock::now() + 120s;
      while (!std::filesystem::exists(point + ".reached") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      const bool reached = std::filesystem::exists(point + ".reached");
      std::string e = reached ? RestartDatabase() : "the run never reached " + name + ": " + Short(out);
      std::filesystem::remove(point);
      std::filesystem::remove(point + ".reached");
      if (!e.empty()) return e;
      if (std::string d = Ended(s.load); !d.empty()) return d;
      if (!after) {
        m.Set("JOB_ERROR");
        return "";
      }
      ++m.loads;
      auto [src, sout] = env_.Cli({"status", t});
      std::printf("    after the commit and the database restart: %s\n", Short(sout).c_str());
      if (Has(sout, "status JOB_SUCCESS,")) {
        m.Set("JOB_SUCCESS");
      } else {
        m.Set("JOB_ERROR");
        m.committed_error = true;
      }
      return "";
    }
    if (s.what == "kill_teardown") {
      int64_t before = 0;
      std::string out;
      if (std::string e = StartSlowed(s.load, true, &before, &out); !e.empty()) return e;
      Kill();
      if (std::string e = Ctl(s.load, "slow_teardown = false"); !e.empty()) return e;
      if (std::string e = StartQvssAgain(); !e.empty()) return e;
      return Resumed(s.load);
    }
    if (s.what == "lock") {
      std::string held;
      std::thread holder([&] {
        held = env_.Query("BEGIN; LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(2); COMMIT; SELECT 'ok'");
      });
      const std::string granted = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
                                  "c.relname = '" + t + "' AND l.mode = 'AccessExclusiveLock' AND l.granted";
      auto until = std::chrono::steady_clock::now() + 60s;
      while (env_.Query(granted) == "0" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      std::string d = Start(s.load);
      holder.join();
      if (held != "ok") return "the lock: " + held;
      if (!d.empty()) return d;
      m.Set("JOB_SUCCESS");
      ++m.loads;
      return "";
    }
    if (s.what == "put") {
      if (std::string e = PutData(env_, t, env_.dir + "/put", "CSV", Input()); !e.empty()) return "put: " + e;
      ++m.loads;
      return "";
    }
    return "unknown step " + s.what;
  }

  // Stops the walk's cluster (fast shutdown: every session ends, open
  // transactions roll back) and starts it again on the same ports.
  std::string RestartDatabase() {
    if (ownCluster_.empty()) return "a database restart needs the walk's own cluster";
    if (qv::Status st = qvtestbed::StopCluster(ownCluster_); !st.ok()) return "stop the cluster: " + st.message();
    qvtestbed::ClusterOptions o;
    o.dir = ownCluster_;
    o.fresh = false;
    if (auto c = qvtestbed::StartCluster(o); !c.ok()) return "start the cluster again: " + c.status().message();
    return "";
  }

  // A start while the walk's own session holds the table locked, and a
  // stop while the start waits: the stop answers while the lock is still
  // held, the job ends Stopped with nothing loaded, and nothing of it runs
  // on in the database once the lock is gone.
  std::string StopWhileLocked(const std::string& l) {
    const std::string t = Table(l);
    Expect& m = model_[l];
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, outlasted = false;
    std::string held;
    std::thread holder([&] {
      PGconn* c = PQconnectdb(env_.cluster.ConnString(env_.db).c_str());
      PGresult* r = PQexec(c, ("BEGIN; LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE").c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) held = PQerrorMessage(c);
      PQclear(r);
      std::unique_lock<std::mutex> lk(mu);
      // Held until the stop has answered; a stop still waiting after 90 s
      // (beyond the preparation's own bound) is let go, and fails the step.
      outlasted = !cv.wait_for(lk, 90s, [&] { return release; });
      lk.unlock();
      PQclear(PQexec(c, "COMMIT"));
      PQfinish(c);
    });
    auto free = [&] {
      {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
      }
      cv.notify_all();
      holder.join();
    };
    const std::string granted = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
                                "c.relname = '" + t + "' AND l.mode = 'AccessExclusiveLock' AND l.granted";
    const std::string waiting = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
                                "c.relname = '" + t + "' AND NOT l.granted";
    auto until = std::chrono::steady_clock::now() + 60s;
    while (env_.Query(granted) == "0" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::pair<int, std::string> started;
    std::thread starter([&] { started = env_.Cli({"start", "--quit-at-eof", t}); });
    until = std::chrono::steady_clock::now() + 60s;
    while (env_.Query(waiting) == "0" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (env_.Query(waiting) == "0") {
      free();
      starter.join();
      return "the start never waited on the lock" + (held.empty() ? "" : " (the lock: " + held + ")");
    }
    const std::string what = env_.Query("SELECT string_agg(left(query, 120), ' | ') FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    auto t0 = std::chrono::steady_clock::now();
    auto [rc, out] = env_.Cli({"stop", t});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Asked while the lock is still held: a stop that answered only once
    // the lock was gone did not stop the wait.
    const std::string waited = env_.Query(waiting);
    free();
    starter.join();
    std::printf("    the stop answered in %.1f s (the start: %s; it waited in: %s)\n", took,
                Short(started.second).c_str(), what.c_str());
    if (outlasted)
      return "the stop answered only once the lock was let go, after " + std::to_string(took) +
             " s (the start waited in: " + what + ")";
    if (rc != 0) return "stop exit " + std::to_string(rc) + ": " + Short(out);
    if (std::string d = Ended(l); !d.empty()) return d;
    lastStart_ = started.second;
    if (waited != "0")
      return "the stop answered (after " + std::to_string(took) + " s) with the start still waiting on the lock";
    m.Set("JOB_STOPPED");
    return "";
  }

  // Every table against the model, and every job's listed status.
  std::string Check() {
    for (const auto& l : kLoads) {
      const Expect& m = model_[l];
      const std::string want = std::to_string(int64_t{m.loads} * kRows) + "," + std::to_string(m.loads * kSum);
      const std::string got = env_.Query("SELECT count(*) || ',' || coalesce(sum(k), 0) FROM " + Table(l));
      if (got != want)
        return Table(l) + " holds " + got + " (count,sum), the model " + want + " (" + std::to_string(m.loads) +
               " loads); last start: " + Short(lastStart_);
      if (l == "put") continue;
      auto [rc, out] = env_.Cli({"status", Table(l)});
      if (!m.exists) {
        if (rc == 0) return Table(l) + " is listed after its removal: " + Short(out);
        continue;
      }
      if (!Has(out, "status " + m.status + ",")) return Table(l) + " should be " + m.status + ": " + Short(out);
    }
    return "";
  }

  Env& env_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Expect> model_;
  std::string lastStart_;
  std::string ownCluster_;
};

// The walk of a seed. Generation 1 is the walks before the steps of
// kLaterSteps came (the seeds kept then are replayed as they were); in
// generation 2 one step in four, drawn apart, is one of those.
constexpr int kGeneration = 2;
std::vector<Step> RandomWalk(uint64_t seed, int steps, int generation = kGeneration) {
  std::mt19937_64 rng(seed), later(seed ^ 0x9e3779b97f4a7c15ULL), second(seed ^ 0xc2b2ae3d27d4eb4fULL);
  std::discrete_distribution<size_t> what(kWeights.begin(), kWeights.end());
  std::uniform_int_distribution<size_t> job(0, kJobs.size() - 1);
  std::uniform_int_distribution<int> quarter(0, 3);
  std::discrete_distribution<size_t> laterStep(kLaterWeights.begin(), kLaterWeights.end());
  std::vector<Step> out;
  for (int i = 0; i < steps; ++i) {
    Step s{kSteps[what(rng)], kJobs[job(rng)]};
    if (s.what == "start" && quarter(later) == 0) s.what = "lock";
    if (generation >= 2 && quarter(second) == 0 && s.what != "put" && s.what != "restart") s.what = kLaterSteps[laterStep(second)];
    if (s.what == "put") s.load = "put";
    if (s.what == "restart" || s.what == "db_restart") s.load = "all";
    out.push_back(s);
  }
  return out;
}

std::vector<Step> Parse(const std::string& text) {
  std::vector<Step> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    size_t colon = w.find(':');
    out.push_back({w.substr(0, colon), colon == std::string::npos ? "all" : w.substr(colon + 1)});
  }
  return out;
}

// Walks that found faults, kept.
const std::vector<std::pair<std::string, std::string>> kFixed = {
    // A failed start after a run to Success, then a restart: the job
    // resumed from its stored Error took the first run's committed load
    // for its own (Success, nothing loaded).
    {"stale load record, file", "submit:url start:url fail_table:url restart"},
    {"stale load record, S3", "submit:s3 start:s3 fail_table:s3 restart"},
    {"stale load record, exec, then a kill", "submit:exec start:exec fail_table:exec submit:url kill_read:url"},
    // A stop did not cancel the load's statement: the database read on
    // through all the input qvfdist had served.
    {"stop cancels the statement", "submit:url stop:url start:url submit:exec stop:exec start:exec submit:s3 stop:s3 start:s3"},
    // A stop while the start's preparation waited on a table lock answered
    // only once the lock was gone: the preparation held the manager lock
    // and its statement answered to no context.
    {"stop of a start waiting on a lock", "submit:url stop_lock:url start:url submit:s3 stop_lock:s3 start:s3"},
};

// Seeds whose walks found them first (seed, steps, what): also kept.
struct FixedSeed {
  uint64_t seed;
  int steps;
  const char* what;
  int generation;
};
const std::vector<FixedSeed> kFixedSeeds = {
    {1, 20, "a stop that did not cancel the statement", 1},
    {16, 10, "a stale load record, exec, after a stop", 1},
    {158, 8, "a stale load record, S3", 1},
};

}  // namespace
}  // namespace scenarios

int main(int argc, char** argv) {
  using namespace scenarios;
  std::vector<std::pair<std::string, std::vector<Step>>> walks;
  std::string usage = "usage: lifecycle SEED STEPS | --seeds A-B STEPS | --fixed | --walk \"STEP:LOAD ...\"\n";
  std::string a1 = argc > 1 ? argv[1] : "";
  std::vector<std::string> soak;
  if (a1 == "--soak") {
    const char* v = std::getenv("QV_LIFECYCLE_SOAK");
    if (v == nullptr || *v == '\0') {
      std::printf("SKIP lifecycle --soak: QV_LIFECYCLE_SOAK is not set (scripts/lifecycle-soak sets it)\n");
      return 77;
    }
    std::istringstream in(v);
    soak = {"lifecycle", "--seeds", "", ""};
    in >> soak[2] >> soak[3];
    a1 = "--seeds";
  }
  auto arg = [&](int i) -> std::string { return soak.empty() ? (i < argc ? argv[i] : "") : soak[i]; };
  const int args = soak.empty() ? argc : 4;
  if (a1 == "--show" && args > 3) {
    // The steps of a walk, without running it.
    for (const auto& st : RandomWalk(std::strtoull(arg(2).c_str(), nullptr, 10), std::atoi(arg(3).c_str())))
      std::printf("%s ", st.Text().c_str());
    std::printf("\n");
    return 0;
  }
  if (a1 == "--fixed") {
    for (const auto& [name, text] : kFixed) walks.push_back({"fixed walk: " + name, Parse(text)});
    for (const auto& f : kFixedSeeds)
      walks.push_back({"seed " + std::to_string(f.seed) + " (" + f.what + ")", RandomWalk(f.seed, f.steps, f.generation)});
  } else if (a1 == "--walk" && args > 2) {
    walks.push_back({"walk", Parse(arg(2))});
  } else if (a1 == "--seeds" && args > 3) {
    const std::string range = arg(2);
    size_t dash = range.find('-');
    uint64_t from = std::strtoull(range.c_str(), nullptr, 10);
    uint64_t to = dash == std::string::npos ? from : std::strtoull(range.c_str() + dash + 1, nullptr, 10);
    for (uint64_t seed = from; seed <= to; ++seed)
      walks.push_back({"seed " + std::to_string(seed), RandomWalk(seed, std::atoi(arg(3).c_str()))});
  } else if (args > 2 && !a1.empty() && a1[0] != '-') {
    walks.push_back({"seed " + a1, RandomWalk(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]))});
  } else {
    std::fprintf(stderr, "%s", usage.c_str());
    return 2;
  }

  // A walk that restarts the database runs on a cluster of its own (the
  // other tests share the fixture's), one for all the walks of this run.
  std::string ownCluster;
  for (const auto& w : walks)
    for (const auto& st : w.second)
      if (NeedsOwnCluster(st.what)) ownCluster = std::string(QV_RUN_DIR) + "/testbed/lifecycle_" + std::to_string(getpid());
  struct StopOwn {
    const std::string& dir;
    ~StopOwn() {
      if (!dir.empty()) (void)qvtestbed::StopCluster(dir);
    }
  } stopOwn{ownCluster};
  if (!ownCluster.empty()) {
    qvtestbed::ClusterOptions o;
    o.dir = ownCluster;
    auto c = qvtestbed::StartCluster(o);
    if (!c.ok()) {
      std::printf("FAIL setup: the walk's own cluster: %s\n", c.status().message().c_str());
      return 1;
    }
    setenv("QVTESTBED_DIR", ownCluster.c_str(), 1);
  }
  Env env;
  if (std::string e = PrepareEnv(env, "lc" + std::to_string(getpid())); !e.empty()) {
    std::printf("FAIL setup: %s\n", e.c_str());
    return 1;
  }
  // The S3 group's endpoint serves the S3 load.
  Group s3 = S3Group();
  if (!s3.setup(env)) {
    std::printf("FAIL setup: s3fake\n");
    s3.teardown(env);
    return 1;
  }
  // The fault points of qvss the walk arms (see qv/fault.h).
  std::filesystem::create_directories(env.dir + "/faults");
  setenv("QV_FAULT_DIR", (env.dir + "/faults").c_str(), 1);
  if (!StartQvss(env)) {
    std::printf("FAIL setup: qvss did not start\n");
    s3.teardown(env);
    return 1;
  }
  Walk walk(env, ownCluster);
  if (std::string e = walk.Setup(); !e.empty()) {
    std::printf("FAIL setup: %s\n", e.c_str());
    env.qvss.reset();
    s3.teardown(env);
    return 1;
  }
  int passed = 0, failed = 0;
  for (const auto& [name, steps] : walks) {
    const std::string seed = name.rfind("seed ", 0) == 0 ? name.substr(5, name.find(' ', 5) - 5) : "";
    std::string text;
    for (const auto& st : steps) text += (text.empty() ? "" : " ") + st.Text();
    // A kept seed of an earlier generation replays by its steps.
    const bool bySteps = seed.empty() || name.find('(') != std::string::npos;
    const std::string replay = bySteps ? "--walk \"" + text + "\"" : seed + " " + std::to_string(steps.size());
    std::printf("%s, %zu steps (replay: lifecycle %s)\n", name.c_str(), steps.size(), replay.c_str());
    std::fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    std::string d = walk.Run(steps);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (d.empty()) {
      ++passed;
      std::printf("PASS %s (%.1fs)\n", name.c_str(), s);
    } else {
      ++failed;
      std::printf("FAIL %s: %s\n  the walk: %s\n", name.c_str(), d.c_str(), text.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("lifecycle: %d passed, %d failed\n", passed, failed);
  env.qvss->Stop();
  s3.teardown(env);
  if (failed == 0) std::filesystem::remove_all(env.dir);
  if (!ownCluster.empty() && qvtestbed::StopCluster(ownCluster).ok() && failed == 0)
    std::filesystem::remove_all(ownCluster);
  return failed == 0 ? 0 : 1;
}
