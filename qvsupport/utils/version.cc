#include "qvsupport/utils/version.h"

#include <vector>

#include "qv/sprintf.h"
#include "qvsupport/utils/strconv.h"

namespace utils {

namespace {
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('.', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}
}  // namespace

qv::Result<int> CompareVersionString(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = SplitDots(a), pb = SplitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = 0, y = 0;
    if (i < pa.size()) {
      auto r = Atoi(pa[i]);
      if (!r.ok()) return qv::Errorf("Unable to compare %s and %s: %s", a, b, r.status());
      x = *r;
    }
    if (i < pb.size()) {
      auto r = Atoi(pb[i]);
      if (!r.ok()) return qv::Errorf("Unable to compare %s and %s: %s", a, b, r.status());
      y = *r;
    }
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace utils
