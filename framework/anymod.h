// Loading a shared object by file name.
#pragma once
#include <string>

namespace vt {

class Module {
 public:
  // Loads name with immediate binding (a module whose functions do not all resolve fails to
  // load), the name handed to the loader unchanged (a relative name with "/" resolves against the
  // working directory, a bare name through the loader's search path). Answers the handle, or
  // nullptr on failure; the loader's reason is then in LastError(), for the caller to log on a
  // line of its own after its own failure line.
  static void* Load(const std::string& name);
  // The loader's message for the calling thread's last failed Load (empty after a success).
  static std::string LastError();

  Module() = delete;
};

}  // namespace vt
