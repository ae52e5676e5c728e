// The probe's request and reply blocks: the rules both processes apply, the
// request's round trip through the block, and the command-line pieces.

#include "runtime/startup/probe/probe_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/startup/discovery/discovery_validation.h"
#include "tests/startup/probe/probe_blocks.h"

namespace vorla::startup::probe {
namespace {

using discovery::Catalog;
using testing::native_input;
using testing::reply_to;
using testing::vulkan_input;

// The Vulkan input sets an option and a GPU identifier, both left out of a native block, so the
// tests below can break those fields too.
ProbeRequestBlock valid_request() { return build_probe_request(vulkan_input()); }

// Zeroing the whole array first matters: units left from the old name would stand after the new
// NUL, which the check refuses. No terminator is written, so a short name ends at a zeroed unit,
// while 64 units fill the array and leave no NUL at all.
void set_name(ProbeRequestBlock& block, const std::u16string& units) {
  std::memset(block.display_name, 0, sizeof block.display_name);
  for (size_t i = 0; i < units.size() && i < kDisplayNameUnits; ++i) block.display_name[i] = units[i];
}

TEST(ProbeRequest, BuiltBlocksCarryTheInputAndPassTheCheck) {
  const ProbeRequestBlock vulkan = valid_request();
  EXPECT_TRUE(validate_probe_request(vulkan));
  EXPECT_EQ(vulkan.magic, 0x51505A56u);
  EXPECT_EQ(vulkan.kind, kKindVulkan);
  EXPECT_EQ(vulkan.options, 1u);
  EXPECT_EQ(vulkan.codec, 3u);
  ASSERT_EQ(vulkan.gpu_identifier_present, 1u);
  // The first digit of each pair is the high nibble.
  EXPECT_EQ(vulkan.gpu_identifier[0], 0x00);
  EXPECT_EQ(vulkan.gpu_identifier[1], 0x11);
  EXPECT_EQ(vulkan.gpu_identifier[15], 0xFF);

  Catalog native = native_input();
  native.options = 1;  // never sent to the native probe
  // These 32 hex digits would fill the 16 identifier bytes, so the cleared flag expected below
  // comes from the native backend and not from an unusable preference.
  native.gpu_preference = L"00112233445566778899aabbccddeeff";
  const ProbeRequestBlock block = build_probe_request(native);
  EXPECT_TRUE(validate_probe_request(block));
  EXPECT_EQ(block.kind, kKindNative);
  EXPECT_EQ(block.options, 0u);
  EXPECT_EQ(block.gpu_identifier_present, 0u);
}

// Passes both kinds through build_probe_request and back through make_discovery_input. A field
// that either half drops or changes shows up as a difference from the catalog sent.
TEST(ProbeRequest, TheProbeReadsBackTheRequestPartItWasSent) {
  for (const Catalog& sent : {native_input(), vulkan_input()}) {
    const Catalog read = make_discovery_input(build_probe_request(sent));
    EXPECT_EQ(read.backend, sent.backend);
    EXPECT_EQ(read.generation, sent.generation);
    EXPECT_EQ(read.sdk_version, sent.sdk_version);
    EXPECT_EQ(read.options, sent.options);
    EXPECT_EQ(read.display_name, sent.display_name);
    EXPECT_EQ(read.gpu_preference, sent.gpu_preference);
    // The rebuilt catalog also has to satisfy discovery's own input check, which is separate from
    // the check on the block.
    EXPECT_TRUE(discovery::validate_discovery_input(read));
  }
  Catalog empty_preference = vulkan_input();
  empty_preference.gpu_preference.clear();
  // The block holds a flag and identifier bytes but no preference text, so an empty preference has
  // no form of its own there and comes back as "auto".
  EXPECT_EQ(make_discovery_input(build_probe_request(empty_preference)).gpu_preference, L"auto");
}

// Each row makes its change to a block that is otherwise valid, so a refusal can be traced to that
// change. Rows expected to pass mark the accepted side of a limit: SDK version 65535 passes and
// 65536 does not.
TEST(ProbeRequest, CheckRefusesEveryBrokenField) {
  // The name array has 64 units and must keep one for the NUL, so 63 is the longest name that
  // passes and 64 the first that fails.
  const std::u16string name63(63, u'A');
  const std::u16string name64(64, u'A');
  const struct {
    const char* name;
    std::function<void(ProbeRequestBlock&)> change;
    bool valid;
  } cases[] = {
      {"unchanged", [](ProbeRequestBlock&) {}, true},
      {"magic", [](ProbeRequestBlock& b) { b.magic ^= 1; }, false},
      {"version 2", [](ProbeRequestBlock& b) { b.version = 2; }, false},
      {"size 191", [](ProbeRequestBlock& b) { b.size = 191; }, false},
      {"kind 0", [](ProbeRequestBlock& b) { b.kind = 0; }, false},
      {"kind 3", [](ProbeRequestBlock& b) { b.kind = 3; }, false},
      {"generation 0", [](ProbeRequestBlock& b) { b.generation = 0; }, false},
      {"sdk 0", [](ProbeRequestBlock& b) { b.sdk_version = 0; }, false},
      {"sdk 1", [](ProbeRequestBlock& b) { b.sdk_version = 1; }, true},
      {"sdk 65535", [](ProbeRequestBlock& b) { b.sdk_version = 65535; }, true},
      {"sdk 65536", [](ProbeRequestBlock& b) { b.sdk_version = 65536; }, false},
      {"options 2", [](ProbeRequestBlock& b) { b.options = 2; }, false},
      {"codec 2", [](ProbeRequestBlock& b) { b.codec = 2; }, false},
      {"identifier flag 2", [](ProbeRequestBlock& b) { b.gpu_identifier_present = 2; }, false},
      {"identifier bytes without flag",
       [](ProbeRequestBlock& b) { b.gpu_identifier_present = 0; }, false},
      {"no identifier",
       [](ProbeRequestBlock& b) {
         // Flag and bytes have to be cleared together: with the flag alone cleared, the leftover
         // bytes make the block invalid, as the row above shows.
         b.gpu_identifier_present = 0;
         std::memset(b.gpu_identifier, 0, sizeof b.gpu_identifier);
       },
       true},
      {"63 units and a NUL", [&](ProbeRequestBlock& b) { set_name(b, name63); }, true},
      {"64 units, no NUL", [&](ProbeRequestBlock& b) { set_name(b, name64); }, false},
      {"empty name", [](ProbeRequestBlock& b) { set_name(b, u""); }, true},
      {"control unit", [](ProbeRequestBlock& b) { set_name(b, u"A\tB"); }, false},
      {"unit after the NUL",
       [](ProbeRequestBlock& b) {
         // The name ends at index 2 and the rest is zero. Writing index 5 then leaves a unit
         // behind the NUL that a reader of the name would not see, and the check still refuses it.
         set_name(b, u"AB");
         b.display_name[5] = u'C';
       },
       false},
      {"paired surrogates", [](ProbeRequestBlock& b) { set_name(b, u"A\xD83D\xDE00"); }, true},
      {"lone low surrogate", [](ProbeRequestBlock& b) { set_name(b, u"A\xDE00"); }, false},
      {"high surrogate then letter", [](ProbeRequestBlock& b) { set_name(b, u"\xD83D" u"A"); }, false},
      {"high surrogate in the last unit",
       [&](ProbeRequestBlock& b) { set_name(b, std::u16string(63, u'A') + u"\xD83D"); }, false},
      {"reserved 0", [](ProbeRequestBlock& b) { b.reserved[0] = 1; }, false},
      {"reserved 1", [](ProbeRequestBlock& b) { b.reserved[1] = 1; }, false},
  };
  for (const auto& c : cases) {
    // A fresh block for each row keeps one row's damage from reaching the next.
    ProbeRequestBlock block = valid_request();
    c.change(block);
    EXPECT_EQ(validate_probe_request(block), c.valid) << c.name;
  }
}

// The rules are tried in the order of their codes, so a reply that breaks several gets the lowest.
// A result row at stage 6 would break both the stage rule and the result rule, and the check would
// give 7, not 8.
TEST(ProbeReply, CheckGivesTheFirstBrokenRule) {
  const ProbeRequestBlock request = valid_request();
  const struct {
    const char* name;
    // Passed to reply_to, which makes an acceptable header for this status before the row changes
    // it.
    uint32_t status;
    // Takes the request the parent sent, the copy found in the mapping and the reply header. The
    // row for an invalid request changes both copies alike, so that they still match and rule 2
    // stays unbroken.
    std::function<void(ProbeRequestBlock& expected, ProbeRequestBlock& mapped,
                       ProbeReplyHeader& header)>
        change;
    // Zero accepts the reply. Otherwise: 1 invalid expected request, 2 mapped request differs from
    // it, 3 fixed header fields, 4 generation, 5 kind, 6 status, 7 stage, 8 payload length, stage,
    // error or codec that does not fit the status.
    uint32_t code;
  } cases[] = {
      {"result", kReplyResult, [](auto&, auto&, auto&) {}, 0},
      {"unavailable", kReplyUnavailable, [](auto&, auto&, auto&) {}, 0},
      {"failure", kReplyFailed, [](auto&, auto&, auto&) {}, 0},
      {"largest payload", kReplyResult,
       [](auto&, auto&, ProbeReplyHeader& h) { h.payload_length = kMaxPayloadLength; }, 0},
      {"invalid expected request", kReplyResult,
       [](ProbeRequestBlock& e, ProbeRequestBlock& m, auto&) { e.codec = m.codec = 4; }, 1},
      {"changed request byte", kReplyResult,
       [](auto&, ProbeRequestBlock& m, auto&) { m.display_name[40] = u'x'; }, 2},
      {"changed reserved request word", kReplyResult,
       [](auto&, ProbeRequestBlock& m, auto&) { m.reserved[1] = 9; }, 2},
      {"magic", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.magic = 0; }, 3},
      {"version", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.version = 2; }, 3},
      {"size", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.size = 40; }, 3},
      {"reserved", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.reserved = 1; }, 3},
      {"generation", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { ++h.generation; }, 4},
      {"kind", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.kind = kKindNative; }, 5},
      {"status 0", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.status = 0; }, 6},
      {"status 4", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.status = 4; }, 6},
      {"stage 6", kReplyFailed, [](auto&, auto&, ProbeReplyHeader& h) { h.stage = 6; }, 7},
      {"payload above 32 MiB", kReplyResult,
       [](auto&, auto&, ProbeReplyHeader& h) { h.payload_length = kMaxPayloadLength + 1; }, 8},
      {"result at stage 4", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.stage = 4; }, 8},
      {"result with an error", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.error = 5; }, 8},
      {"result without payload", kReplyResult,
       [](auto&, auto&, ProbeReplyHeader& h) { h.payload_length = 0; }, 8},
      {"result in another codec", kReplyResult, [](auto&, auto&, ProbeReplyHeader& h) { h.codec = 2; }, 8},
      {"failure with payload", kReplyFailed,
       [](auto&, auto&, ProbeReplyHeader& h) { h.payload_length = 1; }, 8},
      {"unavailable with codec", kReplyUnavailable,
       [](auto&, auto&, ProbeReplyHeader& h) { h.codec = 3; }, 8},
  };
  for (const auto& c : cases) {
    ProbeRequestBlock expected = request;
    ProbeRequestBlock mapped = request;
    ProbeReplyHeader header = reply_to(request, c.status);
    c.change(expected, mapped, header);
    EXPECT_EQ(validate_probe_response(expected, mapped, header), c.code) << c.name;
  }
}

// Magic, version and size are already right in this header, so the check gets past rule 3 and
// stops at the generation. A valid request cannot have generation 0, so the header cannot match
// one until it is filled in.
TEST(ProbeReply, InitialHeaderIsAFailureThatNoCheckAccepts) {
  const ProbeReplyHeader header = initial_reply_header();
  EXPECT_EQ(header.magic, 0x52505A56u);
  EXPECT_EQ(header.size, 48u);
  EXPECT_EQ(header.kind, kKindNative);
  EXPECT_EQ(header.generation, 0u);
  EXPECT_EQ(header.status, kReplyFailed);
  const ProbeRequestBlock request = build_probe_request(native_input());
  EXPECT_EQ(validate_probe_response(request, request, header), kReplyWrongGeneration);
}

// Length and range are separate limits: 999999999999 has the 12 digits allowed but exceeds 32
// bits, while thirteen digits are refused even when their value is only 42. The largest token
// accepted is 4294967294.
TEST(ProbeCommandLine, HandleTokens) {
  const struct {
    const char* digits;
    bool ok;
    // Compared only for accepted tokens; the zeros in refused rows are placeholders.
    uint32_t value;
  } cases[] = {
      {"1", true, 1},
      {"4294967294", true, 4294967294u},
      {"000000000042", true, 42},   // 12 digits
      {"0000000000042", false, 0},  // 13 digits
      {"0", false, 0},
      {"4294967295", false, 0},  // all ones: INVALID_HANDLE_VALUE truncated
      {"4294967296", false, 0},  // beyond 32 bits
      {"999999999999", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t narrow = 0;
    uint32_t wide = 0;
    const std::string text = c.digits;
    EXPECT_EQ(decimal_handle_token_ok(std::string_view(text), &narrow), c.ok) << c.digits;
    // Copying character by character is enough to widen the text because the tokens here are plain
    // ASCII. Both character types must give the same verdict and value.
    EXPECT_EQ(decimal_handle_token_ok(std::wstring(text.begin(), text.end()), &wide), c.ok)
        << c.digits;
    if (c.ok) {
      EXPECT_EQ(narrow, c.value) << c.digits;
      EXPECT_EQ(wide, c.value) << c.digits;
    }
  }
}

// The tail is matched exactly: a second space, a trailing space, a tab, another version number or
// a missing switch is refused, as is a token that fails the handle rules.
TEST(ProbeCommandLine, TailIsTheSwitchOneSpaceAndAToken) {
  uint32_t value = 0;
  EXPECT_TRUE(probe_tail_ok("--vorla-graphics-probe-v1 1234", &value));
  EXPECT_EQ(value, 1234u);
  for (const char* tail : {"--vorla-graphics-probe-v1 ", "--vorla-graphics-probe-v1  12",
                           "--vorla-graphics-probe-v1 12 ", "--vorla-graphics-probe-v2 12",
                           "--vorla-graphics-probe-v1 0", "--vorla-graphics-probe-v1\t12", "12",
                           ""}) {
    // The quotes in the message make a trailing space or an empty tail visible.
    EXPECT_FALSE(probe_tail_ok(tail, &value)) << '"' << tail << '"';
  }
}

TEST(ProbeCommandLine, RuntimePaths) {
  const struct {
    // A std::wstring can hold the embedded NUL of one row, which is built with an explicit count
    // of 6 because a bare literal would stop at the NUL.
    std::wstring path;
    bool ok;
  } cases[] = {
      {L"C:\\Games\\Max Payne 2\\d3d8.dll", true},
      {L"c:/games/d3d8.dll", true},
      {L"C:\\", true},
      {L"\\\\server\\share\\d3d8.dll", true},
      {L"\\\\srv", true},
      {L"\\\\sr", false},
      {L"\\\\\\server\\d3d8.dll", false},
      {L"C:", false},
      {L"C:d3d8.dll", false},
      {L"1:\\d3d8.dll", false},
      {L"d3d8.dll", false},
      {L"C:\\a\"b\\d3d8.dll", false},
      {L"C:\\a\rb", false},
      {L"C:\\a\nb", false},
      {std::wstring(L"C:\\a\0b", 6), false},
      {L"C:\\" + std::wstring(32696, L'a'), true},   // 32699 characters
      {L"C:\\" + std::wstring(32697, L'a'), false},  // 32700
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_runtime_path(c.path), c.ok) << c.path.size();
  }
}

// Host mode 1 puts the runtime path and the export name between the program and the switch. Mode 0
// starts the program directly and leaves the runtime path out.
TEST(ProbeCommandLine, BuiltForEitherHost) {
  EXPECT_EQ(build_probe_command_line(L"C:\\Windows\\SysWOW64\\rundll32.exe",
                                     L"C:\\Games\\Max Payne 2\\d3d8.dll", 1, 1234),
            L"\"C:\\Windows\\SysWOW64\\rundll32.exe\" \"C:\\Games\\Max Payne 2\\d3d8.dll\","
            L"VorlaGraphicsProbe --vorla-graphics-probe-v1 1234");
  EXPECT_EQ(build_probe_command_line(L"C:\\probe.exe", L"C:\\probe.exe", 0, 4294967294u),
            L"\"C:\\probe.exe\" --vorla-graphics-probe-v1 4294967294");
  // 32767 characters or more cannot be started.
  const std::wstring program = L"C:\\" + std::wstring(32740, L'p');
  // The program path has 32743 characters; quotes, runtime path, export, switch and token bring
  // the line to 32806, so an empty string comes back instead of a line.
  EXPECT_TRUE(build_probe_command_line(program, L"C:\\d3d8.dll", 1, 1).empty());
  // Two quotes, two spaces, the switch and one digit around the program.
  const std::wstring fits = L"C:\\" + std::wstring(32766 - 30 - 3, L'p');
  // The path is 3 + 32733 = 32736 characters and the pieces around it add 30, which gives 32766,
  // the longest line accepted. The empty runtime path does no harm in mode 0.
  EXPECT_EQ(build_probe_command_line(fits, L"", 0, 1).size(), 32766u);
  // One more character makes 32767, the first length refused.
  EXPECT_TRUE(build_probe_command_line(fits + L"p", L"", 0, 1).empty());
}

}  // namespace
}  // namespace vorla::startup::probe
