/*
 * Takes the controller's reply lines apart, classifies them, reads strict numbers and builds
 * command texts. SplitReply fills a TReply with the whole line, the word before the first blank,
 * the text after it, and the upper-cased two-character Op and Unit. ClassifyReply then walks the
 * ordered rule table and returns the first rule that matches, or Unparsed. The command builders
 * return texts without the line end, and CommandTimeoutMs picks a reply time-out from a command's
 * first four characters.
 */
#include "drivers/spectrometers/pavoltmain/protocol.h"

#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt::pavoltmain {

namespace {

// Takes at most two characters starting at from and upper-cases only ASCII letters. A line too
// short gives fewer: "ab" with from 2 gives "", and "abc" gives "C".
std::string UpperPair(std::string_view line, size_t from) {
  std::string s;
  for (size_t i = from; i < from + 2 && i < line.size(); ++i) {
    char c = line[i];
    s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return s;
}

const char* YesNo(bool b) { return b ? "Y" : "N"; }

// Captureless lambdas in the table convert to this plain function pointer, so the table is a
// constant array.
struct TReplyRule {
  TReplyKind Kind;
  bool (*Match)(const TReply& r);
};

// Tested in this order; the first match wins. Word comparisons and the "BAD COM" search are
// case-sensitive; Op and Unit are upper-cased.
const TReplyRule kReplyRules[] = {
    {TReplyKind::Abort, [](const TReply& r) { return r.Op == "AB"; }},
    {TReplyKind::Identity, [](const TReply& r) { return r.Unit == "II"; }},
    {TReplyKind::Pause, [](const TReply& r) { return r.Word == "PAUS" || r.Word == "PAUSE"; }},
    {TReplyKind::ScanAccepted, [](const TReply& r) { return r.Word == "SCAN" || r.Word == "SCAN:"; }},
    {TReplyKind::Kinetic, [](const TReply& r) { return r.Unit == "KN"; }},
    {TReplyKind::Stop, [](const TReply& r) { return r.Word == "STOP"; }},
    {TReplyKind::Data, [](const TReply& r) { return r.Word == "DATA"; }},
    {TReplyKind::Mono, [](const TReply& r) { return r.Unit == "SM"; }},
    {TReplyKind::SyncDetector, [](const TReply& r) { return r.Unit == "SD"; }},
    {TReplyKind::HighVoltage, [](const TReply& r) { return r.Unit == "HV"; }},
    {TReplyKind::Lamp, [](const TReply& r) { return r.Unit == "LS"; }},
    {TReplyKind::Modulator, [](const TReply& r) { return r.Unit == "MO"; }},
    {TReplyKind::BadCommand,
     [](const TReply& r) { return r.Line.find("BAD COM") != std::string::npos; }},
};

}  // namespace

// Only the first blank splits, so "DATA 1,2 3" gives Word "DATA" and Args "1,2 3". Op and Unit
// come from the raw line, so "GOSM 0" gives Op "GO" and Unit "SM".
void SplitReply(std::string_view line, TReply& r) {
  r.Line.assign(line);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    r.Word.assign(line);
    r.Args.clear();
  } else {
    r.Word.assign(line.substr(0, blank));
    r.Args.assign(line.substr(blank + 1));
  }
  r.Op = UpperPair(line, 0);
  r.Unit = UpperPair(line, 2);
}

int32_t SplitFields(std::string_view args, TStrLst& fields) {
  return SplitString(args, ",", fields, 0);
}

// Order decides overlaps. "ABSM 1" has Unit "SM" but is an Abort, because that rule comes first. A
// line containing "BAD COM" is BadCommand only when no earlier rule matched it.
TReplyKind ClassifyReply(const TReply& r) {
  for (const TReplyRule& rule : kReplyRules)
    if (rule.Match(r)) return rule.Kind;
  return TReplyKind::Unparsed;
}

// Indexed by the enumerator's value, so this list must keep one name per TReplyKind in enum order,
// 14 in all.
const char* ReplyKindName(TReplyKind k) {
  static const char* const kNames[] = {"Abort",       "Identity",     "Pause",       "ScanAccepted",
                                       "Kinetic",     "Stop",         "Data",        "Mono",
                                       "SyncDetector", "HighVoltage", "Lamp",        "Modulator",
                                       "BadCommand",  "Unparsed"};
  return kNames[static_cast<int>(k)];
}

// A comma is refused up front, so a field list such as "1,5" is never read as one number. v is
// written only on success and keeps its old value otherwise.
bool StrictFloat(std::string_view s, double& v) {
  if (s.find(',') != std::string_view::npos) return false;
  double r = 0;
  if (!TryFloatSyntax(s, r)) return false;
  v = r;
  return true;
}

namespace cmd {

std::string MonoRead(int32_t n) { return Format("SMRD %d", {n}); }
std::string MonoState(int32_t n) { return Format("SMST %d", {n}); }
std::string MonoGo(int32_t n, double x) { return Format("SMGO %d,%f", {n, x}); }
std::string MonoRun(int32_t n, double d) { return Format("SMRU %d,%f", {n, d}); }
std::string MonoCalibrate(int32_t n) { return Format("SMCL %d", {n}); }

std::string MonoWriteRegister(int32_t n, int32_t regIndex, double regValue) {
  return Format("SMWR %d,%d,%f", {n, regIndex, regValue});
}

// Wire order differs from the struct. After the number comes a fixed "Y", then the four rounded
// values as integers (2.5 gives 2, 3.5 gives 4), then five reals, with RegIndex last.
std::string MonoConfig(int32_t n, const TMonoConfig& c) {
  return Format("SMCF %d,%s,%d,%d,%d,%d,%f,%f,%f,%f,%f,%d",
                {n, "Y", RoundHalfEven(c.StepScale), RoundHalfEven(c.Param2013),
                 RoundHalfEven(c.Param2014), RoundHalfEven(c.Param2015), c.MinWavelength,
                 c.MaxWavelength, c.Param2016, c.Param2006, c.Param2007, c.RegIndex});
}

// One decimal, so a value of 12.34 is sent as "HVWR 12.3".
std::string HvWrite(double v) { return Format("HVWR %.1f", {v}); }
std::string HvSwitch(bool on) { return Format("HVCF %s", {YesNo(on)}); }
std::string LampWrite(double v) { return Format("LSWR %.1f", {v}); }
std::string LampSwitch(bool on) { return Format("LSCF %s", {YesNo(on)}); }
std::string SdConstant(double c) { return Format("SDCF %f", {c}); }

std::string Kinetic(int32_t pointTimeMs, bool flag) {
  return Format("KNST %d,%s", {pointTimeMs, YesNo(flag)});
}

std::string Scan(int32_t mono, double start, double end, double step, int32_t pointTimeMs,
                 bool flag) {
  // Start and end use %f, but the step gets four decimals so that small steps such as 0.0025
  // survive.
  return Format("SCAN %d,%f,%f,%.4f,%d,%s", {mono, start, end, step, pointTimeMs, YesNo(flag)});
}

}  // namespace cmd

// The prefix test is case-sensitive. "SMGO 0,500" and "SCAN ..." wait 120000 ms, while "SMRD 0" or
// "smgo" waits 5000.
int64_t CommandTimeoutMs(std::string_view command) {
  return command.starts_with("SCAN") || command.starts_with("SMGO") ? LongTimeoutMs
                                                                    : ShortTimeoutMs;
}

}  // namespace vt::pavoltmain
