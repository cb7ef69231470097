/*
 * Turns the text of server results into typed values. A cursor steps through a materialised
 * result, a row view finds a value by column name, and the ScanValue overloads convert one
 * nullable text each; the templates in rows.h combine them. A failed conversion is reported as an
 * error status and leaves the output untouched.
 */
#include "qvss/utils/db/rows.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace qvss::db {

const qv::Status ErrNoRows = qv::NewError("sql: no rows in result set");

bool Rows::Next() {
  if (closed_ || pos_ >= set_.rows.size()) return false;
  // pos_ counts the rows handed out, so the current row sits at pos_ - 1 and Values() may be read
  // only after Next() has returned true.
  ++pos_;
  return true;
}

qv::Result<std::optional<std::string>> RowView::Get(std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    const std::string& c = (*columns_)[i];
    // The size test is needed because strncasecmp looks at c.size() bytes only: without it "id"
    // would match "id_type". The first matching column wins.
    if (c.size() == column.size() && strncasecmp(c.data(), column.data(), c.size()) == 0) return (*values_)[i];
  }
  return qv::Errorf("missing destination name %s in result", std::string(column));
}

qv::Status ScanValue(const std::optional<std::string>& in, std::string* out) {
  if (!in) return qv::Errorf("converting NULL to string is unsupported");
  *out = *in;
  return qv::Status();
}

qv::Status ScanValue(const std::optional<std::string>& in, std::optional<std::string>* out) {
  *out = in;
  return qv::Status();
}

qv::Status ScanValue(const std::optional<std::string>& in, bool* out) {
  if (!in) return qv::Errorf("converting NULL to bool is unsupported");
  if (*in == "t" || *in == "true") {
    *out = true;
  } else if (*in == "f" || *in == "false") {
    *out = false;
  } else {
    return qv::Errorf("converting %q to bool is unsupported", *in);
  }
  return qv::Status();
}

qv::Status ScanValue(const std::optional<std::string>& in, int64_t* out) {
  if (!in) return qv::Errorf("converting NULL to int64 is unsupported");
  // strtoll signals overflow through errno and does not clear it, so a stale ERANGE would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(in->c_str(), &end, 10);
  if (in->empty() || *end != '\0' || errno == ERANGE) return qv::Errorf("converting %q to int64 is unsupported", *in);
  *out = v;
  return qv::Status();
}

// Goes through int64 so that the oid 4294967295 passes the range test; it is stored as -1.
qv::Status ScanValue(const std::optional<std::string>& in, int32_t* out) {
  int64_t v = 0;
  QV_RETURN_IF_ERROR(ScanValue(in, &v));
  // Type numbers (oid) are unsigned 32-bit on the server; keep their bits.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max()) {
    return qv::Errorf("converting %q to int32 is unsupported", *in);
  }
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return qv::Status();
}

}  // namespace qvss::db
