if(TARGET norvo_escpos_render)
  norvo_fuzz_target(fuzz_escpos SOURCES ${CMAKE_CURRENT_LIST_DIR}/escpos.cpp
                    LIBS norvo_escpos_render)
endif()
