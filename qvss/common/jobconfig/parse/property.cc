/*
 * Fills {{name}} placeholders in a job file and puts the text into a submit or dry-run request.
 * Both request builders call ProcessPropertyAndGetContent, which reads the file and, given a
 * table, passes it line by line through a propertyMap. The map also records which placeholders
 * were used, so isReplaceAll is meaningful only after the last line. A placeholder without a
 * property and a property without a placeholder are both errors.
 */
#include "qvss/common/jobconfig/parse/property.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "qv/sprintf.h"
#include "qvss/utils/util/util.h"

namespace qvss::parse {

namespace {

// Lines of this many bytes or more are refused, as the line reader does.
constexpr size_t kMaxLineBytes = 65536;

// The name "topic" gives "{{topic}}".
std::string Placeholder(const std::string& name) { return qv::Sprintf("{{%v}}", name); }

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    // Skips the inserted text, so a value that contains its own placeholder cannot loop forever.
    p += to.size();
  }
  return s;
}

qv::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return qv::Errorf("read %s: %s", path, std::string(std::strerror(errno)));
  return ss.str();
}

qv::Result<std::string> Substitute(const std::string& content, propertyMap& pm) {
  std::string out;
  size_t start = 0;
  int number = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? content.size() : end + 1;
    ++number;
    // Line ends become a plain newline, and the last line gains one: "a\r\nb" turns into "a\nb\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= kMaxLineBytes) {
      return qv::Errorf("line %d: token too long (lines must be shorter than %d bytes)", number,
                        static_cast<int>(kMaxLineBytes));
    }
    QV_ASSIGN_OR_RETURN(std::string replaced, pm.replace(line));
    out += replaced;
    out += '\n';
  }
  auto [all, unused] = pm.isReplaceAll();
  if (!all) return qv::Errorf("can not find property %v in config file", unused);
  return out;
}

}  // namespace

propertyMap newPropertyMap(const PropertyTable& table) {
  propertyMap pm;
  for (const auto& [name, value] : table) {
    std::string p = Placeholder(name);
    pm.pmap_[p] = value;
    pm.cmap_[p] = false;
  }
  return pm;
}

qv::Result<std::string> propertyMap::replace(const std::string& line) {
  // Comment lines are not counted, so a property used just in a comment is still reported as
  // unused.
  if (util::IsYamlComment(line)) return line;
  std::string out = line;
  // Each search runs on the text replaced so far, so a value may bring in a placeholder that a
  // later entry fills.
  for (const auto& [placeholder, value] : pmap_) {
    if (out.find(placeholder) == std::string::npos) continue;
    out = ReplaceAll(out, placeholder, value);
    count(placeholder);
  }
  // Matches names of letters, digits and underscores; "{{a-b}}" is left as text.
  static const std::regex kLeftover(R"(\{\{\w+\}\})");
  std::smatch m;
  if (std::regex_search(out, m, kLeftover)) return qv::Errorf("property %v is not set", m.str());
  return out;
}

std::pair<bool, std::string> propertyMap::isReplaceAll() const {
  for (const auto& [placeholder, used] : cmap_) {
    if (!used) return {false, placeholder};
  }
  return {true, std::string()};
}

qv::Result<std::string> ProcessPropertyAndGetContent(const std::string& path, const PropertyTable* properties) {
  auto run = [&]() -> qv::Result<std::string> {
    QV_ASSIGN_OR_RETURN(std::string content, ReadFile(path));
    // A null table returns the file unchanged; an empty one still runs the line checks and refuses
    // leftover placeholders.
    if (properties == nullptr) return content;
    propertyMap pm = newPropertyMap(*properties);
    return Substitute(content, pm);
  };
  auto out = run();
  if (!out.ok()) return qv::ErrWrapf(out.status(), "parse config file failed: %v", path);
  return out;
}

qv::Result<api::SubmitJobRequest> OmniParseToSubmitRequest(const std::string& path, const PropertyTable* properties) {
  auto content = ProcessPropertyAndGetContent(path, properties);
  if (!content.ok()) return qv::ErrWrap(content.status(), "OmniParseToSubmitRequest failed");
  api::SubmitJobRequest req;
  req.set_yaml_content(std::move(*content));
  return req;
}

// Follows the same path as the submit request, with its own error prefix.
qv::Result<api::DryrunRequest> OmniParseToDryRunRequest(const std::string& path, const PropertyTable* properties) {
  auto content = ProcessPropertyAndGetContent(path, properties);
  if (!content.ok()) return qv::ErrWrap(content.status(), "OmniParseToDryRunRequest failed");
  api::DryrunRequest req;
  req.set_yaml_content(std::move(*content));
  return req;
}

}  // namespace qvss::parse
