// Kafka job files for the tests, in the upper-case dialect.
#pragma once

#include <string>
#include <vector>

#include "qv/sprintf.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"

namespace qvss::kafkaload::testing {

// Builds the text of a job file from plain fields that a test may change first; Parse() renders
// them afresh through Text() on each call, so later changes to the fields count.
struct JobFile {
  std::string database = "db", user = "u", password = "p", host = "127.0.0.1";
  int port = 5432;
  std::string brokers = "127.0.0.1:9092", topic = "t", partitions, fallback;
  std::string metaSchema = "meta";
  std::vector<std::pair<std::string, std::string>> outputs = {{"sales", "orders"}};  // schema, table

  // Only the password, brokers and topic are quoted; other values go in raw and must already be
  // valid YAML.
  std::string Text() const {
    std::string y = qv::Sprintf(
        "DATABASE: %s\nUSER: %s\nPASSWORD: %q\nHOST: %s\nPORT: %d\nVERSION: 2\nKAFKA:\n  INPUT:\n    SOURCE:\n"
        "      BROKERS: %q\n      TOPIC: %q\n",
        database, user, password, host, port, brokers, topic);
    // Must come before VALUE: the six-space indent puts these optional keys under SOURCE.
    if (!partitions.empty()) y += "      PARTITIONS: " + partitions + "\n";
    if (!fallback.empty()) y += "      FALLBACK_OFFSET: " + fallback + "\n";
    y += "    VALUE:\n      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: json\n";
    y += "  OUTPUTS:\n";
    // The pair holds the schema first, so {"sales", "orders"} gives TABLE: orders, SCHEMA: sales.
    for (const auto& [schema, table] : outputs) y += "    - TABLE: " + table + "\n      SCHEMA: " + schema + "\n";
    y += "  METADATA:\n    SCHEMA: " + metaSchema + "\n";
    y += "  COMMIT:\n    MAX_ROW: 1000\n";
    return y;
  }

  qv::Result<std::shared_ptr<kafkaconfig::ForeignSourceJobConfig>> Parse() const {
    return kafkaconfig::ParseConfig(Text());
  }
};

}  // namespace qvss::kafkaload::testing
