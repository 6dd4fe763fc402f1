/*
 * Tests the settings-file layer (TIniReg reached through TIniHandle values), IniFloatText and the
 * system and user configuration directories. Each IniRegTest case gets a fresh temporary directory
 * holding kFixture as Vantrel.ini, opens it with IniRegOpen, picks a section and access through
 * IniRegObject, queries or changes values, and closes with IniRegCloseKey, which writes the file
 * back when the access allows it. Failure cases install their own writer through
 * SetIniWriteFunction. The configuration directories are cached, so each case clears the cache
 * with ResetConfigDirsForTest after setting VANTREL or HOME.
 */
#include "framework/drv_common.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "framework/base.h"
#include "framework/proc.h"
#include "framework/pathtools.h"
#include "framework/tempdir.h"
#include "framework/ticks.h"

namespace vt {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// A hand-edited file: byte-order mark, CRLF line ends, comments, blanks around names and
// values, quotes, a line without "=", a value before the first section, a repeated section
// header and no line end after the last line.
const std::string kFixture =
    "\xEF\xBB\xBF; top comment\r\n"
    "stray=dropped\r\n"
    "\r\n"
    "[I1]\r\n"
    "  Rate =  9600  \r\n"
    "Name='quoted'\r\n"
    "Other=\"dq\"\r\n"
    "Mixed='x\"\r\n"
    "Single='\r\n"
    "; inside comment\r\n"
    "bare line\r\n"
    "Empty=\r\n"
    "Hex=$1F\r\n"
    "Bad=12x\r\n"
    "F=2,5e3\r\n"
    "B1=1abc\r\n"
    "B0=true\r\n"
    "@=default value\r\n"
    "\t\r\n"
    "[i2]\r\n"
    "x=1\r\n"
    "[I1]\r\n"
    "Late=yes";

// The same content as written back after Rate changed, New added to I1 and Z to a new I3.
const std::string kRewritten =
    "; top comment\n"
    "[I1]\n"
    "Rate=19200\n"
    "Name='quoted'\n"
    "Other=\"dq\"\n"
    "Mixed='x\"\n"
    "Single='\n"
    "; inside comment\n"
    "=bare line\n"
    "Empty=\n"
    "Hex=$1F\n"
    "Bad=12x\n"
    "F=2,5e3\n"
    "B1=1abc\n"
    "B0=true\n"
    "@=default value\n"
    "Late=yes\n"
    "New=v\n"
    "\n"
    "[i2]\n"
    "x=1\n"
    "\n"
    "[I3]\n"
    "Z=1\n";

class IniRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "Vantrel.ini";
    WriteFile(path, kFixture);
  }
  // Restores the default writer, so a failing writer installed by one test never reaches later
  // tests.
  void TearDown() override { SetIniWriteFunction(nullptr); }
  // Opens the fixture with the given access on section I1.
  TIniHandle Open(uint32_t access) {
    // The tests use access 1 where nothing may be written back and 2 or 3 where changes must reach
    // the file on close.
    TIniHandle h = IniRegOpen(path);
    IniRegObject(h)->Section = "I1";
    IniRegObject(h)->Access = access;
    return h;
  }
  // Files in the directory other than the settings file (left-over temporaries).
  std::vector<std::string> Others() const {
    std::vector<std::string> r;
    // Used after writes to show that the file was replaced without leaving a temporary file beside
    // it.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename() != "Vantrel.ini") r.push_back(e.path().filename());
    return r;
  }
  TempDir dir;
  std::string path;
};

TEST_F(IniRegTest, ReadsHandEditedFile) {
  TIniHandle h = Open(1);
  // The default "<def>" tells a missing name apart from a value that exists but is empty.
  auto str = [&](const char* name, const char* def = "<def>") {
    std::string v;
    IniRegQueryString(h, name, def, v);
    return v;
  };
  EXPECT_EQ("9600", str("Rate"));
  // Names are matched without regard to case.
  EXPECT_EQ("9600", str("rate"));
  EXPECT_EQ("quoted", str("Name"));
  EXPECT_EQ("dq", str("Other"));
  EXPECT_EQ("'x\"", str("Mixed"));   // different quotes stay
  EXPECT_EQ("'", str("Single"));     // one quote alone stays
  EXPECT_EQ("", str("Empty"));       // existing empty value is not the default
  EXPECT_EQ("<def>", str("Missing"));
  EXPECT_EQ("<def>", str("stray"));  // lines before the first section are dropped
  // The empty name reads the value stored under "@".
  EXPECT_EQ("default value", str(""));
  EXPECT_EQ("yes", str("Late"));  // repeated header merges into the first section
  EXPECT_EQ("<def>", str("x"));   // another section

  EXPECT_EQ(9600, IniRegQueryInteger(h, "Rate", -1));
  // A "$" prefix reads as hexadecimal: $1F is 31.
  EXPECT_EQ(31, IniRegQueryInteger(h, "Hex", -1));
  // Trailing characters make the whole number fail, so the default comes back rather than 12.
  EXPECT_EQ(-1, IniRegQueryInteger(h, "Bad", -1));
  EXPECT_EQ(-1, IniRegQueryInteger(h, "Empty", -1));
  EXPECT_EQ(-1, IniRegQueryInteger(h, "Missing", -1));
  // A comma counts as the decimal separator: "2,5e3" reads as 2.5 times 1000, which is 2500.
  EXPECT_EQ(2500.0L, IniRegQueryFloat(h, "F", -1));
  EXPECT_EQ(-1.0L, IniRegQueryFloat(h, "Bad", -1));
  EXPECT_TRUE(IniRegQueryBool(h, "B1", false));
  EXPECT_FALSE(IniRegQueryBool(h, "B0", true));
  // An empty boolean value answers the caller's default, whichever it is.
  EXPECT_TRUE(IniRegQueryBool(h, "Empty", true));
  EXPECT_FALSE(IniRegQueryBool(h, "Empty", false));

  TIniReg* r = IniRegObject(h);
  TStrLst names;
  r->ReadSections(names);
  // The repeated [I1] header is not listed twice, and sections keep their spelling and file order.
  EXPECT_EQ((TStrLst{"I1", "i2"}), names);
  // The line without "=" shows up as the empty name, and Late from the repeated header comes last
  // in I1.
  r->ReadSection("i1", names);
  EXPECT_EQ((TStrLst{"Rate", "Name", "Other", "Mixed", "Single", "", "Empty", "Hex", "Bad", "F",
                     "B1", "B0", "@", "Late"}),
            names);
  EXPECT_EQ(0, IniRegCloseKey(h));
  EXPECT_EQ(kFixture, ReadFile(path));  // read-only close writes nothing
}

TEST_F(IniRegTest, RewriteMatchesExpectedBytes) {
  TIniHandle h = Open(3);
  // The lookup ignores case, but the stored line keeps its old spelling "Rate".
  EXPECT_TRUE(IniRegSetString(h, "RATE", "19200"));  // replaced in place, spelling kept
  EXPECT_TRUE(IniRegSetString(h, "New", "v"));
  // Changing Section on the open object redirects later writes; I3 does not exist yet, so it is
  // added at the end of the file.
  IniRegObject(h)->Section = "I3";
  EXPECT_TRUE(IniRegSetInteger(h, "Z", 1));
  EXPECT_EQ(0, IniRegCloseKey(h));
  // The expected bytes show the byte-order mark, CR characters, blank lines and the stray line
  // before the first section dropped, new names appended to their section, and one blank line
  // between sections.
  EXPECT_EQ(kRewritten, ReadFile(path));
  EXPECT_TRUE(Others().empty());
}

TEST_F(IniRegTest, ChangesWithoutWriteAccessLeaveFileUntouched) {
  TIniHandle h = Open(1);
  // Setting succeeds in memory even without write access; only the close decides whether anything
  // is written.
  EXPECT_TRUE(IniRegSetString(h, "Rate", "1"));
  EXPECT_EQ(0, IniRegDeleteValue(h, "Name"));
  EXPECT_EQ(0, IniRegCloseKey(h));
  EXPECT_EQ(kFixture, ReadFile(path));
}

TEST_F(IniRegTest, DeleteValueDoesNotMapEmptyName) {
  TIniHandle h = Open(3);
  // Deleting the empty name removes the bare line, while the "@" value stays readable under "".
  EXPECT_EQ(0, IniRegDeleteValue(h, ""));  // the line without "=", not "@"
  std::string v;
  IniRegQueryString(h, "", "", v);
  EXPECT_EQ("default value", v);
  TStrLst names;
  IniRegObject(h)->ReadSection("I1", names);
  EXPECT_EQ(0, std::count(names.begin(), names.end(), ""));
  EXPECT_EQ(0, IniRegCloseKey(h));
  EXPECT_EQ(std::string::npos, ReadFile(path).find("bare line"));
}

// Installed as the writer: fails at once with ENOSPC without writing anything.
bool FailingWrite(int, const char*, size_t) {
  errno = ENOSPC;
  return false;
}
// Writes half the data before failing, so a partial temporary file exists when the failure is
// reported.
bool HalfWrite(int fd, const char* data, size_t size) {
  (void)!::write(fd, data, size / 2);
  errno = ENOSPC;
  return false;
}

TEST_F(IniRegTest, FailedWriteLeavesOldFileWhole) {
  for (IniWriteFunction fn : {FailingWrite, HalfWrite}) {
    SetIniWriteFunction(fn);
    TIniHandle h = Open(3);
    EXPECT_TRUE(IniRegSetString(h, "Rate", "1"));
    // UpdateFile raises on a failed write, while IniRegCloseKey turns the same failure into
    // IniRegWriteFailed.
    EXPECT_THROW(IniRegObject(h)->UpdateFile(), EInOutError);
    EXPECT_EQ(IniRegWriteFailed, IniRegCloseKey(h));  // reported, never raised
    EXPECT_EQ(nullptr, IniRegObject(h));              // and freed
    // Both writers leave the old bytes in place and no temporary file behind.
    EXPECT_EQ(kFixture, ReadFile(path));
    EXPECT_TRUE(Others().empty()) << Others()[0];
  }
}

// With no directory to write into, the failure shows only at close.
TEST_F(IniRegTest, WriteIntoMissingDirectoryFails) {
  TIniHandle h = IniRegOpen(dir / "no/such/dir.ini");
  IniRegObject(h)->Access = 2;
  EXPECT_TRUE(IniRegSetInteger(h, "A", 1));
  EXPECT_EQ(IniRegWriteFailed, IniRegCloseKey(h));
}

TEST_F(IniRegTest, KeepsModeOfReplacedFile) {
  // The replaced file keeps mode 0640 rather than taking the default mode of a newly created file.
  chmod(path.c_str(), 0640);
  TIniHandle h = Open(2);
  EXPECT_TRUE(IniRegSetInteger(h, "A", 1));
  EXPECT_EQ(0, IniRegCloseKey(h));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(IniRegTest, SymlinkedFileStaysLinked) {
  std::string real = dir / "real.ini";
  std::string link = dir / "link.ini";
  WriteFile(real, "[I1]\nA=1\n");
  // Writing through the link must update real.ini and leave link.ini a symbolic link.
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  TIniHandle h = IniRegOpen(link);
  IniRegObject(h)->Section = "I1";
  IniRegObject(h)->Access = 2;
  EXPECT_TRUE(IniRegSetInteger(h, "A", 2));
  EXPECT_EQ(0, IniRegCloseKey(h));
  struct stat st {};
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("[I1]\nA=2\n", ReadFile(real));
}

TEST_F(IniRegTest, UnsafeNamesAndValuesRefused) {
  TIniHandle h = Open(3);
  // Names holding a line end or a NUL, holding "=", or starting with "[" or ";" after blanks would
  // read back as another line, a section header or a comment, so every setter refuses them.
  const std::string badNames[] = {"a\rb", "a\nb", std::string("a\0b", 3), "a=b", "[x", ";x",
                                  "  [x", " ;x"};
  for (const auto& n : badNames) {
    EXPECT_FALSE(IniRegSetString(h, n, "v")) << n;
    EXPECT_FALSE(IniRegSetInteger(h, n, 1)) << n;
    EXPECT_FALSE(IniRegSetFloat(h, n, 1.5)) << n;
  }
  // The last value would add a section I9 if it were written; the checks after the close confirm
  // it was not.
  const std::string badValues[] = {"x\ny", "x\r", std::string("x\0", 2), "\n[I9]\nA=1"};
  for (const auto& v : badValues) EXPECT_FALSE(IniRegSetString(h, "V", v)) << v;
  // NaN and infinity are refused, since neither has text that reads back as a number.
  EXPECT_FALSE(IniRegSetFloat(h, "F", std::nan("")));
  EXPECT_FALSE(IniRegSetFloat(h, "F", HUGE_VALL));
  // A section name with a line end is refused as well.
  IniRegObject(h)->Section = "I1\n[X";
  EXPECT_FALSE(IniRegSetString(h, "ok", "v"));
  IniRegObject(h)->Section = "I1";
  // Harmless characters inside a name are fine.
  EXPECT_TRUE(IniRegSetString(h, "a[b;c]", "v=w;x"));
  EXPECT_EQ(0, IniRegCloseKey(h));
  std::string text = ReadFile(path);
  EXPECT_EQ(std::string::npos, text.find("I9"));
  // The value is split at the first "=", so "v=w;x" survives whole after the name a[b;c].
  EXPECT_NE(std::string::npos, text.find("\na[b;c]=v=w;x\n"));
  EXPECT_EQ(std::string::npos, text.find("[X"));
}

TEST_F(IniRegTest, RootAndInvalidHandles) {
  int local = 0;
  // Covers the null handle, both root handles and a pointer to memory that is no IniReg object.
  const TIniHandle handles[] = {0, IniRootSystem, IniRootUser,
                                reinterpret_cast<TIniHandle>(&local)};
  for (TIniHandle h : handles) {
    std::string v = "x";
    IniRegQueryString(h, "Rate", "def", v);
    EXPECT_EQ("def", v);
    EXPECT_EQ(7, IniRegQueryInteger(h, "Rate", 7));
    EXPECT_EQ(1.5L, IniRegQueryFloat(h, "Rate", 1.5L));
    EXPECT_TRUE(IniRegQueryBool(h, "Rate", true));
    EXPECT_FALSE(IniRegSetInteger(h, "A", 1));
    EXPECT_FALSE(IniRegSetFloat(h, "A", 1));
    EXPECT_FALSE(IniRegSetString(h, "A", "1"));
    // Deletion through these handles answers -1, while setters answer false and queries the
    // default.
    EXPECT_EQ(-1, IniRegDeleteValue(h, "A"));
    IniRegMarkModified(h);
  }
  EXPECT_EQ(-1, IniRegCloseKey(IniRootSystem));
  EXPECT_EQ(-1, IniRegCloseKey(IniRootUser));
  EXPECT_EQ(0, IniRegCloseKey(0));
  EXPECT_EQ(0, IniRegCloseKey(reinterpret_cast<TIniHandle>(&local)));
  // The foreign pointer was closed with 0 without its memory being written.
  EXPECT_EQ(0, local);
}

TEST_F(IniRegTest, MissingFileStartsEmptyAndComesIntoExistence) {
  std::string p = dir / "new.ini";
  TIniHandle h = IniRegOpen(p);
  EXPECT_EQ(5, IniRegQueryInteger(h, "A", 5));
  IniRegObject(h)->Access = 3;
  // With no section chosen, values go to section "@".
  EXPECT_TRUE(IniRegSetInteger(h, "A", -5));  // section "@"
  EXPECT_EQ(0, IniRegCloseKey(h));
  EXPECT_EQ("[@]\nA=-5\n", ReadFile(p));
}

TEST_F(IniRegTest, UnreadableFileRaises) {
  // A directory cannot be read as a file, so construction raises.
  EXPECT_THROW(TIniReg r(dir.path()), EInOutError);  // a directory
}

// A FIFO under the settings name would block the loading thread until some writer came; a NUL
// inside the name would cut it short and load another file. Both fail like an unreadable file.
TEST_F(IniRegTest, FifoOrNulInNameFailsWithoutLoadingAnotherFile) {
  std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)) << std::strerror(errno);
  // Loaded on a thread so that a blocked load cannot hang the test: after 5 s a writer that
  // opens and closes the FIFO releases it.
  std::atomic<int> outcome{0};  // 0 running, 1 refused, 2 loaded
  std::thread loader([&] {
    try {
      TIniReg r(fifo);
      outcome = 2;
    } catch (const EInOutError&) {
      outcome = 1;
    }
  });
  uint64_t start = GetTickMs();
  while (outcome == 0 && GetTickMs() - start < 5000) SleepMs(1);
  // Opening the write end with O_NONBLOCK fails while no reader has the FIFO open, so the loop
  // keeps trying every 10 ms until it reaches a loader blocked in open.
  while (outcome == 0 && GetTickMs() - start < 10000) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    SleepMs(10);
  }
  loader.join();
  // An outcome of 2 would mean the FIFO was read as settings.
  EXPECT_EQ(1, outcome.load()) << "a FIFO was loaded as a settings file";

  std::string nulName = path + std::string(1, '\0') + ".ini";  // cut short: the fixture
  EXPECT_THROW(TIniReg r(nulName), EInOutError);
  // The full name does not exist while its cut-short form does, so the throw comes from the NUL
  // and not from a missing file.
  EXPECT_FALSE(FileSystem::FileExists(nulName));
  EXPECT_TRUE(FileSystem::FileExists(path));
}

TEST_F(IniRegTest, BooleanIsTrueExactlyWhenFirstCharacterIsOne) {
  WriteFile(path,
            "[B]\nOne=1\nTen=10\nAbc=1abc\nQuoted=\"1\"\nZero=0\nTrue=true\nYes=yes\n"
            "Minus=-1\nEmpty=\n");
  TIniHandle h = IniRegOpen(path);
  // Section lookup ignores case, as names do.
  IniRegObject(h)->Section = "b";
  struct Case {
    const char* name;
    bool def, want;
  } cases[] = {
      {"One", false, true},    {"Ten", false, true},   {"Abc", false, true},
      {"Quoted", false, true}, {"Zero", true, false},  {"True", true, false},
      {"Yes", true, false},    {"Minus", true, false}, {"Empty", true, true},
      {"Empty", false, false}, {"Missing", true, true}, {"Missing", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, IniRegQueryBool(h, c.name, c.def)) << c.name;
  EXPECT_EQ(0, IniRegCloseKey(h));
}

TEST(IniFloat, WrittenTextReadsBackToSameValue) {
  TempDir dir;
  std::string p = dir / "f.ini";
  // The values include 1e22 and numbers such as 0.1 that have no exact binary form, so a shorter
  // written text would not read back to the same bits.
  const double doubles[] = {0.1, 1.0 / 3, 1e-300, 123456789.123, -2.5, 0.0, 1e22, 1234567.0};
  // 1e-4000L lies below the smallest double, so only a full long double text keeps it.
  const long double extended[] = {0.1L, 1.0L / 3, 1e-4000L, -7.25L};
  TIniHandle h = IniRegOpen(p);
  IniRegObject(h)->Access = 3;
  int i = 0;
  for (double d : doubles) ASSERT_TRUE(IniRegSetFloat(h, "d" + std::to_string(i++), d));
  i = 0;
  for (long double e : extended) ASSERT_TRUE(IniRegSetFloat(h, "e" + std::to_string(i++), e));
  ASSERT_EQ(0, IniRegCloseKey(h));
  h = IniRegOpen(p);
  i = 0;
  for (double d : doubles) {
    long double v = IniRegQueryFloat(h, "d" + std::to_string(i++), -1);
    // The stored value is read as a long double and compared after narrowing back to double.
    EXPECT_EQ(d, static_cast<double>(v)) << i;
  }
  i = 0;
  for (long double e : extended) EXPECT_EQ(e, IniRegQueryFloat(h, "e" + std::to_string(i++), -1));
  std::string t;
  IniRegQueryString(h, "d0", "", t);
  // The written text is the shortest that reads back: "0.1", and "1234567" with no exponent or
  // trailing zeros.
  EXPECT_EQ("0.1", t);
  IniRegQueryString(h, "d7", "", t);
  EXPECT_EQ("1234567", t);
  IniRegCloseKey(h);
  EXPECT_EQ("1234567", IniFloatText(1234567.0));
  EXPECT_EQ("-2.5", IniFloatText(-2.5));
}

TEST(IniFloat, CommaDecimalLocaleChangesNothing) {
  std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE.utf8"))
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  std::string text = IniFloatText(1.5);
  TempDir dir;
  WriteFile(dir / "f.ini", "[@]\nA=1.25\nB=1,25\n");
  TIniHandle h = IniRegOpen(dir / "f.ini");
  long double a = IniRegQueryFloat(h, "A", 0), b = IniRegQueryFloat(h, "B", 0);
  IniRegCloseKey(h);
  // The locale is restored before any check, so a failing check cannot leave later tests in the
  // German locale.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ("1.5", text);
  EXPECT_EQ(1.25L, a);
  EXPECT_EQ(1.25L, b);
}

TEST(ConfigDirs, SystemDirectoryFromVariableOrExecutable) {
  struct Case {
    const char* vantrel;
    std::string want;
  } cases[] = {
      {"/opt/lab", "/opt/lab/etc/"},
      {"/opt/lab/", "/opt/lab/etc/"},
      {"", FileName::ExtractFilePath(Process::ExeName()) + "etc/"},
      {nullptr, FileName::ExtractFilePath(Process::ExeName()) + "etc/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VANTREL", c.vantrel);
    // The directories are cached, so the cache is cleared before each case.
    ResetConfigDirsForTest();
    EXPECT_EQ(c.want, SystemConfigDir()) << (c.vantrel ? c.vantrel : "(unset)");
  }
  // The executable's directory is absolute, never the working directory.
  EXPECT_EQ('/', cases[3].want[0]);
  std::string cache;
  // The overload fills the given cache from its base on the first call; the second call answers
  // the cached value and ignores "/other".
  EXPECT_EQ("/base/etc/", SystemConfigDir(cache, "/base"));
  EXPECT_EQ("/base/etc/", SystemConfigDir(cache, "/other"));  // cached
}

TEST(ConfigDirs, CachedOnceAndFilledSafelyFromManyThreads) {
  ScopedEnv env("VANTREL", "/first");
  ResetConfigDirsForTest();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = SystemConfigDir() + UserConfigDir(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(seen[0], s);
  // Once filled, the cache ignores later changes to VANTREL.
  setenv("VANTREL", "/second", 1);
  EXPECT_EQ("/first/etc/", SystemConfigDir());
  // Clears the cache so later tests do not inherit "/first".
  ResetConfigDirsForTest();
}

TEST(ConfigDirs, UserDirectoryFromHome) {
  {
    ScopedEnv env("HOME", "/home/op");
    ResetConfigDirsForTest();
    EXPECT_EQ("/home/op/.vantrel/", UserConfigDir());
  }
  {
    ScopedEnv env("HOME", nullptr);
    ResetConfigDirsForTest();
    // With HOME unset the user directory falls back to the root, "/.vantrel/".
    EXPECT_EQ("/.vantrel/", UserConfigDir());
  }
  ResetConfigDirsForTest();
}

}  // namespace
}  // namespace vt
