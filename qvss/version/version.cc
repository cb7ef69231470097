#include "qvss/version/version.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qv/sprintf.h"

#ifndef QVSS_VERSION
#error "QVSS_VERSION is set by the build"
#endif

namespace version {

const char* const Version = QVSS_VERSION;

qv::Result<std::string> BuildTagOf(const std::string& v) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = v.find('-', start);
    parts.push_back(v.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() <= 3) return parts[0];
  if (parts.size() == 4 && parts[1].rfind("rc", 0) == 0) return parts[0];
  return qv::NewError(qv::Sprintf("qvss version [%v] format is invalid", v));
}

std::string GetBuildTag() {
  auto tag = BuildTagOf(Version);
  if (!tag.ok()) {
    std::fprintf(stderr, "%s\n", tag.status().message().c_str());
    std::exit(1);
  }
  return *tag;
}

}  // namespace version
