// Number and text conversions for device protocols, hex dumps, resource strings and questions
// about the host process. Parsing never depends on the process locale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

std::string IntToStr(int32_t value);
// Decimal text right-aligned in width characters; a longer number is not cut.
std::string IntToStrWidth(int32_t value, int width);

// Integer syntax: leading blanks and tabs, optional sign, then decimal digits or a base prefix
// ("$", "0x", "0X", "x", "X" hexadecimal; "%" binary; "&" octal) and digits of that base, up
// to the end of the text. Decimal must fit the signed range; a prefixed value must fit the
// unsigned range of the same width and is taken as its two's complement ("$FFFFFFFF" = -1).
bool TryIntSyntax(std::string_view s, int32_t& value);
bool TryInt64Syntax(std::string_view s, int64_t& value);
// The integer syntax, 0 when the whole text does not parse.
int32_t IntOrZero(std::string_view s);

// Real syntax: leading blanks and tabs, [sign] digits [("." | ",") digits] [("e" | "E") [sign]
// digits], at least one mantissa digit, nothing after it; no inf, nan or hex. A value beyond
// the range of the type is invalid.
bool TryFloatSyntax(std::string_view s, long double& value);
bool TryFloatSyntax(std::string_view s, double& value);
// The real syntax with every "," taken as ".", 0.0 when the whole text does not parse.
double FloatOrZero(std::string_view s);

// head := the text of s before the first delim, s := the text after it (with skipRepeats also
// without further leading delims). Without a delim head := s and s becomes empty.
void GetToken(std::string& s, char delim, std::string& head);
void GetTokenEx(std::string& s, char delim, bool skipRepeats, std::string& head);

char NibbleToHex(uint8_t v);      // "0".."9", "A".."F" of the low four bits
std::string ByteToHex(uint8_t b);  // two upper-case digits, high nibble first
// With withCount: IntToStrWidth(count, 2) + ":"; then " XX" per byte. A null buffer or a
// negative count dumps no bytes.
void HexDump(const void* buffer, int32_t count, bool withCount, std::string& s);
std::string HexDump(const void* buffer, int32_t count, bool withCount);
// "$.." and "0x.." (longer than 2) by the integer syntax; exactly four characters as four hex
// digits; anything else 0.
int32_t HexToInt(std::string_view s);

// A compiled-in resource string: a device unit defines one per caption, e.g.
//   constexpr ResourceString sstop{u"Стоп"};
struct ResourceString {
  const char16_t* text;
};
// The entry's text; an absent entry gives the empty text. Never raises.
std::u16string ResString(const ResourceString* entry) noexcept;
// The entry's text as UTF-8 (unpaired surrogates become U+FFFD). Never raises.
std::string ResStringUtf8(const ResourceString* entry) noexcept;
std::string Utf16ToUtf8(std::u16string_view s);

class Process {
 public:
  // Command-line argument i of the host process (from /proc/self/cmdline); empty when absent.
  static std::string ParamStr(int i);
  // The absolute path of the host executable (/proc/self/exe; argv[0] only if that fails).
  static std::string ExeName();
  static int LastError();  // errno of the calling thread
  static std::string ErrorText(int code);
  static std::string LastErrorText();
  static std::string GetEnv(const std::string& name);  // empty when unset

  Process() = delete;
};

}  // namespace vt
