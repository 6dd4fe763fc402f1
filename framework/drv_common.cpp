/*
 * Implements an INI-file settings store reached through integer handles. TIniReg reads and parses
 * a whole file when it is constructed, then serves reads and edits in memory, matching section and
 * value names without regard to ASCII case. On close, the file is rewritten from the parsed
 * contents, but only when the store was opened with write access and changed. A handle is the
 * object's address and is checked against a registry of live objects, so a root, zero or stale
 * handle makes each routine answer its default or failure value. Writes replace the file through a
 * synced temporary file and a rename, and the system and user settings directories are computed
 * once and cached under a mutex.
 */
#include "framework/drv_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "framework/base.h"
#include "framework/msglog.h"
#include "framework/pathtools.h"
#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt {
namespace {

// Every control character and the space count as blanks. Because the byte is compared unsigned,
// bytes above 0x7F, such as UTF-8 sequences, are never trimmed.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, so other bytes must match exactly. Views of different length are
// unequal without a scan.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view StripQuotes(std::string_view v) {
  // Removes one enclosing pair of matching quotes: "\"x\"" becomes x. A single quote character or
  // a mismatched pair such as 'x" stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 puts the NUL into the set. Built from the literal alone, the view would
  // end at the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Every live TIniReg, so that a handle is only ever used when it names one.
std::mutex& LiveMutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<const TIniReg*>& Live() {
  // The set is allocated once and never destroyed, so a TIniReg destroyed during program exit
  // still finds it.
  static auto* s = new std::unordered_set<const TIniReg*>;
  return *s;
}

// Loops over partial writes and retries on EINTR. A write of 0 bytes is turned into EIO, so the
// loop cannot spin without progress.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Set by SetIniWriteFunction. When null, ReplaceFile uses WriteAll.
std::atomic<IniWriteFunction> gWriteFunction{nullptr};

[[noreturn]] void RaiseWriteError(const std::string& path, int err) {
  throw EInOutError(Format("Cannot write settings file %s: %s", {path, Process::ErrorText(err)}));
}

// Replaces the file at path with data: a new file in the same directory, synced, then renamed
// over the old one. A symbolic link is followed, so a linked settings file stays linked.
void ReplaceFile(const std::string& path, const std::string& data) {
  std::string target = path;
  struct stat lst {};
  // A link is resolved to its target, so the rename replaces the target and the link stays. If
  // realpath fails, the rename replaces the link itself.
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      free(real);
    }
  }
  struct stat old {};
  // The owner and mode of an existing file are copied to the new one.
  bool existed = stat(target.c_str(), &old) == 0;

  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  // The name combines the process id and a process-wide counter. EEXIST moves on to the next
  // number, any other error stops the loop, and at most 100 names are tried. O_NOFOLLOW keeps a
  // symbolic link already at that name from being followed.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) RaiseWriteError(path, errno);
  if (existed) {
    (void)!fchown(fd, old.st_uid, old.st_gid);  // keeps the owner when run with the right to
    // The mode is applied after fchown, because a change of owner can clear set-id bits.
    fchmod(fd, old.st_mode & 07777);
  }
  IniWriteFunction write = gWriteFunction.load();
  // The data is synced before the rename, so the settings name holds either the old content or the
  // complete new content, never a partial file.
  bool ok = (write ? write : WriteAll)(fd, data.data(), data.size()) && fsync(fd) == 0;
  // errno is saved before close can overwrite it, so the reported reason belongs to the first
  // failure.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // On any failure the temporary file is removed and the original stays untouched. An errno of 0
  // is reported as EIO, so the message always carries a reason.
  if (!ok) {
    ::unlink(tmp.c_str());
    RaiseWriteError(path, err ? err : EIO);
  }
  // Syncing the directory makes the rename itself durable. If the directory cannot be opened, this
  // step is skipped.
  std::string dir = FileName::ExtractFilePath(target);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
}

// Reads a settings file whole. Only a regular file is read: a FIFO or a device under the
// settings name would block the opening thread or never end, so it fails like an unreadable
// file (the descriptor is opened non-blocking to find that out without waiting).
std::string ReadWholeFile(const std::string& path, bool& exists) {
  exists = false;
  if (path.find('\0') != std::string::npos)  // the name would be cut short at the NUL
    throw EInOutError(Format("Cannot read settings file %s: %s",
                             {ReplaceChar(path, '\0', '?'), "invalid file name"}));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file or missing directory is not an error: exists stays false and the store starts
    // empty. Any other open failure throws.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw EInOutError(Format("Cannot read settings file %s: %s", {path, Process::LastErrorText()}));
  }
  struct stat st {};
  // fstat checks the descriptor just opened, so the type test applies to exactly the file that
  // will be read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EInOutError(Format("Cannot read settings file %s: %s", {path, "not a regular file"}));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw EInOutError(Format("Cannot read settings file %s: %s", {path, Process::ErrorText(err)}));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  exists = true;
  return text;
}

std::mutex& DirMutex() {
  static std::mutex m;
  return m;
}
struct DirCaches {
  std::string system, user;
};
DirCaches& Dirs() {
  static auto* d = new DirCaches;
  return *d;
}

}  // namespace

// ---- TIniReg --------------------------------------------------------------------------------

TIniReg::TIniReg(std::string path) : path_(std::move(path)) {
  // A read failure throws from the constructor before registration, so no live entry is ever made
  // for a half-built object.
  bool exists = false;
  std::string text = ReadWholeFile(path_, exists);
  if (exists) Parse(text);
  std::lock_guard<std::mutex> lock(LiveMutex());
  Live().insert(this);
}

TIniReg::~TIniReg() {
  std::lock_guard<std::mutex> lock(LiveMutex());
  Live().erase(this);
}

void TIniReg::Parse(std::string_view text) {
  // A UTF-8 byte-order mark at the start of the file is dropped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Sec* cur = nullptr;
  // Section names folded to lower case -> position, so a file of many sections parses in
  // linear time (names compare without regard to ASCII case).
  std::unordered_map<std::string, size_t> index;
  auto fold = [](std::string_view n) {
    std::string k(n);
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
  };
  // The index is seeded with the sections already present, so parsing into a filled store merges
  // into them.
  for (size_t i = 0; i < sections_.size(); ++i) index.emplace(fold(sections_[i].name), i);
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    // A last line without a newline is still read. A trailing '\r' is removed by Trim, since it is
    // a blank.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
      auto [it, added] = index.emplace(fold(name), sections_.size());
      if (added) sections_.push_back(Sec{std::string(name), {}});
      // Example: for "[A]" followed later by "[a]", the lines of both go into section "A".
      cur = &sections_[it->second];  // a repeated header merges into the first one
      continue;
    }
    // A comment before the first section is kept in the preamble. Inside a section it keeps its
    // place, with its text stored as the value, so Render writes it back.
    if (line.front() == ';') {
      if (cur) cur->lines.push_back(Line{true, {}, std::string(line)});
      else preamble_.emplace_back(line);
      continue;
    }
    if (!cur) continue;  // values before the first section are dropped
    size_t eq = line.find('=');
    // A line without '=' is stored with an empty name and the whole line as its value.
    if (eq == std::string_view::npos)
      cur->lines.push_back(Line{false, {}, std::string(line)});
    else
      cur->lines.push_back(
          Line{false, std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1)))});
  }
}

TIniReg::Sec* TIniReg::FindSection(std::string_view section) {
  // A linear scan where the first match wins, consistent with Parse merging repeated headers into
  // the first.
  for (auto& s : sections_)
    if (SameText(s.name, section)) return &s;
  return nullptr;
}

const TIniReg::Sec* TIniReg::FindSection(std::string_view section) const {
  for (const auto& s : sections_)
    if (SameText(s.name, section)) return &s;
  return nullptr;
}

bool TIniReg::SectionExists(std::string_view section) const { return FindSection(section); }

bool TIniReg::ValueExists(std::string_view section, std::string_view name) const {
  if (const Sec* s = FindSection(section))
    for (const auto& l : s->lines)
      if (!l.comment && SameText(l.name, name)) return true;
  return false;
}

std::string TIniReg::ReadString(std::string_view section, std::string_view name,
                                std::string_view def) const {
  // The first matching line wins. Quotes are stripped only when reading: a stored value of "a b"
  // in double quotes reads as a b.
  if (const Sec* s = FindSection(section))
    for (const auto& l : s->lines)
      if (!l.comment && SameText(l.name, name)) return std::string(StripQuotes(l.value));
  return std::string(def);
}

void TIniReg::WriteString(std::string_view section, std::string_view name,
                          std::string_view value) {
  Sec* s = FindSection(section);
  // A missing section is appended after all the others.
  if (!s) s = &sections_.emplace_back(Sec{std::string(section), {}});
  for (auto& l : s->lines)
    if (!l.comment && SameText(l.name, name)) {
      l.value = value;  // the existing spelling of the name stays
      return;
    }
  s->lines.push_back(Line{false, std::string(name), std::string(value)});
}

void TIniReg::DeleteKey(std::string_view section, std::string_view name) {
  // Only the first matching line is removed, and a comment line is never matched.
  if (Sec* s = FindSection(section))
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
      if (!it->comment && SameText(it->name, name)) {
        s->lines.erase(it);
        return;
      }
}

void TIniReg::EraseSection(std::string_view section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (SameText(it->name, section)) {
      sections_.erase(it);
      return;
    }
}

void TIniReg::ReadSection(std::string_view section, TStrLst& names) const {
  names.clear();
  if (const Sec* s = FindSection(section))
    for (const auto& l : s->lines)
      if (!l.comment) names.push_back(l.name);
}

void TIniReg::ReadSections(TStrLst& names) const {
  names.clear();
  for (const auto& s : sections_) names.push_back(s.name);
}

// Writes the preamble first, then each section separated by a blank line. A comment line is
// written from its stored text, without "=".
std::string TIniReg::Render() const {
  std::string out;
  for (const auto& c : preamble_) out.append(c).append("\n");
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (i > 0) out += '\n';
    out.append("[").append(sections_[i].name).append("]\n");
    for (const auto& l : sections_[i].lines) {
      if (!l.comment) out.append(l.name).append("=");
      out.append(l.value).append("\n");
    }
  }
  return out;
}

void TIniReg::UpdateFile() {
  // Only a store with access bit 2 and at least one recorded change rewrites its file. A read-only
  // open never touches the disk.
  if (!(Access & 2) || ChangeCount <= 0) return;
  ReplaceFile(path_, Render());
}

// ---- routines -------------------------------------------------------------------------------

TIniHandle IniRegOpen(const std::string& path) {
  // The handle is the address of the new object, registered by its constructor. A read error from
  // the file propagates to the caller.
  return reinterpret_cast<TIniHandle>(new TIniReg(path));
}

TIniReg* IniRegObject(TIniHandle h) {
  // The zero handle and the two root handles never name an object. Any other value counts only
  // while it is in the live set.
  if (h == 0 || h == IniRootSystem || h == IniRootUser) return nullptr;
  auto* r = reinterpret_cast<TIniReg*>(h);
  std::lock_guard<std::mutex> lock(LiveMutex());
  return Live().count(r) ? r : nullptr;
}

int32_t IniRegCloseKey(TIniHandle h) noexcept {
  // Root handles answer -1 and stay untouched. An unknown handle answers 0. Otherwise the object
  // is freed whether or not the write succeeds, so the handle is invalid afterwards.
  if (h == IniRootSystem || h == IniRootUser) return -1;
  TIniReg* r = IniRegObject(h);
  if (!r) return 0;
  int32_t rc = 0;
  try {
    r->UpdateFile();
  } catch (const std::exception& e) {
    WriteMessage(e.what(), true);
    rc = IniRegWriteFailed;
  } catch (...) {
    rc = IniRegWriteFailed;
  }
  delete r;
  return rc;
}

void IniRegMarkModified(TIniHandle h) {
  if (TIniReg* r = IniRegObject(h)) ++r->ChangeCount;
}

// Deleting a value that is absent still counts as a change and answers 0, so the file is rewritten
// on close.
int32_t IniRegDeleteValue(TIniHandle h, std::string_view name) {
  TIniReg* r = IniRegObject(h);
  if (!r) return -1;
  r->DeleteKey(r->Section, name);
  ++r->ChangeCount;
  return 0;
}

void IniRegQueryString(TIniHandle h, std::string_view name, std::string_view def,
                       std::string& value) {
  value = def;
  // An empty name reads the value stored under "@", the same name IniRegSetString writes for an
  // empty name.
  if (TIniReg* r = IniRegObject(h)) value = r->ReadString(r->Section, name.empty() ? "@" : name, def);
}

namespace {
std::string QueryText(TIniHandle h, std::string_view name) {
  TIniReg* r = IniRegObject(h);
  return r ? r->ReadString(r->Section, name, "") : std::string();
}
}  // namespace

int32_t IniRegQueryInteger(TIniHandle h, std::string_view name, int32_t def) {
  std::string t = QueryText(h, name);
  int32_t v = 0;
  // A missing, empty or unparsable value gives def; "abc" answers def.
  return !t.empty() && TryIntSyntax(t, v) ? v : def;
}

long double IniRegQueryFloat(TIniHandle h, std::string_view name, long double def) {
  std::string t = QueryText(h, name);
  long double v = 0;
  // Commas become points before parsing, so "1,5" reads as 1.5.
  return !t.empty() && TryFloatSyntax(ReplaceChar(t, ',', '.'), v) ? v : def;
}

bool IniRegQueryBool(TIniHandle h, std::string_view name, bool def) {
  std::string t = QueryText(h, name);
  // Only a leading '1' means true: "1" and "10" are true, "true" is false, and an empty value
  // gives def.
  return t.empty() ? def : t[0] == '1';
}

bool IniNameAllowed(std::string_view name) {
  // A name containing '=' or a line break, or starting with '[' or ';' after trimming, would be
  // read back as a different key, a header or a comment. A blank name is allowed.
  if (HasLineBreakOrNul(name) || name.find('=') != std::string_view::npos) return false;
  std::string_view t = Trim(name);
  return t.empty() || (t.front() != '[' && t.front() != ';');
}

bool IniValueAllowed(std::string_view value) { return !HasLineBreakOrNul(value); }

bool IniSectionAllowed(std::string_view section) { return !HasLineBreakOrNul(section); }

namespace {
bool SetText(TIniHandle h, std::string_view name, std::string_view text) {
  TIniReg* r = IniRegObject(h);
  // A rejected write changes nothing. Each accepted write counts as a change, even when the value
  // is the same.
  if (!r || !IniNameAllowed(name) || !IniValueAllowed(text) || !IniSectionAllowed(r->Section))
    return false;
  r->WriteString(r->Section, name, text);
  ++r->ChangeCount;
  return true;
}
}  // namespace

bool IniRegSetInteger(TIniHandle h, std::string_view name, int32_t value) {
  return SetText(h, name, std::to_string(value));
}

std::string IniFloatText(long double value) {
  char buf[80];
  std::to_chars_result r;
  double d = static_cast<double>(value);
  // When the value survives a round trip through double, the shorter double text is written, so
  // 1.5L becomes "1.5". Otherwise the long double digits are written.
  if (static_cast<long double>(d) == value) r = std::to_chars(buf, buf + sizeof buf, d);
  else r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

bool IniRegSetFloat(TIniHandle h, std::string_view name, long double value) {
  // NaN never equals itself, and infinity minus infinity is NaN rather than 0, so both are
  // rejected while every finite value passes.
  if (value != value || value - value != 0) return false;  // NaN or infinite
  return SetText(h, name, IniFloatText(value));
}

bool IniRegSetString(TIniHandle h, std::string_view name, std::string_view value) {
  return SetText(h, name.empty() ? "@" : name, value);
}

// ---- settings directories -------------------------------------------------------------------

std::string SystemConfigDir(std::string& cache, const std::string& base) {
  std::lock_guard<std::mutex> lock(DirMutex());
  // The first call fixes the result, and later calls ignore base. Example: base "/opt/v" gives
  // "/opt/v/etc/".
  if (!cache.empty()) return cache;
  std::string d = base;
  // If base is empty, the VANTREL environment variable is tried, then the executable's directory.
  // If all are empty, the result is the relative "etc/".
  if (d.empty()) d = Process::GetEnv("VANTREL");
  if (d.empty()) d = FileName::ExtractFilePath(Process::ExeName());
  if (!d.empty() && d.back() != '/') d += '/';
  cache = d + "etc/";
  return cache;
}

std::string UserConfigDir(std::string& cache) {
  std::lock_guard<std::mutex> lock(DirMutex());
  if (cache.empty()) cache = Process::GetEnv("HOME") + "/.vantrel/";
  return cache;
}

// Both use the process-wide caches, so each directory is computed once until
// ResetConfigDirsForTest clears them.
std::string SystemConfigDir() { return SystemConfigDir(Dirs().system, std::string()); }
std::string UserConfigDir() { return UserConfigDir(Dirs().user); }

void SetIniWriteFunction(IniWriteFunction fn) { gWriteFunction.store(fn); }

void ResetConfigDirsForTest() {
  // Clears both caches under the same mutex as the lookups, so the next call computes the
  // directories again.
  std::lock_guard<std::mutex> lock(DirMutex());
  Dirs().system.clear();
  Dirs().user.clear();
}

}  // namespace vt
