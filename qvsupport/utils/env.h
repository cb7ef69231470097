// Installation, home and data directories from the environment, and what can
// be read of the database without a connection (its version, single settings
// of the coordinator's postgresql.conf). The getters report problems through
// the log and a cleared flag so that tools can go on with what they have.
#pragma once

#include <string>
#include <utility>

#include "qv/result.h"

namespace utils {

// A path and whether it was found usable.
struct FoundPath {
  std::string path;
  bool found = false;
};

// $QVHOME set, and a directory.
qv::Status CheckQVHOME();

// $HOME (flag clear, with an ERROR line, when unset or not existing).
FoundPath GetHomeDir();

// $COORDINATOR_DATA_DIRECTORY, checked like GetHomeDir.
FoundPath GetCoordinatorDataDir();

// The home directory of the administrator account qvadmin (getent passwd).
qv::Result<std::string> GetQvadminHomeDir();

// <qvadmin home>/qvAdminLogs, which must exist.
qv::Result<std::string> GetQvAdminLogDir();

// How long the tools wait for a host, in seconds: every ssh, scp and
// database connection gives up a connect after it, and an ssh connection
// that falls silent after about as long, so that a host that drops its
// packets costs a bounded time, not the kernel's minutes. The value of
// QVSUPPORT_CONNECT_TIMEOUT when it is a whole number from 1 to 3600, else
// kDefaultConnectTimeout.
inline constexpr int kDefaultConnectTimeout = 15;
int ConnectTimeoutSeconds();

// The database version x.y.z from "postgres --qv-version".
qv::Result<std::string> GetQVVersion();

// The version in the output of "postgres --qv-version": the three numbers
// after "(Qorvane Database) ".
qv::Result<std::string> ParseQVVersion(const std::string& output);

struct GucValue {
  std::string value;  // empty when no matching line gave one
  bool found = false;
};

// The value of setting `name` in <dir>/postgresql.conf (dir empty: the
// coordinator data directory); the last matching line wins.
qv::Result<GucValue> GetGucValueFromConfFile(const std::string& name, const std::string& dir);

}  // namespace utils
