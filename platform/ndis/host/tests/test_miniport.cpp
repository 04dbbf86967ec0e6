// A native 802.11 miniport for the host's tests, built as a shared object that imports
// every kernel and NDIS call from the host and exports DriverEntry alone. It runs every
// path the host offers and commits, when its registry asks, one fault of the NDIS
// contract on purpose (test_miniport.h). Written as kernel code: no standard library.
#include "platform/ndis/driver.h"
#include "platform/ndis/host/tests/test_miniport.h"
#include "platform/ndis/sg_dma.h"

using namespace test_miniport;

namespace {

// Tags are stored low byte first, so 0x624E6D54 lies in memory as 54 6D 4E 62, which reads "TmNb".
constexpr ULONG kPoolTag = 0x624E6D54;       // "TmNb"
constexpr ULONG kRxTag = 0x78526D54;         // "TmRx"
constexpr ULONG kTimerTag = 0x6D546D54;      // "TmTm"
constexpr ULONG kLookasideTag = 0x614C6D54;  // "TmLa"
constexpr ULONG kLeakTag = 0x6B4C6D54;       // "TmLk"
constexpr ULONG kRxBytes = 256;

// Send and Indicate work in kRunning; a fault can let Indicate through in other states. kPausing
// lasts while Pause waits for sends and lent lists to come home.
enum : LONG { kPaused = 0, kRunning = 1, kPausing = 2, kShutDown = 3 };
// Separate bits, because one timer serves these jobs and a single tick may have to do several.
enum : LONG { kTimerCompleteOid = 1, kTimerPauseComplete = 2, kTimerLateSend = 4, kTimerRestartComplete = 8 };

struct Context;

// One receive list with its MDL, buffer and media context, built once by Initialize and reused for
// indications until Release frees it.
struct RxSlot {
  NET_BUFFER_LIST* nbl;
  MDL* mdl;
  UCHAR* buffer;
  DOT11_EXTSTA_RECV_CONTEXT receive_context;
  volatile LONG lent;
};

// Carries a send from Send to ProcessSGList. Its sg_buffer is the storage offered for the
// scatter/gather list, so the record must outlive that list.
struct SendRecord {
  Context* ctx;
  NET_BUFFER_LIST* nbl;
  UCHAR sg_buffer[512];
};

// The adapter's state, zeroed when allocated. Release tells from the non-zero handles and pointers
// what was built, so a new resource needs a field here that stays zero until it exists.
struct Context {
  NDIS_HANDLE handle;
  ULONG fault;
  ULONG pend_pause;
  ULONG pend_restart;
  ULONG accept_dot11_sets;
  NDIS_SPIN_LOCK lock;
  volatile LONG state;
  // Sends accepted but not yet finished, and below it the lists lent to the host. A pause normally
  // waits for both to reach zero.
  volatile LONG sends_out;
  volatile LONG rx_out;
  // Set to 1 by Pause and taken by exchange in TryPauseComplete, so of several finishing paths
  // just one reports the pause complete.
  volatile LONG pause_pending;
  volatile LONG timer_actions;
  volatile LONG sg_leaked;
  volatile LONG late_taken;
  NDIS_HANDLE pool;
  NDIS_HANDLE dma;
  NDIS_HANDLE timer;
  NDIS_HANDLE work_item;
  NDIS_HANDLE interrupt;
  NDIS_HANDLE configuration;  // kept open only by kLeakConfiguration
  NPAGED_LOOKASIDE_LIST records;
  BOOLEAN records_made;
  PVOID shared_va;
  NDIS_PHYSICAL_ADDRESS shared_pa;
  PVOID window;
  ULONG window_length;
  NDIS_PORT_NUMBER port;
  BOOLEAN port_active;
  RxSlot rx[kRxLists];
  // Holds one request at a time, from kOidPend until the timer completes it.
  NDIS_OID_REQUEST* pended_oid;
  volatile LONG hang;  // set by an OID, read by the check for hang on another processor
  // The send that kCompleteAfterPause holds back until the timer fires after the pause.
  NET_BUFFER_LIST* late;
  ULONG64 last_freed_sg;
};

NDIS_HANDLE g_driver_handle;
// A copy of the fault outside Context, because Unload needs it after Halt has freed the context.
ULONG g_fault;

// kOidCount is missing from this list although OidRequest answers it.
const NDIS_OID kSupportedOids[] = {kOidVendorDriverVersion, kOidPrivateMethod, kOidIndicate, kOidStatus,
                                   kOidPend, kOidLastSgAddress, kOidHang, kOidPnpSetPower, kOidPnpQueryPower};

DOT11_EXTSTA_ATTRIBUTES StationAttributes() {
  DOT11_EXTSTA_ATTRIBUTES a;
  NdisZeroMemory(&a, sizeof a);
  a.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1, sizeof a};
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
  a.ucSupportedQoSProtocolFlags = 1;
  return a;
}

// Gives the flag just when the caller is at DISPATCH_LEVEL, since NDIS expects the completion flag
// to match the real IRQL.
ULONG DispatchFlag(ULONG flag) { return KeGetCurrentIrql() == DISPATCH_LEVEL ? flag : 0; }

// Ends a pending pause once nothing is outstanding. Called wherever a count may have dropped, it
// returns quietly if a pause is not in progress or something is still out. kPauseWithListsHeld
// makes it ignore lent lists.
void TryPauseComplete(Context* c) {
  if (c->state != kPausing || c->pend_pause || c->sends_out || (c->rx_out && c->fault != kPauseWithListsHeld)) return;
  if (InterlockedExchange(&c->pause_pending, 0) == 0) return;
  // The state changes before NDIS hears of it, because a restart may follow at once and its
  // kRunning must not be overwritten.
  InterlockedExchange(&c->state, kPaused);
  NdisMPauseComplete(c->handle);
}

// Adds a job and sets the shared timer. Setting it again moves the due time, but earlier bits stay
// and run on the same tick.
void ArmTimer(Context* c, LONG action, LONG ms) {
  // The bit must be in place before the timer is set, or a quick tick would find no work.
  InterlockedOr(&c->timer_actions, action);
  LARGE_INTEGER due;
  // A negative due time is relative and counts 100 ns units: 5 ms becomes -50000.
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  NdisSetTimerObject(c->timer, due, 0, nullptr);
}

// Finishes a send that Send has counted and lowers sends_out once on each path. The two faults
// that keep the list still lower the count, so a later Pause does not wait for it.
void CompleteSend(Context* c, NET_BUFFER_LIST* nbl, NDIS_STATUS status) {
  nbl->Status = status;
  nbl->Next = nullptr;
  if (c->fault == kNeverComplete) {
    InterlockedDecrement(&c->sends_out);
    return;
  }
  // The exchange lets the first send alone be held back; later ones complete normally.
  if (c->fault == kCompleteAfterPause && InterlockedExchange(&c->late_taken, 1) == 0) {
    c->late = nbl;
    InterlockedDecrement(&c->sends_out);
    return;
  }
  NdisMSendNetBufferListsComplete(c->handle, nbl, DispatchFlag(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL));
  if (c->fault == kCompleteTwice)
    NdisMSendNetBufferListsComplete(c->handle, nbl, DispatchFlag(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL));
  // Lowered after the completion call, so a pause cannot finish while that call is still handing
  // the list back.
  InterlockedDecrement(&c->sends_out);
  TryPauseComplete(c);
}

// The device's view of a list: every element resolves to the frame's bytes, from the
// current MDL's first byte.
bool ListMatches(NET_BUFFER* nb, PSCATTER_GATHER_LIST list) {
  ULONG total = 0;
  // The walk starts at the MDL's first byte and not at CurrentMdlOffset, because the list covers
  // the MDL from its start.
  MDL* m = nb->CurrentMdl;
  ULONG in_mdl = 0;
  for (ULONG e = 0; e < list->NumberOfElements; e++) {
    const SCATTER_GATHER_ELEMENT& el = list->Elements[e];
    if (el.Length > kMaxMapping) return false;
    auto* dev = static_cast<const UCHAR*>(
        platform::ndis::ResolveBusAddress(static_cast<uint64_t>(el.Address.QuadPart), el.Length));
    for (ULONG i = 0; i < el.Length; i++) {
      // A loop and not a single step, so empty MDLs in the chain are skipped too.
      while (m && in_mdl >= m->ByteCount) {
        m = m->Next;
        in_mdl = 0;
      }
      // The list describes more bytes than the MDL chain holds.
      if (!m) return false;
      if (dev[i] != static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(m, 0))[in_mdl++]) return false;
    }
    total += el.Length;
  }
  // Rejects a list that is too short or too long. With an offset of 16 and 100 bytes of data the
  // elements must add up to 116.
  return total == nb->CurrentMdlOffset + nb->DataLength;
}

// Receives the mapped list for one send, compares it with the frame and makes the result the
// send's status. It owns the record and gives it back before completing.
void ProcessSGList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST list, PVOID context) {
  auto* r = static_cast<SendRecord*>(context);
  Context* c = r->ctx;
  NET_BUFFER_LIST* nbl = r->nbl;
  const NDIS_STATUS st = ListMatches(nbl->FirstNetBuffer, list) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  if (c->fault == kLeakSgList && InterlockedExchange(&c->sg_leaked, 1) == 0) {
    // kept: halt leaves the list and its mappings behind
  } else {
    // Read before the free, as the list is gone afterwards. kOidLastSgAddress reports this
    // address; an empty list records 0.
    const ULONG64 bus = list->NumberOfElements ? static_cast<ULONG64>(list->Elements[0].Address.QuadPart) : 0;
    __atomic_store_n(&c->last_freed_sg, bus, __ATOMIC_RELAXED);
    NdisMFreeNetBufferSGList(c->dma, list, nbl->FirstNetBuffer);
  }
  // The order matters: the list may live in r->sg_buffer, so it is freed before the record, and
  // the record goes back before CompleteSend, which can end a pause and let Halt delete the
  // lookaside list.
  ExFreeToNPagedLookasideList(&c->records, r);
  CompleteSend(c, nbl, st);
}

// Takes the chain apart and handles its lists one by one, so each can complete with its own
// status. A list is refused, completed at once, or mapped and left to ProcessSGList.
void Send(NDIS_HANDLE context, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, ULONG flags) {
  auto* c = static_cast<Context*>(context);
  for (NET_BUFFER_LIST* nbl = chain; nbl;) {
    // Saved first, because a completion gives the list back and clears or reuses its Next.
    NET_BUFFER_LIST* next = nbl->Next;
    nbl->Next = nullptr;
    if (c->state != kRunning) {
      nbl->Status = c->fault == kPausedSendSucceeds ? NDIS_STATUS_SUCCESS : NDIS_STATUS_PAUSED;
      // Refused sends never enter sends_out, so they complete directly and not through
      // CompleteSend.
      NdisMSendNetBufferListsComplete(c->handle, nbl,
                                      flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    } else if (c->fault == kWrongCompleteFlags) {
      nbl->Status = NDIS_STATUS_SUCCESS;
      // The flag is reversed on purpose: a send that arrived with the dispatch flag completes
      // without it, and the other way round.
      NdisMSendNetBufferListsComplete(c->handle, nbl,
                                      flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL ? 0 : NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    } else {
      // Counted before the mapping is requested, because ProcessSGList may run inside that call
      // and lower the count again.
      InterlockedIncrement(&c->sends_out);
      auto* r = static_cast<SendRecord*>(ExAllocateFromNPagedLookasideList(&c->records));
      NDIS_STATUS st = NDIS_STATUS_RESOURCES;
      if (r) {
        r->ctx = c;
        r->nbl = nbl;
        KIRQL old;
        // NdisMAllocateNetBufferSGList has to be called at DISPATCH_LEVEL, while Send may arrive
        // lower.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        st = NdisMAllocateNetBufferSGList(c->dma, nbl->FirstNetBuffer, r, 0, r->sg_buffer, sizeof r->sg_buffer);
        KeLowerIrql(old);
        // After a failure the callback does not run, so the record is returned here. After success
        // it belongs to ProcessSGList and may already be gone; r must not be touched.
        if (st != NDIS_STATUS_SUCCESS) ExFreeToNPagedLookasideList(&c->records, r);
      }
      // Covers both a missing record, where st is still NDIS_STATUS_RESOURCES, and a failed
      // mapping.
      if (st != NDIS_STATUS_SUCCESS) CompleteSend(c, nbl, st);
    }
    nbl = next;
  }
}

// Takes indicated lists back from the host. MiniportReserved[0] leads from a list to its slot.
void ReturnLists(NDIS_HANDLE context, NET_BUFFER_LIST* chain, ULONG) {
  auto* c = static_cast<Context*>(context);
  for (NET_BUFFER_LIST* nbl = chain; nbl; nbl = nbl->Next) {
    auto* slot = static_cast<RxSlot*>(nbl->MiniportReserved[0]);
    // The exchange lowers rx_out just for a slot marked 1, so a list returned twice is counted
    // once.
    if (InterlockedExchange(&slot->lent, 0) == 1) InterlockedDecrement(&c->rx_out);
  }
  TryPauseComplete(c);
}

// Indicates up to count lists from free slots, chained in slot order. Fewer go out when fewer are
// free: asking for five with two free sends two. None free, or a count of 0, gives
// NDIS_STATUS_RESOURCES. With resources set the lists are free again on return; otherwise they
// stay lent until ReturnLists.
NDIS_STATUS Indicate(Context* c, ULONG count, bool resources, ULONG vlan, NDIS_PORT_NUMBER port) {
  if (c->state != kRunning && c->fault != kIndicateWhilePaused) return NDIS_STATUS_ADAPTER_NOT_READY;
  NET_BUFFER_LIST* first = nullptr;
  // link points at the place where the next list hangs, first the head and then the last list's
  // Next, so an empty chain needs no special case.
  NET_BUFFER_LIST** link = &first;
  ULONG n = 0;
  RxSlot* held[kRxLists] = {};
  NdisAcquireSpinLock(&c->lock);
  for (ULONG i = 0; i < kRxLists && n < count; i++) {
    RxSlot& s = c->rx[i];
    if (ReadLongAcquire(&s.lent)) continue;
    // 1: lent to the host until it returns the list; 2: held for a resources indication
    // until the call returns, so that no other indication relinks it meanwhile.
    WriteLongRelease(&s.lent, resources ? 2 : 1);
    // Counted before the indication, since the host may return the list before that call ends.
    if (!resources) InterlockedIncrement(&c->rx_out);
    held[n] = &s;
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = nullptr;
    q.TagHeader.VlanId = vlan;
    // The priority follows the slot number, so neighbouring slots carry different values.
    q.TagHeader.UserPriority = i & 7;
    NET_BUFFER_LIST_INFO(s.nbl, Ieee8021QNetBufferListInfo) = q.Value;
    s.nbl->SourceHandle = c->handle;
    s.nbl->Next = nullptr;
    *link = s.nbl;
    link = &s.nbl->Next;
    n++;
  }
  NdisReleaseSpinLock(&c->lock);
  if (!n) return NDIS_STATUS_RESOURCES;
  KIRQL old;
  // The call below states that it runs at DISPATCH_LEVEL, so the IRQL is raised to make that true.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NdisMIndicateReceiveNetBufferLists(c->handle, first, port, n,
                                     NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | (resources ? NDIS_RECEIVE_FLAGS_RESOURCES : 0));
  if (c->fault == kReindicateWithResources && !resources && first) {
    NET_BUFFER_LIST* again = first;  // still held by the host
    NdisMIndicateReceiveNetBufferLists(c->handle, again, NDIS_DEFAULT_PORT_NUMBER, 1,
                                       NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
  }
  KeLowerIrql(old);
  // Under the resources flag the host may not keep the lists past the call, so the slots are
  // released here and no return is awaited.
  if (resources) {
    NdisAcquireSpinLock(&c->lock);
    for (ULONG i = 0; i < n; i++) WriteLongRelease(&held[i]->lent, 0);
    NdisReleaseSpinLock(&c->lock);
  }
  return NDIS_STATUS_SUCCESS;
}

// Does the jobs ArmTimer has collected. The exchange reads and clears the bits in one step, so a
// job added meanwhile is kept for the next tick.
void TimerFunction(PVOID, PVOID context, PVOID, PVOID) {
  auto* c = static_cast<Context*>(context);
  const LONG actions = InterlockedExchange(&c->timer_actions, 0);
  if ((actions & kTimerCompleteOid) && c->pended_oid) {
    NDIS_OID_REQUEST* r = c->pended_oid;
    // Filled in before the completion, after which the request belongs to NDIS again.
    r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
    if (c->fault != kOidNeverComplete) NdisMOidRequestComplete(c->handle, r, NDIS_STATUS_SUCCESS);
    if (c->fault == kOidCompleteTwice) NdisMOidRequestComplete(c->handle, r, NDIS_STATUS_SUCCESS);
    c->pended_oid = nullptr;
  }
  if (actions & kTimerPauseComplete) {
    // TryPauseComplete refuses while pend_pause is set, so it is lowered for this call and then
    // restored for the next pause. If sends or lists are still out, the pause is not completed
    // here.
    c->pend_pause = 0;
    TryPauseComplete(c);
    c->pend_pause = 1;
  }
  if (actions & kTimerRestartComplete) {
    // PendRestart 1 ends in success; another non-zero value makes the restart fail and leaves the
    // state alone. kRunning is set first because sends may follow the completion at once.
    if (c->pend_restart == 1) InterlockedExchange(&c->state, kRunning);
    NdisMRestartComplete(c->handle, c->pend_restart == 1 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
  }
  if ((actions & kTimerLateSend) && c->late) {
    NET_BUFFER_LIST* l = c->late;
    c->late = nullptr;
    NdisMSendNetBufferListsComplete(c->handle, l, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
  }
}

// Completes the reset that Reset left pending, from a work item and so outside the reset handler.
void ResetWork(PVOID context, NDIS_HANDLE) {
  auto* c = static_cast<Context*>(context);
  if (c->fault == kResetNeverComplete) return;
  NdisMResetComplete(c->handle, NDIS_STATUS_SUCCESS, FALSE);
  if (c->fault == kResetCompleteTwice) NdisMResetComplete(c->handle, NDIS_STATUS_SUCCESS, FALSE);
}

BOOLEAN Isr(NDIS_HANDLE, BOOLEAN* queue_dpc, ULONG*) {
  *queue_dpc = FALSE;
  // Claims no interrupt and queues no DPC, which is why InterruptDpc can be empty.
  return FALSE;
}
void InterruptDpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {}
void InterruptSwitch(NDIS_HANDLE) {}

// Returns the keyword's integer, or fallback when it cannot be read. The parameter belongs to the
// open configuration, so the value is copied out and no pointer is kept.
ULONG ReadInt(NDIS_HANDLE configuration, const WCHAR* keyword, ULONG fallback) {
  NDIS_STRING k;
  RtlInitUnicodeString(&k, keyword);
  NDIS_STATUS st;
  PNDIS_CONFIGURATION_PARAMETER p;
  NdisReadConfiguration(&st, &p, configuration, &k, NdisParameterInteger);
  return st == NDIS_STATUS_SUCCESS && p ? p->ParameterData.IntegerData : fallback;
}

// Releases whatever exists. At halt a chosen fault leaves one object behind.
void Release(Context* c, bool halting) {
  // After a failed Initialize the fault is ignored and everything built so far is freed; faults
  // leave things behind at halt alone.
  const ULONG f = halting ? c->fault : kNone;
  // An active port is deactivated before it is freed below.
  if (c->port_active && f != kLeakPort) {
    NDIS_PORT_NUMBER number = c->port;
    NET_PNP_EVENT_NOTIFICATION n;
    NdisZeroMemory(&n, sizeof n);
    n.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_PNP_EVENT_NOTIFICATION_REVISION_1, sizeof n};
    n.NetPnPEvent.NetEvent = NetEventPortDeactivation;
    n.NetPnPEvent.Buffer = &number;
    n.NetPnPEvent.BufferLength = sizeof number;
    if (NdisMNetPnPEvent(c->handle, &n) == NDIS_STATUS_SUCCESS) c->port_active = FALSE;
  }
  if (c->port && f != kLeakPort) NdisMFreePort(c->handle, c->port);
  if (c->interrupt && f != kLeakInterrupt) NdisMDeregisterInterruptEx(c->interrupt);
  if (c->window && f != kLeakWindow) NdisMUnmapIoSpace(c->handle, c->window, c->window_length);
  if (c->shared_va && f != kLeakSharedMemory)
    NdisMFreeSharedMemory(c->handle, 4096, FALSE, c->shared_va, c->shared_pa);
  if (c->configuration && f != kLeakConfiguration) NdisCloseConfiguration(c->configuration);
  // The lookaside list is embedded and has no handle to test, so a flag says whether it was
  // initialised.
  if (c->records_made && f != kLeakLookaside) ExDeleteNPagedLookasideList(&c->records);
  if (c->work_item && f != kLeakWorkItem) NdisFreeIoWorkItem(c->work_item);
  if (c->timer && f != kLeakTimer) NdisFreeTimerObject(c->timer);
  // kLeakSgList keeps the registration as well, because the list left behind still belongs to it.
  if (c->dma && f != kLeakSgDma && f != kLeakSgList) NdisMDeregisterScatterGatherDma(c->dma);
  if (c->pool && f == kFreePoolWithListsOut) {
    NdisFreeNetBufferListPool(c->pool);
    c->pool = nullptr;  // the lists below still free into it
  }
  for (ULONG i = 0; i < kRxLists; i++) {
    RxSlot& s = c->rx[i];
    // The list goes before its MDL and the MDL before the buffer, each ahead of what it points to.
    // The leak faults spare slot 0.
    if (s.nbl && !(f == kLeakNbl && i == 0)) NdisFreeNetBufferList(s.nbl);
    if (s.mdl && !(f == kLeakMdl && i == 0)) NdisFreeMdl(s.mdl);
    if (s.buffer) NdisFreeMemoryWithTagPriority(c->handle, s.buffer, kRxTag);
  }
  // With kLeakNbl a list from this pool is still allocated, so the pool stays too.
  if (c->pool && f != kLeakPool && f != kLeakNbl) NdisFreeNetBufferListPool(c->pool);
  // The result is dropped on purpose: these 24 bytes are the leak.
  if (f == kLeakMemory) NdisAllocateMemoryWithTagPriority(c->handle, 24, kLeakTag, NormalPoolPriority);
  // Last, since the steps above read their handles from c.
  NdisFreeMemoryWithTagPriority(c->handle, c, kContextTag);
}

// Builds the adapter in steps and jumps to fail at the first that does not succeed, where Release
// undoes what exists. It ends paused; Restart opens the data path.
NDIS_STATUS Initialize(NDIS_HANDLE handle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS* params) {
  if (!params || !params->AllocatedResources) return NDIS_STATUS_FAILURE;
  auto* c = static_cast<Context*>(NdisAllocateMemoryWithTagPriority(handle, sizeof(Context), kContextTag,
                                                                   NormalPoolPriority));
  if (!c) return NDIS_STATUS_RESOURCES;
  // Release depends on these zeros when a later step fails.
  NdisZeroMemory(c, sizeof *c);
  c->handle = handle;
  NdisAllocateSpinLock(&c->lock);
  NDIS_STATUS st = NDIS_STATUS_RESOURCES;

  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
  NdisZeroMemory(&a, sizeof a);
  a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                                     NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                                     sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
  // These attributes come first: they give NDIS the context that it passes to the other handlers.
  a.RegistrationAttributes.MiniportAdapterContext = c;
  a.RegistrationAttributes.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
  a.RegistrationAttributes.CheckForHangTimeInSeconds = 1;
  a.RegistrationAttributes.InterfaceType = NdisInterfacePci;
  if (NdisMSetMiniportAttributes(handle, &a) != NDIS_STATUS_SUCCESS) goto fail;

  {
    NDIS_CONFIGURATION_OBJECT o;
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1, sizeof o};
    o.NdisHandle = handle;
    o.Flags = 0;
    NDIS_HANDLE configuration = nullptr;
    if (NdisOpenConfigurationEx(&o, &configuration) != NDIS_STATUS_SUCCESS) goto fail;
    c->fault = ReadInt(configuration, u"TestFault", kNone);
    c->pend_pause = ReadInt(configuration, u"PendPause", 0);
    c->pend_restart = ReadInt(configuration, u"PendRestart", 0);
    c->accept_dot11_sets = ReadInt(configuration, u"AcceptDot11Sets", 0);
    if (c->fault == kLeakConfiguration) {
      c->configuration = configuration;
    } else {
      NdisCloseConfiguration(configuration);
      // Reads through the closed handle on purpose; the value is thrown away.
      if (c->fault == kUseClosedConfiguration) ReadInt(configuration, u"TestFault", kNone);
    }
    g_fault = c->fault;
  }

  {
    NET_BUFFER_LIST_POOL_PARAMETERS p;
    NdisZeroMemory(&p, sizeof p);
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof p};
    // Needed for the combined allocation below, which takes a list and its NET_BUFFER from the
    // pool together.
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = kPoolTag;
    c->pool = NdisAllocateNetBufferListPool(handle, &p);
    if (!c->pool) goto fail;
  }
  for (ULONG i = 0; i < kRxLists; i++) {
    RxSlot& s = c->rx[i];
    s.buffer = static_cast<UCHAR*>(NdisAllocateMemoryWithTagPriority(handle, kRxBytes, kRxTag, NormalPoolPriority));
    if (!s.buffer) goto fail;
    // Shifts the pattern by the slot number, so byte 10 of slot 3 is 13 and frames from different
    // slots differ. The first two bytes are then overwritten.
    for (ULONG b = 0; b < kRxBytes; b++) s.buffer[b] = static_cast<UCHAR>(b + i);
    s.buffer[0] = 0x08;  // a data frame
    s.buffer[1] = 0x02;  // from the distribution system
    s.mdl = NdisAllocateMdl(handle, s.buffer, kRxBytes);
    if (!s.mdl) goto fail;
    // Lengths shrink by four per slot, 256 for slot 0 and 252 for slot 1, while the MDL still
    // spans the whole buffer.
    s.nbl = NdisAllocateNetBufferAndNetBufferList(c->pool, 0, 0, s.mdl, 0, kRxBytes - 4 * i);
    if (!s.nbl) goto fail;
    // ReturnLists finds the slot again through this pointer.
    s.nbl->MiniportReserved[0] = &s;
    s.receive_context.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_RECV_CONTEXT_REVISION_1,
                                sizeof(DOT11_EXTSTA_RECV_CONTEXT)};
    s.receive_context.uPhyId = 6;
    s.receive_context.uChCenterFrequency = 2412;
    s.receive_context.usNumberOfMPDUsReceived = 1;
    s.receive_context.lRSSI = -55;
    s.receive_context.ucDataRate = 108;
    // Points into the slot and not at a local, because the context must stay valid while the host
    // holds the list.
    NET_BUFFER_LIST_INFO(s.nbl, MediaSpecificInformation) = &s.receive_context;
  }

  {
    NDIS_SG_DMA_DESCRIPTION d;
    NdisZeroMemory(&d, sizeof d);
    d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof d};
    d.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    // The longest element the device accepts; ListMatches fails a send whose list exceeds it.
    d.MaximumPhysicalMapping = kMaxMapping;
    d.ProcessSGListHandler = ProcessSGList;
    if ((st = NdisMRegisterScatterGatherDma(handle, &d, &c->dma)) != NDIS_STATUS_SUCCESS) goto fail;
    st = NDIS_STATUS_RESOURCES;
    // Registration fills in the size a list may need. If it exceeds the 512 bytes in SendRecord,
    // loading stops here and not at the first send.
    if (d.ScatterGatherListSize > sizeof(SendRecord::sg_buffer)) goto fail;
  }
  {
    NDIS_TIMER_CHARACTERISTICS t;
    t.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    t.AllocationTag = kTimerTag;
    t.TimerFunction = TimerFunction;
    t.FunctionContext = c;
    if (NdisAllocateTimerObject(handle, &t, &c->timer) != NDIS_STATUS_SUCCESS) goto fail;
  }
  c->work_item = NdisAllocateIoWorkItem(handle);
  if (!c->work_item) goto fail;
  ExInitializeNPagedLookasideList(&c->records, nullptr, nullptr, 0, sizeof(SendRecord), kLookasideTag, 0);
  c->records_made = TRUE;

  NdisMAllocateSharedMemory(handle, 4096, FALSE, &c->shared_va, &c->shared_pa);
  if (!c->shared_va) goto fail;
  {
    PNDIS_RESOURCE_LIST r = params->AllocatedResources;
    for (ULONG i = 0; i < r->Count; i++) {
      CM_PARTIAL_RESOURCE_DESCRIPTOR& d = r->PartialDescriptors[i];
      // Maps the first memory resource and passes over the others. Without one, initialisation
      // fails below.
      if (d.Type != CmResourceTypeMemory || c->window) continue;
      if (NdisMMapIoSpace(&c->window, handle, d.u.Memory.Start, d.u.Memory.Length) != NDIS_STATUS_SUCCESS) goto fail;
      c->window_length = d.u.Memory.Length;
    }
    if (!c->window) goto fail;
  }
  {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ic;
    NdisZeroMemory(&ic, sizeof ic);
    ic.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                 NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    ic.InterruptHandler = Isr;
    ic.InterruptDpcHandler = InterruptDpc;
    ic.DisableInterruptHandler = InterruptSwitch;
    ic.EnableInterruptHandler = InterruptSwitch;
    if (NdisMRegisterInterruptEx(handle, c, &ic, &c->interrupt) != NDIS_STATUS_SUCCESS) goto fail;
  }

  {
    // The attribute structures share one union, so a is cleared before each reuse or old fields
    // would show through.
    NdisZeroMemory(&a, sizeof a);
    auto& g = a.GeneralAttributes;
    g.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                sizeof g};
    g.MediaType = NdisMediumNative802_11;
    g.PhysicalMediumType = NdisPhysicalMediumNative802_11;
    g.MtuSize = 2308;
    g.LookaheadSize = 2308;
    g.MediaConnectState = 1;
    g.MediaDuplexState = 1;
    g.MacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                   NDIS_MAC_OPTION_NO_LOOPBACK | NDIS_MAC_OPTION_8021P_PRIORITY;
    g.MacAddressLength = 6;
    for (int i = 0; i < 6; i++) g.PermanentMacAddress[i] = g.CurrentMacAddress[i] = static_cast<UCHAR>(0x10 + i);
    g.IfType = 71;
    g.IfConnectorPresent = TRUE;
    g.SupportedOidList = const_cast<NDIS_OID*>(kSupportedOids);
    g.SupportedOidListLength = sizeof kSupportedOids;
    if (NdisMSetMiniportAttributes(handle, &a) != NDIS_STATUS_SUCCESS) goto fail;

    DOT11_EXTSTA_ATTRIBUTES station = StationAttributes();
    NdisZeroMemory(&a, sizeof a);
    auto& n = a.Native_802_11_Attributes;
    n.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1,
                sizeof n};
    n.OpModeCapability = 0x80000004;
    n.NumOfTXBuffers = 64;
    n.NumOfRXBuffers = kRxLists;
    // station is a local, so this pointer holds only until the block ends.
    n.ExtSTAAttributes = &station;
    if (NdisMSetMiniportAttributes(handle, &a) != NDIS_STATUS_SUCCESS) goto fail;
  }

  {
    NDIS_PORT port;
    NdisZeroMemory(&port, sizeof port);
    NDIS_PORT_CHARACTERISTICS& pc = port.PortCharacteristics;
    pc.Header = {NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS, NDIS_PORT_CHARACTERISTICS_REVISION_1, sizeof pc};
    pc.Type = NdisPortTypeUndefined;
    pc.XmitLinkSpeed = pc.RcvLinkSpeed = ~0ull;
    if (NdisMAllocatePort(handle, &pc) != NDIS_STATUS_SUCCESS) goto fail;
    // NDIS assigns the number during the allocation. Release takes 0 to mean that no port was
    // allocated.
    c->port = pc.PortNumber;
    NET_PNP_EVENT_NOTIFICATION n;
    NdisZeroMemory(&n, sizeof n);
    n.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_PNP_EVENT_NOTIFICATION_REVISION_1, sizeof n};
    n.NetPnPEvent.NetEvent = NetEventPortActivation;
    // Activation passes the NDIS_PORT itself, while deactivation in Release passes just the port
    // number.
    n.NetPnPEvent.Buffer = &port;
    n.NetPnPEvent.BufferLength = sizeof port;
    if (NdisMNetPnPEvent(handle, &n) != NDIS_STATUS_SUCCESS) goto fail;
    c->port_active = TRUE;
  }
  c->state = kPaused;
  return NDIS_STATUS_SUCCESS;

fail:
  Release(c, false);
  // A failure must not be reported as success, so a leftover success status becomes
  // NDIS_STATUS_RESOURCES.
  return st == NDIS_STATUS_SUCCESS ? NDIS_STATUS_RESOURCES : st;
}

void Halt(NDIS_HANDLE context, NDIS_HALT_ACTION) { Release(static_cast<Context*>(context), true); }

// Stops new traffic, then either finishes at once or returns pending and leaves the end to
// TryPauseComplete, reached from CompleteSend, ReturnLists or the timer. Two faults leave early.
NDIS_STATUS Pause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
  auto* c = static_cast<Context*>(context);
  if (c->fault == kCompleteAfterPause) {
    InterlockedExchange(&c->state, kPaused);
    ArmTimer(c, kTimerLateSend, 5);
    return NDIS_STATUS_SUCCESS;
  }
  if (c->fault == kPauseCompleteAndReturn) {
    InterlockedExchange(&c->state, kPaused);
    // Completes the pause and also returns success, which breaks the contract on purpose: a pause
    // ends one way or the other.
    NdisMPauseComplete(c->handle);
    return NDIS_STATUS_SUCCESS;
  }
  // Set before the state, because TryPauseComplete checks the state first. The other way round, a
  // send finishing in between would see kPausing, find nothing pending and give up.
  InterlockedExchange(&c->pause_pending, 1);
  InterlockedExchange(&c->state, kPausing);
  if (c->pend_pause) ArmTimer(c, kTimerPauseComplete, 10);
  if (!c->pend_pause && !c->sends_out && (!c->rx_out || c->fault == kPauseWithListsHeld)) {
    InterlockedExchange(&c->pause_pending, 0);
    InterlockedExchange(&c->state, kPaused);
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_PENDING;
}

// Opens the data path at once, or with PendRestart leaves it to the timer, which decides between
// success and failure.
NDIS_STATUS Restart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS*) {
  auto* c = static_cast<Context*>(context);
  if (c->pend_restart) {
    ArmTimer(c, kTimerRestartComplete, 10);
    return NDIS_STATUS_PENDING;
  }
  InterlockedExchange(&c->state, kRunning);
  if (c->fault == kRestartCompleteAndReturn) NdisMRestartComplete(c->handle, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_SUCCESS;
}

// Copies the bytes out, so p need not be aligned for T.
template <typename T>
T Read(const void* p) {
  T v;
  NdisMoveMemory(&v, p, sizeof v);
  return v;
}

// The buffer holds eight bytes with the inner OID and kind, then a 12-byte envelope header, then
// the payload. The reply fills the whole output buffer: with 32 bytes n is 12, total is 24 and
// BytesWritten is 32.
NDIS_STATUS PrivateMethod(Context*, NDIS_OID_REQUEST* r) {
  auto& m = r->DATA.METHOD_INFORMATION;
  auto* b = static_cast<UCHAR*>(m.InformationBuffer);
  if (!b || m.InputBufferLength < 8 + 12 || m.OutputBufferLength < 8 + 12) return NDIS_STATUS_INVALID_DATA;
  // Input and output share this buffer, so the request is read before the reply is written over
  // it.
  const ULONG inner = Read<ULONG>(b);
  const USHORT kind = Read<USHORT>(b + 4);
  if (inner != kOidEcho || (kind != 1 && kind != 4)) return NDIS_STATUS_NOT_SUPPORTED;
  UCHAR* envelope = b + 8;
  const ULONG n = m.OutputBufferLength - 8 - 12;
  for (ULONG i = 0; i < n; i++) envelope[12 + i] = static_cast<UCHAR>(i);
  const ULONG total = 12 + n, result = 0;
  NdisMoveMemory(envelope, &total, 4);
  NdisMoveMemory(envelope + 8, &result, 4);
  m.BytesRead = m.InputBufferLength;
  m.BytesWritten = 8 + 12 + n;
  return NDIS_STATUS_SUCCESS;
}

// Answers methods first, then queries; what remains is handled as a set. The faults bend the
// reported byte counts or the writes, so the host can be checked for noticing them.
NDIS_STATUS OidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* r) {
  auto* c = static_cast<Context*>(context);
  if (r->RequestType == NdisRequestMethod && r->DATA.METHOD_INFORMATION.Oid == kOidCount) {
    auto& m = r->DATA.METHOD_INFORMATION;
    const ULONG n = m.OutputBufferLength < 8 ? m.OutputBufferLength : 8;
    for (ULONG i = 0; i < n; i++) static_cast<UCHAR*>(m.InformationBuffer)[i] = static_cast<UCHAR>(i);
    m.BytesRead = m.InputBufferLength;
    // The fault claims one byte fewer than the loop wrote: 8 written, 7 reported.
    m.BytesWritten = c->fault == kOidWritePast && n ? n - 1 : n;
    return NDIS_STATUS_SUCCESS;
  }
  if (r->RequestType == NdisRequestMethod)
    return r->DATA.METHOD_INFORMATION.Oid == kOidPrivateMethod ? PrivateMethod(c, r) : NDIS_STATUS_NOT_SUPPORTED;
  if (r->RequestType == NdisRequestQueryInformation) {
    auto& q = r->DATA.QUERY_INFORMATION;
    ULONG64 value;
    ULONG length;
    if (q.Oid == kOidVendorDriverVersion) {
      if (c->fault == kOidRefusedWhilePaused && c->state != kRunning) return NDIS_STATUS_PAUSED;
      value = kVendorDriverVersion;
      length = 4;
    } else if (q.Oid == kOidPnpQueryPower) {
      return NDIS_STATUS_SUCCESS;
    } else if (q.Oid == kOidLastSgAddress) {
      value = __atomic_load_n(&c->last_freed_sg, __ATOMIC_RELAXED);
      length = 8;
    } else {
      return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (q.InformationBufferLength < length) {
      // Tells the caller how large a buffer to retry with; the fault leaves the field untouched.
      if (c->fault != kOidNoBytesNeeded) q.BytesNeeded = length;
      return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // value is 64 bits wide. For a length of 4 this copies its low half, which comes first on a
    // little-endian machine.
    if (c->fault != kOidClaimUnwritten) NdisMoveMemory(q.InformationBuffer, &value, length);
    q.BytesWritten = length;
    // Claims the whole buffer: a 4-byte answer in a 16-byte buffer is reported as 16.
    if (c->fault == kOidClaimTail || c->fault == kOidClaimUnwritten) q.BytesWritten = q.InformationBufferLength;
    // Writes one byte just after the reported length but still inside the buffer.
    if (c->fault == kOidWritePast && q.InformationBufferLength > length)
      static_cast<UCHAR*>(q.InformationBuffer)[length] = 0;
    // Reports more than the buffer can hold, 8 for a buffer of 4.
    if (c->fault == kOidWrittenOverBuffer) q.BytesWritten = q.InformationBufferLength + 4;
    return NDIS_STATUS_SUCCESS;
  }
  auto& s = r->DATA.SET_INFORMATION;
  const auto* b = static_cast<const UCHAR*>(s.InformationBuffer);
  switch (s.Oid) {
    case kOidIndicate:
      if (s.InformationBufferLength < 12) {
        s.BytesNeeded = 12;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      s.BytesRead = c->fault == kOidReadOverBuffer ? s.InformationBufferLength + 4 : 12;
      // The set carries three ULONGs: count, resources flag and VLAN. A fourth is the port; a
      // buffer under 16 bytes means the default port.
      return Indicate(c, Read<ULONG>(b), Read<ULONG>(b + 4) != 0, Read<ULONG>(b + 8),
                      s.InformationBufferLength >= 16 ? Read<ULONG>(b + 12) : NDIS_DEFAULT_PORT_NUMBER);
    case kOidStatus: {
      if (s.InformationBufferLength < 8) {
        s.BytesNeeded = 8;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      NDIS_STATUS_INDICATION ind;
      NdisZeroMemory(&ind, sizeof ind);
      ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                    NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
      ind.SourceHandle = c->handle;
      ind.StatusCode = Read<NDIS_STATUS>(b);
      ind.PortNumber = Read<ULONG>(b + 4);
      // The first eight bytes are the status code and port, and the rest is the status buffer. A
      // length of exactly 8 gives an empty one with a null pointer.
      ind.StatusBufferSize = s.InformationBufferLength - 8;
      ind.StatusBuffer = ind.StatusBufferSize ? const_cast<UCHAR*>(b + 8) : nullptr;
      NdisMIndicateStatusEx(c->handle, &ind);
      s.BytesRead = s.InformationBufferLength;
      return NDIS_STATUS_SUCCESS;
    }
    case kOidPend:
      // Stored before the timer is armed, since TimerFunction skips the job when no request is
      // there.
      c->pended_oid = r;
      ArmTimer(c, kTimerCompleteOid, 5);
      return NDIS_STATUS_PENDING;
    case kOidHang:
      InterlockedExchange(&c->hang, 1);
      return NDIS_STATUS_SUCCESS;
    case kOidPnpSetPower:
      if (s.InformationBufferLength != 4) {
        s.BytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      // The fault refuses power states other than 1, so a return to full power still succeeds.
      if (c->fault == kPowerSetFails && Read<ULONG>(b) != 1) return NDIS_STATUS_FAILURE;
      s.BytesRead = 4;
      return NDIS_STATUS_SUCCESS;
    default:
      // Compares the upper 16 bits, so 0x0D010123 matches the first range. Such sets are accepted
      // without looking at their data.
      if (c->accept_dot11_sets && ((s.Oid & 0xFFFF0000) == 0x0D010000 || (s.Oid & 0xFFFF0000) == 0x0E010000)) {
        s.BytesRead = s.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
      }
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

BOOLEAN CheckForHang(NDIS_HANDLE context) {
  auto* c = static_cast<Context*>(context);
  // Reads and clears in one step, so one kOidHang reports one hang.
  return InterlockedExchange(&c->hang, 0) ? TRUE : FALSE;
}

// Queues ResetWork and returns pending. kResetCompleteAndReturn completes the reset and returns
// success as well, on purpose.
NDIS_STATUS Reset(NDIS_HANDLE context, BOOLEAN* addressing_reset) {
  auto* c = static_cast<Context*>(context);
  *addressing_reset = TRUE;
  if (c->fault == kResetCompleteAndReturn) {
    NdisMResetComplete(c->handle, NDIS_STATUS_SUCCESS, FALSE);
    return NDIS_STATUS_SUCCESS;
  }
  NdisQueueIoWorkItem(c->work_item, ResetWork, c);
  return NDIS_STATUS_PENDING;
}

void PnPEvent(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}

void Shutdown(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action) {
  auto* c = static_cast<Context*>(context);
  // Takes a spin lock during a bug check on purpose; a shutdown handler must not wait on locks
  // there.
  if (c->fault == kLockInBugCheckShutdown && action == NdisShutdownBugCheck) {
    NdisAcquireSpinLock(&c->lock);
    NdisReleaseSpinLock(&c->lock);
  }
  // Send and Indicate test for kRunning, so this state turns new traffic away.
  InterlockedExchange(&c->state, kShutDown);
}

void CancelSend(NDIS_HANDLE, PVOID) {}
// A pended request is not cut short; it waits for its timer.
void CancelOid(NDIS_HANDLE, PVOID) {}

// Runs after the adapter's context is gone, hence the two globals. kNoDeregister leaves the
// registration behind.
void Unload(PDRIVER_OBJECT) {
  if (g_fault != kNoDeregister) NdisMDeregisterMiniportDriver(g_driver_handle);
}

}  // namespace

// Fills the handler table and registers the driver. NDIS calls the rest of the code through this
// table.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS ch;
  NdisZeroMemory(&ch, sizeof ch);
  ch.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
               NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
  ch.MajorNdisVersion = NDIS_MINIPORT_MAJOR_VERSION;
  ch.MinorNdisVersion = NDIS_MINIPORT_MINOR_VERSION;
  ch.MajorDriverVersion = 2;
  ch.MinorDriverVersion = 1;
  ch.InitializeHandlerEx = Initialize;
  ch.HaltHandlerEx = Halt;
  ch.UnloadHandler = Unload;
  ch.PauseHandler = Pause;
  ch.RestartHandler = Restart;
  ch.OidRequestHandler = OidRequest;
  ch.SendNetBufferListsHandler = Send;
  ch.ReturnNetBufferListsHandler = ReturnLists;
  ch.CancelSendHandler = CancelSend;
  ch.CheckForHangHandlerEx = CheckForHang;
  ch.ResetHandlerEx = Reset;
  ch.DevicePnPEventNotifyHandler = PnPEvent;
  ch.ShutdownHandlerEx = Shutdown;
  ch.CancelOidRequestHandler = CancelOid;
  // Cleared before registering, so it cannot overwrite the fault that Initialize reads from the
  // registry.
  g_fault = kNone;
  return NdisMRegisterMiniportDriver(driver, path, nullptr, &ch, &g_driver_handle);
}
