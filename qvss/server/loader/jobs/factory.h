// The job factory: turns a job's name and the text of its job file into a
// runnable job of the right kind. Every place that makes a job from text
// (the job service on submit and dry run, cluster mode when it lists or
// starts a stored job) goes through Create.
//
// Kinds are tried in a fixed order: the S3 form first (a valid V3 file
// whose first source is S3; when its job cannot be built that error is
// dropped and the text is read like any other), then by the parsed kind:
// file source, Kafka, RabbitMQ (a queue job when the source names a queue,
// else a stream job), file target.
//
// With both a server configuration and a shadowing service given, the
// database password of the job (and a Kafka job's "sasl.password") is
// decrypted when it is written "SHADOW:<text>". The S3 path never decrypts.
// The factory keeps no state between calls; any number of tasks may call it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/config.h"
#include "qvss/common/jobconfig/job_config.h"
#include "qvss/job.h"
#include "qvss/utils/qvfdist/server.h"

namespace qvss::jobs {

extern const qv::Status errHashInShadowIsEmpty;  // "hash string in shadow is empty"
extern const qv::Status errBuildJob;             // "build job instance failed, check the config"

// What one call of Create is given; private to the call.
struct builder {
  std::string id;  // empty: the job takes its configuration's job key
  std::shared_ptr<qvfdist::Server> qvfdistServer;
  std::shared_ptr<const ::common::Config> serverConfig;
  std::shared_ptr<IntelligenceService> intelligence;
};
using Option = std::function<void(builder&)>;

Option WithId(std::string id);
Option WithQvfdistServer(std::shared_ptr<qvfdist::Server> server);
Option WithServerConfig(std::shared_ptr<const ::common::Config> config);
Option WithIntelligence(std::shared_ptr<IntelligenceService> intelligence);

// A job, or an error and no job. Options apply in order; a later one for the
// same field wins. Parse errors come back as the parser wrote them,
// constructor errors unchanged; unshadowing errors read
// "fail to unshadow password: <cause>".
qv::Result<std::shared_ptr<Job>> Create(const std::string& name, const std::string& yaml,
                                        const std::vector<Option>& options = {});

// The load of a job for balancing: a Kafka job its own estimate (0 and the
// error when the brokers cannot be asked), a generic source job its source's
// estimate, every other job 1.
qv::Result<int> EstimateLoad(const std::shared_ptr<Job>& job);

// Step of Create (only with both a configuration and a shadowing service):
// replaces the shadowed database password of the first configuration
// present (Kafka, file, RabbitMQ, file target), then a Kafka job's
// "sasl.password", by their plain text. The first failure stops it and is
// returned unwrapped; a failed entry keeps its text.
qv::Status UnshadowPasswords(const builder& b, jobconfig::JobConfig& jc);

// Whether `text` is a shadowed password: longer than six characters and
// beginning with "SHADOW:".
bool IsShadowed(const std::string& text);

}  // namespace qvss::jobs
