// File manager view of a tab: one remote folder at a time, with navigation, sorting, selection
// (click, Shift, Ctrl, band, keys), the context menu, new folder, rename, delete and
// permissions, and the transfers of files-transfer.js. Made on the first switch to it; lives as
// long as its tab. Every remote action asks the tab for its current connection id anew.
import { api, CANCELLED } from '../api.js';
import { t, tn } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { ask } from '../dialog.js';
import { isolated, visible } from '../names.js';
import { defineView } from '../view.js';
import { date, join, octal, size, sortEntries } from './files-format.js';
import { askName, askPermissions, closeMenu, showMenu } from './files-dialogs.js';
import { transfers } from './files-transfer.js';

/**
 * @typedef {object} FilesDeps
 * @property {() => (number | null)} getId the tab's current connection id
 * @property {number} tabKey the tab's key
 */

/**
 * @typedef {import('../view.js').View & {
 *   drop: (paths: string[]) => void,
 *   busy: () => boolean,
 * }} FilesView
 * show(): lists the folder on display again. drop(): uploads dropped local files and folders
 * into it. busy(): whether a transfer of this view runs. dispose(): cancels the running
 * transfer and settles once it has ended.
 */

const TRANSFER_ACTS = new Set(['upload', 'uploadFolder', 'download', 'downloadSel']);
const NOT_CONNECTED = 'Nicht verbunden. Der Dateimanager braucht eine offene Verbindung.';
const SERVER_NOTE = 'Das passiert auf dem Server und lässt sich nicht rückgängig machen. Einen Papierkorb gibt es dort nicht.';
const BAND_START = 6;
// Height of a row (the style sheet's `row`), and how many rows are drawn beyond the visible
// ones. Only the rows in and near the visible part of the list exist in the document, so a
// folder of a hundred thousand entries lists, selects and sorts as fast as a small one.
const ROW = 36;
const OVERSCAN = 10;
// Actions that put something into the folder on display, which needs a listed folder.
const INTO_FOLDER = new Set(['mkdir', 'upload', 'uploadFolder']);

function layout() {
  const sortBtn = (col, label, cls = '') => html`<span class="${cls}"><button type="button" class="th-sort" 
    data-sort="${col}">${label}<span class="arr"></span></button></span>`;
  return html`<div class="fbar">
      <button type="button" class="ib" data-act="up" aria-label="${t('Einen Ordner nach oben')}" data-tip="${t('Nach oben')}">${icon('up')}</button>
      <input class="in path" aria-label="${t('Ordner auf dem Server')}" spellcheck="false" autocomplete="off">
      <button type="button" class="ib" data-act="reload" aria-label="${t('Aktualisieren')}" data-tip="${t('Aktualisieren')}">${icon('reload')}</button>
      <span class="fbtns">
      <button type="button" class="btn" data-act="mkdir" disabled>${icon('folderPlus')}<span>${t('Neuer Ordner')}</span></button>
      <button type="button" class="btn pri" data-act="upload" disabled>${icon('upload')}<span>${t('Hochladen')}</span></button>
      <button type="button" class="btn" data-act="uploadFolder" disabled>${icon('upload')}<span>${t('Ordner hochladen')}</span></button></span>
    </div>
    <div class="row th">${sortBtn('name', t('Name'))}${sortBtn('size', t('Größe'), 'r')}${sortBtn('modified', t('Geändert'))}<span></span></div>
    <div class="list" tabindex="0" role="listbox" aria-multiselectable="true" aria-label="${t('Dateien, Mehrfachauswahl mit Strg oder Umschalt')}">
      ${loadingHtml()}</div>
    <div class="sbar" role="status"><span class="smsg clip"></span>
      <span class="bar" hidden><span></span></span><span class="mono pct" hidden></span>
      <button type="button" class="btn sm" data-act="cancel" hidden>${t('Abbrechen')}</button>
      <span class="ssel" hidden>
        <button type="button" class="btn sm" data-act="downloadSel" data-tip="${t('Herunterladen')}">${icon('download')}<span>${t('Herunterladen')}</span></button>
        <button type="button" class="btn sm danger" data-act="deleteSel" data-tip="${t('Löschen')}">${icon('trash')}<span>${t('Löschen')}</span></button></span>
      <span class="sdisk" hidden></span></div>`;
}

const loadingHtml = () => html`<div class="none"><span class="dot a big"></span> ${t('Ordner wird geladen …')}</div>`;

const fileBytes = (entries) => entries.filter((e) => !e.is_dir).reduce((s, e) => s + (Number(e.size) || 0), 0);

function rowHtml(e, i) {
  const name = isolated(e.name);
  const link = e.is_symlink ? (typeof e.link_target === 'string' ? `${t('Verknüpfung')} → ${isolated(e.link_target)}` : t('Verknüpfung')) : null;
  return html`<div class="row" role="option" aria-selected="false" data-i="${i}">
    <button type="button" class="nm" data-act="open"${link !== null && html` data-tip="${link}"`}>${e.is_dir ? icon('folder', 'fold') : icon('file', 'mute')}<bdi 
      class="n clip">${visible(e.name)}</bdi>${link !== null && html`<span class="badge sym" aria-label="${link}">↪</span>`}</button>
    <span class="r sm">${e.is_dir ? '–' : size(e.size)}</span><span class="sm">${date(e.modified)}</span>
    <span class="acts">
      <button type="button" class="ib" data-act="download" aria-label="${t('{0} herunterladen', name)}" data-tip="${t('Herunterladen')}">${icon('download')}</button>
      <button type="button" class="ib" data-act="rename" aria-label="${t('{0} umbenennen', name)}" data-tip="${t('Umbenennen')}">${icon('rename')}</button>
      <button type="button" class="ib del" data-act="delete" aria-label="${t('{0} löschen', name)}" data-tip="${t('Löschen')}">${icon('trash')}</button>
    </span></div>`;
}

// A failure's text: backend failures arrive translated; anything else is shown as it is.
const failureText = (err) => (typeof err === 'string' ? err : String(err?.message ?? err));

/** @type {import('../view.js').ViewFactory<FilesDeps, FilesView>} */
export function createFiles(el, { getId, tabKey }) {
  const state = {
    path: /** @type {string | null} */ (null),
    entries: /** @type {object[]} */ ([]),
    sort: { col: 'name', dir: 1 },
    acting: false,
    transfer: /** @type {number | null} */ (null),
    transferText: '',
    transferPct: 0,
    selected: new Set(),
    anchor: /** @type {number | null} */ (null),
    cursor: /** @type {number | null} */ (null),
    dragged: false,
    loading: false,
  };
  // The last message and its style, so a progress update can redraw the line around it.
  let lastText = '';
  let lastErr = false;
  // The listing's folder count and file bytes, counted once per listing: the status line is
  // redrawn on every selection change and progress update, and a folder may be very large.
  let totals = { dirs: 0, bytes: 0 };

  el.innerHTML = layout();
  const $ = (sel) => el.querySelector(sel);
  const bar = $('.fbar');
  const field = $('.path');
  const head = $('.row.th');
  const list = $('.list');
  const sbar = $('.sbar');
  const parts = {
    msg: $('.smsg'),
    bar: $('.sbar .bar'),
    fill: $('.sbar .bar > span'),
    pct: $('.sbar .pct'),
    cancel: $('[data-act="cancel"]'),
    sel: $('.ssel'),
    disk: $('.sdisk'),
    uploads: [...bar.querySelectorAll('[data-act="upload"], [data-act="uploadFolder"]')],
    into: [...bar.querySelectorAll('[data-act="mkdir"], [data-act="upload"], [data-act="uploadFolder"]')],
  };
  // The list's content while it holds entries: a block as tall as all rows, and in it the
  // drawn rows, moved down to where they belong. Made anew for every rendering.
  let all = document.createElement('div');
  let drawn = document.createElement('div');
  let range = [0, -1];

  const chosen = () => state.entries.filter((e) => state.selected.has(e.name));
  const rows = () => drawn.children;
  function need() {
    const id = getId();
    if (id === null || id === undefined) throw t(NOT_CONNECTED);
    return id;
  }

  // ---- status line -------------------------------------------------------------------------

  function defaultText() {
    if (state.loading) return t('Ordner wird geladen …');
    if (state.path === null) return '';
    if (state.selected.size > 0) {
      const picked = chosen();
      const bytes = fileBytes(picked);
      return `${t('{0} ausgewählt', picked.length)}${bytes ? ` · ${size(bytes)}` : ''}`;
    }
    const { dirs, bytes } = totals;
    return `${tn(dirs, '{0} Ordner')}, ${tn(state.entries.length - dirs, '{0} Datei|{0} Dateien')}${bytes ? ` · ${size(bytes)}` : ''}`;
  }

  function say(text = '', err = false) {
    lastText = text || '';
    lastErr = !!err && lastText !== '';
    const running = state.transfer !== null;
    let msg = lastText || defaultText();
    if (running) msg = lastText ? `${lastText} · ${state.transferText}` : state.transferText;
    // One line: a text of several lines (a server's message) shows its lines side by side.
    parts.msg.textContent = msg.replace(/[ \t]*\r?\n\s*/g, ' ');
    sbar.className = lastErr ? 'sbar err' : lastText || running ? 'sbar msg' : 'sbar';
    parts.sel.hidden = running || lastText !== '' || state.selected.size === 0;
    parts.bar.hidden = !running;
    parts.pct.hidden = !running;
    parts.cancel.hidden = !running;
    if (running) {
      parts.fill.style.width = `${state.transferPct}%`;
      parts.pct.textContent = `${state.transferPct} %`;
    }
    for (const b of parts.uploads) b.disabled = running || state.path === null;
    parts.into[0].disabled = state.path === null;
  }
  const refresh = () => say(lastText, lastErr);

  // The running transfer, as the transfers of files-transfer.js set it: its number, and the
  // label and percentage the status line shows for it.
  const setTransfer = (nr) => {
    state.transfer = nr;
  };
  function showTransfer(label, pct) {
    state.transferText = label;
    state.transferPct = Math.max(0, Math.min(100, Number(pct) || 0));
    refresh();
  }
  function endTransfer() {
    state.transfer = null;
    state.transferText = '';
    state.transferPct = 0;
    refresh();
  }

  function showDisk(disk, mode) {
    const d = parts.disk;
    if (!disk || !disk.total) {
      d.hidden = true;
      return;
    }
    const used = Math.round((1 - disk.free / disk.total) * 100);
    d.hidden = false;
    d.textContent = t('{0} frei von {1}', size(disk.free), size(disk.total));
    d.className = `sdisk ${used >= 97 ? 'r' : used >= 90 ? 'a' : 'mute'}`;
    d.dataset.tip = t('Datenträger zu {0} % belegt', used) + (mode !== null && mode !== undefined ? ` · ${t('Rechte des Ordners: {0}', octal(mode))}` : '');
  }

  // ---- listing -----------------------------------------------------------------------------

  function note(text) {
    range = [0, -1];
    list.innerHTML = html`<div class="none">${text}</div>`;
  }

  function showSort() {
    for (const b of head.querySelectorAll('.th-sort')) {
      const on = b.dataset.sort === state.sort.col;
      b.classList.toggle('on', on);
      b.querySelector('.arr').textContent = on ? (state.sort.dir === 1 ? '▲' : '▼') : '';
    }
  }

  // Draws the rows in and near the visible part of the list; `force` also when that part
  // has not moved (the entries or their order changed).
  function drawRows(force = false) {
    const n = state.entries.length;
    if (n === 0 || all.parentNode !== list) return;
    const height = list.clientHeight || ROW * 20;
    const first = Math.max(0, Math.floor(list.scrollTop / ROW) - OVERSCAN);
    const last = Math.min(n - 1, Math.ceil((list.scrollTop + height) / ROW) + OVERSCAN);
    if (!force && first === range[0] && last === range[1]) return;
    const focused = drawn.contains(document.activeElement);
    range = [first, last];
    drawn.style.transform = `translateY(${first * ROW}px)`;
    drawn.innerHTML = html`${state.entries.slice(first, last + 1).map((e, k) => rowHtml(e, first + k))}`;
    markRows();
    // A focused row button that scrolled away gives the focus to the list, not to the page.
    if (focused && !drawn.contains(document.activeElement)) list.focus();
  }

  // Scrolls the list so that row i is wholly visible (nearest edge).
  function reveal(i) {
    const top = i * ROW;
    const height = list.clientHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + ROW > list.scrollTop + height) list.scrollTop = top + ROW - height;
    drawRows();
  }

  function render(fresh = false) {
    sortEntries(state.entries, state.sort);
    showSort();
    field.value = state.path ?? '';
    if (state.entries.length === 0) {
      note(t('Dieser Ordner ist leer'));
      return;
    }
    all = document.createElement('div');
    all.className = 'vlist';
    all.style.height = `${state.entries.length * ROW}px`;
    drawn = document.createElement('div');
    drawn.className = 'vrows';
    all.append(drawn);
    list.replaceChildren(all);
    if (fresh) list.scrollTop = 0;
    drawRows(true);
  }

  // The listing under way: its target and its promise. A second load of the same target while
  // it runs waits for that one instead of asking again.
  let pending = null;

  function load(target) {
    if (pending && pending.target === target) return pending.done;
    const done = listFolder(target).finally(() => {
      if (pending?.done === done) pending = null;
    });
    pending = { target, done };
    return done;
  }

  async function listFolder(target) {
    const id = need();
    // A big folder takes seconds: the old rows and their selection give way at once, so that
    // nothing invites a second open or acts on entries of the folder being left. Reloading the
    // folder on display keeps its rows and only marks the list busy.
    const leaving = target !== state.path || state.path === null;
    state.selected.clear();
    state.anchor = null;
    state.cursor = null;
    state.loading = leaving;
    markRows();
    refresh();
    if (leaving) {
      range = [0, -1];
      list.innerHTML = loadingHtml();
    }
    list.setAttribute('aria-busy', 'true');
    let listing;
    try {
      listing = await api.sftpList(id, target);
    } catch (err) {
      // The folder on display stays, as it was listed.
      if (leaving && state.path !== null) render();
      throw err;
    } finally {
      state.loading = false;
      list.removeAttribute('aria-busy');
    }
    const fresh = listing.path !== state.path;
    state.path = listing.path;
    state.entries = Array.isArray(listing.entries) ? listing.entries : [];
    totals = { dirs: state.entries.filter((e) => e.is_dir).length, bytes: fileBytes(state.entries) };
    state.selected.clear();
    state.anchor = null;
    state.cursor = null;
    showDisk(listing.disk, listing.mode);
    render(fresh);
  }

  // ---- selection ---------------------------------------------------------------------------

  function markRows() {
    for (const row of rows()) {
      const on = state.selected.has(state.entries[Number(row.dataset.i)]?.name);
      row.classList.toggle('sel', on);
      row.setAttribute('aria-selected', String(on));
    }
  }
  function mark() {
    markRows();
    if (!state.acting) say();
  }

  function pick(i, shift, ctrl) {
    const { entries, selected } = state;
    if (shift && state.anchor !== null) {
      if (!ctrl) selected.clear();
      const [a, b] = [Math.min(state.anchor, i), Math.max(state.anchor, i)];
      for (let k = a; k <= b; k++) if (entries[k]) selected.add(entries[k].name);
    } else if (ctrl) {
      const { name } = entries[i];
      if (selected.has(name)) selected.delete(name);
      else selected.add(name);
      state.anchor = i;
    } else {
      selected.clear();
      selected.add(entries[i].name);
      state.anchor = i;
    }
    state.cursor = i;
    reveal(i);
    list.focus();
    mark();
  }

  // ---- actions -----------------------------------------------------------------------------

  const move = transfers({
    path: () => state.path,
    entries: () => state.entries,
    acting: () => state.acting,
    transfer: () => state.transfer,
    setTransfer,
    showTransfer,
    endTransfer,
    need,
    load,
    say,
    tabKey,
    hidden: () => el.hidden,
  });

  async function remove(entry) {
    const base = state.path;
    const full = join(base, entry.name);
    let question;
    if (entry.is_symlink) {
      question = t('Verknüpfung „{0}“ löschen?', isolated(entry.name));
    } else if (entry.is_dir) {
      try {
        const inside = await api.sftpList(need(), full);
        const n = inside.entries.length;
        question =
          n === 0
            ? t('Leeren Ordner „{0}“ löschen?', isolated(entry.name))
            : tn(
                n,
                'Ordner „{1}“ samt Inhalt ({0} Eintrag auf oberster Ebene) löschen?|Ordner „{1}“ samt Inhalt ({0} Einträge auf oberster Ebene) löschen?',
                isolated(entry.name),
              );
      } catch {
        question = t('Ordner „{0}“ samt Inhalt (nicht einsehbar) löschen?', isolated(entry.name));
      }
    } else {
      question = t('Datei „{0}“ löschen?', isolated(entry.name));
    }
    const text = [
      isolated(full),
      entry.is_symlink && t('Nur die Verknüpfung wird gelöscht, das Ziel bleibt erhalten.'),
      t(SERVER_NOTE),
      entry.is_dir && !entry.is_symlink && base === '/' && t('Achtung: Dieser Ordner liegt direkt unter /. Das ist vermutlich ein Systemordner.'),
    ]
      .filter(Boolean)
      .join('\n\n');
    if (!(await ask(question, text, t('Löschen'), true))) return undefined;
    await api.sftpDelete(need(), full, !!entry.is_dir, !!entry.is_symlink);
    await load(base);
    return undefined;
  }

  async function removeSelection() {
    const picked = chosen();
    if (picked.length === 0) return undefined;
    if (picked.length === 1) return remove(picked[0]);
    const base = state.path;
    const folders = picked.filter((e) => e.is_dir && !e.is_symlink).length;
    const names = picked.slice(0, 8).map((e) => isolated(e.is_dir && !e.is_symlink ? `${e.name}/` : e.name));
    if (picked.length > 8) names.push(t('… und {0} weitere', picked.length - 8));
    const text = [
      `${t('In {0}:', isolated(base))}\n${names.join('\n')}`,
      folders > 0 && tn(folders, '{0} Ordner wird samt Inhalt gelöscht.|{0} Ordner werden samt Inhalt gelöscht.'),
      t(SERVER_NOTE),
      folders > 0 && base === '/' && t('Achtung: Diese Ordner liegen direkt unter /. Das sind vermutlich Systemordner.'),
    ]
      .filter(Boolean)
      .join('\n\n');
    if (!(await ask(t('{0} Einträge löschen?', picked.length), text, t('Löschen'), true))) return undefined;
    let deleted = 0;
    try {
      for (const e of picked) {
        await api.sftpDelete(need(), join(base, e.name), !!e.is_dir, !!e.is_symlink);
        deleted++;
      }
    } finally {
      // What went before a failure is gone: the list must show that too.
      if (state.path === base) await load(base).catch(() => {});
    }
    return tn(deleted, '{0} Eintrag gelöscht|{0} Einträge gelöscht');
  }

  async function chmod(entry, many) {
    const targets = many ?? (entry ? [entry] : []);
    if (targets.length === 0) return undefined;
    const first = targets[0];
    const start = first.permissions ?? (first.is_dir ? 0o755 : 0o644);
    const offer = targets.some((e) => e.is_dir && !e.is_symlink);
    const title = targets.length === 1 ? t('Rechte für „{0}“', isolated(first.name)) : t('Rechte für {0} Einträge', targets.length);
    const answer = await askPermissions(title, start, offer);
    if (!answer) return undefined;
    if (
      offer &&
      (answer.mode & 0o100) === 0 &&
      !(await ask(
        t('Ordner ohne Ausführ-Recht?'),
        t('Ohne „Ausführen“ beim Besitzer lassen sich Ordner nicht mehr öffnen oder betreten.'),
        t('Trotzdem anwenden'),
        true,
      ))
    ) {
      return undefined;
    }
    const base = state.path;
    for (const e of targets) {
      await api.sftpChmod(need(), join(base, e.name), answer.mode, answer.recursive && e.is_dir && !e.is_symlink);
    }
    if (state.path === base) await load(base);
    // One entry is named by the title; several are counted, with the number in every language.
    return targets.length === 1 ? t('Rechte geändert') : tn(targets.length, 'Rechte für {0} Einträge geändert');
  }

  // Whether a name is taken in the folder on display by an entry other than `self`.
  const taken = (self) => {
    const names = new Set(state.entries.filter((e) => e !== self).map((e) => e.name));
    return (name) => names.has(name);
  };

  const actions = {
    open: (e) => (e.is_dir ? load(join(state.path, e.name)) : move.edit(e)),
    edit: (e) => move.edit(e),
    up: () => load(state.path === null ? null : `${state.path}/..`),
    reload: () => load(state.path),
    go: () => load(field.value),
    mkdir: async () => {
      const base = state.path;
      const name = await askName(t('Neuer Ordner'), '', t('Anlegen'), taken(null));
      if (!name) return;
      await api.sftpMkdir(need(), join(base, name));
      if (state.path === base) await load(base);
    },
    rename: async (e) => {
      const base = state.path;
      // Confirming the name as it stands does nothing: not even blanks around it are trimmed.
      const name = await askName(t('„{0}“ umbenennen', isolated(e.name)), visible(e.name), t('Umbenennen'), taken(e), !e.is_dir);
      if (!name || name === e.name) return;
      await api.sftpRename(need(), join(base, e.name), join(base, name));
      if (state.path === base) await load(base);
    },
    delete: (e) => remove(e),
    deleteSel: () => removeSelection(),
    chmod: (e, many) => chmod(e, many),
    upload: (e, dropped) => move.upload(e, dropped),
    uploadFolder: () => move.uploadFolder(),
    download: (e) => move.download(e),
    downloadSel: () => move.downloadSel(null, chosen()),
  };
  // The running transfer's whole action, for dispose().
  let transferRun = Promise.resolve();

  async function run(act, entry = null, extra = undefined) {
    const action = actions[act];
    if (!action) return;
    const isTransfer = TRANSFER_ACTS.has(act);
    if (isTransfer && state.transfer !== null) {
      say(t('Es läuft schon eine Übertragung.'), true);
      return;
    }
    if (!isTransfer && state.acting) return;
    if (INTO_FOLDER.has(act) && state.path === null) {
      say(t('Noch ist kein Ordner geladen.'), true);
      return;
    }
    const id = getId();
    if (id === null || id === undefined) {
      if (state.path === null) note(t('Nicht verbunden'));
      say(t(NOT_CONNECTED), true);
      return;
    }
    if (!isTransfer) state.acting = true;
    const work = (async () => {
      try {
        const result = await action(entry, extra);
        say(typeof result === 'string' ? result : '');
      } catch (err) {
        if (state.path === null) note(t('Der Ordner konnte nicht geladen werden'));
        const text = failureText(err);
        say(text, text !== CANCELLED);
      } finally {
        if (!isTransfer) state.acting = false;
      }
    })();
    if (isTransfer) transferRun = work;
    await work;
  }

  // ---- events ------------------------------------------------------------------------------

  bar.addEventListener('click', (ev) => {
    const act = ev.target.closest?.('[data-act]')?.dataset.act;
    if (act) run(act);
  });
  field.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.isComposing) return;
    ev.preventDefault();
    run('go');
  });
  head.addEventListener('click', (ev) => {
    const col = ev.target.closest?.('[data-sort]')?.dataset.sort;
    if (!col) return;
    state.sort = col === state.sort.col ? { col, dir: -state.sort.dir } : { col, dir: 1 };
    if (state.entries.length > 0) render();
    else showSort();
  });
  sbar.addEventListener('click', (ev) => {
    const act = ev.target.closest?.('[data-act]')?.dataset.act;
    if (act === 'cancel') move.cancel();
    else if (act) run(act);
  });

  const rowOf = (target) => {
    const row = target.closest?.('.row');
    return row && list.contains(row) ? Number(row.dataset.i) : null;
  };
  list.addEventListener('click', (ev) => {
    if (state.dragged) return;
    const i = rowOf(ev.target);
    if (i === null || !state.entries[i]) return;
    const btn = ev.target.closest('.acts [data-act]');
    if (btn) {
      run(btn.dataset.act, state.entries[i]);
      return;
    }
    if (ev.target.closest('.acts')) return;
    pick(i, ev.shiftKey, ev.ctrlKey || ev.metaKey);
  });
  list.addEventListener('dblclick', (ev) => {
    const i = rowOf(ev.target);
    if (i === null || ev.ctrlKey || ev.shiftKey || ev.target.closest('.acts')) return;
    run('open', state.entries[i]);
  });
  list.addEventListener('contextmenu', (ev) => {
    const i = rowOf(ev.target);
    if (i === null) return;
    ev.preventDefault();
    const entry = state.entries[i];
    const picked = chosen();
    const items =
      picked.length > 1 && state.selected.has(entry.name)
        ? [
            { icon: 'download', label: t('{0} herunterladen', picked.length), run: () => run('downloadSel') },
            { icon: 'lock', label: t('Rechte ändern'), run: () => run('chmod', null, picked) },
            { icon: 'trash', label: t('{0} löschen', picked.length), danger: true, run: () => run('deleteSel') },
          ]
        : [
            entry.is_dir
              ? { icon: 'folder', label: t('Öffnen'), run: () => run('open', entry) }
              : { icon: 'edit', label: t('Bearbeiten'), run: () => run('edit', entry) },
            { icon: 'download', label: t('Herunterladen'), run: () => run('download', entry) },
            { icon: 'lock', label: t('Rechte ändern'), run: () => run('chmod', entry) },
            { icon: 'rename', label: t('Umbenennen'), run: () => run('rename', entry) },
            { icon: 'trash', label: t('Löschen'), danger: true, run: () => run('delete', entry) },
          ];
    showMenu(ev.clientX, ev.clientY, items);
  });

  // Selection band: drawn once the pointer has moved BAND_START px from the press.
  list.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    if (ev.shiftKey) {
      if (rowOf(ev.target) !== null) ev.preventDefault();
      return;
    }
    if (ev.target.closest('.acts') || state.entries.length === 0) return;
    const box = list.getBoundingClientRect();
    const at = (e) => ({ x: e.clientX - box.left + list.scrollLeft, y: e.clientY - box.top + list.scrollTop });
    const start = at(ev);
    const before = ev.ctrlKey || ev.metaKey ? new Set(state.selected) : new Set();
    let band = null;
    const onMove = (e) => {
      const p = at(e);
      if (!band) {
        if (Math.abs(p.x - start.x) + Math.abs(p.y - start.y) < BAND_START) return;
        band = document.createElement('div');
        band.className = 'band';
        list.append(band);
        state.dragged = true;
      }
      const [top, bottom] = [Math.min(start.y, p.y), Math.max(start.y, p.y)];
      Object.assign(band.style, { left: `${Math.min(start.x, p.x)}px`, top: `${top}px`, width: `${Math.abs(p.x - start.x)}px`, height: `${bottom - top}px` });
      state.selected = new Set(before);
      const from = Math.max(0, Math.floor(top / ROW));
      const to = Math.min(state.entries.length - 1, Math.ceil(bottom / ROW) - 1);
      for (let i = from; i <= to; i++) state.selected.add(state.entries[i].name);
      if (to >= from) {
        state.anchor = to;
        state.cursor = to;
      }
      mark();
    };
    const onUp = () => {
      window.removeEventListener('mousemove', onMove, true);
      window.removeEventListener('mouseup', onUp, true);
      if (!band) return;
      band.remove();
      list.focus();
      // The click that ends the band comes right after; it must not select a row.
      setTimeout(() => {
        state.dragged = false;
      }, 0);
    };
    window.addEventListener('mousemove', onMove, true);
    window.addEventListener('mouseup', onUp, true);
  });

  list.addEventListener('scroll', () => drawRows(), { passive: true });
  new ResizeObserver(() => drawRows()).observe(list);

  list.addEventListener('keydown', (ev) => {
    const n = state.entries.length;
    const sel = state.selected;
    const one = sel.size === 1 ? chosen()[0] : null;
    if (ev.ctrlKey && (ev.key === 'a' || ev.key === 'A')) {
      ev.preventDefault();
      state.selected = new Set(state.entries.map((e) => e.name));
      mark();
    } else if (ev.key === 'Escape' && sel.size > 0) {
      sel.clear();
      mark();
    } else if (ev.key === 'Delete' && sel.size > 0) {
      run('deleteSel');
    } else if (ev.key === 'Enter' && one) {
      ev.preventDefault();
      run('open', one);
    } else if (ev.key === 'Backspace') {
      ev.preventDefault();
      run('up');
    } else if (ev.key === 'F2' && one) {
      ev.preventDefault();
      run('rename', one);
    } else if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(ev.key) && n > 0) {
      ev.preventDefault();
      const c = state.cursor;
      const to = { ArrowDown: c === null ? 0 : Math.min(c + 1, n - 1), ArrowUp: c === null ? n - 1 : Math.max(c - 1, 0), Home: 0, End: n - 1 }[ev.key];
      pick(to, ev.shiftKey, false);
    }
  });

  return defineView(
    'files',
    {
      show() {
        run('reload');
      },
      hide() {
        closeMenu();
      },
      dispose() {
        closeMenu();
        move.cancel();
        return transferRun.then(
          () => undefined,
          () => undefined,
        );
      },
      drop(paths) {
        run('upload', null, paths);
      },
      busy: () => state.transfer !== null,
    },
    ['drop', 'busy'],
  );
}
