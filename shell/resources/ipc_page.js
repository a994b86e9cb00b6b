// Page world, top frame only: window.ipc.postMessage(text) hands the text to the relay of the
// private world through an event on the top document. Sub-frames never get this object, and
// the message handler itself is not visible from the page world at all.
(() => {
  if (window.ipc) return;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const doc = document;
  const ipc = Object.freeze({
    postMessage(message) {
      dispatch.call(doc, new Custom("tarnwick-ipc", { detail: String(message) }));
    },
  });
  Object.defineProperty(window, "ipc", { value: ipc, enumerable: false, configurable: false, writable: false });
})();
