// The file manager and the uploads of a tab in headless Chromium against the real backend over
// the loopback host and a real OpenSSH sshd on 127.0.0.1. The remote folder is a scratch
// folder on this machine, so what the page did is checked on the disk itself.
//
// The framework's open and save dialogs are native windows in the real program; here the
// page's calls to them are answered by the test, and dropped files arrive as the window
// host's drag-and-drop event on the page's channel socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, startVelmora, until } from './lib/velmora.mjs';
import { startSshd, keygen } from './road-lib/sshd.mjs';
import { distinctColours } from './page-lib/png.mjs';

const ARTIFACTS = path.resolve(import.meta.dirname, '../../test-artifacts');
const XSS = '<img src=x onerror=alert(1)>';

let program;
let browser;
let page;
let sshd;
let scratch;
let keyDir;
let skipReason = '';
// Commands that other parts of the program bring, and whether this build has them yet.
const missing = {};
let xvfb = null;
let editorLog = '';
const problems = [];
const alerts = [];
const sockets = [];
// What the next framework dialog answers: a path, a list of paths, or null.
let dialogAnswer = null;
const dialogCalls = [];

const settings = () => ({
  scrollback: 10000, font_size: 14, paste_dir: path.join(scratch, 'paste'), voice_model: '', voice_lang: '', language: 'de',
});
const HOST = () => ({
  name: 'files', address: '127.0.0.1', port: sshd.port, user: os.userInfo().username, key_path: path.join(keyDir, 'id'), tunnels: [],
});

// A private X display for the program's clipboard; its number once Xvfb is ready.
function startXvfb() {
  return new Promise((resolve) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '640x480x24'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ child, display: `:${out.trim()}` });
    });
    child.once('error', () => resolve(null));
    child.once('exit', () => resolve(null));
  });
}

// The desktop's default program for plain text, as the desktop configures it: a script that
// notes which file it was asked to open.
function textEditor(dataHome) {
  const apps = path.join(dataHome, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const script = path.join(dataHome, 'editor.sh');
  const log = path.join(dataHome, 'opened.txt');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(apps, 'velmora-e2e-editor.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E editor\nExec=${script} %f\nMimeType=text/plain;\n`);
  fs.writeFileSync(path.join(apps, 'mimeapps.list'), '[Default Applications]\ntext/plain=velmora-e2e-editor.desktop\n');
  return log;
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  xvfb = await startXvfb();
  const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-files-share-'));
  editorLog = textEditor(dataHome);
  program = await startVelmora({ env: { XDG_DATA_HOME: dataHome, ...(xvfb ? { DISPLAY: xvfb.display } : {}) } });
  program.dataHome = dataHome;
  sshd = await startSshd();
  keyDir = fs.mkdtempSync(path.join(program.home, 'keys-'));
  sshd.authorize(keygen(path.join(keyDir, 'id')));
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-files-'));
  const probe = await program.call('sftp_list', { id: 0, path: null });
  if (!probe.ok && String(probe.value).includes('noch nicht verfügbar')) skipReason = 'sftp_list is not wired yet';
  const ch = '__channel__:999999';
  const probeArgs = {
    id: 0, transfer: 0, local: '/nonexistent', remote: '/nonexistent', dir: '/nonexistent', name: 'x.png', tabKey: 0, onProgress: ch, onEvent: ch,
  };
  for (const cmd of ['sftp_upload', 'sftp_download', 'paste_file', 'paste_image', 'edit_open']) {
    const r = await program.call(cmd, probeArgs);
    if (!r.ok && String(r.value).includes('noch nicht verfügbar')) missing[cmd] = true;
  }
  const saved = await program.call('store_save', { store: { version: 1, hosts: [HOST()], settings: settings() } });
  assert.ok(saved.ok, JSON.stringify(saved.value));

  browser = await openPage(program.url);
  page = browser.page;
  await page.setViewportSize({ width: 1100, height: 700 });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(msg.text()); });
  page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss().catch(() => {}); });
  await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  // The window host's text clipboard: empty, so a paste goes the upload way.
  await page.route(/\/ipc\/plugin%3Aclipboard%7Cread_text/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '""' }));
  await page.route(/\/ipc\/plugin%3Adialog%7C(open|save)/, (route) => {
    dialogCalls.push({ url: route.request().url(), args: route.request().postDataJSON() });
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(dialogAnswer) });
  });
  await page.routeWebSocket(/\/ipc\/channels/, (ws) => { ws.connectToServer(); sockets.push(ws); });
  await page.goto(program.url);
  await page.waitForSelector('#host-list .host');
  await until(() => sockets.length > 0, 'the channel socket');
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await sshd?.stop();
  xvfb?.child.kill();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  if (program?.dataHome) fs.rmSync(program.dataHome, { recursive: true, force: true });
});

function sshTest(name, fn, needs = []) {
  test(name, async (t) => {
    if (skipReason) { t.skip(skipReason); return; }
    const absent = needs.filter((cmd) => missing[cmd]);
    if (absent.length) { t.skip(`not in this build yet: ${absent.join(', ')}`); return; }
    await fn(t);
  });
}

// ---- helpers -----------------------------------------------------------------------------

const FM = '.pane:not([hidden]) .files';
const rowNames = () => page.locator(`${FM} .list .row .n`).allTextContents();
const status = () => page.evaluate((fm) => {
  const s = document.querySelector(`${fm} .sbar`);
  return { text: s.querySelector('.smsg').textContent, cls: s.className };
}, FM);
const waitStatus = (re) => page.waitForFunction(([fm, src]) => new RegExp(src).test(document.querySelector(`${fm} .sbar .smsg`)?.textContent ?? ''),
  [FM, re.source], { timeout: 60000 });
const waitDialog = (text) => page.waitForFunction((x) => document.querySelector('dialog')?.textContent.includes(x), text, { timeout: 30000 });
const row = (name) => page.locator(`${FM} .list .row`).filter({ has: page.locator('.n', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });
const dlgTitle = () => page.locator('dialog h2').textContent();

async function shot(name) {
  const file = path.join(ARTIFACTS, `files-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// Connects the host (trusting its key once) and shows the tab's file manager.
let connected = false;
async function openFiles() {
  if (!connected) {
    await page.locator('#host-list .host .hmain').first().click();
    for (;;) {
      const seen = await page.waitForFunction(() => {
        const d = document.querySelector('dialog');
        if (d) return d.textContent;
        return document.querySelector('.pane:not([hidden]) .stat .dot')?.className === 'dot g' ? 'connected' : false;
      }, null, { timeout: 60000 }).then((h) => h.jsonValue());
      if (seen === 'connected') break;
      assert.match(seen, /Unbekannter Host/);
      await page.locator('dialog button', { hasText: 'Vertrauen und verbinden' }).click();
      await page.waitForSelector('dialog', { state: 'detached' });
    }
    connected = true;
  }
  if (await page.locator(FM).isVisible()) return;
  // Every switch to the view lists its folder again; wait until that listing has replaced the
  // rows, so it cannot overwrite what the test types next.
  await page.evaluate((fm) => {
    for (const c of document.querySelector(`${fm} .list`)?.children ?? []) c.dataset.stale = '1';
  }, '.pane:not([hidden]) .files');
  await page.locator('.pane:not([hidden]) [data-view="files"]').click();
  // (A folder that has gone meanwhile fails to list and leaves the rows: that ends it too.)
  await page.waitForFunction((fm) => {
    const l = document.querySelector(`${fm} .list`);
    const failed = document.querySelector(`${fm} .sbar.err`);
    return l && l.children.length > 0 && (failed || !l.querySelector('[data-stale], .dot.a'));
  }, FM, { timeout: 30000 });
}

// Lists a folder through the path field, and waits until the view has built its rows anew for
// it. A listing still under way when the field is typed into (the one every switch to the view
// or a new connection starts) writes its own path into the field when it ends, and Enter while
// it runs is ignored; so this types again until the view shows the folder.
async function go(folder) {
  const shows = () => page.waitForFunction(([fm, f]) => document.querySelector(`${fm} .path`).value === f
    && !document.querySelector(`${fm} .list [data-stale], ${fm} .list .dot.a`), [FM, folder], { timeout: 3000 }).then(() => true, () => false);
  for (let i = 0; i < 10; i++) {
    await page.evaluate((fm) => { for (const c of document.querySelector(`${fm} .list`).children) c.dataset.stale = '1'; }, FM);
    await page.fill(`${FM} .path`, folder);
    await page.press(`${FM} .path`, 'Enter');
    if (await shows()) return;
  }
  throw new Error(`the view shows ${await page.locator(`${FM} .path`).inputValue()}, not ${folder}; status ${JSON.stringify(await status())}`);
}

// Runs `act` and waits until the list has been built anew.
async function relisted(act) {
  await page.evaluate((fm) => { for (const c of document.querySelector(`${fm} .list`).children) c.dataset.stale = '1'; }, FM);
  await act();
  await page.waitForFunction((fm) => !document.querySelector(`${fm} .list [data-stale]`), FM, { timeout: 30000 });
}

// A fresh remote folder below the scratch folder, filled by `fill`, listed in the view.
async function folder(name, fill = () => {}) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  fill(dir);
  await openFiles();
  await go(dir);
  return dir;
}

function drop(paths) {
  for (const type of ['enter', 'drop']) {
    sockets.at(-1).send(JSON.stringify({ event: 'window:drag-drop', payload: { type, paths, position: { x: 500, y: 400 } } }));
  }
}

// ---- without a connection ------------------------------------------------------------------

test('page helpers: sizes, dates and the sort order', async () => {
  const out = await page.evaluate(async () => {
    const f = await import('/views/files-format.js');
    const { imageName } = await import('/views/uploads.js');
    const entries = [
      { name: 'b', is_dir: false, size: 5, modified: 2 }, { name: 'A', is_dir: false, size: 5, modified: 1 },
      { name: 'z', is_dir: true, size: 10, modified: 0 }, { name: 'y', is_dir: true, size: 20, modified: 3 },
      { name: 'a', is_dir: false, size: 1, modified: 9 },
    ];
    const order = (col, dir) => f.sortEntries([...entries], { col, dir }).map((e) => e.name).join('');
    return {
      sizes: [0, 1023, 1024, 1536, 1048576 * 5.25, 1024 ** 5 * 3].map(f.size),
      date: f.date(new Date(2024, 2, 5, 14, 7).getTime() / 1000),
      noDate: f.date(0),
      byName: order('name', 1), byNameDown: order('name', -1),
      bySize: order('size', 1), bySizeDown: order('size', -1), byTime: order('modified', 1),
      exec: ['a.EXE', 'run.ps1', 'x.exe.txt', 'exe', 'setup.Msi'].map((n) => f.EXEC_EXT.test(n)),
      joined: [f.join('/', 'etc'), f.join('/srv', 'a b')],
      image: imageName(new Date(2026, 10, 12, 23, 14, 5)),
    };
  });
  assert.deepEqual(out.sizes, ['0 B', '1.023 B', '1 KB', '1,5 KB', '5,3 MB', '3.072 TB']);
  assert.equal(out.date, '05.03.2024 14:07');
  assert.equal(out.noDate, '');
  // Folders first in both directions; names equal but for case keep their order.
  assert.equal(out.byName, 'yzAab');
  assert.equal(out.byNameDown, 'zybAa');
  assert.equal(out.bySize, 'zyaAb');
  assert.equal(out.bySizeDown, 'yzbAa');
  assert.equal(out.byTime, 'zyAba');
  assert.deepEqual(out.exec, [true, true, false, false, true]);
  assert.deepEqual(out.joined, ['/etc', '/srv/a b']);
  assert.equal(out.image, 'bild-2026-11-12-231405.png');
});

// ---- with sshd -----------------------------------------------------------------------------

sshTest('listing: order, sorting, selection, names as text, links, disk label and navigation', async () => {
  const dir = await folder('list', (d) => {
    fs.mkdirSync(path.join(d, 'b-dir'));
    fs.mkdirSync(path.join(d, 'A-dir'));
    fs.writeFileSync(path.join(d, 'A-dir', 'inner.txt'), 'x');
    fs.symlinkSync(path.join(d, 'A-dir'), path.join(d, 'link-to-dir'));
    fs.writeFileSync(path.join(d, 'zeta.txt'), 'z'.repeat(10));
    fs.writeFileSync(path.join(d, 'Alpha.txt'), 'a'.repeat(2000));
    fs.writeFileSync(path.join(d, 'mid.bin'), Buffer.alloc(1536));
    fs.writeFileSync(path.join(d, XSS), 'careful');
    fs.chmodSync(d, 0o750);
  });
  assert.deepEqual(await rowNames(), ['A-dir', 'b-dir', 'link-to-dir', XSS, 'Alpha.txt', 'mid.bin', 'zeta.txt']);
  // The odd name is text: no image element anywhere, and nothing ran.
  assert.equal(await page.locator(`${FM} img, ${FM} .list [onerror]`).count(), 0);
  assert.equal(await row(XSS).getAttribute('aria-selected'), 'false');
  assert.equal(await page.locator(`${FM} .path`).inputValue(), dir);
  assert.deepEqual(await status(), { text: '3 Ordner, 4 Dateien · 3,5 KB', cls: 'sbar' });
  // A link to a folder is a folder with its badge and target.
  const link = row('link-to-dir');
  assert.equal(await link.locator('.nm').getAttribute('title'), `Verknüpfung → ${path.join(dir, 'A-dir')}`);
  assert.equal(await link.locator('.badge.sym').textContent(), '↪');
  assert.equal(await link.locator('.r.sm').textContent(), '–');
  assert.equal(await row('mid.bin').locator('.r.sm').textContent(), '1,5 KB');
  // The disk label, with the folder's permissions in its tooltip.
  const disk = page.locator(`${FM} .sdisk`);
  assert.equal(await disk.isVisible(), true);
  assert.match(await disk.textContent(), /^\S+ \S+ frei von \S+ \S+$/);
  assert.match(await disk.getAttribute('title'), /^Datenträger zu \d+ % belegt · Rechte des Ordners: 750$/);

  // Sorting: size ascending, then descending; folders stay on top.
  const header = (col) => page.locator(`${FM} .th-sort[data-sort="${col}"]`);
  await header('size').click();
  let names = await rowNames();
  assert.deepEqual(names.slice(3), [XSS, 'zeta.txt', 'mid.bin', 'Alpha.txt']);
  assert.deepEqual((await header('size').locator('.arr').textContent()), '▲');
  assert.equal(await header('name').locator('.arr').textContent(), '');
  await header('size').click();
  names = await rowNames();
  assert.deepEqual(new Set(names.slice(0, 3)), new Set(['A-dir', 'b-dir', 'link-to-dir']));
  assert.deepEqual(names.slice(3), ['Alpha.txt', 'mid.bin', 'zeta.txt', XSS]);
  assert.equal(await header('size').locator('.arr').textContent(), '▼');
  await header('name').click();
  assert.deepEqual((await rowNames()).slice(3), [XSS, 'Alpha.txt', 'mid.bin', 'zeta.txt']);
  assert.equal(await header('name').locator('.arr').textContent(), '▲');

  // Selection: click, Shift+click, Ctrl+click, keys.
  await row(XSS).locator('.nm').click();
  await row('mid.bin').locator('.nm').click({ modifiers: ['Shift'] });
  const selected = () => page.locator(`${FM} .list .row.sel .n`).allTextContents();
  assert.deepEqual(await selected(), [XSS, 'Alpha.txt', 'mid.bin']);
  assert.equal((await status()).text, '3 ausgewählt · 3,5 KB');
  assert.equal(await page.locator(`${FM} .ssel`).isVisible(), true);
  await row('Alpha.txt').locator('.nm').click({ modifiers: ['Control'] });
  assert.deepEqual(await selected(), [XSS, 'mid.bin']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selected(), ['mid.bin']);
  await page.keyboard.press('Shift+End');
  assert.deepEqual(await selected(), ['mid.bin', 'zeta.txt']);
  await page.keyboard.press('Control+a');
  assert.equal((await selected()).length, 7);
  assert.equal((await status()).text, '7 ausgewählt · 3,5 KB');
  await page.keyboard.press('Escape');
  assert.deepEqual(await selected(), []);
  assert.equal(await page.locator(`${FM} .ssel`).isVisible(), false);

  // A band drawn over rows selects them; a short press is a click.
  const box = async (name) => row(name).boundingBox();
  const from = await box('A-dir');
  const to = await box(XSS);
  await page.mouse.move(from.x + from.width - 150, from.y + 10);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width - 150, to.y + 5, { steps: 5 });
  assert.equal(await page.locator(`${FM} .band`).count(), 1);
  await page.mouse.up();
  assert.deepEqual(await selected(), ['A-dir', 'b-dir', 'link-to-dir', XSS]);
  assert.equal(await page.locator(`${FM} .band`).count(), 0);
  const listShot = await shot('list');
  assert.ok(distinctColours(fs.readFileSync(listShot)) > 200, `${listShot} looks blank`);

  // The context menu on an unselected row acts on that row alone.
  await row('zeta.txt').click({ button: 'right' });
  const menu = () => page.locator('.menu button').allTextContents();
  assert.deepEqual(await menu(), ['Bearbeiten', 'Herunterladen', 'Rechte ändern', 'Umbenennen', 'Löschen']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  assert.equal((await selected()).length, 4);
  await row('b-dir').click({ button: 'right' });
  assert.deepEqual(await menu(), ['4 herunterladen', 'Rechte ändern', '4 löschen']);
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('.menu').count(), 0);

  // Navigation: a double click opens a folder (also through a link), Backspace goes up.
  await row('link-to-dir').locator('.nm').dblclick();
  await page.waitForFunction(([fm, p]) => document.querySelector(`${fm} .path`).value === p, [FM, path.join(dir, 'A-dir')]);
  assert.deepEqual(await rowNames(), ['inner.txt']);
  await page.locator(`${FM} .list`).focus();
  await page.keyboard.press('Backspace');
  await page.waitForFunction(([fm, p]) => document.querySelector(`${fm} .path`).value === p, [FM, dir]);
  await go('/');
  await relisted(() => page.locator(`${FM} [data-act="up"]`).click());
  assert.equal(await page.locator(`${FM} .path`).inputValue(), '/');
  // A folder that is not there: the error, and the listing stays.
  await page.fill(`${FM} .path`, path.join(dir, 'missing'));
  await page.press(`${FM} .path`, 'Enter');
  await waitStatus(/^Die Datei oder den Ordner gibt es nicht\.$/);
  assert.equal((await status()).cls, 'sbar err');
  assert.ok((await rowNames()).length > 0);
  assert.deepEqual(alerts, []);
});

sshTest('new folder, rename and delete of single entries', async () => {
  const dir = await folder('change', (d) => {
    fs.writeFileSync(path.join(d, 'file.txt'), 'x');
    fs.mkdirSync(path.join(d, 'full'));
    fs.writeFileSync(path.join(d, 'full', 'a'), '');
    fs.writeFileSync(path.join(d, 'full', 'b'), '');
    fs.symlinkSync(path.join(d, 'full'), path.join(d, 'lnk'));
  });
  assert.equal((await status()).text, '2 Ordner, 1 Datei · 1 B');

  await page.locator(`${FM} [data-act="mkdir"]`).click();
  await waitDialog('Neuer Ordner');
  // A slash is refused by the field.
  await page.fill('dialog [name="name"]', 'a/b');
  assert.equal(await page.evaluate(() => document.querySelector('dialog [name="name"]').validity.valid), false);
  await page.fill('dialog [name="name"]', '  neu  ');
  await page.press('dialog [name="name"]', 'Enter');
  await row('neu').waitFor();
  assert.ok(fs.statSync(path.join(dir, 'neu')).isDirectory());

  await row('neu').locator('.nm').click();
  await page.keyboard.press('F2');
  await waitDialog('„neu“ umbenennen');
  assert.equal(await page.locator('dialog [name="name"]').inputValue(), 'neu');
  await page.fill('dialog [name="name"]', 'neu2');
  await page.locator('dialog .btn.pri').click();
  await row('neu2').waitFor();
  assert.ok(!fs.existsSync(path.join(dir, 'neu')));

  // Deleting: the question tells what goes.
  await row('neu2').hover();
  await row('neu2').locator('[data-act="delete"]').click();
  await waitDialog('Leeren Ordner „neu2“ löschen?');
  assert.match(await page.locator('dialog p').textContent(), new RegExp(`^${path.join(dir, 'neu2')}\n\nDas passiert auf dem Server`));
  await page.locator('dialog .btn.dfill').click();
  await row('neu2').waitFor({ state: 'detached' });
  assert.ok(!fs.existsSync(path.join(dir, 'neu2')));

  await row('lnk').hover();
  await row('lnk').locator('[data-act="delete"]').click();
  await waitDialog('Verknüpfung „lnk“ löschen?');
  assert.match(await page.locator('dialog p').textContent(), /Nur die Verknüpfung wird gelöscht, das Ziel bleibt erhalten\./);
  await page.locator('dialog .btn.dfill').click();
  await row('lnk').waitFor({ state: 'detached' });
  assert.ok(fs.existsSync(path.join(dir, 'full', 'a')), 'the target stays');

  await row('full').hover();
  await row('full').locator('[data-act="delete"]').click();
  await waitDialog('Ordner „full“ samt Inhalt (2 Einträge auf oberster Ebene) löschen?');
  // Declined: nothing happens.
  await page.locator('dialog .btn[value=""]').click();
  assert.ok(fs.existsSync(path.join(dir, 'full')));
  await row('full').locator('[data-act="delete"]').click();
  await waitDialog('Ordner „full“ samt Inhalt');
  await page.locator('dialog .btn.dfill').click();
  await row('full').waitFor({ state: 'detached' });
  assert.ok(!fs.existsSync(path.join(dir, 'full')));
  assert.deepEqual(await rowNames(), ['file.txt']);
});

sshTest('deleting a selection stops at a failure in the middle and still shows what is gone', async () => {
  const dir = await folder('delsel', (d) => {
    for (const n of ['d1.txt', 'd2.txt', 'd3.txt', 'keep.txt']) fs.writeFileSync(path.join(d, n), n);
  });
  await row('d1.txt').locator('.nm').click();
  await row('d3.txt').locator('.nm').click({ modifiers: ['Shift'] });
  // The second entry disappears behind the view's back: its delete fails on the server.
  fs.rmSync(path.join(dir, 'd2.txt'));
  await page.keyboard.press('Delete');
  await waitDialog('3 Einträge löschen?');
  assert.equal(await page.locator('dialog p').textContent(),
    `In ${dir}:\nd1.txt\nd2.txt\nd3.txt\n\nDas passiert auf dem Server und lässt sich nicht rückgängig machen. Einen Papierkorb gibt es dort nicht.`);
  await page.locator('dialog .btn.dfill').click();
  await waitStatus(/^Die Datei oder den Ordner gibt es nicht\.$/);
  assert.equal((await status()).cls, 'sbar err');
  // d1 went, the loop ended at d2, d3 stayed; the list shows exactly that.
  await page.waitForFunction((fm) => [...document.querySelectorAll(`${fm} .list .row .n`)].map((n) => n.textContent).join() === 'd3.txt,keep.txt', FM);
  assert.ok(!fs.existsSync(path.join(dir, 'd1.txt')));
  assert.ok(fs.existsSync(path.join(dir, 'd3.txt')));

  // Ten entries: eight names and the rest counted.
  for (let i = 0; i < 9; i++) fs.writeFileSync(path.join(dir, `n${i}`), '');
  await page.locator(`${FM} [data-act="reload"]`).click();
  await row('n8').waitFor();
  await page.locator(`${FM} .list`).focus();
  await page.keyboard.press('Control+a');
  await page.locator(`${FM} .ssel [data-act="deleteSel"]`).click();
  await waitDialog('11 Einträge löschen?');
  assert.match(await page.locator('dialog p').textContent(), /\nn5\n… und 3 weitere\n/);
  await page.locator('dialog .btn.dfill').click();
  await waitStatus(/^11 Einträge gelöscht$/);
  assert.deepEqual(fs.readdirSync(dir), []);
  await page.waitForSelector(`${FM} .list .none`);
  assert.equal(await page.locator(`${FM} .list .none`).textContent(), 'Dieser Ordner ist leer');
});

sshTest('permissions: 4755 typed checks the boxes of 755, unchecking others execute sends 4754', async () => {
  const dir = await folder('perm', (d) => {
    fs.writeFileSync(path.join(d, 'tool.sh'), '#!/bin/sh\n');
    fs.chmodSync(path.join(d, 'tool.sh'), 0o640);
    fs.mkdirSync(path.join(d, 'sub'));
  });
  await row('tool.sh').click({ button: 'right' });
  await page.locator('.menu button', { hasText: 'Rechte ändern' }).click();
  await waitDialog('Rechte für „tool.sh“');
  const field = page.locator('dialog [name="mode"]');
  assert.equal(await field.inputValue(), '640');
  assert.equal(await page.locator('dialog [name="recursive"]').count(), 0);
  const boxes = () => page.locator('dialog .pchk').evaluateAll((all) => all.map((b) => (b.checked ? 1 : 0)).join(''));
  assert.equal(await boxes(), '110100000');
  await field.fill('');
  await field.pressSequentially('4755');
  assert.equal(await boxes(), '111101101');
  await page.locator('dialog .pchk').nth(8).uncheck();
  assert.equal(await field.inputValue(), '4754');
  await page.locator('dialog .btn.pri').click();
  await waitStatus(/^Rechte geändert$/);
  assert.equal(fs.statSync(path.join(dir, 'tool.sh')).mode & 0o7777, 0o4754);

  // A folder without the owner's execute bit is asked about, recursive or not.
  await row('sub').click({ button: 'right' });
  await page.locator('.menu button', { hasText: 'Rechte ändern' }).click();
  await waitDialog('Rechte für „sub“');
  assert.equal(await page.locator('dialog [name="recursive"]').isChecked(), false);
  await page.locator('dialog [name="mode"]').fill('644');
  await page.locator('dialog .btn.pri').click();
  await waitDialog('Ordner ohne Ausführ-Recht?');
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(fs.statSync(path.join(dir, 'sub')).mode & 0o777, 0o755);
});

sshTest('opening an executable or a large file asks first, the executable question first', async () => {
  const dir = await folder('ask-open', (d) => {
    fs.writeFileSync(path.join(d, 'SETUP.EXE'), 'MZ');
    const big = path.join(d, 'huge.exe');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 52428801);
  });
  await row('SETUP.EXE').click({ button: 'right' });
  await page.locator('.menu button', { hasText: 'Bearbeiten' }).click();
  await waitDialog('Ausführbare Datei „SETUP.EXE“ öffnen?');
  assert.match(await page.locator('dialog p').textContent(), /^Diese Datei ist ein Programm oder Skript\./);
  assert.equal(await page.locator('dialog .btn.dfill').textContent(), 'Trotzdem öffnen');
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('dialog', { state: 'detached' });

  await row('huge.exe').locator('.nm').dblclick();
  await waitDialog('Ausführbare Datei „huge.exe“ öffnen?');
  await page.locator('dialog .btn.dfill').click();
  await waitDialog('Große Datei „huge.exe“ öffnen?');
  assert.equal(await page.locator('dialog p').textContent(), 'Die Datei ist 50 MB groß und wird zum Bearbeiten erst ganz heruntergeladen.');
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  // Nothing was opened: the status line shows the folder, not an edit.
  assert.equal((await status()).cls, 'sbar');
  assert.ok(fs.existsSync(path.join(dir, 'huge.exe')));
});

// ---- transfers ------------------------------------------------------------------------------

// Records every text the status bar's message and percentage show from now on.
const watchStatus = () => page.evaluate((fm) => {
  const seen = [];
  const sbar = document.querySelector(`${fm} .sbar`);
  const note = () => {
    const bar = sbar.querySelector('.bar');
    seen.push({ msg: sbar.querySelector('.smsg').textContent, pct: bar.hidden ? null : sbar.querySelector('.pct').textContent });
  };
  new MutationObserver(note).observe(sbar, { subtree: true, childList: true, characterData: true, attributes: true });
  window.seenStatus = seen;
}, FM);
const seenStatus = () => page.evaluate(() => window.seenStatus);

// A local folder outside the remote scratch folder.
const local = (name) => {
  const dir = path.join(program.home, 'local', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

sshTest('a dropped folder that is there already is merged after the question, with progress', async () => {
  const src = local('drop-src');
  const proj = path.join(src, 'proj');
  fs.mkdirSync(path.join(proj, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(proj, 'a.txt'), 'new a');
  fs.writeFileSync(path.join(proj, 'sub', 'b.txt'), 'b');
  fs.writeFileSync(path.join(proj, 'big.bin'), Buffer.alloc(48 * 1024 * 1024, 7));
  const dir = await folder('merge', (d) => {
    fs.mkdirSync(path.join(d, 'proj'));
    fs.writeFileSync(path.join(d, 'proj', 'a.txt'), 'old a');
    fs.writeFileSync(path.join(d, 'proj', 'old.txt'), 'stays');
  });
  await watchStatus();
  drop([proj]);
  await waitDialog('„proj“ zusammenführen?');
  assert.match(await page.locator('dialog p').textContent(), /^Einen Ordner mit diesem Namen gibt es auf dem Server schon\./);
  await page.locator('dialog .btn.dfill').click();
  await waitStatus(/^3 Dateien hochgeladen$/);
  const seen = await seenStatus();
  assert.ok(seen.some((x) => x.msg === 'proj wird hochgeladen' && x.pct === '0 %'), JSON.stringify(seen.slice(0, 5)));
  assert.ok(seen.some((x) => x.msg === 'proj wird hochgeladen' && /^([1-9]|[1-9]\d) %$/.test(x.pct ?? '')), 'a percentage between 0 and 100 showed');
  assert.equal(fs.readFileSync(path.join(dir, 'proj', 'a.txt'), 'utf8'), 'new a');
  assert.equal(fs.readFileSync(path.join(dir, 'proj', 'old.txt'), 'utf8'), 'stays');
  assert.equal(fs.readFileSync(path.join(dir, 'proj', 'sub', 'b.txt'), 'utf8'), 'b');
  assert.equal(fs.statSync(path.join(dir, 'proj', 'big.bin')).size, 48 * 1024 * 1024);
  assert.equal((await status()).cls, 'sbar msg');
  assert.equal(await page.locator(`${FM} .sbar .bar`).isHidden(), true);
}, ['sftp_upload']);

sshTest('three uploads, the first declined: the second is "1 von 3" and only two are counted', async () => {
  const src = local('three');
  const names = ['one.txt', 'two.txt', 'three.txt'];
  for (const n of names) fs.writeFileSync(path.join(src, n), `new ${n}`);
  const dir = await folder('three', (d) => fs.writeFileSync(path.join(d, 'one.txt'), 'old'));
  await watchStatus();
  dialogAnswer = names.map((n) => path.join(src, n));
  await page.locator(`${FM} [data-act="upload"]`).click();
  await waitDialog('„one.txt“ überschreiben?');
  await page.locator('dialog .btn[value=""]').click();
  await waitStatus(/^2 Dateien hochgeladen$/);
  assert.equal(dialogCalls.at(-1).args.title, 'Dateien hochladen');
  assert.equal(dialogCalls.at(-1).args.multiple, true);
  const labels = new Set((await seenStatus()).map((x) => x.msg).filter((m) => m.includes('wird hochgeladen')));
  assert.deepEqual([...labels], ['two.txt wird hochgeladen (1 von 3)', 'three.txt wird hochgeladen (2 von 3)']);
  assert.equal(fs.readFileSync(path.join(dir, 'one.txt'), 'utf8'), 'old');
  assert.equal(fs.readFileSync(path.join(dir, 'three.txt'), 'utf8'), 'new three.txt');
  assert.deepEqual(await rowNames(), ['one.txt', 'three.txt', 'two.txt']);
}, ['sftp_upload']);

sshTest('a local folder whose name is a file on the server is asked about, then refused by the server', async () => {
  const src = local('clash');
  fs.mkdirSync(path.join(src, 'clash'), { recursive: true });
  fs.writeFileSync(path.join(src, 'clash', 'x.txt'), 'x');
  const dir = await folder('clash', (d) => fs.writeFileSync(path.join(d, 'clash'), 'a file'));
  dialogAnswer = [path.join(src, 'clash')];
  await page.locator(`${FM} [data-act="uploadFolder"]`).click();
  await waitDialog('„clash“ überschreiben?');
  assert.equal(dialogCalls.at(-1).args.title, 'Ordner hochladen');
  assert.equal(dialogCalls.at(-1).args.directory, true);
  await page.locator('dialog .btn.dfill').click();
  await waitStatus(/ist eine Datei\.$/);
  assert.equal((await status()).cls, 'sbar err');
  assert.equal(fs.readFileSync(path.join(dir, 'clash'), 'utf8'), 'a file');
}, ['sftp_upload']);

sshTest('cancelling an upload shows the cancel text as a message and leaves no ".part"', async () => {
  const src = local('cancel');
  const big = path.join(src, 'huge.bin');
  // Sparse: quick to make, and long enough on the wire to be cancelled.
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 2 * 1024 * 1024 * 1024);
  const dir = await folder('cancel');
  dialogAnswer = [big];
  await page.locator(`${FM} [data-act="upload"]`).click();
  await page.waitForFunction((fm) => !document.querySelector(`${fm} [data-act="cancel"]`).hidden, FM);
  assert.equal(await page.locator(`${FM} [data-act="upload"]`).isDisabled(), true);
  // A second transfer is refused while one runs.
  drop([big]);
  await waitStatus(/^Es läuft schon eine Übertragung\. · huge\.bin wird hochgeladen$/);
  await page.waitForFunction((fm) => /^[1-9]\d? %$/.test(document.querySelector(`${fm} .sbar .pct`).textContent), FM, { timeout: 60000 });
  // Closing the window now would end a transfer: the close question says so.
  sockets.at(-1).send(JSON.stringify({ event: 'window:close-requested', payload: null }));
  await waitDialog('Velmora schließen?');
  assert.match(await page.locator('dialog p').textContent(), /^Es läuft noch eine Übertragung\. Sie wird abgebrochen\.\n\n1 offene Verbindung wird getrennt\.$/);
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  await page.locator(`${FM} [data-act="cancel"]`).click();
  await waitStatus(/^Abgebrochen\.$/);
  assert.equal((await status()).cls, 'sbar msg');
  assert.equal(await page.locator(`${FM} [data-act="cancel"]`).isHidden(), true);
  assert.equal(await page.locator(`${FM} [data-act="upload"]`).isDisabled(), false);
  await until(() => fs.readdirSync(dir).length === 0, 'the server to clean up', 30000);
  assert.deepEqual(fs.readdirSync(dir), []);
}, ['sftp_upload']);

sshTest('downloading a file over a local one asks first; declined keeps it, confirmed replaces it', async () => {
  const dir = await folder('download', (d) => fs.writeFileSync(path.join(d, 'report.txt'), 'from the server'));
  const into = local('download');
  const target = path.join(into, 'report.txt');
  fs.writeFileSync(target, 'local copy');
  dialogAnswer = target;
  const start = async () => {
    await row('report.txt').hover();
    await row('report.txt').locator('[data-act="download"]').click();
  };
  await start();
  await waitDialog('„report.txt“ überschreiben?');
  assert.equal(dialogCalls.at(-1).args.title, 'Speichern unter');
  assert.equal(dialogCalls.at(-1).args.defaultPath, 'report.txt');
  assert.equal(await page.locator('dialog p').textContent(), `In ${into} gibt es schon eine Datei mit diesem Namen.`);
  await page.locator('dialog .btn[value=""]').click();
  await waitStatus(/^1 nicht überschrieben$/);
  assert.equal(fs.readFileSync(target, 'utf8'), 'local copy');

  await start();
  await waitDialog('„report.txt“ überschreiben?');
  await page.locator('dialog .btn.dfill').click();
  await waitStatus(new RegExp(`^report\\.txt heruntergeladen nach ${target.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  assert.equal(fs.readFileSync(target, 'utf8'), 'from the server');

  // A new local name: no question.
  dialogAnswer = path.join(into, 'fresh.txt');
  await start();
  await waitStatus(/^report\.txt heruntergeladen nach .*fresh\.txt$/);
  assert.equal(await page.locator('dialog').count(), 0);
  assert.equal(fs.readFileSync(path.join(into, 'fresh.txt'), 'utf8'), 'from the server');
  assert.ok(fs.existsSync(path.join(dir, 'report.txt')));
}, ['sftp_download']);

sshTest('a selection downloads into a folder; a kept item and a name Windows cannot hold are counted', async () => {
  await folder('dlsel', (d) => {
    fs.writeFileSync(path.join(d, 'keep.txt'), 'server keep');
    fs.writeFileSync(path.join(d, 'new.txt'), 'server new');
    fs.writeFileSync(path.join(d, 'bad:name.txt'), 'x');
  });
  const into = local('dlsel');
  fs.writeFileSync(path.join(into, 'keep.txt'), 'mine');
  dialogAnswer = into;
  await page.locator(`${FM} .list`).focus();
  await page.keyboard.press('Control+a');
  await page.locator(`${FM} .ssel [data-act="downloadSel"]`).click();
  await waitDialog('„keep.txt“ überschreiben?');
  assert.equal(dialogCalls.at(-1).args.title, '3 Einträge speichern in');
  await page.locator('dialog .btn[value=""]').click();
  await waitStatus(new RegExp(`^1 Datei heruntergeladen nach .* · 1 Eintrag übersprungen \\(Verknüpfung, Sonderdatei, ungültiger Name\\) · 1 nicht überschrieben$`));
  assert.equal(fs.readFileSync(path.join(into, 'keep.txt'), 'utf8'), 'mine');
  assert.equal(fs.readFileSync(path.join(into, 'new.txt'), 'utf8'), 'server new');
  assert.ok(!fs.existsSync(path.join(into, 'bad:name.txt')));
}, ['sftp_download']);

// ---- the terminal's uploads ---------------------------------------------------------------

const terminal = () => page.locator('.pane:not([hidden]) .xterm-helper-textarea');

// Types `before`, lets `act` put text at the prompt, types `after` and Enter.
async function around(before, act, after) {
  await page.locator('.pane:not([hidden]) [data-view="term"]').click();
  await terminal().focus();
  await page.keyboard.type(before);
  await act();
  await page.keyboard.type(after);
  await page.keyboard.press('Enter');
}

sshTest('three files dropped on the terminal go up one after another, their paths typed in drop order', async () => {
  await openFiles();
  const src = local('paste-src');
  // The first is the largest, so a later one could never overtake it unseen.
  const files = [['big one.bin', 8 * 1024 * 1024], ['b.txt', 10], ['c.txt', 20]].map(([n, size]) => {
    const p = path.join(src, n);
    fs.writeFileSync(p, Buffer.alloc(size, 1));
    return p;
  });
  const out = path.join(scratch, 'typed.txt');
  await around("printf '%s\\n' ", async () => {
    drop(files);
    await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 3);
    await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 0, null, { timeout: 60000 });
  }, `> ${out}`);
  await until(() => fs.existsSync(out) && fs.readFileSync(out, 'utf8').split('\n').length >= 4, 'the typed paths', 30000);
  const pasteDir = path.join(scratch, 'paste');
  assert.deepEqual(fs.readFileSync(out, 'utf8').trim().split('\n'),
    ['big one.bin', 'b.txt', 'c.txt'].map((n) => path.join(pasteDir, n)));
  assert.equal(fs.statSync(path.join(pasteDir, 'big one.bin')).size, 8 * 1024 * 1024);
}, ['paste_file']);

sshTest('a pasted image is uploaded as bild-<date>-<time>.png and its path typed', async (t) => {
  if (!xvfb) { t.skip('no Xvfb for the clipboard'); return; }
  await openFiles();
  const png = await page.screenshot({ clip: { x: 0, y: 0, width: 40, height: 30 } });
  const image = path.join(program.home, 'clip.png');
  fs.writeFileSync(image, png);
  // xclip stays as the clipboard's owner until it is replaced.
  const owner = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-i', image], {
    env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore', detached: false,
  });
  await new Promise((r) => { setTimeout(r, 300); });
  const out = path.join(scratch, 'typed-image.txt');
  const when = new Date();
  try {
    await around("printf '%s\\n' ", async () => {
      await page.keyboard.press('Control+v');
      await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 1, null, { timeout: 30000 });
      await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 0, null, { timeout: 60000 });
    }, `> ${out}`);
    await until(() => fs.existsSync(out) && fs.readFileSync(out, 'utf8').includes('\n'), 'the typed path', 30000);
  } finally {
    owner.kill();
  }
  const typed = fs.readFileSync(out, 'utf8').trim();
  assert.equal(path.dirname(typed), path.join(scratch, 'paste'));
  const m = /^bild-(\d{4})-(\d{2})-(\d{2})-(\d{2})(\d{2})(\d{2})\.png$/.exec(path.basename(typed));
  assert.ok(m, typed);
  const named = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  assert.ok(Math.abs(named - when) < 60000, `${typed} is not named for ${when}`);
  assert.equal(fs.readFileSync(typed).subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
}, ['paste_image']);

sshTest('a remote file opened for editing is saved back when its local copy changes', async () => {
  const dir = await folder('edit', (d) => fs.writeFileSync(path.join(d, 'notes.txt'), 'first'));
  const before = fs.existsSync(editorLog) ? fs.readFileSync(editorLog, 'utf8') : '';
  await row('notes.txt').locator('.nm').dblclick();
  await waitStatus(/^„notes\.txt“ wird bearbeitet \(Speichern lädt automatisch hoch\)$/);
  await until(() => fs.existsSync(editorLog) && fs.readFileSync(editorLog, 'utf8').length > before.length, 'the editor to start', 30000);
  const copy = fs.readFileSync(editorLog, 'utf8').slice(before.length).trim();
  assert.equal(path.basename(copy), 'notes.txt');
  assert.equal(fs.readFileSync(copy, 'utf8'), 'first');
  fs.writeFileSync(copy, 'second, longer');
  await waitStatus(/^„notes\.txt“ gespeichert$/);
  assert.equal(fs.readFileSync(path.join(dir, 'notes.txt'), 'utf8'), 'second, longer');
  // The list was read again: the new size shows.
  await page.waitForFunction((fm) => [...document.querySelectorAll(`${fm} .list .row`)].some((r) => r.textContent.includes('14 B')), FM);
  await shot('edit-saved');

  // A save the server refuses, while the tab shows its terminal: the status line and an alert.
  fs.rmSync(dir, { recursive: true });
  await page.locator('.pane:not([hidden]) [data-view="term"]').click();
  fs.writeFileSync(copy, 'third');
  await waitDialog('Speichern auf dem Server fehlgeschlagen');
  assert.match(await page.locator('dialog p').textContent(), /^notes\.txt: ./);
  await page.locator('dialog .btn.pri').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.match((await status()).text, /^notes\.txt: /);
  assert.equal((await status()).cls, 'sbar err');
}, ['edit_open']);

sshTest('a file of exactly 50 MiB opens without asking; a larger one asks, and its download can be cancelled', async () => {
  await folder('edit-large', (d) => {
    for (const [n, size] of [['exact.log', 52428800], ['huge.log', 4 * 1024 * 1024 * 1024]]) {
      fs.closeSync(fs.openSync(path.join(d, n), 'w'));
      fs.truncateSync(path.join(d, n), size);
    }
  });
  await row('exact.log').locator('.nm').dblclick();
  await waitStatus(/^„exact\.log“ wird bearbeitet/);
  assert.equal(await page.locator('dialog').count(), 0);

  await watchStatus();
  await row('huge.log').locator('.nm').dblclick();
  await waitDialog('Große Datei „huge.log“ öffnen?');
  assert.equal(await page.locator('dialog p').textContent(), 'Die Datei ist 4 GB groß und wird zum Bearbeiten erst ganz heruntergeladen.');
  await page.locator('dialog .btn.pri').click();
  await page.waitForFunction((fm) => /^[1-9]\d? %$/.test(document.querySelector(`${fm} .sbar .pct`).textContent), FM, { timeout: 60000 });
  assert.ok((await seenStatus()).some((x) => x.msg === 'huge.log wird geöffnet'));
  // While the edit's download is the view's transfer, no upload starts.
  drop([path.join(local('edit-large'), 'nothing.txt')]);
  await waitStatus(/^Es läuft schon eine Übertragung\. · huge\.log wird geöffnet$/);
  await page.locator(`${FM} [data-act="cancel"]`).click();
  await waitStatus(/^Abgebrochen\.$/);
  assert.equal((await status()).cls, 'sbar msg');
}, ['edit_open']);

sshTest('a tab that is not connected says so in its file manager', async () => {
  const net = await import('node:net');
  const closed = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
  const saved = await program.call('store_save', { store: { version: 1, hosts: [HOST(), { ...HOST(), name: 'closed', port: closed }], settings: settings() } });
  assert.ok(saved.ok);
  // A fresh page with both hosts; the closed one fails at once.
  connected = false;
  await page.goto(program.url);
  await page.waitForSelector('#host-list .host');
  await until(() => sockets.length > 1, 'the channel socket');
  await page.locator('#host-list .host', { hasText: 'closed' }).locator('.hmain').click();
  await waitDialog('Verbindung fehlgeschlagen');
  await page.locator('dialog .btn.pri').click();
  await page.locator('.pane:not([hidden]) [data-view="files"]').click();
  await page.waitForFunction((fm) => document.querySelector(`${fm} .list .none`)?.textContent === 'Nicht verbunden', FM);
  assert.deepEqual(await status(), { text: 'Nicht verbunden. Der Dateimanager braucht eine offene Verbindung.', cls: 'sbar err' });

  // Files dropped on its terminal: one card per file with the failure, until closed.
  await page.locator('.pane:not([hidden]) [data-view="term"]').click();
  const src = local('offline');
  drop(['a.txt', 'b.txt'].map((n) => { fs.writeFileSync(path.join(src, n), n); return path.join(src, n); }));
  const cards = page.locator('.pane:not([hidden]) .uploads .up.err');
  await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up.err').length === 2);
  assert.deepEqual(await cards.locator('.message').allTextContents(), ['Dieser Reiter ist nicht verbunden.', 'Dieser Reiter ist nicht verbunden.']);
  assert.deepEqual(await cards.locator('.n').allTextContents(), ['a.txt', 'b.txt']);
  assert.equal(await cards.first().locator('.ib').getAttribute('aria-label'), 'Meldung zu a.txt schließen');
  await shot('upload-cards');
  await cards.first().locator('.ib').click();
  assert.deepEqual(await cards.locator('.n').allTextContents(), ['b.txt']);
  await cards.first().locator('.ib').click();
  assert.equal(await cards.count(), 0);
  await page.locator('.tab.on .close').click();
});


test('no page errors', () => {
  // A failed command answers 400, which the browser notes on its own; the page showed each.
  assert.deepEqual(problems.filter((p) => !/favicon|status of 400/.test(p)), []);
  assert.deepEqual(alerts, []);
});
