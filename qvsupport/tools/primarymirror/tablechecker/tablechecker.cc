#include "qvsupport/tools/primarymirror/tablechecker/tablechecker.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

#include "qv/sprintf.h"
#include "qv/sql_quote.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/strconv.h"

namespace tablechecker {

namespace {

// Oids whose lock was refused in the last pass, in arrival order. Only the
// task that collects a pass's results touches it (and Report afterwards).
std::vector<int64_t> retryList;

struct workerReturn {
  int64_t oid = 0;
  qv::Status err;
};

std::shared_ptr<mlogger::Mlogger> Log() { return mlogger::Mlog(); }

void recordRelFound(int relam) {
  auto& s = relstats();
  std::lock_guard lk(s.mu);
  if (relam == RELAM_AO) ++s.numAoRelations;
  else if (relam == RELAM_AOCO) ++s.numAocoRelations;
}

void recordBadRelfile(int relam) {
  auto& s = relstats();
  std::lock_guard lk(s.mu);
  if (relam == RELAM_AO) ++s.numBadAoSegfiles;
  else if (relam == RELAM_AOCO) ++s.numBadAocoSegfiles;
}

void recordRelDropped() {
  auto& s = relstats();
  std::lock_guard lk(s.mu);
  ++s.numRelationsNotFound;
}

// A rollback that fails leaves a lock the tool can no longer account for:
// the program ends at once.
void rollbackOrDie(Table& t) {
  if (!t.open) return;
  t.open = false;
  qv::Status s = t.tx->Exec("ROLLBACK");
  if (s.ok()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s Could not abort transaction: %s\n", when, s.message().c_str());
  std::fflush(nullptr);
  ::_exit(1);
}

// The query shared by both access methods; they differ in the segment
// number, the end of file and the segment-file function.
//
// Files of the default tablespace are under base/<db>/. Those of any other
// tablespace are under pg_tblspc/<tablespace>/<version directory>/<db>/,
// the version directory being the server's own: it is taken from the
// relation's file path as the server gives it
// (pg_tblspc/<tablespace>/<version directory>/<db>/<relfilenode>).
// Segment number 0 is the file without a suffix in either place.
std::string EofQuery(int64_t oid, int relam) {
  const bool ao = relam == RELAM_AO;
  std::string q =
      "select sc.content, sc.dbid, sc.datadir, "
      "case when ts.oid = 1663 and fileinfo.physical_segno != 0 then "
      "'base/' || fileinfo.datoid || '/' || fileinfo.relfilenode || '.' || fileinfo.physical_segno "
      "when ts.oid = 1663 and fileinfo.physical_segno = 0 then "
      "'base/' || fileinfo.datoid || '/' || fileinfo.relfilenode "
      "else 'pg_tblspc/' || ts.oid || '/' || split_part(fileinfo.filepath, '/', 3) || '/' || fileinfo.datoid || "
      "'/' || fileinfo.relfilenode || "
      "case when fileinfo.physical_segno = 0 then '' else '.' || fileinfo.physical_segno end "
      "end as relpath, "
      "fileinfo.eof from pg_tablespace ts "
      "cross join qv_segment_configuration sc "
      "join (select c.qv_segment_id, c.oid, c.relname, c.relfilenode, d.oid as datoid, "
      "pg_relation_filepath(c.oid) as filepath, ";
  q += ao ? "ao_info.segno as physical_segno, ao_info.eof, " : "aoco_info.physical_segno, aoco_info.eof, ";
  q += "case when reltablespace = 0 then d.dattablespace else reltablespace end ";
  q += ao ? "from qv_dist_random('pg_class') c join qv_toolkit.__qv_aoseg(c.oid) ao_info "
            "on qv_segment_id=ao_info.segment_id, "
          : "from qv_dist_random('pg_class') c join qv_toolkit.__qv_aocsseg(c.oid) aoco_info "
            "on qv_segment_id=aoco_info.segment_id, ";
  q += "pg_database d ";
  q += qv::Sprintf("where c.relam = %d and d.datname = current_database() and c.oid = %d) fileinfo ", relam, oid);
  q += "on fileinfo.qv_segment_id = sc.content and ts.oid = fileinfo.reltablespace order by dbid, relpath;";
  return q;
}

qv::Status readEofs(Table& t, const std::string& query) {
  QV_ASSIGN_OR_RETURN(dbutil::Rows rows, t.tx->Query(query));
  QV_ASSIGN_OR_RETURN(auto all, dbutil::GetResultsArray(rows));
  rows.Close();
  for (const auto& r : all) {
    if (r.size() != 5) return qv::Errorf("segment file query returned %d columns, expected 5", r.size());
    Relfile f;
    QV_ASSIGN_OR_RETURN(int64_t content, utils::Atoi(r[0]));
    QV_ASSIGN_OR_RETURN(int64_t dbid, utils::Atoi(r[1]));
    QV_ASSIGN_OR_RETURN(f.Eof, utils::Atoi(r[4]));
    f.Content = static_cast<int>(content);
    f.Dbid = static_cast<int>(dbid);
    f.Fselocation = r[2];
    f.Relpath = r[3];
    t.Files.push_back(std::move(f));
  }
  return qv::Status::OK();
}

std::string Describe(const Relfile& f) {
  return qv::Sprintf("{Content:%d Dbid:%d Relpath:%s Fselocation:%s Eof:%d}", f.Content, f.Dbid, f.Relpath,
                     f.Fselocation, f.Eof);
}

std::string Describe(const tasklet::Message& m) {
  return qv::Sprintf("{Task:%s Sequence:%d Host:%s Response:%s}", m.Taskname(), m.Sequence, m.Host,
                     m.ResponseName());
}

// The instance with `dbid`: the coordinator, else the standby, else the first
// segment instance with it.
const qvdbarray::Instance* FindInstance(const qvdbarray::QVDBArray& a, int dbid) {
  if (a.Coordinator.Dbid == dbid) return &a.Coordinator;
  if (a.HasStandby() && a.Standby.Dbid == dbid) return &a.Standby;
  for (const auto& s : a.Segments)
    if (s.Dbid == dbid) return &s;
  return nullptr;
}

qv::Status checkTable(int64_t oid, const std::shared_ptr<dbutil::DB>& db, const qvdbarray::QVDBArray& array) {
  Table t;
  t.Oid = oid;
  QV_RETURN_IF_ERROR(t.startSession(db));
  struct Rollback {
    Table& t;
    ~Rollback() { rollbackOrDie(t); }
  } rollback{t};
  recordRelFound(t.Relam);
  QV_RETURN_IF_ERROR(t.getEofs());
  return t.testEofs(array);
}

// One pass over `oids` with `batch` worker tasks. Lock failures go to
// retryList, drops to the counters; the first other error stops the feeding,
// and the pass still waits for the tables being examined (each rolled back)
// and takes in their results before it returns that error.
qv::Status checkRelationList(const std::vector<int64_t>& oids, const dbutil::Options& opts,
                             const qvdbarray::QVDBArray& array, int64_t batch) {
  std::mutex mu;  // guards next, stop, running and results
  std::condition_variable cv;
  size_t next = 0;
  bool stop = false;
  int64_t workers = std::min<int64_t>(batch, static_cast<int64_t>(oids.size()));
  int64_t running = workers;
  std::deque<workerReturn> results;

  auto checkWorker = [&] {
    std::shared_ptr<dbutil::DB> db;  // one connection per worker, opened on first use
    for (;;) {
      int64_t oid;
      {
        std::lock_guard lk(mu);
        if (stop || next == oids.size()) break;
        oid = oids[next++];
      }
      if (!db) {
        auto c = dbutil::QVDBConnectWithOptions(opts, false);
        if (!c.ok()) {
          std::lock_guard lk(mu);
          results.push_back({oid, c.status()});
          break;
        }
        db = *c;
      }
      qv::Status s = checkTable(oid, db, array);
      if (!s.ok()) {
        std::lock_guard lk(mu);
        results.push_back({oid, s});
        cv.notify_all();
      }
    }
    if (db) db->Close();
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  };

  std::vector<std::jthread> tasks;
  for (int64_t i = 0; i < workers; ++i) tasks.emplace_back(checkWorker);

  qv::Status first;
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [&] { return !results.empty() || running == 0; });
    if (results.empty()) break;
    workerReturn r = std::move(results.front());
    results.pop_front();
    const std::string& text = r.err.message();
    if (text.find(kLockFailure) != std::string::npos) {
      Log()->Debugln("%s... Adding relation to retryList", r.err);
      retryList.push_back(r.oid);
    } else if (text == kTableNoLongerExists) {
      recordRelDropped();
    } else if (first.ok()) {
      first = r.err;
      stop = true;
    }
  }
  lk.unlock();
  tasks.clear();  // joins
  return first;
}

}  // namespace

Relstats& relstats() {
  static Relstats s;
  return s;
}

std::string EofQueryAo(int64_t oid) { return EofQuery(oid, RELAM_AO); }
std::string EofQueryAoco(int64_t oid) { return EofQuery(oid, RELAM_AOCO); }

qv::Status Table::startSession(const std::shared_ptr<dbutil::DB>& db) {
  tx = db;
  QV_RETURN_IF_ERROR(tx->Exec("BEGIN"));
  open = true;
  auto rows = tx->Query(qv::Sprintf(
      "select c.relname, ns.nspname, c.relam from pg_class c join pg_namespace ns on c.relnamespace = ns.oid "
      "where c.oid = %d;",
      Oid));
  qv::Status err;
  if (!rows.ok()) {
    err = rows.status();
  } else if (rows->NumRows() == 0) {
    rollbackOrDie(*this);
    Log()->Infoln("Could not find relation: %d Relation may have been dropped", Oid);
    return qv::NewError(kTableNoLongerExists);
  } else {
    auto all = dbutil::GetResultsArray(*rows);
    if (!all.ok()) {
      err = all.status();
    } else {
      const auto& r = all->front();
      Relname = r[0];
      Schema = r[1];
      auto am = utils::Atoi(r[2]);
      if (am.ok()) Relam = static_cast<int>(*am);
      else err = am.status();
    }
  }
  if (!err.ok()) {
    rollbackOrDie(*this);
    return err;
  }
  if (qv::Status s = tx->Exec("LOCK TABLE " + qv::GetQuotedSchemaTable(Schema, Relname) +
                              " IN ACCESS EXCLUSIVE MODE NOWAIT");
      !s.ok()) {
    rollbackOrDie(*this);
    // A drop that committed between the lookup and the lock leaves no table
    // to lock: the table is gone, as if the lookup had not found it.
    auto left = tx->Query(qv::Sprintf("select 1 from pg_class where oid = %d;", Oid));
    if (left.ok() && left->NumRows() == 0) {
      Log()->Infoln("Could not find relation: %d Relation may have been dropped", Oid);
      return qv::NewError(kTableNoLongerExists);
    }
    return s;
  }
  Log()->Debugln("Locked relation %s.%s", Schema, Relname);
  return qv::Status::OK();
}

qv::Status Table::getEofs() {
  if (Relam == RELAM_AO) return getEofs_ao();
  if (Relam == RELAM_AOCO) return getEofs_aoco();
  return qv::Errorf("Unsupported relam type %d", Relam);
}

qv::Status Table::getEofs_ao() { return readEofs(*this, EofQueryAo(Oid)); }
qv::Status Table::getEofs_aoco() { return readEofs(*this, EofQueryAoco(Oid)); }

qv::Status Table::testEofs(const qvdbarray::QVDBArray& array) {
  auto log = Log();
  // Every message is queued before any is awaited, so that all hosts stat at
  // once. A message that was queued is always awaited: the queue refers to it
  // until its reply is stored.
  qv::Status err;
  for (auto& f : Files) {
    // A segment file the catalog says is empty holds no data to lose: it may
    // be of any length, or not be there at all (no ".1" file is made before
    // its first row).
    if (f.Eof == 0) continue;
    const qvdbarray::Instance* inst = FindInstance(array, f.Dbid);
    if (!inst) continue;  // counted below
    tasklet::StatList sl{{f.Relpath}, f.Fselocation};
    auto m = tasklet::MsgPack(tasklet::StatFiles, tasklet::Call1{tasklet::Value(sl)}, inst->Address);
    if (!m.ok()) {
      err = m.status();
      break;
    }
    f.msg = std::make_unique<tasklet::Message>(std::move(*m));
    if (qv::Status s = f.msg->Queue(); !s.ok()) {
      f.msg.reset();
      err = s;
      break;
    }
  }
  // A worker lost on the way fails the check: its files were not examined.
  for (auto& f : Files) {
    if (!f.msg) continue;
    qv::Status w = f.msg->Wait();
    if (!w.ok() && err.ok()) err = w;
  }
  if (!err.ok()) return err;

  for (auto& f : Files) {
    if (f.Eof == 0) continue;
    if (!f.msg) {
      // The configuration changed since the map was built: no worker can be
      // asked, and an unexamined file is not a good one.
      log->Errorln("No instance with dbid %d in the cluster map for %s/%s %s", f.Dbid, f.Fselocation, f.Relpath,
                   Describe(f));
      recordBadRelfile(Relam);
      continue;
    }
    const tasklet::Message& m = *f.msg;
    const tasklet::FileInfoList* list = nullptr;
    if (m.Response == tasklet::MSG_ERR_NONE && m.Data) list = std::get_if<tasklet::FileInfoList>(&*m.Data);
    if (!list || list->List.empty()) {
      log->Errorln("Stat file failed: %s %s", Describe(m), Describe(f));
      recordBadRelfile(Relam);
      continue;
    }
    int64_t size = list->List.front().Size;
    if (size < f.Eof) {
      log->Infoln("Data size mismatch: %s/%s host: %s dbid: %d expected size: %d actual size: %d", f.Fselocation,
                  f.Relpath, m.Host, f.Dbid, f.Eof, size);
      recordBadRelfile(Relam);
    }
  }
  return qv::Status::OK();
}

qv::Status Run(const std::string& dbname, const qvdbarray::QVDBArray& array, int64_t batchSize,
               int64_t maxLockAttempts) {
  auto log = Log();
  dbutil::Options opts = dbutil::GetDefaultPGOptions();
  opts["dbname"] = dbname;
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnectWithOptions(opts, false));
  struct Closer {
    std::shared_ptr<dbutil::DB> db;
    ~Closer() { db->Close(); }
  } closer{db};

  log->Infoln("===========================================");
  log->Infoln("STARTING PRIMARY MIRROR SEGFILE LENGTH SCAN");
  log->Infoln("===========================================");

  std::vector<int64_t> oids;
  {
    QV_ASSIGN_OR_RETURN(dbutil::Rows rows,
                        db->Query(qv::Sprintf("SELECT oid FROM pg_class WHERE relam in ('%d', '%d')", RELAM_AO,
                                              RELAM_AOCO)));
    QV_ASSIGN_OR_RETURN(auto all, dbutil::GetResultsArray(rows));
    for (const auto& r : all) {
      QV_ASSIGN_OR_RETURN(int64_t oid, utils::Atoi(r.at(0)));
      oids.push_back(oid);
    }
  }
  {
    auto& s = relstats();
    std::lock_guard lk(s.mu);
    s.numRelationsInCatalog = static_cast<int>(oids.size());
  }
  db->Close();  // the listing's connection is not needed by the passes

  QV_RETURN_IF_ERROR(checkRelationList(oids, opts, array, batchSize));
  for (int64_t attempt = 1; !retryList.empty() && attempt < maxLockAttempts; ++attempt) {
    std::vector<int64_t> work;
    work.swap(retryList);
    QV_RETURN_IF_ERROR(checkRelationList(work, opts, array, batchSize));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return qv::Status::OK();
}

qv::Status Verdict() {
  auto& s = relstats();
  std::lock_guard lk(s.mu);
  int bad = s.numBadAoSegfiles + s.numBadAocoSegfiles;
  size_t unscanned = retryList.size();
  if (bad == 0 && unscanned == 0) return qv::Status::OK();
  if (unscanned == 0) return qv::Errorf("found %d inconsistencies", bad);
  return qv::Errorf("found %d inconsistencies; %d relations could not be locked and were not scanned", bad,
                    static_cast<int>(unscanned));
}

void Report() {
  auto log = Log();
  auto& s = relstats();
  std::lock_guard lk(s.mu);
  for (int64_t oid : retryList) log->Infoln("Could not lock relation: %d", oid);
  log->Infoln("===========================================");
  log->Infoln("Found relations in catalog: %d", s.numRelationsInCatalog);
  log->Infoln("Scanned ao relations: %d", s.numAoRelations);
  log->Infoln("Found ao inconsistencies: %d", s.numBadAoSegfiles);
  log->Infoln("Scanned aoco relations: %d", s.numAocoRelations);
  log->Infoln("Found aoco inconsistencies: %d", s.numBadAocoSegfiles);
  log->Infoln("Relations not scanned: %d", retryList.size());
  log->Infoln("Relations not found: %d ", s.numRelationsNotFound);
  log->Infoln("===========================================");
}

}  // namespace tablechecker
