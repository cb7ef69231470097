/*
 * Builds the etcd keys of a cluster and turns job and instance records into JSON text and back.
 * Encoding skips zero values through PutIf; decoding parses the text once and pulls members
 * through a Reader that remembers its first failure, so a decoder checks for errors once, at its
 * end. queryJobById joins both halves: it builds a key, fetches it and decodes the value. Nothing
 * here keeps state between calls.
 */
#include "qvss/cluster/entity.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/manager/errors.h"

namespace cluster {

using nlohmann::ordered_json;

std::string Path::Cluster() const { return "/qvss/" + ClusterId + "/"; }
std::string Path::Configs() const { return Config(""); }
std::string Path::Config(const std::string& name) const { return "/qvss/" + ClusterId + "/configs/" + name; }
std::string Path::Instances() const { return Instance(""); }
std::string Path::Instance(const std::string& id) const { return "/qvss/" + ClusterId + "/instances/" + id; }
std::string Path::Coordinator() const { return "/qvss/" + ClusterId + "/coordinator"; }
std::string Path::Jobs() const { return Job(""); }
// Records, names, leases and loads sit under sibling prefixes, so reading everything below
// "jobs/id/" yields job records and none of the others.
std::string Path::Job(const std::string& id) const { return "/qvss/" + ClusterId + "/jobs/id/" + id; }
std::string Path::JobName(const std::string& name) const { return "/qvss/" + ClusterId + "/jobs/name/" + name; }
std::string Path::JobLeases() const { return JobLease(""); }
std::string Path::JobLease(const std::string& id) const { return "/qvss/" + ClusterId + "/jobs/lease/" + id; }
std::string Path::JobLoad(const std::string& id) const { return "/qvss/" + ClusterId + "/jobs/load/" + id; }
std::string Path::Secret() const { return "/qvss/" + ClusterId + "/secret"; }

// Wall-clock time, because the stamps are stored in records that other machines read; a steady
// clock has no epoch they share.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JobEntity::String() const { return qv::Sprintf("[id:%s, name:%s]", Id, Name); }

void JobEntity::SetStatus(qvss::JobStatus status) {
  Status = static_cast<int64_t>(status);
  StatusUpdateTime = NowMillis();
}

// Summed afresh on each call, so it follows Jobs as jobs are added; a freshly decoded instance has
// no Jobs and gives 0.
int64_t InstanceEntity::TotalLoad() const {
  int64_t total = 0;
  for (const auto& j : Jobs) total += j.Schedule.Load;
  return total;
}

std::string InstanceEntity::String() const { return qv::Sprintf("[id:%s, host:%s, port:%d]", Id, Host, Port); }

namespace {

// Texts that are not valid UTF-8 (a job file in another encoding, say) are
// written with U+FFFD in place of the bad bytes rather than failing.
std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Skipping a zero loses nothing: the decoders start from a zeroed entity and leave absent members
// alone, so a port of 0 is left out and reads back as 0.
template <typename T>
void PutIf(ordered_json& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

// Reads an optional member; null or absent leaves `out` as it is. A member
// of the wrong type is an error, as is an integer that does not fit.
struct Reader {
  // Borrowed, so the parsed object must outlive the Reader.
  const ordered_json& j;
  std::string err = {};

  const ordered_json* Find(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Str(const char* key, std::string& out) {
    if (auto* v = Find(key)) {
      if (!v->is_string()) return Fail(key, "string");
      out = v->get<std::string>();
    }
  }
  template <typename I>
  void Int(const char* key, I& out) {
    if (auto* v = Find(key)) {
      // A number written as 1.0 or 1e3 is parsed as floating point and refused here, though its
      // value is whole.
      if (!v->is_number_integer()) return Fail(key, "integer");
      // The parser stores non-negative integers as unsigned, so the upper bound is checked before
      // the cast: for a 32-bit port, 3000000000 exceeds 2147483647 and fails rather than wrapping
      // to a negative number.
      if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Fail(key, "integer in range");
        out = static_cast<I>(u);
      } else {
        auto s = v->get<int64_t>();
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return Fail(key, "integer in range");
        out = static_cast<I>(s);
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (auto* v = Find(key)) {
      if (!v->is_boolean()) return Fail(key, "boolean");
      out = v->get<bool>();
    }
  }
  // Null means a missing member, which is fine, or one of the wrong type, which is recorded in
  // err; the decoder skips the nested fields either way.
  const ordered_json* Object(const char* key) {
    auto* v = Find(key);
    if (v && !v->is_object()) {
      Fail(key, "object");
      return nullptr;
    }
    return v;
  }
  void Fail(const char* key, const char* want) {
    // Later failures do not replace the first, so the message names the first bad field in reading
    // order.
    if (err.empty()) err = qv::Sprintf("field %q: want %s", key, want);
  }
};

qv::Result<ordered_json> ParseObject(std::string_view text) {
  ordered_json j = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return qv::NewError("invalid JSON");
  if (!j.is_object()) return qv::NewError("not a JSON object");
  return j;
}

}  // namespace

// A job with only the id "7" gives {"id":"7","schedule":{},"options":{}}. Revision is not written,
// since it belongs to the key and not to the value.
std::string EncodeJob(const JobEntity& job) {
  ordered_json j = ordered_json::object();
  PutIf(j, "id", job.Id);
  PutIf(j, "name", job.Name);
  PutIf(j, "type", job.Type);
  PutIf(j, "content", job.Content);
  PutIf(j, "status", job.Status);
  PutIf(j, "statusUpdateTime", job.StatusUpdateTime);
  ordered_json s = ordered_json::object();
  PutIf(s, "load", job.Schedule.Load);
  PutIf(s, "instance", job.Schedule.Instance);
  j["schedule"] = std::move(s);
  ordered_json o = ordered_json::object();
  PutIf(o, "quitAtEOF", job.Options.QuitAtEOF);
  PutIf(o, "skipExplain", job.Options.SkipExplain);
  j["options"] = std::move(o);
  PutIf(j, "startTime", job.StartTime);
  PutIf(j, "message", job.Message);
  return Dump(j);
}

qv::Result<JobEntity> DecodeJob(std::string_view json) {
  QV_ASSIGN_OR_RETURN(auto j, ParseObject(json));
  JobEntity e;
  Reader r{j};
  r.Str("id", e.Id);
  r.Str("name", e.Name);
  r.Int("type", e.Type);
  r.Str("content", e.Content);
  r.Int("status", e.Status);
  r.Int("statusUpdateTime", e.StatusUpdateTime);
  if (auto* s = r.Object("schedule")) {
    Reader rs{*s};
    rs.Int("load", e.Schedule.Load);
    rs.Str("instance", e.Schedule.Instance);
    // The nested Reader has its own err; it is carried over only when no earlier field failed,
    // which keeps the first-failure rule across both levels.
    if (r.err.empty()) r.err = rs.err;
  }
  if (auto* o = r.Object("options")) {
    Reader ro{*o};
    ro.Bool("quitAtEOF", e.Options.QuitAtEOF);
    ro.Bool("skipExplain", e.Options.SkipExplain);
    if (r.err.empty()) r.err = ro.err;
  }
  r.Int("startTime", e.StartTime);
  r.Str("message", e.Message);
  if (!r.err.empty()) return qv::NewError(r.err);
  return e;
}

std::string EncodeInstance(const InstanceEntity& in) {
  ordered_json j = ordered_json::object();
  PutIf(j, "id", in.Id);
  PutIf(j, "host", in.Host);
  PutIf(j, "port", in.Port);
  PutIf(j, "qvfdistPort", in.QvfdistPort);
  PutIf(j, "clusterPort", in.ClusterPort);
  PutIf(j, "debugPort", in.DebugPort);
  return Dump(j);
}

qv::Result<InstanceEntity> DecodeInstance(std::string_view json) {
  QV_ASSIGN_OR_RETURN(auto j, ParseObject(json));
  InstanceEntity e;
  Reader r{j};
  r.Str("id", e.Id);
  r.Str("host", e.Host);
  r.Int("port", e.Port);
  r.Int("qvfdistPort", e.QvfdistPort);
  r.Int("clusterPort", e.ClusterPort);
  r.Int("debugPort", e.DebugPort);
  if (!r.err.empty()) return qv::NewError(r.err);
  return e;
}

qv::Result<JobRecord> queryJobById(const qv::Context& ctx, etcd::Client& client, const std::string& cluster_id,
                                   const std::string& id) {
  Path path{cluster_id};
  QV_ASSIGN_OR_RETURN(auto resp, client.Get(ctx, path.Job(id)));
  if (resp.kvs_size() == 0) return manager::ErrJobNotFound;
  auto job = DecodeJob(resp.kvs(0).value());
  if (!job.ok()) {
    qvss::Glogger().Errorf("error deserialize job, id:%s, error:%v", id, job.status());
    return qv::NewError(qv::Sprintf("deserialize job error, id:%s", id));
  }
  // The revision comes from the same response as the value, so a write conditioned on it fails if
  // the record changed after this read.
  return JobRecord{std::move(*job), resp.kvs(0).mod_revision()};
}

}  // namespace cluster
