// The settings dialog and the update panel: the stored preferences
// ("reveal", "smartFolders", "autoUpdate", "updateSource"), the update check and the
// download of a new release. It speaks only to `window.desktop` (bridge.js).

import { $, errorText, size, toast } from "./helpers.js";
import { dialogOpen, openDialog } from "./dialog.js";
import { bindPasswords, passwordsMarkup } from "./passwords.js";

const desktop = window.desktop;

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
    `<p class="muted">批量处理时只显示最后一项。密码只在你选择记住时保存到系统密钥环。</p>` +
    `<label><input type="checkbox" id="smartFolders">智能解压：只有一个文件夹时不再套一层</label>` +
    passwordsMarkup() +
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
  bindPreference("smartFolders", "smartFolders", localStorage.getItem("smartFolders") !== "false");
  bindPreference("autoUpdate", "autoUpdate", autoUpdateOn());
  $("addressPanel").hidden = !!(config && config.endpoint);
  $("sourceAddress").value = endpoint();
  $("sourceAddress").addEventListener("input", addressEdited);
  $("checkUpdate").addEventListener("click", () => checkUpdate(false));
  $("downloadUpdate").addEventListener("click", downloadUpdate);
  bindPasswords();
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
    if (automatic && updateAvailable() && !dialogOpen()) toast(`发现新版本 ${latest.version}，请在设置中下载`);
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
    if (downloaded && !dialogOpen()) toast("新版下载完成，可在设置中查看文件");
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

export async function loadUpdateConfig() {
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
