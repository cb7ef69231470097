#include "qvsupport/utils/prompt.h"

#include <algorithm>

#include "qvsupport/framework/mlogger/mlogger.h"

namespace utils {

bool ReadYes(std::istream& in) {
  std::string w;
  if (!(in >> w)) return false;
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  return w == "y" || w == "yes";
}

bool DisplaySupportWarningPrompt(std::istream& in) {
  auto log = mlogger::Mlog();
  log->Warnln(
      "\n-****************************************************\n-This tool should only be run by Ostrelle "
      "support.\n-Please contact Ostrelle support for more information.\n-****************************************"
      "************\n");
  log->Infof("Do you still wish to continue ? Yy|Nn (default=N): ");
  return ReadYes(in);
}

bool DisplaySupportGenericPrompt(const std::string& message, std::istream& in) {
  auto log = mlogger::Mlog();
  log->Warnln("%s", message);
  log->Infof("Yy|Nn (default=N): ");
  return ReadYes(in);
}

}  // namespace utils
