// wmxlnk bound to the simulated WiMAX adapter, linked in (its DriverEntry handed to the
// host). FUZZ_ENTRY_ioctl: the device-control dispatch with any code, lengths and
// contents on a bound handle. FUZZ_ENTRY_status: ProtocolStatusEx with any header, size
// and code.
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "wimax/protocol_driver/test_support/wmxlnk_host.h"

namespace {

const std::u16string kName = u"\\DEVICE\\{FUZZ-WIMAX}";

struct Stack : wmxlnk_host::BoundStack {
  Stack() {
    if (!Start(kName, true)) __builtin_trap();
    sim::wimax::OidAnswer answer;
    answer.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (NDIS_OID oid : {0x00010101u, 0x00010202u}) {
      adapter->model().SetQuery(oid, answer);
      adapter->model().SetSet(oid, answer);
      adapter->model().SetMethod(oid, 1, answer);
    }
    adapter->model().SetPrivateDefault(answer);
  }
};

Stack& TheStack() {
  static Stack* stack = new Stack();  // lives for the whole run
  return *stack;
}

uint32_t Take32(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

#if defined(FUZZ_ENTRY_ioctl)
// Lengths that reach each code's checks: its record sizes and one byte on either side.
constexpr uint32_t kLengths[] = {0, 4, 11, 12, 19, 20, 21, 515, 516, 8231, 8232, 1053699, 1053700, 1053707, 1053708};
constexpr uint32_t kCodes[] = {
    IOCTL_WMXLNK_BIND_ADAPTER,          IOCTL_WMXLNK_QUERY_OID,           IOCTL_WMXLNK_ENUM_ADAPTERS,
    IOCTL_WMXLNK_WAIT_BINDS_COMPLETE,   IOCTL_WMXLNK_SET_OID,             IOCTL_WMXLNK_GET_INTERFACE_VERSION,
    IOCTL_WMXLNK_REGISTER_STATUS_CODES, IOCTL_WMXLNK_WAIT_INDICATION,     IOCTL_WMXLNK_CANCEL_WAIT,
    IOCTL_WMXLNK_TAKE_ALL_INDICATIONS,  IOCTL_WMXLNK_IS_BOUND,            IOCTL_WMXLNK_CLEAR_STATUS_CODES,
    IOCTL_WMXLNK_GET_SAVED_COUNT,       IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE, IOCTL_WMXLNK_READ_RING_BUFFER,
    IOCTL_WMXLNK_RELEASE_READER,        IOCTL_WMXLNK_METHOD_OID,
};

void Run(const uint8_t* data, size_t size) {
  Stack& s = TheStack();
  const uint32_t selector = Take32(data, size);
  const uint32_t raw_in = Take32(data, size);
  const uint32_t raw_out = Take32(data, size);
  uint32_t code = (selector & 0x80000000u) ? selector : kCodes[selector % (sizeof(kCodes) / sizeof(kCodes[0]))];
  const auto length = [](uint32_t raw) {
    return (raw & 0x80000000u) ? kLengths[raw % (sizeof(kLengths) / sizeof(kLengths[0]))] : raw % 4096;
  };
  const uint32_t in_length = length(raw_in), out_length = length(raw_out);
  std::vector<uint8_t> input(in_length), output(out_length);
  if (!input.empty()) std::memcpy(input.data(), data, size < input.size() ? size : input.size());
  if (!output.empty()) std::memcpy(output.data(), data, size < output.size() ? size : output.size());

  // A read of an empty ring blocks: give it a byte.
  if (code == IOCTL_WMXLNK_READ_RING_BUFFER) {
    s.adapter->model().Stream({0x5A});
    sched::RunPending();
  }
  ULONG_PTR bytes = 0;
  auto call = [&] {
    return platform::io::DeviceControl(s.file, code, input.empty() ? nullptr : input.data(), in_length,
                                       output.empty() ? nullptr : output.data(), out_length, &bytes);
  };
  if (code == IOCTL_WMXLNK_WAIT_INDICATION) {
    // It may pend: cancel it from here until it returns.
    auto pending = std::async(std::launch::async, call);
    while (pending.wait_for(std::chrono::microseconds(50)) != std::future_status::ready)
      platform::io::CancelPendingIrps(s.file);
    pending.get();
  } else {
    call();
  }
  if (bytes > out_length && bytes > in_length) __builtin_trap();  // more than the buffers hold
  // The handle stays bound for the next input.
  platform::io::DeviceControl(s.file, IOCTL_WMXLNK_BIND_ADAPTER, kName.data(), kName.size() * 2, nullptr, 0, &bytes);
}
#elif defined(FUZZ_ENTRY_status)
void Run(const uint8_t* data, size_t size) {
  Stack& s = TheStack();
  NDIS_STATUS_INDICATION indication{};
  const uint32_t header = Take32(data, size);
  std::memcpy(&indication.Header, &header, sizeof(indication.Header));
  if (header & 1) {  // mostly well-formed headers, to reach the store, the wait and the ring
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
  }
  const uint32_t code = Take32(data, size);
  indication.StatusCode = static_cast<NDIS_STATUS>((code & 1) ? WMXLNK_STATUS_STREAM_DATA : code);
  const uint32_t claimed = Take32(data, size);
  std::vector<uint8_t> buffer(data, data + size);
  indication.StatusBuffer = buffer.empty() || (claimed & 0x80000000u) ? nullptr : buffer.data();
  // Any size within the buffer (a null buffer may claim any size).
  indication.StatusBufferSize = indication.StatusBuffer ? claimed % (buffer.size() + 1) : claimed;

  WmxlnkStatusCodeList codes{};
  codes.Codes[0] = static_cast<ULONG>(indication.StatusCode);
  codes.Count = 1;
  ULONG_PTR bytes = 0;
  platform::io::DeviceControl(s.file, IOCTL_WMXLNK_CLEAR_STATUS_CODES, nullptr, 0, nullptr, 0, &bytes);
  platform::io::DeviceControl(s.file, IOCTL_WMXLNK_REGISTER_STATUS_CODES, &codes, sizeof(codes), nullptr, 0, &bytes);

  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  s.wmxlnk->handlers().StatusHandlerEx(s.context, &indication);
  KeLowerIrql(old);

  ULONG count = 0;
  platform::io::DeviceControl(s.file, IOCTL_WMXLNK_GET_SAVED_COUNT, nullptr, 0, &count, sizeof(count), &bytes);
  if (count > kWmxlnkMaxSavedIndications) __builtin_trap();
  if (count == kWmxlnkMaxSavedIndications) {
    auto all = std::make_unique<WmxlnkTakeAllBuffer>();
    platform::io::DeviceControl(s.file, IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, nullptr, 0, all.get(), sizeof(*all), &bytes);
  }
}
#else
#error "FUZZ_ENTRY_ioctl or FUZZ_ENTRY_status"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
