// libzephrin with an incomplete or missing control library, one variant per test process
// (LD_LIBRARY_PATH and LSFAKE_VARIANT): "none" (no library), "no-<entry>" (a called entry
// missing) and "called-only" (only the 15 called entries). Without a usable library the
// instrument opens with an empty text, applies state requests and calls nothing; the reason is
// logged at level 1 between the loading and the finding lines, at every opening that loads.
#include <cstdlib>

#include "sources/lsmain/zephrin_fixture.h"

using namespace lstest;

namespace {

std::string Variant() {
  const char* v = std::getenv("LSFAKE_VARIANT");
  return v ? v : "";
}

std::vector<std::string> Names(const std::vector<lsfake::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.Brief());
  return out;
}

TEST_F(Zephrin, VariantOfTheControlLibrary) {
  const std::string variant = Variant();
  ASSERT_FALSE(variant.empty()) << "LSFAKE_VARIANT names the library variant of this process";
  const bool usable = variant == "called-only";
  // The line a failed load adds, by variant.
  std::string reason;
  if (variant == "none") {
    reason = "lsctrl.dll: cannot open shared object file";  // the loader's own text
  } else if (variant.rfind("no-", 0) == 0) {
    reason = "Entry " + variant.substr(3) + " not found in lsctrl.dll";
  } else {
    ASSERT_TRUE(usable) << "unknown variant " << variant;
  }

  // Two openings: each one that finds nobody holding the library tries to load it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rec.Clear();
    const size_t mark = TheFake().Count();
    const int32_t h = Open(1, "[I1]\nDebugLevel=4\nComName=COM2\n");
    ASSERT_NE(h, 0);
    // The worker's lines (the opening thread's own "ThreadID" line may come between them).
    std::vector<std::string> lines;
    for (const std::string& l : Lines(1))
      if (l.rfind("ThreadID ", 0) != 0) lines.push_back(l);
    auto find = [&](const std::string& text, bool prefix) {
      for (size_t i = 0; i < lines.size(); ++i)
        if (prefix ? lines[i].find(text) != std::string::npos : lines[i] == text) return i;
      return lines.size();
    };
    const size_t load = find("Load FENMARK CTRL Laser module", false);
    const size_t finding = find("Finding FENMARK Laser device #0 @COM2", false);
    ASSERT_LT(load, lines.size());
    ASSERT_LT(finding, lines.size());
    if (!usable) {
      const size_t why = find(reason, true);
      ASSERT_LT(why, lines.size()) << reason;
      EXPECT_EQ(why, load + 1);
      EXPECT_EQ(finding, why + 1);
      // Released at once: nothing was called.
      EXPECT_EQ(Names(TheFake().Calls(mark)),
                variant == "none" ? std::vector<std::string>{}
                                  : (std::vector<std::string>{"load", "unload"}));
      EXPECT_EQ(plugin->ZoneText(h, kLaser, Unit(0)), "");
      EXPECT_EQ(plugin->drvSetState(h, 1), -1);
      ASSERT_TRUE(WaitState(h, 1));
      EXPECT_EQ(plugin->drvSetState(h, 2), -1);
      ASSERT_TRUE(WaitState(h, 2));
      EXPECT_EQ(Get(h, 0, vkReady), 0.0L);
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
      EXPECT_EQ(TheFake().Calls(mark).size(), variant == "none" ? 0u : 2u);
    } else {
      EXPECT_EQ(finding, load + 1);
      EXPECT_EQ(plugin->ZoneText(h, kLaser, Unit(0)), "LASER model #7");
      EXPECT_EQ(plugin->drvSetState(h, 1), -1);
      EXPECT_TRUE(rec.WaitNotification(-4, 5000));
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
      const auto calls = Names(TheFake().Calls(mark));
      ASSERT_GE(calls.size(), 3u);
      EXPECT_EQ(calls[1], "ConnectToLaser 2");
      EXPECT_EQ(calls[calls.size() - 2], "DisconnectFromLaser");
      EXPECT_EQ(calls.back(), "unload");
    }
  }
}

}  // namespace
