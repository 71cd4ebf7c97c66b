# norvo_warnings(target): the warning set for our own code.
function(norvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # The fuzz build uses clang, whose warning set differs; g++ builds keep warnings as errors.
  if(NOT NORVO_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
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
