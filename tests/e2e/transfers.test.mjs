// Transfers of a tab in headless Chromium against the real backend and a real sshd: uploads
// with their questions, progress and cancel, downloads with the overwrite question, files and a
// clipboard image put on the server from the terminal, and remote editing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { until } from './lib/velmora.mjs';
import {
  FM,
  answerDialog,
  around,
  dialogCalls,
  drop,
  editorLog,
  folder,
  forgetConnection,
  local,
  noPageErrors,
  openFiles,
  page,
  program,
  row,
  rowNames,
  scratch,
  seenStatus,
  setUp,
  shot,
  sockets,
  sshTest,
  status,
  waitDialog,
  waitStatus,
  watchStatus,
  xvfb,
  dialogText,
} from './files-lib/bench.mjs';

setUp({ display: true });

sshTest(
  'a dropped folder that is there already is merged after the question, with progress',
  async () => {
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
    assert.match(await dialogText(), /^Einen Ordner mit diesem Namen gibt es auf dem Server schon\./);
    await page.locator('dialog .btn.dfill').click();
    await waitStatus(/^3 Dateien hochgeladen$/);
    const seen = await seenStatus();
    assert.ok(
      seen.some((x) => x.msg === 'proj wird hochgeladen' && x.pct === '0 %'),
      JSON.stringify(seen.slice(0, 5)),
    );
    assert.ok(
      seen.some((x) => x.msg === 'proj wird hochgeladen' && /^([1-9]|[1-9]\d) %$/.test(x.pct ?? '')),
      'a percentage between 0 and 100 showed',
    );
    assert.equal(fs.readFileSync(path.join(dir, 'proj', 'a.txt'), 'utf8'), 'new a');
    assert.equal(fs.readFileSync(path.join(dir, 'proj', 'old.txt'), 'utf8'), 'stays');
    assert.equal(fs.readFileSync(path.join(dir, 'proj', 'sub', 'b.txt'), 'utf8'), 'b');
    assert.equal(fs.statSync(path.join(dir, 'proj', 'big.bin')).size, 48 * 1024 * 1024);
    assert.equal((await status()).cls, 'sbar msg');
    assert.equal(await page.locator(`${FM} .sbar .bar`).isHidden(), true);
  },
  ['sftp_upload'],
);

sshTest(
  'three uploads, the first declined: the second is "1 von 3" and only two are counted',
  async () => {
    const src = local('three');
    const names = ['one.txt', 'two.txt', 'three.txt'];
    for (const n of names) fs.writeFileSync(path.join(src, n), `new ${n}`);
    const dir = await folder('three', (d) => fs.writeFileSync(path.join(d, 'one.txt'), 'old'));
    await watchStatus();
    answerDialog(names.map((n) => path.join(src, n)));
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
  },
  ['sftp_upload'],
);

sshTest(
  'a local folder whose name is a file on the server is asked about, then refused by the server',
  async () => {
    const src = local('clash');
    fs.mkdirSync(path.join(src, 'clash'), { recursive: true });
    fs.writeFileSync(path.join(src, 'clash', 'x.txt'), 'x');
    const dir = await folder('clash', (d) => fs.writeFileSync(path.join(d, 'clash'), 'a file'));
    answerDialog([path.join(src, 'clash')]);
    await page.locator(`${FM} [data-act="uploadFolder"]`).click();
    await waitDialog('„clash“ überschreiben?');
    assert.equal(dialogCalls.at(-1).args.title, 'Ordner hochladen');
    assert.equal(dialogCalls.at(-1).args.directory, true);
    await page.locator('dialog .btn.dfill').click();
    await waitStatus(/ist eine Datei\.$/);
    assert.equal((await status()).cls, 'sbar err');
    assert.equal(fs.readFileSync(path.join(dir, 'clash'), 'utf8'), 'a file');
  },
  ['sftp_upload'],
);

sshTest(
  'cancelling an upload shows the cancel text as a message and leaves no ".part"',
  async () => {
    const src = local('cancel');
    const big = path.join(src, 'huge.bin');
    // Sparse: quick to make, and long enough on the wire to be cancelled.
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 2 * 1024 * 1024 * 1024);
    const dir = await folder('cancel');
    answerDialog([big]);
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
    assert.match(await dialogText(), /^Es läuft noch eine Übertragung\. Sie wird abgebrochen\.\n\n1 offene Verbindung wird getrennt\.$/);
    await page.locator('dialog .btn[value=""]').click();
    await page.waitForSelector('dialog', { state: 'detached' });
    await page.locator(`${FM} [data-act="cancel"]`).click();
    await waitStatus(/^Abgebrochen\.$/);
    assert.equal((await status()).cls, 'sbar msg');
    assert.equal(await page.locator(`${FM} [data-act="cancel"]`).isHidden(), true);
    assert.equal(await page.locator(`${FM} [data-act="upload"]`).isDisabled(), false);
    await until(() => fs.readdirSync(dir).length === 0, 'the server to clean up', 30000);
    assert.deepEqual(fs.readdirSync(dir), []);
  },
  ['sftp_upload'],
);

sshTest(
  'downloading a file over a local one asks first; declined keeps it, confirmed replaces it',
  async () => {
    const dir = await folder('download', (d) => fs.writeFileSync(path.join(d, 'report.txt'), 'from the server'));
    const into = local('download');
    const target = path.join(into, 'report.txt');
    fs.writeFileSync(target, 'local copy');
    answerDialog(target);
    const start = async () => {
      await row('report.txt').hover();
      await row('report.txt').locator('[data-act="download"]').click();
    };
    await start();
    await waitDialog('„report.txt“ überschreiben?');
    assert.equal(dialogCalls.at(-1).args.title, 'Speichern unter');
    assert.equal(dialogCalls.at(-1).args.defaultPath, 'report.txt');
    assert.equal(await dialogText(), `In ${into} gibt es schon eine Datei mit diesem Namen.`);
    await page.locator('dialog .btn[value=""]').click();
    await waitStatus(/^1 nicht überschrieben$/);
    assert.equal(fs.readFileSync(target, 'utf8'), 'local copy');

    await start();
    await waitDialog('„report.txt“ überschreiben?');
    await page.locator('dialog .btn.dfill').click();
    await waitStatus(new RegExp(`^report\\.txt heruntergeladen nach ${target.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    assert.equal(fs.readFileSync(target, 'utf8'), 'from the server');

    // A new local name: no question.
    answerDialog(path.join(into, 'fresh.txt'));
    await start();
    await waitStatus(/^report\.txt heruntergeladen nach .*fresh\.txt$/);
    assert.equal(await page.locator('dialog').count(), 0);
    assert.equal(fs.readFileSync(path.join(into, 'fresh.txt'), 'utf8'), 'from the server');
    assert.ok(fs.existsSync(path.join(dir, 'report.txt')));
  },
  ['sftp_download'],
);

sshTest(
  'a selection downloads into a folder; a kept item is counted, a name with a colon is a name',
  async () => {
    await folder('dlsel', (d) => {
      fs.writeFileSync(path.join(d, 'keep.txt'), 'server keep');
      fs.writeFileSync(path.join(d, 'new.txt'), 'server new');
      fs.writeFileSync(path.join(d, '12:00.log'), 'at noon');
    });
    const into = local('dlsel');
    fs.writeFileSync(path.join(into, 'keep.txt'), 'mine');
    answerDialog(into);
    await page.locator(`${FM} .list`).focus();
    await page.keyboard.press('Control+a');
    await page.locator(`${FM} .ssel [data-act="downloadSel"]`).click();
    await waitDialog('„keep.txt“ überschreiben?');
    assert.equal(dialogCalls.at(-1).args.title, '3 Einträge speichern in');
    await page.locator('dialog .btn[value=""]').click();
    await waitStatus(new RegExp(`^2 Dateien heruntergeladen nach .* · 1 nicht überschrieben$`));
    assert.equal(fs.readFileSync(path.join(into, 'keep.txt'), 'utf8'), 'mine');
    assert.equal(fs.readFileSync(path.join(into, 'new.txt'), 'utf8'), 'server new');
    assert.equal(fs.readFileSync(path.join(into, '12:00.log'), 'utf8'), 'at noon');
  },
  ['sftp_download'],
);

sshTest(
  'three files dropped on the terminal go up one after another, their paths typed in drop order',
  async () => {
    await openFiles();
    const src = local('paste-src');
    // The first is the largest, so a later one could never overtake it unseen.
    const files = [
      ['big one.bin', 8 * 1024 * 1024],
      ['b.txt', 10],
      ['c.txt', 20],
    ].map(([n, size]) => {
      const p = path.join(src, n);
      fs.writeFileSync(p, Buffer.alloc(size, 1));
      return p;
    });
    const out = path.join(scratch, 'typed.txt');
    await around(
      "printf '%s\\n' ",
      async () => {
        drop(files);
        await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 3);
        await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 0, null, { timeout: 60000 });
      },
      `> ${out}`,
    );
    await until(() => fs.existsSync(out) && fs.readFileSync(out, 'utf8').split('\n').length >= 4, 'the typed paths', 30000);
    const pasteDir = path.join(scratch, 'paste');
    assert.deepEqual(
      fs.readFileSync(out, 'utf8').trim().split('\n'),
      ['big one.bin', 'b.txt', 'c.txt'].map((n) => path.join(pasteDir, n)),
    );
    assert.equal(fs.statSync(path.join(pasteDir, 'big one.bin')).size, 8 * 1024 * 1024);
  },
  ['paste_file'],
);

sshTest(
  'a pasted image is uploaded as bild-<date>-<time>.png and its path typed',
  async (t) => {
    if (!xvfb) {
      t.skip('no Xvfb for the clipboard');
      return;
    }
    await openFiles();
    const png = await page.screenshot({ clip: { x: 0, y: 0, width: 40, height: 30 } });
    const image = path.join(program.home, 'clip.png');
    fs.writeFileSync(image, png);
    // xclip stays as the clipboard's owner until it is replaced.
    const owner = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-i', image], {
      env: { ...process.env, DISPLAY: xvfb.display },
      stdio: 'ignore',
      detached: false,
    });
    await new Promise((r) => {
      setTimeout(r, 300);
    });
    const out = path.join(scratch, 'typed-image.txt');
    const when = new Date();
    try {
      await around(
        "printf '%s\\n' ",
        async () => {
          await page.keyboard.press('Control+v');
          await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 1, null, { timeout: 30000 });
          await page.waitForFunction(() => document.querySelectorAll('.pane:not([hidden]) .uploads .up').length === 0, null, { timeout: 60000 });
        },
        `> ${out}`,
      );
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
  },
  ['paste_image'],
);

sshTest(
  'a remote file opened for editing is saved back when its local copy changes',
  async () => {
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
    assert.match(await dialogText(), /^notes\.txt: ./);
    await page.locator('dialog .btn.pri').click();
    await page.waitForSelector('dialog', { state: 'detached' });
    assert.match((await status()).text, /^notes\.txt: /);
    assert.equal((await status()).cls, 'sbar err');
  },
  ['edit_open'],
);

sshTest(
  'a file of exactly 50 MiB opens without asking; a larger one asks, and its download can be cancelled',
  async () => {
    await folder('edit-large', (d) => {
      for (const [n, size] of [
        ['exact.log', 52428800],
        ['huge.log', 4 * 1024 * 1024 * 1024],
      ]) {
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
    assert.equal(await dialogText(), 'Die Datei ist 4 GB groß und wird zum Bearbeiten erst ganz heruntergeladen.');
    await page.locator('dialog .btn.pri').click();
    await page.waitForFunction((fm) => /^[1-9]\d? %$/.test(document.querySelector(`${fm} .sbar .pct`).textContent), FM, { timeout: 60000 });
    assert.ok((await seenStatus()).some((x) => x.msg === 'huge.log wird geöffnet'));
    // While the edit's download is the view's transfer, no upload starts.
    drop([path.join(local('edit-large'), 'nothing.txt')]);
    await waitStatus(/^Es läuft schon eine Übertragung\. · huge\.log wird geöffnet$/);
    await page.locator(`${FM} [data-act="cancel"]`).click();
    await waitStatus(/^Abgebrochen\.$/);
    assert.equal((await status()).cls, 'sbar msg');
  },
  ['edit_open'],
);

sshTest(
  'a waiting upload is cancelled without a word to the server; closing the tab cancels the running one first',
  async () => {
    await openFiles();
    const src = local('close-tab');
    const big = path.join(src, 'slow.bin');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 2 * 1024 * 1024 * 1024);
    const small = path.join(src, 'later.txt');
    fs.writeFileSync(small, 'later');
    const calls = [];
    const seen = (r) => {
      const m = /\/ipc\/(paste_file|transfer_cancel|ssh_disconnect)$/.exec(new URL(r.url()).pathname);
      if (m) calls.push({ cmd: m[1], args: r.postDataJSON() });
    };
    page.on('request', seen);
    await page.locator('.pane:not([hidden]) [data-view="term"]').click();
    drop([big, small]);
    const cards = page.locator('.pane:not([hidden]) .uploads .up');
    await page.waitForFunction(() => /^[1-9]\d? %$/.test(document.querySelector('.pane:not([hidden]) .uploads .up .pct')?.textContent ?? ''), null, {
      timeout: 60000,
    });
    assert.equal(await cards.count(), 2);
    assert.equal(await cards.nth(1).locator('.ib').getAttribute('aria-label'), 'Upload von later.txt abbrechen');
    await cards.nth(1).locator('.ib').click();
    assert.equal(await cards.count(), 1);
    // Closing the tab: the running upload is cancelled, and only then is the connection ended.
    await page.locator('.tab.on .close').click();
    forgetConnection();
    await until(() => calls.some((c) => c.cmd === 'ssh_disconnect'), 'the disconnect', 60000);
    page.off('request', seen);
    assert.deepEqual(
      calls.map((c) => c.cmd),
      ['paste_file', 'transfer_cancel', 'ssh_disconnect'],
    );
    assert.equal(calls[0].args.local, big);
    assert.equal(calls[1].args.transfer, calls[0].args.transfer);
    const pasteDir = path.join(scratch, 'paste');
    assert.deepEqual(
      fs.readdirSync(pasteDir).filter((n) => n.startsWith('slow') || n.startsWith('later')),
      [],
    );
  },
  ['paste_file'],
);

noPageErrors();
