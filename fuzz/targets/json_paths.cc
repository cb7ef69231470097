// The parts of a json column that a mapping expression (job-file SQL) hands
// on as json: the column name before the first NUL byte, the expression
// after it. Every path found is rendered as a format option, whose text
// must stay one SQL literal. The same expression is then read for the
// mentions that can read their keys from one parse of the record: nothing
// rewritten means no FROM item, and an item is one ", ...(...)".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/server/engine/json_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [column, expr] = qvfuzz::SplitAtNul(qvfuzz::Text(data, size));
  auto paths = qvss::engine::JsonPathsOf(expr, column);
  for (const auto& opt : qvss::engine::JsonPathOptions(paths)) {
    // name='...': the only quotes inside are doubled ones.
    size_t open = opt.find('\'');
    if (open == std::string::npos || opt.back() != '\'') std::abort();
    for (size_t i = open + 1; i + 1 < opt.size(); ++i) {
      if (opt[i] == '\'' && opt[++i] != '\'') std::abort();
    }
  }
  auto once = qvss::engine::ReadJsonOnce({std::string(expr)}, {std::string(column)}, {});
  if (once.expressions.size() != 1) std::abort();
  if (once.joins.empty() != (once.expressions[0] == expr)) std::abort();
  if (!once.joins.empty() && (once.joins.rfind(", ", 0) != 0 || once.joins.back() != ')')) std::abort();
  return 0;
}
