// The IPC bridge, loaded before any page script (the desktop window also injects it at
// document start). window.__TQ__:
//   invoke(command, args)  -> promise of the command's value; rejects with its error as
//                             sent (a string, or an object such as {code, message})
//   listen(event, cb)      -> promise of a handler id; cb({event, id, payload})
//   unlisten(event, id)    -> promise
//   emit(event, payload)   -> promise; the back end's listeners of that event receive it
// Shell functions are commands named "plugin:<group>|<function>", checked by the back end
// against the window's capability. In the desktop window calls go to the native message
// handler; served on loopback, to the HTTP endpoints with the launch token taken from the
// address's fragment.
(function () {
  'use strict';
  if (window.__TQ__) return;
  const handlers = new Map(); // event -> Map(id -> callback)
  let nextId = 1;

  function deliver(name, payload) {
    const list = handlers.get(name);
    if (!list) return;
    for (const [id, cb] of Array.from(list.entries())) {
      try { cb({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }

  let call;
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (native) {
    call = async function (cmd, args) {
      const env = await native.postMessage({ cmd: cmd, args: args });
      if (env && env.ok) return env.value;
      throw env ? env.error : 'no answer from the back end';
    };
    Object.defineProperty(window, '__TQ_EVENT__', { value: deliver, writable: false, configurable: false });
  } else {
    const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
    if (fromHash) {
      sessionStorage.setItem('tq.token', fromHash);
      history.replaceState(null, '', location.pathname + location.search);
    }
    const token = fromHash || sessionStorage.getItem('tq.token') || '';
    call = async function (cmd, args) {
      const r = await fetch('/ipc/' + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-IPC-Token': token },
        body: JSON.stringify(args),
      });
      let env = null;
      try { env = await r.json(); } catch (e) { env = null; }
      if (env && env.ok === true) return env.value;
      if (env && 'error' in env) throw env.error;
      throw 'the back end answered ' + r.status;
    };
    const es = new EventSource('/events?token=' + encodeURIComponent(token));
    es.onmessage = function (m) {
      let e;
      try { e = JSON.parse(m.data); } catch (err) { console.error(err); return; }
      deliver(e.event, e.payload);
    };
  }

  function invoke(cmd, args) {
    return call(String(cmd), args === undefined || args === null ? {} : args);
  }
  async function listen(event, cb) {
    const id = nextId++;
    await invoke('plugin:event|listen', { event: event, handler: id });
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, cb);
    return id;
  }
  async function unlisten(event, id) {
    const list = handlers.get(event);
    if (list) list.delete(id);
    await invoke('plugin:event|unlisten', { event: event, eventId: id });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  const api = Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit });
  Object.defineProperty(window, '__TQ__', { value: api, writable: false, configurable: false });
})();
