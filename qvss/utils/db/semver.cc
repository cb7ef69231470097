/*
 * Reads a server version out of the reply text, with ParseQVDBVersion cutting out X.Y.Z for
 * ParseSemVersion to check strictly, and decides from the parsed numbers whether a feature is
 * available.
 */
#include "qvss/utils/db/semver.h"

#include <regex>

#include "qv/sprintf.h"

namespace qvss::db {

std::string SemVersion::String() const { return qv::Sprintf("%d.%d.%d", major, minor, patch); }

qv::Result<SemVersion> ParseSemVersion(const std::string& text) {
  uint64_t parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find('.', pos);
    if (i == 2) end = text.size();
    std::string part = end == std::string::npos ? std::string() : text.substr(pos, end - pos);
    // Nineteen digits fit in uint64 whatever they are, so stoull below cannot throw.
    bool digits = !part.empty() && part.size() <= 19 && part.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return qv::Errorf("Invalid character(s) found in version %q", text);
    if (part.size() > 1 && part[0] == '0') return qv::Errorf("Version segment starts with 0: %q", text);
    parts[i] = std::stoull(part);
    pos = end + 1;
  }
  return SemVersion{parts[0], parts[1], parts[2]};
}

qv::Result<SemVersion> ParseQVDBVersion(const std::vector<std::string>& texts) {
  static const std::regex kPattern(R"(Qorvane Database (\d+\.\d+\.\d+))");
  std::smatch m;
  if (texts.size() != 1 || !std::regex_search(texts[0], m, kPattern)) {
    return qv::Errorf("'select version()' returns unexpected results: %v", texts);
  }
  return ParseSemVersion(m[1].str());
}

bool PersistentErrorLogSupported(const SemVersion& v) {
  // Minor numbers count within their major: 5.26 qualifies, 6.5 does not, 7.0 does.
  return (v.major == 5 && v.minor >= 26) || (v.major == 6 && v.minor >= 6) || v.major > 6;
}

}  // namespace qvss::db
