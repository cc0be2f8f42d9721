// The page against a Secret Service that owns its name on a private session bus and never
// answers (tests/secrets/silent_secret_service.py): connecting goes on to the passphrase
// question after the keyring's short bound, the page says once why the keyring was not read,
// and a passphrase to remember is kept for the run with the same reason told.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { openPage, startVelmora } from './lib/velmora.mjs';
import { startSshd, keygen, testUserReady } from './road-lib/sshd.mjs';

const SILENT_SERVICE = path.resolve(import.meta.dirname, '../secrets/silent_secret_service.py');
const SETTINGS = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: 'de' };
const REASON = 'Der Secret Service antwortet nicht (Zeitüberschreitung).';
const UNREAD = `Schlüsselbund nicht gelesen: Velmora fragt, als wäre nichts gespeichert. Grund: ${REASON}`;
const NOT_STORED = `Nicht im Schlüsselbund gespeichert: Velmora behält die Eingabe nur bis zum Beenden und fragt beim nächsten Start wieder. Grund: ${REASON}`;

let session;
let program;
let browser;
let page;
let sshd;
let keyDir;

// The first line a child prints, or a failure with what it said on standard error.
function firstLine(child, what) {
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${what} ended (${code}): ${stderr}`)));
  });
}

before(async () => {
  // A private session bus (its own process group, ended with it) and the silent service on it.
  session = spawn('dbus-run-session', ['--', 'sh', '-c', 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const address = await firstLine(session, 'dbus-run-session');
  const silent = spawn('/usr/bin/python3', [SILENT_SERVICE], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
  session.silent = silent;
  assert.equal(await firstLine(silent, 'the silent Secret Service'), 'ready');

  program = await startVelmora({ env: { DBUS_SESSION_BUS_ADDRESS: address } });
  sshd = await startSshd();
  keyDir = fs.mkdtempSync(path.join(program.home, 'keys-'));
  sshd.authorize(keygen(path.join(keyDir, 'locked'), { passphrase: 'right-phrase' }));
  browser = await openPage(program.url);
  page = browser.page;
  await page.setViewportSize({ width: 1100, height: 700 });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await sshd?.stop();
  session?.silent?.kill();
  if (session?.pid) process.kill(-session.pid, 'SIGTERM');
});

const dialogText = () =>
  page.waitForFunction(() => document.querySelector('dialog')?.textContent ?? false, null, { timeout: 60000 }).then((h) => h.jsonValue());

test('a keyring that never answers costs its bound once: the passphrase is asked, the reason told once', async () => {
  const host = {
    name: 'silent',
    address: '127.0.0.1',
    port: sshd.port,
    user: testUserReady('velmorae2e') ? 'velmorae2e' : 'root',
    key_path: path.join(keyDir, 'locked'),
    tunnels: [],
  };
  const saved = await program.call('store_save', { store: { version: 1, hosts: [host], settings: SETTINGS } });
  assert.ok(saved.ok, JSON.stringify(saved.value));
  await page.goto(program.url);
  await page.waitForSelector('#host-list .host');

  const started = Date.now();
  await page.locator('#host-list .host', { hasText: 'silent' }).locator('.hmain').click();
  // The notice and the questions come one dialog at a time, in any order (the notice comes
  // over the channel, the question with the call's answer), until `last` is shown: the
  // server's key is answered, the notice counted and closed.
  let unread = 0;
  const dialogsUntil = async (last) => {
    for (;;) {
      const text = await dialogText();
      assert.equal(await page.locator('dialog').count(), 1);
      const shown = await page.$('dialog');
      if (text.includes(last)) return text;
      if (text.includes('Unbekannter Host')) {
        await page.locator('dialog button', { hasText: 'Vertrauen und verbinden' }).click();
      } else {
        assert.ok(text.includes(UNREAD), text);
        assert.equal(await page.locator('dialog h2').textContent(), 'Schlüsselbund nicht gelesen');
        unread++;
        await page.locator('dialog .btn.pri').click();
      }
      // The next dialog may follow at once: this one has gone.
      await page.waitForFunction((d) => !d.isConnected, shown);
    }
  };
  await dialogsUntil('Passphrase eingeben');
  // Each try asked the keyring for at most its bound (3 s), where one unanswered call cost 25 s.
  assert.ok(Date.now() - started < 40000, `${Date.now() - started} ms before the question`);

  await page.fill('dialog [name="secret"]', 'right-phrase');
  await page.locator('dialog [name="remember"]').check();
  await page.locator('dialog .btn.pri').click();
  // The server's key is asked about after the passphrase (a locked key file is read first),
  // and the notice may still be waiting its turn.
  const told = await dialogsUntil(NOT_STORED);
  assert.ok(told.includes(NOT_STORED), told);
  assert.equal(await page.locator('dialog h2').textContent(), 'Nicht gespeichert');
  await page.locator('dialog .btn.pri').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.pane:not([hidden]) .stat .dot')?.className === 'dot g', null, { timeout: 30000 });
  assert.equal(unread, 1);
  assert.equal(await page.locator('dialog').count(), 0);
});
