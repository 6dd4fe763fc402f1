/* Results of RunIcommFromC (icomm_c.c), shared by the C driver and the C++ test. */
#ifndef VT_TESTS_ICOMM_C_H
#define VT_TESTS_ICOMM_C_H

#include <stdint.h>

#include "comm/icomm.h"

#ifdef __cplusplus
extern "C" {
typedef vt::icomm icomm;
#endif

typedef struct IcommCResults {
  int32_t queryResult, querySame, addRef, release, release2, open;
  char typeName[16];
  int32_t setTimeout, setTimeoutNegative, getTimeout, write, read;
  char readBytes[8];
  int32_t purge, lastError, setFlags, inQueue, errorTextOk, errorTextLen;
  char errText[32];
  /* Raw 32-bit results of Boolean entries, and the same read through icomm_bool. */
  int32_t errorTextShortRaw, close, closeBool;
} IcommCResults;

void RunIcommFromC(icomm* itf, IcommCResults* r);

#ifdef __cplusplus
}
#endif

#endif
