// Voice input of a tab, on its microphone button. It records the default microphone at 16 kHz
// mono and has the backend recognise the section being spoken again and again while the user
// speaks; the text goes into the terminal as typed input (never Enter), word by word, and is
// corrected by deleting back and rewriting as later passes learn more of the sentence. A
// pause closes a section: its text stands and is not touched again.
//
// The view has no markup of its own: it drives the tab's button through classes, ARIA
// attributes, the tooltip, `data-s` and the style property `--level`. It logs and stores
// nothing.
import { api } from '../api.js';
import { t } from '../i18n.js';
import { alertBox } from '../dialog.js';
import { defineView } from '../view.js';

// All sample counts at the capture rate.
const RATE = 16000;
const MAX_MS = 600000; // a recording stops by itself after 10 minutes
const MIN = RATE * 1.2; // shorter live snippets make the recognizer invent words
const SPOKEN = 3; // voiced blocks a section needs to count as spoken
const PAUSE = RATE * 0.7; // silence at the end of a section that closes it
const LONGEST = RATE * 25; // the recognizer takes at most 30 s at a time
const BLOCK = 1024; // samples per captured block (64 ms)
const LEAD_IN = 5; // blocks kept from a silent stretch, so a first syllable survives
const GAP_MS = 150; // pause between live passes

// C0 controls other than white space, DEL and C1 controls.
const CONTROLS = /[\x00-\x08\x0e-\x1f\x7f-\x9f]/g;

const MISSING = 'Das Modell „{0}“ fehlt oder ist beschädigt. Lade es neu herunter oder wähle ein anderes.';

/**
 * What to delete at the end of `old` and write after it so that `next` stands. Counted in
 * code points, because the terminal deletes one character per Backspace.
 * @param {string} old @param {string} next
 * @returns {{ del: number, text: string }}
 */
export function edit(old, next) {
  const a = [...old];
  const b = [...next];
  let same = 0;
  while (same < a.length && same < b.length && a[same] === b[same]) same += 1;
  return { del: a.length - same, text: b.slice(same).join('') };
}

/** The text for a failure to open the microphone. */
export function micError(e) {
  switch (e?.name) {
    case 'NotFoundError':
      return t('Es wurde kein Mikrofon gefunden. Schließe eins an und versuch es noch einmal.');
    case 'NotAllowedError':
      return t('Der Zugriff auf das Mikrofon wurde verweigert. Erlaube ihn in den Datenschutz-Einstellungen deines Desktops unter Mikrofon.');
    case 'NotReadableError':
      return t('Das Mikrofon ließ sich nicht öffnen. Vielleicht benutzt es gerade ein anderes Programm.');
    // Other names (a constraint the device cannot meet, an aborted request, a browser's own
    // failure) mean nothing to a user; the general text says what happened in their language.
    default:
      return t('Das Mikrofon ließ sich nicht verwenden. Prüfe, ob es angeschlossen und eingeschaltet ist, und versuch es noch einmal.');
  }
}

/** Releases a microphone stream: every track stopped. */
export function releaseStream(stream) {
  for (const track of stream.getTracks()) track.stop();
}

const sleep = (ms) =>
  new Promise((r) => {
    setTimeout(r, ms);
  });

function label(state) {
  if (state === 'rec') return t('Spracheingabe beenden');
  if (state === 'start') return t('Spracheingabe startet …');
  if (state === 'busy') return t('Sprache wird erkannt …');
  return t('Spracheingabe');
}

/**
 * @typedef {object} VoiceDeps
 * @property {() => string} getModel the chosen speech model (setting `voice_model`)
 * @property {() => string} getLang the spoken language (setting `voice_lang`)
 * @property {(del: number, text: string) => void} onEdit delete `del` code points, then type `text`
 * @property {(hint: string, reset: boolean) => void} onSetup no usable model: open the voice setup
 */

/**
 * @typedef {import('../view.js').View & {
 *   toggle: () => void,
 *   stop: () => void,
 * }} VoiceView
 * toggle(): starts or stops recording. stop(): ends recording and drops a running recognition.
 */

/** @type {import('../view.js').ViewFactory<VoiceDeps, VoiceView>} */
export function createVoice(button, deps) {
  const { getModel, getLang, onEdit, onSetup } = deps;
  /** '' idle, 'start' opening the microphone, 'rec' recording, 'busy' recognising the rest */
  let state = '';
  // Moved on by every start and every stop(); a step whose value has moved on drops its result.
  let run = 0;
  let rec = null;
  let ticker = null;

  function show(next) {
    state = next;
    button.classList.toggle('rec', next === 'rec');
    button.classList.toggle('busy', next === 'start' || next === 'busy');
    button.setAttribute('aria-pressed', String(next === 'rec'));
    const text = label(next);
    button.setAttribute('aria-label', text);
    button.dataset.tip = t('{0} (Strg + Umschalt + M)', text);
    clearInterval(ticker);
    ticker = null;
    button.removeAttribute('data-s');
    if (next === 'busy') {
      const since = Date.now();
      ticker = setInterval(() => {
        button.dataset.s = `${Math.round((Date.now() - since) / 1000)} s`;
      }, 1000);
    }
  }

  // One captured block: its level, the noise floor, whether it is voiced, the button's level.
  function capture(r, input) {
    const data = Float32Array.from(input);
    let loud = 0;
    for (let i = 0; i < data.length; i += 1) {
      const v = Math.abs(data[i]);
      if (v > loud) loud = v;
    }
    r.peak = Math.max(r.peak, loud);
    r.floor = Math.min(loud, r.floor * 1.02 + 0.0001);
    const voiced = loud > Math.max(0.02, r.floor * 4);
    if (voiced) r.heard = true;
    r.chunks.push({ data, voiced });
    r.level = Math.max(Math.min(1, loud * 4), r.level * 0.8);
    if (rec === r) button.style.setProperty('--level', r.level.toFixed(2));
  }

  // One recognition pass over the current section; `last` for the pass after the microphone
  // closed. Only words two passes in a row agree on are shown until the section is done.
  async function pass(r, mine, last) {
    const snap = r.chunks.slice();
    const length = snap.reduce((n, c) => n + c.data.length, 0);
    if (snap.filter((c) => c.voiced).length < SPOKEN) {
      r.chunks.splice(0, Math.max(0, snap.length - LEAD_IN));
      return;
    }
    if (!last && length < MIN) return;
    let quiet = 0;
    for (let i = snap.length - 1; i >= 0 && !snap[i].voiced; i -= 1) quiet += snap[i].data.length;
    const samples = new Float32Array(length);
    let at = 0;
    for (const c of snap) {
      samples.set(c.data, at);
      at += c.data.length;
    }
    const answer = await api.voiceTranscribe(r.id, samples, getLang() ?? '');
    if (run !== mine) return;
    // Typed text holds no control character: one would act as a key (Ctrl+C, Escape, an
    // extra Backspace that the deletion count does not know of); line breaks become spaces.
    const text = String(answer ?? '')
      .replace(CONTROLS, '')
      .replace(/\s+/gu, ' ')
      .trim();
    const done = last || quiet >= PAUSE || length >= LONGEST;
    const bare = text.replace(/[.!?…]+$/u, '');
    const words = bare === '' ? [] : bare.split(' ');
    let agreed = 0;
    while (agreed < words.length && agreed < r.guess.length && words[agreed] === r.guess[agreed]) agreed += 1;
    r.guess = done ? [] : words;
    const shown = done ? text : words.slice(0, agreed).join(' ');
    const change = edit(r.typed, shown);
    if (change.del > 0 || change.text !== '') onEdit(change.del, change.text);
    r.typed = shown;
    if (done) {
      if (text !== '') onEdit(0, ' ');
      r.typed = '';
      r.chunks.splice(0, snap.length);
    }
  }

  // A recognition failed: a model that turned out missing or damaged leads to the setup,
  // anything else is shown.
  async function failed(r, mine, err) {
    let models = [];
    try {
      models = await api.voiceModels();
    } catch {
      models = [];
    }
    if (run !== mine) return;
    const m = models.find((x) => x.id === r.id);
    if (m && !m.installed) onSetup(t(MISSING, m.name), true);
    else alertBox(t('Spracheingabe'), String(err));
  }

  async function live(r, mine) {
    while (rec === r && run === mine) {
      try {
        r.pending = pass(r, mine, false);
        await r.pending;
      } catch (err) {
        if (rec === r && run === mine) {
          end(r);
          show('');
          failed(r, mine, err);
        }
        return;
      }
      await sleep(GAP_MS);
    }
  }

  // The microphone is released and no further block or pass of this recording follows.
  function end(r) {
    clearTimeout(r.timer);
    releaseStream(r.stream);
    r.context.close().catch(() => {});
    button.style.removeProperty('--level');
    if (rec === r) rec = null;
  }

  async function start() {
    run += 1;
    const mine = run;
    show('start');
    const id = getModel() ?? '';
    let stream = null;
    let context = null;
    try {
      const models = await api.voiceModels();
      if (run !== mine) return;
      const m = models.find((x) => x.id === id);
      if (!m || !m.installed) {
        show('');
        if (m) onSetup(t(MISSING, m.name), true);
        else onSetup('', false);
        return;
      }
      // Loads while the microphone opens; a failed load shows up in the first pass.
      api.voicePreload(id).catch(() => {});
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      if (run !== mine) {
        releaseStream(stream);
        return;
      }
      context = new AudioContext({ sampleRate: RATE });
      // After the permission prompt a context can start suspended and would hear nothing.
      await context.resume();
      if (run !== mine) throw new Error('stopped');
      const node = context.createScriptProcessor(BLOCK, 1, 1);
      context.createMediaStreamSource(stream).connect(node);
      // The node runs only when connected to the output; it writes nothing, so nothing is heard.
      node.connect(context.destination);
      const r = {
        id,
        stream,
        context,
        node,
        device: stream.getAudioTracks()[0]?.label ?? '',
        chunks: [],
        typed: '',
        guess: [],
        peak: 0,
        level: 0,
        floor: 1,
        heard: false,
        pending: null,
        timer: null,
      };
      node.onaudioprocess = (ev) => capture(r, ev.inputBuffer.getChannelData(0));
      r.timer = setTimeout(() => {
        if (rec === r) finish();
      }, MAX_MS);
      rec = r;
      show('rec');
      live(r, mine);
    } catch (err) {
      if (stream) releaseStream(stream);
      if (context) context.close().catch(() => {});
      if (run !== mine) return;
      show('');
      alertBox(t('Spracheingabe'), micError(err));
    }
  }

  // The user (or the 10-minute timer) stops: the rest is recognised, then the silence check.
  async function finish() {
    const r = rec;
    if (!r) return;
    const mine = run;
    end(r);
    show('busy');
    try {
      await r.pending;
      if (run === mine) await pass(r, mine, true);
    } catch (err) {
      if (run !== mine) return;
      show('');
      failed(r, mine, err);
      return;
    }
    if (run !== mine) return;
    show('');
    if (!r.heard && r.peak < 0.01) {
      alertBox(
        t('Nichts gehört'),
        t(
          'Vom Mikrofon kam kein Ton{0}. Prüfe in den Sound-Einstellungen deines Desktops, ob das richtige Mikrofon als Eingabegerät gewählt und nicht stummgeschaltet ist.',
          r.device !== '' ? ` (${r.device})` : '',
        ),
      );
    }
  }

  function stop() {
    run += 1;
    if (rec) end(rec);
    show('');
  }

  return defineView(
    'voice',
    {
      show() {},
      hide() {},
      dispose() {
        stop();
      },
      toggle() {
        if (state === 'rec') finish();
        else if (state === '') start();
      },
      stop,
    },
    ['toggle', 'stop'],
  );
}
