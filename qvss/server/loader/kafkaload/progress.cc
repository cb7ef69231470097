/*
 * Turns each batch's result into one log line and one shared record, and fans the record out to
 * the subscribers. RecordProgressForBatch works on the caller's thread and puts the record into
 * in_; the thread started by the constructor takes it out and offers it to each listener. l_
 * guards the listener set, the cancel registrations and running_, which goes from true to false
 * once, in EndProgress. EndProgress closes in_, which ends the thread's loop, and the thread
 * closes the remaining channels before it is joined.
 */
#include "qvss/server/loader/kafkaload/progress.h"

#include <cstdio>
#include <ctime>

#include "qv/sprintf.h"
#include "qvss/utils/util/util.h"

namespace qvss::kafkaload {

namespace {
struct dbTime {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string frac;
  int zoneMinutes = 0;
};

// Fraction and zone are optional: a time ending in "09.25+05:30" gives frac "25" and zoneMinutes
// 330, one ending in "09-03" gives -180. Without a zone the offset stays 0; text after the zone is
// ignored.
bool parse(const std::string& t, dbTime* out) {
  int n = 0;
  // %n does not count in the result, so 6 means that all fields were read, and n is where a
  // fraction or zone may start.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &out->y, &out->mo, &out->d, &out->h, &out->mi, &out->s,
                  &n) != 6)
    return false;
  size_t i = static_cast<size_t>(n);
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) out->frac.push_back(t[i++]);
  }
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const int sign = t[i] == '-' ? -1 : 1;
    int zh = 0, zm = 0;
    if (std::sscanf(t.c_str() + i + 1, "%2d:%2d", &zh, &zm) < 1) return false;
    out->zoneMinutes = sign * (zh * 60 + zm);
  }
  return true;
}
}  // namespace

std::string ProgressTime(const std::string& t) {
  dbTime p;
  if (!parse(t, &p)) return "";
  // Cut, not rounded, to five digits and padded with zeros: "123456" becomes "12345", "5" becomes
  // "50000".
  std::string frac = p.frac.substr(0, 5);
  frac.resize(5, '0');
  return qv::Sprintf("%04d%02d%02d %02d:%02d:%02d.%s", p.y, p.mo, p.d, p.h, p.mi, p.s, frac);
}

bool ParseDBTime(const std::string& t, double* seconds) {
  dbTime p;
  if (!parse(t, &p)) return false;
  std::tm tm{};
  tm.tm_year = p.y - 1900;
  tm.tm_mon = p.mo - 1;
  tm.tm_mday = p.d;
  tm.tm_hour = p.h;
  tm.tm_min = p.mi;
  tm.tm_sec = p.s;
  // timegm takes the fields as UTC, so the zone offset is subtracted: 12:00 at +02 is 10:00 UTC.
  double v = static_cast<double>(timegm(&tm)) - p.zoneMinutes * 60.0;
  if (!p.frac.empty()) v += std::stod("0." + p.frac);
  *seconds = v;
  return true;
}

std::string composeProgressName(const std::string& name, const std::string& id) {
  const std::string n = name.empty() ? "jobname" : name;
  const std::string i = id.empty() ? "jobID" : id;
  return "progress_" + n + "_" + i.substr(0, 8);
}

KafkaProgress::KafkaProgress(const KafkaHistoryStore* hs, std::shared_ptr<Logger> plogger)
    : hs_(hs), plogger_(std::move(plogger)) {
  task_ = std::thread([this] { broadcast(); });
}

KafkaProgress::~KafkaProgress() {
  EndProgress();
  if (task_.joinable()) task_.join();
  // Swapped out under the lock but destroyed after it is released, because the registered
  // callbacks lock l_ themselves.
  std::vector<qv::CancelRegistration> regs;
  {
    std::lock_guard<std::mutex> lk(l_);
    regs.swap(regs_);
  }
}

bool KafkaProgress::Running() const {
  std::lock_guard<std::mutex> lk(l_);
  return running_;
}

void KafkaProgress::broadcast() {
  for (;;) {
    std::optional<BatchProgressPtr> r;
    if (in_.Recv(qv::Context::Background(), r) != flow::ChanResult::kOk || !r) break;
    std::lock_guard<std::mutex> lk(l_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      BatchProgressPtr v = *r;
      if ((*it)->ch->TrySend(v)) {
        ++it;
      } else {
        (*it)->ch->Close();
        it = listeners_.erase(it);
      }
    }
  }
  std::lock_guard<std::mutex> lk(l_);
  for (auto& li : listeners_) li->ch->Close();
  listeners_.clear();
}

qv::Status KafkaProgress::RecordProgressForBatch(progressMessage m) {
  auto bp = std::make_shared<BatchProgress>();
  bp->InsertedRows = m.insertedRows;
  bp->RejectedRows = m.rejectedRows;
  int64_t totalByte = 0;
  const auto& first = hs_->FirstInsertOffset();
  const auto& size = hs_->PartitionMsgSize();
  const auto& count = hs_->PartitionMsgCount();
  for (const auto& [p, next] : hs_->NextInsertOffset()) {
    auto f = first.find(p);
    // The range is half-open: first 100 and next 150 cover offsets 100 to 149. A partition without
    // a first offset gets an empty range at next.
    const int64_t begin = f == first.end() ? next : f->second;
    if (next < begin) continue;
    ProgressRecord r;
    r.StartTime = m.startTime;
    r.EndTime = m.endTime;
    r.BeginOffset = begin;
    r.EndOffset = next;
    r.PartitionID = p;
    r.MsgSize = size.count(p) ? size.at(p) : 0;
    r.MsgCount = count.count(p) ? count.at(p) : 0;
    totalByte += r.MsgSize;
    bp->Partitions.push_back(std::move(r));
  }
  double s = 0, e = 0;
  uint64_t perSec = 0;
  // The speed stays 0 when a time stamp does not parse or no time has passed, which also avoids a
  // division by zero. 3000 bytes in 1.5 seconds give 2000 per second.
  if (ParseDBTime(m.startTime, &s) && ParseDBTime(m.endTime, &e) && e > s)
    perSec = static_cast<uint64_t>(static_cast<double>(totalByte) / (e - s));
  const std::string speed = perSec == 0 ? "0" : util::ByteFormat(perSec).String();
  if (plogger_)
    plogger_->Infof("%d,%s,%s,%d,%s/sec,%d,%d,%d,%d", m.batchID, ProgressTime(m.startTime), ProgressTime(m.endTime),
                    totalByte, speed, m.totalReadCount, m.insertedRows, m.rejectedRows,
                    m.insertedRows + m.rejectedRows);
  BatchProgressPtr v = bp;
  (void)in_.Send(qv::Context::Background(), v);
  return qv::Status();
}

std::shared_ptr<ProgressChan> KafkaProgress::Subscribe(const qv::Context& ctx) {
  auto li = std::make_shared<listener>();
  li->ch = std::make_shared<ProgressChan>(kProgressBuffer);
  {
    std::lock_guard<std::mutex> lk(l_);
    if (!running_) {
      li->ch->Close();
      return li->ch;
    }
    listeners_.insert(li);
  }
  // The callback holds only a weak pointer, so a registration kept in regs_ does not keep a
  // dropped listener alive.
  std::weak_ptr<listener> weak = li;
  // Registered outside the lock: an ended context calls back at once.
  qv::CancelRegistration reg = ctx.OnDone([this, weak] {
    auto l = weak.lock();
    if (!l) return;
    std::lock_guard<std::mutex> g(l_);
    // Whoever takes the listener out of the set closes its channel; if broadcast was first, erase
    // returns 0 and nothing is closed twice.
    if (listeners_.erase(l)) l->ch->Close();
  });
  std::lock_guard<std::mutex> lk(l_);
  regs_.push_back(std::move(reg));
  return li->ch;
}

void KafkaProgress::EndProgress() {
  {
    std::lock_guard<std::mutex> lk(l_);
    if (!running_) return;
    // Cleared before in_ closes: Subscribe tests it under l_, so no listener can join after
    // broadcast's final sweep and be left with an open channel.
    running_ = false;
  }
  in_.Close();
  // Joined without l_, which broadcast needs for the records still queued and for its final sweep.
  if (task_.joinable()) task_.join();
  if (plogger_) plogger_->CloseLogger();
}

void KafkaProgress::Report(const std::string& brokers, const std::string& topic) {
  Infof("Broker: %v", brokers);
  Infof("Topic: %v", topic);
  if (!hs_) return;
  // next is the offset after the last one taken, so 150 is reported as 149.
  for (const auto& [p, next] : hs_->NextInsertOffset()) Infof("Partition %v at offset %v", p, next - 1);
}

}  // namespace qvss::kafkaload
