// Property substitution: placeholders "{{name}}" in a job file replaced by
// the values given on the command line, and the requests built from the
// result.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qv/result.h"
#include "qvss/server/api/proto/job.pb.h"
#include "qvss/server/api/proto/public.pb.h"

namespace qvss::parse {

using PropertyTable = std::map<std::string, std::string>;

// Placeholder to value, and whether each placeholder has been used.
class propertyMap {
 public:
  // Replaces every given placeholder in a line that is not a YAML comment;
  // a placeholder left over is "property {{name}} is not set".
  qv::Result<std::string> replace(const std::string& line);
  void count(const std::string& placeholder) { cmap_[placeholder] = true; }
  // True, or false and one placeholder never used.
  std::pair<bool, std::string> isReplaceAll() const;

 private:
  friend propertyMap newPropertyMap(const PropertyTable& table);
  std::map<std::string, std::string> pmap_;
  std::map<std::string, bool> cmap_;
};

propertyMap newPropertyMap(const PropertyTable& table);

// The job file at `path` with the properties substituted; without a table
// the file comes back unchanged. The result uses "\n" line breaks. Errors
// read "parse config file failed: <path>: <cause>".
qv::Result<std::string> ProcessPropertyAndGetContent(const std::string& path, const PropertyTable* properties);

// A submit request with the substituted text; job_name is left empty.
qv::Result<api::SubmitJobRequest> OmniParseToSubmitRequest(const std::string& path, const PropertyTable* properties);
// A dry-run request with the substituted text.
qv::Result<api::DryrunRequest> OmniParseToDryRunRequest(const std::string& path, const PropertyTable* properties);

}  // namespace qvss::parse
