/*
 * Loads transformer plug-ins from shared libraries and caches them by path. AddTransformer opens
 * the library, resolves the configured symbols, checks that each is a descriptor of the right
 * kind, runs the optional init entry and only then stores the transformer. QueryTransformer reads
 * the same map under a shared lock. Calls into a plug-in cross a C boundary: a wrapper builds a
 * bridge struct on the stack, passes the address of its first member, and the callbacks cast that
 * address back to reach the C++ context.
 */
#include "qvss/plugin/plugin.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "qv/sprintf.h"
#include "qvss/services/job_logger.h"
#include "qvss/plugin/transformer_abi.h"

namespace qvss::plugin {

// Callers get one of these two fixed statuses; the detail, such as the loader's message or the
// init entry's text, goes only to the log.
const qv::Status ErrorTransformerLoad = qv::NewError("error load transformer");
const qv::Status ErrorTransformerInit = qv::NewError("error init transformer");

namespace {

constexpr const char* kTransformForm = "QV_TRANSFORM_ENTRY(<name>, void fn(QvTransformContext* ctx))";
constexpr const char* kInitForm = "QV_TRANSFORMER_INIT(<name>, int fn(QvBaseContext* ctx, char* err, size_t err_size))";
constexpr size_t kInitErrorSize = 1024;

// The process-wide cache; the lock excludes queries while a plug-in loads.
std::shared_mutex& CacheLock() {
  static std::shared_mutex mu;
  return mu;
}
// Hold CacheLock() around each use of the map: shared to look up, exclusive to insert.
std::map<std::string, std::shared_ptr<Transformer>>& Cache() {
  static std::map<std::string, std::shared_ptr<Transformer>> cache;
  return cache;
}

// C views of the host's objects, valid for one call into the plug-in.
struct LoggerBridge {
  // Must stay the first member: BridgeLog receives its address and casts it back to the whole
  // bridge. The same holds for `c` in the two context bridges.
  QvLogger c;
  Logger* logger;
};

void BridgeLog(QvLogger* l, int level, const QvProperty* fields, size_t n, const char* message) {
  auto* b = reinterpret_cast<LoggerBridge*>(l);
  LogFields f;
  for (size_t i = 0; i < n; ++i) {
    // A field with a null key is dropped, a null value becomes an empty string, and a repeated key
    // keeps its last value.
    if (fields[i].key != nullptr) f[fields[i].key] = fields[i].value != nullptr ? fields[i].value : "";
  }
  // The plug-in passes a plain int, so it is clamped to the range Error to Debug before the cast
  // to LogLevel.
  if (level < static_cast<int>(LogLevel::Error)) level = static_cast<int>(LogLevel::Error);
  if (level > static_cast<int>(LogLevel::Debug)) level = static_cast<int>(LogLevel::Debug);
  b->logger->Log(static_cast<LogLevel>(level), f, message != nullptr ? message : "");
}
const QvLoggerOps kLoggerOps = {BridgeLog};

// The array borrows the strings of `p`, so the map must outlive it and stay unchanged while the
// plug-in can read it.
std::vector<QvProperty> PropertyArray(const Properties& p) {
  std::vector<QvProperty> out;
  out.reserve(p.size());
  for (const auto& [k, v] : p) out.push_back({k.c_str(), v.c_str()});
  return out;
}

struct BaseBridge {
  QvBaseContext c;
  BaseContext* ctx;
  LoggerBridge logger;
  std::vector<QvProperty> props;
};

QvLogger* BaseGetLogger(QvBaseContext* c) { return &reinterpret_cast<BaseBridge*>(c)->logger.c; }
const QvProperty* BaseGetProperties(QvBaseContext* c, size_t* count) {
  auto* b = reinterpret_cast<BaseBridge*>(c);
  *count = b->props.size();
  // With no properties the count is 0 and this pointer may be null, so the plug-in has to go by
  // the count.
  return b->props.data();
}
const QvBaseContextOps kBaseOps = {BaseGetLogger, BaseGetProperties};

struct TransformBridge {
  QvTransformContext c;
  TransformContext* ctx;
  LoggerBridge logger;
  std::vector<QvProperty> props;
};

TransformBridge* T(QvTransformContext* c) { return reinterpret_cast<TransformBridge*>(c); }
// Lends the context's own input without copying. The length is passed separately, so input with
// zero bytes arrives whole.
void TGetInput(QvTransformContext* c, const uint8_t** data, size_t* len) {
  const std::string& in = T(c)->ctx->GetInput();
  *data = reinterpret_cast<const uint8_t*>(in.data());
  *len = in.size();
}
QvLogger* TGetLogger(QvTransformContext* c) { return &T(c)->logger.c; }
const QvProperty* TGetProperties(QvTransformContext* c, size_t* count) {
  *count = T(c)->props.size();
  return T(c)->props.data();
}
// Records the error only; in DefaultTransformerContextImpl the transform status is a separate
// field and keeps its value.
void TSetError(QvTransformContext* c, const char* message) {
  T(c)->ctx->SetError(qv::NewError(message != nullptr ? message : "transform failed"));
}
// Copies the bytes, so the plug-in may reuse or free its buffer once the call returns.
void TSetOutput(QvTransformContext* c, const uint8_t* data, size_t len) {
  T(c)->ctx->SetOutput(std::string(reinterpret_cast<const char*>(data), len));
}
void TSetStatus(QvTransformContext* c, int64_t status) { T(c)->ctx->SetTransformStatus(status); }
// Initialised by position, so the order must match the members of the ops struct.
const QvTransformContextOps kTransformOps = {TGetInput, TGetLogger, TGetProperties, TSetError, TSetOutput, TSetStatus};

TransformFunc WrapTransform(QvTransformFunc fn) {
  return [fn](TransformContext& ctx) {
    // The bridge lives on this stack frame, so a plug-in must not keep the context, logger or
    // property pointers after `fn` returns.
    TransformBridge b{{&kTransformOps}, &ctx, {{&kLoggerOps}, &ctx.GetLogger()}, PropertyArray(ctx.GetProperties())};
    fn(&b.c);
  };
}

InitFunc WrapInit(QvInitFunc fn) {
  return [fn](BaseContext& ctx) -> qv::Status {
    BaseBridge b{{&kBaseOps}, &ctx, {{&kLoggerOps}, &ctx.GetLogger()}, PropertyArray(ctx.GetProperties())};
    char err[kInitErrorSize] = {};
    // Zero means success, and whatever was written to `err` is then ignored.
    if (fn(&b.c, err, sizeof err) == 0) return qv::Status();
    // Ends the text even if the plug-in filled the buffer: of 1024 bytes at most 1023 are message.
    // If nothing was written, the first byte is still zero and the generic message is used.
    err[sizeof err - 1] = '\0';
    return qv::NewError(err[0] != '\0' ? err : "init entry failed");
  };
}

// The descriptor at `addr` when it is an entry of `kind` made by the macros:
// a data symbol of the descriptor's size with the contract's marks.
const QvTransformerEntry* EntryOfKind(void* addr, uint32_t kind) {
  Dl_info info;
  void* extra = nullptr;
  // RTLD_DL_SYMENT asks for the ELF symbol entry as well; `extra` stays null when no symbol
  // matches the address.
  if (dladdr1(addr, &info, &extra, RTLD_DL_SYMENT) == 0 || extra == nullptr) return nullptr;
  const auto* sym = static_cast<const ElfW(Sym)*>(extra);
  // Type and size are checked before `addr` is read as a descriptor. A configured name that refers
  // to a plain function has type STT_FUNC and is turned away here.
  if (ELF64_ST_TYPE(sym->st_info) != STT_OBJECT || sym->st_size != sizeof(QvTransformerEntry)) return nullptr;
  const auto* e = static_cast<const QvTransformerEntry*>(addr);
  if (e->magic != QV_TRANSFORMER_ABI_MAGIC || e->abi_version != QV_TRANSFORMER_ABI_VERSION || e->kind != kind) {
    return nullptr;
  }
  // Only the pointer belonging to `kind` is checked, so callers may use just that one.
  if (kind == QV_ENTRY_KIND_TRANSFORM ? e->transform == nullptr : e->init == nullptr) return nullptr;
  return e;
}

// The address of `name` in `lib`; null with the loader's message (naming the
// symbol and the library) in `err` when it is missing.
void* LookUp(void* lib, const std::string& name, const std::string& path, std::string* err) {
  // Clears any earlier error, so the message read below belongs to this dlsym call.
  dlerror();
  void* sym = dlsym(lib, name.c_str());
  if (sym == nullptr) {
    // May be null even here, since a symbol can exist with a null address; the fallback text
    // covers that case.
    const char* e = dlerror();
    *err = e != nullptr ? std::string(e) : qv::Sprintf("symbol %s not found in %s", name, path);
  }
  return sym;
}

}  // namespace

std::shared_ptr<Transformer> QueryTransformer(const std::string& path) {
  std::shared_lock<std::shared_mutex> lk(CacheLock());
  auto it = Cache().find(path);
  return it == Cache().end() ? nullptr : it->second;
}

qv::Result<std::shared_ptr<Transformer>> AddTransformer(const qv::Context& ctx,
                                                        const shared::ConfigTransformer& config) {
  // Held until return, init entry included, so two callers with the same path cannot both load and
  // initialise it.
  std::unique_lock<std::shared_mutex> lk(CacheLock());
  Logger& logger = services::ContextEffectiveLogger(ctx);
  const std::string& path = config.Path;
  // Looked up again under the exclusive lock, because another thread may have added the path after
  // a caller's QueryTransformer missed.
  if (auto it = Cache().find(path); it != Cache().end()) return it->second;

  logger.Infof("try to load transformer from %v", path);
  // Loaded libraries stay loaded for the life of the process.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    logger.Errorf("error load transformer from %v, err: %v", path, std::string(dlerror()));
    return ErrorTransformerLoad;
  }

  logger.Infof("try to look up transform function: %v", config.Transform);
  std::string err;
  void* sym = LookUp(lib, config.Transform, path, &err);
  if (sym == nullptr) {
    logger.Errorf("error look up transform function %v, err: %v", config.Transform, err);
    return ErrorTransformerLoad;
  }
  logger.Infof("look up transform function: %v success", config.Transform);
  const QvTransformerEntry* transform = EntryOfKind(sym, QV_ENTRY_KIND_TRANSFORM);
  if (transform == nullptr) {
    logger.Errorf("error look up transform function %v, transform function should be declared as %s",
                  config.Transform, kTransformForm);
    return ErrorTransformerLoad;
  }

  // Stays empty when no OnInit is configured, so users of GetOnInitFunc must test it before
  // calling.
  InitFunc init;
  if (!config.OnInit.empty()) {
    void* init_sym = LookUp(lib, config.OnInit, path, &err);
    if (init_sym == nullptr) {
      logger.Errorf("error look up init function %v, err: %v", config.OnInit, err);
      return ErrorTransformerLoad;
    }
    const QvTransformerEntry* entry = EntryOfKind(init_sym, QV_ENTRY_KIND_INIT);
    if (entry == nullptr) {
      logger.Errorf("error look up init function %v, init function should be declared as %s", config.OnInit,
                    kInitForm);
      return ErrorTransformerLoad;
    }
    init = WrapInit(entry->init);
    logger.Info("start to invoke init function for transformer");
    // Shadows the `ctx` parameter to the end of this block; `logger` was taken from the outer one
    // and still writes to the job's log.
    BaseContextImpl ctx;  // no logger: the plug-in logs to the process-wide one
    ctx.SetProperties(config.Properties);
    qv::Status s = init(ctx);
    // Returning before the insert leaves the path uncached, so the next call goes through the
    // look-ups and the init entry again.
    if (!s.ok()) {
      logger.Errorf("error invoke init function for transformer, err: %v", s);
      return ErrorTransformerInit;
    }
  }

  // Both wrappers hold raw function pointers into the library, which remain valid because it is
  // never closed.
  auto t = std::make_shared<DefaultTransformerImpl>(path, WrapTransform(transform->transform), std::move(init));
  Cache()[path] = t;
  return std::shared_ptr<Transformer>(t);
}

}  // namespace qvss::plugin
