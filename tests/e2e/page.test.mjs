// The page in headless Chromium against the program's loopback host: the start page in each
// language, the backend bridge with translated failures, and the dialog helpers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, startVelmora } from './lib/velmora.mjs';
import { distinctColours } from './page-lib/png.mjs';

const ARTIFACTS = path.resolve(import.meta.dirname, '../../test-artifacts');

const settings = (language) => ({ scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language });
const HOSTS = [
  { name: '<b>bold</b> box', address: '127.0.0.1', port: 22, user: 'root', key_path: '' },
  { name: 'build', address: 'build.lan', port: 2222, user: 'ci', key_path: '' },
  { name: 'db-primary', address: '10.0.0.5', port: 22, user: '', key_path: '' },
];

const EXPECT = {
  de: {
    h1: 'Kein Host verbunden',
    search: 'Host suchen',
    add: 'Neuer Host',
    con: '„..“ ist kein gültiger Dateiname.',
    cancelled: 'Abgebrochen.',
    abort: 'Abbrechen',
  },
  en: { h1: 'No host connected', search: 'Search hosts', add: 'New host', con: '“..” is not a valid file name.', cancelled: 'Cancelled.', abort: 'Cancel' },
  ru: {
    h1: 'Нет подключённых хостов',
    search: 'Поиск хостов',
    add: 'Новый хост',
    con: '«..» — недопустимое имя файла.',
    cancelled: 'Отменено.',
    abort: 'Отмена',
  },
};

let program;
let browser;
let page;
// Console errors and warnings (policy violations show up as errors) and page errors.
const problems = [];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  program = await startVelmora();
  const saved = await program.call('store_save', { store: { version: 1, hosts: HOSTS, settings: settings('de') } });
  assert.ok(saved.ok, JSON.stringify(saved.value));
  browser = await openPage(program.url);
  page = browser.page;
  await page.setViewportSize({ width: 1100, height: 700 });
  // The page checks for updates at start; the loopback host has no updater, so the check is
  // answered as the window host answers it when the running version is current.
  await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && msg.type() !== 'warning') return;
    // The browser asks for a site icon on its own; the page declares none.
    if (/\/favicon\.ico$/.test(msg.location().url || '')) return;
    problems.push(`${msg.type()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// Stores the language through the page's own bridge and loads the page again.
async function openIn(code) {
  await page.waitForSelector('body:not([hidden])');
  await page.evaluate(async (s) => {
    const { api } = await import('/api.js');
    const store = await api.storeLoad();
    store.settings = s;
    await api.storeSave(store);
  }, settings(code));
  const response = await page.goto(program.url);
  // The page lives under the strict policy: own scripts only, inline styles, no outside connections.
  assert.match(response.headers()['content-security-policy'] ?? '', /^default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src /);
  await page.waitForSelector('body:not([hidden])');
  await page.waitForSelector('#host-list .host, #host-list .none');
}

for (const code of ['de', 'en', 'ru']) {
  test(`start page renders in ${code}`, async () => {
    problems.length = 0;
    await openIn(code);
    const seen = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      h1: document.querySelector('#empty h1').textContent,
      search: document.getElementById('host-search').placeholder,
      searchLabel: document.getElementById('host-search').getAttribute('aria-label'),
      add: document.querySelector('.sidefoot [data-do="host-add"]').textContent.trim(),
      brand: document.querySelector('.brand b').textContent,
      empty: document.querySelector('main').classList.contains('empty'),
      hostNames: [...document.querySelectorAll('#host-list .host .n')].map((n) => n.textContent),
      boldInList: document.querySelectorAll('#host-list b').length,
      logins: [...document.querySelectorAll('#host-list .host .a')].map((n) => n.textContent),
    }));
    const want = EXPECT[code];
    assert.equal(seen.lang, code);
    assert.equal(seen.h1, want.h1);
    assert.equal(seen.search, want.search);
    assert.equal(seen.searchLabel, want.search);
    assert.equal(seen.add, want.add);
    assert.equal(seen.brand, 'Velmora');
    assert.ok(seen.empty);
    // Host names are outside text: markup characters in them show as text.
    assert.deepEqual(
      seen.hostNames,
      HOSTS.map((h) => h.name),
    );
    assert.equal(seen.boldInList, 0);
    assert.deepEqual(seen.logins, ['root@127.0.0.1', 'ci@build.lan:2222', '?@10.0.0.5']);

    const file = path.join(ARTIFACTS, `start-${code}.png`);
    await page.screenshot({ path: file, animations: 'disabled' });
    const colours = distinctColours(fs.readFileSync(file));
    assert.ok(colours > 200, `screenshot ${file} looks blank (${colours} colours)`);
    assert.deepEqual(problems, [], 'console errors or policy violations');
  });
}

test('the bridge reaches commands and translates backend failures', async () => {
  for (const code of ['de', 'en', 'ru']) {
    await openIn(code);
    const out = await page.evaluate(async () => {
      const { api, CANCELLED } = await import('/api.js');
      const failure = await api.downloadTarget('/tmp', '..').then(
        () => null,
        (e) => e,
      );
      const target = await api.downloadTarget('/nonexistent-velmora-dir', 'notes.txt');
      const store = await api.storeLoad();
      const unknown = await api.openLink('not a link');
      const logged = await api.log('ui', 'e2e_check');
      const badLog = await api.log('ui', 'e2e_check', {}, 'not a number');
      return { failure, target, hosts: store.hosts.length, unknown, logged, badLog, CANCELLED, first: api.newTransfer(), second: api.newTransfer() };
    });
    const want = EXPECT[code];
    assert.equal(out.failure, want.con, code);
    assert.deepEqual(out.target, ['/nonexistent-velmora-dir/notes.txt', false]);
    assert.equal(out.hosts, HOSTS.length);
    assert.equal(out.unknown, null);
    assert.equal(out.logged, undefined);
    assert.equal(out.badLog, undefined);
    assert.equal(out.CANCELLED, want.cancelled);
    assert.equal(out.first, 1);
    assert.equal(out.second, 2);
  }
});

test('dialogs: Enter presses the main action, Escape cancels, outside text stays text', async () => {
  await openIn('en');
  problems.length = 0;

  // Enter in a field presses the main action, not the first button ("Cancel").
  const enter = page.evaluate(async () => {
    const { openDialog } = await import('/dialog.js');
    const { done } = openDialog(
      '<h2>Rename</h2><input class="in" name="to" value="a.txt" autofocus>' +
        '<label class="check"><input type="checkbox" name="keep" checked>keep</label>' +
        '<input type="checkbox" name="off"><input name="gone" value="x" disabled>' +
        '<div class="acts"><button value="" class="btn">Cancel</button><button value="save" class="btn pri">Save</button></div>',
    );
    return done;
  });
  await page.waitForSelector('dialog[open] input[name="to"]');
  await page.fill('dialog input[name="to"]', 'b.txt');
  await page.press('dialog input[name="to"]', 'Enter');
  assert.deepEqual(await enter, { action: 'save', data: { to: 'b.txt', keep: 'on' } });
  assert.equal(await page.locator('dialog').count(), 0);

  // Escape closes with an empty action and keeps the fields' values.
  const escape = page.evaluate(async () => {
    const { openDialog } = await import('/dialog.js');
    return openDialog('<input class="in" name="q" autofocus><div class="acts"><button value="go" class="btn pri">Go</button></div>').done;
  });
  await page.waitForSelector('dialog[open] input[name="q"]');
  await page.fill('dialog input[name="q"]', 'typed');
  await page.keyboard.press('Escape');
  assert.deepEqual(await escape, { action: '', data: { q: 'typed' } });

  // Without a main action Enter only takes the focus away; the dialog stays open.
  await page.evaluate(async () => {
    const { openDialog } = await import('/dialog.js');
    window.noMain = openDialog('<input class="in" name="q" autofocus><div class="acts"><button value="x" class="btn">Close</button></div>').done;
  });
  await page.waitForSelector('dialog[open] input[name="q"]');
  await page.press('dialog input[name="q"]', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.name ?? null), null);
  assert.equal(await page.locator('dialog[open]').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal((await page.evaluate(() => window.noMain)).action, '');

  // A disabled main action: Enter does nothing.
  await page.evaluate(async () => {
    const { openDialog } = await import('/dialog.js');
    window.disabled = openDialog(
      '<input class="in" name="q" autofocus><div class="acts"><button value="" class="btn">Cancel</button><button value="ok" class="btn pri" disabled>OK</button></div>',
    ).done;
  });
  await page.waitForSelector('dialog[open] input[name="q"]');
  await page.press('dialog input[name="q"]', 'Enter');
  assert.equal(await page.locator('dialog[open]').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal((await page.evaluate(() => window.disabled)).action, '');

  // alertBox: markup characters in title and text show literally.
  const alert = page.evaluate(async () => {
    const { alertBox } = await import('/dialog.js');
    return alertBox('<b>web-01</b> & co', 'Line one <b>bold</b>\n<img src=x onerror=alert(1)>');
  });
  await page.waitForSelector('dialog[open] h2');
  const shown = await page.evaluate(() => {
    const d = document.querySelector('dialog');
    return {
      title: d.querySelector('h2').textContent,
      text: d.querySelector('p.pre').textContent,
      elements: d.querySelectorAll('b, img').length,
      focused: document.activeElement.textContent,
    };
  });
  assert.deepEqual(shown, { title: '<b>web-01</b> & co', text: 'Line one <b>bold</b>\n<img src=x onerror=alert(1)>', elements: 0, focused: 'OK' });
  await page.screenshot({ path: path.join(ARTIFACTS, 'dialog-alert-en.png'), animations: 'disabled' });
  await page.keyboard.press('Enter');
  assert.equal((await alert).action, 'ok');

  // ask: Cancel has the focus, so Enter cancels; Escape gives false; the confirm button gives true.
  for (const key of ['Enter', 'Escape']) {
    const answer = page.evaluate(async () => {
      const { ask } = await import('/dialog.js');
      return ask('Delete <i>x</i>?', '', 'Delete', true);
    });
    await page.waitForSelector('dialog[open] h2');
    const look = await page.evaluate(() => ({
      paragraphs: document.querySelectorAll('dialog p').length,
      focused: document.activeElement.textContent,
      title: document.querySelector('dialog h2').textContent,
      danger: document.querySelectorAll('dialog .btn.dfill').length,
    }));
    assert.deepEqual(look, { paragraphs: 0, focused: EXPECT.en.abort, title: 'Delete <i>x</i>?', danger: 1 });
    if (key === 'Enter') await page.screenshot({ path: path.join(ARTIFACTS, 'dialog-ask-en.png'), animations: 'disabled' });
    await page.keyboard.press(key);
    assert.equal(await answer, false, key);
  }
  const yes = page.evaluate(async () => {
    const { ask } = await import('/dialog.js');
    return ask('Overwrite?', 'a <b>b</b>', 'Overwrite');
  });
  await page.waitForSelector('dialog[open] .btn.pri');
  assert.equal(await page.textContent('dialog p.pre'), 'a <b>b</b>');
  await page.click('dialog .btn.pri');
  assert.equal(await yes, true);

  // errorHint escapes its text and carries the warning icon.
  const hint = await page.evaluate(async () => {
    const { errorHint, esc } = await import('/dialog.js');
    const box = document.createElement('div');
    box.innerHTML = errorHint('<b>x</b>');
    return {
      text: box.textContent,
      svg: box.querySelectorAll('span.hint.err > svg.i').length,
      b: box.querySelectorAll('b').length,
      escNull: esc(null),
      escNum: esc(5),
      escAll: esc(`&<>"'`),
    };
  });
  assert.deepEqual(hint, { text: '<b>x</b>', svg: 1, b: 0, escNull: 'null', escNum: '5', escAll: '&amp;&lt;&gt;&quot;&#39;' });
  assert.deepEqual(problems, []);
});

test('shell rules: hidden wins, clicks land on buttons, reduced motion stops movement', async () => {
  await openIn('ru');
  const shell = await page.evaluate(() => {
    const at = (el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    };
    const navIcon = document.querySelector('.navbtn[data-do="settings"] svg');
    const winIcon = document.querySelector('[data-win="close"] svg');
    return {
      updateDisplay: getComputedStyle(document.getElementById('update')).display,
      navTarget: at(navIcon).dataset.do,
      winTarget: at(winIcon).dataset.win,
      stripEmpty: getComputedStyle(document.querySelector('.tabs')).backgroundColor,
    };
  });
  assert.deepEqual(shell, { updateDisplay: 'none', navTarget: 'settings', winTarget: 'close', stripEmpty: 'rgb(13, 17, 23)' });

  await page.emulateMedia({ reducedMotion: 'reduce' });
  const motion = await page.evaluate(async () => {
    const { openDialog } = await import('/dialog.js');
    const { dialog, done } = openDialog('<span class="dot a"></span><div class="acts"><button value="ok" class="btn pri">OK</button></div>');
    const spinner = getComputedStyle(dialog.querySelector('.dot.a'));
    const seen = {
      dur: getComputedStyle(document.documentElement).getPropertyValue('--dur').trim(),
      dialog: getComputedStyle(dialog).animationDuration,
      spinner: spinner.animationDuration,
      spinnerName: spinner.animationName,
    };
    dialog.querySelector('.pri').click();
    await done;
    return seen;
  });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.deepEqual(motion, { dur: '0s', dialog: '0s', spinner: '0.9s', spinnerName: 'spin' });
});
