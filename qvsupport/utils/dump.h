// Query results written as a delimited text table.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "qv/status.h"

namespace utils {

// Writes `res` to `path` (created or truncated, mode 0644, never through a
// symbolic link): the column names, each followed by `delim`, a line end,
// then every row the same way (NULL as nothing). The file is built in memory
// and written at once.
qv::Status DumpRowsToFile(const PGresult* res, const std::string& path, char delim);

}  // namespace utils
