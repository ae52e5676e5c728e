# The typefaces both DLLs embed as RT_RCDATA resources, by resource name.
# The designs the game's look was made with are commercial, so each name
# carries a freely licensed substitute with Latin and Cyrillic coverage,
# taken from Debian's installed font packages when the build runs (no font
# file is kept in the repository). Code draws with the face name that the
# embedded file itself carries, never with the resource name.

set(VORLA_FONT_FOLDER /usr/share/fonts/truetype/dejavu)
set(VORLA_EMBEDDED_FONT_ITCMACHINE_MEDIUM ${VORLA_FONT_FOLDER}/DejaVuSansCondensed-Bold.ttf)
set(VORLA_EMBEDDED_FONT_UNIVERSLTCYR_59ULTCOND ${VORLA_FONT_FOLDER}/DejaVuSansCondensed-Bold.ttf)
set(VORLA_EMBEDDED_FONT_UNIVERSLTCYR_49LIGHTULTCOND ${VORLA_FONT_FOLDER}/DejaVuSansCondensed.ttf)

# vorla_embedded_font_resources(<target> <resource name>...)
# An OBJECT library holding the named fonts. Link it straight into the
# module that must carry the fonts: resources in a static archive are dropped
# by the linker because no symbol refers to them. The calling folder must
# have enabled the RC language.
function(vorla_embedded_font_resources target)
  set(script "// Generated at configure time from resources/fonts/embedded_fonts.cmake.\n")
  foreach(name IN LISTS ARGN)
    set(file "${VORLA_EMBEDDED_FONT_${name}}")
    if(NOT file)
      message(FATAL_ERROR "No substitute typeface is chosen for the font resource ${name}")
    endif()
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Font file ${file} for ${name} is missing: run tools/setup")
    endif()
    string(APPEND script "${name} RCDATA \"${file}\"\n")
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${script}")
  add_library(${target} OBJECT ${rc})
endfunction()
