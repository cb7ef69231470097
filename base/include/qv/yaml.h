// Bounded YAML loading for texts that come from outside the process.
//
// yaml-cpp keeps an alias as a second reference to its anchored node, so a
// few KiB of nested aliases load into a small tree that every walk over it
// (decoding, copying, dumping) expands to billions of nodes. LoadYaml refuses
// such documents before anyone walks them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

namespace qv {

// The largest nesting of collections a document may have.
inline constexpr int kYamlMaxDepth = 256;
// Nodes a document may expand to, aliases counted as often as they are used,
// beyond one per byte of its text (a node without aliases takes at least one).
inline constexpr size_t kYamlNodeAllowance = 100000;

// Like YAML::Load, and throws YAML::ParserException (marked at the node where
// the limit was passed) for a document nested deeper than kYamlMaxDepth or
// expanding to more than text.size() + kYamlNodeAllowance nodes. The work it
// does is bounded by that figure, whatever the aliases.
YAML::Node LoadYaml(const std::string& text);

}  // namespace qv
