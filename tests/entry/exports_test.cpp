// The runtime DLL's exports and start-up state, through the DLL of this
// build. The start-up state is process-wide and moves only forward, so every
// scenario runs in its own child process (the DISABLED_ cases below), with
// the DLL copied into a scratch folder so that its log lands there.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/entry/test_seam.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::ChildResult;
using testing::read_file;
using testing::run_test_in_child;
using testing::ScratchFolder;
using testing::test_program_folder;

// Runs the runtime DLL through its start-up roads and checks both what its exports return and what
// it logs. A parent test calls run_child, which copies the DLL, starts one disabled case in a new
// process and collects its exit code, output and log. In the child, start_child installs the fake
// session, whose behaviour is steered by fields of g_fake that the case sets before it calls an
// export. The environment variables named here carry the folder and the scenario's settings from
// parent to child.
constexpr wchar_t kFolderVariable[] = L"VORLA_TEST_RUNTIME_FOLDER";
constexpr wchar_t kQuitVariable[] = L"VORLA_TEST_QUIT_AFTER_PUMPS";
constexpr wchar_t kOwnsThreadVariable[] = L"VORLA_TEST_LAUNCHER_OWNS_THREAD";
constexpr uint32_t kNone = 0, kLateNative = 3, kPrepared = 2, kFailed = 4;

// ---------------------------------------------------------------------------
// Child side: the runtime DLL and fakes for the startup session.

std::wstring environment(const wchar_t* name) {
  // GetEnvironmentVariableW returns the needed size when the buffer is too small, so a length of
  // 1024 or more means the value did not fit. Such a value and an unset variable both give an
  // empty string.
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

// Looks up each export by name at the moment of the call, so the test program needs no import
// library and loads the DLL from the folder the parent chose.
class RuntimeDll {
 public:
  RuntimeDll() {
    const std::filesystem::path folder = environment(kFolderVariable);
    // The full path picks the scratch copy; the bare name could find the system's d3d8.dll
    // instead.
    module_ = LoadLibraryW((folder / "d3d8.dll").wstring().c_str());
  }
  ~RuntimeDll() = default;  // never unloaded: the runtime pins itself in real use

  bool loaded() const { return module_ != nullptr; }
  template <typename Function>
  Function get(const char* name) const {
    // The step through void* keeps compilers from warning about a cast between unrelated function
    // types. A name that is not exported gives null, so a caller that invokes the result at once
    // relies on the export being there.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  IDirect3D8* create(UINT sdk) const {
    return get<IDirect3D8*(WINAPI*)(UINT)>("Direct3DCreate8")(sdk);
  }
  void prepare() const { get<void(WINAPI*)()>("VorlaPrepareStartupGraphics")(); }
  VorlaTestStartupSnapshot snapshot() const {
    VorlaTestStartupSnapshot out{};
    get<VorlaTestGetStartupSnapshotFn>("VorlaTestGetStartupSnapshot")(&out);
    return out;
  }
  void install(const VorlaTestStartupServices* services) const {
    get<VorlaTestSetStartupServicesFn>("VorlaTestSetStartupServices")(services);
  }

 private:
  HMODULE module_ = nullptr;
};

// The caller's floating-point set-up, chosen unlike anyone's default, and
// what the fakes leave behind to prove that the export restores it.
constexpr uint16_t kCallerX87 = 0x007F;  // single precision, all masked
// This is the default 0x1F80 with bit 15 (flush-to-zero) and bit 6 (denormals-are-zero) added.
constexpr uint32_t kCallerMxcsr = 0x9FC0;  // flush-to-zero, denormals-are-zero
// Bits 8 to 11 are all set here and all clear in kCallerX87: extended precision and rounding
// toward zero against single precision and rounding to nearest.
constexpr uint16_t kScrambledX87 = 0x0F7F;
constexpr uint32_t kScrambledMxcsr = 0x1F80 | 0x6000;  // round toward zero

uint16_t read_x87() {
  uint16_t word = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(word));
  return word;
}
uint32_t read_mxcsr() {
  uint32_t word = 0;
  __asm__ __volatile__("stmxcsr %0" : "=m"(word));
  return word;
}
void load_floating_point(uint16_t x87, uint32_t mxcsr) {
  __asm__ __volatile__("fldcw %0" : : "m"(x87));
  __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
}
// The fakes for begin, pump and gate call this, so an export that did not put the caller's control
// words back would return with these values in place.
void scramble_floating_point() { load_floating_point(kScrambledX87, kScrambledMxcsr); }

// A COM object with only IUnknown: the runtime touches nothing else of a
// factory it merely hands on.
class FakeFactory : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Reaching zero destroys nothing, because the object is a member of the global g_fake. The count
  // is there to be compared.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  // The object is no real IDirect3D8. The cast works only while callers stay within the first
  // three virtual functions, which the two interfaces share.
  IDirect3D8* as_factory() { return reinterpret_cast<IDirect3D8*>(this); }

  // Starts at one for the reference the test itself holds.
  ULONG references = 1;
};

// The script and the record of the fake session in one: a case sets results and pump counts
// beforehand, and the fakes add up how often they were called.
struct FakeSession {
  int begun = 0;
  int pumps = 0;
  int quits = 0;
  int gate_calls = 0;
  int begin_result = 1;
  int owns_thread = 0;
  uint32_t state = 0;
  uint32_t state_after_pumps = 0;
  int state_change_pump = -1;  // pump count at which state becomes state_after_pumps
  int factory_at_pump = -1;    // pump count from which take_factory yields the factory
  int initialization_result = 1;
  FakeFactory factory;
  const RuntimeDll* dll = nullptr;
  int reentrant_creates = 0;  // Direct3DCreate8 calls made from inside a pump
  // Starts as a non-null marker, so that a null afterwards proves the call was made and refused.
  IDirect3D8* reentrant_result = reinterpret_cast<IDirect3D8*>(1);
};
FakeSession g_fake;

int fake_begin() {
  ++g_fake.begun;
  scramble_floating_point();
  return g_fake.begin_result;
}
void fake_pump() {
  ++g_fake.pumps;
  scramble_floating_point();
  // The count was raised just above, so a value of 3 changes the state during the third pump. The
  // default of -1 matches no count, and the state then stays as it is.
  if (g_fake.pumps == g_fake.state_change_pump) g_fake.state = g_fake.state_after_pumps;
  // Uses up the whole number in one pump: a value of 2 makes two calls in the first pump and none
  // in later ones.
  for (; g_fake.reentrant_creates > 0; --g_fake.reentrant_creates) {
    g_fake.reentrant_result = g_fake.dll->create(220);
  }
}
int fake_owns_thread() { return g_fake.owns_thread; }
uint32_t fake_state() { return g_fake.state; }
IDirect3D8* fake_take_factory() {
  // A negative pump number means that no factory ever comes. Otherwise null is returned until that
  // pump has run, which keeps the caller waiting.
  if (g_fake.factory_at_pump < 0 || g_fake.pumps < g_fake.factory_at_pump) return nullptr;
  // Each successful take gives the caller a reference of its own, as a COM getter does.
  g_fake.factory.AddRef();
  return g_fake.factory.as_factory();
}
void fake_quit() {
  ++g_fake.quits;
  std::fputs("[fake session: quit]\n", stdout);
  // Flushed at once, because the process is expected to end soon after and buffered text might not
  // reach the parent.
  std::fflush(stdout);
}
// Hands the factory on unchanged and adds no reference, so the counts seen later come from the
// runtime and the fake alone.
IDirect3D8* identity_proxy(IDirect3D8* factory) { return factory; }
int fake_gate() {
  ++g_fake.gate_calls;
  scramble_floating_point();
  return g_fake.initialization_result;
}

// The order has to follow the members of VorlaTestStartupServices. The null entry is make_proxy,
// which start_child fills in for the cases that want it.
VorlaTestStartupServices g_services{fake_begin,        fake_pump, fake_owns_thread, fake_state,
                                    fake_take_factory, fake_quit, nullptr,          fake_gate};

// Loads the runtime, installs the fakes and sets the caller's floating point.
const RuntimeDll& start_child(bool with_identity_proxy = false) {
  // Static, so that the pointer kept in g_fake stays valid until the process ends.
  static RuntimeDll dll;
  EXPECT_TRUE(dll.loaded());
  g_fake.dll = &dll;
  g_services.make_proxy = with_identity_proxy ? identity_proxy : nullptr;
  dll.install(&g_services);
  // Done last, so that loading the DLL and installing the services cannot disturb the values
  // before the case calls an export.
  load_floating_point(kCallerX87, kCallerMxcsr);
  return dll;
}

void expect_caller_floating_point() {
  // The mask 0x1F3F keeps the exception masks, precision, rounding and infinity bits and drops the
  // reserved ones. The caller's word gives 0x003F, while the scrambled one would give 0x0F3F and
  // fail.
  EXPECT_EQ(read_x87() & 0x1F3F, kCallerX87 & 0x1F3F);
  EXPECT_EQ(read_mxcsr() & ~0x3Fu, kCallerMxcsr & ~0x3Fu);  // exception flags are sticky
}

TEST(EntryChild, DISABLED_SessionEndsWithoutFactory) {
  const RuntimeDll& dll = start_child();
  // The state turns to 3 in the third pump and no factory is offered, so preparation must stop
  // waiting right there, with the pump count at 3.
  g_fake.state_change_pump = 3;
  g_fake.state_after_pumps = 3;  // ended without a factory
  dll.prepare();
  expect_caller_floating_point();
  EXPECT_EQ(dll.snapshot().state, kFailed);
  EXPECT_EQ(g_fake.begun, 1);
  EXPECT_EQ(g_fake.pumps, 3);

  EXPECT_EQ(dll.create(220), nullptr);
  EXPECT_EQ(dll.snapshot().refused_requests, 1u);

  // A second call returns at once: nothing of the session runs again.
  dll.prepare();
  EXPECT_EQ(g_fake.begun, 1);
  EXPECT_EQ(g_fake.pumps, 3);
  EXPECT_EQ(g_fake.gate_calls, 1);
  EXPECT_EQ(dll.snapshot().state, kFailed);
}

TEST(EntryChild, DISABLED_SessionThatDoesNotBegin) {
  const RuntimeDll& dll = start_child();
  // The state stays 0 and no factory is set, so the result of begin is what has to end the wait.
  g_fake.begin_result = 0;
  dll.prepare();
  expect_caller_floating_point();
  EXPECT_EQ(dll.snapshot().state, kFailed);
  EXPECT_EQ(g_fake.pumps, 1) << "one pump before the loop notices";
}

TEST(EntryChild, DISABLED_NoPreparation) {
  const RuntimeDll& dll = start_child();
  EXPECT_EQ(dll.snapshot().state, kNone);
  // Every call on the late road makes its own factory over the system runtime.
  IDirect3D8* first = dll.create(220);
  IDirect3D8* second = dll.create(220);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Zero shows that the second factory has a count of its own. The first one stays alive for the
  // device part below.
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(dll.snapshot().state, kLateNative);
  EXPECT_EQ(dll.snapshot().refused_requests, 0u);
  EXPECT_EQ(g_fake.gate_calls, 1) << "initialisation runs once";

  dll.prepare();
  // Once Direct3DCreate8 has settled on the late road, a later preparation must not start a
  // session.
  EXPECT_EQ(g_fake.begun, 0);
  EXPECT_EQ(dll.snapshot().state, kLateNative);

  // The factory works on a real window.
  ASSERT_GE(first->GetAdapterCount(), 1u);
  D3DADAPTER_IDENTIFIER8 identifier{};
  EXPECT_EQ(first->GetAdapterIdentifier(0, 0, &identifier), S_OK);
  EXPECT_NE(identifier.Description[0], '\0');
  HWND window = CreateWindowExW(0, L"STATIC", L"late native", WS_OVERLAPPEDWINDOW, 0, 0, 320,
                                240, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Width and height stay zero, so Direct3D takes the back buffer's size from the window's client
  // area.
  D3DPRESENT_PARAMETERS parameters{};
  parameters.Windowed = TRUE;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  parameters.hDeviceWindow = window;
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(first->CreateDevice(0, D3DDEVTYPE_HAL, window, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                &parameters, &device),
            S_OK);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF204060, 1.0f, 0), S_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  // Frames spread over more than half a second give the device timing line.
  for (int frame = 0; frame < 12; ++frame) {
    // Twelve waits of 60 ms add up to about 720 ms, past the half second needed.
    Sleep(60);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  }
  IDirect3D8* parent = nullptr;
  ASSERT_EQ(device->GetDirect3D(&parent), S_OK);
  EXPECT_EQ(parent, first) << "the game's own factory";
  // GetDirect3D added a reference. Without this release the factory's own release below could not
  // reach zero.
  parent->Release();
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(first->Release(), 0u);
  DestroyWindow(window);

  // After a successful initialisation the other exports reach the system
  // runtime and answer what it answers.
  wchar_t system_folder[MAX_PATH];
  ASSERT_NE(GetSystemDirectoryW(system_folder, MAX_PATH), 0u);
  // The scratch DLL has the same file name and is already loaded, so the system's copy is asked
  // for by its full path.
  HMODULE system = LoadLibraryExW((std::wstring(system_folder) + L"\\d3d8.dll").c_str(),
                                  nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(system, nullptr);
  // If both handles were the same module, the comparison below would set the runtime's answers
  // against themselves and prove nothing.
  ASSERT_NE(system, GetModuleHandleW((std::filesystem::path(environment(kFolderVariable)) /
                                      "d3d8.dll").wstring().c_str()));
  using ValidatePixel = HRESULT(WINAPI*)(const DWORD*, const D3DCAPS8*, BOOL, char**);
  const auto ours = dll.get<ValidatePixel>("ValidatePixelShader");
  const auto theirs = reinterpret_cast<ValidatePixel>(
      reinterpret_cast<void*>(GetProcAddress(system, "ValidatePixelShader")));
  ASSERT_NE(theirs, nullptr);
  // The smallest valid pixel shader: the version token for ps.1.1 and then the end token.
  const DWORD valid[] = {0xFFFF0101, 0x0000FFFF};
  // Here an end token stands where the version token belongs, so validation has to refuse it.
  const DWORD invalid[] = {0xFFFF, 0x0000FFFF};
  for (const DWORD* shader : {valid, invalid}) {
    char* errors = nullptr;
    EXPECT_EQ(ours(shader, nullptr, FALSE, &errors), theirs(shader, nullptr, FALSE, &errors))
        << std::hex << shader[0];
  }
  // Passes no place for the error text as well, which the export has to accept.
  EXPECT_NE(ours(invalid, nullptr, FALSE, nullptr), S_OK);
  dll.get<void(WINAPI*)()>("DebugSetMute")();
}

TEST(EntryChild, DISABLED_DriverAlreadyLoaded) {
  const RuntimeDll& dll = start_child();
  // Loaded before preparation on purpose: a driver module with this name in the process must make
  // the runtime refuse before the session begins.
  ASSERT_NE(LoadLibraryW((test_program_folder() / "e2_d3d8_driver_mfc.dll").wstring().c_str()),
            nullptr);
  dll.prepare();
  expect_caller_floating_point();
  EXPECT_EQ(dll.snapshot().state, kFailed);
  EXPECT_EQ(g_fake.begun, 0);
  EXPECT_EQ(dll.create(220), nullptr);
  EXPECT_EQ(dll.snapshot().refused_requests, 1u);
}

TEST(EntryChild, DISABLED_InitialisationFails) {
  const RuntimeDll& dll = start_child();
  g_fake.initialization_result = 0;
  dll.prepare();
  expect_caller_floating_point();
  EXPECT_EQ(dll.snapshot().state, kFailed);
  EXPECT_EQ(dll.snapshot().once_flag, 3u);
  EXPECT_EQ(g_fake.begun, 0);

  // A non-null marker, so that the null expected later proves the export wrote to the pointer.
  char* errors = reinterpret_cast<char*>(1);
  const DWORD token = 0xFFFF;
  EXPECT_EQ(dll.get<HRESULT(WINAPI*)(const DWORD*, const D3DCAPS8*, BOOL, char**)>(
                "ValidatePixelShader")(&token, nullptr, FALSE, &errors),
            E_FAIL);
  EXPECT_EQ(errors, nullptr);
  errors = reinterpret_cast<char*>(1);
  EXPECT_EQ(
      dll.get<HRESULT(WINAPI*)(const DWORD*, const DWORD*, const D3DCAPS8*, BOOL, char**)>(
          "ValidateVertexShader")(&token, &token, nullptr, FALSE, &errors),
      E_FAIL);
  EXPECT_EQ(errors, nullptr);
  // The same refusal without an error pointer: the export must not write through null.
  EXPECT_EQ(dll.get<HRESULT(WINAPI*)(const DWORD*, const D3DCAPS8*, BOOL, char**)>(
                "ValidatePixelShader")(&token, nullptr, FALSE, nullptr),
            E_FAIL);
  // An arbitrary marker. If it survives the call, the export has left the thread's last error
  // alone.
  SetLastError(4242);
  dll.get<void(WINAPI*)()>("DebugSetMute")();
  EXPECT_EQ(GetLastError(), 4242u) << "DebugSetMute must do nothing";

  EXPECT_EQ(dll.create(220), nullptr);
  EXPECT_EQ(dll.snapshot().refused_requests, 1u);
  EXPECT_EQ(g_fake.gate_calls, 1) << "a failed initialisation is not retried";
}

TEST(EntryChild, DISABLED_InitialisationFailsOnTheLateRoad) {
  const RuntimeDll& dll = start_child();
  g_fake.initialization_result = 0;
  EXPECT_EQ(dll.create(220), nullptr);
  // On this road the state still becomes late native, although the factory is refused. After a
  // failed preparation it is kFailed.
  EXPECT_EQ(dll.snapshot().state, kLateNative);
  EXPECT_EQ(dll.snapshot().refused_requests, 1u);
}

TEST(EntryChild, DISABLED_Prepared) {
  const RuntimeDll& dll = start_child(true);
  g_fake.owns_thread = environment(kOwnsThreadVariable) == L"1" ? 1 : 0;
  // The factory can first be taken after the fourth pump, so preparation really has to wait for
  // it.
  g_fake.factory_at_pump = 4;
  // Both calls come from inside the first pump, long before a factory exists. They must return
  // null at once, and they account for the two refused requests below.
  g_fake.reentrant_creates = 2;  // the game asks while preparation runs
  dll.prepare();
  expect_caller_floating_point();
  EXPECT_EQ(g_fake.reentrant_result, nullptr);
  const VorlaTestStartupSnapshot snapshot = dll.snapshot();
  EXPECT_EQ(snapshot.state, kPrepared);
  EXPECT_EQ(snapshot.prepared_sdk_version, 220u);
  EXPECT_EQ(snapshot.refused_requests, 2u);
  // One reference from the start plus one from fake_take_factory makes two. The identity proxy
  // adds none.
  const ULONG retained = g_fake.factory.references;
  EXPECT_EQ(retained, 2u) << "the test's own reference and the runtime's";

  IDirect3D8* first = dll.create(220);
  IDirect3D8* second = dll.create(220);
  EXPECT_EQ(first, g_fake.factory.as_factory());
  EXPECT_EQ(second, first);
  // Each successful create adds one reference for its caller, so two calls take the count from 2
  // to 4.
  EXPECT_EQ(g_fake.factory.references, retained + 2);
  EXPECT_EQ(dll.create(120), nullptr);
  EXPECT_EQ(dll.snapshot().refused_requests, 2u) << "another SDK version is not counted";
  // The refused request must not leave a reference behind.
  EXPECT_EQ(g_fake.factory.references, retained + 2);

  const int pumps = g_fake.pumps;
  dll.prepare();
  EXPECT_EQ(g_fake.begun, 1);
  EXPECT_EQ(g_fake.pumps, pumps);
  EXPECT_EQ(dll.snapshot().state, kPrepared);
}

TEST(EntryChild, DISABLED_LauncherQuit) {
  const RuntimeDll& dll = start_child();
  g_fake.owns_thread = 1;
  // The parent has to set this variable, since std::stoi throws on an empty string.
  g_fake.state_change_pump = std::stoi(environment(kQuitVariable));
  g_fake.state_after_pumps = 4;
  dll.prepare();
  // The parent looks for this line to learn whether control came back from preparation, which must
  // not happen after a quit.
  std::fputs("[prepare returned]\n", stdout);
  std::fflush(stdout);
  ADD_FAILURE() << "the process should have ended";
}

// ---------------------------------------------------------------------------
// Parent side.

struct ChildRun {
  ChildResult result;
  // Stays empty if the child wrote no log.
  std::string log;
};

// Needs the built DLL in the bin folder two levels above the test program. The settings file and
// the DLL are in place before the child starts, because the runtime may read them as soon as it
// loads, and the log is read before the scratch folder goes out of scope.
ChildRun run_child(const std::string& test, std::vector<std::wstring> environment = {},
                   const std::string& settings = {}) {
  ScratchFolder folder;
  if (!settings.empty()) testing::write_file(folder / "VORLA.ini", settings);
  const std::filesystem::path runtime = test_program_folder().parent_path().parent_path() /
                                        "bin" / "d3d8.dll";
  std::filesystem::copy_file(runtime, folder / "d3d8.dll");
  // Tells the child where RuntimeDll finds its copy. It is added to whatever variables the caller
  // passed.
  environment.push_back(std::wstring(kFolderVariable) + L"=" + folder.path().wstring());
  ChildRun run{run_test_in_child("EntryChild.DISABLED_" + test, {}, environment), {}};
  const std::filesystem::path log = folder / "VORLA" / "Diagnostics" / "VORLA.log";
  // With no log the text stays empty: checks for a line then fail, while checks for its absence
  // pass.
  if (std::filesystem::exists(log)) run.log = read_file(log);
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StartupExport, SessionEndingWithoutFactoryLeavesFailed) {
  for (const char* scenario : {"SessionEndsWithoutFactory", "SessionThatDoesNotBegin"}) {
    const ChildRun run = run_child(scenario, {}, "[Diagnostics]\r\nLogLevel=3\r\n");
    EXPECT_EQ(run.result.exit_code, 0u) << scenario << "\n" << run.result.output;
    // No launcher window ever took over, so the failure itself ends the splash.
    EXPECT_TRUE(contains(run.log, "phase=launcher ready")) << run.log;
    EXPECT_TRUE(contains(run.log, "MP2 launcher settings authority: game_adapter=0 "
                                  "legacy_retained=1"))
        << run.log;
    EXPECT_FALSE(contains(run.log, "startup graphics ready")) << run.log;
  }
}

TEST(StartupExport, DriverAlreadyLoadedRefusesPreparation) {
  const ChildRun run = run_child("DriverAlreadyLoaded");
  EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
  EXPECT_TRUE(contains(run.log, "[ERROR] ")) << run.log;
  EXPECT_TRUE(contains(
      run.log, "MP2 early graphics preparation refused: driver already loaded; no Vulkan retry"))
      << run.log;
}

TEST(StartupExport, FailedInitialisationRefusesEveryExport) {
  for (const char* scenario : {"InitialisationFails", "InitialisationFailsOnTheLateRoad"}) {
    const ChildRun run = run_child(scenario);
    EXPECT_EQ(run.result.exit_code, 0u) << scenario << "\n" << run.result.output;
    // A failed initialisation must not be reported as a fallback to the system runtime, not even
    // where Direct3DCreate8 was called without preparation.
    EXPECT_FALSE(contains(run.log, "native fallback")) << run.log;
  }
}

TEST(StartupExport, PreparedProxyIsHandedOutForSdk220) {
  const ChildRun run = run_child("Prepared", {std::wstring(kOwnsThreadVariable) + L"=1"},
                                 "[Diagnostics]\r\nLogLevel=3\r\n");
  EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
  // The launcher window took the splash's place.
  EXPECT_TRUE(contains(run.log, "phase=renderer reached")) << run.log;
  EXPECT_TRUE(contains(run.log, "phase=launcher ready")) << run.log;
  EXPECT_TRUE(contains(run.log, "MP2 isolated startup graphics ready: sdk=220 elapsed_ms="))
      << run.log;
  EXPECT_TRUE(contains(run.log, "selected=Native retained_reference=1 Native_parent_discovery=0"))
      << run.log;
  // The count is the two calls that the child makes from inside its first pump.
  EXPECT_TRUE(contains(run.log, "MP2 startup concurrent requests refused without waiting: count=2"))
      << run.log;
}

TEST(StartupExport, WithoutALauncherWindowTheSplashOutlivesPreparation) {
  // The same child case as above with one difference: the launcher does not own the thread. The
  // missing line below therefore depends on that alone.
  const ChildRun run = run_child("Prepared", {std::wstring(kOwnsThreadVariable) + L"=0"},
                                 "[Diagnostics]\r\nLogLevel=3\r\n");
  EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
  EXPECT_TRUE(contains(run.log, "phase=renderer reached")) << run.log;
  EXPECT_FALSE(contains(run.log, "phase=launcher ready")) << run.log;
}

TEST(StartupExport, LauncherQuitEndsTheProcessWithExitCodeZero) {
  // 1: the user quit before the first wait; 3: while waiting for the factory.
  for (const wchar_t* pumps : {L"1", L"3"}) {
    // The number is the pump during which the fake state turns to the quit value.
    const ChildRun run = run_child("LauncherQuit", {std::wstring(kQuitVariable) + L"=" + pumps});
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
    // An exit code of 0 would also come from an ordinary pass, so the two markers show that quit
    // was called and that preparation did not return.
    EXPECT_TRUE(contains(run.result.output, "[fake session: quit]")) << run.result.output;
    EXPECT_FALSE(contains(run.result.output, "[prepare returned]")) << run.result.output;
  }
}

TEST(Direct3DCreate8, WithoutPreparationTakesTheLateNativeRoad) {
  const ChildRun run = run_child("NoPreparation");
  EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
  EXPECT_TRUE(contains(run.log,
                       "MP2 Direct3DCreate8 native fallback: sdk=220 preparation=late_native "
                       "no_Vulkan_discovery=1"))
      << run.log;
  EXPECT_TRUE(contains(run.log, "Ostrapel 0.7.0 experimental renderer build;")) << run.log;
  // The initialisation tried the startup-movie option: this host is no game.
  EXPECT_TRUE(contains(run.log, "MP2 startup movies option refused: unsupported executable"))
      << run.log;
  EXPECT_TRUE(contains(run.log, "MP2 renderer request: backend=Vulkan")) << run.log;
  EXPECT_TRUE(contains(run.log, "Backend native ready: path='")) << run.log;
  EXPECT_TRUE(contains(run.log, "\\d3d8.dll' create=1 mute=1 pixel=1 vertex=1")) << run.log;
  // The size 0x0 is what the child left in its parameters, and 22 is the numeric value of
  // D3DFMT_X8R8G8B8.
  EXPECT_TRUE(contains(run.log, "CreateDevice adapter=0 requested=0x0 format=22 windowed=1"))
      << run.log;
  EXPECT_TRUE(contains(run.log, "CreateDevice result=0x00000000")) << run.log;
  EXPECT_TRUE(contains(run.log, "Native D3D8 device ready: adapter=0 size=")) << run.log;
  // Depends on the child's spaced-out frames; a single Present would be too short for a timing
  // line.
  EXPECT_TRUE(contains(run.log, "VORLA device timing: session=1 presents=")) << run.log;
}

}  // namespace
}  // namespace vorla
