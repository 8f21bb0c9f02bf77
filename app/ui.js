// Everything the page does: the editor (extract and pack), the task queue
// and the dialogs. It speaks only to `window.desktop` (bridge.js).
"use strict";

// `desktop` is the bridge's global (window.desktop).
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Page-wide helpers

const units = ["B", "KB", "MB", "GB", "TB", "PB"];

// 1536 gives "1.50 KB", 10240 "10.0 KB", 1023 "1023 B".
function size(bytes) {
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 ? 0 : value < 10 ? 2 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

function nameOf(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
}

const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

// Every name or path written into markup passes here.
function esc(value) {
  return String(value).replace(/[&<>"]/g, (c) => entities[c]);
}

// The service's message: failures arrive as plain strings, page faults as
// errors; wrapped texts keep only what follows their last "Error: ".
function errorText(e) {
  const text = e && e.message ? String(e.message) : String(e);
  const at = text.lastIndexOf("Error: ");
  return at < 0 ? text : text.slice(at + "Error: ".length);
}

let timer = 0;

function toast(message) {
  const box = $("toast");
  box.textContent = message;
  box.hidden = false;
  clearTimeout(timer);
  timer = setTimeout(() => {
    box.hidden = true;
  }, 3500);
}

const grouped = (n) => Number(n).toLocaleString("zh-CN");
const compoundTar = (format) => String(format || "").startsWith("TAR +");

function icons() {
  if (window.lucide) window.lucide.createIcons();
}

// ---------------------------------------------------------------------------
// Editor

let mode = "extract";
const selected = { extract: [], pack: [] };
let folder = "";
// Per mode, path -> information object of that appearance of the file.
const metadata = { extract: new Map(), pack: new Map() };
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

function tab(next) {
  if (next !== "tasks") {
    if (next !== mode) clearPassword();
    mode = next;
  }
  for (const button of document.querySelectorAll("[data-tab]")) {
    const on = button.dataset.tab === next;
    button.classList.toggle("active", on);
    button.setAttribute("aria-selected", String(on));
  }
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
    `<div class="row"><i data-lucide="file-archive"></i>` +
    `<div class="name"><b title="${esc(path)}">${esc(nameOf(path))}</b><small class="details"></small></div>` +
    view +
    `<button class="icon" data-remove="${index}" title="移除" aria-label="移除"><i data-lucide="x"></i></button></div>`
  );
}

function render() {
  $("location").textContent = folder || "与源文件相同的目录";
  $("location").title = folder;
  const files = selected[mode];
  const cache = metadata[mode];
  $("empty").hidden = files.length > 0;

  for (const path of [...cache.keys()]) if (!files.includes(path)) cache.delete(path);

  $("files").innerHTML = files.map(fileRow).join("");

  for (const file of files) {
    if (cache.has(file)) continue;
    const info = {};
    cache.set(file, info);
    pending.push({ file, kind: mode, info });
  }
  files.forEach((file, index) => showMeta(index, cache.get(file)));
  totals();
  readPending();
  icons();
}

function showMeta(index, info) {
  const line = $("files").querySelectorAll(".details")[index];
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
  if (/分卷|链接|描述文件/.test(text)) return text;
  return "解压后大小未知";
}

// Answers may come late: they count only while the very same object still
// stands for the file, and its row is looked up by path when they arrive.
async function readMeta({ file, kind, info }) {
  const current = () => metadata[kind].get(file) === info;
  const refresh = () => {
    if (!current() || kind !== mode) return;
    showMeta(selected[mode].indexOf(file), info);
    totals();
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

async function add(files) {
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

function pickAndAdd(kind) {
  desktop.pick(kind).then(add, (e) => toast(errorText(e)));
}

function changeFolder() {
  desktop.pick("folder").then(
    (paths) => {
      if (paths && paths.length > 0 && paths[0]) folder = paths[0];
      render();
    },
    (e) => toast(errorText(e)),
  );
}

// ---------------------------------------------------------------------------
// Dialogs

const dialog = $("dialog");

function openDialog(caption, html) {
  $("caption").textContent = caption;
  $("caption").title = caption;
  $("content").innerHTML = html;
  icons();
  if (!dialog.open) dialog.showModal();
  $("content").scrollTop = 0;
}

async function view(index) {
  const file = selected[mode][index];
  if (!file) return;
  const info = metadata[mode].get(file) || {};
  try {
    const listing = await desktop.inspect(file, $("password").value);
    const rows = listing.rows || [];
    const tar = compoundTar(listing.format);
    const sizeText = (entry) => (entry.size === 0 && info.unknown && !tar ? "大小未知" : size(entry.size));
    const head = listing.count > rows.length ? `<p class="muted">仅显示前 3000 项</p>` : "";
    const body = rows
      .map(
        (entry) =>
          `<div class="row"><b title="${esc(entry.name)}">${esc(entry.name)}</b>` +
          `<small>${entry.locked ? "加密 · " : ""}${esc(sizeText(entry))}</small></div>`,
      )
      .join("");
    openDialog(`${nameOf(file)} · ${listing.format} · ${listing.count} 项`, head + body);
  } catch (e) {
    toast(errorText(e));
  }
}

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
  const html = formatGroups
    .map(([label, text]) => `<div class="group"><b>${esc(label)}</b><p>${esc(text)}</p></div>`)
    .join("");
  openDialog("支持的解压格式", html);
}

// ---------------------------------------------------------------------------
// Task queue

const queue = [];
let active = null;
let paused = false;

const ended = (job) => job.state !== undefined;

function start() {
  const files = selected[mode];
  if (files.length === 0) {
    pickAndAdd("files");
    return;
  }
  const method = mode === "extract" ? $("method").value : "normal";
  for (const file of files) {
    queue.push({
      mode,
      file,
      folder,
      deep: method === "deep",
      media: method === "media",
      password: $("password").value,
      format: $("format").value.toLowerCase(),
      level: Number($("level").value),
    });
  }
  $("method").value = "normal";
  selected[mode] = [];
  clearPassword();
  maskPassword();
  tab("tasks");
  if (active) tasks();
  else next();
}

async function next() {
  if (active) return;
  active = paused ? null : queue.find((job) => !ended(job)) || null;
  tasks();
  if (!active) return;
  const job = active;
  try {
    const output = await desktop.execute(job);
    job.output = output;
    job.state = "已完成";
    if (localStorage.getItem("reveal") === "true" && !queue.some((other) => !ended(other))) {
      desktop.show(output).catch(() => {});
    }
  } catch (e) {
    job.state = e && e.message && /abort/i.test(e.message) ? "已取消" : errorText(e);
  }
  job.password = "";
  active = null;
  next();
}

function runningCard(job) {
  const doing = job.mode === "pack" ? "压缩" : "解压";
  return (
    `<div class="card running"><div class="ring" style="--p: 0%"><b>0%</b></div>` +
    `<div class="about"><strong title="${esc(job.file)}">${esc(nameOf(job.file))}</strong>` +
    `<p>正在${doing}</p><p class="speed muted">正在处理文件…</p></div>` +
    `<button class="stop" title="停止任务" aria-label="停止任务"><i data-lucide="square"></i></button></div>`
  );
}

function jobRow(job, position) {
  let state = "等待中";
  let style = "";
  let action = ["x", "取消任务"];
  if (job.output !== undefined) {
    state = job.state;
    style = "good";
    action = ["folder", "在文件管理器中显示"];
  } else if (ended(job)) {
    state = job.state;
    style = "bad";
    action = ["rotate-ccw", "重试"];
  }
  return (
    `<div class="row"><i data-lucide="file-archive"></i><b title="${esc(job.file)}">${esc(nameOf(job.file))}</b>` +
    `<small class="${style}">${esc(state)}</small>` +
    `<button class="icon" data-job="${position}" title="${action[1]}" aria-label="${action[1]}">` +
    `<i data-lucide="${action[0]}"></i></button></div>`
  );
}

function tasks() {
  const hold = $("hold");
  hold.innerHTML = paused ? `<i data-lucide="play"></i>继续队列` : `<i data-lucide="pause"></i>暂停队列`;
  hold.disabled = !paused && !queue.some((job) => job !== active && !ended(job));

  const unfinished = queue.filter((job) => !ended(job)).length;
  $("badge").textContent = unfinished > 0 ? String(unfinished) : "";

  $("running").innerHTML = active ? runningCard(active) : "";

  const rows = [];
  queue.forEach((job, position) => {
    if (job !== active) rows.push(jobRow(job, position));
  });
  $("list").innerHTML = rows.length > 0 ? rows.join("") : `<div class="row muted">暂无其他任务</div>`;
  icons();
}

function progress(report) {
  const ring = $("running").querySelector(".ring");
  if (!ring || !report) return;
  const percent = `${report.p}%`;
  ring.style.setProperty("--p", percent);
  ring.querySelector("b").textContent = percent;
  if (report.speed) $("running").querySelector(".speed").textContent = `约 ${size(report.speed)}/s`;
}

function retry(job) {
  folder = job.folder;
  $("method").value = job.deep ? "deep" : job.media ? "media" : "normal";
  tab(job.mode);
  add([job.file]);
  $("password").focus();
}

function jobAction(position) {
  const job = queue[position];
  if (!job || job === active) return;
  if (job.output !== undefined) {
    desktop.show(job.output).catch(() => {});
  } else if (ended(job)) {
    retry(job);
  } else {
    job.state = "已取消";
    job.password = "";
    tasks();
  }
}

function clearEnded() {
  for (let i = queue.length - 1; i >= 0; i--) if (ended(queue[i])) queue.splice(i, 1);
  tasks();
}

function toggleHold() {
  paused = !paused;
  if (paused && active) toast("当前文件处理完后暂停");
  if (active) tasks();
  else next();
}

// ---------------------------------------------------------------------------
// Settings and updates

// The update panel's state; it outlives the dialog, whose content is rebuilt
// at every opening.
let config = null; // {current, endpoint, engine} from the service
let latest = null; // the last successful check: {version, available, notes, size}
let checking = false;
let downloading = false;
let downloaded = "";
let status = "";
let problem = false;

const autoUpdateOn = () => localStorage.getItem("autoUpdate") !== "false";
const updateAvailable = () => !!(latest && latest.available);

// The built-in address wins over the one the user saved.
function endpoint() {
  if (config && config.endpoint) return config.endpoint;
  return localStorage.getItem("updateSource") || "";
}

function settingsShown() {
  return !!$("content").querySelector(".preferences");
}

function settingsMarkup() {
  return (
    `<div class="preferences">` +
    `<label><input type="checkbox" id="reveal">完成后在文件管理器中显示结果</label>` +
    `<p class="muted">批量处理时只显示最后一项。密码不会保存。</p>` +
    `<div class="line"><h2>软件更新</h2><small id="current" class="muted"></small><span></span>` +
    `<button id="checkUpdate" class="primary">检查更新</button></div>` +
    `<label><input type="checkbox" id="autoUpdate">启动时自动检查更新</label>` +
    `<div id="addressPanel"><label for="sourceAddress">更新地址</label>` +
    `<input id="sourceAddress" type="url" autocomplete="off" spellcheck="false"` +
    ` placeholder="填写可信的官网 HTTPS 地址或 latest.json 地址">` +
    `<small class="muted">点击「检查更新」验证成功后自动保存。</small></div>` +
    `<p id="updateStatus" role="status" aria-live="polite"></p>` +
    `<div id="newRelease" hidden><div class="line"><b id="latestVersion"></b><span></span>` +
    `<button id="downloadUpdate" class="primary">下载新版</button></div><div id="notes"></div></div>` +
    `<small id="credit" class="muted"></small>` +
    `</div>`
  );
}

// Keeps a checkbox and its stored text ("true" / "false") in step.
function bindPreference(id, key, on) {
  const box = $(id);
  box.checked = on;
  box.addEventListener("change", () => localStorage.setItem(key, String(box.checked)));
}

function addressEdited() {
  latest = null;
  downloaded = "";
  problem = false;
  status = "地址已修改，请重新检查更新。";
  if ($("sourceAddress").value.trim() === "") {
    localStorage.removeItem("updateSource");
    status = "已清除更新地址。";
  }
  paintUpdate();
}

function openSettings() {
  openDialog("设置", settingsMarkup());
  bindPreference("reveal", "reveal", localStorage.getItem("reveal") === "true");
  bindPreference("autoUpdate", "autoUpdate", autoUpdateOn());
  $("addressPanel").hidden = !!(config && config.endpoint);
  $("sourceAddress").value = endpoint();
  $("sourceAddress").addEventListener("input", addressEdited);
  $("checkUpdate").addEventListener("click", () => checkUpdate(false));
  $("downloadUpdate").addEventListener("click", downloadUpdate);
  paintUpdate();
}

function paintUpdate() {
  const gear = $("settings");
  gear.classList.toggle("available", updateAvailable());
  const tip = updateAvailable() ? `发现新版本 ${latest.version}` : "设置";
  gear.title = tip;
  gear.setAttribute("aria-label", tip);
  if (!settingsShown()) return;

  $("current").textContent = config ? `当前版本 ${config.current}` : "正在读取版本…";
  // The engine's version is the one the service runs, once it has said.
  const engine = config && config.engine ? ` ${config.engine}` : "";
  $("credit").textContent = `本地处理 · 7-Zip${engine} · 7-Zip 由 Igor Pavlov 开发`;
  const check = $("checkUpdate");
  check.disabled = !config || checking || downloading;
  check.textContent = checking ? "正在检查…" : "检查更新";
  $("sourceAddress").disabled = checking || downloading;

  const line = $("updateStatus");
  line.textContent = status || (endpoint() ? "" : "尚未配置更新地址。");
  line.className = problem ? "bad" : "muted";

  $("newRelease").hidden = !updateAvailable();
  if (!updateAvailable()) return;
  $("latestVersion").textContent = `新版本 ${latest.version} · ${size(latest.size)}`;
  $("notes").textContent = latest.notes || "";
  const download = $("downloadUpdate");
  download.disabled = downloading || checking;
  download.textContent = downloaded ? "显示文件" : downloading ? "下载中…" : "下载新版";
}

async function checkUpdate(automatic) {
  if (!config || checking || downloading) return;
  const builtIn = config.endpoint || "";
  const address = automatic ? endpoint() : builtIn || (settingsShown() ? $("sourceAddress").value.trim() : "");
  if (!address) {
    status = "请先填写官网更新地址。";
    problem = true;
    paintUpdate();
    return;
  }
  checking = true;
  status = "正在连接更新服务…";
  problem = false;
  downloaded = "";
  latest = null;
  paintUpdate();
  try {
    latest = await desktop.checkUpdate(address);
    if (!builtIn) localStorage.setItem("updateSource", address);
    status = updateAvailable() ? "发现可用更新" : "当前已是最新版本";
    if (automatic && updateAvailable() && !dialog.open) toast(`发现新版本 ${latest.version}，请在设置中下载`);
  } catch (e) {
    status = errorText(e);
    problem = true;
  }
  checking = false;
  paintUpdate();
}

async function downloadUpdate() {
  if (downloaded) {
    desktop.show(downloaded).catch(() => {});
    return;
  }
  if (downloading || !updateAvailable()) return;
  downloading = true;
  problem = false;
  status = "请选择保存位置";
  paintUpdate();
  try {
    downloaded = (await desktop.downloadUpdate(latest.version)) || "";
    status = downloaded ? "下载及校验完成。请解压新版，退出当前程序后再替换。" : "已取消下载";
    if (downloaded && !dialog.open) toast("新版下载完成，可在设置中查看文件");
  } catch (e) {
    status = errorText(e);
    problem = true;
  }
  downloading = false;
  paintUpdate();
}

function downloadProgress(percent) {
  if (!downloading) return;
  status = `已下载 ${percent}%`;
  paintUpdate();
}

async function loadUpdateConfig() {
  try {
    config = await desktop.updateConfig();
    if (settingsShown()) $("addressPanel").hidden = !!config.endpoint;
    if (endpoint() && autoUpdateOn()) {
      checkUpdate(true);
      return;
    }
  } catch (e) {
    problem = true;
    status = errorText(e);
  }
  paintUpdate();
}

$("settings").addEventListener("click", openSettings);
desktop.updateProgress(downloadProgress);
loadUpdateConfig();

// ---------------------------------------------------------------------------
// Wiring

// Closest element carrying `attribute` from a click, as an integer index.
function indexFrom(event, attribute) {
  const target = event.target.closest(`[${attribute}]`);
  return target ? Number(target.getAttribute(attribute)) : -1;
}

for (const button of document.querySelectorAll("[data-window]")) {
  button.addEventListener("click", () => desktop.window(button.dataset.window));
}
for (const button of document.querySelectorAll("[data-tab]")) {
  button.addEventListener("click", () => tab(button.dataset.tab));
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
$("formats").addEventListener("click", showFormats);
$("files").addEventListener("click", (event) => {
  const removing = indexFrom(event, "data-remove");
  if (removing >= 0) {
    selected[mode].splice(removing, 1);
    render();
    return;
  }
  const viewing = indexFrom(event, "data-view");
  if (viewing >= 0) view(viewing);
});
$("start").addEventListener("click", start);
$("more").addEventListener("click", () => tab(mode));
$("hold").addEventListener("click", toggleHold);
$("clear").addEventListener("click", clearEnded);
$("running").addEventListener("click", (event) => {
  if (event.target.closest(".stop")) desktop.cancel().catch(() => {});
});
$("list").addEventListener("click", (event) => {
  const position = indexFrom(event, "data-job");
  if (position >= 0) jobAction(position);
});

$("dismiss").addEventListener("click", () => dialog.close());
// A press on the dimmed backdrop closes the dialog too.
dialog.addEventListener("click", (event) => {
  if (event.target !== dialog) return;
  const box = dialog.getBoundingClientRect();
  const inside =
    event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
  if (!inside) dialog.close();
});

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
  if (!dialog.open) add(paths);
});
desktop.progress(progress);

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
