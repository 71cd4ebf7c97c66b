// The main window's recovery: offline page, growing retry delays, reloads after the web process
// ended, and the step-log line of every failure and recovery.
#include "windows/page_recovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "step_log_reader.hpp"

namespace norvo::windows {
namespace {

using namespace std::chrono_literals;
using shell::LoadFailure;
using shell::PageEvent;
using shell::PageEventKind;
using shell::ProcessEnd;
using Lines = std::vector<std::string>;

// Doubles as the home address of every recovery made by make() and as the default address of
// failed() and loaded(), so a test that names no address is about the home page.
constexpr const char* kHome = "https://pos.example/";

// The detail text comes back in the step log between the parentheses of "failed (...)", so a
// change of this default also changes the log lines expected below.
PageEvent failed(LoadFailure failure, std::string url = kHome,
                 std::string detail = "Could not connect: Connection refused") {
  return PageEvent{.kind = PageEventKind::load_failed,
                   .url = std::move(url),
                   .failure = failure,
                   .detail = std::move(detail)};
}
PageEvent loaded(std::string url = kHome) {
  return PageEvent{.kind = PageEventKind::loaded, .url = std::move(url)};
}
// The event carries no address. A reload after it therefore depends on the address the recovery
// remembered from the last page that loaded.
PageEvent ended(ProcessEnd end = ProcessEnd::crashed) {
  return PageEvent{.kind = PageEventKind::process_ended, .process_end = end};
}
// For events without an address of their own, such as retry_due, network_available and
// reload_requested. Where they lead depends only on the state the recovery is in.
PageEvent simple(PageEventKind kind) {
  return PageEvent{.kind = kind};
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The address of the "Reintentar" link of an offline page.
std::string recovery_target_of(const std::string& page) {
  // The address is returned as it stands in the HTML, with no entities decoded. Comparing it with
  // a plain address works as long as that address holds no character the page escapes, which is
  // true of those given to run_steps().
  const std::string start = "<a class=\"retry\" href=\"";
  const auto from = page.find(start);
  if (from == std::string::npos) return {};
  const auto begin = from + start.size();
  // If the closing quote were missing, find() would give npos and the length would be huge;
  // substr() then stops at the end of the page instead of failing.
  return page.substr(begin, page.find('"', begin) - begin);
}

// No test here waits. Delays are only compared as values, the events of timers are sent by hand,
// and both clocks are replaced, so the results don't depend on the speed of the machine.
class Recovery : public ::testing::Test {
 protected:
  // The offline page shows a time of day, and the fixed instant below reads 06:00:00 only in UTC.
  // tzset() makes the C library take up the changed variable.
  Recovery() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Three different values, so that a returned delay tells which step of the list was used.
    options_.retry_delays = {10ms, 20ms, 40ms};
    options_.crash_window = 1000ms;
    // The lambda reads steady_ at each call, so a test can move time forward with steady_ += after
    // the recovery has been made.
    options_.steady_now = [this] { return steady_; };
    // 2026-12-16 06:00:00 UTC
    options_.wall_now = [] { return std::chrono::system_clock::from_time_t(1797400800); };
  }
  // Uses options_ as they are at the moment of the call; a test that needs other options sets them
  // first.
  PageRecovery make() { return PageRecovery(kHome, options_); }

  test::StepLogDir log_;
  RecoveryOptions options_;
  std::chrono::steady_clock::time_point steady_{};
};

TEST_F(Recovery, EveryNetworkFailureShowsTheOfflinePageInSpanishWithTheAddressAndNextTry) {
  // Some entries are whole sentences and some only fragments, since they are searched for within
  // the page. The kinds not_shown and superseded are missing because they don't always lead to an
  // offline page; a later test covers them.
  const std::vector<std::pair<LoadFailure, std::string>> cases = {
      {LoadFailure::connection_refused, "El servidor no acepta la conexion"},
      {LoadFailure::host_not_found, "No se encuentra el servidor"},
      {LoadFailure::network_unreachable, "No hay conexion de red"},
      {LoadFailure::timed_out, "El servidor no responde a tiempo"},
      {LoadFailure::certificate, "El certificado de seguridad del servidor no es valido"},
      {LoadFailure::tls, "conexion segura"},
      {LoadFailure::other, "error de red"},
  };
  // A new recovery for each kind keeps every failure the first one. With a shared recovery the
  // second case would already get 20 ms.
  for (const auto& [failure, sentence] : cases) {
    auto recovery = make();
    auto d = recovery.handle(failed(failure));
    // Must be an ASSERT, because the checks after it dereference the page.
    ASSERT_TRUE(d.show_html) << sentence;
    EXPECT_TRUE(contains(*d.show_html, sentence)) << *d.show_html;
    EXPECT_TRUE(contains(*d.show_html, "Direccion: <span class=\"address\">https://pos.example/"));
    EXPECT_TRUE(contains(*d.show_html, "Proximo intento a las 06:00:00"));  // 10 ms later
    EXPECT_TRUE(contains(*d.show_html,
                         "<a class=\"retry\" href=\"https://pos.example/\">"
                         "Reintentar</a>"));
    EXPECT_EQ(d.retry_after, 10ms);
    EXPECT_FALSE(d.load_url);
    EXPECT_TRUE(recovery.offline());
  }
}

TEST_F(Recovery, DelaysGrowWithEachFailureUpToTheLastOneAndStartOverAfterARecovery) {
  // Whole seconds, unlike the milliseconds of the fixture, so that each delay is visible in the
  // time printed on the page.
  options_.retry_delays = {3s, 5s, 60s};
  auto recovery = make();
  // The first three failures use up the list and the fourth stays on its last value. The wall
  // clock stands still, so each time is 06:00:00 plus the delay: 3 s gives 06:00:03 and 60 s gives
  // 06:01:00.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> expected = {
      {3s, "06:00:03"}, {5s, "06:00:05"}, {60s, "06:01:00"}, {60s, "06:01:00"}};
  for (const auto& [delay, clock] : expected) {
    auto d = recovery.handle(failed(LoadFailure::timed_out));
    EXPECT_EQ(d.retry_after, delay);
    EXPECT_TRUE(contains(*d.show_html, "Proximo intento a las " + clock));
    // The timer starts a new try, and the failure of the next round is then the failure of that
    // try.
    EXPECT_EQ(recovery.handle(simple(PageEventKind::retry_due)).load_url, kHome);
  }
  // Four failures from the loop and this one make 5, the same number that the recovery line in the
  // log gives.
  EXPECT_TRUE(
      contains(*recovery.handle(failed(LoadFailure::timed_out)).show_html, "Intentos fallidos: 5"));

  // The page is already on screen, so all that is left to do is stop the timer. A load or reload
  // here would interrupt a page that works.
  auto back = recovery.handle(loaded());
  EXPECT_TRUE(back.cancel_retry);
  EXPECT_FALSE(back.show_html || back.load_url || back.reload);
  EXPECT_FALSE(recovery.offline());
  // Back to the first delay: the recovery has reset the position in the list, which stood at 60 s.
  EXPECT_EQ(recovery.handle(failed(LoadFailure::timed_out)).retry_after, 3s);

  const auto lines = log_.lines();
  // Five failures, one recovery and one more failure give 7 lines. The retry_due events in between
  // write none.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "main window: loading https://pos.example/ failed (Could not connect: Connection "
            "refused); offline page shown, next try in 3 s");
  // The fourth failure, the first one to use the last delay a second time.
  EXPECT_TRUE(contains(lines[3], "next try in 60 s"));
  EXPECT_EQ(lines[5], "main window: https://pos.example/ loaded again after 5 failed tries");
}

TEST_F(Recovery, OwnOfflinePageLoadingIsNotARecovery) {
  // The window also reports a load when it shows our own HTML, with about:blank as the address.
  // Taken for a recovery, it would cancel the timer and end the retries while the server is still
  // down.
  auto recovery = make();
  (void)recovery.handle(failed(LoadFailure::connection_refused));
  EXPECT_TRUE(recovery.handle(loaded("about:blank")).empty());
  EXPECT_TRUE(recovery.offline());
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(Recovery, RetriesGoToTheAddressThatFailed) {
  // The failed address, path and query included, is kept between events, so the user returns to
  // the page that was open and not to the home page.
  auto recovery = make();
  (void)recovery.handle(failed(LoadFailure::host_not_found, "https://pos.example/ventas?x=1"));
  EXPECT_EQ(recovery.handle(simple(PageEventKind::retry_due)).load_url,
            "https://pos.example/ventas?x=1");
  // A failure reported against our own page keeps the address it stands in for.
  auto d = recovery.handle(failed(LoadFailure::host_not_found, "about:blank"));
  // Had about:blank been stored as the failed address, the link would no longer lead to the sales
  // page.
  EXPECT_TRUE(contains(*d.show_html, "href=\"https://pos.example/ventas?x=1\""));
}

TEST_F(Recovery, NetworkBackRetriesAtOnceOnlyWhileOffline) {
  auto recovery = make();
  // Nothing has failed yet, so neither event has anything to retry. A load in answer to one of
  // them would replace a page that may be working.
  EXPECT_TRUE(recovery.handle(simple(PageEventKind::network_available)).empty());
  EXPECT_TRUE(recovery.handle(simple(PageEventKind::retry_due)).empty());
  (void)recovery.handle(failed(LoadFailure::network_unreachable));
  auto d = recovery.handle(simple(PageEventKind::network_available));
  EXPECT_EQ(d.load_url, kHome);
  // One directive both drops a timer and sets one: the wait for the next try is over, and the time
  // limit of the load now starting takes its place.
  EXPECT_TRUE(d.cancel_retry);
  EXPECT_EQ(d.retry_after, options_.try_time_limit);  // the try's own limit
  EXPECT_EQ(log_.lines().back(),
            "main window: network available again; retrying https://pos.example/");
}

TEST_F(Recovery, ReloadKeyReloadsThePageOrRetriesFromTheOfflinePage) {
  auto recovery = make();
  (void)recovery.handle(loaded());
  auto d = recovery.handle(simple(PageEventKind::reload_requested));
  EXPECT_TRUE(d.reload);
  EXPECT_FALSE(d.load_url);
  (void)recovery.handle(failed(LoadFailure::connection_refused));
  // The window now shows our own offline page, and a plain reload would only show that page again.
  // The key therefore has to load the failed address.
  d = recovery.handle(simple(PageEventKind::reload_requested));
  EXPECT_FALSE(d.reload);
  EXPECT_EQ(d.load_url, kHome);
  EXPECT_TRUE(d.cancel_retry);
}

// The count goes by the time since the previous end, and a successful load in between doesn't
// reset it. The ends come at 0, 500, 1400 and 2900 ms, with a window of 1000 ms.
TEST_F(Recovery, AnEndedWebProcessIsReloadedAtOnceAndBacksOffWhenItKeepsEnding) {
  auto recovery = make();
  (void)recovery.handle(loaded("https://pos.example/caja"));

  // A first end is answered with an immediate load and no offline page, so a single crash costs
  // the user no waiting time.
  auto d = recovery.handle(ended());
  EXPECT_EQ(d.load_url, "https://pos.example/caja");
  EXPECT_FALSE(d.show_html);
  (void)recovery.handle(loaded("https://pos.example/caja"));

  steady_ += 500ms;  // again within the window
  d = recovery.handle(ended(ProcessEnd::memory_limit));
  ASSERT_TRUE(d.show_html);
  EXPECT_TRUE(contains(*d.show_html,
                       "La pagina se ha cerrado 2 veces seguidas por falta de "
                       "memoria"));
  // The second end in a row is the first to wait, so it takes the first delay of the list; the
  // third takes 20 ms.
  EXPECT_EQ(d.retry_after, 10ms);
  EXPECT_EQ(recovery.handle(simple(PageEventKind::retry_due)).load_url, "https://pos.example/caja");
  (void)recovery.handle(loaded("https://pos.example/caja"));

  // This end comes at 1400 ms, more than a window after the first one but only 900 ms after the
  // second. It still counts as the third in a row.
  steady_ += 900ms;
  EXPECT_EQ(recovery.handle(ended()).retry_after, 20ms);
  (void)recovery.handle(loaded("https://pos.example/caja"));

  steady_ += 1500ms;  // quiet for longer than the window: a single end again
  d = recovery.handle(ended(ProcessEnd::terminated));
  EXPECT_EQ(d.load_url, "https://pos.example/caja");

  const Lines want = {
      "main window: web process ended (crashed); reloading https://pos.example/caja",
      "main window: https://pos.example/caja loaded again after its web process ended",
      "main window: web process ended (memory limit), 2 times in a row; offline page shown, "
      "next try in 10 ms",
      "main window: https://pos.example/caja loaded again after its web process ended",
      "main window: web process ended (crashed), 3 times in a row; offline page shown, next "
      "try in 20 ms",
      "main window: https://pos.example/caja loaded again after its web process ended",
      "main window: web process ended (terminated); reloading https://pos.example/caja",
  };
  EXPECT_EQ(log_.lines(), want);
}

// The arguments are the failed address, how often it has failed, the home address and the retries
// allowed per address. With 3 allowed, the third failure still returns the address and the fourth
// returns the home.
TEST(NextTryAddress, OnlyThePosOriginIsTriedAgainAndOnlyAFewTimesThenTheHome) {
  struct Case {
    const char* failed;
    int failures_there;
    const char* want;
  };
  const Case cases[] = {
      {"https://pos.example/ventas?x=1", 1, "https://pos.example/ventas?x=1"},
      {"https://pos.example/ventas?x=1", 3, "https://pos.example/ventas?x=1"},
      {"https://pos.example/ventas?x=1", 4, kHome},
      {"https://pos.example/", 1, kHome},
      {"https://pos.example/", 50, kHome},
      // Same origin written differently: upper case, the default port.
      {"HTTPS://POS.EXAMPLE:443/caja", 1, "HTTPS://POS.EXAMPLE:443/caja"},
      // Outside the POS origin: never tried again, whatever the count.
      {"http://localhost:19099/some/page", 1, kHome},
      {"https://pos.example:8443/", 1, kHome},
      {"http://pos.example/", 1, kHome},
      {"https://evil.pos.example/", 1, kHome},
      {"https://pos.example.evil/", 1, kHome},
      {"about:blank", 1, kHome},
      {"data:text/html,x", 1, kHome},
      {"not a url", 1, kHome},
      {"", 1, kHome},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_try_address(c.failed, c.failures_there, kHome, 3), c.want)
        << c.failed << " #" << c.failures_there;
  }
  // With no retries allowed, even the first failure leads to the home.
  EXPECT_EQ(next_try_address("https://pos.example/a", 1, kHome, 0), kHome);
}

// What each directive loads, and that an offline page always comes with its timer.
struct Step {
  // The defaults are expectations too: a step written with its event alone asserts that nothing is
  // loaded, shown or reloaded.
  Step(PageEvent e, std::optional<std::string> l = std::nullopt, bool offline = false,
       bool reloads = false)
      : event(std::move(e)), load(std::move(l)), offline_page(offline), reload(reloads) {}
  PageEvent event;
  std::optional<std::string> load;  // the address the window is told to load
  bool offline_page;
  bool reload;
};

// The recovery keeps its state between calls, so a test can go on with a second list. The
// remembered link starts empty in each call, so a list needs an offline page before the first
// retry_due that is to load something.
void run_steps(PageRecovery& recovery, const std::vector<Step>& steps) {
  std::optional<std::string> link;  // the "Reintentar" address of the offline page shown last
  // The loop uses an index so that a failed check can name its step, counted from 0.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto d = recovery.handle(s.event);
    EXPECT_EQ(d.load_url, s.load) << "step " << i;
    EXPECT_EQ(d.show_html.has_value(), s.offline_page) << "step " << i;
    EXPECT_EQ(d.reload, s.reload) << "step " << i;
    // The offline page promises a next try: it never comes without the timer of that try, and
    // a load of ours never comes without its time limit.
    if (d.show_html || d.load_url) {
      EXPECT_TRUE(d.retry_after) << "step " << i;
    }
    if (d.show_html) link = recovery_target_of(*d.show_html);
    // "Reintentar" goes where the timer goes.
    if (s.event.kind == PageEventKind::retry_due && d.load_url) {
      EXPECT_EQ(d.load_url, link) << "step " << i;
    }
  }
}

TEST_F(Recovery, AFailedPageOutsideThePosOriginIsNeverTriedAgainNotEvenByF5) {
  const std::string foreign = "http://localhost:19099/some/page";
  auto recovery = make();
  // Once the foreign page has failed, the timer, the reload key and the returning network all lead
  // to the home. The key and the network event also load again while a try is still running, as
  // the recovery stays offline until a page comes in.
  run_steps(recovery, {
                          {loaded()},
                          {loaded(foreign)},
                          // Its server died; the page reloads itself and fails.
                          {failed(LoadFailure::connection_refused, foreign), std::nullopt, true},
                          {simple(PageEventKind::retry_due), kHome},
                          {failed(LoadFailure::connection_refused, kHome), std::nullopt, true},
                          {simple(PageEventKind::reload_requested), kHome},
                          {simple(PageEventKind::network_available), kHome},
                          {loaded()},
                      });
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 1u);
  // The log adds "at" and an address when the next try goes somewhere other than the page that
  // failed. When both are the same, the line ends after the delay.
  EXPECT_EQ(lines[0],
            "main window: loading http://localhost:19099/some/page failed (Could not connect: "
            "Connection refused); offline page shown, next try in 10 ms at https://pos.example/");
}

TEST_F(Recovery, APosOriginAddressIsTriedAFewTimesThenTheHome) {
  const std::string caja = "https://pos.example/caja?turno=2";
  // With 2 retries, failures one and two of the address are followed by another try of it, and the
  // third sends the next try to the home.
  options_.retries_per_address = 2;
  auto recovery = make();
  run_steps(recovery, {
                          {loaded()},
                          {loaded(caja)},
                          {failed(LoadFailure::timed_out, caja), std::nullopt, true},
                          {simple(PageEventKind::retry_due), caja},
                          {failed(LoadFailure::timed_out, caja), std::nullopt, true},
                          {simple(PageEventKind::retry_due), caja},
                          {failed(LoadFailure::timed_out, caja), std::nullopt, true},
                          {simple(PageEventKind::retry_due), kHome},
                          {failed(LoadFailure::timed_out, kHome), std::nullopt, true},
                          {simple(PageEventKind::retry_due), kHome},
                      });
  // A page of the POS origin that works again starts the count over.
  run_steps(recovery, {{loaded(caja)},
                       {failed(LoadFailure::timed_out, caja), std::nullopt, true},
                       {simple(PageEventKind::retry_due), caja}});
}

TEST_F(Recovery, AnyFailureOfATryKeepsTheRetriesGoingAndOnlyThen) {
  const std::vector<LoadFailure> kinds = {LoadFailure::connection_refused, LoadFailure::certificate,
                                          LoadFailure::other, LoadFailure::not_shown};
  // A new recovery for each kind, so that every run starts with the first failure and the state of
  // one kind can't hide an error in the next.
  for (LoadFailure kind : kinds) {
    auto recovery = make();
    run_steps(recovery, {
                            {failed(LoadFailure::connection_refused), std::nullopt, true},
                            {simple(PageEventKind::retry_due), kHome},
                            // The try met an answer the view cannot show, say: still a failure.
                            {failed(kind), std::nullopt, true},
                            {simple(PageEventKind::retry_due), kHome},
                            // Superseded by another load: that one reports for itself.
                            {failed(LoadFailure::superseded), std::nullopt, false},
                            {failed(kind), std::nullopt, true},
                            {simple(PageEventKind::retry_due), kHome},
                        });
    // The last step started a try and nothing has loaded since, so the recovery is still offline.
    // A superseded load didn't change that either.
    EXPECT_TRUE(recovery.offline());
  }
  // On a working page an answer it cannot show (a link to a file, say) changes nothing; also
  // when the page has only just replaced the offline page and is still loading.
  auto recovery = make();
  run_steps(recovery, {{loaded()},
                       {failed(LoadFailure::not_shown, "https://pos.example/factura.pdf")},
                       {failed(LoadFailure::superseded)}});
  EXPECT_FALSE(recovery.offline());
  auto back = make();
  // Without the committed step, the same not_shown failure would count as a failed try, as it does
  // in the loop above.
  run_steps(back, {{failed(LoadFailure::connection_refused), std::nullopt, true},
                   {simple(PageEventKind::retry_due), kHome},
                   {PageEvent{.kind = PageEventKind::committed, .url = kHome}},
                   {failed(LoadFailure::not_shown, "https://pos.example/factura.pdf")},
                   {loaded()}});
  EXPECT_FALSE(back.offline());
  // The first load of the run is a try of ours too: a blank window would never recover.
  auto first = make();
  // No loaded() comes first here. That is the only difference from the working page above, where
  // the same failure is ignored.
  run_steps(first, {{failed(LoadFailure::not_shown), std::nullopt, true},
                    {simple(PageEventKind::retry_due), kHome}});
  const auto page = first.handle(failed(LoadFailure::not_shown));
  EXPECT_TRUE(contains(*page.show_html, "no se puede mostrar"));
}

// A server that takes the connection and never answers: the try fails when its time limit
// passes, and the tries go on. An answer in time ends the limit, however long the page then takes.
TEST_F(Recovery, ATryWithNoAnswerWithinItsLimitIsAFailedTry) {
  options_.try_time_limit = 500ms;
  auto recovery = make();
  // The same event has two meanings, depending on the state. While the offline page waits,
  // retry_due starts the try; while a try is running, it means that the limit has passed and the
  // try has failed.
  run_steps(recovery, {{failed(LoadFailure::connection_refused), std::nullopt, true},
                       {simple(PageEventKind::retry_due), kHome},
                       // No answer: the limit's timer fires.
                       {simple(PageEventKind::retry_due), std::nullopt, true},
                       {simple(PageEventKind::retry_due), kHome}});
  // The expired limit counts as the second failure, hence the delay of 20 ms. The retry_due after
  // it writes no line, so this one is still the last.
  EXPECT_EQ(log_.lines().back(),
            "main window: loading https://pos.example/ failed (no answer within 500 ms); offline "
            "page shown, next try in 20 ms");
  // The list above ended with a try in progress, and this is its answer. Only the limit is
  // cancelled, because the page is already arriving.
  const auto answered = recovery.handle(PageEvent{.kind = PageEventKind::committed, .url = kHome});
  EXPECT_TRUE(answered.cancel_retry);
  EXPECT_FALSE(answered.show_html || answered.load_url);
  // A timer that fires after the answer finds no try to fail. Without this, a slow page would be
  // replaced by the offline page.
  EXPECT_TRUE(recovery.handle(simple(PageEventKind::retry_due)).empty());
  // The web process ended and its reload hangs: the same limit.
  auto ended_run = make();
  run_steps(ended_run, {{loaded()},
                        {ended(), kHome},
                        {simple(PageEventKind::retry_due), std::nullopt, true},
                        {simple(PageEventKind::retry_due), kHome}});
}

TEST_F(Recovery, AnEndedWebProcessOfAPageOutsideThePosOriginReloadsTheHome) {
  auto recovery = make();
  // The ended foreign page is replaced by the home. Once the home has loaded, the key does a plain
  // reload again, which shows that the foreign address has been forgotten.
  run_steps(recovery, {{loaded("http://localhost:19099/x")},
                       {ended(), kHome},
                       {loaded()},
                       {simple(PageEventKind::reload_requested), std::nullopt, false, true}});
  auto other = make();
  // The foreign page works here, and the key still loads the home instead of reloading. Both
  // recoveries write to the same log, so its last line comes from this one.
  run_steps(other, {{loaded("http://localhost:19099/x")},
                    {simple(PageEventKind::reload_requested), kHome},
                    {loaded()}});
  EXPECT_EQ(log_.lines().back(),
            "main window: reload asked on http://localhost:19099/x, outside the POS origin; "
            "loading https://pos.example/");
}

TEST(OfflinePage, HasNoScriptAllowsNoneAndEscapesTheAddress) {
  // The quote in the address would end the href attribute, and the rest would become markup of the
  // page. Text and address therefore both have to be escaped.
  const auto page = offline_page(OfflineNotice{.what = "Sin red & <nada>",
                                               .address = "https://pos.example/\"><script>x()",
                                               .next_try = "10:00:00",
                                               .tries = 1});
  EXPECT_FALSE(contains(page, "<script"));
  EXPECT_TRUE(contains(page, "default-src 'none'"));
  EXPECT_TRUE(contains(page, "Sin red &amp; &lt;nada&gt;"));
  EXPECT_TRUE(contains(page, "href=\"https://pos.example/&quot;&gt;&lt;script&gt;x()\""));
  // The bytes are read as unsigned char because a plain char may be signed; a byte above 0x7F
  // would then be negative and pass the check.
  for (unsigned char c : page) EXPECT_LT(c, 0x80) << "only ASCII: Spanish without accents";
}

}  // namespace
}  // namespace norvo::windows
