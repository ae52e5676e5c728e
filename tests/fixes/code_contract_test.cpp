// Code contracts over fixture functions: a root that calls a child (a
// relative field proved by a child row) and reads a data word (an absolute
// field into read-only data). The digest check here compares the masked
// copy itself, so every test sees exactly which bytes were hashed.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/fixes/code_contract.h"
#include "runtime/fixes/game_word.h"
#include "tests/support/fixtures/pe_image_builder.h"
#include "tests/support/low_memory.h"

namespace vorla::fixes {
namespace {

using testing::LowImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr uint32_t kImageSize = 0x3000;
constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kCodeSize = 0x800;
constexpr uint32_t kReadOnly = 0x2000;
constexpr uint32_t kReadOnlySize = 0x400;

constexpr uint32_t kRoot = kCode + 0x100;
constexpr uint32_t kChild = kCode + 0x200;
constexpr uint32_t kDataWord = kReadOnly + 0x10;
constexpr uint32_t kRootLength = 14;

// Expected masked bytes by digest text, and what was checked.
std::map<std::string, std::vector<uint8_t>> g_expected;
std::vector<std::string> g_checked;

bool masked_copy_equals(const uint8_t* bytes, size_t length, const char* expected) {
  g_checked.emplace_back(expected);
  const auto found = g_expected.find(expected);
  return found != g_expected.end() && found->second == std::vector<uint8_t>(bytes, bytes + length);
}

int32_t displacement(uint32_t field_rva, uint32_t target_rva) {
  return static_cast<int32_t>(target_rva - (field_rva + 4));
}

std::vector<uint8_t> word_bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

class CodeContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_checked.clear();
    g_expected = {
        // push ebp; mov ebp, esp; call child; mov eax, [data]; pop ebp
        {"root", {0x55, 0x8B, 0xEC, 0xE8, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0x5D}},
        {"child", {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3}},
    };
  }

  // The image below 4 GiB, with the root's absolute field set once its base is known.
  void build(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& code = {}) {
    PeImageBuilder builder(PeFormat::Native, kImageSize);
    builder.add_section(".text", kCode, kCodeSize, 0x60000020)
        .add_section(".rdata", kReadOnly, kReadOnlySize, 0x40000040);
    std::vector<uint8_t> root = g_expected["root"];
    std::memcpy(root.data() + 4, word_bytes(displacement(kRoot + 4, kChild)).data(), 4);
    builder.put(kRoot, root).put(kChild, g_expected["child"]);
    for (const auto& [rva, bytes] : code) builder.put(rva, bytes);
    image_ = std::make_unique<LowImage>(builder.bytes());
    ASSERT_TRUE(image_->ok());
    set_absolute(kRoot + 9, kDataWord);
    LoadedModuleImage loaded;
    ASSERT_TRUE(open_module_image(loaded, image_->base(), [](const void* at, void* out, size_t n) {
      std::memcpy(out, at, n);
      return true;
    }));
    const std::optional<ModuleImageView> view = module_image_view(loaded);
    ASSERT_TRUE(view.has_value());
    view_ = *view;
  }

  void set_absolute(uint32_t field_rva, uint32_t target_rva) {
    const std::optional<uint32_t> word = game_word_of(image_->base() + target_rva);
    ASSERT_TRUE(word.has_value()) << "fixture image above 4 GiB";
    write_game_word(image_->base() + field_rva, *word);
  }
  void set_relative(uint32_t field_rva, uint32_t target_rva) {
    write_game_word(image_->base() + field_rva, static_cast<uint32_t>(displacement(field_rva, target_rva)));
  }

  bool verify(std::span<const CodeContract> table, uint32_t function_rva, int32_t row = 0) {
    return verify_code_contract(view_, image_->base() + function_rva, table, row, masked_copy_equals);
  }

  std::unique_ptr<LowImage> image_;
  ModuleImageView view_;
};

constexpr ContractRelocation kRootFields[] = {
    {4, ContractRelocation::kRelative, kCodeSection, 1},
    {9, ContractRelocation::kAbsolute, kReadOnlyDataSection, -1},
};
constexpr CodeContract kTable[] = {
    {kRootLength, kCodeSection, "root", kRootFields},
    {6, kCodeSection, "child", {}},
};

TEST_F(CodeContractTest, TableHoldsAndHashesTheMaskedBytesWithoutTouchingTheImage) {
  build();
  const std::vector<uint8_t> before(image_->base(), image_->base() + image_->size());
  EXPECT_TRUE(verify(kTable, kRoot));
  EXPECT_EQ(g_checked, (std::vector<std::string>{"child", "root"}));
  EXPECT_EQ(std::vector<uint8_t>(image_->base(), image_->base() + image_->size()), before);
}

TEST_F(CodeContractTest, AChangedByteOutsideTheFieldsFails) {
  for (const uint32_t rva : {kRoot + 1, kRoot + 8, kRoot + 13, kChild + 1}) {
    SCOPED_TRACE(rva);
    build();
    image_->base()[rva] ^= 0x01;
    EXPECT_FALSE(verify(kTable, kRoot));
  }
}

TEST_F(CodeContractTest, AMovedFieldWithoutChildHoldsWhileInsideItsSection) {
  build();
  set_absolute(kRoot + 9, kReadOnly + 0x300);
  EXPECT_TRUE(verify(kTable, kRoot));
  set_absolute(kRoot + 9, kReadOnly + kReadOnlySize - 1);  // its last byte
  EXPECT_TRUE(verify(kTable, kRoot));
  set_absolute(kRoot + 9, kReadOnly + kReadOnlySize);      // one past its end
  EXPECT_FALSE(verify(kTable, kRoot));
  set_absolute(kRoot + 9, kCode + 0x10);                   // the wrong section
  EXPECT_FALSE(verify(kTable, kRoot));
  write_game_word(image_->base() + kRoot + 9, 0);          // below the image
  EXPECT_FALSE(verify(kTable, kRoot));
}

TEST_F(CodeContractTest, ARelativeTargetMustLeaveOneByteOfItsSection) {
  // jmp rel32 with no child: E9 <field>
  constexpr uint32_t kJump = kCode + 0x300;
  build({{kJump, {0xE9, 0, 0, 0, 0}}});
  g_expected["jump"] = {0xE9, 0, 0, 0, 0};
  constexpr ContractRelocation kJumpField[] = {{1, ContractRelocation::kRelative, kCodeSection, -1}};
  const CodeContract table[] = {{5, kCodeSection, "jump", kJumpField}};
  set_relative(kJump + 1, kCode + kCodeSize - 1);
  EXPECT_TRUE(verify(table, kJump));
  set_relative(kJump + 1, kCode + kCodeSize);
  EXPECT_FALSE(verify(table, kJump));
  set_relative(kJump + 1, kCode - 1);
  EXPECT_FALSE(verify(table, kJump));
  write_game_word(image_->base() + kJump + 1, static_cast<uint32_t>(-static_cast<int32_t>(kJump + 5) - 1));
  EXPECT_FALSE(verify(table, kJump));  // before the image start
}

TEST_F(CodeContractTest, AFieldMustEndInsideTheRowsBytes) {
  // call rel32 to a nearby function: the field is the last four of five
  // bytes, and its high byte is zero, so a row cut one byte short would
  // still see the same target if the bound were not checked.
  constexpr uint32_t kCall = kCode + 0x300;
  build({{kCall, {0xE8, 0x0B, 0, 0, 0}}});
  g_expected["call"] = {0xE8, 0, 0, 0, 0};
  g_expected["call4"] = {0xE8, 0, 0, 0};
  constexpr ContractRelocation kField[] = {{1, ContractRelocation::kRelative, kCodeSection, -1}};
  const CodeContract at_length_minus_4[] = {{5, kCodeSection, "call", kField}};
  const CodeContract at_length_minus_3[] = {{4, kCodeSection, "call4", kField}};
  EXPECT_TRUE(verify(at_length_minus_4, kCall));
  EXPECT_FALSE(verify(at_length_minus_3, kCall));
  constexpr ContractRelocation kPastEnd[] = {{6, ContractRelocation::kRelative, kCodeSection, -1}};
  const CodeContract past_end[] = {{5, kCodeSection, "call", kPastEnd}};
  EXPECT_FALSE(verify(past_end, kCall));
}

// Rows 0 .. depth-1 each call the next function; the last returns.
struct Chain {
  std::vector<std::vector<ContractRelocation>> fields;
  std::vector<CodeContract> rows;
};
constexpr uint32_t kChainStart = kCode + 0x400;
constexpr uint32_t kChainStride = 0x10;

Chain chain_of(int levels) {
  Chain chain;
  chain.fields.resize(levels);
  for (int i = 0; i < levels; ++i) {
    if (i + 1 < levels) chain.fields[i] = {{1, ContractRelocation::kRelative, kCodeSection, i + 1}};
  }
  for (int i = 0; i < levels; ++i) {
    const bool leaf = i + 1 == levels;
    chain.rows.push_back({leaf ? 1u : 6u, kCodeSection, leaf ? "ret" : "call", chain.fields[i]});
  }
  return chain;
}

TEST_F(CodeContractTest, AChainOfFiveLevelsHoldsAndASixthIsRefused) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t at = kChainStart + i * kChainStride;
    std::vector<uint8_t> call{0xE8, 0, 0, 0, 0, 0xC3};
    const auto field = word_bytes(static_cast<uint32_t>(displacement(at + 1, at + kChainStride)));
    std::memcpy(call.data() + 1, field.data(), 4);
    code.push_back({at, i < 5 ? call : std::vector<uint8_t>{0xC3}});
  }
  build(code);
  g_expected["call"] = {0xE8, 0, 0, 0, 0, 0xC3};
  g_expected["ret"] = {0xC3};

  const Chain five = chain_of(5);
  EXPECT_TRUE(verify(five.rows, kChainStart + kChainStride));  // functions 1..5
  const Chain six = chain_of(6);
  g_checked.clear();
  EXPECT_FALSE(verify(six.rows, kChainStart));
  EXPECT_TRUE(g_checked.empty());  // refused before the deepest level was hashed
}

TEST_F(CodeContractTest, RefusesBadRowsLengthsAndSections) {
  build();
  EXPECT_FALSE(verify(kTable, kRoot, 2));
  EXPECT_FALSE(verify(kTable, kRoot, -1));
  for (const uint32_t length : {0u, 2049u}) {
    SCOPED_TRACE(length);
    const CodeContract table[] = {{length, kCodeSection, "root", {}}};
    EXPECT_FALSE(verify(table, kRoot));
  }
  // 2048 bytes fit the section only from its start.
  const CodeContract longest[] = {{2048, kCodeSection, "longest", {}}};
  g_expected["longest"] = std::vector<uint8_t>(image_->base() + kCode, image_->base() + kCode + 2048);
  EXPECT_TRUE(verify(longest, kCode));
  EXPECT_FALSE(verify(longest, kCode + 1));
  // Bytes of the row in the other section than named.
  const CodeContract wrong_section[] = {{6, kReadOnlyDataSection, "child", {}}};
  EXPECT_FALSE(verify(wrong_section, kChild));

  // A code section that reaches past the image proves nothing.
  const ModuleImageView proper = view_;
  view_.code.size = kImageSize - kCode + 1;
  EXPECT_FALSE(verify(kTable, kRoot));
  view_ = proper;
  view_.read_only_data.rva = kImageSize + 0x1000;
  EXPECT_FALSE(verify(kTable, kRoot));
  view_ = proper;
  EXPECT_FALSE(verify_code_contract(view_, image_->base() - 1, kTable, 0, masked_copy_equals));
  EXPECT_FALSE(verify_code_contract(view_, image_->base() + kRoot, kTable, 0, nullptr));
}

}  // namespace
}  // namespace vorla::fixes
