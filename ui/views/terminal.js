// Terminal view of a tab: one emulator with search bar, clipboard rules, font-size keys, links
// and IPv4 highlighting. The view never talks to the connection; the tab writes output into
// `term` and sends its input and size changes.
import { t, tn } from '../i18n.js';
import { api, desktop } from '../api.js';
import { ask } from '../dialog.js';
import { icon } from '../icons.js';
import { theme } from '../theme.js';
import { html } from '../html.js';
import { defineView } from '../view.js';

// Living terminals, walked by applySettings.
const open = new Set();

const SEARCH_DECORATIONS = Object.freeze({
  matchBackground: '#51273e',
  activeMatchBackground: theme.magenta,
  matchOverviewRuler: '#51273e',
  activeMatchColorOverviewRuler: theme.magenta,
});
const SEARCH_THEME = Object.freeze({ ...theme, selectionBackground: theme.magenta, selectionForeground: theme.background });

const OCTET = '(?:25[0-5]|2[0-4]\\d|1\\d\\d|\\d\\d|\\d)';
const IPV4 = new RegExp(`(?<![A-Za-z0-9_.])(?:${OCTET}\\.){3}${OCTET}(?![A-Za-z0-9_]|\\.\\d)`, 'g');

// IPv4 addresses of a text as [start index, length] pairs, left to right, without overlap.
export function findIps(text) {
  const out = [];
  for (const m of text.matchAll(IPV4)) out.push([m.index, m[0].length]);
  return out;
}

// Control characters that make a paste worth a question: every C0 control but TAB, DEL and
// the C1 range. A pasted text could otherwise run commands or drive the terminal.
const ASK_CONTROLS = /[\x00-\x08\x0a-\x1f\x7f\x80-\x9f]/;
// ESC and the C1 controls never reach the server from a paste: they could end a bracketed
// paste early or send the server terminal sequences that were never typed.
const NEUTRALISE = /[\x1b\x80-\x9f]/g;

export function neutralisePaste(text) {
  return text.replace(NEUTRALISE, '');
}

// Preview lines of a paste question; controls are shown as their visible symbols.
function visible(line) {
  return line
    .replace(/[\x00-\x08\x0b-\x1f]/g, (c) => String.fromCharCode(0x2400 + c.charCodeAt(0)))
    .replace(/\x7f/g, '\u2421')
    .replace(/[\x80-\x9f]/g, '\ufffd');
}

export function pastePreview(text) {
  const lines = text.split(/\r\n|\r|\n/);
  const shown = lines.slice(0, 5).map((l) => {
    const chars = [...l];
    return visible(chars.length > 80 ? `${chars.slice(0, 80).join('')}…` : l);
  });
  let preview = shown.join('\n');
  const rest = lines.length - 5;
  if (rest > 0) preview += `\n${tn(rest, '… und {0} weitere Zeile|… und {0} weitere Zeilen')}`;
  return preview;
}

export function applySettings(settings) {
  for (const entry of open) {
    entry.term.options.fontSize = settings.font_size;
    entry.term.options.scrollback = settings.scrollback;
    try {
      entry.fit.fit();
    } catch {
      /* not laid out */
    }
  }
}

// Columns of the addresses in one buffer line: a cell with width counts as many text
// characters as it holds (an empty one as one), a cell of width 0 counts none.
function ipCells(line, text) {
  const found = findIps(text);
  if (found.length === 0) return [];
  const out = [];
  let idx = 0;
  let k = 0;
  for (let x = 0; x < line.length && k < found.length; x++) {
    const cell = line.getCell(x);
    if (!cell || cell.getWidth() === 0) continue;
    while (k < found.length && found[k][0] < idx) k++;
    if (k < found.length && found[k][0] === idx) {
      if (cell.isFgDefault()) out.push({ x, width: found[k][1] });
      k++;
    }
    idx += Math.max(1, cell.getChars().length);
  }
  return out;
}

function highlightIps(term) {
  let marks = [];
  const drop = (m) => {
    m.decoration?.dispose();
    m.marker.dispose();
  };
  const sub = term.onRender(({ start, end }) => {
    const buf = term.buffer.active;
    const top = buf.viewportY;
    const normal = buf.type === 'normal';
    const visibleLine = (l) => normal && l >= top && l < top + term.rows;
    marks = marks.filter((m) => {
      if (m.marker.isDisposed || !visibleLine(m.marker.line)) {
        drop(m);
        return false;
      }
      return true;
    });
    if (!normal) return;
    for (let row = start; row <= end; row++) {
      const lineNo = top + row;
      const line = buf.getLine(lineNo);
      if (!line) continue;
      const cells = ipCells(line, line.translateToString(true));
      const mine = marks.filter((m) => m.marker.line === lineNo);
      const same = mine.length === cells.length && cells.every((c, i) => mine[i].x === c.x && mine[i].width === c.width);
      if (same) continue;
      for (const m of mine) drop(m);
      marks = marks.filter((m) => !mine.includes(m));
      for (const c of cells) {
        const marker = term.registerMarker(lineNo - buf.baseY - buf.cursorY);
        if (!marker) continue;
        const decoration = term.registerDecoration({ marker, x: c.x, width: c.width, foregroundColor: theme.magenta });
        if (!decoration) {
          marker.dispose();
          continue;
        }
        marks.push({ marker, decoration, x: c.x, width: c.width });
      }
    }
  });
  return () => {
    sub.dispose();
    for (const m of marks) drop(m);
    marks = [];
  };
}

const isWebLink = (uri) => /^https?:\/\//i.test(uri);

/**
 * @typedef {import('../view.js').View & {
 *   term: object,
 *   paste: (held: boolean) => Promise<void>,
 * }} TerminalView
 */

/**
 * Builds the terminal of a tab in `parent` (its previous content is replaced).
 * @param {HTMLElement} parent the tab's terminal area
 * @param {{ font_size: number, scrollback: number }} settings the current settings
 * @param {(step: -1 | 0 | 1) => void} onFontSize a font-size key (0: back to the default)
 * @param {() => void} [onPasteNoText] a paste found no text in the clipboard
 * @returns {TerminalView}
 */
export function createTerminal(parent, settings, onFontSize, onPasteNoText) {
  parent.innerHTML = html`<div class="find" hidden>
    <input type="text" class="in" placeholder="${t('Suchen')}" aria-label="${t('Im Terminal suchen')}" spellcheck="false">
    <span class="count" role="status"></span>
    <button type="button" class="ib" data-dir="prev" aria-label="${t('Vorheriger Treffer')}" data-tip="${t('Vorheriger Treffer')}">${icon('prev')}</button>
    <button type="button" class="ib" data-dir="next" aria-label="${t('Nächster Treffer')}" data-tip="${t('Nächster Treffer')}">${icon('next')}</button>
    <button type="button" class="ib" data-dir="close" aria-label="${t('Suche schließen')}" data-tip="${t('Schließen')}">${icon('x')}</button>
    </div><div class="term"></div>`;
  const bar = parent.querySelector('.find');
  const input = bar.querySelector('input');
  const counter = bar.querySelector('.count');
  const el = parent.querySelector('.term');

  const X = window;
  const openWebLink = (event, uri) => {
    if (event.ctrlKey && isWebLink(uri)) api.openLink(uri).catch(() => {});
  };
  const term = new X.Terminal({
    theme,
    fontFamily: '"Cascadia Mono", Consolas, monospace',
    fontSize: settings.font_size,
    scrollback: settings.scrollback,
    cursorStyle: 'block',
    cursorBlink: true,
    allowProposedApi: true,
    // Hyperlinks that the server writes (OSC 8) open only through open_link, like printed ones.
    linkHandler: {
      activate: openWebLink,
      hover: (event, uri) => {
        el.dataset.tip = `${t('Strg + Klick öffnet den Link')}: ${uri}`;
      },
      leave: () => {
        el.dataset.tip = '';
      },
      allowNonHttpProtocols: false,
    },
  });
  const stopIps = highlightIps(term);
  const fit = new X.FitAddon.FitAddon();
  const search = new X.SearchAddon.SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.loadAddon(new X.Unicode11Addon.Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(
    new X.WebLinksAddon.WebLinksAddon(openWebLink, {
      hover: (event, uri) => {
        el.dataset.tip = `${t('Strg + Klick öffnet den Link')}: ${uri}`;
      },
      leave: () => {
        el.dataset.tip = '';
      },
    }),
  );

  term.open(el);
  const refit = () => {
    try {
      fit.fit();
    } catch {
      /* not laid out */
    }
  };
  refit();
  const observer = new ResizeObserver(refit);
  observer.observe(parent);

  // Copy on select; clearing a selection writes nothing.
  term.onSelectionChange(() => {
    const text = term.getSelection();
    if (text) desktop.writeClipboard(text).catch(() => {});
  });

  let asking = false;
  async function paste(held) {
    let text = '';
    try {
      text = String((await desktop.readClipboard()) ?? '');
    } catch {
      text = '';
    }
    const lineBreak = /[\r\n]/.test(text);
    const other = ASK_CONTROLS.test(text.replace(/[\r\n]/g, ''));
    if ((lineBreak && !term.modes.bracketedPasteMode) || other) {
      if (asking) return;
      asking = true;
      let yes;
      try {
        yes = await ask(t('Mehrzeiligen Text einfügen?'), `${t('Der Server führt jede Zeile sofort aus:')}\n\n${pastePreview(text)}`, t('Einfügen'));
      } finally {
        asking = false;
        term.focus();
      }
      if (!yes) return;
    }
    const clean = neutralisePaste(text);
    if (clean !== '') term.paste(clean);
    else if (text === '' && !held && onPasteNoText) onPasteNoText();
  }

  el.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    paste(false);
  });

  // A press in the area's padding, around the emulator, would take the keyboard from the
  // terminal and start no selection. It goes to the emulator instead, at the nearest cell, so a
  // selection may start there, and the focus stays in the terminal.
  parent.addEventListener('mousedown', (ev) => {
    if (ev.target !== parent && ev.target !== el) return;
    ev.preventDefault();
    const screen = el.querySelector('.xterm-screen');
    if (screen) {
      const b = screen.getBoundingClientRect();
      const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));
      const at = { clientX: clamp(ev.clientX, b.left + 1, b.right - 1), clientY: clamp(ev.clientY, b.top + 1, b.bottom - 1) };
      const { detail, button, buttons, ctrlKey, shiftKey, altKey, metaKey } = ev;
      const init = { bubbles: true, cancelable: true, composed: true, view: window, detail, button, buttons, ctrlKey, shiftKey, altKey, metaKey };
      const moved = { screenX: ev.screenX + at.clientX - ev.clientX, screenY: ev.screenY + at.clientY - ev.clientY };
      screen.dispatchEvent(new MouseEvent('mousedown', { ...init, ...at, ...moved }));
    }
    term.focus();
  });

  // ---- search ----
  const find = (back, incremental = false) => {
    const term_ = input.value;
    const opts = { decorations: SEARCH_DECORATIONS, incremental };
    if (back) search.findPrevious(term_, opts);
    else search.findNext(term_, opts);
  };
  search.onDidChangeResults(({ resultIndex, resultCount }) => {
    if (input.value === '') counter.textContent = '';
    else if (resultCount > 0) counter.textContent = `${resultIndex + 1} / ${resultCount}`;
    else counter.textContent = t('Kein Treffer');
  });
  function openSearch() {
    if (bar.hidden) {
      bar.hidden = false;
      term.options.theme = SEARCH_THEME;
    }
    input.focus();
    input.select();
  }
  function closeSearch() {
    bar.hidden = true;
    term.options.theme = theme;
    search.clearDecorations();
    term.focus();
  }
  input.addEventListener('input', () => {
    if (input.value === '') {
      search.clearDecorations();
      counter.textContent = '';
      return;
    }
    find(false, true);
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      find(ev.shiftKey);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      closeSearch();
    }
  });
  bar.addEventListener('click', (ev) => {
    const dir = ev.target.closest('[data-dir]')?.dataset.dir;
    if (dir === 'prev') find(true);
    else if (dir === 'next') find(false);
    else if (dir === 'close') closeSearch();
  });

  // ---- keys ----
  term.attachCustomKeyEventHandler((ev) => {
    if (ev.type !== 'keydown') return true;
    if (!ev.ctrlKey) {
      if (ev.key === 'Tab' && ev.shiftKey) ev.preventDefault();
      return true;
    }
    if (ev.shiftKey && ev.code === 'KeyF') {
      ev.preventDefault();
      openSearch();
      return false;
    }
    if (ev.code === 'KeyV') {
      ev.preventDefault();
      paste(ev.repeat);
      return false;
    }
    if (ev.code === 'KeyC' && (ev.shiftKey || term.hasSelection())) {
      ev.preventDefault();
      const text = term.getSelection();
      if (text || ev.shiftKey) desktop.writeClipboard(text).catch(() => {});
      term.clearSelection();
      return false;
    }
    let step = null;
    if (ev.key === '+' || (ev.key === '=' && !ev.shiftKey)) step = 1;
    else if (ev.key === '-' && !ev.shiftKey) step = -1;
    else if (ev.key === '0' && !ev.shiftKey) step = 0;
    if (step !== null) {
      ev.preventDefault();
      onFontSize(step);
      return false;
    }
    return true;
  });

  const entry = { term, fit };
  open.add(entry);
  // A terminal view: show() fits the emulator to its area and focuses it; hidden, the
  // emulator keeps taking output, so hide() has nothing to stop.
  return defineView(
    'terminal',
    {
      term,
      paste,
      show() {
        refit();
        term.focus();
      },
      hide() {},
      dispose() {
        open.delete(entry);
        observer.disconnect();
        stopIps();
        term.dispose();
      },
    },
    ['paste'],
  );
}
