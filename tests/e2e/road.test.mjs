// The page's main road in headless Chromium against the real backend over the loopback host:
// the host form, the set-aside question for an unreadable store, the close question, and, with
// a real OpenSSH sshd on 127.0.0.1, the connection flow with its questions, the terminal,
// acknowledged output, resizing and the closing line with reconnect.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, startVelmora, trustUntilConnected } from './lib/velmora.mjs';
import { startSshd, keygen, testUserReady } from './road-lib/sshd.mjs';

const ARTIFACTS = path.resolve(import.meta.dirname, '../../test-artifacts');
const SETTINGS = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: 'de' };
const PW_USER = 'velmorae2e';
const PW = 'Pw-velmora-7341';

let program;
let browser;
let page;
let sshd;
let keyDir;
let sshReady = false;
let pwReady = false;
let skipReason = '';
// WebSocket routes of the page's channel socket, to raise window events as the window host does.
const sockets = [];
// Calls the page made to close the window for good.
const destroys = [];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // No Secret Service answers (as on a machine without a desktop session), whatever the
  // machine running the tests has.
  program = await startVelmora({ env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/velmora-e2e-bus' } });
  sshd = await startSshd();
  keyDir = fs.mkdtempSync(path.join(program.home, 'keys-'));
  sshd.authorize(keygen(path.join(keyDir, 'plain')));
  sshd.authorize(keygen(path.join(keyDir, 'locked'), { passphrase: 'right-phrase' }));
  // Password logins need the local test user that scripts/test-users.sh makes.
  pwReady = testUserReady(PW_USER);

  // The ssh commands answer "not available yet" until they are wired into the dispatcher.
  const probe = await program.call('ssh_ping', { id: 0 });
  if (!probe.ok && typeof probe.value === 'string' && probe.value.includes('noch nicht verfügbar')) {
    skipReason = 'the ssh commands are not wired into the dispatcher yet ("noch nicht verfügbar")';
  } else {
    sshReady = true;
  }

  browser = await openPage(program.url);
  page = browser.page;
  await page.setViewportSize({ width: 1100, height: 700 });
  page.on('request', (r) => {
    if (r.url().includes(encodeURIComponent('plugin:window|destroy'))) destroys.push(r.url());
  });
  await page.routeWebSocket(/\/ipc\/channels/, (ws) => {
    ws.connectToServer();
    sockets.push(ws);
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await sshd?.stop();
});

// Sessions log in as the test user when there is one: its fresh home keeps the login quick and
// free of the start-up files of the machine's own accounts.
const loginUser = () => (pwReady ? PW_USER : 'root');
const host = (name, extra = {}) => ({
  name,
  address: '127.0.0.1',
  port: sshd.port,
  user: loginUser(),
  key_path: path.join(keyDir, 'plain'),
  tunnels: [],
  ...extra,
});

async function saveStore(hosts) {
  const r = await program.call('store_save', { store: { version: 1, hosts, settings: SETTINGS } });
  assert.ok(r.ok, JSON.stringify(r.value));
}

// Loads the page anew and waits until it has read the store and opened its channel socket.
async function fresh() {
  const known = sockets.length;
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  await page.waitForSelector('#host-list .host, #host-list .none');
  await until(() => sockets.length > known);
}

// Waits for a condition of the test process itself (files written by the program, calls seen).
async function until(cond) {
  while (!cond())
    await new Promise((r) => {
      setTimeout(r, 20);
    });
}

// Clicks a host's connect button and answers the server-key question when it comes; resolves
// once the tab is connected or another question is shown.
async function connectTrusting(name) {
  await connectByName(name);
  return trustUntilConnected(page);
}

function logRecords() {
  const file = path.join(program.dataDir, 'logs', 'current.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

const paneText = () =>
  page.evaluate(() => {
    const rows = document.querySelector('.pane:not([hidden]) .xterm-rows');
    return rows ? rows.innerText : '';
  });
const waitText = (needle) =>
  page.waitForFunction(
    (n) => {
      const rows = document.querySelector('.pane:not([hidden]) .xterm-rows');
      return rows && rows.innerText.includes(n);
    },
    needle,
    { timeout: 60000 },
  );
const waitDialog = (text) =>
  page.waitForFunction(
    (x) => {
      const d = document.querySelector('dialog');
      return d && d.textContent.includes(x);
    },
    text,
    { timeout: 30000 },
  );
const statusOf = () => page.evaluate(() => document.querySelector('.pane:not([hidden]) .stat .dot')?.className);
const waitStatus = (state) =>
  page.waitForFunction((s) => document.querySelector('.pane:not([hidden]) .stat .dot')?.className === `dot ${s}`, state, { timeout: 30000 });

async function connectByName(name) {
  await page.locator('#host-list .host', { hasText: name }).locator('.hmain').click();
}

async function typeLine(text) {
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function shot(name) {
  const file = path.join(ARTIFACTS, `road-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// ---------------------------------------------------------------- without a server

test('the host form adds a host, splits a pasted login and refuses a taken name', async () => {
  await saveStore([host('alpha')]);
  await fresh();
  await page.locator('.sidefoot [data-do="host-add"]').click();
  await waitDialog('Neuer Host');
  await page.fill('dialog [name="name"]', 'alpha');
  const taken = await page.evaluate(() => document.querySelector('dialog [name="name"]').validationMessage);
  assert.equal(taken, 'Diesen Namen gibt es schon.');
  await page.fill('dialog [name="name"]', 'beta');
  await page.fill('dialog [name="address"]', `ssh admin@[::1]:${sshd.port}`);
  await page.locator('dialog [name="user"]').focus();
  const split = await page.evaluate(() => ({
    address: document.querySelector('dialog [name="address"]').value,
    user: document.querySelector('dialog [name="user"]').value,
    port: document.querySelector('dialog [name="port"]').value,
  }));
  assert.deepEqual(split, { address: '[::1]', user: 'admin', port: String(sshd.port) });
  await page.fill('dialog [name="address"]', 'a b');
  assert.equal(await page.evaluate(() => document.querySelector('dialog [name="address"]').validationMessage), 'Keine Leerzeichen oder Kommas in der Adresse.');
  await page.fill('dialog [name="address"]', '[fe80::1]');
  await shot('host-form');
  await page.locator('dialog [name="user"]').press('Enter');
  await page.waitForSelector('dialog', { state: 'detached' });
  const names = await page.locator('#host-list .host .n').allTextContents();
  assert.deepEqual(names, ['alpha', 'beta']);
  const stored = JSON.parse(fs.readFileSync(path.join(program.dataDir, 'store.json'), 'utf8'));
  const beta = stored.hosts.find((h) => h.name === 'beta');
  assert.deepEqual({ tunnels: [], ...beta }, { name: 'beta', address: 'fe80::1', port: sshd.port, user: 'admin', key_path: '', tunnels: [] });
});

test('an unreadable store is offered to be set aside, and saving works again afterwards', async () => {
  const file = path.join(program.dataDir, 'store.json');
  fs.writeFileSync(file, '{"version": 1, "hosts": [');
  await page.goto(program.url);
  // The stored language cannot be read either: the page speaks the browser's language.
  await page.waitForSelector('dialog');
  const code = await page.evaluate(() => document.documentElement.lang);
  const want = {
    de: { title: 'Gespeicherte Hosts nicht lesbar', cause: /ist beschädigt und wurde nicht verändert/, ok: 'Neu anfangen' },
    en: { title: 'Saved hosts could not be read', cause: /is damaged and was not changed/, ok: 'Start over' },
  }[code];
  assert.ok(want, `unexpected page language ${code}`);
  assert.equal(await page.locator('dialog h2').textContent(), want.title);
  assert.match(await page.locator('dialog p').textContent(), want.cause);
  await shot('store-corrupt');
  await page.locator('dialog button', { hasText: want.ok }).click();
  await page.waitForSelector('#host-list .none');
  const aside = fs.readdirSync(program.dataDir).filter((f) => /^store\.kaputt-\d+\.json$/.test(f));
  assert.equal(aside.length, 1);
  assert.ok(logRecords().some((r) => r.ev === 'store_corrupt'));
  // The next change is saved into a fresh file.
  await page.locator('.sidefoot [data-do="host-add"]').click();
  await page.fill('dialog [name="name"]', 'gamma');
  await page.fill('dialog [name="address"]', '127.0.0.1');
  await page.fill('dialog [name="user"]', 'root');
  await page.locator('dialog .btn.pri').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  await until(() => fs.existsSync(file));
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(
    stored.hosts.map((h) => h.name),
    ['gamma'],
  );
});

test('declining to set an unreadable store aside leaves it untouched and every save fails', async () => {
  const file = path.join(program.dataDir, 'store.json');
  const broken = '{"version": 1, "hosts": [';
  fs.writeFileSync(file, broken);
  await page.goto(program.url);
  await page.waitForSelector('dialog');
  const code = await page.evaluate(() => document.documentElement.lang);
  const want = { de: 'Speichern fehlgeschlagen', en: 'Saving failed' }[code];
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('#host-list .none');
  await page.locator('.sidefoot [data-do="host-add"]').click();
  await page.fill('dialog [name="name"]', 'delta');
  await page.fill('dialog [name="address"]', '127.0.0.1');
  await page.fill('dialog [name="user"]', 'root');
  await page.locator('dialog .btn.pri').click();
  await page.waitForFunction(() => document.querySelector('dialog h2')?.textContent !== undefined && !document.querySelector('dialog [name="name"]'));
  assert.equal(await page.locator('dialog h2').textContent(), want);
  await page.locator('dialog .btn.pri').click();
  // The page keeps the host in its copy; the file stays as it was.
  assert.deepEqual(await page.locator('#host-list .host .n').allTextContents(), ['delta']);
  assert.equal(fs.readFileSync(file, 'utf8'), broken);
  fs.rmSync(file);
});

test('connecting a host without a user asks for it first; cancelling opens no tab', async () => {
  await saveStore([host('nouser', { user: '' })]);
  await fresh();
  await page.fill('#host-search', '  NOUSER ');
  await page.locator('#host-search').press('Enter');
  await waitDialog('Host bearbeiten');
  assert.equal(await page.locator('dialog .hint.err').textContent(), 'Zum Verbinden fehlt noch der Benutzer.');
  assert.equal(await page.locator('dialog .forget').isHidden(), true);
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(await page.locator('.tab').count(), 0);
  assert.equal(await page.locator('#empty').isVisible(), true);
});

test('page helpers: host colours, IPv4 recognition and the paste preview', async () => {
  await saveStore([]);
  await fresh();
  const out = await page.evaluate(async () => {
    const { hostColor } = await import('/app.js');
    const { findIps, pastePreview, neutralisePaste } = await import('/views/terminal.js');
    const ips = [
      '10.0.0.1',
      'ip=10.1.2.3/24',
      '1.2.3.4:22',
      '1.2.3.4.',
      '0.0.0.0 255.255.255.255',
      '192.168.01.1',
      '1.2.3.4.5',
      'x1.2.3.4, 10.1.2.3a, a.10.1.2.3',
      '1234.1.1.1, 256.1.1.1, 10.1.2.300, 192.168.001.1',
    ];
    return {
      colours: ['', 'a', 'web', 'Web'].map(hostColor),
      ips: ips.map(findIps),
      seven: pastePreview('1\n2\n3\n4\n5\n6\n7'),
      six: pastePreview('1\r\n2\r3\n4\n5\n6'),
      long: pastePreview(`${'x'.repeat(100)}\n`),
      clean: neutralisePaste('a\x1b[201~b\x9bc\td'),
    };
  });
  assert.deepEqual(out.colours, ['#94a3b8', '#60a5fa', '#c084fc', '#22d3ee']);
  assert.deepEqual(out.ips, [
    [[0, 8]],
    [[3, 8]],
    [[0, 7]],
    [[0, 7]],
    [
      [0, 7],
      [8, 15],
    ],
    [[0, 12]],
    [],
    [],
    [],
  ]);
  assert.equal(out.seven, '1\n2\n3\n4\n5\n… und 2 weitere Zeilen');
  assert.equal(out.six, '1\n2\n3\n4\n5\n… und 1 weitere Zeile');
  assert.equal(out.long, `${'x'.repeat(80)}…\n`);
  assert.equal(out.clean, 'a[201~bc\td');
});

test('closing without a connection asks nothing', async () => {
  await fresh();
  const before = destroys.length;
  sockets.at(-1).send(JSON.stringify({ event: 'window:close-requested', payload: null }));
  await until(() => destroys.length > before);
  assert.equal(await page.locator('dialog').count(), 0);
});

test('tabs of a host that refuses: labels, Ctrl+Tab, font keys, focus record and Enter', async () => {
  // A port that nothing listens on: each attempt fails at once with the refusal alert.
  const net = await import('node:net');
  const closed = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  await saveStore([host('nobody', { port: closed })]);
  await fresh();
  const labels = () => page.locator('.tab .n').allTextContents();
  const failOnce = async () => {
    await connectByName('nobody');
    await waitDialog('Verbindung fehlgeschlagen');
    assert.match(await page.locator('dialog p').textContent(), /nimmt auf Port \d+ keine Verbindung an/);
    await page.locator('dialog .btn.pri').click();
    await waitStatus('r');
  };
  await failOnce();
  assert.deepEqual(await labels(), ['nobody']);
  assert.match((await paneText()).replace(/\n/g, ''), /\[Nicht verbunden\. Enter verbindet neu\.\]/);
  await failOnce();
  assert.deepEqual(await labels(), ['nobody #1', 'nobody #2']);

  // Ctrl+Tab walks the tabs and wraps around.
  const current = () => page.locator('.tab.on .n').textContent();
  assert.equal(await current(), 'nobody #2');
  await page.keyboard.press('Control+Tab');
  assert.equal(await current(), 'nobody #1');
  await page.keyboard.press('Control+Shift+Tab');
  assert.equal(await current(), 'nobody #2');

  // Font keys change the stored size within its limits.
  const stored = () => JSON.parse(fs.readFileSync(path.join(program.dataDir, 'store.json'), 'utf8')).settings.font_size;
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.press('Control+=');
  await until(() => stored() === 15);
  await page.keyboard.press('Control+0');
  await until(() => stored() === 14);

  // A typed character is never named in the focus record.
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.press('s');
  await page.locator('.pane:not([hidden]) [data-view="files"]').click();
  await until(() => logRecords().some((r) => r.ev === 'term_focus_lost'));
  const lost = logRecords()
    .filter((r) => r.ev === 'term_focus_lost')
    .at(-1);
  assert.deepEqual(lost.data, { to: 'BUTTON.files', lastKey: 'Char' });
  await page.locator('.pane:not([hidden]) [data-view="term"]').click();

  // Closing the first tab drops the number of the other; a new tab then gets #3.
  await page.locator('.tab').first().locator('.close').click();
  assert.deepEqual(await labels(), ['nobody']);
  await failOnce();
  assert.deepEqual(await labels(), ['nobody #2', 'nobody #3']);

  // Enter in a disconnected tab tries again; other keys do nothing.
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.press('Enter');
  await waitDialog('Verbindung fehlgeschlagen');
  await page.locator('dialog .btn.pri').click();
  assert.ok(logRecords().some((r) => r.ev === 'reconnect_enter'));
  await shot('tabs');
});

test('search bar in a terminal, and the drop overlay over the shown tab', async () => {
  const net = await import('node:net');
  const closed = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  await saveStore([host('nobody', { port: closed })]);
  await fresh();
  await connectByName('nobody');
  await waitDialog('Verbindung fehlgeschlagen');
  await page.locator('dialog .btn.pri').click();
  await waitText('Enter verbindet neu.');

  const bar = page.locator('.pane:not([hidden]) .find');
  const counter = bar.locator('.count');
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.press('Control+Shift+F');
  await bar.waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Im Terminal suchen');
  await page.keyboard.type('verbindet');
  await page.waitForFunction(() => document.querySelector('.pane:not([hidden]) .find .count').textContent === '1 / 1');
  await page.keyboard.type('xyz');
  await page.waitForFunction(() => document.querySelector('.pane:not([hidden]) .find .count').textContent === 'Kein Treffer');
  await page.fill('.pane:not([hidden]) .find input', '');
  assert.equal(await counter.textContent(), '');
  await shot('search');
  await page.keyboard.press('Escape');
  await bar.waitFor({ state: 'hidden' });

  const drag = (type, paths = ['/nonexistent/velmora-e2e.txt']) =>
    sockets.at(-1).send(JSON.stringify({ event: 'window:drag-drop', payload: { type, paths, position: { x: 400, y: 300 } } }));
  // The host name is set apart from the sentence by the invisible isolate marks.
  const overlay = () =>
    page.locator('.drop').evaluate((d) => [d.querySelector('b').textContent, d.querySelector('span').textContent.replace(/[\u2068\u2069]/g, '')]);
  drag('enter');
  await page.waitForSelector('.pane:not([hidden]) .pane-body .drop');
  assert.deepEqual(await overlay(), ['Loslassen zum Hochladen', 'Die Datei landet auf nobody. Danach steht ihr Pfad als Text im Terminal.']);
  drag('over');
  drag('leave');
  await page.waitForSelector('.drop', { state: 'detached' });
  drag('enter', ['/nonexistent/a.txt', '/nonexistent/b.txt']);
  await page.waitForSelector('.pane:not([hidden]) .pane-body .drop');
  assert.deepEqual(await overlay(), ['Loslassen zum Hochladen', 'Die Dateien landen auf nobody. Danach stehen ihre Pfade als Text im Terminal.']);
  drag('leave');
  await page.waitForSelector('.drop', { state: 'detached' });
});

// ---------------------------------------------------------------- with sshd

function sshTest(name, fn) {
  test(name, async (t) => {
    if (!sshReady) {
      t.skip(skipReason);
      return;
    }
    await fn(t);
  });
}

async function trustFirst() {
  await waitDialog('Unbekannter Host');
  await page.locator('dialog button', { hasText: 'Vertrauen und verbinden' }).click();
}

async function connected(name) {
  assert.equal(await connectTrusting(name), 'connected');
}

sshTest('a new host connects after the server-key question and runs a command', async () => {
  await saveStore([]);
  await fresh();
  await page.locator('#empty [data-do="host-add"]').click();
  await page.fill('dialog [name="name"]', 'local');
  await page.fill('dialog [name="address"]', `${loginUser()}@127.0.0.1:${sshd.port}`);
  await page.locator('dialog [name="key_path"]').focus();
  await page.fill('dialog [name="key_path"]', path.join(keyDir, 'plain'));
  await page.locator('dialog .btn.pri').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  await connectByName('local');
  await trustFirst();
  await waitStatus('g');
  await typeLine('echo hel""lo');
  await waitText('hello');
  assert.equal(await page.locator('.tab .n').textContent(), 'local');
  await shot('connected');
  // The host list shows the response time of the connection.
  await page.waitForFunction(() => /\d+ ms/.test(document.querySelector('#host-list .ms')?.textContent ?? ''));
});

sshTest('a changed server key is removed only after the warning, then asked about again', async () => {
  await saveStore([host('changing')]);
  await fresh();
  await connected('changing');
  await page.locator('.tab .close').click();
  await sshd.regenerateHostKey();
  await connectByName('changing');
  await waitDialog('Warnung: Schlüssel des Servers hat sich geändert');
  assert.equal(await page.locator('dialog .fp.new').count(), 1);
  await shot('changed-key');
  await page.locator('dialog button', { hasText: 'Eintrag entfernen' }).click();
  await trustFirst();
  await waitStatus('g');
});

sshTest('a wrong passphrase is asked again, the right one with "remember" connects and says once that the keyring did not keep it', async () => {
  await saveStore([host('locked', { key_path: path.join(keyDir, 'locked') })]);
  await fresh();
  assert.match(await connectTrusting('locked'), /Passphrase eingeben/);
  await page.fill('dialog [name="secret"]', 'wrong-phrase');
  await page.locator('dialog [name="secret"]').press('Enter');
  await waitDialog('Die Passphrase stimmt nicht. Versuch es noch einmal.');
  assert.equal(await page.locator('dialog [name="secret"].err').count(), 1);
  await shot('passphrase-wrong');
  await page.fill('dialog [name="secret"]', 'right-phrase');
  await page.locator('dialog [name="remember"]').check();
  await page.locator('dialog .btn.pri').click();
  // Run on its own, the server's key is still to be trusted after the passphrase.
  await page.waitForFunction(() => /Unbekannter Host|Nicht gespeichert/.test(document.querySelector('dialog')?.textContent ?? ''), null, { timeout: 30000 });
  if (await page.locator('dialog', { hasText: 'Unbekannter Host' }).count()) await page.locator('dialog .btn.pri').click();
  await waitDialog(
    'Nicht im Schlüsselbund gespeichert: Velmora behält die Eingabe nur bis zum Beenden und fragt beim nächsten Start wieder. Grund: Es antwortet kein Secret Service.',
  );
  assert.equal(await page.locator('dialog h2').textContent(), 'Nicht gespeichert');
  await shot('remember-not-stored');
  await page.locator('dialog .btn.pri').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  await waitStatus('g');
  // Kept for this run all the same, and said only once.
  const saved = await page.evaluate(async (h) => (await import('/api.js')).api.secretSaved(h), host('locked', { key_path: path.join(keyDir, 'locked') }));
  assert.equal(saved, true);
  await typeLine('echo after-the-notice');
  await waitText('after-the-notice');
  assert.equal(await page.locator('dialog').count(), 0);
});

sshTest('a host without a key file logs in with a password', async (t) => {
  if (!pwReady) {
    t.skip(`the test user ${PW_USER} is missing: run \`bash scripts/test-users.sh make\` as root`);
    return;
  }
  await saveStore([host('pw', { user: PW_USER, key_path: '' })]);
  await fresh();
  assert.match(await connectTrusting('pw'), /Passwort eingeben/);
  assert.match(await page.locator('dialog .fp').textContent(), new RegExp(`^${PW_USER}@127\\.0\\.0\\.1$`));
  await page.fill('dialog [name="secret"]', PW);
  await page.locator('dialog .btn.pri').click();
  await waitStatus('g');
  await typeLine('whoami');
  await waitText(`${PW_USER}\n`);
});

sshTest('8 MiB of output arrive completely, paced by acknowledgements', async () => {
  await saveStore([host('bulk')]);
  await fresh();
  await connected('bulk');
  await typeLine('head -c 6291456 /dev/zero | base64 -w 4096 | tr A Z; echo; echo END-OF-BULK-$((6*7))');
  await waitText('END-OF-BULK-42').catch(async (e) => {
    await shot('bulk-fail');
    console.log(await paneText());
    throw e;
  });
  assert.equal(await statusOf(), 'dot g');
});

sshTest('resizing the page changes the size the server sees', async () => {
  await saveStore([host('sized')]);
  await fresh();
  await connected('sized');
  const pageRows = () => page.evaluate(() => document.querySelector('.pane:not([hidden]) .xterm-rows').children.length);
  try {
    for (const [w, h] of [
      [800, 500],
      [1100, 700],
    ]) {
      const old = await pageRows();
      await page.setViewportSize({ width: w, height: h });
      await page.waitForFunction((o) => document.querySelector('.pane:not([hidden]) .xterm-rows').children.length !== o, old);
      const size = await pageRows();
      const marker = `SIZE-${w}`;
      await typeLine(`clear; echo ${marker} $(stty size)`);
      await page.waitForFunction((m) => new RegExp(`${m} \\d+ \\d+`).test(document.querySelector('.pane:not([hidden]) .xterm-rows').innerText), marker);
      const [, rows] = new RegExp(`${marker} (\\d+) (\\d+)`).exec(await paneText());
      assert.equal(Number(rows), size);
    }
  } finally {
    await page.setViewportSize({ width: 1100, height: 700 });
  }
});

sshTest('an account for file transfer only keeps its connection: a grey line, and typing sends nothing', async () => {
  const sftpOnly = await startSshd({ extraConfig: ['ForceCommand internal-sftp'] });
  try {
    sftpOnly.authorize(fs.readFileSync(path.join(keyDir, 'plain.pub'), 'utf8'));
    await saveStore([host('sftponly', { port: sftpOnly.port })]);
    await fresh();
    await connected('sftponly');
    await waitText('Die Sitzung auf dem Server wurde beendet]');
    const text = (await paneText()).replace(/\n/g, '');
    assert.match(text, /\[\d{2}:\d{2}:\d{2} Die Sitzung auf dem Server wurde beendet\]/);
    assert.doesNotMatch(text, /Enter verbindet neu/);
    await waitStatus('g');
    await until(() => logRecords().some((r) => r.ev === 'shell_ended'));
    // Typed bytes go nowhere: no write is even asked for, and the connection stays.
    const writes = [];
    const onRequest = (r) => {
      if (r.url().includes('ssh_write')) writes.push(r.url());
    };
    page.on('request', onRequest);
    try {
      await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
      await page.keyboard.type('ls');
      await page.keyboard.press('Enter');
      await waitText('Enter verbindet neu.');
      assert.deepEqual(writes, []);
    } finally {
      page.off('request', onRequest);
    }
  } finally {
    await sftpOnly.stop();
  }
});

sshTest('a shell killed on the server leaves the grey line with modes reset; Enter reconnects', async () => {
  await saveStore([host('killed')]);
  await fresh();
  await connected('killed');
  await typeLine("printf '\\033[?1049h\\033[?1000h\\033[?2004h'; kill -9 $$");
  await waitStatus('r');
  await waitText('Enter verbindet neu.');
  // Rows of the terminal joined, so a wrapped closing line reads as one.
  const text = (await paneText()).replace(/\n/g, '');
  assert.match(text, /\[\d{2}:\d{2}:\d{2} Verbindung getrennt: Die Sitzung auf dem Server wurde beendet\. Enter verbindet neu\.\]/);
  await until(() => logRecords().some((r) => r.ev === 'modes_after_reset'));
  const after = logRecords()
    .filter((r) => r.ev === 'modes_after_reset')
    .at(-1);
  const beforeReset = logRecords()
    .filter((r) => r.ev === 'modes_before_reset')
    .at(-1);
  assert.equal(beforeReset.data.buffer, 'alternate');
  assert.equal(beforeReset.data.bracketed, true);
  assert.deepEqual(after.data, { buffer: 'normal', mouse: 'none', bracketed: false });
  await shot('closed');
  await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.press('Enter');
  await waitStatus('g');
  assert.ok(logRecords().some((r) => r.ev === 'reconnect_enter'));
});

// Rows of the shown terminal's viewport, trailing blanks cut.
const viewRows = () =>
  page.evaluate(() =>
    [...document.querySelector('.pane:not([hidden]) .xterm-rows').children].map((r) => r.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, '')),
  );

sshTest('the closing line follows the last output, from the normal and from the alternate screen', async () => {
  await saveStore([host('last-line')]);
  await fresh();
  await connected('last-line');
  const cases = [
    ['normal', 'clear; seq 1 60; echo LAST-OUTPUT; exit'],
    ['alternate', "clear; seq 1 60; echo LAST-OUTPUT; printf '\\033[?1049h\\033[2J\\033[HIN-THE-ALTERNATE-SCREEN'; sleep 1; kill -9 $$"],
  ];
  for (const [screen, command] of cases) {
    if (screen !== 'normal') {
      await page.locator('.pane:not([hidden]) .xterm-helper-textarea').focus();
      await page.keyboard.press('Enter');
      await waitStatus('g');
    }
    await typeLine(command);
    await waitStatus('r');
    await waitText('Enter verbindet neu.');
    const rows = await viewRows();
    const at = rows.findIndex((r) => /^\[\d{2}:\d{2}:\d{2} Verbindung getrennt/.test(r));
    assert.ok(at > 0, `${screen}: closing line in ${JSON.stringify(rows)}`);
    // Only the cursor's empty row lies between the last output and the closing line, and the
    // output above it is whole: the closing line overwrote nothing.
    let last = at - 1;
    while (last >= 0 && rows[last] === '') last--;
    assert.ok(at - last <= 2, `${screen}: closing line ${at - last} rows after the last output: ${JSON.stringify(rows)}`);
    assert.match(rows[last], /^(LAST-OUTPUT|logout)$/, `${screen}: ${JSON.stringify(rows)}`);
    const end = rows.indexOf('LAST-OUTPUT');
    assert.deepEqual(rows.slice(end - 3, end), ['58', '59', '60'], `${screen}: ${JSON.stringify(rows)}`);
    assert.equal(rows.filter((r) => r.includes('IN-THE-ALTERNATE-SCREEN')).length, 0);
    await shot(`closing-line-${screen}`);
  }
});

sshTest('three unanswered measurements end the connection with the reason in the closing line', async () => {
  await saveStore([host('frozen')]);
  await fresh();
  await connected('frozen');
  await page.waitForFunction(() => /\d+ ms/.test(document.querySelector('#host-list .ms')?.textContent ?? ''));
  sshd.signalSessions('SIGSTOP');
  try {
    await page.waitForFunction(() => document.querySelector('#host-list .ms')?.textContent === '> 5 s', null, { timeout: 60000 });
    await waitStatus('r');
  } finally {
    sshd.signalSessions('SIGCONT');
  }
  assert.equal(await page.locator('.pane:not([hidden]) .stat').getAttribute('data-tip'), 'Der Server antwortet nicht.');
  const text = (await paneText()).replace(/\n/g, '');
  assert.match(text, /\[\d{2}:\d{2}:\d{2} Verbindung getrennt: Der Server antwortet nicht\. Enter verbindet neu\.\]/);
});

sshTest('closing the window with an open connection asks first', async () => {
  await saveStore([host('open')]);
  await fresh();
  await connected('open');
  const before = destroys.length;
  sockets.at(-1).send(JSON.stringify({ event: 'window:close-requested', payload: null }));
  await waitDialog('Velmora schließen?');
  assert.match(await page.locator('dialog p').textContent(), /^1 offene Verbindung wird getrennt\.$/);
  await page.locator('dialog button', { hasText: 'Abbrechen' }).click();
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(destroys.length, before);
  sockets.at(-1).send(JSON.stringify({ event: 'window:close-requested', payload: null }));
  await waitDialog('Velmora schließen?');
  await page.locator('dialog .btn.dfill').click();
  await until(() => destroys.length > before);
});
