// Raw-call thunks of abi_i386.S for checking the host calling convention on 32-bit x86.
#pragma once
#include <cstdint>

#if defined(__i386__)
extern "C" {
// Pushes words[n-1] .. words[0], calls fn, stores in *delta how far esp moved across the call
// and the pushes (0 when the callee removed its arguments) and, when fpu, pops st(0) to *st0.
int32_t abi_call(void* fn, const uint32_t* words, int32_t n, int32_t* delta, long double* st0,
                 int32_t fpu);
void abi_log_callback();     // (context, message), callee pops 8 bytes; counts abi_log_calls
void abi_notify_callback();  // (context, event, handle), callee pops 12; stores abi_last_event
extern int32_t abi_log_calls;
extern int32_t abi_last_event;
}
#endif
