// Fuzzes the vacuum controller's line assembler and reply decoder with arbitrary byte streams,
// and the configuration command with arbitrary range values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "drivers/sources/vacmain/protocol.h"
#include "framework/base.h"

using namespace vt::vacmain;

// Each byte goes through the assembler once. A completed line is decoded, an overflow or bad
// character is checked, and the totals are compared with the counts kept here after the loop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLineAssembler a;
  vt::TStrLst fields;
  int32_t lines = 0, bad = 0;
  for (size_t i = 0; i < size; ++i) {
    switch (a.Feed(data[i])) {
      case TByteResult::None:
        break;
      case TByteResult::Line: {
        ++lines;
        const std::string& line = a.Taken();
        if (line.size() > MaxLine) std::abort();
        // The same fields list is reused for every line, and DecodeReply reads the line the
        // assembler just handed over.
        TReply r = DecodeReply(line, fields);
        // Texts point into the line.
        if (!r.Text.empty() &&
            (r.Text.data() < line.data() || r.Text.data() + r.Text.size() > line.data() + line.size()))
          std::abort();
        // Replies that cannot be used are counted as errors by the caller, so ErrorCount can end
        // above the bad-character count.
        if (r.Kind == TReplyKind::WrongReadings || r.Kind == TReplyKind::Unknown) a.CountError();
        break;
      }
      case TByteResult::Overflow:
        // An overflow hands over exactly MaxLine + 1 bytes and leaves no CR pending.
        if (a.Taken().size() != MaxLine + 1 || a.CRSeen) std::abort();
        break;
      case TByteResult::BadChar:
        ++bad;
        break;
    }
    if (a.RxBuf.size() > MaxLine) std::abort();
  }
  if (a.PacketCount != lines || a.ErrorCount < bad) std::abort();

  // The leading bytes are read as two doubles of any bit pattern; ConfigCommand may refuse them
  // with EConvertError, and otherwise the command must start with the VCCF prefix.
  if (size >= sizeof(double) * 2) {
    double pa, pb;
    std::memcpy(&pa, data, sizeof pa);
    std::memcpy(&pb, data + sizeof pa, sizeof pb);
    try {
      std::string cmd = ConfigCommand(pa, pb);
      if (cmd.compare(0, 5, "VCCF ") != 0) std::abort();
    } catch (const vt::EConvertError&) {
    }
  }
  return 0;
}
