// Modal dialogs of the page. A dialog is open exactly while the document holds a `dialog`
// element; it is removed as soon as it closes and its `done` promise settles once.
import { t } from './i18n.js';
import { icon } from './icons.js';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text form of any value, safe to place into markup and into quoted attribute values.
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The main action of a dialog: the first `pri` or `dfill` element inside an action row.
function mainAction(dialog) {
  return dialog.querySelector('.acts .pri, .acts .dfill');
}

function readFields(form) {
  const data = {};
  for (const [name, value] of new FormData(form)) {
    data[name] = typeof value === 'string' ? value : value.name;
  }
  return data;
}

// Opens a modal dialog around `html` (markup built by the caller, outside texts already passed
// through esc). Returns { dialog, done }; done resolves to { action, data } when it closes:
// action is the value of the submit button that closed it, empty for Escape.
export function openDialog(html, cls = '') {
  const dialog = document.createElement('dialog');
  if (cls) dialog.className = cls;
  dialog.innerHTML = `<form method="dialog">${html}</form>`;
  document.body.append(dialog);
  const form = dialog.querySelector('form');

  // Enter in a field presses the main action rather than the form's first button (which in
  // these dialogs is "Abbrechen" or a delete button). Without a main action the field only
  // gives up the focus, which takes over its value and leaves the dialog open.
  dialog.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.isComposing || !(ev.target instanceof HTMLInputElement)) return;
    ev.preventDefault();
    const main = mainAction(dialog);
    if (main) main.click();
    else ev.target.blur();
  });

  const done = new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const data = readFields(form);
      const action = dialog.returnValue;
      dialog.remove();
      resolve({ action, data });
    }, { once: true });
  });

  dialog.showModal();
  const auto = dialog.querySelector('[autofocus]');
  if (auto) auto.focus();
  return { dialog, done };
}

// Markup of a red error line for a field or heading.
export function errorHint(text) {
  return `<span class="hint err">${icon('warn')}${esc(text)}</span>`;
}

// A message with one "OK" button; resolves like openDialog's done.
export function alertBox(title, text) {
  const { done } = openDialog(
    `<h2>${esc(title)}</h2><p class="pre">${esc(text)}</p>`
    + '<div class="acts"><button value="ok" class="btn pri" autofocus>OK</button></div>',
  );
  return done;
}

// A question; true only when the user pressed the confirm button. Cancel has the focus, so an
// immediate Enter or Space cancels. `ok` comes already translated; `danger` makes it red.
export async function ask(title, text = '', ok = 'OK', danger = false) {
  const para = text === '' ? '' : `<p class="pre">${esc(text)}</p>`;
  const { done } = openDialog(
    `<h2>${esc(title)}</h2>${para}<div class="acts">`
    + `<button value="" class="btn" formnovalidate autofocus>${esc(t('Abbrechen'))}</button>`
    + `<button value="ok" class="btn ${danger ? 'dfill' : 'pri'}">${esc(ok)}</button></div>`,
  );
  const { action } = await done;
  return action === 'ok';
}
