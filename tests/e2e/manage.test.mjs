// The management dialog (settings and what is saved, keys, known hosts, the feedback report to
// a loopback endpoint) and the tunnel popover of a tab, in headless Chromium against the real
// backend, with a real OpenSSH sshd on 127.0.0.1 for the tunnels.
//
// The loopback host has no clipboard (its framework operations answer "not available"), so the
// page's clipboard writes are answered here, as the window host would, and recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { openPage, sleep, startVelmora, trustUntilConnected, until } from './lib/velmora.mjs';
import { startSshd, keygen } from './road-lib/sshd.mjs';

const ARTIFACTS = path.resolve(import.meta.dirname, '../../test-artifacts');
const SETTINGS = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: 'de' };

let program;
let browser;
let page;
let sshd;
let keyDir;
let echo;
let feedback;
// What the feedback endpoint answers next, and the reports it received.
let feedbackAnswer = { status: 200, body: '{"id":"R-1"}' };
const reports = [];
const clipboard = [];
const saves = [];

function listen(server) {
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  feedback = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      reports.push({ headers: req.headers, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      if (feedbackAnswer.drop) {
        req.socket.destroy();
        return;
      }
      res.writeHead(feedbackAnswer.status, { 'Content-Type': 'application/json' });
      res.end(feedbackAnswer.body);
    });
  });
  const feedbackPort = await listen(feedback);
  echo = net.createServer((s) => s.pipe(s));
  echo.port = await listen(echo);

  program = await startVelmora({ env: { VELMORA_FEEDBACK_URL: `http://127.0.0.1:${feedbackPort}/velmora/feedback` } });
  sshd = await startSshd();
  keyDir = fs.mkdtempSync(path.join(program.home, 'keys-'));
  sshd.authorize(keygen(path.join(keyDir, 'plain')));

  browser = await openPage(program.url);
  page = browser.page;
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.route(/\/ipc\/plugin%3Aclipboard%7Cwrite_text/, async (route) => {
    clipboard.push(JSON.parse(route.request().postData()).text);
    await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  page.on('request', (r) => {
    if (r.url().includes('/ipc/store_save')) saves.push(JSON.parse(r.postData()).store);
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await sshd?.stop();
  echo?.close();
  feedback?.close();
});

const host = (name, extra = {}) => ({ name, address: '127.0.0.1', port: sshd.port, user: 'root', key_path: path.join(keyDir, 'plain'), tunnels: [], ...extra });

async function saveStore(hosts, settings = SETTINGS) {
  const r = await program.call('store_save', { store: { version: 1, hosts, settings } });
  assert.ok(r.ok, JSON.stringify(r.value));
}

async function fresh() {
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  await page.waitForSelector('#host-list .host, #host-list .none');
}

const storedSettings = () => JSON.parse(fs.readFileSync(path.join(program.dataDir, 'store.json'), 'utf8')).settings;
const storedHosts = () => JSON.parse(fs.readFileSync(path.join(program.dataDir, 'store.json'), 'utf8')).hosts;
const dialogs = () => page.locator('dialog');
const top = () => page.locator('dialog').last();
async function waitAlert(title) {
  await page.waitForFunction((tt) => [...document.querySelectorAll('dialog h2')].some((h) => h.textContent === tt), title, { timeout: 30000 });
  const text = await top().locator('p').textContent();
  await top().locator('button', { hasText: 'OK' }).click();
  return text;
}

async function openManagement() {
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.waitForSelector('dialog.wide');
}
async function area(name) {
  await page.locator(`dialog.wide .areas [data-area="${name}"]`).click();
}

async function shot(name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `manage-${name}.png`), animations: 'disabled' });
}

// ---------------------------------------------------------------- settings

// Each row changes the fields named in `set` (raising their change event) and states what
// the store holds afterwards: `saved` the three typed settings of a new save, or null for no save.
const VALIDITY = [
  { set: { scrollback: '5000' }, saved: { scrollback: 5000, font_size: 14, paste_dir: '~/velmora-paste' } },
  { set: { scrollback: '150' }, saved: null },
  { set: { font_size: '16' }, saved: null, why: 'an invalid scrollback blocks a valid font size' },
  { set: { scrollback: '1000100' }, saved: null },
  { set: { scrollback: '1000000' }, saved: { scrollback: 1000000, font_size: 16, paste_dir: '~/velmora-paste' }, why: 'correcting applies both' },
  { set: { scrollback: '100' }, saved: { scrollback: 100, font_size: 16, paste_dir: '~/velmora-paste' } },
  { set: { scrollback: '' }, saved: null, why: 'required' },
  { set: { scrollback: '2000' }, saved: { scrollback: 2000, font_size: 16, paste_dir: '~/velmora-paste' } },
  { set: { font_size: '7' }, saved: null },
  { set: { font_size: '41' }, saved: null },
  { set: { font_size: '12.5' }, saved: null },
  { set: { font_size: '8' }, saved: { scrollback: 2000, font_size: 8, paste_dir: '~/velmora-paste' } },
  { set: { font_size: '40' }, saved: { scrollback: 2000, font_size: 40, paste_dir: '~/velmora-paste' } },
  { set: { paste_dir: '   ' }, saved: null, why: 'blank upload folder' },
  { set: { font_size: '12' }, saved: null, why: 'a blank upload folder blocks the font size' },
  { set: { paste_dir: '  ~/up loads  ' }, saved: { scrollback: 2000, font_size: 12, paste_dir: '~/up loads' }, why: 'stored trimmed' },
  { set: { font_size: '12' }, saved: null, why: 'unchanged value: no save' },
  { set: { paste_dir: '~/up loads' }, saved: null, why: 'same after trimming: no save' },
];

test('settings: what is saved after each change and what is not', async () => {
  await saveStore([]);
  await fresh();
  await openManagement();
  assert.equal(await page.locator('dialog.wide .areas h2').textContent(), 'Verwaltung');
  assert.deepEqual(await page.locator('dialog.wide .areas .navbtn').allTextContents(), ['Einstellungen', 'Spracheingabe', 'Schlüssel', 'Bekannte Hosts']);
  assert.equal(await page.locator('dialog.wide .areas .navbtn.on').textContent(), 'Einstellungen');
  assert.equal(await page.locator('dialog.wide section[data-area="settings"]').isVisible(), true);
  assert.equal(await page.locator('dialog.wide [name="language"]').inputValue(), 'de');
  await page.waitForFunction(() => /^Version \d/.test(document.querySelector('dialog .version .sname').textContent));
  await shot('settings');

  for (const [n, row] of VALIDITY.entries()) {
    const before = saves.length;
    for (const [name, value] of Object.entries(row.set)) {
      await page.fill(`dialog.wide [name="${name}"]`, value);
      await page.dispatchEvent(`dialog.wide [name="${name}"]`, 'change');
    }
    const label = `row ${n} ${JSON.stringify(row.set)} ${row.why ?? ''}`;
    if (row.saved === null) {
      await sleep(300);
      assert.equal(saves.length, before, `${label}: nothing saved`);
    } else {
      await until(() => saves.length > before, `${label}: a save`);
      const typed = () => {
        const s = storedSettings();
        return { scrollback: s.scrollback, font_size: s.font_size, paste_dir: s.paste_dir };
      };
      await until(() => JSON.stringify(typed()) === JSON.stringify(row.saved), label, 5000).catch(() => {});
      assert.deepEqual(typed(), row.saved, label);
      assert.equal(saves.length, before + 1, `${label}: one save`);
    }
  }
  // Invalid fields carry the style of invalid fields; nothing else is said.
  await page.fill('dialog.wide [name="scrollback"]', '150');
  assert.equal(await page.evaluate(() => document.querySelector('dialog [name="scrollback"]').checkValidity()), false);
  // Enter in a field leaves the dialog open; a value typed and closed at once with Escape counts.
  await page.fill('dialog.wide [name="scrollback"]', '3000');
  await page.locator('dialog.wide [name="scrollback"]').press('Enter');
  assert.equal(await dialogs().count(), 1);
  await until(() => storedSettings().scrollback === 3000, 'Enter applies');
  await page.fill('dialog.wide [name="font_size"]', '18');
  const before = saves.length;
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
  await until(() => saves.length > before && storedSettings().font_size === 18, 'apply after closing');
  // The terminal settings reached the page's store: a second opening shows them.
  await openManagement();
  assert.equal(await page.locator('dialog.wide [name="font_size"]').inputValue(), '18');
  assert.equal(await page.locator('dialog.wide [name="paste_dir"]').inputValue(), '~/up loads');
  await page.locator('dialog.wide .acts button', { hasText: 'Schließen' }).click();
  await page.waitForSelector('dialog', { state: 'detached' });
});

test('settings: the language is saved at once; the page reloads without connections', async () => {
  await saveStore([], { ...SETTINGS, language: 'de' });
  await fresh();
  await openManagement();
  const before = saves.length;
  await page.selectOption('dialog.wide [name="language"]', 'de');
  await page.dispatchEvent('dialog.wide [name="language"]', 'change');
  await until(() => saves.length > before, 'a save of the same language');
  assert.equal(await page.locator('dialog.wide section[data-area="settings"] .set.lang .hint').textContent(), 'Automatisch folgt der Sprache des Systems');
  await page.selectOption('dialog.wide [name="language"]', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en' && !document.querySelector('dialog'), null, { timeout: 15000 });
  assert.equal(storedSettings().language, 'en');
  assert.equal(await page.locator('.sidefoot [data-do="settings"]').textContent(), 'Settings');
  await saveStore([], SETTINGS);
});

test('settings: version check, data folder, licence texts and the voice area keep their places', async () => {
  await saveStore([]);
  await fresh();
  await openManagement();
  // The loopback host has no updater: the check fails and says so.
  await page.locator('dialog.wide .check-update').click();
  await page.waitForFunction(() => document.querySelector('dialog .version .hint').textContent.startsWith('Prüfung fehlgeschlagen'));
  assert.equal(await page.locator('dialog.wide .check-update').isEnabled(), true);
  const labels = await page.locator('dialog.wide section[data-area="settings"] .set .sname').allTextContents();
  assert.equal(labels.length, 7);
  assert.deepEqual(
    [labels[0], labels[1], labels[2], labels[3], labels[5], labels[6]],
    ['Sprache', 'Scrollback', 'Schriftgröße', 'Ordner für Uploads ins Terminal', 'Datenordner', 'Lizenzen'],
  );
  // Both commands would start the desktop's opener; here they are answered by the test, the
  // licence texts with a failure, which the page shows as an alert "Lizenzen".
  const opened = [];
  const stand = async (route) => {
    const cmd = route.request().url().split('/ipc/')[1];
    opened.push(cmd);
    await route.fulfill(
      cmd === 'open_licenses'
        ? { status: 400, contentType: 'application/json', body: JSON.stringify('Lizenzdatei fehlt') }
        : { status: 200, contentType: 'application/json', body: 'null' },
    );
  };
  await page.route(/\/ipc\/open_(data_dir|licenses)$/, stand);
  await page.locator('dialog.wide .data-dir').click();
  await until(() => opened.length === 1, 'open_data_dir');
  await page.locator('dialog.wide .licenses').click();
  assert.equal(await waitAlert('Lizenzen'), 'Lizenzdatei fehlt');
  await page.unroute(/\/ipc\/open_(data_dir|licenses)$/, stand);
  assert.deepEqual(opened, ['open_data_dir', 'open_licenses']);
  assert.equal(await dialogs().count(), 1, 'the data folder reports nothing');
  await area('voice');
  assert.equal(await page.locator('dialog.wide .navbtn.on').textContent(), 'Spracheingabe');
  assert.equal(await page.locator('dialog.wide section[data-area="voice"] h3').textContent(), 'Spracheingabe');
  assert.equal(await page.locator('dialog.wide section[data-area="settings"]').isHidden(), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
});

// ---------------------------------------------------------------- keys and known hosts

test('keys: generate opens its public key, copy, delete; a missing key file is listed', async () => {
  const sshDir = path.join(program.home, 'ssh');
  const missing = path.join(program.home, 'gone', 'id_missing');
  // An encrypted key without its .pub file: listed with its lock mark; its public part is read
  // from the private key file, where the OpenSSH format keeps it in clear.
  fs.mkdirSync(sshDir, { recursive: true, mode: 0o700 });
  const lockedPub = keygen(path.join(sshDir, 'id_locked'), { passphrase: 'secret phrase' }).trim();
  fs.rmSync(path.join(sshDir, 'id_locked.pub'));
  await saveStore([host('<b>web</b>', { key_path: missing }), host('db', { key_path: missing })]);
  await fresh();
  await openManagement();
  await area('keys');
  const card = page.locator('dialog.wide .cards .card');
  await until(async () => (await card.count()) === 2, 'the missing and the locked key');
  const gone = card.filter({ hasText: 'id_missing' });
  assert.match(await gone.textContent(), /Datei fehlt oder ist kein lesbarer Schlüssel: .*id_missing/);
  // Host names are text, never markup.
  assert.match(await gone.textContent(), /Genutzt von <b>web<\/b>, db/);
  assert.equal(await gone.locator('button').count(), 0);
  const locked = card.filter({ hasText: 'id_locked' });
  assert.equal(await locked.locator('.locked').textContent(), 'mit Passphrase');
  assert.match(await locked.locator('.badge').textContent(), /ED25519/i);
  assert.match(await locked.textContent(), /Von keinem Host genutzt/);
  await locked.locator('.top [data-act="copy"]').click();
  await until(() => clipboard.length > 0, 'the locked key copied');
  assert.equal(clipboard.at(-1).split(' ').slice(0, 2).join(' '), lockedPub.split(' ').slice(0, 2).join(' '));

  await page.locator('dialog.wide .new-key').click();
  await page.waitForSelector('dialog >> text=Neuer Schlüssel');
  // A name with a leading dot, or differing passphrases, keep the dialog open.
  await top().locator('[name="name"]').fill('.hidden');
  await top().locator('button', { hasText: 'Erzeugen' }).click();
  assert.equal(await dialogs().count(), 2);
  await top().locator('[name="name"]').fill('id_ed25519_velmora');
  await top().locator('[name="passphrase"]').fill('one');
  await top().locator('[name="repeat"]').fill('two');
  assert.equal(
    await top()
      .locator('[name="repeat"]')
      .evaluate((e) => e.validationMessage),
    'Die Passphrasen stimmen nicht überein.',
  );
  await top().locator('button', { hasText: 'Erzeugen' }).click();
  assert.equal(await dialogs().count(), 2);
  await top().locator('[name="passphrase"]').fill('');
  await top().locator('[name="repeat"]').fill('');
  await top().locator('[name="name"]').press('Enter');
  await until(async () => (await card.count()) === 3, 'the new key card');
  const made = card.filter({ hasText: 'id_ed25519_velmora' });
  await until(async () => made.locator('.pub').isVisible(), 'its public key panel');
  const pub = fs.readFileSync(path.join(sshDir, 'id_ed25519_velmora.pub'), 'utf8').trim();
  assert.equal((await made.locator('.pub .fp').textContent()).trim(), pub);
  assert.equal(await made.locator('[data-act="show"]').getAttribute('aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'show');
  await shot('keys');

  // Show again closes; copy writes the public key and turns the button green for a moment.
  await made.locator('[data-act="show"]').click();
  await until(async () => made.locator('.pub').isHidden(), 'the panel closed');
  assert.equal(await made.locator('[data-act="show"]').getAttribute('aria-expanded'), 'false');
  await made.locator('.top [data-act="copy"]').click();
  await until(async () => (await made.locator('.top [data-act="copy"]').getAttribute('class')).includes('ok'), 'copy confirmed');
  assert.equal(clipboard.at(-1).trim(), pub);
  await until(async () => !(await made.locator('.top [data-act="copy"]').getAttribute('class')).includes('ok'), 'green ends', 5000);

  // The same name again: refused, nothing overwritten.
  await page.locator('dialog.wide .new-key').click();
  await page.waitForSelector('dialog >> text=Neuer Schlüssel');
  await top().locator('button', { hasText: 'Erzeugen' }).click();
  assert.match(await waitAlert('Schlüssel nicht erzeugt'), /gibt es schon/);
  assert.equal(fs.readFileSync(path.join(sshDir, 'id_ed25519_velmora.pub'), 'utf8').trim(), pub);

  // Delete: "Abbrechen" is focused; then "Endgültig löschen".
  await made.locator('[data-act="delete"]').click();
  await page.waitForSelector('dialog.warn');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen');
  assert.match(await top().textContent(), /Kein Host in Velmora verwendet diesen Schlüssel\./);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.warn', { state: 'detached' });
  assert.ok(fs.existsSync(path.join(sshDir, 'id_ed25519_velmora')));
  await made.locator('[data-act="delete"]').click();
  await page.locator('dialog.warn button', { hasText: 'Endgültig löschen' }).click();
  await until(async () => (await card.count()) === 2, 'the card gone');
  assert.equal(fs.existsSync(path.join(sshDir, 'id_ed25519_velmora')), false);
  assert.equal(fs.existsSync(path.join(sshDir, 'id_ed25519_velmora.pub')), false);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.area), 'keys');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
});

test('known hosts: listed, removed without a question, and the empty note', async () => {
  const hostPub = fs.readFileSync(`${sshd.hostKeyPath}.pub`, 'utf8').trim().split(' ').slice(0, 2).join(' ');
  fs.writeFileSync(path.join(program.dataDir, 'known_hosts'), `[127.0.0.1]:${sshd.port} ${hostPub}\n[<i>x</i>.example]:2222 ${hostPub}\n`);
  await saveStore([]);
  await fresh();
  await openManagement();
  await area('known');
  const rows = page.locator('dialog.wide .known .krow:not(.th)');
  await until(async () => (await rows.count()) === 2, 'two known hosts');
  const addresses = await rows.locator('.n').allTextContents();
  assert.deepEqual(addresses.sort(), ['127.0.0.1', '<i>x</i>.example']);
  assert.match(await rows.first().locator('.a').textContent(), /^SHA256:/);
  await shot('known');
  await rows.filter({ hasText: '<i>x</i>.example' }).locator('button', { hasText: 'Entfernen' }).click();
  await until(async () => (await rows.count()) === 1, 'one left');
  assert.equal(await dialogs().count(), 1);
  assert.doesNotMatch(fs.readFileSync(path.join(program.dataDir, 'known_hosts'), 'utf8'), /example/);
  await rows.first().locator('button').click();
  await page.waitForSelector('dialog.wide .known .none');
  assert.match(await page.locator('dialog.wide .known .none').textContent(), /Noch keine bekannten Hosts\./);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.area), 'known');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
});

// ---------------------------------------------------------------- feedback

async function sendFeedback(message, { logs = true, contact = '' } = {}) {
  await page.locator('dialog.wide .report-bug').click();
  await page.waitForSelector('dialog >> text=Beschreibe kurz');
  await top().locator('[name="message"]').fill(message);
  if (contact) await top().locator('[name="contact"]').fill(contact);
  if (!logs) await top().locator('[name="include_logs"]').uncheck();
  await top().locator('button', { hasText: 'Bericht senden' }).click();
}

test('feedback: sent with and without the log, each failure shown', async () => {
  await saveStore([]);
  await fresh();
  await openManagement();

  // The preview reads the log; a second click hides it. Cancel sends nothing.
  await page.locator('dialog.wide .report-bug').click();
  await page.waitForSelector('dialog >> text=Beschreibe kurz');
  await top().locator('.preview-log').click();
  await until(async () => top().locator('.log-box').isVisible(), 'the log preview');
  assert.match(await top().locator('.log-box').textContent(), /feedback_open/);
  await top().locator('.preview-log').click();
  assert.equal(await top().locator('.log-box').isHidden(), true);
  // An empty description does not close the dialog.
  await top().locator('button', { hasText: 'Bericht senden' }).click();
  assert.equal(await dialogs().count(), 2);
  await top().locator('button', { hasText: 'Abbrechen' }).click();
  assert.equal(reports.length, 0);

  feedbackAnswer = { status: 200, body: '{"id":"R-42"}' };
  await sendFeedback('Der Tunnel <b>hing</b>', { contact: 'me@example.org' });
  assert.equal(await waitAlert('Bericht gesendet'), 'Danke! Dein Bericht wurde unter der Nummer R-42 übertragen.');
  assert.equal(reports.length, 1);
  assert.equal(reports[0].body.message, 'Der Tunnel <b>hing</b>');
  assert.equal(reports[0].body.contact, 'me@example.org');
  assert.match(reports[0].body.logs, /feedback_open/);

  await sendFeedback('Ohne Protokoll', { logs: false });
  await waitAlert('Bericht gesendet');
  assert.equal(reports[1].body.logs, '');

  const failures = [
    [{ status: 202, body: '{"id":"x"}' }, 'Grund', 'Der Server hat den Bericht abgelehnt. Versuch es später noch einmal.'],
    [{ status: 500, body: 'nope' }, 'Grund', 'Der Bericht ließ sich nicht senden. Prüfe deine Internetverbindung.'],
    [{ status: 200, body: '<html>' }, 'Grund', 'Ungültige Antwort vom Server.'],
    [{ drop: true }, 'Grund', 'Der Bericht ließ sich nicht senden. Prüfe deine Internetverbindung.'],
    [{ status: 200, body: '{"id":"x"}' }, '    ', 'Bitte beschreibe kurz, was passiert ist.'],
    [{ status: 200, body: '{"id":"x"}' }, 'x'.repeat(10001), 'Der Text ist zu lang.'],
  ];
  for (const [answer, message, text] of failures) {
    feedbackAnswer = answer;
    await sendFeedback(message, { logs: false });
    assert.equal(await waitAlert('Senden fehlgeschlagen'), text);
  }
  // The last alert goes a moment after its OK is clicked.
  await until(async () => (await dialogs().count()) === 1, 'only the management dialog left');
  const log = fs.readFileSync(path.join(program.dataDir, 'logs', 'current.jsonl'), 'utf8');
  assert.match(log, /"ev":"feedback_open"/);
  await page.keyboard.press('Escape');
});

// ---------------------------------------------------------------- tunnels

async function connect(name) {
  await page.locator('#host-list .host', { hasText: name }).locator('.hmain').click();
  return trustUntilConnected(page);
}

const pane = () => page.locator('.pane:not([hidden])');
async function openPopover() {
  if (await pane().locator('.tun-pop').isHidden()) await pane().locator('.tun').click();
  await pane().locator('.tun-pop').waitFor();
}

// Sends bytes through 127.0.0.1:port and resolves with what comes back.
function roundTrip(port, payload) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    const got = [];
    let n = 0;
    s.on('data', (d) => {
      got.push(d);
      n += d.length;
      if (n >= payload.length) {
        s.end();
        resolve(Buffer.concat(got));
      }
    });
    s.on('error', reject);
    s.setTimeout(15000, () => {
      s.destroy();
      reject(new Error('no echo'));
    });
    s.write(payload);
  });
}

// The port in the route line of the first row (shown under a named tunnel's label).
const runningPort = async () => Number((await pane().locator('.trow .tinfo .hint.mono').first().textContent()).match(/^127\.0\.0\.1:(\d+) /)[1]);

test('tunnels: auto-start on every connect with the answered port; two tabs of a host in step; a temporary tunnel carries bytes', async () => {
  const saved = { kind: 'local', name: 'echo <i>', listen_port: 0, target_host: '127.0.0.1', target_port: echo.port, auto_start: true };
  await saveStore([host('tun', { tunnels: [saved] })]);
  await fresh();
  await connect('tun');
  await until(async () => (await pane().locator('.tun').textContent()) === 'Tunnel (1)', 'the auto-started tunnel counted');
  await openPopover();
  const first = await runningPort();
  assert.ok(first > 0, 'the answered port is shown, not 0');
  assert.equal(await pane().locator('.trow .tnm b').textContent(), 'echo <i>');
  assert.equal(await pane().locator('.trow .sw').getAttribute('aria-checked'), 'true');
  const data = Buffer.from('through the saved tunnel\n'.repeat(100));
  assert.deepEqual(await roundTrip(first, data), data);
  // Copy gives the running port.
  await pane().locator('.trow .copy').click();
  await until(async () => (await pane().locator('.sbar .smsg').textContent()) === `127.0.0.1:${first} kopiert`, 'copy status');
  assert.equal(clipboard.at(-1), `127.0.0.1:${first}`);
  await shot('tunnels');

  // A second tab of the host connects: its own auto-start on its own answered port.
  // A click within a second of a connect shows that tab again instead of opening another.
  await sleep(1100);
  await page.locator('#host-list .host', { hasText: 'tun' }).locator('.hmain').click();
  await until(async () => (await page.locator('.pane').count()) === 2, 'a second tab');
  await page.waitForFunction(() => document.querySelector('.pane:not([hidden]) .stat .dot')?.className === 'dot g', null, { timeout: 60000 });
  await until(async () => (await pane().locator('.tun').textContent()) === 'Tunnel (1)', 'second tab auto-start');
  await openPopover();
  const second = await runningPort();
  assert.notEqual(second, first);
  assert.deepEqual(await roundTrip(second, data), data);

  // The second tab edits the saved tunnel in place: the first tab's running copy stops, the
  // second restarts it with the new values.
  await pane().locator('.trow .edit-t').click();
  await page.waitForSelector('dialog >> text=Tunnel bearbeiten');
  assert.equal(await top().locator('[name="listen_port"]').inputValue(), '', 'a stored port 0 shows empty');
  const fixed = await new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => r(p));
    });
  });
  await top().locator('[name="listen_port"]').fill(String(fixed));
  await top().locator('[name="name"]').fill('echo fixed');
  await top().locator('button', { hasText: 'Speichern' }).click();
  await until(async () => (await pane().locator('.sbar .smsg').textContent()) === `Tunnel läuft auf Port ${fixed}`, 'restarted');
  await until(() => storedHosts()[0].tunnels?.[0]?.listen_port === fixed, 'stored');
  assert.deepEqual(await roundTrip(fixed, data), data);
  await page.locator('.tab .tmain').first().click();
  await until(async () => (await pane().locator('.tun').textContent()) === 'Tunnel', 'the first tab stopped its copy');
  await assert.rejects(roundTrip(first, data));

  // The first tab adds a temporary tunnel and switches it on: bytes go end to end.
  await openPopover();
  await pane().locator('.tun-pop [data-act="add"]').click();
  await page.waitForSelector('dialog >> text=Neuer Tunnel');
  const tempPort = await new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => r(p));
    });
  });
  await top().locator('[name="listen_port"]').fill(String(tempPort));
  await top().locator('[name="target_port"]').fill(String(echo.port));
  await top().locator('[name="save"]').uncheck();
  await top().locator('[name="target_port"]').press('Enter');
  await page.waitForSelector('dialog', { state: 'detached' });
  const tempRow = pane().locator('.trow', { hasText: 'nur diese Sitzung' });
  await tempRow.locator('.sw').click();
  await until(async () => (await pane().locator('.sbar .smsg').textContent()) === `Tunnel läuft auf Port ${tempPort}`, 'temp started');
  const big = Buffer.alloc(256 * 1024, 7);
  for (let i = 0; i < big.length; i++) big[i] = i % 251;
  assert.deepEqual(await roundTrip(tempPort, big), big);
  assert.equal(storedHosts()[0].tunnels.length, 1, 'a temporary tunnel is not stored');
  assert.equal(await pane().locator('.tun').textContent(), 'Tunnel (1)');

  // The saved tunnel's port is taken by the second tab: starting it here fails on its row,
  // the header button turns red.
  await pane().locator('.trow', { hasText: 'echo fixed' }).locator('.sw').click();
  await until(async () => (await pane().locator('.tun').getAttribute('class')).includes('err'), 'red header');
  assert.equal(await pane().locator('.sbar').getAttribute('class'), 'sbar err');
  assert.equal(await pane().locator('.trow', { hasText: 'echo fixed' }).locator('.hint.err').count(), 1);

  // Deleting the saved tunnel in the second tab removes it from the first tab's list too.
  await page.locator('.tab .tmain').nth(1).click();
  await openPopover();
  await pane().locator('.trow', { hasText: 'echo fixed' }).locator('.del').click();
  await until(() => (storedHosts()[0].tunnels ?? []).length === 0, 'removed from the store');
  await page.locator('.tab .tmain').first().click();
  await openPopover();
  assert.equal(await pane().locator('.trow').count(), 1);
  assert.equal(await pane().locator('.tun').getAttribute('class'), 'btn sm tun on');

  // Another language while connections are open: saved, no reload, the hint says when it applies.
  await page.locator('.sidefoot [data-do="settings"]').click();
  await page.waitForSelector('dialog.wide');
  await page.selectOption('dialog.wide [name="language"]', 'en');
  await page.waitForFunction(() => document.querySelector('dialog section[data-area="settings"] .set.lang .hint').textContent.startsWith('Gespeichert.'));
  assert.equal(
    await page.locator('dialog.wide section[data-area="settings"] .set.lang .hint').textContent(),
    'Gespeichert. Es sind noch Verbindungen offen: Die Sprache gilt ab dem nächsten Start von Velmora.',
  );
  assert.equal(storedSettings().language, 'en');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  await page.selectOption('dialog.wide [name="language"]', 'de');
  await page.waitForFunction(
    () => document.querySelector('dialog section[data-area="settings"] .set.lang .hint').textContent === 'Automatisch folgt der Sprache des Systems',
  );
  await until(() => storedSettings().language === 'de', 'language back');
  await page.keyboard.press('Escape');
});
