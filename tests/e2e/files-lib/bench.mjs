// The file manager's test bench: the program over its loopback host with a fresh data folder,
// a real OpenSSH sshd on 127.0.0.1 whose remote folders are scratch folders on this machine (so
// what the page did is checked on the disk itself), headless Chromium on the page, and helpers
// that drive the view the way a user does.
//
// The framework's open and save dialogs are native windows in the real program; here the
// page's calls to them are answered by the test (`answerDialog`), and dropped files arrive as
// the window host's drag-and-drop event on the page's channel socket (`drop`). The window
// host's text clipboard is empty, so a paste goes the upload way.
//
//   setUp();                          // registers before/after for the test file
//   sshTest('…', async () => { const dir = await folder('x', (d) => …); … }, ['sftp_upload']);
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, startVelmora, trustUntilConnected, until } from '../lib/velmora.mjs';
import { startSshd, keygen } from '../road-lib/sshd.mjs';

const ARTIFACTS = path.resolve(import.meta.dirname, '../../../test-artifacts');
export const XSS = '<img src=x onerror=alert(1)>';

export let program;
export let browser;
export let page;
export let sshd;
export let scratch;
let keyDir;
let skipReason = '';
// Commands that other parts of the program bring, and whether this build has them yet.
export const missing = {};
export let xvfb = null;
export let editorLog = '';
export const problems = [];
export const alerts = [];
export const sockets = [];
// What the next framework dialog answers: a path, a list of paths, or null.
let dialogAnswer = null;
/** Sets what the next framework dialog answers. */
export const answerDialog = (answer) => {
  dialogAnswer = answer;
};
export const dialogCalls = [];

export const settings = () => ({ scrollback: 10000, font_size: 14, paste_dir: path.join(scratch, 'paste'), voice_model: '', voice_lang: '', language: 'de' });
export const HOST = () => ({
  name: 'files',
  address: '127.0.0.1',
  port: sshd.port,
  user: os.userInfo().username,
  key_path: path.join(keyDir, 'id'),
  tunnels: [],
});

// A private X display for the program's clipboard; its number once Xvfb is ready.
function startXvfb() {
  return new Promise((resolve) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '640x480x24'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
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
  fs.writeFileSync(
    path.join(apps, 'velmora-e2e-editor.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E editor\nExec=${script} %f\nMimeType=text/plain;\n`,
  );
  fs.writeFileSync(path.join(apps, 'mimeapps.list'), '[Default Applications]\ntext/plain=velmora-e2e-editor.desktop\n');
  return log;
}

/** Registers the bench's set-up and clean-up; `display` starts an X server for the clipboard. */
export function setUp({ display = false } = {}) {
  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    if (display) xvfb = await startXvfb();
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
      id: 0,
      transfer: 0,
      local: '/nonexistent',
      remote: '/nonexistent',
      dir: '/nonexistent',
      name: 'x.png',
      tabKey: 0,
      onProgress: ch,
      onEvent: ch,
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
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(msg.text());
    });
    page.on('dialog', (d) => {
      alerts.push(d.message());
      d.dismiss().catch(() => {});
    });
    await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    // The window host's text clipboard: empty, so a paste goes the upload way.
    await page.route(/\/ipc\/plugin%3Aclipboard%7Cread_text/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '""' }));
    await page.route(/\/ipc\/plugin%3Adialog%7C(open|save)/, (route) => {
      dialogCalls.push({ url: route.request().url(), args: route.request().postDataJSON() });
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(dialogAnswer) });
    });
    await page.routeWebSocket(/\/ipc\/channels/, (ws) => {
      ws.connectToServer();
      sockets.push(ws);
    });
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
}

export function sshTest(name, fn, needs = []) {
  test(name, async (t) => {
    if (skipReason) {
      t.skip(skipReason);
      return;
    }
    const absent = needs.filter((cmd) => missing[cmd]);
    if (absent.length) {
      t.skip(`not in this build yet: ${absent.join(', ')}`);
      return;
    }
    await fn(t);
  });
}

// ---- helpers -----------------------------------------------------------------------------

export const FM = '.pane:not([hidden]) .files';
export const rowNames = () => page.locator(`${FM} .list .row .n`).allTextContents();
// What a user reads: the page sets names apart with the invisible isolate marks U+2068 and
// U+2069, which the texts below leave out.
export const plain = (text) => String(text).replace(/[\u2068\u2069]/g, '');
export const status = () =>
  page.evaluate((fm) => {
    const s = document.querySelector(`${fm} .sbar`);
    return { text: s.querySelector('.smsg').textContent.replace(/[\u2068\u2069]/g, ''), cls: s.className };
  }, FM);
export const waitStatus = (re) =>
  page.waitForFunction(
    ([fm, src]) => new RegExp(src).test((document.querySelector(`${fm} .sbar .smsg`)?.textContent ?? '').replace(/[\u2068\u2069]/g, '')),
    [FM, re.source],
    { timeout: 60000 },
  );
export const waitDialog = (text) =>
  page.waitForFunction(
    (x) =>
      document
        .querySelector('dialog')
        ?.textContent.replace(/[\u2068\u2069]/g, '')
        .includes(x),
    text,
    { timeout: 30000 },
  );
/** The text of the open dialog's paragraph, as a user reads it. */
export const dialogText = async () => plain(await page.locator('dialog p').textContent());
export const row = (name) =>
  page.locator(`${FM} .list .row`).filter({ has: page.locator('.n', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });

export async function shot(name) {
  const file = path.join(ARTIFACTS, `files-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// Connects the host (trusting its key once) and shows the tab's file manager.
let connected = false;
/** The page was loaded anew: the next openFiles() connects again. */
export const forgetConnection = () => {
  connected = false;
};
export async function openFiles() {
  if (!connected) {
    await page.locator('#host-list .host .hmain').first().click();
    assert.equal(await trustUntilConnected(page), 'connected');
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
  await page.waitForFunction(
    (fm) => {
      const l = document.querySelector(`${fm} .list`);
      const failed = document.querySelector(`${fm} .sbar.err`);
      return l && l.children.length > 0 && (failed || !l.querySelector('[data-stale], .dot.a'));
    },
    FM,
    { timeout: 30000 },
  );
}

// Lists a folder through the path field, and waits until the view has built its rows anew for
// it. A listing still under way when the field is typed into (the one every switch to the view
// or a new connection starts) writes its own path into the field when it ends, and Enter while
// it runs is ignored; so this types again until the view shows the folder.
export async function go(folder) {
  const shows = () =>
    page
      .waitForFunction(
        ([fm, f]) => document.querySelector(`${fm} .path`).value === f && !document.querySelector(`${fm} .list [data-stale], ${fm} .list .dot.a`),
        [FM, folder],
        { timeout: 3000 },
      )
      .then(
        () => true,
        () => false,
      );
  for (let i = 0; i < 10; i++) {
    await page.evaluate((fm) => {
      for (const c of document.querySelector(`${fm} .list`).children) c.dataset.stale = '1';
    }, FM);
    await page.fill(`${FM} .path`, folder);
    await page.press(`${FM} .path`, 'Enter');
    if (await shows()) return;
  }
  throw new Error(`the view shows ${await page.locator(`${FM} .path`).inputValue()}, not ${folder}; status ${JSON.stringify(await status())}`);
}

// Runs `act` and waits until the list has been built anew.
export async function relisted(act) {
  await page.evaluate((fm) => {
    for (const c of document.querySelector(`${fm} .list`).children) c.dataset.stale = '1';
  }, FM);
  await act();
  await page.waitForFunction((fm) => !document.querySelector(`${fm} .list [data-stale]`), FM, { timeout: 30000 });
}

// A fresh remote folder below the scratch folder, filled by `fill`, listed in the view.
export async function folder(name, fill = () => {}) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  fill(dir);
  await openFiles();
  await go(dir);
  return dir;
}

export function drop(paths) {
  for (const type of ['enter', 'drop']) {
    sockets.at(-1).send(JSON.stringify({ event: 'window:drag-drop', payload: { type, paths, position: { x: 500, y: 400 } } }));
  }
}

// ---- transfers and the terminal -----------------------------------------------------------

// Records every text the status bar's message and percentage show from now on.
export const watchStatus = () =>
  page.evaluate((fm) => {
    const seen = [];
    const sbar = document.querySelector(`${fm} .sbar`);
    const note = () => {
      const bar = sbar.querySelector('.bar');
      seen.push({
        msg: sbar.querySelector('.smsg').textContent.replace(/[\u2068\u2069]/g, ''),
        pct: bar.hidden ? null : sbar.querySelector('.pct').textContent,
      });
    };
    new MutationObserver(note).observe(sbar, { subtree: true, childList: true, characterData: true, attributes: true });
    window.seenStatus = seen;
  }, FM);
export const seenStatus = () => page.evaluate(() => window.seenStatus);

// A local folder outside the remote scratch folder.
export const local = (name) => {
  const dir = path.join(program.home, 'local', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

const terminal = () => page.locator('.pane:not([hidden]) .xterm-helper-textarea');

// Types `before`, lets `act` put text at the prompt, types `after` and Enter.
export async function around(before, act, after) {
  await page.locator('.pane:not([hidden]) [data-view="term"]').click();
  await terminal().focus();
  await page.keyboard.type(before);
  await act();
  await page.keyboard.type(after);
  await page.keyboard.press('Enter');
}

/** The last test of a file: nothing went wrong in the page. */
export function noPageErrors() {
  test('no page errors', () => {
    // A failed command answers 400, which the browser notes on its own; the page showed each.
    assert.deepEqual(
      problems.filter((p) => !/favicon|status of 400/.test(p)),
      [],
    );
    assert.deepEqual(alerts, []);
  });
}
