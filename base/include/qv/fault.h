// Fault points: named places in a run where a test makes the process end
// abruptly or wait, so that what a crash leaves at exactly that place (just
// before a commit, just after it, before a status is recorded) can be
// tested through the real program.
//
// Inert unless the environment variable QV_FAULT_DIR names a directory when
// the first point is reached: then a point acts when the file <dir>/<name>
// exists, as its first word says:
//   kill (or nothing)  the file is removed and the process SIGKILLs itself;
//   hold               <dir>/<name>.reached is created and the point waits
//                      until <dir>/<name> is removed, then goes on.
// Each arming acts once (a kill removes its file; a hold ends when the test
// removes it). With QV_FAULT_DIR unset a point costs one load of a flag.
#pragma once

namespace qv {

void FaultPoint(const char* name);

}  // namespace qv
