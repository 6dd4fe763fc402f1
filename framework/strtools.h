// Splitting and editing of 8-bit texts: key paths, comm-name parameters, reply lines.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

using TStrLst = std::vector<std::string>;

// SplitString flags: bit 0 takes Delims as one whole delimiter text; bit 1 (character mode only)
// skips empty parts.
constexpr uint8_t SplitWhole = 1;
constexpr uint8_t SplitSkipEmpty = 2;

// A copy of s with every oldCh replaced by newCh.
std::string ReplaceChar(std::string_view s, char oldCh, char newCh);
// token := the text before the first delim; it and the delim leave s. Without a delim all of s
// moves to token.
void CutToken(std::string& s, char delim, std::string& token);
void AppendToStrLst(std::string_view s, TStrLst& list);
// Splits s into parts (cleared first) and answers their number. Character mode: every
// character of delims splits; a trailing delimiter never gives an empty last part. Whole mode:
// delims is one delimiter text; empty parts are kept, also a last one.
int32_t SplitString(std::string_view s, std::string_view delims, TStrLst& parts, uint8_t flags);
// The run of decimal digits at the end of s ("COM12" -> "12"); empty when s does not end in one.
void TrailingDigits(std::string_view s, std::string& digits);
std::string TrailingDigits(std::string_view s);
// s := item when s is empty, else s + sep + item.
void AppendSep(std::string& s, std::string_view item, std::string_view sep);

}  // namespace vt
