// The page's one way to the backend and the window: window.__VELMORA__. Injected by every host
// ahead of the page's own scripts; the host underneath is told apart by the page's scheme:
// plain http is the loopback host (calls: POST /ipc/<command>, messages: WebSocket
// /ipc/channels), anything else the window host (calls: POST velmora-ipc://localhost/<command>,
// messages pushed by the host through __VELMORA_IPC__.text / .binary).
(() => {
  'use strict';
  if (window.__VELMORA__) return;

  const loopback = location.protocol === 'http:';
  const commandBase = loopback ? `${location.origin}/ipc/` : 'velmora-ipc://localhost/';
  // The loopback host's access token, from the address the page was opened with. It stays in
  // this closure and goes out only with our own requests: never in a cookie, which any other
  // program listening on 127.0.0.1 would receive from the browser as well.
  const token = loopback ? (new URLSearchParams(location.search).get('token') ?? '') : '';
  const pageId = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');

  // ---- channels and events ----------------------------------------------------------------
  const channels = new Map();
  let nextChannel = 1;
  const listeners = new Map(); // event name -> Map(id -> callback)
  let nextListener = 1;

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return `__channel__:${this.#id}`;
    }
  }

  function deliver(id, message) {
    const channel = channels.get(id);
    if (!channel) return;
    try {
      channel.onmessage(message);
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }

  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const [id, cb] of [...set]) {
      try {
        cb({ event: name, id, payload });
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  // A text frame: {"channel":N,"message":...} or {"event":"name","payload":...}.
  function receiveText(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (frame === null || typeof frame !== 'object') return;
    if (typeof frame.channel === 'number') deliver(frame.channel, frame.message);
    else if (typeof frame.event === 'string') emit(frame.event, frame.payload);
  }

  // A binary frame: channel number as 4 bytes little-endian, then the raw bytes.
  function receiveBinary(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) return;
    const id = new DataView(buffer).getUint32(0, true);
    deliver(id, new Uint8Array(buffer, 4));
  }

  function base64ToBuffer(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  Object.defineProperty(window, '__VELMORA_IPC__', {
    value: Object.freeze({ pageId, text: receiveText, binary: (base64) => receiveBinary(base64ToBuffer(base64)) }),
  });

  if (loopback) {
    // The backend buffers a page's messages until its socket is there; a dropped socket is
    // opened again under the same page id.
    let delay = 100;
    const open = () => {
      const ws = new WebSocket(`ws://${location.host}/ipc/channels?page=${pageId}&token=${encodeURIComponent(token)}`);
      ws.binaryType = 'arraybuffer';
      ws.onopen = () => {
        delay = 100;
      };
      ws.onmessage = (ev) => {
        if (typeof ev.data === 'string') receiveText(ev.data);
        else receiveBinary(ev.data);
      };
      ws.onclose = () => {
        setTimeout(open, delay);
        delay = Math.min(delay * 2, 5000);
      };
    };
    open();
  }

  // ---- command calls ----------------------------------------------------------------------
  function invoke(cmd, args = {}, options = {}) {
    const headers = { 'X-Velmora-Page': pageId };
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      Object.assign(headers, options.headers || {});
      headers['Content-Type'] = 'application/octet-stream';
      body = args;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args === undefined ? {} : args);
    }
    if (loopback) headers.Authorization = `Bearer ${token}`;
    return fetch(commandBase + encodeURIComponent(cmd), { method: 'POST', headers, body, credentials: 'omit', cache: 'no-store' }).then(async (response) => {
      const text = await response.text();
      let value;
      try {
        value = text === '' ? null : JSON.parse(text);
      } catch {
        value = text;
      }
      if (response.status === 200) return value;
      if (response.status === 400) throw value;
      throw `${cmd}: HTTP ${response.status} ${text}`;
    });
  }

  function listen(name, cb) {
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, cb);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    };
    return Promise.resolve(unlisten);
  }

  // ---- window -----------------------------------------------------------------------------
  const label = 'main';
  const windowCall = (op, extra = {}) => invoke(`plugin:window|${op}`, { label, ...extra });
  const closeListeners = new Map();
  let nextClose = 1;

  // The host raises close-requested for the system close and for close(); the window is
  // destroyed unless a handler called preventDefault().
  listen('window:close-requested', async () => {
    let prevented = false;
    const event = {
      event: 'window:close-requested',
      preventDefault() {
        prevented = true;
      },
      isPreventDefault: () => prevented,
    };
    for (const cb of [...closeListeners.values()]) {
      try {
        await cb(event);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
    if (!prevented) windowCall('destroy').catch(() => {});
  });

  const currentWindow = Object.freeze({
    label,
    minimize: () => windowCall('minimize'),
    toggleMaximize: () => windowCall('toggle_maximize'),
    close: () => windowCall('close'),
    destroy: () => windowCall('destroy'),
    startDragging: () => windowCall('start_dragging'),
    isMaximized: () => windowCall('is_maximized'),
    onCloseRequested(cb) {
      const id = nextClose++;
      closeListeners.set(id, cb);
      return Promise.resolve(() => closeListeners.delete(id));
    },
    onFocusChanged: (cb) => listen('window:focus', (e) => cb({ payload: !!e.payload })),
    onDragDropEvent: (cb) => listen('window:drag-drop', (e) => cb({ payload: e.payload })),
  });

  // ---- updater ----------------------------------------------------------------------------
  async function check() {
    const update = await invoke('plugin:updater|check', {});
    if (update === null || update === undefined) return null;
    return {
      version: update.version,
      currentVersion: update.currentVersion,
      body: update.body,
      date: update.date,
      downloadAndInstall(onEvent) {
        const channel = new Channel((message) => {
          if (typeof onEvent === 'function') onEvent(message);
        });
        return invoke('plugin:updater|download_and_install', { onEvent: channel }).then(() => undefined);
      },
    };
  }

  const api = {
    core: Object.freeze({ invoke, Channel }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    event: Object.freeze({ listen }),
    app: Object.freeze({ getVersion: () => invoke('plugin:app|version', {}) }),
    path: Object.freeze({
      homeDir: () => invoke('plugin:path|resolve_directory', { directory: 'home' }),
      join: (...paths) => invoke('plugin:path|join', { paths }),
    }),
    dialog: Object.freeze({
      open: (options = {}) => invoke('plugin:dialog|open', { ...options }),
      save: (options = {}) => invoke('plugin:dialog|save', { ...options }),
    }),
    clipboard: Object.freeze({
      readText: () => invoke('plugin:clipboard|read_text', {}),
      writeText: (text) => invoke('plugin:clipboard|write_text', { text: String(text) }).then(() => undefined),
    }),
    updater: Object.freeze({ check }),
  };
  Object.defineProperty(window, '__VELMORA__', { value: Object.freeze(api), enumerable: false });
})();
