// The PE header reading on arbitrary bytes, as the game's executable file
// and modules reach it: it refuses, or gives headers whose every offset lies
// inside the bytes and the first page.

#include <cstddef>
#include <cstdint>

#include "runtime/core/hooks/pe_headers.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto headers = vorla::read_pe_headers(data, size);
  if (!headers) return 0;
  const uint64_t in_reach = size < vorla::kPeHeaderPage ? size : vorla::kPeHeaderPage;
  check(headers->magic == vorla::kPe32Magic || headers->magic == vorla::kPe32PlusMagic);
  check(headers->nt_offset + uint64_t{4} <= in_reach);
  check(headers->characteristics_offset + uint64_t{2} <= in_reach);
  check(headers->checksum_offset + uint64_t{4} <= in_reach);
  check(headers->slot_width() == (headers->magic == vorla::kPe32PlusMagic ? 8u : 4u));
  return 0;
}
