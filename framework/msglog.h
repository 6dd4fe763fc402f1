// One log line to standard output, optionally behind a "dd.mm.hh.nn.ss.zzz" time stamp and a TAB.
#pragma once
#include <string>
#include <string_view>

namespace vt {

void WriteMessage(std::string_view msg, bool withTime);
void WriteMessage2(std::string_view msg, std::string_view prefix1, std::string_view prefix2,
                   bool withTime);
// Writes all of s to fd. A reader that has gone away (a closed pipe) fails the write instead of
// raising SIGPIPE in the host process: the signal is blocked for this thread during the write
// and a SIGPIPE it caused is taken back.
bool WriteNoSigpipe(int fd, std::string_view s);
// The local time stamp "dd.mm.hh.nn.ss.zzz" for the given wall-clock time.
std::string LogTimeStamp(int64_t unixMs);

}  // namespace vt
