# cmake -DINPUT=<glsl> -DOUTPUT=<inc> -DNAME=<identifier> -P embed_text.cmake
#
# Writes the GLSL text of INPUT as a C++ raw string constant NAME, with every
# line `#include "file"` replaced by that file's text (one level, relative to
# INPUT's folder): the run-time compiler resolves no includes. The text is
# handled whole, never as a CMake list, so brackets and semicolons pass.

get_filename_component(folder "${INPUT}" DIRECTORY)
get_filename_component(source_name "${INPUT}" NAME)
file(READ "${INPUT}" text)
string(REGEX MATCHALL "#include \"[^\"\n]+\"\n" includes "${text}")
foreach(directive IN LISTS includes)
  string(REGEX REPLACE "#include \"([^\"\n]+)\"\n" "\\1" name "${directive}")
  file(READ "${folder}/${name}" included)
  string(REPLACE "${directive}" "${included}" text "${text}")
endforeach()
if(text MATCHES "\\)vorla_glsl\"")
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${source_name} by resources/shaders/embed_text.cmake.\n"
     "constexpr char ${NAME}[] = R\"vorla_glsl(${text})vorla_glsl\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
