// What an access point holds to protect its data frames itself: a pairwise and a group key
// (set by the test), its own transmit counters (CCMP PN, TKIP TSC, CKIP IV and sequence,
// the WEP IV), the receive counters it checks replays against, and test controls that
// corrupt, jump or replay what it sends. The ciphers are those of ap_crypto.h.
//
// Keys: WEP 5 or 13 bytes; TKIP 32 (temporal key, the Michael key the AP sends with, the
// one it receives with: the authenticator's layout); CCMP 16; CKIP 5 or 13, or 16 with KP,
// with KP and MIC chosen per key (MMH and KP key with 16 bytes: a shorter key repeated). The AP's transmit counters start at 1 (WEP IV, CKIP IV,
// PN, TSC); its CKIP sequence numbers are odd (1, 3, ...), a station's must be even.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/ap_crypto.h"

namespace sim::air {

enum class ApCipher { kNone, kWep, kTkip, kCcmp, kCkip };

struct ApKey {
  ApCipher cipher = ApCipher::kNone;
  uint8_t keyId = 0;
  std::vector<uint8_t> key;
  bool ckipKp = true, ckipMic = true;  // CKIP only
  uint64_t firstCounter = 1;           // PN / TSC of the first frame sent under the key
};

class ApSecurity {
 public:
  struct Counts {
    uint64_t sent = 0;          // MSDUs protected
    uint64_t decrypted = 0;     // MPDUs decrypted and verified
    uint64_t icvFailures = 0;   // WEP, TKIP and CKIP MPDUs whose ICV failed
    uint64_t micFailures = 0;   // CCMP MPDUs, and TKIP or CKIP MSDUs, whose MIC failed
    uint64_t replays = 0;       // MPDUs (CCMP, TKIP) with an old counter, CKIP MSDUs with an old or odd one
    uint64_t noKey = 0;         // protected frames without a key to take them
  };

  // False, and no key held, for a CKIP key of another length than 5, 13 or (with KP) 16.
  bool SetKey(bool group, const ApKey& key);
  void ClearKeys();
  bool Protecting();

  // Protects a plain data frame the AP sends (header, LLC and payload; one MPDU): TKIP adds
  // the Michael MIC, CKIP with MIC its encapsulation. The group key for a group address 1,
  // else the pairwise one (else the group one). The frame as it is when there is no key.
  std::vector<uint8_t> Protect(const std::vector<uint8_t>& plain);
  // A received protected MPDU decrypted and checked (ICV, CCMP MIC, PN/TSC replays): the
  // plain MPDU (IV and ICV or MIC removed, Protected bit cleared), or none (counted).
  std::optional<std::vector<uint8_t>> Unprotect(const std::vector<uint8_t>& mpdu);
  // The MSDU-level check of a reassembled MSDU that came protected (`frameControl` and the
  // addresses of its first fragment in `header`, its body): TKIP's Michael (the MIC
  // removed), CKIP's MIC and sequence (the encapsulation rewritten to RFC 1042). False
  // when it fails (counted).
  bool CheckMsdu(const std::vector<uint8_t>& header, std::vector<uint8_t>* body);

  // Test controls, for the next frame sent: a wrong MIC (Michael, CCMP, CKIP), a wrong
  // ICV (WEP, TKIP, CKIP); and the TKIP counter's IV32 moved on by `n` at once.
  void CorruptNextMic();
  void CorruptNextIcv();
  void JumpIv32(uint32_t n);
  // The transmit counter of `group`'s key: PN or TSC (the next one), CKIP sequence.
  uint64_t TransmitCounter(bool group);
  Counts counts();

 private:
  struct Held {
    ApKey key;
    uint64_t tsc = 1;        // PN / TSC, next to send
    uint32_t iv = 1;         // WEP and CKIP IV, next to send
    uint32_t sequence = 1;   // CKIP MSDU sequence, next to send
    uint64_t rsc[17] = {};   // last PN / TSC taken per TID (16: non-QoS)
    bool rscSeen[17] = {};
    uint32_t ckipRsc = 0;    // last CKIP sequence taken
    bool ckipSeen = false;
  };
  Held* For(bool group);
  Held* ForReceive(uint8_t keyId);

  std::mutex mu_;
  std::optional<Held> pairwise_, group_;
  bool corruptMic_ = false, corruptIcv_ = false;
  Counts counts_;
};

}  // namespace sim::air
