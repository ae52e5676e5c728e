// Writes the seeds the fuzz targets' smoke runs start from, each made by the
// writer the tests use for that input (or the runtime's own writer), so that
// every committed seed has a source:
//   write_fuzz_seeds FOLDER          writes FOLDER/<target>/<seed>
//   write_fuzz_seeds --check FOLDER  fails unless FOLDER holds exactly those
// A seed is a well-formed input that reaches a target's deepest checks; the
// fuzzer's mutations of it reach the refusals around them. A writer that
// finds one of its seeds no longer passing its gate fails both modes.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/launcher/language/dialog_texts.h"
#include "runtime/launcher/settings/display_mode_text.h"
#include "runtime/vk/compiled_stage_cache.h"
#include "runtime/vk/disk_cache.h"
#include "runtime/vk/pipeline_cache_header.h"
#include "runtime/vk/shader_compiler.h"
#include "tests/fixes/module_image_fuzz_input.h"
#include "tests/ir/ir_record_fuzz_seeds.h"
#include "tests/launcher/language/ras_archive_writer.h"
#include "tests/shader/token_builder.h"
#include "tests/shader/vertex_input_fuzz_input.h"
#include "tests/support/fixtures/pe_image_builder.h"
#include "tests/support/zip_writer.h"
#include "tests/tools/fuzz_seed.h"

namespace {

namespace fs = std::filesystem;
using namespace vorla::testing::fuzz_seeds;

struct SeedSet {
  const char* target;
  std::vector<Seed> (*write)();
};

void append_u32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t u32_at(const Bytes& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// --- Artwork pack: the archive.

std::vector<Seed> artwork_archive_seeds() {
  using vorla::testing::ZipEntry;
  const auto member = [](std::string name, std::string data) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    return entry;
  };
  vorla::testing::ZipArchive commented;
  commented.entries = {member("manifest.json", "{\"schema\":1}")};
  commented.comment = "pack";
  return {
      {"two_members", bytes_of(vorla::testing::simple_zip({member("manifest.json", "{}"),
                                                           member("images/a.png", "png")}))},
      {"nested_names", bytes_of(vorla::testing::simple_zip({member("text/en-EN.json", "{}"),
                                                            member("text/ru-RU.json", "{}"),
                                                            member("images/menu/b.png", "")}))},
      {"commented", bytes_of(vorla::testing::build_zip(commented).bytes)},
  };
}

// --- The game's dialog texts: loose, and in RAS archives.

const std::string kEnglishTexts =
    "[DialogTexts]\r\n{\r\n  [MainDialog]\r\n  {\r\n    [PlayButton]\r\n    String = \"&Play\";\r\n  }\r\n}\r\n";
const std::string kRussianTexts =
    "[DialogTexts]\r\n{\r\n  // Windows-1251\r\n  [MainDialog]\r\n  {\r\n    [PlayButton]\r\n"
    "    String = \"&\xC8\xE3\xF0\xE0\xF2\xFC\";\r\n  }\r\n}\r\n";

std::string archive_of(const std::string& texts) {
  vorla::launcher::testing::RasArchive archive;
  archive.directories = {"data/", "data/database/"};
  archive.members = {{"other.txt", 1, "other"}, {"dialogtexts.txt", 0, texts}};
  return archive.bytes();
}

// The archive in the clear, as the target's sealed mode takes it.
Bytes clear_archive(const std::string& archive) {
  Bytes bytes = bytes_of(archive);
  const uint32_t seed = u32_at(bytes, 4);
  vorla::launcher::descramble_ras_block(bytes.data() + 8, 36, seed);
  const uint32_t files = u32_at(bytes, 16);
  const uint32_t directories = u32_at(bytes, 20);
  vorla::launcher::descramble_ras_block(bytes.data() + 44, files, seed);
  vorla::launcher::descramble_ras_block(bytes.data() + 44 + files, directories, seed);
  return bytes;
}

std::vector<Seed> dialog_texts_seeds() {
  // The first byte: the source (1 loose file, 2 English archive, 3 data
  // archive), with 0x04 for an archive in the clear.
  const auto with = [](uint8_t selector, const Bytes& bytes) {
    Bytes out{selector};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  return {
      {"loose_english", with(1, bytes_of(kEnglishTexts))},
      {"english_archive", with(2, bytes_of(archive_of(kEnglishTexts)))},
      {"data_archive_russian", with(3, bytes_of(archive_of(kRussianTexts)))},
      {"clear_english_archive", with(0x04 | 2, clear_archive(archive_of(kEnglishTexts)))},
      {"clear_data_archive_russian", with(0x04 | 3, clear_archive(archive_of(kRussianTexts)))},
  };
}

// --- A game module image: code proved by contracts and named by tables.

std::vector<Seed> module_image_seeds() {
  using namespace vorla::fixes::fuzz;
  constexpr uint32_t kCode = 0x400, kChild = 0x420, kLeaf = 0x430, kCall = 0x440;
  constexpr uint32_t kReadOnly = 0x600, kData = 0x800;
  const auto address = [](uint32_t rva) { return static_cast<uint32_t>(kFuzzImageBase + rva); };
  const auto displacement = [](uint32_t field_end, uint32_t target) { return target - field_end; };

  vorla::testing::PeImageBuilder image(vorla::testing::PeFormat::Pe32Plus, 0x1000);
  image.add_section(".text", kCode, 0x100, 0x60000020)  // code, executable, readable
      .add_section(".rdata", kReadOnly, 0x100, 0x40000040)  // initialised data, readable
      .add_section(".data", kData, 0x100, 0xC0000040);      // readable and writable
  // The root (row 0): push ebp; mov ebp, esp; call child; mov eax, [rdata]; pop ebp; ret; int3.
  Bytes root{0x55, 0x8B, 0xEC, 0xE8};
  append_u32(root, displacement(kCode + 8, kChild));
  root.push_back(0xA1);
  append_u32(root, address(kReadOnly));
  root.insert(root.end(), {0x5D, 0xC3, 0xCC});
  image.put(kCode, root);
  // The child (rows 1 and 2): call leaf; ret; int3 x 3.
  Bytes child{0xE8};
  append_u32(child, displacement(kChild + 5, kLeaf));
  child.insert(child.end(), {0xC3, 0xCC, 0xCC});
  image.put(kChild, child);
  image.put(kLeaf, {0xC3});
  image.put(kCall, {0xE8, 0, 0, 0, 0, 0x90});
  // The root's slot in a read-only table, the child's in a writable one.
  image.put_u32(kReadOnly + 0x10, address(kCode));
  image.put_u32(kData + 0x20, address(kChild));

  const auto input = [&](uint8_t signature, uint8_t row) {
    Bytes out{static_cast<uint8_t>(signature | row << 2 | 4 << 4)};
    append_u32(out, address(kChild));
    out.insert(out.end(), image.bytes().begin(), image.bytes().end());
    return out;
  };
  // The fuzzer soon flips the selector's bits to the other signatures and rows.
  return {{"root_proved", input(0, 0)}, {"call_pattern", input(2, 1)}};
}

// --- The compiled disk cache: a compiled stage and pipeline cache data.

std::vector<Seed> compiled_cache_seeds() {
  using namespace vorla::vk;
  const std::string source = "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1); }\n";
  // A SPIR-V 1.0 header and OpCapability Shader.
  const std::vector<uint32_t> words{0x07230203, 0x00010000, 0, 8, 0, 0x00020011, 1};
  const Bytes stage = pack_compiled_stage(source, words);
  const std::string stage_key = compiled_stage_key(kShaderStageFragment, source, ShaderCompileLimits{});

  PipelineCacheDevice device{0x10005, 0, {}};
  for (size_t i = 0; i < device.cache_uuid.size(); ++i) device.cache_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes pipeline_data;
  for (const uint32_t field : {kPipelineCacheHeaderBytes, 1u, device.vendor_id, device.device_id})
    append_u32(pipeline_data, field);
  pipeline_data.insert(pipeline_data.end(), device.cache_uuid.begin(), device.cache_uuid.end());
  pipeline_data.insert(pipeline_data.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  std::string pipeline_key = "pipeline-cache/00010005-00000000-00000001-";
  for (const uint8_t byte : device.cache_uuid) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    pipeline_key += hex;
  }
  return {
      {"compiled_stage", encode_disk_cache_entry(stage_key, stage)},
      {"pipeline_cache", encode_disk_cache_entry(pipeline_key, pipeline_data)},
      {"bare_stage", stage},
  };
}

// --- Values of the configuration file.

std::vector<Seed> ini_values_seeds() {
  // The first byte picks the parser, in the target's order.
  const auto wide = [](uint8_t parser, std::wstring_view text) {
    Bytes out{parser};
    for (const wchar_t c : text) out.insert(out.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    return out;
  };
  Bytes profiling{3};
  const Bytes on = bytes_of("On");
  profiling.insert(profiling.end(), on.begin(), on.end());
  return {
      {"fps_limit", wide(0, L"144")},
      {"execution_mode", wide(1, L"Worker")},
      {"gpu_preference", wide(2, L"0123456789abcdefABCDEF0123456789")},
      {"profiling_switch", profiling},
      {"console_scale", wide(4, L"0.75")},
      {"font_override", wide(5, L"fonts\\outline.ttf")},
      {"mode_text", wide(6, vorla::launcher::mode_text({1920, 1080, 32, 0}))},
  };
}

// --- PE headers of the game's executable file and modules.

std::vector<Seed> pe_headers_seeds() {
  constexpr size_t kHeaderRoom = 0x400;  // the builder's SizeOfHeaders
  using vorla::testing::PeFormat;
  using vorla::testing::PeImageBuilder;
  PeImageBuilder executable(PeFormat::Pe32, 0x1000);
  executable.add_section(".text", 0x1000, 0x100, 0x60000020).large_address_aware(true).checksum(0x1234);
  PeImageBuilder module(PeFormat::Pe32Plus, 0x1000);
  module.add_section(".text", 0x1000, 0x100, 0x60000020).add_section(".rdata", 0x2000, 0x100, 0x40000040);
  // Too short for the sixteen data directories it counts.
  PeImageBuilder short_optional(PeFormat::Pe32, 0x1000);
  short_optional.optional_header_size(0xE0 - 8 * 8);
  // The headers' room, as a reader of a file's first bytes sees it.
  const auto headers = [](PeImageBuilder& image) {
    return Bytes(image.bytes().begin(), image.bytes().begin() + kHeaderRoom);
  };
  return {
      {"pe32_executable", headers(executable)},
      {"pe32_plus_module", headers(module)},
      {"pe32_short_optional_header", headers(short_optional)},
  };
}

// --- Vertex layouts and the CPU conversion of vertex streams.

std::vector<Seed> vertex_input_seeds() {
  using namespace vorla::shader::testing;
  using vorla::shader::fuzz::VertexInputFuzzCase;
  const auto floats = [](size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
      const float value = static_cast<float>(i) * 0.5f;
      uint32_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      append_u32(out, bits);
    }
    return out;
  };

  VertexInputFuzzCase coloured;
  coloured.fvf = 0x142;  // position, diffuse, one texture set
  coloured.tokens = DeclarationTokens().stream(0).element(0, kFloat3).element(1, kD3dColor).end().tokens();
  coloured.count = 4;
  coloured.strides[0] = 16;
  coloured.indices = {0, 1, 2, 3, 2, 1};
  coloured.bytes = floats(16);

  VertexInputFuzzCase two_streams;
  two_streams.fvf = 0x403C4;  // pre-transformed, diffuse, specular, sets of two, three and two floats
  two_streams.tokens = DeclarationTokens()
                           .stream(0)
                           .element(0, kFloat3)
                           .stream(1)
                           .element(3, kFloat2)
                           .skip(1)
                           .constants(4, 2)
                           .end()
                           .tokens();
  two_streams.first = 1;
  two_streams.count = 3;
  two_streams.index_base = 1;
  two_streams.strides[0] = 12;
  two_streams.strides[1] = 12;
  two_streams.bases[1] = 48;
  two_streams.indices = {2, 0, 1};
  two_streams.bytes = floats(24);

  VertexInputFuzzCase packed;
  packed.fvf = 0x30112;  // position, normal, one set of one float
  packed.tokens = DeclarationTokens()
                      .stream(0)
                      .element(0, kFloat4)
                      .element(2, kShort4)
                      .element(5, kUbyte4)
                      .element(6, kShort2)
                      .element(7, kFloat1)
                      .end()
                      .tokens();
  packed.count = 2;
  packed.strides[0] = 36;
  packed.indices = {1, 0};
  packed.bytes = floats(18);

  return {{"coloured", coloured.encode()}, {"two_streams", two_streams.encode()}, {"packed", packed.encode()}};
}

constexpr SeedSet kSeedSets[] = {
    {"artwork_archive_fuzz", &artwork_archive_seeds},
    {"artwork_manifest_fuzz", &artwork_manifest_seeds},
    {"dialog_texts_fuzz", &dialog_texts_seeds},
    {"module_image_fuzz", &module_image_seeds},
    {"compiled_cache_fuzz", &compiled_cache_seeds},
    {"ini_values_fuzz", &ini_values_seeds},
    {"pe_headers_fuzz", &pe_headers_seeds},
    {"probe_reply_fuzz", &probe_reply_seeds},
    {"shader_decode_fuzz", &shader_decode_seeds},
    {"vertex_input_fuzz", &vertex_input_seeds},
    {"ir_record_fuzz", [] {
       std::vector<Seed> seeds;
       for (const auto& seed : vorla::ir::fuzz::ir_record_fuzz_seeds()) seeds.push_back({seed.name, seed.bytes});
       return seeds;
     }},
};

Bytes read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// Writes every set; a folder's stale seeds are removed.
int write_all(const fs::path& root) {
  for (const SeedSet& set : kSeedSets) {
    const fs::path folder = root / set.target;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const Seed& seed : set.write()) {
      if (!write_file(folder / seed.name, seed.bytes)) {
        std::fprintf(stderr, "cannot write %s\n", (folder / seed.name).c_str());
        return 1;
      }
    }
  }
  return 0;
}

// Every seed present with the bytes its writer makes, and nothing else.
int check_all(const fs::path& root) {
  int stale = 0;
  for (const SeedSet& set : kSeedSets) {
    const fs::path folder = root / set.target;
    std::set<std::string> expected;
    for (const Seed& seed : set.write()) {
      expected.insert(seed.name);
      if (read_file(folder / seed.name) != seed.bytes) {
        std::fprintf(stderr, "%s/%s differs from what its writer makes\n", set.target, seed.name.c_str());
        ++stale;
      }
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      if (!expected.count(entry.path().filename().string())) {
        std::fprintf(stderr, "%s/%s has no writer\n", set.target, entry.path().filename().c_str());
        ++stale;
      }
    }
  }
  if (stale != 0) std::fprintf(stderr, "run tools/fuzz-seeds to write the seeds again\n");
  return stale == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2) return write_all(argv[1]);
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check_all(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: write_fuzz_seeds [--check] FOLDER\n");
  return 2;
}
