#pragma once
// The reference of the bridge benchmark: a bare WebKit script-message round trip.

namespace norvo::bench {

/// Loads a page that awaits `calls` postMessage round trips to a handler that replies at once;
/// returns the page's elapsed milliseconds, or a negative value on failure.
double bare_round_trips_ms(int calls);

}  // namespace norvo::bench
