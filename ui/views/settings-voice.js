// The voice area of the management dialog: dictation language, the speech-model chooser with
// its card (download, cancel, use, delete), the graphics-device line and the microphone test. The backend's model
// list is the truth: while the area is visible it is read every 500 ms, and the card follows
// it. Downloads run in the backend and outlive the dialog; the card only shows their state.
import { api } from '../api.js';
import { t, locale } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { errorHint, alertBox, ask } from '../dialog.js';
import { defineView } from '../view.js';
import { createMicTest } from './settings-mictest.js';

const POLL_MS = 500;

const INTRO =
  'Sprechen statt tippen: Das Mikrofon über dem Terminal oder Strg + Umschalt + M nimmt auf, der erkannte Text landet an der Schreibmarke. Die Erkennung läuft auf deinem Rechner, es wird nichts hochgeladen. Das Modell wird einmalig von huggingface.co heruntergeladen und bleibt, bis du es löschst.';

// Recognition languages: value and the language's own name; the empty value is translated.
const VOICE_LANGS = [
  ['', null],
  ['de', 'Deutsch'],
  ['en', 'English'],
  ['fr', 'Français'],
  ['es', 'Español'],
  ['it', 'Italiano'],
  ['nl', 'Nederlands'],
  ['pl', 'Polski'],
  ['pt', 'Português'],
  ['tr', 'Türkçe'],
  ['ru', 'Русский'],
  ['uk', 'Українська'],
  ['ar', 'العربية'],
  ['ja', '日本語'],
  ['zh', '中文'],
];

// Levels by the model's position in the list (smallest first), not by the model.
const ACCURACY = ['mäßig', 'gut', 'sehr gut', 'am besten'];
const SPEED = ['sehr schnell', 'schnell', 'mittel', 'langsam'];

/** Decimal size: whole MB below 1 GB, else GB with one decimal in the interface's format. */
function size(bytes) {
  if (bytes < 1e9) return `${Math.round(bytes / 1e6)} MB`;
  const gb = (bytes / 1e9).toLocaleString(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return `${gb} GB`;
}

function level(label, n, word) {
  return html`<div class="vrow"><span class="vlabel">${label}</span>
    <span class="pips" aria-hidden="true">${'●'.repeat(n)}${'○'.repeat(4 - n)}</span><span>${word}</span></div>`;
}

/**
 * @typedef {object} VoiceAreaDeps
 * @property {() => object} getSettings the current settings record
 * @property {(next: object) => Promise<void>} onChange takes a complete new settings record
 * @property {string} hint why voice input cannot start, or empty
 */

/** @type {import('../view.js').ViewFactory<VoiceAreaDeps, import('../view.js').View>} */
export function createVoiceArea(el, deps) {
  const { getSettings, onChange } = deps;
  const chosenLang = getSettings().voice_lang ?? '';
  const options = VOICE_LANGS.map(
    ([value, name]) => html`<option value="${value}"${value === chosenLang ? html` selected` : ''}>
    ${name ?? t('Automatisch erkennen')}</option>`,
  );
  el.innerHTML = html`<h3>${t('Spracheingabe')}</h3>${deps.hint !== '' && errorHint(deps.hint)}
    <p class="hint vintro">${t(INTRO)}</p>
    <div class="set lang"><div><div class="sname">${t('Sprache')}</div>
      <div class="hint">${t('Fest gewählt ist die Erkennung schneller und rutscht nicht in eine andere Sprache')}</div></div>
      <select class="in" name="voice_lang">${options}</select></div>
    <div class="vrange"><label class="sname" for="voice-model">${t('Modell')}</label>
      <input type="range" id="voice-model" name="voice_model" min="0" max="3" step="1" value="0">
      <div class="vticks"></div></div>
    <div class="card vcard"></div>
    <div class="hint device vgpu" role="status"></div>
    <h4>${t('Mikrofon testen')}</h4>
    <div class="card mictest"></div>`;

  const chooser = el.querySelector('[name="voice_model"]');
  const card = el.querySelector('.vcard');
  const micTest = createMicTest(el.querySelector('.mictest'), () => !el.hidden);

  let models = null;
  let recommended = (navigator.hardwareConcurrency ?? 0) >= 8 ? 'small' : 'base';
  let fast = false;
  let polling = false;
  let visible = false;
  let disposed = false;
  let firstRead = true;
  let built = '';

  const current = () => models?.[Number(chooser.value)];

  // Draws the card for the model at the chooser's position; rebuilt only when its state
  // changes, so that a running download's buttons stay in place and only the bar moves.
  function showModel() {
    const m = current();
    if (!m) return;
    const pos = Number(chooser.value);
    const active = m.installed && getSettings().voice_model === m.id;
    const part = !m.installed && (m.downloading || m.loaded > 0);
    const percent = Math.floor((m.loaded * 100) / m.bytes);
    chooser.setAttribute('aria-valuetext', `${m.name}, ${size(m.bytes)}`);
    const key = JSON.stringify([m.id, m.installed, m.downloading, active, part]);
    if (key !== built) {
      built = key;
      const hadFocus = card.contains(document.activeElement);
      const progress = t('Fortschritt von {0}', m.name);
      card.innerHTML = html`<div class="vtitle"><b>${m.name}</b><span class="badge">${size(m.bytes)}</span>
        ${m.id === recommended && html`<span class="badge">${t('Empfohlen für deinen Rechner')}</span>`}
        ${active && html`<span class="badge ok">${t('Aktiv')}</span>`}</div>
        <div class="hint">${m.note}</div>
        ${level(t('Genauigkeit'), pos + 1, t(ACCURACY[pos]))}
        ${fast ? level(t('Tempo'), 4, t('sehr schnell auf deiner Grafikkarte')) : level(t('Tempo'), 4 - pos, t(SPEED[pos]))}
        <div class="vacts">
          ${
            part &&
            html`<div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="${progress}"><span></span></div>
            <span class="pct mono"></span>`
          }
          ${m.installed && !active && html`<button type="button" class="btn pri" data-do="use">${t('Verwenden')}</button>`}
          ${m.downloading && html`<button type="button" class="btn" data-do="cancel">${t('Abbrechen')}</button>`}
          ${
            !m.installed &&
            !m.downloading &&
            html`<button type="button" class="btn pri" data-do="download">${icon('download')}
            <span>${t(part ? 'Fortsetzen' : 'Herunterladen')}</span></button>`
          }
          ${!m.downloading && (m.installed || part) && html`<button type="button" class="btn danger" data-do="delete">${t('Löschen')}</button>`}
        </div>`;
      if (hadFocus) (card.querySelector('button') ?? chooser).focus();
    }
    const bar = card.querySelector('.bar');
    if (bar) {
      bar.firstElementChild.style.width = `${percent}%`;
      bar.setAttribute('aria-valuenow', String(percent));
      card.querySelector('.pct').textContent = `${percent} %`;
    }
  }

  function drawSizes() {
    el.querySelector('.vticks').innerHTML = html`${models.map((m) => html`<span>${size(m.bytes)}</span>`)}`;
  }

  async function firstSetup() {
    let gpu = null;
    try {
      gpu = await api.voiceGpu();
    } catch {
      gpu = null;
    }
    if (gpu?.discrete) recommended = 'turbo';
    fast = Boolean(gpu?.discrete);
    el.querySelector('.vgpu').textContent = gpu
      ? t('Gerechnet wird auf der Grafikkarte: {0}', gpu.name)
      : t('Gerechnet wird auf dem Prozessor: keine passende Grafikkarte gefunden.');
    const chosen = models.findIndex((m) => m.id === getSettings().voice_model);
    const start = chosen >= 0 ? chosen : models.findIndex((m) => m.id === recommended);
    chooser.value = String(Math.max(0, start));
    drawSizes();
  }

  // One loop per dialog; it ends within one period after the area is hidden or the dialog
  // is gone, and when a read fails (entering the area again starts a new one).
  async function showVoice() {
    if (polling) return;
    polling = true;
    try {
      while (!disposed && visible && el.isConnected) {
        try {
          models = await api.voiceModels();
        } catch (err) {
          built = '';
          card.innerHTML = html`<div class="none red">${String(err)}</div>`;
          return;
        }
        if (firstRead) {
          firstRead = false;
          await firstSetup();
        }
        showModel();
        await new Promise((r) => {
          setTimeout(r, POLL_MS);
        });
      }
    } finally {
      polling = false;
    }
  }

  // The download is not awaited: it outlives the dialog, and its end makes the model the
  // chosen one (or reports its failure over whatever window is open then).
  function downloadModel(m) {
    api.voiceDownload(m.id).then(
      (complete) => {
        if (complete) onChange({ ...getSettings(), voice_model: m.id });
      },
      (err) => {
        alertBox(t('Modell „{0}“ nicht heruntergeladen', m.name), String(err));
      },
    );
  }

  async function act(what, m) {
    if (what === 'download') {
      m.downloading = true;
      downloadModel(m);
    } else if (what === 'cancel') {
      await api.voiceCancel(m.id);
    } else if (what === 'use') {
      onChange({ ...getSettings(), voice_model: m.id });
    } else if (what === 'delete') {
      const sure = await ask(
        t('Modell „{0}“ löschen?', m.name),
        t('Die Datei wird von diesem Rechner gelöscht. Du kannst das Modell jederzeit neu herunterladen.'),
        t('Löschen'),
        true,
      );
      if (!sure) return;
      await api.voiceDelete(m.id);
      m.installed = false;
      m.loaded = 0;
      if (getSettings().voice_model === m.id) onChange({ ...getSettings(), voice_model: '' });
    }
  }

  card.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button[data-do]');
    const m = current();
    if (!b || !m) return;
    try {
      await act(b.dataset.do, m);
    } catch (err) {
      await alertBox(t('Spracheingabe'), String(err));
    }
    if (!disposed) showModel();
  });
  chooser.addEventListener('input', () => showModel());
  el.querySelector('[name="voice_lang"]').addEventListener('change', (ev) => {
    onChange({ ...getSettings(), voice_lang: ev.target.value });
  });

  return defineView('voice area', {
    show() {
      visible = true;
      showVoice();
    },
    hide() {
      visible = false;
    },
    dispose() {
      disposed = true;
      visible = false;
      micTest.stop();
    },
  });
}
