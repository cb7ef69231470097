// Conversion of upper-case job configurations into the V3 model, and job text
// of either dialect into V3 text or a checked V3 model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/parse/v3.h"

namespace qvss::parse {

// V3 text of a job text: a V3 text comes back unchanged (not checked); an
// upper-case one is read, converted and written. Errors read "ConfigConvert
// failed: <cause>".
qv::Result<std::string> ConfigConvert(const std::string& content);

// A checked V3 model of a job text of either dialect. Errors read
// "OmniParseToJobConfig failed: <cause>".
qv::Result<std::shared_ptr<V3>> OmniParseToV3(const std::string& content);

// The V3 model of an upper-case job configuration: one qvdb target and one
// source; what V3 cannot hold is dropped.
qv::Result<std::shared_ptr<V3>> JobConfigToV3(const jobconfig::JobConfig& jc);

qv::Result<std::shared_ptr<V3>> kafkaToV3(kafkaconfig::ForeignSourceJobConfig& c);
qv::Result<std::shared_ptr<V3>> fileToV3(fileconfig::ForeignSourceJobConfig& c);
qv::Result<std::shared_ptr<V3>> rabbitmqToV3(rabbitmqconfig::ForeignSourceJobConfig& c);

// A target table from an output section.
qv::Result<QvdbTargetTable> sharedOutput2Table(const shared::ConfigQorvaneOutput& o);
qv::Result<std::vector<QvdbTargetTable>> sharedOutputs2Tables(
    const std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>& outputs);

// The content member of a source formatter; absent for no formatter,
// shared::ErrorUnknownDataFormat for one V3 cannot express.
qv::Result<std::optional<OmniForeignSourceDataFormat>> formatConvert(
    const std::shared_ptr<shared::SourceDataFormatter>& f);

}  // namespace qvss::parse
