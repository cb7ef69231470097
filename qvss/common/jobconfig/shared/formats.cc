#include "qvss/common/jobconfig/shared/formats.h"

#include <algorithm>
#include <cctype>

#include "qv/sprintf.h"

namespace qvss::shared {

const qv::Status ErrFormatInMetaInvalid = qv::Errorf("format in meta is invalid, only %v is supported", "JSON");
const qv::Status ErrColumnNumberInMetaInvalid = qv::NewError("column number in meta is invalid, must be one column");
const qv::Status ErrColumnTypeInMetaInvalid =
    qv::Errorf("column type in meta is invalid, only [%v | %v] is supported", "JSON", "JSONB");
const qv::Status ErrInvalidTypeForJSON = qv::NewError("Invalid type for JSON format");
const qv::Status ErrOneSchemaOnly =
    qv::NewError("only one of 'SCHEMA_REGISTRY_ADDR' and 'SCHEMA_PATH_ON_QVDB' can be set for each 'AVRO_OPTION'");
const qv::Status ErrParamOptionTooLong = qv::NewError("options must be less than 64 characters");
const qv::Status ErrorUnknownDataFormat = qv::NewError("unknown data format");

namespace {

// The longest option text the database-side custom formatter takes.
constexpr size_t kMaxParamOptionLength = 63;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool EqualFold(const std::string& a, std::string_view b) { return Upper(a) == Upper(std::string(b)); }

qv::Status ValidateNewLine(const std::string& nl) {
  if (nl.empty() || nl == "CR" || nl == "LF" || nl == "CRLF") return qv::Status();
  return qv::NewError("newline valid options: [CR, LF, CRLF]");
}

std::vector<Column> FirstColumnAs(const std::string& name, const char* type) {
  if (name.empty()) return {};
  return {Column{name, type, ""}};
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
size_t Utf8Length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

qv::Status Meta::Verify() {
  bool json = EqualFold(Format, "JSON");
  Format = "JSON";
  if (!json) return ErrFormatInMetaInvalid;
  if (Columns.size() != 1) return ErrColumnNumberInMetaInvalid;
  std::string type = Upper(Columns[0].Type);
  if (type != "JSON" && type != "JSONB") return ErrColumnTypeInMetaInvalid;
  Columns[0].Type = type;
  return qv::Status();
}

qv::Status CSVSourceDataFormat::Validate() const { return ValidateNewLine(NewLine); }
qv::Status CSVTargetDataFormat::Validate() const { return ValidateNewLine(NewLine); }

qv::Result<std::shared_ptr<CSVSourceDataFormat>> NewCSVSourceDataFormat(const std::vector<Column>& columns,
                                                                        const CSVSourceDataFormatOpts& o) {
  auto f = std::make_shared<CSVSourceDataFormat>();
  f->Columns = columns;
  f->Delimiter = o.Delimiter;
  f->Quote = o.Quote;
  f->Null = o.Null;
  f->Escape = o.Escape;
  f->ForceNotNull = o.ForceNotNull;
  f->NewLine = o.NewLine;
  f->FillMissingFields = o.FillMissingFields;
  f->Header = o.Header;
  f->FormatJob = o.FormatJob;
  QV_RETURN_IF_ERROR(f->Validate());
  return f;
}

qv::Result<std::shared_ptr<CSVTargetDataFormat>> NewCSVTargetDataFormat(const std::vector<Column>& columns,
                                                                        const CSVTargetDataFormatOpts& o) {
  auto f = std::make_shared<CSVTargetDataFormat>();
  f->Columns = columns;
  f->Delimiter = o.Delimiter;
  f->Quote = o.Quote;
  f->Null = o.Null;
  f->Escape = o.Escape;
  f->NewLine = o.NewLine;
  f->Header = o.Header;
  f->ForceQuote = o.ForceQuote;
  QV_RETURN_IF_ERROR(f->Validate());
  return f;
}

qv::Result<std::shared_ptr<JSONSourceDataFormat>> NewJSONSourceDataFormat(const std::string& column_name,
                                                                          const std::string& column_type,
                                                                          bool is_jsonl, const std::string& newline) {
  std::string type = column_type.empty() ? "JSON" : Upper(column_type);
  if (type != "JSON" && type != "JSONB" && type != "QV_JSON" && type != "QV_JSONB") return ErrInvalidTypeForJSON;
  auto f = std::make_shared<JSONSourceDataFormat>();
  f->Column = Column{column_name, type, ""};
  if (!column_name.empty()) f->DerivedColumns = {f->Column};
  f->IsJsonl = is_jsonl;
  f->NewLine = newline;
  return f;
}

qv::Result<std::shared_ptr<CustomSourceDataFormat>> NewCustomSourceDataFormat(const std::vector<Column>& columns,
                                                                              const std::string& name,
                                                                              const std::string& param_str) {
  auto options = ParseCustomParamString(param_str);
  if (!options.ok()) {
    return qv::WrapWithMessage(options.status(),
                               "invalid parameter string for custom format: " + options.status().message());
  }
  for (const auto& o : *options) {
    if (o.size() > kMaxParamOptionLength) return ErrParamOptionTooLong;
  }
  auto f = std::make_shared<CustomSourceDataFormat>();
  f->Columns = columns;
  f->Name = name;
  f->Options = std::move(*options);
  return f;
}

qv::Result<std::shared_ptr<DelimitedSourceDataFormat>> NewDelimitedSourceDataFormat(
    const std::vector<Column>& columns, const std::string& delimiter, const std::string& eol_prefix,
    const std::string& quote, const std::string& escape) {
  if (delimiter.empty()) return qv::NewError("Delimited formatter need 'DELIMITER' config");
  auto f = std::make_shared<DelimitedSourceDataFormat>();
  f->Columns = columns;
  f->Delimiter = delimiter;
  f->EolPrefix = eol_prefix;
  f->Quote = quote;
  f->Escape = escape;
  return f;
}

qv::Result<std::shared_ptr<SourceDataFormatter>> NewSourceDataFormatterFromConfigInputOption(
    const ConfigInputOption* option) {
  if (option == nullptr) return std::shared_ptr<SourceDataFormatter>();
  const ConfigInputOption& o = *option;
  std::string first_name = o.Columns.empty() ? "" : o.Columns[0].Name;
  std::string first_type = o.Columns.empty() ? "" : o.Columns[0].Type;

  std::shared_ptr<SourceDataFormatter> f;
  if (o.Format == "CSV") {
    const auto& c = o.CSVOption;
    QV_ASSIGN_OR_RETURN(f, NewCSVSourceDataFormat(o.Columns, {c.Delimiter, c.Quote, c.Null, c.Escape, c.ForceNotNull,
                                                              c.NewLine, c.FillMissingFields, c.Header, c.FormatJob}));
  } else if (o.Format == "AVRO") {
    const auto& a = o.AvroOption;
    if (!a.SchemaURL.empty() && !a.SchemaPathOnQvdb.empty()) return ErrOneSchemaOnly;
    auto avro = std::make_shared<AvroSourceDataFormat>();
    avro->DerivedColumns = FirstColumnAs(first_name, "JSON");
    avro->SourceColumnName = first_name;
    avro->SchemaURL = a.SchemaURL;
    avro->SchemaCaOnQvdb = a.SchemaCaOnQvdb;
    avro->SchemaKeyOnQvdb = a.SchemaKeyOnQvdb;
    avro->SchemaCertOnQvdb = a.SchemaCertOnQvdb;
    avro->SchemaMinTlsVersion = a.SchemaMinTlsVersion;
    avro->BytesToBase64 = a.BytesToBase64;
    avro->IgnoreDeserializeError = a.IgnoreDeserializeError;
    avro->SchemaPathOnQvdb = a.SchemaPathOnQvdb;
    f = avro;
  } else if (o.Format == "JSON") {
    QV_ASSIGN_OR_RETURN(f, NewJSONSourceDataFormat(first_name, first_type, false, ""));
  } else if (o.Format == "JSONL") {
    std::string nl = o.JSONLOption.NewLine.empty() ? "\n" : o.JSONLOption.NewLine;
    QV_ASSIGN_OR_RETURN(f, NewJSONSourceDataFormat(first_name, first_type, true, nl));
  } else if (o.Format == "BINARY") {
    auto bin = std::make_shared<BinarySourceDataFormat>();
    bin->SourceColumnName = first_name;
    bin->DerivedColumns = FirstColumnAs(first_name, "BYTEA");
    f = bin;
  } else if (o.Format == "CUSTOM") {
    QV_ASSIGN_OR_RETURN(f, NewCustomSourceDataFormat(o.Columns, o.CustomOption.Name, o.CustomOption.ParamStr));
  } else if (o.Format == "PROTOBUF") {
    auto pb = std::make_shared<ProtobufSourceDataFormat>();
    pb->Columns = o.Columns;
    f = pb;
  } else if (o.Format == "DELIMITED") {
    const auto& d = o.DelimitedOption;
    QV_ASSIGN_OR_RETURN(f, NewDelimitedSourceDataFormat(o.Columns, d.Delimiter, d.EolPrefix, d.Quote, d.Escape));
  } else {
    return qv::Errorf("%s formatter is not supported!", o.Format);
  }

  for (const auto& c : f->GetColumns()) {
    if (c.Name.empty()) return qv::NewError("NAME is missing for Input.Columns");
    if (c.Type.empty()) return qv::Errorf("TYPE is missing for Input.Columns %s", c.Name);
  }
  return f;
}

qv::Result<std::vector<std::string>> ParseCustomParamString(const std::string& raw) {
  const std::string text = TrimSpace(raw);
  std::vector<std::string> out;
  if (text.empty()) return out;
  enum State { kKey, kExpectQuote, kInValue, kAfterQuote } state = kKey;
  std::string buf;
  char quote = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = std::min(Utf8Length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    std::string ch = text.substr(pos, len);
    char c = len == 1 ? ch[0] : 0;  // 0 for any multi-byte character
    switch (state) {
      case kKey:
        if (len == 1 && (c == ' ' || !std::isprint(static_cast<unsigned char>(c)))) break;
        if (c == '"' || c == ',') return qv::Errorf("unexpected %s at %v", ch, pos);
        if (c == '=') {
          if (buf.empty()) return qv::Errorf("missing key at %v", pos);
          buf += ch;
          state = kExpectQuote;
          break;
        }
        buf += ch;
        break;
      case kExpectQuote:
        if (c != '\'' && c != '"') return qv::Errorf("expect single/double quote at %v", pos);
        buf += ch;
        quote = c;
        state = kInValue;
        break;
      case kInValue:
        buf += ch;
        if (c == quote) state = kAfterQuote;
        break;
      case kAfterQuote:
        if (c == quote) {
          buf += ch;
          state = kInValue;
        } else if (c == ',') {
          out.push_back(buf);
          buf.clear();
          state = kKey;
        } else {
          return qv::Errorf("expect comma at %v", pos);
        }
        break;
    }
    pos += len;
  }
  switch (state) {
    case kKey:
      return qv::NewError(buf.empty() ? "missing key" : "missing equal sign before eof");
    case kExpectQuote:
      return qv::NewError("missing value");
    case kInValue:
      return qv::NewError("missing quote before eof");
    case kAfterQuote:
      out.push_back(buf);
      break;
  }
  return out;
}

}  // namespace qvss::shared
