// The security frame path over the simulated adapter, keys set by internal command: the
// receive key by acknowledgement time, the receive filter, MPDU verification by receive
// status with software decryption and replays, the software-crypto switch, the Michael
// check of MSDUs with the MIC-failure report; on transmit the key choice, the setters'
// command fields and IV bytes on a descriptor, CKIP's encapsulation, IV insertion into long
// header regions, and protected frames without a key.
#include <openssl/evp.h>


#include "win_driver/framework/status.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/msec_tkip.h"
#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {
namespace {

using Bytes = std::vector<UCHAR>;
constexpr Mac kSource = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr ULONG kDropRecorderService = 1;  // ahead of the transmit service

std::vector<MmacDropPacketRecord>& Drops() {
  static std::vector<MmacDropPacketRecord> d;
  return d;
}
NDIS_STATUS RecordDrop(MacService*, FlowContext*, MacEvent* event) {
  Drops().push_back(*static_cast<MmacDropPacketRecord*>(event->data));
  return NDIS_STATUS_SUCCESS;
}

Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FramePathTest : public MsecTest {
 protected:
  void Subscriptions() override {
    MsecTest::Subscriptions();
    Subscribe(MMAC_EV_DROP_PACKET, kDropRecorderService, RecordDrop);
  }
  void Connected(bool ht = false) {
    Start(Family::CalvexA);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    if (ht) MarkApHt();
    own_ = OwnAddress();
    // The descriptors here are the test's own: the drops are recorded, not carried out.
    emDisableHandlerForEvent(fp()->eventManager, MMAC_EV_DROP_PACKET, kMtxServiceId);
    emDisableHandlerForEvent(fp()->eventManager, MMAC_EV_DROP_PACKET, kMschedServiceId);
    Drops().clear();
  }
  // A data frame from the AP (FromDS): address 1 us, address 2 the AP, address 3 the source.
  Bytes FromAp(bool protectedFrame, UCHAR sequence = 0x10) const {
    Bytes h = {0x08, static_cast<UCHAR>(0x02 | (protectedFrame ? 0x40 : 0)), 0, 0};
    h.insert(h.end(), own_.begin(), own_.end());
    h.insert(h.end(), kApAddress.begin(), kApAddress.end());
    h.insert(h.end(), kSource.begin(), kSource.end());
    h.push_back(sequence);
    h.push_back(0);
    return h;
  }
  struct RxResult {
    UCHAR drop;
    MpduDesc mpdu;
  };
  // Runs the MPDU hook over a frame in a buffer of its own size.
  RxResult Mpdu(Bytes& frame, ULONG status, UCHAR panFrame = 0, LONGLONG arrival = 0) {
    RxResult r{};
    r.mpdu.frame = frame.data();
    r.mpdu.frameLength = static_cast<USHORT>(frame.size());
    r.mpdu.status = status;
    r.mpdu.panFrame = panFrame;
    r.mpdu.rxTime = arrival;
    MrxMpduEventRecord record{&r.mpdu, 0};
    EXPECT_EQ(InFlow([&](FlowContext* flow) {
                MacEvent e{MMAC_EV_RX_MPDU_SECURITY, 0, &record, sizeof(record), nullptr};
                return mSecurityRxHandleMpdu(&Sec()->head, flow, &e);
              }),
              NDIS_STATUS_SUCCESS);
    r.drop = record.drop;
    return r;
  }
  UCHAR Msdu(Bytes& frame, USHORT keyIndex, MsduDesc* msdu) {
    std::memset(msdu, 0, sizeof(*msdu));
    msdu->data = frame.data();
    msdu->length = static_cast<USHORT>(frame.size());
    msdu->securityWord = keyIndex;
    MrxMsduEventRecord record{msdu, 0};
    EXPECT_EQ(InFlow([&](FlowContext* flow) {
                MacEvent e{MMAC_EV_RX_MSDU_SECURITY, 0, &record, sizeof(record), nullptr};
                return mSecurityRxHandleMsdu(&Sec()->head, flow, &e);
              }),
              NDIS_STATUS_SUCCESS);
    return record.drop;
  }
  ULONG Ordinal(ULONG ordinal) { return mibOrdTblGet(mib()->ordTable, ordinal); }
  // A TKIP MSDU from the AP with the Michael MIC of `micKey`'s receive Michael key.
  Bytes MichaelMsdu(const SecurityKey* micKey) const {
    Bytes frame = Append(FromAp(true), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 1, 2, 3, 4});
    Bytes mic(8), received(8);
    Bytes body(frame.begin() + 24, frame.end());
    body.resize(body.size() + 8);
    EXPECT_EQ(mSecurityTkipCalculateMichael(body.data(), static_cast<ULONG>(body.size()), frame.data(), 24,
                                            micKey->tkip.rxMicKey, received.data(), mic.data()),
              STATUS_SUCCESS);
    return Append(frame, mic);
  }

  // ---- Transmit descriptors ----
  static constexpr USHORT kHeaderAt = 40;
  static constexpr USHORT kLlcAt = 64;
  // A ToDS MSDU to the AP with an LLC header of 8 bytes and `extra` more header bytes.
  MmacFragDesc Desc(bool protectedFrame = true, size_t extra = 0, const Mac& receiver = kApAddress,
                    UCHAR fc1 = 0x01) const {
    MmacFragDesc d{};
    d.txCommandLength = kHeaderAt;
    d.macHeaderLength = 24;
    UCHAR* h = d.command + kHeaderAt;
    h[0] = 0x08;
    h[1] = static_cast<UCHAR>(fc1 | (protectedFrame ? 0x40 : 0));
    std::memcpy(h + 4, receiver.data(), 6);
    std::memcpy(h + 10, own_.data(), 6);
    std::memcpy(h + 16, kSource.data(), 6);
    d.llcStart = kLlcAt;
    const Bytes llc = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(d.command + kLlcAt, llc.data(), llc.size());
    for (size_t i = 0; i < extra; ++i) d.command[kLlcAt + 8 + i] = static_cast<UCHAR>(0xC0 + i);
    d.commandLength = static_cast<USHORT>(kLlcAt + 8 + extra);
    d.lastFragment = 1;
    return d;
  }
  void TxMsdu(MmacFragDesc* d) {
    ASSERT_EQ(InFlow([&](FlowContext* flow) {
                MacEvent e{MMAC_EV_TX_MSDU_PARAMS, 0, &d, sizeof(d), nullptr};
                return mSecurityTxMsdu(&Sec()->head, flow, &e);
              }),
              NDIS_STATUS_SUCCESS);
  }
  NDIS_STATUS TxMpdus(FragmentList* list) {
    NDIS_STATUS handler = 0;
    InFlow([&](FlowContext* flow) {
      MacEvent e{MMAC_EV_TX_MPDU_PARAMS, 0, list, sizeof(*list), nullptr};
      handler = mSecurityTxMpdu(&Sec()->head, flow, &e);
      return handler;
    });
    return handler;
  }
  Mac own_{};
};

// ---- Receive ------------------------------------------------------------------------------------

// A frame that arrived 500 ms before the new key's acknowledgement (beacon timer unit 1024
// ms) takes the previous key, one 2 s before the new one; a key not acknowledged yet
// always gives way to its previous key.
TEST_F(FramePathTest, ReceiveKeyByAcknowledgementTime) {
  Connected();
  SetOrdinal(MIB_BEACON_TIMER_UNIT, 1024);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x50}), NDIS_STATUS_SUCCESS);
  StationSecurity* sec = ApSecurity();
  SecurityKey* current = sec->UnicastKeyById[0];
  ASSERT_NE(current, nullptr);
  SecurityKey* previous = current->previousKey;
  ASSERT_NE(previous, nullptr);
  ASSERT_NE(current->liTimeStamp, 0u);
  const ULONG64 ack = current->liTimeStamp;
  const Bytes header = FromAp(true);
  struct Case {
    const char* name;
    ULONG64 arrival;
    SecurityKey* expected;
  } cases[] = {
      {"500ms-before", ack - 500 * 10000ULL, previous},
      {"2s-before", ack - 2000 * 10000ULL, current},
      {"after", ack + 1, current},
      {"unknown", 0, current},
  };
  for (const Case& c : cases) {
    MsecLock lock(Sec());
    EXPECT_EQ(mSecurityRxGetKey(Sec(), lock, header.data(), 0, c.arrival, false), c.expected) << c.name;
  }
  current->liTimeStamp = 0;
  MsecLock lock(Sec());
  EXPECT_EQ(mSecurityRxGetKey(Sec(), lock, header.data(), 0, ack + 1, false), previous);
}

// Without a key a protected frame is undecryptable; under a zero-length key unprotected
// EAPOL and management frames pass and other unprotected data is excluded.
TEST_F(FramePathTest, ReceiveFilter) {
  Connected();
  const Bytes ip = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00};
  const Bytes eapol = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x01, 0x03};
  Bytes plain = Append(FromAp(false), ip);
  Bytes secured = Append(FromAp(true), Bytes(20, 0));
  EXPECT_EQ(Mpdu(plain, 0x1800).drop, 0);
  EXPECT_EQ(Mpdu(secured, 0x1800).drop, 1);
  EXPECT_EQ(Ordinal(MIB_RX_UNDECRYPTABLE), 1u);
  EXPECT_EQ(Sec()->statistics[kMsecStatWepUndecryptable], 1u);

  ASSERT_EQ(SetKey({kMsecCipherCcmp, 0, 0, KEY_FLAG_TX, kApAddress}), NDIS_STATUS_SUCCESS);
  ASSERT_NE(ApSecurity()->UnicastKeyById[0], nullptr);
  ASSERT_EQ(ApSecurity()->UnicastKeyById[0]->KeyLength, 0u);
  Bytes eapolFrame = Append(FromAp(false), eapol);
  EXPECT_EQ(Mpdu(eapolFrame, 0).drop, 0);
  EXPECT_EQ(Mpdu(plain, 0).drop, 1);
  EXPECT_EQ(Ordinal(MIB_RX_EXCLUDED), 1u);
  // An LLC header cut short is no EAPOL frame, and nothing past the frame is read.
  Bytes cut(eapolFrame.begin(), eapolFrame.begin() + 24 + 7);
  EXPECT_EQ(Mpdu(cut, 0).drop, 1);
  EXPECT_EQ(Mpdu(secured, 0x1800).drop, 1);
  EXPECT_EQ(Ordinal(MIB_RX_UNDECRYPTABLE), 2u);
}

// By receive status: decrypted by the microcode, a bad ICV or MIC, left encrypted with
// or without software permission; the PN replay; frames shorter than their security
// header and trailer.
TEST_F(FramePathTest, CcmpMpduByReceiveStatus) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  const SecurityKey* key = ApSecurity()->UnicastKeyById[0];
  auto ccmp = [](UCHAR pn0) { return Bytes{pn0, 0, 0, 0x20, 0, 0, 0, 0}; };
  Bytes payload(40);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<UCHAR>(i);

  Bytes decrypted = Append(Append(FromAp(true), ccmp(1)), Append(payload, Bytes(8, 0)));
  RxResult r = Mpdu(decrypted, 0x1800);
  EXPECT_EQ(r.drop, 0);
  EXPECT_EQ(r.mpdu.ivGap, 8);
  EXPECT_EQ(r.mpdu.trailer, 8);
  EXPECT_EQ(r.mpdu.securityWord, key->KeyIndex);
  EXPECT_EQ(Sec()->statistics[kMsecStatDecryptSuccesses], 1u);

  EXPECT_EQ(Mpdu(decrypted, 0x1800).drop, 1);  // same PN again
  EXPECT_EQ(Sec()->statistics[kMsecStatCcmpReplays], 1u);

  Bytes badMic = Append(Append(FromAp(true), ccmp(2)), Append(payload, Bytes(8, 0)));
  EXPECT_EQ(Mpdu(badMic, 0x0800 | 0x40).drop, 1);  // no software attempt
  EXPECT_EQ(Sec()->statistics[kMsecStatCcmpDecryptErrors], 1u);
  EXPECT_EQ(Sec()->statistics[kMsecStatDecryptFailures], 1u);

  // Left encrypted: sealed by OpenSSL with this frame's nonce and AAD.
  Bytes header = FromAp(true);
  UCHAR nonce[13], aad[30];
  const Bytes iv = ccmp(3);
  const ULONG aadLength = mSecurityCcmpBuildNonceAad(header.data(), 24, iv.data(), nonce, aad);
  ASSERT_EQ(aadLength, 22u);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key->KeyMaterial, nonce);
  int n = 0;
  Bytes sealed(payload.size() + 8);
  EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(payload.size()));
  EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aadLength));
  EVP_EncryptUpdate(c, sealed.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, sealed.data(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, sealed.data() + payload.size());
  EVP_CIPHER_CTX_free(c);
  Bytes encrypted = Append(Append(header, iv), sealed);
  Bytes withoutPermission = encrypted;
  EXPECT_EQ(Mpdu(withoutPermission, 0x1000).drop, 1);
  r = Mpdu(encrypted, 0x1000 | 0x40);
  EXPECT_EQ(r.drop, 0);
  EXPECT_EQ(Bytes(encrypted.begin() + 32, encrypted.end() - 8), payload);

  // Shorter than header, CCMP header and MIC: refused whatever the status says.
  for (size_t body : {0u, 3u, 4u, 15u}) {
    Bytes full = Append(Append(FromAp(true), ccmp(9)), Bytes(8, 0));
    Bytes shortFrame(full.begin(), full.begin() + 24 + body);
    EXPECT_EQ(Mpdu(shortFrame, 0x1800).drop, 1) << body;
    EXPECT_EQ(Mpdu(shortFrame, 0x40).drop, 1) << body;
  }
}

// With software crypto switched on, the station port's protected frames pass untouched;
// the access-point port's are still verified.
TEST_F(FramePathTest, SoftwareCryptoLeavesStationPortFrames) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  SetOrdinal(MIB_SW_CRYPTO_ENABLED, 1);
  Bytes frame = Append(Append(FromAp(true), Bytes{1, 0, 0, 0x20, 0, 0, 0, 0}), Bytes(20, 0));
  RxResult station = Mpdu(frame, 0x0800);
  EXPECT_EQ(station.drop, 0);
  EXPECT_EQ(station.mpdu.ivGap, 0);
  EXPECT_EQ(Mpdu(frame, 0x0800, 1).drop, 1);
  EXPECT_EQ(Mpdu(frame, 0x1800, 1).drop, 0);
  MsduDesc msdu;
  Bytes whole = frame;
  EXPECT_EQ(Msdu(whole, 0, &msdu), 0);
  EXPECT_EQ(msdu.flags & kMsduFlagSecurityByOs, kMsduFlagSecurityByOs);
}

// TKIP MSDUs: a Michael MIC of the previous key is accepted silently; one that fails with
// both keys is dropped and reported up once per MSDU with its 12-byte record.
TEST_F(FramePathTest, TkipMichaelFailureReports) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x60}), NDIS_STATUS_SUCCESS);
  SecurityKey* current = ApSecurity()->UnicastKeyById[0];
  ASSERT_NE(current->previousKey, nullptr);
  MsduDesc d;
  Bytes byPrevious = MichaelMsdu(current->previousKey);
  EXPECT_EQ(Msdu(byPrevious, 0, &d), 0);
  EXPECT_EQ(d.length, byPrevious.size() - 8);
  EXPECT_TRUE(StatusData(MMAC_STATUS_TKIP_MIC_FAILURE).empty());

  for (int i = 0; i < 2; ++i) {
    Bytes forged = MichaelMsdu(current);
    forged.back() ^= 0x01;
    EXPECT_EQ(Msdu(forged, 0, &d), 1);
  }
  const auto reports = StatusData(MMAC_STATUS_TKIP_MIC_FAILURE);
  ASSERT_EQ(reports.size(), 2u);
  Bytes expected(kApAddress.begin(), kApAddress.end());
  expected.insert(expected.end(), {1, 0, 0, 0, 0, 0});
  EXPECT_EQ(reports[0], expected);
  EXPECT_EQ(Sec()->statistics[kMsecStatTkipLocalMicFailures], 2u);
  for (const auto& s : Upper().statuses) {
    if (s.code == MMAC_STATUS_TKIP_MIC_FAILURE) {
      EXPECT_EQ(s.heldSpinLocks, 0u);
    }
  }
}

// A TKIP MSDU whose Michael MIC is the previous key's, its MPDU checked against the current
// key's counter: that counter is committed, so the MPDU sent again is a replay.
TEST_F(FramePathTest, MichaelByThePreviousKeyCommitsTheCounterOfTheKeyThatChecked) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x60}), NDIS_STATUS_SUCCESS);
  SecurityKey* current = ApSecurity()->UnicastKeyById[0];
  ASSERT_NE(current->previousKey, nullptr);
  // IV16 5, IV32 0, extended IV; the adapter decrypted it (payload, Michael MIC, ICV).
  const Bytes mpdu = Append(FromAp(true), Append({0x00, 0x20, 0x05, 0x20, 0, 0, 0, 0}, Bytes(24, 0x5A)));
  Bytes first = mpdu;
  ASSERT_EQ(Mpdu(first, 0x1800).drop, 0);
  EXPECT_EQ(current->tkip.pendingRsc[0].low, 5);
  Bytes msdu = MichaelMsdu(current->previousKey);
  MsduDesc d;
  ASSERT_EQ(Msdu(msdu, 0, &d), 0);
  EXPECT_EQ(current->RSC[0].low, 5);
  const ULONG replays = Sec()->replayCount[0];
  Bytes again = mpdu;
  EXPECT_EQ(Mpdu(again, 0x1800).drop, 1);
  EXPECT_EQ(Sec()->replayCount[0], replays + 1);
}

// ---- Transmit -----------------------------------------------------------------------------------

TEST_F(FramePathTest, CcmpMpduGetsItsCommandFieldsAndHeader) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  SecurityKey* key = ApSecurity()->TxUnicastKey;
  ASSERT_NE(key, nullptr);
  key->TSC = SecurityCounter{0x0201, 0, 0x06050403};
  MmacFragDesc d = Desc();
  const Bytes llc(d.command + kLlcAt, d.command + kLlcAt + 8);
  TxMsdu(&d);
  EXPECT_EQ(d.securityType, 2);
  EXPECT_EQ(d.secHeaderLength, 16);
  EXPECT_EQ(d.secTrailerLength, 0);
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(d.params.securityControl, 2);
  EXPECT_EQ(d.params.txFlags & (1u << 22), 1u << 22);
  EXPECT_EQ(Bytes(d.params.keyMaterial, d.params.keyMaterial + 16), Bytes(key->KeyMaterial, key->KeyMaterial + 16));
  EXPECT_EQ(Bytes(d.command + kLlcAt, d.command + kLlcAt + 8), (Bytes{0x01, 0x02, 0, 0x60, 0x03, 0x04, 0x05, 0x06}));
  EXPECT_EQ(Bytes(d.command + kLlcAt + 8, d.command + kLlcAt + 16), llc);
  EXPECT_EQ(d.commandLength, kLlcAt + 16);
  EXPECT_EQ(key->TSC.low, 0x0202);
}

// A rekey between an MSDU's key choice and its MPDUs: the MPDUs are encrypted with the key
// that sized the MSDU (the replaced key, which lives on as the previous key), whatever the
// new key's cipher; once that key is gone too, they are dropped, never sent.
TEST_F(FramePathTest, MpdusAreEncryptedWithTheKeyTheirMsduChose) {
  Connected();
  const Bytes chosen = [] {
    Bytes k(16);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<UCHAR>(0x10 + i);
    return k;
  }();
  for (ULONG newCipher : {kMsecCipherCcmp, kMsecCipherTkip}) {
    SCOPED_TRACE(newCipher);
    ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
    MmacFragDesc d = Desc();
    TxMsdu(&d);
    ASSERT_EQ(d.securityType, 2);
    ASSERT_EQ(d.secHeaderLength, 16);
    const SecurityCounter before = ApSecurity()->TxUnicastKey->TSC;
    ASSERT_EQ(SetKey({newCipher, newCipher == kMsecCipherTkip ? 32u : 16u, 0, KEY_FLAG_TX, kApAddress, 0x60}),
              NDIS_STATUS_SUCCESS);
    SecurityKey* previous = ApSecurity()->TxUnicastKey->previousKey;
    ASSERT_NE(previous, nullptr);
    FragmentList list{{&d}, 1, 0};
    ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(d.params.securityControl, 2);
    EXPECT_EQ(Bytes(d.params.keyMaterial, d.params.keyMaterial + 16), chosen);
    EXPECT_EQ(d.command[kLlcAt], static_cast<UCHAR>(before.low));
    EXPECT_EQ(previous->TSC.low, before.low + 1);
  }
  // The key the MSDU chose replaced twice over: gone.
  Drops().clear();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  MmacFragDesc d = Desc();
  TxMsdu(&d);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x30}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x40}), NDIS_STATUS_SUCCESS);
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.count, 0u);
  ASSERT_EQ(Drops().size(), 1u);
  EXPECT_EQ(Drops()[0].descriptor, &d);
}

// On an HT association a TKIP pairwise key stays in software; a rekey between the MSDU and
// its MPDUs still leaves them to the key the MSDU chose, whose Michael MIC they carry.
TEST_F(FramePathTest, MpdusOfAnHtAssociationKeepTheSoftwareKeyTheirMsduChose) {
  Connected(true);
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ApSecurity()->TxUnicastKey->UCodeKeyIndex, kMsecNoSlot) << "kept in software";
  MmacFragDesc d = Desc();
  TxMsdu(&d);
  ASSERT_EQ(d.securityType, 3);
  const SecurityCounter before = ApSecurity()->TxUnicastKey->TSC;
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x60}), NDIS_STATUS_SUCCESS);
  SecurityKey* previous = ApSecurity()->TxUnicastKey->previousKey;
  ASSERT_NE(previous, nullptr);
  EXPECT_NE(ApSecurity()->TxUnicastKey->keyCounter, previous->keyCounter);
  const SecurityCounter fresh = ApSecurity()->TxUnicastKey->TSC;
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(previous->TSC.low, before.low + 1) << "sent under the key the MSDU chose";
  EXPECT_EQ(ApSecurity()->TxUnicastKey->TSC.low, fresh.low) << "the new key untouched";
}

// Three fragments from IV16 0xFFFE: IV32 grows first and they carry IV16 0, 1 and 2; the
// last carries the Michael MIC as its trailer.
TEST_F(FramePathTest, TkipFragmentsAcrossTheIv16Wrap) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  SecurityKey* key = ApSecurity()->TxUnicastKey;
  key->TSC = SecurityCounter{0xFFFE, 0, 5};
  MmacFragDesc first = Desc();
  TxMsdu(&first);
  EXPECT_EQ(first.securityType, 3);
  EXPECT_EQ(first.secHeaderLength, 12);
  EXPECT_EQ(first.secTrailerLength, 8);
  const Bytes mic(first.params.keyMaterial + 16, first.params.keyMaterial + 24);
  MmacFragDesc f[3] = {first, first, first};
  for (int i = 1; i < 3; ++i) {
    f[i].llcStart = 0;
    f[i].commandLength = kHeaderAt + 24;
  }
  f[0].lastFragment = f[1].lastFragment = 0;
  FragmentList list{{&f[0], &f[1], &f[2]}, 3, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const UCHAR* iv = f[i].command + (i == 0 ? kLlcAt : kHeaderAt + 24);
    EXPECT_EQ(Bytes(iv, iv + 8), (Bytes{0x00, 0x20, static_cast<UCHAR>(i), 0x20, 6, 0, 0, 0}));
    EXPECT_EQ(f[i].params.securityControl, 3);
    EXPECT_EQ(f[i].params.keyMaterial[2], i);  // the WEP seed's IV16 low byte
  }
  EXPECT_EQ(f[2].swTrailerLength, 8);
  EXPECT_EQ(Bytes(f[2].swTrailer, f[2].swTrailer + 8), mic);
  EXPECT_EQ(f[0].swTrailerLength, 0);
  EXPECT_EQ(key->TSC.low, 3);
  EXPECT_EQ(key->TSC.high, 6u);
}

// A group frame (not to the DS) takes the default global key: WEP-104 with its key id.
TEST_F(FramePathTest, WepGroupFrameTakesTheDefaultKey) {
  Connected();
  ASSERT_EQ(SetKey({kMsecRequestCipherWep, 13, 2, KEY_FLAG_GROUP | KEY_FLAG_TX, kBroadcastMac, 0x20}),
            NDIS_STATUS_SUCCESS);
  MmacFragDesc d = Desc(true, 0, kBroadcastMac, 0x00);
  TxMsdu(&d);
  EXPECT_EQ(d.secHeaderLength, 8);
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d.params.securityControl, 0x89);  // 104-bit, key id 2
  Bytes field = {0, 0, 0};
  for (int i = 0; i < 13; ++i) field.push_back(static_cast<UCHAR>(0x20 + i));
  EXPECT_EQ(Bytes(d.params.keyMaterial, d.params.keyMaterial + 16), field);
  EXPECT_EQ(d.commandLength, kLlcAt + 8);  // the microcode chooses and inserts the WEP IV
}

// CKIP with MIC and key permutation: 18 bytes at the LLC header's place, the counter grows
// by 2, the receive side's MIC over the same MSDU agrees; the MPDU's key is the permuted one.
TEST_F(FramePathTest, CkipEncapsulationAndPermutedKey) {
  Connected();
  ASSERT_EQ(SetKey({kMsecRequestCipherCkip, 16, 0, KEY_FLAG_TX | KEY_FLAG_CKIP_KP | KEY_FLAG_CKIP_MIC, kApAddress, 0x30}),
            NDIS_STATUS_SUCCESS);
  SecurityKey* key = ApSecurity()->TxUnicastKey;
  ASSERT_NE(key, nullptr);
  const ULONG sequenceBefore = key->TSC.low;
  MmacFragDesc d = Desc();
  TxMsdu(&d);
  EXPECT_EQ(key->TSC.low, sequenceBefore + 2);
  EXPECT_EQ(d.commandLength, kLlcAt + 18);
  const UCHAR* e = d.command + kLlcAt;
  EXPECT_EQ(Bytes(e, e + 8), (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02}));
  EXPECT_EQ(Bytes(e + 12, e + 18), (Bytes{0, 0, 0, static_cast<UCHAR>(sequenceBefore), 0x08, 0x00}));
  // As the AP receives it (FromDS toward it: DA address 1, SA address 3).
  Bytes rxHeader(24, 0);
  rxHeader[0] = 0x08;
  std::memcpy(&rxHeader[4], kSource.data(), 6);
  std::memcpy(&rxHeader[16], own_.data(), 6);
  ULONG sequence = 0;
  UCHAR received[4], computed[4];
  ASSERT_EQ(mSecurityCkipCalculateRxMMH(e, 18, rxHeader.data(), key, &sequence, received, computed), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(received, received + 4), Bytes(computed, computed + 4));
  EXPECT_EQ(sequence, sequenceBefore);

  const ULONG ivBefore = key->CKipIV;
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d.params.securityControl, 5);
  const UCHAR iv[3] = {static_cast<UCHAR>(ivBefore >> 16), static_cast<UCHAR>(ivBefore >> 8),
                       static_cast<UCHAR>(ivBefore)};
  UCHAR permuted[16];
  mSecurityCkipKeyPermute(key->KeyMaterial, iv, 0x01, permuted);
  EXPECT_EQ(Bytes(d.params.keyMaterial, d.params.keyMaterial + 16), Bytes(permuted, permuted + 16));
  EXPECT_EQ(key->CKipIV, ivBefore + 1);
  EXPECT_EQ(d.commandLength, kLlcAt + 18);  // no IV in the frame
}

// Header regions of any length move whole behind the IV; one that the descriptor cannot
// hold with the IV drops the MSDU rather than cut it.
TEST_F(FramePathTest, IvInsertionMovesTheWholeHeaderRegion) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  MmacFragDesc d = Desc(true, 30);
  const Bytes region(d.command + kLlcAt, d.command + d.commandLength);
  TxMsdu(&d);
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(d.commandLength, kLlcAt + 8 + region.size());
  EXPECT_EQ(Bytes(d.command + kLlcAt + 8, d.command + d.commandLength), region);

  MmacFragDesc full = Desc(true, kFragCommandBytes - kLlcAt - 8 - 4);  // 4 bytes left
  const Bytes before(full.command, full.command + kFragCommandBytes);
  TxMsdu(&full);
  FragmentList fullList{{&full}, 1, 0};
  ASSERT_EQ(TxMpdus(&fullList), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fullList.count, 0u);
  ASSERT_EQ(Drops().size(), 1u);
  EXPECT_EQ(Drops()[0].descriptor, &full);
  EXPECT_EQ(Bytes(full.command + kLlcAt, full.command + kFragCommandBytes), Bytes(before.begin() + kLlcAt, before.end()));
}

// A protected frame without a usable key is never sent in the clear: its MSDU is counted,
// keeps its protected bit, and every MPDU goes to the transmit service's drop road.
// Header bytes past the LLC header would be cut by the encapsulation and left out of its
// MIC: such an MSDU is not sent at all.
TEST_F(FramePathTest, CkipMsduWithBytesPastItsLlcHeaderIsNotSent) {
  Connected();
  ASSERT_EQ(SetKey({kMsecRequestCipherCkip, 16, 0, KEY_FLAG_TX | KEY_FLAG_CKIP_KP | KEY_FLAG_CKIP_MIC, kApAddress, 0x30}),
            NDIS_STATUS_SUCCESS);
  MmacFragDesc d = Desc(true, 6);
  TxMsdu(&d);
  EXPECT_EQ(d.securityNoKey, 1);
  EXPECT_EQ(d.commandLength, kLlcAt + 8 + 6);
  Drops().clear();
  FragmentList list{{&d}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(Drops().size(), 1u);
}

TEST_F(FramePathTest, ProtectedFrameWithoutKeyIsDropped) {
  Connected();
  for (bool zeroLength : {false, true}) {
    SCOPED_TRACE(zeroLength ? "zero-length key" : "no key");
    if (zeroLength) {
      ASSERT_EQ(SetKey({kMsecCipherCcmp, 0, 0, KEY_FLAG_TX, kApAddress}), NDIS_STATUS_SUCCESS);
    }
    Drops().clear();
    const ULONG before = Sec()->txMsduNoKey;
    MmacFragDesc a = Desc(), b = Desc();
    TxMsdu(&a);
    EXPECT_EQ(a.securityNoKey, 1);
    EXPECT_EQ(Sec()->txMsduNoKey, before + 1);
    EXPECT_EQ(a.command[kHeaderAt + 1] & 0x40, 0x40);
    b = a;
    FragmentList list{{&a, &b}, 2, 0};
    ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list.count, 0u);
    ASSERT_EQ(Drops().size(), 2u);
    EXPECT_EQ(Drops()[0].descriptor, &a);
    EXPECT_EQ(Drops()[1].descriptor, &b);
    EXPECT_EQ(Drops()[0].status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sec()->txMsduNoKey, before + 1);  // counted once
    // Software crypto switched on before its MPDUs come: still never sent.
    MmacFragDesc c = Desc();
    TxMsdu(&c);
    SetOrdinal(MIB_SW_CRYPTO_ENABLED, 1);
    Drops().clear();
    FragmentList late{{&c}, 1, 0};
    ASSERT_EQ(TxMpdus(&late), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(late.count, 0u);
    EXPECT_EQ(Drops().size(), 1u);
    SetOrdinal(MIB_SW_CRYPTO_ENABLED, 0);
  }
  // An unprotected frame is none of the service's business.
  MmacFragDesc clear = Desc(false);
  TxMsdu(&clear);
  FragmentList list{{&clear}, 1, 0};
  ASSERT_EQ(TxMpdus(&list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(clear.commandLength, kLlcAt + 8);
}

}  // namespace
}  // namespace mmactest
