// The IPC bridge: window.__TQ__.invoke(command, args) answers a promise that resolves with
// the command's value or rejects with its error (a string, or an object where a command
// rejects with one); listen(name, cb) receives back-end events; emit(name, payload) sends a
// front-end event. In the desktop window it talks to the native message handler; served on
// loopback, to the HTTP endpoints with the launch token from the address's fragment.
(function () {
  'use strict';
  if (window.__TQ__) return;
  const listeners = new Map();
  function deliver(name, payload) {
    const list = listeners.get(name);
    if (!list) return;
    for (const cb of list.slice()) {
      try { cb({ event: name, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  let invoke;
  let emit;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.ipc) {
    invoke = async function (cmd, args) {
      const env = await handlers.ipc.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
      if (env && env.ok) return env.value;
      throw env ? env.error : 'no answer';
    };
    emit = async function (name, payload) {
      await handlers.ipc.postMessage({ emit: String(name), payload: payload === undefined ? null : payload });
    };
    Object.defineProperty(window, '__TQ_EVENT__', { value: deliver, writable: false, configurable: false });
  } else {
    const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
    if (fromHash) {
      sessionStorage.setItem('tq.token', fromHash);
      history.replaceState(null, '', location.pathname + location.search);
    }
    const token = fromHash || sessionStorage.getItem('tq.token') || '';
    const post = async function (path, body) {
      const r = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-IPC-Token': token },
        body: JSON.stringify(body),
      });
      if (r.status === 404) return { ok: false, error: 'unknown command' };
      return r.json();
    };
    invoke = async function (cmd, args) {
      const env = await post('/ipc/' + encodeURIComponent(cmd), args === undefined ? {} : args);
      if (env.ok) return env.value;
      throw env.error;
    };
    emit = async function (name, payload) {
      await post('/emit/' + encodeURIComponent(name), payload === undefined ? null : payload);
    };
    const es = new EventSource('/events?token=' + encodeURIComponent(token));
    es.onmessage = function (m) {
      try { const e = JSON.parse(m.data); deliver(e.event, e.payload); } catch (err) { console.error(err); }
    };
  }
  const api = {
    invoke: invoke,
    emit: emit,
    listen: function (name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return function () {
        const list = listeners.get(name) || [];
        const i = list.indexOf(cb);
        if (i >= 0) list.splice(i, 1);
      };
    },
  };
  Object.defineProperty(window, '__TQ__', { value: Object.freeze(api), writable: false, configurable: false });
})();
