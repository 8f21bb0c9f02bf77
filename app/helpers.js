// The page's helpers, used by every other module: sizes, names, escaping,
// error texts, the toast and the icons.

export const $ = (id) => document.getElementById(id);

const units = ["B", "KB", "MB", "GB", "TB", "PB"];

// 1536 gives "1.50 KB", 10240 "10.0 KB", 1023 "1023 B".
export function size(bytes) {
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 ? 0 : value < 10 ? 2 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

export function nameOf(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
}

const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

// Every name or path written into markup passes here.
export function esc(value) {
  return String(value).replace(/[&<>"]/g, (c) => entities[c]);
}

// The service's message: failures arrive as plain strings, page faults as
// errors; wrapped texts keep only what follows their last "Error: ".
export function errorText(e) {
  const text = e && e.message ? String(e.message) : String(e);
  const at = text.lastIndexOf("Error: ");
  return at < 0 ? text : text.slice(at + "Error: ".length);
}

let timer = 0;

export function toast(message) {
  const box = $("toast");
  box.textContent = message;
  box.hidden = false;
  clearTimeout(timer);
  timer = setTimeout(() => {
    box.hidden = true;
  }, 3500);
}

export const grouped = (n) => Number(n).toLocaleString("zh-CN");
export const compoundTar = (format) => String(format || "").startsWith("TAR +");

// Turns the icon placeholders drawn since the last call into icons (under
// `root`, the whole page by default).
export function icons(root = document) {
  if (window.lucide) window.lucide.createIcons({ root });
}

// An icon as markup, drawn once per name: long lists put it in every row
// without walking the page for placeholders.
const iconMarkup = new Map();
export function iconHtml(name) {
  if (!iconMarkup.has(name)) {
    const holder = document.createElement("div");
    holder.innerHTML = `<i data-lucide="${name}"></i>`;
    icons(holder);
    iconMarkup.set(name, holder.innerHTML);
  }
  return iconMarkup.get(name);
}

// Closest element carrying `attribute` from a click, as an integer index.
export function indexFrom(event, attribute) {
  const target = event.target.closest(`[${attribute}]`);
  return target ? Number(target.getAttribute(attribute)) : -1;
}

// The code page the user chose for the names of a file picked ("文件名编码"),
// by its path; a file not in it is read with the automatic choice. Its jobs
// carry the same choice.
export const nameEncodings = new Map();
