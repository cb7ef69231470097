/*
 * Splits both texts at the dots and walks the parts from the left, stopping at the first pair that
 * differs or fails to convert.
 */
#include "qvsupport/utils/version.h"

#include <vector>

#include "qv/sprintf.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/strconv.h"

namespace utils {

qv::Result<int> CompareVersionString(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = SplitList(a, '.'), pb = SplitList(b, '.');
  // The longer list sets the count, so extra parts on either side still matter: 7.2 against 7.2.1
  // takes three rounds, the last comparing 0 with 1 and returning -1.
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
