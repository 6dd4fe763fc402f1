/*
 * Writes console lines for the message functions. WriteMsgFmt picks one of three line forms by
 * level. Each form formats the text through Body, adds a stamp or label where one is needed, and
 * appends the newline. The finished line goes to WriteText, which tries the given descriptor first
 * and falls back to standard output.
 */
#include "framework/strutils.h"

#include "framework/msglog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vt {
namespace {

// Descriptor 1 is standard output, the fallback of WriteText.
constexpr int kStdOut = 1;

std::string_view Label(uint8_t kind) {
  switch (kind) {
    case MsgKindMessage: return "Message! ";
    case MsgKindError: return "Error! ";
    default: return {};
  }
}

// The text of Fmt, formatted only when arguments are given.
std::string Body(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return args.size() == 0 ? std::string(fmt) : Format(fmt, args);
}

}  // namespace

std::string TimeStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  // Milliseconds come from the nanoseconds: 123456789 ns / 1000000 = 123, which prints as ".123".
  return Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d",
                {lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                 static_cast<int>(ts.tv_nsec / 1000000)});
}

bool WriteToHandle(int handle, std::string_view s) {
  // A handle of -1 is refused here, so WriteText sends the text to standard output instead.
  if (handle == -1) return false;
  if (s.empty()) return true;
  return WriteNoSigpipe(handle, s);
}

void WriteText(std::string_view s, int handle) {
  // The result of the fallback write is ignored, so a failed line is lost without notice.
  if (!WriteToHandle(handle, s)) WriteToHandle(kStdOut, s);
}

void WriteLine(std::string_view s, int handle) {
  std::string line;
  line.reserve(s.size() + 1);
  // The newline is added to the same buffer, so text and newline leave in a single write call.
  line.append(s).push_back('\n');
  WriteText(line, handle);
}

void WriteFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int handle) {
  WriteText(Body(fmt, args), handle);
}

void WriteLineFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int handle) {
  WriteLine(Body(fmt, args), handle);
}

// The prefix and the stamp are put in front of the formatted text rather than into the format,
// so that they can never be read as directives.
std::string WritePrefixedFmt(std::string_view prefix, std::string_view fmt,
                             std::initializer_list<FmtArg> args) {
  std::string body = Body(fmt, args);
  std::string line;
  // The 24 bytes hold the 23-character stamp and the tab; the final 1 is for the newline added
  // later.
  line.reserve(prefix.size() + 24 + body.size() + 1);
  line.append(prefix).append(TimeStamp()).append("\t").append(body);
  return line;
}

void WritePrefixedLine(std::string_view prefix, std::string_view fmt,
                       std::initializer_list<FmtArg> args, int handle) {
  WriteLine(WritePrefixedFmt(prefix, fmt, args), handle);
}

void WriteStampedFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int handle) {
  WritePrefixedLine({}, fmt, args, handle);
}

void WriteMsgFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int32_t level,
                 uint8_t kind, int handle) {
  // MsgVerbosity is 0, so every positive level returns here before anything is formatted.
  if (level > MsgVerbosity) return;
  if (level == 0)
    WriteStampedFmt(fmt, args, handle);
  else if (level == -1)
    WritePrefixedLine(Label(kind), fmt, args, handle);
  else
    WriteLineFmt(fmt, args, handle);
}

void WriteMsg(std::string_view text, int32_t level, uint8_t kind, int handle) {
  // The text goes in as the "%s" argument, so any '%' in it is printed as it stands.
  WriteMsgFmt("%s", {text}, level, kind, handle);
}

}  // namespace vt
