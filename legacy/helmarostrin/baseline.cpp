// The photometer's settings and its baseline file: 577 little-endian 64-bit floats, 4616 bytes,
// no header, read when the device opens and written when it closes after a capture. A write goes
// to a new file of a unique name in the same directory, is checked and flushed, and then renamed
// over the old one, so a failed write never damages the stored baseline. A path that is a
// symbolic link keeps its link: the file the link names is the one replaced. A baseline file
// without write permission is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/pathtools.h"
#include "framework/proc.h"
#include "framework/textfmt.h"
#include "legacy/helmarostrin/helmarostrin.h"

namespace vt::legacy::helmarostrin {

namespace {

void Encode(const double* values, uint8_t* out) {
  for (int32_t i = 0; i < BaselinePoints; ++i) {
    uint64_t u;
    std::memcpy(&u, &values[i], 8);
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<uint8_t>(u >> (8 * b));
  }
}

double Decode(const uint8_t* in) {
  uint64_t u = 0;
  for (int b = 7; b >= 0; --b) u = (u << 8) | in[b];
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The file path names, symbolic links followed (a relative link from the link's directory); the
// empty text for a chain of more than 40 links.
std::string LinkTarget(std::string path) {
  for (int n = 0; n <= 40; ++n) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    if (len <= 0 || static_cast<size_t>(len) >= target.size()) return std::string();
    target.resize(static_cast<size_t>(len));
    const size_t slash = path.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    path = target;
  }
  return std::string();
}

}  // namespace

void THelmarOstrin::LoadDeviceSettings() {
  std::string path;
  {
    TStoreClass cls = ConfigClass();
    std::unique_ptr<TConfigStorage> store(cls.Create());
    store->SetRootKey(1);
    store->SetAccess(1);
    if (store->OpenKey(ConfigKey(), false)) {
      FastMode = store->ReadInteger("FastMode", FastMode ? 1 : 0) != 0;
      path = store->ReadString("BaseLine", "");
      std::lock_guard<std::mutex> g(ScanLock);
      Mode = store->ReadInteger("Mode", 0);
    }
  }
  // Also without a settings section, so that a captured baseline can be kept.
  if (path.empty()) path = FileName::ExtractFilePath(Process::ExeName()) + "ostrinbaseline.bin";
  BaselineFile = path;
  if (FileSystem::FileExists(path))
    ReadBaseline(path);
  else
    DbgLog("no baseline found");
}

bool THelmarOstrin::ReadBaseline(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DbgLog("baseline read error");
    return false;
  }
  uint8_t bytes[BaselineBytes];
  size_t got = 0;
  bool failed = false;
  while (got < sizeof bytes) {
    ssize_t r = ::read(fd, bytes + got, sizeof bytes - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (failed) {
    DbgLog("baseline read error");
    return false;
  }
  // A shorter file fills only its part; a partial last value is left out.
  for (size_t i = 0; i + 8 <= got; i += 8) Baseline_[i / 8] = Decode(bytes + i);
  DbgLog("read stored baseline from " + path);
  if (got < sizeof bytes)
    DbgLog(Format("baseline file holds only %d of %d bytes", {static_cast<int>(got), BaselineBytes}));
  return true;
}

void THelmarOstrin::SaveDeviceData() {
  if (!BaselineCaptured) {
    DbgLog("baseline was not stored");
    return;
  }
  WriteBaseline();
}

void THelmarOstrin::WriteBaseline() {
  const std::string path = BaselineFile.empty() ? std::string() : LinkTarget(BaselineFile);
  struct stat st;
  const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode) &&
      ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
    if (DebugLevel.load() > 0)
      DbgLog("baseline file " + path + " is read-only: the captured baseline is not saved");
    return;
  }
  std::string tmp = path + ".XXXXXX";
  int fd = path.empty() ? -1 : ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    DbgLog("error creating baseline file");
    return;
  }
  // The new file takes the old one's permissions, or rw-r--r-- when there was none.
  const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  uint8_t bytes[BaselineBytes];
  Encode(Baseline_, bytes);
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes, sizeof bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
    DbgLog("Written stored baseline");
    return;
  }
  ::unlink(tmp.c_str());
  DbgLog("error writing baseline file");
}

}  // namespace vt::legacy::helmarostrin
