// A stand-in for the Steam overlay's module: says whether it has the
// keyboard, as the test last told it.

extern "C" {

static volatile int g_using_keyboard = 0;

__declspec(dllexport) bool SteamOverlayIsUsingKeyboard() { return g_using_keyboard != 0; }
__declspec(dllexport) void VorlaFixtureSetUsingKeyboard(int using_keyboard) {
  g_using_keyboard = using_keyboard;
}

}
