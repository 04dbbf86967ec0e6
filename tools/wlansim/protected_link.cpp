/*
 * Checks one cipher in both directions between the driver's lower MAC and a simulated AP. The same
 * key goes to the driver by a key-set command and to the AP directly, and the AP is told that the
 * station is associated, as no association exchange runs here. Three MSDUs then travel each way:
 * the AP's must come up decrypted and unchanged, the station's must reach the AP protected and
 * equal to what was sent. A mismatch makes the result 1. The key has to be set before traffic
 * starts, and the observers and the frame responder refer to locals, so they are removed before
 * the return.
 */
#include "tools/wlansim/protected_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/nbl.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ap_security.h"
#include "sim/air/sim_ap.h"
#include "tools/wlansim/burst.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/upper_standin.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/security/msec_keys.h"

namespace wlansim {
namespace {

using sim::air::ApCipher;

// Ties a cipher's name on the command line to the driver's key request and to the AP's own cipher
// type, so both ends are set up from one row.
struct LinkCipher {
  const char* name;
  ULONG cipher;  // the key request's
  ULONG length;
  ULONG flags;
  ApCipher ap;
  const char* tsharkType;  // the key type tshark decrypts with; nullptr: none takes it
};

// TKIP's 32 bytes are a 16-byte temporal key followed by two 8-byte Michael keys. CKIP asks for
// both of its parts, key permutation and MIC, and the AP is given the same two flags later.
const LinkCipher kCiphers[] = {
    {"wep", kMsecRequestCipherWep, 13, 0, ApCipher::kWep, "wep"},
    {"tkip", kMsecCipherTkip, 32, 0, ApCipher::kTkip, nullptr},
    {"ccmp", kMsecCipherCcmp, 16, 0, ApCipher::kCcmp, "tk"},
    {"ckip", kMsecRequestCipherCkip, 16, KEY_FLAG_CKIP_KP | KEY_FLAG_CKIP_MIC, ApCipher::kCkip, nullptr},
};

constexpr uint16_t kEthertype = 0x88B5;  // local experimental: the payload is the scenario's
constexpr UCHAR kKeyFill = 0x10;         // key byte i = 0x10 + i
constexpr int kCount = 3;

// Needs an exact, lower-case match; null for an unknown name.
const LinkCipher* Find(const std::string& name) {
  for (const LinkCipher& c : kCiphers)
    if (name == c.name) return &c;
  return nullptr;
}

// Byte i is seed + 7 * i modulo 256, so seed 0x30 gives 0x30, 0x37, 0x3E and so on. Each MSDU has
// its own seed (0x30 to 0x32 from the AP, 1 to 3 from the station), so a frame that is lost,
// repeated or out of order shows up in the comparison.
std::vector<UCHAR> Payload(UCHAR seed) {
  std::vector<UCHAR> p(120);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<UCHAR>(seed + 7 * i);
  return p;
}

}  // namespace

bool IsLinkCipher(const std::string& name) { return Find(name) != nullptr; }

int RunProtectedLink(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, sim::device::Family family,
                     const unsigned char* bssid, unsigned short channel, const std::string& cipher,
                     sim::air::Medium& medium, const std::string& capture) {
  const LinkCipher* c = Find(cipher);
  if (!c) return 1;
  int rc = 0;
  const sim::air::Mac apAddress{bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]};
  UCHAR own[6] = {};
  utilGetNetAddr(fp->mib, own);
  const sim::air::Mac station{own[0], own[1], own[2], own[3], own[4], own[5]};

  KeySetRequest request{};
  // The whole array is filled, but only the first keyLength bytes are the key: for WEP, 13 bytes
  // from 0x10 to 0x1C.
  for (ULONG i = 0; i < sizeof(request.key); i++) request.key[i] = static_cast<UCHAR>(kKeyFill + i);
  request.cipher = c->cipher;
  request.keyLength = c->length;
  std::memcpy(request.address, bssid, 6);
  request.flags = KEY_FLAG_TX | c->flags;
  const NDIS_STATUS s = Command(fp, MMAC_CMD_KEY_SET, &request, sizeof(request));
  std::printf("%-28s status %s  (%s, %u bytes, key byte i = 0x%02X + i)\n", "pairwise key set",
              StatusText(s).c_str(), c->name, static_cast<unsigned>(c->length), kKeyFill);
  // Nothing has been attached or installed yet, so these early returns have nothing to undo.
  if (s != NDIS_STATUS_SUCCESS) return 1;

  sim::air::ServingAp ap(medium, sim::air::NamedAp("simap", apAddress, static_cast<uint8_t>(channel)));
  ap.StopBeaconing();
  ap.SetStationState(station, sim::air::StationState::kAssociated);
  sim::air::ApKey key{c->ap, 0, std::vector<uint8_t>(request.key, request.key + c->length)};
  key.ckipKp = (c->flags & KEY_FLAG_CKIP_KP) != 0;
  key.ckipMic = (c->flags & KEY_FLAG_CKIP_MIC) != 0;
  // Bytes 16 to 23 (0x20 to 0x27) change places with bytes 24 to 31 (0x28 to 0x2F). Only the AP's
  // copy is changed; the driver already has the request in its own order.
  if (c->ap == ApCipher::kTkip)  // the AP sends with the Michael key the station receives with
    std::swap_ranges(key.key.begin() + 16, key.key.begin() + 24, key.key.begin() + 24);
  ap.Security().SetKey(false, key);

  nic.receiver.Attach(&medium);
  const auto onChannel = [channel] { return static_cast<uint16_t>(channel); };
  sim::air::TransmitModel calvex(medium, onChannel);
  sim::air::AcTransmitModel ac(medium, onChannel, family == sim::device::Family::Brisel);
  calvex.SetCipher(nic.microcode.cipher().TransmitHook());
  ac.SetCipher(nic.microcode.cipher().TransmitHook());
  const bool older = family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar;
  // Brisel and Tolvar are answered by the AC model, the other families by the first one. The
  // lambda holds references to locals of this function and must be removed before they go.
  nic.dma.SetFrameResponder([&](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });

  // The AP's MSDUs, each to reach the upper MAC once and whole: the header, an RFC 1042
  // LLC of the EtherType and the payload, no IV, ICV, MIC or CKIP encapsulation left.
  std::vector<std::vector<UCHAR>> indicated;
  // The bytes are copied out, so the comparison after the loop does not depend on how long the
  // packet lives.
  SetReceiveObserver([&indicated](const MacPacket& p) {
    const auto* info = static_cast<const RxPacketInfo*>(p.info);
    if (info && info->frame) indicated.emplace_back(info->frame, info->frame + info->frameLength);
  });
  // Marks the capture before any traffic; the search for clear payloads below starts here.
  const size_t aired = medium.Capture().size();
  std::vector<std::vector<UCHAR>> fromAp;
  size_t clear = 0;
  for (int k = 0; k < kCount; k++) {
    fromAp.push_back(Payload(static_cast<UCHAR>(0x30 + k)));
    const auto frame = ap.SendData(station, kEthertype, fromAp.back());
    // 0x40 in the second frame control byte is the Protected Frame bit. A frame without it counts
    // as sent in the clear and fails the run.
    if (frame.size() < 2 || !(frame[1] & 0x40)) clear++;
    Run(2000);
  }
  SetReceiveObserver(nullptr);
  size_t whole = 0;
  const std::vector<UCHAR> llc = {0xAA, 0xAA, 0x03, 0, 0, 0, kEthertype >> 8, kEthertype & 0xFF};
  for (size_t i = 0; i < indicated.size() && i < fromAp.size(); i++) {
    const auto& f = indicated[i];
    const auto& p = fromAp[i];
    // A whole frame is 24 + 8 + 120 = 152 bytes, so a leftover IV, ICV or MIC already fails on
    // length. Frames are compared by position, so order matters as well.
    if (f.size() == 24 + llc.size() + p.size() && std::equal(llc.begin(), llc.end(), f.begin() + 24) &&
        std::equal(p.begin(), p.end(), f.begin() + 32))
      whole++;
  }
  std::printf("%-28s the AP sent %d protected MSDUs (%zu in the clear); %zu indicated, %zu equal to what was sent\n",
              "from the AP", kCount, clear, indicated.size(), whole);
  // The count is checked separately because the loop above stops at the shorter list: a fourth,
  // duplicate indication would otherwise go unseen.
  if (clear || indicated.size() != fromAp.size() || whole != fromAp.size()) rc = 1;

  // The station's MSDUs, marked protected by the upper side as its transmit service does.
  std::vector<std::unique_ptr<TxMsdu>> msdus;
  std::vector<std::vector<UCHAR>> toAp;
  PacketQueue queue{};
  for (int k = 0; k < kCount; k++) {
    std::vector<uint8_t> frame = DataFrame(bssid, own, 0, 0, -1, kEthertype);
    toAp.push_back(Payload(static_cast<UCHAR>(1 + k)));
    frame.insert(frame.end(), toAp.back().begin(), toAp.back().end());
    frame[1] |= 0x40;
    msdus.push_back(std::make_unique<TxMsdu>(adapter, frame, 32));
    // The queue links the block inside each TxMsdu, while msdus owns them. They are held by
    // pointer so that the links survive the vector's growth, and must live until the sends have
    // completed.
    packetQueuePushBack(&queue, &msdus.back()->block.head);
    HandDown(&msdus.back()->block.head);
  }
  int ok = 0, failed = 0;
  // Installed before the send so that no completion is missed; it counts into locals and is
  // removed once the run is over.
  SetSendCompleteObserver([&](MacPacket*, ULONG status) { (status == 0 ? ok : failed)++; });
  const size_t before = ap.Msdus().size();
  mmacAlMpSendPackets(fp, &queue, kCount);
  Run(20000);
  SetSendCompleteObserver(nullptr);
  const auto taken = ap.Msdus();
  size_t equal = 0, wasProtected = 0;
  // Only MSDUs taken since the mark are looked at, and the i-th is compared with the i-th sent.
  for (size_t i = before; i < taken.size(); i++) {
    if (taken[i].was_protected) wasProtected++;
    if (i - before < toAp.size() && taken[i].payload == toAp[i - before]) equal++;
  }
  // No station payload may be on the air in the clear.
  size_t plain = 0;
  const auto frames = medium.Capture();
  // The first 16 bytes of each station payload are looked for at any offset, in every frame since
  // the mark. One hit is enough to fail the run, even if the AP took all MSDUs correctly.
  for (size_t i = aired; i < frames.size(); i++)
    for (const auto& p : toAp)
      if (std::search(frames[i].bytes.begin(), frames[i].bytes.end(), p.begin(), p.begin() + 16) !=
          frames[i].bytes.end())
        plain++;
  std::printf("%-28s %d MSDUs: %d completed, %d failed; the AP took %zu (%zu protected, %zu equal to what was sent), "
              "%zu in the clear on the air\n",
              "to the AP", kCount, ok, failed, taken.size() - before, wasProtected, equal, plain);
  if (ok != kCount || taken.size() - before != toAp.size() || wasProtected != toAp.size() || equal != toAp.size() ||
      plain)
    rc = 1;
  // These counters are printed for the reader and do not affect the result.
  const auto counts = ap.Security().counts();
  std::printf("%-28s %llu protected, %llu decrypted, %llu ICV and %llu MIC failures, %llu replays\n", "the AP's ciphers",
              static_cast<unsigned long long>(counts.sent), static_cast<unsigned long long>(counts.decrypted),
              static_cast<unsigned long long>(counts.icvFailures), static_cast<unsigned long long>(counts.micFailures),
              static_cast<unsigned long long>(counts.replays));

  nic.dma.SetFrameResponder(nullptr);
  nic.receiver.Attach(nullptr);
  // The key is printed in hex as the AP holds it. Only WEP and CCMP get this line, and their key
  // is the same on both sides; TKIP, whose halves were swapped, and CKIP take the other branch.
  if (c->tsharkType)
    std::printf("%-28s tshark -r %s -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"%s\",\"%s\"'\n", "decrypt with",
                capture.c_str(), c->tsharkType, HexText(key.key).c_str());
  else
    std::printf("%-28s tshark -r %s (tshark dissects the frames; it takes no %s key to decrypt them)\n", "read with",
                capture.c_str(), c->name);
  return rc;
}

}  // namespace wlansim
