norvo_fuzz_target(fuzz_binding SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding.cpp LIBS norvo_commands)
target_include_directories(fuzz_binding PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
