// A stand-in for the game's level runtime module: the name accessor, which
// here finds the name string at the address it is called on.

extern "C" {

const void* lr_get_name(const void* name_holder) { return name_holder; }

}
