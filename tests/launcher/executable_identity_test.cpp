// The game executable's identity on executables written by the test, and
// the fixed tables of known builds and layouts.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/launcher/executable_identity.h"
#include "runtime/launcher/executable_identity_testing.h"
#include "tests/support/fixtures/oracle_sha256.h"
#include "tests/support/fixtures/pe_image.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

using testing::oracle_sha256;
using testing::PeFormat;
using testing::PeImageBuilder;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// The line quotes the profile name of the matched row, so a test that expects it has to call its
// row "fixture-build". The text is searched for whole; a change of wording in the logger has to be
// repeated here.
constexpr char kNormalizingLine[] =
    "MP2 file identity matched profile=fixture-build after normalizing only the LAA flag and PE "
    "checksum; independent loaded-layout and module guards remain required";

// These tests observe identification in two ways, by the returned row and by what lands in the
// log, so logging points into the scratch folder before each test. TearDown detaches it while
// folder_ still exists, since members are destroyed only after TearDown.
class ExecutableIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }

  // A small executable image as the game's tools would leave it.
  static PeImageBuilder executable() {
    PeImageBuilder builder(PeFormat::Pe32, 0x2000);
    // Five bytes of a minimal function at 0x1000: push ebp, mov ebp/esp, pop ebp, ret. The cases
    // that alter code rely on this placing: 0xEC lies at 0x1002 and 0xC3 at 0x1004.
    builder.put(0x1000, {0x55, 0x8B, 0xEC, 0x5D, 0xC3});
    return builder;
  }
  std::wstring write(const std::string& name, PeImageBuilder builder) {
    const auto& bytes = builder.bytes();
    write_file(folder_ / name, std::string(bytes.begin(), bytes.end()));
    return (folder_ / name).wstring();
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }

  ScratchFolder folder_;
};

TEST_F(ExecutableIdentityTest, AnExactFileIsIdentifiedSilently) {
  const std::wstring path = write("maxpayne2.exe", executable());
  const std::string digest = oracle_sha256(read_file(path));
  const std::array<ExecutableIdentity, 2> rows{{
      {"other-build", "2222222222222222222222222222222222222222222222222222222222222222", 0, 0, 0},
      {"fixture-build", digest.c_str(), 0, 0, 1},
  }};
  // The result is compared by address: the lookup has to pass over the first row and return the
  // caller's own second row, not a copy of it.
  EXPECT_EQ(identify_executable_for_testing(path.c_str(), rows), &rows[1]);
  EXPECT_EQ(log().find("MP2 file identity matched"), std::string::npos);
}

TEST_F(ExecutableIdentityTest, OnlyTheAddressFlagAndChecksumAreNormalized) {
  // The digest is taken from the unaltered image and serves every case below, so a changed file
  // can match only if its changes are normalized away first.
  const std::string digest = oracle_sha256(read_file(write("original.exe", executable())));
  const std::array<ExecutableIdentity, 1> rows{{{"fixture-build", digest.c_str(), 0, 0, 0}}};

  struct Case {
    const char* name;
    PeImageBuilder image;
    bool identified;
  };
  // The first three images differ from the original in header fields alone. The fourth turns 0xEC
  // at 0x1002 into 0xED, and the last turns 0xC3 at 0x1004 into 0xC2 with the flag set as well, so
  // a normalized flag must not excuse a changed code byte.
  Case cases[] = {
      {"large address aware", executable().large_address_aware(true), true},
      {"checksum", executable().checksum(0x0001F2A3), true},
      {"both", executable().large_address_aware(true).checksum(0x00ABCDEF), true},
      {"a code byte", executable().put(0x1002, {0xEC ^ 0x01}), false},
      {"a code byte and the flag", executable().large_address_aware(true).put(0x1004, {0xC2}), false},
  };
  for (Case& c : cases) {
    const std::wstring path = write(std::string(c.name) + ".exe", std::move(c.image));
    // The log grows from case to case. Only the text added after this point is searched, or the
    // line from the first match would count for the later cases too.
    const std::string before = log();
    const ExecutableIdentity* identity = identify_executable_for_testing(path.c_str(), rows);
    EXPECT_EQ(identity != nullptr, c.identified) << c.name;
    const bool logged = log().substr(before.size()).find(kNormalizingLine) != std::string::npos;
    EXPECT_EQ(logged, c.identified) << c.name;
  }
}

TEST(ExecutableIdentityTables, TheStartupMovieLayoutsComeFromTheHandoffProfiles) {
  const auto profiles = handoff_profiles();
  const auto layouts = host_layout_profiles();
  // Stops the test on unequal counts, because the loop indexes layouts with positions taken from
  // profiles.
  ASSERT_EQ(layouts.size(), profiles.size());
  for (size_t i = 0; i < profiles.size(); ++i) {
    EXPECT_EQ(std::string(layouts[i].layout_name, layouts[i].layout_name_length), profiles[i].name);
    EXPECT_STREQ(layouts[i].executable_sha256, profiles[i].executable_sha256);
    EXPECT_EQ(layouts[i].skip_getter_rva, profiles[i].startup_movie_getter_rva);
    EXPECT_EQ(layouts[i].skip_flag_rva, profiles[i].startup_movie_flag_rva);
  }
  // Only the Russian edition carries a layout that is not its own.
  const auto identities = executable_identities();
  // Checked in both directions: the flag without the digest fails, and so does the digest without
  // the flag.
  for (const ExecutableIdentity& identity : identities)
    EXPECT_EQ(identity.russian_edition != 0, identity.sha256 == kRussianEditionDigest) << identity.profile_name;
}

TEST(ExecutableIdentityTables, ProfileDigestLookup) {
  const auto profiles = handoff_profiles();
  const std::string_view known = profiles[0].executable_sha256;
  // Compares addresses, not text: the returned view has to begin at the profile's own digest
  // string.
  EXPECT_EQ(find_handoff_profile_digest(known, profiles).data(), profiles[0].executable_sha256);
  EXPECT_EQ(find_handoff_profile_digest(kRussianEditionDigest, profiles), kRussianEditionDigest);
  // One character short of a full digest: a matching prefix is not enough.
  EXPECT_TRUE(find_handoff_profile_digest(known.substr(0, 63), profiles).empty());
  EXPECT_TRUE(find_handoff_profile_digest(std::string(64, '0'), profiles).empty());
  EXPECT_TRUE(find_handoff_profile_digest("", profiles).empty());
  // Without profiles only the Russian edition's digest is known.
  EXPECT_TRUE(find_handoff_profile_digest(known, {}).empty());
  EXPECT_EQ(find_handoff_profile_digest(kRussianEditionDigest, {}), kRussianEditionDigest);
}

}  // namespace
}  // namespace vorla::launcher
