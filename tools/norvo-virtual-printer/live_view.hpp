#pragma once
// The live receipt view: a small HTTP server whose page shows the printed jobs, newest first.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace norvo::virtual_printer {

/// What the view knows of one job.
struct JobRecord {
  int number = 0;
  std::size_t bytes = 0;
  bool printed = false;  // job-N.png and job-N.txt exist
  std::string note;      // why it was not printed, or the limit that ended it
  std::string transcript;
};

struct LiveViewOptions {
  std::string listen;  // numeric ADDR:PORT, port 0 picks one
  std::filesystem::path out_dir;
  int request_ms = 10000;       // a request must arrive whole within this time
  int max_connections = 16;     // requests served at the same time
  std::size_t jobs_shown = 50;  // the newest jobs listed
};

class LiveView {
 public:
  /// Binds the listener; the address actually bound is in address().
  static Result<std::shared_ptr<LiveView>> start(const LiveViewOptions& options);
  /// "ADDR:PORT" as bound.
  const std::string& address() const { return address_; }
  void add(JobRecord job);

 private:
  LiveView() = default;
  void serve(int fd);
  std::string jobs_json();

  LiveViewOptions options_;
  int listener_ = -1;
  std::string address_;
  std::mutex mutex_;
  std::vector<JobRecord> jobs_;  // oldest first, at most options_.jobs_shown
};

}  // namespace norvo::virtual_printer
