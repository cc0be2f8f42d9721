// Names as a server may hand them over, in the file manager against a real sshd: a name that
// reverses the text around it, names with runs of spaces and a line break, a name too long for
// its column; renaming that changes nothing; a taken name for a new folder; and a folder of a
// hundred thousand entries that lists, selects, scrolls and sorts like a small one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FM, folder, noPageErrors, openFiles, page, relisted, row, rowNames, scratch, setUp, sshTest, status, waitDialog } from './files-lib/bench.mjs';

setUp();

const RLO = '\u202e';
const TRICK = `rechnung${RLO}txt.exe`;
const SPACED = '  spaced  ';
const BROKEN = 'new\nline.txt';
const LONG = `${'lang-'.repeat(30)}ende.txt`;

// Every command the page sends from now on, by name.
async function watchCommands() {
  const seen = [];
  await page.route(/\/ipc\/sftp_(rename|mkdir)/, (route) => {
    seen.push(decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop()));
    route.continue();
  });
  return { seen, stop: () => page.unroute(/\/ipc\/sftp_(rename|mkdir)/) };
}

sshTest('names are shown as they are, set apart from the text around them', async () => {
  const dir = await folder('names', (d) => {
    for (const n of [TRICK, SPACED, BROKEN, LONG, 'spaced']) fs.writeFileSync(path.join(d, n), 'x');
  });
  // The direction override is shown, not obeyed: the real extension stays at the end.
  const shown = `rechnung⟨U+202E⟩txt.exe`;
  assert.ok((await rowNames()).includes(shown), JSON.stringify(await rowNames()));
  const order = await row(shown)
    .locator('.n')
    .evaluate((n) => {
      const text = n.firstChild;
      const at = (s) => {
        const r = document.createRange();
        const i = text.data.indexOf(s);
        r.setStart(text, i);
        r.setEnd(text, i + s.length);
        return r.getBoundingClientRect().left;
      };
      return { tag: n.tagName, txt: at('txt'), exe: at('exe'), rechnung: at('rechnung'), bidi: getComputedStyle(n).unicodeBidi };
    });
  assert.equal(order.tag, 'BDI');
  assert.equal(order.bidi, 'isolate');
  assert.ok(order.rechnung < order.txt && order.txt < order.exe, `read left to right: ${JSON.stringify(order)}`);

  // Spaces stay: the name with blanks around it is wider than the one without.
  const width = (name) =>
    row(name)
      .locator('.n')
      .evaluate((n) => n.getBoundingClientRect().width);
  assert.ok((await width(SPACED)) > (await width('spaced')) + 10, 'the blanks around a name take room');
  assert.equal(await row(SPACED).locator('.n').textContent(), SPACED);
  // A line break is shown as its mark, on the one line of the row.
  assert.ok((await rowNames()).includes('new␊line.txt'));

  // A cut name has its whole text as the tooltip; a name that fits has none.
  await row(LONG).locator('.nm').hover();
  assert.equal(await row(LONG).locator('.nm').getAttribute('data-tip'), LONG);
  await row('spaced').locator('.nm').hover();
  assert.equal(await row('spaced').locator('.nm').getAttribute('data-tip'), null);

  // Set into a sentence, the name is isolated, so the sentence keeps its order.
  await row(shown).locator('.nm').click();
  await page.keyboard.press('F2');
  await waitDialog('umbenennen');
  const title = await page.locator('dialog h2').textContent();
  assert.equal(title, `„\u2068${shown}\u2069“ umbenennen`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.ok(fs.existsSync(path.join(dir, TRICK)));
});

sshTest('confirming a rename without a change sends nothing; a taken name is refused', async () => {
  const dir = await folder('unchanged', (d) => {
    for (const n of [SPACED, BROKEN, 'notes.tar.gz', 'other.txt']) fs.writeFileSync(path.join(d, n), 'x');
    fs.mkdirSync(path.join(d, 'sub'));
  });
  const commands = await watchCommands();
  try {
    for (const [name, shown] of [
      [SPACED, SPACED],
      [BROKEN, 'new␊line.txt'],
    ]) {
      await row(shown).locator('.nm').click();
      await page.keyboard.press('F2');
      await waitDialog('umbenennen');
      assert.equal(await page.locator('dialog [name="name"]').inputValue(), shown);
      await page.keyboard.press('Enter');
      await page.waitForSelector('dialog', { state: 'detached' });
      assert.ok(fs.existsSync(path.join(dir, name)), `${JSON.stringify(name)} is still there`);
    }
    assert.deepEqual(commands.seen, []);
    assert.equal((await status()).cls, 'sbar', 'no message, no failure');

    // The field starts with the name's stem selected (a file), or all of it (a folder).
    await row('notes.tar.gz').locator('.nm').click();
    await page.keyboard.press('F2');
    await waitDialog('umbenennen');
    assert.deepEqual(await page.locator('dialog [name="name"]').evaluate((f) => [f.selectionStart, f.selectionEnd]), [0, 'notes.tar'.length]);
    // Typing replaces the stem; another entry's name is refused before anything is sent.
    await page.keyboard.type('archive');
    assert.equal(await page.locator('dialog [name="name"]').inputValue(), 'archive.gz');
    await page.fill('dialog [name="name"]', 'other.txt');
    assert.deepEqual(await page.locator('dialog [name="name"]').evaluate((f) => [f.validity.valid, f.validationMessage]), [
      false,
      'Diesen Namen gibt es in diesem Ordner schon.',
    ]);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('dialog').count(), 1, 'the dialog stays open');
    await page.keyboard.press('Escape');
    await page.waitForSelector('dialog', { state: 'detached' });
    await row('sub').locator('.nm').click();
    await page.keyboard.press('F2');
    await waitDialog('umbenennen');
    assert.deepEqual(await page.locator('dialog [name="name"]').evaluate((f) => [f.selectionStart, f.selectionEnd]), [0, 3]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('dialog', { state: 'detached' });

    await page.locator(`${FM} [data-act="mkdir"]`).click();
    await waitDialog('Neuer Ordner');
    await page.keyboard.type('sub');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('dialog').count(), 1, 'a taken name keeps the dialog open');
    await page.keyboard.type('2');
    await relisted(() => page.keyboard.press('Enter'));
    assert.ok(fs.statSync(path.join(dir, 'sub2')).isDirectory());
    assert.deepEqual(commands.seen, ['sftp_mkdir']);
  } finally {
    await commands.stop();
  }
});

// The figures of this case are the page benchmark's (bench/page_bench.mjs); here it is the
// behaviour: only the rows in view exist, and what the user does reaches every entry.
sshTest('a folder of 100,000 entries: rows in view only, selection, keys, scrolling and sorting reach every entry', async () => {
  const count = 100000;
  const dir = path.join(scratch, 'big');
  fs.mkdirSync(dir);
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, `f${String(i).padStart(6, '0')}.dat`), '');
  fs.writeFileSync(path.join(dir, 'zz-largest.dat'), 'x'.repeat(5000));
  // Listed once (a second Enter while the long listing runs would list it again later).
  await openFiles();
  await page.fill(`${FM} .path`, dir);
  await page.press(`${FM} .path`, 'Enter');
  await page.waitForFunction((fm) => document.querySelector(`${fm} .list .row .n`)?.textContent === 'f000000.dat', FM, { timeout: 120000 });
  const drawn = () => page.locator(`${FM} .list .row`).count();
  assert.ok((await drawn()) < 80, `${await drawn()} rows drawn`);
  assert.equal((await rowNames())[0], 'f000000.dat');
  assert.match((await status()).text, /^0 Ordner, 100001 Dateien · /);

  // End goes to the last entry and shows it; a click selects it; Shift+Home selects all.
  await row('f000000.dat').locator('.nm').click();
  await page.keyboard.press('End');
  await row('zz-largest.dat').waitFor();
  assert.equal((await status()).text, '1 ausgewählt · 4,9 KB');
  await page.keyboard.press('Shift+Home');
  assert.match((await status()).text, /^100001 ausgewählt · /);
  await page.keyboard.press('Escape');

  // Scrolling to the middle draws the rows that belong there.
  await page.locator(`${FM} .list`).evaluate((l) => {
    l.scrollTop = 50000 * 36;
  });
  await row('f050000.dat').waitFor();
  assert.ok((await drawn()) < 80);

  // Sorting by size puts the largest file last, descending first.
  await page.locator(`${FM} .th-sort[data-sort="size"]`).click();
  await page.locator(`${FM} .th-sort[data-sort="size"]`).click();
  await page.locator(`${FM} .list`).evaluate((l) => {
    l.scrollTop = 0;
  });
  await page.waitForFunction((fm) => document.querySelector(`${fm} .list .row .n`)?.textContent === 'zz-largest.dat', FM);
  await page.locator(`${FM} .th-sort[data-sort="name"]`).click();
  await page.waitForFunction((fm) => document.querySelector(`${fm} .list .row .n`)?.textContent === 'f000000.dat', FM);
});

noPageErrors();
