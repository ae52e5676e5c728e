#pragma once
// The manifest and text catalogs of a small good pack, as the tests build
// and then break them.

#include <string>

#include <nlohmann/json.hpp>

namespace vorla::artwork::testing {

inline constexpr char kLanguageFile[] = "text/en-EN.json";

// Two assets: a menu page with a brand line and a loading page with the
// loading status line; both replacements are 2048 x 576.
nlohmann::json good_manifest();

// The catalog of `language` ("en-EN" or "ru-RU") for good_manifest().
nlohmann::json good_catalog(const std::string& language = "en-EN");

// good_manifest() declaring its catalogs: "en-EN" at kLanguageFile with
// the manifest's own digest (64 'b'), "ru-RU" at "text/ru-RU.json" (64 'c').
nlohmann::json bilingual_manifest();

// good_catalog(language) filled to every entry limit the schema admits: 128
// texture entries, 1024 strings, and 64 text runs on the menu's entry.
nlohmann::json catalog_at_entry_limits(const std::string& language = "en-EN");

// A JSON document holding `depth` nested arrays around `inner`.
std::string nested_arrays(int depth, const std::string& inner);

}  // namespace vorla::artwork::testing
