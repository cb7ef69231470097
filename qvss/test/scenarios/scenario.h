// Scenarios: job files as users write them, submitted to a real qvss with
// qvsscli and checked by the rows they leave. A group of cases shares one
// qvss (file job store, TLS off), one fresh database of the testbed cluster
// and the outside services its rows need.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvss/server/controller/test/server_process.h"
#include "qvtestbed/kafka_mock.h"
#include "qvtestbed/testbed.h"

namespace scenarios {

struct Env {
  std::string group, dir;
  qvtestbed::ClusterInfo cluster;
  std::string db;
  std::unique_ptr<controller::Qvss> qvss;
  std::optional<qvtestbed::KafkaMock> kafka;
  std::map<std::string, std::string> vars;  // {name} substitutions of the job templates
  // Everything qvsscli printed since the runner last cleared it.
  mutable std::string told;

  // One value of `sql` on the group's database ("error: ..." when it fails).
  std::string Query(const std::string& sql) const;
  // `qvsscli args...` against the group's qvss: exit status and output.
  std::pair<int, std::string> Cli(std::vector<std::string> args) const;
  // The template with every {name} replaced by its variable.
  std::string Expand(const std::string& text) const;
  // SIGKILLs qvss and starts it again on the same job store.
  bool RestartQvss(bool kill);
  // Every line the server and its jobs logged so far.
  std::string ServerLog() const;
  // Waits (at most 120 s) until job `name` is neither running nor on its
  // way to: "" or what it still shows.
  std::string WaitEnded(const std::string& name) const;
};

// What a case leaves to check, given the case's variables ({name}, {dir}).
struct Case {
  std::string name;  // also the job's name, the table's and the topic's or queue's
  std::string sql;   // run first: the target tables
  std::string job;   // job file template; empty for a data-API case
  // Input made before the submit; returns an error text or "".
  std::function<std::string(Env&, const std::string& name, const std::string& dir)> input;
  std::vector<std::string> start = {"--quit-at-eof"};
  int wait = 0;          // exit status of qvsscli wait
  std::string refusal;   // expected in the failing submit's, start's or wait's output, with its variables
  std::string check;     // SQL giving one text
  std::string want;      // its expected value
  std::string errlog;    // rawdata of the job's error-log query, '|'-joined in order
  std::string errmsg;    // text that every message of the case's rejected rows holds
  // Mid-load kill: once this SQL gives a value other than "0", qvss is
  // SIGKILLed and started again; the job resumes (or is started again).
  std::string kill_when;
  // Instead of the kill at `kill_when`: a fault of an outside service (the
  // broker closing connections); the job is then waited for as it ends.
  std::function<std::string(Env&, const std::string& name, const std::string& dir)> fault;
  std::string out_file;  // unload: the written file under {dir}, compared with out_want
  std::string out_want;
  std::string log;       // text the server's log (CSV) holds after the case, with its variables
  // After the run: qvss is SIGKILLed ("kill") or stopped ("term") and started
  // again on the same job store, and the job, should it run again, waited
  // for before the checks: a run that ended must not load again.
  std::string restart;
  // Run once the job has ended (and after `restart`), before the checks;
  // returns an error text or "".
  std::function<std::string(Env&, const std::string& name, const std::string& dir)> after;
  // The size of a tmpfs that is the job store of this case alone ({store} in
  // the job file); mounting it needs root, else the case is skipped.
  std::string store_size;
  // A fault another change mends: the case runs and reports, but its
  // failure does not fail the group ("KNOWN <case>: ... (<fault>)").
  std::string known;
};

struct Group {
  std::string name;
  std::function<bool(Env&)> setup;  // starts the group's services; false when it cannot
  std::function<void(Env&)> teardown;
  std::vector<Case> cases;
};

Group FileGroup();
Group KafkaGroup();
Group RabbitGroup();
Group S3Group();

// An `after` step: once the job's run loaded its table, the table is
// dropped and the job started again, which must end in Error; the table is
// made again by `table_sql` and qvss restarted, and the job resumed from
// its stored Error must load its input once more (the case's check), not
// take the first run's committed load for its own.
std::function<std::string(Env&, const std::string&, const std::string&)> RerunAfterFailedStart(
    const std::string& table_sql);

// An `after` step: once the job's run loaded its table, the table is
// dropped and the job started again, which must end in Error; the table is
// made again by `table_sql`, the job file submitted again with --force and
// qvss restarted (SIGTERM, then SIGKILL): the replaced job is Submitted and
// runs only when started, loading its input once (the case's check).
std::function<std::string(Env&, const std::string&, const std::string&)> ResubmitAfterFailedStart(
    const std::string& table_sql);

// The group's directory, the testbed cluster and a fresh database of it,
// and the variables {db}, {host}, {port}, {user}: "" or what failed.
std::string PrepareEnv(Env& env, const std::string& group);
// Starts the group's qvss on a file job store below its directory.
bool StartQvss(Env& env);

// A data-API put (`qvsscli put`) of `data` in `format` ("CSV" or
// "DELIMITED") into table `name` (k int, v text), its files below `dir`;
// with `err_limit`, that many rows may be rejected, and the put's output
// must hold `want_out`. "" or what failed.
std::string PutData(Env& env, const std::string& name, const std::string& dir, const std::string& format,
                    const std::string& data, bool header = false, int err_limit = 0,
                    const std::string& want_out = "");
// An S3 job (V3) of the S3 group's s3fake endpoint: objects below
// bucket/{name}/ in `content`, with `table` lines, `qvdb` lines and lines
// of the source after its s3param (`source`: a task, say).
std::string S3JobText(const std::string& content, const std::string& table = "", const std::string& qvdb = "",
                      const std::string& source = "");

// Lines of a file, for inputs.
std::string WriteFile(const std::string& path, const std::string& text);
// `s` on one line, cut at 400 characters.
std::string Short(std::string s);
bool Has(const std::string& text, const std::string& part);
using qvtestbed::Shell;

}  // namespace scenarios
