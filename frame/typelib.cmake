# ryn_idl(<target> <idl file> <base name>)
#
# Runs idlgen on the IDL file at build time and defines:
#   <target>         INTERFACE target giving the folder of <base>_i.h (and the
#                    build order: the header exists before a consumer compiles)
#   <target>_tables  OBJECT library with the generated dispatch tables
#                    (<base>_i.cpp); link it into exactly one library or
#                    program, the one that implements the interfaces.
# The generated source is also in the target property RYN_IDL_SOURCE.
function(ryn_idl target idl base)
  get_filename_component(idl_path ${idl} ABSOLUTE)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  set(out_h ${out_dir}/${base}_i.h)
  set(out_cpp ${out_dir}/${base}_i.cpp)
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${out_h} ${out_cpp}
    COMMAND $<TARGET_FILE:idlgen> ${idl_path} ${out_dir} ${base}
    DEPENDS idlgen ${idl_path}
    COMMENT "Generating ${base}_i.h from ${idl}"
    VERBATIM)
  add_custom_target(${target}_generate DEPENDS ${out_h} ${out_cpp})

  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${out_dir})
  target_link_libraries(${target} INTERFACE rynplatform)
  add_dependencies(${target} ${target}_generate)
  set_target_properties(${target} PROPERTIES RYN_IDL_SOURCE ${out_cpp})

  add_library(${target}_tables OBJECT ${out_cpp})
  target_link_libraries(${target}_tables PUBLIC ${target})
  add_dependencies(${target}_tables ${target}_generate)
endfunction()

ryn_idl(rynwebserver_typelib ${CMAKE_CURRENT_LIST_DIR}/rynwebserver.idl rynwebserver)
target_link_libraries(rynwebserver PUBLIC rynwebserver_typelib PRIVATE rynwebserver_typelib_tables)
