#include "qvsupport/commonlib/cluster/segconfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qv/sprintf.h"
#include "qvsupport/utils/strconv.h"

namespace cluster {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

qv::Result<int> ToInt(const std::string& v, const char* what) {
  auto r = utils::ParseInt(v, 10, 32);
  if (!r.ok()) {
    return qv::Errorf("Failed to convert %s with value %s to an int. Error: %s", std::string(what), v,
                      qv::Sprintf("strconv.Atoi: parsing %q: %s", v, r.status().Root().message()));
  }
  return static_cast<int>(*r);
}

}  // namespace

qv::Result<std::vector<SegConfig>> ParseSegmentConfiguration(const std::string& text, const std::string& path) {
  std::vector<SegConfig> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) {
      return qv::Errorf("Failed to read qvsegconfig_dump file %s: %s", path, std::string("token too long"));
    }
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    if (f.size() != 9 && f.size() != 10) {
      return qv::Errorf("Unexpected number of fields (%d) in line: %s", static_cast<int>(f.size()), line);
    }
    SegConfig c;
    QV_ASSIGN_OR_RETURN(c.DbID, ToInt(f[0], "dbID"));
    QV_ASSIGN_OR_RETURN(c.ContentID, ToInt(f[1], "content"));
    c.Role = f[2];
    c.PreferredRole = f[3];
    c.Mode = f[4];
    c.Status = f[5];
    QV_ASSIGN_OR_RETURN(c.Port, ToInt(f[6], "port"));
    c.Hostname = f[7];
    c.Address = f[8];
    if (f.size() == 10) c.DataDir = f[9];
    out.push_back(std::move(c));
  }
  return out;
}

qv::Result<std::vector<SegConfig>> GetSegmentConfigurationFromFile(const std::string& dir) {
  if (dir.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return qv::NewError("Coordinator data directory path is empty");
  }
  std::string path = dir + "/" + kSegConfigDumpFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::Errorf("Failed to open file %s. Error: %s", path, std::string(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return qv::Errorf("Failed to read qvsegconfig_dump file %s: %s", path, std::string(std::strerror(errno)));
  return ParseSegmentConfiguration(ss.str(), path);
}

}  // namespace cluster
