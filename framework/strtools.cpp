/*
 * Splits, cuts and joins 8-bit texts; each function works only on the text and list it is given,
 * with no shared state.
 */
#include "framework/strtools.h"

namespace vt {

std::string ReplaceChar(std::string_view s, char oldCh, char newCh) {
  std::string r(s);
  for (char& c : r)
    if (c == oldCh) c = newCh;
  return r;
}

void CutToken(std::string& s, char delim, std::string& token) {
  size_t p = s.find(delim);
  if (p == std::string::npos) {
    // With no delimiter the whole text is moved into token, and s is cleared because a moved-from
    // string has no guaranteed content.
    token = std::move(s);
    s.clear();
    return;
  }
  token = s.substr(0, p);
  s.erase(0, p + 1);
}

void AppendToStrLst(std::string_view s, TStrLst& list) { list.emplace_back(s); }

int32_t SplitString(std::string_view s, std::string_view delims, TStrLst& parts, uint8_t flags) {
  parts.clear();
  if (flags & SplitWhole) {
    // Bit 1 has no meaning here. An empty delimiter is never found, so s is the one part
    // (searching for "" would match at every position without consuming anything).
    std::string_view rest = s;
    if (!delims.empty()) {
      // Each found delimiter ends a part, and the search goes on after it. For example "a::b::"
      // with "::" gives "a", "b" and an empty last part, so the answer is 3.
      for (size_t p; (p = rest.find(delims)) != std::string_view::npos;) {
        parts.emplace_back(rest.substr(0, p));
        rest.remove_prefix(p + delims.size());
      }
    }
    parts.emplace_back(rest);
  } else {
    std::string cur;
    for (char c : s) {
      if (delims.find(c) == std::string_view::npos) {
        cur += c;
        continue;
      }
      // A delimiter ends the current part. Two delimiters in a row give an empty part unless
      // SplitSkipEmpty is set.
      if (!cur.empty() || !(flags & SplitSkipEmpty)) parts.push_back(cur);
      cur.clear();
    }
    // Only a non-empty remainder is added, so "a,b," gives two parts, not three.
    if (!cur.empty()) parts.push_back(std::move(cur));
  }
  return static_cast<int32_t>(parts.size());
}

void TrailingDigits(std::string_view s, std::string& digits) { digits = TrailingDigits(s); }

std::string TrailingDigits(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  return std::string(s.substr(i));
}

void AppendSep(std::string& s, std::string_view item, std::string_view sep) {
  if (!s.empty()) s.append(sep);
  s.append(item);
}

}  // namespace vt
