// Transformer plug-ins: the contexts the load service hands to a plug-in and
// the process-wide cache of loaded plug-ins (one per library path, never
// unloaded). The library boundary is described in transformer_abi.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/log.h"

namespace qvss::plugin {

extern const qv::Status ErrorTransformerLoad;  // "error load transformer"
extern const qv::Status ErrorTransformerInit;  // "error init transformer"

using TransformStatus = int64_t;
inline constexpr TransformStatus TransformStatusAccept = 1;
inline constexpr TransformStatus TransformStatusReject = 2;
inline constexpr TransformStatus TransformStatusError = 3;

using Properties = std::map<std::string, std::string>;

class BaseContext {
 public:
  virtual ~BaseContext() = default;
  virtual Logger& GetLogger() = 0;
  virtual const Properties& GetProperties() const = 0;
};

class TransformContext {
 public:
  virtual ~TransformContext() = default;
  virtual const std::string& GetInput() const = 0;
  virtual Logger& GetLogger() = 0;
  virtual const Properties& GetProperties() const = 0;
  virtual void SetError(qv::Status err) = 0;
  virtual void SetOutput(std::string output) = 0;
  virtual void SetTransformStatus(TransformStatus status) = 0;
};

class BaseContextImpl : public BaseContext {
 public:
  // The logger set, else the process-wide one.
  Logger& GetLogger() override { return logger_ ? *logger_ : Glogger(); }
  void SetLogger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }
  const Properties& GetProperties() const override { return properties_; }
  void SetProperties(Properties p) { properties_ = std::move(p); }

 private:
  Properties properties_;
  std::shared_ptr<Logger> logger_;
};

// A reader makes one per message: the message as input, the job's
// TRANSFORMER PROPERTIES and its logger.
class DefaultTransformerContextImpl : public TransformContext {
 public:
  Logger& GetLogger() override { return base_.GetLogger(); }
  void SetLogger(std::shared_ptr<Logger> logger) { base_.SetLogger(std::move(logger)); }
  const Properties& GetProperties() const override { return base_.GetProperties(); }
  void SetProperties(Properties p) { base_.SetProperties(std::move(p)); }

  const std::string& GetInput() const override { return input_; }
  void SetInput(std::string input) { input_ = std::move(input); }
  const std::string& GetOutput() const { return output_; }
  void SetOutput(std::string output) override { output_ = std::move(output); }
  TransformStatus GetTransformStatus() const { return status_; }
  void SetTransformStatus(TransformStatus status) override { status_ = status; }
  const qv::Status& GetError() const { return err_; }
  void SetError(qv::Status err) override { err_ = std::move(err); }

 private:
  BaseContextImpl base_;
  std::string input_;
  std::string output_;
  TransformStatus status_ = 0;
  qv::Status err_;
};

using TransformFunc = std::function<void(TransformContext&)>;
using InitFunc = std::function<qv::Status(BaseContext&)>;

class Transformer {
 public:
  virtual ~Transformer() = default;
  // Empty when the plug-in has no init entry.
  virtual const InitFunc& GetOnInitFunc() const = 0;
  virtual const std::string& GetPath() const = 0;
  virtual const TransformFunc& GetTransformFunc() const = 0;
};

class DefaultTransformerImpl : public Transformer {
 public:
  DefaultTransformerImpl(std::string path, TransformFunc transform, InitFunc on_init)
      : Path(std::move(path)), Transform(std::move(transform)), OnInit(std::move(on_init)) {}
  const InitFunc& GetOnInitFunc() const override { return OnInit; }
  const std::string& GetPath() const override { return Path; }
  const TransformFunc& GetTransformFunc() const override { return Transform; }

  std::string Path;
  TransformFunc Transform;
  InitFunc OnInit;
};

// The loaded transformer for `path`, or none.
std::shared_ptr<Transformer> QueryTransformer(const std::string& path);

// Loads, checks and initialises the plug-in at the configuration's PATH once;
// later calls for the same path return the cached transformer and look at
// nothing else of the configuration. Failures cache nothing. Logs to the job
// logger that `ctx` carries.
qv::Result<std::shared_ptr<Transformer>> AddTransformer(const qv::Context& ctx,
                                                        const shared::ConfigTransformer& config);

}  // namespace qvss::plugin
