#include "framework/pathtools.h"

#include <sys/stat.h>

namespace vt {

bool FileSystem::FileExists(const std::string& name) {
  struct stat st {};
  // A name with a NUL in it would be cut short there and ask about another file.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  return stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FileName::ExtractFilePath(std::string_view name) {
  size_t p = name.rfind('/');
  return p == std::string_view::npos ? std::string() : std::string(name.substr(0, p + 1));
}

}  // namespace vt
