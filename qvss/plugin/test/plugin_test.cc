/*
 * Loads real shared libraries through AddTransformer and checks what a failed load, a failed init,
 * a repeated load and the loaded transform entries leave behind. A test copies a fixture library
 * under its own tag, so it works on a path no other test uses, and hands that path over in the
 * configuration built by Config. Messages are checked through a CaptureLogger put in the context,
 * and InitCalls asks the mapped library itself how often its init ran. The copies share one
 * directory named after the process id, which is removed after the last test.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "qvss/utils/db/test/capture_logger.h"
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "qvss/plugin/plugin.h"

namespace qvss::plugin {
namespace {

namespace fs = std::filesystem;

using qvss::testing::CaptureLogger;
using qvss::testing::WithLogger;


// A private copy of a fixture library: its own load, its own init count and
// its own cache entry, whatever other tests of this process did.
fs::path CopyDir() { return fs::path(QV_RUN_DIR) / ("qvtr_" + std::to_string(getpid())); }

// Loaded copies stay mapped after their files are removed.
class RemoveCopies : public ::testing::Environment {
 public:
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing, so the clean-up cannot change
    // the outcome of the run.
    std::error_code ec;
    fs::remove_all(CopyDir(), ec);
  }
};
// The variable exists to run the registration during static initialization, before the tests
// start. The test framework owns the environment from then on, so nothing here may delete it.
const auto* const kRemoveCopies = ::testing::AddGlobalTestEnvironment(new RemoveCopies);

// The tag must be unique within the process: a second use would overwrite a file that may still be
// mapped and would meet the cache entry of the first. Tag "shared" in process 42 gives
// qvtr_42/shared.so.
std::string CopyOf(const char* lib, const std::string& tag) {
  fs::path dir = CopyDir();
  fs::create_directories(dir);
  fs::path to = dir / (tag + ".so");
  fs::copy_file(lib, to, fs::copy_options::overwrite_existing);
  return to.string();
}

int InitCalls(const std::string& path) {
  // RTLD_NOLOAD yields a handle only if the library is already mapped, so asking for the count
  // cannot itself load a new copy that starts from zero. A library that is not mapped gives -1.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return -1;
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, "qvtr_init_calls"));
  int n = fn ? fn() : -1;
  // Gives back the reference taken by dlopen above; the call to fn has to come before it.
  dlclose(h);
  return n;
}

shared::ConfigTransformer Config(std::string path, std::string transform, std::string on_init = "",
                                 Properties props = {}) {
  shared::ConfigTransformer c;
  c.Path = std::move(path);
  c.Transform = std::move(transform);
  c.OnInit = std::move(on_init);
  c.Properties = std::move(props);
  return c;
}

TEST(TransformerTest, LoadFailuresCacheNothing) {
  struct Case {
    std::string tag, transform, on_init, log;
  };
  // Two kinds of failure are told apart by the log: a name that is not found ends in "err: ",
  // while a symbol that exists but is not an entry of the wanted kind gets "should be declared
  // as".
  for (const auto& c : std::vector<Case>{
           {"missing_transform", "NoSuch", "", "2 error look up transform function NoSuch, err: "},
           {"bare_function", "BareTransform", "",
            "2 error look up transform function BareTransform, transform function should be declared as "},
           {"init_as_transform", "Init", "",
            "2 error look up transform function Init, transform function should be declared as "},
           {"missing_init", "Transform", "NoSuchInit", "2 error look up init function NoSuchInit, err: "},
           {"transform_as_init", "Transform", "Upper",
            "2 error look up init function Upper, init function should be declared as "},
       }) {
    std::string path = CopyOf(QVTR_GOOD, c.tag);
    auto log = std::make_shared<CaptureLogger>();
    auto r = AddTransformer(WithLogger(log), Config(path, c.transform, c.on_init));
    ASSERT_FALSE(r.ok()) << c.tag;
    EXPECT_TRUE(r.status().Is(ErrorTransformerLoad)) << c.tag;
    EXPECT_EQ(r.status().message(), "error load transformer");
    EXPECT_TRUE(log->Has(c.log)) << c.tag << ": " << ::testing::PrintToString(log->Lines());
    EXPECT_TRUE(log->Has("4 try to load transformer from " + path));
    // A failed load must leave no entry, or a later job naming this path would be handed it
    // without any lookup.
    EXPECT_EQ(QueryTransformer(path), nullptr) << c.tag;
  }
  auto log = std::make_shared<CaptureLogger>();
  auto ctx = WithLogger(log);
  auto r = AddTransformer(ctx, Config("/no/such/lib.so", "Transform"));
  EXPECT_TRUE(r.status().Is(ErrorTransformerLoad));
  EXPECT_TRUE(log->Has("2 error load transformer from /no/such/lib.so, err: "));
}

TEST(TransformerTest, FailingInitIsRetriedOnTheNextAttempt) {
  std::string path = CopyOf(QVTR_GOOD, "failing_init");
  auto log = std::make_shared<CaptureLogger>();
  auto ctx = WithLogger(log);
  auto cfg = Config(path, "Transform", "Init", {{"fail_init", "yes"}});
  auto r = AddTransformer(ctx, cfg);
  EXPECT_TRUE(r.status().Is(ErrorTransformerInit));
  EXPECT_EQ(r.status().message(), "error init transformer");
  EXPECT_TRUE(log->Has("2 error invoke init function for transformer, err: init refused"));
  EXPECT_EQ(QueryTransformer(path), nullptr);
  EXPECT_FALSE(AddTransformer(ctx, cfg).ok());
  // A count of 2 needs both attempts to have run init in one mapping that is still there: an
  // unmapped library would give -1.
  EXPECT_EQ(InitCalls(path), 2);
}

TEST(TransformerTest, LoadedOncePerPathAndShared) {
  std::string path = CopyOf(QVTR_GOOD, "shared");
  auto log = std::make_shared<CaptureLogger>();
  auto ctx = WithLogger(log);
  auto first = AddTransformer(ctx, Config(path, "Transform", "Init", {{"k", "v"}}));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(log->Has("4 start to invoke init function for transformer"));
  EXPECT_TRUE(log->Has("4 look up transform function: Transform success"));
  EXPECT_TRUE((*first)->GetOnInitFunc());
  EXPECT_EQ((*first)->GetPath(), path);
  // A second job naming the same path: nothing else of its configuration is used.
  auto second = AddTransformer(ctx, Config(path, "NoSuch", "NoSuchInit", {{"fail_init", "yes"}}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(QueryTransformer(path).get(), first->get());
  EXPECT_EQ(InitCalls(path), 1);
}

// Loads a private copy of `lib` with the given transform entry and no init.
std::shared_ptr<Transformer> Load(const char* lib, const std::string& tag, const std::string& transform) {
  auto t = AddTransformer(WithLogger(std::make_shared<CaptureLogger>()), Config(CopyOf(lib, tag), transform));
  // EXPECT is used because ASSERT cannot return from a function with a result; callers check the
  // pointer themselves.
  EXPECT_TRUE(t.ok()) << t.status().message();
  return t.ok() ? *t : nullptr;
}

TEST(TransformerTest, TransformStatusesOutputsAndLogger) {
  auto t = Load(QVTR_GOOD, "statuses", "Upper");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->GetOnInitFunc());
  auto job_logger = std::make_shared<CaptureLogger>();
  auto run = [&](const std::string& in) {
    // A new context for each message, so no status or output carries over from the one before.
    DefaultTransformerContextImpl ctx;
    ctx.SetInput(in);
    ctx.SetProperties({{"suffix", "!"}});
    ctx.SetLogger(job_logger);
    t->GetTransformFunc()(ctx);
    return ctx;
  };
  // The explicit length keeps the NUL inside the input; without it the string would end after
  // "ab". Four bytes go in and five come out, the suffix included.
  auto ok = run(std::string("ab\0c", 4));
  EXPECT_EQ(ok.GetTransformStatus(), TransformStatusAccept);
  EXPECT_EQ(ok.GetOutput(), std::string("AB\0C!", 5));
  EXPECT_EQ(run("drop").GetTransformStatus(), TransformStatusReject);
  auto failed = run("fail");
  EXPECT_EQ(failed.GetTransformStatus(), TransformStatusError);
  EXPECT_EQ(failed.GetError().message(), "cannot transform fail");
  auto none = run("none");
  EXPECT_EQ(none.GetTransformStatus(), 0);
  EXPECT_TRUE(none.GetOutput().empty());
  run("log");
  EXPECT_TRUE(job_logger->Has("4 hello from the plug-in plugin=good"));

  auto n = Load(QVTR_NOINIT, "noinit", "Transform");
  ASSERT_TRUE(n);
  DefaultTransformerContextImpl msg;
  msg.SetInput("x");
  n->GetTransformFunc()(msg);
  EXPECT_EQ(msg.GetTransformStatus(), 0) << "a transform that sets no status drops the message";
}

TEST(TransformerTest, ConcurrentTransformCalls) {
  auto t = Load(QVTR_GOOD, "concurrent", "Transform");
  ASSERT_TRUE(t);
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 8; ++r) {
      // r is captured by value because the loop changes it while the threads run. The jthreads
      // join at the end of the enclosing block, so wrong is read only after the last call.
      readers.emplace_back([&, r] {
        for (int i = 0; i < 2000; ++i) {
          DefaultTransformerContextImpl ctx;
          std::string in = "m" + std::to_string(r) + "x" + std::to_string(i);
          ctx.SetInput(in);
          ctx.SetProperties({{"suffix", std::to_string(r)}});
          t->GetTransformFunc()(ctx);
          std::string want = in;
          for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          // For r = 3 and i = 12 the input is "m3x12" and the output must be "M3X123". The suffix
          // differs by thread, so a property taken from another thread's context would show.
          if (ctx.GetOutput() != want + std::to_string(r)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qvss::plugin
