norvo_unit_test(printing_core_test
  SOURCES ticket_test.cpp ticket_line_json_test.cpp json_describe_test.cpp socket_address_test.cpp
          network_test.cpp loopback.cpp
  LIBS norvo_printing norvo_commands)

# The production time limits (5 s, 3 s, 10 s) waited out for real.
norvo_unit_test(printing_core_slow_test
  SOURCES network_slow_test.cpp loopback.cpp
  LIBS norvo_printing
  LABELS slow)
