// Uploads of a tab: dropped and pasted files go into the remote paste folder, each card shows
// its progress, and the finished remote path is handed to the tab. Until the transfers are
// built it uploads nothing.
import { defineView } from '../view.js';

/**
 * @typedef {object} UploadsDeps
 * @property {() => (number | null)} getId the tab's current connection id
 * @property {() => string} getDir the remote paste folder (setting `paste_dir`)
 * @property {(path: string) => void} onPath a finished upload's remote path
 */

/**
 * @typedef {import('../view.js').View & {
 *   files: (paths: string[]) => void,
 *   clipboard: () => void,
 *   busy: () => boolean,
 * }} UploadsView
 * files(): uploads local files. clipboard(): uploads the files or the image of the clipboard.
 * busy(): whether an upload runs. dispose(): cancels every upload; settles once each has been
 * cleaned up on the server.
 */

/** @type {import('../view.js').ViewFactory<UploadsDeps, UploadsView>} */
export function createUploads(el, deps) {
  void el; void deps;
  return defineView('uploads', {
    show() {},
    hide() {},
    dispose: () => Promise.resolve(),
    files() {},
    clipboard() {},
    busy: () => false,
  }, ['files', 'clipboard', 'busy']);
}

// File name of a pasted clipboard image, in local time: bild-2026-11-12-231405.png.
export function imageName(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `bild-${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}.png`;
}
