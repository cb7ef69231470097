/*
 * Checks the job configuration records and turns their text settings into usable values. The
 * schedule and alert checks also rewrite their record: a setting that is turned off ends as empty
 * text and a zero duration, which the getters then return. Those duration getters give zero until
 * Validate has run, so it must come first. The output and input checks only read. A check stops at
 * its first failure and returns one of the error constants below, with the parser's message added
 * for durations.
 */
#include "qvss/common/jobconfig/shared/types.h"

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/utils/util/util.h"

namespace qvss::shared {

// The extern declarations in the header give these const objects external linkage; without that
// include they would be local to this file.
const qv::Status ErrUnknownMode = qv::NewError("unknown mode type");
const qv::Status ErrMissingMatchColumns = qv::NewError("missing match columns in update/merge mode");
const qv::Status ErrMissingTableOrQuery = qv::NewError("missing table or query in qvdb source");
const qv::Status ErrLimitInvalid = qv::NewError("error limit is invalid, can not be value 1");
const qv::Status ErrorBothOutputAndOutputs = qv::NewError("only one of OUTPUT and OUTPUTS can be configured");
const qv::Status ErrMaxCountOrIntervalInvalid = qv::NewError("batch max count or interval can not be less than 0");
const qv::Status ErrConsistencyModeInvalid = qv::NewError("invalid consistency mode");
const qv::Status ErrStrongConsistencyInvalidForQueue =
    qv::NewError("consistency:strong is not supported for rabbitmq queue job");
const qv::Status ErrFallbackOffsetInvalid = qv::NewError("invalid fallback reset offset option");
const qv::Status ErrInvalidMaxRetry = qv::NewError("Invalid value for MAX_RETRIES");
const qv::Status ErrInvalidRetryInterval = qv::NewError("Invalid value for RETRY_INTERVAL");
const qv::Status ErrInvalidRunningDuration = qv::NewError("Invalid value for RUNNING_DURATION");
const qv::Status ErrInvalidMaxRestartTimes = qv::NewError("Invalid value for MAX_RESTART_TIMES");
const qv::Status ErrInvalidAutoStopRestartInterval = qv::NewError("Invalid value for AUTO_STOP_RESTART_INTERVAL");
const qv::Status ErrInvalidQuitAtEOFAfter = qv::NewError("Invalid value for QUIT_AT_EOF_AFTER");
const qv::Status ErrInvalidTimeout = qv::NewError("Invalid value for TIMEOUT");

namespace {

constexpr std::string_view kShadowPrefix = "SHADOW:";
constexpr std::string_view kNoLimitDuration = "-1s";

// Parses a duration text; the error reads "<err's text>: <parser message>" and
// stays comparable with `err`.
qv::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text, const qv::Status& err) {
  util::Duration d(text);
  qv::Status s = d.ValidateAndParse();
  if (!s.ok()) return qv::WrapWithMessage(err, err.message() + ": " + s.message());
  return d.GetDurationTime();
}

// A duration that "-1s" or empty turns off (cleared, 0).
qv::Status OptionalDuration(std::string& text, std::chrono::nanoseconds* out, const qv::Status& err) {
  // Only the exact text "-1s" or an empty one means off; other texts, such as "-2s", go to the
  // parser.
  if (text == kNoLimitDuration || text.empty()) {
    text.clear();
    *out = std::chrono::nanoseconds{0};
    return qv::Status();
  }
  QV_ASSIGN_OR_RETURN(*out, ParseDuration(text, err));
  return qv::Status();
}

// Takes an optional sign and digits: "+5" gives 5. The character filter comes first because
// strtoll would skip leading blanks. "5-3" passes the filter, but parsing stops at "-", so the end
// check refuses it.
bool ParseDecimal(const std::string& s, int64_t* out) {
  if (s.empty() || s.find_first_not_of("0123456789-+") != std::string::npos) return false;
  // strtoll sets errno only on failure, so an old ERANGE would otherwise look like an overflow.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

bool QorvaneConnection::IsPasswordShadowed() const { return Password.rfind(kShadowPrefix, 0) == 0; }

// "SHADOW:ab" gives "ab"; the prefix counts only at the very start and in upper case.
std::string QorvaneConnection::GetPassword() const {
  return IsPasswordShadowed() ? Password.substr(kShadowPrefix.size()) : Password;
}

// The comparison is case-sensitive and refuses an empty mode, so the "insert" default has to be
// filled in before this runs.
qv::Status ConfigQorvaneOutput::Validate() const {
  if (Mode != "insert" && Mode != "update" && Mode != "merge") return ErrUnknownMode;
  if (Mode != "insert" && MatchColumns.empty()) return ErrMissingMatchColumns;
  return qv::Status();
}

// Setting both is accepted; IsCustomQuery is then true.
qv::Status ConfigQorvaneInput::Validate() const {
  if (Table.empty() && Query.empty()) return ErrMissingTableOrQuery;
  return qv::Status();
}

// At most one half of the pair is non-zero: "100" gives (100, 0) and "5%" gives (0, 5). "0" gives
// the same (0, 0) as empty text, so it also means no limit. Percentages run from 1 to 99, so "0%"
// and "100%" are refused.
qv::Result<std::pair<int64_t, int>> ErrorLimit::Get() const {
  if (text_.empty()) return std::make_pair(int64_t{0}, 0);
  int64_t n = 0;
  if (text_.back() == '%') {
    std::string num = text_.substr(0, text_.size() - 1);
    // The digits-only test refuses signs that ParseDecimal would accept, as in "+5%".
    if (num.find_first_not_of("0123456789") != std::string::npos || !ParseDecimal(num, &n) || n < 1 || n > 99) {
      return ErrLimitInvalid;
    }
    return std::make_pair(int64_t{0}, static_cast<int>(n));
  }
  if (!ParseDecimal(text_, &n) || n < 0) return ErrLimitInvalid;
  return std::make_pair(n, 0);
}

qv::Status ConfigSchedule::Validate() {
  if (MaxRetries < -1) return ErrInvalidMaxRetry;
  // This includes -1. The interval is then mandatory: empty text goes to the parser instead of
  // meaning off.
  if (MaxRetries != 0) {
    QV_ASSIGN_OR_RETURN(retry_interval_, ParseDuration(RetryInterval, ErrInvalidRetryInterval));
  } else {
    // The default is filled in where the key is absent.
    retry_interval_without_retries_ = !RetryInterval.empty() && RetryInterval != "5m";
    // Cleared only after the flag above is computed, since that comparison needs the original
    // text.
    RetryInterval.clear();
    retry_interval_ = std::chrono::nanoseconds{0};
  }
  QV_RETURN_IF_ERROR(OptionalDuration(RunningDuration, &running_duration_, ErrInvalidRunningDuration));
  if (MaxRestartTimes < -1) return ErrInvalidMaxRestartTimes;
  QV_RETURN_IF_ERROR(
      OptionalDuration(AutoStopRestartInterval, &auto_stop_restart_interval_, ErrInvalidAutoStopRestartInterval));
  if (QuitAtEOFAfter == "NULL" || QuitAtEOFAfter.empty()) {
    QuitAtEOFAfter.clear();
  } else {
    // One-digit parts are allowed, so "7:5:9" matches while "24:00:00" does not. The pattern is
    // compiled once, on first use.
    static const std::regex kTimeOfDay("^([01]?[0-9]|2[0-3]):[0-5]?[0-9]:[0-5]?[0-9]$");
    if (!std::regex_match(QuitAtEOFAfter, kTimeOfDay)) return ErrInvalidQuitAtEOFAfter;
  }
  return qv::Status();
}

qv::Status ConfigAlert::Validate() {
  // The written word NULL means the same as leaving the key out.
  if (Command == "NULL") Command.clear();
  if (Workdir == "NULL") Workdir.clear();
  return OptionalDuration(Timeout, &timeout_, ErrInvalidTimeout);
}

// Declared noreturn, so Panicf must not come back here.
void PanicUnsupported(std::string_view what) { Glogger().Panicf("unsupported by %s", std::string(what)); }

}  // namespace qvss::shared
