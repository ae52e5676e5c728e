// The import-table walk on small synthetic images, in both PE32 (4-byte
// slots, the game's format) and PE32+ (8-byte slots) forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bootstrap/window_hooks/import_slot.h"

namespace vorla::bootstrap {
namespace {

// Builds tiny PE images in memory and checks which slot address find_import_slot returns for a
// function address, or that it returns null. An Image writes its headers on construction,
// descriptors and slots are added next, and the test may then overwrite single fields before the
// search. Nothing is loaded by Windows, so addresses in the headers are plain offsets into the
// byte buffer. Each test runs once per format, and the slot width chosen from that parameter
// decides the header offsets too.
constexpr uint32_t kImageSize = 0x3000;
constexpr uint32_t kNtOffset = 0x80;
constexpr uint32_t kDescriptors = 0x1000;
constexpr uint64_t kTarget = 0x77001234;
constexpr uint64_t kOther = 0x77005678;

// A mapped image with headers, an import directory at kDescriptors and the
// slots of each descriptor where the test puts them.
class Image {
 public:
  // The buffer starts zeroed, so whatever a test does not write reads as a terminator or an absent
  // field.
  explicit Image(bool pe32_plus) : bytes_(kImageSize), slot_width_(pe32_plus ? 8 : 4) {
    bytes_[0] = 'M';
    bytes_[1] = 'Z';
    put<int32_t>(0x3c, kNtOffset);
    std::memcpy(&bytes_[kNtOffset], "PE\0\0", 4);
    put<uint16_t>(kNtOffset + 4 + 16, pe32_plus ? 240 : 224);  // optional header size
    put<uint16_t>(optional(), pe32_plus ? 0x20b : 0x10b);
    put<uint32_t>(optional() + 56, kImageSize);
    put<uint32_t>(optional() + (pe32_plus ? 108 : 92), 16);  // data directories
    // 0x200 bytes leave room for 25 descriptors of 20 bytes; the zeroed one after the last added
    // ends the list.
    set_import_directory(kDescriptors, 0x200);
  }

  void set_import_directory(uint32_t address, uint32_t size) {
    put<uint32_t>(import_entry(), address);
    put<uint32_t>(import_entry() + 4, size);
  }

  // Descriptor `index` (named) with its slots at `first_thunk`; a zero slot
  // ends them unless `terminated` is false.
  void add_descriptor(uint32_t index, uint32_t first_thunk, std::vector<uint64_t> slots,
                      bool terminated = true) {
    // Index 1 lands at 0x1014, with its first thunk field at 0x1024.
    const uint32_t at = kDescriptors + index * 20;
    // Only has to be nonzero, since a zero name would end the directory.
    put<uint32_t>(at + 12, 0x2f00);  // name
    put<uint32_t>(at + 16, first_thunk);
    if (terminated) slots.push_back(0);
    for (size_t i = 0; i < slots.size(); ++i) write_slot(first_thunk + i * slot_width_, slots[i]);
  }

  void write_slot(size_t at, uint64_t value) {
    if (slot_width_ == 4) {
      // put copies sizeof(T) bytes, so without the cast a PE32 slot would also overwrite its
      // neighbour.
      put<uint32_t>(at, static_cast<uint32_t>(value));
    } else {
      put<uint64_t>(at, value);
    }
  }

  template <typename T>
  void put(size_t at, T value) {
    // There is no bounds check: the offset plus sizeof(T) must stay within kImageSize.
    std::memcpy(&bytes_[at], &value, sizeof value);
  }

  unsigned char* base() { return bytes_.data(); }
  void* at(size_t offset) { return bytes_.data() + offset; }
  // Byte offset of a slot from its first thunk: slot(1) is 4 in PE32 and 8 in PE32+.
  size_t slot(size_t index) const { return index * slot_width_; }

 private:
  size_t optional() const { return kNtOffset + 24; }
  // The data directories start at 96 or 112 in the optional header; the import entry is the
  // second, 8 bytes further.
  size_t import_entry() const { return optional() + (slot_width_ == 8 ? 112 : 96) + 8; }

  std::vector<unsigned char> bytes_;
  size_t slot_width_;
};

class ImportSlot : public ::testing::TestWithParam<bool> {};

TEST_P(ImportSlot, FindsTheOneSlotHoldingTheFunction) {
  Image image(GetParam());
  image.add_descriptor(0, 0x2000, {kOther, kOther + 8});
  image.add_descriptor(1, 0x2100, {kOther + 16, kTarget, kOther + 24});
  EXPECT_EQ(find_import_slot(image.base(), kTarget), image.at(0x2100 + image.slot(1)));
  EXPECT_EQ(find_import_slot(image.base(), kOther + 8), image.at(0x2000 + image.slot(1)));
  EXPECT_EQ(find_import_slot(image.base(), 0x77009999), nullptr);
}

// A function found twice is ambiguous, whether within one descriptor or across two, so the result
// is null, not the first match.
TEST_P(ImportSlot, FunctionInTwoSlotsIsNotTaken) {
  Image same(GetParam());
  same.add_descriptor(0, 0x2000, {kTarget, kOther, kTarget});
  EXPECT_EQ(find_import_slot(same.base(), kTarget), nullptr);

  Image across(GetParam());
  across.add_descriptor(0, 0x2000, {kTarget});
  across.add_descriptor(1, 0x2100, {kOther, kTarget});
  EXPECT_EQ(find_import_slot(across.base(), kTarget), nullptr);
}

TEST_P(ImportSlot, WalkStopsAtTerminators) {
  // A zero slot ends a descriptor's slots.
  Image after_zero(GetParam());
  after_zero.add_descriptor(0, 0x2000, {kOther});
  // Slot 1 holds the terminator, so the target in slot 2 lies beyond it.
  after_zero.write_slot(0x2000 + after_zero.slot(2), kTarget);
  EXPECT_EQ(find_import_slot(after_zero.base(), kTarget), nullptr);

  // A descriptor without a name ends the directory.
  Image after_unnamed(GetParam());
  after_unnamed.add_descriptor(0, 0x2000, {kOther});
  // Index 1 is skipped and stays zeroed, which makes it the unnamed descriptor.
  after_unnamed.add_descriptor(2, 0x2100, {kTarget});
  EXPECT_EQ(find_import_slot(after_unnamed.base(), kTarget), nullptr);

  // Only size / 20 descriptors are read, even when more follow.
  Image short_directory(GetParam());
  short_directory.add_descriptor(0, 0x2000, {kOther});
  short_directory.add_descriptor(1, 0x2100, {kTarget});
  // 39 / 20 is 1, so the second descriptor falls outside the directory.
  short_directory.set_import_directory(kDescriptors, 39);
  EXPECT_EQ(find_import_slot(short_directory.base(), kTarget), nullptr);
}

TEST_P(ImportSlot, SlotsRunningToTheImageEndStayInside) {
  Image image(GetParam());
  // Two slots end exactly at 0x3000: they start at 0x2ff8 in PE32 and 0x2ff0 in PE32+. A
  // terminator would not fit in the buffer.
  const uint32_t first_thunk = kImageSize - static_cast<uint32_t>(image.slot(2));
  image.add_descriptor(0, first_thunk, {kOther, kTarget}, /*terminated=*/false);
  EXPECT_EQ(find_import_slot(image.base(), kTarget), image.at(first_thunk + image.slot(1)));
}

TEST_P(ImportSlot, MalformedImagesGiveNull) {
  struct Case {
    const char* what;
    void (*spoil)(Image&);
  };
  // The thunk cases damage descriptor 1 while the target sits in descriptor 0, so a bad later
  // descriptor must void a match already found. An optional header of 96 bytes ends before the
  // import entry in both formats.
  const Case kCases[] = {
      {"no MZ", [](Image& i) { i.put<uint8_t>(0, 'X'); }},
      {"negative header offset", [](Image& i) { i.put<int32_t>(0x3c, -8); }},
      {"header offset past the header page", [](Image& i) { i.put<int32_t>(0x3c, 0x2000); }},
      {"no PE signature", [](Image& i) { i.put<uint8_t>(kNtOffset + 1, 'X'); }},
      {"unknown optional header", [](Image& i) { i.put<uint16_t>(kNtOffset + 24, 0x107); }},
      {"optional header too short", [](Image& i) { i.put<uint16_t>(kNtOffset + 20, 96); }},
      {"import address 0", [](Image& i) { i.set_import_directory(0, 0x200); }},
      {"import address at image end", [](Image& i) { i.set_import_directory(kImageSize, 20); }},
      {"import size past image end",
       [](Image& i) { i.set_import_directory(kDescriptors, kImageSize - kDescriptors + 1); }},
      {"first thunk 0", [](Image& i) { i.put<uint32_t>(kDescriptors + 20 + 16, 0); }},
      {"first thunk at image end",
       [](Image& i) { i.put<uint32_t>(kDescriptors + 20 + 16, kImageSize); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Image image(GetParam());
    image.add_descriptor(0, 0x2000, {kTarget});
    image.add_descriptor(1, 0x2100, {kOther});
    // Shows that the intact image has a match, so the null below comes from the spoiled field
    // alone.
    ASSERT_NE(find_import_slot(image.base(), kTarget), nullptr);
    c.spoil(image);
    EXPECT_EQ(find_import_slot(image.base(), kTarget), nullptr);
  }
  EXPECT_EQ(find_import_slot(nullptr, kTarget), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImportSlot, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Pe32Plus" : "Pe32";
                         });

}  // namespace
}  // namespace vorla::bootstrap
