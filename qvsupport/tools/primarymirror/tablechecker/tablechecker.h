// tablechecker: the length check of append-optimised segment files behind
// primarymirror_lengths. For every append-optimised table of one database it
// takes an ACCESS EXCLUSIVE lock without waiting, reads from the primaries'
// catalogs the end-of-file position of each segment file, has the tasklet
// worker of each instance's host stat the file on the primary and on its
// mirror, and counts every file that is shorter than its recorded end of file
// (or cannot be examined). Tables that cannot be locked at once are tried
// again in later passes; tables dropped meanwhile are counted as not found.
//
// The counters and the retry list live for the process and are read by
// Report. It never changes a row: the lock is taken only to hold writers off
// while the files are examined, and every transaction is rolled back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/status.h"
#include "qvsupport/framework/dbutil/db.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/qvdbarray/qvdbarray.h"

namespace tablechecker {

inline constexpr int RELAM_AO = 3434;    // append-optimised row tables, "ao"
inline constexpr int RELAM_AOCO = 3435;  // append-optimised column tables, "aoco"

// The error text of a table that was dropped after it was listed.
inline constexpr const char* kTableNoLongerExists = "TABLE NO LONGER EXISTS";
// The start of the server's message when a NOWAIT lock meets a conflicting one.
inline constexpr const char* kLockFailure = "could not obtain lock on relation";

// One segment file on one instance.
struct Relfile {
  int Content = 0;
  int Dbid = 0;
  std::string Relpath;      // relative to the instance's data directory
  std::string Fselocation;  // the instance's data directory
  int64_t Eof = 0;          // from the owning primary's catalog
  std::unique_ptr<tasklet::Message> msg;  // the pending StatFiles message
};

// A table under check; `tx` holds its transaction (and so its lock).
struct Table {
  int64_t Oid = 0;
  std::string Relname, Schema;
  int Relam = 0;
  std::vector<Relfile> Files;
  std::shared_ptr<dbutil::DB> tx;
  bool open = false;  // a transaction is open on tx

  // Begins the transaction, reads the table's name and access method and
  // locks it. Returns kTableNoLongerExists when the oid is gone, the lock
  // failure when another session holds a conflicting lock.
  qv::Status startSession(const std::shared_ptr<dbutil::DB>& db);
  // The segment files of every instance with their end-of-file positions.
  qv::Status getEofs();
  qv::Status getEofs_ao();
  qv::Status getEofs_aoco();
  // Stats every file through the workers and counts the short ones.
  qv::Status testEofs(const qvdbarray::QVDBArray& array);
};

// Process-wide counters; every access holds `mu`.
struct Relstats {
  std::mutex mu;
  int numAoRelations = 0, numAocoRelations = 0;
  int numBadAoSegfiles = 0, numBadAocoSegfiles = 0;
  int numRelationsNotFound = 0, numRelationsInCatalog = 0;
};
Relstats& relstats();

// Checks every append-optimised table of `dbname`, `batchSize` at a time,
// trying a table at most `maxLockAttempts` times. On an error the tables
// still being examined are finished (their transactions rolled back) before
// it returns. REQUIRES: the tasklet workers run for the hosts of `array`.
qv::Status Run(const std::string& dbname, const qvdbarray::QVDBArray& array, int64_t batchSize,
               int64_t maxLockAttempts);

// Logs the counters and the tables that could not be locked.
// The run's outcome for the exit status: an error when any segment file is
// shorter than the catalog says (or could not be examined), or a relation
// was never locked and so never scanned.
qv::Status Verdict();
void Report();

// The catalog queries, for a table's oid.
std::string EofQueryAo(int64_t oid);
std::string EofQueryAoco(int64_t oid);

}  // namespace tablechecker
