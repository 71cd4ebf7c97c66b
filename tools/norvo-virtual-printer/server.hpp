#pragma once
// The loopback printer: a TCP listener whose every connection is one print job.

#include <cstddef>
#include <filesystem>
#include <string>

#include "escpos_document.hpp"
#include "lib/result.hpp"
#include "status.hpp"

namespace norvo::virtual_printer {

struct ServerOptions {
  std::string listen =
      "127.0.0.1:9100";  // numeric ADDR:PORT, IPv6 as [ADDR]:PORT; port 0 picks one
  std::filesystem::path out_dir = "receipts";
  int width_dots = 576;
  TextEncoding encoding = TextEncoding::CodeTables;
  Faults faults;
  bool once = false;                  // exit after the first job
  int idle_ms = 10000;                // a connection silent this long ends its job
  int job_ms = 30000;                 // no job takes longer than this, however it trickles
  std::size_t max_bytes = 16u << 20;  // longer jobs are cut at this size
  int max_connections = 8;            // connections served at the same time
  std::string http;                   // ADDR:PORT of the live receipt view; empty for none
  bool fresh_state = false;         // every job starts from the power-on state (off: state carries)
  bool markers_on_paper = false;    // draw what leaves no ink on the receipt picture too
  bool allow_non_loopback = false;  // --listen / --http may name an address other machines reach
  int http_idle_ms = 2000;          // a live view connection silent this long is closed
};

/// Binds, prints "listening on ADDR:PORT" as the first stdout line (then "live view on
/// http://ADDR:PORT/" with `http`), and serves jobs until the process is stopped (or after one
/// job with `once`). Returns an error when it cannot listen, or when an address is not a
/// loopback one and `allow_non_loopback` is off (receipts carry customer data); with it on, a
/// warning on stderr says the printer is reachable from other machines.
Result<void> run_server(const ServerOptions& options);

}  // namespace norvo::virtual_printer
