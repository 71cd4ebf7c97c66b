norvo_fuzz_target(fuzz_binding SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding.cpp LIBS norvo_commands)
