// The page's structure in headless Chromium against the program's loopback host: the pane
// head in the smallest window (700 × 400), measured from element boxes; the escaping markup
// helper; and the view contract that every per-tab view fulfils.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { openPage, startVelmora, until } from './lib/velmora.mjs';

const ARTIFACTS = path.resolve(import.meta.dirname, '../../test-artifacts');
const settings = (language) => ({ scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language });

let program;
let browser;
let page;
const problems = [];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  program = await startVelmora();
  browser = await openPage(program.url);
  page = browser.page;
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// A loopback port nothing listens on: every attempt fails at once.
function closedPort() {
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function load(hosts, language) {
  const r = await program.call('store_save', { store: { version: 1, hosts, settings: settings(language) } });
  assert.ok(r.ok, JSON.stringify(r.value));
  await page.goto(program.url);
  await page.waitForSelector('body:not([hidden])');
  await page.waitForSelector('#host-list .host, #host-list .none');
}

// Opens a tab of the host and lets its attempt fail; the tab then shows "Nicht verbunden" with
// the reconnect button, the widest head there is.
async function failedTab(name) {
  await page.locator('#host-list .host', { hasText: name }).locator('.hmain').click();
  await page.waitForSelector('dialog .btn.pri');
  await page.locator('dialog .btn.pri').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.pane:not([hidden]) .stat .dot')?.className === 'dot r');
}

// Boxes of the shown pane's head and its parts, after the view switch has been placed.
const headBoxes = () =>
  page.evaluate(async () => {
    await new Promise((r) => {
      requestAnimationFrame(() => requestAnimationFrame(r));
    });
    const pane = document.querySelector('.pane:not([hidden])');
    const box = (el) => {
      const b = el.getBoundingClientRect();
      return { left: b.left, right: b.right, width: b.width };
    };
    const visible = [...pane.querySelectorAll('.head > :not([hidden])')];
    return {
      tab: box(document.querySelector('.tab.on')),
      pane: box(pane),
      seg: box(pane.querySelector('.seg')),
      stat: box(pane.querySelector('.stat')),
      statText: box(pane.querySelector('.stat-text')),
      parts: visible.filter((el) => !el.classList.contains('seg')).map((el) => ({ cls: el.className, ...box(el) })),
    };
  });

for (const language of ['de', 'ru']) {
  test(`in the smallest window the view switch covers neither the status nor a button (${language})`, async () => {
    await page.setViewportSize({ width: 700, height: 400 });
    try {
      const port = await closedPort();
      await load(
        [
          { name: 'web', address: '127.0.0.1', port, user: 'root', key_path: '' },
          { name: 'db', address: '127.0.0.1', port, user: 'root', key_path: '' },
        ],
        language,
      );
      // With one tab the status text keeps room; with three, the selected tab sits further
      // right and the head's labels give way, down to the status dot.
      const check = async (label, textRoom) => {
        const b = await headBoxes();
        // Under its tab, at least as wide as the tab.
        assert.ok(b.seg.left <= b.tab.left + 1 && b.seg.right >= b.tab.right - 1, `${label}: switch under the tab (${JSON.stringify(b)})`);
        assert.ok(b.seg.width >= b.tab.width - 1, `${label}: switch as wide as the tab`);
        for (const part of b.parts) {
          assert.ok(
            part.left >= b.seg.right || part.right <= b.seg.left,
            `${label}: ${part.cls} (${part.left}–${part.right}) overlaps the switch (${b.seg.left}–${b.seg.right})`,
          );
          assert.ok(part.left >= b.pane.left - 0.5 && part.right <= b.pane.right + 0.5, `${label}: ${part.cls} (${part.left}–${part.right}) outside the pane`);
        }
        assert.ok(b.stat.width >= 8, `${label}: status dot shown`);
        if (textRoom) assert.ok(b.statText.width > 0, `${label}: status text has room`);
      };
      await failedTab('web');
      await check('one tab', true);
      await failedTab('db');
      await failedTab('web');
      for (let i = 0; i < 3; i++) {
        await page.locator('.tab .tmain').nth(i).click();
        await check(`tab ${i + 1} of 3`, false);
      }
      await page.screenshot({ path: path.join(ARTIFACTS, `layout-700x400-${language}.png`), animations: 'disabled' });
    } finally {
      await page.setViewportSize({ width: 1100, height: 700 });
    }
  });
}

// Twenty tabs of four hosts: every tab keeps its label and its close button, the strip scrolls
// with the wheel, the shown tab is always wholly in view with the view switch under it.
for (const [width, height] of [
  [1100, 700],
  [700, 400],
]) {
  test(`twenty tabs at ${width} × ${height}: labels, close buttons and the shown tab stay reachable`, async () => {
    await page.setViewportSize({ width, height });
    try {
      const port = await closedPort();
      const names = ['web-frontend', 'db', 'build-runner', 'mail'];
      await load(
        names.map((name) => ({ name, address: '127.0.0.1', port, user: 'root', key_path: '' })),
        'de',
      );
      for (let i = 0; i < 20; i++) await failedTab(names[i % 4]);
      assert.equal(await page.locator('.tab').count(), 20);

      const strip = () =>
        page.evaluate(() => {
          const s = document.getElementById('tabs').getBoundingClientRect();
          return { left: s.left, right: s.right, scroll: document.getElementById('tabs').scrollLeft };
        });
      // Every tab, once scrolled into view with the wheel, shows a label and a close button that
      // a click reaches, inside the window.
      const tabBox = (i) =>
        page.evaluate((k) => {
          const tab = document.querySelectorAll('.tab')[k];
          const close = tab.querySelector('.close').getBoundingClientRect();
          const label = tab.querySelector('.n .hn');
          const cx = close.left + close.width / 2;
          const cy = close.top + close.height / 2;
          const hit = document.elementFromPoint(cx, cy);
          return {
            tab: tab.getBoundingClientRect().toJSON(),
            close: close.toJSON(),
            labelWidth: label.getBoundingClientRect().width,
            labelFull: label.scrollWidth,
            label: label.textContent,
            nr: tab.querySelector('.nr').textContent,
            hits: hit === tab.querySelector('.close'),
            inWindow: close.left >= 0 && close.right <= innerWidth && close.top >= 0 && close.bottom <= innerHeight,
          };
        }, i);
      const s0 = await strip();
      await page.mouse.move((s0.left + s0.right) / 2, 20);
      for (let k = 0; k < 60 && (await strip()).scroll > 0; k++) await page.mouse.wheel(0, -400);
      assert.equal((await strip()).scroll, 0, 'the wheel scrolls the strip back to its start');
      for (let i = 0; i < 20; i++) {
        for (let k = 0; k < 100; k++) {
          const b = await tabBox(i);
          const s = await strip();
          if (b.close.right <= s.right && b.close.left >= s.left) break;
          await page.mouse.wheel(0, 60);
        }
        const b = await tabBox(i);
        assert.ok(b.hits && b.inWindow, `tab ${i + 1}: close button reachable (${JSON.stringify(b)})`);
        assert.ok(b.tab.width >= 100, `tab ${i + 1}: ${b.tab.width} px wide`);
        assert.ok(b.labelWidth + 1 >= Math.min(b.labelFull, 40), `tab ${i + 1}: label ${b.labelWidth} px`);
        assert.equal(b.nr, ` #${Math.floor(i / 4) + 1}`, `tab ${i + 1}: its number stands beside its name`);
      }
      // The shown tab is always wholly in view, the view switch under it; at the default size
      // its labels are whole.
      const check = async (label) => {
        const b = await page.evaluate(async () => {
          await new Promise((r) => {
            requestAnimationFrame(() => requestAnimationFrame(r));
          });
          const box = (el) => el.getBoundingClientRect().toJSON();
          const pane = document.querySelector('.pane:not([hidden])');
          const cut = [...pane.querySelectorAll('.seg button > span')].some((el) => el.scrollWidth > el.clientWidth + 1);
          const buttons = [...pane.querySelectorAll('.head > .btn:not([hidden])')].map((el) => ({
            tip: el.dataset.tip ?? '',
            shown: getComputedStyle(el.querySelector('span')).display !== 'none',
            whole: el.querySelector('span').scrollWidth <= el.querySelector('span').clientWidth + 1,
            right: el.getBoundingClientRect().right,
          }));
          return {
            tab: box(document.querySelector('.tab.on')),
            strip: box(document.getElementById('tabs')),
            seg: box(pane.querySelector('.seg')),
            pane: box(pane),
            cut,
            buttons,
          };
        });
        assert.ok(b.tab.left >= b.strip.left - 0.5 && b.tab.right <= b.strip.right + 0.5, `${label}: shown tab in view (${JSON.stringify(b)})`);
        assert.ok(b.seg.left <= b.tab.left + 1 && b.seg.right >= b.tab.right - 1, `${label}: switch under the tab`);
        for (const btn of b.buttons) {
          assert.ok(btn.right <= b.pane.right + 0.5, `${label}: button inside the pane`);
          assert.ok(
            btn.tip !== '' && (!btn.shown || btn.whole),
            `${label}: a head button shows its whole label or its icon with a tooltip (${JSON.stringify(btn)})`,
          );
        }
        if (width >= 1100) assert.equal(b.cut, false, `${label}: the view switch's labels are whole`);
      };
      await page.locator('.tab .tmain').last().click();
      await check('last tab');
      await page.keyboard.press('Control+Tab');
      await check('first tab after Ctrl+Tab');
      for (let i = 0; i < 7; i++) await page.keyboard.press('Control+Shift+Tab');
      await check('fourteenth tab');
      // Closing a tab far along the strip leaves the others in place.
      await page.locator('.tab.on .close').click();
      assert.equal(await page.locator('.tab').count(), 19);
      await check('after closing');
      await page.screenshot({ path: path.join(ARTIFACTS, `tabs-20-${width}x${height}.png`), animations: 'disabled' });
    } finally {
      await page.setViewportSize({ width: 1100, height: 700 });
    }
  });
}

// The head row of a full strip at 1400 × 900: wherever the shown tab stands, the status and the
// buttons find room on one side of the view switch, so the status text and the "Tunnel" label
// stay whole; the switch stays under the tab.
for (const [count, language, tunnel] of [
  [8, 'de', 'Tunnel'],
  [20, 'de', 'Tunnel'],
  [8, 'ru', 'Туннель'],
]) {
  test(`${count} tabs at 1400 × 900: the head keeps the status text and the tunnel label whole wherever the shown tab stands (${language})`, async () => {
    await page.setViewportSize({ width: 1400, height: 900 });
    try {
      const port = await closedPort();
      const names = ['web-frontend', 'db', 'build-runner', 'mail'];
      await load(
        names.map((name) => ({ name, address: '127.0.0.1', port, user: 'root', key_path: '' })),
        language,
      );
      for (let i = 0; i < count; i++) await failedTab(names[i % 4]);
      const check = async (label) => {
        const b = await headBoxes();
        const head = await page.evaluate(() => {
          const pane = document.querySelector('.pane:not([hidden])');
          const whole = (el) => el.clientWidth > 0 && el.scrollWidth <= el.clientWidth + 1 && getComputedStyle(el).display !== 'none';
          return {
            compact: pane.querySelector('.head').classList.contains('compact'),
            text: pane.querySelector('.stat-text').textContent,
            textWhole: whole(pane.querySelector('.stat-text')),
            tunnelWhole: whole(pane.querySelector('.tun > span')),
            tunnel: pane.querySelector('.tun > span').textContent,
          };
        });
        const where = `${label}: ${JSON.stringify({ ...b, ...head })}`;
        assert.ok(b.seg.left <= b.tab.left + 1 && b.seg.right >= b.tab.right - 1, `${where}: switch under the tab`);
        for (const part of b.parts) {
          assert.ok(part.left >= b.seg.right || part.right <= b.seg.left, `${where}: ${part.cls} overlaps the switch`);
          assert.ok(part.left >= b.pane.left - 0.5 && part.right <= b.pane.right + 0.5, `${where}: ${part.cls} outside the pane`);
        }
        assert.equal(head.compact, false, `${where}: the head is not compact`);
        assert.ok(head.text !== '' && head.textWhole, `${where}: the status text is whole`);
        assert.ok(head.tunnel === tunnel && head.tunnelWhole, `${where}: the tunnel label is whole`);
      };
      await page.locator('.tab .tmain').last().click();
      await check(`last of ${count}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `tabs-${count}-1400x900-last-${language}.png`), animations: 'disabled' });
      await page.locator('.tab .tmain').first().click();
      await check(`first of ${count}`);
      await page
        .locator('.tab .tmain')
        .nth(Math.floor(count / 2))
        .click();
      await check(`middle of ${count}`);
    } finally {
      await page.setViewportSize({ width: 1100, height: 700 });
    }
  });
}

// More tabs than fit: an arrow at each edge of the strip shows whether tabs are hidden on that
// side, and a click on it scrolls them into view. With room for every tab there is none.
test('hidden tabs: the arrows at the edges of the strip show them and scroll it', async () => {
  await page.setViewportSize({ width: 1400, height: 900 });
  try {
    const port = await closedPort();
    const names = ['web-frontend', 'db', 'build-runner', 'mail'];
    await load(
      names.map((name) => ({ name, address: '127.0.0.1', port, user: 'root', key_path: '' })),
      'en',
    );
    const arrows = () =>
      page.evaluate(() => {
        const strip = document.getElementById('tabs');
        const one = (side) => {
          const b = document.querySelector(`.strip .more.${side}`);
          return { shown: !b.hidden, on: !b.disabled, label: b.getAttribute('aria-label') };
        };
        return { left: one('left'), right: one('right'), scroll: strip.scrollLeft, max: strip.scrollWidth - strip.clientWidth };
      });
    await failedTab(names[0]);
    await failedTab(names[1]);
    let a = await arrows();
    assert.equal(a.left.shown || a.right.shown, false, `two tabs fit: no arrow (${JSON.stringify(a)})`);
    for (let i = 2; i < 20; i++) await failedTab(names[i % 4]);
    // The last tab is shown: tabs are hidden on the left only.
    a = await arrows();
    assert.deepEqual(
      [a.left, a.right],
      [
        { shown: true, on: true, label: 'More tabs to the left' },
        { shown: true, on: false, label: 'More tabs to the right' },
      ],
    );
    // Each click on the left arrow scrolls the strip left, until nothing is hidden there.
    let clicks = 0;
    for (let before = a.scroll; (a = await arrows()).left.on; before = a.scroll) {
      await page.locator('.strip .more.left').click();
      await until(async () => (await arrows()).scroll < before, 'the strip scrolled left');
      assert.ok(++clicks < 20, 'the strip reaches its start');
    }
    assert.equal(a.scroll, 0);
    assert.deepEqual([a.left.on, a.right.on], [false, true]);
    assert.ok(clicks >= 1);
    // And back to the right end.
    for (let before = a.scroll; (a = await arrows()).right.on; before = a.scroll) {
      await page.locator('.strip .more.right').click();
      await until(async () => (await arrows()).scroll > before, 'the strip scrolled right');
      assert.ok(++clicks < 40, 'the strip reaches its end');
    }
    assert.ok(a.scroll >= a.max - 1);
    assert.deepEqual([a.left.on, a.right.on], [true, false]);
    // The arrows never cover a tab: the strip ends where they begin.
    const boxes = await page.evaluate(() => ({
      strip: document.getElementById('tabs').getBoundingClientRect().toJSON(),
      left: document.querySelector('.strip .more.left').getBoundingClientRect().toJSON(),
      right: document.querySelector('.strip .more.right').getBoundingClientRect().toJSON(),
    }));
    assert.ok(boxes.left.right <= boxes.strip.left + 0.5 && boxes.right.left >= boxes.strip.right - 0.5, JSON.stringify(boxes));
    await page.screenshot({ path: path.join(ARTIFACTS, 'tabs-20-1400x900-arrows.png'), animations: 'disabled' });
  } finally {
    await page.setViewportSize({ width: 1100, height: 700 });
  }
});

test('markup helper escapes every value; markup passes, arrays join, empty values vanish, attributes may span lines', async () => {
  await load([], 'de');
  const out = await page.evaluate(async () => {
    const { html, raw } = await import('/html.js');
    const { icon } = await import('/icons.js');
    const name = '<img src=x onerror=alert(1)> & "q" \'s';
    const box = document.createElement('div');
    box.innerHTML = html`<p title="${name}">${name}</p>
      <ul>${['a<', 'b'].map((x) => html`<li>${x}</li>`)}</ul>${false}${null}${undefined}${0}${raw('<i>ok</i>')}${icon('x')}`;
    const form = document.createElement('div');
    form.innerHTML = html`<input required
      placeholder="${name}"
      maxlength="8">
      <b>x</b>`;
    let unknownIcon = null;
    try {
      icon('nope');
    } catch (e) {
      unknownIcon = e.constructor.name;
    }
    return {
      title: box.querySelector('p').title,
      text: box.querySelector('p').textContent,
      images: box.querySelectorAll('img').length,
      items: [...box.querySelectorAll('li')].map((li) => li.textContent),
      tail: box.lastChild.previousSibling.outerHTML,
      svg: box.querySelectorAll('svg.i path').length,
      rest: box.textContent.replace(name, '').replace('a<b', ''),
      unknownIcon,
      input: [form.firstChild.required, form.firstChild.placeholder, form.firstChild.maxLength, form.childNodes.length],
    };
  });
  assert.deepEqual(out, {
    title: '<img src=x onerror=alert(1)> & "q" \'s',
    text: '<img src=x onerror=alert(1)> & "q" \'s',
    images: 0,
    items: ['a<', 'b'],
    tail: '<i>ok</i>',
    svg: 1,
    rest: '0ok',
    unknownIcon: 'TypeError',
    input: [true, '<img src=x onerror=alert(1)> & "q" \'s', 8, 2],
  });
});

test('every per-tab view has the operations of the view contract', async () => {
  await load([], 'de');
  const out = await page.evaluate(async () => {
    const { defineView } = await import('/view.js');
    const el = () => document.createElement('div');
    const views = {
      files: (await import('/views/files.js')).createFiles(el(), { getId: () => null, tabKey: 1 }),
      uploads: (await import('/views/uploads.js')).createUploads(el(), { getId: () => null, getDir: () => '~', onPath() {} }),
      voice: (await import('/views/voice.js')).createVoice(el(), { getModel: () => '', getLang: () => '', onEdit() {}, onSetup() {} }),
      tunnels: (await import('/views/tunnels.js')).createTunnels(el(), { getId: () => null, getHost: () => null, onList: async () => {}, onCount() {} }),
    };
    const ops = Object.fromEntries(
      Object.entries(views).map(([k, v]) => [
        k,
        Object.keys(v)
          .filter((op) => typeof v[op] === 'function')
          .sort(),
      ]),
    );
    let missing = null;
    try {
      defineView('broken', { show() {}, dispose() {} });
    } catch (e) {
      missing = e.message;
    }
    let extra = null;
    try {
      defineView('broken', { show() {}, hide() {}, dispose() {} }, ['drop']);
    } catch (e) {
      extra = e.message;
    }
    return { ops, frozen: Object.values(views).every(Object.isFrozen), missing, extra };
  });
  assert.deepEqual(out.ops, {
    files: ['busy', 'dispose', 'drop', 'hide', 'show'],
    uploads: ['busy', 'clipboard', 'dispose', 'files', 'hide', 'image', 'show'],
    voice: ['dispose', 'hide', 'show', 'stop', 'toggle'],
    tunnels: ['autoStart', 'dispose', 'hide', 'reset', 'show', 'syncSaved'],
  });
  assert.equal(out.frozen, true);
  assert.equal(out.missing, 'view broken: operation hide() missing');
  assert.equal(out.extra, 'view broken: operation drop() missing');
  assert.deepEqual(problems, []);
});
