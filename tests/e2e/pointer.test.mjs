// The page under the pointer, in headless Chromium against the real backend and a real sshd:
// a selection that starts in the terminal's padding and keeps the keyboard in the terminal,
// tooltips that stay out of the way, Escape in the tunnel popover, and the file list while a
// folder loads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sleep, until } from './lib/velmora.mjs';
import { FM, folder, noPageErrors, openFiles, page, row, setUp, shot, sshTest, status } from './files-lib/bench.mjs';

setUp();

const PANE = '.pane:not([hidden])';
const box = (sel) => page.locator(sel).evaluate((el) => el.getBoundingClientRect().toJSON());
const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

// The shown tooltip: its text, box, and whether it takes pointer events; null while none shows.
const shownTip = () =>
  page.evaluate(() => {
    const tip = document.querySelector('.tip');
    if (!tip || tip.hidden) return null;
    return { text: tip.textContent, box: tip.getBoundingClientRect().toJSON(), events: getComputedStyle(tip).pointerEvents, W: innerWidth, H: innerHeight };
  });
async function hoverTip(sel) {
  await page.locator(sel).hover();
  await until(async () => (await shownTip()) !== null, `the tooltip of ${sel}`, 30000);
  return shownTip();
}

async function toTerminal() {
  await openFiles();
  await page.locator(`${PANE} [data-view="term"]`).click();
  await page.waitForFunction((p) => document.activeElement === document.querySelector(`${p} .xterm-helper-textarea`), PANE);
}

sshTest('a drag from the terminal padding selects from the nearest cell, and the terminal keeps the keyboard', async () => {
  await toTerminal();
  const copied = [];
  await page.route(/\/ipc\/plugin%3Aclipboard%7Cwrite_text/, (route) => {
    copied.push(String(route.request().postDataJSON()?.text ?? ''));
    route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  try {
    await page.keyboard.type("printf 'pad%s\\n' ding-start");
    await page.keyboard.press('Enter');
    // The output line, which starts in the first column.
    const line = async (text) =>
      page.evaluate(
        ([p, x]) => {
          const rows = [...document.querySelectorAll(`${p} .xterm-rows > div`)];
          const hit = rows.findLast((r) => r.textContent.startsWith(x));
          const screen = document.querySelector(`${p} .xterm-screen`).getBoundingClientRect();
          const area = document.querySelector(`${p} .term-view`).getBoundingClientRect();
          return hit ? { y: hit.getBoundingClientRect().top + hit.getBoundingClientRect().height / 2, screen: screen.toJSON(), area: area.toJSON() } : null;
        },
        [PANE, text],
      );
    await until(async () => (await line('padding-start')) !== null, 'the printed line', 60000);
    const at = await line('padding-start');
    assert.ok(at.screen.left - at.area.left >= 10, `the padding is there (${JSON.stringify(at)})`);
    // Pressed 8 px left of the first column, dragged into the line.
    await page.mouse.move(at.screen.left - 8, at.y);
    await page.mouse.down();
    await page.mouse.move(at.screen.left + 40, at.y, { steps: 4 });
    await page.mouse.move(at.screen.right - 2, at.y, { steps: 4 });
    await page.mouse.up();
    // Every change of the selection on the way is copied; the last one is the whole line.
    await until(() => copied.at(-1)?.trimEnd() === 'padding-start', 'the whole line copied', 60000);
    const focus = await page.evaluate(
      (p) => ({
        inTerminal: document.activeElement === document.querySelector(`${p} .xterm-helper-textarea`),
        focusedLook: document.querySelector(`${p} .xterm`).classList.contains('focus'),
      }),
      PANE,
    );
    assert.deepEqual(focus, { inTerminal: true, focusedLook: true });
    // A plain click in the top padding keeps it too, and typing reaches the server.
    await page.mouse.click(at.screen.left + 30, at.area.top + 4);
    await page.keyboard.type("printf 'typed%s\\n' -after");
    await page.keyboard.press('Enter');
    await until(async () => (await line('typed-after')) !== null, 'the typed command ran', 60000);
  } finally {
    await page.unroute(/\/ipc\/plugin%3Aclipboard%7Cwrite_text/);
  }
});

sshTest('tooltips stay beside their control, inside the window, and never over an open popover', async () => {
  await toTerminal();
  // The voice button stands at the window's right edge: its tooltip is shifted inwards.
  const mic = `${PANE} .ib.mic`;
  const micTip = await hoverTip(mic);
  const micBox = await box(mic);
  assert.equal(micTip.text, 'Spracheingabe (Strg + Umschalt + M)');
  assert.equal(micTip.events, 'none');
  assert.ok(
    micTip.box.left >= 0 && micTip.box.right <= micTip.W && micTip.box.top >= 0 && micTip.box.bottom <= micTip.H,
    `inside the window: ${JSON.stringify(micTip)}`,
  );
  assert.ok(!overlap(micTip.box, micBox), `not over its button: ${JSON.stringify([micTip.box, micBox])}`);
  assert.ok(micBox.right + 40 > micTip.W, 'the button stands at the right edge');

  // A host's connect button: the tooltip stands beside the list, not over the next host.
  const hostTip = await hoverTip('#host-list .host .hmain');
  const list = await box('#host-list');
  assert.equal(hostTip.text, 'Verbinden');
  assert.ok(hostTip.box.left >= list.right - 0.5, `right of the host list: ${JSON.stringify([hostTip.box, list])}`);

  // The tunnel button: its tooltip goes with the press that opens the popover, and comes not
  // back while the popover is open, so the popover's own button takes the first click.
  const tun = `${PANE} .tun`;
  const tunTip = await hoverTip(tun);
  assert.ok(!overlap(tunTip.box, await box(tun)));
  await page.locator(tun).click();
  assert.equal(await shownTip(), null, 'the press took the tooltip away');
  assert.equal(await page.locator(`${PANE} .tun-pop`).isVisible(), true);
  await hoverTip(mic);
  await page.locator(tun).hover();
  assert.equal(await shownTip(), null);
  // Longer than the tooltip's delay: none comes for the button of the open popover.
  await sleep(1500);
  assert.equal(await shownTip(), null, 'no tooltip over the open popover');
  const add = await box(`${PANE} .tun-pop .add`);
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.add') !== null, [add.left + add.width / 2, add.top + add.height / 2]);
  assert.equal(hit, true, "the popover's button takes the click");
  await shot('tooltip-popover');
  await page.keyboard.press('Escape');
});

sshTest('Escape closes the tunnel popover and gives the focus back to its button', async () => {
  await toTerminal();
  const tun = page.locator(`${PANE} .tun`);
  const pop = page.locator(`${PANE} .tun-pop`);
  const state = () =>
    page.evaluate((p) => {
      const b = document.querySelector(`${p} .tun`);
      return { open: !document.querySelector(`${p} .tun-pop`).hidden, expanded: b.getAttribute('aria-expanded'), focused: document.activeElement === b };
    }, PANE);
  // From the button itself, and from a control inside the popover.
  for (const inside of [false, true]) {
    if ((await state()).open) await page.keyboard.press('Escape');
    await tun.click();
    await pop.waitFor({ state: 'visible' });
    if (inside) await pop.locator('.add').focus();
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), { open: false, expanded: 'false', focused: true }, inside ? 'from inside the popover' : 'from its button');
  }
  // In the terminal, Escape belongs to the server: the closed popover stays closed, nothing else happens.
  await page.locator(`${PANE} .xterm-helper-textarea`).focus();
  await page.keyboard.press('Escape');
  assert.equal((await state()).open, false);
});

sshTest('a folder that starts loading shows the loading placeholder at once, drops the selection and ignores a second open', async () => {
  const dir = await folder('slow', (d) => {
    fs.mkdirSync(path.join(d, 'inner'));
    fs.writeFileSync(path.join(d, 'inner', 'a.txt'), 'a');
    fs.writeFileSync(path.join(d, 'zeta.txt'), 'z');
  });
  await row('zeta.txt').click();
  assert.match((await status()).text, /^1 ausgewählt/);
  // The listing of the folder is held until the test lets it go.
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  let lists = 0;
  const LIST = /\/ipc\/sftp_list(\?|$)/;
  await page.route(LIST, async (route) => {
    lists++;
    await held;
    await route.continue();
  });
  try {
    await row('inner').locator('.nm').dblclick();
    await page.waitForSelector(`${FM} .list > .none .dot.a`);
    const during = await page.evaluate((fm) => {
      const l = document.querySelector(`${fm} .list`);
      return { rows: l.querySelectorAll('.row').length, busy: l.getAttribute('aria-busy'), text: l.textContent.trim() };
    }, FM);
    assert.deepEqual(during, { rows: 0, busy: 'true', text: 'Ordner wird geladen …' });
    assert.equal((await status()).text, 'Ordner wird geladen …');
    await until(() => lists === 1, 'the listing asked for');
    // A second open of the same folder while it loads asks nothing more.
    await page.fill(`${FM} .path`, path.join(dir, 'inner'));
    await page.press(`${FM} .path`, 'Enter');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    assert.equal(lists, 1);
  } finally {
    release();
  }
  await page.waitForFunction((fm) => document.querySelector(`${fm} .path`).value.endsWith('/inner') && document.querySelector(`${fm} .list .row`), FM, {
    timeout: 30000,
  });
  await page.unroute(LIST);
  assert.equal(lists, 1);
  assert.deepEqual(await status(), { text: '0 Ordner, 1 Datei · 1 B', cls: 'sbar' });
  assert.equal(await page.locator(`${FM} .list`).getAttribute('aria-busy'), null);
});

noPageErrors();
