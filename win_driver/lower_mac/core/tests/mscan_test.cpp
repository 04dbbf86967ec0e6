// The scan service: jobs become the microcode's command, chain selection, APSD around the
// scan, refusals, abort, and the peers a scan hears on the simulated air.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mscan.h"
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"

namespace mmactest {
namespace {

using sim::ucode::ScanPeer;

// The defaults make a usable entry, so a test names only what it changes. An entry with `include`
// at 0 stays in the job's list but is left out of the command.
struct JobChannel {
  UCHAR channel;
  UCHAR include = 1;
  USHORT dwell1 = 30, dwell2 = 10;
  ULONG word = 0x11;
};

// A default job is valid and gets accepted. The fields that default to -1 change only the count or
// length written into the buffer, never the data behind it, so a test can make the two disagree.
struct Job {
  ULONG band = 0;
  std::vector<JobChannel> channels = {{1}, {6}, {11}};
  std::vector<std::string> ssids = {"net"};
  ULONG rotate = 0;
  ULONG scaled = 3, copied = 0x55;
  USHORT band5Word = 0x77;
  int probeLength = -1;  // -1: the probe's own
  int channelCount = -1, ssidCount = -1, ssidLength = -1;  // overrides of the counts
};

// Builds a broadcast probe request: a 24-byte management header (control and duration, three
// addresses, sequence) followed by the SSID and two rate elements. With "net" it is 24 + 5 + 10 +
// 6 = 45 bytes long.
std::vector<UCHAR> ProbeRequest(const Mac& own, const std::string& ssid) {
  std::vector<UCHAR> f = {0x40, 0, 0, 0};
  for (int i = 0; i < 6; i++) f.push_back(0xFF);
  f.insert(f.end(), own.begin(), own.end());
  for (int i = 0; i < 6; i++) f.push_back(0xFF);
  f.insert(f.end(), {0, 0});
  f.push_back(0);
  f.push_back(static_cast<UCHAR>(ssid.size()));
  f.insert(f.end(), ssid.begin(), ssid.end());
  f.insert(f.end(), {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 50, 4, 0x30, 0x48, 0x60, 0x6C});
  return f;
}

// The fixed part is zeroed and the probe appended directly behind it. Channels and SSIDs beyond
// the room of their tables are not written, though the count byte still gives the full number, as
// with the 26 SSIDs of the first test.
std::vector<UCHAR> JobBuffer(const Job& j, const std::vector<UCHAR>& probe) {
  std::vector<UCHAR> b(kScanJobProbe, 0);
  Put32(b, kScanJobBand, j.band);
  Put32(b, kScanJobCopiedWord, j.copied);
  b[kScanJobChannelCount] = static_cast<UCHAR>(j.channelCount >= 0 ? j.channelCount : j.channels.size());
  for (size_t i = 0; i < j.channels.size() && i < kScanJobMaxChannels; i++) {
    const size_t at = kScanJobChannels + i * kScanJobChannelEntry;
    b[at] = j.channels[i].channel;
    Put32(b, at + 4, j.channels[i].word);
    b[at + 9] = j.channels[i].include;
    Put16(b, at + 10, j.channels[i].dwell1);
    Put16(b, at + 12, j.channels[i].dwell2);
  }
  b[kScanJobSsidCount] = static_cast<UCHAR>(j.ssidCount >= 0 ? j.ssidCount : j.ssids.size());
  for (size_t i = 0; i < j.ssids.size() && i < kScanSsidSlots; i++) {
    const size_t at = kScanJobSsids + i * kScanJobSsidEntry;
    Put32(b, at, j.ssidLength >= 0 ? j.ssidLength : static_cast<ULONG>(j.ssids[i].size()));
    // Nothing limits the copy to the entry, so a name must fit its slot or it runs into the next
    // one.
    for (size_t k = 0; k < j.ssids[i].size(); k++) b[at + 4 + k] = static_cast<UCHAR>(j.ssids[i][k]);
  }
  Put32(b, kScanJobScaledWord, j.scaled);
  Put16(b, kScanJobProbeLength, static_cast<USHORT>(j.probeLength >= 0 ? j.probeLength : probe.size()));
  Put32(b, kScanJobRotate, j.rotate);
  Put16(b, kScanJobBand5Word, j.band5Word);
  b.insert(b.end(), probe.begin(), probe.end());
  return b;
}

class ScanTest : public SpectrumTest {
 protected:
  sim::ucode::ScanModel& Scanner() { return nic().microcode.commands().Scanner(); }
  // Needs a scan command to have arrived. Where none is expected, tests ask LastScan().has_value()
  // on the model instead.
  const sim::ucode::Scan& LastScan() { return *nic().microcode.commands().LastScan(); }
  // The probe names "net" whatever the job's SSID list says. The default run is long enough for
  // the command to arrive but not for the channels to finish; RunOut() does that.
  NDIS_STATUS Scan(const Job& job, uint64_t runUs = 2000) {
    const std::vector<UCHAR> b = JobBuffer(job, ProbeRequest(OwnAddress(), "net"));
    const NDIS_STATUS status = Set(MMAC_CMD_SCAN_REQUEST, b);
    Run(runUs);
    return status;
  }
  // The scan has run its channels and reported complete.
  void RunOut() { Run(400000); }
  // The first two parameter bytes form a little-endian word: 0x85 and 0x01 read as 0x185.
  ULONG Flags() { return LastScan().parameters[0] | (LastScan().parameters[1] << 8); }
  // The receive chains are a three-bit mask in bits 4 to 6 of the word, one bit for each chain.
  ULONG RxChains() { return (LastScan().rxChain >> 4) & 7; }
};

TEST_F(ScanTest, AJobBecomesTheCommandsBytes) {
  Start(Family::Tolvar);
  Job job;
  // Channel 6 is excluded, so the command must carry two channels and count only those in its
  // length.
  job.channels = {{1}, {6, 0}, {11}};
  for (int i = 0; i < 25; i++) job.ssids.push_back("ssid" + std::to_string(i));
  ASSERT_EQ(Scan(job), NDIS_STATUS_SUCCESS);
  const sim::ucode::Scan& s = LastScan();
  const size_t probe = ProbeRequest(OwnAddress(), "net").size();
  // The length is 764 fixed bytes, the probe, and 12 for each included channel: 764 + 45 + 24 =
  // 833.
  EXPECT_EQ(s.firstWord, 764 + probe + 2 * 12);
  EXPECT_EQ(s.scanByte, 2);
  EXPECT_EQ(s.words, (std::array<uint16_t, 3>{5, 1, 0}));
  // The scaled word is multiplied by 1024, so 3 becomes 3072; its neighbour is passed on
  // unchanged.
  EXPECT_EQ(s.dwords[0], 3u * 1024);
  EXPECT_EQ(s.dwords[1], 0x55u);
  EXPECT_EQ(Flags(), 5u);
  EXPECT_EQ(LastScan().parameters[4], 0x44);
  // 20 SSID elements: the job's first 20 (of 26), the rest of the job left out.
  EXPECT_EQ(s.channels[0], 0);
  EXPECT_EQ(s.channels[1], 3);
  EXPECT_EQ(std::string(s.channels.begin() + 2, s.channels.begin() + 5), "net");
  // "net" takes the first of the 20 elements, so the last holds the nineteenth generated name,
  // "ssid18", six characters long.
  const size_t last = 19 * kScanSsidElement;
  EXPECT_EQ(s.channels[last + 1], 6);
  EXPECT_EQ(std::string(s.channels.begin() + last + 2, s.channels.begin() + last + 8), "ssid18");
  // The probe's transmit record: 1 Mbit/s on 2.4 GHz without the OFDM-probe RXON flag.
  EXPECT_EQ(s.probe.frameLength, probe);
  EXPECT_EQ(s.probe.flags, 0x2000u);
  EXPECT_EQ(s.probe.rate & 0xFF, 10u);
  // The included channels in order, power byte ORed with 3.
  const auto& channels = Scanner().Channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].channel, 1);
  EXPECT_EQ(channels[1].channel, 11);
  EXPECT_EQ(channels[0].power1 & 3, 3);
  EXPECT_EQ(channels[0].dwell1, 30);
  EXPECT_EQ(channels[0].dwell2, 10);
  EXPECT_EQ(channels[0].word, 0x11u);
  EXPECT_EQ(Scanner().Probe(), ProbeRequest(OwnAddress(), "net"));
  EXPECT_EQ(StatusData(ADL_SV_STATUS_SCAN_REQ).size(), 1u);
  RunOut();
}

TEST_F(ScanTest, AJobWithoutChannelsSendsTheFixedLengthAndTheProbe) {
  Start(Family::CalvexA);
  Job job;
  job.channels = {};
  // Band 1 changes more than the channels: the job's band word now reaches the command, where the
  // 2.4 GHz job had 0, and the probe goes out at a different rate.
  job.band = 1;
  ASSERT_EQ(Scan(job), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LastScan().scanByte, 0);
  // Without channels the length is just 764 + 45 = 809, and the scan still starts and reports
  // complete.
  EXPECT_EQ(LastScan().firstWord, 764 + ProbeRequest(OwnAddress(), "net").size());
  EXPECT_EQ(LastScan().words[2], 0x77);
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(LastScan().probe.rate & 0xFF, 13u);
  RunOut();
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + sim::ucode::kScanCompleteNotificationId), 1u);
}

struct RefusedCase {
  const char* name;
  // Changes one thing in a job that would otherwise be accepted.
  std::function<void(Job&)> spoil;
  NDIS_STATUS status;
};

class ScanRefusedTest : public ScanTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ScanRefusedTest, SendsNothing) {
  Start(Family::CalvexA);
  const size_t started = Scanner().Started();
  // A refusal has to come before the service marks a scan as running, or the ordinal would stay at
  // 0 with no scan to end it.
  const ULONG idle = Ordinal(MIB_SCAN_IDLE);
  Job job;
  GetParam().spoil(job);
  EXPECT_EQ(Scan(job), GetParam().status);
  EXPECT_EQ(Scanner().Started(), started);
  EXPECT_FALSE(nic().microcode.commands().LastScan().has_value());
  EXPECT_EQ(Ordinal(MIB_SCAN_IDLE), idle);
}

// The limits are passed by one where that is possible: 33 channels against 32, and an SSID of 33
// bytes against 32. A probe length of 200 claims more than the 45 bytes present. A missing probe
// has a status of its own.
INSTANTIATE_TEST_SUITE_P(
    Jobs, ScanRefusedTest,
    ::testing::Values(
        RefusedCase{"ChannelsIntoTheSsidArea", [](Job& j) { j.channelCount = 33; }, NDIS_STATUS_INVALID_DATA},
        RefusedCase{"SsidLongerThan32", [](Job& j) { j.ssidLength = 33; }, NDIS_STATUS_INVALID_DATA},
        RefusedCase{"ProbePastTheBuffer", [](Job& j) { j.probeLength = 200; }, NDIS_STATUS_INVALID_DATA},
        RefusedCase{"NoProbe", [](Job& j) { j.probeLength = 0; }, STATUS_UNSUCCESSFUL},
        // 764 + probe + 12 x 32 fits; a probe of 3,000 bytes does not.
        RefusedCase{"PastTheCommandSlot", [](Job& j) { j.probeLength = 3000; }, NDIS_STATUS_INVALID_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanTest, ACommandThatFillsTheSlotExactlyIsSent) {
  Start(Family::CalvexA);
  Job job;
  job.channels.assign(kScanJobMaxChannels, JobChannel{6});
  std::vector<UCHAR> probe = ProbeRequest(OwnAddress(), "net");
  // Pads the probe until fixed part, probe and 32 channels of 12 bytes add up to the slot exactly.
  probe.resize(kScanCommandSlot - 764 - 12 * kScanJobMaxChannels, 0xDD);
  ASSERT_EQ(Set(MMAC_CMD_SCAN_REQUEST, JobBuffer(job, probe)), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(LastScan().firstWord, kScanCommandSlot);
  probe.push_back(0xDD);
  // Stops the first scan, so the second job differs from an accepted one only by its extra probe
  // byte.
  Scanner().Abort();
  Run(2000);
  EXPECT_EQ(Set(MMAC_CMD_SCAN_REQUEST, JobBuffer(job, probe)), NDIS_STATUS_INVALID_DATA);
}

TEST_F(ScanTest, BriselAlternatesItsAntennasWhileNotAssociated) {
  Start(Family::Brisel);
  std::vector<ULONG> flags;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
    flags.push_back(Flags());
    RunOut();
  }
  // Bits 8 and 9 take turns from scan to scan, while the rest of the word stays the same.
  EXPECT_EQ(flags, (std::vector<ULONG>{0x185, 0x285, 0x185, 0x285}));
  // By turns the fifth scan would get 0x185. Getting 0x285 shows that the ordinal overrides the
  // alternation.
  SetOrdinal(MIB_DIVERSITY_11G, 3);
  ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Flags(), 0x285u);
}

TEST_F(ScanTest, TheRotationStepsThroughTheUsableReceiveChains) {
  registry().SetInt("ScanMode", 0x20);
  registry().SetInt("ScanChainSelection", 0x3B);  // 2.4 GHz: chains 0 and 1
  Start(Family::Tolvar);
  std::vector<ULONG> chains;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
    chains.push_back(RxChains());
    RunOut();
  }
  // These are masks, so 2 is chain 1 and 1 is chain 0. Each scan listens on one chain, and the
  // rotation wraps after the two that are usable.
  EXPECT_EQ(chains, (std::vector<ULONG>{2, 1, 2, 1}));
}

TEST_F(ScanTest, ApsdGoesOffForTheScanAndIsRebuiltAtJobReset) {
  Start(Family::CalvexA);
  ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_SCAN_IDLE), 0u);
  const auto& apsd = nic().microcode.commands().ApsdRecord();
  ASSERT_TRUE(apsd.has_value());
  // Bit 0 of the first word is clear in the record sent for the scan, which is how the microcode
  // learns that APSD is off.
  EXPECT_EQ(apsd->words[0] & 1, 0u);
  EXPECT_EQ(apsd->words[3], 255u);
  RunOut();
  // The ordinal is set back by the job reset from above, so a caller has to send it after the scan
  // ends.
  ASSERT_EQ(Command(MMAC_CMD_SCAN_JOB_RESET, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_SCAN_IDLE), 1u);
}

TEST_F(ScanTest, ARefusedReplyIsReportedAndAnAcceptedOneIsNot) {
  Start(Family::CalvexA);
  ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusCount(MMAC_STATUS_SCAN_REQUEST_FAILED), 0u);
  RunOut();
  Scanner().RefuseNext();
  // The request itself still succeeds, because the microcode's refusal arrives later, in its
  // reply. The upper MAC learns of it only through the status.
  ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusCount(MMAC_STATUS_SCAN_REQUEST_FAILED), 1u);
}

TEST_F(ScanTest, TheScanHearsEachChannelsPeersAndAnAbortStopsIt) {
  Start(Family::CalvexA);
  const Mac a = {0x02, 0, 0, 0, 0, 0x01}, b = {0x02, 0, 0, 0, 0, 0x06};
  // Channels 1 and 6 get one peer each and 11 stays empty, so the counts below cover a channel
  // with no one to hear.
  Scanner().AddPeer(ScanPeer{a, 1, true, "net"});  // the probe names "net"
  Scanner().AddPeer(ScanPeer{b, 6, true, "net"});
  Upper().receives.clear();
  ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
  RunOut();
  // Byte 0 is the frame control, 0x80 for a beacon and 0x50 for a probe response. Byte 21 ends the
  // third address, the BSSID. Frames shorter than the 24-byte header are skipped, since they may
  // not reach that far.
  std::map<std::pair<UCHAR, UCHAR>, int> heard;  // {bssid's last byte, subtype} -> count
  for (const auto& r : Upper().receives)
    if (r.frame.size() >= 24) heard[{r.frame[21], r.frame[0]}]++;
  EXPECT_EQ((heard[{0x01, 0x80}]), 1);
  EXPECT_EQ((heard[{0x01, 0x50}]), 1);
  EXPECT_EQ((heard[{0x06, 0x80}]), 1);
  EXPECT_EQ((heard[{0x06, 0x50}]), 1);
  EXPECT_EQ(Scanner().Tuned(), (std::vector<uint16_t>{1, 6, 11}));
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + sim::ucode::kScanStartNotificationId), 1u);
  // One result for each channel, the empty one included.
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + sim::ucode::kScanResultNotificationId), 3u);

  // The next scan is aborted on its first channel.
  ASSERT_EQ(Scan(Job{}, 5000), NDIS_STATUS_SUCCESS);
  // Sent 5000 microseconds into the scan, while the first channel is still being listened to.
  ASSERT_EQ(Command(MMAC_CMD_SCAN_ABORT, nullptr, 0), NDIS_STATUS_SUCCESS);
  RunOut();
  EXPECT_EQ(Scanner().Aborted(), 1u);
  // Three channels from the first scan plus the one that the aborted scan reached.
  EXPECT_EQ(Scanner().Tuned().size(), 4u);
  // An aborted scan also reports complete, so whoever waits for the end is not left waiting.
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + sim::ucode::kScanCompleteNotificationId), 2u);
}

TEST_F(ScanTest, TheProbeRequestsDissectCleanly) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  Start(Family::Tolvar);
  std::vector<std::vector<uint8_t>> probes;
  // The callback keeps a reference to the local `probes`, so it is taken out again once the scan
  // is over.
  Scanner().SetAir([&](uint16_t, uint32_t, const std::vector<uint8_t>& f) { probes.push_back(f); });
  ASSERT_EQ(Scan(Job{}), NDIS_STATUS_SUCCESS);
  RunOut();
  Scanner().SetAir(nullptr);
  ASSERT_EQ(probes.size(), 3u);
  char path[] = "/tmp/mscan_probesXXXXXX";
  // mkstemp creates the file and fills in its name. The descriptor isn't needed, because the
  // capture is written by path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(sim::air::WritePcap(path, probes, sim::air::kLinkTypeIeee80211));
  const auto problems = sim::air::Tshark::Problems(path);
  const auto rows = sim::air::Tshark::Fields(path, {"wlan.fc.type_subtype", "wlan.ssid", "wlan.supported_rates"});
  // Removed once tshark has read it twice and before the next assertion, which could leave the
  // test early and the file behind.
  std::remove(path);
  for (const auto& p : problems) ADD_FAILURE() << p.severity << ": " << p.text;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "0x0004");
  // The SSID may be printed as text or as the hex of its bytes, and both forms are accepted.
  EXPECT_TRUE(rows[0][1] == "net" || rows[0][1] == "6e6574") << rows[0][1];
  EXPECT_NE(rows[0][2].find("2"), std::string::npos);
}

}  // namespace
}  // namespace mmactest
