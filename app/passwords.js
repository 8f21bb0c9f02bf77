// The password book in the settings: the passwords kept in the system
// keyring, shown masked until the eye is pressed, added and deleted, and the
// switch that lets jobs and summaries try them ("autoTryPasswords" in local
// storage, on unless turned off). The page never holds the book: the
// service lists entries by id, and one password is asked for only while its
// eye is pressed. It speaks only to `window.desktop` (bridge.js).

import { $, errorText, esc, icons } from "./helpers.js";

const desktop = window.desktop;
const mask = "••••••••";

const autoTryOn = () => localStorage.getItem("autoTryPasswords") !== "false";

export function passwordsMarkup() {
  return (
    `<div class="line"><h2>密码本</h2><span></span><small class="muted">保存在系统密钥环中</small></div>` +
    `<p id="bookProblem" class="bad" hidden></p>` +
    `<div id="book" hidden>` +
    `<label><input type="checkbox" id="autoTry">自动尝试已保存的密码</label>` +
    `<div id="bookEntries"></div>` +
    `<div class="line adding"><input id="newPassword" type="password" autocomplete="off" spellcheck="false"` +
    ` placeholder="添加常用的解压密码"><button id="addPassword">添加</button></div>` +
    `</div>`
  );
}

function entryRow(entry) {
  return (
    `<div class="row saved" data-entry="${esc(entry.id)}"><i data-lucide="key-round"></i>` +
    `<b class="secret">${mask}</b>` +
    `<button class="icon" data-eye="${esc(entry.id)}" title="显示密码" aria-label="显示密码" aria-pressed="false">` +
    `<i data-lucide="eye"></i></button>` +
    `<button class="icon" data-delete="${esc(entry.id)}" title="删除" aria-label="删除">` +
    `<i data-lucide="trash-2"></i></button></div>`
  );
}

function problem(text) {
  const line = $("bookProblem");
  if (!line) return;
  line.textContent = text || "";
  line.hidden = !text;
}

// Redraws the section from the service's list.
async function paintBook() {
  if (!$("book")) return;
  let listed;
  try {
    listed = await desktop.passwords();
  } catch (e) {
    listed = { available: false, message: errorText(e), entries: [] };
  }
  if (!$("book")) return;
  $("book").hidden = !listed.available;
  problem(listed.available ? "" : listed.message);
  const entries = listed.entries || [];
  const box = $("autoTry");
  box.disabled = entries.length === 0;
  box.checked = entries.length > 0 && autoTryOn();
  $("bookEntries").innerHTML = entries.length
    ? entries.map(entryRow).join("")
    : `<div class="row muted">尚未保存密码</div>`;
  icons();
}

async function toggleShown(button) {
  const row = button.closest(".row");
  const secret = row.querySelector(".secret");
  const shown = button.getAttribute("aria-pressed") === "true";
  if (shown) {
    secret.textContent = mask;
    button.setAttribute("aria-pressed", "false");
    return;
  }
  try {
    secret.textContent = await desktop.revealPassword(button.dataset.eye);
    button.setAttribute("aria-pressed", "true");
  } catch (e) {
    problem(errorText(e));
  }
}

async function deleteEntry(id) {
  try {
    await desktop.deletePassword(id);
    problem("");
  } catch (e) {
    problem(errorText(e));
  }
  paintBook();
}

async function addEntry() {
  const field = $("newPassword");
  const password = field.value;
  field.value = "";
  try {
    await desktop.addPassword(password);
    problem("");
  } catch (e) {
    problem(errorText(e));
  }
  paintBook();
}

// Wires the section the settings dialog has just drawn.
export function bindPasswords() {
  $("autoTry").addEventListener("change", () => {
    const on = $("autoTry").checked;
    localStorage.setItem("autoTryPasswords", String(on));
    desktop.setAutoTry(on).catch(() => {});
  });
  $("addPassword").addEventListener("click", addEntry);
  $("newPassword").addEventListener("keydown", (event) => {
    if (event.key === "Enter") addEntry();
  });
  $("bookEntries").addEventListener("click", (event) => {
    const eye = event.target.closest("[data-eye]");
    if (eye) {
      toggleShown(eye);
      return;
    }
    const remove = event.target.closest("[data-delete]");
    if (remove) deleteEntry(remove.dataset.delete);
  });
  paintBook();
}

// The service starts with the trying on; the stored switch is told at start.
export function loadAutoTry() {
  if (!autoTryOn()) desktop.setAutoTry(false).catch(() => {});
}
