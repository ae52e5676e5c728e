// Patch transactions on pages of this process, watched through the memory
// services seam (which passes every call through to the system).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/core/hooks/patch_transaction_testing.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::ScratchFolder;

// Applies patch transactions to executable pages allocated in the test process, then checks the
// bytes, the page protection, the log text and the exact sequence of memory calls. The fixture
// installs recording services that append to a shared list before passing the call on, and a
// shared error value can make flushes fail. Both globals are reset before each test, and the
// default services return afterwards. Sites take their expected bytes from live memory, so they
// must be built before the transaction runs.
struct MemoryCall {
  enum Kind { Protect, Flush } kind;
  const void* address;
  size_t length;
  // The protection asked for, not the one it replaces; 0 for a flush.
  uint32_t protection;
};

std::vector<MemoryCall> g_calls;
DWORD g_flush_error = 0;  // nonzero: flushes fail with this error

bool recording_protect(void* address, size_t length, uint32_t protection, uint32_t* previous) {
  // Recorded before the system is asked, so a refused change is in the list too. The failing-site
  // test counts on that.
  g_calls.push_back({MemoryCall::Protect, address, length, protection});
  return system_patch_memory_services().protect(address, length, protection, previous);
}

bool recording_flush(const void* address, size_t length) {
  g_calls.push_back({MemoryCall::Flush, address, length, 0});
  if (g_flush_error != 0) {
    // Set last, directly before returning, so that no other call can replace the error code the
    // log is expected to show.
    SetLastError(g_flush_error);
    return false;
  }
  return system_patch_memory_services().flush_instruction_cache(address, length);
}

constexpr PatchMemoryServices kRecording{recording_protect, recording_flush};

uint64_t advancing_clock() {
  // Ten seconds per line: a refusal repeated by a later test is never
  // suppressed as a repeat within a second.
  static uint64_t now = 0;
  return now += 10000;
}

// Pages of code: committed, executable and read-only, as a module's are.
class CodePages {
 public:
  explicit CodePages(size_t pages) : size_(pages * 4096) {
    memory_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // The pattern depends only on the offset, so two objects of the same size start out with equal
    // bytes. It must be written before the pages lose write access below.
    for (size_t i = 0; i < size_; ++i) memory_[i] = static_cast<uint8_t>(i * 7);
    DWORD previous = 0;
    VirtualProtect(memory_, size_, PAGE_EXECUTE_READ, &previous);
  }
  ~CodePages() { VirtualFree(memory_, 0, MEM_RELEASE); }
  uint8_t* at(size_t offset) const { return memory_ + offset; }
  // Returns a copy, so a snapshot taken before a transaction keeps the old bytes.
  std::vector<uint8_t> snapshot() const { return {memory_, memory_ + size_}; }

 private:
  size_t size_;
  uint8_t* memory_;
};

DWORD protection_of(const void* address) {
  // Zeroed first, so a failed query yields 0, which equals none of the protections the tests
  // expect.
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(address, &region, sizeof region);
  return region.Protect;
}

PatchSite site_at(uint8_t* address, uint32_t length, uint8_t fill) {
  PatchSite site{};
  site.address = address;
  site.length = length;
  // The copy is capped because one test asks for more than the maximum length; the site still
  // carries the uncapped length, which is what the transaction has to refuse.
  std::memcpy(site.expected, address, std::min<uint32_t>(length, PatchSite::kMaxLength));
  std::memset(site.replacement, fill, sizeof site.replacement);
  return site;
}

class PatchTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_flush_error = 0;
    set_patch_memory_services_for_testing(&kRecording);
    set_log_clock_for_testing(advancing_clock);
    ASSERT_TRUE(configure_logging(nullptr, log_path().c_str(), nullptr));
  }
  void TearDown() override {
    set_patch_memory_services_for_testing(nullptr);
    // Logging is detached while the scratch folder still exists, since the fixture's members are
    // destroyed only after TearDown.
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
  }
  std::wstring log_path() const { return (folder_ / "VORLA.log").wstring(); }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }

  ScratchFolder folder_;
};

// Formats the address through %p here as well, so the expected text has the same pointer spelling
// as the platform's printf.
std::string text_of(const char* format, const void* address) {
  char line[128];
  std::snprintf(line, sizeof line, format, address);
  return line;
}

TEST_F(PatchTransactionTest, WritesEverySiteThenRestoresAndFlushesEachInReverse) {
  CodePages code(2);
  PatchSite sites[] = {site_at(code.at(0x10), 6, 0x90), site_at(code.at(0x20), 16, 0xCC),
                       site_at(code.at(4096 + 3), 1, 0xC3)};
  ASSERT_TRUE(apply_patch_transaction(sites, 3, "test write"));

  // A fresh pair of pages supplies the unpatched pattern; the three edits below make it the
  // expected result, so a stray write anywhere else shows up as a difference.
  std::vector<uint8_t> expected = CodePages(2).snapshot();
  std::memset(expected.data() + 0x10, 0x90, 6);
  std::memset(expected.data() + 0x20, 0xCC, 16);
  expected[4096 + 3] = 0xC3;
  EXPECT_EQ(code.snapshot(), expected);
  EXPECT_EQ(protection_of(code.at(0)), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(protection_of(code.at(4096)), static_cast<DWORD>(PAGE_EXECUTE_READ));

  // Opened in order, closed in reverse, each flushed after its protection
  // came back.
  ASSERT_EQ(g_calls.size(), 9u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].kind, MemoryCall::Protect);
    EXPECT_EQ(g_calls[i].address, sites[i].address);
    EXPECT_EQ(g_calls[i].protection, static_cast<uint32_t>(PAGE_EXECUTE_READWRITE));
  }
  // Calls 3 to 8 are pairs of restore and flush. For k = 0 that is site 2 at calls 3 and 4, and
  // for k = 2 site 0 at calls 7 and 8.
  for (size_t k = 0; k < 3; ++k) {
    const PatchSite& site = sites[2 - k];
    const MemoryCall& restore = g_calls[3 + 2 * k];
    const MemoryCall& flush = g_calls[4 + 2 * k];
    EXPECT_EQ(restore.kind, MemoryCall::Protect);
    EXPECT_EQ(restore.address, site.address);
    EXPECT_EQ(flush.kind, MemoryCall::Flush);
    EXPECT_EQ(flush.address, site.address);
    EXPECT_EQ(flush.length, site.length);
  }
}

TEST_F(PatchTransactionTest, ABadSiteIsRefusedBeforeAnyProtectionChange) {
  CodePages code(1);
  const std::vector<uint8_t> before = code.snapshot();
  struct Case {
    const char* name;
    uint32_t length;
    bool expected_bytes_differ;
    // Each case has its own label because the log keeps growing through the loop and the refused
    // address is the same each time; a shared label would let an earlier line satisfy a later
    // case.
    const char* label;
  };
  const Case cases[] = {
      {"length 0", 0, false, "test length zero"},
      {"length 17", 17, false, "test length seventeen"},
      {"other bytes at the site", 4, true, "test other bytes"},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    // The first site is valid in each case, so the refusal comes from the second, and the
    // unchanged snapshot shows that the first was not written ahead of the check.
    PatchSite sites[] = {site_at(code.at(0x40), 4, 0x90), site_at(code.at(0x80), c.length, 0x90)};
    if (c.expected_bytes_differ) sites[1].expected[2] ^= 0xFF;
    EXPECT_FALSE(apply_patch_transaction(sites, 2, c.label)) << c.name;
    EXPECT_TRUE(g_calls.empty()) << c.name;
    EXPECT_EQ(code.snapshot(), before) << c.name;
    EXPECT_NE(log().find(std::string("VORLA ") + c.label +
                         text_of(" refused: patch preflight at %p", code.at(0x80))),
              std::string::npos)
        << c.name;
  }
}

TEST_F(PatchTransactionTest, AnUnreadableSiteIsRefusedNotRead) {
  // Reserved but not committed, so reading it would fault. The transaction has to find this out
  // before comparing the expected bytes.
  void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  PatchSite site{};
  site.address = reserved;
  site.length = 4;
  EXPECT_FALSE(apply_patch_transaction(&site, 1, "test unreadable"));
  EXPECT_TRUE(g_calls.empty());
  VirtualFree(reserved, 0, MEM_RELEASE);
}

// A view that can be read but never made writable: the system refuses to
// change its protection, as it would for a page the runtime may not write.
class ReadOnlyView {
 public:
  ReadOnlyView() {
    // Backed by the paging file, so the page starts out as zeros; the test later relies on this
    // when it expects byte 0 to be 0.
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    if (section_) view_ = static_cast<uint8_t*>(MapViewOfFile(section_, FILE_MAP_READ, 0, 0, 4096));
  }
  ~ReadOnlyView() {
    if (view_) UnmapViewOfFile(view_);
    if (section_) CloseHandle(section_);
  }
  uint8_t* get() const { return view_; }

 private:
  HANDLE section_ = nullptr;
  uint8_t* view_ = nullptr;
};

TEST_F(PatchTransactionTest, AFailingSecondSiteLeavesTheFirstAsItWas) {
  CodePages code(1);
  ReadOnlyView read_only;
  ASSERT_NE(read_only.get(), nullptr);
  const std::vector<uint8_t> before = code.snapshot();
  // The second site's expected bytes are read from the view itself, so they match and the failure
  // arises only when write access is requested.
  PatchSite sites[] = {site_at(code.at(0x10), 6, 0x90), site_at(read_only.get(), 6, 0x90)};

  EXPECT_FALSE(apply_patch_transaction(sites, 2, "test protection"));
  EXPECT_EQ(code.snapshot(), before);
  EXPECT_EQ(protection_of(code.at(0)), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(read_only.get()[0], 0);
  // First opened, second refused by the system, first restored; no flush.
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2].address, sites[0].address);
  EXPECT_EQ(g_calls[2].protection, static_cast<uint32_t>(PAGE_EXECUTE_READ));
  EXPECT_NE(log().find("VORLA test protection refused: memory protection"), std::string::npos);
}

TEST_F(PatchTransactionTest, SitesSharingAPageGetTheirOriginalProtectionBack) {
  CodePages code(1);
  // When the second and third sites are opened, the page is already writable, so that is the
  // previous protection they see. Only the first site saw execute-read, so it must be restored
  // last; closing in opening order would leave the page writable.
  PatchSite sites[] = {site_at(code.at(0x10), 2, 0x90), site_at(code.at(0x12), 2, 0x90),
                       site_at(code.at(0x14), 2, 0x90)};
  ASSERT_TRUE(apply_patch_transaction(sites, 3, "test shared page"));
  EXPECT_EQ(protection_of(code.at(0)), static_cast<DWORD>(PAGE_EXECUTE_READ));
}

TEST_F(PatchTransactionTest, AFailedFlushIsLoggedAndThePatchStays) {
  CodePages code(1);
  g_flush_error = 1234;
  PatchSite site = site_at(code.at(0x10), 5, 0xE9);
  // Still a success: by the time of the flush the bytes are written and the protection is back, so
  // the failure is only reported.
  EXPECT_TRUE(apply_patch_transaction(&site, 1, "test flush"));
  EXPECT_EQ(code.at(0x10)[0], 0xE9);
  EXPECT_EQ(code.at(0x10)[4], 0xE9);
  EXPECT_NE(log().find("VORLA test flush patch finalization failed error=1234"), std::string::npos);
}

}  // namespace
}  // namespace vorla
