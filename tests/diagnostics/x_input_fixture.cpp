// A stand-in for the game's input module: the objects the input probe
// reads, exported under the game's decorated names (x_input_fixture.def).
// Tests fill them in through the same exports.

#include <cstdint>

extern "C" {

void* x_input_keyboard = nullptr;
volatile uint8_t x_input_application_active = 0;
void* x_input_window = nullptr;
// Only its address matters: a keyboard object carrying it is the game's.
const void* x_input_keyboard_table[4] = {};

}
