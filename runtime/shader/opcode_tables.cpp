/*
 * Answers what an opcode number means in each shader model: its name, its source count and where
 * it is admitted. Model 1 rows form a sparse sorted list that is searched, while the model 2 and 3
 * rows form a dense array whose position is the opcode. Both tables are compile-time constants, so
 * the returned pointers stay valid for the whole run and callers own nothing. Static assertions
 * guard the order of the first table and the alignment of the second.
 */
#include "runtime/shader/opcode_tables.h"

#include <array>
#include <cstddef>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {
namespace {

// {opcode, name, sources, VS 1.1, PS minor from, PS minor to}
constexpr std::array<Model1Opcode, 51> kModel1 = {{
    {0, "nop", 0, true, 1, 4},
    {1, "mov", 1, true, 1, 4},
    {2, "add", 2, true, 1, 4},
    {3, "sub", 2, true, 1, 4},
    {4, "mad", 3, true, 1, 4},
    {5, "mul", 2, true, 1, 4},
    {6, "rcp", 1, true, 0, 0},
    {7, "rsq", 1, true, 0, 0},
    {8, "dp3", 2, true, 1, 4},
    {9, "dp4", 2, true, 2, 4},
    {10, "min", 2, true, 0, 0},
    {11, "max", 2, true, 0, 0},
    {12, "slt", 2, true, 0, 0},
    {13, "sge", 2, true, 0, 0},
    {14, "exp", 1, true, 0, 0},
    {15, "log", 1, true, 0, 0},
    {16, "lit", 1, true, 0, 0},
    {17, "dst", 2, true, 0, 0},
    {18, "lrp", 3, false, 1, 4},
    {19, "frc", 1, true, 0, 0},
    {20, "m4x4", 2, true, 0, 0},
    {21, "m4x3", 2, true, 0, 0},
    {22, "m3x4", 2, true, 0, 0},
    {23, "m3x3", 2, true, 0, 0},
    {24, "m3x2", 2, true, 0, 0},
    {64, "texcoord/texcrd", 0, false, 1, 4},
    {65, "texkill", 0, false, 1, 4},
    {66, "tex/texld", 0, false, 1, 4},
    {67, "texbem", 1, false, 1, 3},
    {68, "texbeml", 1, false, 1, 3},
    {69, "texreg2ar", 1, false, 1, 3},
    {70, "texreg2gb", 1, false, 1, 3},
    {71, "texm3x2pad", 1, false, 1, 3},
    {72, "texm3x2tex", 1, false, 1, 3},
    {73, "texm3x3pad", 1, false, 1, 3},
    {74, "texm3x3tex", 1, false, 1, 3},
    {76, "texm3x3spec", 2, false, 1, 3},
    {77, "texm3x3vspec", 1, false, 1, 3},
    {78, "expp", 1, true, 0, 0},
    {79, "logp", 1, true, 0, 0},
    {80, "cnd", 3, false, 1, 4},
    {81, "def", 0, true, 1, 4},
    {82, "texreg2rgb", 1, false, 2, 3},
    {83, "texdp3tex", 1, false, 2, 3},
    {84, "texm3x2depth", 1, false, 3, 3},
    {85, "texdp3", 1, false, 2, 3},
    {86, "texm3x3", 1, false, 2, 3},
    {87, "texdepth", 0, false, 4, 4},
    {88, "cmp", 3, false, 2, 4},
    {89, "bem", 2, false, 4, 4},
    {kPhaseOpcode, "phase", 0, false, 4, 4},
}};

// Requires strictly ascending opcodes, so a duplicate fails as well as a misplaced row. The last
// row's opcode is a named constant, and this check also proves that it lies above 89.
constexpr bool model1_sorted() {
  for (size_t i = 1; i < kModel1.size(); ++i) {
    if (kModel1[i - 1].opcode >= kModel1[i].opcode) return false;
  }
  return true;
}
// The early exit in find_model1_opcode would miss rows that come after a larger opcode, so an
// unsorted table must not build.
static_assert(model1_sorted(), "lookup walks the rows in opcode order");

// The null name is what marks a slot as empty; find_model23_opcode tests nothing else in the row.
constexpr Model23Opcode kNone{nullptr, false, 0, 0};
// The default of zero literal words suits every row except the defining ones: defb carries 1, defi
// and def carry 4.
constexpr Model23Opcode row(const char* name, bool destination, uint8_t sources,
                            uint8_t literal_words = 0) {
  return Model23Opcode{name, destination, sources, literal_words};
}

// Position is the key here, so a row can't be added or removed without shifting all later opcodes.
// Gaps have to be filled with kNone, and the trailing numbers are only comments that the compiler
// does not check.
constexpr std::array<Model23Opcode, 97> kModel23 = {{
    row("nop", false, 0),      // 0
    row("mov", true, 1),       // 1
    row("add", true, 2),       // 2
    row("sub", true, 2),       // 3
    row("mad", true, 3),       // 4
    row("mul", true, 2),       // 5
    row("rcp", true, 1),       // 6
    row("rsq", true, 1),       // 7
    row("dp3", true, 2),       // 8
    row("dp4", true, 2),       // 9
    row("min", true, 2),       // 10
    row("max", true, 2),       // 11
    row("slt", true, 2),       // 12
    row("sge", true, 2),       // 13
    row("exp", true, 1),       // 14
    row("log", true, 1),       // 15
    row("lit", true, 1),       // 16
    row("dst", true, 2),       // 17
    row("lrp", true, 3),       // 18
    row("frc", true, 1),       // 19
    row("m4x4", true, 2),      // 20
    row("m4x3", true, 2),      // 21
    row("m3x4", true, 2),      // 22
    row("m3x3", true, 2),      // 23
    row("m3x2", true, 2),      // 24
    row("call", false, 1),     // 25
    row("callnz", false, 2),   // 26
    row("loop", false, 2),     // 27
    row("ret", false, 0),      // 28
    row("endloop", false, 0),  // 29
    row("label", false, 1),    // 30
    row("dcl", true, 0),       // 31
    row("pow", true, 2),       // 32
    row("crs", true, 2),       // 33
    row("sgn", true, 3),       // 34
    row("abs", true, 1),       // 35
    row("nrm", true, 1),       // 36
    row("sincos", true, 3),    // 37
    row("rep", false, 1),      // 38
    row("endrep", false, 0),   // 39
    row("if", false, 1),       // 40
    row("ifc", false, 2),      // 41
    row("else", false, 0),     // 42
    row("endif", false, 0),    // 43
    row("break", false, 0),    // 44
    row("breakc", false, 2),   // 45
    row("mova", true, 1),      // 46
    row("defb", true, 0, 1),   // 47
    row("defi", true, 0, 4),   // 48
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // 49-56
    kNone, kNone, kNone, kNone, kNone, kNone, kNone,         // 57-63
    kNone,                      // 64
    row("texkill", true, 0),    // 65
    row("texld", true, 2),      // 66
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // 67-74
    kNone, kNone,               // 75-76
    kNone,                      // 77
    row("expp", true, 1),       // 78
    row("logp", true, 1),       // 79
    kNone,                      // 80
    row("def", true, 0, 4),     // 81
    kNone, kNone, kNone, kNone, kNone, kNone,  // 82-87
    row("cmp", true, 3),        // 88
    kNone,                      // 89
    row("dp2add", true, 3),     // 90
    row("dsx", true, 1),        // 91
    row("dsy", true, 1),        // 92
    row("texldd", true, 4),     // 93
    row("setp", true, 2),       // 94
    row("texldl", true, 2),     // 95
    row("breakp", false, 1),    // 96
}};

// These spot checks catch a shifted table. If one kNone before slot 65 were dropped, texld would
// move into slot 65, whose source count would then read 2 instead of 0, and the build would stop.
static_assert(kModel23[48].literal_words == 4 && kModel23[47].literal_words == 1);
static_assert(kModel23[81].literal_words == 4 && kModel23[96].sources == 1);
static_assert(kModel23[66].name != nullptr && kModel23[65].sources == 0);

}  // namespace

const Model1Opcode* find_model1_opcode(uint16_t opcode) noexcept {
  for (const Model1Opcode& entry : kModel1) {
    if (entry.opcode == opcode) return &entry;
    // Rows ascend, so a larger opcode ends the search. For 75 the loop passes 74, meets 76 and
    // leaves with null.
    if (entry.opcode > opcode) break;
  }
  return nullptr;
}

const Model23Opcode* find_model23_opcode(uint16_t opcode) noexcept {
  // The range test has to come first because it protects the array access. Opcode 97 fails it,
  // while 75 passes it and is rejected by its null name.
  if (opcode >= kModel23.size() || kModel23[opcode].name == nullptr) return nullptr;
  return &kModel23[opcode];
}

// Model 1 wins where both tables have a name: 66 gives "tex/texld", not "texld". Opcode 32 has no
// model 1 row and gives "pow"; 75 is in neither table and gives "unknown".
const char* shader_opcode_name(uint16_t opcode) noexcept {
  if (const Model1Opcode* entry = find_model1_opcode(opcode)) return entry->name;
  if (const Model23Opcode* entry = find_model23_opcode(opcode)) return entry->name;
  return "unknown";
}

}  // namespace vorla::shader
