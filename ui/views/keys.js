// The areas "keys" and "known" of the management dialog: the SSH keys with their public parts,
// a new key and deletion; the program's known server keys with removal. Each list is read
// afresh whenever its area is shown and after every change made here; the indexes in the
// buttons refer to the list of the last read, which is never changed in place.
import { api, desktop } from '../api.js';
import { t } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { openDialog, alertBox } from '../dialog.js';
import { defineView } from '../view.js';

const COPIED_MS = 1500;
// A key's file name: no leading dot, nothing but ASCII letters, digits, "_", "." and "-".
const KEY_NAME = '[A-Za-z0-9_\\-][A-Za-z0-9_.\\-]*';

/** Markup of a failed read: the error text in red. */
const failed = (err) => html`<div class="none red">${String(err)}</div>`;

function keyCard(k, i) {
  const has = k.fingerprint !== '';
  const buttons =
    has &&
    html`
    <button type="button" class="ib" data-act="show" data-i="${i}" aria-expanded="false" data-tip="${t('Öffentlichen Schlüssel anzeigen')}" 
      aria-label="${t('Öffentlichen Schlüssel von {0} anzeigen', k.name)}">${icon('eye')}</button>
    <button type="button" class="ib" data-act="copy" data-i="${i}" data-tip="${t('Öffentlichen Schlüssel kopieren')}" 
      aria-label="${t('Öffentlichen Schlüssel von {0} kopieren', k.name)}">${icon('copy')}</button>
    <button type="button" class="ib del" data-act="delete" data-i="${i}" data-tip="${t('Löschen')}" 
      aria-label="${t('Schlüssel {0} löschen', k.name)}">${icon('trash')}</button>`;
  const used = k.hosts.length ? t('Genutzt von {0}', k.hosts.join(', ')) : t('Von keinem Host genutzt');
  return html`<div class="card"><div class="top"><div class="info">
      <div class="title"><b data-tip="${k.path}">${k.name}</b>${has && html` <span class="badge">${k.kind}</span>`}
        ${has && k.encrypted && html` <span class="locked">${icon('lock')}${t('mit Passphrase')}</span>`}</div>
      ${
        has
          ? html`<div class="a">${k.fingerprint}</div>`
          : html`<span class="hint err">${icon('warn')}${t('Datei fehlt oder ist kein lesbarer Schlüssel: {0}', k.path)}</span>`
      }
      <div class="hint">${used}</div></div>${buttons}</div>
    ${
      has &&
      html`<div class="pub" hidden><div class="fp"></div>
      <p class="hint">${t('Diese Zeile gehört auf dem Server in die Datei ~/.ssh/authorized_keys des Benutzers.')}</p>
      <div class="acts"><button type="button" class="btn" data-act="copy" data-i="${i}">${icon('copy')}<span>${t('Kopieren')}</span></button></div>
    </div>`
    }</div>`;
}

/** The new-key dialog; resolves to { name, passphrase } or null when closed otherwise. */
async function newKeyDialog() {
  const { dialog, done } = openDialog(html`<h2>${icon('key')}${t('Neuer Schlüssel')}</h2>
    <p>${t('Erzeugt einen ED25519-Schlüssel im Ordner .ssh, zusammen mit der .pub-Datei. Vorhandene Dateien werden nie überschrieben.')}</p>
    <label class="field"><span>${t('Dateiname')}</span><input class="in mono" name="name" required value="id_ed25519_velmora" 
      pattern="${KEY_NAME}" spellcheck="false" autocomplete="off" autofocus>
      <span class="hint">${t('Buchstaben, Ziffern, Punkt, Binde- und Unterstrich')}</span></label>
    <label class="field"><span>${t('Passphrase (freiwillig)')}</span><input class="in" type="password" name="passphrase" autocomplete="new-password">
      <span class="hint">${t('Schützt die Datei auf diesem Rechner')}</span></label>
    <label class="field"><span>${t('Passphrase wiederholen')}</span><input class="in" type="password" name="repeat" autocomplete="new-password"></label>
    <div class="acts"><button value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button value="ok" class="btn pri">${t('Erzeugen')}</button></div>`);
  const pass = dialog.querySelector('[name="passphrase"]');
  const repeat = dialog.querySelector('[name="repeat"]');
  const match = () => repeat.setCustomValidity(pass.value === repeat.value ? '' : t('Die Passphrasen stimmen nicht überein.'));
  pass.addEventListener('input', match);
  repeat.addEventListener('input', match);
  const { action, data } = await done;
  return action === 'ok' ? { name: data.name, passphrase: data.passphrase } : null;
}

/** Asks before a key is deleted; true only for "Endgültig löschen". */
export async function confirmDelete(key) {
  const users = key.hosts.length
    ? t('Diese Hosts verwenden den Schlüssel und können sich danach nicht mehr damit anmelden: {0}', key.hosts.join(', '))
    : t('Kein Host in Velmora verwendet diesen Schlüssel.');
  const { done } = openDialog(
    html`<h2>${icon('warn')}${t('Schlüssel „{0}“ löschen?', key.name)}</h2>
    <p class="lead">${t('Diese Datei und die .pub-Datei daneben werden endgültig gelöscht. Das lässt sich nicht rückgängig machen.')}</p>
    <div class="fp">${key.path}</div><p>${users}</p>
    <div class="acts"><button value="" class="btn" formnovalidate autofocus>${t('Abbrechen')}</button>
      <button value="delete" class="btn dfill">${t('Endgültig löschen')}</button></div>`,
    'warn',
  );
  return (await done).action === 'delete';
}

/**
 * @typedef {object} KeysDeps
 * @property {object[]} hosts the stored hosts, sent whole to `keys_list`
 * @property {() => void} refocus focuses the shown area's button
 */

/** @type {import('../view.js').ViewFactory<KeysDeps, import('../view.js').View>} */
export function createKeysArea(el, { hosts, refocus }) {
  el.innerHTML = html`<div class="area-head"><h3>${t('Schlüssel')}</h3>
      <button type="button" class="btn pri new-key">${icon('plus')}<span>${t('Neuen Schlüssel erzeugen')}</span></button></div>
    <p class="hint">${t('Private Schlüssel aus dem Ordner .ssh und die Schlüsseldateien deiner Hosts. Der öffentliche Schlüssel gehört auf den Server, der private bleibt hier.')}</p>
    <div class="cards"></div>`;
  const list = el.querySelector('.cards');
  let keys = [];

  async function showKeys() {
    try {
      keys = await api.keysList(hosts);
    } catch (err) {
      keys = [];
      list.innerHTML = failed(err);
      return;
    }
    list.innerHTML = keys.length
      ? html`${keys.map(keyCard)}`
      : html`<div class="none">${t('Noch keine Schlüssel.')}<br>${t('„Neuen Schlüssel erzeugen“ legt einen an.')}</div>`;
  }

  async function act(button) {
    const key = keys[Number(button.dataset.i)];
    if (!key) return;
    const what = button.dataset.act;
    try {
      if (what === 'delete') {
        if (!(await confirmDelete(key))) return;
        await api.keyDelete(key.path);
        await showKeys();
        refocus();
        return;
      }
      const text = await api.keyPublic(key.path);
      if (what === 'show') {
        const panel = button.closest('.card').querySelector('.pub');
        panel.querySelector('.fp').textContent = text;
        panel.hidden = !panel.hidden;
        button.setAttribute('aria-expanded', String(!panel.hidden));
      } else {
        await desktop.writeClipboard(text);
        button.classList.add('ok');
        setTimeout(() => button.classList.remove('ok'), COPIED_MS);
      }
    } catch (err) {
      await alertBox(t('Schlüssel'), String(err));
    }
  }

  async function generate() {
    const wanted = await newKeyDialog();
    if (!wanted) return;
    let path;
    try {
      path = await api.keyGenerate(wanted.name, wanted.passphrase === '' ? null : wanted.passphrase);
    } catch (err) {
      await alertBox(t('Schlüssel nicht erzeugt'), String(err));
      return;
    }
    await showKeys();
    const i = keys.findIndex((k) => k.path === path);
    const show = i >= 0 ? list.querySelector(`[data-act="show"][data-i="${i}"]`) : null;
    if (!show) {
      refocus();
      return;
    }
    await act(show);
    show.focus();
  }

  el.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.classList.contains('new-key')) generate();
    else if (b.dataset.act && b.dataset.i !== undefined) act(b);
  });

  return defineView('keys area', { show: showKeys, hide() {}, dispose() {} });
}

/** @type {import('../view.js').ViewFactory<{ refocus: () => void }, import('../view.js').View>} */
export function createKnownArea(el, { refocus }) {
  el.innerHTML = html`<h3>${t('Bekannte Hosts')}</h3>
    <p class="hint">${t('Server, deren Schlüssel du schon bestätigt hast. Nach dem Entfernen fragt Velmora beim nächsten Verbinden neu.')}</p>
    <div class="known"></div>`;
  const list = el.querySelector('.known');
  let known = [];

  async function showKnown() {
    try {
      known = await api.knownHostsList();
    } catch (err) {
      known = [];
      list.innerHTML = failed(err);
      return;
    }
    list.innerHTML = known.length
      ? html`<div class="krow th"><span>${t('Adresse')}</span><span>${t('Port')}</span><span>${t('Typ')}</span>
          <span>${t('Fingerabdruck')}</span><span></span></div>
        ${known.map(
          (k, i) => html`<div class="krow"><span class="n mono" data-tip="${k.address}">${k.address}</span>
          <span class="mono">${k.port}</span><span>${k.kind}</span><span class="a" data-tip="${k.fingerprint}">${k.fingerprint}</span>
          <button type="button" class="btn danger sm" data-i="${i}" aria-label="${t('{0} entfernen', k.address)}">${t('Entfernen')}</button></div>`,
        )}`
      : html`<div class="none">${t('Noch keine bekannten Hosts.')}<br>${t('Ein Server kommt in diese Liste, sobald du beim ersten Verbinden seinen Fingerabdruck bestätigst.')}</div>`;
  }

  list.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button[data-i]');
    const entry = b && known[Number(b.dataset.i)];
    if (!entry) return;
    try {
      await api.knownHostRemove(entry.address, entry.port);
    } catch (err) {
      await alertBox(t('Bekannte Hosts'), String(err));
    }
    await showKnown();
    refocus();
  });

  return defineView('known area', { show: showKnown, hide() {}, dispose() {} });
}
