// Page half of the shell's command bridge. Injected by the shell into the top frame of every
// document, before the application's own scripts, in the page's world. It defines
// window.__NORVO_IPC__ and hands each call to the transport half (bridge_world.js), which runs in
// the shell's own script world, holds the invocation key and posts to the message handler: no
// key, and no handler, exists in this world or in any frame. Every function used after injection
// is captured here first, so page scripts that patch globals see neither calls nor replies.
(function () {
  'use strict';
  var FunctionProto = Function.prototype;
  var uncurry = FunctionProto.bind.bind(FunctionProto.call);
  var PromiseCtor = Promise;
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
  var createObject = Object.create;
  var EventCtor = Event;
  var EventTargetProto = EventTarget.prototype;
  var listen = uncurry(EventTargetProto.addEventListener);
  var unlisten = uncurry(EventTargetProto.removeEventListener);
  var dispatch = uncurry(EventTargetProto.dispatchEvent);
  var dataOf = getter(CharacterData.prototype, 'data');
  var setData = uncurry(Object.getOwnPropertyDescriptor(CharacterData.prototype, 'data').set);
  var appendChild = uncurry(Node.prototype.appendChild);
  var removeChild = uncurry(Node.prototype.removeChild);
  var indexOf = uncurry(String.prototype.indexOf);
  var slice = uncurry(String.prototype.slice);
  var charAt = uncurry(String.prototype.charAt);
  var doc = document;

  // The engine's navigation events are on for the shell's own script world only: the page keeps
  // the environment it had without them.
  var navigationNames = ['navigation', 'Navigation', 'NavigateEvent', 'NavigationDestination',
    'NavigationHistoryEntry', 'NavigationTransition', 'NavigationCurrentEntryChangeEvent',
    'NavigationActivation', 'NavigationPrecommitController'];
  for (var n = 0; n < navigationNames.length; n++) {
    try {
      delete window[navigationNames[n]];
    } catch (_) {
      // Not configurable: left as the engine made it.
    }
  }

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
    // Only the page's own value is handed to the JSON writer.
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

  // The private channel to the transport half: a comment node that only the two halves hold.
  // It is in the document only while the halves meet, before any page script runs. A call or a
  // reply is the node's text, read by the other half while the event that announces it is
  // dispatched (synchronously); the one event of each kind is dispatched again for every call.
  var node = doc.createComment('');
  var callEvent = new EventCtor('norvo-bridge-call');
  var connected = false;
  var waiting = [];
  var pending = createObject(null);
  var nextId = 0;

  function send(text) {
    setData(node, text);
    dispatch(node, callEvent);
  }

  function connect() {
    try {
      appendChild(doc, node);
      dispatch(node, new EventCtor('norvo-bridge-connect', { bubbles: true }));
      removeChild(doc, node);
    } catch (_) {
      // Not yet: the transport half's ready event calls again.
    }
  }

  listen(node, 'norvo-bridge-connected', function () {
    if (connected) {
      return;
    }
    connected = true;
    unlisten(doc, 'norvo-bridge-ready', connect, true);
    for (var i = 0; i < waiting.length; i++) {
      send(waiting[i]);
    }
    waiting = [];
  });

  // A reply is "ID:" then 's' and the reply text, 'n' (no text), or 'e' and an error.
  listen(node, 'norvo-bridge-reply', function () {
    var text = dataOf(node);
    var colon = indexOf(text, ':');
    var id = slice(text, 0, colon);
    var call = pending[id];
    if (!call) {
      return;
    }
    delete pending[id];
    var kind = charAt(text, colon + 1);
    var rest = slice(text, colon + 2);
    try {
      call[0](kind === 's' ? settle(rest) : kind === 'n' ? settle(undefined) : failed(rest));
    } catch (error) {
      call[1](error);
    }
  });

  // One promise per call, settled once by its reply.
  function invoke(cmd, args) {
    var members;
    try {
      members = '"cmd":' + stringify(StringCtor(cmd)) + ',"payload":' + payloadText(args);
    } catch (e) {
      return rejected(StringCtor(e));
    }
    var id = StringCtor(++nextId);
    var promise = new PromiseCtor(function (resolve, reject) {
      pending[id] = [resolve, reject];
    });
    // The reply crosses as one JSON string, so member order is the native side's.
    if (connected) {
      send(id + ':' + members);
    } else {
      waiting[waiting.length] = id + ':' + members;
    }
    return promise;
  }

  listen(doc, 'norvo-bridge-ready', connect, true);
  connect();

  defineProperty(window, '__NORVO_IPC__', {
    value: freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
