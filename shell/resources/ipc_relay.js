// Private script world, top frame only: passes the texts of window.ipc.postMessage to the
// native message handler, which only this world can see.
(() => {
  const handler = window.webkit.messageHandlers.ipc;
  document.addEventListener("tarnwick-ipc", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }, true);
})();
