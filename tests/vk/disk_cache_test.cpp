// The in-memory compiled cache: attachment rule, lookups and writes.

#include <gtest/gtest.h>

#include "runtime/vk/disk_cache.h"

namespace vorla::vk {
namespace {

TEST(DiskCache, NullOrEmptyRootGivesNoCache) {
  EXPECT_EQ(make_disk_cache(nullptr), nullptr);
  EXPECT_EQ(make_disk_cache(L""), nullptr);
  const auto cache = make_disk_cache(L"C:\\cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->root(), L"C:\\cache");
}

TEST(DiskCache, LookupsAndWritesAreCounted) {
  DiskCache cache(L"root");
  EXPECT_EQ(cache.find("a"), nullptr);
  cache.store("a", {1, 2, 3});
  const std::vector<uint8_t>* found = cache.find("a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (std::vector<uint8_t>{1, 2, 3}));
  cache.store("a", {1, 2, 3});  // unchanged bytes are not written again
  cache.store("a", {4});
  EXPECT_EQ(*cache.find("a"), std::vector<uint8_t>{4});
  cache.reject();
  const DiskCacheTotals& t = cache.totals();
  EXPECT_EQ(t.misses, 1u);
  EXPECT_EQ(t.hits, 2u);
  EXPECT_EQ(t.writes, 2u);
  EXPECT_EQ(t.skipped, 1u);
  EXPECT_EQ(t.rejected, 1u);
  EXPECT_EQ(t.io_failures, 0u);
}

}  // namespace
}  // namespace vorla::vk
