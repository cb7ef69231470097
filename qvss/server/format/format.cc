/*
 * Turns a job's source format settings into a record encoder and into the option texts that tell
 * the database side how to read its output. NewFormat picks the class from the runtime type of the
 * source; FormatData then encodes each record into a buffer from the pool, while GetFormatOption
 * writes the settings as SQL text. Both draw on the same configuration, so the bytes and the
 * declared options have to change together. Framed formats put a fixed header before the payload;
 * CSV goes out raw with a line end.
 */
#include "qvss/server/format/format.h"

#include "qv/sprintf.h"
#include "qvss/server/api/row_frame.h"

namespace qvss::format {

const qv::Status ErrNilPool = qv::NewError("fpool is nil");
const qv::Status ErrUnknownFormatter = qv::NewError("unknown formatter type");

// The caller supplies the surrounding single quotes. Backslashes pass through unchanged, so the
// result belongs in a plain literal and not in an E'' one.
std::string SQLLiteralBody(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string HexFirstByte(std::string_view s) {
  if (s.empty()) return "";
  // The uint8_t step stops sign extension: where char is signed, byte 0xe9 would otherwise print
  // as ffffffe9. There is no zero padding, so a tab gives \x9.
  return qv::Sprintf("\\x%x", static_cast<unsigned>(static_cast<uint8_t>(s[0])));
}

std::pair<std::string, std::string> transHexForQuote(std::string_view quote) {
  // Only a lone single quote takes the doubled form. Any other text is cut to its first byte and
  // needs the E prefix, so that SQL reads \x22 as one byte. Callers skip an empty quote
  // beforehand.
  if (quote == "'") return {"", "''"};
  return {"E", HexFirstByte(quote)};
}

qv::Result<FDataPtr> FramedFormat::FormatData(const FPool* pool, Bytes input) const {
  if (pool == nullptr) return ErrNilPool;
  FDataPtr d = pool->Get();
  // Magic() is virtual, so this one body serves the framed formats that do not override it. An
  // empty input still yields a frame, with length 0.
  AppendFrame(d->MutableBuffer(), Magic(), input);
  return d;
}

std::vector<std::string> AvroFormat::GetFormatOption() const {
  std::vector<std::string> o;
  if (bytesToBase64_) o.push_back("bytes_to_base64='1'");
  // The same emptiness test picks the magic in AvroFormat::Magic(), so a path option and the
  // schema-file magic go together.
  if (!schemaPathOnQvdb_.empty()) o.push_back(qv::Sprintf("schema_json_path='%s'", SQLLiteralBody(schemaPathOnQvdb_)));
  if (ignoreDeserializeError_) o.push_back("ignore_deserialize_error='1'");
  return o;
}

uint16_t ConfluentAvroFormat::Magic() const { return kMagicConfluentAvro; }

std::vector<std::string> ConfluentAvroFormat::GetFormatOption() const {
  // The registry address is cut into pieces of 64 bytes: the database side
  // keeps option values in fixed-size slots and joins them again.
  constexpr size_t kPiece = 64;
  std::vector<std::string> o;
  // Cutting comes before escaping, so a doubled quote is never split between two options. A
  // 65-byte address gives schema_url_0 with 64 bytes and schema_url_1 with one; an empty address
  // gives none.
  for (size_t i = 0, n = 0; i < o_.schemaURL.size(); i += kPiece, ++n) {
    o.push_back(qv::Sprintf("schema_url_%d='%s'", n, SQLLiteralBody(std::string_view(o_.schemaURL).substr(i, kPiece))));
  }
  if (o_.bytesToBase64) o.push_back("bytes_to_base64='1'");
  if (o_.ignoreDeserializeError) o.push_back("ignore_deserialize_error='1'");
  auto add = [&](const char* f, const std::string& v) {
    if (!v.empty()) o.push_back(qv::Sprintf(f, SQLLiteralBody(v)));
  };
  add("schema_ca_path='%s'", o_.schemaCaOnQvdb);
  add("schema_cert_path='%s'", o_.schemaCertOnQvdb);
  add("schema_key_path='%s'", o_.schemaKeyOnQvdb);
  add("schema_min_tls='%s'", o_.schemaMinTlsVersion);
  return o;
}

uint16_t BinaryFormat::Magic() const { return kMagicBinary; }
uint16_t JSONFormat::Magic() const { return kMagicJSON; }
uint16_t DelimitedFormat::Magic() const { return kMagicDelimited; }
uint16_t CustomFormat::Magic() const { return kMagicCustom; }

qv::Result<FDataPtr> JSONFormat::FormatData(const FPool* pool, Bytes input) const {
  // An empty separator must not reach the loop below: find would match at 0 and remove_prefix
  // would drop nothing, so it would never end. Such records go out as one frame.
  if (!IsJsonl || NewLine.empty()) return FramedFormat::FormatData(pool, input);
  if (pool == nullptr) return ErrNilPool;
  FDataPtr d = pool->Get();
  auto& out = d->MutableBuffer();
  std::string_view rest(reinterpret_cast<const char*>(input.data()), input.size());
  while (!rest.empty()) {
    size_t at = rest.find(NewLine);
    // Without a further separator, at is npos and substr takes the whole remainder, so a last line
    // lacking its separator is still framed.
    std::string_view piece = rest.substr(0, at);
    // Blank pieces are skipped, so input made only of separators leaves the buffer empty and still
    // succeeds.
    if (!piece.empty()) AppendFrame(out, kMagicJSON, AsBytes(piece));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + NewLine.size());
  }
  return d;
}

std::vector<std::string> DelimitedFormat::GetFormatOption() const {
  std::vector<std::string> o;
  if (!delimiter_.empty()) o.push_back(qv::Sprintf("delimiter='%s'", SQLLiteralBody(delimiter_)));
  if (!eolPrefix_.empty()) o.push_back(qv::Sprintf("eol_prefix='%s'", SQLLiteralBody(eolPrefix_)));
  if (!escape_.empty()) o.push_back(qv::Sprintf("escape=E'%s'", HexFirstByte(escape_)));
  if (!quote_.empty()) {
    auto [prefix, text] = transHexForQuote(quote_);
    o.push_back(qv::Sprintf("quote=%s'%s'", prefix, text));
  }
  return o;
}

std::vector<std::string> CustomFormat::GetFormatOption() const {
  std::string quoted;
  // The name sits between double quotes here, so those are the ones to double: f"g becomes
  // func_name="f""g". Single quotes stay as they are.
  for (char c : name_) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  std::vector<std::string> o{"func_name=\"" + quoted + "\""};
  o.insert(o.end(), options_.begin(), options_.end());
  return o;
}

qv::Result<FDataPtr> ProtobufFormat::FormatData(const FPool* pool, Bytes input) const {
  if (pool == nullptr) return ErrNilPool;
  FDataPtr d = pool->Get();
  auto& out = d->MutableBuffer();
  // The header stores the length in 32 bits, so the check has to come before the cast, which would
  // silently cut off the high bits.
  if (input.size() > UINT32_MAX) return api::ErrRowFrameTooLarge;
  uint8_t h[api::kRowFrameHeaderSize];
  api::EncodeRowFrameHeader(static_cast<uint32_t>(input.size()), h);
  ReserveMore(out, sizeof h + input.size());
  out.insert(out.end(), h, h + sizeof h);
  out.insert(out.end(), input.begin(), input.end());
  return d;
}

// A null source fails each dynamic_cast and so ends at ErrUnknownFormatter without a check of its
// own.
qv::Result<std::shared_ptr<Format>> NewFormat(const shared::SourceDataFormatter* source) {
  if (auto* a = dynamic_cast<const shared::AvroSourceDataFormat*>(source)) {
    // A registry address wins over a schema file: when both are set, SchemaPathOnQvdb is not
    // carried over.
    if (!a->SchemaURL.empty()) {
      ConfluentAvroOptions o;
      o.schemaURL = a->SchemaURL;
      o.bytesToBase64 = a->BytesToBase64;
      o.ignoreDeserializeError = a->IgnoreDeserializeError;
      o.schemaCaOnQvdb = a->SchemaCaOnQvdb;
      o.schemaCertOnQvdb = a->SchemaCertOnQvdb;
      o.schemaKeyOnQvdb = a->SchemaKeyOnQvdb;
      o.schemaMinTlsVersion = a->SchemaMinTlsVersion;
      return std::shared_ptr<Format>(std::make_shared<ConfluentAvroFormat>(std::move(o)));
    }
    return std::shared_ptr<Format>(
        std::make_shared<AvroFormat>(a->BytesToBase64, a->SchemaPathOnQvdb, a->IgnoreDeserializeError));
  }
  if (auto* c = dynamic_cast<const shared::CSVSourceDataFormat*>(source)) {
    CSVFormatOpts o;
    o.Delimiter = c->Delimiter;
    o.Quote = c->Quote;
    o.Null = c->Null;
    o.Escape = c->Escape;
    o.ForceNotNull = c->ForceNotNull;
    o.NewLine = c->NewLine;
    o.FillMissingFields = c->FillMissingFields;
    o.Header = c->Header;
    o.FormatJob = c->FormatJob;
    return std::shared_ptr<Format>(std::make_shared<CSVAndTextFormat>(std::move(o)));
  }
  if (auto* j = dynamic_cast<const shared::JSONSourceDataFormat*>(source)) {
    return std::shared_ptr<Format>(std::make_shared<JSONFormat>(j->IsJsonl, j->NewLine));
  }
  if (dynamic_cast<const shared::ProtobufSourceDataFormat*>(source)) {
    return std::shared_ptr<Format>(std::make_shared<ProtobufFormat>());
  }
  if (dynamic_cast<const shared::BinarySourceDataFormat*>(source)) {
    return std::shared_ptr<Format>(std::make_shared<BinaryFormat>());
  }
  if (auto* c = dynamic_cast<const shared::CustomSourceDataFormat*>(source)) {
    return std::shared_ptr<Format>(std::make_shared<CustomFormat>(c->Name, c->Options));
  }
  if (auto* d = dynamic_cast<const shared::DelimitedSourceDataFormat*>(source)) {
    return std::shared_ptr<Format>(std::make_shared<DelimitedFormat>(d->Delimiter, d->EolPrefix, d->Escape, d->Quote));
  }
  return ErrUnknownFormatter;
}

std::string CSVAndTextFormat::LineEnd(std::string_view new_line) {
  // LF, CR and CRLF are names for control characters; any other text is itself the line end, so
  // "||" ends records with two bars.
  if (new_line.empty() || new_line == "LF") return "\n";
  if (new_line == "CR") return "\r";
  if (new_line == "CRLF") return "\r\n";
  return std::string(new_line);
}

qv::Result<FDataPtr> CSVAndTextFormat::FormatData(const FPool* pool, Bytes input) const {
  if (pool == nullptr) return ErrNilPool;
  FDataPtr d = pool->Get();
  d->Write(input);
  if (o_.FormatJob != "dataAPI") {
    std::string end = LineEnd(o_.NewLine);
    std::string_view have = d->View();
    // The whole line end is compared, so with CRLF a record "a\n" becomes "a\n\r\n". An empty
    // record is shorter than the line end and becomes a line end alone.
    if (have.size() < end.size() || have.substr(have.size() - end.size()) != end) d->Write(end);
  }
  return d;
}

std::vector<std::string> CSVAndTextFormat::GetFormatOption() const {
  std::vector<std::string> o;
  if (o_.Header) o.push_back("header");
  if (!o_.Quote.empty()) {
    auto [prefix, text] = transHexForQuote(o_.Quote);
    o.push_back(qv::Sprintf("quote as %s'%s'", prefix, text));
  }
  if (!o_.Delimiter.empty()) o.push_back(qv::Sprintf("delimiter as E'%s'", HexFirstByte(o_.Delimiter)));
  if (!o_.Null.empty()) o.push_back(qv::Sprintf("null as '%s'", SQLLiteralBody(o_.Null)));
  if (!o_.ForceNotNull.empty()) o.push_back(qv::Sprintf("force not null  %s", o_.ForceNotNull));
  if (!o_.Escape.empty()) o.push_back(qv::Sprintf("escape as E'%s'", HexFirstByte(o_.Escape)));
  // The option carries the setting as configured, such as CRLF, whereas FormatData writes the
  // bytes that LineEnd derives from it.
  if (!o_.NewLine.empty()) o.push_back(qv::Sprintf("newline '%s'", SQLLiteralBody(o_.NewLine)));
  if (o_.FillMissingFields) o.push_back("fill missing fields");
  return o;
}

}  // namespace qvss::format
