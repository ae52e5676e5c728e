// The bootstrap's status exports refuse records of another size and write
// nothing into them.

#include <gtest/gtest.h>

#include <cstring>

#include "bootstrap/splash/loading_splash.h"

namespace vorla::splash {
namespace {

TEST(LoadingExports, LoadingStatusTakesOnly28Bytes) {
  EXPECT_EQ(VorlaGetLoadingStatus(nullptr), 0);
  // 27 is one byte short, and 36 is the size the other status export takes, so mixing up the two
  // records is refused as well.
  for (uint32_t size : {0u, 27u, 36u}) {
    SCOPED_TRACE(size);
    LoadingStatus status;
    // The pattern fills every field before size is set, so a write by the refused call shows up in
    // the byte comparison unless it stores the same value.
    memset(&status, 0x5A, sizeof status);
    status.size = size;
    const LoadingStatus before = status;
    EXPECT_EQ(VorlaGetLoadingStatus(&status), 0);
    EXPECT_EQ(memcmp(&status, &before, sizeof status), 0);
  }
  LoadingStatus status{};
  status.size = kLoadingStatusSize;
  ASSERT_NE(VorlaGetLoadingStatus(&status), 0);
  EXPECT_EQ(status.version, kLoadingStatusVersion);
}

TEST(LoadingExports, BootstrapStatusTakesOnly36Bytes) {
  EXPECT_EQ(VorlaGetBootstrapStatus(nullptr), 0);
  // 28 is the loading record's size; 35 and 37 miss the right one by a byte on either side.
  for (uint32_t size : {0u, 28u, 35u, 37u}) {
    SCOPED_TRACE(size);
    bootstrap::BootstrapStatus status;
    memset(&status, 0x5A, sizeof status);
    status.size = size;
    const bootstrap::BootstrapStatus before = status;
    EXPECT_EQ(VorlaGetBootstrapStatus(&status), 0);
    EXPECT_EQ(memcmp(&status, &before, sizeof status), 0);
  }
  bootstrap::BootstrapStatus status{};
  status.size = bootstrap::kBootstrapStatusSize;
  ASSERT_NE(VorlaGetBootstrapStatus(&status), 0);
  // Size was an input here, and it must still read 36 after a successful call.
  EXPECT_EQ(status.size, 36u);
  EXPECT_EQ(status.version, 1u);
}

}  // namespace
}  // namespace vorla::splash
