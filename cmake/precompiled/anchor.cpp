// The unit that compiles the runtime's shared precompiled headers
// (vorla_precompiled_headers in cmake/VorlaBuild.cmake). It defines nothing.
