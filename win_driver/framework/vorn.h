// Diagnostic output buffers laid over a requester's OID buffer, and the moving average.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"

struct VornTextBuffer {
  char* text;
  ULONG used;      // characters
  ULONG capacity;  // characters
};

struct VornAllocBuffer {
  PVOID* result;
  char* base;
  ULONG capacity;  // bytes
  ULONG used;
  KSPIN_LOCK lock;
  KIRQL irql;
};

// Appends formatted text to a text buffer, cut at its capacity. The buffer belongs to one
// flow (no lock). The characters appended; -1 once the text was cut (the buffer is then
// full); 0 for a missing argument.
LONG vornBufferPrintf(VornTextBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The context of one diagnostic view request, passed by address (8 bytes) as the data
// of a view event: the text output over the requester's buffer, the view's index, and
// the scratch area of the record views (null for the text views).
struct VornViewContext {
  VornTextBuffer text;
  ULONG view;
  PVOID scratch;
};

constexpr ULONG kSampleStatisticsMaxWindow = 50;

struct SampleStatistics {
  RingIndex* ring;
  LONG average;
  LONG* samples;
  LONG sum;
  ULONG window;
};

// Moving average over at most 50 samples, used by one flow at a time (no lock).
// Init allocates the sample array and ring for a window of 1..50 (anything else: 50; a
// failed allocation leaves a record that refuses every sample); CalcAverage adds a sample
// and updates the average; Reset empties the window. 0, or 0xE0020001 for a missing or
// unusable record.
NDIS_STATUS utilSampleStatisticsInit(SampleStatistics* statistics, ULONG window);
NDIS_STATUS utilSampleStatisticsCalcAverage(SampleStatistics* statistics, LONG sample);
NDIS_STATUS utilSampleStatisticsReset(SampleStatistics* statistics);
// Frees the sample array and ring index (the owner's job).
void utilSampleStatisticsFree(SampleStatistics* statistics);
