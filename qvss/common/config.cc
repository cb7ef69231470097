/*
 * Turns a JSON file into a checked Config, renders a Config back to JSON with its secrets masked,
 * and loads PEM files for TLS. GetConfig starts from the defaults, lets ParseConfigJson overwrite
 * what the file names, then runs Standardize before Verify, because Verify examines the bind
 * address that Standardize fills in. Parsing is driven by tables: a Field pairs a key with a
 * Setter that writes through a pointer into the Config, and nested objects lead back into
 * ReadObject. Verify also changes the Config, storing parsed keepalive durations and log levels.
 */
#include "qvss/common/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qv/sprintf.h"
#include "qvss/job.h"
#include "qvss/log.h"
#include "qvss/utils/util/util.h"

extern char** environ;

namespace common {

using Json = nlohmann::ordered_json;

const qv::Status ErrUnknownTLSVersion = qv::NewError("Unknown TLS version");

namespace {

// One fixed text whatever the secret, so the output does not give away its length.
constexpr const char* kMasked = "**********";

// --- Reading: keys matched without regard to letter case (an exact match
// preferred), null leaves a value as it is, a value of the wrong type or
// range fails. A key named "//" is a comment; any other key the reader does
// not know fails naming it and the nearest known key, so that a misspelt
// setting is never taken as its default without a word.

using Setter = std::function<qv::Status(const Json&, const std::string& path)>;
// The setter holds a pointer into the object its table was built for, so a table must not be used
// after that object has moved or gone.
struct Field {
  const char* name;
  Setter set;
};

// Compares byte by byte, so only single-byte letters fold. The casts matter: tolower is undefined
// for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* JsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Names the kind of the offending value and not the value itself, so a secret put under the wrong
// key is not echoed in the message.
qv::Status TypeError(const std::string& path, const char* want, const Json& v) {
  return qv::NewError(qv::Sprintf("cannot read %s value into %q (want %s)", JsonKind(v), path, want));
}

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b`, letter case aside.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Keeps a single row of the usual distance table: row[j] is the cost of turning the bytes of a
  // read so far into the first j bytes of b. For "prt" and "Port" the row goes 0 1 2 3 4, then 1 0
  // 1 2 3, then 2 1 1 1 2, then 3 2 2 2 1, and the last cell, 1, is the answer.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since it is the diagonal neighbour of the next column.
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

qv::Status UnknownKey(const std::string& key, const std::string& path, const std::vector<Field>& fields) {
  const Field* nearest = nullptr;
  size_t best = 0;
  for (const auto& f : fields) {
    size_t d = EditDistance(key, f.name);
    // The strict comparison lets the earlier field win a tie. For "prot" in ListenAddress, "Host"
    // is 3 edits away and "Port" 2, so the message suggests "ListenAddress.Port".
    if (!nearest || d < best) {
      nearest = &f;
      best = d;
    }
  }
  const std::string prefix = path.empty() ? "" : path + ".";
  if (!nearest) return qv::Errorf("unknown key %q", prefix + key);
  return qv::Errorf("unknown key %q (did you mean %q?)", prefix + key, prefix + nearest->name);
}

qv::Status ReadObject(const Json& j, const std::string& path, const std::vector<Field>& fields) {
  if (!j.is_object()) return TypeError(path.empty() ? "config" : path, "object", j);
  // Entries are applied in document order, so when a file holds both "Port" and "port" they reach
  // the same field and the later one wins. Entries before a failing one have already been written;
  // GetConfig drops its whole Config in that case.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "//") continue;
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.name) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFold(it.key(), f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) return UnknownKey(it.key(), path, fields);
    // Tested after the lookup, so an unknown key fails even when its value is null.
    if (it.value().is_null()) continue;
    // The path is built from the table's spelling, not the file's: a bad value under
    // "listenaddress" and "port" is reported as "ListenAddress.Port".
    QV_RETURN_IF_ERROR(match->set(it.value(), path.empty() ? match->name : path + "." + match->name));
  }
  return qv::Status();
}

Setter Str(std::string* out) {
  // Captures the pointer by value and writes only after the type check, so a value of the wrong
  // type leaves the target as it was.
  return [out](const Json& v, const std::string& p) {
    if (!v.is_string()) return TypeError(p, "string", v);
    *out = v.get<std::string>();
    return qv::Status();
  };
}

Setter Bool(bool* out) {
  return [out](const Json& v, const std::string& p) {
    if (!v.is_boolean()) return TypeError(p, "bool", v);
    *out = v.get<bool>();
    return qv::Status();
  };
}

template <typename I>
Setter Int(I* out) {
  return [out](const Json& v, const std::string& p) -> qv::Status {
    const char* want = sizeof(I) == 4 ? "32-bit integer" : "64-bit integer";
    // The JSON library stores a non-negative integer as unsigned and a negative one as signed,
    // hence two branches. For a 32-bit target 2147483647 is accepted and 2147483648 fails instead
    // of wrapping.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(p, want, v);
      *out = static_cast<I>(u);
      return qv::Status();
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return TypeError(p, want, v);
      *out = static_cast<I>(i);
      return qv::Status();
    }
    // Reached by strings and the like, and also by any number written with a fraction or exponent,
    // even 1.0.
    return TypeError(p, want, v);
  };
}

Setter Strings(std::vector<std::string>* out) {
  return [out](const Json& v, const std::string& p) -> qv::Status {
    if (!v.is_array()) return TypeError(p, "list of strings", v);
    // Collected aside and moved in at the end, so a bad element leaves the old list untouched. The
    // new list replaces the old one and is not appended to it; a null element becomes an empty
    // string.
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return TypeError(p, "list of strings", v);
      list.push_back(e.get<std::string>());
    }
    *out = std::move(list);
    return qv::Status();
  };
}

// A section: read into the present value, created when absent.
template <typename T>
Setter Section(std::optional<T>* out, std::function<std::vector<Field>(T*)> fields) {
  return [out, fields](const Json& v, const std::string& p) -> qv::Status {
    if (!v.is_object()) return TypeError(p, "object", v);
    // An empty object is enough to create the section, which matters where mere presence has
    // meaning: "cluster": {} turns cluster mode on, while null leaves it off. The value must exist
    // before fields is called, because the table points into it.
    if (!*out) out->emplace();
    return ReadObject(v, p, fields(&**out));
  };
}

// One table for all four certificate sections: ListenAddress, Qvfdist, cluster and etcd. The files
// named here are not opened while parsing.
std::vector<Field> SSLFields(SSLConfig* s) {
  return {{"CertFile", Str(&s->CertFile)},
          {"KeyFile", Str(&s->KeyFile)},
          {"CAFile", Str(&s->CAFile)},
          {"MinTLSVersion", Str(&s->MinTLSVersion)},
          {"DBClientShared", Bool(&s->DBClientShared)}};
}

std::vector<Field> ConfigFields(Config* c) {
  // The table is built anew for each call, with setters bound to *c, so c must stay in place while
  // it is used. The names are the spelling shown in error messages. A new setting needs an entry
  // here, or files that use it are refused, and one in ToJson if it is to be printed.
  return {
      {"ListenAddress",
       [c](const Json& v, const std::string& p) {
         if (!v.is_object()) return TypeError(p, "object", v);
         // ListenAddress and Qvfdist are plain members and not optional sections, so their keys
         // are read over the default values and there is nothing to create first.
         auto* l = &c->ListenAddress;
         return ReadObject(v, p,
                           {{"Host", Str(&l->Host)},
                            {"Port", Int(&l->Port)},
                            {"DebugPort", Int(&l->DebugPort)},
                            {"Certificate", Section<SSLConfig>(&l->Certificate, SSLFields)}});
       }},
      {"Qvfdist",
       [c](const Json& v, const std::string& p) {
         if (!v.is_object()) return TypeError(p, "object", v);
         auto* q = &c->Qvfdist;
         return ReadObject(v, p,
                           {{"Host", Str(&q->Host)},
                            {"Port", Int(&q->Port)},
                            {"ReuseTables", Bool(&q->ReuseTables)},
                            {"Certificate", Section<SSLConfig>(&q->Certificate, SSLFields)},
                            {"BindAddress", Str(&q->BindAddress)}});
       }},
      {"shadow", Section<Shadow>(&c->shadow,
                                 [](Shadow* s) -> std::vector<Field> {
                                   return {{"Key", Str(&s->Key)}, {"DefaultKey", Str(&s->DefaultKey)}};
                                 })},
      {"logging", Section<LoggingConfig>(&c->logging,
                                         [](LoggingConfig* l) -> std::vector<Field> {
                                           return {{"backendlevel", Str(&l->BackendLevel)},
                                                   {"frontendlevel", Str(&l->FrontendLevel)},
                                                   {"splitbyjob", Str(&l->SplitByJob)},
                                                   {"rotate", Str(&l->Rotate)}};
                                         })},
      {"monitor",
       Section<Monitor>(&c->monitor,
                        [](Monitor* m) -> std::vector<Field> {
                          return {{"prometheus", Section<PrometheusConfig>(&m->Prometheus, [](PrometheusConfig* pc) {
                                     return std::vector<Field>{{"listening", Str(&pc->Listening)}};
                                   })}};
                        })},
      {"jobstore",
       Section<JobStoreConfig>(&c->jobstore,
                               [](JobStoreConfig* js) -> std::vector<Field> {
                                 return {{"file", Section<JobFileStoreConfig>(&js->File, [](JobFileStoreConfig* f) {
                                            return std::vector<Field>{{"directory", Str(&f->Directory)}};
                                          })}};
                               })},
      {"serverid", Str(&c->serverid)},
      {"keepalive", Section<KeepAliveConfig>(&c->keepalive,
                                             [](KeepAliveConfig* k) -> std::vector<Field> {
                                               return {{"maxconnectionidle", Str(&k->MaxConnectionIdle)},
                                                       {"time", Str(&k->Time)},
                                                       {"timeout", Str(&k->Timeout)},
                                                       {"mintime", Str(&k->MinTime)},
                                                       {"permitwithoutstream", Bool(&k->PermitWithoutStream)}};
                                             })},
      {"authentication", Section<Authentication>(&c->authentication,
                                                 [](Authentication* a) -> std::vector<Field> {
                                                   return {{"Username", Str(&a->Username)},
                                                           {"Password", Str(&a->Password)}};
                                                 })},
      {"grpcmaxrecvmsgsize", Int(&c->grpcmaxrecvmsgsize)},
      {"alerttimeout", Str(&c->alerttimeout)},
      {"maxdatasessions", Int(&c->maxdatasessions)},
      {"maxjobstreams", Int(&c->maxjobstreams)},
      {"maxjobtextsize", Int(&c->maxjobtextsize)},
      {"cluster",
       Section<ClusterConfig>(&c->cluster,
                              [](ClusterConfig* cl) -> std::vector<Field> {
                                return {{"id", Str(&cl->ID)},
                                        {"host", Str(&cl->Host)},
                                        {"port", Int(&cl->Port)},
                                        {"certificate", Section<SSLConfig>(&cl->Certificate, SSLFields)},
                                        {"etcd", Section<EtcdConfig>(&cl->Etcd, [](EtcdConfig* e) {
                                           return std::vector<Field>{
                                               {"endpoints", Strings(&e->Endpoints)},
                                               {"dialTimeout", Int(&e->DialTimeout)},
                                               {"userName", Str(&e->UserName)},
                                               {"password", Str(&e->Password)},
                                               {"certificate", Section<SSLConfig>(&e->Certificate, SSLFields)}};
                                         })}};
                              })},
  };
}

// --- Writing.

Json SSLJson(const std::optional<SSLConfig>& s) {
  // An absent certificate becomes an explicit null, so the key still shows in the output. Only
  // file names are written for a present one, not the content of the files.
  if (!s) return nullptr;
  Json j;
  j["CertFile"] = s->CertFile;
  j["KeyFile"] = s->KeyFile;
  j["CAFile"] = s->CAFile;
  j["MinTLSVersion"] = s->MinTLSVersion;
  j["DBClientShared"] = s->DBClientShared;
  return j;
}

// Sets a key of an omit-when-empty section only when the value is not empty.
void PutNonEmpty(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}


// Runs /bin/hostname -f and returns its standard output.
qv::Result<std::string> LongHostname() {
  int fds[2];
  // Both ends close on exec, so the program keeps just the duplicate on its standard output. Its
  // standard error is not captured and goes where this process's goes.
  if (pipe2(fds, O_CLOEXEC) != 0) return qv::NewError(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  char prog[] = "/bin/hostname";
  char arg[] = "-f";
  char* argv[] = {prog, arg, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // Without this close the read loop would never reach the end of the output, since this process
  // would still hold a write end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return qv::NewError(std::strerror(rc));
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    // A signal can interrupt the read; the loop then goes on instead of taking it for the end of
    // the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  // Reaps the child, so that no zombie remains; repeated when a signal interrupts the wait.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A failed run discards whatever was printed, so partial output is not taken for a hostname.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return qv::NewError(WIFEXITED(st) ? qv::Sprintf("exit status %d", WEXITSTATUS(st))
                                      : qv::Sprintf("signal: %s", strsignal(WTERMSIG(st))));
  }
  return out;
}

qv::Status ParseKeepalive(const std::string& text, std::chrono::nanoseconds* out) {
  // An empty setting gives zero and is no error; text that does not parse leaves *out unchanged.
  if (text.empty()) {
    *out = std::chrono::nanoseconds(0);
    return qv::Status();
  }
  util::Duration d(text);
  QV_RETURN_IF_ERROR(d.ValidateAndParse());
  *out = d.GetDurationTime();
  return qv::Status();
}

std::string ReadWholeFile(const std::string& path, qv::Status* err) {
  // *err is written only on failure, so callers pass in an OK status and test it afterwards. The
  // returned text cannot tell the cases apart: an empty file also gives "".
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = qv::NewError(qv::Sprintf("open %s: %s", path, std::strerror(errno)));
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

qv::Status SSLConfig::Verify() const {
  // Looks at the version text alone; whether the certificate files exist and fit together is found
  // out in LoadTLSConfig. Empty is accepted and means that no minimum is named.
  const std::string& v = MinTLSVersion;
  if (v.empty() || v == "1.0" || v == "1.1" || v == "1.2" || v == "1.3") return qv::Status();
  return ErrUnknownTLSVersion;
}

EtcdConfig DefaultEtcdConfig() {
  EtcdConfig e;
  e.Endpoints = {"127.0.0.1:2379"};
  e.DialTimeout = 5;
  return e;
}

Config NewDefaultConfig() { return Config(); }

qv::Status ParseConfigJson(const std::string& text, Config* config) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    // The reader quotes the text it read last, which may be a password:
    // keep the position and the reason only.
    std::string why = e.what();
    // "...: invalid literal; last read: 'abc'" is cut at the semicolon, which also drops anything
    // the library adds after the quoted text.
    size_t cut = why.find("; last read:");
    if (cut != std::string::npos) why.resize(cut);
    return qv::NewError(why);
  }
  // A document that is just null leaves the defaults in place, while an empty file is a parse
  // error.
  if (j.is_null()) return qv::Status();
  return ReadObject(j, "", ConfigFields(config));
}

qv::Result<Config> GetConfig(const std::string& file) {
  // Worked on as a local copy, so a failure at any step hands out no half-filled Config. Without a
  // file the defaults still go through Standardize and Verify.
  Config c = NewDefaultConfig();
  if (!file.empty()) {
    qv::Status err;
    std::string text = ReadWholeFile(file, &err);
    if (err.ok()) err = ParseConfigJson(text, &c);
    if (!err.ok()) return qv::ErrWrap(err, "Parse qvss config file failed");
  }
  QV_RETURN_IF_ERROR(c.Standardize());
  QV_RETURN_IF_ERROR(c.Verify());
  return c;
}

qv::Status Config::Standardize() {
  // The program is run only when no host is configured; its failure then fails the whole load,
  // because the segments need a name to reach this host by.
  if (Qvfdist.Host.empty()) {
    auto out = LongHostname();
    if (!out.ok()) return qv::ErrWrap(out.status(), "/bin/hostname -f to get long hostname failed.");
    std::string h = *out;
    if (!h.empty()) h.pop_back();  // the line feed ending the output
    // Catches output that was empty or held nothing but the line feed: "\n" shrinks to "", whereas
    // "node1\n" gives "node1".
    if (h.empty()) return qv::NewError("/bin/hostname -f got an empty hostname");
    Qvfdist.Host = h;
  }
  // qvfdist listens where the segments are told to reach it, not on every
  // interface, unless a bind address says otherwise.
  if (Qvfdist.BindAddress.empty()) Qvfdist.BindAddress = Qvfdist.Host;
  // Cluster mode wins over table reuse with a warning and no error. It goes to standard error
  // because runServer sets up the logger only after the configuration is loaded.
  if (cluster && Qvfdist.ReuseTables) {
    std::cerr << "[WARN] can't reuse tables when cluster mode is enabled, the config will be ignored" << std::endl;
    Qvfdist.ReuseTables = false;
  }
  return qv::Status();
}

qv::Status Config::Verify() {
  // Checked before anything listens: the warnings say what the server will
  // bind, on standard error, so that a command's own output stays clean.
  if (IsLoopbackAddress(ListenAddress.Host)) {
    std::cerr << qv::Sprintf("warning: qvss is configured to listen on the loopback address %s only", GrpcAddress())
              << std::endl;
  }
  if (IsLoopbackAddress(Qvfdist.BindAddress)) {
    std::cerr << qv::Sprintf("warning: qvfdist is configured to listen on the loopback address %s only",
                             QvfdistBindAddress())
              << std::endl;
  }
  if (ListenAddress.Certificate) QV_RETURN_IF_ERROR(ListenAddress.Certificate->Verify());
  if (Qvfdist.Certificate) QV_RETURN_IF_ERROR(Qvfdist.Certificate->Verify());
  if (cluster && cluster->Certificate) QV_RETURN_IF_ERROR(cluster->Certificate->Verify());
  // A monitor section without prometheus passes; a prometheus section must name its address.
  // GetPromAddress can therefore use "" to mean that no metrics are served.
  if (monitor && monitor->Prometheus && monitor->Prometheus->Listening.empty()) {
    return qv::NewError("monitor config is invalid, monitor.prometheus.listening can't be empty");
  }
  // From here on the section exists, so the checks below can use it without testing, and the level
  // pointers in the loop refer to real members.
  if (!logging) logging.emplace();
  for (std::string* level : {&logging->BackendLevel, &logging->FrontendLevel}) {
    if (level->empty()) continue;
    // The level is replaced by what CheckLogLevel returns, so later readers see that form and not
    // necessarily the text of the file.
    QV_ASSIGN_OR_RETURN(*level, qvss::CheckLogLevel(*level));
  }
  if (!logging->SplitByJob.empty() && logging->SplitByJob != "StartTime") {
    return qv::NewError("only StartTime is supported for Logging.SplitByJob");
  }
  // These values, unlike the keys, are compared exactly: "Daily" passes and "daily" fails.
  if (!logging->Rotate.empty() && logging->Rotate != "Daily" && logging->Rotate != "Hourly") {
    return qv::NewError("Logging.Rotate illegal, only [Daily] or [Hourly] are supported now");
  }
  if (!logging->SplitByJob.empty() && !logging->Rotate.empty()) {
    return qv::NewError("Logging.SplitByJob and Logging.Rotate cannot be configured at the same time");
  }
  if (keepalive) {
    // The text fields stay as they are for ToJson, and the parsed durations go into separate
    // members beside them.
    QV_RETURN_IF_ERROR(ParseKeepalive(keepalive->MaxConnectionIdle, &keepalive->MaxConnectionIdleTime));
    QV_RETURN_IF_ERROR(ParseKeepalive(keepalive->MinTime, &keepalive->MinTimeTime));
    QV_RETURN_IF_ERROR(ParseKeepalive(keepalive->Time, &keepalive->TimeTime));
    QV_RETURN_IF_ERROR(ParseKeepalive(keepalive->Timeout, &keepalive->TimeoutTime));
  }
  // A present but empty section is an error and does not switch authentication off; to do without
  // it, the section has to be left out.
  if (authentication && (authentication->Username.empty() || authentication->Password.empty())) {
    return qv::NewError("authentication config is invalid, username or password should not be empty");
  }
  if (!alerttimeout.empty()) {
    util::Duration d(alerttimeout);
    qv::Status st = d.ValidateAndParse();
    // Zero and negative durations may parse and are still refused. There is no parser error to
    // wrap in that case, so ErrInvalidDuration stands in.
    if (!st.ok() || d.GetDurationTime().count() <= 0) {
      return qv::ErrWrap(st.ok() ? util::ErrInvalidDuration : st, "alerttimeout is invalid");
    }
  }
  return qv::Status();
}

std::chrono::nanoseconds Config::GetAlertTimeout() const {
  util::Duration d(alerttimeout);
  // Parses the text on each call. Unset, unparsable and non-positive values all give 60 seconds,
  // so the result is positive even for a Config that Verify has not seen.
  if (alerttimeout.empty() || !d.ValidateAndParse().ok() || d.GetDurationTime().count() <= 0) {
    return std::chrono::seconds(60);
  }
  return d.GetDurationTime();
}

std::string Config::GrpcAddress() const { return ListenAddress.Host + ":" + std::to_string(ListenAddress.Port); }
std::string Config::QvfdistAddress() const { return Qvfdist.Host + ":" + std::to_string(Qvfdist.Port); }
std::string Config::QvfdistBindAddress() const {
  return Qvfdist.BindAddress + ":" + std::to_string(Qvfdist.Port);
}

bool Config::QvssUseSSL() const {
  // Both files must be named: a certificate section that sets only CAFile, for example, leaves SSL
  // off.
  return ListenAddress.Certificate && !ListenAddress.Certificate->CertFile.empty() &&
         !ListenAddress.Certificate->KeyFile.empty();
}

bool Config::QvfdistUseSSL() const {
  return Qvfdist.Certificate && !Qvfdist.Certificate->CertFile.empty() && !Qvfdist.Certificate->KeyFile.empty();
}

void Config::SetLoggingDir(const std::string& dir) {
  // The section may be missing on a Config that has not been through Verify. Dir is not a key of
  // the file and ToJson does not print it.
  if (!logging) logging.emplace();
  logging->Dir = dir;
}

const JobFileStoreConfig* Config::GetJobFileStoreConfig() const {
  // Null means that no file store is configured, and runServer then uses the pseudo store.
  // Otherwise the pointer leads into this Config and is good only while the section exists.
  if (!jobstore || !jobstore->File) return nullptr;
  return &*jobstore->File;
}

std::string Config::GetPromAddress() const {
  if (!monitor || !monitor->Prometheus) return "";
  return monitor->Prometheus->Listening;
}

std::pair<KeepaliveServerParameters, KeepaliveEnforcementPolicy> Config::PrepareKeepaliveArgs() const {
  KeepaliveServerParameters sp;
  KeepaliveEnforcementPolicy ep;
  // Zero counts as unset and keeps the default of the parameter struct; handing it on would
  // overwrite that default.
  if (GetMaxIdleTime().count() != 0) sp.MaxConnectionIdle = GetMaxIdleTime();
  if (GetKeepaliveTime().count() != 0) sp.Time = GetKeepaliveTime();
  if (GetKeepaliveTimeout().count() != 0) sp.Timeout = GetKeepaliveTimeout();
  if (GetMinTime().count() != 0) ep.MinTime = GetMinTime();
  ep.PermitWithoutStream = GetPermitWithoutStream();
  return {sp, ep};
}

std::optional<SSLConfig> Config::GetDatabaseClientSSLConfig() const {
  // The certificate is shared with database clients only when DBClientShared asks for it;
  // otherwise the caller gets nothing, even though one is configured.
  if (Qvfdist.Certificate && Qvfdist.Certificate->DBClientShared) return Qvfdist.Certificate;
  return std::nullopt;
}

std::string Config::ToJson() const {
  // Keys come out in the order they are set here. ListenAddress and Qvfdist are always written,
  // the other sections only when present.
  Json j;
  j["ListenAddress"] = {{"Host", ListenAddress.Host},
                        {"Port", ListenAddress.Port},
                        {"DebugPort", ListenAddress.DebugPort},
                        {"Certificate", SSLJson(ListenAddress.Certificate)}};
  j["Qvfdist"] = {{"Host", Qvfdist.Host},
                  {"Port", Qvfdist.Port},
                  {"ReuseTables", Qvfdist.ReuseTables},
                  {"Certificate", SSLJson(Qvfdist.Certificate)},
                  {"BindAddress", Qvfdist.BindAddress}};
  // Masked without looking at the values, so an unset key looks just like a set one.
  if (shadow) j["shadow"] = {{"Key", kMasked}, {"DefaultKey", kMasked}};
  if (logging) {
    // Starting from an object makes an empty section print as {}; a default Json value would print
    // as null.
    Json l = Json::object();
    PutNonEmpty(l, "backendlevel", logging->BackendLevel);
    PutNonEmpty(l, "frontendlevel", logging->FrontendLevel);
    PutNonEmpty(l, "splitbyjob", logging->SplitByJob);
    PutNonEmpty(l, "rotate", logging->Rotate);
    j["logging"] = l;
  }
  if (monitor) {
    Json m = Json::object();
    if (monitor->Prometheus) {
      Json p = Json::object();
      PutNonEmpty(p, "listening", monitor->Prometheus->Listening);
      m["prometheus"] = p;
    }
    j["monitor"] = m;
  }
  if (jobstore) {
    Json s = Json::object();
    if (jobstore->File) {
      Json f = Json::object();
      PutNonEmpty(f, "directory", jobstore->File->Directory);
      s["file"] = f;
    }
    j["jobstore"] = s;
  }
  PutNonEmpty(j, "serverid", serverid);
  if (keepalive) {
    Json k = Json::object();
    PutNonEmpty(k, "maxconnectionidle", keepalive->MaxConnectionIdle);
    PutNonEmpty(k, "time", keepalive->Time);
    PutNonEmpty(k, "timeout", keepalive->Timeout);
    PutNonEmpty(k, "mintime", keepalive->MinTime);
    if (keepalive->PermitWithoutStream) k["permitwithoutstream"] = true;
    j["keepalive"] = k;
  }
  if (authentication) {
    j["authentication"] = {{"Username", authentication->Username}, {"Password", kMasked}};
  }
  // Zero counts as unset for this and the other limits, and the key is left out.
  if (grpcmaxrecvmsgsize != 0) j["grpcmaxrecvmsgsize"] = grpcmaxrecvmsgsize;
  PutNonEmpty(j, "alerttimeout", alerttimeout);
  if (maxdatasessions != 0) j["maxdatasessions"] = maxdatasessions;
  if (maxjobstreams != 0) j["maxjobstreams"] = maxjobstreams;
  if (maxjobtextsize != 0) j["maxjobtextsize"] = maxjobtextsize;
  if (cluster) {
    Json c = Json::object();
    PutNonEmpty(c, "id", cluster->ID);
    PutNonEmpty(c, "host", cluster->Host);
    if (cluster->Port != 0) c["port"] = cluster->Port;
    if (cluster->Certificate) c["certificate"] = SSLJson(cluster->Certificate);
    if (cluster->Etcd) {
      Json e = Json::object();
      if (!cluster->Etcd->Endpoints.empty()) e["endpoints"] = cluster->Etcd->Endpoints;
      if (cluster->Etcd->DialTimeout != 0) e["dialTimeout"] = cluster->Etcd->DialTimeout;
      PutNonEmpty(e, "userName", cluster->Etcd->UserName);
      // Shown masked only when set, so the output does tell whether an etcd password is
      // configured.
      if (!cluster->Etcd->Password.empty()) e["password"] = kMasked;
      e["certificate"] = SSLJson(cluster->Etcd->Certificate);
      c["etcd"] = e;
    }
    j["cluster"] = c;
  }
  return j.dump();
}

bool IsLoopbackAddress(const std::string& text) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // No lookup is made: of all names only "localhost", in any letter case, counts, and an empty
  // text does not.
  return lower == "localhost";
}

// --- TLS.

namespace {

std::string OpenSSLError() {
  // Takes the oldest queued error, the one nearest the cause, then empties the thread's queue so
  // that a later failure does not report a stale entry.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

qv::Result<TLSConfig> LoadTLSConfig(const SSLConfig& ssl) {
  // The result carries the PEM texts themselves; the objects parsed below serve only to check them
  // and are freed again. The steps share err, and each runs only while it is OK.
  TLSConfig t;
  qv::Status err;
  t.CertPEM = ReadWholeFile(ssl.CertFile, &err);
  if (err.ok()) t.KeyPEM = ReadWholeFile(ssl.KeyFile, &err);
  if (err.ok()) {
    // A memory BIO reads the string in place without copying it, so the strings must not change
    // while the BIOs are in use.
    std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(t.CertPEM.data(), static_cast<int>(t.CertPEM.size())));
    std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(t.KeyPEM.data(), static_cast<int>(t.KeyPEM.size())));
    // Reads the first certificate of the file, the one the private key has to match. Further
    // certificates of a chain stay in CertPEM unchecked.
    X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    // The key is not parsed once the certificate has failed, so the error reported is the
    // certificate's.
    EVP_PKEY* key = cert ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert || !key) {
      err = qv::NewError(OpenSSLError());
    } else if (X509_check_private_key(cert, key) != 1) {
      ERR_clear_error();
      err = qv::NewError("private key does not match public key");
    }
    // Runs on the failure paths as well; both functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  if (!err.ok()) return qv::ErrWrap(err, "could not load TLS keys");

  // The CA file is required: a name that cannot be opened fails the load even when certificate and
  // key are good.
  t.CAPEM = ReadWholeFile(ssl.CAFile, &err);
  if (!err.ok()) return qv::ErrWrap(err, "could not read ca file");
  {
    std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(t.CAPEM.data(), static_cast<int>(t.CAPEM.size())));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(b.get(), nullptr, nullptr, nullptr);
    int certs = 0;
    if (infos) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        // An entry may hold a key or a revocation list instead of a certificate, so only entries
        // with x509 set count. A file without a single certificate is refused.
        if (sk_X509_INFO_value(infos, i)->x509) ++certs;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    if (certs == 0) return qv::NewError("could not append ca");
  }
  const std::string& v = ssl.MinTLSVersion;
  // 0 stands for no named minimum, set apart from the protocol constants below. The last branch
  // repeats the check of SSLConfig::Verify for callers that did not run it.
  if (v.empty()) t.MinVersion = 0;
  else if (v == "1.0") t.MinVersion = TLS1_VERSION;
  else if (v == "1.1") t.MinVersion = TLS1_1_VERSION;
  else if (v == "1.2") t.MinVersion = TLS1_2_VERSION;
  else if (v == "1.3") t.MinVersion = TLS1_3_VERSION;
  else return ErrUnknownTLSVersion;
  return t;
}

TLSConfig GetTLSConfig(const SSLConfig& ssl) {
  auto t = LoadTLSConfig(ssl);
  // Relies on Fatal not returning, since *t has a value only after a successful load. Callers that
  // want to handle the error use LoadTLSConfig.
  if (!t.ok()) qvss::Glogger().Fatal(t.status().message());
  return *t;
}

}  // namespace common
