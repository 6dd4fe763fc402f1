// The LVDS board access layer: plain procedures over unit-wide state (one board per plug-in),
// the wait thread that turns data-ready signals into calls of the installed data callback, and
// the optional dump file that receives a copy of every word read. Its log lines go to the driver
// object's log.
//
// Threads. lvds_read runs on the wait thread (inside the data callback); the other procedures on
// the instrument's worker or the host's threads. One mutex (the file lock) guards the device
// file, the dump file, DumpActive, CmdRecord and the mode words; a series (five records and the
// pause) and a go with its dump pulses go out in one hold. Device selection, open, status and the
// callback installation are serialised by a second lock. The wait thread is joinable, owned by
// the unit and restartable; the data callback runs under the callback lock, so
// lvds_remove_callback and lvds_close return only after a running callback has returned. The
// event is replaced only while the wait thread is stopped.
//
// Errors. An I/O error goes to the log as "<operation> failed: <system error text>", once until
// that operation succeeds again; the result code is kept in LastIOResult.
#pragma once
#include <cstdint>

#include "drivers/detectors/corvmain/LVDS_un/records.h"

namespace vt::lvds {

using TDataCallback = void (*)();

bool LVDS_TestDev(uint16_t n);
bool OpenEvent(uint16_t n);
bool setDevNumber(uint16_t n);
bool lvds_status(TLvdsStatus& S);
bool lvds_open(uint32_t& N);
bool lvds_is_open();
void lvds_close();
bool lvds_install_callback(TDataCallback P);
void lvds_remove_callback();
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
