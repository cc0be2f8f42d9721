// Per-tab view, built once per tab by createFiles; it takes over its element and the tab's getters.
export function createFiles(el) {
  return { el };
}
