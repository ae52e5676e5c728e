// Built by the i686 cross compiler for the emulated CPU: the fault guard's
// accessors of the exception registration head as plain C functions.

#include "runtime/core/hooks/exception_registration.h"

extern "C" void* read_registration_head() { return vorla::exception_registration_head(); }

extern "C" void write_registration_head(void* head) { vorla::set_exception_registration_head(head); }
