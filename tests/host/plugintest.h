// Host test kit: the GoogleTest fixture the end-to-end tests of a shipped plug-in derive from. It
// loads the plug-in by name as the host does, opens the driver with the recorder's log callback
// and closes it again at the end, writes the settings of instrument 1 into the shared settings
// directory and opens it, and reads the instrument's log lines, which stand behind the device's
// line prefix as "<prefix>: I<no>: <text>".
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/hostkit.h"

namespace host {

class PluginTest : public ::testing::Test {
 protected:
  // The export that opens an instrument: drvOpenInstrumentEx or fcbInitializeEx.
  enum class OpenWith { OpenInstrumentEx, InitializeEx };

  // keepMapped false unmaps the plug-in at every close, so each test loads it afresh.
  PluginTest(std::string name, std::string linePrefix, OpenWith openWith, bool keepMapped = true)
      : name_(std::move(name)),
        linePrefix_(std::move(linePrefix)),
        openWith_(openWith),
        keepMapped_(keepMapped) {}

  void SetUp() override {
    plugin = std::make_unique<Plugin>(PluginPath(name_), keepMapped_);
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, rec.DriverLogContext()), -1);
  }
  void TearDown() override {
    if (plugin && plugin->Loaded()) plugin->drvClose();
    plugin.reset();
  }

  // Opens instrument no with the settings already written (its log lines go to the driver log).
  int32_t OpenNo(int32_t no) {
    if (openWith_ == OpenWith::OpenInstrumentEx)
      return plugin->drvOpenInstrumentEx(no, Recorder::NotifyCb, nullptr, rec.NotifyContext());
    return plugin->fcbInitializeEx(no, Recorder::NotifyCb, nullptr, rec.NotifyContext());
  }
  // Writes the settings of instrument 1 and opens it.
  int32_t Open(const std::string& comName, const std::string& more = "") {
    settings.Write("Vantrel.ini", "[I1]\nComName=" + comName + "\n" + more);
    return OpenNo(1);
  }

  // What stands before the text of instrument no's log lines.
  std::string LineHead(int no = 1) const { return linePrefix_ + ": I" + std::to_string(no) + ": "; }
  // How many log lines of instrument no read exactly text.
  int Lines(const std::string& text, int no = 1) {
    const std::string want = LineHead(no) + text;
    int n = 0;
    for (const std::string& l : rec.AllLog()) n += l == want;
    return n;
  }
  // Instrument 1's lines that begin with text, without the line head.
  std::vector<std::string> LinesStarting(const std::string& text) {
    const std::string head = LineHead();
    std::vector<std::string> out;
    for (const std::string& l : rec.AllLog())
      if (l.rfind(head + text, 0) == 0) out.push_back(l.substr(head.size()));
    return out;
  }
  bool WaitLine(const std::string& text, int timeoutMs, int count = 1) {
    return WaitUntil(timeoutMs, [&] { return Lines(text) >= count; });
  }

  // Opens a channel that hands its values to the recorder (plain doubles or with their info).
  bool OpenChannel(int32_t h, int32_t channel) {
    return plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(channel),
                                          channel) != 0;
  }
  bool OpenInfoChannel(int32_t h, int32_t channel) {
    return plugin->drvOpenDoubleInfoChannel(h, Recorder::DoubleInfoCb, rec.ChannelContext(channel),
                                            channel) != 0;
  }

  // After the peer hung up on instrument h: -666 comes for h at least three times within 5 s,
  // each 400 to 1500 ms after the one before. Call it inside ASSERT_NO_FATAL_FAILURE.
  void ExpectHangUpNotices(int32_t h) {
    ASSERT_TRUE(rec.WaitNotification(-666, 5000, 3));
    std::vector<int64_t> at;
    for (const auto& n : rec.Notifications())
      if (n.event == -666) {
        at.push_back(n.atMs);
        EXPECT_EQ(n.handle, h);
      }
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], 400);
      EXPECT_LE(at[i] - at[i - 1], 1500);
    }
  }

  SettingsDir& settings = SharedSettings();
  Recorder rec;
  std::unique_ptr<Plugin> plugin;

 private:
  std::string name_;
  std::string linePrefix_;
  OpenWith openWith_;
  bool keepMapped_;
};

}  // namespace host
