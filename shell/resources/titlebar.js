// The in-page title bar, for a window without the system's frame: the web app's own top bar (or a
// thin bar of ours) becomes the place to drag the window, with the window buttons at its right
// and resizing at the page's edges. Runs inside the bridge's closure (send, listeners, config).
(() => {
  const BAR_HEIGHT = 32;
  const EDGE = 5;
  const APP_BAR_MAX_HEIGHT = 56;
  const APP_BAR_MIN_HEIGHT = 20;
  const DEBOUNCE_MS = 400;
  const LUMINANCE_THRESHOLD = 150;
  const DEFAULT_BAR_COLOR = "#1e1f22";
  const LIGHT_SYMBOLS = "#b5bac1";
  const DARK_SYMBOLS = "#313338";

  const OWN_BAR_MARK = "data-tarnwick-own-bar";
  const FULLSCREEN_MARK = "data-tarnwick-fullscreen";
  const DRAG_MARK = "data-tarnwick-drag";

  const SYMBOLS = {
    minimize: "M0 5h10",
    maximize: "M.5.5h9v9h-9z",
    restore: "M2.5 2.5h7v7h-7zM.5 7.5v-7h7",
    close: "M0 0l10 10M10 0L0 10",
  };

  const NO_DRAG = [
    "button",
    "a",
    "input",
    "textarea",
    "select",
    '[role="button"]',
    '[role="link"]',
    '[role="tab"]',
    '[role="menuitem"]',
    '[role="search"]',
    '[role="combobox"]',
    '[tabindex]:not([tabindex="-1"])',
    '[contenteditable="true"]',
  ].join(",");

  const CURSORS = {
    North: "ns-resize",
    South: "ns-resize",
    West: "ew-resize",
    East: "ew-resize",
    NorthWest: "nwse-resize",
    SouthEast: "nwse-resize",
    NorthEast: "nesw-resize",
    SouthWest: "nesw-resize",
  };

  const STYLE = `
[${DRAG_MARK}] {
  padding-left: max(var(--tarnwick-controls-left), var(--tarnwick-pad-left, 0px)) !important;
  padding-right: max(var(--tarnwick-controls-right), var(--tarnwick-pad-right, 0px)) !important;
  box-sizing: border-box !important;
}
html[${OWN_BAR_MARK}] > body {
  position: fixed !important;
  top: var(--tarnwick-titlebar-height) !important;
  right: 0 !important;
  bottom: 0 !important;
  left: 0 !important;
  width: auto !important;
  height: auto !important;
  margin: 0 !important;
}
#tarnwick-titlebar {
  position: fixed;
  top: 0;
  left: 0;
  right: 0;
  height: var(--tarnwick-titlebar-height);
  z-index: 2147483646;
  display: none;
  box-sizing: border-box;
  padding-left: calc(12px + var(--tarnwick-controls-left));
  padding-right: var(--tarnwick-controls-right);
  user-select: none;
  -webkit-user-select: none;
  background: var(--tarnwick-bar-bg, ${DEFAULT_BAR_COLOR});
  color: var(--tarnwick-bar-fg, ${LIGHT_SYMBOLS});
  font: 600 12px/1 system-ui, sans-serif;
  letter-spacing: 0.2px;
}
html[${OWN_BAR_MARK}] #tarnwick-titlebar {
  display: flex;
  align-items: center;
  gap: 8px;
}
#tarnwick-window-controls {
  position: fixed;
  top: 0;
  right: 0;
  height: var(--tarnwick-titlebar-height);
  z-index: 2147483647;
  display: flex;
  color: var(--tarnwick-bar-fg, ${LIGHT_SYMBOLS});
}
html[${FULLSCREEN_MARK}] #tarnwick-window-controls {
  display: none;
}
#tarnwick-window-controls > button {
  width: 46px;
  height: 100%;
  border: none;
  margin: 0;
  padding: 0;
  background: transparent;
  color: inherit;
  display: flex;
  align-items: center;
  justify-content: center;
  cursor: default;
}
#tarnwick-window-controls > button:hover {
  background: rgba(128, 128, 128, 0.22);
}
#tarnwick-window-controls > button[data-action="close"]:hover {
  background: #c42b1c;
  color: #fff;
}
#tarnwick-window-controls svg {
  width: 10px;
  height: 10px;
}
`;

  const SVG = "http://www.w3.org/2000/svg";

  const symbol = (path) => {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 10 10");
    svg.setAttribute("width", "10");
    svg.setAttribute("height", "10");
    svg.setAttribute("aria-hidden", "true");
    const line = document.createElementNS(SVG, "path");
    line.setAttribute("d", path);
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", "currentColor");
    svg.appendChild(line);
    return svg;
  };

  const windowButton = (action, label) => {
    const button = document.createElement("button");
    button.type = "button";
    button.tabIndex = -1;
    button.dataset.action = action;
    button.setAttribute("aria-label", label);
    button.appendChild(symbol(SYMBOLS[action]));
    button.addEventListener("click", () => send("window:" + action));
    return button;
  };

  // "rgb(r, g, b)", or "rgba(r, g, b, a)" at least half opaque; null for anything else.
  const opaqueRgb = (text) => {
    const match = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)\s*(?:[,/]\s*([\d.]+)\s*)?\)$/.exec(text);
    if (!match) return null;
    if (match[4] !== undefined && Number(match[4]) < 0.5) return null;
    return [match[1], match[2], match[3]].map((part) => Math.min(255, Math.round(Number(part))));
  };

  const hex = (rgb) => "#" + rgb.map((part) => part.toString(16).padStart(2, "0")).join("");

  const install = () => {
    const root = document.documentElement;
    if (!root) return;

    let appBar = null;
    let maximized = false;
    let fullscreen = false;
    let cursorSet = false;
    let lastStyle = "";

    root.setAttribute("data-tarnwick-titlebar", config.titlebar);
    root.setAttribute("data-tarnwick-platform", config.platform);
    root.style.setProperty("--tarnwick-titlebar-height", BAR_HEIGHT + "px");
    root.style.setProperty("--tarnwick-controls-left", "0px");
    const setRightRoom = () =>
      root.style.setProperty("--tarnwick-controls-right", fullscreen ? "0px" : "var(--tarnwick-overlay-width, 138px)");
    setRightRoom();

    const style = document.createElement("style");
    style.textContent = STYLE;
    (document.head || root).appendChild(style);

    const ownBar = document.createElement("div");
    ownBar.id = "tarnwick-titlebar";
    ownBar.setAttribute("aria-hidden", "true");
    const name = document.createElement("span");
    name.textContent = "Tarnwick";
    ownBar.appendChild(name);
    root.appendChild(ownBar);
    root.setAttribute(OWN_BAR_MARK, "");

    const controls = document.createElement("div");
    controls.id = "tarnwick-window-controls";
    const maximizeButton = windowButton("maximize", "Maximize");
    controls.append(windowButton("minimize", "Minimize"), maximizeButton, windowButton("close", "Close"));
    root.appendChild(controls);

    // Mouse handling: the resize band along the edges first, then the bar.
    const edgeAt = (x, y) => {
      if (maximized || fullscreen) return "";
      const vertical = y < EDGE ? "North" : y > window.innerHeight - EDGE ? "South" : "";
      const horizontal = x < EDGE ? "West" : x > window.innerWidth - EDGE ? "East" : "";
      return vertical + horizontal;
    };

    const clearCursor = () => {
      if (!cursorSet) return;
      root.style.removeProperty("cursor");
      cursorSet = false;
    };

    window.addEventListener(
      "mousemove",
      (event) => {
        const edge = edgeAt(event.clientX, event.clientY);
        if (!edge) return clearCursor();
        root.style.setProperty("cursor", CURSORS[edge]);
        cursorSet = true;
      },
      true,
    );

    const inBar = (target) => (appBar !== null && appBar.contains(target)) || ownBar.contains(target);

    window.addEventListener(
      "mousedown",
      (event) => {
        if (event.button !== 0) return;
        const edge = edgeAt(event.clientX, event.clientY);
        if (edge) {
          event.preventDefault();
          event.stopPropagation();
          send("window:resize", { edge });
          return;
        }
        const target = event.target;
        if (!(target instanceof Element) || !inBar(target) || target.closest(NO_DRAG)) return;
        send(event.detail === 2 ? "window:maximize" : "window:drag");
      },
      true,
    );

    // The outermost element under the top middle of "app-mount" that spans the width, starts at
    // the top and is no taller than a bar.
    const findAppBar = () => {
      const mount = document.getElementById("app-mount");
      if (!mount) return null;
      const offset = appBar ? 0 : BAR_HEIGHT;
      const width = window.innerWidth;
      for (const start of document.elementsFromPoint(Math.round(width / 2), offset + 2)) {
        if (start === mount || !mount.contains(start)) continue;
        let candidate = null;
        for (let node = start; node && node !== mount; node = node.parentElement) {
          const box = node.getBoundingClientRect();
          if (box.height > APP_BAR_MAX_HEIGHT) break;
          const fits =
            Math.abs(box.top - offset) <= 1 &&
            box.height >= APP_BAR_MIN_HEIGHT &&
            box.left <= 1 &&
            box.right >= width - 1;
          if (fits) candidate = node;
        }
        if (candidate) return candidate;
      }
      return null;
    };

    // The first background at least half opaque, from the element up.
    const barColor = (element) => {
      for (let node = element; node; node = node.parentElement) {
        const rgb = opaqueRgb(getComputedStyle(node).backgroundColor);
        if (rgb) return rgb;
      }
      return null;
    };

    const report = () => {
      const height = appBar ? Math.round(appBar.getBoundingClientRect().height) : BAR_HEIGHT;
      const sample =
        appBar || document.elementFromPoint(Math.round(window.innerWidth / 2), 36) || document.body;
      const rgb = sample ? barColor(sample) : null;
      const color = rgb ? hex(rgb) : DEFAULT_BAR_COLOR;
      const light = rgb !== null && 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2] > LUMINANCE_THRESHOLD;
      const symbolColor = light ? DARK_SYMBOLS : LIGHT_SYMBOLS;
      root.style.setProperty("--tarnwick-bar-bg", color);
      root.style.setProperty("--tarnwick-bar-fg", symbolColor);
      root.style.setProperty("--tarnwick-titlebar-height", height + "px");
      const key = height + " " + color + " " + symbolColor;
      if (key === lastStyle) return;
      lastStyle = key;
      send("titlebar:style", { height, color, symbolColor });
    };

    const update = () => {
      const found = findAppBar();
      const next = found || (appBar && appBar.isConnected ? appBar : null);
      if (next !== appBar) {
        if (appBar) appBar.removeAttribute(DRAG_MARK);
        appBar = next;
        if (next) {
          next.setAttribute(DRAG_MARK, "");
          root.removeAttribute(OWN_BAR_MARK);
        } else {
          root.setAttribute(OWN_BAR_MARK, "");
        }
      }
      report();
    };

    // The web app renders in bursts: look again once it has been quiet for a while.
    let pending = false;
    const schedule = () => {
      if (pending) return;
      pending = true;
      setTimeout(() => {
        requestAnimationFrame(() => {
          pending = false;
          update();
        });
      }, DEBOUNCE_MS);
    };

    const watch = new MutationObserver(schedule);
    if (document.body) watch.observe(document.body, { childList: true, subtree: true });
    watch.observe(root, { attributes: true, attributeFilter: ["class"] });
    window.addEventListener("resize", schedule);

    listeners.titlebar.add((state) => {
      fullscreen = Boolean(state && state.fullscreen === true);
      maximized = Boolean(state && state.maximized === true);
      if (fullscreen) root.setAttribute(FULLSCREEN_MARK, "");
      else root.removeAttribute(FULLSCREEN_MARK);
      setRightRoom();
      if (maximized || fullscreen) clearCursor();
      maximizeButton.replaceChildren(symbol(maximized ? SYMBOLS.restore : SYMBOLS.maximize));
      maximizeButton.setAttribute("aria-label", maximized ? "Restore" : "Maximize");
      schedule();
    });

    update();
    send("titlebar:ready");
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", install, { once: true });
  else install();
})();
