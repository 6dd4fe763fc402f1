// The binding on the installed libusb-1.0 (the real library, by its ordinary names): every one
// of the 80 names binds. Skipped, with the loader's reason, where no libusb of this build's
// architecture is installed.
#include <gtest/gtest.h>

#include "comm/comusb1.h"
#include "sim/capture.h"

namespace vt {
namespace {

TEST(InstalledLibusb, AllEightyNamesBind) {
  if (!LoadLibusb()) GTEST_SKIP() << "no libusb-1.0 for this architecture: " << LibusbLoadError();
  int bound = 0;
  std::string missing;
#define VT_COUNT(name)                  \
  if (Libusb.name) ++bound;             \
  else missing += " " #name;
  VT_LIBUSB_ENTRIES(VT_COUNT)
#undef VT_COUNT
  EXPECT_EQ(bound, LibusbEntryCount) << "missing:" << missing;
  const libusb_version* v = Libusb.libusb_get_version();
  ASSERT_NE(v, nullptr);
  std::printf("installed libusb %u.%u.%u\n", v->major, v->minor, v->micro);
}

// Open of an identifier no device has lists what is there (nothing, on a machine without USB)
// and fails with the lines of a failed selection; Close and destruction are clean.
TEST(InstalledLibusb, OpenOfAnAbsentDeviceFailsCleanly) {
  if (!LoadLibusb()) GTEST_SKIP() << "no libusb-1.0 for this architecture: " << LibusbLoadError();
  sim::StdoutCapture cap;
  {
    TlibusbComm t;
    t.Name = "usb1:fffe:fffd:in=81:out=02";
    EXPECT_FALSE(t.Open());
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.Device, nullptr);
    EXPECT_FALSE(t.Close());
  }
  const std::string text = cap.Finish();
  if (text.find("libusb_init() status: ") != std::string::npos) {
    GTEST_SKIP() << "libusb could not start here: " << text;
  }
  EXPECT_NE(text.find(" USB devices\n"), std::string::npos) << text;
  EXPECT_NE(text.find("No matching device found FFFE:FFFD / bus=00 port=00\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vt
