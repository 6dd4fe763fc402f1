// Registry emulation on INI files: TIniReg, the in-memory INI file that stands for one open key,
// the flat IniReg* routines that act on a key through a handle, and the two settings
// directories.
//
// File format: UTF-8, LF line ends (CRLF and a leading byte-order mark are accepted on read and
// never written). Every line is trimmed of characters up to the blank (so CR and TAB too);
// empty lines are skipped. "[name]" opens a section; ";" starts a comment, kept in place; a
// value line is split at its first "=" with name and value trimmed; a line without "=" inside a
// section is a value with an empty name; other lines before the first section are dropped.
// Section and value names compare without regard to ASCII case. A repeated section header
// merges into the first one; of repeated value names the first one is read and replaced. A
// value in matching single or double quotes reads without them; values are written as given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/strtools.h"

namespace vt {

class TIniReg {
 public:
  // Loads the file at path when it exists (otherwise starts empty). A file that exists but
  // cannot be read raises EInOutError.
  explicit TIniReg(std::string path);
  virtual ~TIniReg();
  TIniReg(const TIniReg&) = delete;
  TIniReg& operator=(const TIniReg&) = delete;

  std::string Section = "@";  // the section of the open key
  uint32_t Access = 0;        // bit 0 read, bit 1 write
  int32_t ChangeCount = 0;    // changes since the load; never reset

  const std::string& Path() const { return path_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view name) const;
  // The value with its enclosing quotes removed, def when missing.
  std::string ReadString(std::string_view section, std::string_view name,
                         std::string_view def) const;
  // Replaces the first value of that name in place or appends it to the section (created at
  // the end of the file when missing). No checks: callers refuse unsafe names and values.
  void WriteString(std::string_view section, std::string_view name, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view name);
  void EraseSection(std::string_view section);
  // Value names of a section in file order, comments left out, "" for lines without "=".
  void ReadSection(std::string_view section, TStrLst& names) const;
  void ReadSections(TStrLst& names) const;
  // The whole memory content in the file format.
  std::string Render() const;
  // Writes the file when Access has the write bit and ChangeCount > 0: to a temporary file in
  // the same directory, then renamed over the original, so a failure leaves the old file
  // whole. A failure raises EInOutError.
  virtual void UpdateFile();

 private:
  struct Line {
    bool comment;
    std::string name;
    std::string value;  // for a comment the whole line
  };
  struct Sec {
    std::string name;
    std::vector<Line> lines;
  };
  Sec* FindSection(std::string_view section);
  const Sec* FindSection(std::string_view section) const;
  void Parse(std::string_view text);

  std::string path_;
  std::vector<std::string> preamble_;  // comment lines before the first section
  std::vector<Sec> sections_;
};

// A handle: a TIniReg created through IniRegOpen, or one of the two root handles. Any other
// value, null included, is invalid and every routine treats it as such without touching it.
using TIniHandle = uintptr_t;
constexpr TIniHandle IniRootSystem = 1;
constexpr TIniHandle IniRootUser = 2;
// IniRegCloseKey's answer when the file could not be written (the failure is logged).
constexpr int32_t IniRegWriteFailed = 1;

// Creates a TIniReg on path and answers its handle; raises like the TIniReg constructor.
TIniHandle IniRegOpen(const std::string& path);
// The TIniReg behind a handle, or nullptr for root and invalid handles.
TIniReg* IniRegObject(TIniHandle h);

// Root handle: -1, nothing done. A TIniReg: written back (UpdateFile) and freed; 0, or
// IniRegWriteFailed when the write failed (logged; the object is freed all the same). Anything
// else: 0. Never raises.
int32_t IniRegCloseKey(TIniHandle h) noexcept;
void IniRegMarkModified(TIniHandle h);
// Deletes name (the empty name is not mapped to "@") from the key's section: 0; invalid: -1.
int32_t IniRegDeleteValue(TIniHandle h, std::string_view name);
// value := the text of name ("@" for the empty name), or def when missing or the handle is
// invalid. An existing empty value gives the empty text.
void IniRegQueryString(TIniHandle h, std::string_view name, std::string_view def,
                       std::string& value);
int32_t IniRegQueryInteger(TIniHandle h, std::string_view name, int32_t def);
long double IniRegQueryFloat(TIniHandle h, std::string_view name, long double def);
bool IniRegQueryBool(TIniHandle h, std::string_view name, bool def);
// Writers answer false for an invalid handle, a name with CR, LF, NUL or "=" or one that starts
// with "[" or ";", and a value with CR, LF or NUL.
bool IniRegSetInteger(TIniHandle h, std::string_view name, int32_t value);
// Refuses NaN and infinities (they would not read back).
bool IniRegSetFloat(TIniHandle h, std::string_view name, long double value);
bool IniRegSetString(TIniHandle h, std::string_view name, std::string_view value);

bool IniNameAllowed(std::string_view name);
bool IniValueAllowed(std::string_view value);
bool IniSectionAllowed(std::string_view section);
// The shortest text that reads back to the same value: a value that is a double gets the
// shortest double digits, any other the shortest extended digits; "." always.
std::string IniFloatText(long double value);

// The settings directories; cache is filled once (under a lock) and returned from then on.
// System: base, else $VANTREL, else the executable's directory, with "/" and "etc/" added.
std::string SystemConfigDir(std::string& cache, const std::string& base);
// User: $HOME + "/.vantrel/".
std::string UserConfigDir(std::string& cache);
// The same on the process-wide caches.
std::string SystemConfigDir();
std::string UserConfigDir();

// Test seams. The write function writes all bytes to fd (nullptr restores the real one).
using IniWriteFunction = bool (*)(int fd, const char* data, size_t size);
void SetIniWriteFunction(IniWriteFunction fn);
void ResetConfigDirsForTest();

}  // namespace vt
