// Fixture program: calls multimedia functions through the winmm.dll beside
// it (the bootstrap, when the test places it there) and compares each answer
// with the system library's own, checking from the caller's side that every
// callee-saved register and the stack pointer survive the call. Prints one
// line per check and exits 0 only when all of them held. With the argument
// "nameless" it calls the nameless ordinal 2 instead, which has no system
// function behind it.

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "bootstrap/splash/loading_splash.h"

#if !defined(__x86_64__)
#error "the caller fixture checks x86_64 registers"
#endif

namespace {

// What checked_call leaves: the callee's result, the stack pointer before
// and after the call, the eight callee-saved registers after it and the
// caller's canary word that sits just above the outgoing arguments.
struct CallRecord {
  uint64_t result;
  uint64_t rsp_after;
  uint64_t rsp_before;
  uint64_t saved[8];  // rbx rbp rsi rdi r12 r13 r14 r15
  uint64_t canary;
};

constexpr uint64_t kPatterns[8] = {
    0x1111222233334444ull, 0x2222333344445555ull, 0x3333444455556666ull, 0x4444555566667777ull,
    0x5555666677778888ull, 0x6666777788889999ull, 0x777788889999aaaaull, 0x88889999aaaabbbbull};
constexpr uint64_t kCanary = 0x5afe5afe5afe5afeull;

}  // namespace

extern "C" {
uint64_t g_checked_out;
uint64_t g_checked_rsp;
// checked_call(function, six arguments, record): calls the function with the
// arguments (four in registers, two on the stack) after loading the
// callee-saved registers with known patterns, then records what came back.
void checked_call(const void* function, const uint64_t* arguments, CallRecord* record);
}

asm(R"(
  .text
  .globl checked_call
checked_call:
  pushq %rbx
  pushq %rbp
  pushq %rsi
  pushq %rdi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $72, %rsp
  movq %r8, g_checked_out(%rip)
  movq %rcx, %rax
  movq 32(%rdx), %r10
  movq %r10, 32(%rsp)
  movq 40(%rdx), %r10
  movq %r10, 40(%rsp)
  movabsq $0x5afe5afe5afe5afe, %r10
  movq %r10, 48(%rsp)
  movq (%rdx), %rcx
  movq 16(%rdx), %r8
  movq 24(%rdx), %r9
  movq 8(%rdx), %rdx
  movabsq $0x1111222233334444, %rbx
  movabsq $0x2222333344445555, %rbp
  movabsq $0x3333444455556666, %rsi
  movabsq $0x4444555566667777, %rdi
  movabsq $0x5555666677778888, %r12
  movabsq $0x6666777788889999, %r13
  movabsq $0x777788889999aaaa, %r14
  movabsq $0x88889999aaaabbbb, %r15
  movq %rsp, g_checked_rsp(%rip)
  call *%rax
  movq g_checked_out(%rip), %r10
  movq %rax, 0(%r10)
  movq %rsp, 8(%r10)
  movq g_checked_rsp(%rip), %r11
  movq %r11, 16(%r10)
  movq %rbx, 24(%r10)
  movq %rbp, 32(%r10)
  movq %rsi, 40(%r10)
  movq %rdi, 48(%r10)
  movq %r12, 56(%r10)
  movq %r13, 64(%r10)
  movq %r14, 72(%r10)
  movq %r15, 80(%r10)
  movq 48(%r11), %rax
  movq %rax, 88(%r10)
  movq %r11, %rsp
  addq $72, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  ret
)");

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++g_failures;
}

bool registers_intact(const CallRecord& record) {
  if (record.rsp_after != record.rsp_before || record.canary != kCanary) return false;
  for (int i = 0; i < 8; ++i) {
    if (record.saved[i] != kPatterns[i]) return false;
  }
  return true;
}

template <typename T>
uint64_t to_word(T value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <typename... Args>
CallRecord call(const void* function, Args... args) {
  uint64_t arguments[6] = {to_word(args)...};
  CallRecord record{};
  checked_call(function, arguments, &record);
  return record;
}

template <typename Function>
const void* address_of(Function function) {
  return reinterpret_cast<const void*>(function);
}

HMODULE module_of(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(address), &module);
  return module;
}

std::wstring module_path(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring folder_of(HMODULE module) {
  const std::wstring path = module_path(module);
  return path.substr(0, path.find_last_of(L'\\'));
}

HMODULE system_winmm() {
  wchar_t path[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  std::wstring full = std::wstring(path, length) + L"\\winmm.dll";
  return LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
Function system_function(HMODULE system, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(system, name)));
}

// The splash's begin tick: 0 until something began the splash.
uint32_t splash_begin_tick(HMODULE winmm) {
  using GetLoadingStatus = int(WINAPI*)(vorla::splash::LoadingStatus*);
  const auto get = reinterpret_cast<GetLoadingStatus>(
      reinterpret_cast<void*>(GetProcAddress(winmm, "VorlaGetLoadingStatus")));
  vorla::splash::LoadingStatus status{};
  status.size = sizeof status;
  if (get == nullptr || !get(&status)) return 0xffffffff;
  return status.begin_tick;
}

// Calls the export at `ordinal` of our winmm.dll with no arguments.
int call_ordinal(HMODULE winmm, uintptr_t ordinal) {
  const auto function = reinterpret_cast<void(WINAPI*)()>(reinterpret_cast<void*>(
      GetProcAddress(winmm, reinterpret_cast<LPCSTR>(ordinal))));
  std::printf("calling ordinal %u\n", static_cast<unsigned>(ordinal));
  std::fflush(stdout);
  if (function == nullptr) return 2;
  function();
  std::printf("ordinal %u returned\n", static_cast<unsigned>(ordinal));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Our winmm.dll, found from an imported address without calling anything.
  HMODULE ours = module_of(address_of(&timeGetTime));
  if (argc > 1 && std::strcmp(argv[1], "nameless") == 0) return call_ordinal(ours, 2);

  check(splash_begin_tick(ours) == 0, "nothing began the splash before the first call");
  // The first forwarded call comes from a worker thread: it loads the system
  // library and begins the splash there, and later calls on this thread take
  // the cached address.
  DWORD from_worker = 0;
  std::thread([&] { from_worker = timeGetTime(); }).join();
  check(from_worker != 0, "first call from a worker thread answered");
  check(splash_begin_tick(ours) != 0, "the first forwarded call began the splash");

  HMODULE system = system_winmm();
  check(ours != nullptr && system != nullptr && ours != system,
        "the imported winmm.dll is not the system library");
  check(folder_of(ours) == folder_of(nullptr), "the imported winmm.dll is the one beside us");
  check(module_of(address_of(&timeGetTime)) == ours &&
            module_of(address_of(&waveOutGetNumDevs)) == ours &&
            module_of(address_of(&mciSendStringA)) == ours &&
            module_of(address_of(&timeSetEvent)) == ours,
        "imports are bound to our stubs");
  std::printf("ours=%p %ls\nsystem=%p %ls\n", static_cast<void*>(ours), module_path(ours).c_str(),
              static_cast<void*>(system), module_path(system).c_str());
  if (ours == nullptr || system == nullptr || ours == system) return 1;

  const auto system_time = system_function<decltype(&timeGetTime)>(system, "timeGetTime");
  const DWORD before = system_time();
  const CallRecord time = call(address_of(&timeGetTime));
  const DWORD after = system_time();
  check(registers_intact(time), "timeGetTime keeps registers and stack");
  check(static_cast<DWORD>(time.result) - before <= after - before,
        "timeGetTime answers the system clock");

  const auto system_devices =
      system_function<decltype(&waveOutGetNumDevs)>(system, "waveOutGetNumDevs");
  const CallRecord devices = call(address_of(&waveOutGetNumDevs));
  check(registers_intact(devices), "waveOutGetNumDevs keeps registers and stack");
  check(static_cast<UINT>(devices.result) == system_devices(),
        "waveOutGetNumDevs answers as the system");

  // Four arguments, one of them an output buffer the callee fills.
  const auto system_string = system_function<decltype(&mciSendStringA)>(system, "mciSendStringA");
  char expected[128] = {};
  const MCIERROR expected_error =
      system_string("sysinfo all quantity", expected, sizeof expected, nullptr);
  char got[128] = {};
  const CallRecord string = call(address_of(&mciSendStringA), "sysinfo all quantity", got,
                                 sizeof got, nullptr);
  check(registers_intact(string), "mciSendStringA keeps registers and stack");
  check(static_cast<MCIERROR>(string.result) == expected_error && std::strcmp(got, expected) == 0,
        "mciSendStringA answers as the system");
  std::printf("mciSendStringA answer=%lu text=%s\n", static_cast<unsigned long>(expected_error),
              expected);

  // Five arguments: the fifth travels on the stack, and only when it arrives
  // intact does the timer signal the event instead of calling it as code.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const CallRecord timer = call(address_of(&timeSetEvent), 1, 0, event, 0x1234,
                                TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
  check(registers_intact(timer), "timeSetEvent keeps registers and stack");
  check(timer.result != 0 && WaitForSingleObject(event, 10000) == WAIT_OBJECT_0,
        "timeSetEvent receives its stack argument");
  timeKillEvent(static_cast<UINT>(timer.result));
  CloseHandle(event);

  std::printf("%s\n", g_failures == 0 ? "all checks held" : "some checks failed");
  return g_failures == 0 ? 0 : 1;
}
