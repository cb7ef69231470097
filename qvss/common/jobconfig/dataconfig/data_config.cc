#include "qvss/common/jobconfig/dataconfig/data_config.h"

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

std::vector<shared::Column> NamedColumns(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::vector<shared::Column> out;
  for (const auto& n : names) out.push_back(shared::Column{n, std::string(kUndeclaredType), ""});
  return out;
}

}  // namespace

std::string convertErrorLimit(int64_t count, int32_t percentage) { return api::ErrorLimitText(count, percentage); }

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
      return ErrInvalidOperationMode;
  }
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
    case api::OpenRequest::kUpdateOption: {
      const auto& u = req->updateoption();
      limit = convertErrorLimit(u.errorlimitcount(), u.errorlimitpercentage());
      break;
    }
    case api::OpenRequest::OPTION_NOT_SET:
      break;
  }
  if (req->Format_case() == api::OpenRequest::FORMAT_NOT_SET) req->set_proto("PROTOBUF");
  switch (req->Format_case()) {
    case api::OpenRequest::kCustom: {
      const auto& f = req->custom();
      option.Format = "CUSTOM";
      option.Columns = Columns(f.columns());
      option.CustomOption.Name = f.name();
      option.CustomOption.ParamStr = api::CustomFormatterParams(f);
      break;
    }
    case api::OpenRequest::kJson: {
      const auto& f = req->json();
      option.Format = "JSON";
      option.Columns = {shared::Column{f.column().name(), f.column().type(), ""}};
      break;
    }
    case api::OpenRequest::kAvro: {
      const auto& f = req->avro();
      option.Format = "AVRO";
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
      option.Columns = Columns(f.columns());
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
      option.Columns = Columns(f.columns());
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
  ConfigInput input;
  QV_ASSIGN_OR_RETURN(input.Content, shared::NewSourceDataFormatterFromConfigInputOption(&option));
  QV_RETURN_IF_ERROR(kafkaconfig::ApplyErrorLimitRule(limit));
  input.ErrorLimit = shared::ErrorLimit(limit);
  return input;
}

qv::Result<std::shared_ptr<Config>> GetDataConfigByOpenRequest(api::OpenRequest* req) {
  constexpr std::string_view kContext = "GetDataConfigByOpenRequest failed";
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

shared::ConfigForeignInput Config::GetForeignInput() {
  return shared::ConfigForeignInput{Input.Filter, Input.Encoding, Input.ErrorLimit};
}

std::vector<shared::ConfigQorvaneInput*> Config::GetQorvaneInputs() {
  shared::PanicUnsupported("foreign source job");
}

}  // namespace qvss::dataconfig
