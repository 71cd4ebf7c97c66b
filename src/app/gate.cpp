// The shell's access check of built-in commands wired to the policy of commands/.

#include "commands/gate.hpp"
#include "app/run.hpp"

namespace norvo {

shell::AccessCheck command_access() {
  return &commands::call_granted;
}

}  // namespace norvo
