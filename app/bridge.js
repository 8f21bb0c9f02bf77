// The page's one door to the service and to the window: `window.desktop`.
//
// Every service function returns the promise of the bound method: it resolves
// with the method's value and fails with the service's message as a plain
// string. Only this file knows the window's page-side names (`window.shell`);
// the rest of the page speaks to `window.desktop` alone.
(function () {
  "use strict";

  const shell = window.shell;

  // Looked up at call time, and always a promise: a method this build does
  // not bind fails like any other call instead of throwing at the caller.
  const method =
    (name) =>
    async (...args) =>
      shell.bound[name](...args);

  const windowActions = {
    min: () => shell.minimise(),
    max: () => shell.toggleMaximise(),
    close: () => shell.quit(),
  };

  const desktop = {
    window(action) {
      if (Object.prototype.hasOwnProperty.call(windowActions, action)) windowActions[action]();
    },
    updateConfig: method("UpdateConfig"),
    checkUpdate: method("CheckUpdate"),
    downloadUpdate: method("DownloadUpdate"),
    updateProgress: (fn) => shell.on("update-download", fn),
    pick: method("Pick"),
    // The files the program was opened with, once; none after the first call.
    startFiles: method("StartFiles"),
    startMode: method("StartMode"),
    groupFiles: method("GroupFiles"),
    sourceInfo: method("SourceInfo"),
    archiveInfo: method("ArchiveInfo"),
    inspect: method("Inspect"),
    // The contents view: an archive opened whole, one folder or search at a time.
    openContents: method("OpenContents"),
    contentsFolder: method("ContentsFolder"),
    contentsSearch: method("ContentsSearch"),
    closeContents: method("CloseContents"),
    testArchive: method("TestArchive"),
    execute: method("Execute"),
    cancel: method("Cancel"),
    show: method("Show"),
    // The password book: entries by id only; one password on request.
    passwords: method("Passwords"),
    revealPassword: method("RevealPassword"),
    addPassword: method("AddPassword"),
    deletePassword: method("DeletePassword"),
    rememberPassword: method("RememberPassword"),
    setAutoTry: method("SetAutoTry"),
    progress: (callback) => shell.on("progress", callback),
    // The drop point is of no use to the page: files count wherever they land.
    dropped: (callback) => shell.onFileDrop((x, y, paths) => callback(paths)),
  };

  Object.defineProperty(window, "desktop", { value: Object.freeze(desktop), enumerable: true });
})();
