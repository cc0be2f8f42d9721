// Entry module of the page. Its first import is the backend bridge, whose first import is the
// translation module, so the language is fixed and the document translated before anything
// here runs. This module owns the page's copy of the store and the terminal tabs: their
// connection flow with its questions, ordered input, acknowledged output, response times and
// closing line; and the start-up, shortcuts, drag and drop, window buttons and close question.
import { api } from './api.js';
import { t, tn, backend, lang, locale, pick } from './i18n.js';
import { esc, openDialog, errorHint, alertBox, ask } from './dialog.js';
import { icon } from './icons.js';
import { renderHosts, updatePings, editHost } from './views/hosts.js';
import { createTerminal, applySettings, neutralisePaste } from './views/terminal.js';
import { createUploads } from './views/uploads.js';
import { createVoice } from './views/voice.js';
import { createTunnels } from './views/tunnels.js';
import { createFiles } from './views/files.js';
import { openSettings } from './views/settings.js';
import { watchUpdates } from './update.js';

const DEFAULT_STORE = () => ({
  version: 1,
  hosts: [],
  settings: {
    scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: '',
  },
});

export const HOST_COLORS = Object.freeze(['#4ade80', '#ff5fa2', '#60a5fa', '#facc15', '#22d3ee', '#c084fc', '#fb923c', '#94a3b8']);
// Sequences that put a terminal back into its plain modes after a connection ended. Resetting
// the scroll region also moves the cursor home, so the cursor is saved around it (ESC 7, ESC 8):
// the closing line then follows the last output instead of overwriting the top of the screen.
export const RESET_TERM_MODES = [
  '[?1000l', '[?1002l', '[?1003l', '[?1004l', '[?1005l', '[?1006l', '[?1015l', '[?2004l', '[?1l',
  '>', '[<u', '[>4;0m', '[?1049l', '[?1047l', '[?47l', '7', '[r', '8', '[?25h', '[0m',
].map((s) => `\x1b${s}`).join('');
const ACK_STEP = 262144;
const PING_PERIOD = 5000;

const bridge = window.__VELMORA__;
const win = bridge.window.getCurrentWindow();
const $ = (id) => document.getElementById(id);

let store = DEFAULT_STORE();
// Settles once the start-up has read the store (or failed to): no save and no host edit runs
// before, so a change can never be written over the stored hosts, nor be lost by the read.
let storeReady;
const loaded = new Promise((resolve) => { storeReady = resolve; });

const tabs = [];
let nextTabKey = 1;
let shown = null;
let lastKey = '';
let prevFocusInTerm = false;

const dialogOpen = () => document.querySelector('dialog') !== null;
const inTerminal = (el) => el instanceof Element && el.classList.contains('xterm-helper-textarea');
const alive = (tab) => tabs.includes(tab);
const log = (cat, ev, data = {}, tab = null, conn = null) => api.log(cat, ev, data, tab, conn);
// Texts of servers go into the terminal without their control characters.
const plain = (s) => String(s ?? '').replace(/[\x00-\x1f\x7f-\x9f]/g, '');

// ---------------------------------------------------------------- store and host list

async function save() {
  await loaded;
  try {
    await api.storeSave(store);
    return true;
  } catch (err) {
    await alertBox(t('Speichern fehlgeschlagen'), String(err));
    return false;
  }
}

export function hostColor(name) {
  let h = 7;
  for (const ch of String(name)) h = (h * 31 + ch.codePointAt(0)) % 9973;
  return HOST_COLORS[h % 8];
}

function hostState(host) {
  const mine = tabs.filter((tb) => tb.host === host);
  if (mine.some((tb) => tb.state === 'g')) return 'g';
  if (mine.some((tb) => tb.state === 'a')) return 'a';
  if (mine.some((tb) => tb.state === 'r')) return 'r';
  return '';
}

function hostPing(host) {
  const tab = tabs.find((tb) => tb.host === host && tb.id !== null);
  return tab ? tab.ping : undefined;
}

function refreshHosts() {
  renderHosts($('host-list'), store.hosts, $('host-search').value, {
    onConnect: connect, onEdit: (h) => edit(h), state: hostState, ping: hostPing, active: shown ? shown.host : null,
  });
}

const sortHosts = () => store.hosts.sort((a, b) => a.name.localeCompare(b.name));

async function edit(host, hint = '') {
  await loaded;
  const res = await editHost(host, store.hosts, hint);
  if (!res) return null;
  if (res.import) { await importHosts(); return null; }
  let result = null;
  if (res.remove) {
    const i = store.hosts.indexOf(host);
    if (i >= 0) store.hosts.splice(i, 1);
    api.secretForget(host, store.hosts).catch(() => {});
  } else if (host) {
    const i = store.hosts.indexOf(host);
    if (i >= 0) store.hosts[i] = res.host;
    else store.hosts.push(res.host);
    for (const tab of tabs) if (tab.host === host) tab.host = res.host;
    result = res.host;
  } else {
    store.hosts.push(res.host);
    result = res.host;
  }
  sortHosts();
  labelTabs();
  refreshHosts();
  await save();
  return result;
}

async function importHosts() {
  try {
    const res = await api.hostsImport(store.hosts.map((h) => h.name));
    if (res.hosts.length > 0) {
      store.hosts.push(...res.hosts);
      sortHosts();
      refreshHosts();
      await save();
    }
    const parts = [res.hosts.length > 0
      ? t('Importiert: {0}', res.hosts.map((h) => h.name).join(', '))
      : t('Keine neuen Hosts in der SSH-Config gefunden.')];
    if (res.skipped.length > 0) parts.push(t('Ausgelassen, weil sie einen Sprung-Host (ProxyJump) brauchen: {0}', res.skipped.join(', ')));
    await alertBox(t('Import'), parts.join('\n\n'));
  } catch (err) {
    await alertBox(t('Import fehlgeschlagen'), String(err));
  }
}

async function setSettings(settings) {
  if (settings.voice_model && settings.voice_model !== store.settings.voice_model) {
    api.voicePreload(settings.voice_model).catch(() => {});
  }
  const newLang = settings.language !== store.settings.language && pick(settings.language) !== lang;
  store.settings = settings;
  applySettings(settings);
  const ok = await save();
  if (ok && newLang && !tabs.some((tb) => tb.id !== null || tb.connecting)) location.reload();
}

function fontSize(step) {
  const size = step === 0 ? 14 : Math.min(40, Math.max(8, store.settings.font_size + step));
  setSettings({ ...store.settings, font_size: size });
}

function voiceSetup(hint, reset) {
  if (reset) setSettings({ ...store.settings, voice_model: '' });
  openSettings(() => store.settings, store.hosts, setSettings, 'voice', hint);
}

// ---------------------------------------------------------------- tabs

function paneHtml() {
  const voice = t('Spracheingabe');
  return '<div class="head"><div class="seg">'
    + `<button type="button" data-view="term" class="on" aria-pressed="true">${esc(t('Terminal'))}</button>`
    + `<button type="button" data-view="files" aria-pressed="false">${esc(t('Dateien'))}</button></div>`
    + '<div class="stat" role="status"><span class="dot"></span> <span class="stat-text"></span></div>'
    + `<button type="button" class="btn sm tun" aria-expanded="false" disabled>${icon('plus')}<span>${esc(t('Tunnel'))}</span></button>`
    + `<button type="button" class="ib mic" aria-pressed="false" aria-label="${esc(voice)}" title="${esc(t('{0} (Strg + Umschalt + M)', voice))}" disabled>${icon('mic')}</button>`
    + `<button type="button" class="btn sm reconnect" hidden>${esc(t('Neu verbinden'))}</button></div>`
    + '<div class="pane-body"><div class="term-view"></div><div class="files" hidden></div><div class="tun-pop" hidden></div></div>';
}

// A write behind every earlier one of the tab, sent only while the tab still has the
// connection it had when the write was queued.
function queueWrite(tab, text) {
  const id = tab.id;
  tab.sending = tab.sending.then(() => (id !== null && tab.id === id ? api.sshWrite(id, text) : undefined))
    .catch(() => {});
  return tab.sending;
}

function openTab(host) {
  const button = document.createElement('div');
  button.className = 'tab';
  button.innerHTML = '<button type="button" class="tmain"><span class="dot"></span><span class="n"></span></button>'
    + `<button type="button" class="ib close" title="${esc(t('Schließen'))}">${icon('x')}</button>`;
  const pane = document.createElement('section');
  pane.className = 'pane';
  pane.innerHTML = paneHtml();
  $('tabs').append(button);
  $('panes').append(pane);
  const q = (sel) => pane.querySelector(sel);

  const nrs = tabs.filter((tb) => tb.host === host).map((tb) => tb.nr);
  const tab = {
    key: nextTabKey++, host, nr: nrs.length ? Math.max(...nrs) + 1 : 1, id: null, connecting: false,
    missedPings: 0, sending: Promise.resolve(), button, pane, gen: 0, lastMouseLog: 0,
  };
  const getId = () => tab.id;

  tab.terminal = createTerminal(q('.term-view'), store.settings, fontSize,
    () => tab.uploads?.clipboard?.());
  const term = tab.terminal.term;
  tab.uploads = createUploads(q('.term-view'), {
    getId, getDir: () => store.settings.paste_dir, onPath: (word) => term.paste(neutralisePaste(`${word} `)),
  });
  const mic = q('.mic');
  tab.voice = createVoice(mic, {
    getModel: () => store.settings.voice_model,
    getLang: () => store.settings.voice_lang,
    onEdit: (del, text) => queueWrite(tab, '\x7f'.repeat(del) + text),
    onSetup: voiceSetup,
  });
  mic.addEventListener('click', () => { tab.voice?.toggle?.(); term.focus(); });

  term.onData((data) => {
    if (tab.id === null) {
      if (data !== '\r') return;
      log('ui', 'reconnect_enter', {}, tab.key);
      attach(tab);
      return;
    }
    if (data.startsWith('\x1b[<') && Date.now() - tab.lastMouseLog > 2000) {
      tab.lastMouseLog = Date.now();
      log('term', 'mouse_report_sent', { mouse: term.modes.mouseTrackingMode, len: data.length }, tab.key, tab.id);
    }
    queueWrite(tab, data);
  });
  term.onResize(({ cols, rows }) => {
    if (tab.id !== null) api.sshResize(tab.id, cols, rows).catch(() => {});
  });

  const termView = q('.term-view');
  const filesEl = q('.files');
  for (const b of pane.querySelectorAll('.seg [data-view]')) {
    b.addEventListener('click', () => {
      const view = b.dataset.view;
      log('ui', 'view_switch', { view }, tab.key, tab.id);
      for (const o of pane.querySelectorAll('.seg [data-view]')) {
        o.classList.toggle('on', o === b);
        o.setAttribute('aria-pressed', String(o === b));
      }
      termView.hidden = view !== 'term';
      filesEl.hidden = view !== 'files';
      if (view === 'term') term.focus();
      else {
        if (!tab.files) tab.files = createFiles(filesEl, getId, tab.key);
        tab.files?.show?.();
      }
    });
  }

  const tunBtn = q('.tun');
  const pop = q('.tun-pop');
  tab.tunnels = createTunnels(pop, getId, () => tab.host, async (list, changed) => {
    tab.host.tunnels = list;
    for (const other of tabs) {
      if (other !== tab && other.host === tab.host) await other.tunnels?.syncSaved?.(list, changed);
    }
    await save();
  }, (count, err) => {
    tunBtn.classList.toggle('on', count > 0);
    tunBtn.classList.toggle('err', !!err);
    tunBtn.innerHTML = `${icon(err ? 'warn' : 'plus')}<span>${esc(t('Tunnel'))}${count > 0 ? ` (${count})` : ''}</span>`;
  });
  tunBtn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    pop.hidden = !pop.hidden;
    tunBtn.setAttribute('aria-expanded', String(!pop.hidden));
    if (!pop.hidden) tab.tunnels?.show?.();
  });
  pane.addEventListener('pointerdown', (ev) => {
    if (pop.hidden || pop.contains(ev.target) || tunBtn.contains(ev.target)) return;
    pop.hidden = true;
    tunBtn.setAttribute('aria-expanded', 'false');
  });

  button.querySelector('.tmain').addEventListener('click', () => selectTab(tab));
  button.querySelector('.close').addEventListener('click', () => closeTab(tab));
  q('.reconnect').addEventListener('click', () => attach(tab));

  tabs.push(tab);
  labelTabs();
  selectTab(tab);
  return tab;
}

function activeTab() { return shown; }

function placeSeg() {
  if (!shown) return;
  const b = shown.button.getBoundingClientRect();
  const p = shown.pane.getBoundingClientRect();
  shown.pane.style.setProperty('--tab-x', `${Math.round(b.left - p.left)}px`);
  shown.pane.style.setProperty('--tab-w', `${Math.round(b.width)}px`);
}

function labelTabs() {
  for (const tab of tabs) {
    const many = tabs.filter((tb) => tb.host === tab.host).length > 1;
    const name = tab.host.name;
    tab.button.style.setProperty('--host', hostColor(name));
    tab.button.querySelector('.n').textContent = many ? `${name} #${tab.nr}` : name;
    const close = tab.button.querySelector('.close');
    close.setAttribute('aria-label', t('Reiter {0} schließen', name));
  }
  placeSeg();
}

function selectTab(tab) {
  shown = tab ?? null;
  for (const tb of tabs) {
    const on = tb === shown;
    tb.pane.hidden = !on;
    tb.button.classList.toggle('on', on);
    tb.button.setAttribute('aria-current', String(on));
  }
  $('empty').hidden = tabs.length > 0;
  document.querySelector('.main').classList.toggle('empty', tabs.length === 0);
  refreshHosts();
  placeSeg();
  if (shown && !shown.pane.querySelector('.term-view').hidden) shown.terminal.term.focus();
}

function setStatus(tab, text, state) {
  tab.state = state;
  for (const dot of [tab.button.querySelector('.dot'), tab.pane.querySelector('.stat .dot')]) dot.className = `dot ${state}`;
  tab.pane.querySelector('.stat-text').textContent = text;
  tab.button.classList.toggle('off', state === 'r');
  tab.pane.querySelector('.reconnect').hidden = state !== 'r';
  tab.pane.querySelector('.mic').disabled = state !== 'g';
  tab.pane.querySelector('.tun').disabled = state !== 'g';
  refreshHosts();
}

// ---------------------------------------------------------------- connection flow

function secretForm(kind, host, wrong) {
  const pass = kind === 'passphrase';
  const L = pass
    ? { title: 'Passphrase eingeben', intro: 'Dieser Schlüssel ist geschützt:', subject: host.key_path, label: 'Passphrase', keep: 'Passphrase speichern', wrong: 'Die Passphrase stimmt nicht. Versuch es noch einmal.', main: 'Entsperren' }
    : { title: 'Passwort eingeben', intro: 'Der Server fragt nach dem Passwort für:', subject: `${host.user}@${host.address}`, label: 'Passwort', keep: 'Passwort speichern', wrong: 'Das Passwort stimmt nicht. Versuch es noch einmal.', main: 'Verbinden' };
  return `<h2>${icon('lock')}${esc(t(L.title))}</h2><p>${esc(t(L.intro))}</p><div class="fp">${esc(L.subject)}</div>`
    + `<label class="field"><span>${esc(t(L.label))}</span><input type="password" class="in${wrong ? ' err' : ''}" name="secret" required autocomplete="off" autofocus>`
    + `${wrong ? errorHint(t(L.wrong)) : ''}</label>`
    + `<label class="check"><input type="checkbox" name="remember"><span>${esc(t(L.keep))}</span></label>`
    + `<p class="hint">${esc(t('Gilt für alle Hosts mit dieser Schlüsseldatei bzw. diesem Login, nie für andere Schlüssel. Ohne Haken nur im Arbeitsspeicher, bis du Velmora beendest. Mit Haken verschlüsselt in der Windows-Anmeldeinformationsverwaltung, Velmora fragt dann nicht mehr.'))}</p>`
    + `<div class="acts"><button type="submit" value="" class="btn" formnovalidate>${esc(t('Abbrechen'))}</button>`
    + `<button type="submit" value="ok" class="btn pri">${esc(t(L.main))}</button></div>`;
}

async function askSecret(kind, host, wrong) {
  const { action, data } = await openDialog(secretForm(kind, host, wrong)).done;
  if (action !== 'ok') return null;
  return { secret: data.secret, remember: data.remember === 'on' };
}
const askPassphrase = (host, wrong) => askSecret('passphrase', host, wrong);
const askPassword = (host, wrong) => askSecret('password', host, wrong);

async function confirmHost(host, fingerprint) {
  const { action } = await openDialog(`<h2>${esc(t('Unbekannter Host'))}</h2>`
    + `<p>${esc(t('Mit diesem Server verbindest du dich zum ersten Mal. Vergleiche den Fingerabdruck, bevor du ihm vertraust.'))}</p>`
    + `<div class="field"><span>${esc(t('Adresse'))}</span><div class="fp">${esc(`${host.address}:${host.port}`)}</div></div>`
    + `<div class="field"><span>${esc(t('Fingerabdruck'))}</span><div class="fp">${esc(fingerprint)}</div></div>`
    + `<div class="acts"><button type="submit" value="" class="btn" autofocus>${esc(t('Abbrechen'))}</button>`
    + `<button type="submit" value="trust" class="btn pri">${esc(t('Vertrauen und verbinden'))}</button></div>`).done;
  return action === 'trust';
}

async function warnChanged(host, err) {
  const where = `<span class="mono">${esc(`${host.address}:${host.port}`)}</span>`;
  const lead = esc(t('Der Server {0} zeigt einen anderen Schlüssel als beim letzten Mal. Velmora hat die Verbindung nicht aufgebaut.', '\u0000')).replace('\u0000', where);
  const { action } = await openDialog(`<h2>${icon('warn')}${esc(t('Warnung: Schlüssel des Servers hat sich geändert'))}</h2>`
    + `<p class="lead">${lead}</p>`
    + `<p>${esc(t('Das passiert, wenn der Server neu aufgesetzt wurde. Es kann aber auch heißen, dass sich jemand zwischen dich und den Server geschaltet hat. Entferne den Eintrag nur, wenn du den Grund kennst.'))}</p>`
    + `<div class="field"><span>${esc(t('Bekannter Fingerabdruck'))}</span><div class="fp pre">${esc((err.old || []).join('\n'))}</div></div>`
    + `<div class="field"><span class="red">${esc(t('Neuer Fingerabdruck'))}</span><div class="fp new">${esc(err.fingerprint)}</div></div>`
    + `<div class="acts"><button type="submit" value="remove" class="btn danger left">${esc(t('Eintrag entfernen'))}</button>`
    + `<button type="submit" value="" class="btn" autofocus>${esc(t('Abbrechen'))}</button></div>`, 'warn').done;
  return action === 'remove';
}

async function connect(host) {
  if (!host.user) {
    host = await edit(host, t('Zum Verbinden fehlt noch der Benutzer.'));
    if (!host) return;
  }
  const now = Date.now();
  const busy = tabs.find((tb) => tb.host === host
    && (tb.connecting || (tb.readyAt !== undefined && now - tb.readyAt < 1000)));
  if (busy) { selectTab(busy); return; }
  attach(openTab(host));
}

async function attach(tab) {
  if (tab.connecting || tab.id !== null) return;
  tab.connecting = true;
  let secret = null;
  let remember = false;
  let trust = null;
  const host = tab.host;
  const stat = tab.pane.querySelector('.stat');
  stat.title = '';
  setStatus(tab, t('Verbinde mit {0} …', host.address), 'a');
  const term = tab.terminal.term;
  for (;;) {
    const gen = ++tab.gen;
    let seen = 0;
    const onData = (bytes) => {
      if (tab.gen !== gen) return;
      term.write(bytes, () => {
        seen += bytes.length;
        if (seen >= ACK_STEP && tab.id !== null && tab.gen === gen) {
          api.sshAck(tab.id, seen).catch(() => {});
          seen = 0;
        }
      });
    };
    // A closing message belongs to this try only while no later try or close has begun.
    const onClose = (why) => { if (tab.gen === gen) markClosed(tab, undefined, why ?? ''); };
    let id;
    const { cols, rows } = term;
    try {
      id = await api.sshConnect(host, {
        secret, remember, trust, cols, rows, tabKey: tab.key,
      }, onData, onClose);
    } catch (err) {
      tab.gen++;
      if (!alive(tab)) { tab.connecting = false; return; }
      const kind = err && typeof err === 'object' ? err.kind : undefined;
      let answer = null;
      if (kind === 'need_passphrase' || kind === 'need_password') {
        answer = await (kind === 'need_passphrase' ? askPassphrase : askPassword)(host, !!err.wrong);
        if (!answer) break;
        ({ secret, remember } = answer);
      } else if (kind === 'unknown_host') {
        if (!await confirmHost(host, err.fingerprint)) break;
        trust = err.fingerprint;
      } else if (kind === 'host_changed') {
        if (!await warnChanged(host, err)) break;
        try {
          await api.knownHostRemove(host.address, host.port);
        } catch (e) {
          await alertBox(t('Verbindung fehlgeschlagen'), String(e));
          break;
        }
      } else {
        const message = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(err);
        await alertBox(t('Verbindung fehlgeschlagen'), message);
        break;
      }
      if (!alive(tab)) { tab.connecting = false; return; }
      continue;
    }
    tab.connecting = false;
    tab.readyAt = Date.now();
    if (!alive(tab)) { api.sshDisconnect(id).catch(() => {}); return; }
    if (tab.gen !== gen) return;
    tab.id = id;
    // Size changes while the connection was being made had no connection to go to.
    if (term.cols !== cols || term.rows !== rows) api.sshResize(id, term.cols, term.rows).catch(() => {});
    setStatus(tab, `${host.user}@${host.address}`, 'g');
    tab.tunnels?.autoStart?.();
    if (!tab.pane.querySelector('.files').hidden) tab.files?.show?.();
    measure(tab);
    if (!tab.pane.querySelector('.term-view').hidden && tab === shown) term.focus();
    return;
  }
  markClosed(tab, t('Nicht verbunden'), '');
}

async function measure(tab) {
  const id = tab.id;
  if (id === null) return;
  let ms;
  try { ms = await api.sshPing(id); } catch { ms = Infinity; }
  if (tab.id !== id || typeof ms !== 'number') return;
  tab.ping = ms;
  tab.missedPings = Number.isFinite(ms) ? 0 : tab.missedPings + 1;
  updatePings($('host-list'), hostPing);
  if (tab.missedPings >= 3) {
    api.sshDisconnect(id).catch(() => {});
    markClosed(tab, undefined, backend('Der Server antwortet nicht.'));
  }
}

function markClosed(tab, text = t('Verbindung getrennt'), why = '') {
  if (!alive(tab)) return;
  const term = tab.terminal.term;
  const reason = plain(why);
  log('term', 'modes_before_reset', {
    buffer: term.buffer.active.type,
    mouse: term.modes.mouseTrackingMode,
    bracketed: term.modes.bracketedPasteMode,
    appCursor: term.modes.applicationCursorKeysMode,
    focus: term.modes.sendFocusMode,
    why: reason,
  }, tab.key, tab.id);
  tab.gen++;
  tab.id = null;
  tab.ping = undefined;
  tab.missedPings = 0;
  tab.connecting = false;
  tab.sending = Promise.resolve();
  tab.voice?.stop?.();
  tab.tunnels?.reset?.();
  setStatus(tab, text, 'r');
  tab.pane.querySelector('.stat').title = reason;
  const time = new Date().toLocaleTimeString(locale);
  let line = reason !== '' ? `${time} ${text}: ${reason}` : text;
  if (line.endsWith('.')) line = line.slice(0, -1);
  term.write(`${RESET_TERM_MODES}\r\n\x1b[90m[${plain(t('{0}. Enter verbindet neu.', line))}]\x1b[0m\r\n`, () => {
    log('term', 'modes_after_reset', {
      buffer: term.buffer.active.type,
      mouse: term.modes.mouseTrackingMode,
      bracketed: term.modes.bracketedPasteMode,
    }, tab.key);
  });
}

function closeTab(tab) {
  const i = tabs.indexOf(tab);
  if (i < 0) return;
  tabs.splice(i, 1);
  labelTabs();
  tab.voice?.stop?.();
  api.editClose(tab.key).catch(() => {});
  const id = tab.id;
  tab.gen++;
  tab.id = null;
  Promise.resolve(tab.uploads?.close?.()).then(() => (id !== null ? api.sshDisconnect(id) : undefined));
  tab.terminal.dispose();
  tab.pane.remove();
  tab.button.remove();
  if (shown === tab) selectTab(tabs.length ? tabs[tabs.length - 1] : null);
  else selectTab(shown);
}

// ---------------------------------------------------------------- start-up

function dropFiles(paths) {
  const tab = shown;
  if (!tab || dialogOpen()) return;
  if (!tab.pane.querySelector('.files').hidden) tab.files?.drop?.(paths);
  else tab.uploads?.files?.(paths);
}
export { dropFiles, activeTab };

function onDragDrop({ payload }) {
  const tab = shown;
  const body = tab?.pane.querySelector('.pane-body');
  if (payload.type === 'enter' || payload.type === 'over') {
    if (!tab || body.querySelector('.drop') || dialogOpen()) return;
    const inFiles = !tab.pane.querySelector('.files').hidden;
    const overlay = document.createElement('div');
    overlay.className = 'drop';
    overlay.innerHTML = `${icon('upload')}<b>${esc(t('Loslassen zum Hochladen'))}</b><span>${esc(inFiles
      ? t('Die Datei landet im offenen Ordner auf {0}.', tab.host.name)
      : t('Die Datei landet auf {0}. Danach steht ihr Pfad als Text im Terminal.', tab.host.name))}</span>`;
    body.append(overlay);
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
  if (ev.ctrlKey && ev.key === 'Tab') {
    if (tabs.length < 2 || dialogOpen()) return;
    ev.preventDefault();
    ev.stopPropagation();
    const i = tabs.indexOf(shown);
    const next = (i + (ev.shiftKey ? -1 : 1) + tabs.length) % tabs.length;
    selectTab(tabs[next]);
    return;
  }
  if (ev.ctrlKey && ev.shiftKey && ev.code === 'KeyM') {
    if (dialogOpen()) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (shown && shown.id !== null && !ev.repeat) shown.voice?.toggle?.();
  }
}

function connectionCount() { return tabs.filter((tb) => tb.id !== null).length; }

async function onCloseRequested(event) {
  const parts = [];
  if (tabs.some((tb) => tb.uploads?.busy?.() || tb.files?.busy?.())) parts.push(t('Es läuft noch eine Übertragung. Sie wird abgebrochen.'));
  const n = connectionCount();
  if (n > 0) parts.push(tn(n, '{0} offene Verbindung wird getrennt.|{0} offene Verbindungen werden getrennt.'));
  if (parts.length === 0) return;
  if (!await ask(t('Velmora schließen?'), parts.join('\n\n'), t('Schließen'), true)) event.preventDefault();
}

async function confirmUpdate() {
  const n = connectionCount();
  if (n === 0) return true;
  return ask(t('Update installieren?'), tn(n, 'Velmora wird für das Update neu gestartet, {0} offene Verbindung wird getrennt.|Velmora wird für das Update neu gestartet, {0} offene Verbindungen werden getrennt.'), t('Installieren'));
}

const commands = {
  'host-add': () => edit(null),
  settings: () => openSettings(() => store.settings, store.hosts, setSettings),
};

win.onDragDropEvent(onDragDrop);
window.addEventListener('error', (ev) => {
  log('sys', 'script_error', {
    message: String(ev.message), file: String(ev.filename || '').split('/').pop(), line: ev.lineno, col: ev.colno,
  });
});
window.addEventListener('unhandledrejection', (ev) => {
  log('sys', 'script_rejection', { reason: String(ev.reason) });
});
window.addEventListener('keydown', (ev) => { lastKey = keyName(ev); }, true);
window.addEventListener('focusin', (ev) => {
  const now = inTerminal(ev.target);
  if (prevFocusInTerm && !now) {
    const el = ev.target;
    const detail = el.dataset?.do || el.dataset?.view || el.getAttribute?.('class') || '';
    log('ui', 'term_focus_lost', { to: `${el.tagName}.${detail}`, lastKey }, shown?.key ?? null, shown?.id ?? null);
  }
  prevFocusInTerm = now;
}, true);
document.addEventListener('contextmenu', (ev) => {
  if (!(ev.target instanceof HTMLInputElement || ev.target instanceof HTMLTextAreaElement)) ev.preventDefault();
});
new ResizeObserver(placeSeg).observe($('tabs'));
$('host-search').addEventListener('input', refreshHosts);
$('host-search').addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter' || ev.isComposing) return;
  ev.preventDefault();
  $('host-list').querySelector('.hmain')?.click();
});
window.addEventListener('keydown', onShortcut, true);
for (const el of document.querySelectorAll('[data-do]')) {
  el.addEventListener('click', () => commands[el.dataset.do]?.());
}
for (const el of document.querySelectorAll('[data-win]')) {
  el.addEventListener('click', () => {
    const op = win[el.dataset.win];
    if (typeof op === 'function') Promise.resolve(op()).catch(() => {});
  });
}
win.onCloseRequested(onCloseRequested);
bridge.app.getVersion().then((v) => { $('version').textContent = v; }, () => {});

try {
  store = await api.storeLoad();
  log('sys', 'ui_ready', {
    lang, hosts: store.hosts.length, window: [window.innerWidth, window.innerHeight, window.devicePixelRatio],
  });
} catch (err) {
  store = DEFAULT_STORE();
  const text = String(err);
  log('sys', 'store_corrupt', { error: text });
  const title = t('Gespeicherte Hosts nicht lesbar');
  if (await ask(title, `${text}\n\n${t('Velmora kann die Datei beiseitelegen und mit leerer Hostliste neu anfangen. Sie bleibt als Kopie im selben Ordner liegen.')}`, t('Neu anfangen'))) {
    try { await api.storeReset(); } catch (e) { await alertBox(title, String(e)); }
  }
}
storeReady();
refreshHosts();
setInterval(() => { for (const tab of tabs) if (tab.id !== null) measure(tab); }, PING_PERIOD);
watchUpdates(confirmUpdate);
