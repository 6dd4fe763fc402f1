// The USB transport "usb1:" over the fake libusb. Throughput: 10240-byte completions through the
// event thread, the ring and the worker into an empty ProcessByte, against a
// memcpy loop over the same blocks in the same run, and as a multiple of the high-speed bulk
// limit (53,248,000 bytes/s). Latency: a command queued by a host thread on an idle link until
// its bytes reach the OUT endpoint, against a direct Write of the transport (until the bytes reach
// the endpoint, and until the Write call has returned).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/comm/setup.h"
#include "bench/framework/measure.h"
#include "comm/comusb1.h"
#include "fake/libusb/fakeusb_client.h"

namespace {

const std::string kFake = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";
constexpr double kBulkLimit = 53248000.0;
constexpr int kBlock = 10240;
constexpr uint64_t kTotal = 64ull << 20;

// The fake library, bound by the transport, with one device 1234:5678.
vt::fakeusb::Api& Fake() {
  static vt::fakeusb::Api* api = [] {
    vtbench::InitTransports();
    vt::SetLibusbNamesForTest(kFake.c_str(), nullptr);
    vt::LoadLibusb();
    vt::RegisterUsbTransport();
    return new vt::fakeusb::Api(kFake);
  }();
  api->fake_usb_reset();
  fake_usb_device d = vt::fakeusb::Device(0x1234, 0x5678);
  api->fake_usb_add_device(&d);
  return *api;
}

const char* kSettings = "[I1]\nComName=usb1:1234:5678:in=81:out=02\nIgnoreDetect=1\nDetectMs=0\n";

void BM_UsbThroughput(benchmark::State& state) {
  vt::fakeusb::Api& fake = Fake();
  auto driver = vtbench::MakeDriver<vtbench::TSinkDriver, vtbench::TSinkIns>(kSettings);
  int32_t h;
  {
    vtbench::QuietStdout quiet;
    h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  }
  if (!h) {
    state.SkipWithError("the sink instrument did not open");
    vtbench::CloseDriver(driver);
    return;
  }
  vtbench::TSinkIns* sink = driver->Sink(h);
  std::vector<char> block(kBlock, 0x5A);
  int64_t usbNs = 0, rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    const uint64_t target = static_cast<uint64_t>(rounds + 1) * kTotal;
    int64_t t0 = vtbench::NowNs();
    for (uint64_t pushed = 0; pushed < kTotal; pushed += kBlock) {
      while (fake.fake_usb_in_queued(0, 0x81) > 16 * kBlock) std::this_thread::yield();
      fake.fake_usb_push_in(0, 0x81, LIBUSB_TRANSFER_COMPLETED, block.data(), kBlock);
    }
    while (sink->Bytes.load(std::memory_order_relaxed) < target) {
      if (vtbench::NowNs() - t0 > 60'000'000'000) {
        failed = true;
        break;
      }
      std::this_thread::yield();
    }
    usbNs += vtbench::NowNs() - t0;
    ++rounds;
  }
  {
    vtbench::QuietStdout quiet;
    vtbench::CloseDriver(driver);
  }
  // The raw limit: the same blocks copied once by memcpy.
  std::vector<char> dest(1 << 20);
  int64_t t0 = vtbench::NowNs();
  for (int64_t r = 0; r < rounds; ++r)
    for (uint64_t off = 0; off < kTotal; off += kBlock) {
      std::memcpy(dest.data() + off % (dest.size() - kBlock), block.data(), kBlock);
      benchmark::ClobberMemory();
    }
  const int64_t rawNs = std::max<int64_t>(vtbench::NowNs() - t0, 1);
  if (failed) {
    state.SkipWithError("data did not arrive");
    return;
  }
  const double bytes = static_cast<double>(kTotal) * static_cast<double>(rounds);
  const double usb = bytes / (static_cast<double>(usbNs) / 1e9);
  const double raw = bytes / (static_cast<double>(rawNs) / 1e9);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = usb / 1e6;
  state.counters["memcpy_MB_per_s"] = raw / 1e6;
  state.counters["ratio"] = usb / raw;
  state.counters["x_bulk_limit"] = usb / kBulkLimit;
}
BENCHMARK(BM_UsbThroughput)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// When the OUT endpoint receives bytes.
std::atomic<int64_t> gOutAt{0};
void OnOut(void*, int, uint8_t ep, const uint8_t*, int) {
  if (ep == 0x02) gOutAt.store(vtbench::NowNs(), std::memory_order_release);
}

int64_t WaitOut(int64_t since) {
  const int64_t limit = since + 2'000'000'000;
  for (;;) {
    int64_t at = gOutAt.load(std::memory_order_acquire);
    if (at >= since) return at;
    if (vtbench::NowNs() > limit) return 0;
    std::this_thread::yield();
  }
}

void BM_UsbQueuedLatency(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  vt::fakeusb::Api& fake = Fake();
  auto driver = vtbench::MakeDriver<probe::TProbeDriver, probe::TProbeIns>(
      std::string(kSettings) + "ReadTimeout=100\n");
  int32_t h;
  {
    vtbench::QuietStdout quiet;
    h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  }
  if (!h) {
    state.SkipWithError("the probe instrument did not open");
    vtbench::CloseDriver(driver);
    return;
  }
  fake.fake_usb_set_out_handler(&OnOut, nullptr);
  vt::TlibusbComm direct;
  direct.Name = "usb1:1234:5678:in=81:out=02";
  {
    vtbench::QuietStdout quiet;
    direct.Open();
  }
  std::vector<double> queued, raw, call;
  int lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      int64_t t0 = vtbench::NowNs();
      driver->SetZoneValue(h, host::ZoneId(5, 0), 0, 2, 1.0L);
      int64_t t1 = WaitOut(t0);
      if (t1 == 0) ++lost;
      else queued.push_back(static_cast<double>(t1 - t0) / 1e3);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      t0 = vtbench::NowNs();
      direct.Write("CMD5\r\n", 6);
      const int64_t returned = vtbench::NowNs();
      t1 = WaitOut(t0);
      if (t1 == 0) ++lost;
      else raw.push_back(static_cast<double>(t1 - t0) / 1e3);
      call.push_back(static_cast<double>(returned - t0) / 1e3);
    }
  }
  fake.fake_usb_set_out_handler(nullptr, nullptr);
  {
    vtbench::QuietStdout quiet;
    direct.Close();
    vtbench::CloseDriver(driver);
  }
  if (lost) state.SkipWithError("commands did not arrive");
  vtbench::LatencyCounters(state, queued, raw);
  state.counters["write_p50_us"] = vtbench::Quantile(call, 0.5);
  state.counters["write_p99_us"] = vtbench::Quantile(call, 0.99);
}
BENCHMARK(BM_UsbQueuedLatency)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
