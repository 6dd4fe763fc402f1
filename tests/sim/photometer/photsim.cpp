/*
 * Plays the photometer's keypad link: OnBytes, run by the peer's I/O thread, feeds each received
 * byte through Byte, a state machine that logs events and queues replies on the peer. A separate
 * Timer thread ends a pending wavelength read once the line has been quiet long enough. All device
 * state lives under mu_, which the script setters, observers, Byte and Timer share. The same cv_
 * wakes WaitEvent and the timer. The static encoders build the exact bytes a reply carries, so
 * tests can compare against them.
 */
#include "sim/photometer/photsim.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vt::sim {

namespace {
constexpr uint32_t kReadSilenceMs = 120;
// Indexed by digit value; DigitOfKey searches it in reverse to turn a key byte back into its
// digit, or -1 for a byte that is no digit key.
constexpr uint8_t kDigitKeys[10] = {0x0C, 0x08, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x04, 0x05, 0x06};

int DigitOfKey(uint8_t b) {
  for (int d = 0; d < 10; ++d)
    if (kDigitKeys[d] == b) return d;
  return -1;
}

// Text digits (0-9, A-F) as the device sends them: 0x30 + value, least significant first.
std::string DeviceField(std::string text) {
  std::reverse(text.begin(), text.end());
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      out += static_cast<char>(c);
    else if (c >= 'A' && c <= 'F')
      out += static_cast<char>(0x3A + (c - 'A'));
    else
      out += c;
  }
  return out + '\n';
}

// Shortest round-trip text, so 450.0 gives "450" and 450.5 gives "450.5"; the buffer is far larger
// than any double needs.
std::string NumberText(double nm) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, nm);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string PhotSim::WavelengthReply(double nm, uint8_t term) {
  return DeviceField(NumberText(nm)) + static_cast<char>(term);
}

// Each word is printed in upper-case hex without padding: readings {1000, 0, 500, 0} give fields
// for "3E8", "0", "1F4" and "0", then one terminator.
std::string PhotSim::MeasurementReply(std::array<uint32_t, 4> r, uint8_t term) {
  std::string s;
  for (uint32_t v : r) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    s += DeviceField(buf);
  }
  return s + static_cast<char>(term);
}

PhotSim::PhotSim(Link link) : port_(link) {
  peer().OnRaw([this](Peer&, std::string_view bytes) { OnBytes(bytes); });
  // Started after the raw handler is set; it takes mu_ like OnBytes, so neither sees a
  // half-applied step of the other.
  timer_ = std::thread([this] { Timer(); });
}

PhotSim::~PhotSim() {
  // Closing the port first means OnBytes can no longer run while the timer thread is stopped and
  // the members go.
  port_.Close();  // no handler runs after this
  stop_ = true;
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

// Polls every 5 ms while holding mu_ except inside the wait. A read started at 1000 ms is finished
// on the first poll at or after 1120 ms, unless another byte has already ended it.
void PhotSim::Timer() {
  std::unique_lock<std::mutex> g(mu_);
  while (!stop_) {
    cv_.wait_for(g, std::chrono::milliseconds(5));
    if (st_ == St::AfterRead && peer().NowMs() - readAt_ >= kReadSilenceMs) FinishRead();
  }
}

void PhotSim::OnBytes(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (char c : bytes) Byte(static_cast<uint8_t>(c));
}

void PhotSim::Note(const std::string& what) {
  events_.push_back({peer().NowMs(), what});
  cv_.notify_all();
}

// A silent device returns before the replacement is taken, so ReplaceNextReply applies to the next
// reply actually queued. The terminator is appended after any replacement, so it is always term_.
void PhotSim::Reply(std::string data) {
  if (silent_) return;
  if (replaceNext_) {
    replaceNext_ = false;
    data = replacement_;
  }
  data += static_cast<char>(term_);
  if (split_ > 0)
    peer().SendSplit(data, split_, splitGap_, delay_);
  else
    peer().Send(data, delay_);
}

void PhotSim::Terminator() {
  if (moveTerms_) Reply("");
}

void PhotSim::FinishRead() {
  st_ = St::Idle;
  Note("READ");
  if (readReplies_) Reply(DeviceField(NumberText(wavelength_)));
}

// Byte is a prefix state machine. A byte that does not continue the current prefix resets st_ to
// Idle and then falls through to the command switch below, so it still counts as a command of its
// own.
void PhotSim::Byte(uint8_t b) {
  switch (st_) {
    case St::AfterRead: {
      const int d = DigitOfKey(b);
      if (d >= 0) {
        st_ = St::GoTo;
        digits_ = std::string(1, static_cast<char>('0' + d));
        return;
      }
      // Only the go-to end byte arriving before any digit leads here: the wavelength stays as it
      // is.
      if (b == 0x07) {  // a go-to without digits goes nowhere
        st_ = St::Idle;
        Note("GOTO");
        Terminator();
        return;
      }
      // Example: 0E 05 followed at once by 0F logs "READ", sends the wavelength if enabled, and
      // then handles 0F as a measurement.
      FinishRead();  // another command ends the read at once
      break;
    }
    case St::GoTo: {
      const int d = DigitOfKey(b);
      if (d >= 0) {
        digits_ += static_cast<char>('0' + d);
        return;
      }
      st_ = St::Idle;
      if (b == 0x07) {
        // Example: the digit keys for 4, 5 and 0, then 07, give digits_ "450" and a wavelength of
        // 450. digits_ always holds at least one digit here, so stod has input.
        wavelength_ = std::stod(digits_);
        Note("GOTO " + digits_);
        Terminator();
        return;
      }
      // The go-to is dropped with the wavelength unchanged, and the byte that broke it is
      // processed as a new command.
      Note("GOTO? " + digits_);
      break;
    }
    case St::AfterE:
      st_ = St::Idle;
      switch (b) {
        case 0x05:
          // No reply yet: what follows decides between a read (silence, or another command) and a
          // go-to (digit keys).
          st_ = St::AfterRead;
          readAt_ = peer().NowMs();
          return;
        case 0x08:
          wavelength_ -= 1;
          Note("DOWN");
          Terminator();
          return;
        case 0x09:
          wavelength_ += 1;
          Note("UP");
          Terminator();
          return;
        case 0x04:
          wavelength_ = reference_;
          Note("REF");
          Terminator();
          return;
        default:
          break;
      }
      break;
    case St::Idle:
      break;
  }
  switch (b) {
    case 0xC0:
      Note("ATTN");
      if (attention_ && !silent_) peer().Send(std::string(1, static_cast<char>(attentionByte_)),
                                              attentionDelay_);
      return;
    case 0x0E:
      st_ = St::AfterE;
      return;
    case 0x0F:
      Note("MEAS");
      if (hold_) {
        ++held_;
        return;
      }
      {
        std::array<uint32_t, 4> r = readings_;
        if (!script_.empty()) {
          r = script_.front();
          script_.pop_front();
        }
        // MeasurementReply ends with the default terminator; it is removed so Reply can add term_
        // and apply replacement, split and delay.
        std::string m = MeasurementReply(r);
        m.pop_back();  // Reply adds the terminator
        Reply(m);
      }
      return;
    case 0xC3:
    case 0xC2:
      Note(b == 0xC3 ? "START" : "FAST");
      Terminator();
      return;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "?%02X", b);
      Note(buf);
      return;
    }
  }
}

// ---- script

void PhotSim::SetWavelength(double nm) {
  std::lock_guard<std::mutex> g(mu_);
  wavelength_ = nm;
}

void PhotSim::SetAttentionAnswer(bool answer, uint8_t byte, uint32_t delayMs) {
  std::lock_guard<std::mutex> g(mu_);
  attention_ = answer;
  attentionByte_ = byte;
  attentionDelay_ = delayMs;
}

void PhotSim::SetReadings(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
  std::lock_guard<std::mutex> g(mu_);
  readings_ = {r0, r1, r2, r3};
}

void PhotSim::ScriptReadings(std::array<uint32_t, 4> r) {
  std::lock_guard<std::mutex> g(mu_);
  script_.push_back(r);
}

// Releasing answers every held request in turn. Each one takes the script front, or the readings,
// at release time rather than at request time. Holding again keeps the count.
void PhotSim::HoldMeasurements(bool hold) {
  std::lock_guard<std::mutex> g(mu_);
  hold_ = hold;
  if (hold) return;
  for (; held_ > 0; --held_) {
    std::array<uint32_t, 4> r = readings_;
    if (!script_.empty()) {
      r = script_.front();
      script_.pop_front();
    }
    std::string m = MeasurementReply(r);
    m.pop_back();
    Reply(m);
  }
}

void PhotSim::SetMoveTerminators(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  moveTerms_ = on;
}

void PhotSim::SetReadReplies(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  readReplies_ = on;
}

void PhotSim::SetTerminator(uint8_t b) {
  std::lock_guard<std::mutex> g(mu_);
  term_ = b;
}

void PhotSim::ReplaceNextReply(const std::string& data) {
  std::lock_guard<std::mutex> g(mu_);
  replaceNext_ = true;
  replacement_ = data;
}

void PhotSim::SetSplit(size_t pieceSize, uint32_t gapMs) {
  std::lock_guard<std::mutex> g(mu_);
  split_ = pieceSize;
  splitGap_ = gapMs;
}

void PhotSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> g(mu_);
  silent_ = silent;
}

void PhotSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}

// Goes straight to the peer: silence, reply delay, split and terminator are not applied.
void PhotSim::SendRaw(const std::string& bytes, uint32_t delayMs) { peer().Send(bytes, delayMs); }

// ---- observation

double PhotSim::Wavelength() const {
  std::lock_guard<std::mutex> g(mu_);
  return wavelength_;
}

std::vector<PhotSim::Event> PhotSim::Events() const {
  std::lock_guard<std::mutex> g(mu_);
  return events_;
}

std::vector<std::string> PhotSim::EventNames() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.what != "ATTN") out.push_back(e.what);
  return out;
}

void PhotSim::ClearEvents() {
  std::lock_guard<std::mutex> g(mu_);
  events_.clear();
}

int PhotSim::Count(const std::string& what) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                        [&](const Event& e) { return e.what == what; }));
}

// Counts matching events since the last ClearEvents. Note signals cv_, so the wait rechecks the
// count on every new event.
bool PhotSim::WaitEvent(const std::string& what, uint32_t timeoutMs, int count) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return std::count_if(events_.begin(), events_.end(),
                         [&](const Event& e) { return e.what == what; }) >= count;
  });
}

int PhotSim::HeldMeasurements() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

}  // namespace vt::sim
