/*
 * Keeps one process-wide snapshot of the cluster map, host facts and settings, and hands out
 * copies of its parts. BuildCache installs a new Cache first and then fills it: both refresh
 * methods pack tasklet messages, queue them all, wait for them all and gather the replies into a
 * map. The Get functions turn a cache or part that is not there yet into an error. The order
 * matters, because refreshGucInfo reads the cluster map back through the installed cache.
 */
#include "qvsupport/tools/qvcheckup/healthcache/healthcache.h"

#include <mutex>

#include "qv/sprintf.h"

#include "qvsupport/framework/tasklet/tasklet.h"

namespace healthcache {

namespace {

// Guards the healthCache pointer, not the members of the Cache it points to.
std::mutex cache_mu;
std::shared_ptr<Cache> healthCache;

// Copies the shared pointer under the lock, so a caller's Cache stays alive even if SetCache
// replaces it meanwhile.
std::shared_ptr<Cache> Current() {
  std::lock_guard lk(cache_mu);
  return healthCache;
}

}  // namespace

void SetCache(std::shared_ptr<Cache> c) {
  std::lock_guard lk(cache_mu);
  healthCache = std::move(c);
}

qv::Status BuildCache(const qvdbarray::QVDBArray& array) {
  auto c = std::make_shared<Cache>();
  c->QVDBArray = std::make_shared<qvdbarray::QVDBArray>(array);
  // Must come before the refreshes: refreshGucInfo gets its array through GetQVDBArray(), which
  // would otherwise report a nil cache or return the previous cluster's map.
  SetCache(c);
  QV_RETURN_IF_ERROR(c->refreshSysinfo());
  return c->refreshGucInfo();
}

qv::Result<qvdbarray::QVDBArray> GetQVDBArray() {
  auto c = Current();
  if (!c) return qv::NewError("GetQVDBArray(): Tried to access nil cache. Build cache before accessing QVDBArray()");
  if (!c->QVDBArray) return qv::NewError("GetQVDBArray(): Tried to access nil QVDBArray. Build cache first.");
  return *c->QVDBArray;
}

qv::Result<SysinfoMapT> GetSysinfo() {
  auto c = Current();
  if (!c) return qv::NewError("GetSysinfo(): Tried to access nil cache. Build cache before accessing Sysinfo()");
  if (!c->SysinfoMap) return qv::NewError("GetSysinfo(): Tried to access nil SysinfoMap. Build Sysinfo object first");
  return *c->SysinfoMap;
}

qv::Result<GucinfoMapT> GetGucInfo() {
  auto c = Current();
  if (!c) return qv::NewError("GetGucInfo(): Tried to access nil cache. Build cache before accessing GucInfoMap");
  if (!c->GucinfoMap) return qv::NewError("GetGucInfo(): Tried to access nil GucInfoMap() Build GucInfoMap cache first.");
  return *c->GucinfoMap;
}

qv::Status Cache::refreshSysinfo() {
  QV_ASSIGN_OR_RETURN(std::vector<tasklet::Message> msgs, tasklet::MsgPackAll(tasklet::GetSystemInfo, std::monostate{}));
  for (auto& m : msgs) QV_RETURN_IF_ERROR(m.Queue());
  // Wait's own result is dropped because the loop below judges each message by its Response and
  // Data.
  for (auto& m : msgs) (void)m.Wait();
  auto map = std::make_shared<SysinfoMapT>();
  for (auto& m : msgs) {
    if (m.Response != tasklet::MSG_ERR_NONE)
      return qv::Errorf("[%s] %s error response: %s", m.Host, m.Taskname(), m.ResponseName());
    // A payload of another type is reported like an absent one; std::get would throw on it.
    if (!m.Data || !std::holds_alternative<systeminfo::SystemInfo>(*m.Data))
      return qv::Errorf("[%s] %s got nil payload", m.Host, m.Taskname());
    (*map)[m.Host] = std::get<systeminfo::SystemInfo>(*m.Data);
  }
  // Stored only after every reply has passed, so a failed refresh leaves the earlier map, or null
  // in a new cache, and never a partial one.
  SysinfoMap = map;
  return qv::Status::OK();
}

qv::Result<std::vector<qvdbarray::Instance>> GucInstanceList(const qvdbarray::QVDBArray& array) {
  // The dereference of every slot below holds only while this count equals the number of segments
  // whose Role is "p".
  int n = array.GetPrimaryInstanceCount();
  std::vector<std::optional<qvdbarray::Instance>> slots(n);
  for (const auto& s : array.Segments) {
    if (s.Role != "p") continue;
    // Has to precede the first use of slots[s.Content], which does no bounds check.
    if (s.Content < 0 || s.Content >= n)
      return qv::Errorf("refreshGucInfo(): acting primary dbid %d has content id %d, outside 0..%d", s.Dbid,
                        s.Content, n - 1);
    if (slots[s.Content])
      return qv::Errorf("refreshGucInfo(): content id %d has two acting primaries (dbid %d and %d)", s.Content,
                        slots[s.Content]->Dbid, s.Dbid);
    slots[s.Content] = s;
  }
  std::vector<qvdbarray::Instance> list;
  list.reserve(n + 1);
  for (auto& s : slots) list.push_back(*s);  // every slot is filled: n primaries, n distinct ids in range
  list.push_back(array.Coordinator);
  return list;
}

qv::Status Cache::refreshGucInfo() {
  // Reads the installed cache and not this object's own QVDBArray, so this Cache has to be the
  // installed one.
  QV_ASSIGN_OR_RETURN(qvdbarray::QVDBArray array, GetQVDBArray());
  QV_ASSIGN_OR_RETURN(std::vector<qvdbarray::Instance> list, GucInstanceList(array));
  const dbutil::Options& def = gucinfo::DEFAULT_OPTIONS();
  std::vector<tasklet::Message> msgs;
  for (const auto& inst : list) {
    tasklet::StringMap opts;
    for (const char* k : {"sslmode", "user", "dbname"}) {
      if (auto it = def.find(k); it != def.end()) opts[k] = it->second;
    }
    // The message goes to inst.Address, so the loopback host stands for the instance's own
    // machine.
    opts["host"] = "127.0.0.1";
    opts["port"] = std::to_string(inst.Port);
    QV_ASSIGN_OR_RETURN(tasklet::Message m,
                        tasklet::MsgPack(tasklet::GetGucInfo, tasklet::Call2{opts, int64_t{inst.Content}}, inst.Address));
    msgs.push_back(std::move(m));
  }
  for (auto& m : msgs) QV_RETURN_IF_ERROR(m.Queue());
  for (auto& m : msgs) (void)m.Wait();
  auto map = std::make_shared<GucinfoMapT>();
  for (auto& m : msgs) {
    if (m.Response != tasklet::MSG_ERR_NONE)
      return qv::Errorf("refreshGucInfo(): Running %s got response: %s", m.Taskname(), m.ResponseName());
    // Reads back the content id packed as the second argument of Call2, which ties a reply to its
    // instance.
    QV_ASSIGN_OR_RETURN(int64_t content, m.UnpackIntArg(2));
    const qvdbarray::Instance* found = nullptr;
    // The primaries' ids are distinct and within 0..n-1, so the match is unambiguous as long as
    // the coordinator's id lies outside that range, as -1 does.
    for (const auto& inst : list) {
      if (inst.Content == content) {
        found = &inst;
        break;
      }
    }
    if (!found) return qv::NewError("refreshGucInfo(): Could not match message to segment instance");
    if (!m.Data || !std::holds_alternative<gucinfo::GucInfo>(*m.Data))
      return qv::Errorf("refreshGucInfo(): Running %s got nil payload", m.Taskname());
    (*map)[*found] = std::get<gucinfo::GucInfo>(*m.Data);
  }
  GucinfoMap = map;
  return qv::Status::OK();
}

}  // namespace healthcache
