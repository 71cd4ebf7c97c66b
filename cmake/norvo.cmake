# norvo_warnings(target): the warning set for our own code. Warnings are errors only where we
# choose it (NORVO_WERROR, on in scripts/test): packagers build with their own compilers and flags.
function(norvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # The fuzz build uses clang, whose warning set differs.
  if(NORVO_WERROR AND NOT NORVO_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 reports std::string and std::vector copies inlined from the standard library
    # as overlapping or out of bounds (GCC bug 105651 and kin): shown, not fatal.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        "$<$<CONFIG:Release>:-Wno-error=restrict;-Wno-error=array-bounds;-Wno-error=stringop-overflow>")
    endif()
  endif()
endfunction()

# norvo_embed(OUT var FILE path): generates a .cpp defining `extern const std::string_view <var>`
# with the bytes of `path`, in namespace norvo::embedded.
function(norvo_embed)
  cmake_parse_arguments(E "" "VAR;FILE;OUT" "" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUT}
    COMMAND ${CMAKE_COMMAND} -DVAR=${E_VAR} -DIN=${E_FILE} -DOUT=${E_OUT}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${E_FILE} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
endfunction()

# norvo_add_subfolders(dir): adds every folder below `dir`; one without a CMakeLists.txt stops the
# configuration instead of silently building less.
function(norvo_add_subfolders dir)
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(d ${entries})
    if(NOT IS_DIRECTORY ${d})
      continue()
    endif()
    if(NOT EXISTS ${d}/CMakeLists.txt)
      message(FATAL_ERROR "${d} has no CMakeLists.txt")
    endif()
    add_subdirectory(${d})
  endforeach()
endfunction()
