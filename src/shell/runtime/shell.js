// The page-side runtime of the Tovrix window, served as "shell.js".
//
// The page loads it before its own scripts. It publishes `window.shell`:
//   shell.bound.NAME(...args)  one function per bound method; returns a
//                              promise of the method's value, failing with
//                              the method's error text (a plain string)
//   shell.on(event, listener)  subscribes to a named event; the listener
//                              gets the event's arguments in order; returns
//                              a function that unsubscribes
//   shell.onFileDrop(listener) the one subscriber to files dropped anywhere
//                              on the window: listener(x, y, paths)
//   shell.minimise(), shell.toggleMaximise(), shell.quit()
// Pressing the primary button on an element whose computed
// `--kelvo-draggable` is "drag" and moving the pointer moves the window; a
// double click there toggles maximised. Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y
// undo and redo in text fields.
//
// Every message is a POST to the window's channel address, answered in the
// response. What the window sends the page (events, drops) is collected by
// one standing request, which the window holds while it has nothing new;
// the items are numbered, and a call's answer says how many came before it,
// so that a call's events always reach their listeners before its answer.
(function (boundNames, texts) {
  "use strict";

  const CHANNEL = "/.channel";
  // How long a failed request for events waits before the next one.
  const RETRY_MS = 500;

  // XMLHttpRequest rather than fetch: its first use costs the page's start
  // nothing, where fetch's first use compiles the script engine's built-in
  // stream code before the first paint. An answer that does not come or
  // cannot be read fails with the catalogue's sentence.
  const post = (message) =>
    new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open("POST", CHANNEL);
      request.onload = () => {
        let answer = null;
        try {
          if (request.status === 200) answer = JSON.parse(request.responseText);
        } catch (unreadable) {}
        if (answer !== null && typeof answer === "object") resolve(answer);
        else reject(texts.noAnswer);
      };
      request.onerror = () => reject(texts.noAnswer);
      request.send(JSON.stringify(message));
    });

  let seen = 0; // the window's items this page has had
  let waiting = []; // answers held until their items have come: [after, release]
  const itemsUntil = (after) =>
    after <= seen ? Promise.resolve() : new Promise((release) => waiting.push([after, release]));

  async function call(name, args) {
    const answer = await post({ call: name, args });
    await itemsUntil(Number.isInteger(answer.after) ? answer.after : 0);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.value;
  }

  const windowOperation = (action) => {
    post({ window: action }).catch(() => {});
  };

  const listeners = new Map();
  let dropListener = null;

  function on(event, listener) {
    if (typeof listener !== "function") return () => {};
    if (!listeners.has(event)) listeners.set(event, new Set());
    const subscribed = listeners.get(event);
    const entry = (...args) => listener(...args);
    subscribed.add(entry);
    return () => subscribed.delete(entry);
  }

  const report = (failure) => setTimeout(() => { throw failure; });

  const receiver = Object.freeze({
    event(name, args) {
      for (const listener of [...(listeners.get(name) || [])]) {
        try {
          listener(...args);
        } catch (failure) {
          report(failure);
        }
      }
    },
    drop(x, y, paths) {
      if (dropListener) dropListener(x, y, paths);
    },
  });

  const pause = () => new Promise((resume) => setTimeout(resume, RETRY_MS));

  async function collect() {
    for (;;) {
      let batch;
      try {
        batch = await post({ events: seen });
      } catch (failure) {
        await pause();
        continue;
      }
      if (!Array.isArray(batch.events) || !Number.isInteger(batch.next)) {
        await pause();
        continue;
      }
      for (const [name, ...args] of batch.events) {
        if (!Object.prototype.hasOwnProperty.call(receiver, name)) continue;
        try {
          receiver[name](...args);
        } catch (failure) {
          report(failure);
        }
      }
      seen = batch.next;
      const due = waiting.filter(([after]) => after <= seen);
      waiting = waiting.filter(([after]) => after > seen);
      for (const [, release] of due) release();
    }
  }
  collect();

  const bound = {};
  for (const name of boundNames) bound[name] = (...args) => call(name, args);

  Object.defineProperty(window, "shell", {
    enumerable: true,
    value: Object.freeze({
      bound: Object.freeze(bound),
      on,
      onFileDrop(listener) {
        dropListener = typeof listener === "function" ? listener : null;
      },
      minimise: () => windowOperation("minimise"),
      toggleMaximise: () => windowOperation("maximise"),
      quit: () => windowOperation("quit"),
    }),
  });

  const dragValue = (element) =>
    element instanceof Element
      ? getComputedStyle(element).getPropertyValue("--kelvo-draggable").trim()
      : "";

  // A press on the drag region moves the window once the pointer has gone a
  // few pixels with the button held, as a title bar does. A press that
  // stays put (a click, either press of a double click) never asks for a
  // move: one asked for on the press itself and handled late, under load,
  // reached the window during the double click's second press, and the
  // window manager then held the pointer instead of restoring the window.
  const DRAG_DISTANCE = 4;
  let dragFrom = null;
  window.addEventListener(
    "mousedown",
    (event) => {
      dragFrom = null;
      if (event.button !== 0 || dragValue(event.target) !== "drag") return;
      if (event.detail === 1) dragFrom = { x: event.screenX, y: event.screenY };
      else if (event.detail === 2) windowOperation("maximise");
    },
    true,
  );
  window.addEventListener(
    "mousemove",
    (event) => {
      if (dragFrom === null) return;
      if ((event.buttons & 1) === 0) {
        dragFrom = null;
        return;
      }
      const far = Math.max(Math.abs(event.screenX - dragFrom.x), Math.abs(event.screenY - dragFrom.y));
      if (far < DRAG_DISTANCE) return;
      dragFrom = null;
      windowOperation("move");
    },
    true,
  );
  window.addEventListener("mouseup", () => { dragFrom = null; }, true);

  // Undo and redo in text fields, which the web view leaves to its host.
  const editable = (element) =>
    element instanceof HTMLTextAreaElement ||
    (element instanceof HTMLInputElement && !element.readOnly) ||
    (element instanceof HTMLElement && element.isContentEditable);
  window.addEventListener("keydown", (event) => {
    if (event.defaultPrevented || !event.ctrlKey || event.altKey || event.metaKey) return;
    const key = event.key.toLowerCase();
    const undo = key === "z" && !event.shiftKey;
    const redo = (key === "z" && event.shiftKey) || (key === "y" && !event.shiftKey);
    if ((!undo && !redo) || !editable(event.target)) return;
    event.preventDefault();
    document.execCommand(undo ? "undo" : "redo");
  });

  // Files may be dropped anywhere; the web view never opens them itself.
  // The page's own handlers run first (these listen last, on the window).
  const carriesFiles = (event) =>
    event.dataTransfer && Array.from(event.dataTransfer.types || []).includes("Files");
  for (const type of ["dragenter", "dragover", "drop"]) {
    window.addEventListener(type, (event) => {
      if (carriesFiles(event)) event.preventDefault();
    });
  }
})
