  // ---- Page media part: runs inside the bridge, with send, listeners, config, mark and devices. ----

  // Live camera, microphone and screen-share tracks, so the shell knows when a call or share runs.
  let liveTracks = 0;

  const watchTrack = (track) => {
    if (!track || track.__tarnwickWatched) return;
    try {
      mark(track, "__tarnwickWatched", true);
    } catch (error) {
      return;
    }
    liveTracks += 1;
    if (liveTracks === 1) send("media", { active: true });
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      liveTracks -= 1;
      if (liveTracks === 0) send("media", { active: false });
    };
    track.addEventListener("ended", release);
    const ownStop = track.stop;
    Object.defineProperty(track, "stop", {
      value: function stop() {
        try {
          return ownStop.apply(this, arguments);
        } finally {
          release();
        }
      },
      writable: true,
      configurable: true,
    });
  };

  const watchStream = (stream) => {
    if (stream && typeof stream.getTracks === "function") {
      for (const track of stream.getTracks()) watchTrack(track);
    }
    return stream;
  };

  let openCamera = null;
  if (devices && typeof devices.getUserMedia === "function") {
    const previous = devices.getUserMedia;
    const watchedUserMedia = async function getUserMedia(constraints) {
      return watchStream(await previous.call(devices, constraints));
    };
    openCamera = watchedUserMedia;
    try {
      devices.getUserMedia = watchedUserMedia;
    } catch (error) {
      // The page keeps the engine's version; its tracks go uncounted.
    }
  }

  const ownCaptureUsable =
    config.capture === true &&
    devices &&
    typeof devices.getDisplayMedia === "function" &&
    typeof window.createImageBitmap === "function" &&
    typeof window.WebSocket === "function";

  const webViewCapture = devices && typeof devices.getDisplayMedia === "function" ? devices.getDisplayMedia : null;
  const useWebViewCapture = (options) => {
    try {
      return Promise.resolve(webViewCapture.call(devices, options)).then(watchStream);
    } catch (error) {
      return Promise.reject(error);
    }
  };

  // What a constraint asks for: the number itself, else its ideal, max or exact member.
  const askedNumber = (constraint) => {
    if (typeof constraint === "number") return constraint;
    if (!constraint || typeof constraint !== "object") return undefined;
    for (const member of ["ideal", "max", "exact"]) {
      if (typeof constraint[member] === "number") return constraint[member];
    }
    return undefined;
  };

  const listCameras = async () => {
    try {
      const all = await devices.enumerateDevices();
      return Array.from(all)
        .filter((device) => device.kind === "videoinput" && device.deviceId)
        .slice(0, 32)
        .map((device) => ({ id: String(device.deviceId), label: String(device.label || "") }));
    } catch (error) {
      return [];
    }
  };

  const SHADE_ID = "tarnwick-share-dim";

  const showShade = () => {
    const shade = document.createElement("div");
    shade.id = SHADE_ID;
    const fade = document.createElement("style");
    fade.textContent = "@keyframes tarnwick-dim { from { opacity: 0 } to { opacity: 1 } }";
    shade.appendChild(fade);
    Object.assign(shade.style, {
      position: "fixed",
      inset: "0",
      zIndex: "2147483645",
      background: "rgba(0,0,0,.7)",
      animation: "tarnwick-dim 0.12s ease-out",
    });
    shade.addEventListener("mousedown", () => send("capture:cancel"));
    const onKey = (event) => {
      if (event.key === "Escape") send("capture:cancel");
    };
    window.addEventListener("keydown", onKey, true);
    (document.body || document.documentElement).appendChild(shade);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      shade.remove();
    };
  };

  const isFrameMessage = (bytes) => bytes.byteLength > 17 && bytes[0] === 1;
  const END_OF_STREAM = 3;

  // Base64 two digits at a time: each 12-bit value's pair of digit bytes, read as one Uint16 in
  // the machine's own byte order, so that writing it back through a Uint16Array lays them out.
  const BASE64_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let digitPairs = null;
  const pairsOfDigits = () => {
    if (digitPairs) return digitPairs;
    const bytes = new Uint8Array(8192);
    for (let value = 0; value < 4096; value += 1) {
      bytes[2 * value] = BASE64_DIGITS.charCodeAt(value >> 6);
      bytes[2 * value + 1] = BASE64_DIGITS.charCodeAt(value & 63);
    }
    digitPairs = new Uint16Array(bytes.buffer);
    return digitPairs;
  };

  // Writes data: URLs of one type into one buffer it keeps, grown to the largest picture so far.
  // The prefix ends on an even offset, so the digits that follow it are Uint16-aligned.
  const dataUrlWriter = (type) => {
    const prefix = "data:" + type + ";base64,";
    const start = prefix.length % 2;
    const digitsAt = start + prefix.length;
    const text = new TextDecoder();
    let buffer = new ArrayBuffer(0);
    let bytes = new Uint8Array(buffer);
    let pairs = new Uint16Array(buffer);
    return (data) => {
      const length = digitsAt + 4 * Math.ceil(data.byteLength / 3);
      if (buffer.byteLength < length) {
        buffer = new ArrayBuffer(length + (length % 2));
        bytes = new Uint8Array(buffer);
        pairs = new Uint16Array(buffer);
        for (let i = 0; i < prefix.length; i += 1) bytes[start + i] = prefix.charCodeAt(i);
      }
      const table = pairsOfDigits();
      const whole = data.byteLength - (data.byteLength % 3);
      let out = digitsAt / 2;
      for (let i = 0; i < whole; i += 3) {
        const value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        pairs[out] = table[value >> 12];
        pairs[out + 1] = table[value & 4095];
        out += 2;
      }
      let end = out * 2;
      if (whole < data.byteLength) {
        const first = data[whole];
        const second = whole + 1 < data.byteLength ? data[whole + 1] : 0;
        bytes[end] = BASE64_DIGITS.charCodeAt(first >> 2);
        bytes[end + 1] = BASE64_DIGITS.charCodeAt(((first & 3) << 4) | (second >> 4));
        bytes[end + 2] = whole + 1 < data.byteLength ? BASE64_DIGITS.charCodeAt((second & 15) << 2) : 61;
        bytes[end + 3] = 61;
        end += 4;
      }
      return text.decode(bytes.subarray(start, end));
    };
  };

  // Decodes the stream's JPEG pictures into ImageBitmaps, one at a time, through images given
  // data: URLs. A Blob per picture, which createImageBitmap reads, grew the web and network
  // processes without end over a long share; data: images grew the document that loaded them.
  // So the images belong to a hidden frame of our own, replaced every so many pictures: what the
  // engine keeps per document goes with it. A page whose policy refuses data: images gets Blobs:
  // the first picture that fails as a data: URL but decodes from a Blob switches to Blobs.
  const PICTURES_PER_FRAME = 1800;
  const jpegDecoder = () => {
    let frame = null;
    let pictures = 0;
    let closed = false;
    const dropFrame = () => {
      if (frame) frame.remove();
      frame = null;
    };
    const nextImage = () => {
      // The page may have taken our frame out of its document.
      if (!frame || !frame.contentWindow || pictures >= PICTURES_PER_FRAME) {
        dropFrame();
        frame = document.createElement("iframe");
        frame.style.setProperty("display", "none", "important");
        frame.setAttribute("aria-hidden", "true");
        frame.tabIndex = -1;
        document.documentElement.appendChild(frame);
        pictures = 0;
      }
      pictures += 1;
      return new frame.contentWindow.Image();
    };
    const dataUrl = dataUrlWriter("image/jpeg");
    const fromBlob = (jpeg) => createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }));
    const fromImage = async (jpeg) => {
      const image = nextImage();
      image.src = dataUrl(jpeg);
      try {
        await image.decode();
        return await createImageBitmap(image);
      } finally {
        // Frees the picture now, not when the image is collected.
        image.removeAttribute("src");
      }
    };
    let useBlobs = false;
    const decode = async (jpeg) => {
      if (useBlobs) return fromBlob(jpeg);
      try {
        return await fromImage(jpeg);
      } catch (error) {
        if (closed) throw error;
        const picture = await fromBlob(jpeg);
        useBlobs = true;
        dropFrame();
        console.warn("[Tarnwick] the page refuses data: images: screen share frames are decoded from Blobs");
        return picture;
      }
    };
    const close = () => {
      closed = true;
      dropFrame();
    };
    return { decode, close };
  };

  // The picked screen or window as a MediaStream fed by the loopback stream service.
  const openStream = async (answer) => {
    const socket = new WebSocket("ws://127.0.0.1:" + answer.port + "/stream/" + answer.ticket);
    socket.binaryType = "arraybuffer";
    await new Promise((resolve, reject) => {
      const refuse = () => reject(new DOMException("The screen share didn't start", "AbortError"));
      socket.onopen = resolve;
      socket.onerror = refuse;
      socket.onclose = refuse;
    });

    const fps = Number(answer.fps) || 30;
    const surface = answer.kind === "window" ? "window" : "monitor";
    const deviceId = answer.kind === "window" ? "window" : "screen";
    const label = answer.name ? String(answer.name) : answer.kind === "window" ? "Window" : "Screen";
    let width = Number(answer.width) || 0;
    let height = Number(answer.height) || 0;

    let video;
    let draw;
    let endSink;
    if (typeof window.MediaStreamTrackGenerator === "function" && typeof window.VideoFrame === "function") {
      const generator = new MediaStreamTrackGenerator({ kind: "video" });
      const writer = generator.writable.getWriter();
      video = generator;
      draw = (picture, timestamp) => {
        const frame = new VideoFrame(picture, { timestamp });
        picture.close();
        writer.write(frame).catch(() => frame.close());
      };
      endSink = () => writer.close().catch(() => {});
    } else {
      const canvas = document.createElement("canvas");
      canvas.width = 2;
      canvas.height = 2;
      // A canvas in memory: the track reads its pixels back every frame, which from a GPU canvas
      // costs a download per frame (in software GL, most of the stream's CPU).
      const context = canvas.getContext("2d", { alpha: false, willReadFrequently: true });
      // A track frame per drawn picture, so the track runs at the stream's pace (the service sends
      // at most the answer's fps). At a fixed rate the track samples the canvas on a clock of its
      // own, out of step with the stream's: pictures wait up to a frame, and some repeat while
      // others are skipped. An engine without requestFrame gets the fixed rate.
      video = canvas.captureStream(0).getVideoTracks()[0];
      const manual = typeof video.requestFrame === "function";
      if (!manual) {
        video.stop();
        video = canvas.captureStream(fps).getVideoTracks()[0];
      }
      const emit = manual ? () => video.requestFrame() : () => {};
      draw = (picture) => {
        if (canvas.width !== picture.width) canvas.width = picture.width;
        if (canvas.height !== picture.height) canvas.height = picture.height;
        context.drawImage(picture, 0, 0);
        picture.close();
        emit();
      };
      endSink = () => {};
    }
    const tracks = [video];
    const decoder = jpegDecoder();
    let pending = null; // the newest frame not drawn yet
    let drawing = false;
    const ownStops = new Map(tracks.map((track) => [track, track.stop]));

    let finished = false;
    const finish = (fromSource) => {
      if (finished) return;
      finished = true;
      pending = null;
      decoder.close();
      try {
        socket.close();
      } catch (error) {
        // Already closing.
      }
      endSink();
      if (!fromSource) return;
      for (const track of tracks) {
        if (track.readyState !== "ended") ownStops.get(track).call(track);
      }
      for (const track of tracks) track.dispatchEvent(new Event("ended"));
    };

    let stopsLeft = tracks.length;
    for (const track of tracks) {
      const ownStop = ownStops.get(track);
      let stopped = false;
      const define = (name, value) => Object.defineProperty(track, name, { value, writable: true, configurable: true });
      Object.defineProperty(track, "label", { get: () => label, configurable: true });
      define("stop", function stop() {
        ownStop.call(track);
        if (stopped) return;
        stopped = true;
        stopsLeft -= 1;
        if (stopsLeft === 0) finish(false);
      });
      const ownSettings = track.getSettings;
      define("getSettings", function getSettings() {
        const settings = Object.assign({}, ownSettings.call(track), { deviceId });
        if (track.kind === "video") Object.assign(settings, { width, height, frameRate: fps, displaySurface: surface });
        return settings;
      });
      const ownConstraints = track.getConstraints;
      define("getConstraints", function getConstraints() {
        const constraints = Object.assign({}, ownConstraints.call(track));
        if (track.kind !== "video") return constraints;
        const w = Number(answer.width) || width;
        const h = Number(answer.height) || height;
        return Object.assign(constraints, {
          width: { ideal: w, max: w },
          height: { ideal: h, max: h },
          frameRate: { ideal: fps, max: fps },
        });
      });
      define("applyConstraints", function applyConstraints() {
        return Promise.resolve();
      });
    }
    try {
      video.contentHint = "detail";
    } catch (error) {
      // An engine without content hints shares all the same.
    }

    // Only the newest frame waits; older ones that were never drawn are dropped.
    const drawPending = async () => {
      drawing = true;
      while (pending && !finished) {
        const bytes = pending;
        pending = null;
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        let picture;
        try {
          picture = await decoder.decode(bytes.subarray(17));
        } catch (error) {
          if (finished) break;
          console.warn("[Tarnwick] a screen share frame didn't decode", error);
          continue;
        }
        width = view.getUint32(1, true);
        height = view.getUint32(5, true);
        if (finished) {
          picture.close();
          break;
        }
        draw(picture, Number(view.getBigUint64(9, true)));
      }
      drawing = false;
    };

    socket.onerror = null;
    socket.onclose = () => finish(true);
    socket.onmessage = (event) => {
      if (finished || !(event.data instanceof ArrayBuffer)) return;
      const bytes = new Uint8Array(event.data);
      if (bytes.byteLength > 0 && bytes[0] === END_OF_STREAM) {
        finish(true);
        return;
      }
      if (!isFrameMessage(bytes)) return;
      pending = bytes;
      if (!drawing) drawPending();
    };

    return new MediaStream(tracks);
  };

  if (ownCaptureUsable) {
    let waiting = null;
    listeners.capture.add((answer) => {
      if (!waiting || !waiting.resolve) return;
      const resolve = waiting.resolve;
      waiting = null;
      resolve(answer);
    });

    const withOwnPicker = async function getDisplayMedia(options) {
      if (waiting) throw new DOMException("The screen share picker is already open", "InvalidStateError");
      waiting = {};
      const request = waiting;
      let answer;
      try {
        const settings = options && typeof options === "object" ? options : {};
        const asked = settings.video && typeof settings.video === "object" ? settings.video : {};
        const quality = { height: askedNumber(asked.height), fps: askedNumber(asked.frameRate) };
        if (settings.systemAudio === "exclude") quality.audio = false;
        const cameras = await listCameras();
        const hideShade = showShade();
        try {
          answer = await new Promise((resolve) => {
            request.resolve = resolve;
            send("capture:pick", {
              audio: settings.audio === true && settings.systemAudio !== "exclude",
              quality,
              devices: cameras,
            });
          });
        } finally {
          hideShade();
        }
      } finally {
        if (waiting === request) waiting = null;
      }

      if (answer && answer.fallback === true) return useWebViewCapture(options);
      if (!answer || answer.ok !== true) throw new DOMException("Permission denied", "NotAllowedError");
      if (answer.device !== undefined) {
        const askedHeight = Number(answer.height) || 720;
        return openCamera({
          video: {
            deviceId: { exact: answer.device },
            height: { ideal: Math.min(askedHeight, 1080) },
            frameRate: { ideal: answer.fps },
          },
          audio: false,
        });
      }
      try {
        return watchStream(await openStream(answer));
      } catch (error) {
        console.warn("[Tarnwick] sharing through the app didn't start, using the web view's picker", error);
        send("capture:failed", { reason: error && error.message ? String(error.message) : String(error) });
        return useWebViewCapture(options);
      }
    };
    mark(withOwnPicker, "__tarnwickDesktop", true);
    try {
      devices.getDisplayMedia = withOwnPicker;
    } catch (error) {
      console.warn("[Tarnwick] could not install the app's screen share", error);
    }
  } else if (webViewCapture) {
    const watchedDisplayMedia = function getDisplayMedia(options) {
      return useWebViewCapture(options);
    };
    mark(watchedDisplayMedia, "__tarnwickDesktop", true);
    try {
      devices.getDisplayMedia = watchedDisplayMedia;
    } catch (error) {
      // The bridge's version stays, uncounted.
    }
  }
