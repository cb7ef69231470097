// Source and target data formats and the format sections they are built from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/column.h"
#include "qvss/common/jobconfig/shared/fields.h"

namespace qvss::shared {

extern const qv::Status ErrFormatInMetaInvalid;        // "format in meta is invalid, only JSON is supported"
extern const qv::Status ErrColumnNumberInMetaInvalid;  // "column number in meta is invalid, must be one column"
extern const qv::Status ErrColumnTypeInMetaInvalid;    // "column type in meta is invalid, only [JSON | JSONB] is supported"
extern const qv::Status ErrInvalidTypeForJSON;         // "Invalid type for JSON format"
extern const qv::Status ErrOneSchemaOnly;              // "only one of 'SCHEMA_REGISTRY_ADDR' and 'SCHEMA_PATH_ON_QVDB' ..."
extern const qv::Status ErrParamOptionTooLong;         // "options must be less than 64 characters"
extern const qv::Status ErrorUnknownDataFormat;        // "unknown data format"

struct JSONLOption {
  static constexpr std::string_view kTypeName = "shared.JSONLOption";
  std::string NewLine;
  template <class V> void Fields(V& v) { v({"NewLine", "NEWLINE"}, NewLine); }
};

struct DelimitedOption {
  static constexpr std::string_view kTypeName = "shared.DelimitedOption";
  std::string Delimiter, EolPrefix, Quote, Escape;
  template <class V> void Fields(V& v) {
    v({"Delimiter", "DELIMITER"}, Delimiter);
    v({"EolPrefix", "EOL_PREFIX"}, EolPrefix);
    v({"Quote", "QUOTE"}, Quote);
    v({"Escape", "ESCAPE"}, Escape);
  }
};

struct CSVOption {
  static constexpr std::string_view kTypeName = "shared.CSVOption";
  std::string Delimiter, Quote, Null, Escape, ForceNotNull, NewLine;
  bool FillMissingFields = false;
  bool Header = false;
  std::string FormatJob;  // "dataAPI" for data-API rows, which get no line end
  template <class V> void Fields(V& v) {
    v({"Delimiter", "DELIMITER"}, Delimiter);
    v({"Quote", "QUOTE"}, Quote);
    v({"Null", "NULL_STRING"}, Null);
    v({"Escape", "ESCAPE"}, Escape);
    v({"ForceNotNull", "FORCE_NOT_NULL"}, ForceNotNull);
    v({"NewLine", "NEWLINE"}, NewLine);
    v({"FillMissingFields", "FILL_MISSING_FIELDS"}, FillMissingFields);
    v({"Header", "HEADER"}, Header);
    v({"FormatJob", ""}, FormatJob);
  }
};

struct AvroOption {
  static constexpr std::string_view kTypeName = "shared.AvroOption";
  std::string SchemaURL;
  bool BytesToBase64 = false;
  bool IgnoreDeserializeError = false;
  std::string SchemaPathOnQvdb, SchemaCaOnQvdb, SchemaCertOnQvdb, SchemaKeyOnQvdb, SchemaMinTlsVersion;
  template <class V> void Fields(V& v) {
    v({"SchemaURL", "SCHEMA_REGISTRY_ADDR"}, SchemaURL);
    v({"BytesToBase64", "BYTES_TO_BASE64"}, BytesToBase64);
    v({"IgnoreDeserializeError", "IGNORE_DESERIALIZE_ERROR"}, IgnoreDeserializeError);
    v({"SchemaPathOnQvdb", "SCHEMA_PATH_ON_QVDB"}, SchemaPathOnQvdb);
    v({"SchemaCaOnQvdb", "SCHEMA_CA_ON_QVDB"}, SchemaCaOnQvdb);
    v({"SchemaCertOnQvdb", "SCHEMA_CERT_ON_QVDB"}, SchemaCertOnQvdb);
    v({"SchemaKeyOnQvdb", "SCHEMA_KEY_ON_QVDB"}, SchemaKeyOnQvdb);
    v({"SchemaMinTlsVersion", "SCHEMA_MIN_TLS_VERSION"}, SchemaMinTlsVersion);
  }
};

struct CustomOption {
  static constexpr std::string_view kTypeName = "shared.CustomOption";
  std::string Name, ParamStr;
  template <class V> void Fields(V& v) {
    v({"Name", "NAME"}, Name);
    v({"ParamStr", "PARAMSTR"}, ParamStr);
  }
};

// A format section (KEY, VALUE, DATA). The option blocks carry the EMPTY
// default: ValidateNode neither fills nor requires anything inside them.
struct ConfigInputOption {
  static constexpr std::string_view kTypeName = "shared.ConfigInputOption";
  std::vector<Column> Columns;
  std::string Format;
  shared::JSONLOption JSONLOption;
  shared::DelimitedOption DelimitedOption;
  shared::CSVOption CSVOption;
  shared::AvroOption AvroOption;
  shared::CustomOption CustomOption;

  template <class V> void Fields(V& v) {
    v({"Columns", "COLUMNS", "EMPTY"}, Columns);
    v({"Format", "FORMAT"}, Format);
    v({"JSONLOption", "JSONL_OPTION", "EMPTY"}, JSONLOption);
    v({"DelimitedOption", "DELIMITED_OPTION", "EMPTY"}, DelimitedOption);
    v({"CSVOption", "CSV_OPTION", "EMPTY"}, CSVOption);
    v({"AvroOption", "AVRO_OPTION", "EMPTY"}, AvroOption);
    v({"CustomOption", "CUSTOM_OPTION", "EMPTY"}, CustomOption);
  }
};

// The META section: the metadata record a source attaches to each message,
// JSON of one column.
struct Meta : ConfigInputOption {
  static constexpr std::string_view kTypeName = "shared.Meta";
  // FORMAT must be JSON (any case; set to "JSON"); exactly one column of type
  // JSON or JSONB (stored upper-cased).
  qv::Status Verify();
};

class SourceDataFormatter {
 public:
  virtual ~SourceDataFormatter() = default;
  virtual std::vector<Column> GetColumns() const = 0;
};

class TargetDataFormatter {
 public:
  virtual ~TargetDataFormatter() = default;
  virtual std::vector<Column> GetColumns() const = 0;
};

struct CSVSourceDataFormatOpts {
  std::string Delimiter, Quote, Null, Escape, ForceNotNull, NewLine;
  bool FillMissingFields = false;
  bool Header = false;
  std::string FormatJob;
};

struct CSVSourceDataFormat : SourceDataFormatter {
  std::vector<Column> Columns;
  std::string Delimiter, Quote, Null, Escape, ForceNotNull, NewLine;
  bool FillMissingFields = false;
  bool Header = false;
  std::string FormatJob;
  std::vector<Column> GetColumns() const override { return Columns; }
  // NEWLINE is empty, "CR", "LF" or "CRLF".
  qv::Status Validate() const;
};

struct AvroSourceDataFormat : SourceDataFormatter {
  std::vector<Column> DerivedColumns;
  std::string SourceColumnName, SchemaURL, SchemaCaOnQvdb, SchemaKeyOnQvdb, SchemaCertOnQvdb, SchemaMinTlsVersion;
  bool BytesToBase64 = false;
  bool IgnoreDeserializeError = false;
  std::string SchemaPathOnQvdb;
  std::vector<Column> GetColumns() const override { return DerivedColumns; }
};

struct BinarySourceDataFormat : SourceDataFormatter {
  std::string SourceColumnName;
  std::vector<Column> DerivedColumns;
  std::vector<Column> GetColumns() const override { return DerivedColumns; }
};

struct JSONSourceDataFormat : SourceDataFormatter {
  shared::Column Column;  // name and normalised type
  std::vector<shared::Column> DerivedColumns;
  bool IsJsonl = false;
  std::string NewLine;
  std::vector<shared::Column> GetColumns() const override { return DerivedColumns; }
};

struct CustomSourceDataFormat : SourceDataFormatter {
  std::vector<Column> Columns;
  std::string Name;
  std::vector<std::string> Options;
  std::vector<Column> GetColumns() const override { return Columns; }
};

struct DelimitedSourceDataFormat : SourceDataFormatter {
  std::vector<Column> Columns;
  std::string Delimiter, EolPrefix, Escape, Quote;
  std::vector<Column> GetColumns() const override { return Columns; }
};

struct ProtobufSourceDataFormat : SourceDataFormatter {
  std::vector<Column> Columns;
  std::vector<Column> GetColumns() const override { return Columns; }
};

struct CSVTargetDataFormatOpts {
  std::string Delimiter, Quote, Null, Escape, NewLine;
  bool Header = false;
  bool ForceQuote = false;
};

struct CSVTargetDataFormat : TargetDataFormatter {
  std::vector<Column> Columns;
  std::string Delimiter, Quote, Null, Escape, NewLine;
  bool Header = false;
  bool ForceQuote = false;
  std::vector<Column> GetColumns() const override { return Columns; }
  qv::Status Validate() const;
};

struct JSONTargetDataFormat : TargetDataFormatter {
  std::vector<Column> Columns;
  bool IsJsonLines = false;
  std::string NewLine;
  std::vector<Column> GetColumns() const override { return Columns; }
};

// The formatter of a section; none (and no error) when no section is given.
qv::Result<std::shared_ptr<SourceDataFormatter>> NewSourceDataFormatterFromConfigInputOption(
    const ConfigInputOption* option);

qv::Result<std::shared_ptr<CSVSourceDataFormat>> NewCSVSourceDataFormat(const std::vector<Column>& columns,
                                                                        const CSVSourceDataFormatOpts& opts);
qv::Result<std::shared_ptr<JSONSourceDataFormat>> NewJSONSourceDataFormat(const std::string& column_name,
                                                                          const std::string& column_type,
                                                                          bool is_jsonl, const std::string& newline);
qv::Result<std::shared_ptr<CustomSourceDataFormat>> NewCustomSourceDataFormat(const std::vector<Column>& columns,
                                                                              const std::string& name,
                                                                              const std::string& param_str);
qv::Result<std::shared_ptr<DelimitedSourceDataFormat>> NewDelimitedSourceDataFormat(
    const std::vector<Column>& columns, const std::string& delimiter, const std::string& eol_prefix,
    const std::string& quote, const std::string& escape);
qv::Result<std::shared_ptr<CSVTargetDataFormat>> NewCSVTargetDataFormat(const std::vector<Column>& columns,
                                                                        const CSVTargetDataFormatOpts& opts);

// Reads key='value' / key="value" items separated by commas; each item is
// kept in its written form.
qv::Result<std::vector<std::string>> ParseCustomParamString(const std::string& text);

}  // namespace qvss::shared
