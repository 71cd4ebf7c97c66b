/*
 * Supplies the test documents and the JavaScript helpers that link them to the host. A page's
 * script calls commands over the bridge, passes the promise to settle so that a rejection or a
 * silence becomes a plain value, and sends its verdict with report, which the host turns into a
 * test expectation. /index.html leads to /second.html; the other documents are opened directly by
 * a scenario or exist as targets for navigation. A page that drives its scenario awaits its
 * reports before calling finish, because finish can end the run.
 */
#pragma once
// Pages served by the test host on its custom scheme "test" (test://app/<name>).

#include <map>
#include <string>

namespace norvo::shell_e2e {

/// Helpers every page loads first: report(name, ok, detail), finish(), settle(promise, ms).
inline const char* kHelpers = R"JS(
<script>
function report(name, ok, detail) {
  return window.__NORVO_IPC__.invoke('report', {name: name, ok: !!ok, detail: String(detail)});
}
window.addEventListener('error', function (e) { report('page error', false, e.message); });
window.addEventListener('unhandledrejection', function (e) { report('page rejection', false, String(e.reason)); });
function finish() { return window.__NORVO_IPC__.invoke('finish', {}); }
function settle(p, ms) {
  return Promise.race([
    p.then(function (v) { return {state: 'resolved', value: v}; },
           function (e) { return {state: 'rejected', value: e}; }),
    new Promise(function (r) { setTimeout(function () { r({state: 'pending'}); }, ms); })
  ]);
}
// Member order is not part of a JSON value: compare with members sorted at every level.
function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === 'object') {
    var out = {};
    Object.keys(v).sort().forEach(function (k) { out[k] = canonical(v[k]); });
    return out;
  }
  return v;
}
function same(a, b) { return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b)); }
</script>
)JS";

// An exception inside a page's async script does not go unnoticed: the unhandledrejection listener
// in kHelpers reports it as a failed check. The script stops there, though, and does not reach
// finish, so the process then runs on until the time limit in the host's main. When adding a page,
// give its calls a limit with settle so that one lost answer costs seconds and not the whole run.
inline std::map<std::string, std::string> pages() {
  std::map<std::string, std::string> p;
  // The expected list a, object, b is written by the init scripts of pages_scenario. The middle
  // entry is the result of typeof on the bridge global, taken by the first init script, so it
  // proves that the bridge was installed before that script ran. window.__early is the promise of
  // a call made by the third one, before this script existed. The move to the next page comes
  // last, after the awaited reports.
  p["/index.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  await report('scheme response is html', document.contentType === 'text/html', document.contentType);
  await report('user agent from the window settings', navigator.userAgent === 'NorvoShellTest/1.0',
               navigator.userAgent);
  await report('init scripts ran in order after the bridge', same(window.__order, ['a', 'object', 'b']),
               JSON.stringify(window.__order));
  var early = await settle(window.__early, 3000);
  await report('a call made at document start is answered',
               early.state === 'resolved' && early.value.early === 1, JSON.stringify(early));
  location.href = 'test://app/second.html';
})();
</script></head><body>index</body></html>)JS";
  // A navigation brings a new window object, so the list has three entries again only if the init
  // scripts ran once more, and once each. The hook in pages_scenario refuses URLs containing
  // 'blocked'; the 700 ms pause gives that load time to happen if it were let through. Next, both
  // ways to ask for a new window are tried, and after 500 ms the shell must still list main alone.
  // The host checks afterwards that its hook saw these URLs.
  p["/second.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  await report('init scripts ran again after navigation', same(window.__order, ['a', 'object', 'b']),
               JSON.stringify(window.__order));
  location.href = 'test://app/blocked.html';
  await new Promise(function (r) { setTimeout(r, 700); });
  await report('refused navigation keeps the page', location.pathname === '/second.html', location.href);
  var popup = window.open('test://app/popup.html');
  var a = document.createElement('a');
  a.href = 'test://app/popup2.html'; a.target = '_blank'; document.body.appendChild(a); a.click();
  await new Promise(function (r) { setTimeout(r, 500); });
  var list = await window.__NORVO_IPC__.invoke('shell:window.list');
  await report('window.open opens no window', popup === null && same(list, ['main']),
               String(popup) + ' ' + JSON.stringify(list));
  await finish();
})();
</script></head><body>second</body></html>)JS";
  // Holds no script on purpose: if the refused navigation did load it, the checks and the finish
  // call of /second.html would be gone with the old document, and the run would not end normally.
  p["/blocked.html"] = "<!doctype html><html><body>must never load</body></html>";
  // Exists so that the absence of a popup is due to the shell and not to a 404. /popup2.html has
  // no entry, since what matters for it is that its URL reaches the navigation hook.
  p["/popup.html"] = "<!doctype html><html><body>popup</body></html>";
  // Order matters in places. The full-screen state is polled first, up to 50 times with 100 ms
  // pauses, because it may settle after the page starts; the size check of 1920 by 1080 relies on
  // it and on a display of that size. The Uint16Array holding 258, which is 1 * 256 + 2, must
  // arrive as the bytes 2, 1, in little-endian order. shell:tray.new is granted in test_config and
  // so fails as not supported, while shell:window.set_fullscreen is not granted and fails at the
  // access check.
  p["/bridge.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  var ipc = window.__NORVO_IPC__;
  var d = Object.getOwnPropertyDescriptor(window, '__NORVO_IPC__');
  await report('bridge global is fixed', d && !d.writable && !d.configurable, JSON.stringify(d));
  var r = await settle(ipc.invoke('echo', {a: 1, s: 'x', n: null, l: [1, 'b']}), 3000);
  await report('ok envelope resolves with the value',
               r.state === 'resolved' && same(r.value, {a: 1, l: [1, 'b'], n: null, s: 'x'}), JSON.stringify(r));
  r = await settle(ipc.invoke('fail', {value: {code: 3, text: 'boom'}}), 3000);
  await report('err envelope rejects with the value',
               r.state === 'rejected' && r.value.code === 3 && r.value.text === 'boom', JSON.stringify(r));
  r = await settle(ipc.invoke('fail', {value: 'Direccion invalida'}), 3000);
  await report('err envelope rejects with a string', r.state === 'rejected' && r.value === 'Direccion invalida',
               JSON.stringify(r));
  var evil = "'); window.__pwned = 1; ('\"<\/script><script>window.__pwned = 2<\/script>";
  r = await settle(ipc.invoke('echo', {v: evil}), 3000);
  await report('a value that looks like script does not run',
               r.state === 'resolved' && r.value.v === evil && window.__pwned === undefined, JSON.stringify(r));
  r = await settle(ipc.invoke('bytes', new Uint8Array([0, 1, 127, 128, 255])), 3000);
  await report('typed array travels as bytes', r.state === 'resolved' && same(r.value, [0, 1, 127, 128, 255]),
               JSON.stringify(r));
  r = await settle(ipc.invoke('bytes', new Uint8Array([9, 8, 7, 6]).buffer), 3000);
  await report('ArrayBuffer travels as bytes', r.state === 'resolved' && same(r.value, [9, 8, 7, 6]),
               JSON.stringify(r));
  r = await settle(ipc.invoke('bytes', new Uint16Array([258]).subarray(0)), 3000);
  await report('a wider typed array travels as its bytes', r.state === 'resolved' && same(r.value, [2, 1]),
               JSON.stringify(r));
  r = await settle(ipc.invoke('echo', Object.assign(Object.create(null), {a: 1})), 3000);
  await report('an object without a prototype travels as JSON', r.state === 'resolved' && same(r.value, {a: 1}),
               JSON.stringify(r));
  r = await settle(ipc.invoke('echo', new (class Cart { constructor() { this.n = 2; } })()), 3000);
  await report('a class instance travels as JSON', r.state === 'resolved' && same(r.value, {n: 2}),
               JSON.stringify(r));
  r = await settle(ipc.invoke('echo', new Uint8Array([5])), 3000);
  await report('json command sees a bytes payload', r.state === 'rejected' && r.value === 'bytes payload',
               JSON.stringify(r));
  r = await settle(ipc.invoke('Echo'), 3000);
  await report('unknown command', r.state === 'rejected' && r.value === 'Command Echo not found', JSON.stringify(r));
  // The message handler exists in the shell's own script world only: the page cannot post to it.
  await report('no message handler in the page\'s world',
               !(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvo),
               typeof window.webkit);
  var hex = /[0-9a-f]{32}/;
  var leaks = [];
  Object.getOwnPropertyNames(window).forEach(function (k) {
    var v;
    try { v = window[k]; } catch (e) { return; }
    if (hex.test(k) || (typeof v === 'string' && hex.test(v))) leaks.push(k);
    if (v && typeof v === 'object' && k !== 'window' && k !== 'self' && k !== 'top' && k !== 'parent' && k !== 'frames') {
      try { if (hex.test(JSON.stringify(v) || '')) leaks.push(k); } catch (e) {}
    }
  });
  // The page's own stale key (zeros) is the only 32-digit run it may hold.
  if (hex.test(document.documentElement.outerHTML.split('0'.repeat(32)).join(''))) leaks.push('document');
  if (hex.test(String(ipc.invoke))) leaks.push('invoke source');
  await report('key appears in no page global', leaks.length === 0, leaks.join(','));
  r = await settle(ipc.invoke('shell:path.join', {paths: ['a', 'b/../c', 'd.txt']}), 3000);
  await report('path built-in', r.state === 'resolved' && r.value === 'a/c/d.txt', JSON.stringify(r));
  r = await settle(ipc.invoke('shell:app.name'), 3000);
  await report('app built-in', r.state === 'resolved' && r.value === 'Shell Test', JSON.stringify(r));
  r = await settle(ipc.invoke('shell:tray.new'), 3000);
  await report('granted built-in the shell lacks',
               r.state === 'rejected' && r.value === 'Command shell:tray.new not supported', JSON.stringify(r));
  var fs = {state: 'none'};
  for (var i = 0; i < 50; i++) {
    fs = await settle(ipc.invoke('shell:window.is_fullscreen'), 3000);
    if (fs.state === 'resolved' && fs.value === true) break;
    await new Promise(function (res) { setTimeout(res, 100); });
  }
  await report('granted built-in: is_fullscreen in a fullscreen main window',
               fs.state === 'resolved' && fs.value === true, JSON.stringify(fs));
  r = await settle(ipc.invoke('shell:window.set_fullscreen', {fullscreen: false}), 3000);
  await report('refused built-in', r.state === 'rejected' &&
               r.value === 'Command shell:window.set_fullscreen not allowed by ACL', JSON.stringify(r));
  r = await settle(ipc.invoke('shell:window.inner_size'), 3000);
  await report('inner size in logical pixels', r.state === 'resolved' && r.value.width === 1920 && r.value.height === 1080,
               JSON.stringify(r));
  // Built-in arguments are bound like the program commands' arguments, with the same texts.
  r = await settle(ipc.invoke('shell:window.inner_size', {label: 5}), 3000);
  await report('built-in argument of the wrong type', r.state === 'rejected' && r.value ===
               'invalid args `label` for command `shell:window.inner_size`: invalid type: integer `5`, expected a string',
               JSON.stringify(r));
  r = await settle(ipc.invoke('shell:window.inner_size', {label: 'nope'}), 3000);
  await report('built-in on a window that does not exist',
               r.state === 'rejected' && r.value === 'window `nope` not found', JSON.stringify(r));
  r = await settle(ipc.invoke('shell:path.join', new Uint8Array([1])), 3000);
  await report('built-in called with a bytes payload', r.state === 'rejected' && r.value ===
               'invalid args `paths` for command `shell:path.join`: command shell:path.join expected a value ' +
               'for key paths but the IPC call used a bytes payload', JSON.stringify(r));
  await finish();
})();
</script></head><body>bridge</body></html>)JS";
  p["/splash.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  var r = await settle(window.__NORVO_IPC__.invoke('shell:window.is_fullscreen'), 3000);
  await report('built-in refused for the splash window', r.state === 'rejected' &&
               r.value === 'Command shell:window.is_fullscreen not allowed by ACL', JSON.stringify(r));
  r = await settle(window.__NORVO_IPC__.invoke('echo', {from: 'splash'}), 3000);
  await report('program command from the splash window', r.state === 'resolved' && r.value.from === 'splash',
               JSON.stringify(r));
  await finish();
})();
</script></head><body>splash</body></html>)JS";
  // The call is made during parsing and its promise is ignored. There is no finish either: the
  // handler in answer_limit_scenario requests the exit itself once it has kept the main loop busy
  // long enough.
  p["/block.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>window.__NORVO_IPC__.invoke('block', {});</script></head><body>block</body></html>)JS";
  // Makes no bridge call, for scenarios that drive the window from native code. Such a scenario
  // has to close the window or call exit itself, as nothing on this page ends the run.
  p["/plain.html"] = "<!doctype html><html><body>plain</body></html>";
  return p;
}

}  // namespace norvo::shell_e2e
