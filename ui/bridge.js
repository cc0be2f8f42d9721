// The page's one handle on the framework's global object, which the host injects ahead of the
// page's scripts. Two modules build on it: api.js, the one caller of backend commands, and the
// translation module, whose read of the stored language has to come before api.js can run
// (api.js translates through it). Every other module reaches the backend and the framework's
// own objects through api.js. The global is looked up at each use rather than at load, so a
// test can put a stand-in for it in place before each fresh load of the translation module.
const velmora = () => window.__VELMORA__;

/** Command calls and channels of the framework. */
export const core = () => velmora().core;

/** The framework's own page objects: the window, file dialogs, clipboard, paths, version, updater. */
export const desktop = Object.freeze({
  currentWindow: () => velmora().window.getCurrentWindow(),
  version: () => velmora().app.getVersion(),
  homeDir: () => velmora().path.homeDir(),
  joinPath: (...parts) => velmora().path.join(...parts),
  openDialog: (options) => velmora().dialog.open(options),
  saveDialog: (options) => velmora().dialog.save(options),
  readClipboard: () => velmora().clipboard.readText(),
  writeClipboard: (text) => velmora().clipboard.writeText(text),
  checkUpdate: () => velmora().updater.check(),
});
