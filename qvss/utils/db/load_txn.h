// The database's side of a load transaction (qvss::LoadTxn): reading the id
// of the open transaction before its commit, and asking later, from any
// session, whether that transaction committed.
//
// This is what makes a one-transaction load decidable after the server
// that ran it ended between the commit and the record of the run's end:
// the run records the id first (RunRecorder), and whoever finds the record
// (a resume, a retry, another instance taking the job over) calls
// DecideLoadTxn before it loads anything again.
#pragma once

#include <chrono>

#include "qv/result.h"
#include "qvss/job.h"
#include "qvss/utils/db/connection.h"

namespace qvss::db {

// The id of the transaction open on `conn` ("SELECT txid_current()").
// REQUIRES: a transaction is open on `conn`.
qv::Result<LoadTxn> CurrentLoadTxn(QVDBConnection& conn);

enum class TxnOutcome {
  Committed,     // the rows of that load are in the tables
  NotCommitted,  // aborted: nothing of that load stays
  Unknown,       // still in progress after the wait, or too old to be known
};
const char* TxnOutcomeName(TxnOutcome o);  // "committed", "not committed", "unknown"

// Asks the database for the transaction's own status (txid_status). A
// transaction still in progress is asked again until `wait` has passed:
// the session of a server that ended is ended by the database once it
// notices, and a COMMIT sent just before is then decided. A failing query
// is returned as the failure, never taken for an outcome.
qv::Result<TxnOutcome> DecideLoadTxn(QVDBConnection& conn, const LoadTxn& txn,
                                     std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace qvss::db
