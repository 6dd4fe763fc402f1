// The serial port on pseudo-terminals: line set-up as read back through the kernel, the set-up
// log, reading and writing, hang-up, exclusivity and replay files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/ttyio.h"
#include "framework/ticks.h"
#include "sim/capture.h"
#include "sim/peer.h"
#include "ttyprobe.h"
#include "readfor.h"

namespace vt {
namespace {

using probe::TtyState;

// Pattern for the time stamp that starts every set-up log line: four-digit year, month, day, then
// hours, minutes, seconds and three-digit milliseconds. The checks below match it, then a tab,
// then the message.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// The 31 entries of the standard rate table with their speed codes.
const std::pair<int32_t, uint32_t> kTable[] = {
    {0, 0},          {50, 1},         {75, 2},         {110, 3},        {134, 4},
    {150, 5},        {200, 6},        {300, 7},        {600, 8},        {1200, 9},
    {1800, 10},      {2400, 11},      {4800, 12},      {9600, 13},      {19200, 14},
    {38400, 15},     {57600, 4097},   {115200, 4098},  {230400, 4099},  {460800, 4100},
    {500000, 4101},  {576000, 4102},  {921600, 4103},  {1000000, 4104}, {1152000, 4105},
    {1500000, 4106}, {2000000, 4107}, {2500000, 4108}, {3000000, 4109}, {3500000, 4110},
    {4000000, 4111}};

// Whether the exact-rate requests work here (qemu-user may not translate them).
bool ExactRatesWork() {
  // The static initialiser runs the probe only once per process, so the note is printed once and
  // every later test reuses the answer.
  static const bool works = [] {
    sim::PtyPeer peer;
    TtyState s;
    // The extended request is tried on the master side of a fresh pty. The errno printed is the
    // one this failed call left.
    bool ok = probe::Get2(peer.MasterFd(), s);
    if (!ok)
      std::printf("note: TCGETS2 fails here (errno %d): exact-rate checks are skipped\n",
                  errno);
    return ok;
  }();
  return works;
}

// Whether a speed code written to a terminal reads back unchanged, in the output (CBAUD) or the
// input (CIBAUD) bits. qemu-user translates the control flags through a table of its own that
// lacks CIBAUD and the rates above 460800, so there these cannot be checked.
bool SpeedCodeRoundTrips(uint32_t code, bool input) {
  sim::PtyPeer peer;
  TtyState s;
  // The code goes in the low output-speed bits. For the input check it is also shifted 16 bits up
  // into the CIBAUD field; for example, 4098 there reads back as 4098 << 16.
  s.cflag = probe::kCS8 | probe::kCREAD | code | (input ? code << 16 : 0);
  TtyState r;
  // A failed set or get counts as no round trip, so the caller records the rate as unchecked
  // rather than failing.
  if (!probe::Set(peer.MasterFd(), s) || !probe::Get(peer.MasterFd(), r)) return false;
  return input ? ((r.cflag & probe::kCIBAUD) >> 16) == code : (r.cflag & probe::kCBAUD) == code;
}

// Known settings on the line before the port opens: 1200 baud, 7 data bits, parity, CREAD.
void PresetLine(sim::PtyPeer& peer, uint32_t extraCflag = 0) {
  TtyState s;
  // This differs from the port's own defaults in speed, data bits and parity, so a log line or
  // read-back showing the port's values proves that Open rewrote them.
  s.cflag = probe::kB1200 | probe::kCS7 | probe::kPARENB | probe::kCREAD | extraCflag;
  ASSERT_TRUE(probe::Set(peer.MasterFd(), s)) << errno;
}

// A failed read-back is reported without aborting and returns a default-constructed state.
TtyState LineState(sim::PtyPeer& peer) {
  TtyState s;
  EXPECT_TRUE(probe::Get(peer.MasterFd(), s)) << errno;
  return s;
}

// Records the modem-line requests instead of issuing them (a pty has no modem lines).
struct ModemRecorder {
  // The fields are static because the hook is a plain function pointer with no captured object.
  // Only one recorder should exist at a time.
  static inline std::mutex mu;
  static inline std::vector<std::string> calls;
  static int Hook(int, bool raise, uint32_t bits) {
    std::lock_guard<std::mutex> lk(mu);
    // Any bit pattern other than exactly DTR or RTS is recorded as "?", so a combined request
    // would show up in the list.
    calls.push_back(std::string(raise ? "raise " : "lower ") +
                    (bits == tty::kTIOCM_DTR ? "DTR" : bits == tty::kTIOCM_RTS ? "RTS" : "?"));
    return 0;
  }
  ModemRecorder() {
    calls.clear();
    // While the hook is installed, the port's modem-line requests come here and are not issued;
    // returning 0 reports success.
    tty::SetModemLinesHook(Hook);
  }
  ~ModemRecorder() { tty::SetModemLinesHook(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu);
    // The list is taken and emptied under the lock, so each Take returns only the calls made since
    // the one before.
    return std::exchange(calls, {});
  }
};

// ---------------------------------------------------------------------------------------------
// Line set-up

TEST(SerialSetup, EveryTableRateAndExactRates) {
  const bool exact = ExactRatesWork();
  std::vector<std::string> unchecked;
  // Rate 0 also carries code 0, so it is checked on the extended path together with 250000 and
  // 12345, not on the table path.
  std::vector<std::pair<int32_t, uint32_t>> cases(std::begin(kTable), std::end(kTable));
  cases.push_back({250000, 0});  // outside the table
  cases.push_back({12345, 0});
  for (auto [rate, code] : cases) {
    SCOPED_TRACE(rate);
    sim::PtyPeer peer;
    TComm c;
    c.SetName(peer.SlavePath());
    c.BaudRate = rate;
    std::string log;
    {
      sim::StdoutCapture cap;
      ASSERT_TRUE(c.Open());
      log = cap.Finish();
    }
    // RateCode gives the table code for table rates and 0 for any other rate.
    EXPECT_EQ(TComm::RateCode(rate), code);
    // The set-up log names the speed code in upper-case hex (table rates) or the results of
    // the extended requests (other rates; without TCGETS2 nothing is written back).
    std::vector<std::string> want;
    if (code != 0) {
      char hex[16];
      // The code is printed as eight upper-case hex digits; for example, 115200 gives code 4098,
      // which prints as "00001002".
      std::snprintf(hex, sizeof hex, "%08X", code);
      want = {std::string("new ospeed=") + hex + " ispeed=" + hex + " flag=[0-9A-F]{8}",
              "tcsetattr res=0"};
    }
    else if (exact)
      want = {"TCGETS2 result=0", "TCSETS2 result=0"};
    else
      want = {"TCGETS2 result=-1"};
    std::vector<std::string> lines = sim::SplitLines(log);
    // The first two log lines always report the read and the previous state, so the checked lines
    // start at index 2.
    ASSERT_EQ(lines.size(), 2 + want.size()) << log;
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex("^" + kStamp + "\t" + want[i] + "$")))
          << lines[2 + i];
    TtyState s = LineState(peer);
    if (code != 0) {
      // Each speed field is compared only where the pty layer is known to carry that code;
      // otherwise the gap is listed for the skip message.
      if (SpeedCodeRoundTrips(code, false))
        EXPECT_EQ(s.cflag & probe::kCBAUD, code);
      else
        unchecked.push_back("output code of " + std::to_string(rate));
      if (SpeedCodeRoundTrips(code, true))
        EXPECT_EQ((s.cflag & probe::kCIBAUD) >> 16, code);
      else
        unchecked.push_back("input code of " + std::to_string(rate));
      // The table path always asks for 8 data bits and CLOCAL, whatever the line had.
      EXPECT_EQ(s.cflag & probe::kCSIZE, probe::kCS8);
      EXPECT_TRUE(s.cflag & probe::kCLOCAL);
      if (exact) {
        TtyState s2;
        ASSERT_TRUE(probe::Get2(peer.MasterFd(), s2));
        EXPECT_EQ(s2.ospeed, static_cast<uint32_t>(rate));
      }
    } else if (exact) {
      TtyState s2;
      ASSERT_TRUE(probe::Get2(peer.MasterFd(), s2));
      // BOTHER in the speed bits means the actual rates are in the separate ospeed and ispeed
      // fields.
      EXPECT_EQ(s2.cflag & probe::kCBAUD, probe::kBOTHER);
      EXPECT_EQ(s2.ospeed, static_cast<uint32_t>(rate));
      EXPECT_EQ(s2.ispeed, static_cast<uint32_t>(rate));
      EXPECT_EQ(s2.cflag & (probe::kCSIZE | probe::kPARENB), probe::kCS8);  // raw 8N1
    }
  }
  if (!exact) unchecked.push_back("exact rates (TCGETS2 does not work here)");
  // The skip comes after every case has run, so the checks that could run were all made; the
  // message lists what could not be checked.
  if (!unchecked.empty()) {
    std::string list;
    for (const std::string& u : unchecked) list += "\n  " + u;
    GTEST_SKIP() << "partly unchecked: this terminal layer (qemu-user) does not carry" << list;
  }
}

TEST(SerialSetup, LogLinesOfTheStandardPath) {
  struct Case {
    const char* what;
    std::function<void(TComm&)> settings;
    std::vector<std::string> lines;
  } cases[] = {
      {"9600 8N1", [](TComm&) {},
       {"tcgetattr OK!", "term.ospeed=00000009 term.ispeed=00000009 flag=00000CB9",
        "new ospeed=0000000D ispeed=0000000D flag=000D0CBD", "tcsetattr res=0"}},
      {"115200 7O2 RTS/CTS",
       [](TComm& c) {
         // With 115200, speed code 4098 appears in both speed fields of the log as 00001002.
         c.BaudRate = 115200;
         c.ByteSize = 7;
         c.Parity = 1;
         c.StopBits = 1;
         c.RtsControl = 2;
       },
       {"tcgetattr OK!", "term.ospeed=00000009 term.ispeed=00000009 flag=00000CB9",
        "new ospeed=00001002 ispeed=00001002 flag=90021EE2", "tcsetattr res=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::PtyPeer peer;
    PresetLine(peer);
    TComm port;
    port.SetName(peer.SlavePath());
    c.settings(port);
    std::vector<std::string> lines;
    {
      sim::StdoutCapture cap;
      ASSERT_TRUE(port.Open());
      lines = sim::SplitLines(cap.Finish());
    }
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("^" + kStamp + "\t" + c.lines[i] + "$")))
          << lines[i];
  }
}

TEST(SerialSetup, LogLinesOfTheExactPath) {
  if (!ExactRatesWork()) GTEST_SKIP() << "TCGETS2 does not work here (qemu-user)";
  sim::PtyPeer peer;
  // CSTOPB is added to the preset so that the read-back flag in the log and the line afterwards
  // both show that this path keeps it.
  PresetLine(peer, probe::kCSTOPB);
  TComm port;
  port.SetName(peer.SlavePath());
  port.BaudRate = 250000;
  port.ByteSize = 7;  // not applied on this path
  std::vector<std::string> lines;
  {
    sim::StdoutCapture cap;
    ASSERT_TRUE(port.Open());
    lines = sim::SplitLines(cap.Finish());
  }
  // 00000CF9 differs from the 00000CB9 of the standard-path test only by the added stop-bit flag.
  const char* want[] = {"tcgetattr OK!", "term.ospeed=00000009 term.ispeed=00000009 flag=00000CF9",
                        "TCGETS2 result=0", "TCSETS2 result=0"};
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("^" + kStamp + "\t" + want[i] + "$")))
        << lines[i];
  TtyState s2;
  ASSERT_TRUE(probe::Get2(peer.MasterFd(), s2));
  EXPECT_EQ(s2.cflag & probe::kCSIZE, probe::kCS8);
  EXPECT_EQ(s2.cflag & probe::kPARENB, 0u);
  EXPECT_TRUE(s2.cflag & probe::kCSTOPB);  // the stop bits stay as the line had them
  EXPECT_EQ(s2.ospeed, 250000u);
}

TEST(SerialSetup, DataBitsStopBitsParityAndFlow) {
  struct Case {
    const char* what;
    std::function<void(TComm&)> settings;
    // These flags are applied before Open; "one stop bit" starts with CSTOPB set so that clearing
    // it can be seen.
    uint32_t presetCflag;  // added to the preset line
    // A mask of 0 makes the control-word checks pass trivially for the cases that test only the
    // input flags.
    uint32_t cflagMask, cflagWant;
    uint32_t iflagWant;  // IXON | IXOFF | IXANY part
  } cases[] = {
      {"5 bits", [](TComm& c) { c.ByteSize = 5; }, 0, probe::kCSIZE, probe::kCS5, 0},
      {"6 bits", [](TComm& c) { c.ByteSize = 6; }, 0, probe::kCSIZE, probe::kCS6, 0},
      {"7 bits", [](TComm& c) { c.ByteSize = 7; }, 0, probe::kCSIZE, probe::kCS7, 0},
      {"8 bits", [](TComm& c) { c.ByteSize = 8; }, 0, probe::kCSIZE, probe::kCS8, 0},
      {"9 bits", [](TComm& c) { c.ByteSize = 9; }, 0, probe::kCSIZE, probe::kCS5, 0},
      {"4 bits", [](TComm& c) { c.ByteSize = 4; }, 0, probe::kCSIZE, probe::kCS5, 0},
      {"two stop bits", [](TComm& c) { c.StopBits = 1; }, 0, probe::kCSTOPB, probe::kCSTOPB, 0},
      {"one stop bit", [](TComm& c) { c.StopBits = 0; }, probe::kCSTOPB, probe::kCSTOPB, 0, 0},
      {"odd: only PARODD", [](TComm& c) { c.Parity = 1; }, 0,
       probe::kPARODD | probe::kPARENB, probe::kPARODD, 0},
      {"even clears PARODD", [](TComm& c) { c.Parity = 2; }, probe::kPARODD,
       probe::kPARODD | probe::kPARENB, 0, 0},
      {"mark leaves PARODD", [](TComm& c) { c.Parity = 3; }, probe::kPARODD,
       probe::kPARODD | probe::kPARENB, probe::kPARODD, 0},
      {"none leaves PARODD", [](TComm& c) { c.Parity = 0; }, probe::kPARODD,
       probe::kPARODD | probe::kPARENB, probe::kPARODD, 0},
      {"RTS 1: no hardware flow", [](TComm& c) { c.RtsControl = 1; }, 0, probe::kCRTSCTS, 0, 0},
      {"RTS 2: hardware flow", [](TComm& c) { c.RtsControl = 2; }, 0, probe::kCRTSCTS,
       probe::kCRTSCTS, 0},
      {"RTS 3: hardware flow", [](TComm& c) { c.RtsControl = 3; }, 0, probe::kCRTSCTS,
       probe::kCRTSCTS, 0},
      {"XON/XOFF odd", [](TComm& c) { c.XonXoff = 1; }, 0, 0, 0,
       probe::kIXON | probe::kIXOFF | probe::kIXANY},
      {"XON/XOFF even", [](TComm& c) { c.XonXoff = 2; }, 0, 0, 0, 0},
      {"DtrControl 16 spills into XON/XOFF", [](TComm& c) { c.DtrControl = 16; }, 0, 0, 0,
       probe::kIXON | probe::kIXOFF | probe::kIXANY},
  };
  // A pseudo-terminal always runs 8 data bits without parity: the control word as written is
  // read from the set-up log, the rest also back from the line.
  const uint32_t kPtyForced = probe::kCSIZE | probe::kPARENB;
  // Captures the hex control word that the port wrote, taken from the set-up log.
  const std::regex written(R"(new ospeed=[0-9A-F]{8} ispeed=[0-9A-F]{8} flag=([0-9A-F]{8}))");
  // Open also sets the modem lines, which a pty cannot take, so the recorder stays installed for
  // all cases.
  ModemRecorder modem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::PtyPeer peer;
    PresetLine(peer, c.presetCflag);
    TComm port;
    port.SetName(peer.SlavePath());
    c.settings(port);
    std::string log;
    {
      sim::StdoutCapture cap;
      ASSERT_TRUE(port.Open());
      log = cap.Finish();
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, written)) << log;
    uint32_t word = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    // The written word is checked under the full mask, including the data-size and parity bits
    // that the pty then overrides.
    EXPECT_EQ(word & c.cflagMask, c.cflagWant) << log;
    TtyState s = LineState(peer);
    // Against the line, only the bits that the pty keeps as written are compared.
    EXPECT_EQ(s.cflag & c.cflagMask & ~kPtyForced, c.cflagWant & ~kPtyForced);
    EXPECT_EQ(s.iflag & (probe::kIXON | probe::kIXOFF | probe::kIXANY), c.iflagWant);
    EXPECT_EQ(s.lflag & (probe::kICANON | probe::kECHO), 0u);  // raw
    EXPECT_EQ(s.oflag & probe::kOPOST, 0u);
  }
}

TEST(SerialSetup, SetFlagsSwitchesParityAndFlowControl) {
  sim::PtyPeer peer;
  TComm port;
  port.SetName(peer.SlavePath());
  // -1 is returned because nothing is open; the call changes nothing.
  EXPECT_EQ(port.SetFlags(2), -1);  // nothing open: nothing changed, reported as a failure
  {
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
  }
  // (A pseudo-terminal clears PARENB whatever is written, so bit 1 cannot be seen here.)
  EXPECT_EQ(port.SetFlags((1 << 13) | (1 << 8) | (1 << 1)), 0);
  TtyState s = LineState(peer);
  EXPECT_TRUE(s.cflag & probe::kCRTSCTS);
  EXPECT_EQ(s.iflag & (probe::kIXON | probe::kIXOFF | probe::kIXANY),
            probe::kIXON | probe::kIXOFF | probe::kIXANY);
  // 0 clears parity, hardware flow and software flow again.
  EXPECT_EQ(port.SetFlags(0), 0);
  s = LineState(peer);
  EXPECT_FALSE(s.cflag & (probe::kPARENB | probe::kCRTSCTS));
  EXPECT_EQ(s.iflag & probe::kIXON, 0u);
}

TEST(SerialSetup, SetParamAndTimeouts) {
  sim::PtyPeer peer;
  TComm port;
  port.SetName(peer.SlavePath());
  // Index 0 of SetParam is the baud rate.
  port.SetParam(0, 19200);  // before Open: only recorded
  EXPECT_EQ(port.BaudRate, 19200);
  {
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
  }
  // Code 14 is 19200 in kTable, so the recorded rate was applied by Open.
  EXPECT_EQ(LineState(peer).cflag & probe::kCBAUD, 14u);

  port.SetTimeout(1500);
  // The milliseconds are split into whole seconds and microseconds: 1500 gives 1 s and 500 * 1000
  // = 500000 µs.
  EXPECT_EQ(port.ReadTimeoutSec.load(), 1);
  EXPECT_EQ(port.ReadTimeoutUSec.load(), 500000);
  // A negative time-out is ignored and the old 1500 stays.
  port.SetTimeout(-1);
  EXPECT_EQ(port.Timeout.load(), 1500);

  {
    sim::StdoutCapture cap;
    port.SetParam(4, 500);  // the field only; the read time-out stays
    port.SetParam(11, 1);   // outside the table: nothing, not even a set-up
    port.SetParam(-1, 1);
    std::string text = cap.Finish();
    // A set-up writes four log lines, as in the standard-path test, so four newlines mean exactly
    // one set-up ran.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // one set-up for index 4
  }
  EXPECT_EQ(port.Timeout.load(), 500);
  EXPECT_EQ(port.ReadTimeoutSec.load(), 1);
  EXPECT_EQ(port.ReadTimeoutUSec.load(), 500000);

  {
    sim::StdoutCapture cap;
    port.SetParam(0, 57600);  // open: applied at once
    // 57600 is code 4097, which prints as 00001001.
    EXPECT_NE(cap.Finish().find("new ospeed=00001001"), std::string::npos);
  }
  EXPECT_EQ(LineState(peer).cflag & probe::kCBAUD, 4097u);
}

TEST(SerialSetup, ModemLines) {
  ModemRecorder modem;
  sim::PtyPeer peer;
  TComm port;
  port.SetName(peer.SlavePath());
  // On a closed port, every modem-line request returns false.
  EXPECT_FALSE(port.SetModemLine(5));  // not open
  {
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
  }
  // Open lowers DTR first and then RTS.
  EXPECT_EQ(modem.Take(), (std::vector<std::string>{"lower DTR", "lower RTS"}));
  {
    sim::StdoutCapture quiet;
    port.SetParam(6, 1);  // DtrControl
    // Every parameter change re-applies both lines, so RTS is lowered again together with the new
    // DTR state.
    EXPECT_EQ(modem.Take(), (std::vector<std::string>{"raise DTR", "lower RTS"}));
    port.SetParam(8, 2);  // RtsControl
    EXPECT_EQ(modem.Take(), (std::vector<std::string>{"raise DTR", "raise RTS"}));
  }
  // Code 4 lowers RTS, 3 raises RTS, 6 lowers DTR and 5 raises DTR; each returns true on an open
  // port.
  EXPECT_TRUE(port.SetModemLine(4));
  EXPECT_TRUE(port.SetModemLine(3));
  EXPECT_TRUE(port.SetModemLine(6));
  EXPECT_TRUE(port.SetModemLine(5));
  EXPECT_EQ(modem.Take(),
            (std::vector<std::string>{"lower RTS", "raise RTS", "lower DTR", "raise DTR"}));
  port.SetModemLine(7);  // no line of its own: nothing is changed
  port.SetModemLine(0);
  EXPECT_TRUE(modem.Take().empty());
}

TEST(SerialSetup, ParseParity) {
  struct Case {
    const char* text;
    int32_t code;
  } cases[] = {{"E", 2}, {"even", 2}, {"O", 1}, {"odd", 1}, {"M", 3}, {"mark", 3},
               {"N", 0}, {"S", 0},    {"", 0},  {"x", 0}};
  // "S" maps to 0 like no parity, and so do empty and unknown text.
  for (const Case& c : cases) EXPECT_EQ(TComm::ParseParity(c.text), c.code) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Data

class SerialPort : public testing::Test {
 protected:
  // Every test in this fixture starts with the slave already open as a real terminal. The set-up
  // log is captured only to keep it out of the output.
  void SetUp() override {
    port.SetName(peer.SlavePath());
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
    EXPECT_FALSE(port.NotATerminal.load());
  }
  // The peer is declared before the port, so the port is destroyed first and closes while the pty
  // still exists.
  sim::PtyPeer peer;
  TComm port;
};

TEST_F(SerialPort, WriteReachesTheDeviceWhole) {
  EXPECT_EQ(port.WriteStr("IIRD\r\n"), 6);
  // The peer reports the line without its line end.
  EXPECT_TRUE(peer.WaitLine("IIRD", 2000));

  // Far more than the terminal buffers: short writes are finished.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(port.Write(big.data(), static_cast<int32_t>(big.size())),
            static_cast<int32_t>(big.size()));
  // The peer counts every byte since the start, so the 6 bytes of the first command are added
  // before waiting and skipped before comparing.
  ASSERT_TRUE(peer.WaitBytes(6 + big.size(), 10000));
  EXPECT_EQ(peer.ReceivedBytes().substr(6), big);
  EXPECT_EQ(port.LastError(), 0);
}

TEST_F(SerialPort, ReadWaitsForTheTimeOut) {
  port.SetTimeout(200);
  char buf[32];
  uint64_t t0 = GetTickMs();
  EXPECT_EQ(port.Read(buf, sizeof buf), 0);
  uint64_t spent = ElapsedMs(t0);
  // The lower bound leaves a 50 ms margin below the 200 ms time-out.
  EXPECT_GE(spent, 150u);
  EXPECT_LT(spent, 3000u);

  peer.Send("RDII 1.0\r\n", 50);
  // ReadFor gathers 10 bytes, the full reply, within 3000 ms.
  EXPECT_EQ(ReadFor(port, 10, 3000), "RDII 1.0\r\n");

  port.SetTimeout(0);  // returns at once
  t0 = GetTickMs();
  EXPECT_EQ(port.Read(buf, sizeof buf), 0);
  EXPECT_LT(ElapsedMs(t0), 1000u);
  EXPECT_EQ(port.LastError(), 0);
}

TEST_F(SerialPort, InQueueAndPurge) {
  EXPECT_EQ(port.InQueue(), 0);
  peer.Send("12345");
  ASSERT_TRUE(peer.WaitIdle(2000));
  uint64_t t0 = GetTickMs();
  while (port.InQueue() < 5 && ElapsedMs(t0) < 2000) SleepMs(5);
  EXPECT_EQ(port.InQueue(), 5);
  // QueueIn keeps the last count measured by InQueue.
  EXPECT_EQ(port.QueueIn.load(), 5);
  EXPECT_EQ(port.Purge(), 0);
  EXPECT_EQ(port.InQueue(), 0);
}

TEST_F(SerialPort, HangUpReadsAsALostConnectionWithoutSpinning) {
  peer.Send("abc");
  ASSERT_TRUE(peer.WaitIdle(2000));
  uint64_t t0 = GetTickMs();
  while (port.InQueue() < 3 && ElapsedMs(t0) < 2000) SleepMs(5);
  ASSERT_EQ(port.InQueue(), 3);

  peer.HangUp();
  ASSERT_TRUE(peer.WaitDisconnected(2000));
  // Once the line is hung up, InQueue returns the 3 it last measured.
  EXPECT_EQ(port.InQueue(), 3);  // the last measured count
  EXPECT_EQ(port.LastError(), EPIPE);

  // A reader that checks LastError after an empty read sees the closing error at once.
  port.SetTimeout(100);
  char buf[64];
  int reads = 0;
  int err = 0;
  t0 = GetTickMs();
  while (err == 0 && ElapsedMs(t0) < 2000) {
    ++reads;
    if (port.Read(buf, sizeof buf) <= 0) err = port.LastError();
  }
  EXPECT_EQ(err, EPIPE);
  // The error is available after the first empty read; up to 3 reads allows for data still
  // pending.
  EXPECT_LE(reads, 3);

  // Even a reader that ignores errors does not spin: each read waits out the time-out.
  reads = 0;
  t0 = GetTickMs();
  while (ElapsedMs(t0) < 1000) {
    port.Read(buf, sizeof buf);
    ++reads;
  }
  // Each read waits out the 100 ms time-out, so 1 s allows about 10 reads; 15 leaves a margin.
  EXPECT_LE(reads, 15);
  EXPECT_EQ(port.WriteStr("STOP\r\n"), -1);
  EXPECT_EQ(port.LastError(), EPIPE);
  // Close still succeeds on a line that was hung up.
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPort, TakenExclusively) {
  TComm second;
  second.SetName(peer.SlavePath());
  // The pty is already held by the fixture's port, so a second open fails with EBUSY and leaves no
  // descriptor.
  EXPECT_FALSE(second.Open());
  EXPECT_EQ(second.LastError(), EBUSY);
  EXPECT_EQ(second.Handle.load(), -1);
  port.Close();
  sim::StdoutCapture quiet;
  EXPECT_TRUE(second.Open());  // free again after the first closed
}

TEST_F(SerialPort, WriteLockKeepsACommandWhole) {
  std::atomic<bool> started{false};
  std::thread paced([&] {
    // The guard stays held for all four single-byte writes, with pauses of 10 ms between them.
    auto lock = port.LockWrite();
    for (char ch : std::string("AAAA")) {
      port.Write(&ch, 1);
      started = true;
      SleepMs(10);
    }
  });
  while (!started) SleepMs(1);
  EXPECT_EQ(port.WriteStr("BBBB"), 4);  // waits for the paced command
  paced.join();
  ASSERT_TRUE(peer.WaitBytes(8, 2000));
  // Whole, not interleaved: all four A bytes reach the peer before any B byte.
  EXPECT_EQ(peer.ReceivedBytes(), "AAAABBBB");
}

// Every request on the descriptor other than a read waits for a command in progress on another
// thread, so none of them can reach a descriptor number that a Close released meanwhile.
TEST_F(SerialPort, DescriptorRequestsWaitForACommandInProgress) {
  ModemRecorder modem;
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"SetModemLine", [&] { port.SetModemLine(5); }},
      {"Purge", [&] { port.Purge(); }},
      {"SetFlags", [&] { port.SetFlags(0); }},
      {"SetParam", [&] {
         // SetParam runs a set-up that writes log lines; they are captured to keep them out of the
         // output.
         sim::StdoutCapture quiet;
         port.SetParam(0, 19200);
       }},
      {"Rewind", [&] { port.Rewind(); }},
      {"Write", [&] { port.WriteStr("X"); }},
      {"Close", [&] { port.Close(); }},  // last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
      // The holder sets released before its guard is destroyed. If the request waited for the
      // lock, released is already true when the request returns.
      auto lock = port.LockWrite();
      held = true;
      SleepMs(150);
      released = true;
    });
    uint64_t t0 = GetTickMs();
    while (!held && ElapsedMs(t0) < 2000) SleepMs(1);
    ASSERT_TRUE(held.load());
    c.run();
    EXPECT_TRUE(released.load()) << "ran while another thread held the write lock";
    holder.join();
  }
  // The Close case was last, so the port ends closed.
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPort, SetNameReopensUnderTheNewName) {
  sim::PtyPeer other;
  sim::StdoutCapture quiet;
  // Renaming an open port closes it and opens the new path at once.
  port.SetName(other.SlavePath());
  EXPECT_TRUE(port.IsOpen());
  port.WriteStr("X");
  EXPECT_TRUE(other.WaitBytes(1, 2000));
  // The first pty gets nothing; the byte went to the new one.
  EXPECT_EQ(peer.ReceivedBytes(), "");
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(SerialOpen, ReplayFile) {
  char path[] = "/tmp/vt_replay_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A regular file of 16 known bytes stands in for a recording to replay.
  ASSERT_EQ(write(fd, "0123456789ABCDEF", 16), 16);
  close(fd);

  TComm port;
  port.SetName(path);
  {
    sim::StdoutCapture cap;
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(cap.Finish(), "");  // no terminal set-up
  }
  EXPECT_TRUE(port.NotATerminal.load());
  EXPECT_EQ(port.WriteStr("0123456789"), 10);  // discarded
  struct stat st{};
  ASSERT_EQ(stat(path, &st), 0);
  // The write was counted as done but left the file unchanged at 16 bytes.
  EXPECT_EQ(st.st_size, 16);

  char buf[10];
  EXPECT_EQ(port.Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // Only 16 - 10 = 6 bytes remain.
  EXPECT_EQ(port.Read(buf, 10), 6);
  EXPECT_EQ(port.Read(buf, 10), 0);
  EXPECT_EQ(port.LastError(), 0);  // the end of the file is no error
  // Rewind goes back to the start of the file, so reading starts again at "0123".
  EXPECT_TRUE(port.Rewind());
  EXPECT_EQ(port.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  port.Close();
  unlink(path);
}

TEST(SerialOpen, WhatOpensAndWhatFails) {
  struct Case {
    std::string name;
    bool opens;
    bool replay;
    int error;
  } cases[] = {
      {"/dev/null", true, true, 0},  // a device that is no terminal
      {"/nonexistent/ttyS99", false, false, ENOENT},
      {"/tmp", false, false, EISDIR},
      {"", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TComm port;
    // A new port is named "COM1" until SetName is called.
    EXPECT_EQ(port.Name, "COM1");
    port.SetName(c.name);
    EXPECT_EQ(port.Open(), c.opens);
    EXPECT_EQ(port.IsOpen(), c.opens);
    // A device that opens but is not a terminal is taken in replay mode, as regular files are.
    EXPECT_EQ(port.NotATerminal.load(), c.replay);
    if (!c.opens) {
      EXPECT_EQ(port.Handle.load(), -1);
      EXPECT_EQ(port.LastError(), c.error);
    }
    // Close returns true even after a failed open, and again on a second call.
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(port.Close());
  }
}

TEST(SerialOpen, ClosedPort) {
  TComm port;
  char buf[8];
  EXPECT_FALSE(port.IsOpen());
  // A read on a closed port returns 0 without waiting; a write returns -1 and sets EBADF.
  EXPECT_EQ(port.Read(buf, sizeof buf), 0);
  EXPECT_EQ(port.Write("x", 1), -1);
  EXPECT_EQ(port.LastError(), EBADF);
  EXPECT_STREQ(port.GetTypeName(), "TComm");
  // ErrorText gives the system's message for an errno value.
  EXPECT_EQ(port.ErrorText(EPIPE), "Broken pipe");
}

}  // namespace
}  // namespace vt
