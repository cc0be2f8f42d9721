// Tunnel popover of a tab: the host's saved tunnels and the running ones of the connection.
// Until tunnels are built it lists nothing and starts nothing.
import { defineView } from '../view.js';

/**
 * @typedef {object} TunnelsDeps
 * @property {() => (number | null)} getId the tab's current connection id
 * @property {() => object} getHost the tab's host record
 * @property {(list: object[], changed?: object) => Promise<void>} onList the host's saved list changed
 * @property {(count: number, err: boolean) => void} onCount running tunnels and whether one failed
 */

/**
 * @typedef {import('../view.js').View & {
 *   autoStart: () => Promise<void>,
 *   reset: () => void,
 *   syncSaved: (list: object[], changed?: object) => Promise<void>,
 * }} TunnelsView
 * show(): redraws the popover. autoStart(): starts the saved tunnels marked for automatic start.
 * reset(): forgets the running tunnels of an ended connection. syncSaved(): aligns the running
 * saved tunnels with a list another tab of the host changed.
 */

/** @type {import('../view.js').ViewFactory<TunnelsDeps, TunnelsView>} */
export function createTunnels(el, deps) {
  void el; void deps;
  return defineView('tunnels', {
    show() {},
    hide() {},
    dispose() {},
    autoStart: () => Promise.resolve(),
    reset() {},
    syncSaved: () => Promise.resolve(),
  }, ['autoStart', 'reset', 'syncSaved']);
}
