#include "qvss/common/jobconfig/parse/v3_codec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <vector>

namespace qvss::parse {

namespace codec_detail {

bool ParseBoolText(const std::string& s, bool* value) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *value = false, true;
  }
  return false;
}

bool IsPlainBool(const YAML::Node& n, bool* value) {
  if (!n.IsScalar() || n.Tag() == "!") return false;
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return *value = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return *value = false, true;
  return false;
}

bool ParseIntText(const std::string& s, int64_t* value) {
  if (s.empty()) return false;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() == start || s.find_first_not_of("0123456789", start) != std::string::npos) return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = v;
  return true;
}

bool NeedsQuotes(const std::string& s) {
  static const std::regex kNumber(R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9]*)?|0x[0-9a-fA-F]+|0o[0-7]+)([eE][-+]?[0-9]+)?$)");
  static const std::regex kWord(
      "^(y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|null|Null|NULL|~|"
      "\\.inf|\\.Inf|\\.INF|-\\.inf|\\.nan|\\.NaN|\\.NAN)$");
  return std::regex_match(s, kWord) || std::regex_match(s, kNumber);
}

}  // namespace codec_detail

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Lowering builds the new tree from the top down: every node is made in
// place, through its parent (a map's entry, or a fresh node appended to a
// list), so the whole tree lives in one node memory and no finished subtree
// is ever handed to another. yaml-cpp merges the node memories of trees put
// together (it copies the set of nodes each holds), and the source nodes share
// one memory: putting finished subtrees, or the source's own scalars, into the
// new tree copied everything built so far again and again, so lowering a
// document with aliases took time in the square of its expanded size.

// A scalar or null of the lowered tree: a node of its own with the source's
// tag (a quoted "true" stays text).
YAML::Node Leaf(const YAML::Node& n) {
  YAML::Node out = n.IsScalar() ? YAML::Node(n.Scalar()) : YAML::Node(YAML::NodeType::Null);
  out.SetTag(n.Tag());
  return out;
}

void Fill(const YAML::Node& src, YAML::Node dst, bool in_list);

// Puts the lowered form of `value` under the key path of `key` ("a::b::c"
// outside lists) in the map `into`. Maps met on the way, and a map already
// under the last key when `value` is a map too, are merged into; anything
// else there is replaced.
void Place(YAML::Node into, const std::string& key, const YAML::Node& value, bool in_list) {
  std::vector<std::string> path;
  size_t begin = 0;
  if (!in_list) {
    for (size_t sep = key.find("::"); sep != std::string::npos; sep = key.find("::", begin)) {
      path.push_back(key.substr(begin, sep - begin));
      begin = sep + 2;
    }
  }
  path.push_back(key.substr(begin));
  YAML::Node at = into;
  for (size_t i = 0; i < path.size(); ++i) {
    YAML::Node next = at[path[i]];
    const bool last = i + 1 == path.size();
    if (last && !value.IsMap()) {
      next = value.IsSequence() ? YAML::Node(YAML::NodeType::Sequence) : Leaf(value);
      if (value.IsSequence()) Fill(value, next, in_list);
      return;
    }
    if (!next.IsMap()) next = YAML::Node(YAML::NodeType::Map);
    if (last) return Fill(value, next, in_list);
    at = next;
  }
}

// Fills `dst`, a map or list node of the new tree of the same kind as `src`,
// with the lowered entries of `src`.
void Fill(const YAML::Node& src, YAML::Node dst, bool in_list) {
  if (src.IsMap()) {
    for (auto it = src.begin(); it != src.end(); ++it) {
      Place(dst, Lower(it->first.IsScalar() ? it->first.Scalar() : YAML::Dump(it->first)), it->second, in_list);
    }
    return;
  }
  for (const auto& e : src) {
    if (e.IsMap() || e.IsSequence()) {
      YAML::Node child(e.IsMap() ? YAML::NodeType::Map : YAML::NodeType::Sequence);
      dst.push_back(child);
      Fill(e, child, true);
    } else {
      dst.push_back(Leaf(e));
    }
  }
}

std::string Shape(const YAML::Node& n) {
  if (n.IsMap()) return "a map";
  if (n.IsSequence()) return "a list";
  return qv::Sprintf("%q", n.Scalar());
}

}  // namespace

YAML::Node LowerKeys(const YAML::Node& n) {
  if (!n.IsMap() && !n.IsSequence()) return n.IsDefined() ? Leaf(n) : n;
  YAML::Node out(n.IsMap() ? YAML::NodeType::Map : YAML::NodeType::Sequence);
  Fill(n, out, false);
  return out;
}

void V3Decoder::Fail(const std::string& path, std::string_view want, const YAML::Node& n) {
  if (!err.ok()) return;
  err = qv::Errorf("decoding failed: '%s' expected type '%s', got %s", path, std::string(want), Shape(n));
}

void V3Decoder::DecodeText(const YAML::Node& n, std::string& out, const std::string& path) {
  if (!n.IsScalar()) return Fail(path, "string", n);
  bool b = false;
  if (codec_detail::IsPlainBool(n, &b)) {
    out = b ? "1" : "0";
    return;
  }
  out = n.Scalar();
}

void V3Decoder::DecodeMappings(const YAML::Node& n, shared::ColumnMappings& out, const std::string& path) {
  out.items.clear();
  auto append = [&](const YAML::Node& m, const std::string& where) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      std::string expr;
      if (it->second.IsScalar()) {
        expr = it->second.Scalar();
      } else if (!it->second.IsNull()) {
        expr = YAML::Dump(it->second);
      }
      out.items.push_back(shared::ColumnMap{it->first.Scalar(), expr});
    }
    (void)where;
  };
  if (n.IsMap()) return append(n, path);
  if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i) {
      if (n[i].IsNull()) continue;
      if (!n[i].IsMap()) {
        err = qv::Errorf("decoding failed: '%s[%d]' expected type 'map' of column name to expression, got %s", path,
                         static_cast<int>(i), Shape(n[i]));
        return;
      }
      append(n[i], path);
    }
  }
  // Any other shape (a text, a number) gives no mappings.
}

V3Encoder::V3Encoder() {
  out_.SetIndent(2);
  out_.SetSeqFormat(YAML::Block);
}

qv::Result<std::string> V3Encoder::Text() const {
  if (!out_.good()) return qv::Errorf("yaml: %s", out_.GetLastError());
  std::string text = out_.c_str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

void V3Encoder::WriteText(const std::string& s) {
  if (!s.empty() && codec_detail::NeedsQuotes(s)) {
    out_ << YAML::DoubleQuoted << s;
  } else {
    out_ << s;
  }
}

void V3Encoder::WriteMappings(const shared::ColumnMappings& m) {
  std::map<std::string, std::string> sorted;
  for (const auto& c : m.items) sorted[c.Name] = c.Expression;
  Write(sorted);
}

}  // namespace qvss::parse
