// The desktop bridge: what the web app's page sees of the desktop program. The main web view runs
// it in the top frame of every document before the page's own scripts; the shell writes the
// configuration over __TARNWICK_CONFIG__, and the page media part and the title bar over their
// markers below.
(() => {
  "use strict";

  const config = __TARNWICK_CONFIG__;

  // Only the web app's own pages, only the top frame, only once per document.
  if (window.location.origin !== config.origin) return;
  if (window.top !== window.self) return;
  if (window.__tarnwickDesktopInstalled) return;

  const mark = (target, name, value) =>
    Object.defineProperty(target, name, { value, writable: false, enumerable: false, configurable: false });

  mark(window, "__tarnwickDesktopInstalled", true);

  // Kept now, so that a page script replacing window.ipc later can't read what the bridge posts.
  const ipc = window.ipc;

  // Posts {...fields, type} to the shell.
  const send = (type, fields) => {
    try {
      ipc.postMessage(JSON.stringify(Object.assign({}, fields, { type })));
    } catch (error) {
      console.error("[Tarnwick] the desktop app didn't take a message", error);
    }
  };

  // Page channels the shell pushes into; a channel without a set reaches nobody.
  const listeners = Object.create(null);
  listeners.activity = new Set();
  listeners.titlebar = new Set();
  listeners.streamerTools = new Set();
  listeners.notification = new Set();
  listeners.capture = new Set();

  let streamerTools = { count: 0, names: [] };
  listeners.streamerTools.add((value) => {
    streamerTools = value;
  });

  const receive = (channel, payload) => {
    const set = typeof channel === "string" ? listeners[channel] : undefined;
    if (!set) return;
    for (const listener of Array.from(set)) {
      try {
        listener(payload);
      } catch (error) {
        console.error("[Tarnwick] desktop listener failed", error);
      }
    }
  };
  mark(window, "__tarnwickDesktopReceive", receive);

  const desktop = Object.freeze({
    isDesktop: true,
    version: config.version,
    platform: config.platform,
    focus() {
      send("focus");
    },
    onActivity(listener) {
      if (typeof listener !== "function") return;
      listeners.activity.add(listener);
      send("rpc:replay");
    },
    onStreamerTools(listener) {
      if (typeof listener !== "function") return;
      listeners.streamerTools.add(listener);
      // An exception here reaches the caller, and then no replay is asked for.
      listener(streamerTools);
      send("tools:replay");
    },
  });
  Object.defineProperty(window, "TarnwickDesktop", {
    value: desktop,
    writable: false,
    enumerable: true,
    configurable: false,
  });

  // Notifications: always granted, shown by the desktop's notification service.
  const asText = (value) => (value === undefined || value === null ? "" : String(value));

  // At most `limit` UTF-16 units, never ending on the first half of a surrogate pair (the shell's
  // JSON reader refuses a lone surrogate, and would drop the whole message).
  const cut = (text, limit) => {
    if (text.length <= limit) return text;
    const code = text.charCodeAt(limit - 1);
    return text.slice(0, code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit);
  };

  const fire = (target, name) => {
    const event = new Event(name);
    target.dispatchEvent(event);
    const handler = target["on" + name];
    if (typeof handler !== "function") return;
    try {
      handler.call(target, event);
    } catch (error) {
      console.error("[Tarnwick] desktop listener failed", error);
    }
  };

  const openNotifications = new Map();

  class TarnwickNotification extends EventTarget {
    static get permission() {
      return "granted";
    }

    static requestPermission(callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    }

    constructor(title, options) {
      super();
      const settings = options === undefined || options === null ? {} : Object(options);
      this.title = asText(title);
      this.body = asText(settings.body);
      this.tag = asText(settings.tag);
      this.icon = settings.icon;
      this.data = settings.data;
      this.onclick = null;
      this.onclose = null;
      this.onshow = null;
      this.onerror = null;
      this.id = "n" + Date.now() + Math.random().toString(36).slice(2, 8);
      openNotifications.set(this.id, this);
      send("notify", {
        id: this.id,
        title: cut(this.title, 200),
        body: cut(this.body, 1000),
        tag: cut(this.tag, 100),
      });
      setTimeout(() => fire(this, "show"), 0);
    }

    close() {
      openNotifications.delete(this.id);
      fire(this, "close");
    }
  }

  if (!(window.Notification && window.Notification.__tarnwickDesktop)) {
    mark(TarnwickNotification, "__tarnwickDesktop", true);
    window.Notification = TarnwickNotification;
  }

  // A click on the desktop notification: the shell pushes {"id"}.
  listeners.notification.add((payload) => {
    const notification = payload ? openNotifications.get(payload.id) : undefined;
    if (!notification) return;
    fire(notification, "click");
    send("focus");
  });

  const devices = navigator.mediaDevices;

  // Noise suppression and echo cancellation, unless the page asks otherwise.
  if (config.noise && devices && typeof devices.getUserMedia === "function" &&
      !devices.getUserMedia.__tarnwickAudio) {
    const previous = devices.getUserMedia;
    const withAudioConstraints = function getUserMedia(constraints) {
      if (!constraints || !constraints.audio) return previous.call(devices, constraints);
      const asked = constraints.audio === true ? {} : constraints.audio;
      if (typeof asked !== "object") return previous.call(devices, constraints);
      const audio = Object.assign({}, asked);
      if (audio.noiseSuppression === undefined) audio.noiseSuppression = { ideal: true };
      if (audio.echoCancellation === undefined) audio.echoCancellation = { ideal: true };
      return previous.call(devices, Object.assign({}, constraints, { audio }));
    };
    mark(withAudioConstraints, "__tarnwickAudio", true);
    try {
      devices.getUserMedia = withAudioConstraints;
    } catch (error) {
      console.warn("[Tarnwick] could not enable optional WebRTC audio constraints", error);
    }
  }

  // The web app takes NotAllowedError as the user's cancel; the engine reports AbortError.
  if (devices && typeof devices.getDisplayMedia === "function" && !devices.getDisplayMedia.__tarnwickDesktop) {
    const previous = devices.getDisplayMedia;
    const withCancelError = function getDisplayMedia(options) {
      let result;
      try {
        result = previous.call(devices, options);
      } catch (error) {
        return Promise.reject(error);
      }
      return Promise.resolve(result).catch((error) => {
        if (error && error.name === "AbortError") throw new DOMException("Permission denied", "NotAllowedError");
        throw error;
      });
    };
    mark(withCancelError, "__tarnwickDesktop", true);
    try {
      devices.getDisplayMedia = withCancelError;
    } catch (error) {
      console.warn("[Tarnwick] could not map the screen share cancel", error);
    }
  }

  // The page media part runs here, with send, listeners, config and devices at hand.
  /*__TARNWICK_MEDIA__*/

  // Zoom and full-screen keys, taken before the page's own handlers see them.
  const hasModifier = (event) => (config.platform === "darwin" ? event.metaKey : event.ctrlKey);
  window.addEventListener(
    "keydown",
    (event) => {
      if (event.key === "F11") {
        send("window:fullscreen");
      } else if (hasModifier(event) && (event.key === "=" || event.key === "+")) {
        send("zoom", { by: 0.1 });
      } else if (hasModifier(event) && event.key === "-") {
        send("zoom", { by: -0.1 });
      } else if (hasModifier(event) && event.key === "0") {
        send("zoom", { reset: true });
      } else {
        return;
      }
      event.preventDefault();
    },
    true,
  );

  // With the system's own title bar there is nothing more to draw.
  if (config.titlebar === "native") return;

  // The in-page title bar, installed once the document has been parsed.
  /*__TARNWICK_TITLEBAR__*/
})();
