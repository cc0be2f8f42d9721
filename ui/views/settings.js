// Management dialog: one modal window with an area list (settings, voice input, keys, known
// hosts). There is no OK and no Cancel: every valid change is handed to the caller's change
// handler at once, which saves the whole store. The areas other than "settings" are views on
// the page's view contract (views/keys.js, views/settings-voice.js), made once per opening.
import { api, desktop } from '../api.js';
import { t, pick, lang } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { openDialog, alertBox } from '../dialog.js';
import { checkUpdate } from '../update.js';
import { createKeysArea, createKnownArea } from './keys.js';
import { createVoiceArea } from './settings-voice.js';
import { openFeedback } from './feedback.js';

const AREAS = [
  ['settings', 'settings', 'Einstellungen'],
  ['voice', 'mic', 'Spracheingabe'],
  ['keys', 'key', 'Schlüssel'],
  ['known', 'shield', 'Bekannte Hosts'],
];

const LANGUAGES = [
  ['', null],
  ['de', 'Deutsch'],
  ['en', 'English'],
  ['ru', 'Русский'],
];
const AUTO_HINT = 'Automatisch folgt der Sprache des Systems';

function row(name, hint, control, cls = 'set', hintAttrs = '') {
  return html`<div class="${cls}"><div><div class="sname">${name}</div>
    <div class="hint"${hintAttrs ? html` ${hintAttrs}` : ''}>${hint}</div></div>${control}</div>`;
}

function settingsHtml(s) {
  const chosen = s.language ?? '';
  const options = LANGUAGES.map(
    ([value, name]) => html`<option value="${value}"${value === chosen ? html` selected` : ''}>
    ${name ?? t('Automatisch (Systemsprache)')}</option>`,
  );
  const status = html`role="status"`;
  return html`<h3>${t('Einstellungen')}</h3>
    ${row(t('Sprache'), t(AUTO_HINT), html`<select class="in" name="language">${options}</select>`, 'set lang', status)}
    ${row(
      t('Scrollback'),
      t('Zeilen, die das Terminal nach oben behält'),
      html`<input class="in mono" type="number" name="scrollback" min="100" max="1000000" step="100" required value="${s.scrollback}">`,
    )}
    ${row(
      t('Schriftgröße'),
      t('Im Terminal, in Pixel. Auch mit Strg + Plus / Minus'),
      html`<input class="in mono" type="number" name="font_size" min="8" max="40" required value="${s.font_size}">`,
    )}
    ${row(
      t('Ordner für Uploads ins Terminal'),
      t('Auf dem Server, für hereingezogene oder eingefügte Dateien und Bilder. ~/ ist der Startordner, der Ordner wird bei Bedarf angelegt'),
      html`<input class="in mono dir" type="text" name="paste_dir" required spellcheck="false" value="${s.paste_dir}">`,
    )}
    <div class="set version"><div><div class="sname">${t('Version')}</div><div class="hint" role="status"></div></div>
      <button type="button" class="btn check-update">${t('Nach Updates suchen')}</button></div>
    ${row(
      t('Datenordner'),
      t('Hosts, bekannte Server und geladene Sprachmodelle auf diesem Rechner'),
      html`<button type="button" class="btn data-dir">${t('Öffnen')}</button>`,
    )}
    ${row(
      t('Lizenzen'),
      t('Lizenztexte der Bibliotheken anderer Autoren, die in Velmora stecken'),
      html`<button type="button" class="btn licenses">${t('Anzeigen')}</button>`,
    )}`;
}

function frameHtml(s) {
  const nav = AREAS.map(
    ([area, ic, name]) => html`<button type="button" class="navbtn" data-area="${area}">
    ${icon(ic)}<span>${t(name)}</span></button>`,
  );
  const sections = AREAS.map(
    ([area]) => html`<section data-area="${area}" hidden>
    ${area === 'settings' ? settingsHtml(s) : ''}</section>`,
  );
  const bug = t('Fehler melden');
  return html`<nav class="areas" aria-label="${t('Bereiche')}"><h2>${t('Verwaltung')}</h2>${nav}</nav>
    <div class="area-main"><div class="area-body">${sections}</div>
      <div class="acts"><button type="button" class="ib report-bug left" aria-label="${bug}" data-tip="${bug}">${icon('bug')}</button>
        <button value="" class="btn" formnovalidate>${t('Schließen')}</button></div></div>`;
}

/**
 * Opens the management dialog. Resolves after it closed and the last typed value was applied.
 * @param {() => object} getSettings the current settings record, read afresh at every use
 * @param {object[]} hosts the stored hosts (read only: which host uses which key)
 * @param {(next: object) => Promise<void>} onChange takes a complete new settings record
 * @param {'settings' | 'voice' | 'keys' | 'known'} [area] the area shown first
 * @param {string} [hint] why voice input cannot start, shown on the voice area
 */
export async function openSettings(getSettings, hosts, onChange, area = 'settings', hint = '') {
  const { dialog, done } = openDialog(frameHtml(getSettings()), 'wide');
  const section = (name) => dialog.querySelector(`section[data-area="${name}"]`);
  const field = (name) => dialog.querySelector(`[name="${name}"]`);
  const refocus = () => dialog.querySelector('.areas .navbtn.on')?.focus();

  const views = {
    voice: createVoiceArea(section('voice'), { getSettings, onChange, hint }),
    keys: createKeysArea(section('keys'), { hosts, refocus }),
    known: createKnownArea(section('known'), { refocus }),
  };

  let shown = null;
  function switchTo(name) {
    for (const b of dialog.querySelectorAll('.areas [data-area]')) b.classList.toggle('on', b.dataset.area === name);
    for (const s of dialog.querySelectorAll('section[data-area]')) s.hidden = s.dataset.area !== name;
    if (shown !== name && views[shown]) views[shown].hide();
    shown = name;
    views[name]?.show();
  }

  // Takes over the three typed settings when all of them are valid and one of them changed.
  function apply() {
    const inputs = ['scrollback', 'font_size', 'paste_dir'].map(field);
    if (inputs.some((i) => !i.checkValidity())) return;
    const dir = inputs[2].value.trim();
    if (dir === '') return;
    const now = getSettings();
    const next = { ...now, scrollback: Number(inputs[0].value), font_size: Number(inputs[1].value), paste_dir: dir };
    if (JSON.stringify(next) !== JSON.stringify(now)) onChange(next);
  }

  async function changeLanguage(select) {
    const hintEl = select.closest('.set').querySelector('.hint');
    await onChange({ ...getSettings(), language: select.value });
    if (!dialog.isConnected) return;
    hintEl.textContent =
      pick(select.value) === lang ? t(AUTO_HINT) : t('Gespeichert. Es sind noch Verbindungen offen: Die Sprache gilt ab dem nächsten Start von Velmora.');
  }

  async function check(button) {
    const hintEl = button.closest('.set').querySelector('.hint');
    button.disabled = true;
    hintEl.textContent = t('Prüfe …');
    try {
      const version = await checkUpdate();
      hintEl.textContent = version ? t('Version {0} verfügbar. „Installieren“ steht unten in der Seitenleiste.', version) : t('Velmora ist aktuell.');
    } catch {
      hintEl.textContent = t('Prüfung fehlgeschlagen: kein Internet oder Server nicht erreichbar.');
    }
    button.disabled = false;
  }

  const settingsArea = section('settings');
  settingsArea.addEventListener('change', (ev) => {
    if (ev.target === field('language')) changeLanguage(ev.target);
    apply();
  });
  settingsArea.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.classList.contains('check-update')) check(b);
    else if (b.classList.contains('data-dir')) api.openDataDir().catch(() => {});
    else if (b.classList.contains('licenses')) {
      api.openLicenses().catch((err) => alertBox(t('Lizenzen'), String(err)));
    }
  });
  dialog.querySelector('.areas').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-area]');
    if (b) switchTo(b.dataset.area);
  });
  dialog.querySelector('.report-bug').addEventListener('click', () => openFeedback());
  desktop.version().then(
    (v) => {
      settingsArea.querySelector('.version .sname').textContent = t('Version {0}', v);
    },
    () => {},
  );

  switchTo(area);
  await done;
  for (const v of Object.values(views)) await v.dispose();
  apply();
}
