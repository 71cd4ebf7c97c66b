if(TARGET norvo_escpos_render)
  norvo_fuzz_target(fuzz_escpos_render SOURCES ${CMAKE_CURRENT_LIST_DIR}/escpos_render.cpp
                    LIBS norvo_escpos_render)
endif()
