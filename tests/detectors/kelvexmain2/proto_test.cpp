// The matrix detector's wire protocol on byte strings: line assembly with its binary bypass and
// overflow rule, reply words, the identity reply with its range checks, the command lines, the
// run-end estimate and the frame store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "comm/crlfline.h"
#include "drivers/detectors/kelvexmain2/protocol.h"

using namespace vt;
using namespace vt::kelvexmain2;

namespace {

// Records what the byte path hands out; a line "SB<n>" announces n binary bytes.
struct Events : TRxSink {
  // Must be set before any feed, because OnLine calls BeginBinary through it as soon as an "SB"
  // line arrives.
  TKelvexRx* rx = nullptr;
  std::vector<std::string> out;
  // Collects bytes across OnBinary calls, so a block that arrives over many feeds is recorded as
  // one "B:" event.
  std::string binary;
  void OnLine(std::string_view line) override {
    // Flushing first puts the binary bytes received before this line ahead of it in out, keeping
    // the events in arrival order.
    Flush();
    out.push_back("L:" + std::string(line));
    // "SB8" gives stoi("8") = 8, so the next 8 bytes fed go to OnBinary instead of the line
    // assembler; the line itself is recorded first.
    if (line.substr(0, 2) == "SB") rx->BeginBinary(std::stoi(std::string(line.substr(2))));
  }
  void OnOverflow() override {
    Flush();
    out.push_back("overflow");
  }
  void OnBinary(const uint8_t* d, int32_t n) override {
    binary.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  }
  void Flush() {
    // exchange empties binary as it moves it into the event, so a second Flush adds nothing.
    if (!binary.empty()) out.push_back("B:" + std::exchange(binary, {}));
  }
};

// Feeds the bytes in pieces of at most piece bytes; 10 bytes in pieces of 3 go in as 3, 3, 3 and
// 1. Each call uses a fresh receiver and sink, so cases share no state.
std::vector<std::string> FeedAll(const std::string& bytes, size_t piece) {
  TKelvexRx rx;
  Events ev;
  ev.rx = &rx;
  for (size_t i = 0; i < bytes.size(); i += piece)
    rx.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + i,
            static_cast<int32_t>(std::min(piece, bytes.size() - i)), ev);
  // Records a binary block that ends the input with no line after it.
  ev.Flush();
  return ev.out;
}

// In the binary case, "SB8" takes the 8 bytes "\r\n\x1B\0\xFF" and "EN\r", so the "\n" that
// follows ends an empty line, which yields no event, and "AB" is the next line.
TEST(KelvexRx, LinesBinaryBlocksAndOverflowForAnySplit) {
  // One byte more than the 1023 that still fit in a line.
  const std::string longLine(1024, 'Q');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"a line", "RDII DORVEL\r\n", {"L:RDII DORVEL"}},
      {"LF before CR", "GOLD\n\r", {"L:GOLD"}},
      {"CR LF alone", "\r\n\r\n", {}},
      {"short line", "AB\r\n", {"L:AB"}},
      {"control bytes dropped", "GO\x01\x02LD\r\n", {"L:GOLD"}},
      {"CR inside a line", "AB\rCD\n", {"L:ABCD"}},
      {"1023 bytes fit", std::string(1023, 'Z') + "\r\n", {"L:" + std::string(1023, 'Z')}},
      {"overflow drops the rest of the line",
       longLine + "tail\r\nGOLD\r\n",
       {"overflow", "L:GOLD"}},
      {"binary bytes bypass the lines", std::string("SB8\r\n\r\n\x1B\0\xFF", 10) + "EN\r\nAB\r\n",
       {"L:SB8", "B:" + std::string("\r\n\x1B\0\xFF", 5) + "EN\r", "L:AB"}},
      {"binary right after the line", "SB2\r\nxyENYR\r\n", {"L:SB2", "B:xy", "L:ENYR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 1, 2, 3 and 7 split CR LF pairs and the "SB" announcement across feeds; 4096 feeds
    // each case whole.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}})
      EXPECT_EQ(FeedAll(c.bytes, piece), c.events) << "pieces of " << piece;
  }
}

TEST(KelvexRx, AbandonAndResetLeaveBinaryMode) {
  TKelvexRx rx;
  Events ev;
  ev.rx = &rx;
  const std::string s = "SB100\r\nab";
  rx.Feed(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()), ev);
  // 100 bytes were announced and "ab" has been taken, which leaves 98.
  EXPECT_EQ(rx.Remaining(), 98);
  // Without this, "GOLD\r\n" would still be taken as binary bytes of the 100-byte block.
  rx.AbandonBinary();
  const std::string t = "GOLD\r\nhalf";
  rx.Feed(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int32_t>(t.size()), ev);
  ev.Flush();
  EXPECT_EQ(ev.out, (std::vector<std::string>{"L:SB100", "B:ab", "L:GOLD"}));
  // "half" has no line end, so it waits as a 4-byte partial line.
  EXPECT_EQ(rx.LineLength(), 4);
  rx.Reset();
  EXPECT_EQ(rx.LineLength(), 0);
}

// The discard rule is an option: the assembler's present users keep its tail as a line.
TEST(CrLfLineAssembler, OverflowTailIsALineUnlessDiscarded) {
  // With discard false, the bytes after the overflow up to the next line end come out as their own
  // line, "tail"; with true they are dropped.
  for (bool discard : {false, true}) {
    TCrLfLineAssembler a(discard);
    std::vector<std::string> lines;
    int overflows = 0;
    // This assembler takes one byte per call and reports the result of each byte, unlike
    // TKelvexRx::Feed, which takes a buffer and a sink.
    for (char c : std::string(1024, 'Q') + "tail\r\nNEXT\r\n") {
      switch (a.Feed(static_cast<uint8_t>(c))) {
        case TCrLfLineAssembler::lrLine:
          lines.emplace_back(a.Line());
          break;
        case TCrLfLineAssembler::lrOverflow:
          ++overflows;
          break;
        default:
          break;
      }
    }
    // Either way, the overlong line is reported exactly once.
    EXPECT_EQ(overflows, 1);
    const std::vector<std::string> expected =
        discard ? std::vector<std::string>{"NEXT"} : std::vector<std::string>{"tail", "NEXT"};
    EXPECT_EQ(lines, expected);
  }
}

// "ENXR" shows that a known first half alone is not enough, and "abld" shows that matching is
// case-sensitive.
TEST(KelvexReplies, WordsAreMatchedByBothHalves) {
  const struct {
    const char* line;
    TReplyKind kind;
  } cases[] = {
      {"RDII X", TReplyKind::Identity},      {"GOLD", TReplyKind::ExposureDone},
      {"TEST", TReplyKind::ExposureDone},    {"RDMD 1", TReplyKind::Ignored},
      {"CFLD", TReplyKind::ConfigOk},        {"ABLD why", TReplyKind::Aborted},
      {"ENYR", TReplyKind::BlockEnd},        {"ENSR", TReplyKind::BlockEnd},
      {"SBYR 0,0,1", TReplyKind::BlockStart}, {"SBSR 0,0,1", TReplyKind::BlockStart},
      {"ENXR", TReplyKind::Ignored},         {"WROL 1,0", TReplyKind::Outputs},
      {"RDIL 2,1", TReplyKind::Inputs},      {"RDTS 21.5", TReplyKind::Temperature},
      {"abld", TReplyKind::Ignored},         {"XXXX", TReplyKind::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyReply(SplitReply(c.line)), c.kind) << c.line;
  // Op is the first two characters, Dev the next two, and Params whatever follows the space.
  const TReply r = SplitReply("SBYR 0,2,1");
  EXPECT_EQ(r.Op, "SB");
  EXPECT_EQ(r.Dev, "YR");
  EXPECT_EQ(r.Params, "0,2,1");
  EXPECT_EQ(SplitReply("GOLD").Params, "");
}

TEST(KelvexReplies, InputBits) {
  const struct {
    uint8_t before;
    const char* params;
    uint8_t after;
  } cases[] = {
      {0, "2,1", 4}, {4, "2,0", 0}, {4, "2,5", 0}, {0, "9,1", 0},
      {0, "-1,1", 0}, {0, "2", 0}, {1, "", 1},   {0, "7,1", 128},
      {4, "2,", 4},   {4, "2,,", 0}, {0, ",1", 1}, {4, "2,0,", 0},  // a trailing comma adds no field
  };
  // "bit,value" sets the bit for 1 and clears it otherwise: "2,1" on 0 gives 4, "7,1" gives 128,
  // and "2,5" on 4 gives 0. "2," has only one field and changes nothing. "2,," has an empty value
  // and clears the bit, and ",1" with an empty bit field sets bit 0.
  for (const auto& c : cases) EXPECT_EQ(ApplyInputs(c.before, c.params), c.after) << c.params;
}

// before is the identity before parsing, so the cases show which refused or missing fields keep
// their earlier values.
struct IdentityCase {
  const char* name;
  std::string params;
  uint8_t protMode;
  TIdentity before;
  int32_t width, height, bytesPerPoint;
  bool to16;
  std::vector<std::string> refused;
};

TEST(KelvexIdentity, FieldsAndRangeChecks) {
  // The fields are the name with its "widthxheight" word, the width, bits per point, element
  // width, MaxSp, and further fields that include the G and T flag letters and the two device
  // limits.
  const std::string example = "DORVEL-2 2048x3,2048,16,25,2,0,0,G,T,0.0,65535.0";
  TIdentity sized;
  sized.Width = 2048;
  sized.Height = 3;
  const IdentityCase cases[] = {
      {"the example, not configured", example, 255, {}, 2048, 3, 2, true, {}},
      {"the example, ProtMode 0", example, 0, {}, 2048, 3, 4, false, {}},
      {"32-bit points", "KELVEX 64x8,64,32", 255, {}, 64, 8, 4, false, {}},
      {"8-bit points become 4 bytes", "KELVEX 64x8,64,8", 255, {}, 64, 8, 4, false, {}},
      {"24-bit points change nothing", "KELVEX 64x8,64,24", 255, {}, 64, 8, 4, false,
       {"Identity value out of range: BytesPerPoint=3"}},
      {"width 0", "KELVEX 64x8,0,32", 255, sized, 2048, 8, 4, false,
       {"Identity value out of range: Width=0"}},
      {"width not a number", "KELVEX,abc", 255, sized, 2048, 3, 4, false,
       {"Identity value out of range: Width=0"}},
      {"frame over 64 MiB", "KELVEX 1x5000,5000000,32", 255, sized, 5000000, 3, 4, false,
       {"Identity value out of range: Height=5000"}},
      {"height making the frame too large", "KELVEX 9000000x9,9000000,32", 255, {}, 9000000,
       0, 4, false, {"Identity value out of range: Height=9"}},
      {"height 0", "KELVEX 64x0,64", 255, sized, 64, 3, 4, false,
       {"Identity value out of range: Height=0"}},
      {"height not strictly decimal", "KELVEX 64x3a,64", 255, sized, 64, 3, 4, false, {}},
      {"no second word", "KELVEXx,64", 255, sized, 64, 3, 4, false, {}},
      {"an empty first word keeps the parts", " 64x7,64", 255, sized, 64, 7, 4, false, {}},
      {"x only at the first character", "x 64y7,64", 255, sized, 64, 3, 4, false, {}},
      // A trailing comma adds no empty field; an empty one inside the text is a field.
      {"a trailing comma after the width", "KELVEX 64x8,64,", 255, {}, 64, 8, 4, false, {}},
      {"a trailing comma after the name", "KELVEX 64x8,", 255, sized, 2048, 8, 4, false, {}},
      {"an empty field inside", "KELVEX 64x8,64,,25", 255, {}, 64, 8, 4, false,
       {"Identity value out of range: BytesPerPoint=0"}},
      {"a bare reply keeps everything", "", 255, sized, 2048, 3, 4, false, {}},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIdentity id = c.before;
    // Starts true, so the cases that expect false show that the parse cleared it.
    bool to16 = true;
    std::vector<std::string> refused;
    ParseIdentity(c.params, c.protMode, id, to16, refused);
    EXPECT_EQ(id.Width, c.width);
    EXPECT_EQ(id.Height, c.height);
    EXPECT_EQ(id.BytesPerPoint, c.bytesPerPoint);
    EXPECT_EQ(to16, c.to16);
    EXPECT_EQ(refused, c.refused);
    // Whatever the reply, every case leaves BlockCount at 3.
    EXPECT_EQ(id.BlockCount, 3);
    // The product is taken in 64 bits because 9000000 × 9 × 4 = 324000000 overflows 32 bits; no
    // accepted combination may exceed MaxFrameBytes.
    EXPECT_LE(int64_t{id.Width} * id.Height * id.BytesPerPoint, MaxFrameBytes);
  }
}

TEST(KelvexIdentity, ExampleValuesAndTheFoundLine) {
  TIdentity id;
  bool to16;
  std::vector<std::string> refused;
  ParseIdentity("DORVEL-2 2048x3,2048,16,25,2,0,0,G,T,0.0,65535.0", 255, id, to16, refused);
  // The name is the whole first field, size word included.
  EXPECT_EQ(id.DeviceName, "DORVEL-2 2048x3");
  // The field "25" becomes 0.025.
  EXPECT_DOUBLE_EQ(id.ElWidth, 0.025);
  EXPECT_EQ(id.MaxSp, 2);
  EXPECT_TRUE(id.HasModelG);
  EXPECT_TRUE(id.HasTempSensor);
  EXPECT_EQ(id.DevMax, 65535.0);
  // 16 bits with ProtMode 255 gave ptsize 2; the protocol argument 1 is printed as 1, and 255 is
  // printed as -1 below.
  EXPECT_EQ(DeviceFoundLine(id, 1, 0),
            "Device \"DORVEL-2 2048x3\" found array=2048 ptsize=2 maxsp=2 elwidth=0.025 "
            "devmin=0.0 devmax=65535.0 protocol=1 videomode=0");
  id.BytesPerPoint = 4;
  EXPECT_EQ(DeviceFoundLine(id, 255, 1),
            "Device \"DORVEL-2 2048x3\" found array=2048 ptsize=4 maxsp=2 elwidth=0.025 "
            "devmin=0.0 devmax=65535.0 protocol=-1 videomode=1");
  // Flags by their letters; short replies leave the rest alone.
  TIdentity other;
  // The lower-case "g" does not set HasModelG, while "Y" sets HasTempSensor just as "T" did.
  ParseIdentity("ONDREL,10,32,1,1,x,y,g,Y", 255, other, to16, refused);
  EXPECT_FALSE(other.HasModelG);
  EXPECT_TRUE(other.HasTempSensor);
  // A reply with only the name leaves the width 10 from the previous reply.
  ParseIdentity("ONDREL", 255, other, to16, refused);
  EXPECT_EQ(other.Width, 10);
  // A bare identity reply keeps the name; trailing commas keep the values they would follow.
  ParseIdentity("", 255, id, to16, refused);
  EXPECT_EQ(id.DeviceName, "DORVEL-2 2048x3");
  ParseIdentity("DORVEL-2 2048x3,2048,16,", 255, id, to16, refused);
  EXPECT_DOUBLE_EQ(id.ElWidth, 0.025);
  ParseIdentity("DORVEL-2 2048x3,2048,16,25,2,0,0,G,T,0.0,", 255, id, to16, refused);
  EXPECT_EQ(id.DevMax, 65535.0);
  ParseIdentity("DORVEL-2 2048x3,2048,16,25,2,0,0,G,T,", 255, id, to16, refused);
  EXPECT_EQ(id.DevMin, 0.0);
  EXPECT_EQ(id.DevMax, 65535.0);
  EXPECT_TRUE(refused.empty());
}

TEST(KelvexCommands, ConfigurationLinesWithTheirRounding) {
  TConfig c;
  c.StartDelayMs = 5.4;
  c.FramePauseMs = 10;
  c.Accumulations = 3;
  c.NoiseMode = 1;
  c.AcqMode = 1;
  c.IntegrationMs = 10;
  // 5.4 ms rounds to 5, and NoiseMode 1 gives the letter Y in the eighth field.
  EXPECT_EQ(ConfigLine(c), "LDCF 5,0,10,3,N,S,0,Y,1");
  // 5.4 ms becomes 540000 and 10 ms becomes 1000000, so each millisecond is 100000 units.
  EXPECT_EQ(PulseLine(c), "PGWR 0,540000,1000000");
  EXPECT_EQ(RunEndEstimate(1000, c), 1000 + 1645);

  const struct {
    int32_t p3012;
    bool p3013;
    uint8_t noise;
    const char* line;
  } letters[] = {
      {1, true, 0, "LDCF 5,0,10,3,N,B,0,N,1"}, {2, true, 2, "LDCF 5,0,10,3,N,M,0,B,1"},
      {0, false, 3, "LDCF 5,0,10,3,N,S,0,S,1"}, {0, false, 4, "LDCF 5,0,10,3,N,S,0,,1"},
  };
  // Param3012 gives B for 1, M for 2 and S for 0 in the sixth field; NoiseMode gives N for 0, B
  // for 2 and S for 3, and leaves the field empty for 4.
  for (const auto& l : letters) {
    c.Param3012 = l.p3012;
    c.Param3013 = l.p3013;
    c.NoiseMode = l.noise;
    EXPECT_EQ(ConfigLine(c), l.line);
  }
  // Halves go to even.
  TConfig h;
  h.StartDelayMs = 2.5;
  h.Param1016 = 3.5;
  h.FramePauseMs = -0.5;
  h.Param1017 = 0.5;
  h.IntegrationMs = 0.25;
  // 2.5 gives 2, 3.5 gives 4 and -0.5 gives 0.
  EXPECT_EQ(ConfigLine(h), "LDCF 2,4,0,1,N,S,0,N,1");
  EXPECT_EQ(PulseLine(h), "PGWR 0,250000,25000");
  // The first argument picks SR for 1 and YR for 0; the second number sent is the count minus one,
  // so 3 gives 2.
  EXPECT_EQ(BlockRequestLine(1, 3), "SRSB 0,2");
  EXPECT_EQ(BlockRequestLine(0, 1), "YRSB 0,0");
}

TEST(KelvexCommands, RunEndEstimateSaturates) {
  TConfig c;
  c.Accumulations = 1000000;
  c.FramePauseMs = 9e18;
  // 1000000 accumulations × 9e18 ms is past the int64 range, so the estimate clamps to the maximum
  // rather than wrapping.
  EXPECT_EQ(RunEndEstimate(5, c), std::numeric_limits<int64_t>::max());
  c.FramePauseMs = -9e18;
  c.IntegrationMs = -9e18;
  // The negative sum clamps as well, and the result sits 1500 above the int64 minimum.
  EXPECT_EQ(RunEndEstimate(5, c), std::numeric_limits<int64_t>::min() + 1500);
  EXPECT_FALSE(Sendable(std::nan("")));
  // 1e19 lies above the int64 maximum of about 9.22e18, so it cannot be sent; -9e18 lies inside
  // the range.
  EXPECT_FALSE(Sendable(1e19L));
  EXPECT_TRUE(Sendable(-9e18L));
}

TEST(KelvexFrames, StoreWrapsRecordsAndNeverWritesPastTheBuffer) {
  TFrameStore s;
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // No frame buffer: counted and dropped.
  EXPECT_EQ(s.Store(bytes, 10, true, 0), 0);
  EXPECT_EQ(s.Position(), 10);
  EXPECT_FALSE(s.HasFrame());

  s.Allocate(4, true, 3);
  EXPECT_EQ(s.ReferenceCount(), 3);
  // The bytes 1..4 and 5..8 each fill the 4-byte frame; 9 and 10 then overwrite its start, which
  // leaves {9, 10, 7, 8} at position 2.
  EXPECT_EQ(s.Store(bytes, 10, true, 1), 2);  // two whole frames and two bytes more
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(std::vector<uint8_t>(s.Frame(), s.Frame() + 4), (std::vector<uint8_t>{9, 10, 7, 8}));
  ASSERT_NE(s.Reference(1), nullptr);
  EXPECT_EQ(s.Reference(1)[0], 9);
  // Reference 0 was never recorded and still holds zeros.
  EXPECT_EQ(s.Reference(0)[0], 0);
  EXPECT_EQ(s.Reference(3), nullptr);
  EXPECT_EQ(s.Reference(-1), nullptr);

  // Not recording, or an index out of range: only the frame changes.
  s.BeginBlock();
  // The 4 bytes complete one frame, but with recording off and index 7 out of range, reference 1
  // keeps its 9.
  EXPECT_EQ(s.Store(bytes, 4, true, 7), 1);
  EXPECT_EQ(s.Reference(1)[0], 9);
  // A new size without reference frames: the old ones no longer fit the frame.
  s.Allocate(6, false, 3);
  EXPECT_EQ(s.Reference(1), nullptr);
  // A negative size and a size above MaxFrameBytes both leave no frame buffer.
  s.Allocate(-5, false, 3);
  EXPECT_FALSE(s.HasFrame());
  s.Allocate(MaxFrameBytes + 1, false, 3);
  EXPECT_FALSE(s.HasFrame());
}

TEST(KelvexFrames, ReferenceSubtractionAndConversion) {
  uint16_t frame[3] = {100, 130, 7};
  const uint16_t ref[3] = {130, 100, 7};
  // The subtraction gives the distance per 16-bit sample: 100 against 130 and 130 against 100 both
  // give 30, and equal samples give 0.
  SubtractReference(reinterpret_cast<uint8_t*>(frame), reinterpret_cast<const uint8_t*>(ref), 3);
  EXPECT_EQ(frame[0], 30);
  EXPECT_EQ(frame[1], 30);
  EXPECT_EQ(frame[2], 0);
  const uint8_t raw[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x00, 0x00};
  double out[2];
  // Reads little-endian signed 32-bit samples: FF FF FF FF is -1, and 01 02 00 00 is 0x0201, which
  // is 513.
  Convert32(raw, 2, out);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], 513.0);
}

}  // namespace
