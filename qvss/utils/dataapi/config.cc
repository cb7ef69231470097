/*
 * Turns JSON configuration text into a checked Config. GetConfig reads the file and hands its text
 * to ParseConfig, which builds one JSON tree and copies the fields out section by section, the
 * nested ones through DecodeWriteParam and DecodeFormat. The Get overloads pick the type check
 * from the destination's type, and Object steps into a nested section. The first failure ends the
 * decode, and the partly filled Config is dropped. Validation of the keep-alive durations comes
 * last because it works on the decoded texts; keys that are not looked up are ignored.
 */
#include "qvss/utils/dataapi/config.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qvss/utils/util/util.h"

namespace qvss::dataapi {

namespace {

using json = nlohmann::json;

// The sizes are compared first because std::equal takes no end for `b` and would read past a
// shorter one.
bool SameKey(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 0x7F can be; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The member of `obj` named `key` in any case (the last such member wins, as
// the decoder of a document with duplicate keys would keep it); null when
// there is none or `obj` is not an object.
const json* Member(const json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (SameKey(it.key(), key)) found = &it.value();
  return found;
}

qv::Status TypeError(const std::string& key, const char* want) {
  return qv::NewError("json: cannot decode " + key + ": want " + want);
}

// A missing or null member succeeds and leaves *out alone, so the defaults set in the structs
// survive; the other overloads keep the same rule. A member that is present with another type is
// an error, never converted.
qv::Status Get(const json& obj, const std::string& key, std::string* out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return qv::Status();
  if (!v->is_string()) return TypeError(key, "string");
  *out = v->get<std::string>();
  return qv::Status();
}

// Serves the integer fields, int32_t and int64_t alike. For strings, booleans and lists the plain
// overloads match exactly and win over the template.
template <class Int>
qv::Status Get(const json& obj, const std::string& key, Int* out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return qv::Status();
  // A number written with a fraction or exponent, such as 5.0, is held as floating point and
  // refused here even when its value is whole.
  if (!v->is_number_integer()) return TypeError(key, "integer");
  // The parser keeps non-negative integers as unsigned, so they are compared as uint64_t: read as
  // int64_t, a value above its maximum would turn negative. For an int32_t field 3000000000
  // exceeds 2147483647 and is refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return TypeError(key, "integer in range");
    *out = static_cast<Int>(u);
    return qv::Status();
  }
  auto n = v->get<int64_t>();
  // Reached by negative numbers. The check is done in 64 bits before narrowing: -3000000000 is
  // below the int32_t minimum of -2147483648 and fails, while -1 passes.
  if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
    return TypeError(key, "integer in range");
  *out = static_cast<Int>(n);
  return qv::Status();
}

qv::Status Get(const json& obj, const std::string& key, bool* out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return qv::Status();
  if (!v->is_boolean()) return TypeError(key, "boolean");
  *out = v->get<bool>();
  return qv::Status();
}

// An object member: null when missing or null; an error for another type.
qv::Result<const json*> Object(const json& obj, const std::string& key) {
  const json* v = Member(obj, key);
  // The typed null is a success, not an error: callers must test the pointer before they use it. A
  // non-null pointer refers into the parsed document and is valid only as long as that lives.
  if (!v || v->is_null()) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return TypeError(key, "object");
  return v;
}

qv::Status Get(const json& obj, const std::string& key, std::vector<std::string>* out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return qv::Status();
  if (!v->is_array()) return TypeError(key, "array");
  out->clear();
  for (const auto& e : *v) {
    // Unlike a null member, a null element inside the array is an error.
    if (!e.is_string()) return TypeError(key, "array of strings");
    out->push_back(e.get<std::string>());
  }
  return qv::Status();
}

// `key` names the enclosing list or field and serves only the error text when `v` is not an
// object.
qv::Status GetColumn(const json& v, const std::string& key, Column* out) {
  if (!v.is_object()) return TypeError(key, "object");
  QV_RETURN_IF_ERROR(Get(v, "Name", &out->Name));
  return Get(v, "Type", &out->Type);
}

qv::Status Get(const json& obj, const std::string& key, std::vector<Column>* out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return qv::Status();
  if (!v->is_array()) return TypeError(key, "array");
  out->clear();
  for (const auto& e : *v) {
    Column c;
    QV_RETURN_IF_ERROR(GetColumn(e, key, &c));
    out->push_back(std::move(c));
  }
  return qv::Status();
}

// The option sections are decoded whatever FormatType says, so a wrongly typed field in a section
// the chosen format does not use still fails the whole configuration. FormatType itself is not
// checked against the known formats here.
qv::Status DecodeFormat(const json& f, FormatParam* out) {
  QV_RETURN_IF_ERROR(Get(f, "FormatType", &out->FormatType));
  QV_ASSIGN_OR_RETURN(const json* csv, Object(f, "CsvOption"));
  if (csv) {
    auto& o = out->Csv;
    QV_RETURN_IF_ERROR(Get(*csv, "Columns", &o.Columns));
    // Only the first element spells out std::pair; the list's type is deduced from it and the
    // other braces convert to it.
    for (auto [k, p] : {std::pair{"Delimiter", &o.Delimiter}, {"Quote", &o.Quote}, {"Null", &o.Null},
                        {"Escape", &o.Escape}, {"ForceNotNull", &o.ForceNotNull}, {"Newline", &o.Newline}})
      QV_RETURN_IF_ERROR(Get(*csv, k, p));
    QV_RETURN_IF_ERROR(Get(*csv, "FillMissingFields", &o.FillMissingFields));
    QV_RETURN_IF_ERROR(Get(*csv, "Header", &o.Header));
  }
  QV_ASSIGN_OR_RETURN(const json* del, Object(f, "DelimitedOption"));
  if (del) {
    QV_RETURN_IF_ERROR(Get(*del, "Columns", &out->Delimited.Columns));
    QV_RETURN_IF_ERROR(Get(*del, "Delimiter", &out->Delimited.Delimiter));
  }
  QV_ASSIGN_OR_RETURN(const json* avro, Object(f, "AvroOption"));
  if (avro) {
    auto& o = out->Avro;
    for (auto [k, p] : {std::pair{"SourceColumnName", &o.SourceColumnName}, {"SchemaURL", &o.SchemaURL},
                        {"SchemaPathOnQvdb", &o.SchemaPathOnQvdb}, {"SchemaCaOnQvdb", &o.SchemaCaOnQvdb},
                        {"SchemaCertOnQvdb", &o.SchemaCertOnQvdb}, {"SchemaKeyOnQvdb", &o.SchemaKeyOnQvdb},
                        {"SchemaMinTlsVersion", &o.SchemaMinTlsVersion}})
      QV_RETURN_IF_ERROR(Get(*avro, k, p));
    QV_RETURN_IF_ERROR(Get(*avro, "BytesToBase64", &o.BytesToBase64));
    QV_RETURN_IF_ERROR(Get(*avro, "IgnoreDeserializeError", &o.IgnoreDeserializeError));
  }
  QV_ASSIGN_OR_RETURN(const json* js, Object(f, "JsonOption"));
  if (js) {
    // "Columns" is a single object here, not an array as in the other sections.
    QV_ASSIGN_OR_RETURN(const json* col, Object(*js, "Columns"));
    if (col) QV_RETURN_IF_ERROR(GetColumn(*col, "Columns", &out->Json.Columns));
  }
  QV_ASSIGN_OR_RETURN(const json* bin, Object(f, "BinaryOption"));
  if (bin) QV_RETURN_IF_ERROR(Get(*bin, "SourceColumnName", &out->Binary.SourceColumnName));
  QV_ASSIGN_OR_RETURN(const json* cus, Object(f, "CustomOption"));
  if (cus) {
    QV_RETURN_IF_ERROR(Get(*cus, "Columns", &out->Custom.Columns));
    QV_RETURN_IF_ERROR(Get(*cus, "Name", &out->Custom.Name));
    QV_RETURN_IF_ERROR(Get(*cus, "Options", &out->Custom.Options));
  }
  return qv::Status();
}

qv::Status DecodeWriteParam(const json& w, WriteParams* out) {
  QV_RETURN_IF_ERROR(Get(w, "Schema", &out->Schema));
  QV_RETURN_IF_ERROR(Get(w, "Table", &out->Table));
  QV_RETURN_IF_ERROR(Get(w, "StagingSchema", &out->StagingSchema));
  QV_RETURN_IF_ERROR(Get(w, "InsertColumns", &out->InsertColumns));
  QV_RETURN_IF_ERROR(Get(w, "MatchColumns", &out->MatchColumns));
  QV_RETURN_IF_ERROR(Get(w, "UpdateColumns", &out->UpdateColumns));
  QV_RETURN_IF_ERROR(Get(w, "Condition", &out->Condition));
  QV_RETURN_IF_ERROR(Get(w, "ErrLimitCount", &out->ErrLimitCount));
  QV_RETURN_IF_ERROR(Get(w, "ErrLimitPercent", &out->ErrLimitPercent));
  QV_ASSIGN_OR_RETURN(const json* f, Object(w, "Format"));
  if (f) QV_RETURN_IF_ERROR(DecodeFormat(*f, &out->Format));
  QV_ASSIGN_OR_RETURN(const json* sp, Object(w, "SplitFileOption"));
  if (sp) {
    QV_RETURN_IF_ERROR(Get(*sp, "FileChunkSize", &out->SplitFileOption.FileChunkSize));
    QV_RETURN_IF_ERROR(Get(*sp, "FilePath", &out->SplitFileOption.FilePath));
  }
  return qv::Status();
}

}  // namespace

qv::Status Config::validate() {
  if (!KeepAlive) return qv::Status();
  util::Duration t(KeepAlive->Time), to(KeepAlive->Timeout);
  QV_RETURN_IF_ERROR(t.ValidateAndParse());
  QV_RETURN_IF_ERROR(to.ValidateAndParse());
  // Stored only once both texts have parsed, so a failure leaves both durations as they were.
  KeepAlive->time = t.GetDurationTime();
  KeepAlive->timeout = to.GetDurationTime();
  return qv::Status();
}

qv::Result<Config> ParseConfig(const std::string& text) {
  // With exceptions turned off, malformed text, empty text included, yields a discarded value
  // instead of a throw. `doc` must stay alive and unchanged below, since the section pointers
  // point into it.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return qv::NewError("invalid character in JSON configuration");
  if (!doc.is_object()) return TypeError("configuration", "object");
  Config c;
  QV_ASSIGN_OR_RETURN(const json* w, Object(doc, "WriteParam"));
  if (w) QV_RETURN_IF_ERROR(DecodeWriteParam(*w, &c.WriteParam));
  QV_RETURN_IF_ERROR(Get(doc, "Qvsshost", &c.Qvsshost));
  QV_RETURN_IF_ERROR(Get(doc, "Qvssport", &c.Qvssport));
  QV_ASSIGN_OR_RETURN(const json* db, Object(doc, "Qvdb"));
  if (db) {
    QV_RETURN_IF_ERROR(Get(*db, "Host", &c.Qvdb.Host));
    QV_RETURN_IF_ERROR(Get(*db, "Port", &c.Qvdb.Port));
    QV_RETURN_IF_ERROR(Get(*db, "Username", &c.Qvdb.Username));
    QV_RETURN_IF_ERROR(Get(*db, "Password", &c.Qvdb.Password));
    QV_RETURN_IF_ERROR(Get(*db, "Database", &c.Qvdb.Database));
  }
  QV_RETURN_IF_ERROR(Get(doc, "CertPath", &c.CertPath));
  // An absent or null name keeps the default "qvss_s", but an explicit empty string replaces it.
  QV_RETURN_IF_ERROR(Get(doc, "TLSServerName", &c.TLSServerName));
  QV_ASSIGN_OR_RETURN(const json* ka, Object(doc, "KeepAlive"));
  // Even an empty object sets KeepAlive, which makes validate check both durations; absent or null
  // leaves it unset and validate does nothing.
  if (ka) {
    KeepAliveParam k;
    QV_RETURN_IF_ERROR(Get(*ka, "Time", &k.Time));
    QV_RETURN_IF_ERROR(Get(*ka, "Timeout", &k.Timeout));
    QV_RETURN_IF_ERROR(Get(*ka, "PermitWithoutStream", &k.PermitWithoutStream));
    c.KeepAlive = k;
  }
  QV_RETURN_IF_ERROR(Get(doc, "SessionTimeout", &c.SessionTimeout));
  // Must follow the KeepAlive decode: until then the parsed durations are still zero.
  QV_RETURN_IF_ERROR(c.validate());
  return c;
}

qv::Result<Config> GetConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::NewError("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  // An empty file inserts nothing and gives an empty text, which ParseConfig refuses as invalid
  // JSON.
  ss << in.rdbuf();
  if (in.bad()) return qv::NewError("read " + path + ": " + std::strerror(errno));
  return ParseConfig(ss.str());
}

}  // namespace qvss::dataapi
