// What the support tools' tests across the SSH test hosts share: a private
// cluster placed on the hosts, and the tool run as qvadmin against it.
#pragma once

#include <pwd.h>

#include <string>
#include <vector>

#include "qvtestbed/testbed.h"

namespace qvsupport_test {

// The running test hosts and the cluster `o` describes placed on them: as an
// earlier test case left it, else made anew (every test case is a process of
// its own, and the cluster made by the first is started again by the next).
struct HostsCluster {
  std::vector<qvtestbed::Host> hosts;
  qvtestbed::ClusterInfo cluster;
};

inline qv::Result<HostsCluster> StartHostsCluster(qvtestbed::ClusterOptions o) {
  HostsCluster hc;
  QV_ASSIGN_OR_RETURN(hc.hosts, qvtestbed::Hosts());
  o.fresh = false;
  auto c = qvtestbed::StartCluster(o);
  if (!c.ok()) {
    o.fresh = true;
    c = qvtestbed::StartCluster(o);
  }
  if (!c.ok()) return c.status();
  hc.cluster = *c;
  return hc;
}

// The words that run a program as qvadmin with a clean environment: HOME,
// USER and LANG=C, then `env` ("NAME=value" each); the program follows.
inline std::vector<std::string> AsQvadmin(const std::vector<std::string>& env) {
  const passwd* pw = ::getpwnam("qvadmin");
  std::vector<std::string> argv = {"setpriv",
                                   "--reuid=qvadmin",
                                   "--regid=qvadmin",
                                   "--init-groups",
                                   "--",
                                   "env",
                                   "-i",
                                   "HOME=" + std::string(pw ? pw->pw_dir : "/"),
                                   "USER=qvadmin",
                                   "LANG=C"};
  argv.insert(argv.end(), env.begin(), env.end());
  return argv;
}

// The libpq variables that reach the cluster's coordinator as qvadmin.
inline std::vector<std::string> CoordinatorEnv(const qvtestbed::ClusterInfo& c) {
  return {"PGHOST=127.0.0.1", "PGPORT=" + std::to_string(c.port), "PGUSER=qvadmin", "PGPASSFILE=" + c.passfile,
          "PGDATABASE=postgres"};
}

}  // namespace qvsupport_test
