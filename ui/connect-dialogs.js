// The questions of a connection attempt: passphrase, password, a server key not yet known and
// a changed server key. Each opens a modal dialog and resolves with the answer.
import { t } from './i18n.js';
import { openDialog, errorHint } from './dialog.js';
import { icon } from './icons.js';
import { html } from './html.js';

const SECRET_TEXTS = {
  passphrase: {
    title: 'Passphrase eingeben',
    intro: 'Dieser Schlüssel ist geschützt:',
    label: 'Passphrase',
    keep: 'Passphrase speichern',
    wrong: 'Die Passphrase stimmt nicht. Versuch es noch einmal.',
    main: 'Entsperren',
    subject: (host) => host.key_path,
  },
  password: {
    title: 'Passwort eingeben',
    intro: 'Der Server fragt nach dem Passwort für:',
    label: 'Passwort',
    keep: 'Passwort speichern',
    wrong: 'Das Passwort stimmt nicht. Versuch es noch einmal.',
    main: 'Verbinden',
    subject: (host) => `${host.user}@${host.address}`,
  },
};

function secretForm(kind, host, wrong) {
  const L = SECRET_TEXTS[kind];
  return html`<h2>${icon('lock')}${t(L.title)}</h2>
    <p>${t(L.intro)}</p>
    <div class="fp">${L.subject(host)}</div>
    <label class="field"><span>${t(L.label)}</span>
      <input type="password" class="${wrong ? 'in err' : 'in'}" name="secret" required autocomplete="off" autofocus>
      ${wrong && errorHint(t(L.wrong))}</label>
    <label class="check"><input type="checkbox" name="remember"><span>${t(L.keep)}</span></label>
    <p class="hint">${t('Gilt für alle Hosts mit dieser Schlüsseldatei bzw. diesem Login, nie für andere Schlüssel. Ohne Haken nur im Arbeitsspeicher, bis du Velmora beendest. Mit Haken verschlüsselt im Schlüsselbund des Desktops (Secret Service), Velmora fragt dann nicht mehr.')}</p>
    <div class="acts">
      <button type="submit" value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button type="submit" value="ok" class="btn pri">${t(L.main)}</button>
    </div>`;
}

// Resolves to { secret, remember }, or null when cancelled.
async function askSecret(kind, host, wrong) {
  const { action, data } = await openDialog(secretForm(kind, host, wrong)).done;
  if (action !== 'ok') return null;
  return { secret: data.secret, remember: data.remember === 'on' };
}
export const askPassphrase = (host, wrong) => askSecret('passphrase', host, wrong);
export const askPassword = (host, wrong) => askSecret('password', host, wrong);

// True only when the user trusts the offered server key.
export async function confirmHost(host, fingerprint) {
  const { action } = await openDialog(html`<h2>${t('Unbekannter Host')}</h2>
    <p>${t('Mit diesem Server verbindest du dich zum ersten Mal. Vergleiche den Fingerabdruck, bevor du ihm vertraust.')}</p>
    <div class="field"><span>${t('Adresse')}</span><div class="fp">${`${host.address}:${host.port}`}</div></div>
    <div class="field"><span>${t('Fingerabdruck')}</span><div class="fp">${fingerprint}</div></div>
    <div class="acts">
      <button type="submit" value="" class="btn" autofocus>${t('Abbrechen')}</button>
      <button type="submit" value="trust" class="btn pri">${t('Vertrauen und verbinden')}</button>
    </div>`).done;
  return action === 'trust';
}

// True only when the user chose to remove the known entry of a server whose key changed.
export async function warnChanged(host, err) {
  const where = html`<span class="mono">${`${host.address}:${host.port}`}</span>`;
  // The translated sentence is escaped around its slot; the address goes in as markup.
  const [before, after = ''] = t(
    'Der Server {0} zeigt einen anderen Schlüssel als beim letzten Mal. Velmora hat die Verbindung nicht aufgebaut.',
    '\u0000',
  ).split('\u0000');
  const { action } = await openDialog(
    html`<h2>${icon('warn')}${t('Warnung: Schlüssel des Servers hat sich geändert')}</h2>
    <p class="lead">${before}${where}${after}</p>
    <p>${t('Das passiert, wenn der Server neu aufgesetzt wurde. Es kann aber auch heißen, dass sich jemand zwischen dich und den Server geschaltet hat. Entferne den Eintrag nur, wenn du den Grund kennst.')}</p>
    <div class="field"><span>${t('Bekannter Fingerabdruck')}</span><div class="fp pre">${(err.old || []).join('\n')}</div></div>
    <div class="field"><span class="red">${t('Neuer Fingerabdruck')}</span><div class="fp new">${err.fingerprint}</div></div>
    <div class="acts">
      <button type="submit" value="remove" class="btn danger left">${t('Eintrag entfernen')}</button>
      <button type="submit" value="" class="btn" autofocus>${t('Abbrechen')}</button>
    </div>`,
    'warn',
  ).done;
  return action === 'remove';
}
