norvo_fuzz_target(fuzz_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/url.cpp LIBS norvo_windows)
