// Running one check on the coordinator and on every current primary at once,
// as depfix and depshow do, and naming the instances that could not be
// checked.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/qvdbarray/qvdbarray.h"

namespace qvcheckcat {

// The coordinator and the primaries of the cluster map built from the
// default connection options; fails with "Failed to populate qvdb array
// data: %s.".
qv::Result<std::vector<qvdbarray::Instance>> CoordinatorAndPrimaries();

// Runs `check` for every instance in a task of its own, all at once, and
// waits for all. A check returns false when its instance could not be
// checked (it has logged why); those instances are returned.
std::vector<qvdbarray::Instance> RunOnInstances(const std::vector<qvdbarray::Instance>& instances,
                                                const std::function<bool(const qvdbarray::Instance&)>& check);

// Logs at ERROR one line per instance that could not be checked, naming its
// content, host and port.
void LogNotChecked(const std::vector<qvdbarray::Instance>& failed);

// OK when every instance was checked; else the error that ends the run,
// "<n> of <total> instances could not be checked: content C (host:port), ...".
qv::Status NotCheckedError(const std::vector<qvdbarray::Instance>& failed, size_t total);

}  // namespace qvcheckcat
