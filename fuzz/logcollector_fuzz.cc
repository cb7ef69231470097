// What a log collector worker reads from outside: server log files as CSV
// (row by row, with the time stamp of each first field), its option lists
// of "key:value" entries, the settings file's port lines, and the product
// programs' version texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    qvlogcollector::Run().log = mlogger::Mlog();
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(text);
    utils::CSVReader r(in);
    std::vector<std::string> row;
    qv::Status err;
    for (int i = 0; i < 100000 && r.Read(&row, &err) != utils::CSVReader::Result::kEnd; ++i) {
    }
  }
  (void)qvlogcollector::logStringToMap(text, "LogFilename");
  (void)qvlogcollector::logStringToMapArray(text, "LogDirectory");
  (void)qvlogcollector::parseVexaMajorVersion(text);
  (void)qvlogcollector::parseQvccVersion(text);
  char dir[] = "/tmp/qv_fuzz_logcollector_XXXXXX";
  if (!::mkdtemp(dir)) return 0;
  std::string conf = std::string(dir) + "/postgresql.conf";
  if (FILE* f = std::fopen(conf.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)qvlogcollector::GetPortFromPgConf(dir);
    auto span = qvlogcollector::SpanOf("2024-03-05", "2024-03-05 10:15");
    if (span.ok()) (void)qvlogcollector::checkTimeSpanInLog(span->start, span->end, conf);
  }
  ::unlink(conf.c_str());
  ::rmdir(dir);
  return 0;
}
