// The IBSS connection service over the simulated adapter: the upper MAC's beacon
// template and joins, peers' beacons as received MSDUs, and what the service reports.
#pragma once

#include <cstring>
#include <vector>

#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {

using sim::ucode::cmd::kRxOn;
using sim::ucode::cmd::kRxOnAssoc;
using sim::ucode::cmd::kRxOnTiming;

// The first byte 0x02 has the group bit clear and the locally administered bit set. Join request,
// template and peer beacons share this value; a peer's beacon under another BSSID is ignored.
inline constexpr Mac kIbssBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The upper MAC's beacon template: fixed fields and elements in one buffer, each
// element listed in its element list by the test's own nodes.
struct BeaconTemplate {
  // With a 100 TU interval (102400 us) this lies 45200 us into the third interval, which gives the
  // start test its 57200 us to the next beacon.
  ULONG64 timestamp = 250000;
  USHORT interval = 100;
  USHORT capability = 0x0022;  // IBSS, short preamble
  // Rates are in units of 500 kbit/s with the top bit marking a basic rate: 0x82 is 1 Mbit/s
  // basic, 0x0B is 5.5 Mbit/s not basic.
  std::vector<UCHAR> rates = {0x82, 0x84, 0x0B, 0x16};
  std::vector<UCHAR> extendedRates = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
  // Negative leaves the ERP element out; any other value becomes its one-byte body.
  int erp = -1;

  // The descriptor points into this buffer and the nodes, so the template must outlive the command
  // and must not be copied between Build and its use.
  std::vector<UCHAR> storage;
  std::vector<IeListNode> nodes;
  MgmtFrameDescriptor descriptor{};

  MgmtFrameDescriptor* Build(const Mac& own) {
    storage.assign(12, 0);
    std::memcpy(storage.data(), &timestamp, 8);
    std::memcpy(storage.data() + 8, &interval, 2);
    std::memcpy(storage.data() + 10, &capability, 2);
    // Offsets are kept instead of pointers because each append may reallocate the buffer; pointers
    // are taken once it has its final size.
    std::vector<size_t> offsets;
    auto add = [&](UCHAR id, const std::vector<UCHAR>& body) {
      offsets.push_back(storage.size());
      storage.push_back(id);
      storage.push_back(static_cast<UCHAR>(body.size()));
      storage.insert(storage.end(), body.begin(), body.end());
    };
    add(0, {'a', 'd', 'h', 'o', 'c'});
    add(1, rates);
    add(3, {6});
    add(6, {0, 0});
    if (erp >= 0) add(kIeIdErp, {static_cast<UCHAR>(erp)});
    if (!extendedRates.empty()) add(kIeIdExtendedRates, extendedRates);
    storage.reserve(storage.size());
    // Sized once before any node is linked, so the addresses stay put. A second Build also drops
    // the old next links here.
    nodes.assign(offsets.size(), IeListNode{});
    // Emptying the lists matters on a rebuild: an old tail pointer would chain the new nodes
    // behind stale ones.
    descriptor = MgmtFrameDescriptor{};
    descriptor.header.frameControl = 0x0080;
    std::memset(descriptor.header.address1, 0xFF, 6);
    std::memcpy(descriptor.header.address2, own.data(), 6);
    std::memcpy(descriptor.header.address3, kIbssBssid.data(), 6);
    descriptor.fixedFields = storage.data();
    descriptor.fixedFieldsLength = 12;
    descriptor.writePosition = storage.data() + storage.size();
    for (size_t i = 0; i < offsets.size(); ++i) {
      UCHAR* element = storage.data() + offsets[i];
      nodes[i].element = element;
      nodes[i].arenaFlag = 1;
      // The element's ID picks its list, and nodes are appended at the tail, so each list keeps
      // buffer order.
      IeList& list = descriptor.ie.lists[IeKindTable[element[0]]];
      if (list.last)
        list.last->next = &nodes[i];
      else
        list.first = &nodes[i];
      list.last = &nodes[i];
      list.count++;
    }
    return &descriptor;
  }
};

class IbssTest : public McnctTest {
 protected:
  // Service IDs count from 1 and the slots from 0, hence the subtraction.
  IbssConnectionManager* Ic() {
    return reinterpret_cast<IbssConnectionManager*>(fp()->services->slots[kMicnctServiceId - 1]);
  }
  // The length covers the descriptor alone; the elements are reached through its pointers into the
  // template.
  NDIS_STATUS SendTemplate(BeaconTemplate& t) {
    MgmtFrameDescriptor* d = t.Build(OwnAddress());
    return Command(MMAC_CMD_IBSS_BEACON, d, sizeof(*d));
  }
  std::vector<UCHAR> IbssJoin(ULONG kind, USHORT interval = 100, UCHAR channel = 6, ULONG band = 0) {
    ApRecord ap;
    ap.bssid = kIbssBssid;
    ap.channel = channel;
    ap.band = band;
    ap.interval = interval;
    return JoinRequest(kind, ap, 0);
  }
  NDIS_STATUS Join(ULONG kind, USHORT interval = 100) {
    const auto join = IbssJoin(kind, interval);
    return Command(MMAC_CMD_JOIN, join.data(), static_cast<ULONG>(join.size()));
  }
  // Template, then a kind-2 join: the IBSS runs.
  void StartIbss(Family family, BeaconTemplate& t, USHORT interval = 100) {
    // A failed ASSERT here returns from this helper, not from the calling test, so callers that
    // depend on the start check the state themselves.
    Start(family);
    ASSERT_EQ(SendTemplate(t), NDIS_STATUS_SUCCESS);
    ClearRecords();
    Model().ClearLog();
    ASSERT_EQ(Join(kConnectionKindIbss, interval), NDIS_STATUS_SUCCESS);
  }
  // A payload too short for the structure still yields a zeroed entry, so the number of reports
  // stays right.
  std::vector<PhyConfigResponse> PhyResponses() {
    std::vector<PhyConfigResponse> out;
    for (const auto& d : StatusData(MMAC_STATUS_PHY_CONFIG_RESP)) {
      PhyConfigResponse r{};
      if (d.size() >= sizeof(r)) std::memcpy(&r, d.data(), sizeof(r));
      out.push_back(r);
    }
    return out;
  }
  // Starts behind the 24-byte header and 12 fixed bytes and steps by 2 plus the body length: a
  // 5-byte element at 36 puts the next at 43. An absent element gives an empty vector.
  std::vector<UCHAR> BeaconRates(const std::vector<UCHAR>& frame, UCHAR id) {
    for (size_t at = 24 + 12; at + 2 <= frame.size(); at += 2 + frame[at + 1])
      if (frame[at] == id) return {frame.begin() + at + 2, frame.begin() + at + 2 + frame[at + 1]};
    return {};
  }
};

// ---- Peers ---------------------------------------------------------------------------------

inline constexpr Mac kPeerA = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
inline constexpr Mac kPeerB = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x02};

// Builds the same bytes for the same arguments, sequence number included, so a test can repeat a
// beacon exactly. The first element header is at offset 36; with the default four rates the frame
// is 46 bytes long.
inline std::vector<UCHAR> PeerBeacon(const Mac& peer, std::vector<UCHAR> rates = {0x82, 0x84, 0x0B, 0x16},
                              const Mac& bssid = kIbssBssid) {
  std::vector<UCHAR> f(24, 0);
  f[0] = 0x80;
  std::memset(f.data() + 4, 0xFF, 6);
  std::memcpy(f.data() + 10, peer.data(), 6);
  std::memcpy(f.data() + 16, bssid.data(), 6);
  f[22] = 0x30;
  const UCHAR fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x22, 0};
  f.insert(f.end(), fixed, fixed + 12);
  f.push_back(0);
  f.push_back(2);
  f.push_back('x');
  f.push_back('y');
  f.push_back(1);
  f.push_back(static_cast<UCHAR>(rates.size()));
  f.insert(f.end(), rates.begin(), rates.end());
  return f;
}

class IbssPeerTest : public IbssTest {
 protected:
  // Runs before the lower MAC is built (registry values).
  virtual void BeforeStart() {}
  void SetUp() override {
    // The adapter must exist before the hook, and the hook must run before StartIbss builds the
    // lower MAC.
    IbssTest::SetUp();
    BeforeStart();
    StartIbss(Family::CalvexB, template_);
    ClearRecords();
  }
  // The default length stands for the whole frame. A smaller one shortens what the descriptor
  // claims while the bytes behind it stay in the buffer.
  NDIS_STATUS Receive(const std::vector<UCHAR>& frame, ULONG length = 0xFFFFFFFF) {
    MsduDesc msdu{};
    msdu.data = const_cast<UCHAR*>(frame.data());
    msdu.length = static_cast<USHORT>(length == 0xFFFFFFFF ? frame.size() : length);
    MrxMsduEventRecord record{&msdu, 0};
    return Raise(MMAC_EV_RX_MSDU_READY, &record, sizeof(record));
  }
  bool ModelHas(const Mac& peer) {
    for (const auto& [index, sta] : Model().Stations())
      if (sta.address == peer) return true;
    return false;
  }
  // Looks in the driver's own station table, where ModelHas looks at the stations the simulated
  // microcode holds; the two can differ.
  bool MibHas(const Mac& peer) {
    void* record = nullptr;
    return mibStaTblGetExact(mib()->staTable, peer.data(), kMibTypeStationPort, &record) == NDIS_STATUS_SUCCESS &&
           record;
  }
  std::vector<IbssStationChange> Changes() {
    std::vector<IbssStationChange> out;
    for (const auto& d : StatusData(MMAC_STATUS_STATION_TABLE_CHANGED)) {
      IbssStationChange c{};
      if (d.size() >= sizeof(c)) std::memcpy(&c, d.data(), sizeof(c));
      out.push_back(c);
    }
    return out;
  }
  // Writes the count at offsets 4 and 8 and the addresses from 12. The count can be set apart from
  // the list, and cut drops bytes from the end: two addresses with cut 1 give 23 bytes.
  NDIS_STATUS Excluded(std::vector<Mac> list, ULONG* needed = nullptr, ULONG count = 0xFFFFFFFF, size_t cut = 0) {
    std::vector<UCHAR> b(12, 0);
    const ULONG n = count == 0xFFFFFFFF ? static_cast<ULONG>(list.size()) : count;
    std::memcpy(b.data() + 4, &n, 4);
    std::memcpy(b.data() + 8, &n, 4);
    for (const Mac& m : list) b.insert(b.end(), m.begin(), m.end());
    b.resize(b.size() - cut);
    return Command(MMAC_CMD_EXCLUDED_MAC_LIST, b.data(), static_cast<ULONG>(b.size()), needed);
  }
  BeaconTemplate template_;
};


}  // namespace mmactest
