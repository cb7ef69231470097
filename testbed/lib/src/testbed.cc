/*
 * Runs the testbed's command-line tools and shell commands as child processes with a time limit,
 * and turns the descriptions those tools leave behind or print into structs. Starting a cluster or
 * an etcd goes through RunTool, then reads the result back from cluster.json or from the output of
 * the "env" command. RunTool and Shell work alike: they collect output from a pipe with ReadUntil,
 * then reap the child with WaitChild under the same deadline. Cluster keeps the fixture's
 * description for the life of the process, and FreshDatabase connects through it. Failures mostly
 * come back as a qv status; FirstValue and Shell report them in their own results.
 */
#include "qvtestbed/testbed.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#include "qv/sprintf.h"

extern char** environ;

namespace qvtestbed {
namespace {

qv::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::Errorf("cannot read %s: %s", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Strips white space at both ends; text of nothing but white space becomes "". The casts matter
// because isspace is undefined for negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

// A variable that is set but empty counts as unset.
std::string DefaultDir() {
  const char* env = std::getenv("QVTESTBED_DIR");
  return (env != nullptr && *env != '\0') ? env : QVTESTBED_DEFAULT_DIR;
}

// How long a testbed command may run: an etcd starts in seconds (its own
// health wait ends after a minute); a cluster with mirrors on the SSH test
// hosts of a busy machine takes minutes. Longer is a hang.
std::chrono::seconds ToolLimit(const std::string& program) {
  return program == QVTESTBED_ETCD ? std::chrono::seconds(120) : std::chrono::seconds(600);
}

// Never negative. The cast drops fractions, so less than a millisecond left already counts as
// none.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

// Appends what `fd` gives to `out` until its end (true) or `deadline`.
bool ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string* out) {
  char buf[4096];
  for (;;) {
    const auto left = Left(deadline);
    if (left.count() == 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second per round, which also keeps the value within poll's int; the loop
    // then looks at the deadline again. With 2500 ms left and no output, the rounds wait about
    // 1000, 1000 and 500 ms.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return true;
    // Neither a timeout nor an interrupted poll is the end of the output; both go round to the
    // deadline check.
    if (r <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file arrives only when every process holding the write end has closed it. A
      // background process that inherited it keeps the read going until the deadline, even after
      // the command itself has exited.
      return true;
    }
  }
}

// Runs a testbed command with `args`, keeping its output (standard output
// and error) in `output` when given; the output becomes part of the error on
// failure.
qv::Status RunTool(const std::string& program, const std::vector<std::string>& args,
                   std::string* output_out = nullptr) {
  // The strings must all be in place before their pointers are taken, since growing the vector can
  // move them. The same holds for env_s and envp below.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; e++) env_s.emplace_back(*e);
  // A variable already present in the environment wins, even with an empty value, and an empty
  // built-in value adds nothing. Only the child's copy of the environment changes.
  auto set_default = [&env_s](const std::string& name, const std::string& value) {
    if (value.empty() || std::getenv(name.c_str()) != nullptr) return;
    env_s.push_back(name + "=" + value);
  };
  set_default("QVHOST_LIB", QVTESTBED_QVHOST_LIB);
  set_default("QVPROXY_BIN", QVTESTBED_QVPROXY_BIN);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe out of children that other threads start meanwhile; one holding
  // the write end would delay the end of file. The copies that dup2 makes on 1 and 2 do not carry
  // the flag, so this child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) return qv::Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or ReadUntil would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return qv::Errorf("cannot run %s: %s", argv_s[0], std::strerror(rc));
  }
  // Names the command in messages, as in "qvcluster start". For a program without a slash, rfind
  // gives npos, and npos + 1 is 0, so the whole string is used.
  const std::string name = program.substr(program.rfind('/') + 1) + (args.empty() ? "" : " " + args[0]);
  const auto limit = ToolLimit(program);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  const bool ended = ReadUntil(fds[0], deadline, &output);
  close(fds[0]);
  // A child whose output has ended gets at least a second to exit, even with the deadline almost
  // used up. Otherwise the limit is zero: WaitChild looks once, takes a child that has already
  // exited, and kills one that has not.
  auto waited = WaitChild(pid, ended ? std::max(Left(deadline), std::chrono::milliseconds(1000)) : std::chrono::milliseconds(0),
                         name);
  if (!waited.ok()) {
    return qv::Errorf("%s did not end within %d s and was killed; its output: %s", name,
                      static_cast<long long>(limit.count()), Trim(output));
  }
  const int status = *waited;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return qv::Errorf("%s failed: %s", name, Trim(output));
  }
  // Set only on success; on failure the caller's string is untouched and the output is in the
  // error instead.
  if (output_out) *output_out = std::move(output);
  return qv::Status::OK();
}

qv::Status RunQvcluster(const std::vector<std::string>& args) { return RunTool(QVTESTBED_QVCLUSTER, args); }

}  // namespace

// The value is always put in single quotes, so an empty one or one with spaces stays a single
// value. Quotes and backslashes get a backslash: it's becomes 'it\'s'.
std::string QuoteConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The password itself is not in the string; libpq looks it up in the passfile.
std::string ClusterInfo::ConnString(const std::string& dbname) const {
  return "host=" + QuoteConnValue(host) + " port=" + std::to_string(port) +
         " user=" + QuoteConnValue(user) + " dbname=" + QuoteConnValue(dbname) +
         " passfile=" + QuoteConnValue(passfile) + " sslmode=require sslrootcert=" +
         QuoteConnValue(sslrootcert);
}

std::string ClusterInfo::InstanceConnString(const Instance& instance, const std::string& dbname,
                                            bool utility) const {
  std::string s = "host=" + QuoteConnValue(instance.host) + " port=" + std::to_string(instance.port) +
                  " user=" + QuoteConnValue(user) + " dbname=" + QuoteConnValue(dbname) +
                  " passfile=" + QuoteConnValue(passfile);
  // The option value contains a space, so it needs the quotes to remain one value.
  if (utility) s += " options='-c qv_role=utility'";
  return s;
}

// Keys read with at() are required and those read with value() have a default. A missing key, a
// wrong type, an empty role or malformed JSON throws, and the catch below turns that into an error
// naming the directory.
qv::Result<ClusterInfo> LoadCluster(const std::string& run_dir) {
  QV_ASSIGN_OR_RETURN(std::string text, ReadFile(run_dir + "/cluster.json"));
  ClusterInfo info;
  try {
    auto j = nlohmann::json::parse(text);
    info.host = j.at("host").get<std::string>();
    info.port = j.at("port").get<int>();
    info.coordinator_port = j.at("coordinator_port").get<int>();
    info.user = j.at("user").get<std::string>();
    info.passfile = j.at("passfile").get<std::string>();
    info.sslrootcert = j.at("sslrootcert").get<std::string>();
    info.run_dir = j.at("run_dir").get<std::string>();
    info.statement_log = j.at("statement_log").get<std::string>();
    info.segments = j.at("segments").get<int>();
    for (const auto& i : j.at("instances")) {
      Instance in;
      in.dbid = i.at("dbid").get<int>();
      in.content = i.at("content").get<int>();
      in.role = i.at("role").get<std::string>().at(0);
      in.mirror = i.at("mirror").get<bool>();
      in.host = i.at("host").get<std::string>();
      in.hostname = i.value("hostname", std::string("localhost"));
      // Falls back to in.host, which must therefore be read before this line.
      in.address = i.value("address", in.host);
      in.port = i.at("port").get<int>();
      in.datadir = i.at("datadir").get<std::string>();
      info.instances.push_back(std::move(in));
    }
    // The description holds only the path of the password file. Trim removes the line end that
    // such a file may have, which would otherwise become part of the password.
    QV_ASSIGN_OR_RETURN(std::string pw, ReadFile(j.at("password_file").get<std::string>()));
    info.password = Trim(pw);
  } catch (const std::exception& e) {
    return qv::Errorf("bad cluster description %s/cluster.json: %s", run_dir, e.what());
  }
  return info;
}

qv::Result<ClusterInfo> Cluster() {
  static std::mutex mu;  // guards the cached description
  static std::optional<ClusterInfo> cached;
  // Held during the load as well, so threads that arrive together read the description once.
  std::lock_guard<std::mutex> lock(mu);
  // Only a success is cached: after a failure the next call tries again. Once cached, a change of
  // $QVTESTBED_DIR or of the file goes unnoticed for the rest of the process.
  if (!cached) {
    QV_ASSIGN_OR_RETURN(ClusterInfo info, LoadCluster(DefaultDir()));
    cached = std::move(info);
  }
  return *cached;
}

qv::Result<std::string> FreshDatabase(const std::string& prefix) {
  QV_ASSIGN_OR_RETURN(ClusterInfo info, Cluster());
  static std::atomic<int> counter{0};
  std::string base;
  for (char c : prefix) {
    unsigned char u = static_cast<unsigned char>(c);
    base.push_back(std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_');
  }
  // Keeps the name from being empty or starting with a digit: "9Lives" becomes "db_9lives".
  if (base.empty() || std::isdigit(static_cast<unsigned char>(base[0]))) base = "db_" + base;
  std::random_device rd;
  // The process id separates test programs running at once, the counter separates calls within
  // one, and the 16 random bits make a clash unlikely when a process id comes round again.
  std::string suffix = qv::Sprintf("_%d_%d_%x", static_cast<int>(getpid()), counter.fetch_add(1),
                                   static_cast<unsigned>(rd()) & 0xffffu);
  // PostgreSQL cuts identifiers to 63 bytes, which would cost the end of the suffix and with it
  // the uniqueness. The base is shortened instead: with the 13 characters of "_12345_0_beef", 50
  // remain for it.
  if (base.size() + suffix.size() > 63) base.resize(63 - suffix.size());
  std::string name = base + suffix;

  PGconn* conn = PQconnectdb(info.ConnString("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. A failed
    // connection needs PQfinish as well.
    std::string err = Trim(PQerrorMessage(conn));
    PQfinish(conn);
    return qv::Errorf("connect to the testbed: %s", err);
  }
  // The name consists of letters, digits and '_' by now, so plain double quotes suffice without
  // escaping.
  PGresult* res = PQexec(conn, ("CREATE DATABASE \"" + name + "\"").c_str());
  qv::Status st;
  // The error is kept in st so that the result and the connection are released on both paths
  // before returning.
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    st = qv::Errorf("create database %s: %s", name, Trim(PQresultErrorMessage(res)));
  }
  PQclear(res);
  PQfinish(conn);
  QV_RETURN_IF_ERROR(st);
  return name;
}

qv::Result<ClusterInfo> StartCluster(const ClusterOptions& options) {
  if (options.dir.empty()) return qv::Errorf("StartCluster: a directory is required");
  std::vector<std::string> args{"start", "--dir", options.dir, "--segments",
                                std::to_string(options.segments)};
  if (options.mirrors) args.push_back("--mirrors");
  if (!options.hosts.empty()) {
    std::string names;
    // Joins the names with commas and no spaces, as in "h1,h2,h3".
    for (const auto& h : options.hosts) names += (names.empty() ? "" : ",") + h;
    args.push_back("--hosts");
    args.push_back(names);
  }
  if (options.fresh) args.push_back("--fresh");
  for (const auto& p : options.preload) {
    args.push_back("--preload");
    args.push_back(p);
  }
  for (const auto& c : options.conf) {
    args.push_back("--conf");
    args.push_back(c);
  }
  for (const auto& t : options.tablespaces) {
    args.push_back("--tablespace");
    args.push_back(t);
  }
  if (!options.fixture.empty()) {
    args.push_back("--fixture");
    args.push_back(options.fixture);
  }
  // The description is read only after qvcluster has succeeded. It is returned to the caller and
  // does not replace the one cached by Cluster.
  QV_RETURN_IF_ERROR(RunQvcluster(args));
  return LoadCluster(options.dir);
}

qv::Status StopCluster(const std::string& dir) { return RunQvcluster({"stop", "--dir", dir}); }

std::vector<std::string> ClusterCommandsEnv(const std::string& dir, const std::string& path) {
  // An empty path adds no colon, because an empty PATH element would mean the current directory.
  std::vector<std::string> env = {"PATH=" + std::string(QVTESTBED_CLUSTERBIN) + (path.empty() ? "" : ":" + path),
                                  "QVCLUSTER_DIR=" + dir, "QVHOST_LIB=" + std::string(QVTESTBED_QVHOST_LIB)};
  if (!std::string(QVTESTBED_QVPROXY_BIN).empty()) env.push_back("QVPROXY_BIN=" + std::string(QVTESTBED_QVPROXY_BIN));
  return env;
}

std::string HostsDir() {
  const char* env = std::getenv("QVTB_HOSTS_DIR");
  return (env != nullptr && *env != '\0') ? env : QVTESTBED_HOSTS_DIR;
}

std::string HostsClusterDir() { return HostsDir() + "-cluster"; }

qv::Result<HostSet> HostsSet() {
  std::string dir = HostsDir();
  QV_ASSIGN_OR_RETURN(std::string text, ReadFile(dir + "/hosts.json"));
  HostSet set;
  try {
    auto j = nlohmann::json::parse(text);
    // The three keys are optional, and a file without them gives the defaults of HostSet. A key
    // with a value of the wrong type still throws and ends as an error.
    set.set = j.value("set", 1);
    set.table_suffix = j.value("tables", "");
    set.alias = j.value("alias", "");
  } catch (const std::exception& e) {
    return qv::Errorf("bad host description %s/hosts.json: %s", dir, e.what());
  }
  return set;
}

qv::Result<std::vector<Host>> Hosts() {
  std::string dir = HostsDir();
  QV_ASSIGN_OR_RETURN(std::string text, ReadFile(dir + "/hosts.json"));
  std::vector<Host> hosts;
  try {
    auto j = nlohmann::json::parse(text);
    for (const auto& h : j.at("hosts")) {
      Host host;
      host.name = h.at("name").get<std::string>();
      host.address = h.at("address").get<std::string>();
      host.tmp = h.at("tmp").get<std::string>();
      host.install = h.at("install").get<std::string>();
      host.sshd_pid = h.at("pid").get<int>();
      hosts.push_back(std::move(host));
    }
  } catch (const std::exception& e) {
    return qv::Errorf("bad host description %s/hosts.json: %s", dir, e.what());
  }
  // An empty list is an error, so a caller that gets a result has at least one host.
  if (hosts.empty()) return qv::Errorf("no test hosts in %s", dir);
  for (const auto& h : hosts) {
    // A process that ended but was not reaped yet has an empty command line.
    auto cmdline = ReadFile("/proc/" + std::to_string(h.sshd_pid) + "/cmdline");
    // Looking for "sshd" in the command line also catches a process id that now belongs to another
    // program. One host that is down fails the whole call.
    if (h.sshd_pid <= 0 || !cmdline.ok() || cmdline->find("sshd") == std::string::npos) {
      return qv::Errorf("test host %s in %s is not running (testbed/qvhosts start)", h.name, dir);
    }
  }
  return hosts;
}

qv::Result<std::vector<LoggedStatement>> ReadStatementLogEntries(const std::string& path) {
  std::ifstream in(path);
  std::vector<LoggedStatement> out;
  // A missing log is an empty list and not an error, so tests may read it before the first
  // statement.
  if (!in) return out;  // nothing logged yet
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      auto j = nlohmann::json::parse(line);
      LoggedStatement s;
      s.kind = j.value("kind", "");
      // Only the statement is required; a line without a kind or an endpoint leaves that field
      // empty. A single line that cannot be parsed fails the whole read.
      s.sql = j.at("sql").get<std::string>();
      s.endpoint = j.value("endpoint", "");
      out.push_back(std::move(s));
    } catch (const std::exception& e) {
      return qv::Errorf("bad statement log line in %s: %s", path, e.what());
    }
  }
  return out;
}

qv::Result<std::vector<std::string>> ReadStatementLog(const std::string& path) {
  auto entries = ReadStatementLogEntries(path);
  if (!entries.ok()) return entries.status();
  std::vector<std::string> out;
  // The texts are moved out of entries, which is local and not used afterwards.
  for (auto& e : *entries) out.push_back(std::move(e.sql));
  return out;
}



// ---- etcd ----------------------------------------------------------------

qv::Result<EtcdInfo> StartEtcd(const EtcdOptions& options) {
  if (options.dir.empty()) return qv::Errorf("StartEtcd: a directory is required");
  std::vector<std::string> args{"start", "--dir", options.dir, "--members", std::to_string(options.members)};
  if (!options.user.empty()) args.insert(args.end(), {"--user", options.user});
  if (options.tls) args.push_back("--tls");
  // Zero or less leaves the option out, and etcd's default applies.
  if (options.token_ttl > 0) args.insert(args.end(), {"--token-ttl", std::to_string(options.token_ttl)});
  QV_RETURN_IF_ERROR(RunTool(QVTESTBED_ETCD, args));
  std::string out;
  // Where the etcd listens and which files it uses are asked for in a second command, which prints
  // NAME=value lines.
  QV_RETURN_IF_ERROR(RunTool(QVTESTBED_ETCD, {"env", "--dir", options.dir}, &out));
  EtcdInfo info;
  info.dir = options.dir;
  std::istringstream lines(out);
  std::string line, password_file;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain others. Lines without one are skipped, and
    // names not listed below are ignored.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "QV_ETCD_ENDPOINTS") {
      std::istringstream eps(v);
      std::string ep;
      while (std::getline(eps, ep, ',')) info.endpoints.push_back(ep);
    } else if (k == "QV_ETCD_CACERT") {
      info.cacert = v;
    } else if (k == "QV_ETCD_CERT") {
      info.cert = v;
    } else if (k == "QV_ETCD_KEY") {
      info.key = v;
    } else if (k == "QV_ETCD_USER") {
      info.user = v;
    } else if (k == "QV_ETCD_PASSWORD_FILE") {
      password_file = v;
    }
  }
  if (!password_file.empty()) {
    QV_ASSIGN_OR_RETURN(info.password, ReadFile(password_file));
  }
  // Both commands can succeed and still name no member; that is reported here rather than as a
  // connection failure later.
  if (info.endpoints.empty()) return qv::Errorf("etcd env printed no endpoints");
  return info;
}

qv::Status StopEtcd(const std::string& dir, int member) {
  std::vector<std::string> args{"stop", "--dir", dir};
  // Members count from 0, so 0 selects the first one, and a negative number means all of them.
  if (member >= 0) args.insert(args.end(), {"--member", std::to_string(member)});
  return RunTool(QVTESTBED_ETCD, args);
}

qv::Status RestartEtcd(const std::string& dir) { return RunTool(QVTESTBED_ETCD, {"restart", "--dir", dir}); }

std::string EtcdInfo::Endpoints() const {
  std::string out;
  for (const auto& e : endpoints) out += (out.empty() ? "" : ",") + e;
  return out;
}

std::string FirstValue(const std::string& conninfo, const std::string& sql, const std::string& null_text) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    // A statement that returns no rows by nature, such as CREATE TABLE, ends as PGRES_COMMAND_OK
    // and leaves "", like a query without rows. The value is copied into out before PQclear frees
    // it.
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0)
      out = PQgetisnull(r, 0, 0) ? null_text : PQgetvalue(r, 0, 0);
    else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
      out = std::string("error: ") + PQresultErrorMessage(r);
    PQclear(r);
  } else {
    out = std::string("error: ") + PQerrorMessage(c);
  }
  PQfinish(c);
  return out;
}

std::string Shell(const std::string& cmd, int* status, std::chrono::milliseconds limit) {
  std::string out;
  // Set first, so that the early returns below report a command that was not started.
  if (status) *status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is captured; standard error stays that of the test program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Its own process group, so that a command that does not end is killed
  // with everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's process id, which is what lets kill(-pid)
  // below reach the shell and what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "/bin/sh", dash_c = "-c", text = cmd;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool ended = ReadUntil(fds[0], deadline, &out);
  close(fds[0]);
  const std::string what = "shell command `" + cmd + "`";
  if (ended) {
    // At least a second is allowed for the exit after the output has ended, as in RunTool.
    auto waited = WaitChild(pid, std::max(Left(deadline), std::chrono::milliseconds(1000)), what);
    if (waited.ok()) {
      if (status) *status = *waited;
      return out;
    }
    // WaitChild has killed and reaped the shell itself by now when the time ran out; the kill
    // below is for the rest of its group.
    std::fprintf(stderr, "%s\n", waited.status().message().c_str());
  } else {
    std::fprintf(stderr, "%s did not end within %lld ms and was killed\n", what.c_str(),
                 static_cast<long long>(limit.count()));
  }
  ::kill(-pid, SIGKILL);
  (void)WaitChild(pid, std::chrono::seconds(5), what);
  // A bare signal number is the wait status of a process killed by that signal, so WIFSIGNALED and
  // WTERMSIG work on it. It is reported even when the shell had exited and only a background
  // process kept the output open.
  if (status) *status = SIGKILL;
  return out;
}

ShellRun RunShell(const std::string& cmd, std::chrono::milliseconds limit) {
  ShellRun r;
  int status = -1;
  // The redirection binds to the last command of the line only: in "a; b" the errors of a are not
  // captured. Callers who need both put the list in braces.
  r.output = Shell(cmd + " 2>&1", &status, limit);
  // Turns the wait status into an exit code: 768 becomes 3. A command that was killed or not
  // started keeps -1.
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

qv::Status MakeCertificates(const std::string& dir) {
  // The directory must exist, and its path must not contain a single quote, which would end the
  // quoting. The CA comes first because both signing steps read ca.pem and ca.key. The && chain
  // stops at the first failure, so the output ends with the step that failed. The server's address
  // goes in as a subjectAltName, where clients look for an IP address.
  const std::string cmd =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
      "-extfile san.ext 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=segment 2>&1 && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 1 2>&1";
  int status = -1;
  const std::string out = Shell(cmd, &status, std::chrono::seconds(120));
  // Compares the raw wait status, which is 0 only for a normal exit with code 0; a timeout or a
  // failed start counts as an error too.
  if (status != 0) return qv::Errorf("making certificates in %s failed: %s", dir, Trim(out));
  return qv::Status::OK();
}

qv::Result<int> WaitChild(pid_t pid, std::chrono::milliseconds limit, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    // Here the process was not this program's child or had already been reaped, so nothing is
    // killed.
    if (r < 0 && errno != EINTR) return qv::Errorf("waiting for %s (pid %d): %s", what, pid, std::strerror(errno));
    // Checked after waitpid, so even a limit of zero takes a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min(pause, Left(deadline)));
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: short commands are noticed quickly and
    // long ones cost little polling.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  // Blocks until the killed child is reaped, so no zombie stays behind; an interrupted wait is
  // repeated. The status is dropped, and the result is an error even if the child ended by itself
  // just before the kill.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return qv::Errorf("%s (pid %d) did not end within %d ms and was killed", what, pid,
                    static_cast<long long>(limit.count()));
}

}  // namespace qvtestbed
