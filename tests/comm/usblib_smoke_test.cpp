// The binding on the installed libusb-1.0 (the real library, by its ordinary names): every one
// of the 80 names binds. Skipped, with the loader's reason, where no libusb of this build's
// architecture is installed.
#include <gtest/gtest.h>

#include "comm/usblib.h"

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

}  // namespace
}  // namespace vt
