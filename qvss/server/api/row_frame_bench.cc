// Framing cost per row: every protobuf source record and data-API row passes
// through the frame on its way to the database.
#include <string>

#include <benchmark/benchmark.h>

#include "qvss/server/api/row_frame.h"

namespace {

// Alternates the two kinds, starting with an integer, so Arg(4) gives two of each and Arg(32)
// sixteen of each. The integers take six varint bytes.
api::Row SampleRow(int columns) {
  api::Row row;
  for (int i = 0; i < columns; ++i) {
    if (i % 2 == 0) {
      row.add_columns()->set_int64value(1234567890123LL + i);
    } else {
      row.add_columns()->set_stringvalue("value number " + std::to_string(i));
    }
  }
  return row;
}

void BM_AppendSerializedRow(benchmark::State& state) {
  const std::string row = SampleRow(static_cast<int>(state.range(0))).SerializeAsString();
  std::string buf;
  for (auto _ : state) {
    // Clearing a std::string keeps its capacity in practice, so later passes measure framing
    // rather than allocation.
    buf.clear();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(api::AppendRowFrame(std::string_view(row), &buf));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // buf still holds the 1000 frames of the last pass, headers included, so its size is the byte
  // count of one iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_AppendSerializedRow)->Arg(4)->Arg(32);

void BM_AppendRowMessage(benchmark::State& state) {
  const api::Row row = SampleRow(static_cast<int>(state.range(0)));
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    // Here the message itself is passed, so its serialization falls inside the timed loop, unlike
    // the benchmark above.
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(api::AppendRowFrame(row, &buf));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AppendRowMessage)->Arg(4)->Arg(32);

void BM_ReadFrames(benchmark::State& state) {
  const std::string row = SampleRow(static_cast<int>(state.range(0))).SerializeAsString();
  std::string buf;
  for (int i = 0; i < 1000; ++i) (void)api::AppendRowFrame(std::string_view(row), &buf);
  for (auto _ : state) {
    std::string_view rest = buf;
    while (!rest.empty()) {
      auto frame = api::ReadRowFrame(rest);
      benchmark::DoNotOptimize(frame);
      // frame_size covers header and row together, so the view lands on the next frame's marker
      // and is empty after the last one.
      rest.remove_prefix(frame->frame_size);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadFrames)->Arg(4)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
