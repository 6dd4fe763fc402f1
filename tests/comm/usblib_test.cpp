// The libusb binding against the fake library (by file name through the names seam): bound
// once, an entry the transport calls missing, no library at all (retried on every call), the
// fallback to the second name, and concurrent first loads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "comm/usblib.h"

namespace vt {
namespace {

const std::string kFake = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";
const std::string kNoUnref = std::string(VT_FAKEUSB_DIR) + "/nounref/libusb-1.0.so";

class Binding : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibusbForTest(); }
  void TearDown() override {
    SetLibusbNamesForTest(nullptr, nullptr);
    ResetLibusbForTest();
  }
};

TEST_F(Binding, BindsOnceAndLeavesUnexportedNamesEmpty) {
  SetLibusbNamesForTest(kFake.c_str(), nullptr);
  ASSERT_TRUE(LoadLibusb()) << LibusbLoadError();
  EXPECT_TRUE(LoadLibusb());
  EXPECT_EQ(LibusbLookups(), 1);
  EXPECT_EQ(LibusbLoadError(), "");
  void* same = dlopen(kFake.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(LibusbHandle(), same);
  dlclose(same);
  EXPECT_EQ(reinterpret_cast<void*>(Libusb.libusb_bulk_transfer),
            dlsym(LibusbHandle(), "libusb_bulk_transfer"));
  EXPECT_NE(Libusb.libusb_handle_events_timeout_completed, nullptr);
  EXPECT_NE(Libusb.libusb_unref_device, nullptr);
  // Names the fake does not export and the transport never calls stay empty.
  EXPECT_EQ(Libusb.libusb_set_debug, nullptr);
  EXPECT_EQ(Libusb.libusb_hotplug_register_callback, nullptr);
}

TEST_F(Binding, AMissingCalledEntryLeavesItUnboundAndIsNamed) {
  SetLibusbNamesForTest(kNoUnref.c_str(), nullptr);
  EXPECT_FALSE(LoadLibusb());
  EXPECT_EQ(LibusbLoadError(), "entry point libusb_unref_device not found");
  EXPECT_NE(LibusbHandle(), nullptr);
  EXPECT_FALSE(LoadLibusb());
  EXPECT_EQ(LibusbLookups(), 2);
}

TEST_F(Binding, NoLibraryFailsAndIsRetriedOnEveryCall) {
  SetLibusbNamesForTest("/nonexistent/libusb-1.0.so", "/nonexistent/libusb-1.0.so.0");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(LoadLibusb());
    const std::string why = LibusbLoadError();
    EXPECT_NE(why.find("/nonexistent/libusb-1.0.so:"), std::string::npos) << why;
    EXPECT_NE(why.find("/nonexistent/libusb-1.0.so.0:"), std::string::npos) << why;
    EXPECT_EQ(LibusbHandle(), nullptr);
  }
  EXPECT_EQ(LibusbLookups(), 0);
  SetLibusbNamesForTest(kFake.c_str(), nullptr);
  EXPECT_TRUE(LoadLibusb()) << LibusbLoadError();
}

TEST_F(Binding, FallsBackToTheSecondName) {
  SetLibusbNamesForTest("/nonexistent/libusb-1.0.so", kFake.c_str());
  ASSERT_TRUE(LoadLibusb()) << LibusbLoadError();
  EXPECT_NE(Libusb.libusb_init, nullptr);
}

TEST_F(Binding, ConcurrentFirstLoadsBindOnce) {
  SetLibusbNamesForTest(kFake.c_str(), nullptr);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (LoadLibusb() && Libusb.libusb_open) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(LibusbLookups(), 1);
}

}  // namespace
}  // namespace vt
