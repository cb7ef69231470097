/*
 * Reads the resource queues that non-superuser roles belong to and returns them as a map keyed by
 * queue name. The query text and GetActiveResqueues form a pair: the function reads the five
 * columns by position, so a change to the select list must be matched in the parsing.
 */
#include <libpq-fe.h>

#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/tools/qvcheckup/healthcheck/healthcheck.h"

namespace healthcheck {

// The right join starts from the roles, so a queue that no non-superuser role uses yields no row.
const char* const kActiveResqueuesQuery =
    "SELECT pg.rsqname, count(pgr.rolname) AS usercount, priority,\n"
    "memory_limit, pg.rsqcountlimit AS active_statements\n"
    "FROM pg_resqueue pg\n"
    "LEFT JOIN (SELECT resqueueid, ressetting AS memory_limit\n"
    "FROM pg_resqueuecapability\n"
    "WHERE restypid=6) ms ON pg.oid = ms.resqueueid\n"
    "LEFT JOIN (SELECT resqueueid, ressetting AS priority\n"
    "FROM pg_resqueuecapability\n"
    "WHERE restypid=5) pri ON pg.oid = pri.resqueueid\n"
    "RIGHT JOIN pg_roles pgr ON pg.oid = pgr.rolresqueue\n"
    "WHERE pgr.rolsuper != 't'\n"
    "GROUP BY pg.rsqname, memory_limit, active_statements, priority;";

qv::Result<std::map<std::string, Resqueue>> GetActiveResqueues() {
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnectWithOptions(gucinfo::DEFAULT_OPTIONS(), true));
  // Closes the connection on each way out, including the early returns hidden in the macros.
  struct Closer {
    std::shared_ptr<dbutil::DB> db;
    ~Closer() { db->Close(); }
  } closer{db};
  QV_ASSIGN_OR_RETURN(dbutil::Rows rows, db->Query(kActiveResqueuesQuery));
  std::map<std::string, Resqueue> out;
  const PGresult* res = rows.get();
  if (rows.NumColumns() != 5) return qv::NewError("unexpected number of columns in the resource queue query");
  for (int i = 0; i < rows.NumRows(); ++i) {
    // One NULL in any column fails the whole call; the message counts rows from 1.
    for (int c = 0; c < 5; ++c) {
      if (PQgetisnull(res, i, c))
        return qv::Errorf("column %s of row %d is NULL", PQfname(res, c), i + 1);
    }
    Resqueue q;
    std::string name = PQgetvalue(res, i, 0);
    QV_ASSIGN_OR_RETURN(q.Usercount, gucinfo::ParseInt(PQgetvalue(res, i, 1), 0));
    q.Priority = PQgetvalue(res, i, 2);
    QV_ASSIGN_OR_RETURN(q.MemoryLimit, gucinfo::ParseInt(PQgetvalue(res, i, 3), gucinfo::GUC_UNIT_KB));
    QV_ASSIGN_OR_RETURN(q.ActiveStatements, gucinfo::ParseInt(PQgetvalue(res, i, 4), 0));
    out[name] = q;
  }
  return out;
}

}  // namespace healthcheck
