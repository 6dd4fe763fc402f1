/*
 * Builds the on and off command texts, resets the line assembler and turns a trimmed reply line
 * into a TReply by byte positions and comma-separated fields. DecodeReply tests the whole word
 * first (RDII, STOP), then the unit in bytes 3-4, then the operation in bytes 1-2. Fields are
 * split only for the replies that need them, into the caller's scratch list.
 */
#include "drivers/sources/modmain/protocol.h"

#include <algorithm>

namespace vt::modmain {

std::string ModulatorCommand(bool on) {
  std::string s(cmdModConfig);
  s += on ? 'Y' : 'N';
  return s;
}

std::string LaserCommand(bool on) {
  std::string s(cmdLaserConfig);
  s += on ? 'Y' : 'N';
  return s;
}

void TLineAssembler::Reset() {
  PacketCount = 0;
  ErrorCount = 0;
  RxBuf.clear();
  Dropping = false;
}

// Examples: "-2147483648" passes because the negative limit is one higher, "2147483648" fails, and
// "+" and "" fail. The loop stops once the value passes the limit, so a long run of digits cannot
// overflow v.
bool IsDecimalInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  int64_t v = 0;
  const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : INT32_MAX;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > limit) return false;
  }
  return true;
}

// For "STMD Y": word STMD, op ST, unit MD, args Y. For "ST" the unit and args stay empty; byte 5
// is skipped whatever it holds.
TReplyParts SplitReply(std::string_view line) {
  TReplyParts p;
  p.ReplyWord = line.substr(0, std::min<size_t>(4, line.size()));
  p.ReplyOp = line.substr(0, std::min<size_t>(2, line.size()));
  if (line.size() > 2) p.ReplyUnit = line.substr(2, std::min<size_t>(2, line.size() - 2));
  if (line.size() > 5) p.ReplyArgs = line.substr(5);
  return p;
}

TReply DecodeReply(std::string_view line, TStrLst& fields) {
  const TReplyParts p = SplitReply(line);
  TReply r;
  r.Word = p.ReplyWord;
  // Splits only on demand; Text taken from fields[0] stays valid until the next decode reuses
  // fields.
  auto split = [&] { return SplitString(p.ReplyArgs, ",", fields, 0); };
  if (p.ReplyWord == "RDII") {
    if (split() >= 3) {
      r.Kind = TReplyKind::Identity;
      r.Text = fields[0];
    } else {
      r.Kind = TReplyKind::ShortIdentity;
      r.Error = true;
    }
  } else if (p.ReplyWord == "STOP") {
    r.Kind = TReplyKind::Stop;
  } else if (p.ReplyUnit == "MD") {
    if (p.ReplyOp == "CF" || p.ReplyOp == "ST") {
      if (split() >= 1) {
        r.Kind = TReplyKind::ModState;
        r.Text = fields[0];
      } else {
        r.Kind = TReplyKind::ModBad;
        r.Error = true;
      }
    } else if (p.ReplyOp == "WR") {
      if (split() >= 1) {
        r.Kind = TReplyKind::ModWritten;
        r.Error = !IsDecimalInt(fields[0]);
      } else {
        r.Kind = TReplyKind::ModBad;
        r.Error = true;
      }
    } else if (p.ReplyOp == "RD") {
      if (split() >= 2) {
        r.Kind = TReplyKind::ModState;
        r.Text = fields[0];
        r.Error = !IsDecimalInt(fields[1]);
      } else {
        r.Kind = TReplyKind::ModBad;
        r.Error = true;
      }
    } else {
      r.Kind = TReplyKind::ModUnknown;
    }
  } else if (p.ReplyUnit == "LS") {
    if (p.ReplyOp == "CF") {
      r.Kind = TReplyKind::LaserConfig;
    } else if (p.ReplyOp == "ST" || p.ReplyOp == "RD") {
      r.Kind = TReplyKind::LaserState;
      r.Text = p.ReplyArgs;
    } else {
      r.Kind = TReplyKind::LaserUnknown;
    }
  } else {
    // Only a reply for neither unit is an error here; an unknown operation of a known unit is not.
    r.Kind = TReplyKind::Unknown;
    r.Error = true;
  }
  return r;
}

}  // namespace vt::modmain
