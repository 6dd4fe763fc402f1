// The console writer of the transport and thread code: a message is formatted, filtered by level
// against a fixed verbosity threshold, given a time stamp and a label, and written to standard
// output as one line in one write call (lines of different threads never mix).
//
//   level >= 1   dropped
//   level 0      "yyyy-mm-dd hh:nn:ss.zzz" TAB text LF
//   level -1     label, stamp, TAB, text, LF (Kind 0 "Message! ", Kind 1 "Error! ", else none)
//   level <= -2  text LF
//
// Formatting goes through vt::Format and only when arguments are given, so a text without
// arguments is written as it stands. Outside text belongs in an argument ("%s"), never in Fmt.
// A format that does not match its arguments raises EConvertError to the caller.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/textfmt.h"

namespace vt {

// Verbosity threshold: messages whose level is above it are dropped.
constexpr int32_t MsgVerbosity = 0;

// Label kinds of level -1 messages.
constexpr uint8_t MsgKindMessage = 0;  // "Message! "
constexpr uint8_t MsgKindError = 1;    // "Error! "

// The main entry; Handle is a file descriptor or -1 for standard output.
void WriteMsgFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int32_t level,
                 uint8_t kind, int handle = -1);
// WriteMsgFmt with "%s" and Text as its one argument: Text is never taken as a format.
void WriteMsg(std::string_view text, int32_t level, uint8_t kind, int handle = -1);

// Local date and time "yyyy-mm-dd hh:nn:ss.zzz".
std::string TimeStamp();

// The building blocks of WriteMsgFmt.
void WriteStampedFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int handle);
std::string WritePrefixedFmt(std::string_view prefix, std::string_view fmt,
                             std::initializer_list<FmtArg> args);
void WritePrefixedLine(std::string_view prefix, std::string_view fmt,
                       std::initializer_list<FmtArg> args, int handle);
void WriteLineFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int handle);
void WriteLine(std::string_view s, int handle);
void WriteFmt(std::string_view fmt, std::initializer_list<FmtArg> args, int handle);
// Writes S to Handle; when that fails, to standard output (whose failure is ignored).
void WriteText(std::string_view s, int handle);
// One write call of all of S; false for Handle -1 or when not all bytes were written.
bool WriteToHandle(int handle, std::string_view s);

}  // namespace vt
