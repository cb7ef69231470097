/*
 * Orders two level bounds after capping each at PANIC: Of(9, 1) gives [1, 5].
 */
#include "qvsupport/framework/mlogger/logger.h"

#include <algorithm>

namespace mlogger {

LevelWindow LevelWindow::Of(unsigned a, unsigned b) {
  a = std::min<unsigned>(a, PANIC);
  b = std::min<unsigned>(b, PANIC);
  return LevelWindow{std::min(a, b), std::max(a, b)};
}

}  // namespace mlogger
