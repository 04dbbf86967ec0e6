// Diagnostic output buffers and the moving average of integer samples.
#include "win_driver/framework/vorn.h"

#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"

// Appends to the text and returns the number of characters added, -1 once the buffer is full or
// the text was cut, and 0 for bad arguments. An exact fit leaves no room for a terminator, so
// readers must go by used.
LONG vornBufferPrintf(VornTextBuffer* buffer, const char* format, ...) {
  if (!buffer || !buffer->text || !format) {
    BREADCRUMB();
    return 0;
  }
  if (buffer->used >= buffer->capacity) {
    buffer->used = buffer->capacity;
    return -1;
  }
  va_list args;
  va_start(args, format);
  int written = _vsnprintf(buffer->text + buffer->used, buffer->capacity - buffer->used, format, args);
  va_end(args);
  if (written < 0) {
    // The text was cut: the free part is full.
    buffer->used = buffer->capacity;
    return -1;
  }
  buffer->used += static_cast<ULONG>(written);
  return written;
}

// Hands out consecutive pieces of one buffer; single pieces cannot be returned. Offsets are not
// rounded, so alignment depends on the sizes requested.
NDIS_STATUS prvVORNallocFromBuffer(VornAllocBuffer* buffer, ULONG byteCount, PVOID* out) {
  if (!buffer || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (byteCount == 0) {
    *out = nullptr;
    return NDIS_STATUS_SUCCESS;
  }
  KIRQL old;
  KeAcquireSpinLock(&buffer->lock, &old);
  buffer->irql = old;  // stored once held, so that a waiter does not overwrite it
  // Added in 64 bits because a huge byteCount could wrap a 32-bit sum and pass the test.
  if (ULONG64(buffer->used) + byteCount > buffer->capacity) {
    KeReleaseSpinLock(&buffer->lock, buffer->irql);
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *out = buffer->base + buffer->used;
  buffer->used += byteCount;
  KeReleaseSpinLock(&buffer->lock, buffer->irql);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilSampleStatisticsInit(SampleStatistics* statistics, ULONG window) {
  if (!statistics) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (window == 0 || window > kSampleStatisticsMaxWindow) window = kSampleStatisticsMaxWindow;
  statistics->window = window;
  statistics->average = 0;
  statistics->sum = 0;
  statistics->samples = static_cast<LONG*>(OsAllocateMemory(SIZE_T(window) * sizeof(LONG)));
  // Cleared before the construction so that utilSampleStatisticsFree finds either null or a valid
  // ring.
  statistics->ring = nullptr;
  if (!statistics->samples || utilRingIndexConstruct(&statistics->ring) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;  // every later sample is refused
  }
  statistics->ring->size = window;
  return NDIS_STATUS_SUCCESS;
}

// Keeps a running sum instead of adding up the window each time. With window 3, samples 10, 20, 30
// give 20; a following 40 replaces the 10, so the sum is 60 - 10 + 40 = 90 and the average 30. No
// lock is taken, so callers must serialize access.
NDIS_STATUS utilSampleStatisticsCalcAverage(SampleStatistics* statistics, LONG sample) {
  if (!statistics || !statistics->samples || !statistics->ring) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RingIndex* ring = statistics->ring;
  if (ring->size == 0 || ring->writeIndex >= ring->size) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (ring->count < ring->size)
    ring->count++;
  else
    statistics->sum -= statistics->samples[ring->writeIndex];
  statistics->samples[ring->writeIndex] = sample;
  statistics->sum += sample;
  ring->writeIndex = (ring->writeIndex + 1) % ring->size;
  // count is at least 1 here. The cast keeps the division signed for negative sums, and the result
  // is truncated toward zero.
  statistics->average = statistics->sum / static_cast<LONG>(ring->count);
  return NDIS_STATUS_SUCCESS;
}

// Old samples stay in memory, but with count 0 they are overwritten before any would be
// subtracted.
NDIS_STATUS utilSampleStatisticsReset(SampleStatistics* statistics) {
  if (!statistics || !statistics->ring) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  statistics->average = 0;
  statistics->sum = 0;
  statistics->ring->writeIndex = 0;
  statistics->ring->readIndex = 0;
  statistics->ring->count = 0;
  return NDIS_STATUS_SUCCESS;
}

void utilSampleStatisticsFree(SampleStatistics* statistics) {
  if (!statistics) return;
  if (statistics->samples) OsFreeMemory(statistics->samples);
  if (statistics->ring) OsFreeMemory(statistics->ring);
  // With null pointers a second call does nothing, and utilSampleStatisticsCalcAverage refuses
  // further samples.
  statistics->samples = nullptr;
  statistics->ring = nullptr;
}
