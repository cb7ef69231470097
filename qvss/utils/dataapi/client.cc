/*
 * Sends a file to a qvss server over gRPC and has its rows loaded into a table. Put is the whole
 * path: read the config, dial, connect for a session, open the load, send the file chunk by chunk,
 * close. The session from ConnectQvss goes into every later request, and once Open has succeeded a
 * failure to read or send the file makes Put abort the load. Dial chooses TLS or plain transport
 * by CertPath; the user name and password, when given, travel as metadata of each call.
 */
#include "qvss/utils/dataapi/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/support/string_util.h>

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/server/api/credentials.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/utils/dataapi/splitter.h"

namespace qvss::dataapi {

namespace {

// No value means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether `pem` holds at least one certificate that can be read.
bool HasCertificate(const std::string& pem) { return pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos; }

void SetColumns(const std::vector<Column>& from, google::protobuf::RepeatedPtrField<api::IntermediateColumn>* to) {
  for (const auto& c : from) {
    auto* o = to->Add();
    o->set_name(c.Name);
    o->set_type(c.Type);
  }
}

// The avro schema path as sent: below "dataapi/file" of the project
// directory (the working directory), made absolute.
std::string AvroSchemaPath(const std::string& path) {
  // Joined below, an empty path would turn into the directory itself and look like a schema that
  // was asked for.
  if (path.empty()) return path;
  std::error_code ec;
  // With /srv as the working directory, a/b.avsc becomes /srv/dataapi/file/a/b.avsc. An absolute
  // path replaces the prefix, as operator/ does with an absolute right side.
  auto abs = std::filesystem::absolute(std::filesystem::path("dataapi/file") / path, ec);
  if (ec) {
    Glogger().Errorf("Get schema path failed: %s .", ec.message());
    return std::string();
  }
  return abs.lexically_normal().string();
}

}  // namespace

// Both plugins below take their pairs from here, so a call carries the same two entries on TLS and
// on plain channels.
std::map<std::string, std::string> Authentication::GetRequestMetadata() const {
  return {{api::kUsernameKey, Username}, {api::kPasswordKey, Password}};
}

namespace {

// Hands the credentials to gRPC's C++ layer, which asks for them at each call.
// AuthenticationCredentials wraps it, and Dial uses that on TLS channels.
class authenticationPlugin : public grpc::MetadataCredentialsPlugin {
 public:
  explicit authenticationPlugin(Authentication auth) : auth_(std::move(auth)) {}
  // GetMetadata only copies strings, so gRPC may call it in place instead of on a separate thread.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "qvss-authentication"; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    for (auto& [k, v] : auth_.GetRequestMetadata()) metadata->emplace(k, v);
    return grpc::Status::OK;
  }

 private:
  Authentication auth_;
};

// The same credentials at the core level, where they can be composed with
// the plain transport (the C++ layer composes them with secure ones only).
struct corePlugin {
  Authentication auth;
  // Answers at once: it fills creds_md and returns 1, so the callback goes unused. The array has
  // room for GRPC_METADATA_CREDENTIALS_PLUGIN_SYNC_MAX entries; the two pairs of
  // GetRequestMetadata fit, and pairs added there must not exceed it.
  static int GetMetadata(void* state, grpc_auth_metadata_context, grpc_credentials_plugin_metadata_cb, void*,
                         grpc_metadata creds_md[GRPC_METADATA_CREDENTIALS_PLUGIN_SYNC_MAX], size_t* num_creds_md,
                         grpc_status_code* status, const char** error_details) {
    auto* p = static_cast<corePlugin*>(state);
    size_t n = 0;
    for (auto& [k, v] : p->auth.GetRequestMetadata()) {
      creds_md[n].key = grpc_slice_from_copied_buffer(k.data(), k.size());
      creds_md[n].value = grpc_slice_from_copied_buffer(v.data(), v.size());
      ++n;
    }
    *num_creds_md = n;
    *status = GRPC_STATUS_OK;
    *error_details = nullptr;
    return 1;
  }
  // gRPC frees this string with gpr_free, so it must come from gpr_strdup and cannot be a literal.
  static char* DebugString(void*) { return gpr_strdup("qvss-authentication"); }
  // Deletes the object that PlainChannelWithCredentials made with new; gRPC calls this when the
  // last reference to the call credentials is dropped.
  static void Destroy(void* state) { delete static_cast<corePlugin*>(state); }
};

// A plain channel whose calls carry `auth`.
std::shared_ptr<grpc::Channel> PlainChannelWithCredentials(const std::string& target,
                                                           const grpc::ChannelArguments& args,
                                                           const Authentication& auth) {
  // The core functions below need an initialised library. The static makes grpc_init run once,
  // even when several threads dial at the same time, and keeps the library up for the life of the
  // process.
  static const bool initialized = (grpc_init(), true);
  (void)initialized;
  grpc_metadata_credentials_plugin plugin{};
  plugin.get_metadata = &corePlugin::GetMetadata;
  plugin.debug_string = &corePlugin::DebugString;
  plugin.destroy = &corePlugin::Destroy;
  plugin.state = new corePlugin{auth};
  plugin.type = "qvss-authentication";
  // GRPC_SECURITY_NONE lets these credentials go over a channel without TLS; with a higher minimum
  // level gRPC would fail the calls instead.
  grpc_call_credentials* call = grpc_metadata_credentials_create_from_plugin(plugin, GRPC_SECURITY_NONE, nullptr);
  grpc_channel_credentials* plain = grpc_insecure_credentials_create();
  grpc_channel_credentials* both = grpc_composite_channel_credentials_create(plain, call, nullptr);
  // The composite holds its own references, so the two parts are released at once, also when it
  // could not be made.
  grpc_channel_credentials_release(plain);
  grpc_call_credentials_release(call);
  if (!both) return nullptr;
  grpc_channel_args cargs;
  // cargs points into `args`, which therefore has to live until grpc_channel_create has copied
  // them.
  args.SetChannelArgs(&cargs);
  grpc_channel* c = grpc_channel_create(target.c_str(), both, &cargs);
  grpc_channel_credentials_release(both);
  if (!c) return nullptr;
  // The returned channel owns `c` and destroys it with itself, so there is no release here.
  return grpc::CreateChannelInternal("", c, {});
}

}  // namespace

std::shared_ptr<grpc::CallCredentials> AuthenticationCredentials(const Authentication& auth) {
  return grpc::experimental::MetadataCredentialsFromPlugin(std::make_unique<authenticationPlugin>(auth),
                                                           GRPC_SECURITY_NONE);
}

// Returns a channel without having reached the server: gRPC connects at the first call, so in Put
// a wrong host or port shows up in ConnectQvss, not here.
qv::Result<std::shared_ptr<grpc::Channel>> Dial(const Config& config, const std::optional<Authentication>& auth) {
  const std::string target = qv::Sprintf("%s:%d", config.Qvsshost, config.Qvssport);
  grpc::ChannelArguments args;
  if (config.KeepAlive) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(duration_cast<milliseconds>(config.KeepAlive->time).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(duration_cast<milliseconds>(config.KeepAlive->timeout).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, config.KeepAlive->PermitWithoutStream ? 1 : 0);
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // A CertPath alone switches TLS on. The three files have fixed names in it. One that cannot be
  // used is logged and its option left empty, so the effect shows in the first call; certificate
  // and key are set together or not at all.
  if (!config.CertPath.empty()) {
    const std::filesystem::path dir(config.CertPath);
    grpc::SslCredentialsOptions tls;
    auto cert = ReadFile((dir / "client.crt").string());
    auto key = ReadFile((dir / "client.key").string());
    if (!cert || !key) {
      Glogger().Errorf("could not load client TLS keys: %v",
                       std::string("open ") + (dir / (cert ? "client.key" : "client.crt")).string() +
                           ": no such file or not readable");
    } else {
      tls.pem_cert_chain = *cert;
      tls.pem_private_key = *key;
    }
    auto ca = ReadFile((dir / "ca.crt").string());
    if (!ca) {
      Glogger().Errorf("could not read client ca file: %v",
                       std::string("open ") + (dir / "ca.crt").string() + ": no such file or not readable");
    } else if (!HasCertificate(*ca)) {
      Glogger().Errorf("could not append client ca");
    } else {
      tls.pem_root_certs = *ca;
    }
    creds = grpc::SslCredentials(tls);
    args.SetSslTargetNameOverride(config.TLSServerName);
  } else {
    creds = grpc::InsecureChannelCredentials();
    // The default service config is set only on a plain channel without KeepAlive.
    if (!config.KeepAlive) args.SetServiceConfigJSON(kDefaultServiceConfig);
    if (auth) Glogger().Warnf("credentials are sent to %s without TLS: configure CertPath to encrypt them", target);
  }
  std::shared_ptr<grpc::Channel> ch;
  // Plain transport with credentials has to go through the core API; TLS with credentials is
  // composed by the C++ layer, and without credentials the transport alone is enough.
  if (auth && config.CertPath.empty()) {
    ch = PlainChannelWithCredentials(target, args, *auth);
  } else {
    if (auth) creds = grpc::CompositeChannelCredentials(creds, AuthenticationCredentials(*auth));
    if (creds) ch = grpc::CreateCustomChannel(target, creds, args);
  }
  if (!ch) return qv::NewError("dial " + target + ": failed");
  return ch;
}

// The stub shares ownership of the channel, which therefore lives at least as long as the stub.
qv::Result<QvssClient> NewClient(const Config& config, const std::optional<Authentication>& auth) {
  QV_ASSIGN_OR_RETURN(auto ch, Dial(config, auth));
  return QvssClient(api::Qvss::NewStub(ch));
}

// The database login from config.Qvdb goes into the request itself, apart from the Authentication
// in the call metadata. The session in the reply is what Open, Write and Close have to send back.
qv::Result<api::Session> ConnectQvss(const Config& config, api::Qvss::StubInterface& client) {
  api::ConnectRequest req;
  req.set_host(config.Qvdb.Host);
  req.set_port(config.Qvdb.Port);
  req.set_username(config.Qvdb.Username);
  req.set_password(config.Qvdb.Password);
  req.set_db(config.Qvdb.Database);
  req.set_sessiontimeout(config.SessionTimeout);
  // A ClientContext serves one call only, so each call makes its own. No deadline is set, so a
  // slow server is waited for.
  grpc::ClientContext ctx;
  api::Session s;
  grpc::Status st = client.Connect(&ctx, req, &s);
  if (!st.ok()) return api::FromGrpcStatus(st);
  return s;
}

qv::Result<api::OpenRequest> BuildOpenRequest(const api::Session& session, const std::string& operation,
                                              const WriteParams& p) {
  api::OpenRequest req;
  *req.mutable_session() = session;
  req.set_schemaname(p.Schema);
  req.set_tablename(p.Table);
  req.set_stagingschema(p.StagingSchema);
  const FormatParam& f = p.Format;
  if (f.FormatType == "CSV") {
    auto* o = req.mutable_csv();
    SetColumns(f.Csv.Columns, o->mutable_columns());
    o->set_delimiter(f.Csv.Delimiter);
    o->set_quote(f.Csv.Quote);
    o->set_null(f.Csv.Null);
    o->set_escape(f.Csv.Escape);
    o->set_force_not_null(f.Csv.ForceNotNull);
    o->set_newline(f.Csv.Newline);
    o->set_fill_missing_fields(f.Csv.FillMissingFields);
    o->set_header(f.Csv.Header);
  } else if (f.FormatType == "AVRO") {
    auto* o = req.mutable_avro();
    o->set_source_column_name(f.Avro.SourceColumnName);
    o->set_schema_url(f.Avro.SchemaURL);
    o->set_schema_path_on_qvdb(AvroSchemaPath(f.Avro.SchemaPathOnQvdb));
    o->set_schema_ca_on_qvdb(f.Avro.SchemaCaOnQvdb);
    o->set_schema_cert_on_qvdb(f.Avro.SchemaCertOnQvdb);
    o->set_schema_key_on_qvdb(f.Avro.SchemaKeyOnQvdb);
    o->set_schema_min_tls_version(f.Avro.SchemaMinTlsVersion);
    o->set_bytes_to_base64(f.Avro.BytesToBase64);
    o->set_ignore_deserialize_error(f.Avro.IgnoreDeserializeError);
  } else if (f.FormatType == "JSON") {
    auto* c = req.mutable_json()->mutable_column();
    c->set_name(f.Json.Columns.Name);
    c->set_type(f.Json.Columns.Type);
  } else if (f.FormatType == "BINARY") {
    req.mutable_binary()->set_source_column_name(f.Binary.SourceColumnName);
  } else if (f.FormatType == "CUSTOM") {
    auto* o = req.mutable_custom();
    SetColumns(f.Custom.Columns, o->mutable_columns());
    o->set_name(f.Custom.Name);
    for (const auto& s : f.Custom.Options) o->add_options(s);
  } else if (f.FormatType == "DELIMITED") {
    auto* o = req.mutable_delimited();
    SetColumns(f.Delimited.Columns, o->mutable_columns());
    o->set_delimiter(f.Delimited.Delimiter);
  } else {
    // Every other FormatType ends here, so csv in lower case is sent as PROTOBUF, while an unknown
    // operation below is an error.
    req.set_proto("PROTOBUF");
  }
  auto add = [](const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
    for (const auto& s : from) *to->Add() = s;
  };
  // The error limits go with all three operations, the condition with UPDATE and MERGE; MERGE
  // carries both the insert and the update columns.
  if (operation == "INSERT") {
    auto* o = req.mutable_insertoption();
    add(p.InsertColumns, o->mutable_insertcolumns());
    o->set_errorlimitcount(p.ErrLimitCount);
    o->set_errorlimitpercentage(p.ErrLimitPercent);
  } else if (operation == "UPDATE") {
    auto* o = req.mutable_updateoption();
    add(p.MatchColumns, o->mutable_matchcolumns());
    add(p.UpdateColumns, o->mutable_updatecolumns());
    o->set_condition(p.Condition);
    o->set_errorlimitcount(p.ErrLimitCount);
    o->set_errorlimitpercentage(p.ErrLimitPercent);
  } else if (operation == "MERGE") {
    auto* o = req.mutable_mergeoption();
    add(p.InsertColumns, o->mutable_insertcolumns());
    add(p.MatchColumns, o->mutable_matchcolumns());
    add(p.UpdateColumns, o->mutable_updatecolumns());
    o->set_condition(p.Condition);
    o->set_errorlimitcount(p.ErrLimitCount);
    o->set_errorlimitpercentage(p.ErrLimitPercent);
  } else {
    return qv::NewError("Invalid operation:" + operation);
  }
  return req;
}

qv::Status Open(api::Qvss::StubInterface& client, const api::Session& session, const std::string& operation,
                const WriteParams& param) {
  QV_ASSIGN_OR_RETURN(api::OpenRequest req, BuildOpenRequest(session, operation, param));
  grpc::ClientContext ctx;
  google::protobuf::Empty reply;
  return api::FromGrpcStatus(client.Open(&ctx, req, &reply));
}

// Ends a load normally and returns the server's statistics. Aborting takes a CloseRequest with its
// abort flag set, which Put sends itself.
qv::Result<api::TransferStats> Close(api::Qvss::StubInterface& client, const api::Session& session,
                                     int32_t max_error_rows) {
  api::CloseRequest req;
  *req.mutable_session() = session;
  req.set_maxerrorrows(max_error_rows);
  grpc::ClientContext ctx;
  api::TransferStats stats;
  grpc::Status st = client.Close(&ctx, req, &stats);
  if (!st.ok()) return api::FromGrpcStatus(st);
  return stats;
}

// failed_step, when given, gets the same step text that the returned error is wrapped with;
// `result` is filled only on success.
qv::Status Put(const std::string& config_path, const std::optional<Authentication>& auth, std::string* failed_step,
               api::TransferStats* result) {
  auto fail = [&](const qv::Status& cause, const std::string& step) {
    if (failed_step) *failed_step = step;
    return qv::ErrWrap(cause, step);
  };
  auto cfg = GetConfig(config_path);
  if (!cfg.ok()) return fail(cfg.status(), "Fail to get config for dataapi");
  auto client = NewClient(*cfg, auth);
  if (!client.ok()) return fail(client.status(), "Fail to new qvsscli client");
  auto session = ConnectQvss(*cfg, **client);
  if (!session.ok()) return fail(session.status(), "Fail to connect to qvss server");
  const WriteParams& wp = cfg->WriteParam;
  qv::Status st = Open(**client, *session, "INSERT", wp);
  if (!st.ok()) return fail(st, "Fail to send open request to dataapi server");
  // From here on the load is open on the server: a put that fails ends it
  // with an abort, so that no row of the file stays loaded and the table is
  // not left locked by a load nobody closes.
  auto failOpen = [&](const qv::Status& cause, const std::string& step) {
    api::CloseRequest req;
    *req.mutable_session() = *session;
    req.set_abort(true);
    grpc::ClientContext ctx;
    // Reply and status of the abort are dropped, so that the caller gets the failure that led to
    // it.
    api::TransferStats ignored;
    (void)(*client)->Close(&ctx, req, &ignored);
    return fail(cause, step);
  };
  const std::string& path = wp.SplitFileOption.FilePath;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Taken from errno first, since the abort call in failOpen may change it.
    qv::Status cause = qv::NewError(std::strerror(errno));
    return failOpen(cause, qv::Sprintf("Couldn't open file %s : %v", path, cause));
  }
  // Closes the file on each return below, those through failOpen included.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFile{fd};
  Splitter sp = NewSplitter();
  sp.FileChunkSize = wp.SplitFileOption.FileChunkSize;
  sp.SplitFormatter = wp.Format;
  sp.InputFilePath = path;
  sp.ReserveBuffer();
  while (true) {
    // Three outcomes: an error, no value at the end of the file, or a chunk to send.
    auto chunk = sp.Split(fd);
    if (!chunk.ok()) return failOpen(chunk.status(), "Fail to split file for dataapi");
    if (!chunk->has_value()) break;
    api::WriteRequest req;
    *req.mutable_session() = *session;
    std::string& data = **chunk;
    // A CSV chunk goes as one piece, because a quoted field may hold an LF and cutting there would
    // break a record.
    if (wp.Format.FormatType == "CSV") {
      // A file of its header only gives an empty chunk.
      if (!data.empty()) req.add_rows()->set_data(std::move(data));
    } else {
      size_t from = 0;
      // One row per line, without its LF; empty lines are left out. For a, LF, LF, b: 0 to 1 gives
      // a, 2 to 2 gives nothing, and 3 to the end at 4 gives b.
      while (from < data.size()) {
        size_t lf = data.find('\n', from);
        size_t to = lf == std::string::npos ? data.size() : lf;
        if (to > from) req.add_rows()->set_data(data.substr(from, to - from));
        from = to + 1;
      }
    }
    // A chunk of blank lines (or a header) only has nothing to send.
    if (req.rows_size() == 0) continue;
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    st = api::FromGrpcStatus((*client)->Write(&ctx, req, &reply));
    if (!st.ok()) return failOpen(st, "Fail to send write request to dataapi server");
  }
  auto stats = Close(**client, *session, kPutErrorRows);
  if (!stats.ok()) return fail(stats.status(), "Fail to send close request to dataapi server");
  if (result) *result = std::move(*stats);
  return qv::Status();
}

}  // namespace qvss::dataapi
