// Handlers of the whole window: files dragged onto it, the global shortcuts, the window's own
// buttons and its close question, the context menu, and the page's diagnostic records of
// errors and of the focus leaving a terminal.
import { api } from './api.js';
import { t, tn } from './i18n.js';
import { ask } from './dialog.js';
import { icon } from './icons.js';
import { html } from './html.js';
import { isolated } from './names.js';
import { activeTab, allTabs, connectionCount, cycleTab } from './tabs.js';

const dialogOpen = () => document.querySelector('dialog') !== null;
const inTerminal = (el) => el instanceof Element && el.classList.contains('xterm-helper-textarea');

/** Hands dropped local files to the shown tab: its file manager or its uploads. */
export function dropFiles(paths) {
  const tab = activeTab();
  if (!tab || dialogOpen()) return;
  if (tab.inFiles) tab.files.drop(paths);
  else tab.uploads.files(paths);
}

function onDragDrop({ payload }) {
  const tab = activeTab();
  if (payload.type === 'enter' || payload.type === 'over') {
    if (!tab || tab.body.querySelector('.drop') || dialogOpen()) return;
    const overlay = document.createElement('div');
    overlay.className = 'drop';
    const n = Math.max(1, payload.paths?.length ?? 0);
    const host = isolated(tab.host.name);
    overlay.innerHTML = html`${icon('upload')}<b>${t('Loslassen zum Hochladen')}</b><span>${
      tab.inFiles
        ? tn(n, 'Die Datei landet im offenen Ordner auf {1}.|Die Dateien landen im offenen Ordner auf {1}.', host)
        : tn(
            n,
            'Die Datei landet auf {1}. Danach steht ihr Pfad als Text im Terminal.|Die Dateien landen auf {1}. Danach stehen ihre Pfade als Text im Terminal.',
            host,
          )
    }</span>`;
    tab.body.append(overlay);
    return;
  }
  for (const o of document.querySelectorAll('.pane-body .drop')) o.remove();
  if (payload.type === 'drop') dropFiles(payload.paths || []);
}

// The last key's name for the focus record: modifiers and named keys only. A typed character
// is recorded as "Char", so no keystroke of a password or command reaches the log.
function keyName(ev) {
  const mods = [ev.ctrlKey && 'Ctrl', ev.shiftKey && 'Shift', ev.altKey && 'Alt'].filter(Boolean);
  const name = [...ev.key].length === 1 ? 'Char' : ev.key;
  return [...mods, name].join('+');
}

function onShortcut(ev) {
  if (ev.key === 'Escape' && !inTerminal(ev.target) && !dialogOpen()) {
    if (activeTab()?.escape()) {
      ev.preventDefault();
      ev.stopPropagation();
    }
    return;
  }
  if (ev.ctrlKey && ev.key === 'Tab') {
    if (allTabs().length < 2 || dialogOpen()) return;
    ev.preventDefault();
    ev.stopPropagation();
    cycleTab(ev.shiftKey);
    return;
  }
  if (ev.ctrlKey && ev.shiftKey && ev.code === 'KeyM') {
    if (dialogOpen()) return;
    ev.preventDefault();
    ev.stopPropagation();
    const tab = activeTab();
    if (tab && tab.conn.id !== null && !ev.repeat) tab.voice.toggle();
  }
}

async function onCloseRequested(event) {
  const parts = [];
  if (allTabs().some((tb) => tb.uploads.busy() || (tb.files !== null && tb.files.busy()))) {
    parts.push(t('Es läuft noch eine Übertragung. Sie wird abgebrochen.'));
  }
  const n = connectionCount();
  if (n > 0) parts.push(tn(n, '{0} offene Verbindung wird getrennt.|{0} offene Verbindungen werden getrennt.'));
  if (parts.length === 0) return;
  if (!(await ask(t('Velmora schließen?'), parts.join('\n\n'), t('Schließen'), true))) event.preventDefault();
}

/** The question before an update restarts the program with connections open. */
export async function confirmUpdate() {
  const n = connectionCount();
  if (n === 0) return true;
  return ask(
    t('Update installieren?'),
    tn(
      n,
      'Velmora wird für das Update neu gestartet, {0} offene Verbindung wird getrennt.|Velmora wird für das Update neu gestartet, {0} offene Verbindungen werden getrennt.',
    ),
    t('Installieren'),
  );
}

/**
 * Registers the window's handlers. `commands` are the actions of the elements with `data-do`.
 * @param {object} win the framework's current window
 * @param {Record<string, () => unknown>} commands
 */
export function installShell(win, commands) {
  let lastKey = '';
  let prevFocusInTerm = false;
  win.onDragDropEvent(onDragDrop);
  window.addEventListener('error', (ev) => {
    api.log('sys', 'script_error', {
      message: String(ev.message),
      file: String(ev.filename || '')
        .split('/')
        .pop(),
      line: ev.lineno,
      col: ev.colno,
    });
  });
  window.addEventListener('unhandledrejection', (ev) => {
    api.log('sys', 'script_rejection', { reason: String(ev.reason) });
  });
  window.addEventListener(
    'keydown',
    (ev) => {
      lastKey = keyName(ev);
    },
    true,
  );
  window.addEventListener(
    'focusin',
    (ev) => {
      const now = inTerminal(ev.target);
      if (prevFocusInTerm && !now) {
        const el = ev.target;
        const detail = el.dataset?.do || el.dataset?.view || el.getAttribute?.('class') || '';
        const tab = activeTab();
        api.log('ui', 'term_focus_lost', { to: `${el.tagName}.${detail}`, lastKey }, tab?.key ?? null, tab?.conn.id ?? null);
      }
      prevFocusInTerm = now;
    },
    true,
  );
  document.addEventListener('contextmenu', (ev) => {
    if (!(ev.target instanceof HTMLInputElement || ev.target instanceof HTMLTextAreaElement)) ev.preventDefault();
  });
  window.addEventListener('keydown', onShortcut, true);
  for (const el of document.querySelectorAll('[data-do]')) {
    const run = commands[el.dataset.do];
    if (typeof run !== 'function') throw new TypeError(`no command ${el.dataset.do}`);
    el.addEventListener('click', () => run());
  }
  for (const el of document.querySelectorAll('[data-win]')) {
    el.addEventListener('click', () => {
      const op = win[el.dataset.win];
      if (typeof op === 'function') Promise.resolve(op()).catch(() => {});
    });
  }
  win.onCloseRequested(onCloseRequested);
}
