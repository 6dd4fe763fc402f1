// The scanning spectrometer controller's line protocol: the reply line assembler, the splitting
// of a reply into its word, operation, unit and fields, the ordered reply table, number reads and
// the command builders. Plain code without threads, testable on byte strings.
//
// Commands are a unit code and an operation ("SMGO"), replies swap the halves ("GOSM"); fields
// follow a blank and are separated by ",". Numbers use "." whatever the process locale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "comm/crlfline.h"
#include "framework/strtools.h"

namespace vt::pavoltmain {

constexpr int32_t RxBufSize = TCrLfLineAssembler::Capacity;

using TLineAssembler = TCrLfLineAssembler;

// One reply line taken apart.
struct TReply {
  std::string Line;  // the whole line
  std::string Word;  // the text before the first blank
  std::string Args;  // the text after the first blank; empty without one
  std::string Op;    // characters 1-2 of the line, upper-cased (shorter for short lines)
  std::string Unit;  // characters 3-4 of the line, upper-cased
};
void SplitReply(std::string_view line, TReply& r);
// The fields of a reply's arguments, split at every ","; a trailing "," adds no empty field.
int32_t SplitFields(std::string_view args, TStrLst& fields);

enum class TReplyKind {
  Abort,         // "AB" + unit: the device refused or aborted a command
  Identity,      // unit "II": identity and unit counts
  Pause,         // word "PAUS" or "PAUSE"
  ScanAccepted,  // word "SCAN" or "SCAN:"
  Kinetic,       // unit "KN" (operation "ST": a kinetic series was accepted)
  Stop,          // word "STOP": a run ended
  Data,          // word "DATA": one measured point
  Mono,          // unit "SM"
  SyncDetector,  // unit "SD"
  HighVoltage,   // unit "HV"
  Lamp,          // unit "LS"
  Modulator,     // unit "MO"
  BadCommand,    // the line contains "BAD COM"
  Unparsed,      // nothing above
};
// The first rule of the reply table that the reply matches.
TReplyKind ClassifyReply(const TReply& r);
const char* ReplyKindName(TReplyKind k);

// A strict number: the whole text is a decimal real with "." as the only separator (optional
// leading blanks, sign, fraction and exponent); anything else is rejected.
bool StrictFloat(std::string_view s, double& v);

// The monochromator fields sent with "SMCF".
struct TMonoConfig {
  double StepScale, Param2013, Param2014, Param2015;  // sent rounded, halves to even
  double MinWavelength, MaxWavelength, Param2016, Param2006, Param2007;
  int32_t RegIndex;
};

// Command texts, without CR LF. Builders that round raise EConvertError on values that cannot be
// rounded (NaN, infinities).
namespace cmd {
constexpr std::string_view Identify = "IIRD";
constexpr std::string_view HvRead = "HVRD";
constexpr std::string_view LampRead = "LSRD";
constexpr std::string_view Stop = "STOP";
constexpr std::string_view Pause = "PAUS";
constexpr std::string_view Continue = "CONT";
constexpr std::string_view HvOff = "HVCF N";
constexpr std::string_view ModulatorOff = "MOWR N";
constexpr uint8_t Esc = 0x1B;
constexpr std::string_view LineEnd = "\r\n";

std::string MonoRead(int32_t n);
std::string MonoState(int32_t n);
std::string MonoGo(int32_t n, double x);
std::string MonoRun(int32_t n, double d);
std::string MonoCalibrate(int32_t n);
std::string MonoWriteRegister(int32_t n, int32_t regIndex, double regValue);
std::string MonoConfig(int32_t n, const TMonoConfig& c);
std::string HvWrite(double v);
std::string HvSwitch(bool on);
std::string LampWrite(double v);
std::string LampSwitch(bool on);
std::string SdConstant(double c);
std::string Kinetic(int32_t pointTimeMs, bool flag);
std::string Scan(int32_t mono, double start, double end, double step, int32_t pointTimeMs,
                 bool flag);
}  // namespace cmd

// Reply time-out of a command: 120000 ms for moves and scans ("SMGO", "SCAN"), 5000 otherwise.
constexpr int64_t ShortTimeoutMs = 5000;
constexpr int64_t LongTimeoutMs = 120000;
int64_t CommandTimeoutMs(std::string_view command);

}  // namespace vt::pavoltmain
