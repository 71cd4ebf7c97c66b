norvo_unit_test(gate_test SOURCES gate_test.cpp LIBS norvo_commands)
