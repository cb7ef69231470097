/*
 * Reads the id of a connection's open transaction and later turns that id, possibly over another
 * session, into committed, not committed or unknown by polling the server.
 */
#include "qvss/utils/db/load_txn.h"

#include <thread>

#include "qv/sprintf.h"

namespace qvss::db {

qv::Result<LoadTxn> CurrentLoadTxn(QVDBConnection& conn) {
  int64_t id = 0;
  qv::Status st = GetInto(conn, &id, "SELECT txid_current()");
  if (!st.ok()) return qv::ErrWrap(st, "read the load transaction's id");
  if (id <= 0) return qv::NewError(qv::Sprintf("read the load transaction's id: %d is not a transaction id", id));
  return LoadTxn{id};
}

const char* TxnOutcomeName(TxnOutcome o) {
  switch (o) {
    case TxnOutcome::Committed:
      return "committed";
    case TxnOutcome::NotCommitted:
      return "not committed";
    case TxnOutcome::Unknown:
      break;
  }
  return "unknown";
}

qv::Result<TxnOutcome> DecideLoadTxn(QVDBConnection& conn, const LoadTxn& txn, std::chrono::milliseconds wait) {
  if (txn.empty()) return qv::NewError("decide a load transaction: none is recorded");
  // The id is ours (a number read back from the record), never outside text.
  const std::string query = qv::Sprintf("SELECT COALESCE(txid_status(%d), 'unknown')", txn.ID);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string state;
    qv::Status st = GetInto(conn, &state, query);
    if (!st.ok()) return qv::ErrWrapf(st, "ask whether %s committed", txn.Text());
    if (state == "committed") return TxnOutcome::Committed;
    if (state == "aborted") return TxnOutcome::NotCommitted;
    // Only "in progress" is asked again; the 'unknown' that COALESCE puts in place of a NULL
    // status returns at once. With a wait of 500 ms and quick queries, the status is read at about
    // 0, 200, 400 and 600 ms, and the last of these reads gives Unknown.
    if (state != "in progress" || std::chrono::steady_clock::now() >= deadline) return TxnOutcome::Unknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qvss::db
