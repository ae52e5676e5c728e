// The startup-movie patch on fixture executable images mapped in this
// process. The jump is checked byte for byte here; it executes only in the
// 32-bit game (and in the emulated CPU of the host build's test).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/entry/startup_movies/startup_movies.h"
#include "runtime/entry/startup_movies/startup_movies_testing.h"
#include "tests/support/fixtures/pe_image.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using launcher::ExecutableIdentity;
using launcher::HostLayoutProfile;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// The image is 64 KiB, so the getter at 0x2340 and the flag at 0x9F10 both lie inside it. The
// refusal table relies on this size: it takes kImageSize - 5 as an RVA with one byte too few and
// kImageSize as the first RVA outside.
constexpr uint32_t kImageSize = 0x10000;
constexpr uint32_t kGetterRva = 0x2340;
constexpr uint32_t kFlagRva = 0x9F10;
constexpr char kDigest[] = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr char kOtherDigest[] = "2222222222222222222222222222222222222222222222222222222222222222";
// For an executable with this digest the layouts are tried by the bytes they point at, whatever
// digest the entries themselves carry.
constexpr char kEitherLayoutDigest[] =
    "b1677bd72f47e1ed7abdbf5441149867c53ff0e0c2d1c3eecb1815fb718263ab";

uint64_t advancing_clock() {
  // Ten seconds per line: no ERROR line is ever a repeat within a second.
  static uint64_t now = 0;
  return now += 10000;
}

ExecutableIdentity identity_with(const char* digest) {
  ExecutableIdentity identity{};
  identity.profile_name = "fixture-profile";
  identity.sha256 = digest;
  return identity;
}

// The defaults describe exactly the getter that game_image() writes. A test that overrides one RVA
// therefore gets an entry that is wrong in that single respect.
HostLayoutProfile layout(const char* name, const char* digest, uint32_t getter_rva = kGetterRva,
                         uint32_t flag_rva = kFlagRva) {
  HostLayoutProfile entry{};
  entry.layout_name = name;
  entry.layout_name_length = std::strlen(name);
  entry.executable_sha256 = digest;
  entry.skip_getter_rva = getter_rva;
  entry.skip_flag_rva = flag_rva;
  return entry;
}

// memcpy keeps the byte order of the host, which on x86 is also the order of PE fields and
// instruction operands: 247 becomes F7 00 00 00.
std::vector<uint8_t> u32_bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The game's getter, "mov al, [flag]; ret", at kGetterRva.
std::vector<uint8_t> getter_bytes(const MappedImage& image, uint32_t flag_rva = kFlagRva) {
  // In 32-bit code 0xA0 takes an absolute address, so the operand is the mapped address of the
  // flag and not its RVA. It has four bytes, which is why the image must lie below 4 GiB. Opcode,
  // address and the 0xC3 return make six bytes.
  std::vector<uint8_t> bytes{0xA0};
  const std::vector<uint8_t> address = u32_bytes(static_cast<uint32_t>(image.address_of(flag_rva)));
  bytes.insert(bytes.end(), address.begin(), address.end());
  bytes.push_back(0xC3);
  return bytes;
}

// Returns a copy, so a snapshot taken before an install does not follow later writes to the image.
// Nothing checks the range: rva + count must stay within the image.
std::vector<uint8_t> bytes_at(const MappedImage& image, uint32_t rva, size_t count) {
  return {image.base() + rva, image.base() + rva + count};
}

class StartupMoviesTest : public ::testing::Test {
 protected:
  // The reset comes first because an installed patch is remembered across calls, and a test must
  // not start with the image of an earlier one. The option file is written with 0 before its path
  // is handed to the logging setup.
  void SetUp() override {
    reset_startup_movies_for_testing();
    set_log_clock_for_testing(advancing_clock);
    set_option(0);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }
  // Logging is given null paths here, while the scratch folder still exists; the folder is a
  // member and goes away only after TearDown.
  void TearDown() override {
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    reset_startup_movies_for_testing();
  }
  // Changing the file alone is not enough for a running test: the install has to be called again
  // for the option to be refreshed.
  void set_option(int skip) {
    write_file(folder_ / "VORLA.ini", "[Overhaul]\r\nSkipStartupMovies=" + std::to_string(skip) + "\r\n");
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }
  // Returns the whole first line that contains the text, or an empty string if there is none. On
  // the first line of the log no newline precedes the match, so the line begins at 0. If the last
  // line has no newline, the count becomes huge and substr stops at the end.
  std::string line_with(const std::string& text) const {
    const std::string all = log();
    const size_t at = all.find(text);
    if (at == std::string::npos) return {};
    const size_t begin = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
    return all.substr(begin, all.find('\n', at) - begin);
  }

  // A PE32 executable image with the game's getter in place, mapped where a
  // 32-bit jump from it reaches the runtime's getter.
  std::unique_ptr<MappedImage> game_image(PeImageBuilder builder = PeImageBuilder(PeFormat::Pe32, kImageSize)) {
    // The second argument is the address the mapping has to stay near: a jump with a 32-bit
    // displacement reaches about 2 GiB either way.
    auto image = std::make_unique<MappedImage>(builder.bytes(),
                                               reinterpret_cast<const void*>(&skip_startup_movies_getter));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed mapping is only
    // recorded here. Callers must check ok() again before they touch the image.
    EXPECT_TRUE(image->ok()) << "no address below 4 GiB within reach of this program";
    // The getter can be written only after mapping, because it contains the absolute address of
    // the flag.
    if (image->ok()) image->write(kGetterRva, getter_bytes(*image));
    return image;
  }

  // Passes pointers into the caller's vector, which lives until the call returns even when it is
  // built from braces. A null identity stands for an executable that was not recognised.
  void install(const MappedImage& image, const ExecutableIdentity* identity,
               const std::vector<HostLayoutProfile>& layouts) {
    install_skip_startup_movies_for_testing({image.base(), identity, layouts.data(), layouts.size()});
  }

  ScratchFolder folder_;
};

TEST_F(StartupMoviesTest, TheGettersLoadBecomesAJumpToTheRuntimesGetter) {
  auto image = game_image();
  ASSERT_TRUE(image->ok());
  const ExecutableIdentity identity = identity_with(kDigest);
  // The matching layout is second, so the patch has to choose by digest and not by position; the
  // log line below must then name fixture-a.
  install(*image, &identity, {layout("other", kOtherDigest), layout("fixture-a", kDigest)});

  // The jump takes five bytes and the getter six, so a NOP (0x90) fills the last one.
  const std::vector<uint8_t> site = bytes_at(*image, kGetterRva, 6);
  EXPECT_EQ(site[0], 0xE9);
  EXPECT_EQ(site[5], 0x90);
  int32_t displacement = 0;
  std::memcpy(&displacement, site.data() + 1, 4);
  // The displacement counts from the end of the five-byte jump, here RVA 0x2345. It is widened as
  // a signed number so that a jump to a lower address also works out in a 64-bit build.
  const uintptr_t landing = image->address_of(kGetterRva) + 5 + static_cast<intptr_t>(displacement);
  EXPECT_EQ(landing, reinterpret_cast<uintptr_t>(&skip_startup_movies_getter));
  EXPECT_NE(log().find("[INFO] MP2 startup movies: original skipstartup getter=1 skip=0 "
                       "command_line_preserved=1 layout=fixture-a"),
            std::string::npos);
}

TEST_F(StartupMoviesTest, ThePatchedGetterAnswersTheGamesFlagOrTheOption) {
  auto image = game_image();
  ASSERT_TRUE(image->ok());
  const ExecutableIdentity identity = identity_with(kDigest);
  install(*image, &identity, {layout("fixture-a", kDigest)});
  ASSERT_EQ(bytes_at(*image, kGetterRva, 1)[0], 0xE9);

  struct Case {
    uint8_t game_flag;
    int option;
    bool skip;
  };
  // The answer is the OR of both inputs. The last row repeats the first after both were set, which
  // shows that neither an earlier flag nor an earlier option sticks.
  const Case cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}, {0, 0, false}};
  for (const Case& c : cases) {
    // The flag is changed in the image itself, where the runtime's getter has to read it at the
    // time of the call.
    image->write(kFlagRva, {c.game_flag});
    set_option(c.option);
    // Later calls only refresh the option; the bytes stay as written.
    install(*image, &identity, {layout("fixture-a", kDigest)});
    EXPECT_EQ(skip_startup_movies_getter(), c.skip) << int{c.game_flag} << "/" << c.option;
  }
  EXPECT_EQ(bytes_at(*image, kGetterRva, 1)[0], 0xE9);
}

// Both entries are correct and point at the same getter, yet two matches for one digest count as
// ambiguous. The comparison covers the whole image, so a stray write anywhere would show.
TEST_F(StartupMoviesTest, TwoMatchingLayoutsAreALayoutMismatch) {
  auto image = game_image();
  ASSERT_TRUE(image->ok());
  const std::vector<uint8_t> before = bytes_at(*image, 0, kImageSize);
  const ExecutableIdentity identity = identity_with(kDigest);
  install(*image, &identity, {layout("fixture-a", kDigest), layout("fixture-b", kDigest)});

  EXPECT_EQ(bytes_at(*image, 0, kImageSize), before);
  const std::string line = line_with("option refused: native getter layout mismatch");
  // The line is matched in two pieces because the event count between them is left open.
  EXPECT_NE(line.find("[ERROR] [events="), std::string::npos) << line;
  EXPECT_NE(line.find("] MP2 startup movies option refused: native getter layout mismatch for "
                      "profile=fixture-profile"),
            std::string::npos)
      << line;
  EXPECT_FALSE(skip_startup_movies_getter());
}

TEST_F(StartupMoviesTest, TheBuildWithEitherLayoutTriesEveryLayout) {
  auto image = game_image();
  ASSERT_TRUE(image->ok());
  const ExecutableIdentity identity = identity_with(kEitherLayoutDigest);
  // Only the second layout's getter is where its entry says.
  install(*image, &identity,
          {layout("elsewhere", kOtherDigest, kGetterRva + 0x10), layout("here", kOtherDigest)});
  EXPECT_EQ(bytes_at(*image, kGetterRva, 1)[0], 0xE9);
  EXPECT_NE(log().find("layout=here"), std::string::npos);
}

// The layout would fit this image, but without an identity there is no digest to match it with, so
// the getter keeps its six original bytes.
TEST_F(StartupMoviesTest, AnUnknownExecutableIsRefused) {
  auto image = game_image();
  ASSERT_TRUE(image->ok());
  install(*image, nullptr, {layout("fixture-a", kDigest)});
  EXPECT_EQ(bytes_at(*image, kGetterRva, 6), getter_bytes(*image));
  EXPECT_NE(log().find("MP2 startup movies option refused: unsupported executable"), std::string::npos);
}

// Calls the real entry point, which works on the running test program instead of a fixture image.
TEST_F(StartupMoviesTest, ThisProgramIsNoKnownGameExecutable) {
  install_skip_startup_movies();
  EXPECT_NE(log().find("MP2 startup movies option refused: unsupported executable"), std::string::npos);
}

TEST_F(StartupMoviesTest, ImagesAndLayoutsThatDoNotProveTheGetterAreRefused) {
  const uint32_t header = PeImageBuilder::kHeaderOffset;
  struct Case {
    const char* name;
    uint32_t rva;                 // a header field to change, or 0
    std::vector<uint8_t> bytes;
    HostLayoutProfile entry;
  };
  // Each row breaks one condition and leaves the rest valid. An RVA of kImageSize - 5 leaves five
  // bytes for a six-byte getter. With kFlagRva + 1 the entry names 0x9F11 while the getter's
  // operand still points at 0x9F10.
  const Case cases[] = {
      {"no MZ", 0, {'M', 'X'}, layout("a", kDigest)},
      {"header offset past 1 MiB", 60, u32_bytes(0x100001), layout("a", kDigest)},
      {"no PE signature", header, {'P', 'F'}, layout("a", kDigest)},
      {"PE32+ image", header + 24, {0x0B, 0x02}, layout("a", kDigest)},
      {"SizeOfImage 247", header + 24 + 56, u32_bytes(247), layout("a", kDigest)},
      {"SizeOfImage past 0x0FFFFFFF", header + 24 + 56, u32_bytes(0x10000000), layout("a", kDigest)},
      {"another build's layout", 0, {}, layout("a", kOtherDigest)},
      {"getter without six bytes to spare", 0, {}, layout("a", kDigest, kImageSize - 5)},
      {"flag outside the image", 0, {}, layout("a", kDigest, kGetterRva, kImageSize)},
      {"getter reading another byte", 0, {}, layout("a", kDigest, kGetterRva, kFlagRva + 1)},
      {"getter elsewhere", 0, {}, layout("a", kDigest, kGetterRva - 1)},
  };
  const ExecutableIdentity identity = identity_with(kDigest);
  for (const Case& c : cases) {
    PeImageBuilder builder(PeFormat::Pe32, kImageSize);
    // Empty bytes, not an RVA of 0, mean that the header stays as it is: the "no MZ" row does
    // write at RVA 0.
    if (!c.bytes.empty()) builder.put(c.rva, c.bytes);
    auto image = game_image(builder);
    ASSERT_TRUE(image->ok());
    const std::vector<uint8_t> before = bytes_at(*image, 0, kImageSize);
    // The log grows from row to row. Searching from its old end keeps the refusal of an earlier
    // row from passing for this one.
    const size_t log_size = log().size();
    install(*image, &identity, {c.entry});
    EXPECT_EQ(bytes_at(*image, 0, kImageSize), before) << c.name;
    EXPECT_NE(log().find("native getter layout mismatch for profile=fixture-profile", log_size),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace vorla
