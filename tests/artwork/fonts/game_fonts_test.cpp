// The game font adapter in a fixture game process: its once-per-process
// configuration, the inspection of i686-shaped engine font objects below
// 4 GiB, atlases built from font textures of Wine's own Direct3D 8 with the
// embedded faces, and the draw state around a text draw.

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "tests/artwork/refusing_device.h"
#include "tests/artwork/fonts/game_font_fixture.h"

namespace vorla::artwork::test {
namespace {

// Drives the adapter the way a game process would and judges it by return values, log text and the
// state of a real device. Settings go in through `log_.settings`, `install()` reads them once, and
// that result stands until `reset_font_adapter_for_testing()`, so a test that changes settings or
// modules midway resets first. After that the path runs from fake engine font objects through
// `inspect_game_font_source` to `ensure_game_font_atlas`, and from there to `FontAtlasDrawState`,
// which looks up the atlas by the bound texture. Tests that build atlases need
// `install_on_device()` first, and its fatal failures end the test early.
TEST_F(GameFontsTest, TheOverhaulSettingTurnsTheAdapterOff) {
  for (const char* settings : {"[Overhaul]\r\nRemasteredFontsAndUI=0\r\n", "[Fonts]\r\nEnabled=0\r\n"}) {
    SCOPED_TRACE(settings);
    reset_font_adapter_for_testing();
    accept_modules();
    log_.settings(settings);
    // Taking the count first means the check below sees just the line from this round, not one
    // left by the previous settings.
    const size_t before = log_.count("Remastered fonts disabled by Overhaul setting; native bitmap text retained");
    EXPECT_FALSE(install());
    EXPECT_EQ(log_.count("Remastered fonts disabled by Overhaul setting; native bitmap text retained"), before + 1);
    EXPECT_EQ(log_.count("TTF adapter enabled"), 0u);
  }
  // The reset clears the adapter's configuration but not the modules accepted in the loop, so
  // `install()` can succeed here without another `accept_modules()`.
  reset_font_adapter_for_testing();
  log_.settings("[Fonts]\r\nEnabled=0\r\n[Overhaul]\r\nRemasteredFontsAndUI=1\r\n");
  EXPECT_TRUE(install()) << "the Overhaul key wins over Fonts.Enabled";
}

// Covers two separate grounds for refusal, each arranged so that the other cannot be the cause,
// and shows that a refusal sticks even when its cause has gone.
TEST_F(GameFontsTest, AnUnacceptedDriverOrAMissingExportRefusesTheAdapterForGood) {
  // Only the engine build is accepted, while its mesh exports are all present, so the driver's
  // identity is the one thing left to refuse.
  process_.accept_build(engine_module_, GameModuleKind::EngineCore, "core-1.01-original");
  for (const char* name : kMeshExports) process_.add_export(engine_module_, name, engine_.base() + 0x100);
  EXPECT_FALSE(install());
  EXPECT_EQ(log_.count("Font adapter refused: engine/driver identity mismatch"), 1u) << log_.text();
  // Both modules are acceptable from here on, yet the second `install()` still fails because the
  // first answer was kept.
  accept_modules();
  EXPECT_FALSE(install()) << "configured once per process";

  reset_font_adapter_for_testing();
  process_.add_module(L"e2mfc.dll", engine_.base(), engine_.size());  // forgets builds and exports
  // With this argument the identity check passes but the exports stay incomplete, which is why the
  // expected message differs from the first one.
  accept_modules(2);
  EXPECT_FALSE(install());
  EXPECT_EQ(log_.count("Font adapter refused: required mesh exports missing"), 1u) << log_.text();
}

TEST_F(GameFontsTest, AnAcceptedPairLogsItsIdentityConsoleAndCodePage) {
  accept_modules();
  EXPECT_TRUE(install());
  EXPECT_EQ(log_.count("Font engine compatibility: core=core-1.01-original driver=driver-1.01-original"), 1u);
  EXPECT_EQ(log_.count("Console remaster configured: system_family=Consolas scale=0.500 native_caret_metrics=1"),
            1u);
  EXPECT_EQ(log_.count("TTF adapter enabled: embedded faces with optional file overrides; codepage=1252"), 1u);

  reset_font_adapter_for_testing();
  // The code page follows the game's text language: language 1 gives 1251, where the run above
  // gave 1252. It is settled during configuration, hence the reset just before.
  launcher::set_game_text_language_for_testing(1);
  EXPECT_TRUE(install());
  EXPECT_EQ(log_.count("TTF adapter enabled: embedded faces with optional file overrides; codepage=1251"), 1u)
      << log_.text();
}

// A bad scale is not a reason to refuse the adapter: `install()` succeeds for each value, and an
// unusable one is replaced by 0.5 with a warning.
TEST_F(GameFontsTest, ConsoleScaleIsTakenOnlyInRange) {
  accept_modules();
  struct Case {
    const char* value;
    float scale;
    bool warned;
  };
  // The limits 0.25 and 1.5 are themselves accepted. "0.5x" falls back to the same 0.5 that its
  // leading digits spell, so only the warning shows that trailing text makes a value invalid. An
  // empty value warns as well.
  const Case cases[] = {{"0.25", 0.25f, false}, {"1.5", 1.5f, false}, {"1.0", 1.0f, false}, {"0.2", 0.5f, true},
                        {"1.6", 0.5f, true},    {"abc", 0.5f, true},  {"0.5x", 0.5f, true}, {"", 0.5f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_font_adapter_for_testing();
    log_.settings(std::string("[Fonts]\r\nConsoleScale=") + c.value + "\r\n");
    const size_t before = log_.count("Invalid Fonts.ConsoleScale; using 0.5 (supported range 0.25..1.5)");
    EXPECT_TRUE(install());
    EXPECT_EQ(console_text_scale(), c.scale);
    EXPECT_EQ(log_.count("Invalid Fonts.ConsoleScale; using 0.5 (supported range 0.25..1.5)"),
              before + (c.warned ? 1 : 0));
  }
}

// Calls the reader directly, without `install()`. A relative path is joined to the folder of the
// settings, a path with a drive comes back unchanged, and an absent key gives an empty string.
TEST_F(GameFontsTest, RelativeOverridePathsAreReadFromTheConfigurationFolder) {
  log_.settings("[Fonts]\r\nRegular=fonts\\x.ttf\r\nWeaponNames=D:\\w.ttf\r\n");
  EXPECT_EQ(read_font_override_path(L"Regular"), (log_.folder() / L"fonts\\x.ttf").wstring());
  EXPECT_EQ(read_font_override_path(L"WeaponNames"), L"D:\\w.ttf");
  EXPECT_EQ(read_font_override_path(L"Missing"), L"");
}

// Each case starts from a font that passes and spoils one property, so a refusal can be traced to
// that property. The accepted neighbours (height 80, width 128) pin down the exact limits.
TEST_F(GameFontsTest, InspectionRefusesWhatIsNotAUsableReplacedFont) {
  ASSERT_NE(test_device(), nullptr) << "Wine's Direct3D 8 cannot create a device";
  const Com<IDirect3DTexture8> texture = font_texture(true);
  struct Case {
    const char* what;
    // Receives the fixture as well as the objects because the renaming cases need its `set_name`;
    // the others patch single words in place.
    std::function<void(GameFontsTest&, FontObjects&)> change;
    bool usable;
  };
  // The offsets are the engine's layout as the inspection reads it. In the font, 80 is the nominal
  // height and 84 starts an array of 4-byte cell widths indexed by character, so 'W' (87) lies at
  // 84 + 348 = 432. In the holder, 4 points to the texture wrapper, 196 is the name's length and
  // 200 its capacity. The wrapper keeps the texture at 48, and the text object keeps its font at
  // 396. "Name of 260" also raises the capacity to 300, so that the length alone is at fault.
  const Case cases[] = {
      {"a Univers font", [](GameFontsTest&, FontObjects&) {}, true},
      {"nominal height 7", [](GameFontsTest&, FontObjects& o) { put_word(o.font, 80, 7); }, false},
      {"nominal height 81", [](GameFontsTest&, FontObjects& o) { put_word(o.font, 80, 81); }, false},
      {"nominal height 80", [](GameFontsTest&, FontObjects& o) { put_word(o.font, 80, 80); }, true},
      {"empty name", [](GameFontsTest&, FontObjects& o) { put_word(o.holder, 196, 0); }, false},
      {"name of 260", [](GameFontsTest&, FontObjects& o) { put_word(o.holder, 196, 260); put_word(o.holder, 200, 300); },
       false},
      {"name longer than its capacity", [](GameFontsTest&, FontObjects& o) { put_word(o.holder, 200, 10); }, false},
      {"cell width 129", [](GameFontsTest&, FontObjects& o) { put_word(o.font, 84 + 4 * 'W', 129); }, false},
      {"cell width 128", [](GameFontsTest&, FontObjects& o) { put_word(o.font, 84 + 4 * 'W', 128); }, true},
      {"no texture wrapper", [](GameFontsTest&, FontObjects& o) { put_word(o.holder, 4, 0); }, false},
      {"no texture", [](GameFontsTest&, FontObjects& o) { put_word(o.wrapper, 48, 0); }, false},
      {"font in unmapped memory", [](GameFontsTest&, FontObjects& o) { put_word(o.text, 396, 0x40); }, false},
      {"no font", [](GameFontsTest&, FontObjects& o) { put_word(o.text, 396, 0); }, false},
      {"Univers in another case",
       [](GameFontsTest& t, FontObjects& o) {
         // Univers names must match in case, whereas the console name in the next case is accepted
         // in capitals.
         t.set_name(o, "Font: \\data\\SharedTextures\\font_univers_medium.pcx w/alpha", 64);
       },
       false},
      {"console name in upper case",
       [](GameFontsTest& t, FontObjects& o) {
         t.set_name(o, "FONT: \\DATA\\SHAREDTEXTURES\\FONT_TAHOMA.PCX W/ALPHA", 64);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so a patched word does not carry over into the next one.
    FontObjects objects = font_objects(kUnivers, texture.get(), 64);
    c.change(*this, objects);
    GameFontSource source;
    EXPECT_EQ(inspect_game_font_source(objects.text, source), c.usable);
    // The source's fields are checked only after a successful inspection.
    if (!c.usable) continue;
    EXPECT_EQ(source.texture, texture.get());
    EXPECT_EQ(source.font, objects.font);
    EXPECT_EQ(source.cell_widths['A'], 8u);
    EXPECT_EQ(source.cell_corners['H'][4], 0.25f);
  }
}

// The engine's strings keep short names inside the object and longer ones behind a pointer, and
// the capacity tells which. The two names sit on either side of the boundary: 16 characters with
// capacity 16, then 15 with capacity 15.
TEST_F(GameFontsTest, NamesOfCapacity16AndMoreAreReadThroughTheHeapPointer) {
  ASSERT_NE(test_device(), nullptr);
  const Com<IDirect3DTexture8> texture = font_texture(true);
  FontObjects objects = font_objects(kConsole, texture.get(), 64);
  GameFontSource source;
  EXPECT_TRUE(inspect_game_font_source(objects.text, source));
  EXPECT_STREQ(source.asset_name, kConsole);
  // Neither is a replaced font, but the name read is kept for the console test.
  set_name(objects, "pointer-name-16!", 16);
  EXPECT_FALSE(inspect_game_font_source(objects.text, source));
  EXPECT_STREQ(source.asset_name, "pointer-name-16!");
  set_name(objects, "inline-name-15c", 15);
  EXPECT_FALSE(inspect_game_font_source(objects.text, source));
  EXPECT_STREQ(source.asset_name, "inline-name-15c");
}

// Follows one atlas through its life: built on first request, returned again for the same source,
// kept by an identical `install()`, and rebuilt when the screen size changes.
TEST_F(GameFontsTest, AGoodFontGetsAnAtlasMeasuredFromItsHCell) {
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  const Com<IDirect3DTexture8> texture = font_texture(true);
  const GameFontSource source = univers_source(texture.get());
  GameFontAtlas* atlas = ensure_game_font_atlas(source);
  ASSERT_NE(atlas, nullptr) << log_.text();
  EXPECT_EQ(log_.count(std::string("Font atlas ready: asset=") + kUnivers +
                       " native=64x32 atlas=512x512 pixel_scale=1.000 cap=10.00 baseline=13.00 "
                       "outside_outline_width=0.90 native_console_metrics=0"),
            1u)
      << log_.text();
  EXPECT_NE(atlas->atlas, nullptr);
  EXPECT_TRUE(atlas->font.pixels.empty()) << "the CPU copy goes after the upload";
  EXPECT_EQ(ensure_game_font_atlas(source), atlas) << "built once";

  // The same device and size keep it; another size drops it.
  EXPECT_TRUE(install());
  EXPECT_EQ(ensure_game_font_atlas(source), atlas);
  EXPECT_EQ(log_.count("Font atlas ready:"), 1u);
  // The size change drops the old atlas, so `atlas` must not be used beyond this point. The new
  // scale matches 1080 / 480 = 2.25, while the cap height stays 10.00 because it is measured in
  // native pixels.
  EXPECT_TRUE(install(1920, 1080));
  ASSERT_NE(ensure_game_font_atlas(source), nullptr);
  EXPECT_EQ(log_.count("pixel_scale=2.250 cap=10.00"), 1u) << log_.text();
}

// An absent override file gives way to the embedded face, but a file that exists and cannot be
// read as a font does not: its style fails, and one failed style fails the whole atlas.
TEST_F(GameFontsTest, AnOverrideThatIsNoFontFailsTheBuildAndAMissingOneIsIgnored) {
  testing::write_file(log_.folder() / "bad.ttf", "this is no font");
  log_.settings("[Fonts]\r\nRegular=missing.ttf\r\nWeaponNames=bad.ttf\r\n");
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  // Style 0 comes from the embedded face (no such file); style 1 from the bad file.
  const Com<IDirect3DTexture8> texture = font_texture(true);
  EXPECT_EQ(ensure_game_font_atlas(univers_source(texture.get())), nullptr);
  EXPECT_EQ(log_.count(std::string("Font rasterization failed: asset=") + kUnivers +
                       " style=1 source=file override reason="),
            1u)
      << log_.text();
  EXPECT_EQ(log_.count("style=0 source="), 0u);

  // The same texture is used again below and now builds, so the reset also has to forget the
  // failure remembered for it.
  reset_font_adapter_for_testing();
  log_.settings("[Fonts]\r\nRegular=missing.ttf\r\nWeaponNames=also-missing.ttf\r\n");
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  EXPECT_NE(ensure_game_font_atlas(univers_source(texture.get())), nullptr) << "the embedded faces";
}

TEST_F(GameFontsTest, AFontThatCannotBeBuiltIsRememberedAndNotRetried) {
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  // Without ink there is no 'H' to measure, so the build fails although the texture itself is
  // valid.
  const Com<IDirect3DTexture8> inkless = font_texture(false);
  GameFontSource source = univers_source(inkless.get());
  EXPECT_EQ(ensure_game_font_atlas(source), nullptr);
  // The second request is answered from the remembered failure, which is why the log line below
  // appears once and not twice.
  EXPECT_EQ(ensure_game_font_atlas(source), nullptr);
  EXPECT_EQ(log_.count(std::string("Font atlas unavailable: asset=") + kUnivers +
                       "; bitmap fallback retained for this resource"),
            1u);
  // Another font still builds.
  const Com<IDirect3DTexture8> good = font_texture(true);
  // Both sources carry the same asset name, so a failure is not remembered by name alone;
  // otherwise this font would be refused too.
  EXPECT_NE(ensure_game_font_atlas(univers_source(good.get())), nullptr);

  struct Case {
    const char* what;
    D3DFORMAT format;
    UINT width, height;
  };
  for (const Case& c : {Case{"1025 wide", D3DFMT_A8R8G8B8, 1025, 32}, Case{"DXT5", D3DFMT_DXT5, 64, 32}}) {
    SCOPED_TRACE(c.what);
    const Com<IDirect3DTexture8> texture = font_texture(false, c.format, c.width, c.height);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(ensure_game_font_atlas(univers_source(texture.get())), nullptr);
  }
}

TEST_F(GameFontsTest, AnInstalledConsoleFamilyIsTakenWithTheNativeCells) {
  // Wine's system collection holds the machine's configured fonts, DejaVu
  // among them (the build needs it).
  log_.settings("[Fonts]\r\nConsoleFamily=DejaVu Sans Mono\r\n");
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  EXPECT_EQ(log_.count("Console remaster configured: system_family=DejaVu Sans Mono scale=0.500"), 1u)
      << log_.text();
  const Com<IDirect3DTexture8> texture = font_texture(true);
  FontObjects objects = font_objects(kConsole, texture.get(), 64);
  GameFontSource source;
  ASSERT_TRUE(inspect_game_font_source(objects.text, source));
  const GameFontAtlas* atlas = ensure_game_font_atlas(source);
  ASSERT_NE(atlas, nullptr) << log_.text();
  EXPECT_EQ(log_.count(std::string("Console font selected: family=DejaVu Sans Mono source=Windows-system-collection "
                                   "asset=") +
                       kConsole),
            1u)
      << log_.text();
  EXPECT_EQ(log_.count("Console font fallback: "), 0u);
  EXPECT_FALSE(atlas->font.ttf_metrics) << "console fonts keep the native cells";
  // The native cells are 8 wide, and narrow and wide letters alike must advance by exactly that,
  // whatever the chosen face measures.
  for (const uint8_t c : {'H', 'i', 'W', '0'}) EXPECT_EQ(atlas->font.advances[0][c], 8.0f) << c;
  EXPECT_TRUE(atlas->font.kerning[0].empty());
}

TEST_F(GameFontsTest, AMissingConsoleFamilyFallsBackToCourierNew) {
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  const Com<IDirect3DTexture8> texture = font_texture(true);
  FontObjects objects = font_objects(kConsole, texture.get(), 64);
  GameFontSource source;
  ASSERT_TRUE(inspect_game_font_source(objects.text, source));
  GameFontAtlas* atlas = ensure_game_font_atlas(source);
  // Wine's prefix has no Consolas; whether it has Courier New decides the rest.
  EXPECT_EQ(log_.count("Console font fallback: requested=Consolas reason="), 1u) << log_.text();
  EXPECT_EQ(log_.count("; trying installed Courier New"), 1u);
  // Either result is valid, depending on the fonts installed. What matters is that the log agrees
  // with it: a selected family, or one report of the native bitmap being kept.
  if (atlas) {
    EXPECT_EQ(log_.count("Console font selected: family=Courier New source=Windows-system-collection asset="), 1u);
    EXPECT_FALSE(atlas->font.ttf_metrics) << "console fonts keep the native cells";
  } else {
    EXPECT_EQ(log_.count("Console font unavailable: "), 1u) << log_.text();
    EXPECT_EQ(log_.count("; native bitmap retained"), 1u);
    EXPECT_EQ(log_.count(std::string("Font atlas unavailable: asset=") + kConsole), 1u);
  }
}

// There is room for 16 records, and a failed build takes one just as a good one does, so sixteen
// inkless textures fill it.
TEST_F(GameFontsTest, TheSeventeenthFontTextureLeavesNoRecord) {
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  // Holding all the textures keeps their addresses distinct; a released one could be reused and
  // mistaken for a font already recorded.
  std::vector<Com<IDirect3DTexture8>> textures;
  for (int i = 0; i < 17; ++i) {
    textures.push_back(font_texture(false));
    EXPECT_EQ(ensure_game_font_atlas(univers_source(textures.back().get())), nullptr);
  }
  EXPECT_EQ(log_.count("Font atlas unavailable:"), 16u) << "the 17th is not tried";
  // Its texture holds no reference of the adapter: releasing it leaves none.
  IDirect3DTexture8* last = textures.back().get();
  // `Release` returns the count that remains, so raising and lowering it reads the count without
  // changing it. The 1 left is the vector's own reference.
  last->AddRef();
  EXPECT_EQ(last->Release(), 1u);
}

TEST_F(GameFontsTest, TheDrawStateBindsTheAtlasForTextDrawsOnlyAndRestoresEverything) {
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  IDirect3DDevice8* device = test_device();
  const Com<IDirect3DTexture8> texture = font_texture(true);
  GameFontAtlas* atlas = ensure_game_font_atlas(univers_source(texture.get()));
  ASSERT_NE(atlas, nullptr);

  // The expected values further down are listed in this same order.
  constexpr D3DTEXTURESTAGESTATETYPE kStates[] = {D3DTSS_TEXTURETRANSFORMFLAGS, D3DTSS_ADDRESSU, D3DTSS_ADDRESSV,
                                                  D3DTSS_MAGFILTER, D3DTSS_MINFILTER, D3DTSS_MIPFILTER};
  const auto bound_texture = [&] {
    IDirect3DBaseTexture8* bound = nullptr;
    device->GetTexture(0, &bound);
    // `GetTexture` adds a reference, which is given back at once. The returned pointer serves only
    // for comparison.
    if (bound) bound->Release();
    return bound;
  };
  const auto states = [&] {
    std::vector<DWORD> values;
    for (D3DTEXTURESTAGESTATETYPE type : kStates) {
      DWORD value = 0;
      device->GetTextureStageState(0, type, &value);
      values.push_back(value);
    }
    return values;
  };
  const auto transform = [&] {
    D3DMATRIX matrix{};
    device->GetTransform(D3DTS_TEXTURE0, &matrix);
    return std::vector<float>(&matrix._11, &matrix._11 + 16);
  };
  D3DMATRIX game_matrix{};
  game_matrix._11 = game_matrix._22 = game_matrix._33 = game_matrix._44 = 1.0f;
  // An offset that neither the identity nor the atlas scale has, so a restore that merely reset
  // the matrix would be noticed. The wrap and point filter settings below serve the same purpose.
  game_matrix._31 = 0.5f;
  device->SetTransform(D3DTS_TEXTURE0, &game_matrix);
  device->SetTextureStageState(0, D3DTSS_ADDRESSU, D3DTADDRESS_WRAP);
  device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  device->SetTexture(0, texture.get());
  const std::vector<DWORD> game_states = states();
  const std::vector<float> game_transform = transform();

  for (DWORD format : {DWORD{322}, DWORD{338}}) {
    SCOPED_TRACE(format);
    device->SetVertexShader(format);
    {
      // The constructor binds the atlas and the destructor restores the game's state, so the
      // checks inside this block see the draw and those after it see the restore.
      const FontAtlasDrawState state(device);
      EXPECT_EQ(bound_texture(), atlas->atlas);
      EXPECT_EQ(states(), (std::vector<DWORD>{D3DTTFF_COUNT2, D3DTADDRESS_CLAMP, D3DTADDRESS_CLAMP, D3DTEXF_LINEAR,
                                              D3DTEXF_LINEAR, D3DTEXF_NONE}));
      const std::vector<float> scale = transform();
      // The scale maps the native bitmap's 0..1 onto its corner of the atlas, which leaves the
      // engine's own coordinates valid. Glyphs placed below it use coordinates above 1: a v of
      // 34.5 / 32 times 32 / 512 lands on atlas row 34.5.
      EXPECT_FLOAT_EQ(scale[0], 64.0f / 512.0f);
      EXPECT_FLOAT_EQ(scale[5], 32.0f / 512.0f);
      // Index 8 is `_31`, where the game had 0.5: the atlas matrix replaces the game's and is not
      // multiplied with it.
      EXPECT_EQ(scale[8], 0.0f);
      EXPECT_EQ(scale[10], 1.0f);
      EXPECT_EQ(scale[15], 1.0f);
    }
    EXPECT_EQ(bound_texture(), texture.get());
    EXPECT_EQ(states(), game_states);
    EXPECT_EQ(transform(), game_transform);
  }

  // Another format, or another texture, leaves the device as it is.
  device->SetVertexShader(D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX2);
  {
    // The bound texture does have an atlas here, so the vertex format alone keeps the state from
    // acting.
    const FontAtlasDrawState state(device);
    EXPECT_EQ(bound_texture(), texture.get());
    EXPECT_EQ(transform(), game_transform);
  }
  device->SetVertexShader(322);
  const Com<IDirect3DTexture8> other = font_texture(true);
  // No atlas was requested for this texture, so the lookup finds none even though the vertex
  // format is one used for text.
  device->SetTexture(0, other.get());
  {
    const FontAtlasDrawState state(device);
    EXPECT_EQ(bound_texture(), other.get());
    EXPECT_EQ(states(), game_states);
  }
  device->SetTexture(0, nullptr);
  EXPECT_EQ(log_.count("Font atlas draw state rejected"), 0u);
}

TEST_F(GameFontsTest, ARejectedDrawStateIsLoggedOnceAndStillPutBack) {
  ASSERT_NO_FATAL_FAILURE(install_on_device());
  IDirect3DDevice8* device = test_device();
  const Com<IDirect3DTexture8> texture = font_texture(true);
  ASSERT_NE(ensure_game_font_atlas(univers_source(texture.get())), nullptr);
  device->SetVertexShader(322);
  device->SetTexture(0, texture.get());
  // Wine's device refuses no valid stage state.
  RefusingDevice refusing(device, Device8Slot::SetTextureStageState);
  // Each pass constructs and destroys a state, so the refusal happens on two draws and the single
  // log line shows that repeats are silenced.
  for (int draw = 0; draw < 2; ++draw) {
    const FontAtlasDrawState state(platform_interface(&refusing));
  }
  EXPECT_EQ(log_.count("Font atlas draw state rejected"), 1u) << log_.text();
  IDirect3DBaseTexture8* bound = nullptr;
  // Asks the real device and not the refusing one, so the answer is what actually reached it.
  device->GetTexture(0, &bound);
  EXPECT_EQ(bound, texture.get()) << "the game's texture is back";
  if (bound) bound->Release();
  device->SetTexture(0, nullptr);
}

}  // namespace
}  // namespace vorla::artwork::test
