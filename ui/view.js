// The shape of a view. Every part of a tab's pane that has behaviour of its own (terminal,
// uploads, voice input, tunnel popover, file manager) is made by one factory per tab:
//
//   create(el, deps) -> view
//
// `el` is the element the view owns (it may replace its content); `deps` holds the tab's
// getters (its current connection id, its host, the settings) and callbacks, never copies of
// shared state. The factory returns the operations below plus its own, and passes the object
// through `defineView`, which refuses an object that lacks one of them: a call the tab makes
// is always a real operation, never one that silently does nothing.
//
// Dialogs (host form, management dialog, connection questions) are not views: they are
// functions that open a dialog and resolve when it closes.

/**
 * @typedef {object} View
 * @property {() => void} show
 *   The view's element has just been made visible: bring what it shows up to date.
 * @property {() => void} hide
 *   The view's element has just been hidden.
 * @property {() => (void | Promise<void>)} dispose
 *   The tab closes: stop all work of the view. A returned promise settles once that work has
 *   ended (for example cancelled transfers cleaned up on the server).
 */

/**
 * @template {object} D
 * @template {View} V
 * @callback ViewFactory
 * @param {HTMLElement} el the element the view owns
 * @param {D} deps the tab's getters and callbacks
 * @returns {V}
 */

const BASE = ['show', 'hide', 'dispose'];

/**
 * Checks that `ops` has every operation of a view and the view's own `extra` ones, and freezes
 * it. Throws a TypeError naming the view and the missing operation.
 * @template {View} V
 * @param {string} name the view's name, for the error
 * @param {V} ops
 * @param {string[]} extra the view's own operations
 * @returns {Readonly<V>}
 */
export function defineView(name, ops, extra = []) {
  for (const op of [...BASE, ...extra]) {
    if (typeof ops[op] !== 'function') throw new TypeError(`view ${name}: operation ${op}() missing`);
  }
  return Object.freeze(ops);
}
