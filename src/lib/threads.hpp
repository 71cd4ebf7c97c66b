#pragma once
// Threads with the stack and life the start-up sequence needs. Bodies run inside
// guarded_thread_body: a fatal error in them is written to the crash log and ends the thread.

#include <cstddef>
#include <functional>
#include <string>

#include "lib/result.hpp"

namespace norvo {

/// Starts a detached thread with the default stack size. The error is the system's error text.
Result<void> spawn_detached_thread(std::function<void()> body);

/// Runs `body` on a new thread named `name` with `stack_size` bytes of stack and waits for it.
/// Returns true when the body returned normally, false when it failed (the failure is in the
/// crash log); the error is the system's error text when the thread could not be created.
Result<bool> run_joined_thread(const std::string& name, std::size_t stack_size,
                               std::function<void()> body);

}  // namespace norvo
