// The microphone test of the management dialog's voice area: the same way to the microphone
// as the voice input, with a level meter instead of recognition. Its verdict follows the
// loudest moment since the test started, so one clap that clipped stays "too loud".
import { t } from '../i18n.js';
import { html } from '../html.js';
import { micError, releaseStream } from './voice.js';

const RATE = 16000;
const SAMPLES = 1024;

// Colour class and text of the verdict for the loudest sample so far.
function verdict(best) {
  if (best < 0.01) return ['', t('Sprich einen Satz. Bisher kommt kein Ton an.')];
  if (best < 0.08) return ['amber', t('Ton kommt an, aber leise. Geh näher ans Mikrofon oder dreh es in den Sound-Einstellungen lauter.')];
  if (best > 0.98) return ['amber', t('Zu laut, der Ton übersteuert. Dreh das Mikrofon in den Sound-Einstellungen leiser.')];
  return ['green', t('Gut. So versteht dich die Spracheingabe.')];
}

// The device's label without the system's leading mark of the default device.
function deviceName(label) {
  return label.replace(/^(Standard|Default|По умолчанию) - /u, '') || t('Mikrofon');
}

/**
 * Fills `el` (the card) with the test. `isShown()` tells whether the voice area is visible;
 * the drawing stops the test at the next frame once it is not, or once the card has left
 * the document. Returns { stop } for the dialog's closing.
 * @param {HTMLElement} el @param {() => boolean} isShown
 */
export function createMicTest(el, isShown) {
  el.innerHTML = html`<b class="micname">${t('Mikrofon')}</b>
    <div class="meter" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" aria-label="${t('Pegel')}"><span></span></div>
    <div class="hint micnote" role="status">${t('Zeigt, welches Mikrofon Velmora benutzt und wie laut es dich hört.')}</div>
    <div><button type="button" class="btn" data-do="mic">${t('Test starten')}</button></div>`;
  const name = el.querySelector('.micname');
  const meter = el.querySelector('.meter');
  const fill = meter.firstElementChild;
  const note = el.querySelector('.micnote');
  const button = el.querySelector('[data-do="mic"]');
  /** @type {{ stream: MediaStream, context: AudioContext, analyser: AnalyserNode, frame: number, best: number, level: number } | null} */
  let testing = null;

  function stopTest() {
    const test = testing;
    if (!test) return;
    testing = null;
    cancelAnimationFrame(test.frame);
    releaseStream(test.stream);
    test.context.close().catch(() => {});
    fill.style.width = '0';
    meter.setAttribute('aria-valuenow', '0');
    button.textContent = t('Test starten');
  }

  function draw(test) {
    if (testing !== test) return;
    if (!el.isConnected || !isShown()) {
      stopTest();
      return;
    }
    const buf = new Float32Array(SAMPLES);
    test.analyser.getFloatTimeDomainData(buf);
    let loud = 0;
    for (let i = 0; i < buf.length; i += 1) loud = Math.max(loud, Math.abs(buf[i]));
    test.best = Math.max(test.best, loud);
    test.level = Math.max(loud, 0.9 * test.level);
    const percent = Math.round(Math.min(1, 2 * test.level) * 100);
    fill.style.width = `${percent}%`;
    meter.setAttribute('aria-valuenow', String(percent));
    const [cls, text] = verdict(test.best);
    fill.className = cls;
    if (note.textContent !== text) note.textContent = text;
    test.frame = requestAnimationFrame(() => draw(test));
  }

  async function start() {
    button.disabled = true;
    let stream = null;
    let context = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      context = new AudioContext({ sampleRate: RATE });
      await context.resume();
      const analyser = context.createAnalyser();
      analyser.fftSize = SAMPLES;
      context.createMediaStreamSource(stream).connect(analyser);
      name.textContent = deviceName(stream.getAudioTracks()[0]?.label ?? '');
      const test = { stream, context, analyser, frame: 0, best: 0, level: 0 };
      testing = test;
      button.textContent = t('Test beenden');
      test.frame = requestAnimationFrame(() => draw(test));
    } catch (err) {
      if (stream) releaseStream(stream);
      if (context) context.close().catch(() => {});
      note.textContent = micError(err);
    }
    button.disabled = false;
  }

  button.addEventListener('click', () => {
    if (testing) stopTest();
    else start();
  });

  return { stop: stopTest };
}
