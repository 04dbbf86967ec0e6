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

LONG vornBufferPrintf(VornTextBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

constexpr ULONG kSampleStatisticsMaxWindow = 50;

struct SampleStatistics {
  RingIndex* ring;
  LONG average;
  LONG* samples;
  LONG sum;
  ULONG window;
};

NDIS_STATUS utilSampleStatisticsInit(SampleStatistics* statistics, ULONG window);
NDIS_STATUS utilSampleStatisticsCalcAverage(SampleStatistics* statistics, LONG sample);
NDIS_STATUS utilSampleStatisticsReset(SampleStatistics* statistics);
// Frees the sample array and ring index (the owner's job).
void utilSampleStatisticsFree(SampleStatistics* statistics);
