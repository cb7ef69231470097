// Feeds one input as a checker log to the split action (with and without
// -errorsonly, chosen by the first byte) and to the pgclass_extra action.
// Everything they write goes to a scratch directory that is emptied after
// each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"

namespace {

const std::string& Scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qvcheckcat_fuzz_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    std::string s = d;
    std::filesystem::create_directory(s + "/cwd");
    // A summary before any section is written to the working directory.
    if (::chdir((s + "/cwd").c_str()) != 0) std::abort();
    return s;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Scratch();
  const std::string log = dir + "/checker.log";
  std::ofstream(log, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  qvcheckcat::RunOptions& o = qvcheckcat::Opts();
  o.log = std::make_shared<mlogger::Mlogger>();  // no targets: quiet
  o.inputFile = log;
  o.inputDir.clear();
  o.errorsOnly = size > 0 && (data[0] & 1);
  o.outputDir = dir + "/split";
  (void)qvcheckcat::qvcheckcatSplitLogfile();
  o.outputDir = dir + "/pgclass";
  (void)qvcheckcat::qvcheckcatPgclassExtra();
  for (const char* sub : {"/split", "/pgclass"}) std::filesystem::remove_all(dir + sub);
  for (const auto& e : std::filesystem::directory_iterator(dir + "/cwd")) std::filesystem::remove_all(e.path());
  return 0;
}
