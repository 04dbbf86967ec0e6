// wmxlnk: the WiMAX protocol driver's control-device interface. The control codes and
// the packed little-endian records that pass through DeviceIoControl, shared by the
// driver and the user-mode programs that open \\.\WMXLNK.
#pragma once

#include <cstdint>

// ---- Names -----------------------------------------------------------------------------
#define WMXLNK_DEVICE_NAME u"\\Device\\WMXLNK"
#define WMXLNK_LINK_NAME u"\\Global??\\WMXLNK"
#define WMXLNK_USER_PATH u"\\\\.\\WMXLNK"
#define WMXLNK_PROTOCOL_NAME u"WMXLNK"

// ---- Control codes: (FILE_DEVICE_NETWORK << 16) | (FILE_ANY_ACCESS << 14) | (function << 2) | method
constexpr uint32_t WmxlnkCtlCode(uint32_t function, uint32_t method) { return (0x12u << 16) | (function << 2) | method; }
#define WMXLNK_METHOD_BUFFERED 0u
#define WMXLNK_METHOD_OUT_DIRECT 2u

#define IOCTL_WMXLNK_BIND_ADAPTER WmxlnkCtlCode(0x200, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_QUERY_OID WmxlnkCtlCode(0x201, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_ENUM_ADAPTERS WmxlnkCtlCode(0x203, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_WAIT_BINDS_COMPLETE WmxlnkCtlCode(0x204, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_SET_OID WmxlnkCtlCode(0x205, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_GET_INTERFACE_VERSION WmxlnkCtlCode(0x301, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_REGISTER_STATUS_CODES WmxlnkCtlCode(0x30A, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_WAIT_INDICATION WmxlnkCtlCode(0x30B, WMXLNK_METHOD_OUT_DIRECT)
#define IOCTL_WMXLNK_CANCEL_WAIT WmxlnkCtlCode(0x30C, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_TAKE_ALL_INDICATIONS WmxlnkCtlCode(0x30D, WMXLNK_METHOD_OUT_DIRECT)
#define IOCTL_WMXLNK_IS_BOUND WmxlnkCtlCode(0x30E, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_CLEAR_STATUS_CODES WmxlnkCtlCode(0x30F, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_GET_SAVED_COUNT WmxlnkCtlCode(0x310, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE WmxlnkCtlCode(0x311, WMXLNK_METHOD_OUT_DIRECT)
#define IOCTL_WMXLNK_READ_RING_BUFFER WmxlnkCtlCode(0x312, WMXLNK_METHOD_OUT_DIRECT)
#define IOCTL_WMXLNK_RELEASE_READER WmxlnkCtlCode(0x313, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_RESERVED_314 WmxlnkCtlCode(0x314, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_RESERVED_315 WmxlnkCtlCode(0x315, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_RESERVED_31F WmxlnkCtlCode(0x31F, WMXLNK_METHOD_BUFFERED)
#define IOCTL_WMXLNK_METHOD_OID WmxlnkCtlCode(0x329, WMXLNK_METHOD_BUFFERED)

// ---- Status codes and OIDs of the WiMAX adapter -------------------------------------------
// The private status whose payload the driver appends to the stream ring.
#define WMXLNK_STATUS_STREAM_DATA 0x20000109u
// The adapter's private pass-through OID: a query of it reaches the miniport as a set of a
// WmxlnkPrivateSetWrapper.
#define WMXLNK_OID_PRIVATE 0xFF000000u
#define WMXLNK_PRIVATE_WRAPPER_MAGIC 0x00FFFFFFu

// ---- Records ---------------------------------------------------------------------------------
constexpr uint32_t kWmxlnkMaxStatusCodes = 128;
constexpr uint32_t kWmxlnkMaxSavedIndications = 128;
constexpr uint32_t kWmxlnkIndicationDataBytes = 8224;
constexpr uint32_t kWmxlnkRingBytes = 1048576;  // holds at most one byte less
constexpr uint32_t kWmxlnkOidHeaderBytes = 8;    // u32 OID, u32 port
constexpr uint32_t kWmxlnkMethodHeaderBytes = 20;

#pragma pack(push, 1)

// Query and set: {u32 OID, u32 port, data}. For a query of WMXLNK_OID_PRIVATE the data
// starts at byte 4 and there is no port field.
struct WmxlnkOidBufferHeader {
  uint32_t Oid;
  uint32_t PortNumber;
};
static_assert(sizeof(WmxlnkOidBufferHeader) == kWmxlnkOidHeaderBytes);

// Followed by the method data: the request in, the answer out at the same place.
struct WmxlnkMethodOidHeader {
  uint32_t Oid;
  uint32_t PortNumber;
  uint32_t MethodId;
  uint32_t InputLength;
  uint32_t OutputLength;
};
static_assert(sizeof(WmxlnkMethodOidHeader) == kWmxlnkMethodHeaderBytes);

// The information buffer of the set request that carries a private query to the miniport.
struct WmxlnkPrivateSetWrapper {
  uint32_t Size;          // 40
  uint32_t Oid;           // WMXLNK_OID_PRIVATE
  uint32_t Magic;         // WMXLNK_PRIVATE_WRAPPER_MAGIC
  uint32_t DataLength;    // bytes at Data
  uint64_t BytesWritten;  // address of a u32: the bytes the miniport wrote at Data
  uint32_t CheckSum;      // Size + DataLength + both halves of BytesWritten and of Data
  uint32_t Unused;
  uint64_t Data;          // address of the caller's data area
};
static_assert(sizeof(WmxlnkPrivateSetWrapper) == 40);

struct WmxlnkAdapterEntry {
  uint32_t Index;                // in: which open adapter, from 0
  uint32_t AdapterNameOffset;    // 20
  uint32_t AdapterNameLength;    // bytes
  uint32_t InstanceNameOffset;   // 20 + adapter-name length + 2
  uint32_t InstanceNameLength;   // bytes
  // adapter name (UTF-16), 2 zero bytes, instance name (UTF-16), 2 zero bytes
};
static_assert(sizeof(WmxlnkAdapterEntry) == 20);

struct WmxlnkInterfaceVersion {
  uint32_t Value[4];  // {3, 1, 6, 1}
};
static_assert(sizeof(WmxlnkInterfaceVersion) == 16);

struct WmxlnkStatusCodeList {
  uint32_t Codes[kWmxlnkMaxStatusCodes];
  uint32_t Count;
};
static_assert(sizeof(WmxlnkStatusCodeList) == 516);

struct WmxlnkIndicationRecord {
  uint32_t StatusCode;
  uint8_t Data[kWmxlnkIndicationDataBytes];
  uint32_t Length;  // at most kWmxlnkIndicationDataBytes
};
static_assert(sizeof(WmxlnkIndicationRecord) == 8232);

struct WmxlnkTakeAllBuffer {
  WmxlnkIndicationRecord Records[kWmxlnkMaxSavedIndications];
  uint32_t Count;
};
static_assert(sizeof(WmxlnkTakeAllBuffer) == 1053700);

struct WmxlnkTakeRangeBuffer {
  uint32_t First;  // in
  uint32_t Last;   // in
  WmxlnkIndicationRecord Records[kWmxlnkMaxSavedIndications];
  uint32_t Count;
};
static_assert(sizeof(WmxlnkTakeRangeBuffer) == 1053708);

#pragma pack(pop)
