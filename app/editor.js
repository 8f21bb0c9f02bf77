// The editor behind the "extract" and "pack" tabs: the selection of each
// mode, each file's size and archive summary, the destination, the password
// and the method. It speaks only to `window.desktop` (bridge.js).

import { $, compoundTar, errorText, esc, grouped, iconHtml, indexFrom, nameOf, size, toast } from "./helpers.js";
import { dialogOpen } from "./dialog.js";

const desktop = window.desktop;

export let mode = "extract";
export const selected = { extract: [], pack: [] };
let folder = "";
// The destination the user chose, "" for beside each source.
export const destination = () => folder;
// Per mode, path -> information object of that appearance of the file.
export const metadata = { extract: new Map(), pack: new Map() };
const pending = [];
let readers = 0;

const modeTexts = {
  extract: {
    heading: "解压文件",
    start: "开始解压",
    strong: "拖入要解压的压缩包",
    small: "支持 ZIP、RAR、7Z、TAR、ISO 等，分卷任选一卷即可",
  },
  pack: {
    heading: "压缩文件",
    start: "开始压缩",
    strong: "拖入文件或文件夹",
    small: "每项独立打包 · 支持 ZIP 和 7Z",
  },
};

function clearPassword() {
  $("password").value = "";
}

function maskPassword() {
  $("password").type = "password";
  $("eye").setAttribute("aria-pressed", "false");
}

// `next` is "extract", "pack" or "tasks"; the task tab keeps the mode.
export function tab(next) {
  if (next !== "tasks") {
    if (next !== mode) clearPassword();
    mode = next;
  }
  // One tab stop for the strip: the selected tab (the arrows move along it).
  for (const button of document.querySelectorAll("[data-tab]")) {
    const on = button.dataset.tab === next;
    button.classList.toggle("active", on);
    button.setAttribute("aria-selected", String(on));
    button.tabIndex = on ? 0 : -1;
  }
  $("editor").setAttribute("aria-labelledby", `tab-${mode}`);
  $("editor").hidden = next === "tasks";
  $("tasks").hidden = next !== "tasks";

  const texts = modeTexts[mode];
  const extracting = mode === "extract";
  $("title").textContent = texts.heading;
  $("start").textContent = texts.start;
  $("empty").querySelector("strong").textContent = texts.strong;
  $("empty").querySelector("small").textContent = texts.small;
  $("method").hidden = !extracting;
  $("formats").hidden = !extracting;
  $("options").hidden = extracting;
  $("source").hidden = extracting;
  render();
}

function fileRow(path, index) {
  const view = mode === "extract" ? `<button data-view="${index}">查看内容</button>` : "";
  return (
    `<div class="row" role="listitem">${iconHtml("file-archive")}` +
    `<div class="name"><b title="${esc(path)}">${esc(nameOf(path))}</b><small class="details"></small></div>` +
    view +
    `<button class="icon" data-remove="${index}" title="移除" aria-label="移除">${iconHtml("x")}</button></div>`
  );
}

// A long list is drawn in slices: the rows in view first, then the rest a
// slice per task, so that adding hundreds of files never holds up a frame
// for long. A newer render() abandons what an older one has left to draw.
const FIRST_ROWS = 12;
const ROWS_PER_SLICE = 25;
let drawn = 0; // rows of the current list already in the page
let slicing = 0; // the pending slice's timer

function render() {
  $("location").textContent = folder || "与源文件相同的目录";
  $("location").title = folder;
  const files = selected[mode];
  const cache = metadata[mode];
  $("empty").hidden = files.length > 0;

  const chosen = new Set(files);
  for (const path of [...cache.keys()]) if (!chosen.has(path)) cache.delete(path);

  for (const file of files) {
    if (cache.has(file)) continue;
    const info = {};
    cache.set(file, info);
    pending.push({ file, kind: mode, info });
  }

  $("files").replaceChildren();
  drawn = 0;
  clearTimeout(slicing);
  drawRows(FIRST_ROWS);
  totals();
  readPending();
}

// Appends up to `count` more rows with their details, and plans the next slice.
function drawRows(count) {
  const files = selected[mode];
  const end = Math.min(files.length, drawn + count);
  if (end > drawn) {
    const list = $("files");
    list.insertAdjacentHTML("beforeend", files.slice(drawn, end).map((file, at) => fileRow(file, drawn + at)).join(""));
    const lines = list.querySelectorAll(".details");
    for (let index = drawn; index < end; index++) writeMeta(lines[index], metadata[mode].get(files[index]));
    drawn = end;
  }
  if (drawn < files.length) slicing = setTimeout(() => drawRows(ROWS_PER_SLICE), 0);
}

// Every row in the page at once, for what needs a row not drawn yet.
function drawAllRows() {
  clearTimeout(slicing);
  drawRows(selected[mode].length);
}

// Answers that arrived within a short while are drawn together: hundreds
// of summaries coming in cost a few redraws, not hundreds. (A timer, not an
// animation frame: a view that runs no frames must still show them.)
const answered = new Set();
let drawing = false;
function showLater(file) {
  answered.add(file);
  if (drawing) return;
  drawing = true;
  setTimeout(() => {
    drawing = false;
    const files = selected[mode];
    const lines = $("files").querySelectorAll(".details");
    for (const path of answered) {
      const index = files.indexOf(path);
      if (index >= 0) writeMeta(lines[index], metadata[mode].get(path));
    }
    answered.clear();
    totals();
  }, 30);
}

// Writes a file's details line (nothing without a line or an answer).
function writeMeta(line, info) {
  if (!line || !info) return;
  const parts = [];
  if (info.format) parts.push(info.format);
  if (info.volumes > 1) parts.push(`${info.volumes} 个分卷`);
  const sized = typeof info.bytes === "number";
  if (sized) {
    parts.push((info.directory ? "文件夹 " : "") + size(info.bytes));
    line.title = `${grouped(info.bytes)} 字节`;
  } else {
    line.removeAttribute("title");
    if (!info.note) parts.push("正在计算大小…");
  }
  if (typeof info.count === "number") {
    const tar = compoundTar(info.format);
    if (!info.unknown) parts.push((tar ? "中间包约 " : "解压后约 ") + size(info.expanded));
    if (info.count !== 0 && !tar) parts.push(`${grouped(info.count)} 项`);
    if (info.encrypted) parts.push("已加密");
    if (info.savedPassword) parts.push("已使用密码本中的密码");
  }
  if (info.note) parts.push(info.note);
  // Each part keeps to one line; the line wraps only between parts.
  line.replaceChildren();
  parts.forEach((text, at) => {
    if (at > 0) line.append("  ·  ");
    const part = document.createElement("span");
    part.textContent = text;
    line.append(part);
  });
}

function totals() {
  const files = selected[mode];
  const summary = $("summary");
  if (files.length < 2) {
    summary.textContent = "";
    return;
  }
  const infos = files.map((file) => metadata[mode].get(file) || {});
  const parts = [`${files.length} 项`];
  if (infos.every((info) => typeof info.bytes === "number")) {
    parts.push("合计 " + size(infos.reduce((sum, info) => sum + info.bytes, 0)));
  }
  const expandedKnown = (info) =>
    typeof info.expanded === "number" && !info.unknown && !compoundTar(info.format);
  if (infos.every(expandedKnown)) {
    parts.push("解压后约 " + size(infos.reduce((sum, info) => sum + info.expanded, 0)));
  }
  summary.textContent = parts.join(" · ");
}

// At most three metadata reads at once.
function readPending() {
  while (readers < 3 && pending.length > 0) {
    const request = pending.shift();
    readers++;
    readMeta(request).finally(() => {
      readers--;
      readPending();
    });
  }
}

function noteFor(info, text) {
  if (typeof info.bytes !== "number") return "大小不可用";
  if (text.includes("密码")) return "已加密，请输入密码";
  if (/分卷|链接|描述文件|不是压缩包/.test(text)) return text;
  return "解压后大小未知";
}

// Answers may come late: they count only while the very same object still
// stands for the file, and its row is looked up by path when they arrive.
async function readMeta({ file, kind, info }) {
  const current = () => metadata[kind].get(file) === info;
  const refresh = () => {
    if (current() && kind === mode) showLater(file);
  };
  if (!current()) return;
  try {
    Object.assign(info, await desktop.sourceInfo(file));
    refresh();
    if (kind !== "extract" || info.directory || !current()) return;
    Object.assign(info, await desktop.archiveInfo(file));
    if (info.volumes > 1) info.bytes = info.volumeBytes;
    refresh();
  } catch (e) {
    info.note = noteFor(info, errorText(e));
    refresh();
  }
}

export async function add(files) {
  if (!files || files.length === 0) return;
  const at = mode;
  try {
    let paths = files.filter((path) => path);
    if (at === "extract") paths = (await desktop.groupFiles(paths)) || [];
    const chosen = selected[at];
    for (const path of paths) if (path && !chosen.includes(path)) chosen.push(path);
    if (mode === at) tab(at);
  } catch (e) {
    toast(errorText(e));
  }
}

export function pickAndAdd(kind) {
  desktop.pick(kind).then(add, (e) => toast(errorText(e)));
}

// Where the destination chooser opens: the destination chosen before, else
// the folder of the first file in the list (where results go by default),
// else the home folder (the service's choice for "").
function chooserStart() {
  if (folder) return folder;
  const first = selected[mode][0];
  if (!first) return "";
  const cut = first.lastIndexOf("/");
  return cut > 0 ? first.slice(0, cut) : cut === 0 ? "/" : "";
}

function changeFolder() {
  desktop.pick("folder", chooserStart()).then(
    (paths) => {
      if (paths && paths.length > 0 && paths[0]) folder = paths[0];
      render();
    },
    (e) => toast(errorText(e)),
  );
}

// What the start button hands to the task queue: the current mode's
// selection with the settings that apply to it. The editor is left ready for
// the next selection: method back to "normal", selection empty, password
// cleared and masked.
export function takeSelection() {
  const taken = {
    mode,
    files: selected[mode],
    folder,
    method: mode === "extract" ? $("method").value : "normal",
    password: $("password").value,
    format: $("format").value.toLowerCase(),
    level: Number($("level").value),
  };
  $("method").value = "normal";
  selected[mode] = [];
  clearPassword();
  maskPassword();
  return taken;
}

// A failed or cancelled job back in the editor: its folder, method and mode,
// its file added again, the password field ready for a (new) password.
export function editAgain(job) {
  folder = job.folder;
  $("method").value = job.deep ? "deep" : job.media ? "media" : "normal";
  if (job.mode === "pack") {
    $("format").value = job.format.toUpperCase();
    $("level").value = String(job.level);
  }
  tab(job.mode);
  add([job.file]);
  $("password").focus();
}

$("choose").addEventListener("click", () => pickAndAdd("files"));
$("empty").addEventListener("click", () => pickAndAdd("files"));
$("source").addEventListener("click", () => pickAndAdd("source"));
$("folder").addEventListener("click", changeFolder);
$("reset").addEventListener("click", () => {
  folder = "";
  render();
});
$("eye").addEventListener("click", () => {
  const field = $("password");
  const shown = field.type === "password";
  field.type = shown ? "text" : "password";
  $("eye").setAttribute("aria-pressed", String(shown));
});
$("method").addEventListener("change", (event) => {
  if (event.target.value === "deep") toast("自动展开内层压缩包，最多 6 层，保留原始文件");
  if (event.target.value === "media") toast("只保留图片、音频和视频，原文件不变");
});
$("files").addEventListener("click", (event) => {
  const removing = indexFrom(event, "data-remove");
  if (removing >= 0) {
    selected[mode].splice(removing, 1);
    render();
    drawAllRows();
    // The keyboard stays in the list: on the row that took the removed
    // one's place, the one before it, or, with the list empty, "添加文件".
    const buttons = $("files").querySelectorAll("[data-remove]");
    const next = buttons[Math.min(removing, buttons.length - 1)];
    (next || $("choose")).focus();
  }
});
// Enter in the password field starts, as the start button does.
$("password").addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.isComposing) {
    event.preventDefault();
    $("start").click();
  }
});
// The tab strip: the arrows, Home and End move to a tab and select it.
document.querySelector("[role=tablist]").addEventListener("keydown", (event) => {
  const tabs = [...document.querySelectorAll("[data-tab]")];
  const at = tabs.indexOf(document.activeElement);
  if (at < 0) return;
  const moves = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: tabs.length - 1 };
  if (!(event.key in moves)) return;
  event.preventDefault();
  const target = tabs[(moves[event.key] + tabs.length) % tabs.length];
  tab(target.dataset.tab);
  target.focus();
});
// "添加文件" in the task view: back to the editor of the current mode.
$("more").addEventListener("click", () => tab(mode));

// Dragging files over the window marks the drop area; the paths themselves
// arrive through the bridge, wherever they were dropped.
let dragDepth = 0;
const dropArea = $("drop");
function unmark() {
  dragDepth = 0;
  dropArea.classList.remove("over");
}
document.addEventListener("dragenter", (event) => {
  event.preventDefault();
  dragDepth++;
  dropArea.classList.add("over");
});
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
  dropArea.classList.add("over");
});
document.addEventListener("dragleave", () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) dropArea.classList.remove("over");
});
document.addEventListener("drop", (event) => {
  event.preventDefault();
  unmark();
});

desktop.dropped((paths) => {
  unmark();
  if (!dialogOpen()) add(paths);
});
