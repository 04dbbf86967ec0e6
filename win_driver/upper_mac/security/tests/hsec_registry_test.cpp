// The registry's static WEP keys: the key texts' check, and what initialisation hands to
// the default-key set (the program wraps the two key handlers to see it).
#include <gtest/gtest.h>

#include <cstdio>

#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace {

// One recorded call of either wrapped handler. For a default key id only index carries data; key
// stays empty and isStatic is 0.
struct KeyCall {
  bool idSet;  // the default key id set, else a default key
  ULONG index;
  std::vector<uint8_t> key;
  UCHAR isStatic;
};
// Both wrappers append here in call order, so a test can check that the key id comes after the
// keys. It has to be emptied before the start under test.
std::vector<KeyCall> gCalls;

}  // namespace

extern "C" {
// With the linker's --wrap option, calls to the mangled symbol land in the __wrap_ function, and
// the __real_ name reaches the driver's own handler. Both names embed the mangled signature, so a
// change to the handler's name or parameter types must be repeated here.
NDIS_STATUS __real__Z31hSecHandleDot11CipherDefaultKeyP10MacServiceP11FlowContextP8MacEvent(MacService*, FlowContext*,
                                                                                          MacEvent*);
// Reads the request as the handler gets it: key index at byte 4, static flag at 19, key length at
// 20, key bytes from 22. The event is then passed on unchanged, so initialisation sees the real
// handler's status.
NDIS_STATUS __wrap__Z31hSecHandleDot11CipherDefaultKeyP10MacServiceP11FlowContextP8MacEvent(MacService* s,
                                                                                          FlowContext* f,
                                                                                          MacEvent* e) {
  const auto* r = static_cast<const OidEventRequest*>(e->data);
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  if (r->bufferLength >= 22) {
    KeyCall c{false, 0, {}, b[19]};
    std::memcpy(&c.index, b + 4, 4);
    USHORT length;
    std::memcpy(&length, b + 20, 2);
    // A length that runs past the buffer leaves key empty, yet the call is still recorded. A
    // 13-byte key needs a buffer of at least 35 bytes.
    if (22u + length <= r->bufferLength) c.key.assign(b + 22, b + 22 + length);
    gCalls.push_back(c);
  }
  return __real__Z31hSecHandleDot11CipherDefaultKeyP10MacServiceP11FlowContextP8MacEvent(s, f, e);
}
NDIS_STATUS __real__Z33hSecHandleDot11CipherDefaultKeyIdP10MacServiceP11FlowContextP8MacEvent(MacService*,
                                                                                            FlowContext*, MacEvent*);
// Here the buffer starts with the ULONG index itself. A request too short for it goes unrecorded
// but still reaches the real handler.
NDIS_STATUS __wrap__Z33hSecHandleDot11CipherDefaultKeyIdP10MacServiceP11FlowContextP8MacEvent(MacService* s,
                                                                                            FlowContext* f,
                                                                                            MacEvent* e) {
  const auto* r = static_cast<const OidEventRequest*>(e->data);
  if (r->buffer && r->bufferLength >= 4) {
    KeyCall c{true, 0, {}, 0};
    std::memcpy(&c.index, r->buffer, 4);
    gCalls.push_back(c);
  }
  return __real__Z33hSecHandleDot11CipherDefaultKeyIdP10MacServiceP11FlowContextP8MacEvent(s, f, e);
}
}

namespace hsec_test {
namespace {

// The stored form of a key: its bytes in hexadecimal and their CRC-16 (CCITT, 0xFFFF).
std::string KeyText(const Bytes& key) {
  uint16_t crc = 0xFFFF;
  std::string text;
  char digits[8];
  for (uint8_t b : key) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    text += digits;
    // The byte enters at the top and is shifted out high bit first. For the one-byte key 01,
    // 0xFFFF becomes 0xFEFF, the eight shifts give 0xF1D1, and the stored text is 01f1d1.
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  std::snprintf(digits, sizeof(digits), "%04x", crc);
  return text + digits;
}

const Bytes kKey40 = {1, 2, 3, 4, 5};
const Bytes kKey104 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};

// The fallback rescues a text whose check is wrong, but not one that is too short: 01abc gives the
// length error although its fallback is valid.
TEST(RegistryKeyText, CheckedBeforeUse) {
  std::string badCrc = KeyText(kKey104);
  // Always picks a different digit, so the text keeps its length and its hexadecimal form and only
  // the check can fail.
  badCrc.back() = badCrc.back() == '0' ? '1' : '0';
  // Ten key digits and four check digits, so substr(10) in the cases below is the check alone.
  const std::string valid = KeyText(kKey40);
  struct Case {
    const char* what;
    std::string text, fallback;
    NDIS_STATUS status;
    Bytes key;
  } cases[] = {
      {"valid", KeyText(kKey104), "", NDIS_STATUS_SUCCESS, kKey104},
      {"lower-case digits", "0102030405" + valid.substr(10), "", NDIS_STATUS_SUCCESS, kKey40},
      {"wrong check, no fallback", badCrc, "", STATUS_UNSUCCESSFUL, {}},
      {"wrong check, fallback", badCrc, valid, NDIS_STATUS_SUCCESS, kKey40},
      {"wrong check, bad fallback", badCrc, badCrc, STATUS_UNSUCCESSFUL, {}},
      {"odd digits", "0" + valid, "", STATUS_UNSUCCESSFUL, {}},
      {"not hexadecimal", "0102030G05" + valid.substr(10), "", STATUS_UNSUCCESSFUL, {}},
      {"key over 32 bytes", KeyText(Bytes(33, 7)), "", STATUS_UNSUCCESSFUL, {}},
      {"under 6 bytes", "01abc", valid, NDIS_STATUS_INVALID_LENGTH, {}},
  };
  for (const Case& c : cases) {
    UCHAR key[32] = {};
    // Preset to a length no case expects: a failing call must write 0 itself, because the
    // comparison below builds its range from this value.
    ULONG length = 99;
    const NDIS_STATUS status = hSecDecryptKeyFromRegistry(
        reinterpret_cast<const UCHAR*>(c.text.data()), static_cast<ULONG>(c.text.size()),
        reinterpret_cast<const UCHAR*>(c.fallback.data()), static_cast<ULONG>(c.fallback.size()), key, &length);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(Bytes(key, key + length), c.key) << c.what;
  }
}

class RegistryKeysTest : public SecurityTest {
 public:
  void SetUp() override {
    SecurityTest::SetUp();
    // Cleared after the base set-up, so calls made during it are not counted.
    gCalls.clear();
  }
};

// Registry names and ids count from 1, handler indices from 0: DesiredPSKey3 and default key id 3
// both arrive as index 2. The keys come in ascending order, then the id.
TEST_F(RegistryKeysTest, InstalledAtInitialisation) {
  std::string bad = KeyText(kKey104);
  // Changes a key digit, here 1 to F, and leaves the check digits, so the CRC no longer matches.
  bad[0] = bad[0] == 'F' ? 'E' : 'F';
  Start([&](ConfigStore& r) {
    r.SetInt("DesiredCipher", 0);  // WEP
    r.SetInt("DesiredKeyLength", 13);
    r.SetInt("DesiredDefaultKeyId", 3);  // key 2
    r.SetString("DesiredPSKey1", KeyText(kKey104));
    r.SetString("DesiredPSKey2", bad);  // fails its check, no fallback: nothing installed
    r.SetString("DesiredPSKey3", bad);
    r.SetString("DesiredPSKeyFallback3", KeyText(kKey40));
  });
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_FALSE(gCalls[0].idSet);
  EXPECT_EQ(gCalls[0].index, 0u);
  EXPECT_EQ(gCalls[0].key, kKey104);
  EXPECT_EQ(gCalls[0].isStatic, 1);
  EXPECT_FALSE(gCalls[1].idSet);
  EXPECT_EQ(gCalls[1].index, 2u);
  // Five bytes arrive although DesiredKeyLength is 13: the length handed on is that of the decoded
  // text.
  EXPECT_EQ(gCalls[1].key, kKey40);
  EXPECT_TRUE(gCalls[2].idSet);
  EXPECT_EQ(gCalls[2].index, 2u);
}

// Only DesiredPSKey1 is stored, so a case expects one key call at most. DesiredKeyLength acts as a
// switch here: 0 stops the installation, while 13 lets the five-byte key through.
TEST_F(RegistryKeysTest, WhatSelectsTheKeysAndTheirId) {
  struct Case {
    const char* what;
    ULONG cipher, keyLength, defaultKeyId;
    size_t keys;
    bool idSet;
  } cases[] = {
      {"default key id 0 selects none", 0, 13, 0, 1, false},
      {"default key id 1 selects key 0", 0, 13, 1, 1, true},
      {"cipher 3 is none known: the key still goes to the default-key handler", 3, 13, 0, 1, false},
      {"cipher 10 likewise", 10, 13, 0, 1, false},
      {"no cipher installs nothing", 1, 13, 1, 0, false},
      {"key length 0 installs nothing", 0, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    gCalls.clear();
    Start([&](ConfigStore& r) {
      r.SetInt("DesiredCipher", c.cipher);
      r.SetInt("DesiredKeyLength", c.keyLength);
      r.SetInt("DesiredDefaultKeyId", c.defaultKeyId);
      r.SetString("DesiredPSKey1", KeyText(kKey40));
    });
    size_t keys = 0, ids = 0;
    for (const KeyCall& k : gCalls) (k.idSet ? ids : keys)++;
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ(ids, c.idSet ? 1u : 0u) << c.what;
    // Each case takes its adapter down, so the next Start initialises from its own registry
    // values.
    adapter_->Halt();
    adapter_.reset();
  }
}

}  // namespace
}  // namespace hsec_test
