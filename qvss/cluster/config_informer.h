// The five dynamic settings of cluster mode. They live in etcd under
// "/qvss/<cluster id>/configs/<name>" as decimal integers, are shared by all
// instances and may change while the cluster runs; an absent or invalid
// value takes the setting's default. Nothing here writes them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/cluster/entity.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

enum class Config : int {
  SessionTimeout = 0,               // "session.timeout", "5" (seconds)
  GlobalReschedulingThreshold = 1,  // "scheduler.global-rescheduling-threshold", "80" (percent)
  InspectionInterval = 2,           // "scheduler.inspection-interval", "10" (seconds)
  JobLeaseTimeout = 3,              // "scheduler.job-lease-timeout", "10" (seconds)
  InstanceRpcTimeout = 4,           // "instance.rpc-timeout", "3" (seconds)
};
inline constexpr Config kAllConfigs[] = {Config::SessionTimeout, Config::GlobalReschedulingThreshold,
                                         Config::InspectionInterval, Config::JobLeaseTimeout,
                                         Config::InstanceRpcTimeout};

// The setting's name and default; any other value is a programming fault
// and panics with "unknown config".
std::string String(Config c);
std::string DefaultValue(Config c);

// Parses a signed 64-bit decimal integer with an optional sign and nothing
// else around it; false for anything else, or a value out of range.
bool ParseInt64(std::string_view text, int64_t* out);

// Loads every setting once and follows later changes through a watch. After
// a watch error it logs "error watch configs, err:%v", waits a second, reads
// the settings again and watches from there, so that it keeps following
// etcd (until the client is closed).
class ConfigInformer {
 public:
  // Reads the settings under the client's own context (a read error is
  // returned) and starts following them.
  static qv::Result<std::unique_ptr<ConfigInformer>> New(std::shared_ptr<etcd::Client> client,
                                                         std::string cluster_id);
  ~ConfigInformer();
  ConfigInformer(const ConfigInformer&) = delete;
  ConfigInformer& operator=(const ConfigInformer&) = delete;

  // The stored text (also when empty), or the default.
  std::string GetStringConfig(Config c) const;
  // The stored value as an integer; an invalid text is logged ("illegal
  // cluster config, ..." then "use default config, ...") at every read and
  // gives the default.
  int64_t GetIntConfig(Config c) const;

 private:
  ConfigInformer(std::shared_ptr<etcd::Client> client, std::string cluster_id);
  // Replaces the table with a fresh read; returns the read's revision.
  qv::Result<int64_t> Load(bool initial);
  void Follow(int64_t start_revision);

  mutable std::mutex mu_;  // guards configs_
  std::map<std::string, std::string> configs_;  // full key -> value text
  Path path_;
  std::shared_ptr<etcd::Client> etcd_;
  qv::ContextWithCancel ctx_;  // ends with the client or the informer
  std::jthread task_;
};

}  // namespace cluster
