/*
 * Turns server replies, job texts and reset flags into the strings and small messages that the
 * client commands print or send. Job tables go through one aligner that measures cells in terminal
 * columns, while instance and progress rows use fixed formats or tabs. Time texts share one split
 * of a timestamp into UTC calendar fields and nanoseconds, so a missing time is handled in one
 * place. YAML is read for three purposes: to find where a job reads and writes, to take apart a
 * dry-run result, and to mask secrets before logging. Nothing here keeps state between calls, and
 * failures are returned as a status.
 */
#include "qvss/cmd/qvsscli/format.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>

#include <yaml-cpp/yaml.h>

#include "qv/sprintf.h"
#include "qv/yaml.h"
#include "qvss/common/jobconfig/job_config.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/server/api/status_code.h"
#include "qvss/utils/util/util.h"

namespace cmd {

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what gives this one a name that other files can link to.
const qv::Status errMsgTooManyForceResets = qv::NewError("too many force reset flags");

// The slash is cut off before the dot is looked for, so a dot in a directory name does not count:
// conf.d/orders has no extension and gives "orders". A given name is used as it stands, with its
// dots and slashes.
std::string determineJobName(const std::string& file, const std::string& name) {
  if (!name.empty()) return name;
  size_t slash = file.find_last_of('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// The message is filled while the flags are counted, but it is handed out only when the count is
// exactly 1, so a mix of two resets cannot reach a request. The empty optional is a success and
// differs from the error status.
qv::Result<std::optional<api::KafkaReset>> newKafkaReset(const ResetFlags& flags) {
  int count = 0;
  api::KafkaReset reset;
  if (flags.earliest) {
    ++count;
    reset.set_earliest(true);
  }
  if (flags.latest) {
    ++count;
    reset.set_latest(true);
  }
  if (!flags.timestamp.empty()) {
    ++count;
    reset.set_timestamp(flags.timestamp);
  }
  if (count == 0) return std::optional<api::KafkaReset>();
  if (count > 1) return errMsgTooManyForceResets;
  return std::optional<api::KafkaReset>(reset);
}

// Decodes one sequence per round, then classes its code point as taking no, one or two columns.
// AlignedTable relies on this count both for finding column widths and for padding, so the two
// uses must keep the same measure.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The code point of a well-formed UTF-8 sequence; any other byte is a
    // column of its own.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Covers a stray continuation byte, an impossible lead byte and a sequence cut off by the end
    // of the text. Checking the length here keeps the reads of text[i + k] below inside the view.
    if (len == 0 || i + len > text.size()) {
      ++width;
      ++i;
      continue;
    }
    // The mask strips the length bits of the lead byte. For E4 B8 AD, len is 3, so 0xE4 & 0x0F
    // gives 4, and the two following bytes bring it to 0x4E2D, which falls in a wide range and
    // takes two columns.
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Only the lead byte is consumed after a bad sequence. The bytes after it are looked at again
    // from the start, so a plain letter that follows a broken lead byte still counts as itself.
    if (!ok) {
      ++width;
      ++i;
      continue;
    }
    i += len;
    const bool combining = (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                           (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                           (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200B || cp == 0x200D;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += combining ? 0 : wide ? 2 : 1;
  }
  return width;
}

// The first pass widens the columns and the second writes them, because a row can only be padded
// once the longest value of every row is known. Cells beyond the number of widths are left out,
// and a row with fewer cells is filled up with blanks.
std::string AlignedTable(const std::vector<size_t>& widths, const std::vector<std::vector<std::string>>& rows) {
  const size_t n = widths.size();
  std::vector<size_t> w = widths;
  // The last column needs no blank after it. Widths are terminal columns:
  // a name with "ü" takes as many as one with "u".
  for (size_t c = 0; c + 1 < n; ++c) {
    // The added 1 is the separating blank. With a usual width of 36, a name of 35 columns leaves
    // it at 36, one of 36 makes it 37, and one of 40 makes it 41.
    for (const auto& r : rows) {
      if (c < r.size()) w[c] = std::max(w[c], DisplayWidth(r[c]) + 1);
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t c = 0; c < n; ++c) {
      // Both branches yield a temporary string, and binding it to a const reference keeps it alive
      // to the end of this round.
      const std::string& v = c < r.size() ? r[c] : std::string();
      out += v;
      const size_t shown = DisplayWidth(v);
      // The comparison comes first because these are unsigned: a last column with width 0 and a
      // longer text would otherwise ask for a huge number of blanks.
      if (shown < w[c]) out.append(w[c] - shown, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string FormatResp(const google::protobuf::RepeatedPtrField<api::JobResponse>& success,
                       const google::protobuf::RepeatedPtrField<api::JobResponse>& failed) {
  std::vector<std::vector<std::string>> rows = {{"JobName", "JobID", "Result", "Reason"}};
  for (const auto& j : success) rows.push_back({j.job_name(), j.job_id(), "success", ""});
  for (const auto& j : failed) rows.push_back({j.job_name(), j.job_id(), "failed", j.failed_reason()});
  // The width 0 leaves the reason unpadded, since the last column is not widened and any text is
  // at least that long.
  return AlignedTable({36, 36, 8, 0}, rows);
}

std::string ListJobTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> all = {
      {"JobName", "JobID", "QVHost", "QVPort", "DataBase", "Schema", "Table", "Topic", "Status"}};
  all.insert(all.end(), rows.begin(), rows.end());
  return AlignedTable({36, 36, 16, 8, 16, 16, 32, 16, 8}, all);
}

namespace {

// Where a job that the server describes in its own upper-case text (one
// whose data format V3 cannot express) reads and writes.
qv::Status ListedPlaceOfUpperCaseText(const std::string& text, std::string* host, int64_t* port,
                                      std::string* database, std::string* schema, std::string* table,
                                      std::string* topic) {
  // A failed parse leaves through this macro with the outputs untouched. A failure at the
  // container further down can leave host, port and database already filled, so the caller must
  // use the outputs only when the status is good.
  QV_ASSIGN_OR_RETURN(auto jc, qvss::jobconfig::ParseConfigContent(text));
  if (auto* c = jc->GetQorvaneConnection()) {
    *host = c->Host;
    *port = c->Port;
    *database = c->Database;
  }
  QV_ASSIGN_OR_RETURN(qvss::shared::ConfigCommonContainer * container, jc->GetContainer());
  std::vector<qvss::shared::ConfigQorvaneOutput*> outputs = container->GetQorvaneOutputs();
  if (!outputs.empty() && outputs[0] != nullptr) {
    *schema = outputs[0]->Schema;
    *table = outputs[0]->Table;
  }
  if (jc->ForeignSourceKafka) *topic = jc->ForeignSourceKafka->GetTopic();
  // This comes after the Kafka source, so the URL of a file source replaces the topic when both
  // are present.
  if (jc->ForeignSourceFile) *topic = jc->ForeignSourceFile->Source.URL;
  return qv::Status();
}

}  // namespace

// Tries the V3 parser first and the upper-case reader second, then fills the same local variables
// from whichever worked. Only the first target and the first source are listed. Fields that are
// not found stay empty, and an unknown port is shown as 0.
qv::Result<std::vector<std::string>> ListJobFields(const api::JobInfo& job) {
  std::string host, database, schema, table, topic;
  int64_t port = 0;
  // A stored entry whose job file could not be read is listed without one.
  auto v3 = job.yaml_content().empty() ? qv::Result<std::shared_ptr<qvss::parse::V3>>(std::make_shared<qvss::parse::V3>())
                                       : qvss::parse::OmniParseToV3(job.yaml_content());
  if (!v3.ok()) {
    if (!ListedPlaceOfUpperCaseText(job.yaml_content(), &host, &port, &database, &schema, &table, &topic).ok()) {
      // The error handed back is that of the V3 parse; the second reader's own error is dropped.
      return v3.status();
    }
    // The failed result must be replaced before it is dereferenced below. The new object carries
    // nothing from the text, so the values that the upper-case reader has just filled in are what
    // gets listed.
    v3 = std::make_shared<qvss::parse::V3>();
  }
  // A reference into the object that v3 holds, so v3 must stay unchanged from here on.
  auto& conf = **v3;
  const qvss::parse::OmniTarget* target = conf.targets.empty() ? nullptr : &conf.targets[0];
  const qvss::parse::OmniSource* source = conf.sources.empty() ? nullptr : &conf.sources[0];
  if (target && target->qvdb) {
    const auto& db = *target->qvdb;
    host = db.host;
    port = db.port;
    database = db.database;
    schema = db.GetFirstSchema();
    table = db.GetFirstTableName();
    if (source) topic = source->GetTopicOrURL();
  } else if (source && source->qvdb) {
    // A job that writes files: where it reads from.
    const auto& db = *source->qvdb;
    host = db.host;
    port = db.port;
    database = db.database;
    if (!db.tables.empty()) {
      schema = db.tables[0].schema;
      table = db.tables[0].table;
    }
  }
  std::string status = api::JobStatusCodeText(job.status().code());
  // The message is added only for a running job, as in "(on host1)" for the message host1; for
  // other states it is not shown in the table.
  if (job.status().code() == api::JOB_RUNNING && !job.status().msg().empty()) {
    status += qv::Sprintf("(on %s)", job.status().msg());
  }
  return std::vector<std::string>{job.name(), job.id(), host,  std::to_string(port), database,
                                  schema,     table,    topic, status};
}

std::string ListInstanceHeader() {
  // The widths here must match those in ListInstanceRow, since these two do not go through
  // AlignedTable. The header has no line end, whereas each row brings its own.
  return qv::Sprintf("%-18s%-12s%-32s%-64s%-16s%-8s%-16s", "ClusterId", "Id", "Host", "Port", "Role", "Jobs", "Age");
}

std::string PortText(const api::Instance& in) {
  std::string out;
  if (in.port() != 0) out += qv::Sprintf("%d[grpc],", in.port());
  if (in.qvfdistport() != 0) out += qv::Sprintf("%d[qvfdist],", in.qvfdistport());
  if (in.clusterport() != 0) out += qv::Sprintf("%d[cluster],", in.clusterport());
  if (in.debugport() != 0) out += qv::Sprintf("%d[debug],", in.debugport());
  // Each port adds a comma after itself, so the last one has to go. Without any port the text is
  // empty and there is nothing to take off.
  if (out.size() > 1) out.pop_back();
  return out;
}

std::string AgeText(int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign;
  uint64_t s = static_cast<uint64_t>(seconds);
  if (seconds < 0) {
    sign = "-";
    // Negating the smallest int64 would overflow, so 1 is added before the negation and again
    // afterwards in unsigned arithmetic. For -5 this gives 4 and then 5.
    s = static_cast<uint64_t>(-(seconds + 1)) + 1;
  }
  // For 7325 seconds h is 2, m is 122 % 60 = 2 and sec is 5, which reads 2h2m5s. Hours are not
  // folded into days, so they can exceed 24.
  uint64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return qv::Sprintf("%s%dh%dm%ds", sign, h, m, sec);
  if (m > 0) return qv::Sprintf("%s%dm%ds", sign, m, sec);
  return qv::Sprintf("%s%ds", sign, sec);
}

std::string ClusterRoleText(int32_t role) {
  switch (role) {
    case 0: return "coordinator";
    case 1: return "worker";
    default: return "unknown";
  }
}

std::string ListInstanceRow(const api::Instance& in) {
  // Only the first eight characters of the id are shown; a shorter id is shown whole.
  std::string id = in.id().substr(0, 8);
  return qv::Sprintf("%-18s%-12s%-32s%-64s%-16s%-8d%-16s\n", in.cluster_id(), id, in.host(), PortText(in),
                     ClusterRoleText(in.role()), in.job_count(), AgeText(in.age()));
}

namespace {

struct Parts {
  struct tm tm {};
  int64_t nanos = 0;
};

// A null pointer gives second 0 and no fraction, which is the epoch. The broken-down time is in
// UTC, which the callers depend on when they append "Z" or "+0000 UTC".
Parts Split(const google::protobuf::Timestamp* ts) {
  Parts p;
  time_t secs = ts ? static_cast<time_t>(ts->seconds()) : 0;
  p.nanos = ts ? ts->nanos() : 0;
  // An out-of-range value counts as no fraction, because the callers print it with a fixed number
  // of digits and a larger or negative one would break the format.
  if (p.nanos < 0 || p.nanos > 999999999) p.nanos = 0;
  gmtime_r(&secs, &p.tm);
  return p;
}

std::string Strf(const struct tm& tm, const char* layout) {
  char buf[64];
  // strftime returns 0 when the result does not fit, and the buffer's content is then unspecified;
  // building the string from n gives an empty text in that case.
  size_t n = strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// ".5" for 500000000 ns, "" for 0: the fraction a reader needs.
std::string NeededFraction(int64_t nanos) {
  if (nanos == 0) return "";
  // The padding to nine digits keeps the leading zeros that give the fraction its value: 1000000
  // ns becomes "001000000" and then ".001".
  std::string f = qv::Sprintf("%09d", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// Whether the timestamp is set and valid for an interval.
bool Valid(const google::protobuf::Timestamp* ts) {
  return ts != nullptr && ts->nanos() >= 0 && ts->nanos() <= 999999999;
}

// end - start in nanoseconds, 0 when either is missing or invalid.
int64_t Interval(const google::protobuf::Timestamp* start, const google::protobuf::Timestamp* end) {
  if (!Valid(start) || !Valid(end)) return 0;
  // The nanosecond difference may be negative and corrects the seconds. From 1.9 s to 2.1 s it is
  // 1000000000 + (100000000 - 900000000) = 200000000.
  return (end->seconds() - start->seconds()) * 1000000000LL + (end->nanos() - start->nanos());
}

// An interval of zero or less gives a speed of 0, which avoids a division by zero and covers the 0
// that Interval returns for a missing time. 3000 bytes in 1500000000 ns give 2000 per second.
std::string Speed(int64_t size, int64_t interval_ns) {
  double bps = 0;
  if (interval_ns > 0) bps = static_cast<double>(size) / (static_cast<double>(interval_ns) / 1e9);
  // Converting a negative double to an unsigned integer is undefined, hence the test before the
  // cast.
  uint64_t whole = bps > 0 ? static_cast<uint64_t>(bps) : 0;
  return util::ByteFormat(whole).String();
}

// Returns null for an unset time, not protobuf's default message, so that Interval can tell
// "missing" from the epoch. The pointer belongs to the record and is valid only as long as the
// record is.
const google::protobuf::Timestamp* StartOf(const api::JobProgressRecord& r) {
  return r.has_record() && r.record().has_start_time() ? &r.record().start_time() : nullptr;
}
const google::protobuf::Timestamp* EndOf(const api::JobProgressRecord& r) {
  return r.has_record() && r.record().has_end_time() ? &r.record().end_time() : nullptr;
}

}  // namespace

std::string ProgressTime(const google::protobuf::Timestamp* ts) {
  Parts p = Split(ts);
  // Dividing by 10000 cuts nine digits to five without rounding: 123456789 ns prints as .12345.
  return Strf(p.tm, "%Y%m%d %H:%M:%S") + qv::Sprintf(".%05d", p.nanos / 10000);
}

std::string RFC3339Time(const google::protobuf::Timestamp& ts) {
  Parts p = Split(&ts);
  return Strf(p.tm, "%Y-%m-%dT%H:%M:%S") + NeededFraction(p.nanos) + "Z";
}

std::string LongTime(const google::protobuf::Timestamp* ts) {
  Parts p = Split(ts);
  return Strf(p.tm, "%Y-%m-%d %H:%M:%S") + NeededFraction(p.nanos) + " +0000 UTC";
}

std::string ProgressHeader(bool by_partition) {
  if (by_partition) return "PartitionID\tStartTime\t\t\tEndTime\t\t\t\tBeginOffset\tEndOffset\tMsgSize\t\tSpeed";
  return "StartTime\t\t\tEndTime\t\t\tMsgNum\t\tMsgSize\t\tInsertedRecords\tRejectedRecords\tSpeed";
}

std::vector<std::string> ProgressRows(const api::GetCurrentProgressResponse& reply, bool by_partition) {
  std::vector<std::string> rows;
  if (by_partition) {
    for (const auto& r : reply.partition_records()) {
      const auto& h = r.record();
      // Equal offsets mean that the partition read nothing, so it gets no row.
      if (!(h.begin_offset() < h.end_offset())) continue;
      rows.push_back(qv::Sprintf("%-5v\t\t%v\t%v\t%-12v\t%-12v\t%-15v\t%v/sec", h.partition_id(),
                                 ProgressTime(StartOf(r)), ProgressTime(EndOf(r)), h.begin_offset(), h.end_offset(),
                                 r.msg_size(), Speed(r.msg_size(), Interval(StartOf(r), EndOf(r)))));
    }
    return rows;
  }
  // Must precede the access to the first and last record below, which needs at least one.
  if (reply.partition_records().empty()) return rows;
  int64_t size = 0, count = 0;
  for (const auto& r : reply.partition_records()) {
    if (r.record().begin_offset() < r.record().end_offset()) {
      size += r.msg_size();
      count += r.msg_num();
    }
  }
  const auto& first = reply.partition_records(0);
  const auto& last = reply.partition_records(reply.partition_records_size() - 1);
  // The row spans from the first record's start to the last record's end, in the order of the
  // reply, and the speed is the summed size over that span. The inserted and rejected counts come
  // from the reply itself.
  rows.push_back(qv::Sprintf("%v\t%v\t\t%-10v\t%-15v\t%-10v\t%-10v\t%v/sec", ProgressTime(StartOf(first)),
                             ProgressTime(EndOf(last)), count, size, reply.inserted_record_num(),
                             reply.rejected_record_num(), Speed(size, Interval(StartOf(first), EndOf(last)))));
  return rows;
}

std::string StatusLine(const std::string& identifier, const api::JobStatus* status) {
  // Stands in for a missing status and has to live as long as the reference s that may be bound to
  // it.
  api::JobStatus empty;
  const api::JobStatus& s = status ? *status : empty;
  std::string time = s.has_time() ? RFC3339Time(s.time()) : "(timestamp: nil Timestamp)";
  return qv::Sprintf("Job %s, status %v, errmsg [%s], time %v", identifier, api::JobStatusCodeText(s.code()), s.msg(),
                     time);
}

std::string DryRunObject::ToString() const {
  return qv::Sprintf("jobid: %s\n", JobID) + qv::Sprintf("jobname: %s\n", JobName) +
         qv::Sprintf("jobtype: %s\n", JobType) + Result + "\n";
}

// Parser and conversion exceptions end here and become a status, so callers need no try block. A
// key that is absent, or whose value is not a scalar, leaves its field empty without an error.
qv::Result<DryRunObject> ParseDryRunObject(const std::string& yaml) {
  try {
    YAML::Node n = qv::LoadYaml(yaml);
    if (!n.IsMap()) return qv::NewError("dry-run result is not a mapping");
    DryRunObject o;
    auto get = [&](const char* key, std::string* out) {
      if (n[key] && n[key].IsScalar()) *out = n[key].as<std::string>();
    };
    get("jobid", &o.JobID);
    get("jobname", &o.JobName);
    get("jobtype", &o.JobType);
    get("result", &o.Result);
    return o;
  } catch (const std::exception& e) {
    return qv::NewError(e.what());
  }
}

namespace {

// Compares the end of the lower-cased key: "SASL_Password" matches, "password_file" does not. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF.
bool SensitiveKey(const std::string& key) {
  std::string k;
  for (char c : key) k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* w : {"password", "secret", "token"}) {
    std::string word(w);
    if (k.size() >= word.size() && k.compare(k.size() - word.size(), word.size(), word) == 0) return true;
  }
  return false;
}

// Replaces every scalar below a sensitive key; walks the rest.
void MaskNode(YAML::Node node, bool masked) {
  if (node.IsScalar()) {
    if (masked) node = "******";
    return;
  }
  if (node.IsSequence()) {
    for (size_t i = 0; i < node.size(); ++i) MaskNode(node[i], masked);
    return;
  }
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      bool key_sensitive = it->first.IsScalar() && SensitiveKey(it->first.Scalar());
      MaskNode(it->second, masked || key_sensitive);
    }
  }
}

}  // namespace

std::string MaskJobSecrets(const std::string& yaml) {
  try {
    YAML::Node root = qv::LoadYaml(yaml);
    MaskNode(root, false);
    YAML::Emitter out;
    out << root;
    // An emitter that went into an error state falls through to the line-based masking, just as a
    // parse error does. The text is written anew from the tree, so comments and layout of the
    // input are not kept.
    if (out.good()) return std::string(out.c_str()) + "\n";
  } catch (const std::exception&) {
  }
  // Not YAML after all: mask key by key on each line, so that nothing of a
  // secret reaches the log even then.
  return util::MaskJobText(yaml);
}

}  // namespace cmd
