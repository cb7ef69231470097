#include "qvss/common/jobconfig/job_config.h"

#include <yaml-cpp/yaml.h>

#include "qv/sprintf.h"
#include "qv/yaml.h"

namespace qvss::jobconfig {

const qv::Status ErrNoSourcesFound = qv::NewError("no sources found in config file, use one of KAFKA|FILE|RABBITMQ");
const qv::Status ErrTooManySources =
    qv::NewError("too many sources in config file, just use one of KAFKA|FILE|RABBITMQ");

namespace {

// Presence of the three source sections: a mapping value (an empty one too)
// is present, a null value or no key absent.
struct ConfigDetectorForV1AndV2 {
  bool Kafka = false;
  bool File = false;
  bool RabbitMQ = false;

  qv::Status validate() const {
    int n = Kafka + File + RabbitMQ;
    if (n == 0) return ErrNoSourcesFound;
    if (n > 1) return ErrTooManySources;
    return qv::Status();
  }
};

qv::Result<ConfigDetectorForV1AndV2> Detect(const std::string& content) {
  YAML::Node root;
  try {
    root = qv::LoadYaml(content);
  } catch (const YAML::Exception& e) {
    return qv::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  ConfigDetectorForV1AndV2 d;
  if (!root.IsDefined() || root.IsNull()) return d;
  if (!root.IsMap()) return qv::Errorf("yaml: line %d: cannot unmarshal the document into a mapping", root.Mark().line + 1);
  auto present = [&](const char* key, bool* flag) -> qv::Status {
    YAML::Node n = root[key];
    if (!n.IsDefined() || n.IsNull()) return qv::Status();
    if (!n.IsMap()) return qv::Errorf("yaml: line %d: cannot unmarshal %s into a mapping", n.Mark().line + 1, key);
    *flag = true;
    return qv::Status();
  };
  QV_RETURN_IF_ERROR(present("KAFKA", &d.Kafka));
  QV_RETURN_IF_ERROR(present("FILE", &d.File));
  QV_RETURN_IF_ERROR(present("RABBITMQ", &d.RabbitMQ));
  return d;
}

qv::Result<std::shared_ptr<JobConfig>> Parse(const std::string& content) {
  QV_ASSIGN_OR_RETURN(auto detector, Detect(content));
  QV_RETURN_IF_ERROR(detector.validate());
  auto jc = std::make_shared<JobConfig>();
  if (detector.Kafka) {
    QV_ASSIGN_OR_RETURN(jc->ForeignSourceKafka, kafkaconfig::ParseConfig(content));
  } else if (detector.File) {
    QV_ASSIGN_OR_RETURN(jc->ForeignSourceFile, fileconfig::ParseForeignSourceJobConfigOfV2(content));
  } else {
    QV_ASSIGN_OR_RETURN(jc->ForeignSourceRabbitMQ, rabbitmqconfig::ParseConfig(content));
  }
  jc->SetYamlContent(content);
  return jc;
}

}  // namespace

qv::Result<std::shared_ptr<JobConfig>> ParseConfigContent(const std::string& content) {
  auto jc = Parse(content);
  if (!jc.ok()) return qv::ErrWrap(jc.status(), "ParseConfigContent failed");
  return jc;
}

shared::QorvaneConnection* JobConfig::GetQorvaneConnection() {
  if (ForeignSourceKafka) return &ForeignSourceKafka->DBConnection;
  if (ForeignSourceFile) return &ForeignSourceFile->DBConnection;
  if (ForeignSourceRabbitMQ) return &ForeignSourceRabbitMQ->DBConnection;
  if (ForeignTargetFile) return &ForeignTargetFile->DBConnection;
  return nullptr;
}

qv::Result<shared::ConfigCommonContainer*> JobConfig::GetContainer() {
  if (ForeignSourceKafka) return static_cast<shared::ConfigCommonContainer*>(ForeignSourceKafka.get());
  if (ForeignSourceFile) return static_cast<shared::ConfigCommonContainer*>(ForeignSourceFile.get());
  if (ForeignSourceRabbitMQ) return static_cast<shared::ConfigCommonContainer*>(ForeignSourceRabbitMQ.get());
  return qv::NewError("both is empty");
}

qv::Status JobConfig::Validate() {
  if (ForeignSourceKafka) QV_RETURN_IF_ERROR(ForeignSourceKafka->Validate());
  if (ForeignSourceFile) QV_RETURN_IF_ERROR(ForeignSourceFile->Validate());
  if (ForeignSourceRabbitMQ) QV_RETURN_IF_ERROR(ForeignSourceRabbitMQ->Validate());
  int n = IsForeignSourceKafka() + IsForeignSourceFile() + IsForeignSourceRabbitMQ() + IsForeignTargetFile();
  if (n == 0) return ErrNoSourcesFound;
  if (n > 1) return ErrTooManySources;
  return qv::Status();
}

}  // namespace qvss::jobconfig
