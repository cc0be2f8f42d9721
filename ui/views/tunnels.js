// Per-tab view, built once per tab by createTunnels; it takes over its element and the tab's getters.
export function createTunnels(el) {
  return { el };
}
