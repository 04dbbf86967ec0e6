// --wimax: the host loads wlanmp6 on a simulated wireless adapter and the WiMAX miniport on
// a simulated WiMAX adapter, then loads wmxlnk and offers it both; a user-mode program
// drives wmxlnk's control device as WiMAX software would.
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/host/protocol_host.h"
#include "platform/sched/sched.h"
#include "platform/win32/win32.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/wimax/wimax_adapter.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/wlansim.h"
#include "wimax/protocol_driver/wmxlnk.h"

namespace wlansim {
namespace {

using platform::ndis::host::BindOptions;
using platform::ndis::host::ProtocolDriver;

constexpr NDIS_OID kOidVendorDescription = 0x0001010D;  // OID_GEN_VENDOR_DESCRIPTION
constexpr NDIS_OID kOidCurrentLookahead = 0x0001010F;   // OID_GEN_CURRENT_LOOKAHEAD
constexpr uint32_t kStatusConnected = 0x40010001;        // an adapter event the program waits for
const std::u16string kWimaxName = u"\\DEVICE\\{5A1D3C7B-0E2F-4B8A-9C61-3D0F2A7E4B19}";

// The member order matters: dma is given the loader's address and microcode is given dma, and
// members are built in the order they are declared.
struct WirelessModels {
  explicit WirelessModels(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

// Stops after n units or at the first zero, whichever comes first, and puts a question mark for
// each unit outside ASCII, so surrogate pairs give two.
std::string Narrow(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && s[i]; i++) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

struct Call {
  BOOL ok;
  DWORD bytes;
  NTSTATUS status;
};
Call Ioctl(HANDLE h, DWORD code, const void* in, DWORD in_length, void* out, DWORD out_length) {
  Call c{};
  c.ok = DeviceIoControl(h, code, const_cast<void*>(in), in_length, out, out_length, &c.bytes, nullptr);
  // Read straight after the failure, before another call can replace the thread's last status.
  c.status = c.ok ? STATUS_SUCCESS : RtlGetLastNtStatus();
  return c;
}
void Print(const char* what, const Call& c) {
  std::printf("ioctl      %-24s %s, %u bytes\n", what, c.ok ? "success" : StatusText(c.status).c_str(),
              static_cast<unsigned>(c.bytes));
}

// The user-mode side: open, wait for binds, enumerate, bind, OIDs each way, an indication
// waited for, the stream. 0 when every step did what it should.
int RunProgram(sim::wimax::WimaxModel& model) {
  // Counts failed steps so that the later ones still run and print; a failed open or bind ends the
  // program at once.
  int failures = 0;
  HANDLE h = CreateFileW(WMXLNK_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("open       \\\\.\\WMXLNK failed, error %u\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  std::printf("open       \\\\.\\WMXLNK\n");
  // RunWimax has called BindsComplete before this program starts, so the wait has its event
  // already.
  Call c = Ioctl(h, IOCTL_WMXLNK_WAIT_BINDS_COMPLETE, nullptr, 0, nullptr, 0);
  Print("wait binds complete", c);
  failures += !c.ok;

  uint32_t version[4] = {};
  c = Ioctl(h, IOCTL_WMXLNK_GET_INTERFACE_VERSION, nullptr, 0, version, sizeof(version));
  std::printf("version    %u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);

  std::u16string bind_name;
  // The index rises until the driver refuses it. That refusal is the normal end of the list and is
  // not counted as a failure.
  for (uint32_t index = 0;; index++) {
    std::vector<uint8_t> entry(1024);
    // One buffer serves both ways: the index goes in at its start, and the entry with its names
    // comes back over it.
    std::memcpy(entry.data(), &index, 4);
    c = Ioctl(h, IOCTL_WMXLNK_ENUM_ADAPTERS, entry.data(), 20, entry.data(), entry.size());
    if (!c.ok) {
      std::printf("enumerate  index %u: %s\n", index, StatusText(c.status).c_str());
      break;
    }
    WmxlnkAdapterEntry e;
    std::memcpy(&e, entry.data(), sizeof(e));
    // Offsets count from the start of the entry and lengths are in bytes, hence the halving: a
    // length of 92 is 46 characters, the size of kWimaxName.
    const auto* name = reinterpret_cast<const char16_t*>(entry.data() + e.AdapterNameOffset);
    const auto* instance = reinterpret_cast<const char16_t*>(entry.data() + e.InstanceNameOffset);
    std::printf("enumerate  index %u: %s \"%s\" (%u bytes)\n", index, Narrow(name, e.AdapterNameLength / 2).c_str(),
                Narrow(instance, e.InstanceNameLength / 2).c_str(), static_cast<unsigned>(c.bytes));
    // The first adapter listed is the one bound below; with an empty list the name stays empty.
    if (index == 0) bind_name.assign(name, e.AdapterNameLength / 2);
  }
  // The name goes down without a terminator, its length in bytes. The OID requests that follow
  // depend on this bind.
  c = Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, bind_name.data(), bind_name.size() * 2, nullptr, 0);
  Print("bind adapter", c);
  if (!c.ok) return 1;

  // The OID fills the first 4 bytes of an 8-byte header, and the answer's data follows the header,
  // with room for 64 bytes. The returned count includes the header, so 32 bytes mean 24 of text.
  std::vector<uint8_t> query(8 + 64, 0);
  std::memcpy(query.data(), &kOidVendorDescription, 4);
  c = Ioctl(h, IOCTL_WMXLNK_QUERY_OID, query.data(), 8, query.data(), query.size());
  Print("query vendor description", c);
  if (c.ok)
    std::printf("           \"%.*s\"\n", static_cast<int>(c.bytes > 8 ? c.bytes - 8 : 0),
                reinterpret_cast<const char*>(query.data() + 8));
  failures += !c.ok;
  // Same layout as the query: the OID at 0, the 4-byte value at 8, and the bytes between left
  // zero.
  std::vector<uint8_t> set(12, 0);
  const uint32_t lookahead = 256;
  std::memcpy(set.data(), &kOidCurrentLookahead, 4);
  std::memcpy(set.data() + 8, &lookahead, 4);
  c = Ioctl(h, IOCTL_WMXLNK_SET_OID, set.data(), set.size(), nullptr, 0);
  Print("set current lookahead", c);
  failures += !c.ok;
  // Shows what reached the adapter last, from the model's own record rather than from the ioctl's
  // result.
  const auto requests = model.requests();
  if (!requests.empty()) {
    const auto& last = requests.back();
    std::printf("adapter    got %s of OID 0x%08X, %u bytes\n", last.type == NdisRequestSetInformation ? "set" : "query",
                static_cast<unsigned>(last.oid), static_cast<unsigned>(last.input.size()));
  }

  WmxlnkStatusCodeList codes{};
  codes.Codes[0] = kStatusConnected;
  codes.Count = 1;
  c = Ioctl(h, IOCTL_WMXLNK_REGISTER_STATUS_CODES, &codes, sizeof(codes), nullptr, 0);
  Print("register status codes", c);
  // The wait blocks on a thread of its own until the adapter raises the event.
  auto record = std::make_unique<WmxlnkIndicationRecord>();
  // The lambda uses codes, record and h by reference, so they must outlive waited.get().
  auto waited = std::async(std::launch::async, [&] {
    return Ioctl(h, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), record.get(), sizeof(*record));
  });
  // Holds the event back until the wait is pending in the driver. The count bounds the loop in
  // case the ioctl returns without ever pending.
  for (int i = 0; i < 10'000'000 && platform::io::OutstandingIrpCount() == 0; i++) std::this_thread::yield();
  model.Indicate(static_cast<NDIS_STATUS>(kStatusConnected), {0x01, 0x00, 0x2A, 0x00}, 20);
  model.Stream({'w', 'i', 'm', 'a', 'x', ' ', 's', 't', 'r', 'e', 'a', 'm'}, 30);
  // The clock must move before waited.get(): that call blocks this thread, which is the one
  // advancing time.
  sched::AdvanceMs(40);
  c = waited.get();
  Print("wait indication", c);
  failures += !c.ok;
  if (c.ok)
    std::printf("indication 0x%08X, %u data bytes, at %lld ms\n", record->StatusCode, record->Length,
                static_cast<long long>(sched::Now() / sched::kTicksPerMs));

  std::vector<uint8_t> stream(64);
  c = Ioctl(h, IOCTL_WMXLNK_READ_RING_BUFFER, nullptr, 0, stream.data(), stream.size());
  Print("read ring buffer", c);
  // A read that succeeds with no bytes is a failure too, as the model was given 12 bytes to
  // stream.
  failures += !c.ok || c.bytes == 0;
  std::printf("stream     \"%.*s\"\n", static_cast<int>(c.bytes), reinterpret_cast<const char*>(stream.data()));
  CloseHandle(h);
  return failures ? 1 : 0;
}

}  // namespace

int RunWimax(sim::device::Family family, const std::string& driver_path, const std::string& wmxlnk_path) {
  sim::host::SimAdapterOptions options;
  auto wireless_driver = LoadDriver(driver_path, family, "", &options);
  if (!wireless_driver) return 1;
  WirelessModels* models = nullptr;
  // Set after LoadDriver has filled the options and before the wireless adapter is built from
  // them.
  options.device_models = ModelsInto(&models);
  std::string error;
  // The miniport is linked into this program, so its driver comes from an entry function instead
  // of a file.
  auto wimax_driver = platform::ndis::host::Driver::FromEntry(sim::wimax::WimaxMiniportEntry, &error);
  if (!wimax_driver) {
    std::fprintf(stderr, "wlansim: %s\n", error.c_str());
    return 1;
  }
  int rc = 0;
  {
    // The host checks each halt against the pool as it was at that adapter's initialise:
    // the WiMAX adapter comes up first and goes down last.
    sim::wimax::WimaxHostAdapter wimax(*wimax_driver);
    const NDIS_STATUS wimax_up = wimax.Initialize();
    sim::host::SimHostAdapter wireless(*wireless_driver, options);
    const NDIS_STATUS wireless_up = wireless.Initialize();
    std::printf("adapters   wireless %s, WiMAX %s\n", StatusText(wireless_up).c_str(), StatusText(wimax_up).c_str());
    // 2000 steps of 100 us give both adapters 200 ms of virtual time between initialise and
    // restart.
    for (int i = 0; i < 2000; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    wireless.Restart();
    wimax.Restart();
    sim::wimax::OidAnswer vendor;
    const char text[] = "Simulated WiMAX adapter";
    // sizeof takes in the terminating zero, so the answer is 24 bytes long.
    vendor.data.assign(text, text + sizeof(text));
    // Both answers must be in place before RunProgram sends these OIDs.
    wimax.model().SetQuery(kOidVendorDescription, vendor);
    wimax.model().SetSet(kOidCurrentLookahead, {});

    auto wmxlnk = ProtocolDriver::Load(wmxlnk_path, &error);
    if (!wmxlnk) {
      std::fprintf(stderr, "wlansim: %s\n", error.c_str());
      return 1;
    }
    std::printf("protocol   %s loaded as \"%s\"\n", wmxlnk_path.c_str(), Narrow(wmxlnk->name().c_str(), 64).c_str());
    const NDIS_STATUS refused = wmxlnk->Bind(wireless);
    std::printf("bind       wireless adapter (native 802.11): %s\n", StatusText(refused).c_str());
    BindOptions bind;
    bind.adapter_name = kWimaxName;
    bind.instance_name = u"Simulated WiMAX Adapter";
    const NDIS_STATUS bound = wmxlnk->Bind(wimax, bind);
    std::printf("bind       WiMAX adapter (physical medium 12): %s\n", StatusText(bound).c_str());
    // Releases the wait that RunProgram makes first.
    wmxlnk->BindsComplete();
    // The wireless adapter must be refused: a successful bind there fails the run just as a failed
    // WiMAX bind does. The program is skipped in both cases.
    if (refused == NDIS_STATUS_SUCCESS || bound != NDIS_STATUS_SUCCESS) rc = 1;
    if (rc == 0) rc = RunProgram(wimax.model());

    // Unloaded while both adapters are still up; whatever remains under the pool tag afterwards is
    // a leak and fails the run.
    wmxlnk->Unload();
    std::printf("unload     wmxlnk: Wmxt pool %llu bytes left\n",
                static_cast<unsigned long long>(pool_outstanding(PoolTag("Wmxt"))));
    if (pool_outstanding(PoolTag("Wmxt")) != 0) rc = 1;
    wireless.Pause();
    wireless.Halt();
    wimax.Pause();
    wimax.Halt();
  }
  // The drivers go after the block above has destroyed the adapters built on them.
  wimax_driver->Unload();
  wireless_driver->Unload();
  // Comes last so that violations recorded during the halts and unloads count as well.
  if (PrintViolations() != 0) rc = 1;
  if (rc == 0) std::printf("leak check nothing left behind\n");
  return rc;
}

}  // namespace wlansim
