// The host calling convention on 32-bit x86: exports and callbacks are stdcall (the callee removes
// its arguments), zone values travel as 12 stack bytes and come back in st(0), and the records that
// cross the boundary have their 32-bit sizes and offsets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "host/hostkit.h"

#include "host/abi_i386.h"

namespace {

#if defined(__i386__)
struct Raw {
  int32_t eax;
  int32_t delta;
  long double st0;
};

Raw Call(void* fn, std::vector<uint32_t> w, bool fpu = false) {
  Raw r{};
  r.eax = abi_call(fn, w.data(), static_cast<int32_t>(w.size()), &r.delta, &r.st0, fpu ? 1 : 0);
  return r;
}

std::vector<uint32_t> Extended(long double v) {
  uint32_t w[3] = {0, 0, 0};
  std::memcpy(w, &v, 10);
  return {w[0], w[1], w[2]};
}
#endif

TEST(Abi, RecordLayout) {
#if defined(__i386__)
  EXPECT_EQ(sizeof(vt::TDoubleInfo), 40u);
  EXPECT_EQ(sizeof(vt::TChannelInfo), 16u);
  EXPECT_EQ(sizeof(vt::TClient), 20u);
  EXPECT_EQ(offsetof(vt::TClient, Frequency), 12u);
  EXPECT_EQ(offsetof(vt::TClient, LastCount), 16u);
  EXPECT_EQ(offsetof(vt::TChannelInfo, Max), 12u);
  EXPECT_EQ(offsetof(vt::TDoubleInfo, DataBytes), 24u);
  EXPECT_EQ(sizeof(long double), 12u);
#else
  EXPECT_EQ(sizeof(vt::TDoubleInfo), 40u);
  GTEST_SKIP() << "pointer-sized record layouts are checked in the i386 configuration";
#endif
}

TEST(Abi, ExportsAndCallbacksAreStdcall) {
#if !defined(__i386__)
  GTEST_SKIP() << "stdcall and the 12-byte extended value exist only on 32-bit x86";
#else
  host::Plugin p(host::TestPluginPath("testdev"));
  ASSERT_TRUE(p.Loaded()) << p.Error();
  void* openEx = p.Symbol("drvOpenEx");
  abi_log_calls = 0;
  Raw r = Call(openEx, {reinterpret_cast<uint32_t>(&abi_log_callback), 0});
  EXPECT_EQ(r.eax, -1);
  EXPECT_EQ(r.delta, 0);  // the export removed its 8 argument bytes

  r = Call(p.Symbol("fcbInitializeEx"),
           {1, reinterpret_cast<uint32_t>(&abi_notify_callback),
            reinterpret_cast<uint32_t>(&abi_log_callback), 0});
  int32_t h = r.eax;
  EXPECT_EQ(r.delta, 0);
  ASSERT_NE(h, 0);
  EXPECT_GT(abi_log_calls, 0);  // the plug-in called our stdcall log callback and survived

  // An 80-bit value in 12 stack bytes, read back through st(0).
  std::vector<uint32_t> args{static_cast<uint32_t>(h), static_cast<uint32_t>(host::ZoneId(7, 0)), 0, 2};
  for (uint32_t w : Extended(1234.5L)) args.push_back(w);
  r = Call(p.Symbol("fcbSetZoneValueEx"), args);
  EXPECT_EQ(r.eax, -1);
  EXPECT_EQ(r.delta, 0);  // 4 integers and 12 value bytes removed by the callee

  r = Call(p.Symbol("fcbGetZoneValueEx"), {static_cast<uint32_t>(h), static_cast<uint32_t>(host::ZoneId(7, 0)), 0, 3},
           /*fpu=*/true);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(r.st0, 1234.5L + 3);  // the test device answers value + kind

  r = Call(p.Symbol("drvGetChannelFrequency"), {static_cast<uint32_t>(h), 0}, /*fpu=*/true);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(r.st0, 25.0L);

  // A notification through the stdcall notify callback.
  r = Call(p.Symbol("fcbSetZoneValueEx"),
           {static_cast<uint32_t>(h), static_cast<uint32_t>(host::ZoneId(70, 0)), 0, 2,
            Extended(-4.0L)[0], Extended(-4.0L)[1], Extended(-4.0L)[2]});
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(abi_last_event, -4);

  r = Call(p.Symbol("drvClose"), {});
  EXPECT_EQ(r.eax, -1);
  EXPECT_EQ(r.delta, 0);
#endif
}

TEST(Abi, OlderColumnIsStdcallWithByteAnswers) {
#if !defined(__i386__)
  GTEST_SKIP() << "stdcall and the 12-byte extended value exist only on 32-bit x86";
#else
  host::Plugin p(host::TestPluginPath("legacydev"));
  ASSERT_TRUE(p.Loaded()) << p.Error();
  abi_log_calls = 0;
  Raw r = Call(p.Symbol("drvOpenEx"), {reinterpret_cast<uint32_t>(&abi_log_callback), 0});
  EXPECT_EQ(r.eax, -1);
  EXPECT_EQ(r.delta, 0);
  r = Call(p.Symbol("fcbInitialize"), {1, reinterpret_cast<uint32_t>(&abi_notify_callback), 0});
  const uint32_t h = static_cast<uint32_t>(r.eax);
  EXPECT_EQ(r.delta, 0);
  ASSERT_NE(h, 0u);
  EXPECT_GT(abi_log_calls, 0);

  // The two 8-bit answers: only AL counts (the rest of eax is not part of the answer).
  r = Call(p.Symbol("drvUpdate"), {h, 7});
  EXPECT_EQ(r.eax & 0xFF, 1);
  EXPECT_EQ(r.delta, 0);
  r = Call(p.Symbol("drvUpdate"), {h + 100, 1});  // unknown handle
  EXPECT_EQ(r.eax & 0xFF, 0);
  char buf[16];
  int32_t size = sizeof buf;
  r = Call(p.Symbol("drvGetZoneInfo"),
           {h, static_cast<uint32_t>(host::ZoneId(1, 0)), 0, reinterpret_cast<uint32_t>(buf),
            reinterpret_cast<uint32_t>(&size)});
  EXPECT_EQ(r.eax & 0xFF, 1);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "Hello");

  std::vector<uint32_t> args{h, static_cast<uint32_t>(host::ZoneId(1, 0)), 0, 2};
  for (uint32_t w : Extended(77.25L)) args.push_back(w);
  r = Call(p.Symbol("fcbSetZoneValueEx"), args);
  EXPECT_EQ(r.eax, -1);
  EXPECT_EQ(r.delta, 0);
  r = Call(p.Symbol("fcbGetZoneValueEx"), {h, static_cast<uint32_t>(host::ZoneId(1, 0)), 0, 3},
           /*fpu=*/true);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(r.st0, 77.25L + 3);
  r = Call(p.Symbol("drvGetChannelFrequency"), {h, 0}, /*fpu=*/true);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(r.st0, 25.0L);
  r = Call(p.Symbol("fcbSetZoneValueEx"),
           {h, static_cast<uint32_t>(host::ZoneId(70, 0)), 0, 2, Extended(-4.0L)[0],
            Extended(-4.0L)[1], Extended(-4.0L)[2]});
  EXPECT_EQ(abi_last_event, -4);

  r = Call(p.Symbol("drvClose"), {});
  EXPECT_EQ(r.eax, -1);
  EXPECT_EQ(r.delta, 0);
#endif
}

}  // namespace
