// Settings access (nested store opening, typed readers) and the debug log.
#include <string>

#include "framework/ad2005/driver.h"
#include "framework/ad2005/instrument.h"
#include "framework/msglog.h"
#include "framework/proc.h"
#include "framework/reg.h"

namespace vt {

// Instrument 3 reads its settings under the fixed path followed by "\I3". Which kind of store the
// path is opened in is chosen by ConfigClass.
std::string TInstrument::ConfigKey() const {
  return "Software\\Quillon\\Vantrel\\I" + std::to_string(InstrumentNo);
}

// OpenConfig calls this factory only when it creates a new store. A subclass that overrides it
// changes where every reader and writer below looks.
TConfigClass TInstrument::ConfigClass() { return NewIniStorage; }

bool TInstrument::ConfigOpened() const { return ConfigRefs > 0 && Config != nullptr; }

// Opening nests. Only the outermost call creates a store; an inner call adds to ConfigRefs, and
// each call must be matched by CloseConfig. The answer is true even when the key cannot be opened:
// Config then stays null and ConfigRefs unchanged, so the matching CloseConfig does nothing and
// the readers fall back to their defaults.
bool TInstrument::OpenConfig(bool write) {
  if (ConfigOpened()) {
    ++ConfigRefs;
    return true;
  }
  TConfigStorage* store = ConfigClass()();
  try {
    store->SetRootKey(1);
    store->SetAccess(write ? 2 : 1);
    if (store->OpenKey(ConfigKey(), false)) {
      Config = store;
      ++ConfigRefs;
    } else {
      delete store;  // reads answer their defaults without a store
    }
  } catch (...) {
    // Config does not yet point at the store here, so freeing it before rethrowing leaves nothing
    // behind that refers to it.
    delete store;
    throw;
  }
  return true;
}

// Only the close that matches the outermost open frees the store. The reset to 0 keeps the count
// from going below zero.
void TInstrument::CloseConfig() {
  if (!ConfigOpened()) return;
  if (--ConfigRefs <= 0) {
    ConfigRefs = 0;
    // Config is cleared before the delete, so ConfigOpened already answers false while the store
    // is being destroyed.
    TConfigStorage* store = Config;
    Config = nullptr;
    delete store;
  }
}

namespace {
// Opens for reading, applies read only when a store exists, and closes on both the normal and the
// throwing path. config refers to the member, so it sees what OpenConfig has just set. With no
// settings key the result is def unchanged.
template <class T, class F>
T ReadWithConfig(TInstrument& ins, TConfigStorage*& config, T def, F read) {
  ins.OpenConfig(false);
  T v = def;
  try {
    if (config) v = read(*config);
  } catch (...) {
    ins.CloseConfig();
    throw;
  }
  ins.CloseConfig();
  return v;
}
}  // namespace

std::string TInstrument::ReadConfigString(const std::string& name, const std::string& def) {
  return ReadWithConfig<std::string>(*this, Config, def,
                                     [&](TConfigStorage& c) { return c.ReadString(name, def); });
}
int32_t TInstrument::ReadConfigInteger(const std::string& name, int32_t def) {
  return ReadWithConfig<int32_t>(*this, Config, def,
                                 [&](TConfigStorage& c) { return c.ReadInteger(name, def); });
}
bool TInstrument::ReadConfigBool(const std::string& name, bool def) {
  return ReadWithConfig<bool>(*this, Config, def,
                              [&](TConfigStorage& c) { return c.ReadBool(name, def); });
}
long double TInstrument::ReadConfigFloat(const std::string& name, long double def) {
  return ReadWithConfig<long double>(*this, Config, def,
                                     [&](TConfigStorage& c) { return c.ReadFloat(name, def); });
}
bool TInstrument::ReadConfigBinary(const std::string& name, int32_t& size, void* buffer) {
  OpenConfig(false);
  // A null Config means OpenConfig took no reference, so this early return needs no CloseConfig to
  // keep the count balanced.
  if (!Config) {
    size = 0;  // no settings section: nothing read, as for a missing value
    return false;
  }
  bool ok = false;
  try {
    ok = Config->ReadBinaryData(name, size, buffer);
  } catch (...) {
    CloseConfig();
    throw;
  }
  CloseConfig();
  return ok;
}
bool TInstrument::WriteConfigBinary(const std::string& name, int32_t size, const void* buffer) {
  OpenConfig(true);
  bool ok = false;
  try {
    if (Config) {
      ok = Config->WriteBinaryData(name, size, buffer);
      // When this call opened the store, the file is written now and its result counts.
      if (ok && ConfigRefs == 1) {
        Config->CloseKey();
        ok = !Config->LastCloseFailed();
      }
    }
  } catch (...) {
    CloseConfig();
    throw;
  }
  CloseConfig();
  return ok;
}

void TInstrument::LoadSettings() {
  // Any value is masked to its low byte. An absent key gives level 1.
  DebugLevel = static_cast<uint8_t>(ReadConfigInteger("DebugLevel", 1) & 0xFF);
  int32_t sleep = ReadConfigInteger("LogSleep", 50);
  // A value outside 0..10000 falls back to the default: -5 and 20000 both become 50.
  if (sleep < 0 || sleep > 10000) sleep = 50;
  LogSleep = sleep;
}

void TInstrument::DbgWrite(std::string_view msg, uint8_t level) {
  // A line above the current level is dropped before any text is built. With DebugLevel 1, a
  // level-2 line never reaches the host.
  if (level > DebugLevel.load()) return;
  std::string line;
  try {
    line = "I" + std::to_string(InstrumentNo) + ": ";
    line.append(Utf8Repair(msg));  // device text in a log line reaches the host as valid UTF-8
    const std::string name = Driver ? Driver->DriverName() : std::string();
    const std::string named = Driver ? name + ": " + line : line;
    TCallbackScope scope(this);
    if (scope.Silenced()) {
      // Closed: the host's context may be gone; the line goes to standard output, as the
      // driver's do after drvClose.
      WriteMessage2(line, name, "", true);
    } else if (LogProc) {
      // Only the host's log procedure receives the driver-name prefix. The driver's own log and
      // the standard-output fallback get the line without it.
      LogProc(Context, named.c_str());
    } else if (Driver) {
      Driver->Log(line);
    } else {
      WriteMessage(line, true);
    }
  } catch (const std::exception& e) {
    try {
      WriteMessage(std::string(ClassName()) + ".DbgWrite " + e.what() + " on " + line, false);
    } catch (...) {
    }
  } catch (...) {
  }
}

void TInstrument::DbgWriteW(std::u16string_view msg, uint8_t level) {
  // The level is tested before the UTF-16 conversion, so a dropped line costs no conversion.
  if (level > DebugLevel.load()) return;
  DbgWrite(Utf16ToUtf8(msg), level);
}

void TInstrument::DbgWriteFmt(std::string_view fmt, std::initializer_list<FmtArg> args,
                              uint8_t level) {
  DbgWrite(Format(fmt, args), level);
}

void TInstrument::DbgWriteFmtW(std::u16string_view fmt, std::initializer_list<FmtArg> args,
                               uint8_t level) {
  // With no arguments the text is not passed through Format at all, only converted.
  if (args.size() == 0) {
    DbgWriteW(fmt, level);
  } else {
    DbgWrite(Format(Utf16ToUtf8(fmt), args), level);
  }
}

}  // namespace vt
