// The job configuration of a data-API load (namespace dataconfig): built from
// the client's open request and handed to the load engine. There is no job
// file, job key or schedule for such a load.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/server/api/proto/qvss.pb.h"

namespace qvss::dataconfig {

struct ConfigInput {
  std::shared_ptr<shared::SourceDataFormatter> Content;
  std::string Filter;
  std::string Encoding;
  shared::ErrorLimit ErrorLimit;
};

class Config : public shared::ConfigCommonContainer {
 public:
  shared::QorvaneConnection DBConnection;  // empty: the session holds the connection
  ConfigInput Input;
  shared::ConfigQorvaneOutput Output;
  shared::ConfigMetadata Metadata;  // SCHEMA: the staging schema

  shared::ConfigAlert* GetAlert() override { return nullptr; }
  std::string GetConfigKeyByID(int) override { return std::string(); }
  shared::ConfigForeignInput GetForeignInput() override;
  std::vector<shared::ConfigQorvaneInput*> GetQorvaneInputs() override;
  shared::ConfigQorvaneOutput* GetQorvaneOutput() override { return &Output; }
  std::vector<shared::ConfigQorvaneOutput*> GetQorvaneOutputs() override { return {&Output}; }
  shared::ConfigMetadata* GetMetadata() override { return &Metadata; }
  shared::ConfigSchedule* GetSchedule() override { return nullptr; }
};

// The configuration of an open request. A request without a format is changed
// to name the protobuf format. Errors read "GetDataConfigByOpenRequest failed:
// <cause>".
qv::Result<std::shared_ptr<Config>> GetDataConfigByOpenRequest(api::OpenRequest* req);

// The output section of a request's table and write mode.
qv::Result<shared::ConfigQorvaneOutput> getDataConfigOutput(const api::OpenRequest& req);
// The input section: formatter, error limit.
qv::Result<ConfigInput> getDataConfigInput(api::OpenRequest* req);
// A non-zero count, else a non-zero percentage with "%", else "0".
std::string convertErrorLimit(int64_t count, int32_t percentage);

}  // namespace qvss::dataconfig
