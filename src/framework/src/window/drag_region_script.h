#pragma once
// The window host's own page script: a primary-button press on an element that carries the
// drag-region marker (the attribute data-drag-region) moves the window; a double press
// toggles maximise. Only the element itself counts, not its children, so buttons inside a
// drag region stay buttons.
namespace velmora::framework {

inline constexpr const char* kDragRegionScript = R"JS((() => {
  'use strict';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-drag-region')) return;
    const v = window.__VELMORA__;
    if (!v) return;
    e.preventDefault();
    const op = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    v.core.invoke(`plugin:window|${op}`, { label: 'main' }).catch(() => {});
  });
})();)JS";

}  // namespace velmora::framework
