// Writes encoded discovery results into a folder, as the starting corpus of
// the reader's fuzz target: without them random bytes rarely get past the
// header and the request comparison.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_codec.h"
#include "tests/startup/discovery/discovery_builder.h"

namespace {

using namespace vorla::startup::discovery;

// Mixes full and sparse records so the corpus holds accepted inputs of different shapes: a
// complete result per backend, a failure, and an unavailable Native result.
std::vector<Catalog> seed_records() {
  std::vector<Catalog> records;
  records.push_back(testing::native_result());
  records.push_back(testing::vulkan_result());

  // Carries little beyond the request, the stage and the error 111.
  Catalog failure;
  make_discovery_failure(failure, testing::vulkan_request(), kStageVulkanQuery, 111);
  records.push_back(failure);

  // Both strings are emptied, and the one adapter has failed, which outcome 2 requires: an
  // available adapter would contradict it.
  Catalog unavailable = testing::native_request();
  unavailable.display_name.clear();
  unavailable.gpu_preference.clear();
  unavailable.outcome = kOutcomeUnavailable;
  unavailable.stage = kStageComplete;
  unavailable.adapters.push_back(testing::failed_adapter(0));
  records.push_back(unavailable);
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: discovery_fuzz_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const Catalog& record : seed_records()) {
    std::vector<uint8_t> block;
    // Any nonzero code is a refusal. Stopping here keeps a record that breaks the validation rules
    // from silently thinning the corpus.
    if (const uint32_t code = write_discovery_result(record, block)) {
      std::fprintf(stderr, "seed %d refused with code %u\n", n, code);
      return 1;
    }
    // The postfix increment names the files seed-0, seed-1 and so on; binary mode prevents newline
    // translation from altering the encoded bytes.
    std::ofstream file(folder / ("seed-" + std::to_string(n++)), std::ios::binary);
    file.write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    if (!file) return 1;
  }
  return 0;
}
