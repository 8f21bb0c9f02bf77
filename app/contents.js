// The content view: what an archive of the editor's list holds ("查看内容"),
// and the list of supported formats ("支持格式"), both in the shared dialog.
// It speaks only to `window.desktop` (bridge.js).

import { $, compoundTar, errorText, esc, indexFrom, nameOf, size, toast } from "./helpers.js";
import { openDialog } from "./dialog.js";
import { metadata, mode, selected } from "./editor.js";

const desktop = window.desktop;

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
          `<div class="row" role="listitem"><b title="${esc(entry.name)}">${esc(entry.name)}</b>` +
          `<small>${entry.locked ? "加密 · " : ""}${esc(sizeText(entry))}</small></div>`,
      )
      .join("");
    openDialog(`${nameOf(file)} · ${listing.format} · ${listing.count} 项`, head + `<div role="list">${body}</div>`);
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
    .map(([label, text]) => `<div class="group" role="listitem"><b>${esc(label)}</b><p>${esc(text)}</p></div>`)
    .join("");
  openDialog("支持的解压格式", `<div role="list">${html}</div>`);
}

$("formats").addEventListener("click", showFormats);
$("files").addEventListener("click", (event) => {
  const viewing = indexFrom(event, "data-view");
  if (viewing >= 0) view(viewing);
});
