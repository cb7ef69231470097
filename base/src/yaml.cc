#include "qv/yaml.h"

#include <utility>
#include <vector>

#include "qv/sprintf.h"

namespace qv {

YAML::Node LoadYaml(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  const size_t budget = text.size() + kYamlNodeAllowance;
  size_t visited = 0;
  // Depth-first over the tree as the readers will see it: an alias is walked
  // again wherever it is used. No recursion, so the walk's own depth is free.
  std::vector<std::pair<YAML::Node, int>> todo;
  todo.emplace_back(root, 0);
  while (!todo.empty()) {
    auto [n, depth] = std::move(todo.back());
    todo.pop_back();
    if (++visited > budget) {
      throw YAML::ParserException(n.Mark(), Sprintf("the document expands to more than %d nodes (nested aliases)",
                                                    static_cast<long long>(budget)));
    }
    if (n.IsSequence() || n.IsMap()) {
      if (depth >= kYamlMaxDepth) {
        throw YAML::ParserException(n.Mark(), Sprintf("the document nests deeper than %d levels", kYamlMaxDepth));
      }
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (n.IsMap()) {
          todo.emplace_back(it->first, depth + 1);
          todo.emplace_back(it->second, depth + 1);
        } else {
          todo.emplace_back(*it, depth + 1);
        }
      }
    }
  }
  return root;
}

}  // namespace qv
