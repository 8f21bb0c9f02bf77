// The content view: an archive of the editor's list opened as a browser
// ("查看内容"), folder by folder, with search across the whole archive, a
// selection to extract ("解压所选") and the integrity test ("测试"); and the
// list of supported formats ("支持格式"), both in the shared dialog.
// It speaks only to `window.desktop` (bridge.js).
//
// The service keeps the archive's whole listing while the dialog is open and
// answers one folder (a window of its rows) or one search at a time; the
// page draws only the rows in view, so a folder of 100,000 entries scrolls
// as lightly as one of ten.

import { $, errorText, esc, iconHtml, indexFrom, nameEncodings, nameOf, size, toast } from "./helpers.js";
import { dialogOpen, openDialog } from "./dialog.js";
import { destination, mode, selected } from "./editor.js";
import { enqueue } from "./queue.js";

const desktop = window.desktop;

const ROW = 34; // px, one row of the list
const PAGE = 200; // rows asked for at a time
const FOUND = 5000; // search results shown at most
const FILL = 5000; // rows asked for at a time to fill a range or find an entry
const SORTS = [
  ["name", "名称"],
  ["size", "大小"],
  ["packed", "压缩后"],
  ["modified", "修改时间"],
];

// The one open view, or null.
let view = null;

function newView(file, password, opened) {
  return {
    file,
    password,
    id: opened.id,
    format: opened.format,
    folder: "",
    sort: "name",
    descending: false,
    query: "",
    total: 0,
    rows: new Map(), // index → entry, for what has arrived
    asking: new Set(), // first indices of the pages asked for
    generation: 0, // a new folder, sort or search drops older answers
    chosen: new Set(), // paths
    all: false, // every row of the folder chosen (Ctrl+A), without listing them
    anchor: -1, // where a Shift range starts
    focus: -1, // the row the keyboard is on (aria-activedescendant)
    keys: Promise.resolve(), // the keyboard's actions, one after another
    testing: false,
  };
}

const dateText = (seconds) => {
  if (seconds === undefined || seconds < 0) return "";
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
};

function entryIcon(entry) {
  if (entry.type === "folder") return iconHtml("folder");
  if (entry.type === "link") return iconHtml("link");
  return iconHtml("file");
}

const isChosen = (entry) => view.all || view.chosen.has(entry.path);

function rowHtml(entry, index) {
  const chosen = isChosen(entry);
  const focused = index === view.focus;
  const where = view.query ? `<small class="where">${esc(entry.folder || "/")}</small>` : "";
  const lock = entry.locked ? `<small class="lock">加密</small>` : "";
  const sized = entry.type === "folder" ? "" : size(entry.size);
  const packed = entry.type === "folder" || entry.packed === null ? "" : size(entry.packed);
  return (
    `<div class="entry${chosen ? " chosen" : ""}${focused ? " focused" : ""}" id="entry-${index}" role="option"` +
    ` aria-selected="${chosen}" data-index="${index}"` +
    ` data-type="${entry.type}" style="top:${index * ROW}px">` +
    `<span class="col name">${entryIcon(entry)}<b title="${esc(entry.path)}">${esc(entry.name)}</b>${where}${lock}</span>` +
    `<span class="col size">${esc(sized)}</span><span class="col packed">${esc(packed)}</span>` +
    `<span class="col modified">${esc(dateText(entry.modified))}</span></div>`
  );
}

// Draws the rows in view (and a few around them), asking for the pages
// that have not arrived.
function draw() {
  if (!view) return;
  const list = $("rows");
  if (!list) return;
  const first = Math.max(0, Math.floor(list.scrollTop / ROW) - 5);
  const last = Math.min(view.total, Math.ceil((list.scrollTop + list.clientHeight) / ROW) + 5);
  let html = "";
  for (let i = first; i < last; i++) {
    const entry = view.rows.get(i);
    if (entry) html += rowHtml(entry, i);
    else ask(Math.floor(i / PAGE) * PAGE);
  }
  list.querySelector(".spacer").style.height = `${view.total * ROW}px`;
  list.querySelector(".drawn").innerHTML = html;
  activeRow();
}

// The listbox names its focused row while that row is drawn.
function activeRow() {
  const list = $("rows");
  if (view.focus >= 0 && document.getElementById(`entry-${view.focus}`)) {
    list.setAttribute("aria-activedescendant", `entry-${view.focus}`);
  } else {
    list.removeAttribute("aria-activedescendant");
  }
}

async function ask(start) {
  if (view.query || view.asking.has(start)) return;
  view.asking.add(start);
  const asked = view;
  const generation = view.generation;
  try {
    const page = await desktop.contentsFolder(asked.id, asked.folder, asked.sort, asked.descending, start, PAGE);
    if (view !== asked || asked.generation !== generation) return;
    page.rows.forEach((entry, k) => asked.rows.set(start + k, entry));
    asked.total = page.total;
    draw();
  } catch (e) {
    if (view === asked) toast(errorText(e));
  } finally {
    asked.asking.delete(start);
  }
}

// A new folder, order or search: the rows start again from the top. The
// keyboard's row goes to `keep.path` where the new rows hold it (chosen too
// with `keep.select`), else to the first row.
async function reload(keep = null) {
  view.generation += 1;
  view.rows = new Map();
  view.asking = new Set();
  view.anchor = -1;
  view.focus = -1;
  const list = $("rows");
  if (list) list.scrollTop = 0;
  const asked = view;
  const generation = view.generation;
  const current = () => view === asked && asked.generation === generation;
  try {
    if (asked.query) {
      const found = await desktop.contentsSearch(asked.id, asked.query, FOUND);
      if (!current()) return;
      found.rows.forEach((entry, k) => asked.rows.set(k, entry));
      asked.total = found.rows.length;
      $("found").textContent =
        found.found > found.rows.length ? `找到 ${found.found} 项，显示前 ${found.rows.length} 项` : `找到 ${found.found} 项`;
    } else {
      const page = await desktop.contentsFolder(asked.id, asked.folder, asked.sort, asked.descending, 0, PAGE);
      if (!current()) return;
      page.rows.forEach((entry, k) => asked.rows.set(k, entry));
      asked.total = page.total;
      $("found").textContent = "";
    }
    const kept = keep ? await indexOf(keep.path) : -1;
    if (!current()) return;
    asked.focus = kept >= 0 ? kept : asked.total > 0 ? 0 : -1;
    if (kept >= 0 && keep.select) {
      asked.chosen.add(keep.path);
      asked.anchor = kept;
      chosenText();
    }
  } catch (e) {
    if (view === asked) toast(errorText(e));
  }
  if (!current()) return;
  crumbs();
  columns();
  draw();
  if (view.focus >= 0) reveal(view.focus);
}

// Where `path` stands among the current rows, -1 where it does not: the
// rows are asked for in large pages until it is found.
async function indexOf(path) {
  const asked = view;
  const generation = view.generation;
  for (let start = 0; start < asked.total; start += FILL) {
    const end = Math.min(start + FILL, asked.total) - 1;
    await fill(start, end);
    if (view !== asked || asked.generation !== generation) return -1;
    for (let i = start; i <= end; i++) if (asked.rows.get(i)?.path === path) return i;
  }
  return -1;
}

function crumbs() {
  const parts = view.folder ? view.folder.split("/") : [];
  const items = [`<button class="crumb" data-crumb="0" title="${esc(nameOf(view.file))}">${iconHtml("archive")}<span>${esc(nameOf(view.file))}</span></button>`];
  parts.forEach((part, k) => {
    items.push(`<i class="sep">/</i><button class="crumb" data-crumb="${k + 1}"><span>${esc(part)}</span></button>`);
  });
  if (view.query) items.push(`<i class="sep">·</i><span class="crumb">搜索结果</span>`);
  $("crumbs").innerHTML = items.join("");
}

function columns() {
  for (const button of document.querySelectorAll("#columns [data-sort]")) {
    const key = button.dataset.sort;
    const on = key === view.sort && !view.query;
    button.classList.toggle("on", on);
    button.setAttribute("aria-sort", on ? (view.descending ? "descending" : "ascending") : "none");
    button.querySelector(".arrow").textContent = on ? (view.descending ? "↓" : "↑") : "";
  }
}

function chosenText() {
  const n = view.all ? view.total : view.chosen.size;
  $("picked").textContent = n > 0 ? `已选 ${n} 项` : "";
  $("extractChosen").disabled = n === 0 || view.testing;
}

// Opens `folder`. Going up, the keyboard lands on the folder just left
// (chosen, as a file manager does); going down, on the first row.
function go(folder) {
  const left = view.query ? "" : view.folder;
  const depth = folder ? folder.split("/").length : 0;
  const above = left !== folder && (folder === "" || left.startsWith(`${folder}/`));
  view.folder = folder;
  view.query = "";
  $("find").value = "";
  view.chosen.clear();
  view.all = false;
  chosenText();
  return reload(above ? { path: left.split("/").slice(0, depth + 1).join("/"), select: true } : null);
}

const parentOf = (folder) => (folder.includes("/") ? folder.slice(0, folder.lastIndexOf("/")) : "");

// A press on a row: alone, with Ctrl (toggle) or Shift (a range from the anchor).
// The keyboard goes on from the row pressed.
async function choose(index, event) {
  const entry = view.rows.get(index);
  if (!entry) return;
  view.focus = index;
  if (event.shiftKey && view.anchor >= 0) {
    await chooseRange(view.anchor, index, event.ctrlKey || event.metaKey);
  } else if (event.ctrlKey || event.metaKey) {
    await listAll();
    if (view.chosen.has(entry.path)) view.chosen.delete(entry.path);
    else view.chosen.add(entry.path);
    view.anchor = index;
  } else {
    view.all = false;
    view.chosen.clear();
    view.chosen.add(entry.path);
    view.anchor = index;
  }
  chosenText();
  mark();
}

// "Every row" turned into the rows' paths, before a change that keeps the
// others (Ctrl, Space).
async function listAll() {
  if (!view.all) return;
  await fill(0, view.total - 1);
  for (let i = 0; i < view.total; i++) {
    const e = view.rows.get(i);
    if (e) view.chosen.add(e.path);
  }
  view.all = false;
}

// Chooses rows a..b (either order), in addition to what was chosen or instead.
async function chooseRange(a, b, adding) {
  const from = Math.min(a, b);
  const to = Math.max(a, b);
  if (adding) await listAll();
  view.all = false;
  await fill(from, to);
  if (!adding) view.chosen.clear();
  for (let i = from; i <= to; i++) {
    const e = view.rows.get(i);
    if (e) view.chosen.add(e.path);
  }
}

// The drawn rows' marks (chosen, focused), changed in place: rebuilding them
// between the two presses of a double click would lose it.
function mark() {
  for (const row of document.querySelectorAll("#rows .entry")) {
    const index = Number(row.dataset.index);
    const entry = view.rows.get(index);
    const chosen = !!entry && isChosen(entry);
    row.classList.toggle("chosen", chosen);
    row.classList.toggle("focused", index === view.focus);
    row.setAttribute("aria-selected", String(chosen));
  }
  activeRow();
}

// Makes sure rows from..to have arrived (a range may reach past what was drawn).
async function fill(from, to) {
  if (view.query) return;
  const asked = view;
  const generation = view.generation;
  for (let start = from; start <= to; start += FILL) {
    const end = Math.min(start + FILL - 1, to);
    let missing = start;
    while (missing <= end && asked.rows.has(missing)) missing++;
    if (missing > end) continue;
    const page = await desktop.contentsFolder(asked.id, asked.folder, asked.sort, asked.descending, missing,
                                              end - missing + 1);
    if (view !== asked || asked.generation !== generation) return;
    page.rows.forEach((entry, k) => asked.rows.set(missing + k, entry));
  }
}

// Scrolls the list just enough to show row `index`, and draws.
function reveal(index) {
  const list = $("rows");
  const top = index * ROW;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + ROW > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW - list.clientHeight;
  draw();
}

// The keyboard's row moves to `index`: alone it chooses that row, with
// Shift the rows from the anchor to it, with Ctrl nothing.
async function moveTo(index, how) {
  if (view.total === 0) return;
  const to = Math.max(0, Math.min(view.total - 1, index));
  const from = view.focus;
  view.focus = to;
  reveal(to);
  if (how === "extend") {
    if (view.anchor < 0) view.anchor = from >= 0 ? from : to;
    await chooseRange(view.anchor, to, false);
  } else if (how === "select") {
    await fill(to, to);
    const entry = view.rows.get(to);
    view.all = false;
    view.chosen.clear();
    if (entry) view.chosen.add(entry.path);
    view.anchor = to;
  }
  chosenText();
  mark();
}

async function toggleFocused() {
  if (view.focus < 0) return;
  await fill(view.focus, view.focus);
  const entry = view.rows.get(view.focus);
  if (!entry) return;
  await listAll();
  if (view.chosen.has(entry.path)) view.chosen.delete(entry.path);
  else view.chosen.add(entry.path);
  view.anchor = view.focus;
  chosenText();
  mark();
}

// Ctrl+A. A folder's rows are not all asked for: choosing every row of a
// folder writes what choosing the folder itself writes (the whole archive
// at the top), so the job asks for that. Search results have all arrived.
async function chooseAll() {
  if (view.total === 0) return;
  if (view.query) await chooseRange(0, view.total - 1, true);
  else view.all = true;
  chosenText();
  mark();
}

const pageRows = () => Math.max(1, Math.floor($("rows").clientHeight / ROW) - 1);

// What a key does in the rows, as in a file manager and a multi-select
// listbox; null for the keys left to the page. The action reads the view
// when it runs: keys pressed quickly act one after another.
function keyAction(event) {
  const ctrl = event.ctrlKey || event.metaKey;
  const how = event.shiftKey ? "extend" : ctrl ? "focus" : "select";
  const by = (step) => () => moveTo(view.focus < 0 ? (step > 0 ? 0 : view.total - 1) : view.focus + step, how);
  if (event.altKey) {
    return event.key === "ArrowUp" && !ctrl && !event.shiftKey && view.folder && !view.query
      ? () => go(parentOf(view.folder))
      : null;
  }
  switch (event.key) {
    case "ArrowDown":
      return by(1);
    case "ArrowUp":
      return by(-1);
    case "PageDown":
      return () => by(pageRows())();
    case "PageUp":
      return () => by(-pageRows())();
    case "Home":
      return () => moveTo(0, how);
    case "End":
      return () => moveTo(view.total - 1, how);
    case " ":
      if (event.shiftKey) return () => (view.focus >= 0 ? moveTo(view.focus, "extend") : null);
      return toggleFocused;
    case "a":
    case "A":
      return ctrl && !event.shiftKey ? chooseAll : null;
    case "Enter":
      return ctrl || event.shiftKey ? null : () => open(view.focus);
    case "Backspace":
      return ctrl || event.shiftKey || !view.folder || view.query ? null : () => go(parentOf(view.folder));
    default:
      return null;
  }
}

function open(index) {
  const entry = view.rows.get(index);
  if (entry && entry.type === "folder") return go(entry.path);
  return null;
}

function extractChosen() {
  if (!view.all && view.chosen.size === 0) {
    toast("请选择要解压的项目");
    return;
  }
  const job = {
    mode: "extract",
    file: view.file,
    folder: destination(),
    deep: false,
    media: false,
    password: view.password,
    format: "zip",
    level: 5,
    keepFolder: localStorage.getItem("smartFolders") === "false",
    encoding: view.encoding,
  };
  if (!view.all) job.only = [...view.chosen];
  else if (view.folder) job.only = [view.folder];
  $("dialog").close();
  enqueue(job);
}

async function testArchive() {
  view.testing = true;
  chosenText();
  const tested = view;
  $("testArchive").hidden = true;
  $("stopTest").hidden = false;
  $("testState").className = "";
  $("testState").textContent = "正在测试… 0%";
  const unsubscribe = desktop.progress((report) => {
    if (view === tested && tested.testing && report) $("testState").textContent = `正在测试… ${report.p}%`;
  });
  try {
    const said = await desktop.testArchive(tested.file, tested.password, tested.id);
    if (view !== tested) return;
    $("testState").textContent = said;
    $("testState").className = "good";
  } catch (e) {
    if (view !== tested) return;
    $("testState").textContent = errorText(e);
    $("testState").className = "bad";
  } finally {
    if (typeof unsubscribe === "function") unsubscribe();
    tested.testing = false;
    if (view === tested) {
      $("testArchive").hidden = false;
      $("stopTest").hidden = true;
      chosenText();
    }
  }
}

// The code pages a user may choose for names stored without one: the
// automatic choice first; the values are the names the service knows.
const CODE_PAGES = [
  ["", "自动"],
  ["utf-8", "UTF-8"],
  ["gbk", "GBK / GB18030"],
  ["big5", "Big5"],
  ["shift-jis", "Shift-JIS"],
  ["euc-kr", "EUC-KR"],
  ["cp437", "CP437（DOS 西欧）"],
  ["cp866", "CP866（DOS 俄文）"],
  ["koi8-r", "KOI8-R"],
  ["windows-1251", "Windows-1251"],
  ["windows-1252", "Windows-1252"],
];

// The "文件名编码" choice, shown where the names carry no code page of their own.
const codePageHtml = (opened, encoding) =>
  opened.codePage || encoding
    ? `<div class="code-page"><label>文件名编码 <select id="codePage">` +
      CODE_PAGES.map(
        ([value, label]) => `<option value="${value}"${value === encoding ? " selected" : ""}>${esc(label)}</option>`,
      ).join("") +
      `</select></label><span id="codePageState" role="status"></span></div>`
    : "";

const browserHtml = (note, codePage = "") =>
  `<div class="browser">` + codePage +
  `<div class="browse-bar"><nav id="crumbs" class="crumbs" aria-label="位置"></nav>` +
  `<input id="find" type="search" placeholder="搜索整个压缩包" aria-label="搜索整个压缩包" autocomplete="off"></div>` +
  (note ? `<p class="muted note">${esc(note)}</p>` : "") +
  `<div id="columns" class="columns">` +
  SORTS.map(
    ([key, label]) => `<button class="col ${key}" data-sort="${key}">${label}<i class="arrow"></i></button>`,
  ).join("") +
  `</div>` +
  `<div id="rows" class="rows" tabindex="0" role="listbox" aria-multiselectable="true" aria-label="压缩包内容">` +
  `<div class="spacer"></div><div class="drawn"></div></div>` +
  `<div class="browse-foot"><span id="found" class="muted"></span><span id="picked"></span>` +
  `<span id="testState"></span><span class="fill"></span>` +
  `<button id="stopTest" hidden>取消测试</button><button id="testArchive">${iconHtml("shield-check")}测试</button>` +
  `<button id="extractChosen" class="primary">${iconHtml("folder-output")}解压所选</button></div></div>`;

// Opens the view of row `index`; with `chosen`, reads its names again in
// that code page ("" for the automatic choice). A code page that cannot read
// them says so in the open view and changes nothing: the view, the row and
// its job keep the choice before. `typed` is a password typed in the dialog.
// Encrypted names the password cannot open make the dialog ask for it.
async function show(index, chosen, typed) {
  const file = selected[mode][index];
  if (!file) return;
  const password = typed !== undefined ? typed : chosen === undefined ? $("password").value : view.password;
  const encoding = chosen === undefined ? nameEncodings.get(file) || "" : chosen;
  let opened;
  try {
    opened = await desktop.openContents(file, password, encoding);
  } catch (e) {
    if (chosen !== undefined && view && $("codePageState")) {
      $("codePage").value = view.encoding;
      $("codePageState").textContent = errorText(e);
    } else if (typed !== undefined && $("unlock")) {
      asked(errorText(e));
    } else {
      toast(errorText(e));
    }
    return;
  }
  if (opened.password) {
    askPassword(index, file, opened.password);
    return;
  }
  if (chosen) nameEncodings.set(file, chosen);
  else if (chosen === "") nameEncodings.delete(file);
  if (view) desktop.closeContents(view.id).catch(() => {});
  view = newView(file, password, opened);
  view.encoding = encoding;
  view.index = index;
  openDialog(
    `${nameOf(file)} · ${opened.format} · ${opened.count} 项`,
    browserHtml(opened.note, codePageHtml(opened, encoding)),
  );
  $("dialog").classList.add("browsing");
  // The body does not scroll here (the rows do): no stop of its own for Tab.
  $("content").tabIndex = -1;
  wire();
  chosenText();
  if (opened.savedPassword) toast("已使用密码本中的密码");
  try {
    await reload();
  } catch (e) {
    toast(errorText(e));
  }
  if (chosen !== undefined && $("codePage")) $("codePage").focus();
  else $("rows").focus();
}

const unlockHtml = (said) =>
  `<form id="unlock" class="unlock" autocomplete="off">` +
  `<p id="unlockSaid" role="alert">${iconHtml("lock")}<span>${esc(said)}</span></p>` +
  `<div class="unlock-line"><label for="unlockPassword">解压密码</label>` +
  `<input id="unlockPassword" type="password" autocomplete="off" spellcheck="false" aria-describedby="unlockSaid">` +
  `<button id="unlockOpen" class="primary" type="submit">${iconHtml("lock-open")}打开</button></div></form>`;

// The sentence above the password field, and the field ready again.
function asked(said) {
  $("unlockSaid").querySelector("span").textContent = said;
  $("unlockOpen").disabled = false;
  const field = $("unlockPassword");
  field.disabled = false;
  field.value = "";
  field.focus();
}

// The dialog asks for the password of encrypted names, with the service's
// sentence (none typed yet, or a wrong one): Enter or "打开" tries it,
// Escape or closing gives up. Once it opens the archive the view keeps it.
function askPassword(index, file, said) {
  if (view) desktop.closeContents(view.id).catch(() => {});
  view = null;
  if ($("dialog").open && $("unlock") && $("unlock").dataset.file === file) {
    asked(said);
    return;
  }
  openDialog(nameOf(file), unlockHtml(said));
  $("dialog").classList.remove("browsing");
  $("content").tabIndex = 0;
  $("unlock").dataset.file = file;
  $("unlock").addEventListener("submit", (event) => {
    event.preventDefault();
    const field = $("unlockPassword");
    const typed = field.value;
    field.disabled = true;
    $("unlockOpen").disabled = true;
    show(index, undefined, typed);
  });
  $("unlockPassword").focus();
}

let searchTimer = null;

function wire() {
  $("rows").addEventListener("scroll", draw, { passive: true });
  $("rows").addEventListener("click", (event) => {
    const index = indexFrom(event, "data-index");
    if (index >= 0) choose(index, event);
  });
  $("rows").addEventListener("dblclick", (event) => {
    const index = indexFrom(event, "data-index");
    if (index >= 0) open(index);
  });
  $("rows").addEventListener("keydown", (event) => {
    if (!view) return;
    const action = keyAction(event);
    if (!action) return;
    event.preventDefault();
    $("rows").classList.add("keyboard");
    const acting = view;
    acting.keys = acting.keys
      .then(() => (view === acting ? action() : null))
      .catch((e) => {
        if (view === acting) toast(errorText(e));
      });
  });
  // The focus ring of a row shows once the keyboard is used, not for a press.
  $("rows").addEventListener("pointerdown", () => $("rows").classList.remove("keyboard"));
  $("rows").addEventListener("focus", () => {
    if (view && view.focus < 0 && view.total > 0) {
      view.focus = 0;
      mark();
    }
  });
  $("crumbs").addEventListener("click", (event) => {
    const depth = indexFrom(event, "data-crumb");
    if (depth < 0) return;
    go(view.folder.split("/").slice(0, depth).join("/"));
  });
  $("columns").addEventListener("click", (event) => {
    const button = event.target.closest("[data-sort]");
    if (!button || view.query) return;
    const key = button.dataset.sort;
    view.descending = key === view.sort ? !view.descending : key !== "name";
    view.sort = key;
    // The keyboard's row stays on its entry, wherever the new order puts it.
    const focused = view.rows.get(view.focus);
    reload(focused ? { path: focused.path, select: false } : null);
  });
  // Down from the search field goes on to the rows.
  $("find").addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown" || event.altKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    $("rows").classList.add("keyboard");
    $("rows").focus();
  });
  $("find").addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      view.query = $("find").value.trim();
      view.chosen.clear();
      view.all = false;
      chosenText();
      reload();
    }, 150);
  });
  $("extractChosen").addEventListener("click", extractChosen);
  if ($("codePage")) $("codePage").addEventListener("change", () => show(view.index, $("codePage").value));
  $("testArchive").addEventListener("click", testArchive);
  $("stopTest").addEventListener("click", () => desktop.cancel());
}

// The dialog closed: the service lets the listing go.
$("dialog").addEventListener("close", () => {
  $("dialog").classList.remove("browsing");
  $("content").tabIndex = 0;
  if (!view) return;
  if (view.testing) desktop.cancel();
  desktop.closeContents(view.id).catch(() => {});
  view = null;
});

const formatGroups = [
  ["常用压缩包", "ZIP、ZIPX、RAR、RAR5、7Z、TAR、CAB、ARJ、LZH、LHA"],
  ["分卷", "part1.rar、r00、z01、7z.001、zip.001、001、0001、part1、split1。请把所有分卷放在同一目录。"],
  ["压缩流和组合包", "GZ、BZ2、XZ、ZST、LZMA、LZ4、BR、LZ、Z，以及 TAR 组合包和 TGZ、TBZ2、TXZ、TZST 等简写。"],
  [
    "镜像",
    "ISO、IMG、DMG、WIM、SWM、ESD、UDF。部分单数据轨 BIN/CUE、MDF/MDS、NRG 和 CSO v1 可提取，描述文件需配套同名数据文件。",
  ],
  [
    "安装包",
    "APK、XAPK、APKS、APKM、AAB、AAR、IPA、PKG、XIP、APPX、MSIX、APPXBUNDLE、MSIXBUNDLE、NUPKG、MSI、MSP 及部分自解压 EXE。",
  ],
  [
    "办公与电子书",
    "DOCX、DOCM、XLSX、XLSM、PPTX、PPTM、ODT、ODS、ODP、EPUB、CBZ、CBR、CB7、CBT。仅提取素材会保留常见图片、音频和视频。",
  ],
  ["其他归档", "JAR、WAR、EAR、XPI、WHL、DEB、RPM、AR、CPIO、XAR、OVA。"],
  ["多层解压", "最多 6 层、128 个包、10 万项、累计 32 GB。源文件保留。加密算法、链接和文件结构会影响兼容性。"],
];

function showFormats() {
  if (view) desktop.closeContents(view.id).catch(() => {});
  view = null;
  $("dialog").classList.remove("browsing");
  $("content").tabIndex = 0;
  const html = formatGroups
    .map(([label, text]) => `<div class="group" role="listitem"><b>${esc(label)}</b><p>${esc(text)}</p></div>`)
    .join("");
  openDialog("支持的解压格式", `<div role="list">${html}</div>`);
}

$("formats").addEventListener("click", showFormats);
$("files").addEventListener("click", (event) => {
  const viewing = indexFrom(event, "data-view");
  if (viewing >= 0) show(viewing);
});
