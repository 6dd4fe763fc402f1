/* The icomm binary interface of a communication module: an interface pointer points to a word
 * that holds the address of a table of 15 function pointers. Every entry uses the C calling
 * convention and takes the interface pointer first. Boolean results are carried in the low byte
 * of the 32-bit result (this side always returns a whole 0 or 1; read others with
 * icomm_bool()). Includable from C so that external modules and their test fixtures share it. */
#ifndef VT_COMM_ICOMM_H
#define VT_COMM_ICOMM_H

#include <stdint.h>

#ifndef VT_CDECL
#if defined(__i386__)
#define VT_CDECL __attribute__((cdecl))
#else
#define VT_CDECL
#endif
#endif

#ifdef __cplusplus
namespace vt {
#endif

typedef struct icomm icomm;

typedef struct icommVtbl {
  int32_t(VT_CDECL* QueryInterface)(icomm* self, const void* iid, icomm** out);
  int32_t(VT_CDECL* _AddRef)(icomm* self);
  int32_t(VT_CDECL* _Release)(icomm* self);
  int32_t(VT_CDECL* Open)(icomm* self, const char* name);                /* 1 opened, 0 not */
  int32_t(VT_CDECL* Close)(icomm* self);                                 /* Boolean */
  const char*(VT_CDECL* GetTypeName)(icomm* self);
  int32_t(VT_CDECL* SetTimeout)(icomm* self, int32_t ms);                /* time-out in force */
  int32_t(VT_CDECL* Write)(icomm* self, const void* buf, int32_t len);
  int32_t(VT_CDECL* Read)(icomm* self, void* buf, int32_t len);
  int32_t(VT_CDECL* Purge)(icomm* self);
  int32_t(VT_CDECL* LastError)(icomm* self);
  int32_t(VT_CDECL* SetFlags)(icomm* self, int32_t flags);
  int32_t(VT_CDECL* ErrorText)(icomm* self, int32_t code, char* buf, int32_t* len); /* Boolean */
  int32_t(VT_CDECL* InQueue)(icomm* self);
  int32_t(VT_CDECL* GetTimeout)(icomm* self);
} icommVtbl;

struct icomm {
  const icommVtbl* lpVtbl;
};

/* The interface identifier {BE87F2CD-11D0-459B-BEE3-D6B8DAF79895} as it lies in memory. */
#define VT_IID_ICOMM_BYTES                                                             \
  {0xCD, 0xF2, 0x87, 0xBE, 0xD0, 0x11, 0x9B, 0x45, 0xBE, 0xE3, 0xD6, 0xB8, 0xDA, 0xF7, \
   0x98, 0x95}

/* A Boolean result of an icomm entry: only its low byte counts. */
static inline int icomm_bool(int32_t r) { return (r & 0xFF) != 0; }

#ifdef __cplusplus
static_assert(sizeof(icommVtbl) == 15 * sizeof(void*), "icomm has 15 entries");
static_assert(sizeof(icomm) == sizeof(void*), "icomm is one table pointer");
}  // namespace vt
#endif

#endif /* VT_COMM_ICOMM_H */
