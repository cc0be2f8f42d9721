// A text field's suggestion list, drawn by the page inside the field's own dialog. (The
// browser's own list for a field is a window of its own: it can outlive the dialog and cover
// the next one.) This list is an element of the dialog, so it goes with it, and it closes on
// Escape, on a click elsewhere and when the field loses the focus.
import { html } from './html.js';
import { visible } from './names.js';

let lists = 0;

/**
 * Gives `input` a suggestion list. The field must stand in an element of the class `combo`.
 * Returns { set(items) } to fill the list; each item is { value, note }. The suggestions shown
 * are those whose value holds the field's text (ignoring case); choosing one puts its value
 * into the field.
 * @param {HTMLInputElement} input @param {string} label the list's accessible name
 */
export function suggest(input, label) {
  const id = `sugg-${++lists}`;
  const box = document.createElement('div');
  box.className = 'sugg';
  box.id = id;
  box.hidden = true;
  box.setAttribute('role', 'listbox');
  box.setAttribute('aria-label', label);
  input.after(box);
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-controls', id);
  input.setAttribute('aria-expanded', 'false');

  /** @type {{ value: string, note: string }[]} */
  let items = [];
  /** @type {{ value: string, note: string }[]} */
  let shown = [];
  let active = -1;
  // Escape closed the list in this turn of the event loop.
  let escaped = false;

  function mark() {
    [...box.children].forEach((el, i) => el.setAttribute('aria-selected', String(i === active)));
    if (active >= 0) {
      box.children[active].scrollIntoView({ block: 'nearest' });
      input.setAttribute('aria-activedescendant', box.children[active].id);
    } else {
      input.removeAttribute('aria-activedescendant');
    }
  }

  function close() {
    box.hidden = true;
    active = -1;
    input.setAttribute('aria-expanded', 'false');
    input.removeAttribute('aria-activedescendant');
  }

  function open() {
    const needle = input.value.trim().toLowerCase();
    shown = items.filter((it) => it.value.toLowerCase().includes(needle));
    // The field holding exactly the only suggestion needs no list.
    if (shown.length === 0 || (shown.length === 1 && shown[0].value === input.value)) {
      close();
      return;
    }
    box.innerHTML = html`${shown.map(
      (it, i) => html`<div role="option" class="opt" id="${`${id}-${i}`}" aria-selected="false">
      <bdi class="mono">${visible(it.value)}</bdi>${it.note && html`<span class="mute">${it.note}</span>`}</div>`,
    )}`;
    active = -1;
    box.hidden = false;
    input.setAttribute('aria-expanded', 'true');
  }

  function choose(i) {
    input.value = shown[i].value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    close();
  }

  input.addEventListener('focus', open);
  input.addEventListener('input', open);
  input.addEventListener('blur', close);
  input.addEventListener('keydown', (ev) => {
    if (ev.isComposing) return;
    const isOpen = !box.hidden;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (!isOpen) {
        open();
        if (box.hidden) return;
      }
      const n = shown.length;
      active = ev.key === 'ArrowDown' ? (active + 1) % n : active <= 0 ? n - 1 : active - 1;
      mark();
    } else if (ev.key === 'Enter' && isOpen && active >= 0) {
      // The choice, not the dialog's main button.
      ev.preventDefault();
      ev.stopPropagation();
      choose(active);
    } else if (ev.key === 'Escape' && isOpen) {
      // Closes the list, not the dialog. (A web view that still cancels the dialog for this key
      // is told no below.)
      ev.preventDefault();
      ev.stopPropagation();
      close();
      escaped = true;
      setTimeout(() => {
        escaped = false;
      }, 0);
    } else if (ev.key === 'Tab') {
      close();
    }
  });
  input.closest('dialog')?.addEventListener('cancel', (ev) => {
    if (escaped) ev.preventDefault();
  });
  // A press on a suggestion keeps the focus in the field, so the list is still there for the click.
  box.addEventListener('mousedown', (ev) => ev.preventDefault());
  box.addEventListener('click', (ev) => {
    const opt = ev.target.closest?.('.opt');
    if (opt) choose([...box.children].indexOf(opt));
  });

  return {
    set(next) {
      items = next;
      if (document.activeElement === input) open();
    },
  };
}
