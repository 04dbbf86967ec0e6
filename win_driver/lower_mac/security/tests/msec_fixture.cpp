/*
 * Turns key descriptions into key-set and key-delete commands and keeps each returned status in
 * answers_, in call order. Two helpers look up the AP's station entry, one under the service's
 * lock and one under the MIB table's.
 */
#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {

KeySetRequest MakeKeySet(const KeySpec& k) {
  KeySetRequest r{};
  // Fills the whole key field whatever k.length says, and the sum wraps at 256: fill 0xFF gives FF
  // 00 01.
  for (ULONG i = 0; i < sizeof(r.key); i++) r.key[i] = static_cast<UCHAR>(k.fill + i);
  r.keyIndex = k.keyIndex;
  r.cipher = k.cipher;
  r.keyLength = k.length;
  std::memcpy(r.address, k.address.data(), 6);
  r.flags = k.flags;
  r.receiveCounter = k.counter;
  return r;
}

NDIS_STATUS MsecTest::SetKey(const KeySpec& k) {
  const KeySetRequest r = MakeKeySet(k);
  NDIS_STATUS status = Command(MMAC_CMD_KEY_SET, &r, sizeof(r));
  answers_.push_back(status);
  return status;
}

NDIS_STATUS MsecTest::DeleteKey(ULONG keyIndex, const Mac& address, ULONG flags) {
  KeyDeleteRequest r{};
  r.keyIndex = keyIndex;
  std::memcpy(r.address, address.data(), 6);
  r.flags = flags;
  NDIS_STATUS status = Command(MMAC_CMD_KEY_DELETE, &r, sizeof(r));
  answers_.push_back(status);
  return status;
}

StationSecurity* MsecTest::ApSecurity() {
  StationSecurity* sec = nullptr;
  MsecLock lock(Sec());
  if (!lock.Acquire()) return nullptr;
  if (prvmSecurityFindStation(Sec(), kApAddress.data(), 1, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return sec;
}

void MsecTest::MarkApHt() {
  MibLockRequest request{};
  request.staTable = mib()->staTable;
  imibAquireTblLock(mib(), &request);
  void* record = nullptr;
  void* info = nullptr;
  if (mibStaTblGet(mib()->staTable, kApAddress.data(), 1, &record) == NDIS_STATUS_SUCCESS &&
      mibStaTblGetFld(mib()->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info)
    static_cast<MmacStationInfo*>(info)->htFlag = 1;
  imibReleaseTblLock(mib(), &request);
  // Asserted only after the release, because a failing ASSERT_NE returns at once and would leave
  // the table locked.
  ASSERT_NE(info, nullptr);
}

}  // namespace mmactest
