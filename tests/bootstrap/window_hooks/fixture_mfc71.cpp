// Fixture stand-in for the game's MFC runtime: registers the game's window
// class and creates windows through its own imports of RegisterClassA and
// CreateWindowExA from user32, the two slots the bootstrap redirects. Built
// a second time without a CreateWindowExA import, to show a missing slot.

#include <windows.h>

extern "C" __declspec(dllexport) ATOM fixture_register_game_class(HINSTANCE instance) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = instance;
  wc.lpszClassName = "MaxPayne2";
  return RegisterClassA(&wc);
}

extern "C" __declspec(dllexport) HWND fixture_create_window(LPCSTR class_name, DWORD style,
                                                            HWND parent, HINSTANCE instance) {
#if defined(VORLA_FIXTURE_WITHOUT_CREATE_IMPORT)
  (void)class_name;
  return CreateWindowExW(0, L"MaxPayne2", L"Max Payne 2", style, 0, 0, 320, 240, parent,
                         nullptr, instance, nullptr);
#else
  return CreateWindowExA(0, class_name, "Max Payne 2", style, 0, 0, 320, 240, parent, nullptr,
                         instance, nullptr);
#endif
}
