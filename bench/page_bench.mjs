// The page with a folder of 100,000 entries, in headless Chromium against the program's
// loopback host and a real sshd on 127.0.0.1: how long the backend takes to answer the
// listing, against OpenSSH's sftp client listing the same folder (`ls -1`, which also sorts
// the names) in the same run; then, in the page, the time from the answer to the rows on
// screen, from a click on a row to its selection on screen, and from a click on a column
// header to the sorted rows on screen.
//   VELMORA_BIN=build/velmora node bench/page_bench.mjs [entries=100000]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, startVelmora, trustUntilConnected } from '../tests/e2e/lib/velmora.mjs';
import { keygen, startSshd } from '../tests/e2e/road-lib/sshd.mjs';

const COUNT = Number(process.argv[2] ?? 100000);
const FM = '.pane:not([hidden]) .files';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-pagebench-'));
const dir = path.join(scratch, 'big');
fs.mkdirSync(dir);
for (let i = 0; i < COUNT; i++) {
  // Names of different lengths and sizes, in no order, so that sorting has work to do.
  const n = (i * 7919) % COUNT;
  fs.writeFileSync(path.join(dir, `entry-${n}-${'x'.repeat(n % 17)}.dat`), n % 5 ? '' : 'y'.repeat(n % 4096));
}

const sshd = await startSshd();
const key = path.join(scratch, 'id');
sshd.authorize(keygen(key));
const user = os.userInfo().username;
let program;
let browser;
try {
  // The reference: OpenSSH's sftp client lists the folder (and sorts it) over the same sshd.
  const sftpArgs = [
    '-q',
    '-i',
    key,
    '-P',
    String(sshd.port),
    '-o',
    'StrictHostKeyChecking=no',
    '-o',
    'UserKnownHostsFile=/dev/null',
    '-o',
    'BatchMode=yes',
    '-b',
    '-',
    `${user}@127.0.0.1`,
  ];
  execFileSync('sftp', sftpArgs, { input: `ls -1 ${dir}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
  const r0 = performance.now();
  execFileSync('sftp', sftpArgs, { input: `ls -1 ${dir}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
  const sftpMs = performance.now() - r0;

  program = await startVelmora();
  const host = { name: 'bench', address: '127.0.0.1', port: sshd.port, user, key_path: key, tunnels: [] };
  const settings = { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: 'de' };
  await program.call('store_save', { store: { version: 1, hosts: [host], settings } });
  browser = await openPage(program.url);
  const { page } = browser;
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  await page.goto(program.url);
  await page.waitForSelector('#host-list .host');
  await page.locator('#host-list .host .hmain').first().click();
  if ((await trustUntilConnected(page)) !== 'connected') throw new Error('no connection');
  await page.locator('.pane:not([hidden]) [data-view="files"]').click();
  await page.waitForSelector(`${FM} .list .row, ${FM} .list .none:not(:has(.dot))`, { timeout: 60000 });

  // In the page: the listing's answer time from the resource timing, and the first frame
  // after the rows are in the document.
  const frames = () =>
    new Promise((r) => {
      requestAnimationFrame(() => requestAnimationFrame(r));
    });
  await page.fill(`${FM} .path`, dir);
  await page.evaluate((fm) => {
    for (const c of document.querySelector(`${fm} .list`).children) c.dataset.old = '1';
  }, FM);
  const listing = page.evaluate(async (fm) => {
    const start = performance.now();
    const frame = () =>
      new Promise((r) => {
        requestAnimationFrame(() => requestAnimationFrame(r));
      });
    await new Promise((resolve) => {
      const check = () => {
        if (document.querySelector(`${fm} .list > .vlist:not([data-old]) .row .n`)) resolve();
        else setTimeout(check, 1);
      };
      check();
    });
    await frame();
    const shown = performance.now();
    const answer = performance
      .getEntriesByType('resource')
      .filter((e) => e.name.includes('/ipc/sftp_list'))
      .at(-1);
    return { total: shown - start, answered: answer.responseEnd - start, rows: shown - answer.responseEnd };
  }, FM);
  await page.press(`${FM} .path`, 'Enter');
  const list = await listing;
  const count = await page.evaluate((fm) => document.querySelector(`${fm} .list .vlist`).offsetHeight / 36, FM);

  const timed = (what, arg) =>
    page.evaluate(
      async ([fm, w, a]) => {
        const frame = () =>
          new Promise((r) => {
            requestAnimationFrame(() => requestAnimationFrame(r));
          });
        const t0 = performance.now();
        if (w === 'click') document.querySelectorAll(`${fm} .list .row .nm`)[a].click();
        else document.querySelector(`${fm} .th-sort[data-sort="${a}"]`).click();
        await frame();
        return performance.now() - t0;
      },
      [FM, what, arg],
    );

  const click = await timed('click', 5);
  const shift = await page.evaluate(async (fm) => {
    const frame = () =>
      new Promise((r) => {
        requestAnimationFrame(() => requestAnimationFrame(r));
      });
    const t0 = performance.now();
    document.querySelectorAll(`${fm} .list .row .nm`)[2].dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));
    await frame();
    return performance.now() - t0;
  }, FM);
  const bySize = await timed('sort', 'size');
  const byName = await timed('sort', 'name');
  const byNameDown = await timed('sort', 'name');

  const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
  const m = (ms) => `${Math.round(ms)} ms`;
  console.log(`folder of ${count} entries:`);
  console.log(`  listing answered by the backend in ${s(list.answered)}; OpenSSH sftp ls -1: ${s(sftpMs)} (ratio ${(list.answered / sftpMs).toFixed(2)})`);
  console.log(`  time to rows after the answer: ${m(list.rows)} (Enter to rows: ${s(list.total)})`);
  console.log(`  click on a row to its selection on screen: ${m(click)}; Shift+click selecting a range: ${m(shift)}`);
  console.log(`  sort by size: ${m(bySize)}; by name: ${m(byName)}; by name descending: ${m(byNameDown)}`);
} finally {
  await browser?.close();
  await program?.stop();
  await sshd.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
