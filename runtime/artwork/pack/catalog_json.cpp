/*
 * Parses the pack's JSON under fixed limits and converts single values with range checks.
 * parse_json tests the byte count first, then runs the library's parser with a callback that
 * watches nesting and keys. The key sets are local to that call, so parses do not affect one
 * another.
 */
#include "runtime/artwork/pack/catalog_json.h"

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorla::artwork_pack_detail {
namespace {

// One set of keys per open object, innermost last.
using KeySetStack = std::vector<std::set<std::string>>;

// Each object gets its own key set, so {"a":1,"b":{"a":2}} passes while {"a":1,"a":2} is refused.
// Without this the library would accept the repeated key and keep a single value. Returning true
// tells the parser to keep what it has just read.
bool parse_json_catalog_event(KeySetStack& keys, int depth, nlohmann::json::parse_event_t event,
                              const nlohmann::json& value) {
  using Event = nlohmann::json::parse_event_t;
  if (depth > kMaxJsonDepth) throw std::runtime_error("JSON catalog nesting exceeds limit");
  switch (event) {
    case Event::object_start:
      keys.emplace_back();
      break;
    case Event::key:
      if (keys.empty()) throw std::runtime_error("Invalid JSON object scope");
      if (!keys.back().insert(value.get_ref<const std::string&>()).second)
        throw std::runtime_error("Duplicate JSON catalog key");
      break;
    case Event::object_end:
      if (keys.empty()) throw std::runtime_error("Invalid JSON object end");
      keys.pop_back();
      break;
    case Event::array_start:
    case Event::array_end:
    case Event::value:
      break;
  }
  return true;
}

}  // namespace

nlohmann::json parse_json(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxJsonDocumentBytes)
    throw std::runtime_error("JSON catalog exceeds byte budget");
  KeySetStack keys;
  return nlohmann::json::parse(
      bytes.begin(), bytes.end(),
      [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        return parse_json_catalog_event(keys, depth, event, value);
      },
      /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

}  // namespace vorla::artwork_pack_detail

namespace vorla::artwork {

void refuse_catalog(const char* reason) { throw std::runtime_error(reason); }

std::string read_catalog_string(const nlohmann::json& value, size_t max_bytes) {
  std::string text = value.get<std::string>();
  // The size counts UTF-8 bytes, not characters.
  if (text.empty() || text.size() > max_bytes) throw std::runtime_error("Catalog string exceeds bounds");
  return text;
}

uint32_t read_catalog_integer(const nlohmann::json& value) {
  // The parser stores integers without a minus sign as unsigned, so negative ones reach the signed
  // branch and are refused there. A number written 1.0 is floating and matches neither branch.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > 0xFFFFFFFFu) throw std::runtime_error("Catalog integer exceeds range");
    return static_cast<uint32_t>(number);
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < 0 || number > 0xFFFFFFFF) throw std::runtime_error("Catalog integer exceeds range");
    return static_cast<uint32_t>(number);
  }
  throw std::runtime_error("Expected catalog integer");
}

float catalog_number_as_float(const nlohmann::json& value) {
  const double number = value.get<double>();
  // Casting a double beyond float range would be undefined, so 1e39 becomes positive infinity and
  // -1e39 negative infinity. Callers that need a finite value must test for it.
  if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max())
    return number > 0 ? std::numeric_limits<float>::infinity()
                      : -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

}  // namespace vorla::artwork
