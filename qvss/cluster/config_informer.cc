/*
 * Keeps a copy of the cluster's settings from etcd in memory and answers reads from it, with
 * built-in defaults for keys that are absent. New() loads the whole prefix and then starts a
 * thread in Follow(), which watches from the revision after that load. When the watch fails,
 * Follow() loads everything again and resumes from the new revision. The thread and the readers
 * share configs_ under mu_, keyed by full etcd path.
 */
#include "qvss/cluster/config_informer.h"

#include <charconv>
#include <chrono>

#include "qvss/log.h"
#include "qvss/utils/etcd/watch.h"

namespace cluster {

std::string String(Config c) {
  switch (c) {
    case Config::SessionTimeout: return "session.timeout";
    case Config::GlobalReschedulingThreshold: return "scheduler.global-rescheduling-threshold";
    case Config::InspectionInterval: return "scheduler.inspection-interval";
    case Config::JobLeaseTimeout: return "scheduler.job-lease-timeout";
    case Config::InstanceRpcTimeout: return "instance.rpc-timeout";
  }
  // Reached only by a value that is none of the enumerators.
  qvss::Glogger().Panic("unknown config");
}

// Defaults are text, so they pass through the same parser as stored values.
std::string DefaultValue(Config c) {
  switch (c) {
    case Config::SessionTimeout: return "5";
    case Config::GlobalReschedulingThreshold: return "80";
    case Config::InspectionInterval: return "10";
    case Config::JobLeaseTimeout: return "10";
    case Config::InstanceRpcTimeout: return "3";
  }
  qvss::Glogger().Panic("unknown config");
}

// Accepts a decimal number only if it fills the whole text: "+7" and "-7" pass, while "", "+", "
// 7", "7s" and values beyond 64 bits fail. On failure *out is left untouched.
bool ParseInt64(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes no plus sign, so it is stripped above; without this check "+-5" would then
    // be read as -5.
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = v;
  return true;
}

// ctx_ is derived from etcd_, as client has been moved from by then; etcd_ must therefore be
// declared before ctx_.
ConfigInformer::ConfigInformer(std::shared_ptr<etcd::Client> client, std::string cluster_id)
    : path_{std::move(cluster_id)}, etcd_(std::move(client)), ctx_(qv::WithCancel(etcd_->Ctx())) {}

ConfigInformer::~ConfigInformer() {
  // Cancelling comes first, since Follow() runs until its context ends and the join would
  // otherwise hang. When the first load failed, no thread exists to join.
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

qv::Result<std::unique_ptr<ConfigInformer>> ConfigInformer::New(std::shared_ptr<etcd::Client> client,
                                                                std::string cluster_id) {
  std::unique_ptr<ConfigInformer> informer(new ConfigInformer(std::move(client), std::move(cluster_id)));
  QV_ASSIGN_OR_RETURN(int64_t revision, informer->Load(true));
  auto* self = informer.get();
  // A load at revision 100 holds every change up to 100, so the watch starts at 101 and neither
  // misses nor repeats one. The raw pointer stays valid when the unique_ptr moves, and the
  // destructor joins the thread.
  informer->task_ = std::jthread([self, revision] { self->Follow(revision + 1); });
  return informer;
}

qv::Result<int64_t> ConfigInformer::Load(bool initial) {
  std::string prefix = path_.Configs();
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Get(ctx_.ctx, prefix, {.RangeEnd = etcd::PrefixEnd(prefix)}));
  std::map<std::string, std::string> table;
  for (const auto& kv : resp.kvs()) {
    table[kv.key()] = kv.value();
    if (initial) qvss::Glogger().Infof("initialize cluster config informer, add %s:%s", kv.key(), kv.value());
  }
  // The table is built without the lock, so readers do not wait for etcd. Replacing it whole also
  // removes keys that were deleted meanwhile.
  std::lock_guard<std::mutex> l(mu_);
  if (!initial) {
    // What changed while nobody watched.
    for (const auto& [k, v] : configs_) {
      if (!table.count(k)) qvss::Glogger().Infof("[cluster event] config deleted, %s", k);
    }
    for (const auto& [k, v] : table) {
      auto it = configs_.find(k);
      if (it == configs_.end() || it->second != v) qvss::Glogger().Infof("[cluster event] config updated, %s:%s", k, v);
    }
  }
  configs_ = std::move(table);
  return resp.header().revision();
}

void ConfigInformer::Follow(int64_t start_revision) {
  std::string prefix = path_.Configs();
  while (!ctx_.ctx.Done()) {
    etcd::Watcher watcher(etcd_, ctx_.ctx, prefix, etcd::PrefixEnd(prefix), start_revision);
    etcd::WatchResponse resp;
    qv::Status err;
    while (watcher.Next(&resp)) {
      if (!resp.Err.ok()) {
        err = resp.Err;
        break;
      }
      // Held for the whole response, so readers never see half of its events applied.
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& ev : resp.Events) {
        if (ev.type() == mvccpb::Event::DELETE) {
          qvss::Glogger().Infof("[cluster event] config deleted, %s", ev.kv().key());
          configs_.erase(ev.kv().key());
        } else {
          qvss::Glogger().Infof("[cluster event] config updated, %s:%s", ev.kv().key(), ev.kv().value());
          configs_[ev.kv().key()] = ev.kv().value();
        }
      }
    }
    if (err.ok()) return;  // the client was closed
    qvss::Glogger().Errorf("error watch configs, err:%v", err);
    // Read everything again and watch from there, a second later (and every
    // second while the read fails).
    for (;;) {
      // A failed sleep means that the context ended. Until a load succeeds, readers keep getting
      // the last known values.
      if (!qv::SleepFor(ctx_.ctx, std::chrono::seconds(1)).ok()) return;
      auto revision = Load(false);
      if (revision.ok()) {
        start_revision = *revision + 1;
        break;
      }
      qvss::Glogger().Errorf("error read configs, err:%v", revision.status());
    }
  }
}

std::string ConfigInformer::GetStringConfig(Config c) const {
  std::string key = path_.Config(String(c));
  std::lock_guard<std::mutex> l(mu_);
  auto it = configs_.find(key);
  // Only an absent key gives the default; a key stored with an empty value returns the empty text.
  return it != configs_.end() ? it->second : DefaultValue(c);
}

int64_t ConfigInformer::GetIntConfig(Config c) const {
  std::string text = GetStringConfig(c);
  int64_t v;
  if (ParseInt64(text, &v)) return v;
  std::string def = DefaultValue(c);
  qvss::Glogger().Errorf("illegal cluster config, config:%s, value:%s", String(c), text);
  qvss::Glogger().Infof("use default config, config:%s, value:%s", String(c), def);
  // This sets v because every default is a plain number; a new default must be one too. A stored
  // "10s" for JobLeaseTimeout is logged and yields 10.
  ParseInt64(def, &v);
  return v;
}

}  // namespace cluster
