// The bootstrap's four loading exports. They never fail towards the caller:
// only the two status exports refuse a record, by answering FALSE.

#include "bootstrap/splash/loading_splash.h"

extern "C" void __stdcall VorlaBeginLoading() { vorla::splash::begin_loading(nullptr); }

extern "C" void __stdcall VorlaEndLoading() { vorla::splash::end_loading_splash(); }

extern "C" int __stdcall VorlaGetBootstrapStatus(vorla::bootstrap::BootstrapStatus* status) {
  if (!status || status->size != vorla::bootstrap::kBootstrapStatusSize) return 0;
  vorla::bootstrap::fill_bootstrap_status(*status);
  return 1;
}

extern "C" int __stdcall VorlaGetLoadingStatus(vorla::splash::LoadingStatus* status) {
  return vorla::splash::loading_splash_status(status) ? 1 : 0;
}
