// The communication module base (re-open rule, time-out, WriteStr), its icomm interface and the
// registry of comm name prefixes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/comsock.h"
#include "icomm_c.h"

namespace vt {
namespace {

// A transport that records what is asked of it.
class FakeComm : public TCommModule {
 public:
  // The base stores this type name, and GetTypeName returns it.
  FakeComm() : TCommModule("TFakeComm") {}
  ~FakeComm() override { ++destroyed; }
  // Counts destructors over all instances, so the icomm tests can tell whether an interface call
  // freed the object.
  static inline int destroyed = 0;
  // A static record of name and factory; the registry keeps its address, so each class is compared
  // by that pointer.
  static const TCommClass& Class() {
    static constexpr TCommClass cls{"TFakeComm",
                                    [] { return std::unique_ptr<TCommModule>(new FakeComm); }};
    return cls;
  }

  std::vector<std::string> calls;
  std::string written;
  bool Open() override {
    calls.push_back("Open " + Name);
    // A positive handle makes the base IsOpen answer true.
    Handle = 3;
    return true;
  }
  bool Close() override {
    calls.push_back("Close " + Name);
    // The base IsOpen treats handle 0 as closed.
    Handle = 0;
    return true;
  }
  int32_t Write(const void* buf, int32_t len) override {
    // Logs a null buffer on its own, because WriteStr("") is expected to pass null to Write.
    calls.push_back(buf ? "Write" : "Write null");
    if (buf) written.append(static_cast<const char*>(buf), static_cast<size_t>(len));
    return len;
  }
  int32_t Read(void* buf, int32_t len) override {
    // Copies at most four bytes of "pong", fewer when len is smaller.
    std::memcpy(buf, "pong", std::min(len, 4));
    return std::min(len, 4);
  }
  // Each override answers a value of its own (7, 32, flags + 1, 42), so a test can see that a call
  // reached this override and not the base.
  int32_t Purge() override { return 7; }
  int32_t LastError() override { return 32; }
  int32_t SetFlags(int32_t flags) override { return flags + 1; }
  std::string ErrorText(int32_t code) override { return code == 32 ? "Broken pipe" : "?"; }
  int32_t InQueue() override { return 42; }
};

// Behaves like FakeComm but has its own name and factory, so the registry tests can tell which
// registration answered a name.
class FakeComm2 : public FakeComm {
 public:
  static const TCommClass& Class() {
    static constexpr TCommClass cls{"TFakeComm2",
                                    [] { return std::unique_ptr<TCommModule>(new FakeComm2); }};
    return cls;
  }
};

// ---------------------------------------------------------------------------------------------
// Base

TEST(CommModule, SetNameReopensOnlyAnOpenTransportOnANewName) {
  FakeComm m;
  // Stored without any Close or Open call.
  m.SetName("a");  // closed: only stored
  EXPECT_EQ(m.Name, "a");
  EXPECT_TRUE(m.calls.empty());

  m.Open();
  m.calls.clear();
  m.SetName("a");  // the same name: nothing
  EXPECT_TRUE(m.calls.empty());

  m.SetName("b");  // open: close, store, open again
  EXPECT_EQ(m.calls, (std::vector<std::string>{"Close a", "Open b"}));
  EXPECT_TRUE(m.IsOpen());
}

TEST(CommModule, BaseRules) {
  FakeComm m;
  // A new module starts with time-out 0 and handle 0.
  EXPECT_EQ(m.Timeout.load(), 0);
  EXPECT_EQ(m.Handle.load(), 0);
  EXPECT_FALSE(m.IsOpen());  // Handle 0 counts as closed in the base
  m.Handle = -1;
  EXPECT_FALSE(m.IsOpen());
  m.Handle = 4;
  EXPECT_TRUE(m.IsOpen());

  // A negative time-out leaves the old value in force, while 0 is accepted and replaces it.
  m.SetTimeout(250);
  m.SetTimeout(-1);  // ignored
  EXPECT_EQ(m.Timeout.load(), 250);
  m.SetTimeout(0);
  EXPECT_EQ(m.Timeout.load(), 0);

  EXPECT_STREQ(m.GetTypeName(), "TFakeComm");
  // The qualified calls bypass FakeComm's overrides and reach the base, whose InQueue answers 100
  // and whose SetFlags answers 0.
  EXPECT_EQ(m.TCommModule::InQueue(), 100);
  EXPECT_EQ(m.TCommModule::SetFlags(0x2000), 0);

  // An empty string hands a null buffer to Write and gives 0.
  EXPECT_EQ(m.WriteStr(""), 0);
  EXPECT_EQ(m.WriteStr("IIRD\r\n"), 6);
  EXPECT_EQ(m.calls, (std::vector<std::string>{"Write null", "Write"}));
  EXPECT_EQ(m.written, "IIRD\r\n");
}

// ---------------------------------------------------------------------------------------------
// icomm

TEST(Icomm, TableCalledFromC) {
  // Reset because the counter is static and other tests add to it.
  FakeComm::destroyed = 0;
  FakeComm m;
  IcommCResults r{};
  // Drives the module's call table from C and stores each entry's result in r.
  RunIcommFromC(m.Intf(), &r);
  EXPECT_EQ(r.queryResult, 0);
  EXPECT_TRUE(r.querySame);  // any identifier gives the same interface
  // One AddRef raises the count from 1 to 2, and the two Release calls bring it to 1 and then 0.
  EXPECT_EQ(r.addRef, 2);
  EXPECT_EQ(r.release, 1);
  EXPECT_EQ(r.release2, 0);
  EXPECT_EQ(FakeComm::destroyed, 0) << "an owned transport is never freed by _Release";
  EXPECT_EQ(r.open, 1);
  EXPECT_EQ(m.Name, "fake:c-side");
  EXPECT_EQ(m.calls.front(), "Open fake:c-side");
  EXPECT_STREQ(r.typeName, "TFakeComm");
  EXPECT_EQ(r.setTimeout, 1500);
  EXPECT_EQ(r.setTimeoutNegative, 1500);  // the time-out still in force
  EXPECT_EQ(r.getTimeout, 1500);
  EXPECT_EQ(r.write, 6);
  EXPECT_EQ(m.written, "ping\r\n");
  EXPECT_EQ(r.read, 4);
  EXPECT_EQ(std::string(r.readBytes, 4), "pong");
  EXPECT_EQ(r.purge, 7);
  EXPECT_EQ(r.lastError, 32);
  EXPECT_EQ(r.setFlags, 0x2001);
  EXPECT_EQ(r.inQueue, 42);
  // Boolean entries answer a whole 0 or 1, so callers that read the low byte and callers that
  // read the word agree.
  EXPECT_EQ(r.errorTextOk, 1);
  // 11 is the length of "Broken pipe"; the buffer was filled with '#', so its twelfth byte shows
  // that no zero was written.
  EXPECT_EQ(r.errorTextLen, 11);
  EXPECT_EQ(std::string(r.errText, 12), "Broken pipe#");  // no terminating zero
  EXPECT_EQ(r.errorTextShortRaw, 0);
  EXPECT_EQ(r.close, 1);
  EXPECT_EQ(r.closeBool, 1);
  EXPECT_FALSE(m.IsOpen());
}

TEST(Icomm, BooleansOfOtherModulesAreReadFromTheLowByte) {
  struct Case {
    uint32_t word;
    int value;
  } cases[] = {{0, 0}, {1, 1}, {0xFFFFFF01u, 1}, {0x7F00u, 0}, {0xFFFFFF00u, 0}, {0x80u, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(icomm_bool(static_cast<int32_t>(c.word)), c.value) << std::hex << c.word;
}

TEST(Icomm, ErrorTextCopiesOnlyWhenShorterThanTheBuffer) {
  FakeComm m;
  icomm* itf = m.Intf();
  struct Case {
    int32_t len;
    bool ok;
    int32_t lenAfter;
  } cases[] = {{12, true, 11}, {11, false, 11}, {5, false, 5}, {0, false, 0}, {-3, false, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    char buf[16];
    // The '#' fill shows whether any byte was written.
    std::memset(buf, '#', sizeof buf);
    int32_t len = c.len;
    EXPECT_EQ(icomm_bool(itf->lpVtbl->ErrorText(itf, 32, buf, &len)), c.ok);
    EXPECT_EQ(len, c.lenAfter);
    if (!c.ok) {
      EXPECT_EQ(buf[0], '#');  // nothing copied
    }
  }
  int32_t len = 50;
  // A null buffer or a null length pointer answers 0, that is false.
  EXPECT_EQ(itf->lpVtbl->ErrorText(itf, 32, nullptr, &len), 0);
  char buf[4];
  EXPECT_EQ(itf->lpVtbl->ErrorText(itf, 32, buf, nullptr), 0);
}

TEST(Icomm, InterfaceReferencesAndOwnership) {
  FakeComm::destroyed = 0;
  // The interface takes ownership of the module and starts with one reference.
  icomm* itf = TCommModule::ReleaseToInterface(std::make_unique<FakeComm>());
  ASSERT_NE(itf, nullptr);
  EXPECT_EQ(TCommModule::FromIntf(itf)->RefCount.load(), 1);
  EXPECT_EQ(itf->lpVtbl->_AddRef(itf), 2);
  icomm* out = nullptr;
  static const uint8_t kIid[16] = VT_IID_ICOMM_BYTES;
  EXPECT_EQ(itf->lpVtbl->QueryInterface(itf, kIid, &out), 0);
  EXPECT_EQ(out, itf);
  // A null output pointer gives a nonzero failure.
  EXPECT_NE(itf->lpVtbl->QueryInterface(itf, kIid, nullptr), 0);
  // _Release answers the references left, so the counts run 2, 1 and then 0.
  EXPECT_EQ(itf->lpVtbl->_Release(itf), 2);
  EXPECT_EQ(itf->lpVtbl->_Release(itf), 1);
  EXPECT_EQ(FakeComm::destroyed, 0);
  EXPECT_EQ(itf->lpVtbl->_Release(itf), 0);  // the last reference frees the object
  EXPECT_EQ(FakeComm::destroyed, 1);

  icomm foreign{nullptr};
  // FromIntf does not accept this interface with a null table and answers nullptr.
  EXPECT_EQ(TCommModule::FromIntf(&foreign), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Registry

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    InitCommRegistry();
    RegisterSocketTransports();
  }
  void TearDown() override { FinalizeCommRegistry(); }
};

TEST_F(Registry, ItemsInRegistrationOrder) {
  const auto& items = CommClassFactory().Items;
  // The serial fallback plus the three socket transports give four items.
  ASSERT_EQ(items.size(), 4u);
  struct Want {
    const char* prefix;
    const TCommClass* cls;
  } want[] = {{"", &TComm::Class()},
              {"tcp:", &TSocket::Class()},
              {"tcp6", &TSocket6::Class()},
              {"unix", &TunixSocket::Class()}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Prefix, want[i].prefix);
    EXPECT_EQ(items[i].Sub, "");
    EXPECT_EQ(items[i].CommClass, want[i].cls);
  }
}

TEST_F(Registry, NamesToClasses) {
  struct Case {
    const char* name;
    const char* cls;
  } cases[] = {
      {"", "TComm"},
      {"/dev/ttyUSB0", "TComm"},
      {"COM1", "TComm"},
      {"tcp:192.168.1.5:5025", "TSocket"},
      {"tcp:", "TSocket"},
      {"tcp", "TComm"},             // three characters do not reach the prefix
      {"TCP:192.168.1.5", "TComm"},  // case-sensitive
      {"tcp6:[::1]:5025", "TSocket6"},
      {"tcp6x", "TSocket6"},  // the stored prefix is the first four characters
      {"unix:/run/dev.sock", "TunixSocket"},
      {"unixfoo", "TunixSocket"},
      {"uni", "TComm"},
      {"ext:", "TComm"},  // not registered in this library
      {"tcb:host", "TComm"},
      {"usb1:0403:6001", "TComm"},
  };
  // A name picks the first registered prefix that it starts with, compared case-sensitively, and
  // falls back to TComm.
  for (const Case& c : cases) EXPECT_STREQ(GetCommClass(c.name).Name, c.cls) << c.name;
}

TEST_F(Registry, SubPrefixCutAndOrder) {
  // Each ScopedCommClass is registered for its scope only. Sub "sxyz" is kept as its first two
  // characters and prefix "abcdefgh" as its first four, at indexes 4 and 5 after the four built-in
  // items.
  ScopedCommClass withSub("sim:", "sxyz", FakeComm::Class());
  ScopedCommClass longPrefix("abcdefgh", "", FakeComm2::Class());
  EXPECT_EQ(CommClassFactory().Items[4].Sub, "sx");
  EXPECT_EQ(CommClassFactory().Items[5].Prefix, "abcd");
  struct Case {
    const char* name;
    const char* cls;
  } cases[] = {
      {"sim:device", "TFakeComm"},
      {"sxanything", "TFakeComm"},  // the first two characters match Sub
      {"s", "TComm"},
      {"sy", "TComm"},
      {"abcdZ", "TFakeComm2"},
      {"abc", "TComm"},
  };
  for (const Case& c : cases) EXPECT_STREQ(GetCommClass(c.name).Name, c.cls) << c.name;

  {
    // A later registration of a prefix already taken never wins.
    ScopedCommClass late("tcp:", "", FakeComm::Class());
    // The earlier "tcp:" item matches first, so the later one cannot answer.
    EXPECT_STREQ(GetCommClass("tcp:1.2.3.4").Name, "TSocket");
    ScopedCommClass dup("abcd", "", FakeComm::Class());
    EXPECT_STREQ(GetCommClass("abcd").Name, "TFakeComm2");
  }
  // The four built-in items plus withSub and longPrefix; late and dup went at the end of the inner
  // scope.
  EXPECT_EQ(CommClassFactory().Items.size(), 6u);  // scoped registrations are gone again
}

TEST_F(Registry, SerialIsTheFallbackEvenWithoutRegistry) {
  // With the registry emptied, every name still gets TComm.
  FinalizeCommRegistry();
  EXPECT_STREQ(GetCommClass("tcp:1.2.3.4").Name, "TComm");
  EXPECT_STREQ(GetCommClass("").Name, "TComm");
  EXPECT_TRUE(CommClassFactory().Items.empty());
}

TEST_F(Registry, CreateCommNamesTheTransport) {
  struct Case {
    std::string name;
    const char* type;
    bool open;
  } cases[] = {
      {"tcp:127.0.0.1:5025", "TSocket", false},
      {"unix:/tmp/none.sock", "TunixSocket", false},
      {"/dev/null-not-there", "TComm", false},
  };
  for (const Case& c : cases) {
    // CreateComm stores the name unchanged and does not open; these transports mark closed with
    // handle -1, not the base's 0.
    std::unique_ptr<TCommModule> m = CreateComm(c.name);
    EXPECT_STREQ(m->GetTypeName(), c.type);
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->IsOpen(), c.open);
    EXPECT_EQ(m->Handle.load(), -1);
  }
}

}  // namespace
}  // namespace vt
