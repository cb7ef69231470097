// Record formats: how one source record is encoded for the database-side
// reader, and what FORMAT kind, formatter function and options the external
// table declares for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/server/format/fdata.h"
#include "qvss/server/format/frame.h"

namespace qvss::format {

// "fpool is nil": a format called without a pool.
extern const qv::Status ErrNilPool;
// "unknown formatter type": no source format, or a kind without record format.
extern const qv::Status ErrUnknownFormatter;

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One record format. Holds configuration only; safe for concurrent use.
class Format {
 public:
  virtual ~Format() = default;
  // Encodes one source record into a buffer taken from `pool`; ErrNilPool
  // without one. Encoding never fails otherwise: the database side rejects
  // payloads it cannot decode.
  virtual qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes input) const = 0;
  // The FORMAT kind of the external table ("CUSTOM", "CSV").
  virtual std::string GetFormat() const = 0;
  // The formatter function; empty for CSV.
  virtual std::string GetFormatFunction() const = 0;
  // The option texts of the FORMAT clause, in order.
  virtual std::vector<std::string> GetFormatOption() const = 0;
  // Whether the database-side formatter renders each record as json text
  // and takes json_path_N options: the parts of the record that reach json
  // or jsonb columns, where it rejects values JSON cannot hold.
  virtual bool RendersJsonRecords() const { return false; }
};

// A record format that frames every record with one magic.
class FramedFormat : public Format {
 public:
  qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes input) const override;
  std::string GetFormat() const override { return "CUSTOM"; }

 protected:
  virtual uint16_t Magic() const = 0;
};

class AvroFormat : public FramedFormat {
 public:
  AvroFormat(bool bytes_to_base64, std::string schema_path_on_qvdb, bool ignore_deserialize_error)
      : bytesToBase64_(bytes_to_base64),
        schemaPathOnQvdb_(std::move(schema_path_on_qvdb)),
        ignoreDeserializeError_(ignore_deserialize_error) {}
  std::string GetFormatFunction() const override { return "avro_in"; }
  std::vector<std::string> GetFormatOption() const override;
  bool RendersJsonRecords() const override { return true; }

 protected:
  uint16_t Magic() const override { return schemaPathOnQvdb_.empty() ? kMagicAvro : kMagicAvroSchemaFile; }

 private:
  bool bytesToBase64_;
  std::string schemaPathOnQvdb_;
  bool ignoreDeserializeError_;
};

// Settings of the schema-registry Avro format.
struct ConfluentAvroOptions {
  std::string schemaURL;
  bool bytesToBase64 = false;
  bool ignoreDeserializeError = false;
  std::string schemaCaOnQvdb, schemaCertOnQvdb, schemaKeyOnQvdb, schemaMinTlsVersion;
};

class ConfluentAvroFormat : public FramedFormat {
 public:
  explicit ConfluentAvroFormat(ConfluentAvroOptions o) : o_(std::move(o)) {}
  std::string GetFormatFunction() const override { return "confluent_avro_in"; }
  std::vector<std::string> GetFormatOption() const override;
  bool RendersJsonRecords() const override { return true; }

 protected:
  uint16_t Magic() const override;

 private:
  ConfluentAvroOptions o_;
};

class BinaryFormat : public FramedFormat {
 public:
  std::string GetFormatFunction() const override { return "binary_in"; }
  std::vector<std::string> GetFormatOption() const override { return {}; }

 protected:
  uint16_t Magic() const override;
};

// JSON documents; with JSON lines every non-empty piece between separators
// becomes a frame of its own, all in one buffer.
class JSONFormat : public FramedFormat {
 public:
  JSONFormat(bool is_jsonl, std::string new_line) : IsJsonl(is_jsonl), NewLine(std::move(new_line)) {}
  qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes input) const override;
  std::string GetFormatFunction() const override { return "json_in"; }
  std::vector<std::string> GetFormatOption() const override { return {}; }

  const bool IsJsonl;
  const std::string NewLine;

 protected:
  uint16_t Magic() const override;
};

// The delimited settings that the file reader needs.
struct DeliOptios {
  std::string EolPrefix, QuoteStr, EscapeStr;
};

class DelimitedFormat : public FramedFormat {
 public:
  DelimitedFormat(std::string delimiter, std::string eol_prefix, std::string escape, std::string quote)
      : delimiter_(std::move(delimiter)), eolPrefix_(std::move(eol_prefix)), escape_(std::move(escape)), quote_(std::move(quote)) {}
  std::string GetFormatFunction() const override { return "delimited_in"; }
  std::vector<std::string> GetFormatOption() const override;
  DeliOptios GetDeliOptions() const { return {eolPrefix_, quote_, escape_}; }

 protected:
  uint16_t Magic() const override;

 private:
  std::string delimiter_, eolPrefix_, escape_, quote_;
};

// Bytes for a user's formatter function, called by the key/value container.
class CustomFormat : public FramedFormat {
 public:
  CustomFormat(std::string name, std::vector<std::string> options) : name_(std::move(name)), options_(std::move(options)) {}
  std::string GetFormatFunction() const override { return name_; }
  std::vector<std::string> GetFormatOption() const override;

 protected:
  uint16_t Magic() const override;

 private:
  std::string name_;
  std::vector<std::string> options_;
};

// One serialised row message in the protobuf frame (marker, length).
class ProtobufFormat : public Format {
 public:
  qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes input) const override;
  std::string GetFormat() const override { return "CUSTOM"; }
  std::string GetFormatFunction() const override { return "protobuf_in"; }
  std::vector<std::string> GetFormatOption() const override { return {}; }
};

// The CSV options, copied from the job's CSV source format (FormatJob is
// "dataAPI" when the data API feeds the table).
using CSVFormatOpts = shared::CSVSourceDataFormatOpts;

// CSV records travel unframed: the raw record, a line end added.
class CSVAndTextFormat : public Format {
 public:
  explicit CSVAndTextFormat(CSVFormatOpts o, std::string formatter = "CSV")
      : formatter_(std::move(formatter)), o_(std::move(o)) {}
  qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes input) const override;
  std::string GetFormat() const override { return formatter_; }
  std::string GetFormatFunction() const override { return ""; }
  std::vector<std::string> GetFormatOption() const override;
  const CSVFormatOpts& GetCsvOptions() const { return o_; }

  // The line end that a record must end with for `new_line`.
  static std::string LineEnd(std::string_view new_line);

 private:
  std::string formatter_;
  CSVFormatOpts o_;
};

// The record format of a job's source data format; ErrUnknownFormatter for
// none or a kind without record format.
qv::Result<std::shared_ptr<Format>> NewFormat(const shared::SourceDataFormatter* source);

// The written form of a quote setting: {"", "''"} for a single quote, else
// {"E", the hexadecimal form of its first byte}.
std::pair<std::string, std::string> transHexForQuote(std::string_view quote);

// "\x" and the lower-case hexadecimal value of the first byte of `s`
// ("\x2c" for a comma, "\x9" for a tab); empty for an empty text.
std::string HexFirstByte(std::string_view s);

// `s` as the inside of an SQL string literal: single quotes doubled.
std::string SQLLiteralBody(std::string_view s);

}  // namespace qvss::format
