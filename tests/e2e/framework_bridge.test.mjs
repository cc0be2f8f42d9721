// The bridge in a real page: headless Chromium on the loopback host calls commands through
// window.__VELMORA__, receives channel messages (text and bytes) and framework answers.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { builtNextToProgram, openPage, startVelmora } from './lib/velmora.mjs';

const testapp = builtNextToProgram('velmora_framework_testapp');
let app;
let browser;

before(async () => {
  if (!testapp) return;
  app = await startVelmora({ bin: testapp });
  browser = await openPage(app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('a page calls a command through the global object', { skip: !testapp && 'framework test program not built' }, async () => {
  const { page } = browser;
  assert.deepEqual(await page.evaluate(() => window.__VELMORA__.core.invoke('echo', { a: 1, b: 'zwei' })), { a: 1, b: 'zwei' });
  const rejected = await page.evaluate(() =>
    window.__VELMORA__.core.invoke('fail', { message: 'Nein.' }).then(
      () => 'resolved',
      (e) => e,
    ),
  );
  assert.equal(rejected, 'Nein.');
  const unknown = await page.evaluate(() => window.__VELMORA__.core.invoke('Echo').catch((e) => e));
  assert.equal(unknown, 'Command Echo not found');
  assert.equal(await page.evaluate(() => window.__VELMORA__.app.getVersion()), '0.21.1');
  const joined = await page.evaluate(() => window.__VELMORA__.path.join('/a', 'b', 'c.txt'));
  assert.equal(joined, '/a/b/c.txt');
});

test('channel messages reach the page in order, bytes as Uint8Array', { skip: !testapp && 'framework test program not built' }, async () => {
  const { page } = browser;
  const result = await page.evaluate(async () => {
    const { core } = window.__VELMORA__;
    const text = [];
    const bytes = [];
    const a = new core.Channel((m) => text.push(m.i));
    const b = new core.Channel();
    b.onmessage = (m) => bytes.push(m instanceof Uint8Array ? new DataView(m.buffer, m.byteOffset, 4).getUint32(0, true) : 'not bytes');
    const reference = JSON.stringify(a);
    const [na, nb] = await Promise.all([core.invoke('stream', { n: 500, onData: a }), core.invoke('stream', { n: 500, binary: true, onData: b })]);
    // Messages may trail the answer; wait for the last ones.
    for (let i = 0; i < 200 && (text.length < na || bytes.length < nb); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    return { reference, id: a.id, text, bytes };
  });
  assert.equal(result.reference, `"__channel__:${result.id}"`);
  assert.deepEqual(
    result.text,
    Array.from({ length: 500 }, (_, i) => i),
  );
  assert.deepEqual(
    result.bytes,
    Array.from({ length: 500 }, (_, i) => i),
  );
});

test('raw bodies travel with their headers', { skip: !testapp && 'framework test program not built' }, async () => {
  const { page } = browser;
  const r = await page.evaluate(() => window.__VELMORA__.core.invoke('raw', new Float32Array([1.5, 2.5, 3.5]), { headers: { model: 'tiny', lang: '' } }));
  assert.deepEqual(r, { size: 12, model: 'tiny', lang: '', first: 0 });
});

test('the policy keeps the page off the network', { skip: !testapp && 'framework test program not built' }, async () => {
  const { page } = browser;
  const outcome = await page.evaluate(() =>
    fetch('http://127.0.0.2:9/').then(
      () => 'fetched',
      () => 'blocked',
    ),
  );
  assert.equal(outcome, 'blocked');
  assert.ok(
    browser.problems.some((p) => p.includes('Content Security Policy') || p.includes('connect-src')),
    browser.problems.join('\n'),
  );
});

test('the fixture calls commands and reads channels from Node', { skip: !testapp && 'framework test program not built' }, async () => {
  const channels = await app.openChannels('node-page');
  const r = await app.call('stream', { n: 3, binary: true, onData: '__channel__:4' }, { page: 'node-page' });
  assert.equal(r.value, 3);
  for (let i = 0; i < 3; i++) {
    const m = await channels.next(5000);
    assert.equal(m.channel, 4);
    assert.equal(m.bytes.readUInt32LE(0), i);
  }
  channels.close();
});

// Cookies reach every port of 127.0.0.1, so the token must not live in one: the browser keeps
// none, the page's own calls and channel socket carry the token themselves, and the same
// browser on the bare address (no token) is refused.
test('the token travels with each request, never in a cookie', { skip: !testapp && 'framework test program not built' }, async () => {
  const { page, context } = browser;
  assert.deepEqual(await context.cookies(), []);
  assert.equal(await page.evaluate(() => document.cookie), '');

  const calls = [];
  const record = (r) => {
    if (r.url().includes('/ipc/')) calls.push(r.headers());
  };
  page.on('request', record);
  assert.deepEqual(await page.evaluate(() => window.__VELMORA__.core.invoke('echo', { n: 1 })), { n: 1 });
  page.off('request', record);
  assert.equal(calls.length, 1);
  assert.equal(calls[0].authorization, `Bearer ${app.token}`);
  assert.equal(calls[0].cookie, undefined);

  // Channel messages still arrive: the socket carries the token in its address.
  const got = await page.evaluate(async () => {
    const { core } = window.__VELMORA__;
    const seen = [];
    const ch = new core.Channel((m) => seen.push(m.i));
    const n = await core.invoke('stream', { n: 3, onData: ch });
    for (let i = 0; i < 200 && seen.length < n; i++) await new Promise((r) => setTimeout(r, 25));
    return seen;
  });
  assert.deepEqual(got, [0, 1, 2]);

  const bare = await context.newPage();
  try {
    const response = await bare.goto(`http://127.0.0.1:${app.port}/`);
    assert.equal(response.status(), 403);
    const call = await bare.evaluate(async (port) => {
      const r = await fetch(`http://127.0.0.1:${port}/ipc/echo`, { method: 'POST', body: '{}', credentials: 'include' });
      return r.status;
    }, app.port);
    assert.equal(call, 403);
  } finally {
    await bare.close();
  }
  assert.deepEqual(await context.cookies(), []);
});
