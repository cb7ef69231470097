/*
 * Checks a RabbitMQ job configuration and derives what identifies the job: digests over the
 * database, target table and queue or stream, and the history table names built from those
 * digests. ParseConfig runs Standardize and then Validate. Validate lets the commit check fill in
 * defaults before it reads the consistency mode to decide whether history names need checking.
 * Single and multiple outputs are both reached through GetQorvaneOutput and GetQorvaneOutputs, so
 * the history provider and the per-table keys work for either form.
 */
#include "qvss/common/jobconfig/rabbitmqconfig/rabbitmq_config.h"

#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"
#include "qvss/log.h"
#include "qvss/utils/db/quote.h"

namespace qvss::rabbitmqconfig {

using kafkaconfig::HistoryTableName;
using kafkaconfig::JobKeyDigest;

namespace {

constexpr int64_t kDefaultMinimalIntervalMs = 5000;
constexpr std::string_view kDefaultConsistency = "at-least";

// Holds a plain pointer to the configuration and computes each name on demand, so it must not
// outlive that configuration and sees later changes to it.
class RabbitJobHistoryTableProvider : public shared::HistoryTableProvider {
 public:
  explicit RabbitJobHistoryTableProvider(ForeignSourceJobConfig* c) : c_(c) {}
  std::string GetHistoryTableKey() override {
    auto* o = c_->GetQorvaneOutput();
    // Without an output the key is still a digest, taken over an empty schema and table, so
    // callers need no null check.
    return o ? c_->RabbitJobHash(o->Schema, o->Table) : c_->RabbitJobHash("", "");
  }
  std::string GetHistoryTable() override {
    return HistoryTableName(kafkaconfig::kRabbitmqHistoryPrefix, FirstTable(), GetHistoryTableKey());
  }
  std::string GetDeprecatedHistoryTable() override {
    return HistoryTableName(kafkaconfig::kDeprecatedHistoryPrefix, FirstTable(), GetHistoryTableKey());
  }
  std::map<std::string, std::string> GetHistoryTables() override {
    std::map<std::string, std::string> out;
    for (auto* o : c_->GetQorvaneOutputs()) {
      // Keyed by the quoted schema and table, so a target listed twice yields one entry. Two
      // schemas with the same table name keep separate entries, because the schema is also part of
      // the hash.
      out[db::GetQuotedSchemaTable(o->Schema, o->Table)] =
          HistoryTableName(kafkaconfig::kRabbitmqHistoryPrefix, o->Table, c_->RabbitJobHash(o->Schema, o->Table));
    }
    return out;
  }

 private:
  std::string FirstTable() const {
    auto* o = c_->GetQorvaneOutput();
    return o ? o->Table : std::string();
  }
  ForeignSourceJobConfig* c_;
};

}  // namespace

qv::Status ConfigRabbitmqSource::Validate() const {
  // The comparison is exact: "Earliest" is refused.
  if (!FallbackOffset.empty() && FallbackOffset != "earliest" && FallbackOffset != "latest") {
    return shared::ErrFallbackOffsetInvalid;
  }
  return qv::Status();
}

qv::Status validateConfigRabbitmqCommit(shared::ConfigCommit* c, bool is_queue) {
  if (c == nullptr) return qv::Status();
  if (c->MaxRow < 0 || c->Interval < 0) return shared::ErrMaxCountOrIntervalInvalid;
  // One zero is accepted, but both zero leaves no commit limit, so the interval becomes 5000.
  // MaxRow 100 with Interval 0 stays as it is.
  if (c->MaxRow == 0 && c->Interval == 0) c->Interval = kDefaultMinimalIntervalMs;
  // Only this copy is lower-cased. The stored Consistency keeps the user's spelling, which is why
  // Validate lowers it again before comparing.
  std::string mode = kafkaconfig::ToLower(c->Consistency);
  if (mode.empty()) {
    Glogger().Info("consistency not specified,use at-least as default");
    c->Consistency = std::string(kDefaultConsistency);
    return qv::Status();
  }
  if (mode == "strong") {
    if (is_queue) {
      Glogger().Info(shared::ErrStrongConsistencyInvalidForQueue.message());
      return shared::ErrStrongConsistencyInvalidForQueue;
    }
    return qv::Status();
  }
  if (mode == "at-least" || mode == "at-most") return qv::Status();
  return shared::ErrConsistencyModeInvalid;
}

void ForeignSourceJobConfig::Standardize() { kafkaconfig::StandardizeOutputs(Output, Outputs); }

qv::Status ForeignSourceJobConfig::Validate() {
  QV_RETURN_IF_ERROR(kafkaconfig::ValidatePort(DBConnection.Port));
  QV_RETURN_IF_ERROR(kafkaconfig::ValidateStreamingCSV(Input.Data));
  // With META the data is read inside the key/value container, which has no
  // reader for protobuf rows.
  if (Input.Meta && std::dynamic_pointer_cast<shared::ProtobufSourceDataFormat>(Input.Data)) {
    return qv::NewError("PROTOBUF data cannot be read together with META");
  }
  // May write defaults into Commit, so it has to run before the consistency test further down. A
  // non-empty Queue decides the queue case even when Stream is also set.
  QV_RETURN_IF_ERROR(validateConfigRabbitmqCommit(&Commit, !Source.Queue.empty()));
  QV_RETURN_IF_ERROR(Source.Validate());
  QV_RETURN_IF_ERROR(kafkaconfig::ValidateOutputs(GetQorvaneOutputs()));
  if (Input.Transformer && Input.Transformer->Path.empty()) return kafkaconfig::ErrTransformerPathEmpty;
  // Only a stream job with strong consistency keeps history tables; their
  // names must survive the database's identifier limit intact.
  if (!Source.Stream.empty() && kafkaconfig::ToLower(Commit.Consistency) == "strong") {
    // GetHistoryTables returns its map by value, so the loop does not depend on the temporary
    // provider staying alive. The first name that fails ends validation.
    for (const auto& [table, history] : NewDefaultHistoryTableProvider()->GetHistoryTables()) {
      QV_RETURN_IF_ERROR(kafkaconfig::CheckHistoryTableName(history));
    }
  }
  return qv::Status();
}

shared::ConfigForeignInput ForeignSourceJobConfig::GetForeignInput() {
  return shared::ConfigForeignInput{Input.Filter, Input.Encoding, Input.ErrorLimit};
}

std::vector<shared::ConfigQorvaneInput*> ForeignSourceJobConfig::GetQorvaneInputs() {
  // A broker job has no database input. There is no return value here, so this call must not come
  // back.
  shared::PanicUnsupported("foreign source rabbitmq job");
}

shared::ConfigQorvaneOutput* ForeignSourceJobConfig::GetQorvaneOutput() { return kafkaconfig::FirstOutput(Output, Outputs); }

std::vector<shared::ConfigQorvaneOutput*> ForeignSourceJobConfig::GetQorvaneOutputs() {
  return kafkaconfig::AllOutputs(Output, Outputs);
}

std::string ForeignSourceJobConfig::RabbitJobHash(const std::string& schema, const std::string& table) const {
  JobKeyDigest d;
  // The fields and their order define the key. Changing either gives existing jobs new keys and
  // new history table names.
  d.Add(DBConnection.Database).Add(schema).Add(table).Add(Source.Queue).Add(Source.Stream).Add(Source.VirtualHost);
  return d.Hex();
}

std::string ForeignSourceJobConfig::GetConfigKey() {
  if (Output) return RabbitJobHash(Output->Schema, Output->Table);
  if (Outputs) {
    // One digest covers the whole list in its given order, so it differs from the per-table keys
    // of GetConfigKeys.
    JobKeyDigest d;
    d.Add(DBConnection.Database);
    for (const auto& o : *Outputs) d.Add(o->Schema).Add(o->Table);
    d.Add(Source.Queue).Add(Source.Stream);
    return d.Hex();
  }
  return std::string();
}

std::vector<std::string> ForeignSourceJobConfig::GetConfigKeys() {
  std::vector<std::string> keys;
  // Follows output order, so entry i equals GetConfigKeyByID(i).
  for (auto* o : GetQorvaneOutputs()) keys.push_back(RabbitJobHash(o->Schema, o->Table));
  return keys;
}

std::string ForeignSourceJobConfig::GetConfigKeyByID(int i) {
  auto outputs = GetQorvaneOutputs();
  // The negative test comes first, so the cast only sees valid values. With two outputs, 0 and 1
  // give keys and 2 gives an empty string.
  if (i < 0 || static_cast<size_t>(i) >= outputs.size()) return std::string();
  return RabbitJobHash(outputs[i]->Schema, outputs[i]->Table);
}

std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewV132HistoryTableProvider() {
  return std::make_unique<RabbitJobHistoryTableProvider>(this);
}

std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewDefaultHistoryTableProvider() {
  return NewV132HistoryTableProvider();
}

std::string ForeignSourceJobConfig::GetRabbitmqOutputSchema() {
  auto* o = GetQorvaneOutput();
  return o ? o->Schema : std::string();
}

std::string ForeignSourceJobConfig::GetRabbitmqOutputTable() {
  auto* o = GetQorvaneOutput();
  return o ? o->Table : std::string();
}

std::vector<std::string> ForeignSourceJobConfig::GetRabbitmqOutputTables() {
  std::vector<std::string> tables;
  // Names carry no schema, so equal table names from different schemas appear more than once.
  for (auto* o : GetQorvaneOutputs()) tables.push_back(o->Table);
  return tables;
}

}  // namespace qvss::rabbitmqconfig
