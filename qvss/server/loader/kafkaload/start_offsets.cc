/*
 * Settles where each target table resumes in each Kafka partition and tells the reader where to
 * start. The reader supplies the earliest and latest offsets, every target is resolved against
 * them, either from the forced position or from its own saved offsets, and the whole list goes to
 * the history store. The first entries of the store's per-partition lists then become the reader's
 * Offsets, which are written here only after the store has accepted the list.
 */
#include "qvss/server/loader/kafkaload/start_offsets.h"

#include <charconv>

#include "qv/sprintf.h"
#include "qvss/utils/util/util.h"

namespace qvss::kafkaload {

std::string FormatOffsetMap(const OffsetMap& m) {
  std::string s = "map[";
  bool first = true;
  // OffsetMap is ordered, so partitions appear ascending: {2: 9, 0: 5} gives "map[0:5 2:9]" and an
  // empty map gives "map[]".
  for (const auto& [p, o] : m) {
    s += (first ? "" : " ") + std::to_string(p) + ":" + std::to_string(o);
    first = false;
  }
  return s + "]";
}

qv::Result<std::optional<jobOffsetOptions>> newJobOffsetOptions(int type, std::string value) {
  // An unknown type is no error: the caller gets an empty optional, and StartOffsets then works
  // from saved offsets. The value is not checked here; bad timestamp text surfaces only in
  // offsetValue2TimestampOffset.
  if (type == kOffsetEarliest || type == kOffsetLatest || type == kOffsetTimestamp) {
    return std::optional<jobOffsetOptions>(jobOffsetOptions{type, std::move(value)});
  }
  return std::optional<jobOffsetOptions>();
}

qv::Status StartOffsets::readerIsNil() const { return reader_ ? qv::Status::OK() : errorJobReaderIsNil; }
qv::Status StartOffsets::offsetIsNil() const { return offset_ ? qv::Status::OK() : errorJobOffsetIsNil; }

qv::Status StartOffsets::initKafkaReaderOffsets(const std::vector<tableOffsets>& targets) {
  QV_RETURN_IF_ERROR(readerIsNil());
  auto [earliest, latest] = reader_->GetKafkaOffsets();
  Debugf("earliest: %v", FormatOffsetMap(earliest));
  Debugf("latest: %v", FormatOffsetMap(latest));
  std::vector<tableOffsets> resolved;
  for (const auto& t : targets) {
    Debugf("dbOffsets: %v", FormatOffsetMap(t.offsets));
    // A forced position overrides the saved offsets of every target. The first target that fails
    // ends the call before the store or the reader's Offsets change.
    auto r = offset_ ? setOffsetByForce(earliest, latest) : setOffsetWithoutForce(t.offsets, earliest, latest);
    if (!r.ok()) return r.status();
    resolved.push_back({std::move(*r), t.table});
  }
  std::string text = "[";
  for (const auto& t : resolved) text += (text.size() > 1 ? " {" : "{") + FormatOffsetMap(t.offsets) + " " + t.table + "}";
  Debugf("new target offsets: %v", text + "]");
  if (!store_) return qv::NewError("history store is nil");
  QV_RETURN_IF_ERROR(store_->SetPartitionOffsets(std::move(resolved)));
  // Cleared first so that partitions of an earlier call do not linger.
  reader_->Offsets.clear();
  for (const auto& [p, offs] : store_->GetPartitionOffsets()) {
    // Targets at 100 and 250 give the list {100, 250}, so the reader starts at 100.
    if (!offs.empty()) reader_->Offsets[p] = offs.front();
  }
  Debugf("reader offsets: %v", FormatOffsetMap(reader_->Offsets));
  return qv::Status::OK();
}

qv::Result<OffsetMap> StartOffsets::setOffsetWithoutForce(const OffsetMap& saved, const OffsetMap& earliest,
                                                          const OffsetMap& latest) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "setOffsetWithoutForce"); };
  if (!reader_) return wrap(errorJobReaderIsNil);
  OffsetMap out;
  for (const auto& [p, e] : earliest) {
    auto si = saved.find(p);
    // A missing or negative saved offset means nothing was loaded yet: start at the earliest,
    // whatever the fallback says.
    if (si == saved.end() || si->second < 0) {
      out[p] = e;
      continue;
    }
    int64_t s = si->second;
    auto li = latest.find(p);
    if (li == latest.end()) return wrap(errEarliestLatestNotMatch);
    int64_t l = li->second;
    // Both ends count as inside: with [0, 10] a saved 10 resumes at 10, while 999 is a gap.
    auto in = util::IsWithinRangeInt64(s, e, l);
    if (!in.ok()) return wrap(in.status());
    if (*in) {
      out[p] = s;
    } else if (fallback_ == "latest") {
      Infof("kafka offset gap detected,fallback to latest offset of partition %v", p);
      out[p] = l;
    } else if (fallback_ == "earliest") {
      Infof("kafka offset gap detected,fallback to earliest offset of partition %v", p);
      out[p] = e;
    } else {
      return wrap(qv::ErrWrapf(ErrOffsetGapDetected, "history partition %v offset: %v  out of range [%v, %v]", p, s, e,
                               l));
    }
  }
  // Every partition in earliest adds an entry or returns, so this happens only when earliest is
  // empty.
  if (out.empty()) return wrap(errOffsetsEmpty);
  return out;
}

qv::Result<OffsetMap> StartOffsets::setOffsetByForce(const OffsetMap& earliest, const OffsetMap& latest) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "setOffsetByForce"); };
  if (!offset_) return wrap(errorJobOffsetIsNil);
  OffsetMap chosen;
  switch (offset_->type) {
    case kOffsetEarliest:
      chosen = earliest;
      break;
    case kOffsetLatest:
      chosen = latest;
      break;
    default: {
      auto r = offsetValue2TimestampOffset();
      if (!r.ok()) return wrap(r.status());
      Debugf("timestamp offsets: %v", FormatOffsetMap(*r));
      chosen = std::move(*r);
    }
  }
  auto r = setOffsetWithPriority({std::move(chosen)});
  if (!r.ok()) return wrap(r.status());
  return r;
}

qv::Result<OffsetMap> StartOffsets::offsetValue2TimestampOffset() {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "offsetValue2TimestampOffset"); };
  if (!offset_) return wrap(errorJobOffsetIsNil);
  const std::string& v = offset_->value;
  int64_t ts = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), ts, 10);
  // from_chars stops at the first character it cannot use: "12ab" yields 12 with ptr at 'a', so
  // the end must be checked too.
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) {
    qv::Status cause = qv::Errorf("parsing %q: %s", v,
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return wrap(qv::ErrWrapf(cause, "fail to convert input force reset val: %v to timestamp", v));
  }
  if (!reader_) return wrap(errorJobReaderIsNil);
  auto r = reader_->OffsetsForTimes(ts);
  if (!r.ok()) return wrap(qv::ErrWrapf(r.status(), "fail to get offfset from timestamp: %v", ts));
  OffsetMap out;
  for (const auto& tp : *r) out[tp.partition] = tp.offset;
  return out;
}

qv::Result<OffsetMap> StartOffsets::setOffsetWithPriority(std::vector<OffsetMap> maps) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "setOffsetWithPriority"); };
  if (maps.empty()) return wrap(errOffsetsEmpty);
  if (!reader_) return wrap(errorJobReaderIsNil);
  OffsetMap out = std::move(maps.front());
  for (size_t i = 1; i < maps.size(); i++) {
    // Earlier maps win, as try_emplace keeps an existing entry: {0: 5} then {0: 9, 1: 7} gives {0:
    // 5, 1: 7}.
    for (const auto& [p, o] : maps[i]) out.try_emplace(p, o);
  }
  return out;
}

}  // namespace qvss::kafkaload
