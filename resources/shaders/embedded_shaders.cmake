# The renderer's shaders, authored as GLSL beside this file and turned into
# C++ constants at build time:
#   SPIR-V 1.0 modules, compiled by the host's glslangValidator;
#   the fragment template with its includes spliced in, and the combiner on
#   its own, as text for the compiles made at run time.

find_program(VORLA_GLSLANG_VALIDATOR glslangValidator REQUIRED)
set(VORLA_SHADER_FOLDER ${CMAKE_CURRENT_LIST_DIR})

# vorla_spirv_modules(<output folder> <variable receiving the generated files>
#                     <shared dependencies> <entries...>)
# Each entry is "name|source|defines": the module k_<name> as a SPIR-V 1.0
# word array in <name>.spv.inc.
function(vorla_spirv_modules out_dir out_files shared)
  set(folder ${VORLA_SHADER_FOLDER})
  file(MAKE_DIRECTORY ${out_dir})
  set(generated)
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    list(GET fields 2 defines)
    separate_arguments(defines)
    set(output ${out_dir}/${name}.spv.inc)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${VORLA_GLSLANG_VALIDATOR} -V --target-env vulkan1.0 ${defines}
              --vn k_${name} -o ${output} ${folder}/${source}
      DEPENDS ${folder}/${source} ${shared}
      COMMENT "Compiling the ${name} shader module"
      VERBATIM)
    list(APPEND generated ${output})
  endforeach()
  set(${out_files} ${generated} PARENT_SCOPE)
endfunction()

# The sun caster's vertex and fragment modules.
function(vorla_sun_shaders out_dir out_files)
  vorla_spirv_modules(${out_dir} generated ""
                      "sun_caster_vertex|sun_caster.vert|" "sun_caster_fragment|sun_caster.frag|")
  set(${out_files} ${generated} PARENT_SCOPE)
endfunction()

# vorla_embedded_shaders(<output folder> <variable receiving the generated files>)
function(vorla_embedded_shaders out_dir out_files)
  set(folder ${VORLA_SHADER_FOLDER})
  set(shared ${folder}/fixed_function_interface.glsl ${folder}/fixed_combiner.glsl)
  vorla_spirv_modules(${out_dir} generated "${shared}"
      "fixed_vertex_clip|fixed_vertex.vert|-DVORLA_CLIP_DISTANCE=1"
      "fixed_vertex_plain|fixed_vertex.vert|"
      "authored_receiver_vertex_clip|fixed_vertex.vert|-DVORLA_CLIP_DISTANCE=1 -DVORLA_AUTHORED_RECEIVER=1"
      "authored_receiver_vertex_plain|fixed_vertex.vert|-DVORLA_AUTHORED_RECEIVER=1"
      "fixed_fragment|fixed_fragment_template.frag|"
      "effect_replay_fragment|fixed_fragment_template.frag|-DVORLA_EFFECT_REPLAY=1")
  foreach(pair "fixed_fragment_template|fixed_fragment_template.frag"
               "fixed_combiner|fixed_combiner.glsl")
    string(REPLACE "|" ";" fields "${pair}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    set(output ${out_dir}/${name}.text.inc)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${folder}/${source} -DOUTPUT=${output} -DNAME=k_${name}
              -P ${folder}/embed_text.cmake
      DEPENDS ${folder}/${source} ${shared} ${folder}/embed_text.cmake
      COMMENT "Embedding the ${name} text"
      VERBATIM)
    list(APPEND generated ${output})
  endforeach()
  set(${out_files} ${generated} PARENT_SCOPE)
endfunction()
