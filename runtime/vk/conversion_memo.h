#pragma once
// The last result of a pure conversion of plain records, kept while the
// records hold the same bytes: consecutive draws mostly repeat the state of
// the draw before them. The inputs hold no padding (checked below), so equal
// records are equal bytes wherever they were made, and the memo misses only
// when a field changed; records that differ in the sign of a zero are
// converted again, never taken for each other. A conversion that throws
// keeps nothing, so the same input is refused again.

#include <tuple>

#include "runtime/vk/same_bytes.h"

namespace vorla::vk {

template <typename Result, typename... Inputs>
class ConversionMemo {
  static_assert((kPaddingFree<Inputs> && ...), "a memo's inputs must hold no padding");

 public:
  template <typename Convert>
  const Result& get(Convert&& convert, const Inputs&... inputs) {
    if (!valid_ || !holds(inputs...)) {
      valid_ = false;
      result_ = convert(inputs...);
      inputs_ = std::tuple<Inputs...>(inputs...);
      valid_ = true;
    }
    return result_;
  }

 private:
  bool holds(const Inputs&... inputs) const {
    return std::apply([&](const Inputs&... kept) { return (same_bytes(kept, inputs) && ...); }, inputs_);
  }

  std::tuple<Inputs...> inputs_{};
  Result result_{};
  bool valid_ = false;
};

}  // namespace vorla::vk
