// Page side of the shell's command bridge. Injected by the shell into the top frame of every
// document, before the application's own scripts. The shell substitutes the per-run invocation
// key for the placeholder below; it stays inside this closure and is never a readable global.
// Every function used after injection is captured here first, and the key only ever meets
// string concatenation and the captured postMessage: no function the page can reach sees it.
(function () {
  'use strict';
  var key = '@NORVO_INVOKE_KEY@';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.norvo;
  if (!channel) {
    return;
  }
  var FunctionProto = Function.prototype;
  var uncurry = FunctionProto.bind.bind(FunctionProto.call);
  var post = FunctionProto.bind.call(channel.postMessage, channel);
  var then = uncurry(Promise.prototype.then);
  var rejected = FunctionProto.bind.call(Promise.reject, Promise);
  var Uint8ArrayCtor = Uint8Array;
  var isView = ArrayBuffer.isView;
  var isArray = Array.isArray;
  var getPrototypeOf = Object.getPrototypeOf;
  var ObjectProto = Object.prototype;
  var isArrayBuffer = uncurry(Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get);
  function getter(proto, name) {
    return uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
  }
  var TypedArrayProto = Object.getPrototypeOf(Uint8Array.prototype);
  var typed = [getter(TypedArrayProto, 'buffer'), getter(TypedArrayProto, 'byteOffset'),
    getter(TypedArrayProto, 'byteLength')];
  var dataView = [getter(DataView.prototype, 'buffer'), getter(DataView.prototype, 'byteOffset'),
    getter(DataView.prototype, 'byteLength')];
  var viewLength = typed[2];
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var StringCtor = String;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;

  function arrayBuffer(value) {
    try {
      isArrayBuffer(value);
      return true;
    } catch (_) {
      return false;
    }
  }

  // The byte list as JSON text, from the bytes themselves (no page-reachable method is called).
  function bytesText(args) {
    var view;
    if (arrayBuffer(args)) {
      view = new Uint8ArrayCtor(args);
    } else {
      var parts = typed;
      try {
        parts[2](args);
      } catch (_) {
        parts = dataView;
      }
      view = new Uint8ArrayCtor(parts[0](args), parts[1](args), parts[2](args));
    }
    var n = viewLength(view);
    var text = '[';
    for (var i = 0; i < n; i++) {
      text += (i ? ',' : '') + view[i];
    }
    return text + ']';
  }

  // True for an ArrayBuffer or a view of one. Values that cannot be either are settled without
  // the throwing brand check: an exception per call costs more than the whole round trip.
  function bytesArgument(args) {
    if (typeof args !== 'object' || args === null || isArray(args)) {
      return false;
    }
    if (isView(args)) {
      return true;
    }
    var proto = getPrototypeOf(args);
    return proto !== ObjectProto && proto !== null && arrayBuffer(args);
  }

  function payloadText(args) {
    if (bytesArgument(args)) {
      return '{"bytes":' + bytesText(args) + '}';
    }
    // Only the page's own value is handed to the JSON writer; the key is added afterwards.
    var json = stringify(args === undefined ? {} : args);
    return typeof json === 'string' ? '{"json":' + json + '}' : '{}';
  }

  // The envelope's value, or a throw of its error: the promise `then` returns settles with it.
  function settle(text) {
    var envelope;
    try {
      envelope = parse(text);
    } catch (_) {
      throw 'invalid reply from the shell';
    }
    if (envelope && hasOwn(envelope, 'ok')) {
      return envelope.ok;
    }
    if (envelope && hasOwn(envelope, 'err')) {
      throw envelope.err;
    }
    throw 'invalid reply from the shell';
  }

  function failed(error) {
    throw StringCtor(error && error.message ? error.message : error);
  }

  // One promise per call: the one `then` makes from the message's own reply promise.
  function invoke(cmd, args) {
    var message;
    try {
      message = '{"key":"' + key + '","cmd":' + stringify(StringCtor(cmd)) +
          ',"payload":' + payloadText(args) + '}';
    } catch (e) {
      return rejected(StringCtor(e));
    }
    // The reply crosses as one JSON string, so member order is the native side's.
    return then(post(message), settle, failed);
  }

  defineProperty(window, '__NORVO_IPC__', {
    value: freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
