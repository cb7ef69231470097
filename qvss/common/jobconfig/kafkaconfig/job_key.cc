#include "qvss/common/jobconfig/kafkaconfig/job_key.h"

#include <openssl/evp.h>

#include <algorithm>

#include "qv/sprintf.h"

namespace qvss::kafkaconfig {

const qv::Status ErrHistoryTableNameTooLong = qv::NewError("history table name is too long");

JobKeyDigest::JobKeyDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

JobKeyDigest::~JobKeyDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

JobKeyDigest& JobKeyDigest::Add(std::string_view text) {
  if (!text.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), text.data(), text.size());
  return *this;
}

std::string JobKeyDigest::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

std::string JobKeyHash(std::initializer_list<std::string_view> texts) {
  JobKeyDigest d;
  for (auto t : texts) d.Add(t);
  return d.Hex();
}

std::string HistoryTableName(std::string_view prefix, std::string_view table, std::string_view key) {
  std::string out(prefix);
  out.append("_").append(table).append("_").append(key);
  if (out.size() <= kMaxIdentifierBytes) return out;
  // Too long for the database: the digest of the whole name takes the key's
  // place and the table part is cut (at a character boundary) to fit.
  const std::string digest = JobKeyHash({out});
  const size_t room = kMaxIdentifierBytes - prefix.size() - 2 - digest.size();
  size_t cut = std::min(room, table.size());
  while (cut > 0 && (static_cast<unsigned char>(table[cut]) & 0xc0) == 0x80) cut--;
  std::string shortName(prefix);
  shortName.append("_").append(table.substr(0, cut)).append("_").append(digest);
  return shortName;
}

qv::Status CheckHistoryTableName(std::string_view name) {
  if (name.size() <= kMaxIdentifierBytes) return qv::Status();
  return qv::WrapWithMessage(
      ErrHistoryTableNameTooLong,
      qv::Sprintf("history table name %q is %d bytes long, over the database's limit of %d bytes for a name; "
                  "it would be cut and lose its job key: use a shorter target table name",
                  std::string(name), static_cast<int>(name.size()), static_cast<int>(kMaxIdentifierBytes)));
}

}  // namespace qvss::kafkaconfig
