// The job store's reading of an entry at start: the input is the status
// file, then (after a NUL byte) the name file, then the job file, then
// (after a further NUL, when there is one) the load transaction file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/services/job_file_store.h"
#include "qvss/log.h"

namespace {

class Quiet : public qvss::Logger {
 public:
  void Write(qvss::LogLevel, const qvss::LogFields&, std::string_view) override {}
  bool Enabled(qvss::LogLevel) const override { return false; }
  void CloseLogger() override {}
};

struct Store {
  std::string dir;
  std::unique_ptr<services::JobFileStore> store;
  Store() {
    char tmpl[] = "/tmp/fuzz_job_store_XXXXXX";
    dir = mkdtemp(tmpl);
    auto s = services::NewJobFileStore(dir, std::make_shared<Quiet>());
    if (s.ok()) store = std::move(*s);
  }
  ~Store() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store s;
  if (!s.store) return 0;
  auto [status, rest] = qvfuzz::SplitAtNul(qvfuzz::Text(data, size));
  auto [name, more] = qvfuzz::SplitAtNul(rest);
  auto [config, txn] = qvfuzz::SplitAtNul(more);
  const std::string entry = s.dir + "/j1";
  std::filesystem::create_directories(entry);
  std::ofstream(entry + "/status_code", std::ios::binary) << status;
  std::ofstream(entry + "/name", std::ios::binary) << name;
  std::ofstream(entry + "/config.yml", std::ios::binary) << config;
  if (!txn.empty())
    std::ofstream(entry + "/load_txn", std::ios::binary) << txn;
  else
    std::filesystem::remove(entry + "/load_txn");
  (void)s.store->List(qv::Context::Background());
  return 0;
}
