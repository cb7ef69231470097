// kafkaload_offsets --job FILE [--offset earliest|latest|<milliseconds>]
//
// Prepares the offsets of a Kafka job as its preparation does, without
// loading anything: the reader's metadata and watermarks, the history store
// (migration, creation, advisory locks, saved offsets; the group's committed
// offsets instead in group mode with the at-least or at-most consistency),
// then the start offsets. Prints "<quoted target>\t<partition>\t<offset>" for
// every target and "reader\t<partition>\t<offset>" lines, by partition.
// Errors go to standard error with exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qv/sprintf.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/server/loader/kafkaload/history_store.h"
#include "qvss/server/loader/kafkaload/reader.h"
#include "qvss/server/loader/kafkaload/start_offsets.h"
#include "qvss/utils/db/connection_impl.h"

namespace {

using namespace qvss;
using namespace qvss::kafkaload;

// Returns the exit status so that callers can write "return Fail(...)". Messages go to standard
// error, which keeps standard output for offset lines.
int Fail(const std::string& m) {
  std::fprintf(stderr, "kafkaload_offsets: %s\n", m.c_str());
  return 1;
}

// Nothing is printed to standard output until every fallible step has passed, so a script sees
// either the full set of offsets or none.
int Run(const std::string& jobFile, const std::string& offset) {
  std::ifstream in(jobFile);
  if (!in) return Fail("cannot read " + jobFile);
  std::stringstream text;
  text << in.rdbuf();
  auto cfgR = kafkaconfig::ParseConfig(text.str());
  if (!cfgR.ok()) return Fail(cfgR.status().message());
  auto cfg = *cfgR;

  // Stays empty without --offset, and the start then comes from the saved offsets.
  std::optional<jobOffsetOptions> force;
  if (offset == "earliest") {
    force = jobOffsetOptions{kOffsetEarliest, ""};
  } else if (offset == "latest") {
    force = jobOffsetOptions{kOffsetLatest, ""};
  } else if (!offset.empty()) {
    // The text is not checked here: a value such as 12ab is passed on and fails in
    // initKafkaReaderOffsets with a conversion error.
    force = jobOffsetOptions{kOffsetTimestamp, offset};
  }

  KafkaReaderOptions o;
  o.id = jobFile;
  o.topic = cfg->GetTopic();
  o.partitions = cfg->Source.GetPartitions();
  o.batchSize = static_cast<int>(cfg->GetReaderPollSize());
  o.pollTimeout = static_cast<int>(cfg->GetTimeout());
  // The builder is given a pointer into cfg, which is declared before the reader and therefore
  // destroyed after it.
  o.builder = KafkaConsumerBuilder::NewKafkaConsumerBuilder(cfg->GetBrokers(), &cfg->Properties, cfg->GetConsistency());
  KafkaReader reader(std::move(o));
  qv::Status s = reader.Init(false);
  if (!s.ok()) return Fail(s.message());

  const auto& c = cfg->DBConnection;
  auto dsn = db::NewDataSourceName(c.Database, c.User, c.Password, c.Host, static_cast<int>(c.Port), "kafkaload_offsets");
  auto conn = db::OpenDBConn(qv::Context::Background(), dsn);
  if (!conn.ok()) return Fail(conn.status().message());
  auto store = KafkaHistoryStore::NewKafkaMetaStore(cfg, *conn);
  if (!store.ok()) return Fail(store.status().message());
  std::string consistency = cfg->GetConsistency();
  // Lets "At-Least" match the lower-case names below. The cast to unsigned char is needed because
  // tolower is undefined for negative char values.
  for (auto& ch : consistency) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Both conditions must hold: a group.id with another consistency still takes its offsets from
  // the history tables.
  bool groupCommits = cfg->Properties.count("group.id") && (consistency == "at-least" || consistency == "at-most");
  std::vector<tableOffsets> saved;
  if (groupCommits) {
    // The consumers must exist before the committed offsets can be asked for; the history branch
    // does not start them.
    s = reader.InitConsumers();
    if (!s.ok()) return Fail(s.message());
    auto got = reader.GetCommittedOffsets();
    if (!got.ok()) return Fail(got.status().message());
    // A group has one committed position per partition, so every target gets the same map and the
    // targets cannot be disordered among themselves.
    for (const auto& [target, _] : (*store)->TargetHistoryTables()) saved.push_back({*got, target});
  } else {
    // The lock comes before the load and is held until the start offsets are worked out, so that
    // another holder of these locks cannot move the history in between.
    s = (*store)->LockHistory();
    if (!s.ok()) return Fail(s.message());
    auto loaded = (*store)->LoadHistory(qv::Context::Background());
    if (!loaded.ok()) return Fail(loaded.status().message());
    saved = *loaded;
  }
  StartOffsets so(&reader, store->get(), force, cfg->GetFallbackOffset());
  s = so.initKafkaReaderOffsets(saved);
  // Unlocking and closing come before s is checked, so they also happen when
  // initKafkaReaderOffsets fails. Their own results must not overwrite s.
  if (!groupCommits) (void)(*store)->UnlockHistory();
  reader.closeConsumers();
  if (!s.ok()) return Fail(s.message());
  // Keyed by target name to give a stable output order.
  std::map<std::string, OffsetMap> byTarget;
  for (const auto& t : (*store)->TargetOffsets()) byTarget[t.table] = t.offsets;
  for (const auto& [target, offsets] : byTarget) {
    for (const auto& [p, off] : offsets) std::printf("%s\t%d\t%lld\n", target.c_str(), p, static_cast<long long>(off));
  }
  // With several targets this is the lowest offset per partition: targets at 100 and 250 print a
  // reader line with 100.
  for (const auto& [p, off] : reader.Offsets) std::printf("reader\t%d\t%lld\n", p, static_cast<long long>(off));
  (void)(*conn)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string job, offset;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 < argc test and ends in the usage
    // error. A repeated option keeps its last value.
    if (a == "--job" && i + 1 < argc) {
      job = argv[++i];
    } else if (a == "--offset" && i + 1 < argc) {
      offset = argv[++i];
    } else {
      return Fail("usage: kafkaload_offsets --job FILE [--offset earliest|latest|<ms>]");
    }
  }
  // Catches an empty --job value as well as a missing one. An empty --offset is accepted and acts
  // as if it had not been given.
  if (job.empty()) return Fail("usage: kafkaload_offsets --job FILE [--offset earliest|latest|<ms>]");
  return Run(job, offset);
}
