// qvtestbed: how tests reach the testbed cluster.
//
// The CTest fixture "testbed" starts one cluster per test run in
// ${QV_RUN_DIR}/testbed/default (two segments); a test that needs it declares
// FIXTURES_REQUIRED testbed and calls Cluster(). Tests that need a cluster of
// their own (a plug-in preloaded, other settings, mirrors) start one with
// StartCluster and stop it with StopCluster.
//
// The CTest fixture "testbed-hosts" starts the SSH test hosts h1, h2, h3 of
// testbed/qvhosts and a cluster of three segments placed on them
// (HostsClusterDir()); tests declare FIXTURES_REQUIRED testbed-hosts and call
// Hosts(). The fixture "testbed-hosts2" is a second set beside it (g1, g2,
// g3), found through $QVTB_HOSTS_DIR. The hosts need root: tests skip when
// not run as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"

namespace qvtestbed {

// One server instance of the cluster.
struct Instance {
  int dbid = 0;
  int content = -1;   // -1 for the coordinator, else the segment index
  char role = 'p';    // 'p' primary, 'm' mirror
  bool mirror = false;
  std::string host;      // where to connect: the address below
  std::string hostname;  // the host as the catalog names it ("localhost" or h1, h2, ...)
  std::string address;
  int port = 0;
  std::string datadir;
};

// How to reach a running cluster.
struct ClusterInfo {
  std::string host;
  int port = 0;                 // the proxy: how clients reach the coordinator
  int coordinator_port = 0;     // the coordinator directly, bypassing the proxy
  std::string user, password;   // a superuser role; password read from the run dir
  std::string passfile;         // a libpq passfile for it
  std::string sslrootcert;      // CA/certificate the servers and proxy use
  std::string run_dir, statement_log;  // the proxy's log of original statements
  std::vector<Instance> instances;     // coordinator (content -1) and segments
  int segments = 0;             // number of primary segments

  // keyword=value connection string for the proxy, sslmode=require, given
  // database. Authenticates through the passfile.
  std::string ConnString(const std::string& dbname) const;

  // The same for one instance directly (port of `instance`), in utility mode
  // when `utility` is set, without TLS requirement.
  std::string InstanceConnString(const Instance& instance, const std::string& dbname,
                                 bool utility = true) const;
};

// The fixture's cluster (or the one in $QVTESTBED_DIR when that is set).
qv::Result<ClusterInfo> Cluster();

// Creates a new database on the fixture's cluster with a unique name that
// starts with `prefix` (lower-cased, other characters than letters, digits
// and '_' replaced by '_') and returns the name.
qv::Result<std::string> FreshDatabase(const std::string& prefix);

// Reads the cluster description in `run_dir` (written by qvcluster start).
qv::Result<ClusterInfo> LoadCluster(const std::string& run_dir);

// Options of a private cluster.
struct ClusterOptions {
  std::string dir;                   // required: the cluster directory
  int segments = 2;
  bool mirrors = false;
  bool fresh = true;                 // remove what the directory held first
  std::vector<std::string> preload;  // libraries loaded after qvhost
  std::vector<std::string> conf;     // "name=value" lines for every instance
  std::vector<std::string> hosts;    // running test hosts to place the instances on
  std::string fixture;               // SQL file run in the coordinator's postgres before the clone
  std::vector<std::string> tablespaces;  // made before the fixture, one directory per instance
};

// Starts (or creates) a cluster with qvcluster and returns its description.
qv::Result<ClusterInfo> StartCluster(const ClusterOptions& options);

// Stops the cluster in `dir` (nothing when none runs there).
qv::Status StopCluster(const std::string& dir);

// The environment entries under which a program's "qvstop" and "qvstart"
// (testbed/clusterbin, found through PATH) stop and start the cluster in
// `dir`: "PATH=<clusterbin>:<path>", "QVCLUSTER_DIR=<dir>" and the module
// locations qvcluster starts it with. The directory lies in the checkout,
// at the same path on every test host.
std::vector<std::string> ClusterCommandsEnv(const std::string& dir, const std::string& path);

// The original statement texts logged by the proxy, oldest first.
qv::Result<std::vector<std::string>> ReadStatementLog(const std::string& path);

// One line of a proxy's statement log: its kind ("query", "parse", or
// "retrieve" for a statement of a retrieve connection), the statement and,
// for a retrieve connection, the endpoint it reads (host:port or socket).
struct LoggedStatement {
  std::string kind, sql, endpoint;
};
qv::Result<std::vector<LoggedStatement>> ReadStatementLogEntries(const std::string& path);

// One SSH test host of testbed/qvhosts, seen from outside its namespaces.
struct Host {
  std::string name;     // h1, h2, ...: its hostname and its name in /etc/hosts
  std::string address;  // 127.0.0.11, ...: sshd on port 22
  std::string tmp;      // the directory the host sees as /tmp
  std::string install;  // the directory the host sees as the common install root
  int sshd_pid = 0;     // its sshd; the host's namespaces are this process's
};

// The test hosts in the directory $QVTB_HOSTS_DIR, else the fixture's
// (HostsDir()). Fails unless every one of them runs.
qv::Result<std::vector<Host>> Hosts();

// What tells the set of hosts in HostsDir() from the other set that may run
// beside it (qvhosts --set): its number (1: h1.., 2: g1..), the suffix its
// tests give the names of the nftables tables they make (its start and stop
// delete those only), and the address its first host also listens on when
// started with --alias (empty when not).
struct HostSet {
  int set = 1;
  std::string table_suffix;
  std::string alias;
};
qv::Result<HostSet> HostsSet();

// The directory of the fixture's hosts ($QVTB_HOSTS_DIR: the fixture
// testbed-hosts2 sets it for its tests) and of the cluster placed on them
// (the same path with "-cluster" added).
std::string HostsDir();
std::string HostsClusterDir();

// ---- etcd (testbed/etcd) ----------------------------------------------

struct EtcdOptions {
  std::string dir;     // required: the etcd directory (kept across restarts)
  int members = 1;     // 1 or 3
  std::string user;    // "user:password": authentication on
  bool tls = false;    // clients over TLS with client certificates
  int token_ttl = 0;   // seconds an idle token lives (0: etcd's default)
};

struct EtcdInfo {
  std::string dir;
  std::vector<std::string> endpoints;  // "127.0.0.1:port", one per member
  std::string cacert, cert, key;       // with tls
  std::string user, password;          // with a user
  std::string Endpoints() const;       // comma-separated
};

// Starts the members of the etcd in `options.dir` (made on first use) and
// waits until they answer.
qv::Result<EtcdInfo> StartEtcd(const EtcdOptions& options);
// Stops every member, or only `member` (0-based).
qv::Status StopEtcd(const std::string& dir, int member = -1);
// Stops and starts every member; data are kept.
qv::Status RestartEtcd(const std::string& dir);

// Quotes a value for a keyword=value connection string.
std::string QuoteConnValue(const std::string& value);

// For tests: the first column of the first row that `sql` returns on a new
// connection to `conninfo`; "" when it returns no row, `null_text` for NULL,
// "error: " and the message when the connection or the statement fails.
std::string FirstValue(const std::string& conninfo, const std::string& sql, const std::string& null_text = "<null>");

// For tests: what a shell command writes on its standard output; `status`
// gets its wait status (or -1 when it could not be started). A command still
// running after `limit` is killed with its process group, and the wait
// status then is SIGKILL's (the cause goes to standard error).
std::string Shell(const std::string& cmd, int* status = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(240));

// For tests: a shell command's exit code (-1 when it did not exit, as when it
// was killed at `limit`) and what it wrote on standard output and standard
// error together (the command line gets " 2>&1", as with popen). The bound is
// Shell's.
struct ShellRun {
  int status = -1;
  std::string output;
};
ShellRun RunShell(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(240));

// For tests and benchmarks: makes with openssl in `dir` a CA (ca.pem,
// ca.key), a server certificate for 127.0.0.1 (server.pem, server.key) and a
// client certificate (client.pem, client.key, CN "segment"), both of that CA.
qv::Status MakeCertificates(const std::string& dir);

// For tests: reaps child `pid` within `limit` and returns its wait status. A
// child still running then is killed with SIGKILL and reaped, and the error
// says that `what` did not end in time.
qv::Result<int> WaitChild(pid_t pid, std::chrono::milliseconds limit, const std::string& what);

}  // namespace qvtestbed
