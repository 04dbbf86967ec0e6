// Helpers shared by the MIB store's own sources.
#pragma once

#include "win_driver/framework/mib.h"

// Copies at most 31 characters and terminates.
void mibCopyName(char* out, const char* name);
// Zeroes memory that held secrets; the stores are not elided.
void mibSecureZero(void* p, SIZE_T n);

inline UCHAR* mibSlotBody(UCHAR* storage, ULONG stride, ULONG index) {
  return storage + static_cast<SIZE_T>(stride) * index + kMibRecordLinkSize;
}
inline void mibWriteLink(UCHAR* body, void* header) {
  *reinterpret_cast<void**>(body - kMibRecordLinkSize) = header;
}
inline void* mibReadLink(const void* body) {
  return *reinterpret_cast<void* const*>(static_cast<const UCHAR*>(body) - kMibRecordLinkSize);
}
