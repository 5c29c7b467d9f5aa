# proto_library(<name>
#   IMPORT_ROOT <dir>          the directory schema files are registered relative to (their import root)
#   PROTOS <file>...           schema files, relative to the current source directory
#   [GRPC <file>...]           the subset of PROTOS that also gets gRPC stubs
#   [DEPS <proto_library>...]  protocols whose schema files these import)
#
# Each schema file compiles into an object library of its own, so a change rebuilds little. The objects are
# gathered into the static archive <name>_archive, and <name> links it whole: a schema file that no code
# references would otherwise be dropped by the static linker and be missing from the descriptor registry.
function(proto_library name)
  cmake_parse_arguments(ARG "" "IMPORT_ROOT" "PROTOS;GRPC;DEPS" ${ARGN})
  get_filename_component(_root ${ARG_IMPORT_ROOT} ABSOLUTE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  file(MAKE_DIRECTORY ${_out})

  # Dependencies are read through generator expressions, so a protocol may name one that is defined later
  # in the tree (directories are added in name order, not in dependency order).
  set(_import_flags -I${_root})
  set(_dep_protos)
  foreach(_dep IN LISTS ARG_DEPS)
    list(APPEND _import_flags "-I$<TARGET_PROPERTY:${_dep},VARNEL_PROTO_ROOT>")
    list(APPEND _dep_protos "$<TARGET_PROPERTY:${_dep},VARNEL_PROTO_FILES>")
  endforeach()
  list(APPEND _import_flags -I${Protobuf_INCLUDE_DIR})

  set(_abs_protos)
  foreach(_p IN LISTS ARG_PROTOS)
    get_filename_component(_abs ${_p} ABSOLUTE)
    list(APPEND _abs_protos ${_abs})
  endforeach()
  set(_grpc_abs)
  foreach(_p IN LISTS ARG_GRPC)
    get_filename_component(_abs ${_p} ABSOLUTE)
    list(APPEND _grpc_abs ${_abs})
  endforeach()

  set(_all_outputs)
  set(_objects)
  foreach(_abs IN LISTS _abs_protos)
    file(RELATIVE_PATH _rel ${_root} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _stem ${_rel})
    set(_outputs ${_out}/${_stem}.pb.h ${_out}/${_stem}.pb.cc)
    set(_args --cpp_out=${_out})
    if(_abs IN_LIST _grpc_abs)
      list(APPEND _outputs ${_out}/${_stem}.grpc.pb.h ${_out}/${_stem}.grpc.pb.cc)
      list(APPEND _args --grpc_out=${_out} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${_outputs}
      COMMAND protobuf::protoc ${_args} ${_import_flags} ${_rel}
      COMMAND_EXPAND_LISTS
      WORKING_DIRECTORY ${_root}
      DEPENDS ${_abs_protos} ${_dep_protos} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "Generating C++ from ${_rel}"
      VERBATIM)
    list(APPEND _all_outputs ${_outputs})
    string(MAKE_C_IDENTIFIER ${_stem} _id)
    set(_obj ${name}_${_id})
    list(FILTER _outputs INCLUDE REGEX "\\.cc$")
    add_library(${_obj} OBJECT ${_outputs})
    target_include_directories(${_obj} PUBLIC ${_out})
    target_link_libraries(${_obj} PUBLIC gRPC::grpc++ protobuf::libprotobuf ${ARG_DEPS})
    # Generated code is not ours to warn about.
    target_compile_options(${_obj} PRIVATE -w)
    add_dependencies(${_obj} ${name}_generate)
    list(APPEND _objects $<TARGET_OBJECTS:${_obj}>)
  endforeach()
  add_custom_target(${name}_generate DEPENDS ${_all_outputs})
  foreach(_dep IN LISTS ARG_DEPS)
    add_dependencies(${name}_generate ${_dep}_generate)
  endforeach()

  add_library(${name}_archive STATIC ${_objects})
  target_include_directories(${name}_archive PUBLIC ${_out})
  target_link_libraries(${name}_archive PUBLIC gRPC::grpc++ protobuf::libprotobuf)
  add_dependencies(${name}_archive ${name}_generate)

  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>" ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES VARNEL_PROTO_ROOT ${_root} VARNEL_PROTO_FILES "${_abs_protos}")
  add_dependencies(${name} ${name}_generate)
endfunction()
