// Transport half of the shell's command bridge. Injected by the shell into the top frame of every
// document, at document start, in the shell's own script world: the page's scripts and every
// frame run in other worlds, so they reach neither this script, nor the message handler it posts
// to, nor the per-run invocation key (substituted for the placeholder below). The page half
// (bridge.js, in the page's world) hands each call over through a private DOM node: the two
// halves meet once, before any page script runs, whichever of them is injected first.
(function () {
  'use strict';
  var key = '@NORVO_INVOKE_KEY@';
  var handlers = window.webkit && window.webkit.messageHandlers;
  // The engine fires `navigate` here only for navigations of the top frame that this document, or
  // one of its origin, starts; never for one a frame of another origin starts. The shell judges a
  // top navigation it was not told of as a frame's.
  var reports = handlers && handlers['norvo-navigation'];
  var navigation = window.navigation;
  if (reports && navigation && typeof navigation.addEventListener === 'function') {
    var report = reports.postMessage.bind(reports);
    navigation.addEventListener('navigate', function (event) {
      if (event.isTrusted && !event.destination.sameDocument) {
        report(event.destination.url);
      }
    });
  }
  var channel = handlers && handlers.norvo;
  if (!channel) {
    return;
  }
  var post = channel.postMessage.bind(channel);
  var doc = document;
  var COMMENT_NODE = 8;
  // A longer message crosses in parts of at most this many UTF-16 units: the engine loses a
  // message it cannot get the memory for without an answer, and a part needs little.
  var PART = 262144;
  var NEXT_PART = 'more';
  var nonAscii = /[^\x00-\x7f]/;
  var partCalls = 0;
  var partQueue = Promise.resolve();

  // The length of `text` written as UTF-8, which the client takes in one piece up front.
  function utf8Length(text) {
    if (!nonAscii.test(text)) {
      return text.length;
    }
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      // Each half of a surrogate pair counts 2 of the pair's 4 bytes.
      n += c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c <= 0xdfff) ? 2 : 3;
    }
    return n;
  }

  // Posts the parts of one message in turn, each after the client asked for it; resolves with
  // the client's reply to the last one, or to the part it refused.
  function postParts(text) {
    var id = String(++partCalls);
    var header = '{"key":"' + key + '","part":"' + id + '","bytes":' + utf8Length(text);
    function from(at, index) {
      var end = Math.min(at + PART, text.length);
      var unit = text.charCodeAt(end - 1);
      if (end < text.length && unit >= 0xd800 && unit <= 0xdbff) {
        end--;  // a surrogate pair stays in one part
      }
      var last = end >= text.length;
      var part = header + ',"index":' + index + ',"last":' + last + '}\n' + text.slice(at, end);
      return post(part).then(function (reply) {
        return reply === NEXT_PART && !last ? from(end, index + 1) : reply;
      });
    }
    return from(0, 0);
  }

  // Large messages go one at a time, so their parts never interleave.
  function send(text) {
    if (text.length <= PART) {
      return post(text);
    }
    var sent = partQueue.then(function () {
      return postParts(text);
    });
    partQueue = sent.then(null, function () {});
    return sent;
  }

  function connect(event) {
    var node = event.target;
    if (!node || node.nodeType !== COMMENT_NODE) {
      return;
    }
    event.stopImmediatePropagation();
    doc.removeEventListener('norvo-bridge-connect', connect, true);
    // Each reply is the node's text while one reused event is dispatched (see bridge.js).
    var replyEvent = new Event('norvo-bridge-reply');
    function answer(id, text) {
      node.data = id + ':' + text;
      node.dispatchEvent(replyEvent);
    }
    // A call is "ID:MEMBERS", the message's members after the key, written by the page half as
    // the node's text.
    node.addEventListener('norvo-bridge-call', function () {
      var text = node.data;
      var colon = text.indexOf(':');
      var id = text.slice(0, colon);
      send('{"key":"' + key + '",' + text.slice(colon + 1) + '}').then(function (reply) {
        // A released reply of a dropped call comes back as undefined: not a string.
        answer(id, typeof reply === 'string' ? 's' + reply : 'n');
      }, function (error) {
        answer(id, 'e' + String(error && error.message ? error.message : error));
      });
    });
    node.dispatchEvent(new Event('norvo-bridge-connected'));
  }

  doc.addEventListener('norvo-bridge-connect', connect, true);
  // Wakes the page half when it was injected first and is waiting.
  doc.dispatchEvent(new Event('norvo-bridge-ready'));
})();
