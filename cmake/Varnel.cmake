# Warnings for our own code; generated code is compiled without them (see ProtoLibrary.cmake).
set(VARNEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result -Werror=return-type)

# Adds every immediate child directory of the current source directory that holds a CMakeLists.txt,
# so that a new package needs no edit of its parent.
function(varnel_add_subdirs)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt
       AND NOT _child MATCHES "^(build|\\.)")
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# varnel_library(<target> [ALIAS <a::b>] SOURCES ... [PUBLIC ...] [PRIVATE ...])
# One static library per package directory.
function(varnel_library target)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${target})
  endif()
endfunction()

# varnel_test(<target> SOURCES ... [LIBS ...])
# One test binary per package; each GoogleTest case becomes a CTest test.
function(varnel_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# varnel_executable(<target> SOURCES ... [LIBS ...])
function(varnel_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# varnel_benchmark(<target> SOURCES ... [LIBS ...]): built, never run by CI.
function(varnel_benchmark target)
  if(NOT VARNEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
