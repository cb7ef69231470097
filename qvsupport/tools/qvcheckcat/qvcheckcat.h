// The qvcheckcat tool: helps support staff work with the logs of the
// database's catalog consistency checker and with what it reports. Four
// actions, chosen by option (the first one set wins):
//   -split          cuts a checker log into one directory per database
//                   section and one file per check;
//   -pgclass_extra  writes drop scripts for the extra pg_class entries that
//                   the check missing_extraneous_pg_class reported;
//   -depfix         finds broken and orphaned pg_depend / pg_shdepend rows on
//                   every instance and writes restore and delete scripts;
//   -depshow        runs the checker's dependency query on every instance and
//                   reports what it finds.
// The tool only reads the databases: the scripts it writes are for the user
// to review and run.
#pragma once

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace qvcheckcat {

inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "QVDB qvcheckcat log analysis";

// Registers the tool's options on ctx.Flags.
void Args(context::Context& ctx);
// The help screen, to standard output.
void Print_help_qvcheckcat();
// Runs the chosen action; no action prints the help and succeeds.
qv::Status RunTool(context::Context ctx);

}  // namespace qvcheckcat
