/* Drives an icomm interface from C through its table, the way an external module's host does,
 * so that the calling convention of the table is checked from a C caller (cdecl on i386). */
#include "comm/icomm.h"

#include <string.h>

#include "icomm_c.h"

void RunIcommFromC(icomm* itf, IcommCResults* r) {
  static const unsigned char kOtherIid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const icommVtbl* v = itf->lpVtbl;
  icomm* out = 0;
  char buf[16];
  int32_t len;

  r->queryResult = v->QueryInterface(itf, kOtherIid, &out);
  r->querySame = out == itf;
  r->addRef = v->_AddRef(itf);
  r->release = v->_Release(itf);
  r->release2 = v->_Release(itf); /* drops the reference QueryInterface added */
  r->open = v->Open(itf, "fake:c-side");
  strncpy(r->typeName, v->GetTypeName(itf), sizeof r->typeName - 1);
  r->setTimeout = v->SetTimeout(itf, 1500);
  r->setTimeoutNegative = v->SetTimeout(itf, -1);
  r->getTimeout = v->GetTimeout(itf);
  r->write = v->Write(itf, "ping\r\n", 6);
  memset(buf, 0, sizeof buf);
  r->read = v->Read(itf, buf, (int32_t)sizeof buf - 1);
  memcpy(r->readBytes, buf, sizeof r->readBytes);
  r->purge = v->Purge(itf);
  r->lastError = v->LastError(itf);
  r->setFlags = v->SetFlags(itf, 0x2000);
  r->inQueue = v->InQueue(itf);
  memset(r->errText, '#', sizeof r->errText);
  len = (int32_t)sizeof r->errText;
  r->errorTextOk = v->ErrorText(itf, 32, r->errText, &len);
  r->errorTextLen = len;
  len = 2;
  r->errorTextShortRaw = v->ErrorText(itf, 32, buf, &len);
  r->close = v->Close(itf);
  r->closeBool = icomm_bool(r->close);
}
