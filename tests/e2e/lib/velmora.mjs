// Test fixture for the end-to-end tests: the program (or another binary over the framework)
// with its loopback host, fresh private folders, command calls, the channel WebSocket, and a
// headless Debian Chromium on the served page.
//
//   const app = await startVelmora();                 // VELMORA_BIN, else build*/velmora
//   const r = await app.call('store_load', {});       // { ok, status, value }
//   const ch = await app.openChannels('page1');       // await ch.next(5000) -> { channel, message | bytes }
//   const { page, close } = await openPage(app.url);  // playwright page with window.__VELMORA__
//   await close(); await app.stop();
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const ROOT = path.resolve(import.meta.dirname, '../../..');

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// VELMORA_BIN when set, else the most recently built build*/velmora.
export function programPath() {
  if (process.env.VELMORA_BIN) return process.env.VELMORA_BIN;
  const found = fs
    .readdirSync(ROOT)
    .filter((d) => d.startsWith('build'))
    .map((d) => path.join(ROOT, d, 'velmora'))
    .filter((p) => fs.existsSync(p))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  if (found.length === 0) throw new Error('no built program found (build*/velmora)');
  return found[0];
}

// A binary built next to the program (e.g. the framework's test program), or null.
export function builtNextToProgram(name) {
  try {
    const p = path.join(path.dirname(programPath()), name);
    return fs.existsSync(p) ? p : null;
  } catch {
    return null;
  }
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `velmora-${name}-`));
}

// Starts the binary with VELMORA_SERVE=127.0.0.1:0, VELMORA_DATA_DIR in a fresh folder and
// VELMORA_MULTI_INSTANCE=1; resolves once it printed its address line.
export function startVelmora({ bin = programPath(), env = {}, timeoutMs = 30000 } = {}) {
  const home = tempDir('e2e');
  const dataDir = path.join(home, 'data');
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'share'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    VELMORA_DATA_DIR: dataDir,
    VELMORA_SSH_DIR: path.join(home, 'ssh'),
    VELMORA_MULTI_INSTANCE: '1',
    VELMORA_SERVE: '127.0.0.1:0',
    ...env,
  };
  const child = spawn(bin, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no VELMORA_SERVE line within ${timeoutMs} ms:\n${stderr}`));
    }, timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`program ended (${code}) before serving:\n${stderr}`));
    });
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /^VELMORA_SERVE (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(makeApp({ child, url: m[1], port: Number(m[2]), token: m[3], home, dataDir, stderr: () => stderr }));
    });
  });
}

function makeApp({ child, url, port, token, home, dataDir, stderr }) {
  const request = (method, target, headers, body, timeoutMs = 60000) =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, timeout: timeoutMs }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('timeout', () => req.destroy(new Error(`${method} ${target}: no answer in ${timeoutMs} ms`)));
      req.on('error', reject);
      req.end(body);
    });
  const answer = (r) => {
    const text = r.body.toString('utf8');
    let value = text;
    try {
      value = JSON.parse(text);
    } catch {
      /* not JSON */
    }
    return { ok: r.status === 200, status: r.status, value };
  };
  const auth = { Authorization: `Bearer ${token}` };
  return {
    url,
    port,
    token,
    dataDir,
    home,
    pid: child.pid,
    stderr,
    request: (method, target, headers = {}, body) => request(method, target, headers, body),
    async call(cmd, args = {}, { page } = {}) {
      const headers = { ...auth, 'Content-Type': 'application/json' };
      if (page) headers['X-Velmora-Page'] = page;
      return answer(await request('POST', `/ipc/${encodeURIComponent(cmd)}`, headers, JSON.stringify(args)));
    },
    async callRaw(cmd, bytes, extraHeaders = {}) {
      const headers = { ...auth, 'Content-Type': 'application/octet-stream', ...extraHeaders };
      return answer(await request('POST', `/ipc/${encodeURIComponent(cmd)}`, headers, Buffer.from(bytes)));
    },
    openChannels: (page = '') => openChannels(port, token, page),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await ended;
        clearTimeout(killer);
      }
      fs.rmSync(home, { recursive: true, force: true });
      return child.exitCode;
    },
  };
}

// The channel WebSocket of one page. next(timeoutMs) resolves with the next channel message
// ({ channel, message } for text, { channel, bytes: Buffer } for binary) or null on timeout.
export function openChannels(port, token, page = '') {
  return new Promise((resolve, reject) => {
    const key = crypto.randomBytes(16).toString('base64');
    const req = http.request({
      host: '127.0.0.1',
      port,
      path: `/ipc/channels${page ? `?page=${encodeURIComponent(page)}` : ''}`,
      headers: { 'Authorization': `Bearer ${token}`, 'Upgrade': 'websocket', 'Connection': 'Upgrade', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': key },
    });
    req.on('response', (res) => reject(new Error(`channel socket refused: ${res.statusCode}`)));
    req.on('error', reject);
    req.on('upgrade', (res, socket, head) => {
      let buffer = head;
      const queue = [];
      const waiters = [];
      let closed = false;
      const push = (m) => {
        const w = waiters.shift();
        if (w) w(m);
        else queue.push(m);
      };
      const send = (opcode, payload = Buffer.alloc(0)) => {
        const mask = crypto.randomBytes(4);
        const len = payload.length;
        const header = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len]) : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 0xff]);
        const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
        socket.write(Buffer.concat([header, mask, masked]));
      };
      socket.on('data', (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        for (;;) {
          if (buffer.length < 2) return;
          const opcode = buffer[0] & 0x0f;
          let len = buffer[1] & 0x7f;
          let pos = 2;
          if (len === 126) {
            if (buffer.length < 4) return;
            len = buffer.readUInt16BE(2);
            pos = 4;
          } else if (len === 127) {
            if (buffer.length < 10) return;
            len = Number(buffer.readBigUInt64BE(2));
            pos = 10;
          }
          if (buffer.length < pos + len) return;
          const payload = buffer.subarray(pos, pos + len);
          buffer = buffer.subarray(pos + len);
          if (opcode === 0x9) send(0xa, payload);
          else if (opcode === 0x8) socket.end();
          else if (opcode === 0x1) {
            const frame = JSON.parse(payload.toString('utf8'));
            if (typeof frame.channel === 'number') push({ channel: frame.channel, message: frame.message });
            else push({ event: frame.event, payload: frame.payload });
          } else if (opcode === 0x2) {
            push({ channel: payload.readUInt32LE(0), bytes: Buffer.from(payload.subarray(4)) });
          }
        }
      });
      socket.on('close', () => {
        closed = true;
        while (waiters.length) waiters.shift()(null);
      });
      resolve({
        next(timeoutMs = 10000) {
          if (queue.length) return Promise.resolve(queue.shift());
          if (closed) return Promise.resolve(null);
          return new Promise((r) => {
            const timer = setTimeout(() => {
              const i = waiters.indexOf(done);
              if (i >= 0) waiters.splice(i, 1);
              r(null);
            }, timeoutMs);
            const done = (m) => {
              clearTimeout(timer);
              r(m);
            };
            waiters.push(done);
          });
        },
        close() {
          if (!closed) {
            send(0x8, Buffer.from([0x03, 0xe8]));
            socket.end();
          }
        },
      });
    });
    req.end();
  });
}

// Headless Debian Chromium (never a downloaded browser) with a fresh profile, on `url`.
// Console errors and page errors are collected in `problems`. `args` are further Chromium
// flags (a fake microphone), `permissions` the browser permissions granted to every page.
export async function openPage(url, { waitForBridge = true, args = [], permissions = [] } = {}) {
  const { chromium } = await import('playwright-core');
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS.filter((f) => f !== '--headless'), ...args],
    permissions,
  });
  const problems = [];
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  if (waitForBridge) await page.waitForFunction(() => !!window.__VELMORA__);
  return {
    page,
    context,
    problems,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const sleep = (ms) =>
  new Promise((r) => {
    setTimeout(r, ms);
  });

// Waits until cond() (which may return a promise) is true; fails naming `what` after `ms`.
export async function until(cond, what, ms = 15000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// After a host's connect was clicked on `page`: trusts the server's key each time the
// unknown-host question comes, until the tab is connected ('connected') or another question
// is shown (its dialog's text).
export async function trustUntilConnected(page) {
  for (;;) {
    const seen = await page
      .waitForFunction(
        () => {
          const d = document.querySelector('dialog');
          if (d) return d.textContent;
          return document.querySelector('.pane:not([hidden]) .stat .dot')?.className === 'dot g' ? 'connected' : false;
        },
        null,
        { timeout: 60000 },
      )
      .then((h) => h.jsonValue());
    if (!seen.includes('Unbekannter Host')) return seen;
    await page.locator('dialog button', { hasText: 'Vertrauen und verbinden' }).click();
    await page.waitForSelector('dialog', { state: 'detached' });
  }
}
