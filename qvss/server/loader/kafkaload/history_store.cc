/*
 * Keeps the record of how far each target table has been loaded from each Kafka partition.
 * Creating a store first brings older history tables to the current name, then creates missing
 * ones and fills the target-to-table map that loading and saving walk through. Loaded offsets are
 * sorted into one order of targets, from which the ascending offset list of each partition is
 * built. In a run, Init sets the starting point, and a batch then goes through Reset,
 * ProcessMetadata and SaveHistory, which turns the span between first and next offset into rows.
 * Locks are remembered as their unlock statements.
 */
#include "qvss/server/loader/kafkaload/history_store.h"

#include <algorithm>
#include <charconv>

#include "qv/sprintf.h"
#include "qvss/server/loader/kafkaload/errors.h"
#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"

namespace qvss::kafkaload {

namespace {

// Column order is part of the contract: SaveHistory inserts VALUES without naming columns, and
// mergeHistoryRecord copies with SELECT *. Moving or adding a column here means changing the row
// format there and thinking about tables that already exist.
const std::vector<db::ColumnDesc>& historyTableV1() {
  static const std::vector<db::ColumnDesc> cols = {
      {"startTime", "timestamptz", false}, {"endTime", "timestamptz", true}, {"beginOffset", "bigint", false},
      {"endOffset", "bigint", false},      {"partitionID", "int", true},     {"topic", "text", false},
      {"version", "text", false},
  };
  return cols;
}

// A string literal of a history row: single quotes doubled (and the E'' form
// when the text holds a backslash, so no server setting can change its end).
std::string SqlString(std::string_view v) { return db::QuoteLiteral(v); }

// Null when the job has no outputs; migrateExistMeta then skips its schema check and migrates.
shared::ConfigQorvaneOutput* FirstTarget(kafkaconfig::ForeignSourceJobConfig& c) {
  auto outs = c.GetQorvaneOutputs();
  return outs.empty() ? nullptr : outs.front();
}

}  // namespace

const std::string& HistoryTableVersion() {
  static const std::string v = version::GetBuildTag();
  return v;
}

// Requires exactly 16 hexadecimal digits, so a short key or a stray character is an error and not
// a different, smaller lock value. A key starting with 00000001000000ff gives 0x1000000ff, whose
// upper half, 1, goes into the per-partition locks.
qv::Result<uint64_t> LockValue(const std::string& key) {
  std::string digits = key.substr(0, 16);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.size() != 16) {
    return qv::ErrWrap(qv::NewError("invalid hexadecimal number"), qv::Sprintf("fail to convert %s", digits));
  }
  return v;
}

std::map<std::string, std::string> KafkaGetTargetHistoryTables(kafkaconfig::ForeignSourceJobConfig& config) {
  std::map<std::string, std::string> out;
  for (const auto& [target, name] : config.NewV132HistoryTableProvider()->GetHistoryTables()) {
    out[target] = db::GetQuotedSchemaTable(config.GetMetaSchema(), name);
  }
  return out;
}

qv::Result<std::unique_ptr<KafkaHistoryStore>> KafkaHistoryStore::NewKafkaMetaStore(
    std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config, std::shared_ptr<db::QVDBConnection> conn) {
  std::unique_ptr<KafkaHistoryStore> s(new KafkaHistoryStore());
  s->config_ = std::move(config);
  s->conn_ = std::move(conn);
  // Migration has to precede creation. If the current table were created first, migrateGeneration
  // would find it and merge the old rows into it instead of simply renaming the old table.
  QV_RETURN_IF_ERROR(s->migrateExistMeta());
  QV_RETURN_IF_ERROR(s->createHistoryTable());
  return s;
}

std::unique_ptr<KafkaHistoryStore> KafkaHistoryStore::NewDetached(
    std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config, std::shared_ptr<db::QVDBConnection> conn) {
  std::unique_ptr<KafkaHistoryStore> s(new KafkaHistoryStore());
  s->config_ = std::move(config);
  s->conn_ = std::move(conn);
  // Filled from the configuration alone, so a name in this map does not show that the table
  // exists; the dry run checks that itself before loading.
  if (s->config_) s->targetHistoryTables_ = KafkaGetTargetHistoryTables(*s->config_);
  return s;
}

// Runs both migration steps in one transaction. When the first target lives in the metadata
// schema, they run only if the table with the V126 name is found there; otherwise they run without
// that check, and migrateGeneration does nothing for a missing table.
qv::Status KafkaHistoryStore::migrateExistMeta() {
  QV_RETURN_IF_ERROR(conn_->Begin());
  qv::Status err;
  auto* first = FirstTarget(*config_);
  bool migrate = true;
  if (first && first->Schema == config_->GetMetaSchema()) {
    auto exists = conn_->CheckTableExist(config_->GetMetaSchema(), config_->NewV126HistoryTableProvider()->GetHistoryTable());
    if (!exists.ok()) {
      err = exists.status();
      migrate = false;
    } else {
      migrate = *exists;
    }
  }
  if (err.ok() && migrate) {
    // The order matters: the first step leaves V130 rows under the V126 name, where the second
    // step picks them up and carries them to V132. Reversed, they would stop one generation short.
    err = migrateExistMetaAtV131();
    if (err.ok()) err = migrateExistMetaAtV132();
  }
  if (!err.ok()) {
    err = qv::ErrWrap(err, "meta table migration failed");
    // A failed rollback is only logged, so the caller gets the error that caused it.
    qv::Status rb = conn_->Rollback();
    if (!rb.ok()) Debugf("failed to rollback with error %v+", rb);
    return err;
  }
  return conn_->Commit();
}

// Carries the table of `oldP` forward to the name of `newP`: nothing when it
// does not exist, merged into an existing new table (the old one then keeps
// its deprecated name), else renamed.
qv::Status KafkaHistoryStore::migrateGeneration(shared::HistoryTableProvider& oldP,
                                                shared::HistoryTableProvider& newP) {
  const std::string& meta = config_->GetMetaSchema();
  std::string oldName = oldP.GetHistoryTable(), newName = newP.GetHistoryTable();
  QV_ASSIGN_OR_RETURN(bool oldExists, conn_->CheckTableExist(meta, oldName));
  if (!oldExists) return qv::Status::OK();
  QV_ASSIGN_OR_RETURN(bool newExists, conn_->CheckTableExist(meta, newName));
  if (newExists) return mergeHistoryRecord(oldName, oldP.GetDeprecatedHistoryTable(), newName);
  return renameHistoryTable(oldName, newName);
}

qv::Status KafkaHistoryStore::migrateExistMetaAtV131() {
  return migrateGeneration(*config_->NewV130HistoryTableProvider(), *config_->NewV126HistoryTableProvider());
}

qv::Status KafkaHistoryStore::migrateExistMetaAtV132() {
  return migrateGeneration(*config_->NewV126HistoryTableProvider(), *config_->NewV132HistoryTableProvider());
}

qv::Status KafkaHistoryStore::renameHistoryTable(const std::string& oldName, const std::string& newName) {
  Infof("Found old history table: %sRename to: %s", oldName, newName);
  return conn_->RenameTable(config_->GetMetaSchema(), oldName, newName);
}

qv::Status KafkaHistoryStore::mergeHistoryRecord(const std::string& oldName, const std::string& oldDeprecated,
                                                 const std::string& newName) {
  const std::string& meta = config_->GetMetaSchema();
  std::string qOld = db::GetQuotedSchemaTable(meta, oldName), qNew = db::GetQuotedSchemaTable(meta, newName);
  Infof("Found history records in %s, will merge into %s", qOld, qNew);
  // SELECT * pairs columns by position, so both generations need the same layout. The rename that
  // follows takes the old table out of its searched name; otherwise the next start would find it
  // and insert the same rows again.
  auto r = conn_->Exec(qv::Sprintf("INSERT INTO %s SELECT * FROM %s", qNew, qOld));
  if (!r.ok()) return r.status();
  return renameHistoryTable(oldName, oldDeprecated);
}

qv::Status KafkaHistoryStore::createHistoryTable() {
  const std::string& meta = config_->GetMetaSchema();
  for (const auto& [target, name] : config_->NewV132HistoryTableProvider()->GetHistoryTables()) {
    // The existence check takes the bare name, while the SQL statements need the quoted
    // schema-qualified one. The map gets the quoted form whether the table was found or just
    // created.
    auto exists = conn_->CheckTableExist(meta, name);
    if (!exists.ok()) return qv::ErrWrap(exists.status(), "Failed to check table exist");
    std::string quoted = db::GetQuotedSchemaTable(meta, name);
    if (!*exists) {
      auto r = conn_->CreateTable(quoted, historyTableV1());
      if (!r.ok()) return qv::ErrWrap(r.status(), "Failed to create history table");
    }
    targetHistoryTables_[target] = quoted;
  }
  return qv::Status::OK();
}

qv::Status KafkaHistoryStore::lockStatement(const std::string& sql, uint64_t value, bool* got) {
  db::ResultSet rs;
  qv::Status s = conn_->Select(&rs, sql);
  if (!s.ok()) return qv::ErrWrap(s, "lock history sql failed");
  *got = false;
  // An answer without rows leaves the flag false, so the caller treats it as a refusal.
  if (!rs.rows.empty() && !rs.rows[0].empty()) (void)db::ScanValue(rs.rows[0][0], got);
  return qv::Status::OK();
}

qv::Status KafkaHistoryStore::LockHistory() { return LockHistory(config_->GetConfigKeys()); }

qv::Status KafkaHistoryStore::LockHistory(const std::vector<std::string>& keys) {
  if (!conn_) return qv::NewError("history store has no database connection");
  const std::vector<int32_t>& parts = config_->Source.GetPartitions();
  for (const std::string& key : keys) {
    QV_ASSIGN_OR_RETURN(uint64_t v, LockValue(key));
    // The SQL argument is a signed bigint. A value with its top bit set turns negative but keeps
    // its 64 bits, so different keys still give different locks.
    const int64_t value = static_cast<int64_t>(v);
    // The two-argument advisory lock takes 32-bit integers. PostgreSQL keeps that key space apart
    // from the single-bigint one, so these pairs cannot collide with the shared lock above.
    const int32_t high = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
    std::vector<std::pair<std::string, std::string>> steps;  // lock, unlock
    if (parts.empty()) {
      steps.emplace_back(qv::Sprintf("SELECT pg_try_advisory_lock(%d)", value),
                         qv::Sprintf("SELECT pg_advisory_unlock(%d)", value));
    } else {
      steps.emplace_back(qv::Sprintf("SELECT pg_try_advisory_lock_shared(%d)", value),
                         qv::Sprintf("SELECT pg_advisory_unlock_shared(%d)", value));
      for (int32_t p : parts) {
        steps.emplace_back(qv::Sprintf("SELECT pg_try_advisory_lock(%d, %d)", high, p),
                           qv::Sprintf("SELECT pg_advisory_unlock(%d, %d)", high, p));
      }
    }
    // The try form answers at once instead of waiting for the holder. An unlock statement is
    // recorded only after its lock was granted, so after a refusal halfway through, UnlockHistory
    // still releases what was taken before it.
    for (const auto& [lock, unlock] : steps) {
      bool got = false;
      QV_RETURN_IF_ERROR(lockStatement(lock, v, &got));
      if (!got) return qv::Errorf("fail to get advisory lock %x", v);
      unlockStatements_.emplace_back(unlock, v);
    }
  }
  return qv::Status::OK();
}

qv::Status KafkaHistoryStore::UnlockHistory() {
  if (!conn_) return qv::NewError("history store has no database connection");
  for (const auto& [sql, value] : unlockStatements_) {
    db::ResultSet rs;
    qv::Status s = conn_->Select(&rs, sql);
    if (!s.ok()) return qv::ErrWrap(s, "unlock history sql failed");
    bool released = false;
    if (!rs.rows.empty() && !rs.rows[0].empty()) (void)db::ScanValue(rs.rows[0][0], &released);
    // A lock that was not held is only a warning, and the remaining ones are still released.
    // Clearing the list afterwards keeps a second call from unlocking again.
    if (!released) Warningf("you don't own %x lock", value);
  }
  unlockStatements_.clear();
  return qv::Status::OK();
}

qv::Result<std::vector<tableOffsets>> KafkaLoadHistory(const qv::Context& ctx, db::QVDBConnection& conn,
                                                       const std::map<std::string, std::string>& targetHistoryTables) {
  std::vector<tableOffsets> out;
  for (const auto& [target, history] : targetHistoryTables) {
    services::ContextEffectiveLogger(ctx).Debugf("select record history from table %s", history);
    db::ResultSet rs;
    qv::Status s = conn.Select(&rs, qv::Sprintf(kLoadHistorySQL, history));
    if (!s.ok()) return qv::ErrWrap(s, "select from qvdb error");
    // A history table without rows still yields an entry with an empty map, so the target stays in
    // the list and sortTargetOffsets can place it.
    tableOffsets t;
    t.table = target;
    for (const auto& row : rs.rows) {
      int32_t p = 0;
      int64_t off = 0;
      if (row.size() < 2) continue;
      qv::Status a = db::ScanValue(row[0], &p), b = db::ScanValue(row[1], &off);
      if (!a.ok() || !b.ok()) return qv::ErrWrap(a.ok() ? b : a, "select from qvdb error");
      t.offsets[p] = off;
    }
    out.push_back(std::move(t));
  }
  return out;
}

qv::Result<std::vector<tableOffsets>> KafkaHistoryStore::LoadHistory(const qv::Context& ctx) {
  if (!conn_) return qv::NewError("history store has no database connection");
  QV_ASSIGN_OR_RETURN(targetOffsets_, KafkaLoadHistory(ctx, *conn_, targetHistoryTables_));
  return targetOffsets_;
}

// Puts the targets that are furthest behind first. Partitions missing from a target are filled
// with -1, using the target with the most partitions as the model. With A {0:10, 1:5} and B {0:7},
// B gets 1:-1 and sorts before A on both partitions.
void sortTargetOffsets(std::vector<tableOffsets>& list) {
  if (list.empty()) return;
  const tableOffsets* largest = &list.front();
  for (const auto& t : list) {
    if (t.offsets.size() > largest->offsets.size()) largest = &t;
  }
  // The partition numbers are copied first because the next loop inserts into the same maps.
  std::vector<int32_t> parts;
  for (const auto& [p, _] : largest->offsets) parts.push_back(p);
  for (auto& t : list) {
    for (int32_t p : parts) t.offsets.try_emplace(p, -1);
  }
  std::vector<int32_t> order;
  for (const auto& t : list) {
    for (const auto& [p, _] : t.offsets) order.push_back(p);
  }
  for (int32_t p : order) {
    // One pass per partition; the last pass decides, and stability keeps the order of earlier
    // passes where offsets are equal. The result fits all partitions only if the targets are
    // ordered alike on each, which transformPartitionOffsets checks.
    std::stable_sort(list.begin(), list.end(), [p](const tableOffsets& a, const tableOffsets& b) {
      auto ia = a.offsets.find(p), ib = b.offsets.find(p);
      int64_t va = ia == a.offsets.end() ? -1 : ia->second, vb = ib == b.offsets.end() ? -1 : ib->second;
      return va < vb;
    });
  }
}

// Walks the targets in list order and collects the distinct offsets of each partition, which must
// never fall. {0:7, 1:-1} followed by {0:10, 1:5} gives 0:[7, 10] and 1:[-1, 5]. {0:10, 1:3}
// followed by {0:7, 1:5} falls on partition 0 and is refused. Equal neighbours give one entry.
qv::Result<std::map<int32_t, std::vector<int64_t>>> transformPartitionOffsets(const std::vector<tableOffsets>& list) {
  std::map<int32_t, std::vector<int64_t>> out;
  for (const auto& t : list) {
    for (const auto& [p, off] : t.offsets) {
      auto& l = out[p];
      if (l.empty() || off > l.back()) {
        l.push_back(off);
      } else if (off < l.back()) {
        return errOffsetsDisordered;
      }
    }
  }
  return out;
}

namespace {

// Log text only, for example [{map[0:7 1:-1] t1} {map[0:10 1:5] t2}].
std::string FormatTargetOffsets(const std::vector<tableOffsets>& list) {
  std::string s = "[";
  for (const auto& t : list) {
    if (s.size() > 1) s += " ";
    s += "{map[";
    bool first = true;
    for (const auto& [p, o] : t.offsets) {
      s += (first ? "" : " ") + std::to_string(p) + ":" + std::to_string(o);
      first = false;
    }
    s += "] " + t.table + "}";
  }
  return s + "]";
}

}  // namespace

qv::Status KafkaHistoryStore::SetPartitionOffsets(std::vector<tableOffsets> offsets) {
  // Sorting comes first because the transformation compares each offset with the one collected
  // before it and would report unsorted targets as disordered.
  sortTargetOffsets(offsets);
  targetOffsets_ = std::move(offsets);
  Debugf("sorted table offsets %v", FormatTargetOffsets(targetOffsets_));
  QV_ASSIGN_OR_RETURN(partOffsets_, transformPartitionOffsets(targetOffsets_));
  return qv::Status::OK();
}

void KafkaHistoryStore::Init(const std::map<int32_t, int64_t>& startOffsets) {
  for (const auto& [p, o] : startOffsets) {
    firstInsertOffset_[p] = o;
    nextInsertOffset_[p] = o;
    partitionMsgSize_[p] = 0;
    partitionMsgCount_[p] = 0;
  }
}

// The item carries the offset after its last message, and it replaces the stored one, so items of
// one partition must arrive in reading order. Sizes and counts add up until Reset.
void KafkaHistoryStore::ProcessMetadata(const KafkaDataInfo& info) {
  nextInsertOffset_[info.PartitionID] = info.Offset;
  int64_t bytes = 0;
  for (int64_t n : info.MessageSize) bytes += n;
  partitionMsgSize_[info.PartitionID] += bytes;
  partitionMsgCount_[info.PartitionID] += static_cast<int64_t>(info.MessageSize.size());
}

std::vector<std::string> KafkaHistoryStore::GetTargetByOffsets(const KafkaDataInfo& info) const {
  std::vector<std::string> out;
  for (const auto& t : targetOffsets_) {
    auto it = t.offsets.find(info.PartitionID);
    // Compares with the end of the item: for an item ending at 10, a target at 7 is chosen and a
    // target at 10 is not. A target without an entry for the partition counts as behind.
    if (it == t.offsets.end() || it->second < info.Offset) out.push_back(t.table);
  }
  return out;
}

qv::Result<std::map<int32_t, int64_t>> KafkaHistoryStore::GetHistoryByTarget(const std::string& target) const {
  for (const auto& t : targetOffsets_) {
    if (t.table == target) return t.offsets;
  }
  return qv::NewError("can't find offsets by target table");
}

qv::Status KafkaHistoryStore::SaveHistory(const std::string& start, const std::string& end) {
  if (!conn_) return qv::NewError("history store has no database connection");
  // Rows per target: a target that is ahead of the reader (it already holds
  // the messages before its start offset) keeps its position.
  for (const auto& [target, history] : targetHistoryTables_) {
    // Stays null for a target without known offsets, whose rows then take the reader's span
    // unchanged.
    const std::map<int32_t, int64_t>* startOffsets = nullptr;
    for (const auto& t : targetOffsets_) {
      if (t.table == target) startOffsets = &t.offsets;
    }
    std::string rows;
    for (const auto& [p, next] : nextInsertOffset_) {
      auto fi = firstInsertOffset_.find(p);
      int64_t first = fi == firstInsertOffset_.end() ? next : fi->second;
      // Equal offsets pass this test, so a partition that got no messages in the batch still gets
      // a row with the same begin and end.
      if (next < first) continue;
      int64_t begin = first, stop = next;
      if (startOffsets) {
        if (auto si = startOffsets->find(p); si != startOffsets->end()) {
          // With a batch from 7 to 10, a target that started at 7 records 7 to 10, while one that
          // started at 10 records 10 to 10. In the next batch, from 10 to 15, both record 10 to
          // 15.
          begin = std::max(si->second, first);
          stop = std::max(si->second, next);
        }
      }
      if (!rows.empty()) rows += ",";
      rows += qv::Sprintf("(%s, %s, %d, %d, %d, %s, %s)", SqlString(start), SqlString(end), begin, stop, p,
                          SqlString(config_->GetTopic()), SqlString(HistoryTableVersion()));
    }
    // Without rows the statement would end after VALUES, which is not valid SQL.
    if (rows.empty()) continue;
    std::string sql = qv::Sprintf("INSERT INTO %s VALUES %s", history, rows);
    Debugf("insert record history: %s", sql);
    auto r = conn_->Exec(sql);
    if (!r.ok()) return qv::ErrWrap(r.status(), "Failed to insert history table");
  }
  return qv::Status::OK();
}

void KafkaHistoryStore::Reset() {
  // The new batch starts where the last one ended, so this must come after that batch's
  // SaveHistory, which needs the old starting point.
  firstInsertOffset_ = nextInsertOffset_;
  for (auto& [p, v] : partitionMsgSize_) v = 0;
  for (auto& [p, v] : partitionMsgCount_) v = 0;
}

}  // namespace qvss::kafkaload
