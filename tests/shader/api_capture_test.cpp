// Capturing blobs out of this process's real memory: pages that end, that
// cannot be read or that are guarded stop the capture without a fault.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/shader/api_capture.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using namespace testing;

// Two adjacent pages: the first read-write, the second with `second_protection`.
class TwoPages {
 public:
  // One VirtualAlloc call commits both pages, so they are contiguous, and the protection change
  // then touches the second page alone.
  explicit TwoPages(DWORD second_protection) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // VirtualProtect works on whole pages, so the split between the two must fall on the system's
    // real page size.
    page_ = info.dwPageSize;
    base_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous = 0;
    // The short-circuit keeps VirtualProtect off a null base. It also needs a valid pointer for
    // the old protection and fails without one, although the value is not used here.
    protected_ = base_ != nullptr && VirtualProtect(base_ + page_, page_, second_protection, &previous);
  }
  ~TwoPages() {
    // MEM_RELEASE requires size 0 and the address VirtualAlloc returned, and it gives back both
    // pages at once.
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  // A copy would hold the same base and release the reservation a second time.
  TwoPages(const TwoPages&) = delete;
  TwoPages& operator=(const TwoPages&) = delete;

  bool ready() const { return protected_; }
  // Copies `words` so that the first `readable_words` of them end exactly at
  // the second page; returns where the copy starts.
  const uint32_t* place(const std::vector<uint32_t>& words, size_t readable_words) {
    // With 21 readable words the copy starts 84 bytes before the second page. The words must fit
    // in one page, and readable_words must not exceed words.size().
    uint32_t* start = reinterpret_cast<uint32_t*>(base_ + page_) - readable_words;
    // The remaining words are not written, because a store into a PAGE_NOACCESS page would fault
    // in the test itself.
    std::memcpy(start, words.data(), readable_words * sizeof(uint32_t));
    return start;
  }
  const uint32_t* second_page() const { return reinterpret_cast<const uint32_t*>(base_ + page_); }

 private:
  size_t page_ = 0;
  unsigned char* base_ = nullptr;
  bool protected_ = false;
};

// The version is word 0 and the nops start at word 1, so with 21 readable words the last readable
// one is nop word 20 and the refusal falls on word 21. Its token is reported as 0 because it could
// not be read.
TEST(ShaderApiCapture, BlobRunningIntoANoAccessPageIsRefusedAtTheFirstUnreadableFrame) {
  TwoPages pages(PAGE_NOACCESS);
  ASSERT_TRUE(pages.ready());
  ShaderTokens program(kVs11);
  program.nops(40).end();
  // One-word frames: the first unreadable frame is the first unreadable token.
  const uint32_t* blob = pages.place(program.tokens(), 21);
  const ApiShaderCapture capture = capture_api_program(blob, false, DecodeMode::Device);
  EXPECT_FALSE(capture.status.ok);
  EXPECT_EQ(capture.status.code, DecodeReason::InaccessibleInput);
  EXPECT_EQ(capture.status.offset, 21u);
  EXPECT_EQ(capture.status.token, 0u);
  EXPECT_STREQ(capture.status.reason, "framing token is unreadable");
  EXPECT_TRUE(capture.words.empty());
}

// The version is word 0, the first mov takes words 1 to 3, and the second mov's opcode is word 4,
// the last readable one. The opcode can be read but its operands cannot, so the offset names the
// start of the frame, 4, and not the missing word 5.
TEST(ShaderApiCapture, FrameStraddlingTheNoAccessPageIsRefusedAtItsStart) {
  TwoPages pages(PAGE_NOACCESS);
  ASSERT_TRUE(pages.ready());
  ShaderTokens program(kVs11);
  program.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)}).ins(op::kMov, {dst(kTemp, 1), src(kInput, 1)}).end();
  const uint32_t* blob = pages.place(program.tokens(), 5);  // the second mov's source is on the second page
  const ApiShaderCapture capture = capture_api_program(blob, false, DecodeMode::Device);
  EXPECT_EQ(capture.status.code, DecodeReason::InaccessibleInput);
  EXPECT_EQ(capture.status.offset, 4u);
  EXPECT_STREQ(capture.status.reason, "framed payload is unreadable");
}

// END is the last word before the unreadable page, so a capture that read even one word ahead of
// END would be refused.
TEST(ShaderApiCapture, BlobEndingRightBeforeANoAccessPageIsCapturedAndDecodes) {
  TwoPages pages(PAGE_NOACCESS);
  ASSERT_TRUE(pages.ready());
  DeclarationTokens declaration;
  declaration.stream(0).element(0, kFloat3).element(1, kD3dColor).constants(0, 2).end();
  const uint32_t* blob = pages.place(declaration.tokens(), declaration.size());
  const ApiShaderCapture capture = capture_api_declaration(blob, false);
  ASSERT_TRUE(capture.status.ok) << capture.status.reason;
  EXPECT_EQ(capture.words, declaration.tokens());
  const DecodedDeclaration decoded = decode_vertex_declaration(capture.words.data(), capture.words.size(), false);
  EXPECT_TRUE(decoded.status.ok) << decoded.status.reason;
  EXPECT_EQ(decoded.elements.size(), 2u);
}

TEST(ShaderApiCapture, GuardedReadRefusesWhatItCannotReadSafely) {
  {
    SCOPED_TRACE("guard page");
    // Windows clears PAGE_GUARD on the first access to the page, so the flag queried below shows
    // whether the read touched it.
    TwoPages pages(PAGE_READWRITE | PAGE_GUARD);
    ASSERT_TRUE(pages.ready());
    uint32_t word = 0;
    EXPECT_FALSE(read_api_tokens(pages.second_page(), 0, &word, 1));
    // The guard stays armed: the read did not touch the page.
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_EQ(VirtualQuery(pages.second_page(), &region, sizeof region), sizeof region);
    EXPECT_TRUE(region.Protect & PAGE_GUARD);
  }
  {
    SCOPED_TRACE("read-only beside read-write");
    TwoPages pages(PAGE_READONLY);
    ASSERT_TRUE(pages.ready());
    std::vector<uint32_t> words(8);
    const uint32_t* before = pages.place({1, 2, 3, 4}, 4);
    // The eight words span two regions with different protections: words 0 to 3 come from the
    // first page, 4 to 7 from the second.
    EXPECT_TRUE(read_api_tokens(before, 0, words.data(), 8));
    EXPECT_EQ(words[3], 4u);
    EXPECT_EQ(words[4], 0u);  // fresh committed memory reads as zero
  }
  {
    SCOPED_TRACE("address arithmetic");
    uint32_t word = 7;
    EXPECT_FALSE(read_api_tokens(nullptr, 0, &word, 1));
    // A count of zero succeeds even with a null destination, since nothing is copied.
    EXPECT_TRUE(read_api_tokens(&word, 0, nullptr, 0));
    // Multiplied by four, this index wraps to minus four bytes, so unchecked arithmetic would
    // point just before `word`.
    EXPECT_FALSE(read_api_tokens(&word, SIZE_MAX / 2, &word, 1));
    EXPECT_FALSE(read_api_tokens(&word, 0, &word, SIZE_MAX / 2));
    uint32_t copy = 0;
    EXPECT_TRUE(read_api_tokens(&word, 0, &copy, 1));
    EXPECT_EQ(copy, 7u);
  }
  {
    SCOPED_TRACE("unmapped address");
    uint32_t word = 0;
    // Windows keeps the lowest addresses of a process unmapped, so 0x10 is not readable.
    EXPECT_FALSE(read_api_tokens(reinterpret_cast<const uint32_t*>(uintptr_t{0x10}), 0, &word, 1));
    const ApiShaderCapture capture = capture_api_program(nullptr, false, DecodeMode::Device);
    EXPECT_EQ(capture.status.code, DecodeReason::InaccessibleInput);
    EXPECT_STREQ(capture.status.reason, "version token is unreadable");
  }
}

}  // namespace
}  // namespace vorla::shader
