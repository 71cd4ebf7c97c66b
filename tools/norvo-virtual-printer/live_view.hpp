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
  int idle_ms = 2000;           // and no more than this without a byte
  int max_connections = 256;    // connections read at the same time; the oldest gives way
  int max_answers = 16;         // answers sent at the same time
  int send_ms = 10000;          // an answer the peer does not take within this is dropped
  std::size_t jobs_shown = 50;  // the newest jobs listed
};

class LiveView : public std::enable_shared_from_this<LiveView> {
 public:
  /// Binds the listener; the address actually bound is in address().
  static Result<std::shared_ptr<LiveView>> start(const LiveViewOptions& options);
  /// "ADDR:PORT" as bound.
  const std::string& address() const { return address_; }
  void add(JobRecord job);

 private:
  LiveView() = default;
  /// Reads requests from every open connection at once and hands each whole one to answer().
  void run();
  /// Answers one request whose header arrived whole; `local` is the address it came in on.
  void answer(int fd, const std::string& header, const std::string& local);
  std::string jobs_json();

  LiveViewOptions options_;
  int listener_ = -1;
  std::string address_;
  std::mutex mutex_;
  std::vector<JobRecord> jobs_;  // oldest first, at most options_.jobs_shown
};

}  // namespace norvo::virtual_printer
