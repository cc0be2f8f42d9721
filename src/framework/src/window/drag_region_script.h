#pragma once
// The window host's own page script: dragging an element that carries the drag-region marker
// (the attribute data-drag-region) moves the window; a double click on it toggles maximise.
// Only the marked element itself counts, not what it contains: the page marks the free space
// it wants draggable (the tab strip and its empty part), so tabs and buttons inside a marked
// strip keep their own clicks. The move starts at the first pointer motion with the button
// held, not at the press: a window manager that takes over the pointer for the move would
// otherwise swallow the second click of a double click.
namespace velmora::framework {

inline constexpr const char* kDragRegionScript = R"JS((() => {
  'use strict';
  let pressed = null;
  const call = (op) => {
    const v = window.__VELMORA__;
    if (v) v.core.invoke(`plugin:window|${op}`, { label: 'main' }).catch(() => {});
  };
  window.addEventListener('mousedown', (e) => {
    pressed = null;
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) call('internal_toggle_maximize');
    else pressed = { x: e.screenX, y: e.screenY };
  });
  window.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 3) return;
    pressed = null;
    call('start_dragging');
  });
  window.addEventListener('mouseup', () => { pressed = null; });
})();)JS";

}  // namespace velmora::framework
