/*
 * Checks an OpenRequest and derives the texts that describe its load. Everything turns on two
 * independent oneofs, Option and Format, through their case values. CheckOpenRequest demands a
 * session and an option, while the text functions also accept a request without them and fall back
 * to a default.
 */
#include "qvss/server/api/open_request.h"

#include "qvss/server/api/session.h"

namespace api {

qv::Status CheckOpenRequest(const OpenRequest& req) {
  if (!req.has_session()) return ErrMissingSession;
  // Only the chosen option's lists are examined. The first empty list decides the error, so a
  // merge with no lists at all reports its insert columns.
  switch (req.Option_case()) {
    case OpenRequest::kInsertOption:
      if (req.insertoption().insertcolumns_size() == 0) return ErrInsertColumnsNotProvided;
      break;
    case OpenRequest::kUpdateOption:
      if (req.updateoption().matchcolumns_size() == 0) return ErrMatchColumnsNotProvided;
      if (req.updateoption().updatecolumns_size() == 0) return ErrUpdateColumnsNotProvided;
      break;
    case OpenRequest::kMergeOption:
      if (req.mergeoption().insertcolumns_size() == 0) return ErrMergeInsertColumnsNotProvided;
      if (req.mergeoption().matchcolumns_size() == 0) return ErrMergeMatchColumnsNotProvided;
      if (req.mergeoption().updatecolumns_size() == 0) return ErrMergeUpdateColumnsNotProvided;
      break;
    case OpenRequest::OPTION_NOT_SET:
      return ErrOptionNotProvided;
  }
  return qv::Status::OK();
}

std::string OpenFormatName(const OpenRequest& req) {
  switch (req.Format_case()) {
    case OpenRequest::kAvro: return "AVRO";
    case OpenRequest::kBinary: return "BINARY";
    case OpenRequest::kCsv: return "CSV";
    case OpenRequest::kDelimited: return "DELIMITED";
    case OpenRequest::kJson: return "JSON";
    case OpenRequest::kCustom: return "CUSTOM";
    case OpenRequest::kProto:
    // A request that names no format is treated as protobuf, the same as one that selects `proto`.
    case OpenRequest::FORMAT_NOT_SET: return "PROTOBUF";
  }
  // Reached only when the case value matches no label above.
  return "PROTOBUF";
}

std::string OpenOperationName(const OpenRequest& req) {
  switch (req.Option_case()) {
    case OpenRequest::kInsertOption: return "insert";
    case OpenRequest::kUpdateOption: return "update";
    case OpenRequest::kMergeOption: return "merge";
    case OpenRequest::OPTION_NOT_SET: return "";
  }
  return "";
}

std::string ErrorLimitText(int64_t count, int32_t percentage) {
  // Any non-zero count wins, a negative one included: (5, 10) gives "5", (0, 20) gives "20%".
  if (count != 0) return std::to_string(count);
  if (percentage != 0) return std::to_string(percentage) + "%";
  return "0";
}

std::string OpenErrorLimitText(const OpenRequest& req) {
  switch (req.Option_case()) {
    case OpenRequest::kInsertOption:
      return ErrorLimitText(req.insertoption().errorlimitcount(), req.insertoption().errorlimitpercentage());
    case OpenRequest::kUpdateOption:
      return ErrorLimitText(req.updateoption().errorlimitcount(), req.updateoption().errorlimitpercentage());
    case OpenRequest::kMergeOption:
      return ErrorLimitText(req.mergeoption().errorlimitcount(), req.mergeoption().errorlimitpercentage());
    // Leaves the switch for the "0" below, the same text that an option with both limits at zero
    // gives.
    case OpenRequest::OPTION_NOT_SET:
      break;
  }
  return "0";
}

std::string CustomFormatterParams(const FormatCustom& format) {
  std::string out;
  for (int i = 0; i < format.options_size(); ++i) {
    // The separator goes before each option but the first, so "a" and "b" give "a,b" with no
    // trailing comma.
    if (i > 0) out += ',';
    out += format.options(i);
  }
  return out;
}

}  // namespace api
