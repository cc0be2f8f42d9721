// The smallest window (700 × 400) in German, English and Russian against a real sshd: every
// control of the file manager inside the window and reachable, its labels whole, and the
// dialogs of the file manager, the tunnels and the host form inside the window without
// scrolling sideways. Then the host form's own suggestion list for key files, which closes on
// Escape without closing the form and is gone with the form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { trustUntilConnected } from './lib/velmora.mjs';
import { FM, HOST, folder, forgetConnection, noPageErrors, page, program, row, setUp, settings, shot, sshTest } from './files-lib/bench.mjs';

setUp();

// Every visible control in `scope` (and the scope itself when it is a dialog): inside the
// window, the topmost element at its centre, and, for a button with a label, the whole label.
const outOfReach = (scope) =>
  page.evaluate((sel) => {
    const bad = [];
    const root = document.querySelector(sel);
    const all = [...root.querySelectorAll('button, input, select, textarea')].filter(
      (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden',
    );
    for (const el of all) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const b = el.getBoundingClientRect();
      const what = `${el.tagName}.${el.className} ${el.dataset.act ?? el.name ?? ''} "${el.textContent.trim()}"`;
      if (b.left < -0.5 || b.top < -0.5 || b.right > innerWidth + 0.5 || b.bottom > innerHeight + 0.5) {
        bad.push(`${what} outside the window ${JSON.stringify(b)}`);
        continue;
      }
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      if (!hit || !(hit === el || el.contains(hit) || hit.closest('label')?.contains(el))) bad.push(`${what} covered by ${hit?.tagName}.${hit?.className}`);
      const label = el.matches('.btn') ? el.querySelector(':scope > span') : null;
      if (label && getComputedStyle(label).display !== 'none' && label.scrollWidth > label.clientWidth + 1) bad.push(`${what} label cut`);
      if (label && getComputedStyle(label).display === 'none' && !el.dataset.tip) bad.push(`${what} without label or tooltip`);
    }
    if (root.scrollWidth > root.clientWidth + 1) bad.push(`${sel} scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    return bad;
  }, scope);

async function inLanguage(language) {
  const saved = await program.call('store_save', { store: { version: 1, hosts: [HOST()], settings: { ...settings(), language } } });
  assert.ok(saved.ok, JSON.stringify(saved.value));
  await page.goto(program.url);
  await page.waitForSelector('#host-list .host');
  forgetConnection();
}

async function closeDialog() {
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
}

for (const language of ['de', 'en', 'ru']) {
  sshTest(`at 700 × 400 every control of the file manager and its dialogs is reachable (${language})`, async () => {
    await page.setViewportSize({ width: 700, height: 400 });
    try {
      await inLanguage(language);
      const dir = await folder(`fit-${language}`, (d) => {
        fs.mkdirSync(path.join(d, 'ordner'));
        fs.writeFileSync(path.join(d, 'a-file-with-a-rather-long-name.txt'), 'x');
        fs.writeFileSync(path.join(d, 'b.txt'), 'y');
      });
      assert.deepEqual(await outOfReach(FM), []);
      // The name column keeps room for a name.
      const nameWidth = await row('a-file-with-a-rather-long-name.txt')
        .locator('.nm')
        .evaluate((n) => n.getBoundingClientRect().width);
      assert.ok(nameWidth >= 150, `name column ${nameWidth} px`);
      // A row's actions and the selection's buttons, once they show.
      await row('b.txt').locator('.nm').click();
      await row('ordner')
        .locator('.nm')
        .click({ modifiers: ['Control'] });
      await row('b.txt').hover();
      assert.deepEqual(await outOfReach(FM), []);
      await shot(`fit-700x400-${language}`);

      // The dialogs of the file manager.
      const dialogs = [
        () => page.locator(`${FM} [data-act="mkdir"]`).click(),
        async () => {
          await row('b.txt').locator('.nm').click();
          await page.keyboard.press('F2');
        },
        async () => {
          await row('ordner').locator('.nm').click({ button: 'right' });
          await page.locator('.menu button').nth(2).click();
        },
        async () => {
          await row('ordner').hover();
          await row('ordner').locator('[data-act="delete"]').click();
        },
      ];
      for (const open of dialogs) {
        await open();
        await page.waitForSelector('dialog');
        assert.deepEqual(await outOfReach('dialog'), [], await page.locator('dialog h2').textContent());
        await closeDialog();
      }
      assert.ok(fs.existsSync(path.join(dir, 'ordner')));

      // The tunnel popover and its dialog, whose two kinds are whole in every language.
      await page.locator('.pane:not([hidden]) .tun').click();
      await page.waitForSelector('.pane:not([hidden]) .tun-pop:not([hidden])');
      assert.deepEqual(await outOfReach('.pane:not([hidden]) .tun-pop'), []);
      await page.locator('.pane:not([hidden]) .tun-pop [data-act="add"]').click();
      await page.waitForSelector('dialog');
      assert.deepEqual(await outOfReach('dialog'), []);
      const kinds = await page.locator('dialog [name="kind"]').evaluateAll((els) =>
        els.map((r) => {
          const text = r.closest('label').querySelector('span');
          return { checked: r.checked, whole: text.scrollWidth <= text.clientWidth + 1 };
        }),
      );
      assert.deepEqual(kinds, [
        { checked: true, whole: true },
        { checked: false, whole: true },
      ]);
      await closeDialog();
      await page.locator('.pane:not([hidden]) .tun').click();

      // The host form.
      await page.locator('#host-list .host .edit').first().click({ force: true });
      await page.waitForSelector('dialog');
      assert.deepEqual(await outOfReach('dialog'), []);
      await closeDialog();
    } finally {
      await page.setViewportSize({ width: 1100, height: 700 });
    }
  });
}

sshTest("the host form's key suggestions are the page's own and go with the form", async () => {
  await inLanguage('de');
  const keyPath = HOST().key_path;
  const list = page.locator('dialog .sugg');
  const field = page.locator('dialog [name="key_path"]');
  await page.locator('#host-list .host .edit').first().click({ force: true });
  await page.waitForSelector('dialog');
  await field.fill('');
  await field.focus();
  await list.waitFor({ state: 'visible' });
  assert.equal(await page.locator('datalist').count(), 0);
  assert.deepEqual(await list.locator('.opt .mono').allTextContents(), [keyPath]);
  assert.equal(await field.getAttribute('aria-expanded'), 'true');
  // Arrow down and Enter choose; the form stays open.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await field.inputValue(), keyPath);
  assert.equal(await list.isVisible(), false);
  assert.equal(await page.locator('dialog').count(), 1);
  // Typing filters; Escape closes the list, not the form; a second Escape closes the form.
  await field.fill('no-such-key');
  assert.equal(await list.isVisible(), false);
  await field.fill(path.basename(keyPath).slice(0, 1));
  await list.waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  assert.equal(await list.isVisible(), false);
  assert.equal(await page.locator('dialog').count(), 1, 'Escape closed only the list');
  // A click elsewhere closes it too.
  await page.keyboard.press('ArrowDown');
  await list.waitFor({ state: 'visible' });
  await page.locator('dialog h2').click();
  assert.equal(await list.isVisible(), false);
  // Open as the form closes (here closed from outside, as any way of closing does): nothing
  // of it stays.
  await field.focus();
  await list.waitFor({ state: 'visible' });
  await page.locator('dialog').evaluate((d) => d.close());
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(await page.locator('.sugg').count(), 0);

  // The next dialog (the connection's question) has no list over it.
  await page.locator('#host-list .host .hmain').first().click();
  assert.equal(await trustUntilConnected(page), 'connected');
  assert.equal(await page.locator('.sugg').count(), 0);
});

noPageErrors();
