/*
 * Talks to the printing service through the CUPS library and turns its answers into plain records.
 * Opening a session makes the one connection that the later calls send their requests on, one
 * after another. Queue and job lookups build an IPP request, send it, judge the result and copy
 * the attributes out before freeing the response. Submitting instead uses the library's job calls,
 * which must run in the order create, start, write, finish. Outcomes are derived from the
 * library's last-error state, so they have to be read before another library call replaces it.
 */
#include "services/printing/cups/ipp_client.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace norvo::printing::cups {
namespace {

// No password dialog, ever: a request the service wants authenticated fails instead of prompting
// on the client's terminal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) {
  return nullptr;
}

// Ends a wait that outlasted the request limit instead of waiting again.
int give_up(http_t*, void*) {
  // Zero tells the library to stop; any other value would grant the wait another full period.
  return 0;
}

// The host (or socket path) and port of `server`, parsed as the library parses CUPS_SERVER.
std::pair<std::string, int> host_and_port(std::string server) {
  if (server.empty()) server = cupsServer();
  if (!server.empty() && server.front() == '/') return {server, ippPort()};
  // A version suffix isn't part of the address: "host/version=1.1" becomes "host". It goes first,
  // because without a port it would otherwise stay in the host name.
  if (const auto version = server.find("/version="); version != std::string::npos) {
    server.resize(version);
  }
  const auto colon = server.rfind(':');
  const auto bracket = server.rfind(']');
  // Only a colon after the last bracket starts a port. "[::1]:631" gives "[::1]" and 631, while
  // "[::1]" keeps its inner colons and gets the default port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    return {server.substr(0, colon), std::atoi(server.c_str() + colon + 1)};
  }
  return {server, ippPort()};
}

// IPP_TAG_ZERO accepts a value of whatever type. A missing attribute and one that holds no string
// both give "".
std::string text_of(ipp_t* response, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* value = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
  return value != nullptr ? value : "";
}

// The keywords of `attr`, "none" left out.
std::vector<std::string> keywords(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  for (int i = 0; attr != nullptr && i < ippGetCount(attr); ++i) {
    const char* value = ippGetString(attr, i, nullptr);
    if (value != nullptr && std::strcmp(value, "none") != 0) out.emplace_back(value);
  }
  return out;
}

// The last segment of a printer or job URI: the queue's name.
std::string last_segment(const std::string& uri) {
  const auto slash = uri.rfind('/');
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

// These names are matched by the key comparisons in queue_from; a field added there stays at its
// default unless its attribute is requested here too.
const std::array<const char*, 10> kQueueAttributes = {"printer-name",
                                                      "printer-info",
                                                      "printer-location",
                                                      "printer-make-and-model",
                                                      "device-uri",
                                                      "printer-state",
                                                      "printer-state-reasons",
                                                      "printer-state-message",
                                                      "printer-is-accepting-jobs",
                                                      "queued-job-count"};

// One queue from the attributes between `first` and the next group separator.
Queue queue_from(ipp_attribute_t*& attr, ipp_t* response) {
  // `attr` is the caller's own cursor. It is left on the first attribute outside this printer's
  // group, or null, so the caller can go on from there to the next queue.
  Queue q;
  for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (name == nullptr) continue;
    const std::string key = name;
    // Null for integers, enums and booleans, which is why those are read by their own getters
    // below.
    const char* value = ippGetString(attr, 0, nullptr);
    const std::string text = value != nullptr ? value : "";
    if (key == "printer-name") q.name = text;
    if (key == "printer-info") q.info = text;
    if (key == "printer-location") q.location = text;
    if (key == "printer-make-and-model") q.make_and_model = text;
    if (key == "device-uri") q.device_uri = text;
    if (key == "printer-state-message") q.state_message = text;
    if (key == "printer-state") q.state = ippGetInteger(attr, 0);
    if (key == "queued-job-count") q.queued_jobs = ippGetInteger(attr, 0);
    if (key == "printer-is-accepting-jobs") q.accepting = ippGetBoolean(attr, 0) != 0;
    if (key == "printer-state-reasons") q.reasons = keywords(attr);
  }
  return q;
}

}  // namespace

struct Session::Connection {
  http_t* http = nullptr;
  ~Connection() {
    if (http != nullptr) httpClose(http);
  }

  // Sends `request` (consumed) and returns the answer, which the caller frees; `answer` says how
  // the request ended.
  ipp_t* send(ipp_t* request, const char* resource, Answer& answer) {
    // The library frees the request whether or not it succeeds, so callers must not touch it
    // afterwards. A null response means that no answer was read.
    ipp_t* response = cupsDoRequest(http, request, resource);
    answer = judge(response);
    return response;
  }

  static Answer judge(ipp_t* response) {
    return judge(response != nullptr ? ippGetStatusCode(response) : cupsLastError(),
                 response != nullptr);
  }

  // `answered`: the service's answer was read (otherwise the connection failed or timed out).
  static Answer judge(ipp_status_t status, bool answered) {
    const char* text = cupsLastErrorString();
    Answer a{Outcome::kOk, text != nullptr ? text : ""};
    if (!answered) {
      a.outcome = Outcome::kLost;
      // A request given up at its time limit leaves no error of its own behind.
      if (a.text == "Success") a.text.clear();
    } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
      a.outcome = Outcome::kNotFound;
    } else if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
      a.outcome = Outcome::kNotAccepting;
    } else if (status >= 0x0100) {
      a.outcome = Outcome::kRefused;
    }
    if (a.ok()) a.text.clear();
    return a;
  }
};

Session::Session(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Session::~Session() = default;

std::unique_ptr<Session> Session::open(const ServiceOptions& options) {
  // The library keeps this callback per thread, not per connection, so it covers requests made on
  // the thread that opened the session.
  cupsSetPasswordCB2(no_password, nullptr);
  const auto [host, port] = host_and_port(options.server);
  auto connection = std::make_unique<Connection>();
  connection->http =
      httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                   static_cast<int>(options.connect.count()), nullptr);
  if (connection->http == nullptr) return nullptr;
  // Every read and write of a request waits this long at most, then the request fails.
  httpSetTimeout(connection->http, static_cast<double>(options.request.count()) / 1000.0, give_up,
                 nullptr);
  // The constructor is private, so make_unique can't be used here.
  return std::unique_ptr<Session>(new Session(std::move(connection)));
}

// Asks for the default queue's name first, then for the list, and appends to `out` without
// clearing it. If the first request is refused or finds no default, the list is still fetched and
// no queue is marked.
Answer Session::queues(std::vector<Queue>& out) {
  std::string default_name;
  {
    Answer answer;
    ipp_t* response = connection_->send(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/", answer);
    // A lost request has no response, so there is nothing to free.
    if (answer.outcome == Outcome::kLost) return answer;
    if (answer.ok()) default_name = text_of(response, "printer-name");
    ippDelete(response);
  }
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(kQueueAttributes.size()), nullptr, kQueueAttributes.data());
  Answer answer;
  ipp_t* response = connection_->send(request, "/", answer);
  // A service without any queue answers "not found".
  if (answer.outcome == Outcome::kNotFound) answer = {};
  // The loop header doesn't advance: separators and other groups are stepped over here, and
  // queue_from moves past each printer group.
  for (ipp_attribute_t* attr = response != nullptr ? ippFirstAttribute(response) : nullptr;
       attr != nullptr;) {
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      attr = ippNextAttribute(response);
      continue;
    }
    Queue q = queue_from(attr, response);
    // Without the empty check, a queue lacking a name would match an unknown default and be
    // marked.
    q.is_default = !q.name.empty() && q.name == default_name;
    out.push_back(std::move(q));
  }
  ippDelete(response);
  return answer;
}

// An invalid name is answered as not found without a request. `out` is written only when the
// answer is ok.
Answer Session::queue(const std::string& name, Queue& out) {
  if (!valid_queue_name(name)) return {Outcome::kNotFound, ""};
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(kQueueAttributes.size()), nullptr, kQueueAttributes.data());
  Answer answer;
  ipp_t* response = connection_->send(request, "/", answer);
  if (answer.ok()) {
    ipp_attribute_t* attr = ippFirstAttribute(response);
    // The operation attributes come before the printer group and are skipped.
    while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      attr = ippNextAttribute(response);
    }
    out = queue_from(attr, response);
  }
  ippDelete(response);
  return answer;
}

Answer Session::submit(const std::string& name, const std::string& title,
                       std::span<const std::uint8_t> data, int& job_id) {
  // Reset first, so that 0 reliably means no job was created. Once creation succeeds the number
  // stays set through later failures, and the caller can still look the job up.
  job_id = 0;
  if (!valid_queue_name(name)) return {Outcome::kNotFound, ""};
  http_t* http = connection_->http;
  job_id = cupsCreateJob(http, name.c_str(), title.c_str(), 0, nullptr);
  if (job_id == 0) {
    // The library reports a failed connection as these two statuses without an answer.
    const ipp_status_t status = cupsLastError();
    return Connection::judge(status, status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE &&
                                         status != IPP_STATUS_ERROR_INTERNAL);
  }
  // The final 1 marks this as the job's last document.
  if (cupsStartDocument(http, name.c_str(), job_id, title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    return {Outcome::kLost, cupsLastErrorString()};
  }
  constexpr std::size_t kChunk = 1 << 16;
  // 150000 bytes go out as 65536, 65536 and 18928. Empty data skips the loop and finishes an empty
  // document.
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    if (cupsWriteRequestData(http, reinterpret_cast<const char*>(data.data() + at), n) !=
        HTTP_STATUS_CONTINUE) {
      (void)cupsFinishDocument(http, name.c_str());
      return {Outcome::kLost, cupsLastErrorString()};
    }
  }
  // The service's answer to the document is read here, so a refusal can still appear after every
  // byte was written.
  const ipp_status_t finished = cupsFinishDocument(http, name.c_str());
  return Connection::judge(finished, finished != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE &&
                                         finished != IPP_STATUS_ERROR_INTERNAL);
}

Answer Session::job(int id, Job& out) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d",
                   id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  static const std::array<const char*, 3> kJobAttributes = {"job-state", "job-printer-uri",
                                                            "job-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(kJobAttributes.size()), nullptr, kJobAttributes.data());
  Answer answer;
  ipp_t* response = connection_->send(request, "/", answer);
  if (answer.ok()) {
    out.id = id;
    ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    // 0 is not an IPP job state; it stands for an answer without one.
    out.state = state != nullptr ? ippGetInteger(state, 0) : 0;
    out.printer = last_segment(text_of(response, "job-printer-uri"));
    out.reasons = keywords(ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD));
  }
  ippDelete(response);
  return answer;
}

bool valid_queue_name(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // As a signed char, bytes from 0x80 up would be negative and fail the control-character test,
    // so the cast is what lets UTF-8 names through. That test also has to precede strchr, which
    // would find a zero byte at the end of its list.
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || std::strchr("/\\?'\"#", c) != nullptr;
  });
}

}  // namespace norvo::printing::cups
