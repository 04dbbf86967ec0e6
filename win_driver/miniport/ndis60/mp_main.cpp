// DriverEntry and the adapter's life: initialise (both MAC halves, attributes, the
// access-point port) with its unwind, halt and unload.
#include "platform/kernel/kernel.h"
#include "platform/ndis/dot11.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/registry.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/upper_mac/core/hsys_supported_oids_ndis6.h"
#include "win_driver/upper_mac/core/hmac.h"

// Registers the miniport's handlers with NDIS, then builds and tears down one context per adapter.
// DriverEntry first gives the framework, the lower MAC and the utilities tables of accessor
// functions through which they reach a context. Initialisation runs in a fixed order: registration
// attributes, registry settings, pending-request storage, upper MAC, lower MAC, general and native
// attributes, then the extra port. The attribute steps query the MAC halves built before them, and
// a failure jumps to one label that undoes what the context shows as built. Switches, driver
// handle and adapter count are shared by all adapters.
MpDriverSwitches g_mpSwitches;

namespace {

NDIS_HANDLE g_driverHandle;
// Zeroed and filled by DriverEntry, which keeps room for a terminating WCHAR; the length beside it
// is in bytes and leaves the terminator out.
UCHAR g_registryPath[kMpRegistryPathBytes];
ULONG g_registryPathLength;
// Changed only through interlocked calls, since adapters may come and go at the same time. It goes
// up early in MiniportInitializeEx and down in releaseDriverWide.
volatile LONG g_adapterCount;

// Each row's first number equals its position, and MiniportInitializeEx picks results out of
// values[] by that position, for example values[5] for QJDModeEnabled. Inserting or reordering
// rows means changing those indexes too.
const RegIntRow kMpRegIntRows[] = {
    {0, "DbgAssertEnabled", 1, 0, 1, 0},
    {1, "DbgBreakEnabled", 1, 0, 1, 0},
    {2, "DbgFlags", 1, 0x2000000, static_cast<LONG>(0xFFFFFFFF), 0},
    {3, "IEEE11nMode", 0, 1, 1, 0},
    {4, "WirelessMode", 0, static_cast<LONG>(0xFFFFFFFF), 34, 0},
    {5, "QJDModeEnabled", 1, 0, 1, 0},
    {6, "DiagnosticsEnabled", 0, 0, 1, 0},
};
// Row 0 is read back as strings[0] and sets the log levels, so LogLevel has to stay first.
const RegStrRow kMpRegStrRows[] = {
    {0, "LogLevel", 0, "", 1},
    {1, "ProviderData", 0, "", 1},
};
constexpr ULONG kMpRegIntCount = sizeof(kMpRegIntRows) / sizeof(kMpRegIntRows[0]);
constexpr ULONG kMpRegStrCount = sizeof(kMpRegStrRows) / sizeof(kMpRegStrRows[0]);

constexpr ULONG kStatisticsQueryBytes = 152;
constexpr NDIS_OID kMpOidHardwarePhyState = 0x0E010190;  // OID_DOT11_HARDWARE_PHY_STATE
constexpr NDIS_OID kMpOidAntennaDiversity = 0xFF100000;  // OID_VOKRA_ANTENNA_DIVERSITY
constexpr ULONG kStatisticsSupportedOffset = 4;  // after the NDIS object header
constexpr ULONG kPortDirectionSendReceive = 3;

// Authentication and cipher algorithm numbers of the native 802.11 interface.
constexpr ULONG kAuthOpen = 1, kAuthShared = 2, kAuthWpa = 3, kAuthWpaPsk = 4, kAuthRsna = 6, kAuthRsnaPsk = 7;
constexpr ULONG kCipherNone = 0, kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5,
                kCipherWep = 0x101;
// Used for both the unicast and the multicast list of infrastructure mode. 4 open, 3 shared-key
// and 2 for each of the four WPA and RSNA kinds make 15 pairs.
DOT11_AUTH_CIPHER_PAIR kInfraPairs[] = {
    {kAuthOpen, kCipherNone},     {kAuthOpen, kCipherWep40},    {kAuthOpen, kCipherWep104},
    {kAuthOpen, kCipherWep},      {kAuthShared, kCipherWep40},  {kAuthShared, kCipherWep104},
    {kAuthShared, kCipherWep},    {kAuthWpa, kCipherTkip},      {kAuthWpa, kCipherCcmp},
    {kAuthWpaPsk, kCipherTkip},   {kAuthWpaPsk, kCipherCcmp},   {kAuthRsna, kCipherTkip},
    {kAuthRsna, kCipherCcmp},     {kAuthRsnaPsk, kCipherTkip},  {kAuthRsnaPsk, kCipherCcmp},
};
// Ad hoc mode offers the same open and shared-key pairs but only RSNA-PSK with CCMP beyond them,
// so 4 + 3 + 1 = 8.
DOT11_AUTH_CIPHER_PAIR kAdhocPairs[] = {
    {kAuthOpen, kCipherNone},    {kAuthOpen, kCipherWep40},   {kAuthOpen, kCipherWep104},
    {kAuthOpen, kCipherWep},     {kAuthShared, kCipherWep40}, {kAuthShared, kCipherWep104},
    {kAuthShared, kCipherWep},   {kAuthRsnaPsk, kCipherCcmp},
};
// stationAttributes writes the counts 15 and 8 as plain numbers. This stops the build if a table
// changes size without them, which would make NDIS read past the table or miss pairs.
static_assert(sizeof(kInfraPairs) / sizeof(kInfraPairs[0]) == 15 && sizeof(kAdhocPairs) / sizeof(kAdhocPairs[0]) == 8);

// The 2 is the number of values that follow, the tag and the source line. The line tells apart
// failures that share one error code.
void errorLog(NDIS_HANDLE adapterHandle, NDIS_ERROR_CODE code, ULONG line) {
  NdisWriteErrorLogEntry(adapterHandle, code, 2, kMpErrorLogTag, line);
}

// ---- Views of the context for the framework, the lower MAC and the utilities ----------
NDIS_HANDLE handleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
// Non-null only while MiniportInitializeEx has the configuration open; after that the field is
// cleared and callers get nullptr.
NDIS_HANDLE configOf(MiniportAdapterContext* a) { return a ? a->configurationHandle : nullptr; }
FlowProcessor* upperOf(MiniportAdapterContext* a) { return a ? a->upperFp : nullptr; }
// Points into the context itself, so the table lives exactly as long as the adapter and must not
// be freed on its own.
UtilPhyAttributeTable* phyTableOf(MiniportAdapterContext* a) { return a ? &mpNdis6Context(a)->phyTable : nullptr; }
// Gives nullptr before the upper MAC exists and again after destroyUpper, so callers must test the
// result.
Mib* upperMibOf(MiniportAdapterContext* a) { return a && a->upperFp ? fpGetMib(a->upperFp) : nullptr; }
FlowProcessor* lowerOf(MiniportAdapterContext* a) { return a ? a->lowerFp : nullptr; }

// OID_DOT11_HARDWARE_PHY_STATE through the OID road, as the binding's own query.
NDIS_STATUS queryHardwarePhyState(MiniportAdapterContext* a, UCHAR* state) {
  if (!a || !state) return STATUS_UNSUCCESSFUL;
  // The answer lands in a local byte first, so the caller's state is left untouched on every
  // failure.
  UCHAR byte = 0;
  NDIS_OID_REQUEST r;
  RtlZeroMemory(&r, sizeof(r));
  r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof(r)};
  r.RequestType = NdisRequestQueryInformation;
  r.DATA.QUERY_INFORMATION.Oid = kMpOidHardwarePhyState;
  r.DATA.QUERY_INFORMATION.InformationBuffer = &byte;
  r.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(byte);
  const NDIS_STATUS status = mpOwnOidRequest(a, &r);
  // A success that wrote no byte also counts as failure; otherwise the initial 0 would be passed
  // on as a real PHY state.
  if (status != NDIS_STATUS_SUCCESS || r.DATA.QUERY_INFORMATION.BytesWritten < sizeof(byte)) return STATUS_UNSUCCESSFUL;
  *state = byte;
  return NDIS_STATUS_SUCCESS;
}

// The lower MAC's antenna diversity: a u32 for 802.11a, b and g, then a flag.
NDIS_STATUS queryAntennaDiversity(MiniportAdapterContext* a, ULONG diversity[4]) {
  // Only the adapter and its lower MAC are tested here; diversity must point to four ULONGs.
  if (!a || !a->lowerFp) return STATUS_UNSUCCESSFUL;
  UCHAR reply[4 * sizeof(ULONG)] = {};
  ULONG written = 0;
  ULONG needed = 0;
  const NDIS_STATUS status = mmacAlMpQueryInformationWithPort(a->lowerFp, kMpOidAntennaDiversity, reply, sizeof(reply),
                                                              &written, &needed, 0);
  // All 16 bytes (4 values of 4 bytes) must have been written. A shorter reply is refused whole,
  // so the caller never gets a mix of real values and zeros.
  if (status != NDIS_STATUS_SUCCESS || written < sizeof(reply)) return STATUS_UNSUCCESSFUL;
  RtlCopyMemory(diversity, reply, sizeof(reply));
  return NDIS_STATUS_SUCCESS;
}

// Handed to the lower MAC as a callback. It sets both pointers together, and setNativeAttributes
// later takes the queue sizes from alon.
void setLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  if (!a) return;
  a->lowerFp = fp;
  a->alon = alon;
}

// ---- Attributes --------------------------------------------------------------------------
DOT11_EXTSTA_ATTRIBUTES stationAttributes() {
  // Returned by value, but its pair lists point at the static tables above, so they stay valid
  // after the return.
  DOT11_EXTSTA_ATTRIBUTES a;
  RtlZeroMemory(&a, sizeof(a));
  a.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1, sizeof(a)};
  a.uScanSSIDListSize = 20;
  a.uDesiredBSSIDListSize = 1;
  a.uDesiredSSIDListSize = 1;
  a.uExcludedMacAddressListSize = 16;
  a.uPrivacyExemptionListSize = 4;
  a.uKeyMappingTableSize = 32;
  a.uDefaultKeyTableSize = 4;
  a.uWEPKeyValueMaxLength = 13;
  a.uPMKIDCacheSize = 16;
  a.uMaxNumPerSTADefaultKeyTables = 32;
  a.bStrictlyOrderedServiceClassImplementation = FALSE;
  a.ucSupportedQoSProtocolFlags = 1;
  a.bSafeModeImplemented = FALSE;
  a.uInfraNumSupportedUcastAlgoPairs = a.uInfraNumSupportedMcastAlgoPairs = 15;
  a.pInfraSupportedUcastAlgoPairs = a.pInfraSupportedMcastAlgoPairs = kInfraPairs;
  a.uAdhocNumSupportedUcastAlgoPairs = a.uAdhocNumSupportedMcastAlgoPairs = 8;
  a.pAdhocSupportedUcastAlgoPairs = a.pAdhocSupportedMcastAlgoPairs = kAdhocPairs;
  return a;
}

// Drops the status, so the caller can't tell that a query failed. Callers therefore pass zeroed
// buffers, and a query that writes nothing reads as zero. The request sits on this stack frame and
// must be finished when mpOwnOidRequest returns.
void query(MiniportAdapterContext* adapter, NDIS_OID oid, void* buffer, ULONG length) {
  NDIS_OID_REQUEST r;
  RtlZeroMemory(&r, sizeof(r));
  r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof(r)};
  r.RequestType = NdisRequestQueryInformation;
  r.DATA.QUERY_INFORMATION.Oid = oid;
  r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
  r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  mpOwnOidRequest(adapter, &r);
}

NDIS_STATUS setGeneralAttributes(MiniportAdapterContext* adapter) {
  ULONG64 linkSpeed = 0;
  UCHAR pnpCapabilities[16] = {};
  UCHAR statistics[kStatisticsQueryBytes] = {};
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
  RtlZeroMemory(&a, sizeof(a));
  // The two address queries below write straight into this structure, so the zeroing has to come
  // before them.
  auto& g = a.GeneralAttributes;
  query(adapter, OID_GEN_LINK_SPEED, &linkSpeed, sizeof(linkSpeed));
  query(adapter, OID_PNP_CAPABILITIES, pnpCapabilities, sizeof(pnpCapabilities));
  query(adapter, OID_DOT11_PERMANENT_ADDRESS, g.PermanentMacAddress, 6);
  query(adapter, OID_DOT11_CURRENT_ADDRESS, g.CurrentMacAddress, 6);
  query(adapter, OID_GEN_STATISTICS, statistics, sizeof(statistics));
  g.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
              sizeof(g)};
  g.MediaType = NdisMediumNative802_11;
  g.PhysicalMediumType = NdisPhysicalMediumNative802_11;
  g.MtuSize = 2308;
  g.LookaheadSize = 2308;
  // OID_GEN_LINK_SPEED counts in units of 100 bit/s while the attribute wants bit/s: a reply of
  // 540000 becomes 54000000, or 54 Mbit/s.
  g.MaxXmitLinkSpeed = g.MaxRcvLinkSpeed = linkSpeed * 100;
  g.MediaConnectState = 1;
  g.MediaDuplexState = 1;
  // Points at the local array, which stays alive until the attributes call at the end of this
  // function has returned.
  g.PowerManagementCapabilities = pnpCapabilities;
  g.MacOptions = 0x4D;
  g.SupportedPacketFilters = 0x03FF002F;
  g.MaxMulticastListSize = 32;
  g.MacAddressLength = 6;
  g.AccessType = 1;     // broadcast
  g.DirectionType = 2;  // send and receive
  g.ConnectionType = 1;  // dedicated
  g.IfType = 71;
  g.IfConnectorPresent = TRUE;
  // Only the mask of supported counters is taken from the statistics reply; the counters
  // themselves are not used here.
  RtlCopyMemory(&g.SupportedStatistics, statistics + kStatisticsSupportedOffset, sizeof(ULONG));
  g.SupportedOidList = const_cast<NDIS_OID*>(kMpSupportedOids);
  // A length in bytes, not a number of OIDs, hence sizeof without a division.
  g.SupportedOidListLength = sizeof(kMpSupportedOids);
  return NdisMSetMiniportAttributes(adapter->adapterHandle, &a);
}

// Must run after mmacAlMpInitialize, because the queue sizes come from the lower MAC's alon.
NDIS_STATUS setNativeAttributes(MiniportAdapterContext* adapter) {
  // NDIS is given a pointer to this local, so it has to stay in scope until the attributes call
  // below returns.
  DOT11_EXTSTA_ATTRIBUTES station = stationAttributes();
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
  RtlZeroMemory(&a, sizeof(a));
  auto& n = a.Native_802_11_Attributes;
  n.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES,
              NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1, sizeof(n)};
  n.OpModeCapability = 0x80000004;
  const ULONG tx = adapter->alon ? adapter->alon->mib.TfdQueueSize : 0;
  const ULONG rx = adapter->alon ? adapter->alon->mib.RfdQueueSize : 0;
  // Values below 32 are taken as a power of two and larger ones as the count itself: 8 gives 1 <<
  // 8 = 256 buffers, 64 stays 64. The test also keeps the shift within 32 bits. Without an alon
  // the 0 gives 1 buffer.
  n.NumOfTXBuffers = tx < 32 ? 1u << tx : tx;
  n.NumOfRXBuffers = rx < 32 ? 1u << rx : rx;
  n.MultiDomainCapabilityImplemented = FALSE;
  UtilNativePhyAttributes phys = {};
  // Failure here doesn't fail the call: the PHY count and list keep their zeroes and the rest of
  // the attributes still goes to NDIS.
  if (utilUpdatePhyAttributes(adapter, &phys) == NDIS_STATUS_SUCCESS) {
    n.NumSupportedPhys = phys.NumSupportedPhys;
    n.SupportedPhyAttributes = phys.SupportedPhyAttributes;
  }
  n.ExtSTAAttributes = &station;
  return NdisMSetMiniportAttributes(adapter->adapterHandle, &a);
}

// The deactivation event carries just a port number, unlike activation, which carries a whole
// NDIS_PORT. The active flag drops only if NDIS accepts the event.
NDIS_STATUS prvDeActivatePanPort(MiniportAdapterContextNdis6* adapter) {
  NDIS_PORT_NUMBER number = adapter->panPortNumber;
  NET_PNP_EVENT_NOTIFICATION n;
  RtlZeroMemory(&n, sizeof(n));
  n.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_PNP_EVENT_NOTIFICATION_REVISION_1, sizeof(n)};
  n.NetPnPEvent.NetEvent = NetEventPortDeactivation;
  n.NetPnPEvent.Buffer = &number;
  n.NetPnPEvent.BufferLength = sizeof(number);
  const NDIS_STATUS status = NdisMNetPnPEvent(adapter->adapterHandle, &n);
  if (status == NDIS_STATUS_SUCCESS) adapter->panPortActive = 0;
  return status;
}

// Allocates the port and then activates it. Both fields are reset first, so after a failure they
// show freePanPort how far this got.
NDIS_STATUS openPanPort(MiniportAdapterContextNdis6* adapter) {
  adapter->panPortNumber = 0;
  adapter->panPortActive = 0;
  NDIS_PORT port;
  RtlZeroMemory(&port, sizeof(port));
  NDIS_PORT_CHARACTERISTICS& pc = port.PortCharacteristics;
  pc.Header = {NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS, NDIS_PORT_CHARACTERISTICS_REVISION_1, sizeof(pc)};
  pc.Type = NdisPortTypeUndefined;
  // All ones is the NDIS value for an unknown link speed.
  pc.XmitLinkSpeed = pc.RcvLinkSpeed = ~0ull;
  pc.Direction = kPortDirectionSendReceive;
  if (NdisMAllocatePort(adapter->adapterHandle, &pc) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
  // Stored before activation is tried. If activation fails, the number is set and the active flag
  // is not, so the unwind frees the port without deactivating it.
  adapter->panPortNumber = pc.PortNumber;
  NET_PNP_EVENT_NOTIFICATION n;
  RtlZeroMemory(&n, sizeof(n));
  n.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_PNP_EVENT_NOTIFICATION_REVISION_1, sizeof(n)};
  n.NetPnPEvent.NetEvent = NetEventPortActivation;
  // The same structure NDIS filled during allocation, now with the port number in it. Its zeroed
  // link makes it a list of one port.
  n.NetPnPEvent.Buffer = &port;
  n.NetPnPEvent.BufferLength = sizeof(port);
  if (NdisMNetPnPEvent(adapter->adapterHandle, &n) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
  adapter->panPortActive = 1;
  return NDIS_STATUS_SUCCESS;
}

// Deactivates before freeing, and does each only if the context says it was done. Number 0 is the
// NDIS default port, which is never allocated here, so 0 can mean that there is no port.
void freePanPort(MiniportAdapterContextNdis6* adapter) {
  if (adapter->panPortActive) prvDeActivatePanPort(adapter);
  if (adapter->panPortNumber) {
    if (NdisMFreePort(adapter->adapterHandle, adapter->panPortNumber) != NDIS_STATUS_SUCCESS)
      dbgLogBreadcrumb("prvFreePanPort", __LINE__);
    // Cleared even when NDIS refuses the free, which is only logged, so teardown goes on and the
    // number isn't freed twice.
    adapter->panPortNumber = 0;
  }
}

// Does nothing if the upper MAC was never built. Clearing the pointer makes upperOf and upperMibOf
// return nullptr from here on.
void destroyUpper(MiniportAdapterContext* adapter) {
  if (!adapter->upperFp) return;
  hmacAlMpDestroy(adapter->upperFp);
  adapter->upperFp = nullptr;
}

void destroyLower(MiniportAdapterContext* adapter) {
  if (!adapter->lowerFp) return;
  mmacAlMpDestroy(adapter->lowerFp);  // halts and frees the hardware layer too
  adapter->lowerFp = nullptr;
  // Cleared along with lowerFp, since the hardware layer is gone after the destroy call and the
  // pointer would dangle.
  adapter->alon = nullptr;
}

// The driver-wide part of halt and of a failed initialise.
void releaseDriverWide(bool logTaken, bool counted) {
  if (logTaken) dbgLogRelease();
  // The decrement returns the new count, so exactly one caller sees 0 and deletes the lookaside
  // lists that all adapters share. With two adapters, the first release gives 1 and keeps them.
  if (counted && InterlockedDecrement(&g_adapterCount) == 0) OsDeleteAllLookasideLists();
}

// Returns with the adapter paused on success. On failure nothing of the context is left, and the
// cause goes to the error log as a code and a line.
NDIS_STATUS MiniportInitializeEx(NDIS_HANDLE adapterHandle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS* parameters) {
  errorLog(adapterHandle, kMpLogInitBegins, __LINE__);
  if (!parameters) {
    errorLog(adapterHandle, kMpLogNoParameters, __LINE__);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Comes after the parameter check, so that early return has nothing to undo. Each later failure
  // must go through releaseDriverWide to balance the count and the log.
  InterlockedIncrement(&g_adapterCount);
  dbgLogConstruct();

  // Defaults for the unwind. A failing step sets code and line, and overrides result only where
  // the status should differ from a lack of resources.
  NDIS_STATUS result = STATUS_INSUFFICIENT_RESOURCES;
  NDIS_ERROR_CODE code = kMpLogResources;
  ULONG line = 0;
  NDIS_HANDLE configuration = nullptr;
  // Tried 7 times by the allocator.
  auto* adapter = static_cast<MiniportAdapterContextNdis6*>(
      OsAllocateMemoryWithTag(sizeof(MiniportAdapterContextNdis6), kMpContextPoolTag));
  if (!adapter) {
    errorLog(adapterHandle, kMpLogResources, __LINE__);
    releaseDriverWide(true, true);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The unwind relies on this: null pointers and a zero port number mean that a step never ran, so
  // the fail label can be reached from any point below.
  RtlZeroMemory(adapter, sizeof(*adapter));
  KeInitializeSpinLock(&adapter->lock);
  utilInitPhyAttributeTable(&adapter->phyTable);
  adapter->adapterHandle = adapterHandle;
  MiniportChangeState(adapter, MINIPORT_STATE_INITIALIZING);

  {
    // The inner blocks matter: C++ forbids a goto that jumps past an initialised variable in the
    // same scope, so locals of a step must end before the fail label.
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
    RtlZeroMemory(&a, sizeof(a));
    auto& r = a.RegistrationAttributes;
    r.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1, sizeof(r)};
    // The cast fixes the type behind the untyped handle. MiniportHaltEx casts it back to the same
    // base type before going to the NDIS 6 context, and the two must agree.
    r.MiniportAdapterContext = static_cast<MiniportAdapterContext*>(adapter);
    r.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
    r.CheckForHangTimeInSeconds = 1;
    r.InterfaceType = NdisInterfacePci;
    if (NdisMSetMiniportAttributes(adapterHandle, &a) != NDIS_STATUS_SUCCESS) {
      code = kMpLogAdapterSetup, line = __LINE__;
      goto fail;
    }
  }
  {
    NDIS_CONFIGURATION_OBJECT o;
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1, sizeof(o)};
    o.NdisHandle = adapterHandle;
    o.Flags = 0;
    if (NdisOpenConfigurationEx(&o, &configuration) != NDIS_STATUS_SUCCESS) {
      // Drops whatever the failed call may have left, so the unwind doesn't close a handle that
      // was never opened.
      configuration = nullptr;
      code = kMpLogAdapterSetup, line = __LINE__;
      goto fail;
    }
    if (!configuration) {
      code = kMpLogAdapterSetup, line = __LINE__, result = STATUS_UNSUCCESSFUL;
      goto fail;
    }
    // Published before the MAC halves start, because configOf hands it out to the framework.
    adapter->configurationHandle = configuration;
  }
  {
    RegStrValue strings[kMpRegStrCount];
    ULONG values[kMpRegIntCount];
    if (regReadStrTable(configuration, kMpRegStrRows, strings, kMpRegStrCount) != NDIS_STATUS_SUCCESS ||
        regReadIntTable(configuration, kMpRegIntRows, values, kMpRegIntCount) != NDIS_STATUS_SUCCESS) {
      code = kMpLogConfiguration, line = __LINE__, result = STATUS_UNSUCCESSFUL;
      goto fail;
    }
    // These switches are driver-wide, so each adapter that initialises overwrites them with its
    // own registry values. diagnosticsEnabled below belongs to the adapter alone.
    g_mpSwitches.assertEnabled = values[0] == 1;
    g_mpSwitches.breakEnabled = values[1] == 1;
    g_mpSwitches.dbgFlags = values[2];
    g_mpSwitches.qjdModeEnabled = values[5] == 1;
    adapter->diagnosticsEnabled = values[6] == 1;
    DbgFlags = values[2];
    mhiffSetQJDModeEnabled(g_mpSwitches.qjdModeEnabled ? 1 : 0);
    dbgLogSetLevels(strings[0].text, static_cast<USHORT>(strings[0].length));
    utilInitialize();
  }
  if (adlAllocatePendingOidRequest(adapter) != NDIS_STATUS_SUCCESS) {
    code = kMpLogResources, line = __LINE__;
    goto fail;
  }
  adapter->vendorDriverVersion = kMpVendorDriverVersion;
  adapter->secondVersionWord = kMpSecondVersionWord;
  // The upper MAC comes before the lower one, which can report status upward once it runs.
  if (hmacAlMpInitialize(adapter, configuration) != NDIS_STATUS_SUCCESS) {
    code = kMpLogResources, line = __LINE__;
    goto fail;
  }
  if (mmacAlMpInitialize(adapter, configuration, parameters->AllocatedResources) != NDIS_STATUS_SUCCESS) {
    code = kMpLogResources, line = __LINE__;
    goto fail;
  }
  // General attributes go first, and native ones are skipped if they fail. Both need the two MAC
  // halves: the values come from OID queries and from the lower MAC's queue sizes.
  if (setGeneralAttributes(adapter) != NDIS_STATUS_SUCCESS || setNativeAttributes(adapter) != NDIS_STATUS_SUCCESS) {
    code = kMpLogConfiguration, line = __LINE__, result = STATUS_UNSUCCESSFUL;
    goto fail;
  }
  if (openPanPort(adapter) != NDIS_STATUS_SUCCESS) {
    code = kMpLogAdapterSetup, line = __LINE__;
    goto fail;
  }
  NdisCloseConfiguration(configuration);
  // Cleared at once so that configOf can't return the closed handle.
  adapter->configurationHandle = nullptr;
  // NDIS expects a new miniport to be paused and calls the restart handler before traffic flows.
  MiniportChangeState(adapter, MINIPORT_STATE_PAUSED);
  return NDIS_STATUS_SUCCESS;

fail:
  errorLog(adapterHandle, code, line);
  if (configuration) NdisCloseConfiguration(configuration);
  adapter->configurationHandle = nullptr;
  // Harmless when the failure came before openPanPort, since the fields are still zero from the
  // allocation.
  freePanPort(adapter);
  // Both halves are tested because the failure may have come before either existed, or between the
  // two.
  if (adapter->upperFp) {
    hmacAlMpHalt(adapter->upperFp);
    hmacAlMpCleanup(adapter->upperFp);
  }
  if (adapter->lowerFp) {
    mmacAlMpHalt(adapter->lowerFp);
    mmacAlMpCleanup(adapter->lowerFp);
  }
  // The lower MAC goes first: until it is gone its DPC may still report status upward.
  destroyLower(adapter);
  destroyUpper(adapter);
  adlFreePendingOidRequest(adapter);
  // Must follow the destroy calls and the pending-request release, which all still read the
  // context.
  OsFreeMemory(adapter);
  releaseDriverWide(true, true);
  return result;
}

void MiniportHaltEx(NDIS_HANDLE context, NDIS_HALT_ACTION) {
  MiniportAdapterContextNdis6* adapter = mpNdis6Context(static_cast<MiniportAdapterContext*>(context));
  // Without a context there is nothing to halt, but the adapter count and the log reference are
  // still given back.
  if (!adapter) {
    BREADCRUMB();
    releaseDriverWide(true, true);
    return;
  }
  // Both halves are halted before either is cleaned up. Neither pointer is tested, as NDIS halts
  // only an adapter whose initialisation succeeded.
  hmacAlMpHalt(adapter->upperFp);
  mmacAlMpHalt(adapter->lowerFp);
  // In microseconds, so 200 ms. The wait blocks the thread and needs PASSIVE_LEVEL, at which NDIS
  // calls the halt handler.
  NdisMSleep(200 * 1000);
  mmacAlMpCleanup(adapter->lowerFp);
  hmacAlMpCleanup(adapter->upperFp);
  freePanPort(adapter);
  adlFreePendingOidRequest(adapter);
  // Lower before upper, as in the failed-initialise path: the lower MAC may report to the upper
  // one until it is destroyed.
  destroyLower(adapter);
  destroyUpper(adapter);
  OsFreeMemory(adapter);
  releaseDriverWide(true, true);
}

void MiniportDriverUnload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(g_driverHandle); }

// Stands in for both cancel handlers. A cancelled send or OID request is not cut short and
// completes in the ordinary way.
void utilNoOpCallback(NDIS_HANDLE, PVOID) {}

}  // namespace

// The tables are static because only their addresses are handed over, and they must outlive this
// call. The order of entries has to match the fields of each access structure.
void mpInstallAdapterAccess() {
  static const FlowAdapterAccess flowAccess = {handleOf, configOf};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess lowerAccess = {handleOf, upperOf, setLower};
  mmacAlSetAdapterAccess(&lowerAccess);
  static const UtilAdapterAccess utilAccess = {phyTableOf, upperMibOf, queryHardwarePhyState, queryAntennaDiversity,
                                               lowerOf};
  utilSetAdapterAccess(&utilAccess);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  // UNICODE_STRING counts bytes, not characters. A missing path is treated as an empty one.
  const ULONG length = path ? path->Length : 0;
  // The copy keeps a terminator after the path.
  if (length + sizeof(WCHAR) > kMpRegistryPathBytes) return STATUS_UNSUCCESSFUL;
  // Zeroing the whole buffer first supplies the terminator, as the source string need not have
  // one.
  RtlZeroMemory(g_registryPath, sizeof(g_registryPath));
  if (length) RtlCopyMemory(g_registryPath, path->Buffer, length);
  g_registryPathLength = length;

  // The accessors and interrupt entries go in before registration, because NDIS may start an
  // adapter once the driver is registered and MiniportInitializeEx depends on them.
  mpInstallAdapterAccess();
  mpInstallInterruptEntries();

  NDIS_MINIPORT_DRIVER_CHARACTERISTICS ch;
  RtlZeroMemory(&ch, sizeof(ch));
  ch.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
               sizeof(ch)};
  ch.MajorNdisVersion = 6;
  ch.MinorNdisVersion = 0;
  ch.MajorDriverVersion = 2;
  ch.MinorDriverVersion = 1;
  ch.InitializeHandlerEx = MiniportInitializeEx;
  ch.HaltHandlerEx = MiniportHaltEx;
  ch.UnloadHandler = MiniportDriverUnload;
  ch.PauseHandler = MiniportPause;
  ch.RestartHandler = MiniportRestart;
  ch.OidRequestHandler = adl60OidRequest;
  ch.SendNetBufferListsHandler = MiniportSendNetBufferList;
  ch.ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
  ch.CancelSendHandler = utilNoOpCallback;
  ch.CheckForHangHandlerEx = MiniportCheckForHangEx;
  ch.ResetHandlerEx = MiniportResetEx;
  ch.DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
  ch.ShutdownHandlerEx = MiniportShutdownEx;
  ch.CancelOidRequestHandler = utilNoOpCallback;
  // The handle stored here is what MiniportDriverUnload deregisters. The status goes back
  // unchanged, so a refused registration makes the driver load fail.
  return NdisMRegisterMiniportDriver(driver, path, nullptr, &ch, &g_driverHandle);
}
