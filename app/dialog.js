// The one modal dialog, shared by the content view, the formats list and the
// settings: a caption, a close button and a body rebuilt at every opening.

import { $, icons } from "./helpers.js";

const dialog = $("dialog");

export const dialogOpen = () => dialog.open;

// Where the keyboard was before the dialog opened; it goes back there when
// the dialog closes, however it closes.
let opener = null;

// The body takes the focus, so the keys that scroll (arrows, PageDown,
// Space, End) scroll it at once; Tab goes on to the close button.
export function openDialog(caption, html) {
  $("caption").textContent = caption;
  $("caption").title = caption;
  $("content").innerHTML = html;
  icons();
  if (!dialog.open) {
    opener = document.activeElement !== document.body ? document.activeElement : null;
    dialog.showModal();
  }
  $("content").scrollTop = 0;
  $("content").focus();
}

$("dismiss").addEventListener("click", () => dialog.close());
// Tab and Shift+Tab go round what the dialog holds and never leave it.
dialog.addEventListener("keydown", (event) => {
  if (event.key !== "Tab") return;
  const stops = [...dialog.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")].filter(
    (e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0,
  );
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  if (event.shiftKey ? at === first || !dialog.contains(at) || at === dialog : at === last || at === dialog) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
});
dialog.addEventListener("close", () => {
  if (opener && opener.isConnected) opener.focus();
  opener = null;
});
// A press on the dimmed backdrop closes the dialog too.
dialog.addEventListener("click", (event) => {
  if (event.target !== dialog) return;
  const box = dialog.getBoundingClientRect();
  const inside =
    event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
  if (!inside) dialog.close();
});
