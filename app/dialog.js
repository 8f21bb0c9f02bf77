// The one modal dialog, shared by the content view, the formats list and the
// settings: a caption, a close button and a body rebuilt at every opening.

import { $, icons } from "./helpers.js";

const dialog = $("dialog");

export const dialogOpen = () => dialog.open;

export function openDialog(caption, html) {
  $("caption").textContent = caption;
  $("caption").title = caption;
  $("content").innerHTML = html;
  icons();
  if (!dialog.open) dialog.showModal();
  $("content").scrollTop = 0;
}

$("dismiss").addEventListener("click", () => dialog.close());
// A press on the dimmed backdrop closes the dialog too.
dialog.addEventListener("click", (event) => {
  if (event.target !== dialog) return;
  const box = dialog.getBoundingClientRect();
  const inside =
    event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
  if (!inside) dialog.close();
});
