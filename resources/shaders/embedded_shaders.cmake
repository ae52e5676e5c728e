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

# vorla_text_modules(<output folder> <variable receiving the generated files>
#                    <shared dependencies> <entries...>)
# Each entry is "name|source": the GLSL text k_<name>, its includes spliced
# in, as a C++ constant in <name>.text.inc, for compiles made at run time.
function(vorla_text_modules out_dir out_files shared)
  set(folder ${VORLA_SHADER_FOLDER})
  file(MAKE_DIRECTORY ${out_dir})
  set(generated)
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" fields "${entry}")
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

# The sun caster's vertex and fragment modules, the model shadow's focus
# compute, and the Sun composite's full-screen vertex shader with its
# fragment shader built for one atlas and for four separate maps.
function(vorla_sun_shaders out_dir out_files)
  vorla_spirv_modules(${out_dir} generated "${VORLA_SHADER_FOLDER}/sun_visibility.glsl"
                      "sun_caster_vertex|sun_caster.vert|" "sun_caster_fragment|sun_caster.frag|"
                      "model_focus|model_focus.comp|" "sun_composite_vertex|sun_composite.vert|"
                      "sun_composite_atlas|sun_composite.frag|"
                      "sun_composite_separate|sun_composite.frag|-DVORLA_SUN_SEPARATE=1")
  set(${out_files} ${generated} PARENT_SCOPE)
endfunction()

# The ambient-occlusion kernels (entry points named after the kernel, the
# variants made by defines) and the composite's two stages.
function(vorla_gtao_shaders out_dir out_files)
  set(folder ${VORLA_SHADER_FOLDER}/gtao)
  set(prepare "-e Prepare --source-entrypoint main")
  set(entries)
  foreach(variant "single|0|0|0" "multi|1|0|0" "single_supplied|0|1|0" "multi_supplied|1|1|0"
                  "single_full|0|0|1" "multi_full|1|0|1" "single_full_supplied|0|1|1" "multi_full_supplied|1|1|1")
    string(REPLACE "|" ";" fields "${variant}")
    list(GET fields 0 name)
    list(GET fields 1 multisample)
    list(GET fields 2 supplied)
    list(GET fields 3 full)
    list(APPEND entries "gtao_prepare_${name}|gtao/gtao_prepare.comp|${prepare} -DGTAO_MULTISAMPLE=${multisample} \
-DGTAO_SUPPLIED_NORMALS=${supplied} -DGTAO_FULL_RESOLUTION=${full}")
  endforeach()
  foreach(quality "0|1|2" "1|2|2" "2|3|3" "3|9|3")
    string(REPLACE "|" ";" fields "${quality}")
    list(GET fields 0 level)
    list(GET fields 1 slices)
    list(GET fields 2 steps)
    list(APPEND entries
         "gtao_main_${level}|gtao/gtao_main.comp|-e Main --source-entrypoint main -DGTAO_SLICES=${slices} -DGTAO_STEPS=${steps}")
  endforeach()
  vorla_spirv_modules(${out_dir} generated "${folder}/gtao_common.glsl;${folder}/gtao_edges.glsl" ${entries}
      "gtao_prefilter|gtao/gtao_prefilter.comp|-e Prefilter --source-entrypoint main"
      "gtao_normals|gtao/gtao_normals.comp|-e Normals --source-entrypoint main"
      "gtao_denoise_last|gtao/gtao_denoise.comp|-e Denoise --source-entrypoint main -DGTAO_FINAL_PASS=1"
      "gtao_denoise_intermediate|gtao/gtao_denoise.comp|-e Denoise --source-entrypoint main -DGTAO_FINAL_PASS=0"
      "gtao_smooth|gtao/gtao_smooth.comp|-e Smooth --source-entrypoint main"
      "gtao_downsample|gtao/gtao_downsample.comp|-e Downsample --source-entrypoint main"
      "gtao_upsample|gtao/gtao_upsample.comp|-e Upsample --source-entrypoint main"
      "gtao_composite_vertex|gtao/gtao_composite.vert|"
      "gtao_composite_fragment|gtao/gtao_composite.frag|"
      "gtao_temporal|gtao/gtao_temporal.comp|")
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
  vorla_text_modules(${out_dir} texts "${shared}"
                     "fixed_fragment_template|fixed_fragment_template.frag" "fixed_combiner|fixed_combiner.glsl")
  list(APPEND generated ${texts})
  set(${out_files} ${generated} PARENT_SCOPE)
endfunction()
