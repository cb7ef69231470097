// The steps of an install, in the order a step gate lets them run. The
// number orders them: CleanUp (0) may always run.
#pragma once

#include <string>

namespace qvpkg::executer::install {

enum class InstallStep {
  CleanUp,
  DecodePackage,
  CheckDependence,
  VerifyPackage,
  PerformBeforeHooks,
  AllocDisk,
  CopyFiles,
  PerformAfterHooks,
  Finish,
};
// The display form and JSON name: the step's name.
std::string StepName(InstallStep s);
inline constexpr InstallStep kAllInstallSteps[] = {
    InstallStep::CleanUp,   InstallStep::DecodePackage,      InstallStep::CheckDependence,
    InstallStep::VerifyPackage, InstallStep::PerformBeforeHooks, InstallStep::AllocDisk,
    InstallStep::CopyFiles, InstallStep::PerformAfterHooks,  InstallStep::Finish};

// The step sequence of an install over any gate (`unblock` and `execute` of
// a step): DecodePackage to Finish, each unblocked and then executed; after
// a failure at a later step than DecodePackage, CleanUp runs (without an
// unblock, its outcome ignored) and the first failure is returned.
template <typename Gate>
auto simple_install(Gate& gate) -> decltype(gate.execute(InstallStep::CleanUp)) {
  for (InstallStep step : kAllInstallSteps) {
    if (step == InstallStep::CleanUp) continue;
    auto st = gate.unblock(step);
    if (st.ok()) st = gate.execute(step);
    if (!st.ok()) {
      if (step != InstallStep::DecodePackage) (void)gate.execute(InstallStep::CleanUp);
      return st;
    }
  }
  return {};
}

}  // namespace qvpkg::executer::install
