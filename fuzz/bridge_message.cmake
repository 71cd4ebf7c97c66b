norvo_fuzz_target(fuzz_bridge_message
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_message.cpp ${PROJECT_SOURCE_DIR}/src/shell/bridge.cpp
          ${PROJECT_SOURCE_DIR}/src/shell/json_reader.cpp ${PROJECT_SOURCE_DIR}/src/shell/payload.cpp
  LIBS norvo_lib)
