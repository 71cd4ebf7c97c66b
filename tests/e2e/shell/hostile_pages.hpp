/*
 * Maps URL paths to complete HTML documents whose scripts strain the bridge and send their
 * verdicts back through report. Four of them form a chain: /surrogates.html moves on to
 * /order.html, then /attack.html, then /hostile.html, which calls finish. The first two pass
 * location.search along because the third reads its iframe address from the frame parameter; the
 * last hop drops it. /flood.html stands apart, reads the same parameter and finishes by itself.
 * Verdicts are awaited before the next step, since a navigation or finish could cut off a call
 * still in flight.
 */
#pragma once
// Pages that push the bridge where real pages and hostile frames go: lone surrogates, many
// identical calls, deeply nested messages, patched globals, frames that flood, downloads.

#include <map>
#include <string>

#include "pages.hpp"

namespace norvo::shell_e2e {

inline std::map<std::string, std::string> hostile_pages() {
  std::map<std::string, std::string> p;
  p["/surrogates.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  var ipc = window.__NORVO_IPC__;
  var cases = [
    ['echo', {s: 'a\ud800b'}, 'resolved', function (v) { return v.s === 'a\ufffdb'; }],
    ['echo', {s: '\udc00', pair: '\ud83d\ude00', k: {'\ud800': 1}}, 'resolved', function (v) {
      return v.s === '\ufffd' && v.pair === '\ud83d\ude00' && v.k['\ufffd'] === 1; }],
    ['echo', ['\ud800\ud800'], 'resolved', function (v) { return v[0] === '\ufffd\ufffd'; }],
    ['fail', {value: 'x\ud800'}, 'rejected', function (v) { return v === 'x\ufffd'; }],
    ['shell:path.join', {paths: ['a\ud800', 'b']}, 'resolved', function (v) { return v === 'a\ufffd/b'; }],
    ['no\ud800such', {}, 'rejected', function (v) { return v === 'Command no\ufffdsuch not found'; }]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var r = await settle(ipc.invoke(c[0], c[1]), 3000);
    await report('lone surrogate answered: ' + c[0] + ' #' + i, r.state === c[2] && c[3](r.value),
                 JSON.stringify(r));
  }
  location.href = 'test://app/order.html' + location.search;
})();
</script></head><body>surrogates</body></html>)JS";

  // The member names of each answer are joined in the order they arrive and counted per distinct
  // text, so one single key with the full count proves that no answer differed. For the window
  // size that is 50 calls in sequence plus 150 at once, 200 in all; for the printers it is 100
  // calls with two entries each, again 200. The same helper would be useless here because it sorts
  // members first.
  p["/order.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  var ipc = window.__NORVO_IPC__;
  var orders = {};
  var note = function (v) { var k = Object.keys(v).join(','); orders[k] = (orders[k] || 0) + 1; };
  for (var i = 0; i < 50; i++) note(await ipc.invoke('shell:window.inner_size'));
  var many = [];
  for (i = 0; i < 150; i++) many.push(ipc.invoke('shell:window.inner_size'));
  (await Promise.all(many)).forEach(note);
  await report('inner_size members always width then height',
               Object.keys(orders).length === 1 && orders['width,height'] === 200, JSON.stringify(orders));
  orders = {};
  for (i = 0; i < 100; i++) (await ipc.invoke('printers')).forEach(note);
  await report('PrinterInfo members always in declaration order',
               Object.keys(orders).length === 1 &&
               orders['kind,address,port,vendor_id,product_id,description'] === 200, JSON.stringify(orders));
  location.href = 'test://app/attack.html' + location.search;
})();
</script></head><body>order</body></html>)JS";

  // deep(n) wraps the number 1 in n arrays. 120 levels must pass, being under the 128 named in the
  // error text; 1,000 must fail with exactly that text; at 100,000 a rejection with some string is
  // enough. The echo calls with alive in between show that the bridge still answers afterwards.
  // The message listener is added before the iframe, so its message cannot be missed, and a silent
  // frame yields 'frame timed out' after 15 s, which fails the comparison.
  p["/attack.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  var ipc = window.__NORVO_IPC__;
  var deepText = function (n) { return '['.repeat(n) + ']'.repeat(n); };
  // The handler lives in the shell's own script world: the page cannot even post the attack.
  var handlers = window.webkit && window.webkit.messageHandlers;
  await report('attack with an empty key cannot be posted: no handler in the page\'s world',
               !(handlers && handlers.norvo), typeof window.webkit);
  var r = await settle(ipc.invoke('echo', {alive: 1}), 3000);
  await report('client answers after the attack', r.state === 'resolved' && r.value.alive === 1,
               JSON.stringify(r));
  var deep = function (n) { var v = 1; for (var i = 0; i < n; i++) v = [v]; return v; };
  r = await settle(ipc.invoke('echo', deep(1000)), 5000);
  await report('right key, 1,000 levels: failure reply', r.state === 'rejected' &&
               r.value === 'invalid bridge message: nested deeper than 128 levels', JSON.stringify(r));
  r = await settle(ipc.invoke('echo', deep(100000)), 10000);
  await report('right key, 100,000 levels: rejected', r.state === 'rejected' &&
               typeof r.value === 'string', JSON.stringify(r).slice(0, 300));
  r = await settle(ipc.invoke('echo', deep(120)), 3000);
  await report('right key, 120 levels: answered', r.state === 'resolved', JSON.stringify(r).slice(0, 100));
  // The same attack from a frame of another loopback origin.
  var frameDone = new Promise(function (resolve) {
    window.addEventListener('message', function (e) { resolve(e.data); });
  });
  var frame = document.createElement('iframe');
  frame.src = new URLSearchParams(location.search).get('frame');
  document.body.appendChild(frame);
  var fromFrame = await Promise.race([frameDone, new Promise(function (res) {
    setTimeout(function () { res('frame timed out'); }, 15000); })]);
  await report('another origin\'s frame finds no handler to attack', fromFrame === 'no handler',
               String(fromFrame));
  r = await settle(ipc.invoke('echo', {alive: 2}), 3000);
  await report('client answers after the frame\'s attack', r.state === 'resolved' && r.value.alive === 2,
               JSON.stringify(r));
  location.href = 'test://app/hostile.html';
})();
</script></head><body>attack</body></html>)JS";

  // Every global and prototype the bridge could touch is wrapped to record what it is handed;
  // the key (32 hex digits) must reach none of them, and calls must still work.
  p["/hostile.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  var seen = [];
  var hex = /[0-9a-f]{32}/;
  var originalStringify = JSON.stringify;
  var reflectApply = Reflect.apply;
  var look = function (where, v) {
    try {
      if (typeof v === 'string') { if (hex.test(v)) seen.push(where); return; }
      if (v && typeof v === 'object') {
        Object.keys(v).forEach(function (k) {
          if (typeof v[k] === 'string' && hex.test(v[k])) seen.push(where + '.' + k);
        });
      }
    } catch (e) {}
  };
  var wrap = function (obj, name, where) {
    var original = obj[name];
    Object.defineProperty(obj, name, { configurable: true, writable: true, value: function () {
      look(where, this);
      for (var i = 0; i < arguments.length; i++) look(where, arguments[i]);
      return reflectApply(original, this, arguments);
    }});
  };
  ['toJSON'].forEach(function (n) {
    [Object.prototype, Array.prototype, String.prototype].forEach(function (proto) {
      Object.defineProperty(proto, n, { configurable: true, writable: true, value: function () {
        look('toJSON', this); return typeof this === 'object' ? this : String(this); }});
    });
  });
  wrap(JSON, 'stringify', 'JSON.stringify');
  wrap(JSON, 'parse', 'JSON.parse');
  wrap(Promise.prototype, 'then', 'Promise.prototype.then');
  wrap(Promise, 'resolve', 'Promise.resolve');
  wrap(Function.prototype, 'call', 'Function.prototype.call');
  wrap(Function.prototype, 'apply', 'Function.prototype.apply');
  wrap(Function.prototype, 'bind', 'Function.prototype.bind');
  wrap(Array.prototype, 'join', 'Array.prototype.join');
  wrap(Array.prototype, 'push', 'Array.prototype.push');
  wrap(String.prototype, 'concat', 'String.prototype.concat');
  wrap(String.prototype, 'toString', 'String.prototype.toString');
  wrap(Object, 'freeze', 'Object.freeze');
  wrap(Object, 'defineProperty', 'Object.defineProperty');
  wrap(Object, 'assign', 'Object.assign');
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvo;
  if (channel) {
    try { wrap(channel, 'postMessage', 'postMessage'); } catch (e) {}
    try { wrap(Object.getPrototypeOf(channel), 'postMessage', 'postMessage proto'); } catch (e) {}
  }
  wrap(EventTarget.prototype, 'dispatchEvent', 'EventTarget.prototype.dispatchEvent');
  wrap(EventTarget.prototype, 'addEventListener', 'EventTarget.prototype.addEventListener');
  wrap(Node.prototype, 'appendChild', 'Node.prototype.appendChild');
  wrap(String.prototype, 'slice', 'String.prototype.slice');
  wrap(String.prototype, 'indexOf', 'String.prototype.indexOf');
  [String.prototype, Object.prototype].forEach(function (proto) {
    Object.defineProperty(proto, Symbol.toPrimitive, { configurable: true, value: function (h) {
      look('toPrimitive', this); return originalStringify(this); }});
  });
  ['key', 'cmd', 'payload', 'json', 'bytes', 'ok', 'err'].forEach(function (n) {
    Object.defineProperty(Object.prototype, n, { configurable: true,
      get: function () { look('getter ' + n, this); return undefined; },
      set: function (v) { look('setter ' + n, v); } });
  });
  var ipc = window.__NORVO_IPC__;
  var a = await settle(ipc.invoke('echo', {list: [1, 'two', {three: 3}]}), 3000);
  var b = await settle(ipc.invoke('bytes', new Uint8Array([1, 2, 255])), 3000);
  var c = await settle(ipc.invoke('fail', {value: 'nope'}), 3000);
  var d = await settle(ipc.invoke('echo', new DataView(new Uint8Array([7, 8]).buffer)), 3000);
  var ok = a.state === 'resolved' && a.value.list[1] === 'two' && a.value.list[2].three === 3 &&
           b.state === 'resolved' && b.value.length === 3 && b.value[2] === 255 &&
           c.state === 'rejected' && c.value === 'nope' &&
           d.state === 'rejected' && d.value === 'bytes payload';
  await report('calls work under patched globals', ok,
               originalStringify([a, b, c, d]));
  await report('no patched function saw the key', seen.length === 0, seen.join(','));
  await finish();
})();
</script></head><body>hostile</body></html>)JS";

  // A frame of another origin tries to flood the bridge with wrong-key posts of 1 MiB while
  // the page keeps calling.
  p["/flood.html"] = std::string("<!doctype html><html><head>") + kHelpers + R"JS(
<script>
(async function () {
  await new Promise(function (r) { document.addEventListener('DOMContentLoaded', r); });
  var ipc = window.__NORVO_IPC__;
  var frameSaid = null;
  window.addEventListener('message', function (e) { frameSaid = String(e.data); });
  var frame = document.createElement('iframe');
  frame.src = new URLSearchParams(location.search).get('frame');
  document.body.appendChild(frame);
  var pings = 0, failures = [];
  for (var i = 0; i < 600 && frameSaid === null; i++) {
    var r = await settle(ipc.invoke('echo', {ping: i}), 3000);
    if (r.state === 'resolved' && r.value.ping === i) pings++; else failures.push(JSON.stringify(r));
    await new Promise(function (res) { setTimeout(res, 25); });
  }
  var r = await settle(ipc.invoke('echo', {after: 1}), 3000);
  await report('page calls answered during the frame\'s flood', failures.length === 0 && pings > 0 &&
               r.state === 'resolved', pings + ' ' + failures.slice(0, 3).join(','));
  await ipc.invoke('flood_result', {frame: frameSaid});
  await finish();
})();
</script></head><body>flood</body></html>)JS";
  // /hostile.html saves JSON.stringify and Reflect.apply before patching: forwarding through
  // original.apply would enter the patched apply and recurse. /flood.html pings until its frame
  // speaks or 600 rounds have passed; a frame that stays silent leaves frameSaid null, which the
  // host's comparison with 'no handler' rejects. A page added to this map has to end in finish or
  // lead to a page that does, unless its scenario ends the run from the native side.
  return p;
}

}  // namespace norvo::shell_e2e
