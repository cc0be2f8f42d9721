// File manager view of a tab: made on the first switch to it. Until the listing is built it
// shows nothing and accepts nothing.
import { defineView } from '../view.js';

/**
 * @typedef {object} FilesDeps
 * @property {() => (number | null)} getId the tab's current connection id
 * @property {number} tabKey the tab's key
 */

/**
 * @typedef {import('../view.js').View & {
 *   drop: (paths: string[]) => void,
 *   busy: () => boolean,
 * }} FilesView
 * show(): reloads the listing. drop(): uploads dropped local files into the open folder.
 * busy(): whether a transfer of this view runs.
 */

/** @type {import('../view.js').ViewFactory<FilesDeps, FilesView>} */
export function createFiles(el, deps) {
  void el; void deps;
  return defineView('files', {
    show() {},
    hide() {},
    dispose() {},
    drop() {},
    busy: () => false,
  }, ['drop', 'busy']);
}
