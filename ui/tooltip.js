// The page's tooltips: the text of the attribute `data-tip` of the element under the pointer,
// shown by the page itself rather than by the browser, so that it can be kept out of the way.
// A tooltip takes no pointer events and stands beside its element, never over it: below it,
// or above where the window ends; with `data-tip-side="right"` (rows of a list, whose
// neighbours stand below) right of the list marked `data-tip-box`. At the window's edges it
// is shifted inwards. It goes away on any press, key or wheel, and does not come back for the
// pressed element until the pointer left it; an element whose popup is open (aria-expanded
// "true") shows none, so no tooltip lies over the popup. For a large element (the terminal)
// it stands by the pointer.
const DELAY_MS = 450;
const GAP = 6;
const EDGE = 8;
const LARGE = 80;

let tip = null;
/** The element under the pointer, as the last pointer event found it. */
let hovered = null;
/** The element whose tooltip is shown, or null. */
let owner = null;
/** An element that was pressed: no tooltip for it until the pointer leaves it. */
let spent = null;
let timer = 0;
const pointer = { x: 0, y: 0 };

const ownerOf = (node) => (node instanceof Element ? node.closest('[data-tip]') : null);

function element() {
  if (!tip) {
    tip = document.createElement('div');
    tip.className = 'tip';
    tip.setAttribute('role', 'tooltip');
    tip.hidden = true;
  }
  return tip;
}

export function hideTip() {
  clearTimeout(timer);
  timer = 0;
  owner = null;
  if (tip) tip.hidden = true;
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(show, DELAY_MS);
}

function show() {
  timer = 0;
  const el = ownerOf(hovered);
  const text = el?.dataset.tip ?? '';
  if (!el || !el.isConnected || text === '' || el === spent || el.getAttribute('aria-expanded') === 'true') {
    hideTip();
    return;
  }
  const box = element();
  // Inside a modal dialog the tooltip must stand in the dialog, above its backdrop.
  const parent = el.closest('dialog') ?? document.body;
  if (box.parentNode !== parent) parent.append(box);
  box.textContent = text;
  box.hidden = false;
  owner = el;
  place(el);
}

function place(el) {
  const box = element();
  let r = el.getBoundingClientRect();
  if (r.height > LARGE) r = { left: pointer.x - 8, right: pointer.x + 8, top: pointer.y - 12, bottom: pointer.y + 12 };
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  const W = document.documentElement.clientWidth;
  const H = document.documentElement.clientHeight;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));
  let left;
  let top;
  if (el.closest('[data-tip-side]')?.dataset.tipSide === 'right') {
    // Beside the whole list the element stands in (`data-tip-box`), not over a neighbour.
    const outer = el.closest('[data-tip-box]')?.getBoundingClientRect() ?? r;
    left = outer.right + GAP + w <= W - EDGE ? outer.right + GAP : outer.left - GAP - w;
    top = (r.top + r.bottom) / 2 - h / 2;
  } else {
    const below = H - EDGE - (r.bottom + GAP);
    const above = r.top - GAP - EDGE;
    top = below >= h || below >= above ? r.bottom + GAP : r.top - GAP - h;
    left = (r.left + r.right) / 2 - w / 2;
  }
  box.style.left = `${Math.round(clamp(left, EDGE, Math.max(EDGE, W - EDGE - w)))}px`;
  box.style.top = `${Math.round(clamp(top, EDGE, Math.max(EDGE, H - EDGE - h)))}px`;
}

function onOver(ev) {
  hovered = ev.target;
  if (spent && !(hovered instanceof Node && spent.contains(hovered))) spent = null;
  const el = ownerOf(hovered);
  if (owner && el === owner) return;
  hideTip();
  if (el) schedule();
}

function onMove(ev) {
  pointer.x = ev.clientX;
  pointer.y = ev.clientY;
}

function onPress(ev) {
  spent = ownerOf(ev.target);
  hideTip();
}

// A tooltip text that changes while its element is under the pointer: shown anew, updated in
// place, or taken away when it became empty.
function onChange(records) {
  for (const rec of records) {
    const el = rec.target;
    if (!(hovered instanceof Node) || !el.contains(hovered) || ownerOf(hovered) !== el) continue;
    if ((el.dataset.tip ?? '') === '' || el.getAttribute('aria-expanded') === 'true') hideTip();
    else if (owner === el) {
      element().textContent = el.dataset.tip;
      place(el);
    } else schedule();
  }
}

if (typeof document !== 'undefined') {
  document.addEventListener('pointerover', onOver, true);
  document.addEventListener('pointermove', onMove, { capture: true, passive: true });
  document.addEventListener('pointerdown', onPress, true);
  document.documentElement.addEventListener('pointerleave', () => {
    hovered = null;
    hideTip();
  });
  window.addEventListener('keydown', hideTip, true);
  window.addEventListener('wheel', hideTip, { capture: true, passive: true });
  window.addEventListener('scroll', hideTip, { capture: true, passive: true });
  window.addEventListener('blur', hideTip);
  window.addEventListener('resize', hideTip);
  new MutationObserver(onChange).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['data-tip', 'aria-expanded'] });
}
