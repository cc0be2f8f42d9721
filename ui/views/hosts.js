// Host list of the sidebar and the host form. The module owns no data: the caller holds the
// host records and applies what the form returns. Every host field is outside text and is
// escaped on insertion.
import { t } from '../i18n.js';
import { api, desktop } from '../api.js';
import { openDialog, ask, errorHint } from '../dialog.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { visible } from '../names.js';
import { suggest } from '../suggest.js';

// Address as typed: optional "ssh " prefix, optional user@, the server (bracketed or a run
// without ":", "@", white space and comma), optional :port.
const ADDRESS = /^(?:ssh\s+)?(?:([^@\s]+)@)?(\[[^\]]+\]|[^:@\s,]+)(?::(\d+))?$/;

export function pingLabel(ms) {
  if (ms === undefined) return { text: '', cls: '' };
  if (ms === Infinity || ms === null) return { text: '> 5 s', cls: 'r' };
  const cls = ms < 200 ? 'g' : ms < 1000 ? 'a' : 'r';
  return { text: `${ms} ms`, cls };
}

// The login line: user and address, cut where the row is short, and the port apart from them,
// so that a long address never hides which port the host uses.
function login(host) {
  const user = host.user === '' ? '?' : host.user;
  return html`<bdi class="ua">${visible(`${user}@${host.address}`)}</bdi>${host.port !== 22 && html`<span class="port">:${host.port}</span>`}`;
}

export function renderHosts(list, hosts, filter, { onConnect, onEdit, state, ping, active }) {
  const needle = filter.trim().toLowerCase();
  const shown = hosts.filter((h) => `${h.name} ${h.user} ${h.address}`.toLowerCase().includes(needle));
  list.replaceChildren();
  if (shown.length === 0) {
    const none = document.createElement('div');
    none.className = 'none';
    none.innerHTML =
      hosts.length > 0
        ? html`${t('Kein Treffer für „{0}“', filter.trim())}`
        : html`${t('Noch keine Hosts.')}<br>${t('„Neuer Host“ legt einen an oder importiert deine SSH-Config.')}`;
    list.append(none);
    return;
  }
  for (const host of shown) {
    const row = document.createElement('div');
    row.className = host === active ? 'host on' : 'host';
    row.host = host;
    const p = pingLabel(ping(host));
    row.innerHTML = html`<button type="button" class="hmain" data-tip-side="right" data-tip="${t('Verbinden')}">
      <span class="hst"><span class="${`dot ${state(host)}`}"></span><span class="${`ms ${p.cls}`}">${p.text}</span></span>
      <span class="hs"><bdi class="n">${visible(host.name)}</bdi><span class="a">${login(host)}</span></span></button>
      <button type="button" class="ib edit" data-tip="${t('Bearbeiten')}" aria-label="${t('{0} bearbeiten', host.name)}">${icon('edit')}</button>`;
    row.querySelector('.hmain').addEventListener('click', () => onConnect(host));
    row.querySelector('.edit').addEventListener('click', () => onEdit(host));
    list.append(row);
  }
}

// Refreshes only the response-time labels, so hover, focus and running clicks stay.
export function updatePings(list, ping) {
  for (const row of list.querySelectorAll('.host')) {
    const label = row.querySelector('.ms');
    if (!row.host || !label) continue;
    const p = pingLabel(ping(row.host));
    label.textContent = p.text;
    label.className = p.cls ? `ms ${p.cls}` : 'ms';
  }
}

// Splits a committed address field; returns null when the value stays as typed.
export function splitAddress(value) {
  const v = value.trim();
  const m = ADDRESS.exec(v);
  if (!m) return null;
  if (m[1] === undefined && m[3] === undefined && !/^ssh\s/.test(v)) return null;
  return { address: m[2], user: m[1], port: m[3] };
}

function formHtml(host, hint) {
  const isNew = host === null;
  const h = host ?? { name: '', address: '', port: 22, user: '', key_path: '' };
  const field = (label, inner) => html`<label class="field"><span>${t(label)}</span>${inner}</label>`;
  const importOffer = html`<div class="rowf offer">
      <span class="hint">${t('Stehen deine Server schon in ~/.ssh/config? Dann übernimm sie von dort.')}</span>
      <button type="submit" value="import" class="btn sm" formnovalidate>${icon('download')}<span>${t('Importieren')}</span></button>
    </div>`;
  const forget = html`<div class="rowf offer forget" hidden>
      <span class="hint">${t('Für diesen Host ist eine Passphrase oder ein Passwort gespeichert (bei Schlüsseln für alle Hosts mit derselben Datei).')}</span>
      <button type="button" class="btn sm forget-btn">${t('Vergessen')}</button>
    </div>`;
  return html`<h2>${t(isNew ? 'Neuer Host' : 'Host bearbeiten')}</h2>
    ${hint && errorHint(hint)}
    ${isNew && importOffer}
    ${field('Name', html`<input class="in" name="name" required autocomplete="off" value="${h.name}" autofocus>`)}
    <div class="g2">
      ${field('Adresse', html`<input class="in mono" name="address" required autocomplete="off" spellcheck="false" placeholder="${t('Name oder IP')}" value="${h.address}">`)}
      ${field('Port', html`<input class="in mono" name="port" type="number" min="1" max="65535" step="1" required value="${h.port}">`)}
    </div>
    ${field('Benutzer', html`<input class="in mono" name="user" required autocomplete="off" spellcheck="false" value="${h.user}">`)}
    <div class="field">
      <label class="flabel" for="key-path">${t('Schlüsseldatei (freiwillig)')}</label>
      <div class="rowf">
        <span class="combo"><input class="in mono" id="key-path" name="key_path" autocomplete="off" spellcheck="false" value="${h.key_path}"></span>
        <button type="button" class="btn browse">${t('Durchsuchen')}</button>
      </div>
      <span class="hint">${t('Ohne Schlüssel fragt Velmora beim Verbinden nach dem Passwort.')}</span>
    </div>
    ${!isNew && forget}
    <div class="acts">
      ${!isNew && html`<button type="submit" value="delete" class="btn danger left" formnovalidate>${t('Löschen')}</button>`}
      <button type="submit" value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button type="submit" value="save" class="btn pri">${t('Speichern')}</button>
    </div>`;
}

// Opens the host form. Resolves to { host }, { remove: true }, { import: true } or null.
export async function editHost(host, hosts, hint = '') {
  const { dialog, done } = openDialog(formHtml(host, hint));
  const f = (name) => dialog.querySelector(`[name="${name}"]`);
  const name = f('name');
  const address = f('address');

  name.addEventListener('input', () => {
    const v = name.value.trim();
    const taken = hosts.some((h) => h !== host && h.name === v);
    name.setCustomValidity(taken ? t('Diesen Namen gibt es schon.') : '');
  });
  const checkAddress = () => {
    const v = address.value.trim();
    address.setCustomValidity(v !== '' && !ADDRESS.test(v) ? t('Keine Leerzeichen oder Kommas in der Adresse.') : '');
  };
  address.addEventListener('input', checkAddress);
  address.addEventListener('change', () => {
    const parts = splitAddress(address.value);
    if (!parts) return;
    address.value = parts.address;
    if (parts.user !== undefined) f('user').value = parts.user;
    if (parts.port !== undefined) f('port').value = parts.port;
    checkAddress();
  });

  if (host) {
    const row = dialog.querySelector('.forget');
    api.secretSaved(host).then(
      (saved) => {
        row.hidden = saved !== true;
      },
      () => {
        row.hidden = true;
      },
    );
    dialog.querySelector('.forget-btn').addEventListener('click', () => {
      api.secretForget(host, []).catch(() => {});
      row.hidden = true;
    });
  }

  const keyList = suggest(f('key_path'), t('Schlüsseldateien'));
  api.keysList(hosts).then(
    (keys) => {
      keyList.set(keys.filter((k) => k.fingerprint !== '').map((k) => ({ value: k.path, note: k.encrypted ? `${k.kind}, ${t('mit Passphrase')}` : k.kind })));
    },
    () => {},
  );

  dialog.querySelector('.browse').addEventListener('click', async () => {
    let start;
    try {
      start = await desktop.joinPath(await desktop.homeDir(), '.ssh');
    } catch {
      start = undefined;
    }
    try {
      const chosen = await desktop.openDialog({ title: t('Privaten Schlüssel wählen'), multiple: false, directory: false, defaultPath: start });
      if (typeof chosen === 'string' && chosen !== '') f('key_path').value = chosen;
    } catch {
      /* no dialog: nothing changes */
    }
  });

  const { action, data } = await done;
  if (action === 'delete') {
    const yes = await ask(
      t('Host „{0}“ löschen?', host.name),
      t('Der Eintrag verschwindet aus der Liste. Auf dem Server ändert sich nichts.'),
      t('Löschen'),
      true,
    );
    return yes ? { remove: true } : null;
  }
  if (action === 'import') return { import: true };
  if (action !== 'save') return null;
  let addr = String(data.address).trim();
  const bracketed = /^\[(.*)\]$/.exec(addr);
  if (bracketed) addr = bracketed[1];
  return {
    host: {
      name: String(data.name).trim(),
      address: addr,
      port: Number(data.port),
      user: String(data.user).trim(),
      key_path: String(data.key_path ?? '').trim(),
      tunnels: host ? (host.tunnels ?? []) : [],
    },
  };
}
