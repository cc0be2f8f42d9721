// The update notice of the page in headless Chromium against the real backend. The loopback
// host has no updater (its framework operations answer "not available"), so this test answers
// the updater's two operations (`plugin:updater|check`, `plugin:updater|download_and_install`
// with its progress channel) as the window host's updater does, with its event shapes and its
// English error texts; the updater's own manifest, signature and signed-version checks run
// against a loopback server and a minisign key pair in tests/window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startVelmora } from './lib/velmora.mjs';

const SETTINGS = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: 'de' };
const RELEASE = { version: '0.22.0', currentVersion: '0.21.1', body: 'Neu', date: '2026-12-01T00:00:00Z' };

let program;
let browser;
let page;
const sockets = [];
// What the stand-in updater answers: `check` a release, null, or { error }; `install` a
// function (channel send, request) that resolves to null or { error }.
const updater = { check: null, install: null, checks: 0 };

before(async () => {
  program = await startVelmora();
  const r = await program.call('store_save', { store: { version: 1, hosts: [], settings: SETTINGS } });
  assert.ok(r.ok);
  browser = await openPage(program.url);
  page = browser.page;
  await page.routeWebSocket(/\/ipc\/channels/, (ws) => {
    ws.connectToServer();
    sockets.push(ws);
  });
  const answer = (route, result) =>
    result && result.error
      ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(result.error) })
      : route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(result ?? null) });
  await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck/, (route) => {
    updater.checks += 1;
    return answer(route, updater.check);
  });
  await page.route(/\/ipc\/plugin%3Aupdater%7Cdownload_and_install/, async (route) => {
    const channel = Number(/^__channel__:(\d+)$/.exec(JSON.parse(route.request().postData()).onEvent)[1]);
    const send = (message) => sockets.at(-1).send(JSON.stringify({ channel, message }));
    return answer(route, await updater.install(send));
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function fresh() {
  const known = sockets.length;
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  while (sockets.length === known)
    await new Promise((r) => {
      setTimeout(r, 20);
    });
}

const rowText = () => page.locator('#update span').textContent();
const waitRow = (text) => page.waitForFunction((x) => document.querySelector('#update span').textContent === x, text, { timeout: 10000 });

async function alertText(title) {
  await page.waitForSelector(`dialog h2:text-is("${title}")`);
  const text = await page.locator('dialog p').textContent();
  await page.locator('dialog button', { hasText: 'OK' }).click();
  await page.waitForSelector('dialog', { state: 'detached' });
  return text;
}

test('same version: nothing is shown; the management dialog says current', async () => {
  updater.check = null;
  const before = updater.checks;
  await fresh();
  await page.waitForFunction(() => true);
  while (updater.checks === before)
    await new Promise((r) => {
      setTimeout(r, 20);
    });
  assert.equal(await page.locator('#update').isHidden(), true);
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.locator('dialog .check-update').click();
  await page.waitForFunction(() => document.querySelector('dialog .version .hint').textContent === 'Velmora ist aktuell.');
  await page.keyboard.press('Escape');
});

test('newer release: the notice, then the download progress and the hand-over', async () => {
  updater.check = RELEASE;
  await fresh();
  await waitRow('Version 0.22.0 verfügbar');
  assert.equal(await page.locator('#update').isVisible(), true);
  assert.equal(await page.locator('#update button').textContent(), 'Installieren');

  let step;
  const steps = [];
  updater.install = async (send) => {
    const next = () =>
      new Promise((r) => {
        step = r;
      });
    send({ event: 'Started', data: { contentLength: 1000 } });
    await next();
    send({ event: 'Progress', data: { chunkLength: 333 } });
    await next();
    send({ event: 'Finished' });
    await next();
    return null;
  };
  await page.locator('#update button').click();
  await waitRow('Lädt … 0 %');
  assert.equal(await page.locator('#update button').isDisabled(), true);
  // The management dialog's check during an installation answers with that version at once.
  const checks = updater.checks;
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.locator('dialog .check-update').click();
  await page.waitForFunction(() => document.querySelector('dialog .version .hint').textContent.startsWith('Version 0.22.0 verfügbar.'));
  assert.equal(updater.checks, checks);
  await page.keyboard.press('Escape');
  steps.push(await rowText());
  step();
  await waitRow('Lädt … 33 %');
  step();
  await waitRow('Wird installiert …');
  step();
  await page.waitForFunction(() => !document.querySelector('#update button').disabled);
  assert.equal(await rowText(), 'Wird installiert …');
});

test('no size announced: the download shows without a percentage', async () => {
  updater.check = RELEASE;
  await fresh();
  await waitRow('Version 0.22.0 verfügbar');
  let release;
  updater.install = async (send) => {
    send({ event: 'Started', data: { contentLength: null } });
    send({ event: 'Progress', data: { chunkLength: 5000 } });
    await new Promise((r) => {
      release = r;
    });
    return null;
  };
  await page.locator('#update button').click();
  await waitRow('Lädt …');
  release();
  await page.waitForFunction(() => !document.querySelector('#update button').disabled);
});

const FAILURES = [
  {
    name: 'a bad signature',
    error: 'The signature of the update could not be verified: Signature verification failed',
    text: 'Die Signatur des Updates stimmt nicht. Es wurde nicht installiert, deine Version läuft unverändert weiter.',
  },
  {
    name: 'a signed version that differs from the announced one',
    error: 'The installer was signed for version 0.23.0, but the update announces 0.22.0',
    text: 'Das Update ließ sich nicht laden oder installieren. Deine Version läuft unverändert weiter. Versuch es später noch einmal.\n\nThe installer was signed for version 0.23.0, but the update announces 0.22.0',
  },
];

for (const f of FAILURES) {
  test(`install refused for ${f.name}: the row returns, the message is shown, a new click is possible`, async () => {
    updater.check = RELEASE;
    await fresh();
    await waitRow('Version 0.22.0 verfügbar');
    updater.install = async (send) => {
      send({ event: 'Started', data: { contentLength: 10 } });
      send({ event: 'Progress', data: { chunkLength: 10 } });
      await new Promise((r) => {
        setTimeout(r, 200);
      });
      return { error: f.error };
    };
    await page.locator('#update button').click();
    assert.equal(await alertText('Update fehlgeschlagen'), f.text);
    assert.equal(await rowText(), 'Version 0.22.0 verfügbar');
    assert.equal(await page.locator('#update button').isEnabled(), true);
  });
}

test('a failed check keeps the notice; a check that finds nothing hides it', async () => {
  updater.check = RELEASE;
  await fresh();
  await waitRow('Version 0.22.0 verfügbar');
  await page.locator('.sidefoot [data-do="settings"]').click();
  updater.check = { error: 'error sending request: connection refused' };
  await page.locator('dialog .check-update').click();
  await page.waitForFunction(() => document.querySelector('dialog .version .hint').textContent.startsWith('Prüfung fehlgeschlagen'));
  assert.equal(await page.locator('#update').isVisible(), true);
  updater.check = null;
  await page.locator('dialog .check-update').click();
  await page.waitForFunction(() => document.querySelector('dialog .version .hint').textContent === 'Velmora ist aktuell.');
  assert.equal(await page.locator('#update').isHidden(), true);
  await page.keyboard.press('Escape');
});

// Last in this file: it puts the page's clock under the test's control.
test('automatic checks: at start, every 30 minutes, and on focus only after 10 quiet minutes', async () => {
  updater.check = null;
  await page.clock.install();
  const before = updater.checks;
  await fresh();
  const settle = async (n) => {
    const end = Date.now() + 5000;
    while (updater.checks < n && Date.now() < end)
      await new Promise((r) => {
        setTimeout(r, 20);
      });
    await new Promise((r) => {
      setTimeout(r, 300);
    });
    return updater.checks;
  };
  const focus = () => sockets.at(-1).send(JSON.stringify({ event: 'window:focus', payload: true }));
  const start = await settle(before + 1);
  assert.equal(start, before + 1, 'one check at start');
  await page.clock.fastForward(9 * 60000);
  focus();
  assert.equal(await settle(start + 1), start, 'focus 9 minutes after the last check: none');
  await page.clock.fastForward(2 * 60000);
  focus();
  assert.equal(await settle(start + 1), start + 1, 'focus 11 minutes after: a check');
  // The 30-minute interval keeps its own beat: due 19 minutes later, not 30 after the focus check.
  await page.clock.fastForward(19 * 60000 + 500);
  assert.equal(await settle(start + 2), start + 2, 'the half-hourly check');
});
