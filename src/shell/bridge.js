// Page side of the shell's command bridge. Injected by the shell into the top frame of every
// document, before the application's own scripts. The shell substitutes the per-run invocation
// key for the placeholder below; it stays inside this closure and is never a readable global.
(function () {
  'use strict';
  var key = '@NORVO_INVOKE_KEY@';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.norvo;
  if (!channel) {
    return;
  }
  // Kept before the page can replace them.
  var post = channel.postMessage.bind(channel);
  var PromiseCtor = Promise;
  var Uint8ArrayCtor = Uint8Array;
  var isView = ArrayBuffer.isView;
  var ArrayBufferCtor = ArrayBuffer;
  var hasOwn = Object.prototype.hasOwnProperty;
  var stringify = JSON.stringify;

  function bytesOf(args) {
    var view = args instanceof ArrayBufferCtor
      ? new Uint8ArrayCtor(args)
      : new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength);
    var out = new Array(view.length);
    for (var i = 0; i < view.length; i++) {
      out[i] = view[i];
    }
    return out;
  }

  function payloadOf(args) {
    if (args instanceof ArrayBufferCtor || isView(args)) {
      return { bytes: bytesOf(args) };
    }
    return { json: args === undefined ? {} : args };
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var message;
      try {
        // A string crosses to the native side several times faster than an object.
        message = stringify({ cmd: String(cmd), key: key, payload: payloadOf(args) });
      } catch (e) {
        reject(String(e));
        return;
      }
      post(message).then(function (envelope) {
        if (envelope && hasOwn.call(envelope, 'ok')) {
          resolve(envelope.ok);
        } else if (envelope && hasOwn.call(envelope, 'err')) {
          reject(envelope.err);
        } else {
          reject('invalid reply from the shell');
        }
      }, function (error) {
        reject(String(error && error.message ? error.message : error));
      });
    });
  }

  Object.defineProperty(window, '__NORVO_IPC__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
