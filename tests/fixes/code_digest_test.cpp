// The digest check of code contracts through the system's provider, alone
// and as the check of a contract walk.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/fixes/code_contract.h"
#include "runtime/fixes/code_digest.h"
#include "runtime/fixes/game_process.h"
#include "tests/support/fixtures/pe_image.h"

namespace vorla::fixes {
namespace {

const uint8_t kAbc[] = {'a', 'b', 'c'};
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(CodeDigest, ComparesTheLowerCaseDigestWithTheFirst64Characters) {
  EXPECT_TRUE(sha256_hex_equals(kAbc, sizeof kAbc, kAbcDigest));
  EXPECT_TRUE(sha256_hex_equals(kAbc, sizeof kAbc, (std::string(kAbcDigest) + "trailing").c_str()));
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(sha256_hex_equals(kAbc, sizeof kAbc, upper.c_str()));
  // 63 characters in a buffer of exactly that size (and its terminator): a
  // mismatch, read no further than the terminator.
  const std::string short_text(kAbcDigest, 63);
  EXPECT_FALSE(sha256_hex_equals(kAbc, sizeof kAbc, short_text.c_str()));
  EXPECT_FALSE(sha256_hex_equals(kAbc, 2, kAbcDigest));
  EXPECT_FALSE(sha256_hex_equals(kAbc, sizeof kAbc, nullptr));
  EXPECT_TRUE(sha256_hex_equals(nullptr, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(CodeDigest, ProvesAContractRowInAMappedImage) {
  testing::PeImageBuilder builder(testing::PeFormat::Native, 0x3000);
  builder.add_section(".text", 0x1000, 0x100, 0x60000020)
      .add_section(".rdata", 0x2000, 0x100, 0x40000040)
      .put(0x1010, {'a', 'b', 'c'});
  const testing::MappedImage image(builder.bytes());
  ASSERT_TRUE(image.ok());
  LoadedModuleImage loaded;
  ASSERT_TRUE(open_loaded_module_image(loaded, image.base()));
  const std::optional<ModuleImageView> view = module_image_view(loaded);
  ASSERT_TRUE(view.has_value());
  const CodeContract table[] = {{3, kCodeSection, kAbcDigest, {}}};
  EXPECT_TRUE(verify_code_contract(*view, image.base() + 0x1010, table, 0, sha256_hex_equals));
  EXPECT_FALSE(verify_code_contract(*view, image.base() + 0x1011, table, 0, sha256_hex_equals));
}

}  // namespace
}  // namespace vorla::fixes
