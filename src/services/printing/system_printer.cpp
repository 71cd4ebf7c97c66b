/*
 * Carries each request about a system print queue through its own session with the printing
 * service, and turns the service's answers into results or Spanish error texts. Printing checks
 * the queue, submits the bytes, then polls the job until it ends or the deadline passes; it does
 * not cancel a job that is still waiting. The queue test runs the same check without submitting. A
 * status call reads the queue, asks the printer directly when the queue's device is a raw TCP
 * address, and lays the queue's state over that answer.
 */
#include "services/printing/system_printer.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace norvo::printing {
namespace {

using Clock = std::chrono::steady_clock;
using cups::Outcome;

// A queue state. Jobs are numbered differently: 5 in a job means processing, as job_state_name
// shows, so this constant must not be compared with a job's state.
constexpr int kStopped = 5;
constexpr int kJobCanceled = 7;
constexpr int kJobAborted = 8;
constexpr int kJobCompleted = 9;

Error no_service() {
  return err("Servicio de impresion del sistema no disponible");
}

// The service stopped answering; the library's words when it has any.
Error lost(const cups::Answer& answer) {
  if (answer.text.empty()) return err("El servicio de impresion del sistema no respondio a tiempo");
  return err("El servicio de impresion del sistema no respondio: " + answer.text);
}

Error no_name() {
  return err("printerName requerido para impresora del sistema");
}

std::string state_name(int state) {
  // Any value other than 4 or 5 reads as "idle", so an unexpected state never produces an error
  // here.
  if (state == kStopped) return "stopped";
  return state == 4 ? "printing" : "idle";
}

// Why the queue is as it is, in its own words: its message, then its state reasons.
std::string queue_reason(const cups::Queue& queue) {
  std::string reasons;
  for (const auto& r : queue.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
  // Keeps the text after a colon from being blank. With both parts present the result looks like
  // "Sin papel (media-empty, offline)".
  if (queue.state_message.empty() && reasons.empty()) return "la cola no indica el motivo";
  if (reasons.empty()) return queue.state_message;
  if (queue.state_message.empty()) return reasons;
  return queue.state_message + " (" + reasons + ")";
}

// The failure of a request about queue `name` that did not succeed.
Error failed(const std::string& name, const cups::Answer& answer) {
  // Call this only after an answer that is not ok: the default branch words whatever remains as a
  // rejection.
  switch (answer.outcome) {
    case Outcome::kNotFound:
      return err("No existe la " + system_target(name));
    case Outcome::kNotAccepting:
      return err("La " + system_target(name) + " no acepta trabajos");
    case Outcome::kLost:
      return lost(answer);
    default:
      return err("La " + system_target(name) + " rechazo la peticion: " + answer.text);
  }
}

// The queue `name` on an open session, refused when it cannot take a job now.
Result<cups::Queue> ready_queue(cups::Session& session, const std::string& name) {
  cups::Queue queue;
  if (auto answer = session.queue(name, queue); !answer.ok()) return failed(name, answer);
  // Tested before `accepting`, so a queue that is both stopped and refusing jobs is reported as
  // stopped. This is only a snapshot: the queue can change before the submission, whose own answer
  // is checked again.
  if (queue.state == kStopped) {
    return err("La " + system_target(name) + " esta detenida: " + queue_reason(queue));
  }
  if (!queue.accepting) {
    return err("La " + system_target(name) + " no acepta trabajos: " + queue_reason(queue));
  }
  return queue;
}

// ADDRESS and PORT of a raw TCP device URI (socket://ADDRESS[:PORT][/...]), port 9100 by default.
std::optional<std::pair<std::string, std::uint16_t>> socket_device(const std::string& uri) {
  const std::string scheme = "socket://";
  if (uri.rfind(scheme, 0) != 0) return std::nullopt;
  const auto end = std::min(uri.find('/', scheme.size()), uri.find('?', scheme.size()));
  const std::string authority =
      uri.substr(scheme.size(), end == std::string::npos ? end : end - scheme.size());
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // A colon before the closing bracket belongs to an IPv6 literal, not to a port: "[::1]" gets
  // port 9100, while "[::1]:9101" is split after the bracket. The brackets stay in the returned
  // address.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    return std::pair{authority, std::uint16_t{9100}};
  }
  const std::string port = authority.substr(colon + 1);
  // The length and digit tests run first so that stoi cannot throw: it sees at most 99999. "70000"
  // passes both and is then refused by the range test.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535) {
    return std::nullopt;
  }
  return std::pair{authority.substr(0, colon), static_cast<std::uint16_t>(std::stoi(port))};
}

// Matches by prefix because a reason can carry a severity suffix: "media-empty" also finds
// "media-empty-warning" and "media-empty-error".
bool has_reason(const cups::Queue& queue, std::string_view prefix) {
  return std::any_of(queue.reasons.begin(), queue.reasons.end(),
                     [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
}

std::string job_state_name(int state) {
  switch (state) {
    case 3:
      return "pending";
    case 4:
      return "held";
    case 5:
      return "processing";
    case 6:
      return "stopped";
    case kJobCanceled:
      return "canceled";
    case kJobAborted:
      return "aborted";
    case kJobCompleted:
      return "completed";
    default:
      return "unknown";
  }
}

}  // namespace

std::string system_target(const std::string& name) {
  return "impresora del sistema '" + name + "'";
}

PrinterStatus with_queue(PrinterStatus status, const cups::Queue& queue) {
  // The queue can only turn `online` off; it never overrules a printer that was already found
  // offline.
  if (queue.state == kStopped || has_reason(queue, "offline") ||
      has_reason(queue, "connecting-to-device") || has_reason(queue, "paused")) {
    status.online = false;
  }
  if (has_reason(queue, "media-empty") || has_reason(queue, "media-needed")) {
    // An empty tray reported by the queue replaces the printer's own paper answer, whereas
    // "media-low" below must not soften an "out" already recorded.
    status.paper = "out";
  } else if (has_reason(queue, "media-low") && status.paper != "out") {
    status.paper = "near_end";
  }
  if (has_reason(queue, "cover-open") || has_reason(queue, "door-open")) status.cover_open = true;
  // Runs before the generic "-error" test, so "media-jam-error" becomes "mechanical" rather than
  // "recoverable". An error the printer itself reported is kept.
  if (!status.error && has_reason(queue, "media-jam")) status.error = "mechanical";
  const bool any_error =
      std::any_of(queue.reasons.begin(), queue.reasons.end(), [](const std::string& r) {
        // The size test keeps the subtraction from wrapping around on short reasons, and requires
        // some text before the suffix.
        return r.size() > 6 && r.compare(r.size() - 6, 6, "-error") == 0;
      });
  // Missing paper or an open cover already explains an "-error" reason, so "media-empty-error"
  // sets only `paper`. An unknown cover does not count as open.
  if (!status.error && any_error && status.paper != "out" && status.cover_open != true) {
    status.error = "recoverable";
  }
  status.queue = QueueStatus{state_name(queue.state), queue.accepting, queue.reasons,
                             queue.state_message, queue.queued_jobs};
  return status;
}

nlohmann::ordered_json to_json(const cups::Queue& queue) {
  return nlohmann::ordered_json{{"kind", "system"},
                                {"name", queue.name},
                                {"description", queue.info},
                                {"location", queue.location},
                                {"make_and_model", queue.make_and_model},
                                {"is_default", queue.is_default},
                                {"accepting_jobs", queue.accepting},
                                {"state", state_name(queue.state)},
                                {"state_reasons", queue.reasons}};
}

std::vector<cups::Queue> list_system_printers(const SystemOptions& options) {
  std::vector<cups::Queue> out;
  auto session = cups::Session::open(options.service);
  // A failed listing is dropped whole, so callers never take a partial list for the complete one.
  if (session && !session->queues(out).ok()) out.clear();
  return out;
}

Result<SystemJob> print_to_system(const std::string& name, const std::string& title,
                                  std::span<const std::uint8_t> data,
                                  const SystemOptions& options) {
  if (name.empty()) return no_name();
  auto session = cups::Session::open(options.service);
  if (!session) return no_service();
  NORVO_TRY(ready_queue(*session, name));
  SystemJob job;
  if (auto answer = session->submit(name, title, data, job.id); !answer.ok()) {
    // A connection lost while sending gets its own text, naming the queue and the step; failed()
    // would only say that the service did not answer.
    if (answer.outcome != Outcome::kLost) return failed(name, answer);
    return err("Error enviando el trabajo a la " + system_target(name) + ": " + answer.text);
  }
  // Counted from the end of the submission on a monotonic clock, so changes to the system time
  // neither shorten nor extend the wait.
  const auto deadline = Clock::now() + options.finish;
  for (;;) {
    cups::Job state;
    if (auto answer = session->job(job.id, state); !answer.ok()) return failed(name, answer);
    if (state.state == kJobCompleted) {
      job.finished = true;
      return job;
    }
    // These two states are final: waiting longer could not bring the job to completion.
    if (state.state == kJobCanceled || state.state == kJobAborted) {
      const bool canceled = state.state == kJobCanceled;
      return err("Trabajo " + std::to_string(job.id) + (canceled ? " cancelado" : " abortado") +
                 " en la " + system_target(name) + " sin imprimir");
    }
    const auto now = Clock::now();
    // The deadline is tested after the look at the job, so even a `finish` of zero checks the job
    // once.
    if (now >= deadline) break;
    // The last sleep is trimmed to the time left: with 40 ms remaining and a poll of 100 ms it
    // asks for 40 ms, and the loop then looks at the job once more before giving up.
    std::this_thread::sleep_for(std::min<Clock::duration>(options.poll, deadline - now));
  }
  // Read again because the queue may have stopped or run out of paper since the first check.
  // `finished` stays false, which tells the caller that `reason` applies.
  cups::Queue queue;
  if (auto answer = session->queue(name, queue); !answer.ok()) return failed(name, answer);
  job.reason = queue_reason(queue);
  return job;
}

std::string waiting_text(const std::string& name, const SystemJob& job,
                         const SystemOptions& options) {
  // Quotes the configured limit, not a measured time, so `options` must be the ones given to
  // print_to_system.
  return "Trabajo " + std::to_string(job.id) + " en cola en la " + system_target(name) +
         ", sin imprimir tras " + std::to_string(options.finish.count()) + " ms: " + job.reason;
}

Result<std::string> test_system_printer(const std::string& name, const SystemOptions& options) {
  if (name.empty()) return no_name();
  auto session = cups::Session::open(options.service);
  if (!session) return no_service();
  auto queue = ready_queue(*session, name);
  if (!queue) return std::move(queue).take_error();
  return "Impresora del sistema '" + name + "' disponible (" + std::to_string(queue->queued_jobs) +
         " trabajo(s) en cola)";
}

Result<PrinterStatus> system_printer_status(const std::string& name, const SystemOptions& options,
                                            const StatusTimeouts& device) {
  // Unlike printing and testing, this does not go through ready_queue: a stopped or refusing queue
  // is a valid status, not an error.
  if (name.empty()) return no_name();
  auto session = cups::Session::open(options.service);
  if (!session) return no_service();
  cups::Queue queue;
  if (auto answer = session->queue(name, queue); !answer.ok()) return failed(name, answer);
  // Ends the session before the printer is asked, which can take as long as its own timeouts.
  // `queue` is a separate object and remains usable.
  session.reset();
  // A raw queue knows nothing of paper or cover: only the printer can tell, when it can be asked.
  PrinterStatus status{true, "unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (auto tcp = socket_device(queue.device_uri)) {
    auto asked = network_printer_status(tcp->first, tcp->second, device);
    if (asked) {
      status = *asked;
    } else {
      // A printer that does not answer is a finding, not a failure: the call still succeeds, with
      // the other members left unknown for the queue's reasons to fill.
      status.online = false;
    }
  }
  return with_queue(std::move(status), queue);
}

Result<nlohmann::ordered_json> system_print_job(std::uint32_t id, const SystemOptions& options) {
  auto session = cups::Session::open(options.service);
  if (!session) return no_service();
  const std::string missing = "No existe el trabajo " + std::to_string(id) + " en el sistema";
  // Job numbers are passed on as int, so this range test is what keeps the cast below from
  // changing the value.
  if (id == 0 || id > INT_MAX) return err(missing);
  cups::Job job;
  const auto answer = session->job(static_cast<int>(id), job);
  if (answer.outcome == Outcome::kNotFound) return err(missing);
  if (answer.outcome == Outcome::kLost) {
    return lost(answer);
  }
  // Worded here instead of through failed(), whose texts speak of a queue, while this request
  // knows only a job number.
  if (!answer.ok()) {
    return err("El servicio de impresion del sistema rechazo la consulta del trabajo " +
               std::to_string(id) + ": " + answer.text);
  }
  return nlohmann::ordered_json{{"job", job.id},
                                {"printer", job.printer},
                                {"state", job_state_name(job.state)},
                                {"reasons", job.reasons}};
}

}  // namespace norvo::printing
