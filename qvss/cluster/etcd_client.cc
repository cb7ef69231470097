/*
 * Prints etcd settings for the log and opens the etcd client from them, falling back to default
 * settings when the section is absent.
 */
#include "qvss/cluster/etcd_client.h"

#include "qv/sprintf.h"
#include "qvss/log.h"

namespace cluster {

std::string FormatEtcdConfig(const common::EtcdConfig& c) {
  std::string cert = "<nil>";
  if (c.Certificate) {
    cert = qv::Sprintf("{CertFile:%s KeyFile:%s CAFile:%s}", c.Certificate->CertFile, c.Certificate->KeyFile,
                       c.Certificate->CAFile);
  }
  // The mask has a fixed length, so it shows that a password is set but not how long it is; an
  // empty one prints as nothing.
  return qv::Sprintf("{Endpoints:%v DialTimeout:%d UserName:%s Password:%s Certificate:%s}", c.Endpoints,
                     c.DialTimeout, c.UserName, c.Password.empty() ? "" : "**********", cert);
}

qv::Result<std::shared_ptr<etcd::Client>> initEtcdClient(const std::optional<common::EtcdConfig>& section) {
  common::EtcdConfig c;
  if (section) {
    c = *section;
  } else {
    c = common::DefaultEtcdConfig();
    qvss::Glogger().Infof("config Cluster.Etcd is missing, use default etcd config:%s", FormatEtcdConfig(c));
  }
  QV_ASSIGN_OR_RETURN(auto config, etcd::ConfigFromEtcdConfig(c));
  return etcd::Client::New(std::move(config));
}

}  // namespace cluster
