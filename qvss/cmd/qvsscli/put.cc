#include "qvss/cmd/qvsscli/put.h"

#include <cstdio>

#include "qvss/cmd/qvsscli/client.h"
#include "qvss/utils/dataapi/client.h"

namespace cmd {

void runPut(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  std::optional<qvss::dataapi::Authentication> auth;
  if (!S().cliUserName.empty() && !S().cliPassword.empty())
    auth = qvss::dataapi::Authentication{S().cliUserName, S().cliPassword};
  std::string step;
  api::TransferStats stats;
  qv::Status st = qvss::dataapi::Put(args.front(), auth, &step, &stats);
  if (!st.ok()) checkErrAndLogExit(st.Unwrap().ok() ? st : st.Unwrap(), step);
  // A load within its error limit succeeds with rows left out: say how many,
  // and which, so that a partial load never looks whole.
  if (stats.errorcount() > 0) {
    std::fprintf(stderr, "put: %lld rows loaded, %lld rows rejected\n", static_cast<long long>(stats.successcount()),
                 static_cast<long long>(stats.errorcount()));
    if (stats.errorrows_size() > 0)
      std::fprintf(stderr, "the first %d rejected rows (time, row, reason) from the error log:\n", stats.errorrows_size());
    for (const auto& r : stats.errorrows()) std::fprintf(stderr, "%s\n", r.c_str());
    std::fflush(stderr);
  }
  Exit(0);
}

}  // namespace cmd
