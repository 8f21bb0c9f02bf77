// The task queue behind the "任务" tab: one job per file of the editor's
// selection, run one at a time, the running card with its ring and speed,
// and the list of the other jobs with an action each. It speaks only to
// `window.desktop` (bridge.js).

import { $, errorText, esc, icons, indexFrom, nameOf, size, toast, nameEncodings } from "./helpers.js";
import { editAgain, mode, pickAndAdd, selected, tab, takeSelection } from "./editor.js";

const desktop = window.desktop;

const queue = [];
let active = null;
let paused = false;

const ended = (job) => job.state !== undefined;

// "智能解压": a result that holds one file or folder is published as that
// entry itself; on unless the user turned it off.
const smartFolders = () => localStorage.getItem("smartFolders") !== "false";

// A ZIP carries only printable ASCII passwords; the job would refuse any
// other, so the editor says so before anything is queued.
const zipPassword = /^[ -~]*$/;

function start() {
  if (selected[mode].length === 0) {
    pickAndAdd("files");
    return;
  }
  if (mode === "pack" && $("format").value === "ZIP" && !zipPassword.test($("password").value)) {
    toast("ZIP 密码请使用英文、数字或半角符号，中文密码请选择 7Z");
    $("password").focus();
    return;
  }
  const taken = takeSelection();
  for (const file of taken.files) {
    queue.push({
      mode: taken.mode,
      file,
      folder: taken.folder,
      deep: taken.method === "deep",
      media: taken.method === "media",
      password: taken.password,
      format: taken.format,
      level: taken.level,
      keepFolder: taken.mode === "extract" && !smartFolders(),
      encoding: taken.mode === "extract" ? nameEncodings.get(file) || "" : "",
    });
  }
  tab("tasks");
  if (active) tasks();
  else next();
  // The start button is gone with the editor: the keyboard goes to the job
  // now running (or, when the queue is paused, the list).
  restoreFocus({ job: active || queue[queue.length - 1], card: true });
}

// One job from elsewhere (the contents view's "解压所选"), queued like the
// start button's and shown in the task list.
export function enqueue(job) {
  queue.push(job);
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
    // The service keeps the typed password for "记住此密码"; the page forgets it.
    job.rememberable = job.password !== "";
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

// What a finished job published, by name: with smart folders that is the
// archive's one file or folder rather than a folder named after it.
function published(job) {
  if (job.output === undefined) return "";
  const name = nameOf(job.output);
  return `<span class="published muted" title="${esc(job.output)}">→ ${esc(name)}</span>`;
}

function jobRow(job, position) {
  let state = paused ? "已暂停" : "等待中";
  let style = "";
  let action = ["x", "取消任务"];
  if (job === active) {
    state = job.mode === "pack" ? "正在压缩" : "正在解压";
    style = "current";
    action = ["square", "停止任务"];
  } else if (job.output !== undefined) {
    state = job.state;
    style = "good";
    action = ["folder", "在文件管理器中显示"];
  } else if (ended(job)) {
    state = job.state;
    style = "bad";
    action = ["rotate-ccw", "重试"];
  }
  const remember = job.rememberable
    ? `<button class="remember" data-remember="${position}">记住此密码</button>`
    : "";
  return (
    `<div class="row${job === active ? " current" : ""}" role="listitem">` +
    `<i data-lucide="${job.mode === "pack" ? "package" : "file-archive"}"></i>` +
    `<em class="kind">${job.mode === "pack" ? "压缩" : "解压"}</em><b title="${esc(job.file)}">${esc(nameOf(job.file))}</b>` +
    published(job) +
    `<small class="${style}">${esc(state)}</small>${remember}` +
    `<button class="icon" data-job="${position}" title="${action[1]}" aria-label="${action[1]}">` +
    `<i data-lucide="${action[0]}"></i></button></div>`
  );
}

// Where the keyboard is in the task view, so a redraw can put it back: the
// running card's stop button (with the job it stops) or a row's action.
function focusInTasks() {
  const focused = document.activeElement;
  if (!focused || !$("tasks").contains(focused)) return null;
  if ($("running").contains(focused)) return { job: active, card: true };
  const position = focused.dataset ? Number(focused.dataset.job) : NaN;
  return Number.isInteger(position) ? { job: queue[position] } : null;
}

// Puts the keyboard back after a redraw: on the same job wherever it is now
// (the running card while it runs, else its row), else on the row that
// took its place, else on "添加文件".
function restoreFocus(where) {
  if (!where) return;
  if (where.job && where.job === active && where.card) {
    $("running").querySelector(".stop").focus();
    return;
  }
  const position = queue.indexOf(where.job);
  const rows = [...$("list").querySelectorAll("[data-job]")];
  const same = rows.find((button) => Number(button.dataset.job) === position);
  const after = rows.find((button) => Number(button.dataset.job) > position);
  const target = same || after || rows[rows.length - 1] || $("running").querySelector(".stop") || $("more");
  target.focus();
}

// Redraws the task view.
export function tasks() {
  const focus = focusInTasks();
  redraw();
  restoreFocus(focus);
}

function redraw() {
  const hold = $("hold");
  hold.innerHTML = paused ? `<i data-lucide="play"></i>继续队列` : `<i data-lucide="pause"></i>暂停队列`;
  hold.disabled = !paused && !queue.some((job) => job !== active && !ended(job));

  const unfinished = queue.filter((job) => !ended(job)).length;
  $("badge").textContent = unfinished > 0 ? String(unfinished) : "";

  $("running").innerHTML = active ? runningCard(active) : "";

  // Every job keeps its place in the list, the running one too: a job that
  // ends or starts changes its own row only, and no row moves under the
  // pointer.
  const rows = queue.map(jobRow);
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

function jobAction(position) {
  const job = queue[position];
  if (!job) return;
  if (job === active) {
    desktop.cancel().catch(() => {});
  } else if (job.output !== undefined) {
    desktop.show(job.output).catch(() => {});
  } else if (ended(job) && job.only) {
    // The entries chosen in the contents view are not the editor's to hold:
    // the same choice goes back into the queue, with the password now in
    // the field if there is one.
    const again = { ...job, password: $("password").value || job.password || "" };
    delete again.state;
    delete again.output;
    delete again.rememberable;
    enqueue(again);
  } else if (ended(job)) {
    editAgain(job);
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

$("start").addEventListener("click", start);
$("hold").addEventListener("click", toggleHold);
$("clear").addEventListener("click", clearEnded);
$("running").addEventListener("click", (event) => {
  if (event.target.closest(".stop")) desktop.cancel().catch(() => {});
});
async function remember(position) {
  const job = queue[position];
  if (!job || !job.rememberable) return;
  job.rememberable = false;
  tasks();
  try {
    await desktop.rememberPassword(job.output);
    toast("已记住此密码");
  } catch (e) {
    toast(errorText(e));
  }
}

$("list").addEventListener("click", (event) => {
  const keep = indexFrom(event, "data-remember");
  if (keep >= 0) {
    remember(keep);
    return;
  }
  const position = indexFrom(event, "data-job");
  if (position >= 0) jobAction(position);
});

desktop.progress(progress);
