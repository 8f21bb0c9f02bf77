// The page's entry: the header's window buttons and the tabs, then the start
// of the page. Each concern is a module of its own: helpers.js (the page's
// helpers), dialog.js (the shared dialog), editor.js (the "extract" and
// "pack" tabs), contents.js (an archive's contents and the formats list),
// queue.js (the task queue), settings.js (settings and updates) and
// passwords.js (the password book in the settings). Every
// one speaks only to `window.desktop` (bridge.js).

import { $, errorText, toast } from "./helpers.js";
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

// The files the program was opened with join the list of what they were
// opened for: the extraction list (the file manager's "Open With", `tovrix
// FILE...`), grouped by volume set, or the packing list ("用 Tovrix 压缩…",
// `tovrix --pack`). A file whose password "extract here" could not ask
// (`tovrix --ask-password`) gets the password field ready for it.
Promise.all([desktop.startFiles(), desktop.startMode()]).then(
  async ([files, opened]) => {
    if (!files || files.length === 0) return;
    const wanted = opened === "pack" ? "pack" : "extract";
    if (mode !== wanted) tab(wanted);
    await add(files);
    if (opened === "password") $("password").focus();
  },
  (e) => toast(errorText(e)),
);
