// The spectrometer monitor's wire protocol on byte strings: the requests, the packet record, the
// reply receiver and the block-$60 text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/sources/tesmermain/protocol.h"
#include "drivers/sources/tesmermain/tesmertyps.h"
#include "framework/proc.h"

using namespace vt::tesmermon;

namespace {

// Dumps n bytes in the form the expected strings use: a space before each upper-case hex pair, as
// in " A5 00 06 00 87 24".
std::string Dump(const uint8_t* p, int32_t n) { return vt::HexDump(p, n, false); }

// Each request must report its own size through PacketLength, end with PacketEnd and XOR to zero
// over all its bytes. For probe 1 that works out as A5^06 = A3, then A3^87 = 24, then 24^24 = 0.
// In every case here the third byte equals the packet's size.
TEST(Requests, EveryRequestIsFramedAndChecked) {
  struct Case {
    const char* what;
    const uint8_t* packet;
    size_t size;
    const char* dump;
  };
  // Generator off and heating off are the same eight bytes; only the table entry differs.
  const Case cases[] = {
      {"probe 1", pkProbe1, sizeof pkProbe1, " A5 00 06 00 87 24"},
      {"probe 2", pkProbe2, sizeof pkProbe2, " A5 01 06 00 86 24"},
      {"poll $11", pkPoll11, sizeof pkPoll11, " A5 01 08 11 00 00 99 24"},
      {"poll $60", pkPoll60, sizeof pkPoll60, " A5 02 08 60 00 0B E0 24"},
      {"keep-alive", pkKeepAlive, sizeof pkKeepAlive, " 55 AA 05 DE 24"},
      {"pump control", pkActions[0], 7, " A5 01 07 90 00 17 24"},
      {"generator off", pkActions[1], 8, " A5 01 08 11 00 03 9A 24"},
      {"generator on", pkActions[2], 8, " A5 01 08 11 10 03 8A 24"},
      {"heating off", pkActions[3], 8, " A5 01 08 11 00 03 9A 24"},
      {"heating on", pkActions[4], 8, " A5 01 08 11 C8 03 52 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t len = PacketLength(c.packet);
    EXPECT_EQ(static_cast<size_t>(len), c.size);
    EXPECT_EQ(Dump(c.packet, len), c.dump);
    EXPECT_EQ(XorOf(c.packet, len), 0);  // the check byte rule
    EXPECT_EQ(c.packet[len - 1], PacketEnd);
  }
}

// Create copies min(len, 256) bytes when len is positive and leaves the rest of Packet as zeros. A
// length of zero or below copies nothing. A null source is refused unless nothing is to be copied.
TEST(TtesmerCmd, CopiesAtMost256Bytes) {
  std::vector<uint8_t> src(300);
  // Byte i holds i+1, so copied bytes differ from the zero fill. The one exception is index 255,
  // where the uint8_t wraps to 0.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    int32_t len;
    int32_t copied;
  };
  // The int32_t extremes check that the clamp holds at both ends: INT32_MIN copies nothing and
  // INT32_MAX copies 256.
  const Case cases[] = {{-1, 0}, {INT32_MIN, 0}, {0, 0}, {8, 8}, {255, 255}, {256, 256},
                        {257, 256}, {300, 256}, {INT32_MAX, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    auto cmd = TtesmerCmd::Create(src.data(), c.len);
    ASSERT_NE(cmd, nullptr);
    auto* t = static_cast<TtesmerCmd*>(cmd.get());
    for (int32_t i = 0; i < TtesmerCmd::Size; ++i)
      ASSERT_EQ(t->Packet[i], i < c.copied ? src[i] : 0) << i;
  }
  EXPECT_EQ(TtesmerCmd::Create(nullptr, 8), nullptr);
  EXPECT_NE(TtesmerCmd::Create(nullptr, 0), nullptr);
  // The queue of the monitor makes its items through this class: equal bytes queue twice.
  vt::TCmdList q(&TtesmerCmd::Create);
  ASSERT_NE(q.Add(pkActions[1], 8), nullptr);
  ASSERT_NE(q.Add(pkActions[3], 8), nullptr);
  EXPECT_EQ(q.Count(), 2);
}

// Feeds bytes and names each event: "." stored, "d" desync, "o" overflow, "P" packet.
std::string Feed(TReplyReceiver& rx, const std::string& bytes, std::vector<std::string>* packets) {
  std::string events;
  for (char ch : bytes) {
    switch (rx.Feed(static_cast<uint8_t>(ch))) {
      case TRxEvent::None: events += '.'; break;
      case TRxEvent::Desync: events += 'd'; break;
      case TRxEvent::Overflow: events += 'o'; break;
      case TRxEvent::Packet:
        events += 'P';
        // After a packet the receiver's buffer reads back as zeros and RxLen as 0, so the dump has
        // to be taken before EndPacket.
        if (packets) packets->push_back(Dump(rx.RxBuf, rx.RxLen));
        rx.EndPacket();
        break;
    }
  }
  return events;
}

// A packet completes only when a 5A start, a kind byte of 1 or 2 and a length byte of at least 4
// are followed by that many bytes in all, with 24 last. The check byte is never compared. A byte
// other than 5A in the start position is dropped as a desync, and desyncs leave ErrorCount at 0.
TEST(ReplyReceiver, CompletesByFramingAlone) {
  const std::string good11("\x5A\x01\x06\x11\x68\x24", 6);
  const std::string badCheck("\x5A\x01\x06\x11\x00\x24", 6);
  struct Case {
    const char* what;
    std::string bytes;
    std::string events;
    std::vector<std::string> packets;
    int32_t rxLen, packetCount, errorCount;
  };
  // rxLen is what stays buffered. An incomplete or never-matching packet keeps all its bytes (six
  // for kind 3), while a completed one leaves 0.
  const Case cases[] = {
      {"a block-$11 reply", good11, ".....P", {" 5A 01 06 11 68 24"}, 0, 1, 0},
      {"its check byte is not tested", badCheck, ".....P", {" 5A 01 06 11 00 24"}, 0, 1, 0},
      {"kind 2", std::string("\x5A\x02\x05\x11\x24", 5), "....P", {" 5A 02 05 11 24"}, 0, 1, 0},
      {"stray bytes before a reply", "\x01\xFF" + good11, "dd.....P", {" 5A 01 06 11 68 24"}, 0, 1,
       0},
      {"four bytes are the least", std::string("\x5A\x01\x04\x24", 4), "...P", {" 5A 01 04 24"}, 0,
       1, 0},
      {"a length byte below four never matches", std::string("\x5A\x01\x03\x24", 4), "....", {}, 4,
       0, 0},
      {"kind 3 never completes", std::string("\x5A\x03\x06\x11\x68\x24", 6), "......", {}, 6, 0,
       0},
      {"no end byte yet", std::string("\x5A\x01\x06\x11\x68\x25", 6), "......", {}, 6, 0, 0},
      {"half a packet", std::string("\x5A\x01\x06", 3), "...", {}, 3, 0, 0},
      {"two replies back to back", good11 + good11, ".....P.....P",
       {" 5A 01 06 11 68 24", " 5A 01 06 11 68 24"}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReplyReceiver rx;
    std::vector<std::string> packets;
    EXPECT_EQ(Feed(rx, c.bytes, &packets), c.events);
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(rx.RxLen, c.rxLen);
    EXPECT_EQ(rx.PacketCount, c.packetCount);
    EXPECT_EQ(rx.ErrorCount, c.errorCount);
  }
}

// The buffer holds 249 bytes, so this reply is the largest that completes: 5A 01 F9 60, then 243
// fill bytes, then 00 24.
TEST(ReplyReceiver, OverflowsAt249BytesAndStartsAgain) {
  // The largest reply: 249 bytes.
  std::string big = "\x5A\x01";
  big += static_cast<char>(249);
  big += '\x60';
  big += std::string(243, '\x07');
  big += std::string("\x00$", 2);
  ASSERT_EQ(big.size(), 249u);
  TReplyReceiver rx;
  EXPECT_EQ(Feed(rx, big, nullptr), std::string(248, '.') + "P");
  EXPECT_EQ(rx.PacketCount, 1);
  for (uint8_t b : rx.RxBuf) ASSERT_EQ(b, 0);  // cleared after the packet

  // A wrong length byte: the bytes pile up to 249, the 250th overflows and is dropped.
  std::string wrong("\x5A\x01\x07\x11\x68\x24", 6);
  // The length byte 7 makes the seventh byte (a zero, not 24) miss the match, so bytes keep piling
  // up. With 243 zeros the buffer reaches 249, and the 24 is the 250th byte: it overflows, counts
  // one error and is dropped. The good reply after it then parses from an empty buffer.
  std::string stream = wrong + std::string(243, '\x00') + "\x24" + "\x5A\x01\x06\x11\x68\x24";
  std::string events = Feed(rx, stream, nullptr);
  EXPECT_EQ(events, std::string(249, '.') + "o" + ".....P");
  EXPECT_EQ(rx.ErrorCount, 1);
  EXPECT_EQ(rx.PacketCount, 2);

  // After an overflow the old bytes stay until overwritten; a byte other than 5A then desyncs.
  for (int i = 0; i < 249; ++i) rx.Feed(i == 0 ? 0x5A : 0x01);
  EXPECT_EQ(rx.Feed(0x01), TRxEvent::Overflow);
  EXPECT_EQ(rx.RxLen, 0);
  EXPECT_EQ(rx.RxBuf[0], 0x5A);
  // With RxLen at 0 the 01 is judged as a start byte and desyncs. ErrorCount stays 2 (two
  // overflows) because desyncs are not counted.
  EXPECT_EQ(rx.Feed(0x01), TRxEvent::Desync);
  EXPECT_EQ(rx.ErrorCount, 2);

  // Reset also zeroes PacketCount, which EndPacket leaves growing across packets.
  rx.Reset();
  EXPECT_EQ(rx.RxLen, 0);
  EXPECT_EQ(rx.PacketCount, 0);
  EXPECT_EQ(rx.ErrorCount, 0);
  for (uint8_t b : rx.RxBuf) ASSERT_EQ(b, 0);
}

// Block60Text skips the first data byte and reads the rest from index 5 as four-byte signed
// little-endian items, numbered #00, #01 and so on, and joined by commas. The item count is (len -
// 7) / 4: length 10 gives 0, 11 and 14 give 1, 15 gives 2.
TEST(Block60Text, SignedLittleEndianValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    std::string text;
  };
  // Builds a kind-2 block-$60 reply: header, the data, a zero check byte and 24, with the length
  // byte set to the data size + 6.
  auto reply = [](std::vector<uint8_t> data) {
    std::vector<uint8_t> p = {0x5A, 0x02, static_cast<uint8_t>(data.size() + 6), 0x60};
    for (uint8_t b : data) p.push_back(b);
    p.push_back(0);
    p.push_back(0x24);
    return p;
  };
  // Values are zero-padded to eight digits with the sign in front, so -1 prints as -00000001,
  // while values that need more digits print all of them.
  const Case cases[] = {
      {"length 6: no item", reply({}), ""},
      {"length 10: no item", reply({0, 1, 2, 3}), ""},
      {"length 11: one item", reply({0, 1, 0, 0, 0}), "#00: 00000001"},
      {"length 15: two items", reply({0, 1, 0, 0, 0, 0x2A, 0, 0, 0}), "#00: 00000001,#01: 00000042"},
      {"length 14: the odd bytes are left", reply({0, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9, 9}),
       "#00: -00000001"},
      {"the extremes", reply({0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0xE1, 0xF5, 0x05}),
       "#00: -2147483648,#01: 2147483647,#02: 100000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Block60Text(c.packet.data(), static_cast<int32_t>(c.packet.size())), c.text);
  }
  // Lengths below 7 (a packet cut short) never read a value.
  const uint8_t four[] = {0x5A, 0x01, 0x04, 0x60};
  for (int32_t len = 0; len <= 4; ++len) EXPECT_EQ(Block60Text(four, len), "") << len;
  // Twelve and more items keep their two-digit number.
  std::vector<uint8_t> data = {0};
  // Twelve items after the leading byte, item i holding i. The last 13 characters are then the
  // twelfth item, "#11: 00000011".
  for (int i = 0; i < 12; ++i) data.insert(data.end(), {static_cast<uint8_t>(i), 0, 0, 0});
  std::string text = Block60Text(reply(data).data(), static_cast<int32_t>(data.size() + 6));
  EXPECT_EQ(text.substr(text.size() - 13), "#11: 00000011");
}

}  // namespace
