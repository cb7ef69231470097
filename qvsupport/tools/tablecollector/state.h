// The process-wide values of one tablecollect run, shared by the tool's
// source files.
#pragma once

#include <memory>
#include <string>

#include "qvsupport/framework/mlogger/mlogger.h"

namespace tablecollector {

struct State {
  std::shared_ptr<mlogger::Mlogger> log;
  std::string contents, wd, db, schema, table, oid, ts;
  bool retrieve = false, yes = false;
};

State& S();
// The run's logger, else the process-wide one.
std::shared_ptr<mlogger::Mlogger> Log();

}  // namespace tablecollector
