#pragma once
// The IPP requests to the system's printing service (CUPS), on one connection with bounded waits.
// Plain records in, plain records out: no CUPS type and no text for the page leaves this folder.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvo::printing::cups {

/// Where the service is and how long each step may take.
struct ServiceOptions {
  /// A socket path or HOST[:PORT]; empty: the system's choice (CUPS_SERVER, client.conf, the
  /// default socket).
  std::string server;
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds request{5000};  // each request, until its whole answer is read
};

/// A queue as the service describes it.
struct Queue {
  std::string name;
  std::string info;      // the description the admin gave
  std::string location;  // as the admin wrote it
  std::string make_and_model;
  std::string device_uri;
  std::string state_message;
  std::vector<std::string> reasons;  // printer-state-reasons without "none"
  int state = 3;                     // 3 idle, 4 processing, 5 stopped
  int queued_jobs = 0;
  bool accepting = false;
  bool is_default = false;
};

/// A job as the service describes it.
struct Job {
  int id = 0;
  int state = 0;  // 3 pending, 4 held, 5 processing, 6 stopped, 7 canceled, 8 aborted, 9 completed
  std::string printer;               // the queue's name
  std::vector<std::string> reasons;  // job-state-reasons without "none"
};

/// How a request ended.
enum class Outcome {
  kOk,
  kNotFound,      // no such queue or job
  kNotAccepting,  // the queue refuses new jobs
  kLost,          // the service stopped answering, or answered too late
  kRefused,       // any other refusal (`text` says which)
};

struct Answer {
  Outcome outcome = Outcome::kOk;
  std::string text;  // the service's own words for a failure
  bool ok() const { return outcome == Outcome::kOk; }
};

/// One connection to the service. Not shared between threads.
class Session {
 public:
  /// A connected session, or null when no service answers within `options.connect`.
  static std::unique_ptr<Session> open(const ServiceOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Every queue of the service, in its order.
  Answer queues(std::vector<Queue>& out);
  /// The queue named `name`.
  Answer queue(const std::string& name, Queue& out);
  /// Sends `data` to the queue as one raw document (no filter) titled `title`; `job_id` is the
  /// job's number once the service created it, even when sending the document failed.
  Answer submit(const std::string& name, const std::string& title,
                std::span<const std::uint8_t> data, int& job_id);
  /// The job numbered `id`.
  Answer job(int id, Job& out);

 private:
  struct Connection;
  explicit Session(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

/// Whether `name` can be a queue's name: 1 to 127 bytes, none of them a control character,
/// space, '/', '\\', '?', '\'', '"' or '#' (what the service itself refuses in a name).
bool valid_queue_name(const std::string& name);

}  // namespace norvo::printing::cups
