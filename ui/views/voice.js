// Per-tab view, built once per tab by createVoice; it takes over its element and the tab's getters.
export function createVoice(el) {
  return { el };
}
