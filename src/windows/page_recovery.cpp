/*
 * Decides what the main window shows when a load fails or its web process ends. Page events enter
 * PageRecovery::handle, which updates the shared state (last good page, next target, counters,
 * flags) and returns a directive for the window. The window's one timer comes back as retry_due
 * and has two uses: it limits a load that is still pending, or it counts down to the next try
 * while the offline page is up. Failures leave through offline_directive and tries through load,
 * which set the flags that tell the two uses apart.
 */
#include "windows/page_recovery.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include "lib/step_log.hpp"
#include "lib/url.hpp"

namespace norvo::windows {
namespace {

using shell::LoadFailure;
using shell::PageDirective;
using shell::PageEvent;
using shell::PageEventKind;
using shell::ProcessEnd;

// The page our own directives show; its load is not a load of the POS page.
constexpr std::string_view kOwnPageUrl = "about:blank";

std::string seconds_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  // Whole seconds are shortened: 3000 ms gives "3 s", while 2500 ms stays "2500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string local_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

std::string_view end_word(ProcessEnd end) {
  switch (end) {
    case ProcessEnd::crashed:
      return "crashed";
    case ProcessEnd::memory_limit:
      return "memory limit";
    case ProcessEnd::terminated:
      return "terminated";
  }
  return "crashed";
}

// handle calls this from the second end in a row onwards, so the plural wording fits.
std::string describe_end(ProcessEnd end, int times) {
  std::string text = "La pagina se ha cerrado " + std::to_string(times) + " veces seguidas";
  if (end == ProcessEnd::memory_limit) text += " por falta de memoria";
  return text + ". Se volvera a abrir sola.";
}

}  // namespace

std::string describe_failure(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::connection_refused:
      return "El servidor no acepta la conexion: puede estar apagado o reiniciandose.";
    case LoadFailure::host_not_found:
      return "No se encuentra el servidor: revise la conexion a internet.";
    case LoadFailure::network_unreachable:
      return "No hay conexion de red: revise el cable o la wifi.";
    case LoadFailure::timed_out:
      return "El servidor no responde a tiempo.";
    case LoadFailure::certificate:
      return "El certificado de seguridad del servidor no es valido. Por seguridad no se abre "
             "la pagina.";
    case LoadFailure::tls:
      return "No se pudo establecer una conexion segura con el servidor.";
    case LoadFailure::not_shown:
      return "El servidor respondio con algo que no se puede mostrar como pagina.";
    case LoadFailure::other:
    case LoadFailure::superseded:
      break;
  }
  return "No se pudo cargar la pagina por un error de red.";
}

bool same_origin(std::string_view url, std::string_view home) {
  auto a = origin_of(url);
  auto b = origin_of(home);
  return a.ok() && b.ok() && *a == *b;
}

std::string next_try_address(std::string_view failed, int failures_there, std::string_view home,
                             int retries_per_address) {
  // With a limit of 3, failures one to three give the same address again and the fourth gives
  // home: one first load plus three retries.
  if (same_origin(failed, home) && failures_there <= retries_per_address) {
    return std::string(failed);
  }
  return std::string(home);
}

// The other two addresses copy home_, not home_url, which has been moved from by then; this relies
// on home_ being declared before them.
PageRecovery::PageRecovery(std::string home_url, RecoveryOptions options)
    : home_(std::move(home_url)), page_(home_), target_(home_), options_(std::move(options)) {
  // An empty list would leave delay_for without an element to return, so the default delays take
  // its place.
  if (options_.retry_delays.empty()) options_.retry_delays = RecoveryOptions{}.retry_delays;
}

// Steps count from 0 and are clamped to the list. With the default delays step 0 gives 3 s, step 5
// gives 60 s, and so does every later step.
std::chrono::milliseconds PageRecovery::delay_for(int step) const {
  const auto last = static_cast<int>(options_.retry_delays.size()) - 1;
  return options_.retry_delays[static_cast<std::size_t>(std::clamp(step, 0, last))];
}

std::string PageRecovery::reload_address() const {
  return same_origin(page_, home_) ? page_ : home_;
}

// Starts a try. The timer set here is its time limit: if it fires while try_pending_ is still
// true, retry_due turns the silence into a timeout failure.
void PageRecovery::load(PageDirective& d, std::string url) {
  trying_ = true;
  try_pending_ = true;
  d.load_url = std::move(url);
  d.retry_after = options_.try_time_limit;
}

PageDirective PageRecovery::offline_directive(std::string what, std::chrono::milliseconds delay) {
  offline_ = true;
  trying_ = true;
  try_pending_ = false;  // showing our page ends any load still under way
  // The notice shows target_ and failures_ as they stand, so callers must update both before they
  // come here.
  OfflineNotice notice{std::move(what), target_, local_time_text(options_.wall_now() + delay),
                       failures_};
  PageDirective d;
  d.show_html = offline_page(notice);
  d.retry_after = delay;
  return d;
}

PageDirective PageRecovery::handle(const PageEvent& event) {
  PageDirective d;
  switch (event.kind) {
    case PageEventKind::committed:
      if (event.url == kOwnPageUrl) return d;
      // A document of an address replaced ours: the rest of the page may take its time.
      trying_ = offline_ = false;
      // Only a pending try has a time limit to cancel. A timer left from the offline page may
      // still fire, but retry_due then finds neither flag set and does nothing.
      if (std::exchange(try_pending_, false)) d.cancel_retry = true;
      return d;
    case PageEventKind::loaded: {
      if (event.url == kOwnPageUrl) return d;
      trying_ = try_pending_ = false;
      page_ = target_ = event.url;
      if (failures_ > 0) {
        log_step("main window: " + page_ + " loaded again after " + std::to_string(failures_) +
                 " failed tries");
      } else if (reloading_after_end_) {
        log_step("main window: " + page_ + " loaded again after its web process ended");
      }
      offline_ = false;
      reloading_after_end_ = false;
      // The next outage starts again at the shortest delay. ends_in_a_row_ is left alone, so a
      // page that loads and then brings its process down again still counts as a repeat.
      failures_ = failures_there_ = 0;
      failed_.clear();
      d.cancel_retry = true;
      return d;
    }
    case PageEventKind::load_failed: {
      // A load replaced by another one is no failure: the other one reports for itself. An
      // answer the view could not show leaves the page as it was, unless the load was our try.
      if (event.failure == LoadFailure::superseded) return d;
      if (event.failure == LoadFailure::not_shown && !trying_) return d;
      // A failure that names no address, or only our own page, is charged to the address being
      // tried.
      const std::string failed =
          !event.url.empty() && event.url != kOwnPageUrl ? event.url : target_;
      // A new address restarts its own count while failures_ goes on, so moving to home does not
      // shorten the wait. After four failures of one address (3, 5, 10 and 20 s), a first failure
      // of home waits 40 s.
      failures_there_ = failed == failed_ ? failures_there_ + 1 : 1;
      failed_ = failed;
      ++failures_;
      target_ = next_try_address(failed, failures_there_, home_, options_.retries_per_address);
      const auto delay = delay_for(failures_ - 1);
      log_step("main window: loading " + failed + " failed (" + event.detail +
               "); offline page shown, next try in " + seconds_text(delay) +
               (target_ == failed ? "" : " at " + target_));
      return offline_directive(describe_failure(event.failure), delay);
    }
    case PageEventKind::process_ended: {
      const auto now = options_.steady_now();
      // Each end is measured from the one before it, not from the first: with a window of 60 s,
      // ends at 0, 50 and 100 s count as 1, 2 and 3. The steady clock keeps changes of the system
      // time out of this.
      const bool again = last_end_ && now - *last_end_ < options_.crash_window;
      ends_in_a_row_ = again ? ends_in_a_row_ + 1 : 1;
      last_end_ = now;
      // While offline, target_ already holds the address of the next try and must not be replaced
      // by the last good page.
      if (!offline_) target_ = reload_address();
      const std::string head =
          "main window: web process ended (" + std::string(end_word(event.process_end)) + ")";
      // A single end is answered with an immediate reload; the offline page waits for a second end
      // within the window.
      if (ends_in_a_row_ == 1) {
        log_step(head + "; reloading " + target_);
        reloading_after_end_ = true;
        offline_ = false;
        d.cancel_retry = true;
        load(d, target_);
        return d;
      }
      reloading_after_end_ = true;
      // The second end in a row is step 0, so the default waits run 3 s, 5 s, 10 s and onwards.
      const auto delay = delay_for(ends_in_a_row_ - 2);
      log_step(head + ", " + std::to_string(ends_in_a_row_) +
               " times in a row; offline page shown, next try in " + seconds_text(delay));
      return offline_directive(describe_end(event.process_end, ends_in_a_row_), delay);
    }
    case PageEventKind::network_available:
      if (!offline_) return d;
      log_step("main window: network available again; retrying " + target_);
      d.cancel_retry = true;
      load(d, target_);
      return d;
    case PageEventKind::retry_due:
      if (try_pending_) {
        // The nested call goes one level deep, as the load_failed branch does not call handle; it
        // also clears try_pending_, so the same try cannot time out twice.
        return handle(
            PageEvent{.kind = PageEventKind::load_failed,
                      .url = target_,
                      .failure = LoadFailure::timed_out,
                      .detail = "no answer within " + seconds_text(options_.try_time_limit)});
      }
      if (offline_) load(d, target_);
      return d;
    case PageEventKind::reload_requested:
      // A plain reload here would act on our own page, so the target is loaded instead.
      if (offline_) {
        d.cancel_retry = true;
        load(d, target_);
      } else if (same_origin(page_, home_)) {
        d.reload = true;
      } else {
        // A page outside the POS origin is never loaded again by us: its server may now be
        // someone else's.
        log_step("main window: reload asked on " + page_ + ", outside the POS origin; loading " +
                 home_);
        // Set before the load, because a timeout or a failure without an address is charged to
        // target_.
        target_ = home_;
        load(d, home_);
      }
      return d;
  }
  return d;
}

shell::PageEventHandler make_page_recovery(std::string home_url, RecoveryOptions options) {
  // Copies of the handler share this one object, so counters and flags stay common to them.
  auto recovery = std::make_shared<PageRecovery>(std::move(home_url), std::move(options));
  return [recovery](const PageEvent& event) { return recovery->handle(event); };
}

}  // namespace norvo::windows
