norvo_fuzz_target(fuzz_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/image.cpp LIBS norvo_printing)
