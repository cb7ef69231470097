/*
 * Records in database tables how far each stream was loaded, and guards the targets with advisory
 * locks. Initialize() must come first: it finds or creates the tables and fills the map that
 * SaveOffset() and QueryOffset() walk; with an empty map both succeed without touching the
 * database. SaveOffset() writes the same rows to each table, and QueryOffset() reads the newest
 * back and refuses them if the tables disagree. Lock() and Unlock() need only the config keys and
 * must run on the same database session.
 */
#include "qvss/server/loader/rabbitmq/history_store.h"

#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"

namespace qvss::rabbitmq {

namespace {

// The program version up to its first "-".
std::string historyTableVersion() {
  std::string v = version::GetBuildTag();
  return v.substr(0, v.find('-'));
}

}  // namespace

qv::Result<int64_t> LockID(const std::string& key) {
  std::string head = key.substr(0, 16);
  // Checked before the conversion because stoull would accept a sign, blanks or "0x" and stop at
  // the first bad digit. Sixteen hex digits always fit 64 bits; "ffffffffffffffff" becomes -1
  // after the cast.
  bool hex = head.size() == 16 && head.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex)
    return qv::ErrWrap(qv::NewError(qv::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", head)),
                       qv::Sprintf("fail to convert %s", head));
  return static_cast<int64_t>(std::stoull(head, nullptr, 16));
}

qv::Status RabbitMQHistoryStore::Initialize() {
  Infof("no exist offset history needs to be migrated");
  return createHistoryTable();
}

qv::Status RabbitMQHistoryStore::createHistoryTable() {
  const std::string schema = config_->Metadata.Schema;
  for (const auto& [target, history] : config_->NewDefaultHistoryTableProvider()->GetHistoryTables()) {
    Infof("try to create history table:%s", history);
    auto exists = conn_->CheckTableExist(schema, history);
    if (!exists.ok()) return qv::ErrWrap(exists.status(), "Failed to check table exist");
    const std::string quoted = db::GetQuotedSchemaTable(schema, history);
    if (*exists) {
      Infof("history table:%s already exist, reuse it", history);
    } else {
      Infof("history table:%s not exist, create a new table", history);
      // SaveOffset() inserts without naming columns, so this order must match its value list, and
      // a reused table must have the same order.
      std::vector<db::ColumnDesc> cols = {
          {"startTime", "timestamptz", false}, {"endTime", "timestamptz", false}, {"beginOffset", "bigint", false},
          {"endOffset", "bigint", false},      {"stream", "text", true},          {"superStream", "text", false},
          {"version", "text", false}};
      auto r = conn_->CreateTable(quoted, cols);
      if (!r.ok()) return qv::ErrWrap(r.status(), "Failed to create history table");
    }
    targetHistoryTables_[target] = quoted;
    Infof("target table:%s -> history table:%s", target, quoted);
  }
  return qv::Status();
}

// Takes one lock per config key and does not wait: a lock held by another session is an error at
// once. Locks taken before a failing key stay held until Unlock() or the end of the session.
qv::Status RabbitMQHistoryStore::Lock() {
  for (const auto& key : config_->GetConfigKeys()) {
    QV_ASSIGN_OR_RETURN(int64_t id, LockID(key));
    std::vector<std::optional<std::string>> v;
    qv::Status st = db::SelectInto(*conn_, &v, qv::Sprintf("SELECT pg_try_advisory_lock(%d)", id));
    if (!st.ok()) return qv::ErrWrap(st, "lock history sql failed");
    if (v.empty() || v[0].value_or("") != "t")
      return qv::NewError(qv::Sprintf("fail to get advisory lock %x", static_cast<uint64_t>(id)));
  }
  return qv::Status();
}

qv::Status RabbitMQHistoryStore::Unlock() {
  for (const auto& key : config_->GetConfigKeys()) {
    QV_ASSIGN_OR_RETURN(int64_t id, LockID(key));
    std::vector<std::optional<std::string>> v;
    qv::Status st = db::SelectInto(*conn_, &v, qv::Sprintf("SELECT pg_advisory_unlock(%d)", id));
    if (!st.ok()) return qv::ErrWrap(st, "unlock history sql failed");
    // A lock this session does not hold only causes a warning, so the remaining keys are still
    // released.
    if (v.empty() || v[0].value_or("") != "t") Warnf("you don't own %x lock", static_cast<uint64_t>(id));
  }
  return qv::Status();
}

qv::Status RabbitMQHistoryStore::SaveOffset(const common::OffsetMap& begin, const common::OffsetMap& end,
                                            const std::string& start_time, const std::string& end_time) {
  const std::string stream = config_->Source.Stream;
  std::vector<std::string> rows;
  for (const auto& [s, e] : end) {
    auto b = begin.find(s);
    int64_t bo = b == begin.end() ? 0 : b->second;
    // Offsets are inclusive here: begin 10 and end 14 are stored as 10 and 15, the next offset to
    // read. An end equal to begin is one message; a smaller end means nothing was loaded.
    if (e < bo) continue;
    rows.push_back(qv::Sprintf("(%s, %s, %d, %d, %s, %s, %s)", db::QuoteLiteral(start_time), db::QuoteLiteral(end_time),
                               bo, e + 1, db::QuoteLiteral(stream), db::QuoteLiteral(stream),
                               db::QuoteLiteral(historyTableVersion())));
  }
  // An INSERT with an empty VALUES list would be a syntax error, so a batch without progress
  // writes nothing.
  if (rows.empty()) return qv::Status();
  std::string values;
  for (const auto& r : rows) values += (values.empty() ? "" : ", ") + r;
  for (const auto& [target, history] : targetHistoryTables_) {
    std::string sql = qv::Sprintf("INSERT INTO %s VALUES %s", history, values);
    Debugf("insert record history: %s", sql);
    auto r = conn_->Exec(sql);
    if (!r.ok()) return qv::ErrWrap(r.status(), "Failed to insert history table");
  }
  return qv::Status();
}

qv::Result<std::vector<common::TableOffsets>> RabbitMQHistoryStore::QueryOffset() {
  std::vector<common::TableOffsets> list;
  for (const auto& [target, history] : targetHistoryTables_) {
    Debugf("select record history from table %s", history);
    db::ResultSet rs;
    // RANK gives rows with the same endTime the same rank, so a stream can come back more than
    // once; the last row read then wins in the map.
    qv::Status st = conn_->Select(&rs,
                                   qv::Sprintf("SELECT stream AS Stream, endOffset AS Offset\n"
                                               "FROM (\n"
                                               "  SELECT *, RANK() OVER (PARTITION BY stream ORDER BY endTime DESC) AS rank\n"
                                               "  FROM %s\n"
                                               ") temp\n"
                                               "WHERE temp.rank = 1",
                                               history));
    if (!st.ok()) return qv::ErrWrap(st, "select from qvdb error");
    common::TableOffsets t;
    t.table = target;
    for (const auto& r : rs.rows) {
      if (r.size() < 2 || !r[1]) continue;
      t.offsets[r[0].value_or("")] = std::stoll(*r[1]);
    }
    // An empty history table still adds an entry, so the alignment check notices when only some
    // tables know a stream.
    list.push_back(std::move(t));
  }
  QV_RETURN_IF_ERROR(assertOffsetsAligned(list));
  return list;
}

qv::Status RabbitMQHistoryStore::assertOffsetsAligned(const std::vector<common::TableOffsets>& list) {
  // Maps each stream to the first offset seen and the number of tables that have it. Two tables
  // with s at 15 give {15, 2} and pass; 15 against 12, or s missing from one table, fails.
  std::map<std::string, std::pair<int64_t, size_t>> seen;
  bool ok = true;
  for (const auto& t : list) {
    for (const auto& [s, o] : t.offsets) {
      auto it = seen.find(s);
      if (it == seen.end()) {
        seen[s] = {o, 1};
      } else {
        ++it->second.second;
        if (it->second.first != o) ok = false;
      }
    }
  }
  for (const auto& [s, v] : seen)
    if (v.second != list.size()) ok = false;
  if (ok) return qv::Status();
  std::string text;
  for (const auto& t : list) {
    text += t.table + ":{";
    for (const auto& [s, o] : t.offsets) text += qv::Sprintf("%s:%d ", s, o);
    text += "} ";
  }
  Errorf("table offsets are not aligned: %v", text);
  return qv::NewError("offsets are not aligned");
}

}  // namespace qvss::rabbitmq
