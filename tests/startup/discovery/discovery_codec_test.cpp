/*
 * Tests the discovery codec from both sides: the writer turns a record into a block, and the
 * reader turns a block back into a record when it matches an expected request. Records come from
 * the builder, and refusal cases change either the record before writing or the bytes after it.
 * The offset helpers walk the encoded layout by hand, so a change of layout has to be repeated in
 * them and in the literal header offsets. Refusals are checked for their code and for leaving the
 * caller's output as it was. The last tests cover the 32 MiB limit to the byte and missing input.
 */
#include "runtime/startup/discovery/discovery_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "runtime/startup/discovery/discovery_validation.h"
#include "tests/startup/discovery/discovery_builder.h"

namespace vorla::startup::discovery {
namespace {

using testing::Bytes;
using testing::get_u32;
using testing::put_u32;

// Variable-length data starts here, with the display name's count word.
constexpr size_t kHeader = 72;
// 32 * 1024 * 1024 bytes, the largest block accepted in either direction.
constexpr size_t kMaxBlock = 33554432;

// The reader checks a block against a separately supplied request, so tests derive a matching one
// from the record they encoded.
Catalog request_of(const Catalog& record) {
  Catalog request;
  copy_discovery_request(request, record);
  return request;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// caller still gets whatever is in the block.
Bytes encode(const Catalog& record) {
  Bytes block;
  const uint32_t code = write_discovery_result(record, block);
  EXPECT_EQ(code, kDiscoveryAccepted);
  return block;
}

// Holds a function rather than a record, so each record is built inside its own trace scope.
struct RoundTripCase {
  const char* name;
  std::function<Catalog()> make;
};

Catalog native_failure() {
  Catalog failure;
  make_discovery_failure(failure, testing::native_request(), kStageLoadLibrary, 126);
  return failure;
}

// Shows that an unavailable outcome may carry an incomplete record: the only GPU does not match
// the preferred identifier, and the format map has a single entry. The same map gap is refused
// when the outcome is available.
Catalog vulkan_unavailable() {
  // The display was unusable: the probe stopped before any GPU was paired.
  Catalog record = testing::vulkan_request();
  // The request then names no display, while the selected display still has a name of its own.
  record.display_name.clear();
  record.outcome = kOutcomeUnavailable;
  record.stage = kStageDescribeDisplay;
  record.selected_display = testing::usable_display(L"\\\\.\\DISPLAY9", 0);
  record.selected_display.current.bits_per_pixel = 16;
  record.gpus.push_back({L"Only GPU", testing::gpu_identifier(7)});
  record.vulkan_formats = {{kFormatA8R8G8B8, false}};
  return record;
}

// The options word is nonzero on a Native request and the GPU preference is empty; with this
// outcome the record still validates.
Catalog native_unsupported_options() {
  Catalog record = testing::native_request();
  record.options = 1;
  record.outcome = kOutcomeUnsupportedOptions;
  record.stage = kStageInputCheck;
  record.gpu_preference.clear();
  return record;
}

TEST(DiscoveryCodec, WrittenRecordsReadBackEqualAndReencodeIdentically) {
  const RoundTripCase cases[] = {
      {"native with adapters", testing::native_result},
      {"vulkan with displays", testing::vulkan_result},
      {"native failure", native_failure},
      {"vulkan unavailable", vulkan_unavailable},
      {"native unsupported options", native_unsupported_options},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Catalog original = c.make();
    // Validated on its own first, so a faulty fixture is not mistaken for a codec failure. An
    // ASSERT leaves the whole test, so later cases do not run after one fails here.
    ASSERT_EQ(validate_discovery_result(original), kDiscoveryAccepted);
    const Bytes block = encode(original);
    ASSERT_GE(block.size(), kHeader);
    EXPECT_EQ(get_u32(block, 8), block.size());

    // The reader must rebuild display_modes itself: hand it none.
    Catalog decoded;
    ASSERT_EQ(read_discovery_result(block.data(), block.size(), request_of(original), decoded),
              kDiscoveryAccepted);
    EXPECT_TRUE(decoded == original);
    // Comparing bytes catches what comparing values may miss, such as the sign of the negative
    // zero in the Vulkan caps.
    EXPECT_EQ(encode(decoded), block);
  }
}

// Uses literal offsets on purpose: a round trip alone would still pass if writer and reader moved
// a field together.
TEST(DiscoveryCodec, HeaderCarriesTheFixedFieldsAtTheirOffsets) {
  const Catalog record = testing::vulkan_result();
  const Bytes block = encode(record);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "VZDC");
  const struct {
    size_t offset;
    uint32_t value;
  } words[] = {
      {4, 3},          {8, static_cast<uint32_t>(block.size())},
      {12, 198688},    {16, kBackendVulkan},
      {20, 120},       {24, 1},
      {28, 1},         {32, 42},
      {36, 0},         {40, kStageComplete},
      {44, 0},         {48, 0},
      {52, 2},         {56, 1},
      {60, 1},         {64, 0},
      {68, 0},
  };
  // Generation 42 fits the low word at 32, so the high word at 36 is zero; the Native block below
  // covers a nonzero high word. Words 48 and 52 hold the adapter and GPU counts, 0 and 2.
  for (const auto& w : words) EXPECT_EQ(get_u32(block, w.offset), w.value) << "offset " << w.offset;

  const Bytes native = encode(testing::native_result());
  // Generation 0x0000000500000007 is stored low word first: 7, then 5.
  EXPECT_EQ(get_u32(native, 32), 7u);
  EXPECT_EQ(get_u32(native, 36), 5u);
  EXPECT_EQ(get_u32(native, 48), 2u);
  EXPECT_EQ(get_u32(native, 60), 0u);
  // The display name follows the header: count, 63 units, a zero unit.
  EXPECT_EQ(get_u32(native, 72), 64u);
  // Text starts at 72 + 4 = 76. After 63 two-byte units the terminator occupies bytes 202 and 203.
  EXPECT_EQ(native[76 + 2 * 63], 0);
  EXPECT_EQ(native[77 + 2 * 63], 0);
}

TEST(DiscoveryCodec, AbsentDisplayTakesOneWordAndReadsAsTheDefaultEntry) {
  // A Native block ends with the absent selected display and a zero count.
  const Catalog record = native_failure();
  const Bytes block = encode(record);
  ASSERT_GE(block.size(), 8u);
  // The second-last word is the selected display's present word, the last one the count of other
  // displays.
  EXPECT_EQ(get_u32(block, block.size() - 8), 0u);
  EXPECT_EQ(get_u32(block, block.size() - 4), 0u);

  Catalog decoded;
  ASSERT_EQ(read_discovery_result(block.data(), block.size(), request_of(record), decoded),
            kDiscoveryAccepted);
  EXPECT_FALSE(decoded.selected_display.present);
  // Nothing but the present word was stored, so these failure results come from the entry's
  // defaults, not from the block.
  EXPECT_EQ(decoded.selected_display.current_result, static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(decoded.selected_display.modes_result, static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(decoded.outcome, kOutcomeFailed);
  EXPECT_EQ(decoded.stage, kStageLoadLibrary);
  EXPECT_EQ(decoded.error, 126);
}

TEST(DiscoveryCodec, ReaderRebuildsDisplayModesFromSuccessfulDisplayFormatEntries) {
  const Catalog record = testing::native_result();
  const Bytes block = encode(record);
  Catalog decoded;
  ASSERT_EQ(read_discovery_result(block.data(), block.size(), request_of(record), decoded),
            kDiscoveryAccepted);
  // Four display-format modes; the refused one and the depth-format one are left out.
  const std::vector<DisplayMode8>& modes = decoded.adapters[0].capabilities.display_modes;
  // Two of the four share a format, which shows that the rebuilt list is not reduced to distinct
  // formats.
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes[0].format, kFormatX8R8G8B8);
  EXPECT_EQ(modes[1].format, kFormatR5G6B5);
  EXPECT_EQ(modes[2].format, kFormatA8R8G8B8);
  // The full mode list is still decoded with all six entries; only the derived list is filtered.
  EXPECT_EQ(decoded.adapters[0].modes.size(), 6u);
  EXPECT_TRUE(decoded.adapters[1].capabilities.display_modes.empty());
}

// --- Refusals ------------------------------------------------------------

enum class Base { Native, Vulkan };

// A row with `edit_block` tests the reader on a damaged block; a row without it tests the
// validator and the writer. In the table each row sets exactly one of the two edits.
struct Refusal {
  const char* name;
  Base base;
  std::function<void(Catalog&)> edit_record;       // applied before encoding
  std::function<void(Bytes&, Catalog&)> edit_block;  // block and expected request; none: the writer must refuse
  uint32_t code;
  bool record_valid = false;  // refused for its encoded size alone
};

Catalog base_record(Base base) {
  return base == Base::Native ? testing::native_result() : testing::vulkan_result();
}

// The selected display of vulkan_result() starts right after the Vulkan section.
size_t vulkan_display_name_offset(const Catalog& record, const Bytes& block) {
  // Header, two strings, GPUs, Vulkan section (4 words, caps, counts, maps).
  size_t offset = kHeader;
  // A string takes a four-byte count and two bytes per unit, terminator included. The 15-unit
  // display name here takes 4 + 2 * 16 = 36 bytes.
  offset += 4 + 2 * (record.display_name.size() + 1);
  offset += 4 + 2 * (record.gpu_preference.size() + 1);
  for (const DiscoveryGpuRecord& gpu : record.gpus) {
    offset += 4 + 2 * (gpu.name.size() + 1);
    offset += 4 + 2 * (gpu.identifier.size() + 1);
  }
  // One word, the 212 bytes of caps and two more words: 224 bytes before the first map.
  offset += 4 + 212 + 4 + 4;
  // Each map is a count word followed by eight bytes per entry, key then value; six formats take
  // 52 bytes.
  offset += 4 + 8 * record.vulkan_formats.size();
  offset += 4 + 8 * record.vulkan_sample_counts.size();
  // A known word at the computed place guards the walk: if the layout moves, this fails instead of
  // the edit silently hitting another field.
  EXPECT_EQ(get_u32(block, offset), 1u) << "selected display's present word";
  // Steps over the present word to the count word of the name.
  return offset + 4;
}

// Same walk as above, stopping at the count word of the format map. The 8 per GPU stands for the
// count words of its two strings.
size_t vulkan_formats_offset(const Catalog& record) {
  size_t offset = kHeader + 4 + 2 * (record.display_name.size() + 1) + 4 +
                  2 * (record.gpu_preference.size() + 1);
  for (const DiscoveryGpuRecord& gpu : record.gpus) {
    offset += 8 + 2 * (gpu.name.size() + 1) + 2 * (gpu.identifier.size() + 1);
  }
  return offset + 4 + 212 + 4 + 4;
}

// Where the parts of native_result()'s first adapter sit in its block.
struct FirstAdapterOffsets {
  // The identifier's fields come to 1068 bytes, and its 8-byte version rounds the structure up to
  // 1072, which leaves four bytes at the end.
  size_t identifier_padding;  // the always-zero last word of the first identifier
  size_t mode_count;
  size_t device_types;  // the map's count word
};

// Offsets are computed from a fresh native_result(), so they hold only for an unedited block of
// that record. Call it before changing any byte.
FirstAdapterOffsets first_adapter_offsets(const Bytes& block) {
  const Catalog record = testing::native_result();
  const DiscoveryAdapterRecord& adapter = record.adapters[0];
  FirstAdapterOffsets at{};
  // 72 for the header, 132 for the 63-character name and 14 for "auto" put the first adapter at
  // 218.
  size_t offset = kHeader + 4 + 2 * (record.display_name.size() + 1) + 4 +
                  2 * (record.gpu_preference.size() + 1);
  offset += 4 + 4;  // index, first identifier's result
  // Measured from the start of the identifier at 226, so the padding word is at 226 + 1072 - 4 =
  // 1294.
  at.identifier_padding = offset + 1072 - 4;
  offset += 1072 + 4 + 1072;  // second result and identifier
  offset += 4 + 16 + 4 + 4 + 2 * (adapter.monitor_name.size() + 1) + 4 + 4 + 4 + 212;
  at.mode_count = offset;
  // A mode entry takes 24 bytes: number, result and the 16-byte mode. With the count word at 2754
  // and six modes, the map begins at 2754 + 4 + 144 = 2902.
  at.device_types = offset + 4 + 24 * adapter.modes.size();
  EXPECT_EQ(get_u32(block, at.mode_count), adapter.modes.size());
  EXPECT_EQ(get_u32(block, at.device_types), adapter.capabilities.device_types.size());
  return at;
}

// Holds for present displays only, since an absent one is a single word. A name of 8 characters
// without modes gives 76 + 18 = 94 bytes.
size_t encoded_size(const DiscoveryDisplayEntry& entry) {
  // present, name, two results and errors, current settings, mode count,
  // listed count, listed modes.
  return 4 + 4 + 2 * (entry.device_name.size() + 1) + 8 + 44 + 8 + 4 + 4 + 44 * entry.modes.size();
}

DiscoveryDisplayEntry display_with_modes(const std::wstring& name, size_t count) {
  DiscoveryDisplayEntry display = testing::usable_display(name, 1);
  // Copied out first, because assign() must not be given a reference to an element of the vector
  // it replaces.
  const DiscoveryDisplayMode mode = display.modes[0];
  display.modes.assign(count, mode);
  // Numbers run from 0 to count - 1, so they stay distinct and below mode_count.
  for (size_t i = 0; i < count; ++i) display.modes[i].number = static_cast<int32_t>(i);
  display.mode_count = static_cast<uint32_t>(count);
  return display;
}

// The modes of one full display take 44 * 16384 = 720896 bytes. 46 of those come to 33161216,
// still under the limit of 33554432; 47 come to 33882112.
Catalog oversized_vulkan_record() {
  // Every display may list 16384 modes: 47 of them pass 32 MiB while the
  // record stays valid.
  Catalog record = testing::vulkan_result();
  record.displays.clear();
  for (int i = 0; i < 47; ++i) {
    record.displays.push_back(display_with_modes(L"\\\\.\\DISPLAY" + std::to_wstring(100 + i), 16384));
  }
  return record;
}

// Reader rows come first, writer rows after them. A row should break one rule only, because the
// codec reports a single code and an earlier check could otherwise hide the intended one.
TEST(DiscoveryCodec, RefusalsCarryTheirCodeAndLeaveTheOutputUntouched) {
  const Refusal refusals[] = {
      {"block of 71 bytes", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { b.resize(71); }, kDiscoveryOutOfRange},
      {"length word one above the size", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 8, static_cast<uint32_t>(b.size() + 1)); },
       kDiscoveryBadFraming},
      {"length word one below the size", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 8, static_cast<uint32_t>(b.size() - 1)); },
       kDiscoveryBadFraming},
      {"wrong magic", Base::Native, nullptr, [](Bytes& b, Catalog&) { b[3] = 'X'; },
       kDiscoveryBadFraming},
      {"version 2", Base::Native, nullptr, [](Bytes& b, Catalog&) { put_u32(b, 4, 2); },
       kDiscoveryBadFraming},
      {"layout word one off", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 12, 198689); }, kDiscoveryBadLayout},
      {"first reserved word set", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 64, 1); }, kDiscoveryBadLayout},
      {"second reserved word set", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 68, 0x80000000u); }, kDiscoveryBadLayout},
      {"one trailing byte", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) {
         b.push_back(0);
         // With the length word matching again, the extra byte can be noticed only after the
         // contents have been read.
         testing::fix_length(b);
       },
       kDiscoveryBadFraming},
      {"expected GPU preference AUTO", Base::Native, nullptr,
       [](Bytes&, Catalog& expected) { expected.gpu_preference = L"AUTO"; }, kDiscoveryBadRequest},
      {"expected identifier differs", Base::Vulkan, nullptr,
       [](Bytes&, Catalog& expected) { expected.gpu_preference = testing::gpu_identifier(3); },
       kDiscoveryRequestMismatch},
      {"expected generation differs", Base::Native, nullptr,
       [](Bytes&, Catalog& expected) { expected.generation += 1; }, kDiscoveryRequestMismatch},
      {"display name count 0", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, kHeader, 0); }, kDiscoveryBadString},
      {"display name count above 64", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, kHeader, 65); }, kDiscoveryBadString},
      {"display name longer than the rest of the block", Base::Native, nullptr,
       [](Bytes& b, Catalog&) {
         // Leaves room for five units while the count still says 64. The length word is corrected
         // next, so the string check is the one that refuses.
         b.resize(kHeader + 4 + 10);
         testing::fix_length(b);
       },
       kDiscoveryBadString},
      {"display name without its terminator", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { b[kHeader + 4 + 2 * 63] = 'x'; }, kDiscoveryBadString},
      {"display name of 64 characters", Base::Native, nullptr,
       [](Bytes& b, Catalog& expected) {
         expected.display_name.clear();
         // The count is truthful, 64 letters plus the terminator, so what is wrong is the length
         // itself: 63 characters is the limit.
         testing::replace_text(b, kHeader, 65, std::u16string(64, u'D') + u'\0');
       },
       kDiscoveryBadString},
      {"lone high surrogate", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { b[kHeader + 4 + 2 * 10 + 1] = 0xD8; }, kDiscoveryBadString},
      {"lone low surrogate in a display name", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog& expected) {
         // The callback receives only bytes and the request, so the record is rebuilt to measure
         // its strings.
         const Catalog record = testing::vulkan_result();
         const size_t name = vulkan_display_name_offset(record, b);
         // Past the count word, byte 1 is the high half of the first unit. The backslash 0x005C
         // becomes 0xDC5C, a low surrogate with no high one before it.
         b[name + 4 + 1] = 0xDC;
         (void)expected;
       },
       kDiscoveryBadString},
      {"bool word of 2", Base::Vulkan, nullptr, [](Bytes& b, Catalog&) { put_u32(b, 60, 2); },
       kDiscoveryInconsistent},
      {"Vulkan section flag on a Native block", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 60, 1); }, kDiscoveryOutOfRange},
      {"65 adapters in the header", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 48, 65); }, kDiscoveryOutOfRange},
      {"65 GPUs in the header", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, 52, 65); }, kDiscoveryOutOfRange},
      {"Vulkan format keys descending", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) {
         const size_t formats = vulkan_formats_offset(testing::vulkan_result());
         // Skips the count word and the first entry. Equal keys are refused as well as descending
         // ones, so keys must rise strictly.
         put_u32(b, formats + 4 + 8, 21);  // second key equal to the first
       },
       kDiscoveryBadOrder},
      {"seven Vulkan formats announced", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) {
         // Only the count changes; the entries behind it remain the six valid ones.
         put_u32(b, vulkan_formats_offset(testing::vulkan_result()), 7);
       },
       kDiscoveryOutOfRange},
      {"identifier padding word set", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, first_adapter_offsets(b).identifier_padding, 1); },
       kDiscoveryBadLayout},
      {"16385 mode entries", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, first_adapter_offsets(b).mode_count, 16385); },
       kDiscoveryOutOfRange},
      {"more mode entries than bytes left", Base::Native, nullptr,
       [](Bytes& b, Catalog&) {
         const size_t at = first_adapter_offsets(b).mode_count;
         // The smallest count whose 24-byte entries cannot fit in what follows the count word. It
         // is well below 16384, so the check against remaining bytes is reached rather than the
         // fixed limit.
         put_u32(b, at, static_cast<uint32_t>((b.size() - at - 4) / 24 + 1));
       },
       kDiscoveryOutOfRange},
      {"device types count above 84", Base::Native, nullptr,
       [](Bytes& b, Catalog&) { put_u32(b, first_adapter_offsets(b).device_types, 85); },
       kDiscoveryOutOfRange},
      {"device type keys out of order", Base::Native, nullptr,
       [](Bytes& b, Catalog&) {
         // The second entry's first key word drops below the first entry's.
         put_u32(b, first_adapter_offsets(b).device_types + 4 + 16, 0);
       },
       kDiscoveryBadOrder},
      {"block cut inside the displays", Base::Vulkan, nullptr,
       [](Bytes& b, Catalog&) {
         // The last display lists no modes, so the cut removes both of its count words and two
         // bytes before them.
         b.resize(b.size() - 10);
         testing::fix_length(b);
       },
       kDiscoveryOutOfRange},

      {"65 adapters", Base::Native,
       [](Catalog& r) {
         // Starts from the two existing adapters and adds indexes 2 to 64, so each index still
         // equals its position.
         while (r.adapters.size() < 65) {
           r.adapters.push_back(testing::failed_adapter(static_cast<uint32_t>(r.adapters.size())));
         }
       },
       nullptr, kDiscoveryOutOfRange},
      {"Vulkan outcome 1 without DXT5", Base::Vulkan,
       [](Catalog& r) { r.vulkan_formats.erase(kFormatDxt5); }, nullptr, kDiscoveryInconsistent},
      {"Vulkan format key 23", Base::Vulkan,
       [](Catalog& r) {
         // Dropping one key before adding another keeps the map at six entries, so the unexpected
         // key is the fault and not the count.
         r.vulkan_formats.erase(kFormatDxt5);
         r.vulkan_formats[kFormatR5G6B5] = true;
       },
       nullptr, kDiscoveryBadKey},
      {"two GPUs with one identifier", Base::Vulkan,
       [](Catalog& r) { r.gpus[1].identifier = r.gpus[0].identifier; }, nullptr, kDiscoveryBadOrder},
      {"GPU identifier with an upper-case digit", Base::Vulkan,
       [](Catalog& r) { r.gpus[0].identifier[5] = L'A'; }, nullptr, kDiscoveryBadString},
      {"record input with AUTO", Base::Native, [](Catalog& r) { r.gpu_preference = L"AUTO"; },
       nullptr, kDiscoveryBadRequest},
      {"display name of 64 characters in the record", Base::Native,
       [](Catalog& r) { r.display_name.push_back(L'X'); }, nullptr, kDiscoveryBadRequest},
      {"block above 32 MiB", Base::Vulkan,
       [](Catalog& r) { r = oversized_vulkan_record(); }, nullptr, kDiscoveryOutOfRange, true},
  };

  // Shorter than any header, so it cannot be confused with something the writer produced.
  const Bytes sentinel = {0xAB, 0xCD};
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    Catalog record = base_record(row.base);
    if (row.edit_record) row.edit_record(record);
    if (!row.edit_block) {
      // Normally the validator and the writer refuse with the same code. The oversized record is
      // the exception: it validates, and only writing it reveals the size.
      EXPECT_EQ(validate_discovery_result(record), row.record_valid ? kDiscoveryAccepted : row.code);
      Bytes out = sentinel;
      EXPECT_EQ(write_discovery_result(record, out), row.code);
      EXPECT_EQ(out, sentinel);
      continue;
    }
    Bytes block = encode(record);
    // Taken before the edit, so the callback can alter the expectation separately from the block.
    Catalog expected = request_of(record);
    row.edit_block(block, expected);
    // Starts as a full record rather than an empty one, so a reader that clears or partly fills
    // its output before refusing is caught.
    Catalog out = testing::vulkan_result();
    const Catalog before = out;
    EXPECT_EQ(read_discovery_result(block.data(), block.size(), expected, out), row.code);
    EXPECT_TRUE(out == before);
  }
}

// Builds a record whose encoding is exactly the limit, using encoded_size() to predict the bytes,
// and then steps just past it on the reading and the writing side.
TEST(DiscoveryCodec, BlockOfExactly32MiBIsWrittenAndReadButOneMoreModeIsNot) {
  Catalog record = testing::vulkan_result();
  size_t size = encode(record).size();
  // Full displays while a whole one still fits, then one display that takes
  // the rest to the byte: its name length absorbs what modes cannot.
  for (int i = 0;; ++i) {
    DiscoveryDisplayEntry full = display_with_modes(L"\\\\.\\FULL" + std::to_wstring(i), 16384);
    // Tested before adding, so `size` never passes the limit and the subtraction below cannot
    // wrap.
    if (size + encoded_size(full) > kMaxBlock) break;
    size += encoded_size(full);
    record.displays.push_back(std::move(full));
  }
  const std::wstring prefix = L"\\\\.\\LAST";
  const size_t fixed = encoded_size(display_with_modes(prefix, 0));
  const size_t rest = kMaxBlock - size;
  ASSERT_GE(rest, fixed);
  // As many whole modes as fit in the rest, capped at the 16384 a display may list.
  const size_t modes = std::min<size_t>((rest - fixed) / 44, 16384);
  const size_t pad = rest - fixed - 44 * modes;
  // Padding is made of name characters, two bytes each, so an odd remainder could not be filled.
  ASSERT_EQ(pad % 2, 0u);
  DiscoveryDisplayEntry last = display_with_modes(prefix + std::wstring(pad / 2, L'N'), modes);
  ASSERT_LE(last.device_name.size(), 63u);
  // Checks the test's own arithmetic before the writer is asked, so a wrong prediction is reported
  // here.
  ASSERT_EQ(size + encoded_size(last), kMaxBlock);
  record.displays.push_back(std::move(last));

  Bytes exact;
  ASSERT_EQ(write_discovery_result(record, exact), kDiscoveryAccepted);
  ASSERT_EQ(exact.size(), kMaxBlock);
  Catalog decoded;
  EXPECT_EQ(read_discovery_result(exact.data(), exact.size(), request_of(record), decoded),
            kDiscoveryAccepted);
  EXPECT_EQ(decoded.displays.size(), record.displays.size());

  // One byte more on the reading side is refused before anything is read.
  exact.push_back(0);
  EXPECT_EQ(read_discovery_result(exact.data(), exact.size(), request_of(record), decoded),
            kDiscoveryOutOfRange);

  DiscoveryDisplayEntry& grown = record.displays.back();
  // A full mode list cannot grow without becoming invalid, so the name takes one more character,
  // two bytes, instead.
  if (grown.modes.size() == 16384) grown.device_name.push_back(L'M');  // still one step over
  else {
    // push_back() accepts a reference to an element of the same vector, even when it reallocates.
    grown.modes.push_back(grown.modes.back());
    // The new mode gets the next number and mode_count rises with it, so the record stays valid
    // and its size is the only reason to refuse.
    grown.modes.back().number += 1;
    grown.mode_count += 1;
  }
  // Confirms that the refusal below comes from the encoded size and not from the record's
  // contents.
  ASSERT_EQ(validate_discovery_result(record), kDiscoveryAccepted);
  Bytes over = {1};
  EXPECT_EQ(write_discovery_result(record, over), kDiscoveryOutOfRange);
  EXPECT_EQ(over, Bytes{1});
}

TEST(DiscoveryCodec, ReaderRefusesNullAndTinyInputs) {
  const Catalog expected = testing::native_request();
  Catalog out;
  const uint8_t byte = 0;
  EXPECT_EQ(read_discovery_result(nullptr, 0, expected, out), kDiscoveryOutOfRange);
  // A size of 100 exceeds the 72-byte header, so the size alone does not rule this input out; the
  // null pointer has to be noticed.
  EXPECT_EQ(read_discovery_result(nullptr, 100, expected, out), kDiscoveryOutOfRange);
  EXPECT_EQ(read_discovery_result(&byte, 1, expected, out), kDiscoveryOutOfRange);
  // An invalid expected request wins over everything the block says.
  Catalog bad = expected;
  bad.generation = 0;
  // The same null input gave the out-of-range code above. Now the request code is returned, which
  // fixes the order of the checks.
  EXPECT_EQ(read_discovery_result(nullptr, 0, bad, out), kDiscoveryBadRequest);
  // One output object served all four calls, so this covers each of them.
  EXPECT_TRUE(out == Catalog{});
}

}  // namespace
}  // namespace vorla::startup::discovery
