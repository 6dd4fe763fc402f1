#include "framework/pathtools.h"

#include <sys/stat.h>

namespace vt {

bool FileSystem::FileExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FileName::ExtractFilePath(std::string_view name) {
  size_t p = name.rfind('/');
  return p == std::string_view::npos ? std::string() : std::string(name.substr(0, p + 1));
}

}  // namespace vt
