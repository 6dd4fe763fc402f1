// SendDoubleInfo on an open channel against a direct indirect call of the same callback (the raw
// limit), with the number of heap allocations per call (the sender must make none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/framework/measure.h"
#include "framework/ad2005.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Every allocation of this executable is counted. (GCC takes the replaced pair for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct Sink {
  long calls = 0;
  uint32_t lastFlags = 0;
};

void VT_STDCALL DoubleInfoCb(void* ctx, const void* data, int32_t count, uint32_t flags,
                             const vt::TDoubleInfo* info) {
  auto* s = static_cast<Sink*>(ctx);
  ++s->calls;
  s->lastFlags = flags;
  benchmark::DoNotOptimize(data);
  benchmark::DoNotOptimize(info);
}

class TBenchInstrument : public vt::TInstrument {
 public:
  const char* ClassName() const override { return "TBenchInstrument"; }
};

void BM_SendDoubleInfo(benchmark::State& state) {
  TBenchInstrument ins;
  ins.SetClientCount(2);
  Sink sink;
  ins.OpenChannel(reinterpret_cast<void*>(&DoubleInfoCb), &sink, 0);
  const double block[4] = {1.5, 2.5, 3.5, 4.5};
  vt::TDoubleInfo info{40, vt::DoubleInfoFlags, 7, 1234, 5, 0, 0, 0, 0, 0};
  uint32_t tag = 0;
  long alloc0 = g_allocations.load();
  int64_t t0 = vtbench::NowNs();
  for (auto _ : state) {
    // A new block tag each time, as a device sends it.
    ins.SendDoubleInfo(0, block, 4, ++tag & 0x00FFFFFFu, &info);
  }
  int64_t sendNs = vtbench::NowNs() - t0;
  long allocations = g_allocations.load() - alloc0;
  const int64_t n = state.iterations();
  if (sink.calls != n) state.SkipWithError("the callback was not called once per send");

  // The same callback through a pointer the compiler cannot see through.
  vt::TDoubleInfoCallback volatile direct = DoubleInfoCb;
  Sink raw;
  tag = 0;
  int64_t t1 = vtbench::NowNs();
  for (int64_t i = 0; i < n; ++i) direct(&raw, block, 4, ++tag & 0x00FFFFFFu, &info);
  int64_t rawNs = vtbench::NowNs() - t1;

  state.counters["send_ns"] = static_cast<double>(sendNs) / static_cast<double>(n);
  state.counters["direct_ns"] = static_cast<double>(rawNs) / static_cast<double>(n);
  state.counters["ratio"] = static_cast<double>(sendNs) / static_cast<double>(rawNs);
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(n);
}
BENCHMARK(BM_SendDoubleInfo)->MinTime(0.5);

}  // namespace
