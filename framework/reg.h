// The registry-style settings store: a root and an access mode are chosen, a key is opened by
// its path, named values of it are read and written, and the key is closed. TIniStorage keeps
// the keys in INI files: a key path selects a file and a section of it.
//
// Threading: a store is used by one thread at a time. Closing or destroying a store never
// raises; a failed write of the file is logged and shows in LastCloseFailed().
#pragma once
#include <cstdint>
#include <string>

#include "framework/strtools.h"

namespace vt {

class TIniReg;

class TConfigStorage {
 public:
  // Context and one name; answers true to go on.
  using TEnumCallback = bool (*)(void* context, const std::string& name);

  // Root keys: system settings directory, per-user directory, the key path names the file.
  static constexpr int32_t RootSystem = 1;
  static constexpr int32_t RootUser = 2;
  static constexpr int32_t RootFile = 0x7FFFFFF0;
  // Data types reported by GetDataType.
  static constexpr uint8_t TypeNone = 0, TypeText = 1, TypeText2 = 2, TypeBinary = 3,
                           TypeInteger = 4;

  TConfigStorage();
  virtual ~TConfigStorage();
  TConfigStorage(const TConfigStorage&) = delete;
  TConfigStorage& operator=(const TConfigStorage&) = delete;

  // A new value closes the open key first (writing it back when writable and changed).
  virtual void SetRootKey(int32_t value);
  virtual void SetAccess(uint32_t value);

  virtual bool OpenKey(const std::string& key, bool canCreate) = 0;
  virtual void CloseKey() = 0;

  virtual std::string GetString(const std::string& name) = 0;
  virtual std::string ReadString(const std::string& name, const std::string& def);
  virtual int32_t GetInteger(const std::string& name) = 0;
  virtual int32_t ReadInteger(const std::string& name, int32_t def) = 0;
  virtual int64_t ReadInt64(const std::string& name, int64_t def);
  virtual long double ReadFloat(const std::string& name, long double def) = 0;
  virtual bool ReadBool(const std::string& name, bool def) = 0;
  // size: the capacity of buffer on entry, the number of bytes stored on return. A null buffer
  // asks for the stored length. A longer value than the capacity or a malformed hex pair
  // answers false with size 0; nothing is written beyond the capacity.
  virtual bool ReadBinaryData(const std::string& name, int32_t& size, void* buffer) = 0;
  virtual bool ReadBinaryDataW(const std::string& name, int32_t& size, void* buffer);

  virtual bool WriteString(const std::string& name, const std::string& value) = 0;
  virtual bool WriteInteger(const std::string& name, int32_t value) = 0;
  virtual bool WriteInt64(const std::string& name, int64_t value);
  virtual bool WriteBinaryData(const std::string& name, int32_t size, const void* buffer) = 0;
  virtual bool WriteFloat(const std::string& name, double value) = 0;
  virtual bool DeleteValue(const std::string& name) = 0;
  virtual bool DeleteKey(const std::string& key) = 0;

  virtual void EnumValues(void* context, TEnumCallback callback) = 0;
  virtual void EnumKeys(void* context, TEnumCallback callback) = 0;
  // Copies oldKey to newKey; with deleteOld the old key is then deleted, but only when the copy
  // succeeded. Closes the open key.
  virtual void MoveKey(const std::string& oldKey, const std::string& newKey, bool deleteOld);
  // Copies the open key's values (and those of the keys named like its file's sections below
  // it) to dest's CurrentPath. True when both keys opened, every value was written and dest's
  // file was written.
  virtual bool CopyTo(TConfigStorage* dest);

  virtual bool ValueExists(const std::string& name) = 0;
  virtual uint8_t GetDataType(const std::string& name) = 0;
  virtual void GetValueNames(TStrLst* strings) = 0;
  virtual void GetKeyNames(TStrLst* strings) = 0;

  // A new store of the same class with RootKey, Access and CurrentPath copied, no key open.
  virtual TConfigStorage* Clone() const = 0;

  bool KeyOpen() const { return Handle != nullptr; }
  // True when the last closing of a key could not write its file (the old file is left whole).
  bool LastCloseFailed() const { return lastCloseFailed_; }

  int32_t RootKey = RootSystem;
  TIniReg* Handle = nullptr;  // the open key, owned
  uint32_t Access = 1;        // bit 0 read, bit 1 write
  std::string CurrentPath;

 protected:
  // Writes back and frees the open key; never raises. Answers false when the write failed.
  bool CloseHandle() noexcept;

 private:
  bool lastCloseFailed_ = false;
};

class TIniStorage : public TConfigStorage {
 public:
  TIniStorage() = default;
  ~TIniStorage() override;

  bool OpenKey(const std::string& key, bool canCreate) override;
  void CloseKey() override;

  std::string GetString(const std::string& name) override;
  int32_t GetInteger(const std::string& name) override;
  int32_t ReadInteger(const std::string& name, int32_t def) override;
  long double ReadFloat(const std::string& name, long double def) override;
  bool ReadBool(const std::string& name, bool def) override;
  bool ReadBinaryData(const std::string& name, int32_t& size, void* buffer) override;

  bool WriteString(const std::string& name, const std::string& value) override;
  bool WriteInteger(const std::string& name, int32_t value) override;
  bool WriteBinaryData(const std::string& name, int32_t size, const void* buffer) override;
  bool WriteFloat(const std::string& name, double value) override;
  bool DeleteValue(const std::string& name) override;
  bool DeleteKey(const std::string& key) override;

  void EnumValues(void* context, TEnumCallback callback) override;
  void EnumKeys(void* context, TEnumCallback callback) override;

  bool ValueExists(const std::string& name) override;
  uint8_t GetDataType(const std::string& name) override;
  void GetValueNames(TStrLst* strings) override;
  void GetKeyNames(TStrLst* strings) override;

  TConfigStorage* Clone() const override;

  // Where a key path leads in the normal modes: the INI file and the section.
  struct KeyPlace {
    std::string directory, file, section;
  };
  KeyPlace ResolveKey(const std::string& key) const;

 private:
  bool OpenIniFile(const std::string& file, const std::string& section, bool canCreate);
};

using TConfigClass = TConfigStorage* (*)();  // a store class: creates a new store
TConfigStorage* NewIniStorage();

// Decodes hex pairs (either case) into buffer as ReadBinaryData does; an odd last character is
// ignored.
bool DecodeHexPairs(const std::string& text, int32_t& size, void* buffer);
// Two upper-case hex digits per byte, no separators.
std::string EncodeHexPairs(const void* buffer, size_t size);

}  // namespace vt
