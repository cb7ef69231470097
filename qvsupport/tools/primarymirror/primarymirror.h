// The primarymirror_lengths tool (category "QVDB"): checks that every segment
// file of the append-optimised tables of one database, on each primary and
// each mirror, is at least as long as the end of file its primary's catalog
// records. Runs on the coordinator host with one tasklet worker per host; the
// work itself is tablechecker's.
#pragma once

#include <cstdint>
#include <string>

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace primarymirror {

inline constexpr const char* kToolName = "primarymirror_lengths";
inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Check if primary and mirror AO and AOCO relfiles are the correct lengths";

// Option values, set by RunTool from the parsed options.
extern std::string DBName;
extern int64_t BatchSize;
extern int64_t MaxLockAttempts;

// Registers -d, -batch-size and -max-lock-attempts.
void Args(context::Context& ctx);
void Helpfunc();
// Refuses a missing -d and a batch size below 1 before anything else.
qv::Status RunTool(context::Context ctx);

// Workers up, the table check, its report, the workers halted (only after a
// successful check).
qv::Status RunCoordinator();

}  // namespace primarymirror
