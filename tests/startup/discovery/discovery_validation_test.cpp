/*
 * Checks the discovery validators from the smallest unit up: wide text, the request part, one
 * adapter, one display, and then the whole record, where fields must also agree with each other.
 * The table-driven tests share one pattern: the builder supplies a valid object, a case edits a
 * fresh copy, and the validator must return the exact code listed. Because the code is compared
 * and not just the refusal, an edit has to leave the other rules satisfied, or a different check
 * may answer first. The last test covers building a failure record and resetting a record.
 */
#include "runtime/startup/discovery/discovery_validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/startup/discovery/discovery_builder.h"

namespace vorla::startup::discovery {
namespace {

// The limit counts wchar_t elements, not characters, and is inclusive. Surrogates are accepted
// only as a high one directly followed by a low one, and a NUL inside the text is refused even
// when the length fits.
TEST(DiscoveryValidation, WideTextRules) {
  const wchar_t high = wchar_t(0xD800);
  const wchar_t low = wchar_t(0xDC00);
  // Two cases rely on exact lengths. The explicit 4 in the embedded NUL case keeps the text from
  // ending at the NUL, and 62 letters plus a surrogate pair make 64 elements, one above the limit
  // of 63, though only 63 characters.
  const struct {
    const char* name;
    std::wstring text;
    size_t limit;
    bool valid;
  } cases[] = {
      {"empty", L"", 0, true},
      {"at the limit", std::wstring(63, L'a'), 63, true},
      {"one above the limit", std::wstring(64, L'a'), 63, false},
      {"embedded NUL", std::wstring(L"ab\0c", 4), 63, false},
      {"pair", std::wstring(L"x") + high + low, 63, true},
      {"high at the end", std::wstring(L"x") + high, 63, false},
      {"high then letter", std::wstring(1, high) + L"x", 63, false},
      {"low alone", std::wstring(1, low), 63, false},
      {"two highs then low", std::wstring(2, high) + low, 63, false},
      {"pair counts two units", std::wstring(62, L'a') + high + low, 63, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_wide_text(c.text, c.limit), c.valid) << c.name;
  }
}

// The "as built" case is the baseline here: if it fails, the refusals below it prove nothing. The
// generation is tested as a full 64-bit value, since 1ull << 32 has a zero low word and must still
// pass, while 0 must not.
TEST(DiscoveryValidation, RequestPartRules) {
  const struct {
    const char* name;
    std::function<void(Catalog&)> edit;
    bool valid;
  } cases[] = {
      {"as built", [](Catalog&) {}, true},
      {"empty preference", [](Catalog& r) { r.gpu_preference.clear(); }, true},
      {"identifier preference", [](Catalog& r) { r.gpu_preference = testing::gpu_identifier(9); },
       true},
      {"AUTO", [](Catalog& r) { r.gpu_preference = L"AUTO"; }, false},
      {"Auto", [](Catalog& r) { r.gpu_preference = L"Auto"; }, false},
      {"31 digits", [](Catalog& r) { r.gpu_preference = testing::gpu_identifier(9).substr(1); },
       false},
      {"upper-case digit",
       [](Catalog& r) {
         // Starts from an identifier that is accepted unedited, so the single capital is the only
         // difference. Identifiers are therefore matched in lower case and not folded.
         r.gpu_preference = testing::gpu_identifier(9);
         r.gpu_preference[0] = L'F';
       },
       false},
      {"backend 3", [](Catalog& r) { r.backend = 3; }, false},
      {"backend 0", [](Catalog& r) { r.backend = 0; }, false},
      {"generation 0", [](Catalog& r) { r.generation = 0; }, false},
      {"high generation word only", [](Catalog& r) { r.generation = 1ull << 32; }, true},
      {"SDK 120", [](Catalog& r) { r.sdk_version = 120; }, true},
      {"SDK 200", [](Catalog& r) { r.sdk_version = 200; }, false},
      {"name of 64", [](Catalog& r) { r.display_name.push_back(L'x'); }, false},
      {"lone surrogate in the name", [](Catalog& r) { r.display_name[3] = wchar_t(0xDBFF); },
       false},
  };
  // A new request per case keeps one edit from leaking into the next.
  for (const auto& c : cases) {
    Catalog request = testing::native_request();
    c.edit(request);
    EXPECT_EQ(validate_discovery_input(request), c.valid) << c.name;
  }
}

// The number of seen formats, e, fixes how many answers each map must hold, so a valid adapter has
// exact sizes rather than upper bounds. A8R8G8B8 counts as seen although only X8R8G8B8 is passed
// to the builder.
TEST(DiscoveryValidation, AvailableAdapterWithTwoSeenFormatsHasTheFixedQueryCounts) {
  // Only A8R8G8B8 and X8R8G8B8 seen: e = 2.
  DiscoveryAdapterRecord adapter = testing::available_adapter(0, {kFormatX8R8G8B8});
  const AdapterCapabilities& caps = adapter.capabilities;
  // These sizes fit 2 * e * (e + 1) device types, 339 * e device formats and 2 * e * e depth
  // matches: with e = 2 that gives 12, 678 and 8.
  EXPECT_EQ(caps.device_types.size(), 12u);
  EXPECT_EQ(caps.device_formats.size(), 678u);
  EXPECT_EQ(caps.multisample_types.size(), 204u);
  EXPECT_EQ(caps.depth_stencil_matches.size(), 8u);
  // The four maps add up to 12 + 678 + 204 + 8 = 902, and the expected query count is 2 higher. A
  // change to a map's size therefore has to be matched here.
  EXPECT_EQ(caps.query_count, 904u);
  EXPECT_EQ(validate_adapter_record(adapter), kDiscoveryAccepted);

  // Every display format seen: e = 6, the largest maps the reader allows.
  DiscoveryAdapterRecord all = testing::available_adapter(
      0, {kFormatR8G8B8, kFormatR5G6B5, kFormatX1R5G5B5, kFormatA1R5G5B5});
  // The same formulas with e = 6 give 2 * 6 * 7 = 84 device types, 2 * 6 * 6 = 72 depth matches
  // and 339 * 6 = 2034 device formats.
  EXPECT_EQ(all.capabilities.device_types.size(), 84u);
  EXPECT_EQ(all.capabilities.depth_stencil_matches.size(), 72u);
  EXPECT_EQ(all.capabilities.device_formats.size(), 339u * 6);
  EXPECT_EQ(validate_adapter_record(all), kDiscoveryAccepted);
}

// Covers what a single adapter record can get wrong by itself. Map sizes and contradictions
// between fields give kDiscoveryInconsistent, an impossible key gives kDiscoveryBadKey, and
// numbers that are not finite or names that are too long give kDiscoveryOutOfRange.
TEST(DiscoveryValidation, AdapterRecordRefusals) {
  using Edit = std::function<void(DiscoveryAdapterRecord&)>;
  const struct {
    const char* name;
    Edit edit;
    uint32_t code;
  } cases[] = {
      {"failed caps with a map entry",
       [](DiscoveryAdapterRecord& a) {
         // The available adapter is replaced entirely by a failed one, which is valid until the
         // entry is added: failed caps must leave the maps empty.
         a = testing::failed_adapter(0);
         a.capabilities.device_types[{21, 0, 0}] = 0;
       },
       kDiscoveryInconsistent},
      {"failed caps with query count 0",
       [](DiscoveryAdapterRecord& a) {
         a = testing::failed_adapter(0);
         // A failed adapter still has a nonzero query count, so zero is a contradiction and not a
         // neutral value.
         a.capabilities.query_count = 0;
       },
       kDiscoveryInconsistent},
      {"available flag against a failed result",
       [](DiscoveryAdapterRecord& a) { a.caps_result = static_cast<int32_t>(0x8876086Au); },
       kDiscoveryInconsistent},
      {"one device format missing",
       [](DiscoveryAdapterRecord& a) {
         // Removes an entry without adding another, so the size no longer fits the seen formats.
         // The swaps below keep the size and get a different code.
         a.capabilities.device_formats.erase(a.capabilities.device_formats.begin());
       },
       kDiscoveryInconsistent},
      {"query count one off", [](DiscoveryAdapterRecord& a) { a.capabilities.query_count += 1; },
       kDiscoveryInconsistent},
      {"device format key swapped for an unqueried usage",
       [](DiscoveryAdapterRecord& a) {
         // Erasing one entry before adding the bad one keeps the map at its required size. Without
         // the erase, the size would be wrong as well, and kDiscoveryInconsistent could come back
         // instead of kDiscoveryBadKey.
         auto& formats = a.capabilities.device_formats;
         formats.erase(formats.begin());
         formats[{kFormatA8R8G8B8, 4, 3, kFormatA8R8G8B8}] = 0;
       },
       kDiscoveryBadKey},
      {"vertex buffer with an index format",
       [](DiscoveryAdapterRecord& a) {
         // The format is refused because of the resource type it is paired with, so keys have to
         // be checked as combinations and not field by field.
         auto& formats = a.capabilities.device_formats;
         formats.erase(formats.begin());
         formats[{kFormatA8R8G8B8, 0, 6, kFormatIndex16}] = 0;
       },
       kDiscoveryBadKey},
      {"multisample type 17",
       [](DiscoveryAdapterRecord& a) {
         // Direct3D 9 multisample types end at 16, so 17 is the first value past the range.
         auto& types = a.capabilities.multisample_types;
         types.erase(types.begin());
         types[{kFormatD16, 1, 17}] = 0;
       },
       kDiscoveryBadKey},
      {"depth match on an unseen display format",
       [](DiscoveryAdapterRecord& a) {
         // A1R5G5B5 is a legal display format, as the e = 6 adapter shows, but this adapter was
         // built without it. The key check therefore depends on the formats seen in the same
         // record.
         auto& matches = a.capabilities.depth_stencil_matches;
         matches.erase(matches.begin());
         matches[{kFormatA1R5G5B5, kFormatA8R8G8B8, kFormatD16}] = 0;
       },
       kDiscoveryBadKey},
      {"device type windowed 2",
       [](DiscoveryAdapterRecord& a) {
         // The last part of the key is a flag, so 2 is refused even though it would convert to
         // true.
         auto& types = a.capabilities.device_types;
         types.erase(types.begin());
         types[{kFormatA8R8G8B8, 0, 2}] = 0;
       },
       kDiscoveryBadKey},
      {"caps of a reference device",
       [](DiscoveryAdapterRecord& a) { a.capabilities.caps.device_type = 2; },
       kDiscoveryInconsistent},
      {"caps of another ordinal",
       [](DiscoveryAdapterRecord& a) { a.capabilities.caps.adapter_ordinal = 1; },
       kDiscoveryInconsistent},
      {"infinite guard band",
       [](DiscoveryAdapterRecord& a) {
         // The negative infinity shows that the check needs to look at finiteness and not just at
         // an upper bound.
         a.capabilities.caps.guard_band_left = -std::numeric_limits<float>::infinity();
       },
       kDiscoveryOutOfRange},
      {"NaN pixel shader value",
       [](DiscoveryAdapterRecord& a) {
         // Comparisons with NaN are false, so a test written as "below the minimum or above the
         // maximum" would let this value through.
         a.capabilities.caps.max_pixel_shader_value = std::numeric_limits<float>::quiet_NaN();
       },
       kDiscoveryOutOfRange},
      {"monitor name of 64",
       [](DiscoveryAdapterRecord& a) { a.monitor_name = std::wstring(64, L'M'); },
       kDiscoveryOutOfRange},
      {"driver without a terminator",
       [](DiscoveryAdapterRecord& a) {
         // Fills the array to its last byte, leaving no NUL. Code that treated it as a C string
         // would read past the end, so the validator has to search within the array's bounds.
         std::fill(std::begin(a.identifiers[1].driver), std::end(a.identifiers[1].driver), 'd');
       },
       kDiscoveryBadString},
      {"monitor name with a failed lookup",
       [](DiscoveryAdapterRecord& a) { a.monitor_result = static_cast<int32_t>(0x80004005u); },
       kDiscoveryInconsistent},
      {"current mode refresh above 10000",
       [](DiscoveryAdapterRecord& a) { a.display_mode.refresh_rate = 10001; },
       kDiscoveryInconsistent},
      {"failed current mode that is not zero",
       [](DiscoveryAdapterRecord& a) {
         // Only the format is cleared, so the rest of the mode is left over. After a failed query
         // the whole mode has to be zero, not just its format.
         a.display_mode_result = -1;
         a.display_mode.format = 0;
       },
       kDiscoveryInconsistent},
      {"mode entry out of place", [](DiscoveryAdapterRecord& a) { a.modes[1].index = 5; },
       kDiscoveryInconsistent},
      {"failed mode entry with a mode",
       [](DiscoveryAdapterRecord& a) {
         // The capability data depends on the mode entries, so it is refilled after the edit. What
         // remains wrong is the mode still stored in an entry whose result is a failure.
         a.modes[0].result = -1;
         testing::fill_capability_queries(a);
       },
       kDiscoveryInconsistent},
      {"display modes not rebuilt",
       [](DiscoveryAdapterRecord& a) { a.capabilities.display_modes.pop_back(); },
       kDiscoveryInconsistent},
      {"display modes with an extra element",
       [](DiscoveryAdapterRecord& a) {
         // Duplicating an element that is itself valid shows that the list must match the mode
         // entries exactly; containing them is not enough.
         a.capabilities.display_modes.push_back(a.capabilities.display_modes[0]);
       },
       kDiscoveryInconsistent},
  };
  for (const auto& c : cases) {
    // The assertion ends the test if the unedited adapter is refused, since a code returned after
    // the edit could then not be put down to the edit.
    DiscoveryAdapterRecord adapter =
        testing::available_adapter(0, {kFormatX8R8G8B8, kFormatR5G6B5});
    ASSERT_EQ(validate_adapter_record(adapter), kDiscoveryAccepted);
    c.edit(adapter);
    EXPECT_EQ(validate_adapter_record(adapter), c.code) << c.name;
  }
  // Ordinal 3 is accepted for a lone adapter. Whether an adapter sits at its own position in the
  // list is a matter for the record validator.
  EXPECT_EQ(validate_adapter_record(testing::failed_adapter(3)), kDiscoveryAccepted);
}

// A display is either absent, with its fields at their defaults, or present with a name and
// consistent results. A bad listed mode gives kDiscoveryBadOrder even when its depth, width or
// orientation is at fault, not its number.
TEST(DiscoveryValidation, DisplayEntryRules) {
  using Edit = std::function<void(DiscoveryDisplayEntry&)>;
  const struct {
    const char* name;
    Edit edit;
    // Demanding a usable display tightens the rules for a present entry: a current mode of 16 bits
    // passes without it and fails with it. An absent entry passes even with the demand, so a
    // caller that needs a display must check for its presence separately.
    bool demand;
    uint32_t code;
  } cases[] = {
      {"usable", [](DiscoveryDisplayEntry&) {}, true, kDiscoveryAccepted},
      {"default entry", [](DiscoveryDisplayEntry& e) { e = {}; }, true, kDiscoveryAccepted},
      {"absent with a name",
       [](DiscoveryDisplayEntry& e) {
         // Resetting to the default first makes the name the one thing that contradicts an absent
         // display.
         e = {};
         e.device_name = L"x";
       },
       false, kDiscoveryInconsistent},
      {"absent with a successful query",
       [](DiscoveryDisplayEntry& e) {
         // Result 0 means success, which an absent display cannot have, so the default result is a
         // nonzero one.
         e = {};
         e.current_result = 0;
       },
       false, kDiscoveryInconsistent},
      {"present without a name", [](DiscoveryDisplayEntry& e) { e.device_name.clear(); }, false,
       kDiscoveryInconsistent},
      {"mode count above 16384", [](DiscoveryDisplayEntry& e) { e.mode_count = 16385; }, false,
       kDiscoveryInconsistent},
      {"current result S_FALSE", [](DiscoveryDisplayEntry& e) { e.current_result = 1; }, false,
       kDiscoveryInconsistent},
      {"current settings numbered", [](DiscoveryDisplayEntry& e) { e.current.number = 0; }, false,
       kDiscoveryInconsistent},
      {"current 16 bits", [](DiscoveryDisplayEntry& e) { e.current.bits_per_pixel = 16; }, false,
       kDiscoveryAccepted},
      {"current 16 bits when usable is demanded",
       [](DiscoveryDisplayEntry& e) { e.current.bits_per_pixel = 16; }, true,
       kDiscoveryInconsistent},
      {"failed current query with a mode left",
       [](DiscoveryDisplayEntry& e) { e.current_result = kResultFail; }, false,
       kDiscoveryInconsistent},
      {"modes error 5", [](DiscoveryDisplayEntry& e) { e.modes_error = 5; }, false,
       kDiscoveryInconsistent},
      {"modes error 0", [](DiscoveryDisplayEntry& e) { e.modes_error = 0; }, false,
       kDiscoveryAccepted},
      {"listed mode of 16 bits", [](DiscoveryDisplayEntry& e) { e.modes[1].bits_per_pixel = 16; },
       false, kDiscoveryBadOrder},
      {"listed numbers repeat", [](DiscoveryDisplayEntry& e) { e.modes[1].number = e.modes[0].number; },
       false, kDiscoveryBadOrder},
      {"listed number at the mode count",
       [](DiscoveryDisplayEntry& e) { e.modes.back().number = static_cast<int32_t>(e.mode_count); },
       false, kDiscoveryBadOrder},
      {"negative listed number", [](DiscoveryDisplayEntry& e) { e.modes[0].number = -2; }, false,
       kDiscoveryBadOrder},
      {"orientation 4", [](DiscoveryDisplayEntry& e) { e.modes[0].orientation = 4; }, false,
       kDiscoveryBadOrder},
      {"width 65537", [](DiscoveryDisplayEntry& e) { e.modes[0].width = 65537; }, false,
       kDiscoveryBadOrder},
      {"no listed mode when usable is demanded", [](DiscoveryDisplayEntry& e) { e.modes.clear(); },
       true, kDiscoveryInconsistent},
      {"failed enumeration when usable is demanded",
       [](DiscoveryDisplayEntry& e) {
         // The listed modes stay in place: a filled list does not make up for a failed
         // enumeration.
         e.modes_result = kResultFail;
       },
       true, kDiscoveryInconsistent},
  };
  for (const auto& c : cases) {
    DiscoveryDisplayEntry entry = testing::usable_display(L"\\\\.\\DISPLAY1", 3);
    c.edit(entry);
    EXPECT_EQ(validate_display_entry(entry, c.demand), c.code) << c.name;
  }
}

// Covers rules that span several parts of a record: the backend decides which parts may be filled,
// the outcome decides which must be, and the selected display has to match the request.
TEST(DiscoveryValidation, RecordRefusals) {
  // Selects the valid record a case starts from, since each backend forbids parts that the other
  // one uses.
  enum class Base { Native, Vulkan };
  using Edit = std::function<void(Catalog&)>;
  const struct {
    const char* name;
    Base base;
    Edit edit;
    uint32_t code;
  } cases[] = {
      {"outcome 6", Base::Native, [](Catalog& r) { r.outcome = 6; }, kDiscoveryInconsistent},
      {"stage 13", Base::Vulkan, [](Catalog& r) { r.stage = 13; }, kDiscoveryInconsistent},
      {"Native options 1", Base::Native, [](Catalog& r) { r.options = 1; }, kDiscoveryBadRequest},
      {"Vulkan options 2", Base::Vulkan, [](Catalog& r) { r.options = 2; }, kDiscoveryBadRequest},
      {"65 GPUs", Base::Vulkan,
       [](Catalog& r) {
         // Deriving the identifier from the current size gives each added GPU a different one, so
         // the count of 65 is what gets refused and not a repeat.
         while (r.gpus.size() < 65) {
           r.gpus.push_back({L"gpu", testing::gpu_identifier(static_cast<uint32_t>(r.gpus.size()) + 50)});
         }
       },
       kDiscoveryOutOfRange},
      {"selected display is not the requested one", Base::Vulkan,
       [](Catalog& r) { r.selected_display.device_name = L"\\\\.\\DISPLAY7"; },
       kDiscoveryRequestMismatch},
      {"unusable selected display for outcome 1", Base::Vulkan,
       [](Catalog& r) { r.selected_display.modes.clear(); }, kDiscoveryInconsistent},
      {"Native with a display", Base::Native,
       [](Catalog& r) { r.displays.push_back(testing::usable_display(L"\\\\.\\D", 1)); },
       kDiscoveryInconsistent},
      {"Native with a selected display", Base::Native,
       [](Catalog& r) { r.selected_display = testing::usable_display(r.display_name, 1); },
       kDiscoveryInconsistent},
      {"64 other displays", Base::Vulkan,
       [](Catalog& r) {
         // The selected display is not part of this list, so 64 others make 65 displays in all.
         while (r.displays.size() < 64) {
           r.displays.push_back(
               testing::usable_display(L"\\\\.\\D" + std::to_wstring(r.displays.size()), 0));
         }
       },
       kDiscoveryOutOfRange},
      {"absent other display", Base::Vulkan, [](Catalog& r) { r.displays.emplace_back(); },
       kDiscoveryInconsistent},
      {"other display named as the selected one", Base::Vulkan,
       [](Catalog& r) { r.displays[1].device_name = r.display_name; }, kDiscoveryBadOrder},
      {"two displays whose names differ in case", Base::Vulkan,
       [](Catalog& r) { r.displays[1].device_name = L"\\\\.\\display3"; }, kDiscoveryAccepted},
      {"two displays with one name ignoring case", Base::Vulkan,
       [](Catalog& r) {
         // The two names are equal once case is ignored. A plain comparison would see 'D' (0x44)
         // before 'd' (0x64) and accept them as two different names in ascending order.
         r.displays[0].device_name = L"\\\\.\\DISPLAY4";
         r.displays[1].device_name = L"\\\\.\\display4";
       },
       kDiscoveryBadOrder},
      {"outcome 1 without a selected display", Base::Vulkan,
       [](Catalog& r) {
         // The other displays are removed too, leaving the missing selection as the contradiction.
         // The entry rules accept an absent display, so this refusal has to come from the outcome.
         r.selected_display = {};
         r.displays.clear();
       },
       kDiscoveryInconsistent},
      {"pixel shader 1.4 while capped", Base::Vulkan,
       [](Catalog& r) { r.vulkan_caps.pixel_shader_version = 0xFFFF0104; }, kDiscoveryInconsistent},
      {"pixel shader 1.4 uncapped", Base::Vulkan,
       [](Catalog& r) {
         // Options 0 lifts the cap that the built record's options impose. The same shader version
         // is refused in the case above, so the limit depends on the request.
         r.options = 0;
         r.vulkan_caps.pixel_shader_version = 0xFFFF0104;
       },
       kDiscoveryAccepted},
      {"Native with a GPU", Base::Native,
       [](Catalog& r) { r.gpus.push_back({L"gpu", testing::gpu_identifier(1)}); },
       kDiscoveryInconsistent},
      {"Native with a Vulkan format", Base::Native,
       [](Catalog& r) { r.vulkan_formats[kFormatA8R8G8B8] = true; }, kDiscoveryInconsistent},
      {"adapter out of place", Base::Native, [](Catalog& r) { r.adapters[1].index = 0; },
       kDiscoveryBadOrder},
      {"Native outcome 1 without an available adapter", Base::Native,
       [](Catalog& r) { r.adapters.erase(r.adapters.begin()); r.adapters[0].index = 0; },
       kDiscoveryInconsistent},
      {"Native outcome 2 with an available adapter", Base::Native,
       [](Catalog& r) { r.outcome = kOutcomeUnavailable; }, kDiscoveryInconsistent},
      {"Vulkan with an adapter", Base::Vulkan,
       [](Catalog& r) { r.adapters.push_back(testing::failed_adapter(0)); }, kDiscoveryInconsistent},
      {"Vulkan caps with an infinite point size", Base::Vulkan,
       [](Catalog& r) { r.vulkan_caps.max_point_size = std::numeric_limits<float>::infinity(); },
       kDiscoveryInconsistent},
      {"GPU without a name", Base::Vulkan, [](Catalog& r) { r.gpus[0].name.clear(); },
       kDiscoveryBadString},
      {"GPU name of 256", Base::Vulkan, [](Catalog& r) { r.gpus[1].name.push_back(L'x'); },
       kDiscoveryBadString},
      {"selected GPU past the list", Base::Vulkan, [](Catalog& r) { r.selected_gpu = 2; },
       kDiscoveryInconsistent},
      {"selected GPU below -1", Base::Vulkan, [](Catalog& r) { r.selected_gpu = -2; },
       kDiscoveryInconsistent},
      {"Vulkan available without a selected GPU", Base::Vulkan,
       [](Catalog& r) {
         // The outcome is lowered as well, because outcome 1 has demands of its own. The record
         // still says Vulkan is available, which cannot hold with no GPU selected.
         r.selected_gpu = -1;
         r.outcome = kOutcomeUnavailable;
       },
       kDiscoveryInconsistent},
      {"Vulkan outcome 2 with a usable device", Base::Vulkan,
       [](Catalog& r) { r.outcome = kOutcomeUnavailable; }, kDiscoveryInconsistent},
      {"sample-count mask of 32", Base::Vulkan,
       [](Catalog& r) { r.vulkan_sample_counts[kFormatD16] = 32; }, kDiscoveryBadKey},
      {"sample-count key of R5G6B5", Base::Vulkan,
       [](Catalog& r) {
         // A swap again: four sample counts stay four, so the unexpected key is reported. Erasing
         // without a replacement, as in a later case, gives kDiscoveryInconsistent.
         r.vulkan_sample_counts.erase(kFormatD16);
         r.vulkan_sample_counts[kFormatR5G6B5] = 1;
       },
       kDiscoveryBadKey},
      {"outcome 1 with A8R8G8B8 unsupported", Base::Vulkan,
       [](Catalog& r) { r.vulkan_formats[kFormatA8R8G8B8] = false; }, kDiscoveryInconsistent},
      {"outcome 1 without the D24S8 depth", Base::Vulkan,
       [](Catalog& r) { r.vulkan_depth24s8 = false; }, kDiscoveryInconsistent},
      {"outcome 1 with three sample counts", Base::Vulkan,
       [](Catalog& r) { r.vulkan_sample_counts.erase(kFormatD16); }, kDiscoveryInconsistent},
      {"failure that still lists GPUs", Base::Vulkan,
       [](Catalog& r) {
         // Clearing the selection and the available flag is not enough: a failed record may keep
         // only its request part, and the GPU list is still filled.
         r.outcome = kOutcomeFailed;
         r.selected_gpu = -1;
         r.vulkan_available = false;
       },
       kDiscoveryInconsistent},
      {"failure that still lists adapters", Base::Native,
       [](Catalog& r) {
         // Only the outcome changes, so the adapters of a complete result remain under an outcome
         // that allows none.
         r.outcome = kOutcomeInvalidInput;
       },
       kDiscoveryInconsistent},
      {"unsupported options with a bad option word", Base::Vulkan,
       [](Catalog& r) {
         // An option word is normally refused with kDiscoveryBadRequest, as for Vulkan options 2
         // above. It is accepted here because the outcome reports that very problem, and the
         // caller must be able to get its own request back in the answer. The record is emptied
         // first so that no results remain.
         Catalog request = testing::vulkan_request();
         request.options = 7;
         r = {};
         copy_discovery_request(r, request);
         r.outcome = kOutcomeUnsupportedOptions;
         r.stage = kStageInputCheck;
       },
       kDiscoveryAccepted},
  };
  for (const auto& c : cases) {
    // Builds a new base per case, since the edits clear lists and swap map entries.
    Catalog record = c.base == Base::Native ? testing::native_result() : testing::vulkan_result();
    ASSERT_EQ(validate_discovery_result(record), kDiscoveryAccepted);
    c.edit(record);
    EXPECT_EQ(validate_discovery_result(record), c.code) << c.name;
  }
}

TEST(DiscoveryResult, FailureKeepsOnlyTheRequestPart) {
  // Starts from a full result on purpose, so that anything the function forgets to reset shows up
  // in the comparison.
  Catalog out = testing::vulkan_result();
  const Catalog request = testing::vulkan_request();
  make_discovery_failure(out, request, kStageVulkanQuery, 111);
  // Built from a default record, so equality covers the fields that must be empty as well as the
  // four steps that fill it.
  Catalog expected;
  copy_discovery_request(expected, request);
  expected.outcome = kOutcomeFailed;
  expected.stage = kStageVulkanQuery;
  expected.error = 111;
  EXPECT_TRUE(out == expected);
  EXPECT_EQ(validate_discovery_result(out), kDiscoveryAccepted);

  // The request may be the output itself.
  make_discovery_failure(out, out, kStagePairGpu, 13);
  // If the output were cleared before the request part had been saved, the name would be lost.
  // Stage and error must still be replaced, so 13 takes the place of 111.
  EXPECT_EQ(out.display_name, request.display_name);
  EXPECT_EQ(out.stage, kStagePairGpu);
  EXPECT_EQ(out.error, 13);

  destroy_discovery_result(out);
  // Equality with a default record would hold whatever the defaults were, so the next two checks
  // pin them: a reset record reads as failed with no GPU selected, and cannot be mistaken for a
  // success.
  EXPECT_TRUE(out == Catalog{});
  EXPECT_EQ(out.outcome, kOutcomeFailed);
  EXPECT_EQ(out.selected_gpu, -1);
}

}  // namespace
}  // namespace vorla::startup::discovery
