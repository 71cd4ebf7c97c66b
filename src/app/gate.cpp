// The shell's command gate wired to the gate policy of commands/.

#include <iostream>

#include "app/run.hpp"
#include "commands/gate.hpp"

namespace norvo {

shell::Gate command_gate() {
  return [](const shell::GateRun& run, const shell::InvokeCall& call, std::string_view call_key,
            const shell::CallHandler& program, const shell::CallHandler& builtin) {
    return commands::gate_call(run, call, call_key, program, builtin, std::cerr);
  };
}

}  // namespace norvo
