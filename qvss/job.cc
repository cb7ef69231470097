/*
 * Implements what the load jobs share: error values, log level checks, the text of a load
 * transaction, the YAML report of a dry run, and the values a run's context carries. Commit guards
 * and the run tag travel in the context, each under the address of its own key constant. Guards
 * form a chain that CheckCommitGuard walks from the newest outwards until one refuses, while a run
 * tag stands alone. ParseLoadTxn reads what LoadTxn::Text writes, so the two must change together.
 */
#include "qvss/job.h"

#include "qvss/run_tag.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qv/sprintf.h"

namespace qvss {

const qv::Status ErrStoppedByUser = qv::NewError("job is stopped by user");
const qv::Status ErrLoadCommitted = qv::NewError("the load is committed");
const qv::Status ErrUnknownJobType = qv::NewError("unknown job type");
const qv::Status ErrorUnknownJobCollectType = qv::NewError("unknown job collect type");
const qv::Status ErrInvalidLogLevel =
    qv::NewError(qv::Sprintf("valid log level should be one of %s", LogLevelSlice()));

// A function-local static, built on first call, so ErrInvalidLogLevel can use the list during
// static initialization.
const std::vector<std::string>& LogLevelSlice() {
  static const std::vector<std::string> levels = {"panic", "fatal", "error", "warn", "warning", "info", "debug"};
  return levels;
}

qv::Result<std::string> CheckLogLevel(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& levels = LogLevelSlice();
  if (std::find(levels.begin(), levels.end(), lower) == levels.end()) return ErrInvalidLogLevel;
  return lower;
}

std::string LoadTxn::Text() const { return empty() ? "" : "txid " + std::to_string(ID); }

qv::Result<LoadTxn> ParseLoadTxn(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return LoadTxn{};
  size_t e = text.find_last_not_of(" \t\r\n");
  const std::string t = text.substr(b, e - b + 1);
  const std::string head = "txid ";
  const std::string digits = t.rfind(head, 0) == 0 ? t.substr(head.size()) : "";
  // At most 18 digits, so std::stoll cannot overflow. Zero is refused because it means "none" in
  // LoadTxn: "txid 42" gives 42, "txid 0" fails.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(digits) == 0)
    return qv::NewError("not a load transaction: " + t);
  return LoadTxn{std::stoll(digits)};
}

bool RunAsDaemon() {
  const char* v = std::getenv("QVSS_DAEMON");
  return v != nullptr && std::strcmp(v, "true") == 0;
}

void StatusDesc::Set(JobStatus status, std::string message) {
  Status = status;
  Msg = std::move(message);
  UpdatedAt = std::chrono::system_clock::now();
}

namespace {

qv::Result<std::string> EmitDescription(const Description& d, bool literal) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "jobid" << YAML::Value << d.JobID;
  out << YAML::Key << "jobname" << YAML::Value << d.JobName;
  out << YAML::Key << "jobtype" << YAML::Value << d.JobType;
  out << YAML::Key << "result" << YAML::Value;
  if (literal) out << YAML::Literal;
  out << d.Result;
  out << YAML::EndMap;
  // The emitter records errors instead of stopping, so its state is checked once, after the whole
  // mapping.
  if (!out.good()) return qv::NewError(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace

qv::Result<std::string> Description::Yaml() const {
  try {
    // A multi-line report reads best as a literal block; the emitter cannot
    // write every text that way (leading blanks, trailing line ends), so the
    // block is kept only when it reads back unchanged.
    if (Result.find('\n') != std::string::npos) {
      auto lit = EmitDescription(*this, true);
      if (lit.ok()) {
        try {
          YAML::Node back = YAML::Load(*lit);
          if (back["result"].as<std::string>() == Result) return lit;
        } catch (const std::exception&) {
          // written plainly below
        }
      }
    }
    // Reached for a one-line result and for a block that failed to emit, to parse or to read back
    // the same.
    return EmitDescription(*this, false);
  } catch (const std::exception& e) {
    return qv::NewError(e.what());
  }
}

}  // namespace qvss

namespace qvss {

namespace {

// The guards of a context, innermost first.
struct CommitGuardNode {
  CommitGuard guard;
  std::shared_ptr<const CommitGuardNode> outer;
};
// Only the address serves as the key; the value is never read.
const char kCommitGuardKey = 0;

}  // namespace

// The new node takes over the key in the child context, so the parent's chain is linked as outer;
// without that link the older guards would no longer be asked.
qv::Context WithCommitGuard(const qv::Context& parent, CommitGuard guard) {
  auto outer = std::static_pointer_cast<const CommitGuardNode>(parent.Value(&kCommitGuardKey));
  auto node = std::make_shared<const CommitGuardNode>(CommitGuardNode{std::move(guard), std::move(outer)});
  return qv::WithValue(parent, &kCommitGuardKey, node);
}

qv::Context WithCommitGuardsOf(const qv::Context& ctx, const qv::Context& from) {
  auto theirs = from.Value(&kCommitGuardKey);
  // Nothing to add, so ctx is returned as it is. If only from has guards, its chain is shared
  // below without a new node.
  if (!theirs) return ctx;
  // With guards of its own, both chains are asked: theirs as one more guard.
  if (ctx.Value(&kCommitGuardKey)) return WithCommitGuard(ctx, [from]() { return CheckCommitGuard(from); });
  return qv::WithValue(ctx, &kCommitGuardKey, theirs);
}

qv::Status CheckCommitGuard(const qv::Context& ctx) {
  auto node = std::static_pointer_cast<const CommitGuardNode>(ctx.Value(&kCommitGuardKey));
  for (; node; node = node->outer) {
    // An empty std::function would throw when called, so it counts as no objection.
    if (!node->guard) continue;
    QV_RETURN_IF_ERROR(node->guard());
  }
  return qv::Status();
}

namespace {
const char kRunTagKey = 0;
}  // namespace

RunTag MakeRunTag(const std::string& cluster_id, const std::string& job_id, const std::string& run) {
  // FNV-1a: stable across builds, so that every instance names a cluster alike.
  uint32_t h = 2166136261u;
  for (unsigned char c : cluster_id) h = (h ^ c) * 16777619u;
  RunTag t;
  // The prefix has at most 32 characters (6 + 8 + 1 + 16 + 1), so the cut to 63 below leaves at
  // least 31 for run. An empty cluster_id keeps the start value and gives "qvrun:811c9dc5:".
  t.prefix = qv::Sprintf("qvrun:%08x:%s:", h, job_id.substr(0, 16));
  t.tag = (t.prefix + run).substr(0, 63);
  return t;
}

qv::Context WithRunTag(const qv::Context& parent, RunTag tag) {
  return qv::WithValue(parent, &kRunTagKey, std::make_shared<const RunTag>(std::move(tag)));
}

std::optional<RunTag> RunTagOf(const qv::Context& ctx) {
  // The cast is unchecked, so whatever is stored under kRunTagKey must be a RunTag, as WithRunTag
  // does. The caller gets a copy that does not depend on ctx.
  auto t = std::static_pointer_cast<const RunTag>(ctx.Value(&kRunTagKey));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace qvss
