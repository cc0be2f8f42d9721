// Starts the program's loopback host and a headless Debian Chromium on its page, each with
// fresh private folders. Stop both with stop(); the folders are removed afterwards.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(import.meta.dirname, '../../..');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The program: VELMORA_BIN when set, else the most recently built build*/velmora.
export function programPath() {
  if (process.env.VELMORA_BIN) return process.env.VELMORA_BIN;
  const found = fs.readdirSync(ROOT)
    .filter((d) => d.startsWith('build'))
    .map((d) => path.join(ROOT, d, 'velmora'))
    .filter((p) => fs.existsSync(p))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  if (found.length === 0) throw new Error('no built program found (build*/velmora); build it first');
  return found[0];
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `velmora-${name}-`));
}

// Starts the program without a window; resolves once it printed its address line.
export function startProgram({ store } = {}) {
  const home = tempDir('home');
  const data = path.join(home, 'data');
  fs.mkdirSync(data, { recursive: true });
  if (store) fs.writeFileSync(path.join(data, 'store.json'), JSON.stringify(store, null, 2));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'share'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    VELMORA_DATA_DIR: data,
    VELMORA_SSH_DIR: path.join(home, 'ssh'),
    VELMORA_MULTI_INSTANCE: '1',
    VELMORA_SERVE: '127.0.0.1:0',
  };
  const child = spawn(programPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    child.once('exit', (code) => reject(new Error(`program ended (${code}) before serving:\n${stderr}`)));
    lines.on('line', (line) => {
      const m = /^VELMORA_SERVE (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/.exec(line);
      if (!m) return;
      resolve({
        url: m[1],
        dataDir: data,
        home,
        stop: async () => {
          if (child.exitCode === null) {
            const ended = new Promise((r) => child.once('exit', r));
            child.kill('SIGTERM');
            await ended;
          }
          fs.rmSync(home, { recursive: true, force: true });
        },
      });
    });
  });
}

// Headless Chromium with a fresh profile. Every console message and page error is collected
// in `problems` (policy violations show up there as "Refused to …" errors).
export async function startBrowser() {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 700 },
  });
  const problems = [];
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() !== 'error' && msg.type() !== 'warning') return;
      // The browser asks for a site icon on its own; the page declares none.
      if (/\/favicon\.ico$/.test(msg.location().url || '')) return;
      problems.push(`${msg.type()}: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return {
    context,
    problems,
    page: async () => context.pages()[0] || context.newPage(),
    stop: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const ARTIFACTS = path.join(ROOT, 'test-artifacts');
