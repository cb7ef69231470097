// Reading a V3 job text into the model and the structural checks.
#include <regex>

#include "qv/sprintf.h"
#include "qv/yaml.h"
#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/utils/util/util.h"

namespace qvss::parse {

namespace {

// An absent section counts as valid here, so a caller that needs the section must test for it
// first. The reference is not const because the check may change the format it runs on.
qv::Status CheckContent(std::optional<OmniForeignSourceDataFormat>& f) {
  return f ? f->check() : qv::Status();
}

}  // namespace

qv::Result<std::shared_ptr<V3>> parseContentByV3(const std::string& content) {
  constexpr std::string_view kContext = "parseByV3 failed";
  YAML::Node root;
  try {
    root = qv::LoadYaml(content);
  } catch (const YAML::Exception& e) {
    return qv::ErrWrap(qv::Errorf("While parsing config: %s", std::string(e.what())), kContext);
  }
  // An empty text, or one with only YAML comments, becomes an empty map and so yields a model with
  // default fields instead of an error. Its empty version then makes MatchStyle() false.
  if (!root.IsDefined() || root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) {
    // yaml-cpp counts lines from 0, hence the + 1.
    return qv::ErrWrap(qv::Errorf("While parsing config: line %d: the document is not a mapping", root.Mark().line + 1),
                       kContext);
  }
  auto model = std::make_shared<V3>();
  V3Decoder dec;
  // The V3Fields names are lower-case, so the keys are lowered before decoding; "Targets" and
  // "targets" reach the same field.
  dec.Decode(LowerKeys(root), *model, "");
  if (!dec.err.ok()) return qv::ErrWrap(dec.err, kContext);
  model->yamlContent = content;
  return model;
}

namespace {

// Where a byte sequence may be cut without splitting a UTF-8 character.
size_t CharStart(const std::string& s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string QuoteJobText(const std::string& text, const std::string& cause) {
  constexpr size_t kWhole = 1024, kWindow = 400;
  if (text.size() <= kWhole) return text;
  // The cause names the line of the fault when the reader knew it
  // ("line 12: ..."); the quote then starts a few lines before it.
  size_t fault = 0;
  // Nine digits at most keep std::stoul within range; a longer number fails the \b and counts as
  // no line given.
  static const std::regex kLine(R"(line (\d{1,9})\b)");
  std::smatch m;
  if (std::regex_search(cause, m, kLine)) {
    size_t line = std::stoul(m[1].str());
    for (size_t at = 0; line > 1 && at < text.size(); --line) {
      at = text.find('\n', at);
      if (at == std::string::npos) break;
      fault = ++at;
    }
  }
  size_t begin = 0;
  // Up to 100 bytes of context precede the fault, trimmed to a whole line. With fault at 5000 the
  // search starts at 4900; a line break at 4930 makes begin 4931, and the quote ends at 5331 at
  // the latest. If the line before is longer than that, the quote starts at the fault itself.
  if (fault > kWindow / 4) {
    begin = fault - kWindow / 4;
    size_t nl = text.find('\n', begin);
    begin = nl != std::string::npos && nl < fault ? nl + 1 : CharStart(text, begin);
  }
  size_t end = CharStart(text, std::min(text.size(), begin + kWindow));
  return qv::Sprintf("%s%s%s\n (quoted %d of the text's %d bytes, from byte %d)", begin > 0 ? "..." : "",
                     text.substr(begin, end - begin), end < text.size() ? "..." : "",
                     static_cast<int64_t>(end - begin), static_cast<int64_t>(text.size()),
                     static_cast<int64_t>(begin));
}

qv::Result<std::shared_ptr<jobconfig::JobConfig>> parseContentByConfigV1AndV2(const std::string& content) {
  auto jc = jobconfig::ParseConfigContent(content);
  if (jc.ok()) return jc;
  // The job text goes into the message: every secret in it is masked first,
  // and a long one is quoted only around the fault, so that the message
  // still fits an RPC status.
  return qv::ErrWrap(jc.status(), "parseContentByConfigV1AndV2 failed, content:\n " +
                                      QuoteJobText(util::MaskJobText(content), jc.status().message()) + "\n");
}

bool V3::MatchStyle() const { return kafkaconfig::ToLower(version) == "v3"; }

qv::Status V3::check() {
  auto sources_check = [&]() -> qv::Status {
    if (sources.empty()) return errNoMemberExists;
    for (auto& s : sources) QV_RETURN_IF_ERROR(s.check());
    return qv::Status();
  };
  auto targets_check = [&]() -> qv::Status {
    if (targets.empty()) return errNoMemberExists;
    for (auto& t : targets) QV_RETURN_IF_ERROR(t.check());
    return qv::Status();
  };
  // Targets are checked only once all sources pass, so a job with faults in both reports just the
  // source's. The test on s relies on ErrWrap leaving an ok status ok.
  qv::Status s = qv::ErrWrap(sources_check(), "check sources failed");
  if (s.ok()) s = qv::ErrWrap(targets_check(), "check targets failed");
  return qv::ErrWrap(s, "V3 check failed");
}

qv::Status OmniSource::check() {
  qv::Status s;
  // The first member present wins: with both kafka and file given, the source is kafka and the
  // file member is not checked at all. The type is set before the member's own check, so it stays
  // recorded even when that fails.
  if (kafka) {
    sourceType = kSourceKafka;
    s = kafka->check();
  } else if (file) {
    sourceType = kSourceFile;
    s = file->check();
  } else if (s3) {
    sourceType = kSourceS3;
    s = s3->check();
  } else if (rabbitmq) {
    sourceType = kSourceRabbitMQ;
    s = rabbitmq->check();
  } else if (qvdb) {
    sourceType = kSourceQvdb;
    s = qvdb->Check();
  } else {
    sourceType = kSourceNone;
    s = errSourceTypeUnknown;
  }
  return qv::ErrWrap(s, "OmniSource check failed");
}

std::string OmniSource::GetTopicOrURL() const {
  // The type vouches for the member that is dereferenced, so check() must have run and the member
  // must still be there. Before check() the result is empty.
  if (isKafka()) return kafka->topic;
  if (isFile()) return file->getFirstURI();
  return std::string();
}

qv::Status OmniKafkaSource::check() {
  auto run = [&]() -> qv::Status {
    // Either the key or the value format is enough; meta alone is not.
    if (!value_content && !key_content) return errContentIsEmpty;
    QV_RETURN_IF_ERROR(CheckContent(value_content));
    QV_RETURN_IF_ERROR(CheckContent(key_content));
    return CheckContent(meta);
  };
  return qv::ErrWrap(run(), "OmniKafkaSource check failed");
}

qv::Status OmniFileSource::check() {
  auto run = [&]() -> qv::Status {
    if (!content) return errContentIsEmpty;
    QV_RETURN_IF_ERROR(content->check());
    return CheckContent(meta);
  };
  return qv::ErrWrap(run(), "OmniFileSource check failed");
}

std::string OmniFileSource::getFirstURI() const {
  if (!uri.empty()) return uri[0];
  if (exec) return exec->command;
  return std::string();
}

qv::Status OmniS3Source::check() {
  auto run = [&]() -> qv::Status {
    if (!content) return errContentIsEmpty;
    QV_RETURN_IF_ERROR(content->check());
    // The section comes from the first uri only, and the pointer passed is null when the job has
    // no s3param.
    return s3config::CheckS3Param(s3param.get(), GetSection());
  };
  return qv::ErrWrap(run(), "OmniS3Source check failed");
}

std::string OmniS3Source::GetSection() const {
  constexpr std::string_view kOption = "section=";
  std::string first = getFirstURI();
  size_t p = first.find(kOption);
  if (p == std::string::npos) return "default";
  std::string name = first.substr(p + kOption.size());
  name = name.substr(0, name.find(' '));
  return name.empty() ? "default" : name;
}

qv::Status OmniRabbitMQSource::check() {
  // Unlike kafka and file sources, both formats may be missing here.
  QV_RETURN_IF_ERROR(CheckContent(meta));
  return CheckContent(data_content);
}

qv::Status OmniQVDBSource::Check() const {
  if (tables.empty() && queries.empty()) return qv::ErrWrap(errNoMemberExists, "qvdb source tables and queries");
  for (const auto& t : tables) {
    if (t.table.empty()) return qv::NewError("missing table name in qvdb source table");
  }
  return qv::Status();
}

qv::Status OmniTarget::check() {
  if (!qvdb && !file) return qv::ErrWrap(errNoMemberExists, "target check failed");
  // Unlike in OmniSource::check, the members do not exclude each other: when both are given, both
  // are checked.
  if (qvdb) QV_RETURN_IF_ERROR(qvdb->check());
  if (file) QV_RETURN_IF_ERROR(file->check());
  return qv::Status();
}

qv::Status OmniQVDBTarget::check() {
  if (tables.empty()) return qv::ErrWrap(errNoMemberExists, "qvdb target tables");
  for (auto& t : tables) {
    // Filling in the default changes the model itself. Until this has run, getRealMode() returns
    // null for a table without a mode.
    if (!t.mode) t.mode.emplace();
    QV_RETURN_IF_ERROR(t.mode->check());
  }
  return qv::Status();
}

qv::Status OmniFileTarget::check() {
  auto run = [&]() -> qv::Status {
    if (!content) return errContentIsEmpty;
    return content->check();
  };
  return qv::ErrWrap(run(), "OmniFileTarget check failed");
}

qv::Result<std::string> V3::Yaml() const {
  V3Encoder enc;
  enc.Write(*this);
  return enc.Text();
}

void V3::ClearQorvanePassword() {
  for (auto& s : sources) {
    // Only the text is emptied and the member stays; neither qvdb check reads the password, so the
    // model's check() result does not change.
    if (s.qvdb) s.qvdb->password.clear();
  }
  for (auto& t : targets) {
    if (t.qvdb) t.qvdb->password.clear();
  }
}

}  // namespace qvss::parse
