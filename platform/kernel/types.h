// Basic kernel types and NT status codes.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using CHAR = char;
using USHORT = uint16_t;
using SHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;  // UTF-16 code unit, as the platform's wide characters
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using KIRQL = uint8_t;

#ifndef TRUE
// If TRUE is already defined, neither macro is set here, and FALSE then has to come from the same
// earlier definition.
#define TRUE 1
#define FALSE 0
#endif

// One 64-bit value, seen whole or as two halves; LowPart comes first, which matches a
// little-endian machine. The sign lives in HighPart: a QuadPart of -16 reads as HighPart -1 and
// LowPart 0xFFFFFFF0.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// A counted string. Lengths are bytes, so three UTF-16 units give Length 6, and the USHORT fields
// cap a string at 65535 bytes. Copying the struct copies the pointer, not the text.
struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  WCHAR* Buffer;
};
struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  CHAR* Buffer;
};

// Keeps the bit pattern while changing the type, so codes with the top bit set turn negative:
// 0xC0000001 becomes -1073741823. NT_SUCCESS relies on that sign.
constexpr NTSTATUS kNtStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }

#define STATUS_SUCCESS kNtStatus(0x00000000u)
// Positive, so NT_SUCCESS accepts it, as it does STATUS_TIMEOUT; code that needs a finished result
// has to compare with these codes itself.
#define STATUS_PENDING kNtStatus(0x00000103u)
#define STATUS_TIMEOUT kNtStatus(0x00000102u)
#define STATUS_BUFFER_OVERFLOW kNtStatus(0x80000005u)
#define STATUS_UNSUCCESSFUL kNtStatus(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED kNtStatus(0xC0000002u)
#define STATUS_ACCESS_VIOLATION kNtStatus(0xC0000005u)
#define STATUS_INVALID_PARAMETER kNtStatus(0xC000000Du)
#define STATUS_NO_SUCH_DEVICE kNtStatus(0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST kNtStatus(0xC0000010u)
#define STATUS_BUFFER_TOO_SMALL kNtStatus(0xC0000023u)
#define STATUS_INSUFFICIENT_RESOURCES kNtStatus(0xC000009Au)
#define STATUS_NOT_SUPPORTED kNtStatus(0xC00000BBu)
#define STATUS_INVALID_DEVICE_STATE kNtStatus(0xC0000184u)
#define STATUS_NETWORK_UNREACHABLE kNtStatus(0xC000023Cu)
// Top bits 10, a warning: both NT_SUCCESS and NT_ERROR are false for it, so one is not the
// negation of the other.
#define STATUS_DEVICE_BUSY kNtStatus(0x80000011u)
#define STATUS_NO_MORE_ENTRIES kNtStatus(0x8000001Au)
#define STATUS_INVALID_HANDLE kNtStatus(0xC0000008u)
#define STATUS_NO_MEMORY kNtStatus(0xC0000017u)
#define STATUS_ALREADY_COMMITTED kNtStatus(0xC0000021u)
#define STATUS_ACCESS_DENIED kNtStatus(0xC0000022u)
#define STATUS_OBJECT_NAME_INVALID kNtStatus(0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND kNtStatus(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION kNtStatus(0xC0000035u)
#define STATUS_OBJECT_PATH_NOT_FOUND kNtStatus(0xC000003Au)
#define STATUS_SHARING_VIOLATION kNtStatus(0xC0000043u)
#define STATUS_DELETE_PENDING kNtStatus(0xC0000056u)
#define STATUS_DEVICE_NOT_CONNECTED kNtStatus(0xC000009Du)
#define STATUS_DEVICE_NOT_READY kNtStatus(0xC00000A3u)
#define STATUS_CANCELLED kNtStatus(0xC0000120u)
#define STATUS_INVALID_BUFFER_SIZE kNtStatus(0xC0000206u)
#define STATUS_NO_MATCH kNtStatus(0xC0000272u)
#define STATUS_NOT_FOUND kNtStatus(0xC0000225u)

#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
// Error severity (the top two bits 11): a warning such as STATUS_BUFFER_OVERFLOW is not one.
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)

// Pool tags are four characters stored in memory order ("Vok2" reads as V o k 2).
constexpr ULONG PoolTag(const char (&s)[5]) {
  // The first character goes into the lowest byte: "Test" gives 0x74736554. Going through uint8_t
  // keeps a character above 0x7F from sign-extending over the other bytes. The parameter type
  // admits only arrays of five chars, four characters and the terminator.
  return static_cast<ULONG>(static_cast<uint8_t>(s[0])) | (static_cast<ULONG>(static_cast<uint8_t>(s[1])) << 8) |
         (static_cast<ULONG>(static_cast<uint8_t>(s[2])) << 16) | (static_cast<ULONG>(static_cast<uint8_t>(s[3])) << 24);
}
