/*
 * Emulates Win32 events, their access lists and the WinSock start count on Linux. An event lives
 * in a mapped block, which for a named event is POSIX shared memory that several processes can
 * map; a process-local table turns handles into blocks and granted rights. Calls look the handle
 * up, then read or change one atomic state word and sleep or wake on it through a futex. Where the
 * names lock and the table mutex are both held, the names lock comes first; the reverse order
 * could deadlock.
 */
#include "platform/win32/kevents.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/sysimage.h"
#include "platform/win32/threads.h"

namespace {

using platform::io::Account;

// Trustees of an access-control entry.
enum Sid : uint32_t { kSidSystem = 1, kSidAdmins = 2, kSidUsers = 3, kSidAuthenticated = 4, kSidEveryone = 5,
                      kSidAccountBase = 16 };  // + Account: one account itself

constexpr uint32_t kMaxAces = 16;

struct Ace {
  uint32_t mask;
  uint32_t sid;
};

// What a PSECURITY_DESCRIPTOR points to here. The magic lets AsSd tell it from other memory, and
// count is the number of entries in use.
struct SecurityDescriptor {
  uint32_t magic;
  uint32_t count;
  Ace aces[kMaxAces];
};
constexpr uint32_t kSdMagic = 0x4C434144;  // "DACL"

// The shared block of one named event. Fixed-width fields only: 32-bit and 64-bit
// processes map the same block.
struct SharedEvent {
  uint32_t magic;
  // For example, 5 is signalled with generation 2. Keeping both in one word lets a single atomic
  // step change them together.
  std::atomic<uint32_t> state;  // bit 0 signalled; bits 1-31 pulse generation
  uint32_t manual_reset;
  uint32_t refs;                // handles in every process, under the names lock
  uint32_t owner;               // Account of the creator
  uint32_t ace_count;
  Ace aces[kMaxAces];
};
static_assert(sizeof(SharedEvent) == 24 + 8 * kMaxAces, "one layout for 32-bit and 64-bit processes");
// A lock inside the atomic would be private to one process, and the futex needs the bare 32-bit
// word.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constexpr uint32_t kEventMagic = 0x54564557;  // "WEVT"

// A mapping shared by a handle's entry and the calls using it; the last holder unmaps it.
using EventRef = std::shared_ptr<SharedEvent>;

struct EventHandle {
  EventRef block;
  std::string shm_name;
  DWORD access;
};

// Guards g_handles and g_next. It is not recursive, so code holding it must not call Lookup,
// NewHandle or CloseEventHandle.
std::mutex g_m;
std::map<HANDLE, EventHandle> g_handles;
uintptr_t g_next = 0x40000000;
std::atomic<int> g_wsa{0};
std::atomic<int> g_wsa_fail{0};

bool Holds(Account a, uint32_t sid) {
  switch (sid) {
    case kSidSystem: return a == Account::System;
    case kSidAdmins: return a == Account::System || a == Account::Administrator;
    case kSidUsers: return a != Account::System;
    case kSidAuthenticated:
    case kSidEveryone: return true;
    default: return sid == kSidAccountBase + static_cast<uint32_t>(a);
  }
}

DWORD MapGeneric(DWORD mask) {
  if (mask & GENERIC_ALL) mask = (mask & ~GENERIC_ALL) | EVENT_ALL_ACCESS;
  return mask;
}

// Adds up the rights of each entry that applies to the account. There are no deny entries, so
// their order does not matter.
DWORD Granted(const SharedEvent& e, Account a) {
  DWORD granted = 0;
  for (uint32_t i = 0; i < e.ace_count && i < kMaxAces; ++i)
    if (Holds(a, e.aces[i].sid)) granted |= MapGeneric(e.aces[i].mask);
  if (e.owner == static_cast<uint32_t>(a)) granted |= READ_CONTROL | WRITE_DAC;
  return granted;
}

uint64_t Hash(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Event names are case-sensitive: the name is hashed as it stands.
std::string ShmName(const std::string& name) {
  // The image root keeps apart systems that use the same event names. Hashing gives a fixed length
  // and keeps characters such as a slash out of the shared-memory name.
  return "/w32ev-" + Hex(Hash(platform::win32::ImageRoot())) + "-" + Hex(Hash(name));
}

// Serialises creation, opening and removal of names across processes.
class NamesLock {
 public:
  // Each object opens the file anew and flock belongs to that opening, so threads of one process
  // exclude each other too, and a nested NamesLock on one thread would wait forever. The lock goes
  // when the descriptor closes, even by process death.
  NamesLock() {
    const std::string root = platform::win32::ImageRoot();
    const std::string path = root.empty() ? std::string("/dev/shm/w32ev-names.lock") : root + "/events.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~NamesLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  NamesLock(const NamesLock&) = delete;
  NamesLock& operator=(const NamesLock&) = delete;

 private:
  int fd_ = -1;
};

SharedEvent* Map(int fd) {
  void* p = ::mmap(nullptr, sizeof(SharedEvent), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedEvent*>(p);
}

// Takes over the mapping. Its deleter unmaps but leaves refs alone: the caller has already counted
// this handle, and CloseEventHandle takes it off.
HANDLE NewHandle(SharedEvent* block, const std::string& shm, DWORD access) {
  EventRef ref(block, [](SharedEvent* e) { ::munmap(e, sizeof(SharedEvent)); });
  std::lock_guard<std::mutex> g(g_m);
  HANDLE h = reinterpret_cast<HANDLE>(g_next);
  g_next += 4;
  g_handles[h] = {std::move(ref), shm, access};
  return h;
}

// A reference to the handle's mapping: it stays mapped while the caller uses it, even
// when another thread closes the handle meanwhile.
bool Lookup(HANDLE h, DWORD need, EventRef* block) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((it->second.access & need) != need) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *block = it->second.block;
  return true;
}

// Leaves out FUTEX_PRIVATE_FLAG because waiters may be in other processes or behind another
// mapping of the same block.
long Futex(std::atomic<uint32_t>* addr, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, value, timeout, nullptr, 0);
}

// Opens the name's block when it exists (refs taken); nullptr with the last error set.
// *stale is set when the name holds no complete block (its creator died before finishing).
SharedEvent* OpenExisting(const std::string& shm, DWORD access, DWORD* granted_out, bool* stale = nullptr) {
  // The caller holds the names lock, since refs is a plain integer and the entries can be replaced
  // under that lock.
  const int fd = ::shm_open(shm.c_str(), O_RDWR, 0);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  struct stat st {};
  // A creator that died before ftruncate leaves a shorter object, and touching a mapping beyond
  // its end would raise SIGBUS.
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedEvent));
  SharedEvent* e = sized ? Map(fd) : nullptr;
  ::close(fd);
  if (!e || e->magic != kEventMagic) {
    if (e) ::munmap(e, sizeof(SharedEvent));
    if (stale) *stale = true;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // All or nothing: the handle gets exactly the rights asked for, and one missing right refuses
  // the open before refs is touched.
  const DWORD want = MapGeneric(access);
  const DWORD granted = Granted(*e, platform::win32::CallerAccount());
  if ((want & granted) != want) {
    ::munmap(e, sizeof(SharedEvent));
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  e->refs++;
  *granted_out = want;
  return e;
}

// The handles a process still holds when it exits are closed, as the system closes them.
struct CloseAtExit {
  // The object is defined after g_m and g_handles, so it is destroyed before them. Each handle is
  // picked under the mutex but closed outside it, as CloseEventHandle locks it again.
  ~CloseAtExit() {
    for (;;) {
      HANDLE h = nullptr;
      {
        std::lock_guard<std::mutex> g(g_m);
        if (g_handles.empty()) return;
        h = g_handles.begin()->first;
      }
      platform::win32::detail::CloseEventHandle(h);
    }
  }
} g_close_at_exit;

const SecurityDescriptor* AsSd(const void* p) {
  auto* sd = static_cast<const SecurityDescriptor*>(p);
  return sd && sd->magic == kSdMagic ? sd : nullptr;
}

}  // namespace

// Parses a DACL of allow entries into a descriptor that LocalFree releases.
// "D:(A;;GA;;;SY)(A;;0x100000;;;WD)" gives count 2: GENERIC_ALL for the system and mask 0x100000
// for everyone. One bad entry fails the whole string and leaves *sd unwritten. A bare "D:" is
// valid with count 0, which leaves only the owner's READ_CONTROL and WRITE_DAC for later opens.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size) {
  if (!sddl || !sd || revision != SDDL_REVISION_1 || std::strncmp(sddl, "D:", 2) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* out = new SecurityDescriptor{};
  out->magic = kSdMagic;
  const char* p = sddl + 2;
  while (*p == 'P' || *p == 'A' || *p == 'I' || *p == 'R') ++p;  // DACL flags (protected, auto-inherit)
  bool ok = true;
  while (*p && ok) {
    // (type;flags;rights;object;inherit-object;sid)
    std::string fields[6];
    ok = *p++ == '(';
    int f = 0;
    while (ok && *p && *p != ')') {
      if (*p == ';') {
        ok = ++f < 6;
      } else {
        fields[f] += *p;
      }
      ++p;
    }
    // Six fields mean five separators, and a seventeenth entry fails the string.
    ok = ok && *p == ')' && f == 5 && fields[0] == "A" && out->count < kMaxAces;
    if (!ok) break;
    ++p;
    uint32_t mask = 0;
    if (fields[2] == "GA") {
      mask = GENERIC_ALL;
    } else {
      char* end = nullptr;
      // Base 0 takes decimal, octal or 0x numbers; other letter codes stop strtoul early and fail
      // the end check.
      mask = static_cast<uint32_t>(std::strtoul(fields[2].c_str(), &end, 0));
      ok = !fields[2].empty() && !*end;
    }
    static const std::pair<const char*, uint32_t> kSids[] = {
        {"SY", kSidSystem}, {"BA", kSidAdmins}, {"BU", kSidUsers}, {"AU", kSidAuthenticated}, {"WD", kSidEveryone}};
    uint32_t sid = 0;
    for (const auto& [n, v] : kSids)
      if (fields[5] == n) sid = v;
    ok = ok && sid != 0;
    if (ok) out->aces[out->count++] = {mask, sid};
  }
  if (ok) {
    if (size) *size = sizeof(SecurityDescriptor);
    *sd = out;
    return 1;
  }
  delete out;
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Memory without the descriptor magic is left alone, and the result is null either way.
HLOCAL LocalFree(HLOCAL mem) {
  if (auto* sd = const_cast<SecurityDescriptor*>(AsSd(mem))) {
    sd->magic = 0;
    delete sd;
  }
  return nullptr;
}

// An existing name wins: the call opens it, ignores the reset mode, initial state and security
// given here, and reports ERROR_ALREADY_EXISTS. That open asks for EVENT_ALL_ACCESS, so an account
// with fewer rights is refused and has to use OpenEventA.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  const Account me = platform::win32::CallerAccount();
  if (!name) {
    // Unnamed: a private block only this process sees.
    auto* e = static_cast<SharedEvent*>(::mmap(nullptr, sizeof(SharedEvent), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (e == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    e->magic = kEventMagic;
    e->state.store(initial_state ? 1u : 0u);
    e->manual_reset = manual_reset ? 1u : 0u;
    e->refs = 1;
    e->owner = static_cast<uint32_t>(me);
    SetLastError(ERROR_SUCCESS);
    return NewHandle(e, "", EVENT_ALL_ACCESS);
  }
  const std::string shm = ShmName(name);
  NamesLock lock;
  if (!lock.held()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  DWORD granted = 0;
  bool stale = false;
  if (SharedEvent* e = OpenExisting(shm, EVENT_ALL_ACCESS, &granted, &stale)) {
    HANDLE h = NewHandle(e, shm, granted);
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  // Relies on the code OpenExisting set; a missing name or a stale block falls through to
  // creation.
  if (GetLastError() == ERROR_ACCESS_DENIED) return nullptr;
  // Creating in the global namespace takes a privilege a user account does not hold.
  if (me == Account::User && std::strncmp(name, "Global\\", 7) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Under the names lock a block without its magic is left by a dead creator: replace it.
  if (stale) ::shm_unlink(shm.c_str());
  // ftruncate fills the new object with zeros, so its magic reads 0 until the end. If sizing
  // fails, the short object counts as stale for the next creator.
  const int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0 || ::ftruncate(fd, sizeof(SharedEvent)) != 0) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SharedEvent* e = Map(fd);
  ::close(fd);
  if (!e) {
    ::shm_unlink(shm.c_str());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  e->state.store(initial_state ? 1u : 0u);
  e->manual_reset = manual_reset ? 1u : 0u;
  e->refs = 1;
  e->owner = static_cast<uint32_t>(me);
  const SecurityDescriptor* sd = security ? AsSd(security->lpSecurityDescriptor) : nullptr;
  if (sd) {
    e->ace_count = sd->count;
    std::memcpy(e->aces, sd->aces, sizeof(Ace) * sd->count);
  } else {
    e->ace_count = 3;
    e->aces[0] = {GENERIC_ALL, kSidSystem};
    e->aces[1] = {GENERIC_ALL, kSidAdmins};
    e->aces[2] = {GENERIC_ALL, kSidAccountBase + static_cast<uint32_t>(me)};
  }
  // Written last: if the creator dies earlier, the next one finds no magic and replaces the block.
  e->magic = kEventMagic;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(e, shm, EVENT_ALL_ACCESS);
}

HANDLE OpenEventA(DWORD access, BOOL, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string shm = ShmName(name);
  NamesLock lock;
  if (!lock.held()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  DWORD granted = 0;
  SharedEvent* e = OpenExisting(shm, access, &granted);
  if (!e) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(e, shm, granted);
}

BOOL SetEvent(HANDLE event) {
  EventRef e;
  if (!Lookup(event, EVENT_MODIFY_STATE, &e)) return 0;
  e->state.fetch_or(1u);
  // Wakes all sleepers, also for an auto-reset event; the exchange in WaitForSingleObject lets one
  // take the signal and the rest sleep again.
  Futex(&e->state, FUTEX_WAKE, INT_MAX, nullptr);
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  EventRef e;
  if (!Lookup(event, EVENT_MODIFY_STATE, &e)) return 0;
  e->state.fetch_and(~1u);
  return 1;
}

BOOL PulseEvent(HANDLE event) {
  EventRef e;
  if (!Lookup(event, EVENT_MODIFY_STATE, &e)) return 0;
  uint32_t v = e->state.load();
  // Clears the signal and steps the generation at once: 5 (signalled, generation 2) becomes 6
  // (clear, generation 3). Waits that began at generation 2 end, while later ones start from 3.
  while (!e->state.compare_exchange_weak(v, (v & ~1u) + 2u)) {
  }
  Futex(&e->state, FUTEX_WAKE, INT_MAX, nullptr);
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // A result of 0 or more is the finished answer for another kind of object; a negative one leaves
  // the handle to the event table.
  const int64_t other = platform::win32::detail::WaitOtherObject(handle, milliseconds);
  if (other >= 0) return static_cast<DWORD>(other);
  EventRef e;
  if (!Lookup(handle, SYNCHRONIZE, &e)) return WAIT_FAILED;
  const uint32_t start_gen = e->state.load() >> 1;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // An absolute deadline keeps repeated wake-ups from lengthening the wait. With 1500 ms and a
  // clock at 700000000 ns, the nanoseconds reach 1200000000 and carry, giving 2 s and 200000000
  // ns.
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    uint32_t v = e->state.load();
    if (v & 1u) {
      // Manual reset leaves the bit set. For auto-reset, the waiter whose exchange clears it wins;
      // a loser reads the state afresh.
      if (e->manual_reset || e->state.compare_exchange_strong(v, v & ~1u)) return WAIT_OBJECT_0;
      continue;
    }
    if ((v >> 1) != start_gen) return WAIT_OBJECT_0;  // pulsed while we waited
    if (milliseconds == 0) return WAIT_TIMEOUT;
    timespec rel{};
    const timespec* timeout = nullptr;
    if (milliseconds != 0xFFFFFFFFu) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns <= 0) return WAIT_TIMEOUT;
      rel.tv_sec = static_cast<time_t>(ns / 1000000000LL);
      rel.tv_nsec = static_cast<long>(ns % 1000000000LL);
      timeout = &rel;
    }
    // The kernel sleeps only while the word still equals v, so a set or pulse since the load is
    // not missed.
    Futex(&e->state, FUTEX_WAIT, v, timeout);
  }
}

BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
  EventRef e;
  if (!Lookup(handle, WRITE_DAC, &e)) return 0;
  const SecurityDescriptor* d = AsSd(sd);
  if (!(info & DACL_SECURITY_INFORMATION) || !d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // OpenExisting reads the entries under this lock. Handles already open keep the rights they were
  // given.
  NamesLock lock;
  if (!lock.held()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  e->ace_count = d->count;
  std::memcpy(e->aces, d->aces, sizeof(Ace) * d->count);
  return 1;
}

int WSAStartup(WORD version, LPWSADATA data) {
  int fail = g_wsa_fail.load();
  if (!fail) fail = std::atoi(platform::win32::ImageFault("wsastartup", "0").c_str());
  if (fail) return fail;
  if (data) {
    std::memset(data, 0, sizeof(*data));
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
  }
  g_wsa++;
  return 0;
}

int WSACleanup() {
  int v = g_wsa.load();
  // A failed exchange reloads v, so the count never drops below zero. v ends as the value before
  // the decrement: 1 succeeds, 0 reports WSANOTINITIALISED.
  while (v > 0 && !g_wsa.compare_exchange_weak(v, v - 1)) {
  }
  return v > 0 ? 0 : WSANOTINITIALISED;
}

namespace platform::win32 {
int EventHandleCount() {
  std::lock_guard<std::mutex> g(g_m);
  return static_cast<int>(g_handles.size());
}
int WsaStartupCount() { return g_wsa.load(); }
void InjectWsaStartupFailure(int error) { g_wsa_fail.store(error); }

namespace detail {
// Returns -1 for a handle not in the table, 0 when not signalled and 1 when signalled, clearing an
// auto-reset signal. It checks no access rights and does not notice pulses.
int TryTakeEvent(HANDLE h) {
  EventRef e;
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_handles.find(h);
    if (it == g_handles.end()) return -1;
    e = it->second.block;
  }
  uint32_t v = e->state.load();
  while (v & 1u) {
    if (e->manual_reset || e->state.compare_exchange_weak(v, v & ~1u)) return 1;
  }
  return 0;
}

bool CloseEventHandle(HANDLE h) {
  EventHandle eh{};
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_handles.find(h);
    if (it == g_handles.end()) return false;
    eh = it->second;
    g_handles.erase(it);
  }
  if (eh.shm_name.empty()) return true;  // private: unmapped with its last reference
  NamesLock lock;
  // The copy in eh keeps the block mapped for this decrement. Removing the name leaves mappings
  // still used by waits intact, and a later create of the same name starts a new event.
  if (--eh.block->refs == 0) ::shm_unlink(eh.shm_name.c_str());
  return true;
}
}  // namespace detail
}  // namespace platform::win32
