// The transport's request builder and response parser on their own: the socket-id
// substitution, the two field orders, and responses whose lengths do not fit.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "wimax/ctlrelay/kvapi_internal.h"

namespace {

// The copy is not bounded here, so the payload must fit the task's array. Bytes after it stay zero
// from the initialiser.
MocTask Task(uint32_t tui, uint32_t flags, uint32_t value, std::vector<uint8_t> payload) {
  MocTask t{};
  t.tui = tui;
  t.flags = flags;
  t.value = value;
  t.payloadLength = static_cast<uint32_t>(payload.size());
  if (!payload.empty()) std::memcpy(t.payload, payload.data(), payload.size());
  return t;
}

TEST(MocFormats, RequestCarriesWireOrderAndSocketIdOnlyWithFlagsOne) {
  const MocTask t = Task(0x11, 1, 0x22, {0xAA, 0xBB, 0xCC});
  uint8_t out[kMocSendBufferSize];
  // The MoC length 19 is 16 header bytes plus 3 of payload, and the whole message is 12 bytes
  // longer: 12 + 19 = 31.
  ASSERT_EQ(prvKvapiBuildRequest(t, 19, 5, out, sizeof out), 31u);
  // 0x13 at offset 2 is the MoC length. From offset 12 come TUI, payload length, value, flags and
  // payload. The value 0x22 goes out as 0x05 because flags 1 puts the socket id there.
  const std::vector<uint8_t> want = {0x02, 0x26, 0x13, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0x03, 0, 0, 0,
                                     0x05, 0, 0, 0, 0x01, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 31), want);
  // With flags 1 just the low byte gives way to socket id 5: 0x7A0 becomes 0x705 and 0xAB0000FF
  // becomes 0xAB000005. Flags 0 and 2 send the value as given.
  struct Case {
    uint32_t flags, value, sent;
  } cases[] = {{1, 0x7A0, 0x705}, {0, 0x7A0, 0x7A0}, {2, 0x7A0, 0x7A0}, {1, 0xAB0000FF, 0xAB000005}};
  for (const auto& c : cases) {
    ASSERT_EQ(prvKvapiBuildRequest(Task(1, c.flags, c.value, {}), 16, 5, out, sizeof out), 28u);
    EXPECT_EQ(MocGetU32(out + 20), c.sent) << c.flags << " " << c.value;
    EXPECT_EQ(MocGetU16(out + 2), 16u);
  }
  // MoC lengths that no send buffer holds, or that disagree with the task's payload
  // length, are refused before a byte is written.
  for (uint32_t bad : {0u, 15u, 16u, 18u, 20u, kMocMaxLength, kMocMaxLength + 1})
    EXPECT_EQ(prvKvapiBuildRequest(t, bad, 5, out, sizeof out), 0u) << bad;
  // One byte less than the 31 the message needs.
  EXPECT_EQ(prvKvapiBuildRequest(t, 19, 5, out, 30), 0u);
  MocTask full = Task(1, 0, 0, {});
  full.payloadLength = kMocMaxPayload;
  EXPECT_EQ(prvKvapiBuildRequest(full, kMocMaxLength, 5, out, sizeof out), 12 + kMocMaxLength);
  // The last two pairs agree in 32-bit arithmetic: 0xFFFFFFF0 + 16 wraps to 0 and 0xFFFFFFFF + 16
  // wraps to 15. Comparing the two lengths is therefore not enough; the payload length needs its
  // own upper limit.
  struct Lie {
    uint32_t payloadLength, mocLength;
  } lies[] = {{kMocMaxPayload + 1, kMocMaxLength + 1}, {0xFFFFFFF0u, 0u}, {0xFFFFFFFFu, 15u}};
  for (const auto& l : lies) {
    full.payloadLength = l.payloadLength;
    EXPECT_EQ(prvKvapiBuildRequest(full, l.mocLength, 5, out, sizeof out), 0u) << l.payloadLength;
  }
}

TEST(MocFormats, ResponseIsReadIntoTaskOrderAndRefusedWhenItsLengthsLie) {
  std::vector<uint8_t> m(28 + 4, 0);
  MocPutU16(&m[0], 3);
  MocPutU32(&m[12], 0x05000011);  // TUI
  MocPutU32(&m[16], 4);           // payload length
  MocPutU32(&m[20], 0x22);        // value
  MocPutU32(&m[24], 1);           // flags
  m[28] = 9;
  MocTask t{};
  uint16_t sid = 0;
  ASSERT_TRUE(prvKvapiParseResponse(m.data(), static_cast<uint32_t>(m.size()), &sid, &t));
  EXPECT_EQ(sid, 3);
  EXPECT_EQ(t.tui, 0x05000011u);
  EXPECT_EQ(t.flags, 1u);
  EXPECT_EQ(t.value, 0x22u);
  EXPECT_EQ(t.payloadLength, 4u);
  EXPECT_EQ(t.payload[0], 9);

  // 27 bytes are one short of the header, and 33 bytes hold 5 of payload where 10 are claimed. In
  // the last case 28 + 0xFFFFFFFF wraps to 27, which would seem to fit into 28 if the sum were
  // taken in 32 bits.
  struct Case {
    uint32_t size;            // bytes received
    uint32_t payloadLength;   // what the header says
    bool ok;
  } cases[] = {{27, 0, false}, {28, 0, true}, {28, 1, false}, {28 + 5, 10, false},
               {28 + 8192, 8192, true}, {28 + 8193, 8193, false}, {28, 0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.size, 0);
    if (c.size >= 20) MocPutU32(&b[16], c.payloadLength);
    EXPECT_EQ(prvKvapiParseResponse(b.data(), c.size, &sid, &t), c.ok) << c.size << " " << c.payloadLength;
  }
}

}  // namespace
