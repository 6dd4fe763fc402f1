// One log line to standard output, optionally behind a "dd.mm.hh.nn.ss.zzz" time stamp and a TAB.
#pragma once
#include <string>
#include <string_view>

namespace vt {

void WriteMessage(std::string_view msg, bool withTime);
void WriteMessage2(std::string_view msg, std::string_view prefix1, std::string_view prefix2,
                   bool withTime);
// The local time stamp "dd.mm.hh.nn.ss.zzz" for the given wall-clock time.
std::string LogTimeStamp(int64_t unixMs);

}  // namespace vt
