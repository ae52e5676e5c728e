/*
 * Finds three places in the game's code section by byte pattern, follows the near calls inside
 * them to the functions they reach, and accepts those functions only after prologue, range and
 * digest checks. The tables form a graph: a contract row describes one stretch of bytes, its field
 * list names the rows its relocated operands lead to, and three rows serve as roots.
 * bind_ai_recovery_sites goes from pattern search to targets to contracts, and its verdict tells
 * at which stage it stopped. A target is read only after it is known to lie in the code section,
 * so the order of the checks matters.
 */
#include "runtime/fixes/ai_recovery_sites.h"

#include "runtime/fixes/code_pattern.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

constexpr uint8_t kCode = kCodeSection;
constexpr uint8_t kData = kReadOnlyDataSection;
constexpr uint8_t kRel = ContractRelocation::kRelative;
constexpr uint8_t kAbs = ContractRelocation::kAbsolute;

// Relocated fields of the rows: offset, kind, target section, child row.
constexpr ContractRelocation kMovementFields[] = {
    {97, kRel, kCode, 1},    {108, kRel, kCode, 1},   {115, kRel, kCode, 2},   {133, kRel, kCode, 3},
    {145, kRel, kCode, 4},   {178, kRel, kCode, 5},   {187, kRel, kCode, 6},   {240, kRel, kCode, 7},
    {270, kRel, kCode, 8},   {314, kRel, kCode, 7},   {324, kRel, kCode, 9},   {394, kRel, kCode, 4},
    {427, kRel, kCode, 3},   {438, kRel, kCode, 10},  {470, kRel, kCode, 11},  {485, kRel, kCode, 12},
    {499, kRel, kCode, 13},  {518, kRel, kCode, 14},  {645, kRel, kCode, 15},  {667, kRel, kCode, 16},
    {839, kRel, kCode, 5},   {848, kRel, kCode, 6},   {968, kRel, kCode, 13},  {989, kRel, kCode, 17},
    {1017, kRel, kCode, 18}, {1030, kRel, kCode, 19}, {1077, kRel, kCode, 20},
};
// The number in such a name is the row's index in kContracts. A child of -1 is no index into that
// table: the field states the section of its target but no row for the bytes there.
constexpr ContractRelocation kRow4Fields[] = {{12, kRel, kCode, -1}};
constexpr ContractRelocation kRow8Fields[] = {{9, kAbs, kCode, -1}};
constexpr ContractRelocation kRow18Fields[] = {{17, kRel, kCode, -1}};
// The field at 3 is the operand of the push that kQueryPrologue leaves as wildcards. It starts a
// chain: row 22 is code, and its field at 1 leads to row 23, the table's one read-only data row.
constexpr ContractRelocation kQueryFields[] = {
    {3, kAbs, kCode, 22},   {71, kRel, kCode, 24},  {108, kRel, kCode, 24}, {164, kRel, kCode, 24},
    {201, kRel, kCode, 24}, {509, kRel, kCode, 25}, {531, kRel, kCode, 26}, {791, kRel, kCode, 25},
    {813, kRel, kCode, 26},
};
constexpr ContractRelocation kRow22Fields[] = {{1, kAbs, kData, 23}, {6, kRel, kCode, -1}};
constexpr ContractRelocation kRow23Fields[] = {{8, kAbs, kData, -1}};
// Rows 5, 6, 9, 12 and 13 are shared with the movement function and rows 25 and 26 with the query,
// so a change to one of them touches two roots.
constexpr ContractRelocation kSteeringFields[] = {
    {44, kRel, kCode, 28},  {263, kRel, kCode, 29}, {281, kRel, kCode, 29}, {318, kRel, kCode, 30},
    {367, kRel, kCode, 12}, {378, kRel, kCode, 13}, {405, kRel, kCode, 25}, {416, kRel, kCode, 26},
    {446, kRel, kCode, 5},  {468, kRel, kCode, 6},  {477, kRel, kCode, 12}, {496, kRel, kCode, 6},
    {505, kRel, kCode, 30}, {540, kRel, kCode, 12}, {551, kRel, kCode, 13}, {578, kRel, kCode, 25},
    {589, kRel, kCode, 26}, {634, kRel, kCode, 5},  {672, kRel, kCode, 31}, {685, kRel, kCode, 32},
    {695, kRel, kCode, 9},
};

// A row is known by its position: the child numbers above and the header's roots 0, 21 and 27 are
// indices into this table, so a row inserted or moved means renumbering both. Rows 25, 26 and 29
// have equal lengths and digests but are referred to separately; merging them would shift the rows
// behind them.
constexpr CodeContract kContracts[] = {
    {1091, kCode, "2327f642462bce60bad6e403243d0a95a3994451bfa6c7a5caffdf808f7444cd", kMovementFields},
    {4, kCode, "dbf0529cf8716482d80a65c7fd75d99e284e5debd07ae80407ae5bfb4a2fd8d6", {}},
    {4, kCode, "efecd4cbf129d64da8906993d17c3294e44d780b1dd15ea0993b9d9f3cb47ee2", {}},
    {4, kCode, "ee687bea6cc804938d5fe7d381748324b497be9b676d7234d7a992455a7d8492", {}},
    {16, kCode, "bd441511b618aec8c2aaca098ca980b3c4b980a65d302fd05e18423c3cd18d7e", kRow4Fields},
    {34, kCode, "d22c6230dc6d79789cc8b60c0da83bb85ecc81f120f7e6460fafa28d6ae16aeb", {}},
    {33, kCode, "93a25fe02d8f7759587683df5c7f3922a5c983c16e8e2588285e2ee0e2fbfc5d", {}},
    {10, kCode, "f830869d60400819128314aafe38f1f20b865adca35ba1f829d168e22afca9ae", {}},
    {32, kCode, "c0e461050e4dd7d9701efea72ad2ff8e64f7f1a4e42002f25689d15c8db555bb", kRow8Fields},
    {10, kCode, "3c464db38b94ffc7f640438fa93bfc5bf2e12d7996a9012dbc5e7dc3cec556eb", {}},
    {4, kCode, "0be9bb97cae185ca18f544236341d2f33962f4b41444b49cc1d2bf326015f8c3", {}},
    {33, kCode, "f09622d60b16538fee35533281c03d4a18c6f6f90e8aba97bb191c416ca8e8bc", {}},
    {32, kCode, "0def8d9f6939352869c2403fd50985249be3a450857b1424734ac7afb8d99c3d", {}},
    {32, kCode, "dfbb76d93df89de501430f931a07dff7b8b188c16801f1c9daf3c75621d196c7", {}},
    {6, kCode, "588990a966eaf0ba3a8c801295966aaecf58f30ddd5e58850d474e1131c6906d", {}},
    {4, kCode, "4f5c91e6311c835a8d65708605d82b53b7c3693ccd403bb40caafa116bea9dd1", {}},
    {32, kCode, "a8d3a571ef7df70fd045cbbd2c3a7d720b27b40cf9391432f30ea618c9ee363b", {}},
    {31, kCode, "1763fe1d3f25cd062093d66e9f40c5d342fc568379c828e41021f1305b7e7c28", {}},
    {33, kCode, "1c684e937ed0aa6c5fa671805a5dd9cca9292c24a990540069ad8d28079da30d", kRow18Fields},
    {26, kCode, "36ab8f7e5ab13de530ad8bf22ab12737a154a4895fe81d019cdab4251a7ea926", {}},
    {10, kCode, "546cf76241fcb466328120815efc05fcf85592a24d772a08bcfe3e7a8dfeb212", {}},
    {941, kCode, "10a7bb913a0cd96d95d9d87c0b30a0bf7755a5c6defed874b78be76364662360", kQueryFields},
    {10, kCode, "f81e1ba004685b5c78ae3e89fa323e54f1ef7578275fd4ef4b8a5c91536f3634", kRow22Fields},
    {28, kData, "4828ba44ed0ad8f19f91f4381c2e2c682b3ba77719702ae6ab4350566249b2cd", kRow23Fields},
    {6, kCode, "ee5ca36079472e65821058180e2110327a87e1eb15fd2ff401469bb6df53c38a", {}},
    {35, kCode, "744984b8b98980b4eb23a8c8eeaf353a183b18bb794b99831899609c3b1259ba", {}},
    {35, kCode, "744984b8b98980b4eb23a8c8eeaf353a183b18bb794b99831899609c3b1259ba", {}},
    {815, kCode, "6f1777e3657b6acf4b69580c140cd6a8c433973d13bdd3b01b1fd2a4daa82e77", kSteeringFields},
    {4, kCode, "2db2e72e644b64bc2e2c9f3ffcf559ee9fcebba96a6ea05e19459b8a2ec48c2b", {}},
    {35, kCode, "744984b8b98980b4eb23a8c8eeaf353a183b18bb794b99831899609c3b1259ba", {}},
    {34, kCode, "3f2b137db391c3ba2accceaffaff0fc9cb49e6c6a99af37a5318dfff4a97645b", {}},
    {34, kCode, "87b2d1d0917b5915af60f29a4a33260b5efa9e0e94e86a7f21c060d06be1303b", {}},
    {26, kCode, "f48e2c9614e8532896623e640b982375f71947911a98910135453a414d25d704", {}},
};
// Catches a lost or added row at compile time. Two rows in the wrong order still pass, as the
// count stays the same.
static_assert(std::size(kContracts) == kAiRecoveryContractRows);
static_assert(std::size(kMovementFields) == 27 && std::size(kQueryFields) == 9 && std::size(kSteeringFields) == 21);

// The target of the near call at `call` (its displacement follows the opcode).
const uint8_t* call_target(const uint8_t* call) {
  // Wraps as the processor does; the caller bounds the answer.
  const auto displacement = static_cast<intptr_t>(static_cast<int32_t>(read_game_word(call + 1)));
  // A near call counts from the end of its own five bytes: a call at 0x1000 with displacement 0x20
  // reaches 0x1025, and with -0x20 it reaches 0xFE5. The displacement is widened as a signed
  // number first, so backward calls also work where pointers have 64 bits.
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(call) + kCallLength +
                                          static_cast<uintptr_t>(displacement));
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const CodeContract> ai_recovery_contracts() { return kContracts; }

// The verdict is set ahead of a group of checks to what a failure there means, so the early
// returns can hand back the binding as it stands. Addresses found up to that point stay in it.
AiBinding bind_ai_recovery_sites(const ModuleImageView& view, std::span<const CodeContract> contracts,
                                 ContractDigestCheck digest_equals) {
  AiBinding binding{AiBindingVerdict::SitesNotUnique, {}};
  AiRecoverySites& s = binding.sites;
  // The section is addressed by its RVA from the base, so the view has to describe an image laid
  // out as loaded.
  const uint8_t* code = view.base + view.code.rva;
  const size_t code_size = view.code.size;
  // All three searches run before the result is tested, so a failed binding still shows which of
  // the patterns were found.
  s.movement_site = find_unique_code_pattern(code, code_size, kMovementSitePattern);
  s.collision_site = find_unique_code_pattern(code, code_size, kCollisionSitePattern);
  s.steering_site = find_unique_code_pattern(code, code_size, kSteeringSitePattern);
  if (!s.movement_site || !s.collision_site || !s.steering_site) return binding;

  binding.verdict = AiBindingVerdict::Refused;
  // The offsets fall on call opcodes whose displacements the patterns leave open, such as byte 51
  // of the movement pattern. The targets are therefore arbitrary addresses until in_code has
  // accepted them.
  s.movement = call_target(s.movement_site + kMovementCall);
  s.query = call_target(s.collision_site + kFirstQueryCall);
  s.steering = call_target(s.steering_site + kSteeringCall);
  const auto code_start = reinterpret_cast<uintptr_t>(code);
  const auto in_code = [&](const uint8_t* at) {
    return code_range_in_section(code_start, code_size, reinterpret_cast<uintptr_t>(at));
  };
  // The order within the condition is needed: in_code must pass for both targets before the
  // prologue comparisons read any bytes there.
  if (!in_code(s.movement) || !in_code(s.query) ||
      !code_pattern_matches_at(s.movement, kPatternProbeLength, kMovementPrologue) ||
      !code_pattern_matches_at(s.query, kPatternProbeLength, kQueryPrologue))
    return binding;
  // The second query call lies past the matched bytes: read only inside the section.
  const uint8_t* second_call = s.collision_site + kSecondQueryCall;
  // The second call ends 72 + 5 = 77 bytes behind the site's start, while the pattern covers 48.
  // Both calls have to reach the same function, or the binding is refused.
  if (reinterpret_cast<uintptr_t>(second_call + kCallLength) > code_start + code_size ||
      call_target(second_call) != s.query)
    return binding;
  // This ties the steering site to the movement function just found: it may start at the
  // function's first byte and up to 1535 bytes behind it.
  if (!in_code(s.steering) || !code_pattern_matches_at(s.steering, kPatternProbeLength, kSteeringPrologue) ||
      s.steering_site < s.movement || s.steering_site >= s.movement + kSteeringSiteReach)
    return binding;

  // The contracts come last because they need accepted start addresses. The first root that fails
  // ends the checks.
  if (!verify_code_contract(view, s.movement, contracts, kMovementContract, digest_equals) ||
      !verify_code_contract(view, s.query, contracts, kQueryContract, digest_equals) ||
      !verify_code_contract(view, s.steering, contracts, kSteeringContract, digest_equals)) {
    binding.verdict = AiBindingVerdict::ContractDiffers;
    return binding;
  }
  // The verdict is still Refused here. Only the single occurrence of the route reset matters; its
  // address is not kept.
  if (!find_unique_code_pattern(code, code_size, kRouteResetPattern)) return binding;

  // Byte 58 of the movement site starts an indirect call with a two-byte opcode, so the word at 60
  // is the address of the import slot. The slot itself is not read here.
  s.time_slot = static_cast<const uint8_t*>(game_pointer(read_game_word(s.movement_site + kTimeCall + 2)));
  binding.verdict = AiBindingVerdict::Bound;
  return binding;
}

}  // namespace vorla::fixes
