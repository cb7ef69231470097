// The two commands that need no server: a job file in the V3 dialect, and a
// password in its shadowed form.
#pragma once

#include <string>

#include "qv/result.h"
#include "qvss/common/config.h"

namespace cmd {

// The V3 text of the job file at `path` (either dialect). With
// `edit_in_place` a successful conversion replaces the file: the new text
// goes to a file beside it that is then renamed over it, so that a failed
// write leaves the old file whole. The file must be writable either way.
// Errors read "singleConvert failed: <cause>".
qv::Result<std::string> convertYamlToV3(const std::string& path, bool edit_in_place);

// The shadowed text (without the marker) of `password` under the
// configuration's shadow key; "password is empty" for an empty one.
qv::Result<std::string> shadowPassword(const common::Config& config, const std::string& password);

}  // namespace cmd
