// The file manager's own dialogs: the name dialog (new folder, rename), the permissions dialog
// and the context menu of a row.
import { t } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { openDialog } from '../dialog.js';
import { octal } from './files-format.js';

/**
 * Asks for a name without a slash. Resolves to the trimmed name, or null when not confirmed or
 * confirmed as it started (an unchanged name is no change, whatever blanks it holds).
 * @param {string} title @param {string} value starting text @param {string} [ok] confirm label
 * @param {(name: string) => boolean} [taken] names that another entry of the folder has
 * @param {boolean} [stem] preselect the name without its extension (a file), else all of it
 */
export async function askName(title, value, ok, taken = () => false, stem = false) {
  // The pattern is compiled with the "v" flag, where a slash in a class must be escaped.
  const { dialog, done } = openDialog(html`<h2>${title}</h2>
    <label class="field"><span>${t('Name')}</span><input class="in mono" name="name" required pattern="[^\\/]+" 
      title="${t('Ohne Schrägstrich')}" spellcheck="false" autocomplete="off" value="${value}" autofocus></label>
    <div class="acts"><button value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button value="ok" class="btn pri">${ok || 'OK'}</button></div>`);
  const field = dialog.querySelector('[name="name"]');
  // What the field shows at the start: an input cannot hold every character of a name.
  const start = field.value;
  const dot = start.lastIndexOf('.');
  field.setSelectionRange(0, stem && dot > 0 ? dot : start.length);
  field.addEventListener('input', () => {
    const name = field.value.trim();
    field.setCustomValidity(name !== start.trim() && taken(name) ? t('Diesen Namen gibt es in diesem Ordner schon.') : '');
  });
  const { action, data } = await done;
  if (action !== 'ok') return null;
  const raw = String(data.name ?? '');
  return raw === start ? null : raw.trim();
}

const ROLES = [
  ['Besitzer', 6],
  ['Gruppe', 3],
  ['Andere', 0],
];
const RIGHTS = [4, 2, 1];

// The field's text as an octal number, or NaN when it is not one.
const readOctal = (text) => (/^[0-7]+$/.test(text) ? parseInt(text, 8) : NaN);

/**
 * The permissions dialog. Resolves to { mode, recursive } or null when not confirmed.
 * @param {string} title @param {number} start the starting bits (lowest nine are shown)
 * @param {boolean} offerRecursive whether to offer "Auch auf Inhalt anwenden"
 */
export async function askPermissions(title, start, offerRecursive) {
  const box = (role, shift, bit) => html`<input type="checkbox" class="pchk" data-bit="${bit << shift}" 
    aria-label="${`${t(role)} · ${t(bit === 4 ? 'Lesen' : bit === 2 ? 'Schreiben' : 'Ausführen')}`}">`;
  const { dialog, done } = openDialog(html`<h2>${title}</h2>
    <label class="field"><span>${t('Oktal (z. B. 755 oder 644)')}</span><input class="in mono" name="mode" required 
      pattern="[0-7]{3,4}" maxlength="4" spellcheck="false" autocomplete="off" value="${octal(start & 0o777)}" autofocus></label>
    <div class="pgrid"><span></span><span>${t('Lesen')}</span><span>${t('Schreiben')}</span><span>${t('Ausführen')}</span>
      ${ROLES.map(([role, shift]) => html`<span class="prole">${t(role)}</span>${RIGHTS.map((bit) => box(role, shift, bit))}`)}</div>
    ${offerRecursive && html`<label class="check"><input type="checkbox" name="recursive"><span>${t('Auch auf Inhalt anwenden')}</span></label>`}
    <div class="acts"><button value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button value="ok" class="btn pri">${t('Anwenden')}</button></div>`);
  const field = dialog.querySelector('[name="mode"]');
  const boxes = [...dialog.querySelectorAll('.pchk')];
  const showBits = () => {
    const v = readOctal(field.value);
    if (Number.isNaN(v)) return;
    for (const b of boxes) b.checked = (v & Number(b.dataset.bit)) !== 0;
  };
  // A box rewrites the field: setuid, setgid and sticky of the field's value stay.
  const writeBits = () => {
    const v = readOctal(field.value);
    const high = Number.isNaN(v) ? 0 : v & 0o7000;
    const low = boxes.reduce((m, b) => (b.checked ? m | Number(b.dataset.bit) : m), 0);
    field.value = octal(high | low, high ? 4 : 3);
  };
  showBits();
  field.addEventListener('input', showBits);
  for (const b of boxes) b.addEventListener('change', writeBits);
  const { action, data } = await done;
  if (action !== 'ok') return null;
  const mode = readOctal(String(data.mode ?? ''));
  if (Number.isNaN(mode)) return null;
  return { mode, recursive: data.recursive !== undefined };
}

let openMenu = null;

/** Closes the open context menu, if any. */
export function closeMenu() {
  if (openMenu) openMenu();
}

/**
 * Opens a context menu at the pointer, kept 8 px inside the window.
 * @param {number} x @param {number} y
 * @param {{ icon: string, label: string, danger?: boolean, run: () => void }[]} items
 */
export function showMenu(x, y, items) {
  closeMenu();
  const menu = document.createElement('div');
  menu.className = 'menu';
  menu.setAttribute('role', 'menu');
  menu.innerHTML = html`${items.map(
    (it, i) => html`<button type="button" role="menuitem" data-i="${i}" 
    class="${it.danger ? 'del' : ''}">${icon(it.icon)}<span>${it.label}</span></button>`,
  )}`;
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - r.width - 8))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - r.height - 8))}px`;

  const outside = (ev) => {
    if (!menu.contains(ev.target)) close();
  };
  const onKey = (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      close();
    }
  };
  const listeners = [
    ['pointerdown', outside, true],
    ['click', outside, true],
    ['keydown', onKey, true],
    ['wheel', close, true],
    ['blur', close, false],
    ['resize', close, false],
  ];
  // The listeners go before the element does, so the focus loss its removal causes cannot
  // close it a second time.
  function close() {
    if (openMenu !== close) return;
    openMenu = null;
    for (const [type, fn, capture] of listeners) window.removeEventListener(type, fn, capture);
    menu.remove();
  }
  openMenu = close;
  for (const [type, fn, capture] of listeners) window.addEventListener(type, fn, capture);
  menu.addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-i]');
    if (!b) return;
    close();
    items[Number(b.dataset.i)].run();
  });
  menu.querySelector('button')?.focus();
}
