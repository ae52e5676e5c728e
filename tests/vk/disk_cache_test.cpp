// The compiled cache: attachment rule, lookups and writes, and the entry
// files under a root that a later cache reads back or rejects.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/vk/compiled_stage_cache.h"
#include "runtime/vk/disk_cache.h"
#include "runtime/vk/pipeline_cache_header.h"
#include "runtime/vk/shader_compiler.h"
#include "tests/support/scratch.h"

namespace vorla::vk {
namespace {

using vorla::testing::read_file;
using vorla::testing::ScratchFolder;
using vorla::testing::write_file;

TEST(DiskCache, OnlyANonEmptyAbsoluteRootGivesACache) {
  EXPECT_EQ(make_disk_cache(nullptr), nullptr);
  EXPECT_EQ(make_disk_cache(L""), nullptr);
  EXPECT_EQ(make_disk_cache(L"relative-cache"), nullptr);
  // A refused relative path must leave nothing behind either, so the working directory is checked
  // for a folder of that name.
  EXPECT_FALSE(std::filesystem::exists("relative-cache"));
  ScratchFolder folder;
  // Neither level is created here, so making the root has to create the parent folder as well as
  // the last one.
  const std::wstring root = (folder.path() / "nested" / "cache").wstring();
  const auto cache = make_disk_cache(root.c_str());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->root(), root);
  EXPECT_TRUE(std::filesystem::is_directory(root)) << "the folder is made";
}

TEST(DiskCache, LookupsAndWritesAreCounted) {
  // This cache is given a root but no folder for entry files, unlike the two-argument form used
  // further down, and its stores are expected to raise no I/O failure.
  DiskCache cache(L"root");
  EXPECT_EQ(cache.find("a"), nullptr);
  cache.store("a", {1, 2, 3});
  const std::vector<uint8_t>* found = cache.find("a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (std::vector<uint8_t>{1, 2, 3}));
  cache.store("a", {1, 2, 3});  // unchanged bytes are not written again
  cache.store("a", {4});
  // The lookup is repeated after the store instead of reusing the earlier pointer, and it counts
  // as the second hit.
  EXPECT_EQ(*cache.find("a"), std::vector<uint8_t>{4});
  cache.reject("a");
  EXPECT_EQ(cache.find("a"), nullptr) << "a rejected entry is not handed out again";
  // The four lookups give miss, hit, hit, miss, because the one after the rejection misses too. Of
  // the three stores, the first and the one with {4} are writes and the repeat in between is
  // skipped.
  const DiskCacheTotals& t = cache.totals();
  EXPECT_EQ(t.misses, 2u);
  EXPECT_EQ(t.hits, 2u);
  EXPECT_EQ(t.writes, 2u);
  EXPECT_EQ(t.skipped, 1u);
  EXPECT_EQ(t.rejected, 1u);
  EXPECT_EQ(t.io_failures, 0u);
}

TEST(DiskCache, ALaterCacheOnTheSameRootReadsTheEntriesBack) {
  ScratchFolder folder;
  const std::wstring root = folder.path().wstring();
  const std::vector<uint8_t> bytes = {9, 8, 7, 6, 5};
  {
    // The inner scope destroys the first cache before the second is made, so the bytes found later
    // can come only from the file on disk.
    const auto first = make_disk_cache(root.c_str());
    ASSERT_NE(first, nullptr);
    first->store("pipeline-cache/a", bytes);
    EXPECT_EQ(first->totals().writes, 1u);
  }
  const auto second = make_disk_cache(root.c_str());
  ASSERT_NE(second, nullptr);
  const std::vector<uint8_t>* found = second->find("pipeline-cache/a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, bytes);
  // A key that was never stored is a plain miss. Together with the lookup above it gives one hit
  // and one miss.
  EXPECT_EQ(second->find("pipeline-cache/b"), nullptr);
  EXPECT_EQ(second->totals().hits, 1u);
  EXPECT_EQ(second->totals().misses, 1u);
  // The iterator does not descend, and a subfolder named after the "pipeline-cache/" part of the
  // key would have no extension and fail here. The slash in a key must therefore not turn into a
  // directory.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_EQ(entry.path().extension(), ".bin") << "no temporary file is left: " << entry.path();
}

// Every damaged or foreign file is rejected, counted and never used; the
// next store writes a good entry over it.
TEST(DiskCache, DamagedOrForeignEntriesAreRejectedAndRebuilt) {
  ScratchFolder folder;
  const std::wstring root = folder.path().wstring();
  const std::string key = "pipeline-cache/device";
  const std::vector<uint8_t> bytes(64, 0x5A);
  std::string good;
  std::string foreign;
  {
    DiskCache writer(root, folder.path());
    writer.store(key, bytes);
    good = read_file(writer.entry_path(key));
    // This entry is whole and carries the same payload under another key, so a reader can refuse
    // it only by noticing the key.
    writer.store("pipeline-cache/other", bytes);
    foreign = read_file(writer.entry_path("pipeline-cache/other"));
  }
  std::string corrupt = good;
  // Flipping one bit keeps the file length, so a length check alone cannot catch this case.
  corrupt.back() ^= 1;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  const struct {
    const char* label;
    std::string file;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 20)},
      {"empty", ""},
      {"a payload byte changed", corrupt},
      {"another magic", bad_magic},
      {"another key's entry", foreign},
      {"longer than its header says", good + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new cache for each case holds nothing in memory, so the lookup has to read the planted
    // file.
    DiskCache cache(root, folder.path());
    write_file(cache.entry_path(key), c.file);
    EXPECT_EQ(cache.find(key), nullptr);
    EXPECT_EQ(cache.totals().rejected, 1u);
    // A rejected file counts twice: once as rejected and once as a miss, since the caller gets
    // nothing.
    EXPECT_EQ(cache.totals().misses, 1u);
    cache.store(key, bytes);
    // Comparing with the first file byte for byte also requires entries to be deterministic: the
    // same key and payload must give the same file, with nothing in it that varies between writes.
    EXPECT_EQ(read_file(cache.entry_path(key)), good) << "rebuilt whole";
  }
}

TEST(DiskCache, AnEntryThatCannotBeWrittenCountsAnIoFailure) {
  ScratchFolder folder;
  // The second argument is the folder for entry files. "missing" is never created, so the store
  // has nowhere to write.
  DiskCache cache(folder.path().wstring(), folder.path() / "missing");
  cache.store("a", {1});
  EXPECT_EQ(cache.totals().io_failures, 1u);
  EXPECT_EQ(cache.totals().writes, 0u);
  EXPECT_EQ(cache.find("a"), nullptr) << "an unwritten entry is not kept either";
}

TEST(CompiledStageCache, AnEntryGivesItsWordsOnlyForTheTextItWasMadeFrom) {
  const std::string source = "#version 450\nvoid main() {}\n";
  // The first word is the SPIR-V magic number. Three words are fewer than the five of a real
  // SPIR-V header, so unpacking must not demand a complete module.
  const std::vector<uint32_t> module = {0x07230203u, 0x00010000u, 0x12345678u};
  const std::vector<uint8_t> entry = pack_compiled_stage(source, module);
  std::vector<uint32_t> words;
  // The limit of 3 equals the module's length, so the limit is inclusive; the refused case with 2
  // is the other side of that boundary.
  ASSERT_TRUE(unpack_compiled_stage(entry, source, 3, words));
  EXPECT_EQ(words, module);

  std::string same_length = source;
  same_length[1] = 'X';
  // Dropping one byte leaves 11 of the module's 12 bytes, which is no whole number of words.
  const std::vector<uint8_t> truncated_word(entry.begin(), entry.end() - 1);
  std::vector<uint8_t> not_spirv = entry;
  // Eight bytes precede the text and the module follows it directly. The source is 28 characters
  // long, so this changes byte 36, the first byte of the magic number.
  not_spirv[8 + source.size()] ^= 1;
  const struct {
    const char* label;
    std::vector<uint8_t> entry;
    std::string source;
    uint32_t max_words;
  } refused[] = {
      {"another text of the same length", entry, same_length, 3},
      {"a longer text", entry, source + " ", 3},
      {"a word cut short", truncated_word, source, 3},
      {"no module after the text", pack_compiled_stage(source, {}), source, 3},
      {"not a SPIR-V module", not_spirv, source, 3},
      {"more words than the caller's limit", entry, source, 2},
      {"shorter than its header", std::vector<uint8_t>(entry.begin(), entry.begin() + 6), source, 3},
      {"another magic", std::vector<uint8_t>(8, 0), "", 3},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    // The vector starts non-empty so that the check below proves a refusal clears the output
    // instead of leaving old words in it.
    words = {1};
    EXPECT_FALSE(unpack_compiled_stage(c.entry, c.source, c.max_words, words));
    EXPECT_TRUE(words.empty());
  }
}

TEST(CompiledStageCache, TheKeyNamesStageLimitsAndText) {
  const ShaderCompileLimits limits;
  const std::string key = compiled_stage_key(kShaderStageFragment, "a", limits);
  EXPECT_NE(key, compiled_stage_key(kShaderStageVertex, "a", limits));
  EXPECT_NE(key, compiled_stage_key(kShaderStageFragment, "b", limits));
  EXPECT_NE(key, compiled_stage_key(kShaderStageFragment, "a", ShaderCompileLimits{16, 64, 8}));
  // A separately built string with equal text must give the same key, so the key depends on the
  // characters and not on where they are stored.
  EXPECT_EQ(key, compiled_stage_key(kShaderStageFragment, std::string("a"), limits));
}

TEST(PipelineCacheHeader, OnlyDataNamingThisDeviceIsHandedOver) {
  const PipelineCacheDevice device{0x10005, 0x42, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  // headerSize, headerVersion, vendorID, deviceID, pipelineCacheUUID, then the driver's own bytes.
  const auto data = [&](uint32_t header_size, uint32_t version, uint32_t vendor, uint32_t device_id,
                        uint8_t uuid_first) {
    std::vector<uint8_t> bytes;
    // Fields are written least significant byte first, so 0x10005 becomes 05 00 01 00.
    for (const uint32_t field : {header_size, version, vendor, device_id})
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(field >> (8 * i)));
    bytes.insert(bytes.end(), device.cache_uuid.begin(), device.cache_uuid.end());
    // The four fields take bytes 0 to 15, so byte 16 is the first of the UUID. Changing it alone
    // stands for another driver's cache.
    bytes[16] = uuid_first;
    bytes.insert(bytes.end(), {0xAB, 0xCD});
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool handed_over;
  };
  std::vector<uint8_t> header_only = data(32, 1, 0x10005, 0x42, 1);
  // Four fields of 4 bytes and a 16-byte UUID make 32, so this removes just the two driver bytes.
  header_only.resize(32);
  std::vector<uint8_t> truncated = header_only;
  // Now 31 bytes remain while the header size field still says 32.
  truncated.pop_back();
  const Case cases[] = {
      {"this device", data(32, 1, 0x10005, 0x42, 1), true},
      {"a longer header", data(40, 1, 0x10005, 0x42, 1), true},
      {"the header alone", header_only, true},
      {"a header shorter than its fields", data(31, 1, 0x10005, 0x42, 1), false},
      {"another header version", data(32, 2, 0x10005, 0x42, 1), false},
      {"another vendor", data(32, 1, 0x10002, 0x42, 1), false},
      {"another device", data(32, 1, 0x10005, 0x43, 1), false},
      {"another driver's cache", data(32, 1, 0x10005, 0x42, 2), false},
      {"cut inside the header", truncated, false},
      {"nothing", {}, false},
  };
  // The "longer header" case is accepted with 40 in its size field although the data holds 34
  // bytes; a size of 31 is refused.
  for (const Case& c : cases) EXPECT_EQ(pipeline_cache_data_matches(c.bytes, device), c.handed_over) << c.what;
}

}  // namespace
}  // namespace vorla::vk
