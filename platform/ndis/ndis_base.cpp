/*
 * Implements tagged memory, sleeping, timer objects and registry-style configuration on top of the
 * kernel and scheduler layers. Timer and configuration handles are pointers to structs that carry
 * a magic number, checked before use, and their creation and release are reported per owner
 * through NoteObject. A timer expiry passes through a trampoline to the miniport's function with
 * the context last set. A configuration handle reads and writes its adapter's ConfigStore
 * directly, while the results it hands out are copies it owns. Those copies, apart from the
 * network address, go away at close, so callers must finish with them first.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/ndis/contract.h"
#include "platform/ndis/ndis.h"
#include "platform/sched/meter.h"

// ---- Memory --------------------------------------------------------------------------

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT length, ULONG tag, EX_POOL_PRIORITY) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  // The priority and the adapter handle have no effect: the memory is nonpaged, and just the
  // length and tag are passed on.
  return ExAllocatePoolWithTag(NonPagedPool, length, tag);
}
void NdisFreeMemory(PVOID va, UINT, UINT) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  ExFreePool(va);
}
void NdisFreeMemoryWithTagPriority(NDIS_HANDLE, PVOID va, ULONG tag) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  ExFreePoolWithTag(va, tag);
}

void NdisMSleep(ULONG microseconds) {
  PASSIVE_LEVEL_ONLY();
  // Sampled before the sleep, so that a different count afterwards means threads were released
  // during it.
  const uint64_t released = platform::ReleasedWaiterCount();
  sched::Sleep(microseconds);
  // Threads that the sleep's work released run on before the sleeper looks at what they
  // do, as they would during a real sleep of that length.
  if (platform::ReleasedWaiterCount() != released) {
    platform::WaitForReleasedWaiters(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void NdisGetCurrentSystemTime(PLARGE_INTEGER time) { KeQuerySystemTime(time); }
void NdisGetSystemUpTimeEx(PLARGE_INTEGER upTime) {
  // 10,000 units of 100 ns make one millisecond: 50,000,000 units read as 5,000 ms.
  upTime->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / 10000);  // 100-ns units
}

// ---- Timer objects -------------------------------------------------------------------

namespace {
constexpr uint64_t kTimerMagic = 0x54494D45524F424Aull;

// Lives in raw pool memory from allocation to NdisFreeTimerObject, and is also the context pointer
// of its scheduler timer, so it must outlive that timer.
struct NdisTimerObject {
  uint64_t magic;
  PNDIS_TIMER_FUNCTION function;
  std::atomic<PVOID> context;  // replaced by a set while a callback may be reading it
  ULONG tag;
  NDIS_HANDLE owner;
  sched::Timer* timer;
};

// The acquire load pairs with the release store in NdisSetTimerObject, so a callback that sees a
// new context also sees what was written to it before the set.
void TimerTrampoline(void* ctx) {
  auto* t = static_cast<NdisTimerObject*>(ctx);
  sched::meter::DriverCallout callout;
  t->function(nullptr, t->context.load(std::memory_order_acquire), nullptr, nullptr);
}

NdisTimerObject* Obj(NDIS_HANDLE h) {
  auto* t = static_cast<NdisTimerObject*>(h);
  if (!t || t->magic != kTimerMagic) sched::Fatal("not an NDIS timer object: %p", h);
  return t;
}
}  // namespace

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE handle, NDIS_TIMER_CHARACTERISTICS* c, PNDIS_HANDLE out) {
  if (!c || !out) return NDIS_STATUS_INVALID_PARAMETER;
  if (c->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
      c->Header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
      c->Header.Size < NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 || !c->TimerFunction)
    return NDIS_STATUS_INVALID_PARAMETER;
  // Asked only after the parameters passed, so a bad call reports INVALID_PARAMETER rather than a
  // resource failure. No failure path writes to `out`.
  if (platform::ndis::ShouldFail(platform::ndis::ObjectKind::Timer)) return NDIS_STATUS_RESOURCES;
  auto* t = static_cast<NdisTimerObject*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NdisTimerObject), c->AllocationTag));
  if (!t) return NDIS_STATUS_RESOURCES;
  t->magic = kTimerMagic;
  t->function = c->TimerFunction;
  // Pool memory runs no constructors, so the atomic has to be constructed in place; the other
  // members can simply be assigned.
  new (&t->context) std::atomic<PVOID>(c->FunctionContext);
  t->tag = c->AllocationTag;
  t->owner = handle;
  t->timer = sched::TimerCreate(TimerTrampoline, t);
  platform::ndis::NoteObject(platform::ndis::ObjectKind::Timer, handle, +1);
  *out = t;
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE h, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context) {
  sched::meter::PlatformScope scope;
  NdisTimerObject* t = Obj(h);
  // A null context keeps the one from the allocation or from an earlier set.
  if (function_context) t->context.store(function_context, std::memory_order_release);
  sched::Ticks due;
  // Relative times are negative, so subtracting adds them: -50,000 is due 50,000 ticks (5 ms) from
  // now. Other values, zero included, are absolute system times, moved to the scheduler's time
  // base and raised to now if already past.
  if (due_time.QuadPart < 0)
    due = sched::Now() - due_time.QuadPart;
  else
    due = std::max<sched::Ticks>(sched::Now(), due_time.QuadPart - platform::kSystemTimeEpoch);
  // Zero and negative periods both mean one shot. The cast comes before the multiplication so that
  // long periods are not computed in 32 bits.
  sched::Ticks period = period_ms > 0 ? static_cast<sched::Ticks>(period_ms) * sched::kTicksPerMs : 0;
  return sched::TimerSet(t->timer, due, period) ? TRUE : FALSE;
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE h) {
  sched::meter::PlatformScope scope;
  return sched::TimerCancel(Obj(h)->timer) ? TRUE : FALSE;
}

void NdisFreeTimerObject(NDIS_HANDLE h) {
  PASSIVE_LEVEL_ONLY();
  NdisTimerObject* t = Obj(h);
  // The timer goes first, while its callback can still use the object; only then are the magic and
  // the memory given up. The owner and tag are read from the object before it is freed.
  sched::TimerDestroy(t->timer);
  platform::ndis::NoteObject(platform::ndis::ObjectKind::Timer, t->owner, -1);
  t->magic = 0;
  ExFreePoolWithTag(t, t->tag);
}

// ---- Configuration -------------------------------------------------------------------

namespace platform::ndis {

// Every map key passes through here, so "NetworkAddress" and "NETWORKADDRESS" meet as
// "networkaddress". The unsigned cast is needed because tolower is undefined for negative char
// values.
std::string ConfigStore::Fold(const std::string& k) {
  std::string s = k;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Stores a fresh Value, so a keyword that held text or bytes before keeps none of them. An
// unreadable mark is held in its own map and survives the set.
void ConfigStore::SetInt(const std::string& k, ULONG v) {
  Value x;
  x.kind = Value::Integer;
  x.integer = v;
  values_[Fold(k)] = x;
}
void ConfigStore::SetString(const std::string& k, const std::u16string& t) {
  Value x;
  x.kind = Value::String;
  x.text = t;
  values_[Fold(k)] = x;
}
void ConfigStore::SetString(const std::string& k, const std::string& ascii) {
  SetString(k, std::u16string(ascii.begin(), ascii.end()));
}
void ConfigStore::SetBinary(const std::string& k, const std::vector<uint8_t>& b) {
  Value x;
  x.kind = Value::Binary;
  x.bytes = b;
  values_[Fold(k)] = x;
}
void ConfigStore::Remove(const std::string& k) { values_.erase(Fold(k)); }
void ConfigStore::Clear() {
  values_.clear();
  unreadable_.clear();
  network_address.clear();
  has_network_address = false;
  fail_open = false;
}
// The pointer leads into the map: a later set of the same keyword changes what it shows, and
// Remove or Clear leaves it dangling.
const ConfigStore::Value* ConfigStore::Find(const std::string& k) const {
  auto it = values_.find(Fold(k));
  return it == values_.end() ? nullptr : &it->second;
}
void ConfigStore::SetUnreadable(const std::string& k, bool on) { unreadable_[Fold(k)] = on; }
bool ConfigStore::IsUnreadable(const std::string& k) const {
  auto it = unreadable_.find(Fold(k));
  return it != unreadable_.end() && it->second;
}

namespace {
constexpr uint64_t kAdapterMagic = 0x414441505445524Full;
constexpr uint64_t kConfigMagic = 0x434F4E4649474844ull;
constexpr uint64_t kClosedConfigMagic = 0x434C4F534544434Full;
std::atomic<int> g_open_configs{0};

// A configuration handle: the store it reads and the parameters it handed out (valid
// until close, as the platform's are).
struct ConfigHandle {
  uint64_t magic;
  NDIS_HANDLE owner;
  ConfigStore* store;
  // Held by pointer so that addresses already handed out stay put when the vector grows.
  std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> params;
  // Also holds the bytes of binary values. The extra pointer matters for short strings, whose
  // characters may lie inside the string object and would move with it.
  std::vector<std::unique_ptr<std::u16string>> texts;
  std::vector<uint8_t> address;
};

// Closed handles stay allocated (their memory is the stand-in's, not the miniport's), so
// that a use after close is reported as such rather than read from freed memory.
std::mutex g_closed_lock;
// The vector is never destroyed, so it can still be used while static objects are being torn down
// at exit.
std::vector<ConfigHandle*>& Closed() {
  static auto* v = new std::vector<ConfigHandle*>;
  return *v;
}

// The live handle, or null (reported) when it was closed.
ConfigHandle* CH(NDIS_HANDLE h, const char* call) {
  auto* c = static_cast<ConfigHandle*>(h);
  if (c && c->magic == kClosedConfigMagic) {
    ReportViolation(c->owner, call, "configuration handle %p used after NdisCloseConfiguration", h);
    return nullptr;
  }
  if (!c || c->magic != kConfigMagic) sched::Fatal("not a configuration handle: %p", h);
  return c;
}

std::string KeywordText(const NDIS_STRING* k) {
  std::string s;
  if (!k || !k->Buffer) return s;
  // Length counts bytes, hence the halving. Characters are cut to 7 bits, so 0x0161 becomes 'a'. A
  // null string or buffer gives an empty keyword.
  for (USHORT i = 0; i < k->Length / 2; i++) s += static_cast<char>(k->Buffer[i] & 0x7F);
  return s;
}

// Takes bare digits only: signs, spaces and a "0x" prefix fail. "1F" is 31 in base 16 and fails in
// base 10.
bool ParseInt(const std::u16string& t, int base, ULONG* out) {
  if (t.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : t) {
    int d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    v = v * base + d;
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is;
    // "4294967296" is refused at its last digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<ULONG>(v);
  return true;
}
}  // namespace

Adapter::Adapter() : magic_(kAdapterMagic) {}
Adapter::~Adapter() { magic_ = 0; }
// Returns null for a foreign handle instead of stopping, which lets NdisOpenConfigurationEx answer
// with a failure status.
Adapter* Adapter::FromHandle(NDIS_HANDLE h) {
  auto* a = static_cast<Adapter*>(h);
  if (!a || a->magic_ != kAdapterMagic) return nullptr;
  return a;
}

NDIS_HANDLE OpenConfiguration(ConfigStore& store, NDIS_HANDLE owner) {
  auto* c = new ConfigHandle;
  c->magic = kConfigMagic;
  c->owner = owner;
  // Only the address is kept, so the store must outlive the handle.
  c->store = &store;
  NoteObject(ObjectKind::Configuration, owner, +1);
  g_open_configs++;
  return c;
}

int OpenConfigurationCount() { return g_open_configs.load(); }

}  // namespace platform::ndis

using namespace platform::ndis;

NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT* object, PNDIS_HANDLE out) {
  PASSIVE_LEVEL_ONLY();
  if (!object || !out) return NDIS_STATUS_INVALID_PARAMETER;
  Adapter* a = Adapter::FromHandle(object->NdisHandle);
  if (!a || a->config().fail_open || ShouldFail(ObjectKind::Configuration)) return NDIS_STATUS_FAILURE;
  *out = OpenConfiguration(a->config(), object->NdisHandle);
  return NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE h) {
  PASSIVE_LEVEL_ONLY();
  ConfigHandle* c = CH(h, __func__);
  if (!c) return;
  // From here on CH reports the handle as closed. The struct stays, but its parameters and texts
  // are freed, so pointers from earlier reads end here.
  c->magic = kClosedConfigMagic;
  c->params.clear();
  c->texts.clear();
  NoteObject(ObjectKind::Configuration, c->owner, -1);
  g_open_configs--;
  std::lock_guard<std::mutex> g(g_closed_lock);
  // Bounds the memory kept for reporting: the 1,025th close deletes the handle closed first, and
  // late use is recognised only for the newest 1,024.
  if (Closed().size() >= 1024) {
    delete Closed().front();
    Closed().erase(Closed().begin());
  }
  Closed().push_back(c);
}

void NdisReadConfiguration(NDIS_STATUS* status, PNDIS_CONFIGURATION_PARAMETER* parameter, NDIS_HANDLE h,
                           const NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type) {
  PASSIVE_LEVEL_ONLY();
  *parameter = nullptr;
  ConfigHandle* c = CH(h, __func__);
  if (!c) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  std::string k = KeywordText(keyword);
  const ConfigStore::Value* v = c->store->Find(k);
  if (!v || c->store->IsUnreadable(k)) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  auto p = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
  std::memset(p.get(), 0, sizeof(*p));
  if (v->kind == ConfigStore::Value::Integer) {
    // A registry number reads as an integer whatever type is asked for.
    p->ParameterType = NdisParameterInteger;
    p->ParameterData.IntegerData = v->integer;
  } else if (v->kind == ConfigStore::Value::String) {
    if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
      ULONG n;
      // Text is converted by the type asked for: "10" reads as 10 for an integer and as 16 for a
      // hex integer.
      if (!ParseInt(v->text, type == NdisParameterHexInteger ? 16 : 10, &n)) {
        *status = NDIS_STATUS_FAILURE;
        return;
      }
      p->ParameterType = type;
      p->ParameterData.IntegerData = n;
    } else {
      // A private copy, so a later write to the keyword does not change a parameter already handed
      // out.
      auto text = std::make_unique<std::u16string>(v->text);
      p->ParameterType = NdisParameterString;
      p->ParameterData.StringData.Buffer = text->data();
      // Length is in bytes and must fit a USHORT; 0xFFFE is the largest even value. A text of
      // 40,000 characters would need 80,000 bytes and is shown as 65,534.
      p->ParameterData.StringData.Length = static_cast<USHORT>(std::min<size_t>(text->size() * 2, 0xFFFE));
      p->ParameterData.StringData.MaximumLength = p->ParameterData.StringData.Length;
      c->texts.push_back(std::move(text));
    }
  } else {
    // Rounds up to whole 16-bit units: 5 bytes take 3 units. An empty value still gets one unit,
    // so the buffer pointer is valid.
    auto bytes = std::make_unique<std::u16string>(v->bytes.size() / 2 + 1, u'\0');
    std::memcpy(bytes->data(), v->bytes.data(), v->bytes.size());
    p->ParameterType = NdisParameterBinary;
    p->ParameterData.BinaryData.Length = static_cast<USHORT>(v->bytes.size());
    p->ParameterData.BinaryData.Buffer = bytes->data();
    c->texts.push_back(std::move(bytes));
  }
  *parameter = p.get();
  // Moving the unique_ptr passes on ownership without moving the parameter, so the address just
  // given to the caller stays right.
  c->params.push_back(std::move(p));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE h, const NDIS_STRING* keyword,
                            const NDIS_CONFIGURATION_PARAMETER* value) {
  PASSIVE_LEVEL_ONLY();
  ConfigHandle* c = CH(h, __func__);
  if (!c) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  std::string k = KeywordText(keyword);
  if (!value || k.empty()) {
    *status = NDIS_STATUS_INVALID_PARAMETER;
    return;
  }
  switch (value->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
      // Goes straight into the shared store, so other handles open on the same adapter see it at
      // their next read.
      c->store->SetInt(k, value->ParameterData.IntegerData);
      break;
    case NdisParameterString: {
      const NDIS_STRING& s = value->ParameterData.StringData;
      // Copies by Length, so the caller's string needs no terminator.
      c->store->SetString(k, std::u16string(s.Buffer, s.Buffer + s.Length / 2));
      break;
    }
    case NdisParameterBinary: {
      auto* b = static_cast<const uint8_t*>(value->ParameterData.BinaryData.Buffer);
      c->store->SetBinary(k, std::vector<uint8_t>(b, b + value->ParameterData.BinaryData.Length));
      break;
    }
    // Multi-strings end up here, with the store unchanged.
    default:
      *status = NDIS_STATUS_NOT_SUPPORTED;
      return;
  }
  *status = NDIS_STATUS_SUCCESS;
}

void NdisReadNetworkAddress(NDIS_STATUS* status, PVOID* network_address, UINT* length, NDIS_HANDLE h) {
  PASSIVE_LEVEL_ONLY();
  ConfigHandle* c = CH(h, __func__);
  if (!c || !c->store->has_network_address) {
    *status = NDIS_STATUS_FAILURE;
    *network_address = nullptr;
    *length = 0;
    return;
  }
  // The handle's own copy keeps the returned pointer independent of later changes to the store,
  // but the next call on the same handle overwrites it.
  c->address = c->store->network_address;
  *network_address = c->address.data();
  *length = static_cast<UINT>(c->address.size());
  *status = NDIS_STATUS_SUCCESS;
}
