// Voice input in headless Chromium against the real backend: a fake microphone that plays a
// WAV made with espeak-ng and sox, the synthetic speech model in place of "base" (its decoder
// always says "Hallo Welt"), a tab connected to a real OpenSSH sshd on 127.0.0.1, and the
// exact terminal writes (ssh_write) that dictation makes. For the sequence of passes, each
// voice_transcribe call still goes to the backend and is recognised there; the test then
// answers the page with the text of its script, so that corrections are exercised.
// Also: the microphone test's verdicts, silence, a refused microphone and a missing model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { builtNextToProgram, openPage, startVelmora, trustUntilConnected, until } from './lib/velmora.mjs';
import { startSshd, keygen, testUserReady } from './road-lib/sshd.mjs';

const BASE_BYTES = 147951465;
const PW_USER = 'velmorae2e';
const SETTINGS = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: 'base', voice_lang: 'de', language: 'de' };
const MISSING = 'Das Modell „Mittel“ fehlt oder ist beschädigt. Lade es neu herunter oder wähle ein anderes.';
const DENIED = 'Der Zugriff auf das Mikrofon wurde verweigert. Erlaube ihn in den Datenschutz-Einstellungen deines Desktops unter Mikrofon.';
const VERDICT = {
  none: 'Sprich einen Satz. Bisher kommt kein Ton an.',
  quiet: 'Ton kommt an, aber leise. Geh näher ans Mikrofon oder dreh es in den Sound-Einstellungen lauter.',
  loud: 'Zu laut, der Ton übersteuert. Dreh das Mikrofon in den Sound-Einstellungen leiser.',
  good: 'Gut. So versteht dich die Spracheingabe.',
};

let program;
let sshd;
let keyDir;
let scratch;
let hostRecord;
const wavs = {};
const browsers = [];

function sh(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A sentence spoken by espeak-ng, without the silence at both ends, as 48 kHz 16-bit mono
// with its peak at `peakDb` dBFS; `extra` are further sox effects.
function spoken(name, text, peakDb, extra = []) {
  const raw = path.join(scratch, `${name}-raw.wav`);
  const out = path.join(scratch, `${name}.wav`);
  sh('espeak-ng', ['-v', 'de', '-g', '0', '-w', raw, text]);
  sh('sox', [
    raw,
    '-r',
    '48000',
    '-c',
    '1',
    '-b',
    '16',
    out,
    'silence',
    '1',
    '0.02',
    '0.5%',
    'reverse',
    'silence',
    '1',
    '0.02',
    '0.5%',
    'reverse',
    'norm',
    String(peakDb),
    ...extra,
  ]);
  return out;
}

before(async () => {
  const tool = builtNextToProgram('velmora_synthetic_model');
  assert.ok(tool, 'velmora_synthetic_model is built next to the program');
  program = await startVelmora();
  scratch = fs.mkdtempSync(path.join(program.home, 'voice-'));
  const models = path.join(program.dataDir, 'models');
  fs.mkdirSync(models, { recursive: true });
  sh(tool, [path.join(models, 'ggml-base.bin'), String(BASE_BYTES)]);

  // Speech without a pause: a dictation section stays open however long the test takes.
  wavs.flowing = spoken('flowing', 'hallo welt wie geht es dir heute ich spreche immer weiter ohne eine pause zu machen und rede einfach weiter', -6);
  // A short sentence, then two seconds of silence: each round closes a section.
  wavs.sentence = spoken('sentence', 'hallo welt', -6, ['pad', '0', '2']);
  wavs.quiet = spoken('quiet', 'hallo welt wie geht es dir', -26);
  wavs.loud = spoken('loud', 'hallo welt wie geht es dir', 0, ['gain', '12']);
  wavs.silence = path.join(scratch, 'silence.wav');
  sh('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wavs.silence, 'trim', '0', '4']);

  sshd = await startSshd();
  keyDir = fs.mkdtempSync(path.join(program.home, 'keys-'));
  sshd.authorize(keygen(path.join(keyDir, 'plain')));
  hostRecord = {
    name: 'voice',
    address: '127.0.0.1',
    port: sshd.port,
    user: testUserReady(PW_USER) ? PW_USER : 'root',
    key_path: path.join(keyDir, 'plain'),
    tunnels: [],
  };
});

after(async () => {
  for (const b of browsers) await b.close();
  await program?.stop();
  await sshd?.stop();
});

async function saveSettings(extra = {}) {
  const r = await program.call('store_save', { store: { version: 1, hosts: [hostRecord], settings: { ...SETTINGS, ...extra } } });
  assert.ok(r.ok, JSON.stringify(r.value));
}

const storedSettings = () => JSON.parse(fs.readFileSync(path.join(program.dataDir, 'store.json'), 'utf8')).settings;

// A page in a Chromium whose microphone plays `wav` (looped); `grant` false leaves the
// microphone permission ungranted, which headless Chromium answers with a refusal.
// Records the page's terminal writes, its recognition calls and its microphone requests.
async function browserWith(wav, { grant = true } = {}) {
  const b = await openPage(program.url, {
    args: ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`],
    permissions: grant ? ['microphone'] : [],
  });
  browsers.push(b);
  const { page, context } = b;
  // Counts the page's microphone requests. Chromium would also level the fake microphone
  // with its voice processing (automatic gain turns a quiet recording loud), which the window's
  // WebKit does not do; so the page's plain audio request goes out with that processing off.
  await context.addInitScript(() => {
    window.__micRequests = 0;
    const media = navigator.mediaDevices;
    if (!media) return;
    const real = media.getUserMedia.bind(media);
    const plain = { autoGainControl: false, noiseSuppression: false, echoCancellation: false };
    window.__streams = [];
    media.getUserMedia = async (c) => {
      window.__micRequests += 1;
      const stream = await real(c?.audio === true ? { ...c, audio: plain } : c);
      window.__streams.push(stream);
      return stream;
    };
  });
  b.writes = [];
  b.transcribes = [];
  page.on('request', (r) => {
    if (r.url().includes('/ipc/ssh_write')) b.writes.push(JSON.parse(r.postData()).data);
  });
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  b.micRequests = () => page.evaluate(() => window.__micRequests);
  // Whether every microphone stream the page got has been released.
  b.micReleased = () => page.evaluate(() => window.__streams.every((st) => st.getTracks().every((tr) => tr.readyState === 'ended')));
  return b;
}

// Connects the stored host in a new tab (trusting its key the first time) and waits until
// the shell has printed something, so that later writes are the test's alone.
async function connect(page) {
  await page.locator('#host-list .host', { hasText: 'voice' }).locator('.hmain').click();
  assert.equal(await trustUntilConnected(page), 'connected');
  await page.waitForFunction(() => (document.querySelector('.pane:not([hidden]) .xterm-rows')?.innerText ?? '').trim() !== '', null, { timeout: 30000 });
}

const mic = (page) => page.locator('.pane:not([hidden]) .ib.mic');
const micState = (page) =>
  mic(page).evaluate((b) => ({
    rec: b.classList.contains('rec'),
    busy: b.classList.contains('busy'),
    pressed: b.getAttribute('aria-pressed'),
    label: b.getAttribute('aria-label'),
    title: b.dataset.tip,
    s: b.getAttribute('data-s'),
  }));
const IDLE = { rec: false, busy: false, pressed: 'false', label: 'Spracheingabe', title: 'Spracheingabe (Strg + Umschalt + M)', s: null };
const waitIdle = (page) => until(async () => JSON.stringify(await micState(page)) === JSON.stringify(IDLE), 'the microphone button idle', 60000);

async function alertOf(page, title) {
  await page.waitForFunction((tt) => [...document.querySelectorAll('dialog h2')].some((h) => h.textContent === tt), title, { timeout: 30000 });
  const text = await page.locator('dialog').last().locator('p').textContent();
  await page.locator('dialog').last().locator('button', { hasText: 'OK' }).click();
  await page.waitForSelector('dialog', { state: 'detached' });
  return text;
}

test('edit deletes and writes by code points', async () => {
  const b = await browserWith(wavs.silence);
  const CASES = [
    ['abc', 'abd', 1, 'd'],
    ['', 'Hallo', 0, 'Hallo'],
    ['Hallo', 'Hallo', 0, ''],
    ['Hallo Welt', 'Hallo', 5, ''],
    ['Hallo', 'Hallo Welt', 0, ' Welt'],
    ['Grüße', 'Grüne', 2, 'ne'],
    ['x', '', 1, ''],
    // Outside the basic plane: one deletion per character, never half a surrogate pair.
    ['a😀', 'a😃', 1, '😃'],
    ['😀😀', '😀', 1, ''],
    ['ok 😀 es', 'ok 😃', 4, '😃'],
  ];
  const got = await b.page.evaluate(async (cases) => {
    const { edit } = await import(new URL('views/voice.js', location.href).href);
    return cases.map(([a, c]) => edit(a, c));
  }, CASES);
  for (const [i, [a, c, del, text]] of CASES.entries()) {
    assert.deepEqual(got[i], { del, text }, `edit(${JSON.stringify(a)}, ${JSON.stringify(c)})`);
  }
});

test('a chosen model that is missing opens the voice area with the reason; no model opens it without one', async () => {
  await saveSettings({ voice_model: 'small' });
  const b = await browserWith(wavs.sentence);
  const { page } = b;
  await connect(page);
  assert.deepEqual(await micState(page), IDLE);
  await mic(page).click();
  const voiceArea = page.locator('dialog.wide section[data-area="voice"]');
  await voiceArea.waitFor();
  assert.equal(await voiceArea.isHidden(), false, 'the dialog opens on the voice area');
  assert.equal(await voiceArea.locator('.hint.err').textContent(), MISSING);
  await until(() => storedSettings().voice_model === '', 'the choice cleared');
  assert.equal(await b.micRequests(), 0, 'no microphone without a usable model');
  assert.deepEqual(await micState(page), IDLE);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });

  // Now nothing is chosen: the voice area opens with no reason line.
  await mic(page).click();
  await voiceArea.waitFor();
  assert.equal(await voiceArea.locator('.hint.err').count(), 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(await b.micRequests(), 0);
});

test('dictation types what the backend recognised, a space after each section, and asks for the microphone only then', async () => {
  await saveSettings();
  const b = await browserWith(wavs.sentence);
  const { page } = b;
  const heads = [];
  page.on('request', (r) => {
    if (r.url().includes('/ipc/voice_transcribe')) heads.push({ model: r.headers().model, lang: r.headers().lang, bytes: r.postDataBuffer()?.length ?? 0 });
  });
  await connect(page);
  // Opening the management dialog's voice area asks for nothing either.
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.locator('dialog.wide .areas [data-area="voice"]').click();
  await page.locator('dialog.wide .vcard .vtitle').waitFor();
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(await b.micRequests(), 0, 'no microphone request before dictation starts');

  const before = b.writes.length;
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.press('Control+Shift+M');
  await until(async () => (await micState(page)).rec, 'recording');
  assert.deepEqual(await micState(page), {
    rec: true,
    busy: false,
    pressed: 'true',
    label: 'Spracheingabe beenden',
    title: 'Spracheingabe beenden (Strg + Umschalt + M)',
    s: null,
  });
  assert.equal(await b.micRequests(), 1);
  // Each section of "hallo welt" and its silence ends with the whole text and one space.
  await until(() => b.writes.slice(before).filter((w) => w === ' ').length >= 2, 'two finished sections', 90000);
  await mic(page).click();
  await waitIdle(page);
  assert.equal(await b.micReleased(), true, 'the microphone is released after the stop');
  const writes = b.writes.slice(before);
  for (const w of writes) assert.ok(w === 'Hallo Welt' || w === ' ', `write ${JSON.stringify(w)}`);
  const typed = writes.join('');
  assert.match(typed, /^(Hallo Welt )+(Hallo Welt)?$/, typed);
  assert.ok(!typed.includes('\x7f'), 'nothing to correct');
  assert.ok(heads.length >= 2);
  for (const h of heads) {
    assert.equal(h.model, 'base');
    assert.equal(h.lang, 'de');
    assert.equal(h.bytes % 4096, 0, 'whole blocks of 1024 float samples');
  }
  await page.waitForFunction(() => document.querySelector('.pane:not([hidden]) .xterm-rows').innerText.includes('Hallo Welt'));
  assert.equal(await b.micRequests(), 1);
  assert.equal(await page.locator('dialog').count(), 0, 'speech is no silence');
});

test('passes are shown once two agree, corrected by code point and finished after the stop', async () => {
  await saveSettings();
  const b = await browserWith(wavs.flowing);
  const { page } = b;
  const SCRIPT = [
    'Hallo Welt.',
    'Hallo Welt wie',
    'Hallo Wält wie geht',
    'Hallo Wält wie geht 😀 es',
    'Hallo Wält  wie geht 😀 es dir…',
    'Hallo Wält wie geht 😃 es\x7f dir?\x03\x1b',
  ];
  const HELD = 4;
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  const calls = [];
  await page.route('**/ipc/voice_transcribe', async (route) => {
    const i = calls.length;
    const req = route.request();
    calls.push({ model: req.headers().model, lang: req.headers().lang, bytes: req.postDataBuffer()?.length ?? 0 });
    const real = await route.fetch();
    calls[i].recognised = JSON.parse(await real.text());
    if (i === HELD) await held;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(SCRIPT[i] ?? 'zu viel') });
  });
  await connect(page);
  const before = b.writes.length;
  await mic(page).click();
  await until(() => calls.length === HELD + 1, 'the held pass', 90000);
  assert.equal((await micState(page)).rec, true);
  await mic(page).click();
  assert.equal((await micState(page)).busy, true);
  // While the final recognition waits, the button counts seconds; clicks do nothing.
  await until(async () => (await micState(page)).s === '1 s', 'the seconds counter', 5000);
  assert.deepEqual(
    { ...(await micState(page)), s: null },
    { rec: false, busy: true, pressed: 'false', label: 'Sprache wird erkannt …', title: 'Sprache wird erkannt … (Strg + Umschalt + M)', s: null },
  );
  await mic(page).click();
  assert.equal((await micState(page)).busy, true);
  release();
  await waitIdle(page);
  assert.equal(calls.length, SCRIPT.length, 'five live passes and the final one');
  assert.equal(await b.micRequests(), 1);

  const DEL = '\x7f';
  // The tab sends its writes one after the other; the last may still be queued.
  await until(() => b.writes.length - before >= 6, 'six writes');
  assert.deepEqual(b.writes.slice(before), [
    'Hallo Welt', // the second pass agrees with the first on two words
    DEL.repeat(5), // "Welt" changed: back to "Hallo"
    ' Wält wie geht',
    ' 😀 es', // white space runs count as one; the trailing "…" is no word
    `${DEL.repeat(4)}😃 es dir?`, // the final pass: four characters back, the whole sentence
    // (its control characters left out)
    ' ',
  ]);
  for (const [i, c] of calls.entries()) {
    assert.equal(c.model, 'base');
    assert.equal(c.lang, 'de');
    assert.equal(c.recognised, 'Hallo Welt', `pass ${i} was recognised by the backend`);
    if (i < HELD + 1) assert.ok(c.bytes >= 19200 * 4, `live pass ${i} has at least 1.2 s`);
  }
  for (let i = 1; i < HELD + 1; i += 1) assert.ok(calls[i].bytes >= calls[i - 1].bytes, 'a section only grows');
});

test('silence sends nothing and ends with "Nichts gehört" naming the device', async () => {
  await saveSettings();
  const b = await browserWith(wavs.silence);
  const { page } = b;
  let transcribes = 0;
  page.on('request', (r) => {
    if (r.url().includes('/ipc/voice_transcribe')) transcribes += 1;
  });
  await connect(page);
  const before = b.writes.length;
  await mic(page).click();
  await until(async () => (await micState(page)).rec, 'recording');
  await new Promise((r) => {
    setTimeout(r, 2500);
  });
  await mic(page).click();
  const text = await alertOf(page, 'Nichts gehört');
  const label = await page.evaluate(async () => {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    const l = s.getAudioTracks()[0]?.label ?? '';
    s.getTracks().forEach((tr) => tr.stop());
    return l;
  });
  assert.equal(
    text,
    `Vom Mikrofon kam kein Ton${label ? ` (${label})` : ''}. Prüfe in den Sound-Einstellungen deines Desktops, ob das richtige Mikrofon als Eingabegerät gewählt und nicht stummgeschaltet ist.`,
  );
  assert.equal(transcribes, 0, 'silence is never sent');
  assert.deepEqual(b.writes.slice(before), []);
  assert.deepEqual(await micState(page), IDLE);
});

// The management dialog's microphone test on a page whose microphone plays `wav`.
async function micTest(wav, { grant = true } = {}) {
  await saveSettings();
  const b = await browserWith(wav, { grant });
  const { page } = b;
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.locator('dialog.wide .areas [data-area="voice"]').click();
  const card = page.locator('dialog.wide .card.mictest');
  await card.waitFor();
  assert.equal(await card.locator('.micname').textContent(), 'Mikrofon');
  assert.equal(await card.locator('.micnote').textContent(), 'Zeigt, welches Mikrofon Velmora benutzt und wie laut es dich hört.');
  await card.locator('[data-do="mic"]').click();
  return { b, page, card };
}

for (const [kind, wav, cls] of [
  ['good', 'sentence', 'green'],
  ['quiet', 'quiet', 'amber'],
  ['loud', 'loud', 'amber'],
  ['none', 'silence', ''],
]) {
  test(`microphone test: ${kind}`, async () => {
    const { page, card } = await micTest(wavs[wav]);
    await until(async () => (await card.locator('.micnote').textContent()) === VERDICT[kind], VERDICT[kind], 20000);
    assert.equal(await card.locator('[data-do="mic"]').textContent(), 'Test beenden');
    assert.equal(await card.locator('.meter > span').getAttribute('class'), cls);
    const name = await card.locator('.micname').textContent();
    assert.ok(name !== '' && !/^(Default|Standard) - /.test(name), name);
    if (kind !== 'none') assert.ok(Number(await card.locator('.meter').getAttribute('aria-valuenow')) > 0);
    // The verdict follows the loudest moment: a clipped one stays "too loud".
    await new Promise((r) => {
      setTimeout(r, 1500);
    });
    assert.equal(await card.locator('.micnote').textContent(), VERDICT[kind]);
    // Another area stops the test at the next frame; the verdict stays.
    await page.locator('dialog.wide .areas [data-area="settings"]').click();
    await until(async () => (await card.locator('[data-do="mic"]').textContent()) === 'Test starten', 'the test stopped');
    assert.equal(await card.locator('.meter > span').evaluate((s) => s.style.width), '0px');
    assert.equal(await card.locator('.micnote').textContent(), VERDICT[kind]);
    await page.keyboard.press('Escape');
  });
}

test('a refused microphone shows why, in dictation and in the microphone test', async () => {
  const { b, page, card } = await micTest(wavs.sentence, { grant: false });
  await until(async () => (await card.locator('.micnote').textContent()) === DENIED, 'the refusal in the test card');
  assert.equal(await card.locator('[data-do="mic"]').textContent(), 'Test starten');
  assert.equal(await card.locator('[data-do="mic"]').isDisabled(), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });

  await connect(page);
  const before = b.writes.length;
  await mic(page).click();
  assert.equal(await alertOf(page, 'Spracheingabe'), DENIED);
  assert.deepEqual(await micState(page), IDLE);
  assert.deepEqual(b.writes.slice(before), []);
});

test('closing the tab while the rest is recognised drops the result and releases the microphone', async () => {
  await saveSettings();
  const b = await browserWith(wavs.flowing);
  const { page } = b;
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  let calls = 0;
  await page.route('**/ipc/voice_transcribe', async (route) => {
    calls += 1;
    const real = await route.fetch();
    if (calls >= 3) await held;
    await route.fulfill({ response: real });
  });
  await connect(page);
  const before = b.writes.length;
  await mic(page).click();
  // Two passes agree on "Hallo Welt"; the third waits.
  await until(() => calls === 3, 'the third pass', 90000);
  assert.deepEqual(b.writes.slice(before), ['Hallo Welt']);
  await mic(page).click();
  assert.equal((await micState(page)).busy, true);
  assert.equal(await b.micReleased(), true, 'the microphone closes when recording stops');
  await page.locator('.tab .close').click();
  await page.waitForSelector('.pane', { state: 'detached' });
  release();
  await new Promise((r) => {
    setTimeout(r, 1500);
  });
  assert.equal(calls, 3, 'no final pass after the tab closed');
  assert.deepEqual(b.writes.slice(before), ['Hallo Welt'], 'nothing more is written');
  assert.equal(await page.locator('dialog').count(), 0);
});

test('a model that fails during dictation ends the recording and leads to the voice area', async () => {
  await saveSettings();
  const b = await browserWith(wavs.flowing);
  const { page } = b;
  await connect(page);
  await mic(page).click();
  await until(async () => (await micState(page)).rec, 'recording');
  // Deleting the model unloads it; the next pass finds it missing. The command refuses while
  // a recognition holds the model, so it is tried until it gets through.
  await until(async () => (await program.call('voice_delete', { id: 'base' })).ok, 'the model deleted', 60000);
  const voiceArea = page.locator('dialog.wide section[data-area="voice"]');
  await voiceArea.waitFor({ timeout: 60000 });
  assert.equal(
    await voiceArea.locator('.hint.err').textContent(),
    'Das Modell „Klein“ fehlt oder ist beschädigt. Lade es neu herunter oder wähle ein anderes.',
  );
  await until(() => storedSettings().voice_model === '', 'the choice cleared');
  assert.deepEqual(await micState(page), IDLE);
  assert.equal(await b.micReleased(), true);
  await page.keyboard.press('Escape');
  // The model back for whatever runs next.
  sh(builtNextToProgram('velmora_synthetic_model'), [path.join(program.dataDir, 'models', 'ggml-base.bin'), String(BASE_BYTES)]);
});
