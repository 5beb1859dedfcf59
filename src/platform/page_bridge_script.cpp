/*
 * Supplies two JavaScript texts that relay calls, answers and events between the page and the
 * program. A call in the page gets a number and leaves as an "orvalstream-call" DOM event; the
 * isolated script posts it to the native handler and sends the reply back as "orvalstream-answer"
 * with the same number, which settles the promise. Window events enter through __orvalstreamEmit
 * and reach the page's listeners as "orvalstream-event". The two scripts share only the document,
 * these event names and the JSON layout, so a change to one of them must be made in both.
 */
#include "platform/page_bridge_script.hpp"

namespace orvalstream::platform {

// Returns a view of a string literal, valid for the whole run. The script keeps its own references
// to the DOM and JSON functions, so later replacements by page code do not affect it. Calls 1 and
// 2 may be answered in either order, as each answer is matched by id; the entry is removed first,
// so a repeated answer is ignored. Events go over a copy of the listeners, so a handler may stop
// listening meanwhile.
std::string_view page_bridge_script() {
  return R"js(
// window.orvalstream, the page's way into the program (top frame of the window "main" only):
//
//   invoke(command, args) -> Promise
//     Runs one of the program's commands with `args` (any JSON value, {} when left out). Resolves with
//     the command's JSON result, rejects with the error text, a plain string.
//   shell(service, operation, args) -> Promise
//     The same for the shell's own operations, e.g. shell("window", "toggle_maximize"),
//     shell("dialog", "open", {title, filters: [{name, extensions}], multiple, directory}).
//   listen(event, handler) -> Promise of an async function that stops listening
//     handler({event, payload}) runs for each event the window sends:
//       "resize"      {width, height}
//       "drag-enter"  {paths, position: {x, y}}
//       "drag-over"   {position: {x, y}}
//       "drag-drop"   {paths, position: {x, y}}
//       "drag-leave"  {}
//
// Calls cross as DOM events to a script in an isolated world, the only one the program hears.
(() => {
  if (window.orvalstream) return;
  const doc = document;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;

  const send = (message) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, {resolve, reject});
    message.id = id;
    dispatchEvent.call(doc, new CustomEvent('orvalstream-call', {detail: stringify(message)}));
  });

  addListener.call(doc, 'orvalstream-answer', (e) => {
    if (typeof e.detail !== 'string') return;
    const answer = parse(e.detail);
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });

  addListener.call(doc, 'orvalstream-event', (e) => {
    if (typeof e.detail !== 'string') return;
    const {event, payload} = parse(e.detail);
    for (const listener of [...listeners.values()]) {
      if (listener.event !== event) continue;
      try {
        listener.handler({event, payload});
      } catch (error) {
        console.error(error);
      }
    }
  });

  const invoke = (command, args) =>
    send({kind: 'invoke', command: String(command), args: args === undefined ? {} : args});
  const shell = (service, operation, args) =>
    send({kind: 'shell', service: String(service), operation: String(operation),
          args: args === undefined ? {} : args});
  const listen = async (event, handler) => {
    const id = await shell('event', 'listen', {event: String(event)});
    listeners.set(id, {event: String(event), handler});
    return async () => {
      if (listeners.delete(id)) await shell('event', 'unlisten', {event: String(event), id});
    };
  };

  Object.defineProperty(window, 'orvalstream', {
    value: Object.freeze({invoke, shell, listen}),
    writable: false,
    configurable: false,
  });
})();
)js";
}

// A call whose text cannot be parsed is dropped, as there is no id to answer to. Once the id is
// known, a failed post or an unreadable reply becomes {ok: false, error}, so the page's promise is
// rejected instead of waiting forever. The id is set here, so the native reply need not carry it.
// The handler name is spelled out in the text and does not follow kBridgeHandler.
std::string_view isolated_bridge_script() {
  return R"js(
(() => {
  const handler = window.webkit.messageHandlers.orvalstream;
  const doc = document;
  const answer = (detail) => doc.dispatchEvent(new CustomEvent('orvalstream-answer', {detail}));

  doc.addEventListener('orvalstream-call', async (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try {
      id = JSON.parse(e.detail).id;
    } catch {
      return;
    }
    let reply;
    try {
      reply = JSON.parse(await handler.postMessage(e.detail));
    } catch (error) {
      reply = {ok: false, error: String(error && error.message ? error.message : error)};
    }
    reply.id = id;
    answer(JSON.stringify(reply));
  });

  // The program sends window events through here: a JSON text {event, payload}.
  window.__orvalstreamEmit = (detail) =>
    doc.dispatchEvent(new CustomEvent('orvalstream-event', {detail}));
})();
)js";
}

}  // namespace orvalstream::platform
