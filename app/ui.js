// The page's entry: the header's window buttons and the tabs, then the start
// of the page. Each concern is a module of its own: helpers.js (the page's
// helpers), dialog.js (the shared dialog), editor.js (the "extract" and
// "pack" tabs), contents.js (an archive's contents and the formats list),
// queue.js (the task queue), settings.js (settings and updates) and
// passwords.js (the password book in the settings). Every
// one speaks only to `window.desktop` (bridge.js).

import { errorText, toast } from "./helpers.js";
import { add, mode, tab } from "./editor.js";
import "./contents.js";
import { tasks } from "./queue.js";
import { loadUpdateConfig } from "./settings.js";
import { loadAutoTry } from "./passwords.js";

const desktop = window.desktop;

for (const button of document.querySelectorAll("[data-window]")) {
  button.addEventListener("click", () => desktop.window(button.dataset.window));
}
for (const button of document.querySelectorAll("[data-tab]")) {
  button.addEventListener("click", () => tab(button.dataset.tab));
}

loadAutoTry();
loadUpdateConfig();
tab("extract");
tasks();

// The files the program was opened with (from the file manager's "Open
// With", or `tovrix FILE...`) join the extraction list, grouped by volume set.
desktop.startFiles().then(
  (files) => {
    if (!files || files.length === 0) return;
    if (mode !== "extract") tab("extract");
    add(files);
  },
  (e) => toast(errorText(e)),
);
