/*
 * Walks the body once, copying each subframe into its own record, and reports damage through one
 * flag. A bad header or length stops the walk, and subframes decoded before it are still returned.
 */
#include "sim/air/amsdu_split.h"

#include <algorithm>

namespace sim::air {

std::vector<AmsduSubframe> SplitAmsdu(const std::vector<uint8_t>& body, bool* malformed) {
  std::vector<AmsduSubframe> out;
  bool bad = false;
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 14) {
      bad = true;
      break;
    }
    AmsduSubframe s;
    std::copy(body.begin() + at, body.begin() + at + 6, s.da.begin());
    std::copy(body.begin() + at + 6, body.begin() + at + 12, s.sa.begin());
    const size_t length = static_cast<size_t>(body[at + 12]) << 8 | body[at + 13];
    if (length > body.size() - at - 14) {
      bad = true;
      break;
    }
    s.msdu.assign(body.begin() + at + 14, body.begin() + at + 14 + length);
    at += 14 + length;
    if (at < body.size()) {
      // The padding counts the 14-byte header too: a 3-byte MSDU makes 17 bytes, so 3 follow; the
      // outer % 4 turns 4 into 0.
      const size_t pad = (4 - (14 + length) % 4) % 4;
      if (body.size() - at < pad) {
        bad = true;
      } else {
        for (size_t i = 0; i < pad; i++) bad = bad || body[at + i] != 0;
        s.padding = pad;
        at += pad;
      }
    }
    out.push_back(std::move(s));
  }
  if (malformed) *malformed = bad;
  return out;
}

}  // namespace sim::air
