#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"

namespace qvss::kafkaconfig {

const qv::Status ErrRecoverNeedFailingBatch = qv::NewError("recover requires save failing batch to be enabled");
const qv::Status ErrPartitionRangeFormatInvalid = qv::NewError("invalid partition range format");
const qv::Status ErrPartitionRangeIndexInvalid = qv::NewError("invalid partition range index");
const qv::Status ErrPartitionNumberInvalid = qv::NewError("invalid partition number");
const qv::Status ErrInvalidIdleDuration = qv::NewError("invalid idle duration, must be -1, 0, or positive number");

namespace {

// The batch interval used when neither a row limit nor an interval is set.
constexpr int64_t kDefaultMinimalIntervalMs = 5000;

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// A decimal partition number with blanks around it; an optional sign is read
// but a negative number is refused.
qv::Result<int32_t> PartitionNumber(const std::string& piece) {
  size_t b = piece.find_first_not_of(' ');
  size_t e = piece.find_last_not_of(' ');
  std::string s = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
  size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (s.size() == digits || s.find_first_not_of("0123456789", digits) != std::string::npos) {
    return ErrPartitionNumberInvalid;
  }
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < 0 || v > INT32_MAX) return ErrPartitionNumberInvalid;
  return static_cast<int32_t>(v);
}

}  // namespace

qv::Status ConfigKafkaSource::Validate() {
  if (!FallbackOffset.empty() && FallbackOffset != "earliest" && FallbackOffset != "latest") {
    return ErrFallbackOffsetInvalid;
  }
  if (Partitions.empty()) return qv::Status();
  size_t b = Partitions.find_first_not_of("()");
  if (b == std::string::npos) return ErrPartitionRangeFormatInvalid;
  size_t e = Partitions.find_last_not_of("()");
  std::string body = Partitions.substr(b, e - b + 1);
  partNums_.clear();
  std::set<int32_t> seen;
  for (const auto& piece : Split(body, ",")) {
    auto range = Split(piece, "...");
    if (range.size() > 2) return ErrPartitionRangeFormatInvalid;
    QV_ASSIGN_OR_RETURN(int32_t start, PartitionNumber(range[0]));
    if (range.size() == 1) {
      if (seen.insert(start).second) partNums_.push_back(start);
      continue;
    }
    QV_ASSIGN_OR_RETURN(int32_t end, PartitionNumber(range[1]));
    if (end < start) return ErrPartitionRangeIndexInvalid;
    for (int64_t p = start; p <= end; ++p) {
      if (seen.insert(static_cast<int32_t>(p)).second) partNums_.push_back(static_cast<int32_t>(p));
    }
  }
  std::sort(partNums_.begin(), partNums_.end());
  return qv::Status();
}

void ConfigPoll::setBatchSize(int64_t rows) {
  if (rows > 0 && rows < BatchSize) BatchSize = rows;
}

void ConfigPoll::setTimeout(int64_t ms) {
  if (ms > 0 && ms < Timeout) Timeout = ms;
}

void ConfigPoll::reset(int64_t rows, int64_t ms) {
  setBatchSize(rows);
  setTimeout(ms);
}

qv::Status validateConfigKafkaCommit(ConfigKafkaCommit* c) {
  if (c == nullptr) return qv::Status();
  if (c->MaxRow < 0 || c->Interval < 0) return ErrMaxCountOrIntervalInvalid;
  if (c->MaxRow == 0 && c->Interval == 0) c->Interval = kDefaultMinimalIntervalMs;
  if (c->RecoverFailingBatch && !c->SaveFailingBatch) return ErrRecoverNeedFailingBatch;
  if (c->IdleDuration < -1) return ErrInvalidIdleDuration;
  std::string mode = ToLower(c->Consistency);
  if (!mode.empty() && mode != "none" && mode != "strong" && mode != "at-most" && mode != "at-least") {
    return ErrConsistencyModeInvalid;
  }
  return qv::Status();
}

void ForeignSourceJobConfig::Standardize() { StandardizeOutputs(Output, Outputs); }

qv::Status ForeignSourceJobConfig::Validate() {
  QV_RETURN_IF_ERROR(ValidatePort(DBConnection.Port));
  QV_RETURN_IF_ERROR(ValidateStreamingCSV(Input.Key));
  QV_RETURN_IF_ERROR(ValidateStreamingCSV(Input.Value));
  QV_RETURN_IF_ERROR(validateConfigKafkaCommit(&Commit));
  QV_RETURN_IF_ERROR(Source.Validate());
  QV_RETURN_IF_ERROR(ValidateOutputs(GetQorvaneOutputs()));
  Poll.reset(Commit.MaxRow, Commit.Interval);
  if (Input.Transformer && Input.Transformer->Path.empty()) return ErrTransformerPathEmpty;
  // The offset tables are named from the job key: a name the database would
  // cut could be shared by two jobs.
  for (const auto& [table, history] : NewDefaultHistoryTableProvider()->GetHistoryTables()) {
    QV_RETURN_IF_ERROR(CheckHistoryTableName(history));
  }
  return qv::Status();
}

shared::ConfigForeignInput ForeignSourceJobConfig::GetForeignInput() {
  return shared::ConfigForeignInput{Input.Filter, Input.Encoding, Input.ErrorLimit};
}

std::vector<shared::ConfigQorvaneInput*> ForeignSourceJobConfig::GetQorvaneInputs() {
  shared::PanicUnsupported("foreign source kafka job");
}

shared::ConfigQorvaneOutput* ForeignSourceJobConfig::GetQorvaneOutput() { return FirstOutput(Output, Outputs); }

std::vector<shared::ConfigQorvaneOutput*> ForeignSourceJobConfig::GetQorvaneOutputs() {
  return AllOutputs(Output, Outputs);
}

std::string ForeignSourceJobConfig::v132hash(const std::string& schema, const std::string& table) const {
  return JobKeyHash({DBConnection.Database, schema, table, Source.Topic});
}

std::string ForeignSourceJobConfig::v130Hash(const std::string& schema, const std::string& table) const {
  return JobKeyHash({DBConnection.Database, schema, table, Source.Topic});
}

std::string ForeignSourceJobConfig::v126Hash(const std::string& schema, const std::string& table) const {
  return JobKeyHash({schema, table, Source.Topic});
}

std::string ForeignSourceJobConfig::GetConfigKey() {
  if (Output) return v132hash(Output->Schema, Output->Table);
  if (Outputs) {
    JobKeyDigest d;
    d.Add(DBConnection.Database);
    for (const auto& o : *Outputs) d.Add(o->Schema).Add(o->Table);
    d.Add(Source.Topic);
    return d.Hex();
  }
  return std::string();
}

std::vector<std::string> ForeignSourceJobConfig::GetConfigKeys() {
  std::vector<std::string> keys;
  for (auto* o : GetQorvaneOutputs()) keys.push_back(v132hash(o->Schema, o->Table));
  return keys;
}

std::string ForeignSourceJobConfig::GetConfigKeyByID(int i) {
  auto outputs = GetQorvaneOutputs();
  if (i < 0 || static_cast<size_t>(i) >= outputs.size()) return std::string();
  return v132hash(outputs[i]->Schema, outputs[i]->Table);
}

std::string ForeignSourceJobConfig::GetKafkaOutputTable() {
  auto* o = GetQorvaneOutput();
  return o ? o->Table : std::string();
}

std::string ForeignSourceJobConfig::GetKafkaOutputSchema() {
  auto* o = GetQorvaneOutput();
  return o ? o->Schema : std::string();
}

std::vector<std::string> ForeignSourceJobConfig::GetKafkaOutputTables() {
  std::vector<std::string> tables;
  for (auto* o : GetQorvaneOutputs()) tables.push_back(o->Table);
  return tables;
}

}  // namespace qvss::kafkaconfig
