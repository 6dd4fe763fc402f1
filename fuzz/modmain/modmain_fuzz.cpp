// Fuzzes the laser modulator's line assembler and reply decoder with arbitrary byte streams: lines
// stay within the cap and trimmed, reply parts and texts point into the line or its fields, and
// the counters agree with what was seen.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drivers/sources/modmain/protocol.h"

using namespace vt::modmain;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool InFields(std::string_view text, const vt::TStrLst& fields) {
  if (text.empty()) return true;
  for (const std::string& f : fields)
    if (text.data() == f.data() && text.size() == f.size()) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLineAssembler a;
  vt::TStrLst fields;
  int32_t lines = 0, drops = 0, rejected = 0;
  for (size_t i = 0; i < size; ++i) {
    switch (a.Feed(data[i])) {
      case TByteResult::None:
        break;
      case TByteResult::Line: {
        ++lines;
        std::string_view line = a.Line();
        if (line.size() > MaxLine || !a.RxBuf.empty()) std::abort();
        if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) std::abort();
        for (char c : line)
          if (static_cast<uint8_t>(c) < 32) std::abort();
        TReplyParts p = SplitReply(line);
        if (!Inside(p.ReplyWord, line) || !Inside(p.ReplyOp, line) || !Inside(p.ReplyUnit, line) ||
            !Inside(p.ReplyArgs, line) || p.ReplyWord.size() > 4)
          std::abort();
        TReply r = DecodeReply(line, fields);
        if (r.Word != p.ReplyWord) std::abort();
        if (!Inside(r.Text, line) && !InFields(r.Text, fields)) std::abort();
        if (r.Error) {
          ++rejected;
          a.CountError();
        }
        break;
      }
      case TByteResult::Overflow:
        ++drops;
        if (!a.Dropping || !a.RxBuf.empty()) std::abort();
        break;
    }
    if (a.RxBuf.size() > MaxLine) std::abort();
  }
  if (a.PacketCount != lines || a.ErrorCount != drops + rejected) std::abort();
  return 0;
}
