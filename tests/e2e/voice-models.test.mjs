// The management dialog's voice area in headless Chromium against the real backend: the model
// cards, a download from a loopback model server (progress, cancel, a broken resume, delete of
// the unfinished part), and use and delete of a model file placed in the data folder.
//
// The backend checks a finished download against the built-in catalogue's size and SHA-256, so
// a test server cannot deliver a complete model; it sends a first stretch of the file and then
// holds the connection, which is what the page shows as a running download.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openPage, startVelmora, until } from './lib/velmora.mjs';

const BASE_FILE = 'ggml-base.bin';
const BASE_BYTES = 147951465;
const FIRST_STRETCH = 30 * 1024 * 1024;
const SETTINGS = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: 'de' };

let program;
let browser;
let page;
let models;
// How the model server answers the next request: 'hold' sends a first stretch and keeps the
// connection open; 'drop' answers the head and a little data, then breaks the connection.
let serveMode = 'hold';
const requests = [];
const open = new Set();

before(async () => {
  models = http.createServer((req, res) => {
    requests.push({ url: req.url, range: req.headers.range ?? '' });
    open.add(res);
    res.on('close', () => open.delete(res));
    if (req.url !== `/${BASE_FILE}`) {
      res.writeHead(404);
      res.end();
      return;
    }
    const from = Number(/bytes=(\d+)-/.exec(req.headers.range ?? '')?.[1] ?? 0);
    const head =
      from > 0
        ? [206, { 'Content-Length': BASE_BYTES - from, 'Content-Range': `bytes ${from}-${BASE_BYTES - 1}/${BASE_BYTES}` }]
        : [200, { 'Content-Length': BASE_BYTES }];
    res.writeHead(...head);
    if (serveMode === 'drop') {
      res.write(Buffer.alloc(4096), () => setTimeout(() => req.socket.destroy(), 50));
    } else {
      res.write(Buffer.alloc(FIRST_STRETCH));
    }
  });
  const port = await new Promise((resolve) => {
    models.listen(0, '127.0.0.1', () => resolve(models.address().port));
  });
  program = await startVelmora({ env: { VELMORA_MODEL_BASE_URL: `http://127.0.0.1:${port}` } });
  const r = await program.call('store_save', { store: { version: 1, hosts: [], settings: SETTINGS } });
  assert.ok(r.ok, JSON.stringify(r.value));
  browser = await openPage(program.url);
  page = browser.page;
  await page.setViewportSize({ width: 1100, height: 700 });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  for (const res of open) res.destroy();
  models?.close();
});

const modelsDir = () => path.join(program.dataDir, 'models');
const storedSettings = () => JSON.parse(fs.readFileSync(path.join(program.dataDir, 'store.json'), 'utf8')).settings;
const voice = () => page.locator('dialog.wide section[data-area="voice"]');
const card = () => voice().locator('.vcard');
const buttons = () => card().locator('button').allTextContents();
const top = () => page.locator('dialog').last();

async function waitAlert(title) {
  await page.waitForFunction((tt) => [...document.querySelectorAll('dialog h2')].some((h) => h.textContent === tt), title, { timeout: 30000 });
  const text = await top().locator('p').textContent();
  await top().locator('button', { hasText: 'OK' }).click();
  return text;
}

async function openVoice() {
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.waitForSelector('dialog.wide');
  await page.locator('dialog.wide .areas [data-area="voice"]').click();
  await voice().locator('.vcard .vtitle').waitFor();
}

async function choose(position) {
  await voice()
    .locator('#voice-model')
    .evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, position);
}

async function waitButtons(expected) {
  await until(async () => JSON.stringify(await buttons()) === JSON.stringify(expected), `buttons ${expected.join(', ')}`);
}

test('the chooser shows the four catalogue models with size, levels and the device line', async () => {
  await openVoice();
  const CARDS = [
    { name: 'Klein', size: '148 MB', accuracy: '●○○○mäßig', speed: '●●●●sehr schnell' },
    { name: 'Mittel', size: '488 MB', accuracy: '●●○○gut', speed: '●●●○schnell' },
    { name: 'Groß', size: '574 MB', accuracy: '●●●○sehr gut', speed: '●●○○mittel' },
    { name: 'Maximal', size: '1,6 GB', accuracy: '●●●●am besten', speed: '●○○○langsam' },
  ];
  assert.deepEqual(
    await voice().locator('.vticks span').allTextContents(),
    CARDS.map((c) => c.size),
  );
  const gpu = await voice().locator('.vgpu').textContent();
  assert.match(gpu, /^Gerechnet wird auf (der Grafikkarte: .+|dem Prozessor: keine passende Grafikkarte gefunden\.)$/);
  const discrete = gpu.includes('Grafikkarte:') && (await voice().locator('.vrow').nth(1).textContent()).includes('Grafikkarte');
  // No model chosen: the chooser starts on the one recommended for this machine.
  const cores = await page.evaluate(() => navigator.hardwareConcurrency);
  const recommended = discrete ? 3 : cores >= 8 ? 1 : 0;
  assert.equal(await voice().locator('#voice-model').inputValue(), String(recommended));
  for (const [i, c] of CARDS.entries()) {
    await choose(i);
    await until(async () => (await card().locator('.vtitle b').textContent()) === c.name, c.name);
    assert.equal(await card().locator('.vtitle .badge').first().textContent(), c.size);
    const rows = await card().locator('.vrow').allTextContents();
    assert.equal(rows[0], `Genauigkeit${c.accuracy}`);
    if (!discrete) assert.equal(rows[1], `Tempo${c.speed}`);
    assert.deepEqual(await buttons(), ['Herunterladen']);
    const badges = await card().locator('.vtitle .badge').allTextContents();
    assert.equal(badges.includes('Empfohlen für deinen Rechner'), i === recommended, `recommendation on ${c.name}`);
    assert.equal(await voice().locator('#voice-model').getAttribute('aria-valuetext'), `${c.name}, ${c.size}`);
  }
  const lang = voice().locator('[name="voice_lang"]');
  assert.equal((await lang.locator('option').allTextContents()).length, 15);
  await lang.selectOption('fr');
  await until(() => storedSettings().voice_lang === 'fr', 'voice_lang saved');
  await page.keyboard.press('Escape');
});

test('download shows progress, cancel pauses it, a broken resume alerts, delete removes the part', async () => {
  await openVoice();
  await choose(0);
  serveMode = 'hold';
  await card().locator('[data-do="download"]').click();
  assert.deepEqual(await buttons(), ['Abbrechen'], 'the card turns at once into a running download');
  await until(async () => Number(await card().locator('.bar').getAttribute('aria-valuenow')) >= 20, 'progress of the first stretch');
  const expected = Math.floor((FIRST_STRETCH * 100) / BASE_BYTES);
  await until(async () => (await card().locator('.pct').textContent()) === `${expected} %`, 'percentage');
  assert.equal(await card().locator('.bar').getAttribute('aria-label'), 'Fortschritt von Klein');

  await card().locator('[data-do="cancel"]').click();
  await waitButtons(['Fortsetzen', 'Löschen']);
  assert.equal(await card().locator('.pct').textContent(), `${expected} %`, 'a paused download keeps its progress');
  assert.equal(await page.locator('dialog').count(), 1, 'a cancel is no failure');
  assert.equal(fs.statSync(path.join(modelsDir(), `${BASE_FILE}.part`)).size, FIRST_STRETCH);

  serveMode = 'drop';
  await card().locator('[data-do="download"]').click();
  assert.equal(await waitAlert('Modell „Klein“ nicht heruntergeladen'), 'Die Verbindung ist abgerissen. Der Download lässt sich fortsetzen.');
  assert.equal(requests.at(-1).range, `bytes=${FIRST_STRETCH}-`, 'the resume asks for the rest');
  await waitButtons(['Fortsetzen', 'Löschen']);

  await card().locator('[data-do="delete"]').click();
  await top().locator('h2', { hasText: 'Modell „Klein“ löschen?' }).waitFor();
  await top().locator('button.dfill', { hasText: 'Löschen' }).click();
  await waitButtons(['Herunterladen']);
  assert.equal(await card().locator('.bar').count(), 0);
  assert.ok(!fs.existsSync(path.join(modelsDir(), `${BASE_FILE}.part`)));
  await page.keyboard.press('Escape');
});

function placeModel() {
  // A sparse file of exactly the catalogue size counts as installed.
  fs.mkdirSync(modelsDir(), { recursive: true });
  const file = path.join(modelsDir(), BASE_FILE);
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, BASE_BYTES);
  return file;
}

test('the chosen model shows as active; deleting it empties the choice, declining keeps it', async () => {
  const file = placeModel();
  // Chosen in the store before the page loads, so no preload of this (unloadable) file runs.
  const r = await program.call('store_save', { store: { version: 1, hosts: [], settings: { ...SETTINGS, voice_model: 'base' } } });
  assert.ok(r.ok, JSON.stringify(r.value));
  await openVoice();
  assert.equal(await voice().locator('#voice-model').inputValue(), '0', 'the chooser starts on the chosen model');
  await waitButtons(['Löschen']);
  assert.equal(await card().locator('.badge.ok').textContent(), 'Aktiv');

  await card().locator('[data-do="delete"]').click();
  await top().locator('button', { hasText: 'Abbrechen' }).click();
  assert.ok(fs.existsSync(file), 'declining deletes nothing');
  assert.equal(storedSettings().voice_model, 'base');

  await card().locator('[data-do="delete"]').click();
  await top().locator('h2', { hasText: 'Modell „Klein“ löschen?' }).waitFor();
  await top().locator('button.dfill', { hasText: 'Löschen' }).click();
  await until(() => storedSettings().voice_model === '', 'voice_model emptied');
  await waitButtons(['Herunterladen']);
  assert.ok(!fs.existsSync(file));

  // A model file that appears is picked up by the polling; "Verwenden" makes it the chosen one.
  placeModel();
  await waitButtons(['Verwenden', 'Löschen']);
  await card().locator('[data-do="use"]').click();
  await until(() => storedSettings().voice_model === 'base', 'voice_model saved');
  // Waits for the preload that the choice started (the slot is taken one at a time).
  await program.call('voice_preload', { id: 'base' });
  await page.keyboard.press('Escape');
});

test('sizes and texts follow the interface language', async () => {
  const r = await program.call('store_save', { store: { version: 1, hosts: [], settings: { ...SETTINGS, language: 'en' } } });
  assert.ok(r.ok, JSON.stringify(r.value));
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.waitForSelector('dialog.wide');
  await page.locator('dialog.wide .areas [data-area="voice"]').click();
  await voice().locator('.vcard .vtitle').waitFor();
  assert.deepEqual(await voice().locator('.vticks span').allTextContents(), ['148 MB', '488 MB', '574 MB', '1.6 GB']);
  await choose(3);
  await until(async () => (await card().locator('.vtitle b').textContent()) === 'Maximum', 'translated name');
  assert.equal((await card().locator('.vrow').first().textContent()).startsWith('Accuracy'), true);
  assert.deepEqual(await buttons(), ['Download']);
  assert.match(await voice().locator('.vgpu').textContent(), /^Computing on the /);
  await page.keyboard.press('Escape');
});
