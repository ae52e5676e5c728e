// Every case starts with the log's process-wide memory as a new process has
// it. The cases of a test program share one process, and a case that counts
// error lines (thinned or held back as repeats) or reads the lines captured
// so far must not see what the cases before it logged.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "runtime/core/log_testing.h"
#else
#include "runtime/core/log_host_sink.h"
#endif

namespace {

class FreshLogForEachCase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
#if defined(_WIN32)
    vorla::reset_log_memory_for_testing();
#else
    vorla::clear_host_log_lines();
#endif
  }
};

// Linked into every test program as an object, so this runs before main.
[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogForEachCase);
  return true;
}();

}  // namespace
