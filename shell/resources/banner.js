// The in-page banner: one at a time, bottom right, on whatever document the main web view shows.
// The shell writes JSON literals over the three placeholders: the label, the button text and the
// JSON text that the button posts.
(() => {
  const label = __TARNWICK_LABEL__;
  const buttonText = __TARNWICK_BUTTON__;
  const action = __TARNWICK_ACTION__;

  const old = document.getElementById("tarnwick-update");
  if (old) old.remove();

  const banner = document.createElement("div");
  banner.id = "tarnwick-update";
  banner.style.cssText =
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;flex-direction:row;gap:12px;" +
    "align-items:center;padding:10px 14px;border-radius:8px;background:#5865f2;color:#fff;" +
    "font:500 14px system-ui,sans-serif;box-shadow:0 8px 24px rgba(0,0,0,.35)";

  const text = document.createElement("span");
  text.textContent = label;

  const button = document.createElement("button");
  button.textContent = buttonText;
  button.style.cssText =
    "border:none;border-radius:4px;padding:6px 10px;background:rgba(255,255,255,.2);color:#fff;" +
    "font:inherit;cursor:pointer";
  button.addEventListener("click", () => {
    try {
      window.ipc.postMessage(action);
    } catch (error) {
      console.error("[Tarnwick] the desktop app didn't take a message", error);
    }
  });

  const close = document.createElement("button");
  close.textContent = "\u2715";
  close.setAttribute("aria-label", "Later");
  close.style.cssText = "border:none;background:none;color:#fff;cursor:pointer;font:inherit";
  close.addEventListener("click", () => banner.remove());

  banner.append(text, button, close);
  document.documentElement.appendChild(banner);
})();
