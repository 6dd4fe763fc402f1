// Reading one value through the settings store from a file of many instrument sections (open the
// key, read, close: the file is loaded and parsed each time), against reading the same file once
// with a plain buffered read (the raw limit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/framework/measure.h"
#include "framework/reg.h"
#include "host/hostkit.h"

namespace {

// A settings file of `sections` instrument sections of seven lines each; answers its path.
std::string WriteSettingsFile(int sections) {
  std::string path = host::SharedSettings().Path() + "/etc/bench" + std::to_string(sections) + ".ini";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "; instrument settings\n";
  for (int i = 1; i <= sections; ++i) {
    f << "[I" << i << "]\n"
      << "; port of instrument " << i << "\n"
      << "ComName=/dev/ttyS" << (i % 256) << "\n"
      << "ComRate=9600\n"
      << "DebugLevel=0\n"
      << "DriverFreq=25.0\n"
      << "IgnoreDetect=0\n"
      << "Calibration=\"3.1416 2.7183 1.4142\"\n\n";
  }
  return path;
}

size_t PlainRead(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  static char buf[65536];
  size_t total = 0, n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    benchmark::DoNotOptimize(buf);
    total += n;
  }
  std::fclose(f);
  return total;
}

void BM_SettingsReadOneValue(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0));
  const std::string path = WriteSettingsFile(sections);
  const std::string key = path + "\\I" + std::to_string(sections);  // the last section
  vt::TIniStorage store;
  store.SetRootKey(vt::TConfigStorage::RootFile);
  std::string value;
  int64_t t0 = vtbench::NowNs();
  for (auto _ : state) {
    if (!store.OpenKey(key, false)) {
      state.SkipWithError("the key did not open");
      break;
    }
    value = store.ReadString("ComName", "");
    store.CloseKey();
  }
  int64_t readNs = vtbench::NowNs() - t0;
  const int64_t n = state.iterations();
  if (value != "/dev/ttyS" + std::to_string(sections % 256)) state.SkipWithError("wrong value read");

  size_t bytes = 0;
  int64_t t1 = vtbench::NowNs();
  for (int64_t i = 0; i < n; ++i) bytes = PlainRead(path);
  int64_t rawNs = vtbench::NowNs() - t1;

  state.counters["sections"] = sections;
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["read_us"] = static_cast<double>(readNs) / 1e3 / static_cast<double>(n);
  state.counters["raw_us"] = static_cast<double>(rawNs) / 1e3 / static_cast<double>(n);
  state.counters["ratio"] = static_cast<double>(readNs) / static_cast<double>(rawNs);
}
BENCHMARK(BM_SettingsReadOneValue)->Arg(100)->Arg(1000)->MinTime(0.5)->Unit(benchmark::kMicrosecond);

}  // namespace
