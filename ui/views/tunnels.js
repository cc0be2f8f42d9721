// Tunnel popover of a tab: the host's saved tunnels (the very records of the host's `tunnels`
// list, shared by every tab of the host) and the tab's temporary ones, each started and
// stopped over the tab's connection. Running state and failures are per tab, kept by record
// identity; saved tunnels marked for automatic start begin on every connect.
import { api, desktop } from '../api.js';
import { t } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { isolated, visible } from '../names.js';
import { openDialog } from '../dialog.js';
import { defineView } from '../view.js';

/**
 * @typedef {object} TunnelsDeps
 * @property {() => (number | null)} getId the tab's current connection id
 * @property {() => object} getHost the tab's host record
 * @property {(list: object[], changed?: object) => Promise<void>} onList the host's saved list changed
 * @property {(count: number, err: boolean) => void} onCount running tunnels and whether one failed
 */

/**
 * @typedef {import('../view.js').View & {
 *   autoStart: () => Promise<void>,
 *   reset: () => void,
 *   syncSaved: (list: object[], changed?: object) => Promise<void>,
 * }} TunnelsView
 * show(): redraws the popover. autoStart(): starts the saved tunnels marked for automatic start.
 * reset(): forgets the running tunnels of an ended connection. syncSaved(): aligns the running
 * saved tunnels with a list another tab of the host changed.
 */

const local = (tun) => tun.kind !== 'remote';

/**
 * The tunnel dialog. Resolves to { tunnel, save } or null when cancelled.
 * @param {object | null} tun the tunnel to edit, or null for a new one
 * @param {boolean} saved whether `tun` is one of the host's saved tunnels
 */
async function tunnelDialog(tun, saved) {
  const v = tun ?? { kind: 'local', name: '', listen_port: 0, target_host: '127.0.0.1', target_port: 0, auto_start: false };
  const port = (p) => (p ? String(p) : '');
  // Two choices whose long texts wrap, whole, in every language (a list box would cut them).
  const opt = (value, text) =>
    html`<label class="check"><input type="radio" name="kind" value="${value}"${v.kind === value ? html` checked` : ''}><span>${text}</span></label>`;
  const listenLabel = (kind) => (kind === 'remote' ? t('Server-Port') : t('Lokaler Port'));
  const { dialog, done } = openDialog(html`<h2>${tun ? t('Tunnel bearbeiten') : t('Neuer Tunnel')}</h2>
    <fieldset class="field kinds"><legend class="flabel">${t('Art')}</legend>
      ${opt('local', t('Lokal (-L): hier lauschen, zum Server weiterleiten'))}
      ${opt('remote', t('Entfernt (-R): auf dem Server lauschen, hierher weiterleiten'))}</fieldset>
    <label class="field"><span>${t('Name (freiwillig)')}</span><input class="in" name="name" value="${v.name}" 
      placeholder="${t('z. B. Postgres')}" autofocus></label>
    <div class="g2 ports"><label class="field"><span class="listen-label">${listenLabel(v.kind)}</span>
        <input class="in mono" type="number" name="listen_port" min="1" max="65535" required placeholder="5432" value="${port(v.listen_port)}"></label>
      <label class="field"><span>${t('Ziel-Port')}</span>
        <input class="in mono" type="number" name="target_port" min="1" max="65535" required placeholder="5432" value="${port(v.target_port)}"></label></div>
    <label class="field"><span>${t('Ziel-Adresse')}</span><input class="in mono" name="target_host" required spellcheck="false" value="${v.target_host}"></label>
    <label class="check"><input type="checkbox" name="save"${!tun || saved ? html` checked` : ''}><span>${t('Am Host speichern')}</span></label>
    <label class="check"><input type="checkbox" name="auto_start"${v.auto_start ? html` checked` : ''}><span>${t('Beim Verbinden automatisch starten')}</span></label>
    <div class="acts"><button value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button value="ok" class="btn pri">${tun ? t('Speichern') : t('Anlegen')}</button></div>`);
  const q = (name) => dialog.querySelector(`[name="${name}"]`);
  for (const radio of dialog.querySelectorAll('[name="kind"]')) {
    radio.addEventListener('change', () => {
      dialog.querySelector('.listen-label').textContent = listenLabel(radio.value);
    });
  }
  q('auto_start').addEventListener('change', () => {
    if (q('auto_start').checked) q('save').checked = true;
  });
  q('save').addEventListener('change', () => {
    if (!q('save').checked) q('auto_start').checked = false;
  });
  const { action, data } = await done;
  if (action !== 'ok') return null;
  const save = data.save !== undefined;
  return {
    save,
    tunnel: {
      kind: data.kind === 'remote' ? 'remote' : 'local',
      name: data.name.trim(),
      listen_port: Number(data.listen_port),
      target_host: data.target_host.trim(),
      target_port: Number(data.target_port),
      auto_start: save && data.auto_start !== undefined,
    },
  };
}

/** @type {import('../view.js').ViewFactory<TunnelsDeps, TunnelsView>} */
export function createTunnels(el, { getId, getHost, onList, onCount }) {
  /** @type {object[]} */
  const temp = [];
  /** @type {Map<object, { tid: number, port: number }>} */
  const active = new Map();
  /** @type {Map<object, string>} */
  const errors = new Map();

  el.innerHTML = html`<div class="fbar"><b class="ttitle clip"></b>
      <button type="button" class="btn sm pri add" data-act="add">${icon('plus')}<span>${t('Tunnel')}</span></button></div>
    <div class="tlist"></div><div class="sbar" role="status"><span class="smsg"></span></div>`;
  const list = el.querySelector('.tlist');
  const sbar = el.querySelector('.sbar');

  const saved = () => getHost().tunnels ?? [];
  const rows = () => [...saved().map((tun, i) => ({ tun, saved: true, i })), ...temp.map((tun, i) => ({ tun, saved: false, i }))];
  const portOf = (tun) => active.get(tun)?.port ?? tun.listen_port;
  const route = (tun) =>
    local(tun) ? `127.0.0.1:${portOf(tun)} → ${tun.target_host}:${tun.target_port}` : `${t('Server')}:${portOf(tun)} → ${tun.target_host}:${tun.target_port}`;
  const label = (tun) => tun.name || route(tun);

  function say(text, kind = '') {
    sbar.querySelector('.smsg').textContent = text;
    sbar.classList.toggle('err', text !== '' && kind === 'err');
    sbar.classList.toggle('msg', text !== '' && kind !== 'err');
  }

  function rowHtml({ tun, saved: isSaved }, n) {
    const err = errors.get(tun);
    const on = active.has(tun);
    return html`<div class="trow" data-n="${n}"><span class="badge">${local(tun) ? '-L' : '-R'}</span>
      <div class="tinfo"><div class="tnm"><b><bdi>${visible(label(tun))}</bdi></b>${tun.auto_start && html` <span class="badge">${t('Auto')}</span>`}
        ${!isSaved && html` <span class="hint">(${t('nur diese Sitzung')})</span>`}</div>
        ${tun.name && html`<span class="hint mono">${route(tun)}</span>`}
        ${err !== undefined && html`<span class="hint err">${icon('warn')}${err}</span>`}</div>
      ${
        local(tun) &&
        html`<button type="button" class="ib copy" data-act="copy" data-tip="${t('Lokale Adresse kopieren')}" 
        aria-label="${t('Lokale Adresse kopieren')}">${icon('copy')}</button>`
      }
      <button type="button" class="ib edit-t" data-act="edit" data-tip="${t('Bearbeiten')}" aria-label="${t('{0} bearbeiten', label(tun))}">${icon('edit')}</button>
      <button type="button" class="sw${on ? ' on' : ''}" data-act="switch" role="switch" aria-checked="${String(on)}" aria-label="${label(tun)}"></button>
      <button type="button" class="ib del" data-act="delete" data-tip="${t('Entfernen')}" aria-label="${t('Entfernen')}">${icon('trash')}</button></div>`;
  }

  function render() {
    el.querySelector('.ttitle').textContent = t('Tunnel von {0}', isolated(getHost()?.name ?? ''));
    const all = rows();
    const running = all.filter((r) => active.has(r.tun)).length;
    onCount(running, errors.size > 0);
    list.innerHTML = all.length
      ? html`${all.map(rowHtml)}`
      : html`<div class="none">${t('Noch keine Tunnel für diesen Host. „+ Tunnel“ legt einen an.')}</div>`;
  }

  async function start(tun, loud) {
    const id = getId();
    if (id === null) return;
    errors.delete(tun);
    try {
      const answer = await api.tunnelStart(id, tun.kind, tun.listen_port, tun.target_host, tun.target_port);
      // An answer for a connection that has ended meanwhile belongs to nobody.
      if (getId() !== id) return;
      active.set(tun, { tid: answer.tid, port: answer.port });
      if (loud) say(t('Tunnel läuft auf Port {0}', answer.port));
    } catch (err) {
      if (getId() !== id) return;
      errors.set(tun, String(err));
      if (loud) say(String(err), 'err');
    }
  }

  async function stop(tun) {
    const run = active.get(tun);
    if (!run) return;
    active.delete(tun);
    const id = getId();
    if (id !== null) await api.tunnelStop(id, run.tid).catch(() => {});
  }

  async function toggle(r) {
    if (getId() === null) {
      say(t('Nicht verbunden. Tunnel brauchen eine offene Verbindung.'), 'err');
      return;
    }
    if (active.has(r.tun)) {
      await stop(r.tun);
      errors.delete(r.tun);
      say('');
    } else {
      await start(r.tun, true);
    }
    render();
  }

  async function add() {
    const got = await tunnelDialog(null, false);
    if (!got) return;
    if (got.save) onList([...saved(), got.tunnel]);
    else temp.push(got.tunnel);
    render();
  }

  async function edit(r) {
    const got = await tunnelDialog(r.tun, r.saved);
    if (!got) return;
    const tun = r.tun;
    const ran = active.has(tun);
    await stop(tun);
    errors.delete(tun);
    if (r.saved && got.save) {
      Object.assign(tun, got.tunnel);
      onList([...saved()], tun);
    } else if (r.saved) {
      const next = [...saved()];
      next.splice(r.i, 1);
      Object.assign(tun, got.tunnel);
      temp.push(tun);
      onList(next);
    } else if (got.save) {
      temp.splice(r.i, 1);
      Object.assign(tun, got.tunnel);
      onList([...saved(), tun]);
    } else {
      Object.assign(tun, got.tunnel);
    }
    if (ran && getId() !== null) await start(tun, true);
    render();
  }

  async function remove(r) {
    await stop(r.tun);
    errors.delete(r.tun);
    if (r.saved) {
      const next = [...saved()];
      next.splice(r.i, 1);
      onList(next);
    } else {
      temp.splice(r.i, 1);
    }
    render();
  }

  async function copy(tun) {
    const address = `127.0.0.1:${portOf(tun)}`;
    try {
      await desktop.writeClipboard(address);
      say(t('{0} kopiert', address));
    } catch (err) {
      say(String(err), 'err');
    }
  }

  el.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-act]');
    if (!b) return;
    if (b.dataset.act === 'add') {
      add();
      return;
    }
    const r = rows()[Number(b.closest('.trow')?.dataset.n)];
    if (!r) return;
    const acts = { switch: toggle, edit, delete: remove, copy: () => copy(r.tun) };
    acts[b.dataset.act]?.(r);
  });

  return defineView(
    'tunnels',
    {
      show: render,
      hide() {},
      dispose() {},
      async autoStart() {
        errors.clear();
        for (const tun of [...saved()]) {
          if (tun.auto_start && !active.has(tun)) await start(tun, false);
        }
        render();
      },
      reset() {
        active.clear();
        errors.clear();
        render();
      },
      async syncSaved(nextList, changed) {
        for (const tun of [...active.keys()]) {
          if (temp.includes(tun)) continue;
          if (!nextList.includes(tun) || tun === changed) await stop(tun);
        }
        for (const tun of [...errors.keys()]) {
          if (!temp.includes(tun) && !nextList.includes(tun)) errors.delete(tun);
        }
        render();
      },
    },
    ['autoStart', 'reset', 'syncSaved'],
  );
}
