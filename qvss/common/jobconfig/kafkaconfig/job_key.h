// The job-key digest and the limits of the names derived from it.
//
// A job key names a job's id, its store directory and its offset history
// tables, so the recipe is stable forever: the MD5 digest of the listed texts
// written one after another without separator, as 32 lower-case hex digits.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qv/status.h"

namespace qvss::kafkaconfig {

// Incremental form of the digest, for recipes that walk lists.
class JobKeyDigest {
 public:
  JobKeyDigest();
  ~JobKeyDigest();
  JobKeyDigest(const JobKeyDigest&) = delete;
  JobKeyDigest& operator=(const JobKeyDigest&) = delete;
  JobKeyDigest& Add(std::string_view text);
  // The 32 lower-case hexadecimal digits; the digest is finished.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The digest of `texts` written one after another.
std::string JobKeyHash(std::initializer_list<std::string_view> texts);

// A history table's name: prefix, table and key joined by "_". The table
// name is used as written (no case folding, no quoting). A name longer than
// kMaxIdentifierBytes becomes prefix, the table cut to fit and the digest of
// the whole name, joined by "_" (63 bytes); a name that fits stays as it is.
std::string HistoryTableName(std::string_view prefix, std::string_view table, std::string_view key);

// The history table prefixes of the streaming kinds and of a replaced table.
inline constexpr std::string_view kKafkaHistoryPrefix = "qvkafka";
inline constexpr std::string_view kRabbitmqHistoryPrefix = "qvrabbitmq";
inline constexpr std::string_view kDeprecatedHistoryPrefix = "deprecate";

// The longest identifier the database keeps; longer names are cut silently.
inline constexpr size_t kMaxIdentifierBytes = 63;

// A history table name that the database would cut (losing part of the job
// key, so that two jobs could share one offset table) is refused; the names
// of HistoryTableName always fit.
extern const qv::Status ErrHistoryTableNameTooLong;

// ErrHistoryTableNameTooLong, naming the table and the limit, when `name` is
// longer than kMaxIdentifierBytes bytes.
qv::Status CheckHistoryTableName(std::string_view name);

}  // namespace qvss::kafkaconfig
