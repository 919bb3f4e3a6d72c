/*
 * Builds the scripts that connect a page with the program: one installs window.__WM__, the other
 * delivers an event to it. A page's call leaves through invoke as JSON text with cmd and args, and
 * the text that comes back holds ok with either a value or an error, which settles the promise. In
 * the other direction, event_script calls __WM_DISPATCH__, which finds the callbacks by event
 * name. Values from C++ enter both scripts through literal().
 */
#include "window-shell/bridge.h"

namespace wm::shell {

namespace {

// ASCII-only JSON is a valid script literal whatever the text holds.
std::string literal(const Json& value) {
  // Invalid UTF-8 turns into the replacement character instead of making dump() throw, and the
  // indent of -1 keeps the literal on one line.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The early return makes a second run in the same page harmless, so listeners already registered
// survive it. Dispatching walks a copy of the callbacks, so one that stops listening does not
// disturb the round, and one that throws does not keep the rest from running. An unlisten function
// checks that its set is still the registered one, so calling it twice reports nothing twice.
// onCloseRequested starts watching after its listener is in place, so no close request arrives
// before there is a callback for it.
constexpr const char* kBridge = R"js(
(function () {
  'use strict';
  if (window.__WM__) return;
  var handler = window.webkit.messageHandlers.wm;
  var listeners = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return handler.postMessage(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  // The program holds a page's events until it listens for their names; it learns of the
  // first listener and of the last one going.
  function tellListening(event, on) {
    invoke('wm|listen', { event: String(event), on: on }).catch(function () {});
  }

  function listen(event, callback) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    var set = listeners.get(event);
    set.set(id, callback);
    if (set.size === 1) tellListening(event, true);
    return Promise.resolve(function () {
      if (!set.delete(id) || set.size > 0 || listeners.get(event) !== set) return;
      listeners.delete(event);
      tellListening(event, false);
    });
  }

  Object.defineProperty(window, '__WM_DISPATCH__', {
    value: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      Array.from(set.values()).forEach(function (callback) {
        try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  });

  function windowRef(label) {
    function call(cmd) { return invoke(cmd, { label: label }); }
    return Object.freeze({
      label: label,
      show: function () { return call('wm|window_show'); },
      hide: function () { return call('wm|window_hide'); },
      setFocus: function () { return call('wm|window_focus'); },
      close: function () { return call('wm|window_destroy'); },
      // The callback takes over the close: unless it calls event.preventDefault(), the window is
      // closed after it ran.
      onCloseRequested: function (callback) {
        return listen('wm://close-requested', function (e) {
          if (!e.payload || e.payload.label !== label) return;
          var prevented = false;
          var event = { label: label, preventDefault: function () { prevented = true; } };
          Promise.resolve().then(function () { return callback(event); })
            .catch(function (err) { console.error(err); })
            .then(function () { if (!prevented) return call('wm|window_destroy'); })
            .catch(function () {});
        }).then(function (unlisten) {
          return invoke('wm|window_watch_close', { label: label, on: true }).then(function () {
            return function () {
              unlisten();
              invoke('wm|window_watch_close', { label: label, on: false }).catch(function () {});
            };
          });
        });
      }
    });
  }

  Object.defineProperty(window, '__WM__', {
    value: Object.freeze({
      label: __LABEL__,
      invoke: invoke,
      listen: listen,
      emit: function (event, payload) {
        return invoke('wm|emit', { event: event, payload: payload === undefined ? null : payload });
      },
      locale: function () { return invoke('wm|locale'); },
      openLink: function (url) { return invoke('wm|open_link', { url: url }); },
      window: Object.freeze({
        current: function () { return windowRef(__LABEL__); },
        get: function (label) {
          return invoke('wm|window_exists', { label: label }).then(function (exists) {
            return exists ? windowRef(label) : null;
          });
        },
        create: function (label, options) {
          return invoke('wm|window_create', { label: label, options: options || {} })
            .then(function () { return windowRef(label); });
        }
      })
    })
  });
})();
)js";

}  // namespace

// The label goes in as a quoted literal, so the marker stands bare in the script: for the window
// main, "label: __LABEL__" becomes "label: "main"". Quotes or backslashes in a label are escaped
// and cannot end the string.
std::string bridge_script(const std::string& window_label) {
  std::string script = kBridge;
  const std::string marker = "__LABEL__";
  const std::string label = literal(window_label);
  // The search goes on behind the inserted text. A label that itself contains the marker would
  // otherwise be found again and again, and the loop would not end.
  for (auto pos = script.find(marker); pos != std::string::npos;
       pos = script.find(marker, pos + label.size())) {
    script.replace(pos, marker.size(), label);
  }
  return script;
}

// For the event ping with the payload {"n":1} the call reads __WM_DISPATCH__("ping", {"n":1}). The
// test in front of it makes the script do nothing in a page where the bridge has not run.
std::string event_script(const std::string& event, const Json& payload) {
  return "window.__WM_DISPATCH__ && window.__WM_DISPATCH__(" + literal(event) + ", " +
         literal(payload) + ");";
}

}  // namespace wm::shell
