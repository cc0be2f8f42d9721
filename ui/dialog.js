// Modal dialogs of the page. A dialog is open exactly while the document holds a `dialog`
// element; it is removed as soon as it closes and its `done` promise settles once.
import { t } from './i18n.js';
import { icon } from './icons.js';
import { html, esc } from './html.js';

export { esc };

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

// Opens a modal dialog around `body`: markup, best from a `html` template (a plain string is
// taken as markup too, so it must hold no outside text). Returns { dialog, done };
// done resolves to { action, data } when it closes: action is the value of the submit button
// that closed it, empty for Escape.
export function openDialog(body, cls = '') {
  const dialog = document.createElement('dialog');
  if (cls) dialog.className = cls;
  dialog.innerHTML = `<form method="dialog">${body}</form>`;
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
    dialog.addEventListener(
      'close',
      () => {
        const data = readFields(form);
        const action = dialog.returnValue;
        dialog.remove();
        resolve({ action, data });
      },
      { once: true },
    );
  });

  dialog.showModal();
  const auto = dialog.querySelector('[autofocus]');
  if (auto) auto.focus();
  return { dialog, done };
}

// Markup of a red error line for a field or heading.
export function errorHint(text) {
  return html`<span class="hint err">${icon('warn')}${text}</span>`;
}

// A message with one "OK" button; resolves like openDialog's done.
export function alertBox(title, text) {
  const { done } = openDialog(html`<h2>${title}</h2><p class="pre">${text}</p>
    <div class="acts"><button value="ok" class="btn pri" autofocus>OK</button></div>`);
  return done;
}

// A question; true only when the user pressed the confirm button. Cancel has the focus, so an
// immediate Enter or Space cancels. `ok` comes already translated; `danger` makes it red.
export async function ask(title, text = '', ok = 'OK', danger = false) {
  const { done } = openDialog(html`<h2>${title}</h2>${text !== '' && html`<p class="pre">${text}</p>`}<div class="acts">
    <button value="" class="btn" formnovalidate autofocus>${t('Abbrechen')}</button>
    <button value="ok" class="${danger ? 'btn dfill' : 'btn pri'}">${ok}</button></div>`);
  const { action } = await done;
  return action === 'ok';
}
