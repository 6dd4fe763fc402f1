/*
 * Exercises the INI-backed configuration store, which maps registry-style key paths onto a file
 * and a section within it, chosen by the root key. The StoreTest fixture points VANTREL and HOME
 * at a temporary directory and writes etc/Vantrel.ini with sections I7 and I8, so root-1 paths
 * under Software\Quillon\Vantrel land there. Tests run from path resolution and opening through
 * reads, binary values and enumeration to writes, deletes, moves and copies. File writes go
 * through a replaceable function, which some tests swap for one that fails. These tests check that
 * a failed write leaves the file unchanged and is reported rather than thrown.
 */
#include "framework/reg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "framework/drv_common.h"
#include "framework/pathtools.h"
#include "framework/tempdir.h"

namespace vt {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// Resolves to etc/Vantrel.ini, section I7.
const char* const kKey = "\\Software\\Quillon\\Vantrel\\I7";

// VANTREL points at a temporary directory whose etc/Vantrel.ini is the fixture.
class StoreTest : public ::testing::Test {
 protected:
  // dir is declared before env_ and home_, so it exists when their initializers read its path, and
  // it is removed only after both variables are restored.
  StoreTest() : env_("VANTREL", dir.path().c_str()), home_("HOME", (dir / "home").c_str()) {
    ResetConfigDirsForTest();
    mkdir((dir / "etc").c_str(), 0755);
    mkdir((dir / "home").c_str(), 0755);
    ini = dir / "etc/Vantrel.ini";
    // I7 holds a comment, a quoted value, a line with no '=', an "@" default value, an odd-length
    // hex blob, a blob with a non-hex digit, 64-bit values in hex and decimal, and a float written
    // with a comma.
    WriteFile(ini,
              "[I7]\n"
              "; comment\n"
              "Rate=9600\n"
              "Text='quoted'\n"
              "bare\n"
              "@=dflt\n"
              "Blob=0aFF1\n"
              "BadBlob=0G12\n"
              "Int64Hex=00000000000000FF\n"
              "Int64Dec=255\n"
              "F=2,5\n"
              "\n"
              "[I8]\n"
              "A=1\n");
  }
  // Resetting the write function keeps a failing writer installed by one test from reaching the
  // next.
  ~StoreTest() override {
    ResetConfigDirsForTest();
    SetIniWriteFunction(nullptr);
  }
  // By the tests, access 1 opens read-only and 3 allows writes; the caller owns the returned
  // store.
  std::unique_ptr<TConfigStorage> Store(uint32_t access, int32_t root = 1) {
    std::unique_ptr<TConfigStorage> s(NewIniStorage());
    s->SetRootKey(root);
    s->SetAccess(access);
    return s;
  }
  TempDir dir;
  ScopedEnv env_, home_;
  std::string ini;
};

TEST_F(StoreTest, KeyPathsResolveToFileAndSection) {
  TIniStorage s;
  std::string etc = dir.path() + "/etc/";
  struct Case {
    int32_t root;
    std::string key, file, section;
  } cases[] = {
      {1, "\\Software\\Quillon\\Vantrel\\I7", etc + "Vantrel.ini", "I7"},
      {1, "Software/Quillon/Vantrel/I7/Sub", etc + "Vantrel.ini", "I7/Sub"},
      {1, "Software/Quillon/Vantrel/I7/Sub/Deeper", etc + "Vantrel.ini", "I7/Sub/Deeper"},
      {1, "Software\\Quillon\\Vantrel", etc + "Vantrel.ini", "@"},
      {1, "Software\\Quillon\\Vantrel\\", etc + "Vantrel.ini", "@"},
      {1, "Software\\\\Quillon\\Vantrel", etc + "Quillon.ini", "Vantrel"},
      {1, "A\\B\\c.d.e\\S", etc + "c.d.ini", "S"},
      {1, "A\\B\\.hidden\\S", etc + ".ini", "S"},
      {1, "A\\B", etc + ".ini", "@"},
      {2, "A\\B\\Prefs\\X", dir.path() + "/home/.vantrel/Prefs.ini", "X"},
      {5, "A\\B\\Local\\X", "./Local.ini", "X"},
  };
  // Backslashes and slashes split alike. With root 1 the third part names the file in VANTREL/etc,
  // with its last extension replaced by .ini ("c.d.e" gives "c.d.ini", ".hidden" gives ".ini").
  // The remaining parts, joined by '/', form the section, and with none left the section is "@". A
  // doubled backslash yields an empty part and shifts the file to Quillon. Root 2 uses
  // HOME/.vantrel and root 5 the current directory.
  for (const auto& c : cases) {
    s.SetRootKey(c.root);
    auto place = s.ResolveKey(c.key);
    EXPECT_EQ(c.file, place.file) << c.key;
    EXPECT_EQ(c.section, place.section) << c.key;
  }
}

TEST_F(StoreTest, OpenKeyOutcomes) {
  auto s = Store(1);
  EXPECT_TRUE(s->OpenKey(kKey, false));
  EXPECT_TRUE(s->KeyOpen());
  EXPECT_EQ(kKey, s->CurrentPath);
  // A failed open closes the previous key, yet CurrentPath still names the path asked for.
  EXPECT_FALSE(s->OpenKey("\\Software\\Quillon\\Vantrel\\I9", false));  // missing section
  EXPECT_FALSE(s->KeyOpen());
  EXPECT_TRUE(s->OpenKey("\\Software\\Quillon\\Vantrel", false));  // "@" always counts
  EXPECT_FALSE(s->OpenKey("\\Software\\Quillon\\Missing\\I7", false));  // missing file
  EXPECT_FALSE(s->KeyOpen());
  EXPECT_EQ("\\Software\\Quillon\\Missing\\I7", s->CurrentPath);
  // A key holding a line break and a bracket is refused, so it cannot add a section to the file.
  EXPECT_FALSE(s->OpenKey("\\Software\\Quillon\\Vantrel\\I\r\n[X]", false));

  // CanCreate without write access fails, but the directory has been made.
  auto u = Store(1, 2);
  // Creating needs write access, but the directory for the file is made before the check fails.
  EXPECT_FALSE(u->OpenKey("A\\B\\Prefs\\X", true));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home/.vantrel"));
  EXPECT_FALSE(std::filesystem::exists(dir / "home/.vantrel/Prefs.ini"));
  // With write access the section and the file come into existence once a value is written.
  u->SetAccess(3);
  EXPECT_TRUE(u->OpenKey("A\\B\\Prefs\\X", true));
  EXPECT_TRUE(u->WriteInteger("N", 42));
  u->CloseKey();
  EXPECT_FALSE(u->LastCloseFailed());
  // After CloseKey the new file holds just the new section and value.
  EXPECT_EQ("[X]\nN=42\n", ReadFile(dir / "home/.vantrel/Prefs.ini"));
}

TEST_F(StoreTest, Readers) {
  auto s = Store(1);
  // With no key open, every reader returns its default.
  EXPECT_EQ("def", s->ReadString("Rate", "def"));  // no key open: defaults
  EXPECT_EQ(7, s->ReadInteger("Rate", 7));
  EXPECT_FALSE(s->ValueExists("Rate"));
  ASSERT_TRUE(s->OpenKey(kKey, false));
  // Names match without regard to case, the quotes around a value are stripped, and the empty name
  // reads the "@" value.
  EXPECT_EQ("9600", s->ReadString("rate", "def"));
  EXPECT_EQ("quoted", s->ReadString("Text", "def"));
  EXPECT_EQ("def", s->ReadString("Nope", "def"));
  EXPECT_EQ("dflt", s->ReadString("", "def"));
  EXPECT_EQ("", s->GetString("Nope"));
  EXPECT_EQ(9600, s->ReadInteger("Rate", 0));
  EXPECT_EQ(9600, s->GetInteger("Rate"));
  EXPECT_EQ(2.5L, s->ReadFloat("F", 0));
  // ReadBool compares against "1", so 9600 reads as false.
  EXPECT_TRUE(s->ReadBool("Rate", false) == false);  // "9" is not "1"
  EXPECT_TRUE(s->ReadBool("Nope", true));
  EXPECT_EQ(1, s->GetDataType("Rate"));
  EXPECT_EQ(0, s->GetDataType("Nope"));
  // ReadInt64 takes sixteen hex digits or a decimal number; any other text gives the default.
  EXPECT_EQ(255, s->ReadInt64("Int64Hex", -1));
  EXPECT_EQ(255, s->ReadInt64("Int64Dec", -1));
  EXPECT_EQ(-1, s->ReadInt64("Text", -1));
  EXPECT_EQ(-1, s->ReadInt64("Nope", -1));
}

TEST_F(StoreTest, BinaryValues) {
  auto s = Store(3);
  ASSERT_TRUE(s->OpenKey(kKey, false));
  int32_t size = 123;
  // A null buffer asks only for the length: "0aFF1" holds two whole bytes, and the fifth digit is
  // dropped.
  EXPECT_TRUE(s->ReadBinaryData("Blob", size, nullptr));  // stored length, odd digit ignored
  EXPECT_EQ(2, size);

  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size = 2;
  // Only size bytes are written, so buf[2] keeps its 0xEE.
  EXPECT_TRUE(s->ReadBinaryData("Blob", size, buf));
  EXPECT_EQ(2, size);
  EXPECT_EQ(0x0A, buf[0]);
  EXPECT_EQ(0xFF, buf[1]);
  EXPECT_EQ(0xEE, buf[2]);

  // Capacity too small: false, size 0, nothing written.
  std::memset(buf, 0xEE, sizeof buf);
  size = 1;
  EXPECT_FALSE(s->ReadBinaryData("Blob", size, buf));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0xEE, buf[0]);
  // A negative capacity also fails.
  size = -5;
  EXPECT_FALSE(s->ReadBinaryData("Blob", size, buf));

  size = 4;  // malformed pair: false, no exception
  EXPECT_FALSE(s->ReadBinaryData("BadBlob", size, buf));
  EXPECT_EQ(0, size);
  size = 4;
  EXPECT_FALSE(s->ReadBinaryData("Nope", size, buf));
  EXPECT_EQ(0, size);
  size = 4;
  // The wide-name variant gives the same bytes.
  EXPECT_TRUE(s->ReadBinaryDataW("Blob", size, buf));
  EXPECT_EQ(2, size);

  const uint8_t bytes[] = {0x00, 0x7F, 0x80};
  // Each byte is stored as two uppercase hex digits.
  EXPECT_TRUE(s->WriteBinaryData("W", 3, bytes));
  EXPECT_EQ("007F80", s->GetString("W"));
  // Zero bytes count as success but create no value; a null buffer or a negative count fails.
  EXPECT_TRUE(s->WriteBinaryData("Z", 0, bytes));  // nothing to write
  EXPECT_FALSE(s->ValueExists("Z"));
  EXPECT_FALSE(s->WriteBinaryData("N", 3, nullptr));
  EXPECT_FALSE(s->WriteBinaryData("N", -1, bytes));
  EXPECT_TRUE(s->WriteInt64("I64", 1));
  // The 64-bit value is stored as its eight bytes, lowest first: 1 becomes 01 followed by seven
  // 00.
  EXPECT_EQ("0100000000000000", s->GetString("I64"));
  s->CloseKey();
  // Without an open key the write reports its real result.
  EXPECT_FALSE(s->WriteBinaryData("W", 3, bytes));
  // CloseKey wrote the earlier W to the file; the failed write afterwards changed nothing.
  std::string text = ReadFile(ini);
  EXPECT_NE(std::string::npos, text.find("\nW=007F80\n"));
}

// Returning false ends the enumeration, so only two names are collected however many the section
// holds.
bool Collect(void* context, const std::string& name) {
  auto* v = static_cast<TStrLst*>(context);
  v->push_back(name);
  return v->size() < 2;  // stops after the second name
}
bool CollectAll(void* context, const std::string& name) {
  static_cast<TStrLst*>(context)->push_back(name);
  return true;
}

TEST_F(StoreTest, Enumeration) {
  auto s = Store(1);
  TStrLst got;
  s->EnumValues(&got, CollectAll);  // no key: nothing
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(s->OpenKey(kKey, false));
  // Names come in file order. The comment line is skipped, and the line without '=' gives an empty
  // name in its place.
  s->EnumValues(&got, CollectAll);
  EXPECT_EQ((TStrLst{"Rate", "Text", "", "@", "Blob", "BadBlob", "Int64Hex", "Int64Dec", "F"}),
            got);
  got.clear();
  WriteFile(dir / "etc/Stop.ini", "[S]\nRate=1\nbare=2\nAfter=3\n");
  ASSERT_TRUE(s->OpenKey("A\\B\\Stop\\S", false));
  s->EnumValues(&got, Collect);
  EXPECT_EQ((TStrLst{"Rate", "bare"}), got);
  got.clear();
  ASSERT_TRUE(s->OpenKey(kKey, false));
  // Lists the sections of the open key's file; the call with a nullptr callback that follows must
  // be tolerated.
  s->EnumKeys(&got, CollectAll);
  EXPECT_EQ((TStrLst{"I7", "I8"}), got);
  s->EnumKeys(&got, nullptr);
  TStrLst names{"old"};
  // The list is replaced, not appended to: "old" is gone and the nine names of I7 remain.
  s->GetValueNames(&names);
  EXPECT_EQ(9u, names.size());
  s->GetKeyNames(&names);
  EXPECT_EQ((TStrLst{"I7", "I8"}), names);
  s->GetKeyNames(nullptr);
}

TEST_F(StoreTest, WritesAndDeleteValue) {
  auto s = Store(3);
  ASSERT_TRUE(s->OpenKey("\\Software\\Quillon\\Vantrel\\I8", false));
  // The empty name writes the "@" line, while a name containing '=' or a value containing a
  // newline is refused.
  EXPECT_TRUE(s->WriteString("", "at"));
  EXPECT_TRUE(s->WriteInteger("B", -3));
  EXPECT_TRUE(s->WriteFloat("C", 0.1));
  EXPECT_TRUE(s->DeleteValue("A"));
  EXPECT_FALSE(s->WriteString("bad=name", "x"));
  EXPECT_FALSE(s->WriteString("ok", "two\nlines"));
  // Releasing and deleting runs the destructor now, so the pending changes are written before the
  // file is read.
  delete s.release();  // the destructor writes the file
  std::string text = ReadFile(ini);
  EXPECT_NE(std::string::npos, text.find("[I8]\n@=at\nB=-3\nC=0.1\n"));
  EXPECT_EQ(std::string::npos, text.find("A=1"));
}

TEST_F(StoreTest, DeleteKeyDeletesTheKeyGiven) {
  auto s = Store(3);
  ASSERT_TRUE(s->OpenKey(kKey, false));
  // Deleting a key closes the key that was open, even when the two differ.
  EXPECT_TRUE(s->DeleteKey("\\Software\\Quillon\\Vantrel\\I8"));
  EXPECT_FALSE(s->KeyOpen());
  std::string text = ReadFile(ini);
  EXPECT_EQ(std::string::npos, text.find("[I8]"));
  EXPECT_NE(std::string::npos, text.find("[I7]"));
  EXPECT_FALSE(s->DeleteKey("\\Software\\Quillon\\Vantrel\\I9"));  // no such key

  auto ro = Store(1);
  ASSERT_TRUE(ro->OpenKey(kKey, false));
  // A read-only store refuses, and the file is left untouched.
  EXPECT_FALSE(ro->DeleteKey(kKey));  // read-only: refused, file unchanged
  EXPECT_EQ(text, ReadFile(ini));
}

TEST_F(StoreTest, DeleteKeyAnswersFalseWhenFileNotWritten) {
  SetIniWriteFunction([](int, const char*, size_t) {
    errno = EIO;
    return false;
  });
  std::string before = ReadFile(ini);
  auto s = Store(3);
  // The write fails, so the answer is false, the failure is recorded, and the file keeps its text.
  EXPECT_FALSE(s->DeleteKey(kKey));
  EXPECT_TRUE(s->LastCloseFailed());
  EXPECT_EQ(before, ReadFile(ini));
}

TEST_F(StoreTest, FailedWriteOnCloseIsReportedNotRaised) {
  SetIniWriteFunction([](int, const char*, size_t) {
    errno = ENOSPC;
    return false;
  });
  std::string before = ReadFile(ini);
  {
    auto s = Store(3);
    ASSERT_TRUE(s->OpenKey(kKey, false));
    EXPECT_TRUE(s->WriteInteger("Rate", 1));
    // A failed write on close is kept in LastCloseFailed rather than thrown, and the key can be
    // opened again afterwards.
    EXPECT_NO_THROW(s->CloseKey());
    EXPECT_TRUE(s->LastCloseFailed());
    ASSERT_TRUE(s->OpenKey(kKey, false));
    EXPECT_TRUE(s->WriteInteger("Rate", 2));
  }  // the destructor swallows the failure as well
  EXPECT_EQ(before, ReadFile(ini));
}

TEST_F(StoreTest, ChangingModeClosesKey) {
  // Opened with write access and changed: written when SetAccess closes it.
  auto w = Store(3);
  ASSERT_TRUE(w->OpenKey(kKey, false));
  EXPECT_TRUE(w->WriteInteger("Rate", 1200));
  // Only a different access value closes the key; with write access, the change reaches the file.
  w->SetAccess(3);  // the same value changes nothing
  EXPECT_TRUE(w->KeyOpen());
  w->SetAccess(2);
  EXPECT_FALSE(w->KeyOpen());
  EXPECT_NE(std::string::npos, ReadFile(ini).find("Rate=1200"));

  // Opened read-only and changed in memory: SetAccess closes it without writing.
  std::string before = ReadFile(ini);
  auto r = Store(1);
  ASSERT_TRUE(r->OpenKey(kKey, false));
  EXPECT_TRUE(r->WriteInteger("Rate", 5));
  // A key opened read-only is closed without writing, so the in-memory change is lost.
  r->SetAccess(2);
  EXPECT_FALSE(r->KeyOpen());
  EXPECT_EQ(before, ReadFile(ini));
  r->SetRootKey(1);
  r->SetRootKey(2);
  EXPECT_EQ(2, r->RootKey);
}

TEST_F(StoreTest, FileMode) {
  std::string a = dir / "a.ini", b = dir / "b.ini";
  WriteFile(a, "[Main]\nX=1\n[Other]\nX=2\n");
  // With RootFile the key is a file path followed by a section, and CurrentPath holds only the
  // file.
  auto s = Store(3, TConfigStorage::RootFile);
  ASSERT_TRUE(s->OpenKey(a + "\\Main", false));
  EXPECT_EQ(a, s->CurrentPath);
  EXPECT_EQ(1, s->ReadInteger("X", 0));
  // Reopening in the same file only switches the section; a key with no section uses "@".
  ASSERT_TRUE(s->OpenKey(a + "\\Other", false));  // same file: section switch only
  EXPECT_EQ(2, s->ReadInteger("X", 0));
  ASSERT_TRUE(s->OpenKey(a, false));
  EXPECT_EQ(0, s->ReadInteger("X", 0));  // section "@"

  // A missing file fails; the open key stays and CurrentPath keeps naming it.
  EXPECT_FALSE(s->OpenKey(b + "\\S", false));
  EXPECT_TRUE(s->KeyOpen());
  EXPECT_EQ(a, s->CurrentPath);
  // So a following create of b really opens b rather than switching a's section.
  ASSERT_TRUE(s->OpenKey(b + "\\T", true));
  EXPECT_EQ(b, s->CurrentPath);
  EXPECT_TRUE(s->WriteInteger("Y", 9));
  s->CloseKey();
  EXPECT_EQ("[T]\nY=9\n", ReadFile(b));
  EXPECT_EQ("[Main]\nX=1\n[Other]\nX=2\n", ReadFile(a));
}

TEST_F(StoreTest, MoveKeyCopiesValuesAndDeletesOld) {
  WriteFile(ini, "[I1]\nA=1\nB=two\n\n[I5]\nC=3\n");
  auto s = Store(3);
  // The new section is appended at the end and the old one removed, giving
  // "[I5]\nC=3\n\n[I2]\nA=1\nB=two\n".
  s->MoveKey("Software\\Quillon\\Vantrel\\I1", "Software\\Quillon\\Vantrel\\I2", true);
  EXPECT_FALSE(s->KeyOpen());
  EXPECT_EQ("[I5]\nC=3\n\n[I2]\nA=1\nB=two\n", ReadFile(ini));
}

// Fails the first file write of the test and lets every later one through.
std::atomic<int> gWritesToFail{0};
// fetch_sub returns the count before decrementing. With gWritesToFail at 1, the first call fails
// and later ones, seeing 0 or less, write. The loop carries on through partial writes.
bool FailFirstWrites(int fd, const char* data, size_t size) {
  if (gWritesToFail.fetch_sub(1) > 0) {
    errno = ENOSPC;
    return false;
  }
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

TEST_F(StoreTest, MoveKeyKeepsOldKeyWhenCopyFails) {
  const std::string before = "[I1]\nA=1\nB=two\n\n[I5]\nC=3\n";
  WriteFile(ini, before);
  // The new key's file cannot be written: the old key must survive.
  gWritesToFail = 1;
  SetIniWriteFunction(FailFirstWrites);
  auto s = Store(3);
  s->MoveKey("Software\\Quillon\\Vantrel\\I1", "Software\\Quillon\\Vantrel\\I2", true);
  EXPECT_EQ(before, ReadFile(ini));
  // The new key cannot be opened at all (its file name is a directory): the same.
  mkdir((dir / "etc/Other.ini").c_str(), 0755);
  s->MoveKey("Software\\Quillon\\Vantrel\\I1", "Software\\Quillon\\Other\\I2", true);
  EXPECT_EQ(before, ReadFile(ini));
  // A copy that works still moves.
  s->MoveKey("Software\\Quillon\\Vantrel\\I5", "Software\\Quillon\\Vantrel\\I6", true);
  EXPECT_EQ("[I1]\nA=1\nB=two\n\n[I6]\nC=3\n", ReadFile(ini));
}

TEST_F(StoreTest, CopyToReportsWhetherTheCopyWasMade) {
  // "[x=2" inside a section is read as a value named "[x", which cannot be written back.
  WriteFile(ini, "[I1]\nA=1\n[x=2\nB=two\n");
  WriteFile(dir / "etc/Dest.ini", "[D]\nOld=0\n");
  auto src = Store(1);
  ASSERT_TRUE(src->OpenKey("A\\B\\Vantrel\\I1", false));
  auto dst = Store(3);
  ASSERT_TRUE(dst->OpenKey("A\\B\\Dest\\D", false));
  // "[x" cannot be written as a name: the other values are copied, the answer is false.
  EXPECT_FALSE(src->CopyTo(dst.get()));
  EXPECT_EQ("[D]\nOld=0\nA=1\nB=two\n", ReadFile(dir / "etc/Dest.ini"));

  WriteFile(ini, "[I1]\nA=5\n");
  ASSERT_TRUE(src->OpenKey("A\\B\\Vantrel\\I1", false));
  // A copy does not clear the destination: B=two from the first copy stays.
  EXPECT_TRUE(src->CopyTo(dst.get()));
  EXPECT_EQ("[D]\nOld=0\nA=5\nB=two\n", ReadFile(dir / "etc/Dest.ini"));

  // The destination file cannot be written: false, and the file is left as it was.
  WriteFile(ini, "[I1]\nA=6\n");
  ASSERT_TRUE(src->OpenKey("A\\B\\Vantrel\\I1", false));
  gWritesToFail = 1;
  SetIniWriteFunction(FailFirstWrites);
  EXPECT_FALSE(src->CopyTo(dst.get()));
  EXPECT_EQ("[D]\nOld=0\nA=5\nB=two\n", ReadFile(dir / "etc/Dest.ini"));
}

// A NUL inside a key would cut the file name short at the C library and open another file.
TEST_F(StoreTest, KeyWithNulOpensNothing) {
  const std::string nul(1, '\0');
  WriteFile(dir / "etc/real", "[S]\nA=1\n");
  auto s = Store(3);
  // Both roots refuse a key holding a NUL, with and without create, and the file named real is
  // left as it was.
  EXPECT_FALSE(s->OpenKey("A\\B\\real" + nul + "x\\S", false));
  EXPECT_FALSE(s->OpenKey("A\\B\\real" + nul + "x\\S", true));
  EXPECT_FALSE(s->KeyOpen());
  auto f = Store(3, TConfigStorage::RootFile);
  EXPECT_FALSE(f->OpenKey(dir / "etc/real" + nul + ".ini\\S", false));
  EXPECT_FALSE(f->OpenKey(dir / "etc/real" + nul + ".ini\\S", true));
  EXPECT_FALSE(f->KeyOpen());
  EXPECT_EQ("[S]\nA=1\n", ReadFile(dir / "etc/real"));
}

TEST_F(StoreTest, CopyToNeedsReadAndWriteAccess) {
  auto src = Store(1), dst = Store(1);
  // A destination without write access fails, as does a null one.
  EXPECT_FALSE(src->CopyTo(dst.get()));
  EXPECT_FALSE(src->CopyTo(nullptr));
}

TEST(StoreClass, FactoryAndClone) {
  // A new store has root 1, access 1 and no key open.
  std::unique_ptr<TConfigStorage> s(NewIniStorage());
  EXPECT_EQ(1, s->RootKey);
  EXPECT_EQ(1u, s->Access);
  EXPECT_FALSE(s->KeyOpen());
  s->SetRootKey(TConfigStorage::RootFile);
  s->SetAccess(3);
  s->CurrentPath = "x.ini";
  // The clone keeps the dynamic type, root, access and CurrentPath.
  std::unique_ptr<TConfigStorage> c(s->Clone());
  EXPECT_NE(nullptr, dynamic_cast<TIniStorage*>(c.get()));
  EXPECT_EQ(TConfigStorage::RootFile, c->RootKey);
  EXPECT_EQ(3u, c->Access);
  EXPECT_EQ("x.ini", c->CurrentPath);
}

}  // namespace
}  // namespace vt
