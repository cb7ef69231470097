/*
 * Fills empty text fields from their declared defaults and parses integer defaults for the Node
 * template. Emptiness is the only sign of a missing value, so a key written with empty text is
 * treated like an absent one. Text that is already set is never changed.
 */
#include "qvss/common/jobconfig/shared/validate_node.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qvss::shared::validate_detail {

namespace {

// Text fields that may stay empty without a default, by field name.
constexpr std::array<std::string_view, 11> kAcceptedMissing = {
    "ErrorLimit", "Encoding", "Partitions", "Consistency", "FallbackOffset", "Table",
    "Queue",      "Stream",   "Command",    "Workdir",     "OnInit"};

constexpr std::string_view kHostnameDefault = "$hostname";
constexpr std::string_view kNullDefault = "NULL";

}  // namespace

// Leaves the output untouched on error. "5m" is a syntax error because parsing stops at "m";
// syntax is tested before range.
qv::Status ParseIntDefault(std::string_view def, int64_t* out) {
  // strtoll needs a terminated string, which a string_view does not promise.
  std::string text(def);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  bool syntax = text.empty() || *end != '\0' || text[0] == ' ' || text[0] == '\t';
  if (syntax) return qv::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
  if (errno == ERANGE) return qv::Errorf("strconv.ParseInt: parsing %q: value out of range", text);
  *out = v;
  return qv::Status();
}

qv::Status TextNode(std::string& value, std::string_view name, std::string_view def) {
  if (def.empty()) {
    if (!value.empty()) return qv::Status();
    // Matched by field name in whichever record it occurs. An input without Table passes here, and
    // ConfigQorvaneInput::Validate then demands a Query.
    for (auto accepted : kAcceptedMissing) {
      if (accepted == name) return qv::Status();
    }
    return qv::Errorf("missing %s", std::string(name));
  }
  if (!value.empty()) return qv::Status();
  if (def == kHostnameDefault) {
    // The extra zeroed byte leaves room for the terminator after a name of maximum length.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host) != 0) {
      return qv::Errorf("Failed to get hostname: %s", std::string(std::strerror(errno)));
    }
    value = host;
    return qv::Status();
  }
  // Must precede the literal assignment, or the field would hold the word NULL.
  if (def == kNullDefault) return qv::Status();
  value = std::string(def);
  return qv::Status();
}

}  // namespace qvss::shared::validate_detail
