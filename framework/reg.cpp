/*
 * Encodes binary values as hex pairs and provides configuration storage on INI files.
 * TConfigStorage builds default reads, 64-bit values and the copying and moving of keys on top of
 * virtual primitives, and TIniStorage implements those primitives through a TIniReg handle. A key
 * path chooses a directory by RootKey, a file from its third part and a section from the parts
 * after it; with RootFile the path names the file directly. Reads and writes go through the handle
 * of the open key. Closing that handle records whether the file could be written, and CopyTo and
 * DeleteKey fold that into their answers.
 */
#include "framework/reg.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>

#include "framework/drv_common.h"
#include "framework/pathtools.h"
#include "framework/proc.h"

namespace vt {
namespace {

// Casts the TIniReg pointer to the handle type that the IniReg* calls take.
TIniHandle H(TIniReg* r) { return reinterpret_cast<TIniHandle>(r); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The source and destination stores of a copy, handed to the enumeration callbacks. failed
// records a value that was not copied or a destination file that could not be written.
struct CopyPair {
  TConfigStorage* src;
  TConfigStorage* dst;
  bool failed = false;
};

// Copies one value by its type. It answers true even after a failed value, which is only recorded
// in failed, so the remaining values are still copied. Binary values pass through a buffer of 8193
// bytes, so a value the source read refuses at that size counts as not copied.
bool CopyValueProc(void* context, const std::string& name) {
  auto* pair = static_cast<CopyPair*>(context);
  if (!pair || !pair->src || !pair->dst) return false;
  bool copied = true;
  switch (pair->src->GetDataType(name)) {
    case TConfigStorage::TypeText:
    case TConfigStorage::TypeText2:
      copied = pair->dst->WriteString(name, pair->src->GetString(name));
      break;
    case TConfigStorage::TypeBinary: {
      std::unique_ptr<uint8_t[]> buf(new uint8_t[8193]);
      int32_t size = 8193;
      copied = pair->src->ReadBinaryData(name, size, buf.get()) &&
               pair->dst->WriteBinaryData(name, size, buf.get());
      break;
    }
    case TConfigStorage::TypeInteger:
      copied = pair->dst->WriteInteger(name, pair->src->GetInteger(name));
      break;
    // Other types, such as TypeNone, are skipped without marking a failure.
    default:
      break;
  }
  if (!copied) pair->failed = true;
  return true;
}

// Copies the values of one subkey, named by the enumeration, from under the source's current path
// to the same name under the destination's, using fresh clones. Only values are copied here; the
// subkey's own subkeys are not enumerated. Answering false stops the key enumeration at the first
// failure.
bool CopyKeyProc(void* context, const std::string& name) {
  auto* pair = static_cast<CopyPair*>(context);
  if (!pair || !pair->src || !pair->dst) return false;
  std::unique_ptr<TConfigStorage> s(pair->src->Clone());
  std::unique_ptr<TConfigStorage> d(pair->dst->Clone());
  if (!s->OpenKey(pair->src->CurrentPath + "\\" + name, false) ||
      !d->OpenKey(pair->dst->CurrentPath + "\\" + name, true))
    return false;
  CopyPair inner{s.get(), d.get()};
  s->EnumValues(&inner, CopyValueProc);
  d->CloseKey();
  // LastCloseFailed is read after CloseKey because the destination file is written on close.
  if (inner.failed || d->LastCloseFailed()) {
    pair->failed = true;
    return false;
  }
  return true;
}

// The file name of a key part: its extension (from the last ".") replaced by ".ini".
std::string IniFileName(const std::string& part) {
  size_t dot = part.rfind('.');
  return (dot == std::string::npos ? part : part.substr(0, dot)) + ".ini";
}

}  // namespace

// ---- hex pairs ------------------------------------------------------------------------------

bool DecodeHexPairs(const std::string& text, int32_t& size, void* buffer) {
  // On entry size is the capacity of buffer, and on return it is the number of bytes decoded, or 0
  // on failure.
  const int32_t capacity = size;
  size = 0;
  if (text.empty()) return false;
  // An odd trailing character is ignored, so "ABC" decodes one byte.
  const size_t count = text.size() / 2;
  if (count > static_cast<size_t>(INT32_MAX)) return false;
  // With a null buffer, only the byte count is answered: "0AFF" gives 2.
  if (!buffer) {
    size = static_cast<int32_t>(count);
    return true;
  }
  if (capacity < 0 || count > static_cast<size_t>(capacity)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    // A non-hex character fails with size left at 0, after the bytes before it have already been
    // stored.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  size = static_cast<int32_t>(count);
  return true;
}

// Writes two upper-case digits per byte, high nibble first, which DecodeHexPairs reads back: bytes
// 0A FF give "0AFF".
std::string EncodeHexPairs(const void* buffer, size_t size) {
  std::string s;
  s.reserve(size * 2);
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (size_t i = 0; i < size; ++i) {
    s += NibbleToHex(p[i] >> 4);
    s += NibbleToHex(p[i]);
  }
  return s;
}

// ---- TConfigStorage -------------------------------------------------------------------------

TConfigStorage::TConfigStorage() = default;

TConfigStorage::~TConfigStorage() { CloseHandle(); }

bool TConfigStorage::CloseHandle() noexcept {
  // Handle is cleared whatever the close answers, so a second call answers true and leaves
  // lastCloseFailed_ as it was.
  if (!Handle) return true;
  int32_t rc = IniRegCloseKey(H(Handle));
  Handle = nullptr;
  lastCloseFailed_ = rc == IniRegWriteFailed;
  return !lastCloseFailed_;
}

void TConfigStorage::SetRootKey(int32_t value) {
  // A new root closes the open key, whose handle was opened under the old root; setting the same
  // value keeps the key open.
  if (value == RootKey) return;
  CloseKey();
  RootKey = value;
}

void TConfigStorage::SetAccess(uint32_t value) {
  // A new access value likewise closes the open key, because OpenIniFile checks and stores Access
  // only when it opens.
  if (value == Access) return;
  CloseKey();
  Access = value;
}

std::string TConfigStorage::ReadString(const std::string& name, const std::string& def) {
  return ValueExists(name) ? GetString(name) : def;
}

// Kept as it has always been, although WriteInt64 and ReadInt64 do not round-trip on INI files:
// WriteInt64 stores the 8 bytes least significant first as hex, while a stored 16-character
// text reads back as one hexadecimal number ("0100000000000000" is 2^56, not 1).
int64_t TConfigStorage::ReadInt64(const std::string& name, int64_t def) {
  switch (GetDataType(name)) {
    case TypeText:
    case TypeText2: {
      std::string t = GetString(name);
      if (t.size() == 16) t.insert(0, "$");
      int64_t v = 0;
      return TryInt64Syntax(t, v) ? v : def;
    }
    case TypeBinary: {
      uint8_t b[8] = {};
      int32_t size = 8;
      if (!ReadBinaryData(name, size, b) || size != 8) return def;
      uint64_t v = 0;
      // The byte at index 7 is shifted in first, so it ends up most significant and the bytes
      // count as least significant first.
      for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
      return static_cast<int64_t>(v);
    }
    case TypeInteger: {
      uint8_t b[4] = {};
      int32_t size = 4;
      if (!ReadBinaryData(name, size, b) || size != 4) return def;
      // Four bytes, least significant first, are sign-extended through int32_t; for example, FF FF
      // FF FF gives -1.
      uint32_t v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
      return static_cast<int32_t>(v);
    }
    default:
      return def;
  }
}

bool TConfigStorage::ReadBinaryDataW(const std::string& name, int32_t& size, void* buffer) {
  // An absent value reads as the empty text, which DecodeHexPairs refuses.
  return DecodeHexPairs(ReadString(name, std::string()), size, buffer);
}

bool TConfigStorage::WriteInt64(const std::string& name, int64_t value) {
  uint8_t b[8];
  auto u = static_cast<uint64_t>(value);
  // Byte i holds bits 8i to 8i+7, so the value 1 is stored as 01 followed by seven 00 bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  return WriteBinaryData(name, 8, b);
}

bool TConfigStorage::CopyTo(TConfigStorage* dest) {
  // The copy needs bit 2 of the destination's Access and bit 1 of this storage's own Access, the
  // same bits MoveKey sets on its clones and OpenIniFile checks before creating.
  if (!dest || !(dest->Access & 2) || !(Access & 1)) return false;
  std::unique_ptr<TConfigStorage> sc(Clone());
  std::unique_ptr<TConfigStorage> dc(dest->Clone());
  CopyPair pair{sc.get(), dc.get()};
  // Subkeys are copied first through this storage's own enumeration. Then clones opened at both
  // current paths copy the values of the current key.
  EnumKeys(&pair, CopyKeyProc);
  bool ok = sc->OpenKey(CurrentPath, false) && dc->OpenKey(dest->CurrentPath, true);
  if (ok) sc->EnumValues(&pair, CopyValueProc);
  // A value the destination refused or a file it could not write fails the copy, so that no
  // caller takes a lost copy for a made one.
  dc->CloseKey();
  return ok && !pair.failed && !dc->LastCloseFailed();
}

void TConfigStorage::MoveKey(const std::string& oldKey, const std::string& newKey,
                             bool deleteOld) {
  bool copied = false;
  {
    std::unique_ptr<TConfigStorage> dst(Clone());
    std::unique_ptr<TConfigStorage> src(Clone());
    // The destination clone gets bits 1 and 2 and the source clone gets bit 1 only, so that
    // CopyTo's access checks pass.
    dst->Access = 3;
    src->Access = 1;
    // The braces make the clones go out of scope before DeleteKey; their destructors close the
    // handles, which writes the destination file first.
    if (src->OpenKey(oldKey, false) && dst->OpenKey(newKey, true))
      copied = src->CopyTo(dst.get());
  }
  // The old key goes only once its values are safely in the new one; a failed copy keeps it.
  if (deleteOld && copied) DeleteKey(oldKey);
  // MoveKey always ends with no key open on this storage.
  CloseKey();
}

// ---- TIniStorage ----------------------------------------------------------------------------

TIniStorage::~TIniStorage() { CloseHandle(); }

void TIniStorage::CloseKey() { CloseHandle(); }

TIniStorage::KeyPlace TIniStorage::ResolveKey(const std::string& key) const {
  // A leading backslash is dropped and the key is split at "\\" and "/". Part 2 names the file,
  // part 3 the section ("@" when it is absent or empty), and any later parts are added to the
  // section after "/". Parts 0 and 1 do not enter the result.
  std::string k = key;
  if (!k.empty() && k[0] == '\\') k.erase(0, 1);
  TStrLst parts;
  SplitString(k, "\\/", parts, 0);
  KeyPlace place;
  if (RootKey == RootSystem) place.directory = SystemConfigDir();
  else if (RootKey == RootUser) place.directory = UserConfigDir();
  else place.directory = "./";
  place.section = parts.size() > 3 && !parts[3].empty() ? parts[3] : "@";
  for (size_t i = 4; i < parts.size(); ++i) place.section += "/" + parts[i];
  place.file = place.directory + IniFileName(parts.size() > 2 ? parts[2] : std::string());
  return place;
}

bool TIniStorage::OpenKey(const std::string& key, bool canCreate) {
  // With RootFile the key is a file name, optionally followed after ".ini" and one separator
  // character by a section: "cfg/dev.ini\main" opens section "main" of "cfg/dev.ini". Without
  // ".ini", the whole key is the file and the section is "@".
  if (RootKey == RootFile) {
    std::string file = key, section = "@";
    size_t p = key.find(".ini");
    if (p != std::string::npos) {
      file = key.substr(0, p + 4);
      if (key.size() > p + 5) section = key.substr(p + 5);
    }
    // If that file is already open, only the section changes, and the handle is kept.
    if (Handle && CurrentPath == file) {
      if (!IniSectionAllowed(section)) return false;
      Handle->Section = section;
      return true;
    }
    // A failed open leaves CurrentPath as it was, so that it never names a file that is not
    // the open one.
    if (!canCreate && !FileSystem::FileExists(file)) return false;
    if (!OpenIniFile(file, section, canCreate)) return false;
    CurrentPath = file;
    return true;
  }
  CloseKey();
  KeyPlace place = ResolveKey(key);
  if (canCreate) mkdir(place.directory.c_str(), 0755);  // one level; the result does not matter
  CurrentPath = key;
  // Without canCreate, a missing file fails before any TIniReg is built.
  if (!canCreate && !FileSystem::FileExists(place.file)) return false;
  return OpenIniFile(place.file, place.section, canCreate);
}

bool TIniStorage::OpenIniFile(const std::string& file, const std::string& section,
                              bool canCreate) {
  // Any open handle is closed first, and creating needs bit 2 of Access.
  CloseKey();
  if (!IniSectionAllowed(section)) return false;
  if (canCreate && !(Access & 2)) return false;
  TIniReg* r = nullptr;
  try {
    r = new TIniReg(file);
  } catch (...) {
    return false;
  }
  // A new TIniReg is kept for an empty section, for "@", for a section that exists or when
  // canCreate is set; otherwise it is deleted. On success it takes the section and the storage's
  // Access.
  bool present = section.empty() || section == "@" || r->SectionExists(section);
  if (!canCreate && !present) {
    delete r;
    return false;
  }
  r->Section = section;
  r->Access = Access;
  Handle = r;
  return true;
}

std::string TIniStorage::GetString(const std::string& name) {
  std::string v;
  // An absent value gives the empty text.
  IniRegQueryString(H(Handle), name, "", v);
  return v;
}

int32_t TIniStorage::GetInteger(const std::string& name) { return ReadInteger(name, 0); }

int32_t TIniStorage::ReadInteger(const std::string& name, int32_t def) {
  return IniRegQueryInteger(H(Handle), name, def);
}

long double TIniStorage::ReadFloat(const std::string& name, long double def) {
  return IniRegQueryFloat(H(Handle), name, def);
}

bool TIniStorage::ReadBool(const std::string& name, bool def) {
  return IniRegQueryBool(H(Handle), name, def);
}

bool TIniStorage::ReadBinaryData(const std::string& name, int32_t& size, void* buffer) {
  // Binary values are kept in the INI file as hex-pair text.
  return DecodeHexPairs(GetString(name), size, buffer);
}

bool TIniStorage::WriteString(const std::string& name, const std::string& value) {
  return IniRegSetString(H(Handle), name, value);
}

bool TIniStorage::WriteInteger(const std::string& name, int32_t value) {
  return IniRegSetInteger(H(Handle), name, value);
}

bool TIniStorage::WriteBinaryData(const std::string& name, int32_t size, const void* buffer) {
  // A size of 0 writes nothing and answers true, so any stored value stays as it was.
  if (size == 0) return true;
  if (size < 0 || !buffer) return false;
  return WriteString(name, EncodeHexPairs(buffer, static_cast<size_t>(size)));
}

bool TIniStorage::WriteFloat(const std::string& name, double value) {
  return IniRegSetFloat(H(Handle), name, value);
}

bool TIniStorage::DeleteValue(const std::string& name) {
  return IniRegDeleteValue(H(Handle), name) == 0;
}

// Deletes the key it is given (any open key is closed first) and answers true only when the
// section is gone and the file has been written. Deleting needs write access.
bool TIniStorage::DeleteKey(const std::string& key) {
  CloseKey();
  if (!(Access & 2)) return false;
  if (!OpenKey(key, false)) return false;
  Handle->EraseSection(Handle->Section);
  bool gone = !Handle->SectionExists(Handle->Section);
  // ChangeCount is raised only when the section is really gone. The answer of CloseHandle then
  // decides the second half of the result.
  if (gone) ++Handle->ChangeCount;
  bool written = CloseHandle();
  return gone && written;
}

void TIniStorage::EnumValues(void* context, TEnumCallback callback) {
  // The value names of the section are collected first and then handed over one by one; the first
  // false from the callback ends the walk. Without a handle or a callback, nothing happens.
  if (!Handle || !callback) return;
  TStrLst names;
  Handle->ReadSection(Handle->Section, names);
  for (const auto& n : names)
    if (!callback(context, n)) break;
}

void TIniStorage::EnumKeys(void* context, TEnumCallback callback) {
  if (!Handle || !callback) return;
  TStrLst names;
  // Every section of the open file counts as a key name.
  Handle->ReadSections(names);
  for (const auto& n : names)
    if (!callback(context, n)) break;
}

bool TIniStorage::ValueExists(const std::string& name) {
  // An empty name stands for the "@" value.
  return Handle && Handle->ValueExists(Handle->Section, name.empty() ? "@" : name);
}

uint8_t TIniStorage::GetDataType(const std::string& name) {
  // An INI file holds only text, so every present value reports TypeText. This sends ReadInt64 and
  // CopyValueProc down their text branches.
  return ValueExists(name) ? TypeText : TypeNone;
}

void TIniStorage::GetValueNames(TStrLst* strings) {
  if (Handle && strings) Handle->ReadSection(Handle->Section, *strings);
}

void TIniStorage::GetKeyNames(TStrLst* strings) {
  if (Handle && strings) Handle->ReadSections(*strings);
}

TConfigStorage* TIniStorage::Clone() const {
  // Copies the root, the access and the path but no handle. The clone has no key open until
  // OpenKey, which CopyTo and CopyKeyProc call on their clones.
  auto* c = new TIniStorage;
  c->RootKey = RootKey;
  c->Access = Access;
  c->CurrentPath = CurrentPath;
  return c;
}

TConfigStorage* NewIniStorage() { return new TIniStorage; }

}  // namespace vt
