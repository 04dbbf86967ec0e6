// The upper system service's OIDs, and the connection manager's and the QoS service's,
// with any buffer, length and kind, on the upper OID road of a wlanmp6 linked in and
// brought up under the host (once per process). Each buffer is
// its own exact allocation, so that a read or write past its length is caught. The power
// set and the Dot11 reset (which power the adapter down or pend) are left out.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace {

using Stack = fuzz::HostedStack;

const ULONG kOids[] = {0x00010101, 0x00020102, 0x00020101, 0x00020103, 0xFD010102, 0x0D010120, 0x0D010206,
                       0xFF100110, 0xFF10001F, 0xFF100012, 0xFF100037, 0xFF100121, 0xFF100122, 0xFF600105,
                       0xFF600106, 0xFF600102, 0xFF600101, 0xFF600107, 0xFF600109, 0xFF100136, 0x0D010308,
                       // The connection manager's.
                       0x00010114, 0x0D01011F, 0xFF100029, 0xFF10013A, 0xFF10013B, 0xFF100153, 0xFF10013C,
                       // The QoS service's.
                       0x0E01029C, 0xFF100120, 0xFFA0070A, 0xFF000714, 0xFF400108,
                       // Its block-ack OIDs.
                       0xFF000710, 0xFF00070E, 0xFF00070F};
const USHORT kKinds[] = {1, 2, 4, 5, 6, 7, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();  // the log would grow input by input
  if (size < 2) return 0;
  const ULONG oid = kOids[data[0] % (sizeof(kOids) / sizeof(kOids[0]))];
  const USHORT kind = kKinds[data[1] % (sizeof(kKinds) / sizeof(kKinds[0]))];
  std::unique_ptr<uint8_t[]> buffer(size > 2 ? new uint8_t[size - 2] : nullptr);
  if (size > 2) std::memcpy(buffer.get(), data + 2, size - 2);
  ULONG written = 0, read = 0, needed = 0;
  OidEventRequest r{};
  r.oid = oid;
  r.buffer = buffer.get();
  r.bufferLength = static_cast<ULONG>(size - 2);
  r.outputLength = r.bufferLength;
  r.bytesWritten = &written;
  r.methodBytesRead = &read;
  r.bytesNeeded = &needed;
  r.kind = kind;
  hmacAlMpOidRequestWithPort(stack->context->upperFp, &r);
  // Whatever was written stays within the buffer and the counts are bounded by it.
  if (kind != 2 && kind != 5 && *mmacOidFirstCount(&r) > r.bufferLength) __builtin_trap();
  return 0;
}
