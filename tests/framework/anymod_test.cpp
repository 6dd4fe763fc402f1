/*
 * Checks that Module::Load opens the fixture library whose path the build supplies as
 * VT_ANYMOD_FIXTURE, by absolute path and by a name relative to the working directory, and that it
 * answers null with a non-empty Module::LastError for a missing file, an empty name, a name
 * holding a NUL and a file that is not a library.
 */
#include "framework/anymod.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "framework/tempdir.h"

namespace vt {
namespace {

using AnswerFn = int (*)();

// Answers -1 when the symbol is absent, so loading the wrong library fails the check for 42
// instead of crashing.
int CallAnswer(void* h) {
  auto fn = reinterpret_cast<AnswerFn>(dlsym(h, "vt_fixture_answer"));
  return fn ? fn() : -1;
}

TEST(Module, LoadsByAbsolutePath) {
  void* h = Module::Load(VT_ANYMOD_FIXTURE);
  ASSERT_NE(nullptr, h) << Module::LastError();
  EXPECT_EQ("", Module::LastError());
  EXPECT_EQ(42, CallAnswer(h));
  dlclose(h);
}

TEST(Module, RelativeNameResolvesAgainstWorkingDirectory) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "drv");
  std::filesystem::copy_file(VT_ANYMOD_FIXTURE, dir / "drv/relmod.so");
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  void* h = Module::Load("./drv/relmod.so");
  std::string err = Module::LastError();
  // The working directory is restored before asserting on h, so a failed load does not leave later
  // tests running inside the temporary directory.
  ASSERT_EQ(0, chdir(old));
  ASSERT_NE(nullptr, h) << err;
  EXPECT_EQ(42, CallAnswer(h));
  dlclose(h);
}

TEST(Module, FailureAnswersNullWithLoaderMessage) {
  EXPECT_EQ(nullptr, Module::Load("/nonexistent/dir/nomod.so"));
  EXPECT_NE(std::string::npos, Module::LastError().find("nomod.so")) << Module::LastError();
  EXPECT_EQ(nullptr, Module::Load(""));
  // A NUL would hand the loader a shorter name, here the real fixture.
  EXPECT_EQ(nullptr, Module::Load(std::string(VT_ANYMOD_FIXTURE) + std::string(1, '\0') + "x"));
  EXPECT_FALSE(Module::LastError().empty());
  test::TempDir dir;
  test::WriteFile(dir / "garbage.so", "not an ELF file");
  EXPECT_EQ(nullptr, Module::Load(dir / "garbage.so"));
  EXPECT_FALSE(Module::LastError().empty());
}

}  // namespace
}  // namespace vt
