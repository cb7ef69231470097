#include "qvss/server/loader/jobs/factory.h"

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/common/source_job.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/server/loader/fileunload/file_unload.h"
#include "qvss/server/loader/kafkaload/kafka_job.h"
#include "qvss/server/loader/s3load/s3_job.h"

namespace qvss::jobs {

const qv::Status errHashInShadowIsEmpty = qv::NewError("hash string in shadow is empty");
const qv::Status errBuildJob = qv::NewError("build job instance failed, check the config");

namespace {

constexpr std::string_view kShadowPrefix = "SHADOW:";

const qv::Status errUnshadow = qv::NewError("fail to unshadow password");

// The plain text of a shadowed password, decrypted with the configured
// shadow key (empty when none: the shadowing service's default key).
qv::Result<std::string> unshadow(const builder& b, const std::string& shadowed) {
  const std::string form = shadowed.substr(kShadowPrefix.size());
  if (form.empty()) return errHashInShadowIsEmpty;
  const std::string key = b.serverConfig->GetShadowKey();
  return b.intelligence->Decrypt(qv::Context::Background(), KeyText(key, form));
}

}  // namespace

qv::Status UnshadowPasswords(const builder& b, jobconfig::JobConfig& jc) {
  if (shared::QorvaneConnection* conn = jc.GetQorvaneConnection(); conn && IsShadowed(conn->Password)) {
    QV_ASSIGN_OR_RETURN(std::string plain, unshadow(b, conn->Password));
    conn->SetPassword(std::move(plain));
  }
  if (jc.ForeignSourceKafka) {
    auto& props = jc.ForeignSourceKafka->Properties;
    if (auto it = props.find("sasl.password"); it != props.end() && IsShadowed(it->second)) {
      QV_ASSIGN_OR_RETURN(std::string plain, unshadow(b, it->second));
      if (plain != it->second) it->second = std::move(plain);
    }
  }
  return qv::Status::OK();
}

namespace {

// The RabbitMQ queue and stream job kinds plug in here (a queue job when
// the source names a queue, else a stream job); until they exist a RabbitMQ
// job file cannot be built.
qv::Result<std::shared_ptr<Job>> newRabbitMQJob(const builder&, const std::string&, jobconfig::JobConfig&) {
  return errBuildJob;
}

template <typename T>
qv::Result<std::shared_ptr<Job>> asJob(qv::Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.status();
  return std::static_pointer_cast<Job>(*std::move(r));
}

}  // namespace

bool IsShadowed(const std::string& text) { return text.size() > 6 && text.rfind(kShadowPrefix, 0) == 0; }

Option WithId(std::string id) {
  return [id = std::move(id)](builder& b) { b.id = id; };
}
Option WithQvfdistServer(std::shared_ptr<qvfdist::Server> server) {
  return [server = std::move(server)](builder& b) { b.qvfdistServer = server; };
}
Option WithServerConfig(std::shared_ptr<const ::common::Config> config) {
  return [config = std::move(config)](builder& b) { b.serverConfig = config; };
}
Option WithIntelligence(std::shared_ptr<IntelligenceService> intelligence) {
  return [intelligence = std::move(intelligence)](builder& b) { b.intelligence = intelligence; };
}

qv::Result<std::shared_ptr<Job>> Create(const std::string& name, const std::string& yaml,
                                        const std::vector<Option>& options) {
  builder b;
  for (const auto& o : options) o(b);

  if (auto s3 = parse::OmniParseToS3(yaml)) {
    auto job = s3load::NewJob({*s3, b.serverConfig, b.qvfdistServer, b.id, name, yaml});
    if (job.ok()) return std::static_pointer_cast<Job>(*job);
  }

  QV_ASSIGN_OR_RETURN(auto jc, parse::OmniParseToJobConfig(yaml));
  if (b.serverConfig && b.intelligence) {
    qv::Status s = UnshadowPasswords(b, *jc);
    if (!s.ok()) return qv::ErrWrap(s, errUnshadow.message());
  }
  const std::string& text = jc->GetYamlContent();
  if (jc->ForeignSourceFile) {
    return asJob(fileload::NewJob({jc->ForeignSourceFile, b.serverConfig, b.qvfdistServer, b.id, name, text}));
  }
  if (jc->ForeignSourceKafka) {
    kafkaload::JobOptions o;
    o.Config = jc->ForeignSourceKafka;
    o.ServerConfig = b.serverConfig;
    o.QvfdistServer = b.qvfdistServer;
    o.Id = b.id;
    o.Name = name;
    o.Yaml = text;
    return asJob(kafkaload::NewJob(o));
  }
  if (jc->ForeignSourceRabbitMQ) return newRabbitMQJob(b, name, *jc);
  if (jc->ForeignTargetFile) {
    return asJob(fileunload::NewJob({jc->ForeignTargetFile, b.id, name, text}, b.serverConfig, b.qvfdistServer));
  }
  return errBuildJob;
}

qv::Result<int> EstimateLoad(const std::shared_ptr<Job>& job) {
  if (auto* k = dynamic_cast<kafkaload::KafkaJob*>(job.get())) {
    auto load = k->EstimateLoad();
    if (!load.ok()) return load.status();
    return *load;
  }
  if (auto* g = dynamic_cast<common::ForeignSourceQorvaneTargetJob*>(job.get())) return g->EstimateLoad();
  return 1;
}

}  // namespace qvss::jobs
