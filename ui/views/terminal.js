// Per-tab view, built once per tab by createTerminal; it takes over its element and the tab's getters.
export function createTerminal(el) {
  return { el };
}
