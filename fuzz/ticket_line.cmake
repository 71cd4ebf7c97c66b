norvo_fuzz_target(fuzz_ticket_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/ticket_line.cpp
                  LIBS norvo_commands)
