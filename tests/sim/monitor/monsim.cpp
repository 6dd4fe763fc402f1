/*
 * Turns the driver's raw byte stream into framed requests and answers each request with the bytes
 * scripted for its kind. OnBytes runs on the peer's thread and keeps a partial request in pending_
 * until more bytes arrive. It then queues the answer and calls the hook. Requests() works
 * separately: it splits the peer's recorded chunks again from the start, so it also sees requests
 * that arrived while the peer was silent and no handler ran.
 */
#include "sim/monitor/monsim.h"

namespace vt::sim {

MonSim::MonSim(Link link) : port_(link) {
  // An empty data field gives a 6-byte packet: start byte, kind, length, block, check byte and
  // "$".
  answers_[Kind::Probe1] = Reply(1, 0x11, "");
  answers_[Kind::Probe2] = Reply(1, 0x11, "");
  answers_[Kind::Poll11] = Reply(1, 0x11, "");
  // Nine data bytes give a length byte of 15.
  answers_[Kind::Poll60] =
      Reply(2, 0x60, std::string("\x00\x01\x00\x00\x00\x2A\x00\x00\x00", 9));
  // The raw handler is used because requests have no line ending.
  port_.peer().OnRaw([this](Peer&, std::string_view bytes) { OnBytes(bytes); });
}

MonSim::~MonSim() { port_.Close(); }  // stops the I/O thread before the script's state goes

std::string MonSim::CommName() const { return port_.CommName(); }

int MonSim::MasterFd() const { return port_.MasterFd(); }

void MonSim::SetAnswer(Kind kind, std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[kind] = std::move(bytes);
}

void MonSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}

void MonSim::OnRequest(std::function<void(MonSim&, const Request&)> h) {
  std::lock_guard<std::mutex> g(mu_);
  onRequest_ = std::move(h);
}

// The length byte counts the whole packet, which is data plus 6.
std::string MonSim::Reply(uint8_t kind, uint8_t block, const std::string& data) {
  std::string p;
  p += '\x5A';
  p += static_cast<char>(kind);
  p += static_cast<char>(data.size() + 6);
  p += static_cast<char>(block);
  p += data;
  // The check starts from 0x24, the value of the trailing '$'. The XOR of the finished packet is
  // therefore zero, which is what CheckOk tests.
  uint8_t x = 0x24;
  for (char c : p) x ^= static_cast<uint8_t>(c);
  p += static_cast<char>(x);
  p += '$';
  return p;
}

bool MonSim::CheckOk(const std::string& packet) {
  uint8_t x = 0;
  for (char c : packet) x ^= static_cast<uint8_t>(c);
  return x == 0;
}

// A request is matched against the table by its whole byte string; any other byte or length gives
// Other or Stray.
MonSim::Kind MonSim::KindOf(const std::string& r) {
  static const std::pair<Kind, std::string> known[] = {
      {Kind::Probe1, std::string("\xA5\x00\x06\x00\x87\x24", 6)},
      {Kind::Probe2, std::string("\xA5\x01\x06\x00\x86\x24", 6)},
      {Kind::Poll11, std::string("\xA5\x01\x08\x11\x00\x00\x99\x24", 8)},
      {Kind::Poll60, std::string("\xA5\x02\x08\x60\x00\x0B\xE0\x24", 8)},
      {Kind::KeepAlive, std::string("\x55\xAA\x05\xDE\x24", 5)},
  };
  for (const auto& k : known)
    if (r == k.second) return k.first;
  // Split returns one-byte pieces only for bytes that cannot start a request.
  if (r.size() == 1 && static_cast<uint8_t>(r[0]) != 0xA5 && static_cast<uint8_t>(r[0]) != 0x55)
    return Kind::Stray;
  return Kind::Other;
}

const char* MonSim::Name(Kind k) {
  switch (k) {
    case Kind::Probe1: return "probe1";
    case Kind::Probe2: return "probe2";
    case Kind::Poll11: return "poll11";
    case Kind::Poll60: return "poll60";
    case Kind::KeepAlive: return "keepalive";
    case Kind::Other: return "other";
    case Kind::Stray: return "stray";
  }
  return "?";
}

std::vector<std::string> MonSim::Split(std::string& buf) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < buf.size()) {
    uint8_t b = static_cast<uint8_t>(buf[i]);
    if (b != 0xA5 && b != 0x55) {  // not the start of a request: one stray byte
      out.push_back(buf.substr(i, 1));
      ++i;
      continue;
    }
    // At least three bytes are needed to read the length byte.
    if (buf.size() - i < 3) break;
    size_t len = static_cast<uint8_t>(buf[i + 2]);
    // A length below 3 is raised to 3, so each pass consumes bytes and the loop always ends.
    if (len < 3) len = 3;
    if (buf.size() - i < len) break;
    out.push_back(buf.substr(i, len));
    i += len;
  }
  buf.erase(0, i);
  return out;
}

void MonSim::OnBytes(std::string_view bytes) {
  pending_.append(bytes);
  // pending_ keeps any incomplete tail until the next chunk arrives.
  for (const std::string& r : Split(pending_)) {
    Request req{port_.peer().NowMs(), KindOf(r), r};
    std::string answer;
    uint32_t delay;
    std::function<void(MonSim&, const Request&)> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = answers_.find(req.kind);
      // Kinds with no entry (keep-alive, other, stray at first) and kinds set to empty get no
      // answer.
      if (it != answers_.end()) answer = it->second;
      delay = delay_;
      hook = onRequest_;
    }
    // The answer is queued before the hook runs, so anything the hook sends goes out after the
    // answer.
    if (!answer.empty()) port_.peer().Send(answer, delay);
    if (hook) hook(*this, req);
  }
}

// Each request takes the time of the chunk that completed it. A trailing incomplete request is
// left out.
std::vector<MonSim::Request> MonSim::Requests() const {
  std::vector<Request> out;
  std::string buf;
  for (const RxChunk& c : port_.peer().Received()) {
    buf.append(c.bytes);
    for (std::string& r : Split(buf)) {
      Kind k = KindOf(r);
      out.push_back({c.ms, k, std::move(r)});
    }
  }
  return out;
}

std::vector<MonSim::Kind> MonSim::Kinds() const {
  std::vector<Kind> out;
  for (const Request& r : Requests()) out.push_back(r.kind);
  return out;
}

}  // namespace vt::sim
