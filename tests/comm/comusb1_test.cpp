// The USB transport against the fake libusb (bound through the names seam): the comm name, device
// selection, Open's and Close's calls in order, the data path by completion status, flow
// control on a full ring, SetFlags, packet sequences with recovery, padded writes; transfers are
// completed by the event thread alone (the fake refuses a synchronous transfer beside it), and a
// transfer given up on is freed only after its callback ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/comusb1.h"
#include "fake/libusb/fakeusb_client.h"
#include "sim/capture.h"
#include "sim/usbpeer.h"

namespace vt {
namespace {

const std::string kFake = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";

bool WaitUntil(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
      return true;
  return false;
}

// Lines that contain text, in order.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find(text)));
  return out;
}

// ---- the comm name ----

TEST(UsbName, TableOfNames) {
  struct Case {
    const char* name;
    bool ok;
    int32_t vid, pid;
    int rd, wr;
    const char *man, *prod;
    int bus, port;
  };
  const Case cases[] = {
      {"usb1:0403:6001", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"us1:0403:6001", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:403:6001", true, 0, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:$403:$6001", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:0x0403:0x6001", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:pid=6001:vid=0403", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1;0403;6001", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:0403:", true, 0x0403, 0, 0, 0, "", "", 0, 0},
      {"usb1:VID=0403:6001", true, 0, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:0403:6001:in=81:out=01", true, 0x0403, 0x6001, 0x81, 0x01, "", "", 0, 0},
      {"usb1:0403:6001:in=0x81", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:vid=0403:pid=6001;man=ACME;bus=2", true, 0x0403, 0x6001, 0, 0, "ACME", "", 2, 0},
      {"usb1:0403:6001:bus=1A", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:0403:6001:bus=$1A", true, 0x0403, 0x6001, 0, 0, "", "", 26, 0},
      {"usb1:0403:6001:manufacturer=X Y", true, 0x0403, 0x6001, 0, 0, "X Y", "", 0, 0},
      {"usb1:0403:6001:prodman=Z", true, 0x0403, 0x6001, 0, 0, "Z", "", 0, 0},
      {"usb1:0403:6001:product=Cam", true, 0x0403, 0x6001, 0, 0, "", "Cam", 0, 0},
      {"usb1:0403:6001:inport=5", true, 0x0403, 0x6001, 0, 0, "", "", 0, 5},
      {"usb1:0403:6001:port=300", true, 0x0403, 0x6001, 0, 0, "", "", 0, 300 & 0xFF},
      {"usb1:0403:6001:noequals:xyz=1", true, 0x0403, 0x6001, 0, 0, "", "", 0, 0},
      {"usb1:0403", false, 0, 0, 0, 0, "", "", 0, 0},
      {"usb2:0403:6001", false, 0, 0, 0, 0, "", "", 0, 0},
      {"USB1:0403:6001", false, 0, 0, 0, 0, "", "", 0, 0},
      {"usb1x:0403:6001", false, 0, 0, 0, 0, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlibusbComm t;
    t.Name = c.name;
    ASSERT_EQ(t.ParseCommName(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.VendorId, c.vid);
    EXPECT_EQ(t.ProductId, c.pid);
    EXPECT_EQ(t.ReadEndpoint.load(), c.rd);
    EXPECT_EQ(t.WriteEndpoint.load(), c.wr);
    EXPECT_EQ(t.ManufacturerFilter, c.man);
    EXPECT_EQ(t.ProductFilter, c.prod);
    EXPECT_EQ(t.BusFilter, c.bus);
    EXPECT_EQ(t.PortFilter, c.port);
  }
}

TEST(UsbName, ParsingNeverClearsAField) {
  TlibusbComm t;
  t.Name = "usb1:0403:6001:man=ACME:bus=3:in=81";
  ASSERT_TRUE(t.ParseCommName());
  t.Name = "usb1:vid=1234:x=1";
  ASSERT_TRUE(t.ParseCommName());
  EXPECT_EQ(t.VendorId, 0x1234);
  EXPECT_EQ(t.ProductId, 0x6001);
  EXPECT_EQ(t.ManufacturerFilter, "ACME");
  EXPECT_EQ(t.BusFilter, 3);
  EXPECT_EQ(t.ReadEndpoint.load(), 0x81);
}

// ---- with the fake library ----

class Usb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetLibusbNamesForTest(kFake.c_str(), nullptr);
    ASSERT_TRUE(LoadLibusb()) << LibusbLoadError();
  }
  static void TearDownTestSuite() { SetLibusbNamesForTest(nullptr, nullptr); }
  void SetUp() override {
    fake.fake_usb_reset();
    fake_usb_device d = fakeusb::Device(0x1234, 0x5678);
    dev = fake.fake_usb_add_device(&d);
  }
  // No test makes a synchronous transfer beside an event thread.
  void TearDown() override { EXPECT_EQ(fake.fake_usb_refusals(), 0); }
  // A transport on dev, opened with IN 0x81 and OUT 0x02.
  std::unique_ptr<TlibusbComm> OpenOne(const std::string& extra = "", int timeout = 100) {
    auto t = std::make_unique<TlibusbComm>();
    t->Name = "usb1:1234:5678:in=81:out=02" + extra;
    t->SetTimeout(timeout);
    EXPECT_TRUE(t->Open());
    return t;
  }
  std::string ReadAll(TlibusbComm& t, size_t want, int ms = 10000) {
    std::string got;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      int n = t.Read(buf, sizeof buf);
      if (n > 0) got.append(buf, n);
    }
    return got;
  }

  // A transport on dev in packet mode (IN 0x81, OUT 0x02), the connection test answered.
  std::unique_ptr<TlibusbComm> OpenPackets() {
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "ok");
    auto t = std::make_unique<TlibusbComm>();
    t->Name = "usb1:1234:5678";
    t->SetTimeout(100);
    t->SetFlags(static_cast<int32_t>(0x80000281u));
    EXPECT_TRUE(t->Open());
    return t;
  }
  int Submissions() const { return Count("libusb_submit_transfer"); }
  // Call-log entries beginning with prefix.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& e : fake.Log()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // The threads that made calls beginning with prefix, from entry first of the call log on.
  std::vector<long> Threads(const std::string& prefix, int first = 0) const {
    std::vector<long> out;
    char buf[256];
    for (int i = first, n = fake.fake_usb_log_count(); i < n; ++i) {
      const long tid = fake.fake_usb_log_entry(i, buf, sizeof buf);
      if (tid >= 0 && std::string(buf).rfind(prefix, 0) == 0 &&
          std::find(out.begin(), out.end(), tid) == out.end())
        out.push_back(tid);
    }
    return out;
  }

  fakeusb::Api fake{kFake};
  int dev = 0;
};

TEST_F(Usb, SelectionTakesTheFirstMatchInListOrderAndLogsEachDevice) {
  fake.fake_usb_reset();
  fake_usb_device other = fakeusb::Device(0x1111, 0x2222, "Other", "Thing", "S0", 1, 1);
  fake_usb_device badOpen = fakeusb::Device(0x1234, 0x5678);
  badOpen.open_status = LIBUSB_ERROR_ACCESS;
  fake_usb_device noStrings = fakeusb::Device(0x1234, 0x5678, "ACME", "Matrix", "S2", 3, 4);
  noStrings.string_status[0] = LIBUSB_ERROR_PIPE;
  fake_usb_device good = fakeusb::Device(0x1234, 0x5678, "ACME", "Matrix", "S3", 3, 5);
  fake_usb_device second = fakeusb::Device(0x1234, 0x5678, "ACME", "Matrix", "S4", 3, 5);
  fake.fake_usb_add_device(&other);
  fake.fake_usb_add_device(&badOpen);
  fake.fake_usb_add_device(&noStrings);
  const int goodIdx = fake.fake_usb_add_device(&good);
  const int secondIdx = fake.fake_usb_add_device(&second);
  sim::StdoutCapture cap;
  TlibusbComm t;
  t.Name = "usb1:1234:5678:man=ACME:bus=3:in=81:out=02";
  ASSERT_TRUE(t.Open());
  auto lines = cap.Lines();
  EXPECT_TRUE(HasLine(lines, "Got 5 USB devices"));
  EXPECT_TRUE(HasLine(lines,
                      "Found: 1111:2222 dev=0100 usb=0200 bus=01 port=01 bMaxPacketSize0=64"));
  EXPECT_TRUE(HasLine(lines, "Checked: man=\"Other\" prod=\"Thing\" sn=\"S0\""));
  EXPECT_TRUE(HasLine(lines, "libusb_open() status: LIBUSB_ERROR_ACCESS"));
  EXPECT_TRUE(HasLine(lines, "libusb_get_string_descriptor_() status: LIBUSB_ERROR_PIPE"));
  EXPECT_TRUE(HasLine(lines, "Checked: man=\"unknown\" prod=\"Matrix\" sn=\"S2\""));
  EXPECT_TRUE(HasLine(lines, "Manufacturer \"unknown\" NOT matched"));
  EXPECT_TRUE(HasLine(lines, "Bus 03 matched"));
  EXPECT_TRUE(HasLine(lines, "Manufacturer \"ACME\" matched"));
  EXPECT_EQ(Matching(lines, "Found:").size(), 4u);  // the search stops at the match
  EXPECT_EQ(fake.fake_usb_open_handles(goodIdx), 1);
  EXPECT_EQ(fake.fake_usb_open_handles(secondIdx), 0);
  EXPECT_TRUE(t.IsOpen());
  EXPECT_TRUE(t.Close());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fake.fake_usb_refs(i), 0) << i;
}

// Each filter picks its device among several of the same identifiers.
TEST_F(Usb, FiltersPickTheirDevice) {
  struct Case {
    const char* filters;
    int device;  // -1: none matches
  };
  const Case cases[] = {
      {"", 0},           {":port=5", 1},          {":bus=3", 2},     {":man=Other", 2},
      {":prod=Cam", 2},  {":bus=1:port=5", 1},    {":port=7", -1},   {":bus=3:port=5", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    fake.fake_usb_reset();
    const fake_usb_device devs[] = {
        fakeusb::Device(0x1234, 0x5678, "ACME", "Matrix", "S1", 1, 2),
        fakeusb::Device(0x1234, 0x5678, "ACME", "Matrix", "S2", 1, 5),
        fakeusb::Device(0x1234, 0x5678, "Other", "Cam", "S3", 3, 2),
    };
    for (const fake_usb_device& d : devs) fake.fake_usb_add_device(&d);
    TlibusbComm t;
    t.Name = std::string("usb1:1234:5678:in=81:out=02") + c.filters;
    ASSERT_EQ(t.Open(), c.device >= 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fake.fake_usb_open_handles(i), i == c.device) << i;
    t.Close();
  }
}

TEST_F(Usb, FailuresOfOpenLeaveNothingHalfSet) {
  struct Case {
    const char* what;
    std::function<void(fakeusb::Api&)> script;
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"name", [](fakeusb::Api&) {}, "usb1:1234", "problem parsing commname=\"usb1:1234\""},
      {"init", [](fakeusb::Api& f) { f.fake_usb_set_init_status(LIBUSB_ERROR_NO_MEM); },
       "usb1:1234:5678", "libusb_init() status: LIBUSB_ERROR_NO_MEM"},
      {"list", [](fakeusb::Api& f) { f.fake_usb_set_list_status(LIBUSB_ERROR_IO); },
       "usb1:1234:5678", "libusb_get_device_list() status: LIBUSB_ERROR_IO"},
      {"no match", [](fakeusb::Api&) {}, "usb1:1234:5679;man=ACME;prod=P;bus=$1A;port=7",
       "No matching device found 1234:5679 ACME/P bus=1A port=07"},
      {"filter", [](fakeusb::Api&) {}, "usb1:1234:5678:prod=Other",
       "No matching device found 1234:5678 /Other bus=00 port=00"},
      {"open after the match", [](fakeusb::Api& f) { f.fake_usb_fail_open(0, 1, LIBUSB_ERROR_ACCESS); },
       "usb1:1234:5678", "libusb_open() status: LIBUSB_ERROR_ACCESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.fake_usb_reset();
    fake_usb_device d = fakeusb::Device(0x1234, 0x5678);
    fake.fake_usb_add_device(&d);
    c.script(fake);
    sim::StdoutCapture cap;
    TlibusbComm t;
    t.Name = c.name;
    EXPECT_FALSE(t.Open());
    EXPECT_TRUE(HasLine(cap.Lines(), c.line));
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.Device, nullptr);
    EXPECT_EQ(t.DevHandle.load(), nullptr);
    EXPECT_EQ(fake.fake_usb_refs(0), 0);
    EXPECT_EQ(fake.fake_usb_open_handles(0), 0);
  }
}

TEST_F(Usb, OpenAndCloseCallInOrder) {
  fake.fake_usb_log_clear();
  sim::StdoutCapture cap;
  auto t = OpenOne();
  ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
  const std::vector<std::string> skip = {"libusb_handle_events", "libusb_get_string",
                                         "libusb_get_bus", "libusb_get_port",
                                         "libusb_get_device_descriptor", "libusb_error_name"};
  const std::vector<std::string> open = {
      "libusb_init",
      "libusb_get_device_list",
      "libusb_open 0",
      "libusb_close 0",
      "libusb_ref_device 0",
      "libusb_free_device_list 1",
      "libusb_open 0",
      "libusb_claim_interface 0 0",
      "libusb_set_configuration 0 0",
      "libusb_clear_halt 81 0",
      "libusb_clear_halt 02 0",
      "libusb_alloc_transfer 0",
      "libusb_submit_transfer ep=81 type=2 len=10240 timeout=100",
  };
  EXPECT_EQ(fake.Calls(skip), open);
  fake.fake_usb_log_clear();
  EXPECT_TRUE(t->Close());
  EXPECT_FALSE(t->IsOpen());
  const std::vector<std::string> close = {
      "libusb_cancel_transfer",       "libusb_release_interface 0 0", "libusb_reset_device 0",
      "libusb_close 0",               "libusb_free_transfer",         "libusb_unref_device 0",
  };
  EXPECT_EQ(fake.Calls(skip), close);
  EXPECT_EQ(Matching(cap.Lines(), "libusb: libusb_set_configuration").size(), 1u);
  EXPECT_EQ(fake.fake_usb_refs(dev), 0);
  EXPECT_EQ(fake.fake_usb_pending(), 0);
  // Closed: nothing more to close, nothing called.
  fake.fake_usb_log_clear();
  EXPECT_FALSE(t->Close());
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{});
}

TEST_F(Usb, CloseOfANeverOpenedTransportCallsNothing) {
  fake.fake_usb_log_clear();
  {
    TlibusbComm t;
    EXPECT_FALSE(t.Close());
  }
  EXPECT_EQ(fake.fake_usb_log_count(), 0);
}

TEST_F(Usb, ReopenKeepsTheRingAndWorksAgain) {
  auto t = OpenOne();
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "abc");
  ASSERT_TRUE(WaitUntil([&] { return t->InQueue() == 3; }));
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(t->InQueue(), 3);
  EXPECT_EQ(t->Purge(), 0);
  EXPECT_EQ(t->InQueue(), 3);
  ASSERT_TRUE(t->Open());
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "de");
  EXPECT_EQ(ReadAll(*t, 5), "abcde");
  t.reset();
  EXPECT_EQ(fake.fake_usb_refs(dev), 0);
  // Destroy ends the context once.
  int exits = 0;
  for (const std::string& e : fake.Log()) exits += e == "libusb_exit";
  EXPECT_EQ(exits, 1);
}

// ---- data path ----

TEST_F(Usb, CompletionStatusesTable) {
  struct Case {
    const char* what;
    int status;
    std::string data;
    std::string ring;   // what the ring holds afterwards
    bool resubmitted;   // a read is pending again
    const char* line;   // console line ("" none checked)
  };
  const Case cases[] = {
      {"completed", LIBUSB_TRANSFER_COMPLETED, std::string(700, 'x'), std::string(700, 'x'), true,
       ""},
      {"timed out with partial data", LIBUSB_TRANSFER_TIMED_OUT, "part", "part", true, ""},
      {"error", LIBUSB_TRANSFER_ERROR, "lost", "", false, "-- Error 0"},
      {"cancelled", LIBUSB_TRANSFER_CANCELLED, "", "", false, "-- cancelled"},
      {"stall", LIBUSB_TRANSFER_STALL, "", "", true, "-- Stall!"},
      {"no device", LIBUSB_TRANSFER_NO_DEVICE, "", "", false, "-- no device"},
      {"overflow", LIBUSB_TRANSFER_OVERFLOW, "", "", false, "-- overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    sim::StdoutCapture cap;
    auto t = OpenOne();
    ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
    fake.PushIn(dev, 0x81, c.status, c.data);
    ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_in_queued(dev, 0x81) == 0; }));
    if (c.resubmitted) {
      EXPECT_TRUE(WaitUntil([&] { return Submissions() == 2 && fake.fake_usb_pending() == 1; }));
      EXPECT_EQ(t->InQueue(), static_cast<int32_t>(c.ring.size()));
      EXPECT_EQ(t->LastError(), 0);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return t->LastError() == EPIPE; }));
      EXPECT_EQ(fake.fake_usb_pending(), 0);
      EXPECT_EQ(t->ErrorText(EPIPE), SystemErrorText(EPIPE));
    }
    EXPECT_EQ(ReadAll(*t, c.ring.size(), 2000), c.ring);
    if (*c.line) {
      EXPECT_TRUE(WaitUntil([&] { return HasLine(cap.Lines(), c.line); }));
    }
    EXPECT_TRUE(t->Close());
  }
}

// Each stall clears the halt; data, also a time-out's, breaks a run of stalls.
TEST_F(Usb, AThirdStallInARowEndsReceptionAndDataResetsTheCount) {
  for (const int breaker : {LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_TIMED_OUT}) {
    SCOPED_TRACE(breaker);
    SetUp();
    auto t = OpenOne();
    ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
    fake.fake_usb_log_clear();
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_STALL, "");
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_STALL, "");
    fake.PushIn(dev, 0x81, breaker, "d");
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_STALL, "");
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_STALL, "");
    ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_in_queued(dev, 0x81) == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return Submissions() == 5 && fake.fake_usb_pending() == 1; }));
    EXPECT_EQ(t->LastError(), 0);
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_STALL, "");
    EXPECT_TRUE(WaitUntil([&] { return t->InQueue() == 1 && fake.fake_usb_pending() == 0; }));
    EXPECT_EQ(ReadAll(*t, 1), "d");
    // The fake takes the transfer off before its callback runs: the end may be marked a little
    // later.
    EXPECT_TRUE(WaitUntil([&] { return t->LastError() == EPIPE; }));
    int clears = 0;
    for (const std::string& e : fake.Log()) clears += e == "libusb_clear_halt 81 0";
    EXPECT_EQ(clears, 4);  // not after the third in a row
    t->Close();
  }
}

TEST_F(Usb, AFailedSubmissionEndsReception) {
  sim::StdoutCapture cap;
  auto t = OpenOne();
  fake.fake_usb_fail_submits(LIBUSB_ERROR_IO, 1);
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "x");
  ASSERT_TRUE(WaitUntil([&] { return t->InQueue() == 1; }));
  EXPECT_EQ(t->LastError(), 0);  // the byte first
  EXPECT_EQ(ReadAll(*t, 1), "x");
  EXPECT_TRUE(WaitUntil([&] { return t->LastError() == EPIPE; }));
  EXPECT_TRUE(HasLine(cap.Lines(), "-- error submit_asyncLIBUSB_ERROR_IO"));
}

TEST_F(Usb, AFullRingHoldsTheCompletionUntilReadMakesRoom) {
  auto t = OpenOne();
  // 1 MiB - 1 fits; 110 blocks of 10240 do not, so the event thread must wait.
  std::string all;
  for (int i = 0; i < 110; ++i) {
    std::string block(10240, static_cast<char>('A' + i % 26));
    block[0] = static_cast<char>(i);
    all += block;
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, block);
  }
  ASSERT_TRUE(WaitUntil([&] { return t->InQueue() >= 1048576 - 10240; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(fake.fake_usb_in_queued(dev, 0x81), 0);  // held back, not dropped
  EXPECT_EQ(ReadAll(*t, all.size()), all);
  EXPECT_EQ(t->LastError(), 0);
  // Closing while a completion waits for room ends promptly.
  for (int i = 0; i < 110; ++i)
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, std::string(10240, 'z'));
  ASSERT_TRUE(WaitUntil([&] { return t->InQueue() >= 1048576 - 10240; }));
  EXPECT_TRUE(t->Close());
}

// A completion held for room goes on as soon as a read makes room; a Close right after that read
// must not leave the resubmitted transfer behind (pending, never freed) for its 5 s time-out.
TEST_F(Usb, CloseRightAfterAReadFreesAHeldCompletionsTransfer) {
  auto t = OpenOne("", 5000);
  const std::string block(10240, 'b');
  const int fit = static_cast<int>((TlibusbComm::RingSize - 1) / block.size());
  for (int i = 0; i <= fit; ++i) fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, block);
  ASSERT_TRUE(WaitUntil([&] {
    return t->InQueue() == fit * static_cast<int32_t>(block.size()) &&
           fake.fake_usb_in_queued(dev, 0x81) == 0;
  }));  // the last one waits in the completion for room
  fake.fake_usb_log_clear();
  std::vector<char> room(block.size());
  EXPECT_EQ(t->Read(room.data(), static_cast<int32_t>(room.size())),
            static_cast<int32_t>(room.size()));
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(fake.fake_usb_pending(), 0);
  const std::vector<std::string> calls = fake.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "libusb_free_transfer"), calls.end());
}

TEST_F(Usb, ReadOnAnEmptyRingPausesUntilBytesArrive) {
  auto t = OpenOne("", 5000);
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "hi");
  });
  char buf[16];
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (n == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    n = t->Read(buf, sizeof buf);
  pusher.join();
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hi");
  // Well below the 5 s time-out: the pause ended when the bytes came.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(Usb, SetFlagsSetsEndpointsAndModes) {
  TlibusbComm t;
  EXPECT_EQ(t.SetFlags(static_cast<int32_t>(0x80000281u)), 0);
  EXPECT_EQ(t.ReadEndpoint.load(), 0x81);
  EXPECT_EQ(t.WriteEndpoint.load(), 0x02);
  EXPECT_TRUE(t.PacketMode.load());
  EXPECT_FALSE(t.PadWrites.load());
  t.SetFlags(0x40000000);
  EXPECT_TRUE(t.PadWrites.load());
  EXPECT_FALSE(t.PacketMode.load());
  t.SetFlags(0);
  EXPECT_EQ(t.ReadEndpoint.load(), 0);
  EXPECT_EQ(t.WriteEndpoint.load(), 0);
  EXPECT_FALSE(t.PacketMode.load());
  EXPECT_FALSE(t.PadWrites.load());
}

TEST_F(Usb, PaddedWritesBelowAndAbove512) {
  auto t = OpenOne();
  t->PadWrites.store(true);
  struct Case {
    int len, result, sent;
  };
  for (const Case& c : {Case{5, 8, 8}, Case{16, 16, 16}, Case{512, 512, 512},
                        Case{513, 520, 520}, Case{1030, 1032, 1032}}) {
    SCOPED_TRACE(c.len);
    std::string data(c.len, '\x55');
    EXPECT_EQ(t->Write(data.data(), c.len), c.result);
    std::string out = fake.Out(dev, 0x02);
    ASSERT_EQ(static_cast<int>(out.size()), c.sent);
    EXPECT_EQ(out.substr(0, c.len), data);
    EXPECT_EQ(out.substr(c.len), std::string(c.sent - c.len, '\0'));
  }
  // A short piece stops the rest; the result counts what went.
  fake.fake_usb_push_out_result(dev, 0x02, LIBUSB_ERROR_TIMEOUT, 100);
  EXPECT_EQ(t->Write(std::string(1000, 'a').data(), 1000), 100);
  t->PadWrites.store(false);
  EXPECT_EQ(t->Write("abc", 3), 3);
  t->Close();
  EXPECT_EQ(t->Write("abc", 3), 0);
}

// ---- packet mode ----

std::string Packet(const std::string& payload, uint8_t seq, bool zero = false) {
  std::string p = payload;
  p += static_cast<char>(seq);
  if (zero) p += '\0';
  return p;
}

TEST_F(Usb, PacketSequencesRecoveryAndWrap) {
  // The device answers the connection test.
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "ok");
  sim::StdoutCapture cap;
  auto t = std::make_unique<TlibusbComm>();
  t->Name = "usb1:1234:5678";
  t->SetTimeout(100);
  t->SetFlags(static_cast<int32_t>(0x80000281u));
  ASSERT_TRUE(t->Open());
  EXPECT_EQ(fake.Out(dev, 0x02), "iird\r\n");
  ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
  auto push = [&](const std::string& p) {
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, p);
    EXPECT_TRUE(WaitUntil([&] { return fake.fake_usb_in_queued(dev, 0x81) == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
  };
  push(Packet("abc", 4));
  push(Packet("def", 5, true));
  push(Packet("lost", 7));  // out of order: ping with the last accepted sequence
  EXPECT_TRUE(WaitUntil([&] { return fake.Out(dev, 0x02, false).size() == 2; }));
  EXPECT_EQ(fake.Out(dev, 0x02), std::string("\xFE\x05", 2));
  push(Packet("def", 5));   // the resend: accepted, not stored again
  push(Packet("ghi", 6));
  push(Packet("x", 9));     // out of order again: same ping
  EXPECT_TRUE(WaitUntil([&] { return fake.Out(dev, 0x02, false).size() == 2; }));
  EXPECT_EQ(fake.Out(dev, 0x02), std::string("\xFE\x06", 2));
  push(Packet("jkl", 7));   // the next sequence is accepted too
  push(Packet("jkl", 7));   // a duplicate outside a recovery: out of order, ping
  EXPECT_TRUE(WaitUntil([&] { return fake.Out(dev, 0x02, false).size() == 2; }));
  EXPECT_EQ(fake.Out(dev, 0x02), std::string("\xFE\x07", 2));
  push(Packet("jkl", 7));   // the resend: accepted, not stored again
  EXPECT_EQ(ReadAll(*t, 12), "abcdefghijkl");
  for (int s = 8; s <= 255; ++s) push(Packet("", static_cast<uint8_t>(s)));
  EXPECT_EQ(t->LastSeq, 0);  // event thread idle: after 255 anything is accepted
  push(Packet("mn", 42));
  EXPECT_EQ(ReadAll(*t, 2), "mn");
  auto lines = cap.Lines();
  EXPECT_TRUE(HasLine(lines, "packet 0007d out of order"));
  EXPECT_TRUE(HasLine(lines, "++ read pack=0004d sz=0004d"));
  EXPECT_TRUE(HasLine(lines, "Start recover1"));
  // A packet without a sequence ends reception.
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, std::string("ab\0\0", 4));
  EXPECT_TRUE(WaitUntil([&] { return t->LastError() == EPIPE; }));
  fake.Out(dev, 0x02);
  // The device answers the stop request; Close reads the answer (it is not left for the next
  // open).
  fake.fake_usb_set_out_handler(
      [](void* f, int d, uint8_t, const uint8_t* data, int len) {
        if (std::string(reinterpret_cast<const char*>(data), len) == "stop\r\n")
          static_cast<fakeusb::Api*>(f)->PushIn(d, 0x81, LIBUSB_TRANSFER_COMPLETED, "STOP\r\n");
      },
      &fake);
  EXPECT_TRUE(t->Close());
  fake.fake_usb_set_out_handler(nullptr, nullptr);
  EXPECT_EQ(fake.Out(dev, 0x02), "stop\r\n");
  EXPECT_EQ(fake.fake_usb_in_queued(dev, 0x81), 0);
}

TEST_F(Usb, PacketConnectionTestFailsTwiceThenOpenFails) {
  struct Case {
    const char* what;
    std::function<void(fakeusb::Api&, int)> script;
    const char* line;
  };
  const Case cases[] = {
      {"no answer", [](fakeusb::Api&, int) {},
       "-- Error test connect: no respond -0007: LIBUSB_ERROR_TIMEOUT"},
      {"short write",
       [](fakeusb::Api& f, int d) {
         f.fake_usb_push_out_result(d, 0x02, LIBUSB_ERROR_TIMEOUT, 3);
         f.fake_usb_push_out_result(d, 0x02, LIBUSB_ERROR_TIMEOUT, 3);
       },
       "-- Error test connect: no respond -0007: LIBUSB_ERROR_TIMEOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.script(fake, dev);
    sim::StdoutCapture cap;
    TlibusbComm t;
    t.Name = "usb1:1234:5678";
    t.SetFlags(static_cast<int32_t>(0x80000281u));
    EXPECT_FALSE(t.Open());
    EXPECT_EQ(Matching(cap.Lines(), c.line).size(), 2u);
    EXPECT_EQ(fake.fake_usb_refs(dev), 0);
    EXPECT_EQ(fake.fake_usb_open_handles(dev), 0);
    int resets = 0;
    for (const std::string& e : fake.Log()) resets += e == "libusb_reset_device 0";
    EXPECT_EQ(resets, 2);
  }
}

// A completion held for room must not hold the library's event handling: writes (a command, a
// STOP from another thread) complete while the ring stays full, and nothing is lost. Each write
// runs on its own thread; one that has not finished in 10 s is released by reading the ring.
TEST_F(Usb, WritesCompleteWhileACompletionWaitsForRoom) {
  for (const bool packets : {false, true}) {
    SCOPED_TRACE(packets ? "packet mode" : "plain");
    SetUp();
    std::unique_ptr<TlibusbComm> t = packets ? OpenPackets() : OpenOne();
    ASSERT_TRUE(t->IsOpen());
    fake.Out(dev, 0x02);
    std::string all;
    const int blocks = static_cast<int>(TlibusbComm::RingSize / 10239) + 3;
    for (int i = 0; i < blocks; ++i) {
      std::string block(10239, static_cast<char>('A' + i % 26));
      block[0] = static_cast<char>(i);
      all += block;
      fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED,
                  packets ? Packet(block, static_cast<uint8_t>(i % 255 + 1)) : block);
    }
    ASSERT_TRUE(WaitUntil([&] { return t->InQueue() >= 1048576 - 2 * 10240; }));
    ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_in_queued(dev, 0x81) <= 2 * 10240; }));
    std::string got;
    for (const std::string cmd : {"LDCF 1,2\r\n", "STOP\r\n"}) {
      SCOPED_TRACE(cmd);
      std::atomic<int32_t> sent{-1};
      std::thread writer([&] { sent = t->Write(cmd.data(), static_cast<int32_t>(cmd.size())); });
      const bool finished = WaitUntil([&] { return sent.load() >= 0; });
      EXPECT_TRUE(finished) << "the write waits for the reader";
      if (!finished) got += ReadAll(*t, all.size(), 20000);
      writer.join();
      EXPECT_EQ(sent.load(), static_cast<int32_t>(cmd.size()));
      EXPECT_EQ(fake.Out(dev, 0x02), cmd);
    }
    got += ReadAll(*t, all.size() - got.size());
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    EXPECT_EQ(t->LastError(), 0);
    EXPECT_TRUE(t->Close());
    EXPECT_EQ(fake.fake_usb_pending(), 0);
  }
}

// Holds the transport's event thread in the fake's next submission (its resubmission of the read)
// until released; its destruction releases it, waits until it has let go and restores the fake's
// handlers.
struct EventThreadHold {
  explicit EventThreadHold(fakeusb::Api& f) : fake(f) {
    fake.fake_usb_set_submit_handler(
        [](void* user, int, uint8_t) {
          auto* h = static_cast<EventThreadHold*>(user);
          if (!h->armed.exchange(false)) return;
          h->entered = true;
          WaitUntil([h] { return h->go.load(); }, 20000);
          h->left = true;  // the last touch
        },
        this);
  }
  ~EventThreadHold() {
    go = true;
    if (entered.load()) WaitUntil([this] { return left.load(); });
    fake.fake_usb_set_event_wait_ms(0);
    fake.fake_usb_set_submit_handler(nullptr, nullptr);
  }
  fakeusb::Api& fake;
  std::atomic<bool> armed{true}, entered{false}, go{false}, left{false};
};

// A write while the event thread is busy waits for it, and it completes the write (and every
// other transfer) as soon as it handles events again, although the fake stretches every handling
// to 60 s: the write's completion ends that handling.
TEST_F(Usb, AWriteWaitsForABusyEventThreadWhichCompletesIt) {
  auto t = OpenOne("", 0);  // the read has no time-out
  ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
  const int first = fake.fake_usb_log_count();
  fake.CallbackThreads(true);
  EventThreadHold hold(fake);
  fake.fake_usb_set_event_wait_ms(60000);
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "a");
  ASSERT_TRUE(WaitUntil([&] { return hold.entered.load(); }));  // resubmitted, then held
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "b");
  std::atomic<int32_t> sent{-1};
  std::thread writer([&] { sent = t->Write("w", 1); });
  // Released once the write is on its way: the writer waits for the event thread meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return Count("libusb_submit_transfer ep=02") == 1; }));
  EXPECT_EQ(sent.load(), -1);
  hold.go = true;
  writer.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(fake.Out(dev, 0x02), "w");
  EXPECT_TRUE(WaitUntil([&] { return t->InQueue() == 2; }));
  fake.fake_usb_set_event_wait_ms(0);  // the callers' limits again (and a wake)
  EXPECT_EQ(ReadAll(*t, 2), "ab");
  const std::vector<long> handlers = Threads("libusb_handle_events_timeout_completed", first);
  EXPECT_EQ(handlers.size(), 1u);
  EXPECT_EQ(fake.CallbackThreads(), handlers);
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(fake.fake_usb_pending(), 0);
}

// A write whose completion does not come within its bound (the event thread stalls) is
// cancelled and given up; its transfer and bytes stay valid until its callback ran, then they
// are freed, and a close leaves no transfer behind.
TEST_F(Usb, AWriteGivenUpIsFreedOnlyAfterItsCallbackRan) {
  auto t = OpenOne("", 0);
  ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
  {
    EventThreadHold hold(fake);
    fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "a");
    ASSERT_TRUE(WaitUntil([&] { return hold.entered.load(); }));
    sim::StdoutCapture cap;
    std::string cmd = "STOP\r\n";
    EXPECT_EQ(t->Write(cmd.data(), 6), 0);  // the device took it, the completion never came
    cmd.assign(6, 'x');                     // the caller's buffer is its own again
    EXPECT_EQ(fake.Out(dev, 0x02), "STOP\r\n");
    EXPECT_EQ(Count("libusb_cancel_transfer"), 1);
    EXPECT_TRUE(HasLine(cap.Lines(), "..WriteDevice 6 = 0: LIBUSB_ERROR_TIMEOUT"));
    EXPECT_EQ(Count("libusb_alloc_transfer"), Count("libusb_free_transfer") + 2);
  }
  // Released: the event thread runs the callback, then frees the given-up transfer.
  EXPECT_TRUE(WaitUntil([&] { return Count("libusb_free_transfer") + 1 == Count("libusb_alloc_transfer"); }));
  EXPECT_EQ(ReadAll(*t, 1), "a");
  EXPECT_EQ(t->Write("ok", 2), 2);
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(Count("libusb_free_transfer"), Count("libusb_alloc_transfer"));
  EXPECT_EQ(Count("libusb_free_transfer pending"), 0);
  EXPECT_EQ(fake.fake_usb_pending(), 0);
}

// Writes from several threads (STOP and ESC as a host sends them), a stream of reads and, in
// packet mode, a recovery ping: every transfer callback runs on the one thread that handles
// events, the transport's event thread; nothing is lost.
TEST_F(Usb, EveryCallbackRunsOnTheEventThread) {
  for (const bool packets : {false, true}) {
    SCOPED_TRACE(packets ? "packet mode" : "plain");
    SetUp();
    std::unique_ptr<TlibusbComm> t = packets ? OpenPackets() : OpenOne();
    ASSERT_TRUE(t->IsOpen());
    ASSERT_TRUE(WaitUntil([&] { return fake.fake_usb_pending() == 1; }));
    fake.Out(dev, 0x02);
    const int first = fake.fake_usb_log_count();
    fake.CallbackThreads(true);
    constexpr int kWriters = 3, kWrites = 40;
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        const std::string cmd = w == 0 ? "STOP\r\n" : w == 1 ? "\x1b" : "LDCF 1,2\r\n";
        for (int i = 0; i < kWrites; ++i)
          written += t->Write(cmd.data(), static_cast<int32_t>(cmd.size())) ==
                     static_cast<int32_t>(cmd.size());
      });
    std::string all;
    // Block i goes as packet i + 1 (packet mode); packet 31 is lost on the way the first time:
    // packet 32 arrives out of order, the event thread pings, the device sends 31 and 32 again.
    auto block = [](int i) { return std::string(100 + i, static_cast<char>('a' + i % 26)); };
    auto packet = [&](int i) {
      return packets ? block(i) + static_cast<char>(i + 1) : block(i);
    };
    for (int i = 0; i < 60; ++i) {
      if (packets && i == 30) {
        fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, packet(31));
        EXPECT_TRUE(WaitUntil([&] { return Count("libusb_submit_transfer ep=02 type=2 len=2") == 1; }));
      }
      all += block(i);
      fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, packet(i));
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(written.load(), kWriters * kWrites);
    EXPECT_EQ(ReadAll(*t, all.size()), all);
    EXPECT_EQ(t->LastError(), 0);
    const std::vector<long> handlers = Threads("libusb_handle_events_timeout_completed", first);
    EXPECT_EQ(handlers.size(), 1u);
    EXPECT_EQ(fake.CallbackThreads(), handlers);
    EXPECT_TRUE(t->Close());
    EXPECT_EQ(fake.fake_usb_pending(), 0);
    EXPECT_EQ(Count("libusb_free_transfer"), Count("libusb_alloc_transfer"));
  }
}

TEST_F(Usb, UnplugEndsReceptionAndCloseIsClean) {
  auto t = OpenOne();
  fake.PushIn(dev, 0x81, LIBUSB_TRANSFER_COMPLETED, "12");
  ASSERT_TRUE(WaitUntil([&] { return t->InQueue() == 2; }));
  fake.fake_usb_unplug(dev);
  EXPECT_EQ(t->LastError(), 0);
  EXPECT_EQ(ReadAll(*t, 2), "12");
  EXPECT_TRUE(WaitUntil([&] { return t->LastError() == EPIPE; }));
  EXPECT_EQ(t->Write("x", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fake.fake_usb_refs(dev), 0);
}

// ---- the fake library's own rule ----

// The fake refuses a synchronous transfer while another thread handles events on the same
// context (from that thread's first event handling there until it ends), as the transport must
// never make one beside its event thread; other contexts, the handler itself and a thread after
// the handler has ended are not refused.
TEST_F(Usb, TheFakeRefusesASynchronousTransferBesideAnEventHandler) {
  struct Side {
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
  };
  auto open = [](Side& s) {
    ASSERT_EQ(Libusb.libusb_init(&s.ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(Libusb.libusb_get_device_list(s.ctx, &list), 1);
    ASSERT_EQ(Libusb.libusb_open(list[0], &s.h), 0);
    Libusb.libusb_free_device_list(list, 1);
  };
  auto write = [](Side& s) {
    unsigned char b[] = "x";
    int sent = -1;
    const int st = Libusb.libusb_bulk_transfer(s.h, 0x02, b, 1, &sent, 100);
    return st == 0 ? sent : st;
  };
  Side a, b;
  open(a);
  open(b);
  // Before any thread handles events: allowed.
  EXPECT_EQ(write(a), 1);
  std::atomic<bool> handled{false}, stop{false};
  std::thread handler([&] {
    while (!stop.load()) {
      timeval tv{0, 5000};
      Libusb.libusb_handle_events_timeout_completed(a.ctx, &tv, nullptr);
      handled = true;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return handled.load(); }));
  struct Case {
    const char* what;
    Side* side;
    int result;
  };
  for (const Case& c : {Case{"same context", &a, LIBUSB_ERROR_BUSY}, Case{"another context", &b, 1}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write(*c.side), c.result);
  }
  EXPECT_EQ(fake.fake_usb_refusals(), 1);
  EXPECT_EQ(Count("libusb_bulk_transfer refused: thread "), 1);
  stop = true;
  handler.join();
  EXPECT_EQ(write(a), 1);  // the handler has ended
  EXPECT_EQ(fake.Out(dev, 0x02), "xxx");
  Libusb.libusb_close(a.h);
  Libusb.libusb_close(b.h);
  Libusb.libusb_exit(a.ctx);
  Libusb.libusb_exit(b.ctx);
  fake.fake_usb_reset();  // the refusal was this test's point
}

// ---- a simulated device behind the endpoints ----

TEST_F(Usb, APeerScriptRunsOverUsbInCompletionsOfEverySize) {
  fake.fake_usb_reset();
  sim::UsbPeer peer(kFake, 0x0abc, 0x0def);
  peer.Answer("IIRD", {"RDII 1.0"});
  peer.SetCompletionSizes({1, 7, 512, 1024, 10240, 3000, 511});
  TlibusbComm t;
  t.Name = peer.CommName();
  t.SetTimeout(100);
  ASSERT_TRUE(t.Open());
  EXPECT_EQ(t.WriteStr("IIRD\r\n"), 6);
  EXPECT_EQ(ReadAll(t, 10), "RDII 1.0\r\n");
  std::string stream;
  for (int i = 0; i < 300000; ++i) stream += static_cast<char>(i * 13 + i / 251);
  peer.Send(stream);
  EXPECT_EQ(ReadAll(t, stream.size(), 60000), stream);
  // 512-multiples that end as time-outs carrying their bytes.
  peer.SetCompletionSizes({512, 1024, 10240}, true);
  peer.Send(stream);
  EXPECT_EQ(ReadAll(t, stream.size(), 60000), stream);
  EXPECT_EQ(t.LastError(), 0);
  peer.Unplug();
  EXPECT_TRUE(WaitUntil([&] { return t.LastError() == EPIPE; }));
  EXPECT_TRUE(t.Close());
}

}  // namespace
}  // namespace vt
