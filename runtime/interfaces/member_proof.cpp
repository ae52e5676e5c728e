// Compile-time proof that the program's interfaces declare every slot as the
// platform's C++ interfaces do, calling convention included: slot_proof.cpp
// proves the table, this proves what was declared from it.

#include <type_traits>

#include "runtime/interfaces/interfaces.h"

namespace vorla {
namespace {

template <typename Slot, typename Class>
struct Rebound;
template <typename R, typename Platform, typename Class, typename... Args>
struct Rebound<R (STDMETHODCALLTYPE Platform::*)(Args...), Class> {
  using type = R (STDMETHODCALLTYPE Class::*)(Args...);
};

#define VORLA_PROVE_MEMBER(Ours, Platform, name)                                             \
  static_assert(std::is_same_v<decltype(&Ours::name),                                        \
                               typename Rebound<decltype(&Platform::name), Ours>::type>,     \
                #Ours "::" #name " differs from the platform's");
#define VORLA_PROVE_DEVICE_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(Device8, IDirect3DDevice8, name)
#define VORLA_PROVE_FACTORY_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(Direct3D8, IDirect3D8, name)

VORLA_DEVICE8_SLOTS(VORLA_PROVE_DEVICE_MEMBER)
VORLA_DIRECT3D8_SLOTS(VORLA_PROVE_FACTORY_MEMBER)

}  // namespace
}  // namespace vorla
