// The test page's side: records what the window delivers, for the tests to read.
"use strict";

window.record = { events: [], drops: [], pageDrops: 0, overMarks: 0, contextMenus: 0, clicks: [], presses: [], downs: 0 };

shell.on("progress", (progress) => record.events.push(["progress", progress]));
shell.on("other", (...args) => record.events.push(["other", args]));
shell.onFileDrop((x, y, paths) => record.drops.push({ x, y, paths }));

document.addEventListener("contextmenu", () => { record.contextMenus += 1; });
document.addEventListener("mousedown", () => { record.downs += 1; });
document.addEventListener("dragover", (event) => { record.lastOver = [event.clientX, event.clientY]; });

document.addEventListener("DOMContentLoaded", () => {
  for (const button of document.querySelectorAll("button")) {
    button.addEventListener("click", () => record.clicks.push(button.id));
    button.addEventListener("mousedown", () => record.presses.push(button.id));
  }
  document.getElementById("close").addEventListener("click", () => shell.quit());
  // The service's own quit (Window::quit), as after a cancelled job.
  document.getElementById("quit").addEventListener("click", () => shell.bound.Quit());
  document.getElementById("min").addEventListener("click", () => shell.minimise());
  const drop = document.getElementById("drop");
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    if (!drop.classList.contains("over")) record.overMarks += 1;
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    record.pageDrops += 1;
  });
});
