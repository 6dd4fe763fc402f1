// The LVDS board access layer: plain procedures over unit-wide state (one board per plug-in),
// the wait thread that turns data-ready signals into calls of the installed data callback, and
// the optional dump file that receives a copy of every word read. Its log lines go to the driver
// object's log.
//
// Threads. lvds_read runs on the wait thread (inside the data callback); the other procedures on
// the instrument's worker or the host's threads. One mutex (the file lock) guards the device
// file, the dump file, DumpActive, CmdRecord and the mode words; a series (five records and the
// pause) and a go with its dump pulses go out in one hold. Device selection, open, status and the
// callback installation are serialised by a second lock. No lock of the layer is held while the
// data callback runs or a log line goes out (lines made under a lock wait until it is released).
// lvds_remove_callback and lvds_close return only after a running callback has returned, unless
// they are called from inside it or the callback said it need not be waited for
// (lvds_callback_away: it guards its own use of the board, as libyarvel's does). The wait
// thread is joinable, owned by the unit and restartable; the event is replaced only while the
// wait thread is stopped.
//
// Errors. An I/O error goes to the log as "<operation> failed: <system error text>", and a
// refusal of the device file, the event or the dump file as "<name> refused: ...", once until
// that operation succeeds again; the result code is kept in LastIOResult.
#pragma once
#include <cstdint>
#include <string>

#include "drivers/detectors/corvmain/LVDS_un/records.h"

namespace vt::lvds {

using TDataCallback = void (*)();

// Where the layer's log lines made on the calling thread go: a caller that holds a lock of its
// own over a procedure collects them and writes them once it has released that lock. A null
// sink: the driver's log. SwapLineSink sets one for the calling thread and answers the one before.
using TLineSink = void (*)(void* context, const std::string& line);
struct TLineSinkRef {
  TLineSink sink = nullptr;
  void* context = nullptr;
};
TLineSinkRef SwapLineSink(TLineSinkRef s);

bool LVDS_TestDev(uint16_t n);
bool OpenEvent(uint16_t n);
bool setDevNumber(uint16_t n);
bool lvds_status(TLvdsStatus& S);
bool lvds_open(uint32_t& N);
bool lvds_is_open();
void lvds_close();
bool lvds_install_callback(TDataCallback P);
void lvds_remove_callback();
// From inside the data callback: whether removals may go on without waiting for the running
// call (until it returns or says otherwise).
void lvds_callback_away(bool away);
void lvds_set(int32_t Ext, int32_t Mode);
bool lvds_series(int32_t& N, int32_t Nsp, int32_t It);
uint32_t lvds_read(uint32_t n, uint32_t* Buf);
void lvds_Go();
void LVDS_Stop();
void lvds_read_reg(int32_t r);

// Unit initialisation and finalisation (the plug-in's start-up routine). Finalisation empties the
// callback, wakes and joins the wait thread, then releases the event and the files.
void InitUnit();
void FinalizeUnit();

// For tests of the unit.
int32_t SelectedDevice();     // ndev
int32_t LastIOResult();
bool WaitThreadRunning();
int EventHandle();            // the event's descriptor, -1 none

}  // namespace vt::lvds
