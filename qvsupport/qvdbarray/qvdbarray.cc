#include "qvsupport/qvdbarray/qvdbarray.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "qv/sprintf.h"
#include "qv/yaml.h"
#include "qvsupport/commonlib/cluster/segconfig.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/strconv.h"

namespace qvdbarray {

const char* const kArrayQuery =
    "select content, dbid, role, preferred_role, status, port, hostname, address,datadir as seg_dir from "
    "qv_segment_configuration ; ";

std::string QvFormat(const Instance& i, bool plus) {
  if (plus) {
    return qv::Sprintf("{Content:%d Dbid:%d Role:%s PRole:%s Status:%s Mode:%s Hostname:%s Address:%s Port:%d SegDir:%s RepPort:%d}",
                       i.Content, i.Dbid, i.Role, i.PRole, i.Status, i.Mode, i.Hostname, i.Address, i.Port, i.SegDir,
                       i.RepPort);
  }
  return qv::Sprintf("{%d %d %s %s %s %s %s %s %d %s %d}", i.Content, i.Dbid, i.Role, i.PRole, i.Status, i.Mode,
                     i.Hostname, i.Address, i.Port, i.SegDir, i.RepPort);
}

namespace {

nlohmann::json InstanceJSON(const Instance& i) {
  return {{"Content", i.Content}, {"Dbid", i.Dbid},         {"Role", i.Role},       {"PRole", i.PRole},
          {"Status", i.Status},   {"Mode", i.Mode},         {"Hostname", i.Hostname}, {"Address", i.Address},
          {"Port", i.Port},       {"SegDir", i.SegDir},     {"RepPort", i.RepPort}};
}

std::string FirstLabel(const std::string& h) { return h.substr(0, h.find('.')); }

// Places each instance passing `pick` at the slot of its content. Contents
// outside 0..n-1 are left out: they are not part of a consistent cluster map.
std::vector<Instance> Slots(const std::vector<Instance>& segs, size_t n, const std::function<bool(const Instance&)>& pick) {
  std::vector<Instance> out(n);
  for (const Instance& s : segs) {
    if (pick(s) && s.Content >= 0 && static_cast<size_t>(s.Content) < n) out[static_cast<size_t>(s.Content)] = s;
  }
  return out;
}

}  // namespace

std::string ToJSON(const QVDBArray& a) {
  nlohmann::json segs = nlohmann::json::array();
  for (const Instance& s : a.Segments) segs.push_back(InstanceJSON(s));
  nlohmann::json j = {{"coordinator", InstanceJSON(a.Coordinator)},
                      {"standby", InstanceJSON(a.Standby)},
                      {"segments", segs},
                      {"MajorVersion", a.MajorVersion}};
  return j.dump();
}

std::vector<Instance> QVDBArray::GetHostInstances(const std::string& host) const {
  std::vector<Instance> out;
  for (const Instance& s : Segments) {
    if (s.Hostname == host || FirstLabel(s.Hostname) == host) out.push_back(s);
  }
  return out;
}

std::map<Instance, Instance> QVDBArray::GetPrimaryMirrorMap() const {
  size_t n = 0;
  for (const Instance& s : Segments) n += s.PRole == "p";
  std::vector<Instance> prim = Slots(Segments, n, [](const Instance& s) { return s.PRole == "p"; });
  std::vector<Instance> mirr = Slots(Segments, n, [](const Instance& s) { return s.PRole != "p"; });
  std::map<Instance, Instance> out;
  for (size_t i = 0; i < n; ++i) out[prim[i]] = mirr[i];
  return out;
}

std::map<Instance, Instance> QVDBArray::GetFailedPrimaryMirrorMap() const {
  std::map<Instance, Instance> out;
  for (const auto& [p, m] : GetPrimaryMirrorMap()) {
    if (p.Status == "d") out[p] = m;
  }
  return out;
}

int QVDBArray::GetPrimaryInstanceCount() const {
  int n = 0;
  for (const Instance& s : Segments) n += s.Role == "p";
  return n;
}

std::vector<Instance> QVDBArray::GetPrimariesOnly() const {
  return Slots(Segments, static_cast<size_t>(GetPrimaryInstanceCount()),
               [](const Instance& s) { return s.Role == "p"; });
}

std::vector<Instance> QVDBArray::GetContentList(const std::vector<int>& ids) const {
  std::vector<Instance> out;
  for (int id : ids) {
    if (Coordinator.Content == id) out.push_back(Coordinator);
    if (HasStandby() && id == -1) out.push_back(Standby);
    for (const Instance& s : Segments) {
      if (s.Content == id) out.push_back(s);
    }
  }
  return out;
}

qv::Status QVDBArray::CheckContentsExist(const std::vector<int>& ids) const {
  for (int id : ids) {
    if (GetContentList({id}).empty()) return qv::Errorf("Segment ID %d does not exist", id);
  }
  return qv::Status::OK();
}

std::vector<std::string> QVDBArray::GetAllHostnames() const {
  std::set<std::string> h{Coordinator.Address};
  if (HasStandby()) h.insert(Standby.Address);
  for (const Instance& s : Segments) h.insert(s.Address);
  return std::vector<std::string>(h.begin(), h.end());
}

int QVDBArray::GetPrimaryHostCount() const {
  std::set<std::string> h;
  for (const Instance& s : Segments) {
    if (s.Role == "p") h.insert(s.Address);
  }
  return static_cast<int>(h.size());
}

std::optional<Instance> QVDBArray::GetInstanceByContentId(int content, bool primary) const {
  if (content == Coordinator.Content && primary) return Coordinator;
  if (HasStandby() && content == -1 && !primary) return Standby;
  for (const Instance& s : Segments) {
    if (s.Content == content && s.Role == (primary ? "p" : "m")) return s;
  }
  return std::nullopt;
}

std::optional<Instance> QVDBArray::GetInstanceByDbid(int dbid) const {
  if (Coordinator.Dbid == dbid) return Coordinator;
  if (HasStandby() && Standby.Dbid == dbid) return Standby;
  for (const Instance& s : Segments) {
    if (s.Dbid == dbid) return s;
  }
  return std::nullopt;
}

const dbutil::Options& DEFAULT_OPTIONS() {
  static const dbutil::Options o = dbutil::GetDefaultPGOptions();
  return o;
}

qv::Result<QVDBArray> BuildArray(const dbutil::Options& opts) {
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnectWithOptions(opts, true));
  mlogger::Mlog()->Debugln("Running qvdb array query: %s", std::string(kArrayQuery));
  QV_ASSIGN_OR_RETURN(dbutil::Rows rows, db->Query(kArrayQuery));
  QV_ASSIGN_OR_RETURN(auto table, dbutil::GetResultsArray(rows));
  QVDBArray a;
  for (const dbutil::Row& r : table) {
    if (r.size() != 9) return qv::Errorf("unexpected number of columns (%d) in the cluster map query", static_cast<int>(r.size()));
    Instance i;
    QV_ASSIGN_OR_RETURN(int64_t content, utils::Atoi(r[0]));
    QV_ASSIGN_OR_RETURN(int64_t dbid, utils::Atoi(r[1]));
    QV_ASSIGN_OR_RETURN(int64_t port, utils::Atoi(r[5]));
    i.Content = static_cast<int>(content);
    i.Dbid = static_cast<int>(dbid);
    i.Role = r[2];
    i.PRole = r[3];
    i.Status = r[4];
    i.Port = static_cast<int>(port);
    i.Hostname = r[6];
    i.Address = r[7];
    i.SegDir = r[8];
    if (i.Content == -1 && i.PRole == "p") {
      a.Coordinator = i;
    } else if (i.Content == -1) {
      a.Standby = i;
    } else {
      a.Segments.push_back(i);
    }
  }
  return a;
}

qv::Result<QVDBArray> PopulateQvArrayFromDir(const std::string& dir) {
  QV_ASSIGN_OR_RETURN(auto configs, cluster::GetSegmentConfigurationFromFile(dir));
  QVDBArray a;
  for (const cluster::SegConfig& c : configs) {
    Instance i;
    i.Content = c.ContentID;
    i.Dbid = c.DbID;
    i.Role = c.Role;
    i.PRole = c.PreferredRole;
    i.Status = c.Status;
    i.Mode = c.Mode;
    i.Hostname = c.Hostname;
    i.Address = c.Address;
    i.Port = c.Port;
    i.SegDir = c.DataDir;
    if (i.Content == -1 && i.Role == "p") {
      a.Coordinator = i;
    } else if (i.Content == -1 && i.Role == "m") {
      a.Standby = i;
    } else {
      a.Segments.push_back(i);
    }
  }
  return a;
}

qv::Result<QVDBArray> PopulateQvArrayOffline() {
  utils::FoundPath d = utils::GetCoordinatorDataDir();
  if (!d.found) return qv::NewError("Failed to get COORDINATOR_DATA_DIRECTORY");
  return PopulateQvArrayFromDir(d.path);
}

qv::Result<QVDBArray> ArrayFromQvdrConfig(const std::string& text) {
  QvdrRecoveryClusterConfig c;
  try {
    YAML::Node n = qv::LoadYaml(text);
    auto str = [&](const char* k) { return n[k] ? n[k].as<std::string>() : std::string(); };
    auto num = [&](const char* k) { return n[k] ? n[k].as<int>() : 0; };
    auto list = [&](const char* k) { return n[k] ? n[k].as<std::vector<std::string>>() : std::vector<std::string>{}; };
    c.PgUser = str("pguser");
    c.NumSegments = num("num_segments");
    c.Prefix = str("prefix");
    c.SegmentHosts = list("segment_hosts");
    c.SegmentPortBase = num("segment_port_base");
    c.DataDirectories = list("data_directories");
    c.CoordinatorHost = str("coordinator_host");
    c.CoordinatorPort = num("coordinator_port");
    c.CoordinatorDataDirectory = str("coordinator_data_directory");
  } catch (const YAML::Exception& e) {
    return qv::Errorf("yaml: %s", std::string(e.what()));
  }
  QVDBArray a;
  a.Coordinator = Instance{-1, -2, "p", "p", "u", "s", c.CoordinatorHost, c.CoordinatorHost, c.CoordinatorPort,
                           qv::Sprintf("%s/%s%d", c.CoordinatorDataDirectory, c.Prefix, -1), 0};
  a.Standby.Content = -2;
  int content = 0;
  for (const std::string& host : c.SegmentHosts) {
    for (size_t i = 0; i < c.DataDirectories.size(); ++i, ++content) {
      a.Segments.push_back(Instance{content, -2, "p", "p", "u", "s", host, host,
                                    c.SegmentPortBase + static_cast<int>(i),
                                    qv::Sprintf("%s/%s%d", c.DataDirectories[i], c.Prefix, content), 0});
    }
  }
  return a;
}

qv::Result<QVDBArray> BuildArrayForQvdrRecoveryCluster() {
  std::string home = utils::Getenv("QVDR_HOME");
  if (home.empty() && std::getenv("QVDR_HOME") == nullptr) home = "/usr/local/qvdr";
  std::string path = qv::Sprintf("%s/current-restore-config.yml", home);
  std::ifstream in(path);
  if (!in) return qv::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ArrayFromQvdrConfig(ss.str());
}

}  // namespace qvdbarray
