#include "lib/threads.hpp"

#include <pthread.h>

#include <memory>

#include "lib/crash.hpp"
#include "lib/env.hpp"

namespace norvo {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;  // empty: the thread keeps the name it inherited
  bool completed = false;
};

// Names the calling thread before its body runs, so that the body and a crash in it see the name.
void name_this_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes; a longer name just stays unset.
  if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

extern "C" void* thread_entry(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  name_this_thread(start->name);
  SignalStack signal_stack;
  start->completed = guarded_thread_body(start->body);
  return nullptr;
}

extern "C" void* detached_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_this_thread(start->name);
  SignalStack signal_stack;
  guarded_thread_body(start->body);
  return nullptr;
}

// Owns a pthread attribute object.
class ThreadAttr {
 public:
  ThreadAttr() { ok_ = ::pthread_attr_init(&attr_) == 0; }
  ~ThreadAttr() {
    if (ok_) ::pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

Result<void> spawn_detached_thread(std::function<void()> body) {
  ThreadAttr attr;
  if (int rc = ::pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED); rc != 0) {
    return err(os_error_text(rc));
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), {}});
  pthread_t thread;
  if (int rc = ::pthread_create(&thread, attr.get(), &detached_entry, start.get()); rc != 0) {
    return err(os_error_text(rc));
  }
  start.release();  // The thread owns it now.
  return ok();
}

Result<bool> run_joined_thread(const std::string& name, std::size_t stack_size,
                               std::function<void()> body) {
  ThreadAttr attr;
  if (int rc = ::pthread_attr_setstacksize(attr.get(), stack_size); rc != 0) {
    return err(os_error_text(rc));
  }
  ThreadStart start{std::move(body), name};
  pthread_t thread;
  if (int rc = ::pthread_create(&thread, attr.get(), &thread_entry, &start); rc != 0) {
    return err(os_error_text(rc));
  }
  ::pthread_join(thread, nullptr);
  return start.completed;
}

}  // namespace norvo
