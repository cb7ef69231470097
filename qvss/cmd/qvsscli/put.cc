#include "qvss/cmd/qvsscli/put.h"

#include "qvss/cmd/qvsscli/client.h"
#include "qvss/utils/dataapi/client.h"

namespace cmd {

void runPut(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  std::optional<qvss::dataapi::Authentication> auth;
  if (!S().cliUserName.empty() && !S().cliPassword.empty())
    auth = qvss::dataapi::Authentication{S().cliUserName, S().cliPassword};
  std::string step;
  qv::Status st = qvss::dataapi::Put(args.front(), auth, &step);
  if (!st.ok()) checkErrAndLogExit(st.Unwrap().ok() ? st : st.Unwrap(), step);
  Exit(0);
}

}  // namespace cmd
