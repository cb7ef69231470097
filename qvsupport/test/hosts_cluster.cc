/*
 * Starts a mirrored two-segment cluster on hosts h1 and h2, and builds the words that run a
 * program as qvadmin against it. The started cluster supplies the port and password file for that
 * environment; the caller appends the program.
 */
#include "qvsupport/test/hosts_cluster.h"

#include <pwd.h>

namespace hoststest {

qv::Result<qvtestbed::ClusterInfo> StartMirroredCluster(const std::string& dir) {
  qvtestbed::ClusterOptions o;
  o.dir = dir;
  o.segments = 2;
  o.mirrors = true;
  o.hosts = {"h1", "h2"};
  o.fresh = false;
  auto c = qvtestbed::StartCluster(o);
  if (c.ok()) return c;
  // Reuse failed, so the cluster is made anew; this second result is returned whatever it is.
  o.fresh = true;
  return qvtestbed::StartCluster(o);
}

std::vector<std::string> AsQvadmin(const qvtestbed::ClusterInfo& cluster, const std::vector<std::string>& env) {
  passwd* pw = ::getpwnam("qvadmin");
  std::vector<std::string> defaults = {"HOME=" + std::string(pw ? pw->pw_dir : "/"),
                                       "USER=qvadmin",
                                       "LANG=C",
                                       "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                       "PGHOST=127.0.0.1",
                                       "PGPORT=" + std::to_string(cluster.port),
                                       "PGUSER=qvadmin",
                                       "PGPASSFILE=" + cluster.passfile,
                                       "PGDATABASE=postgres"};
  std::vector<std::string> argv = {"setpriv", "--reuid=qvadmin", "--regid=qvadmin", "--init-groups", "--", "env", "-i"};
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (const auto& d : defaults) {
    bool replaced = false;
    // Names are compared up to the "=": "PGPORT=1" in env drops the default PGPORT and leaves the
    // others.
    for (const auto& e : env) replaced |= name(e) == name(d);
    if (!replaced) argv.push_back(d);
  }
  argv.insert(argv.end(), env.begin(), env.end());
  return argv;
}

}  // namespace hoststest
