/*
 * Turns tuples into CSV lines or JSON objects and hands one stream of tuples to several writers.
 * Names are standardized both when a column is stored and when it is looked up, so a format's
 * column names need not match in case or outer blanks. Both formatters walk the format's columns
 * and not the tuple's, so extra tuple columns are never written. They part ways on a missing
 * column: CSV fails, since a gap would shift the fields, while JSON omits the member.
 */
#include "qvss/server/loader/common/tuple.h"

#include <sstream>

#include "qvss/utils/codec/csv/csv.h"

namespace qvss::common {

// For example, " Order ID\t" becomes "order id"; inner blanks stay. A name of blanks alone becomes
// the empty string.
std::string StandardizeColumnName(const std::string& name) {
  size_t b = name.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = name.find_last_not_of(" \t\r\n\v\f");
  std::string out = name.substr(b, e - b + 1);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names that are equal once standardized share one entry, and the later value replaces the
// earlier: adding "ID" and then "id" leaves one column.
void TupleImpl::AddColumn(const std::string& name, const std::string& type, std::optional<std::string> value) {
  values_[StandardizeColumnName(name)] = ColumnValue{type, std::move(value)};
}

// An empty result means the tuple has no such column. A NULL is a found column whose Value is
// empty.
std::optional<ColumnValue> TupleImpl::GetColumn(const std::string& name) const {
  auto it = values_.find(StandardizeColumnName(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace {
// The first code point of a UTF-8 text; `def` for an empty one.
char32_t FirstRune(const std::string& s, char32_t def) {
  if (s.empty()) return def;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  // n is the number of continuation bytes, and the mask keeps the lead byte's payload bits. For C2
  // A6, n is 1, C2 & 1F is 2, and (2 << 6) | 26 gives U+00A6.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t r = c & (0x3F >> n);
  for (int i = 1; i <= n && i < static_cast<int>(s.size()); ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return r;
}
}  // namespace

// format_ is declared before the other members and so is initialized first; they read it and not
// the parameter, which has been moved from. The delimiter may be any code point, but only the
// first byte of the quote and escape texts counts.
TupleFormatterCSV::TupleFormatterCSV(shared::CSVTargetDataFormat format)
    : format_(std::move(format)),
      comma_(FirstRune(format_.Delimiter, U',')),
      quote_(format_.Quote.empty() ? '"' : format_.Quote[0]),
      escape_(format_.Escape.empty() ? '"' : format_.Escape[0]) {}

qv::Result<std::string> TupleFormatterCSV::row(const Tuple& tuple) {
  std::vector<std::optional<std::string>> fields;
  fields.reserve(format_.Columns.size());
  for (const auto& col : format_.Columns) {
    auto v = tuple.GetColumn(col.Name);
    if (!v) return qv::Errorf("column:%s missing in tuple", "{" + col.Name + " " + col.Type + " " + col.Alias + "}");
    fields.push_back(v->Value);
  }
  // As COPY TO writes CSV: the NULL text never quoted, every other value
  // quoted with force_quote, rows ended by the newline asked for.
  std::ostringstream out;
  csv::Writer w(out);
  w.Comma = comma_;
  w.Quote = quote_;
  w.Escape = escape_;
  w.NullText = format_.Null;
  w.ForceQuote = format_.ForceQuote;
  w.UseCRLF = format_.NewLine == "CRLF";
  QV_RETURN_IF_ERROR(w.Write(fields));
  // Flush comes before out is read, so that buffered text reaches it; Error then reports what
  // failed on the way.
  w.Flush();
  QV_RETURN_IF_ERROR(w.Error());
  std::string line = out.str();
  // The writer has ended the row with LF, and only that last byte is changed. Line feeds inside
  // quoted values stay as they are.
  if (format_.NewLine == "CR" && !line.empty() && line.back() == '\n') line.back() = '\r';
  return line;
}

qv::Result<std::string> TupleFormatterCSV::FormatTuple(const Tuple& tuple) {
  std::string out;
  int32_t one = 1;
  // The exchange from 1 to 0 succeeds once in the formatter's life, even with concurrent callers,
  // so a new batch doesn't repeat the header.
  if (format_.Header && firstLine_.compare_exchange_strong(one, 0)) {
    TupleImpl header;
    // Each alias is stored as the value under its column's name, so row() finds it and gives the
    // header the same delimiter and quoting as the data.
    for (const auto& col : format_.Columns) header.AddColumn(col.Name, "text", col.Alias);
    QV_ASSIGN_OR_RETURN(out, row(header));
  }
  QV_ASSIGN_OR_RETURN(std::string line, row(tuple));
  return out + line;
}

std::string JsonQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  auto u = [&](unsigned v) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(v >> sh) & 0xF];
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': u(c); break;
        default:
          if (c < 0x20) u(c); else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence is copied; anything else is U+FFFD.
    int n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    bool ok = n > 0 && i + n < s.size();  // the sequence's last byte lies within the text
    char32_t r = 0;
    if (ok) {
      r = c & (0x3F >> n);
      for (int k = 1; k <= n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) { ok = false; break; }
        r = (r << 6) | (cc & 0x3F);
      }
    }
    // Smallest code point that needs n continuation bytes; anything lower is an overlong form. C0
    // AF decodes to 0x2F, below 0x80, and is rejected, as are surrogates and values above
    // 0x10FFFF.
    static const char32_t minFor[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so that a valid character after a broken lead byte survives: E2
      // followed by "A" gives U+FFFD and then "A".
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) u(r);
    else out.append(s.substr(i, n + 1));
    i += n + 1;
  }
  out += '"';
  return out;
}

qv::Result<std::string> TupleFormatterJson::FormatTuple(const Tuple& tuple) {
  std::map<std::string, std::optional<std::string>> members;  // ordered by name bytes
  // If two columns have the same alias, the later one in the format wins. A NULL keeps its member
  // and is written as null.
  for (const auto& col : format_.Columns) {
    auto v = tuple.GetColumn(col.Name);
    if (v) members[col.Alias] = v->Value;
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    out += JsonQuote(k);
    out += ':';
    out += v ? JsonQuote(*v) : "null";
  }
  out += '}';
  if (format_.IsJsonLines) out += format_.NewLine;
  return out;
}

qv::Status MultiTargetWriter::Init() { return each([](TargetWriter& w) { return w.Init(); }); }
qv::Status MultiTargetWriter::Commit() { return each([](TargetWriter& w) { return w.Commit(); }); }
qv::Status MultiTargetWriter::Rollback() { return each([](TargetWriter& w) { return w.Rollback(); }); }
qv::Status MultiTargetWriter::Close() { return each([](TargetWriter& w) { return w.Close(); }); }
qv::Status MultiTargetWriter::WriteTuple(const Tuple& t) {
  return each([&](TargetWriter& w) { return w.WriteTuple(t); });
}

qv::Status MultiTargetWriter::WriteTuples(const std::vector<TuplePtr>& tuples) {
  for (const auto& t : tuples) QV_RETURN_IF_ERROR(WriteTuple(*t));
  return qv::Status();
}

qv::Status MultiTargetWriter::Write(const qv::Context& ctx) {
  // Fetched once under the base class's lock, so linking another upstream doesn't affect a Write
  // already running.
  auto up = upstream();
  if (!up) return qv::Status();
  for (;;) {
    flow::FlowDataPtr item = up->Get(ctx);
    if (!item) return qv::Status();
    auto* t = dynamic_cast<TupleFlowData*>(item.get());
    if (!t) return qv::Status();
    QV_RETURN_IF_ERROR(WriteTuples(t->GetTuples()));
    // Reached only after every writer has accepted all tuples of the item.
    item->Free();
  }
}

}  // namespace qvss::common
