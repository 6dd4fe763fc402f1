// File-system and file-name questions.
#pragma once
#include <string>
#include <string_view>

namespace vt {

class FileSystem {
 public:
  // True when name exists and is not a directory; symbolic links are followed. A name holding a
  // NUL names no file.
  static bool FileExists(const std::string& name);
  FileSystem() = delete;
};

class FileName {
 public:
  // The directory part up to and including the last "/"; empty when name holds none.
  static std::string ExtractFilePath(std::string_view name);
  FileName() = delete;
};

}  // namespace vt
