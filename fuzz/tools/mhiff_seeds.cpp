// Writes the seed corpora of the converters' fuzz targets and of the command model's:
// every notification and response the microcode model encodes, for every generation
// (fuzz/corpus/mhiff_<kind>_fuzz/), and command sequences that reach the decoders that
// need earlier state (fuzz/corpus/ucode_command_fuzz/).
//
//   mhiff_seeds <fuzz/corpus>      (rerun when the model's encoders change)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/ucode/command_model.h"
#include "sim/ucode/hcmd_decode.h"

namespace u = sim::ucode;
namespace fs = std::filesystem;

namespace {

constexpr u::Generation kGenerations[] = {u::Generation::Brisel, u::Generation::Tolvar, u::Generation::CalvexA,
                                          u::Generation::CalvexB, u::Generation::CalvexC};

fs::path g_root;

void Write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "mhiff_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

std::string Name(u::Generation g, const char* what) { return std::string(u::GenerationName(g)) + "-" + what; }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

u::TxResponse Response(uint8_t frames) {
  u::TxResponse r;
  r.frameCount = frames;
  r.responseByte = 0x11;
  r.retryWord = 0x0203;
  r.rate = 0x4103;
  r.media = 0x5566;
  r.statuses.assign(frames ? frames : 1, 0x00070001);
  r.value24[0] = 0x123456;
  r.calvexByte = 0x77;
  r.calvexDword = 0xDEADBEEF;
  r.calvexWord = 0x1357;
  r.secondCalvexWord = 0x2468;
  r.byte28 = 0xA9;
  r.byte29 = 0x5C;
  r.extendedWord = 0xF00D;
  r.closingWord = 0x0042;
  return r;
}

void Notifications(u::Generation g) {
  for (uint8_t frames : {0, 1, 3, 64})
    Write("mhiff_txres_fuzz", Name(g, ("frames" + std::to_string(frames)).c_str()),
          u::EncodeTxResponse(g, Response(frames)));

  u::BeaconStatusNtf beacon;
  beacon.result = Response(1);
  beacon.timestamp = 0x0102030405060708ull;
  beacon.state = 1;
  Write("mhiff_beacon_fuzz", Name(g, "beacon"), u::EncodeBeaconStatus(g, beacon));

  // The statistics reply, as the model answers the statistics command.
  u::CommandModel model;
  model.SetStatistics(Pattern(480, 0x30));
  const u::Reply stats = model.Apply(g, u::cmd::kStatistics, std::vector<uint8_t>(u::WireLength(g, u::cmd::kStatistics)));
  if (!stats.Refused()) Write("mhiff_statistics_fuzz", Name(g, "statistics"), stats.body);

  u::RxHeader header;
  for (size_t i = 0; i < header.bytes.size(); i++) header.bytes[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> phy = Pattern(12, 0x50), frame = {0x08, 0x01, 0x2C, 0x00, 0xAA, 0xBB, 0xCC, 0xDD,
                                                                0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                                                0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0x10, 0x00};
  Write("mhiff_rxphy_fuzz", Name(g, "phy"), u::EncodeRxPhy(header, phy));
  Write("mhiff_rxphy_fuzz", Name(g, "phy-empty"), u::EncodeRxPhy(header, {}));
  Write("mhiff_rxframe_fuzz", Name(g, "frame"), u::EncodeRxFrame(header, phy, frame, 0xC0FFEE11));
  Write("mhiff_rxframe_fuzz", Name(g, "frame-nophy"), u::EncodeRxFrame(header, {}, frame, 0x1));
}

// Transmit responses as the receive ring holds them after the length word, for the
// completion paths of txq_fuzz: {id, flags, slot, queue} and the model's body; and a
// start-sequence report.
void Completions(u::Generation g) {
  if (g == u::Generation::Brisel) return;
  for (uint8_t frames : {1, 3, 8}) {
    u::TxResponse r = Response(frames);
    r.statuses.clear();
    for (uint8_t j = 0; j < frames; j++) r.statuses.push_back(0x1u | (static_cast<uint32_t>((250 + j) % 8) << 16));
    std::vector<uint8_t> packet = {0x1C, 0, 2, 10};
    const std::vector<uint8_t> body = u::EncodeTxResponse(g, r);
    packet.insert(packet.end(), body.begin(), body.end());
    Write("txq_fuzz", Name(g, ("response" + std::to_string(frames)).c_str()), packet);
  }
  std::vector<uint8_t> report(4 + 27, 0);
  report[0] = 0xC5;
  Put16(report, 24, 10);
  report[26] = 1;
  Write("txq_fuzz", Name(g, "ssn"), report);
}

// Receive buffers as the device writes them, for rx_ring_fuzz: each packet a length word
// (8 + body), id, flags and sequence, the next one 64 bytes past its end rounded to 64,
// the end marker behind the last.
struct Packet {
  uint8_t id;
  uint16_t sequence;
  std::vector<uint8_t> body;
};
std::vector<uint8_t> Buffer(const std::vector<Packet>& packets, bool marker) {
  std::vector<uint8_t> b;
  size_t at = 0;
  for (const Packet& p : packets) {
    const size_t len = 8 + p.body.size();
    b.resize(at + len, 0);
    Put32(b, at, static_cast<uint32_t>(len));
    b[at + 4] = p.id;
    Put16(b, at + 6, p.sequence);
    std::copy(p.body.begin(), p.body.end(), b.begin() + static_cast<long>(at + 8));
    at = (at + len + 64) & ~size_t{63};
  }
  if (marker) {
    b.resize(at + 4, 0);
    Put32(b, at, 0x55550000);
  }
  return b;
}

void RxBuffers() {
  u::RxHeader header;
  const std::vector<uint8_t> frame = u::EncodeRxFrame(header, Pattern(8, 1), Pattern(30, 2), 0x1);
  const std::vector<uint8_t> phy = u::EncodeRxPhy(header, Pattern(8, 3));
  std::vector<uint8_t> ssn(27, 0);
  ssn[24] = 10;
  ssn[26] = 3;
  Write("rx_ring_fuzz", "frame", Buffer({{0xC3, 0x8000, frame}}, true));
  Write("rx_ring_fuzz", "frames-and-notifications",
        Buffer({{0xC1, 0x8000, phy}, {0xC3, 0x8000, frame}, {0x90, 0x8000, Pattern(16, 4)}, {0xC5, 0x8000, ssn}},
               true));
  Write("rx_ring_fuzz", "reply-and-frame",
        Buffer({{0x1C, 0x0A02, u::EncodeTxResponse(u::Generation::CalvexB, Response(1))}, {0xC3, 0x8000, frame}},
               false));
  Write("rx_ring_fuzz", "alive", Buffer({{0x01, 0x8000, Pattern(40, 5)}}, true));
}

// An RXON the model accepts: unicast addresses, 2.4 GHz channel 6, basic rates, one chain.
std::vector<uint8_t> RxOn(u::Generation g) {
  std::vector<uint8_t> b(u::WireLength(g, u::cmd::kRxOn), 0);
  for (int i = 0; i < 6; i++) b[i] = static_cast<uint8_t>(0x02 + i);
  Put16(b, 26, 0x1402);  // valid chain 1; one chain of one
  b[28] = 0x15;          // OFDM basic
  b[29] = 0x0F;          // CCK basic
  Put32(b, 32, 0x1);     // 2.4 GHz
  Put16(b, 40, 6);
  return b;
}

std::vector<uint8_t> RxOnAssoc(u::Generation g) {
  std::vector<uint8_t> b(u::WireLength(g, u::cmd::kRxOnAssoc), 0);
  Put32(b, 0, 0x1);
  b[8] = 0x15;
  b[9] = 0x0F;
  return b;
}

void Append(std::vector<uint8_t>& seq, uint8_t id, const std::vector<uint8_t>& payload) {
  if (payload.size() > 255) {
    std::fprintf(stderr, "mhiff_seeds: command 0x%02x longer than a record\n", id);
    std::exit(1);
  }
  seq.push_back(id);
  seq.push_back(static_cast<uint8_t>(payload.size()));
  seq.insert(seq.end(), payload.begin(), payload.end());
}

void Commands(u::Generation g, uint8_t index) {
  u::CommandModel check;
  if (check.Apply(g, u::cmd::kRxOn, RxOn(g)).Refused() || check.Apply(g, u::cmd::kRxOnAssoc, RxOnAssoc(g)).Refused()) {
    std::fprintf(stderr, "mhiff_seeds: the model refuses the %s RXON seed\n", u::GenerationName(g));
    std::exit(1);
  }
  std::vector<uint8_t> seq = {index};
  Append(seq, u::cmd::kRxOn, RxOn(g));
  Append(seq, u::cmd::kRxOnAssoc, RxOnAssoc(g));
  Write("ucode_command_fuzz", Name(g, "rxon-assoc"), seq);
  // Every command the generation takes, at its fixed length, after the RXON.
  seq = {index};
  Append(seq, u::cmd::kRxOn, RxOn(g));
  for (int id = 0; id < 256; id++) {
    const uint16_t n = u::WireLength(g, static_cast<uint8_t>(id));
    if (!u::Accepts(g, static_cast<uint8_t>(id)) || id == u::cmd::kRxOn || n > 255) continue;
    Append(seq, static_cast<uint8_t>(id), Pattern(n, static_cast<uint8_t>(id)));
  }
  Write("ucode_command_fuzz", Name(g, "every-command"), seq);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mhiff_seeds <fuzz/corpus>\n");
    return 2;
  }
  g_root = argv[1];
  RxBuffers();
  for (size_t i = 0; i < std::size(kGenerations); i++) {
    Notifications(kGenerations[i]);
    Completions(kGenerations[i]);
    Commands(kGenerations[i], static_cast<uint8_t>(i));
  }
  return 0;
}
