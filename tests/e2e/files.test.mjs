// The file manager of a tab in headless Chromium against the real backend and a real sshd:
// listing, sorting, selection, navigation, the disk label, new folder, rename, delete and
// permissions, the questions before opening a file, and a tab without a connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { until } from './lib/velmora.mjs';
import { distinctColours } from './page-lib/png.mjs';
import {
  FM,
  HOST,
  XSS,
  alerts,
  drop,
  folder,
  forgetConnection,
  go,
  local,
  noPageErrors,
  page,
  program,
  relisted,
  row,
  rowNames,
  setUp,
  settings,
  shot,
  sockets,
  sshTest,
  status,
  waitDialog,
  waitStatus,
  dialogText,
  plain,
} from './files-lib/bench.mjs';

setUp();

// ---- without a connection ------------------------------------------------------------------

test('page helpers: sizes, dates and the sort order', async () => {
  const out = await page.evaluate(async () => {
    const f = await import('/views/files-format.js');
    const { imageName } = await import('/views/uploads.js');
    const entries = [
      { name: 'b', is_dir: false, size: 5, modified: 2 },
      { name: 'A', is_dir: false, size: 5, modified: 1 },
      { name: 'z', is_dir: true, size: 10, modified: 0 },
      { name: 'y', is_dir: true, size: 20, modified: 3 },
      { name: 'a', is_dir: false, size: 1, modified: 9 },
    ];
    const order = (col, dir) =>
      f
        .sortEntries([...entries], { col, dir })
        .map((e) => e.name)
        .join('');
    return {
      sizes: [0, 1023, 1024, 1536, 1048576 * 5.25, 1024 ** 5 * 3].map(f.size),
      date: f.date(new Date(2024, 2, 5, 14, 7).getTime() / 1000),
      noDate: f.date(0),
      byName: order('name', 1),
      byNameDown: order('name', -1),
      bySize: order('size', 1),
      bySizeDown: order('size', -1),
      byTime: order('modified', 1),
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
  assert.equal(plain(await link.locator('.nm').getAttribute('data-tip')), `Verknüpfung → ${path.join(dir, 'A-dir')}`);
  assert.equal(await link.locator('.badge.sym').textContent(), '↪');
  assert.equal(await link.locator('.r.sm').textContent(), '–');
  assert.equal(await row('mid.bin').locator('.r.sm').textContent(), '1,5 KB');
  // The disk label, with the folder's permissions in its tooltip.
  const disk = page.locator(`${FM} .sdisk`);
  assert.equal(await disk.isVisible(), true);
  assert.match(await disk.textContent(), /^\S+ \S+ frei von \S+ \S+$/);
  assert.match(await disk.getAttribute('data-tip'), /^Datenträger zu \d+ % belegt · Rechte des Ordners: 750$/);

  // Sorting: size ascending, then descending; folders stay on top.
  const header = (col) => page.locator(`${FM} .th-sort[data-sort="${col}"]`);
  await header('size').click();
  let names = await rowNames();
  assert.deepEqual(names.slice(3), [XSS, 'zeta.txt', 'mid.bin', 'Alpha.txt']);
  assert.deepEqual(await header('size').locator('.arr').textContent(), '▲');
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
  await row('mid.bin')
    .locator('.nm')
    .click({ modifiers: ['Shift'] });
  const selected = () => page.locator(`${FM} .list .row.sel .n`).allTextContents();
  assert.deepEqual(await selected(), [XSS, 'Alpha.txt', 'mid.bin']);
  assert.equal((await status()).text, '3 ausgewählt · 3,5 KB');
  assert.equal(await page.locator(`${FM} .ssel`).isVisible(), true);
  await row('Alpha.txt')
    .locator('.nm')
    .click({ modifiers: ['Control'] });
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
  assert.match(await dialogText(), new RegExp(`^${path.join(dir, 'neu2')}\n\nDas passiert auf dem Server`));
  await page.locator('dialog .btn.dfill').click();
  await row('neu2').waitFor({ state: 'detached' });
  assert.ok(!fs.existsSync(path.join(dir, 'neu2')));

  await row('lnk').hover();
  await row('lnk').locator('[data-act="delete"]').click();
  await waitDialog('Verknüpfung „lnk“ löschen?');
  assert.match(await dialogText(), /Nur die Verknüpfung wird gelöscht, das Ziel bleibt erhalten\./);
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
  await row('d3.txt')
    .locator('.nm')
    .click({ modifiers: ['Shift'] });
  // The second entry disappears behind the view's back: its delete fails on the server.
  fs.rmSync(path.join(dir, 'd2.txt'));
  await page.keyboard.press('Delete');
  await waitDialog('3 Einträge löschen?');
  assert.equal(
    await dialogText(),
    `In ${dir}:\nd1.txt\nd2.txt\nd3.txt\n\nDas passiert auf dem Server und lässt sich nicht rückgängig machen. Einen Papierkorb gibt es dort nicht.`,
  );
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
  assert.match(await dialogText(), /\nn5\n… und 3 weitere\n/);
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

sshTest('opening a large file asks first; a program or script asks nothing, it opens as text', async () => {
  const dir = await folder('ask-open', (d) => {
    const big = path.join(d, 'huge.exe');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 52428801);
  });
  assert.equal(await page.evaluate(async () => 'EXEC_EXT' in (await import('/views/files-format.js'))), false);
  // The first question about a large program is its size.
  await row('huge.exe').locator('.nm').dblclick();
  await waitDialog('Große Datei „huge.exe“ öffnen?');
  assert.equal(await dialogText(), 'Die Datei ist 50 MB groß und wird zum Bearbeiten erst ganz heruntergeladen.');
  await page.locator('dialog .btn[value=""]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  // Nothing was opened: the status line shows the folder, not an edit.
  assert.equal((await status()).cls, 'sbar');
  assert.ok(fs.existsSync(path.join(dir, 'huge.exe')));
});

sshTest('a tab that is not connected says so in its file manager', async () => {
  const net = await import('node:net');
  const closed = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  const saved = await program.call('store_save', { store: { version: 1, hosts: [HOST(), { ...HOST(), name: 'closed', port: closed }], settings: settings() } });
  assert.ok(saved.ok);
  // A fresh page with both hosts; the closed one fails at once.
  forgetConnection();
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
  drop(
    ['a.txt', 'b.txt'].map((n) => {
      fs.writeFileSync(path.join(src, n), n);
      return path.join(src, n);
    }),
  );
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

noPageErrors();
