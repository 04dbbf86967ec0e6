// The stream ring: 1 MB of WMXLNK_STATUS_STREAM_DATA payloads, appended by the status
// handler and read by one reader at a time, which may block until data arrives.
#include "wimax/protocol_driver/wmxlnk_internal.h"

// Keeps a byte stream in circular storage that gives up its oldest bytes when full. Equal indices
// mean empty, so one byte of the storage stays unused. The ring's lock guards the storage, the
// indices and the reader's marks; WmxlnkRingAppend does not take it and relies on its caller to
// hold it. A reader that finds nothing marks itself and blocks on one event, which an append, a
// release, its handle's cleanup or the end of the ring sets, and then looks at the ring again.
NDIS_STATUS WmxlnkRingCreate(WmxlnkRingBuffer* ring) {
  auto* storage = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kWmxlnkRingBytes, kWmxlnkPoolTag));
  if (!storage) return NDIS_STATUS_RESOURCES;
  RtlZeroMemory(storage, kWmxlnkRingBytes);
  NdisAcquireSpinLock(&ring->Lock);
  ring->Storage = storage;
  ring->Size = kWmxlnkRingBytes;
  ring->ReadIndex = ring->WriteIndex = 0;
  NdisReleaseSpinLock(&ring->Lock);
  return NDIS_STATUS_SUCCESS;
}

void WmxlnkRingAppend(WmxlnkRingBuffer* ring, const UCHAR* data, ULONG length) {
  if (!ring->Storage || length == 0) return;
  const ULONG size = ring->Size;
  // The ring holds size - 1 bytes: of a longer append only its end can survive.
  if (length > size - 1) {
    data += length - (size - 1);
    length = size - 1;
  }
  // With size 8, ReadIndex 6 and WriteIndex 3, five bytes are stored and (8 + 6 - 3 - 1) % 8 = 2
  // are free. Appending 4 moves ReadIndex on by 2 to 0, which drops the two oldest bytes.
  const ULONG free = (size + ring->ReadIndex - ring->WriteIndex - 1) % size;
  if (length > free) ring->ReadIndex = (ring->ReadIndex + (length - free)) % size;
  // Splits the copy at the end of the storage: with size 8 and WriteIndex 6, four bytes go as two
  // at 6 and two at 0, leaving WriteIndex at 2.
  const ULONG first = length < size - ring->WriteIndex ? length : size - ring->WriteIndex;
  RtlCopyMemory(ring->Storage + ring->WriteIndex, data, first);
  RtlCopyMemory(ring->Storage, data + first, length - first);
  ring->WriteIndex = (ring->WriteIndex + length) % size;
  if (ring->ReaderWaiting) NdisSetEvent(&ring->DataEvent);
}

namespace {

// `file`, when given, is the reader's handle: once cleaned up, nothing would release its wait.
NTSTATUS RingRead(WmxlnkRingBuffer* ring, ULONG cookie, PFILE_OBJECT file, UCHAR* output, ULONG length,
                  ULONG_PTR* bytes) {
  *bytes = 0;
  NdisAcquireSpinLock(&ring->Lock);
  if (!ring->Storage) {
    NdisReleaseSpinLock(&ring->Lock);
    return STATUS_UNSUCCESSFUL;
  }
  if (file) cookie = prvWmxlnkHandleCookie(file);  // read under the lock its cleanup holds
  // One event and one waiting mark: a second reader would steal or lose the first one's wake-up.
  if (ring->ReaderBusy) {
    NdisReleaseSpinLock(&ring->Lock);
    return STATUS_DEVICE_BUSY;
  }
  // A handle already cleaned up skips the wait and gets success with 0 bytes.
  if (ring->ReadIndex == ring->WriteIndex && !prvWmxlnkHandleCleanedUp(file)) {
    ring->ReaderBusy = TRUE;
    ring->ReaderCookie = cookie;
    // The reset comes before the lock is released. Those who set the event hold this lock, so
    // their signal comes after the reset and is not lost.
    NdisResetEvent(&ring->DataEvent);
    ring->ReaderWaiting = TRUE;
    NdisReleaseSpinLock(&ring->Lock);
    NdisWaitEvent(&ring->DataEvent, 0);
    NdisAcquireSpinLock(&ring->Lock);
    NdisResetEvent(&ring->DataEvent);
    ring->ReaderWaiting = FALSE;
    // Held until the woken reader is back under the lock. A release clears ReaderWaiting earlier,
    // and without this mark a second reader could enter in between.
    ring->ReaderBusy = FALSE;
    ring->ReaderCookie = 0;
    // The wake-up may have come from WmxlnkRingDestroy. After a mere release the ring can still be
    // empty, and the read then succeeds with 0 bytes.
    if (!ring->Storage) {
      NdisReleaseSpinLock(&ring->Lock);
      return STATUS_UNSUCCESSFUL;
    }
  }
  const ULONG size = ring->Size;
  // With size 8, ReadIndex 6 and WriteIndex 3 this is 5. A read of 4 then copies two bytes from 6
  // and two from 0, and leaves ReadIndex at 2 with one byte unread.
  const ULONG used = (size + ring->WriteIndex - ring->ReadIndex) % size;
  const ULONG n = length < used ? length : used;
  const ULONG first = n < size - ring->ReadIndex ? n : size - ring->ReadIndex;
  RtlCopyMemory(output, ring->Storage + ring->ReadIndex, first);
  RtlCopyMemory(output + first, ring->Storage, n - first);
  ring->ReadIndex = (ring->ReadIndex + n) % size;
  NdisReleaseSpinLock(&ring->Lock);
  *bytes = n;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WmxlnkRingRead(WmxlnkRingBuffer* ring, ULONG cookie, UCHAR* output, ULONG length, ULONG_PTR* bytes) {
  return RingRead(ring, cookie, nullptr, output, length, bytes);
}

NTSTATUS prvWmxlnkRingReadOf(WmxlnkRingBuffer* ring, PFILE_OBJECT file, UCHAR* output, ULONG length,
                             ULONG_PTR* bytes) {
  return RingRead(ring, 0, file, output, length, bytes);
}

void WmxlnkRingReleaseReader(WmxlnkRingBuffer* ring) {
  NdisAcquireSpinLock(&ring->Lock);
  if (ring->ReaderWaiting) {
    NdisSetEvent(&ring->DataEvent);
    ring->ReaderWaiting = FALSE;
  }
  NdisReleaseSpinLock(&ring->Lock);
}

void prvWmxlnkRingCleanupOf(WmxlnkRingBuffer* ring, PFILE_OBJECT file) {
  NdisDprAcquireSpinLock(&ring->Lock);
  const ULONG cookie = prvWmxlnkHandleCookie(file);
  // Marked under the ring lock, under which RingRead tests the mark: a read either sees it and
  // does not block, or is already waiting and is woken below.
  prvWmxlnkMarkCleanedUp(file);
  if (ring->ReaderWaiting && ring->ReaderCookie == cookie) {
    NdisSetEvent(&ring->DataEvent);
    ring->ReaderWaiting = FALSE;
  }
  NdisDprReleaseSpinLock(&ring->Lock);
}

void WmxlnkRingDestroy(WmxlnkRingBuffer* ring) {
  NdisAcquireSpinLock(&ring->Lock);
  UCHAR* storage = ring->Storage;
  // Detached under the lock and freed after it, so later appends and reads find null and a woken
  // reader fails instead of copying.
  ring->Storage = nullptr;
  if (ring->ReaderWaiting) {
    NdisSetEvent(&ring->DataEvent);
    ring->ReaderWaiting = FALSE;
  }
  NdisReleaseSpinLock(&ring->Lock);
  if (storage) ExFreePoolWithTag(storage, kWmxlnkPoolTag);
}
