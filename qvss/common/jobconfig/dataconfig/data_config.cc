/*
 * Turns a client's open request into the configuration of a data-API load.
 * GetDataConfigByOpenRequest builds the output section first, from the table and write mode, then
 * the input section, from the format and error limit; a failure in either ends the build. The
 * match, update and input columns pass the name and type checks of the unnamed namespace before
 * their section is returned. The request itself may change on the way, as one without a format
 * gets the protobuf format set.
 */
#include "qvss/common/jobconfig/dataconfig/data_config.h"

#include <cctype>

#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/log.h"
#include "qvss/server/api/open_request.h"

namespace qvss::dataconfig {

namespace {

const qv::Status ErrInvalidOperationMode = qv::NewError("Invalid operation mode");

// The data-API CSV form: rows come without a line end.
constexpr std::string_view kDataAPIFormatJob = "dataAPI";
// Columns named by the client whose types the table decides.
constexpr std::string_view kUndeclaredType = "__IGNORED__";

template <class Repeated>
std::vector<std::string> Strings(const Repeated& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

template <class Repeated>
std::vector<shared::Column> Columns(const Repeated& r) {
  std::vector<shared::Column> out;
  for (const auto& c : r) out.push_back(shared::Column{c.name(), c.type(), ""});
  return out;
}

// The client gives only names here, so each column carries the kUndeclaredType marker. The marker
// has the shape of a plain identifier and so passes ValidTypeName.
std::vector<shared::Column> NamedColumns(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::vector<shared::Column> out;
  for (const auto& n : names) out.push_back(shared::Column{n, std::string(kUndeclaredType), ""});
  return out;
}

// Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded. The parameter is
// unsigned because std::isalpha is undefined for most negative values, which a plain char can
// hold.
bool IdentifierStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IdentifierPart(unsigned char c) { return IdentifierStart(c) || std::isdigit(c) || c == '$'; }

// Length of the quoted identifier at the start of `s` (a double quote, the
// name with inner double quotes doubled, a double quote), 0 when there is
// none.
size_t QuotedIdentifierLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\0') return 0;
    if (s[i] != '"') continue;
    // A doubled quote stands for one quote inside the name, so both are skipped. In "a""b" the
    // pair at 2 and 3 is passed over, the quote at 5 closes, and the length is 6.
    if (i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
      continue;
    }
    // The closing quote is at i. "ab" closes at 3 and gives 4, while the empty name "" closes at 1
    // and counts as no identifier.
    return i > 1 ? i + 1 : 0;
  }
  return 0;
}

// A column name as the external table and the statements write it: a plain
// identifier or a quoted one, nothing else.
bool ValidColumnName(std::string_view s) {
  if (s.empty()) return false;
  // The quoted part must reach the end of the text: for "a" b the length is 3 but the size 5, so
  // the name is refused.
  if (s[0] == '"') return QuotedIdentifierLength(s) == s.size();
  if (!IdentifierStart(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s.substr(1))
    if (!IdentifierPart(c)) return false;
  return true;
}

// A type name: words and quoted identifiers, dots between them, modifiers of
// whole numbers in parentheses and array bounds ("numeric(10,2)",
// "timestamp(3) with time zone", "pg_catalog.\"char\"", "int[]").
bool ValidTypeName(std::string_view s) {
  // Set once a word or quoted identifier is seen. Without it an empty text, "." or "(3)" would
  // pass as a type.
  bool word = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      ++i;
    } else if (IdentifierStart(c)) {
      while (i < s.size() && IdentifierPart(static_cast<unsigned char>(s[i]))) ++i;
      word = true;
    } else if (c == '"') {
      size_t n = QuotedIdentifierLength(s.substr(i));
      if (n == 0) return false;
      i += n;
      word = true;
    } else if (c == '.') {
      ++i;
    } else if (c == '(' || c == '[') {
      const char close = c == '(' ? ')' : ']';
      // The group ends at the first closing mark, so nesting fails: in "a((1))" the inner
      // parenthesis is not an allowed character.
      size_t end = s.find(close, i);
      if (end == std::string_view::npos) return false;
      for (size_t k = i + 1; k < end; ++k) {
        const char d = s[k];
        // Digits and spaces may stand in both kinds of group, commas and minus signs only in
        // parentheses. So "numeric(10,-2)" passes and "int[1,2]" does not.
        if (!std::isdigit(static_cast<unsigned char>(d)) && d != ' ' && (c != '(' || (d != ',' && d != '-')))
          return false;
      }
      i = end + 1;
    } else {
      // Semicolons, single quotes, tabs and a hyphen outside parentheses all end here.
      return false;
    }
  }
  return word;
}

// The names and types that a client gives go into the external table's
// definition and the load statement as they are written: they must be
// names and types.
qv::Status CheckColumnNames(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!ValidColumnName(n)) return qv::Errorf("invalid column name %q", n);
  return qv::Status();
}

qv::Status CheckColumns(const std::vector<shared::Column>& columns) {
  for (const auto& c : columns) {
    if (!ValidColumnName(c.Name)) return qv::Errorf("invalid column name %q", c.Name);
    // An empty type is let through because Avro and binary source columns are given a name only.
    if (!c.Type.empty() && !ValidTypeName(c.Type)) return qv::Errorf("invalid type %q of column %q", c.Type, c.Name);
  }
  return qv::Status();
}

}  // namespace

std::string convertErrorLimit(int64_t count, int32_t percentage) { return api::ErrorLimitText(count, percentage); }

// Reads the mode and the columns it matches and updates. The insert columns describe the incoming
// fields, so getDataConfigInput takes those.
qv::Result<shared::ConfigQorvaneOutput> getDataConfigOutput(const api::OpenRequest& req) {
  shared::ConfigQorvaneOutput o;
  o.Table = req.tablename();
  o.Schema = req.schemaname();
  switch (req.Option_case()) {
    case api::OpenRequest::kInsertOption:
      o.Mode = "insert";
      break;
    case api::OpenRequest::kUpdateOption:
      o.Mode = "update";
      o.MatchColumns = Strings(req.updateoption().matchcolumns());
      o.UpdateColumns = Strings(req.updateoption().updatecolumns());
      o.UpdateCondition = req.updateoption().condition();
      break;
    case api::OpenRequest::kMergeOption:
      o.Mode = "merge";
      o.MatchColumns = Strings(req.mergeoption().matchcolumns());
      o.UpdateColumns = Strings(req.mergeoption().updatecolumns());
      o.UpdateCondition = req.mergeoption().condition();
      break;
    case api::OpenRequest::OPTION_NOT_SET:
      // A request without a write mode is refused here; getDataConfigInput passes over the same
      // case with an empty limit.
      return ErrInvalidOperationMode;
  }
  QV_RETURN_IF_ERROR(CheckColumnNames(o.MatchColumns));
  QV_RETURN_IF_ERROR(CheckColumnNames(o.UpdateColumns));
  return o;
}

qv::Result<ConfigInput> getDataConfigInput(api::OpenRequest* req) {
  shared::ConfigInputOption option;
  std::string limit;
  switch (req->Option_case()) {
    case api::OpenRequest::kInsertOption: {
      const auto& i = req->insertoption();
      limit = convertErrorLimit(i.errorlimitcount(), i.errorlimitpercentage());
      option.Columns = NamedColumns(i.insertcolumns());
      break;
    }
    case api::OpenRequest::kMergeOption: {
      const auto& m = req->mergeoption();
      limit = convertErrorLimit(m.errorlimitcount(), m.errorlimitpercentage());
      option.Columns = NamedColumns(m.insertcolumns());
      break;
    }
    // An update brings no insert columns, so the list stays empty unless the format fills it.
    case api::OpenRequest::kUpdateOption: {
      const auto& u = req->updateoption();
      limit = convertErrorLimit(u.errorlimitcount(), u.errorlimitpercentage());
      break;
    }
    case api::OpenRequest::OPTION_NOT_SET:
      break;
  }
  // The insert columns are the fields of each row, in their order, unless
  // the format names columns of its own (an empty list names none).
  if (req->Format_case() == api::OpenRequest::FORMAT_NOT_SET) req->set_proto("PROTOBUF");
  // The case is read after the default is set, so a request that came without a format takes the
  // kProto branch.
  switch (req->Format_case()) {
    case api::OpenRequest::kCustom: {
      const auto& f = req->custom();
      option.Format = "CUSTOM";
      // The format's columns replace the insert columns and are not added to them: with insert
      // columns a and b and a format column x, only x remains.
      if (f.columns_size() > 0) option.Columns = Columns(f.columns());
      option.CustomOption.Name = f.name();
      option.CustomOption.ParamStr = api::CustomFormatterParams(f);
      break;
    }
    case api::OpenRequest::kJson: {
      const auto& f = req->json();
      option.Format = "JSON";
      // Replaces the insert columns even when the name is empty, and CheckColumns then refuses the
      // empty name.
      option.Columns = {shared::Column{f.column().name(), f.column().type(), ""}};
      break;
    }
    case api::OpenRequest::kAvro: {
      const auto& f = req->avro();
      option.Format = "AVRO";
      // Without a source column name the insert columns stay in place.
      if (!f.source_column_name().empty()) option.Columns = {shared::Column{f.source_column_name(), "", ""}};
      auto& a = option.AvroOption;
      a.SchemaURL = f.schema_url();
      a.BytesToBase64 = f.bytes_to_base64();
      a.IgnoreDeserializeError = f.ignore_deserialize_error();
      a.SchemaPathOnQvdb = f.schema_path_on_qvdb();
      a.SchemaCaOnQvdb = f.schema_ca_on_qvdb();
      a.SchemaCertOnQvdb = f.schema_cert_on_qvdb();
      a.SchemaKeyOnQvdb = f.schema_key_on_qvdb();
      a.SchemaMinTlsVersion = f.schema_min_tls_version();
      break;
    }
    case api::OpenRequest::kBinary: {
      const auto& f = req->binary();
      option.Format = "BINARY";
      if (!f.source_column_name().empty()) option.Columns = {shared::Column{f.source_column_name(), "", ""}};
      break;
    }
    case api::OpenRequest::kCsv: {
      const auto& f = req->csv();
      option.Format = "CSV";
      if (f.columns_size() > 0) option.Columns = Columns(f.columns());
      auto& c = option.CSVOption;
      c.Delimiter = f.delimiter();
      c.Quote = f.quote();
      c.Null = f.null();
      c.Escape = f.escape();
      c.ForceNotNull = f.force_not_null();
      c.NewLine = f.newline();
      c.FillMissingFields = f.fill_missing_fields();
      c.Header = f.header();
      c.FormatJob = std::string(kDataAPIFormatJob);
      break;
    }
    case api::OpenRequest::kDelimited: {
      const auto& f = req->delimited();
      option.Format = "DELIMITED";
      if (f.columns_size() > 0) option.Columns = Columns(f.columns());
      option.DelimitedOption.Delimiter = f.delimiter();
      break;
    }
    case api::OpenRequest::kProto:
      option.Format = "PROTOBUF";
      break;
    case api::OpenRequest::FORMAT_NOT_SET:
      Glogger().Errorf("%s formatter is not supported!", std::to_string(req->Format_case()));
      break;
  }
  // Stands after the switch to see the final list, whichever message supplied it, and before the
  // formatter is built from it.
  QV_RETURN_IF_ERROR(CheckColumns(option.Columns));
  ConfigInput input;
  QV_ASSIGN_OR_RETURN(input.Content, shared::NewSourceDataFormatterFromConfigInputOption(&option));
  QV_RETURN_IF_ERROR(kafkaconfig::ApplyErrorLimitRule(limit));
  input.ErrorLimit = shared::ErrorLimit(limit);
  return input;
}

qv::Result<std::shared_ptr<Config>> GetDataConfigByOpenRequest(api::OpenRequest* req) {
  constexpr std::string_view kContext = "GetDataConfigByOpenRequest failed";
  // The output goes first, so a request with no write mode or a bad match column is refused before
  // getDataConfigInput can set a format on it.
  auto output = getDataConfigOutput(*req);
  if (!output.ok()) return qv::ErrWrap(output.status(), kContext);
  auto input = getDataConfigInput(req);
  if (!input.ok()) return qv::ErrWrap(input.status(), kContext);
  auto c = std::make_shared<Config>();
  c->Input = std::move(*input);
  c->Output = std::move(*output);
  c->Metadata.Schema = req->stagingschema();
  return c;
}

// getDataConfigInput sets neither Filter nor Encoding, so both are empty in a configuration as
// built here.
shared::ConfigForeignInput Config::GetForeignInput() {
  return shared::ConfigForeignInput{Input.Filter, Input.Encoding, Input.ErrorLimit};
}

// The rows come from the client, so there are no input tables to list. No return follows, so
// PanicUnsupported must not come back.
std::vector<shared::ConfigQorvaneInput*> Config::GetQorvaneInputs() {
  shared::PanicUnsupported("foreign source job");
}

}  // namespace qvss::dataconfig
