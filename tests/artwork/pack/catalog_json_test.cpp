// The bounded JSON reader shared by the manifest and the text catalogs.

#include "runtime/artwork/pack/catalog_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/artwork/pack/pack_documents.h"

namespace vorla::artwork {
namespace {

using nlohmann::json;

// The span only views `text`, so nothing is copied before the size check, and its explicit length
// leaves out the terminator.
json parse_text(const std::string& text) {
  return artwork_pack_detail::parse_json(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The library's exceptions do not derive from std::runtime_error, so the two handlers cannot
// overlap. The prefix tells a library error from one raised by the reader's own limits.
std::string parse_refusal(const std::string& text) {
  try {
    parse_text(text);
  } catch (const json::exception& error) {
    return std::string("library: ") + error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(CatalogJson, DocumentSizeIsBoundedBeforeParsing) {
  // Empty input is refused with the same message as oversized input.
  EXPECT_EQ(parse_refusal(""), "JSON catalog exceeds byte budget");
  // 4194302 letters and two quotes give exactly 4194304 bytes, the largest size accepted.
  const std::string largest = "\"" + std::string(0x400000 - 2, 'a') + "\"";
  ASSERT_EQ(largest.size(), 4194304u);
  EXPECT_EQ(parse_text(largest).get_ref<const std::string&>().size(), 0x400000u - 2);
  // One byte more is refused even though the text is well-formed JSON.
  EXPECT_EQ(parse_refusal(largest + " "), "JSON catalog exceeds byte budget");
}

TEST(CatalogJson, NestingStopsAtTwentyFourContainers) {
  EXPECT_EQ(parse_refusal(testing::nested_arrays(24, "1")), "(parsed)");
  EXPECT_EQ(parse_refusal(testing::nested_arrays(25, "1")), "JSON catalog nesting exceeds limit");
  // An empty container may sit inside the 24th level. The limit strikes when something stands
  // inside a 25th container, as the last case shows; with 23 arrays the same object is the 24th
  // and passes.
  EXPECT_EQ(parse_refusal(testing::nested_arrays(24, "[]")), "(parsed)");
  EXPECT_EQ(parse_refusal(testing::nested_arrays(24, "{}")), "(parsed)");
  EXPECT_EQ(parse_refusal(testing::nested_arrays(23, "{\"k\":1}")), "(parsed)");
  EXPECT_EQ(parse_refusal(testing::nested_arrays(24, "{\"k\":1}")), "JSON catalog nesting exceeds limit");
}

TEST(CatalogJson, RepeatedKeysAreRefusedInEveryObject) {
  EXPECT_EQ(parse_refusal(R"({"a":1,"a":2})"), "Duplicate JSON catalog key");
  // The check covers the whole document, including objects whose contents nobody would look up.
  EXPECT_EQ(parse_refusal(R"({"x":[{"unread":{"b":1,"b":1}}]})"), "Duplicate JSON catalog key");
  // The escape decodes to the letter a, so keys are compared after decoding and not as written.
  EXPECT_EQ(parse_refusal(R"({"a":1,"\u0061":2})"), "Duplicate JSON catalog key");
  // Keys need to be unique within one object; siblings and nested objects may reuse them.
  EXPECT_EQ(parse_refusal(R"([{"a":1},{"a":2}])"), "(parsed)");
  EXPECT_EQ(parse_refusal(R"({"a":{"a":1}})"), "(parsed)");
}

TEST(CatalogJson, TrailingTextAndCommentsAreTheLibrarysParseErrors) {
  // Only the start of the message is compared, since the rest is the library's own wording.
  EXPECT_TRUE(parse_refusal("{} x").starts_with("library: [json.exception.parse_error"));
  EXPECT_TRUE(parse_refusal("{} // note").starts_with("library: [json.exception.parse_error"));
  EXPECT_TRUE(parse_refusal("/* note */ {}").starts_with("library: [json.exception.parse_error"));
}

TEST(CatalogJson, IntegersAreUnsigned32BitAndNeverFloating) {
  // The explicit return type copies the message into a string before the exception is destroyed; a
  // returned `const char*` would dangle.
  const auto integer_refusal = [](const json& value) -> std::string {
    try {
      read_catalog_integer(value);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(read)";
  };
  EXPECT_EQ(read_catalog_integer(json(0)), 0u);
  EXPECT_EQ(read_catalog_integer(json(4294967295ull)), 4294967295u);
  // A floating value is refused even when it is whole, with the same message as a string.
  EXPECT_EQ(integer_refusal(json(2.0)), "Expected catalog integer");
  EXPECT_EQ(integer_refusal(json("2")), "Expected catalog integer");
  // A negative number is an integer, so it passes the type check and fails on range.
  EXPECT_EQ(integer_refusal(json(-1)), "Catalog integer exceeds range");
  // Cut to 32 bits this would become 0, and the next value 4294967295. Both would look valid, so
  // the range must be checked before narrowing.
  EXPECT_EQ(integer_refusal(json(4294967296ll)), "Catalog integer exceeds range");
  EXPECT_EQ(integer_refusal(parse_text("18446744073709551615")), "Catalog integer exceeds range");
}

TEST(CatalogJson, StringsAreBoundedInBytes) {
  // One Cyrillic letter takes two bytes in UTF-8, so a limit of 2 just fits it and a limit of 1
  // does not.
  EXPECT_EQ(read_catalog_string(json("\xD0\x94"), 2), "\xD0\x94");
  // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          read_catalog_string(json("\xD0\x94"), 1);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Catalog string exceeds bounds");
          throw;
        }
      },
      std::runtime_error);
  // There is a lower bound too: an empty string is refused whatever the limit.
  EXPECT_THROW(read_catalog_string(json(""), 10), std::runtime_error);
  try {
    // A wrong type surfaces as the library's type error 302, not as a runtime_error, so callers
    // must be ready for both families.
    read_catalog_string(json(5), 10);
    FAIL() << "a number was read as a string";
  } catch (const json::type_error& error) {
    EXPECT_EQ(error.id, 302);
  }
}

}  // namespace
}  // namespace vorla::artwork
