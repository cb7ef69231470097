// The three namings of a Kafka job's offset history tables. V132 is current;
// the job looks for tables under the older names to carry them forward.
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/utils/db/quote.h"

namespace qvss::kafkaconfig {

namespace {

// Shared shape: one history table named from the first output and a key.
class FirstOutputProvider : public shared::HistoryTableProvider {
 public:
  explicit FirstOutputProvider(ForeignSourceJobConfig* c) : c_(c) {}
  std::string GetDeprecatedHistoryTable() override {
    return HistoryTableName(kDeprecatedHistoryPrefix, FirstTable(), GetHistoryTableKey());
  }
  std::string GetHistoryTable() override {
    return HistoryTableName(kKafkaHistoryPrefix, FirstTable(), GetHistoryTableKey());
  }
  std::map<std::string, std::string> GetHistoryTables() override {
    auto* o = c_->GetQorvaneOutput();
    std::string schema = o ? o->Schema : std::string();
    return {{db::GetQuotedSchemaTable(schema, FirstTable()), GetHistoryTable()}};
  }

 protected:
  std::string FirstTable() const {
    auto* o = c_->GetQorvaneOutput();
    return o ? o->Table : std::string();
  }
  std::string FirstSchema() const {
    auto* o = c_->GetQorvaneOutput();
    return o ? o->Schema : std::string();
  }
  ForeignSourceJobConfig* c_;
};

class V126HistoryTableProvider : public FirstOutputProvider {
 public:
  using FirstOutputProvider::FirstOutputProvider;
  std::string GetHistoryTableKey() override { return c_->v126Hash(c_->Metadata.Schema, FirstTable()); }
};

class V130HistoryTableProvider : public FirstOutputProvider {
 public:
  using FirstOutputProvider::FirstOutputProvider;
  std::string GetHistoryTableKey() override { return c_->v130Hash(c_->Metadata.Schema, FirstTable()); }
};

class V132HistoryTableProvider : public FirstOutputProvider {
 public:
  using FirstOutputProvider::FirstOutputProvider;
  std::string GetHistoryTableKey() override { return c_->v132hash(FirstSchema(), FirstTable()); }
  std::map<std::string, std::string> GetHistoryTables() override {
    std::map<std::string, std::string> out;
    for (auto* o : c_->GetQorvaneOutputs()) {
      out[db::GetQuotedSchemaTable(o->Schema, o->Table)] =
          HistoryTableName(kKafkaHistoryPrefix, o->Table, c_->v132hash(o->Schema, o->Table));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewV126HistoryTableProvider() {
  return std::make_unique<V126HistoryTableProvider>(this);
}
std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewV130HistoryTableProvider() {
  return std::make_unique<V130HistoryTableProvider>(this);
}
std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewV131HistoryTableProvider() {
  return std::make_unique<V126HistoryTableProvider>(this);
}
std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewV132HistoryTableProvider() {
  return std::make_unique<V132HistoryTableProvider>(this);
}
std::unique_ptr<shared::HistoryTableProvider> ForeignSourceJobConfig::NewDefaultHistoryTableProvider() {
  return NewV132HistoryTableProvider();
}

}  // namespace qvss::kafkaconfig
