// No German reaches an English or Russian screen through the page's translation of backend
// texts: real failures of the program, caused here against its loopback host and a real sshd
// (connects that cannot work, a broken SSH config, a known-hosts file that is not UTF-8, a
// file manager asked for what the server refuses, tunnels on taken ports, an editor nobody
// set up …), each as the backend words it, go through `backend` of the translation module in
// English and in Russian; so does every text the backend declares, with values set into it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { startVelmora } from './lib/velmora.mjs';
import { keygen, startSshd } from './road-lib/sshd.mjs';

const ROOT = path.resolve(import.meta.dirname, '../..');
const UI = path.join(ROOT, 'ui');

// German in a text: umlauts, the German opening quote, or words that only German has.
const GERMAN =
  /[äöüÄÖÜß„]|\b(?:nicht|ist|und|oder|kein|keine|wird|werden|lässt|gibt|fehlgeschlagen|Datei|Ordner|Schlüssel|Verbindung|Zeile|ohne|Wert|unbekannte?|beschädigt|ungültig|lesbar|schreibbar|geschlossen|Anmeldung|Sitzung|Leitung|antwortet|Fehler|Versuch|Vorgang|Benutzer)\b/;

let loads = 0;
async function i18nIn(language) {
  globalThis.navigator = { language: 'de-DE' };
  globalThis.window = { __VELMORA__: { core: { invoke: async () => ({ version: 1, hosts: [], settings: { language } }) } } };
  loads += 1;
  return import(`${pathToFileURL(path.join(UI, 'i18n.js'))}?texts=${loads}`);
}

let program;
let sshd;
let home;
const failures = [];

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Runs a command that must fail and keeps its text as the backend words it.
async function fails(what, cmd, args) {
  const r = await program.call(cmd, args);
  assert.ok(!r.ok, `${what}: ${cmd} did not fail (${JSON.stringify(r.value)})`);
  const text = typeof r.value === 'string' ? r.value : r.value?.message;
  assert.equal(typeof text, 'string', `${what}: ${JSON.stringify(r.value)}`);
  failures.push({ what, text });
  return text;
}

const channel = (n) => `__channel__:${n}`;
let channels = 0;
const connectArgs = (host, trust = null) => ({ host, secret: null, remember: false, trust, cols: 80, rows: 24, tabKey: 1, onData: channel(++channels) });

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-texts-'));
  // A desktop without a default program for text files.
  const share = path.join(home, 'share');
  fs.mkdirSync(path.join(share, 'applications'), { recursive: true });
  program = await startVelmora({ env: { XDG_DATA_HOME: share, XDG_DATA_DIRS: path.join(home, 'none'), XDG_CONFIG_HOME: path.join(home, 'config') } });
  sshd = await startSshd();
});

after(async () => {
  await program?.stop();
  await sshd?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('real failures of the program, as the backend words them', async () => {
  const ssh = path.join(program.home, 'ssh');
  fs.mkdirSync(ssh, { recursive: true });
  const user = os.userInfo().username;
  const key = path.join(home, 'id');
  sshd.authorize(keygen(key));
  const host = (over) => ({ name: 't', address: '127.0.0.1', port: sshd.port, user, key_path: key, tunnels: [], ...over });

  // Connecting.
  await fails('closed port', 'ssh_connect', connectArgs(host({ port: await freePort() })));
  await fails('missing key file', 'ssh_connect', connectArgs(host({ key_path: path.join(home, 'missing') })));
  await fails('public key chosen', 'ssh_connect', connectArgs(host({ key_path: `${key}.pub` })));
  const first = await program.call('ssh_connect', connectArgs(host()));
  assert.equal(first.value?.kind, 'unknown_host', JSON.stringify(first.value));
  const trust = first.value.fingerprint;
  const junk = path.join(home, 'junk');
  fs.writeFileSync(junk, 'not a key\n');
  fs.chmodSync(junk, 0o600);
  await fails('not a private key', 'ssh_connect', connectArgs(host({ key_path: junk }), trust));
  const connected = await program.call('ssh_connect', connectArgs(host(), trust));
  assert.ok(connected.ok, JSON.stringify(connected.value));
  const id = connected.value;

  // The file manager.
  const remote = path.join(home, 'remote');
  fs.mkdirSync(path.join(remote, 'there'), { recursive: true });
  fs.writeFileSync(path.join(remote, 'notes.txt'), 'x');
  await fails('missing folder', 'sftp_list', { id, path: path.join(remote, 'missing') });
  await fails('folder there already', 'sftp_mkdir', { id, path: path.join(remote, 'there') });
  await fails('delete the root', 'sftp_delete', { id, path: '/', isDir: true, isSymlink: false });
  await fails('recursive change of a relative path', 'sftp_chmod', { id, path: 'rel/x', mode: 0o755, recursive: true });
  await fails('rename onto a missing folder', 'sftp_rename', { id, from: path.join(remote, 'notes.txt'), to: path.join(remote, 'no', 'n.txt') });
  await fails('upload of a missing local file', 'sftp_upload', {
    id,
    transfer: 1,
    local: path.join(home, 'nothing'),
    remote: path.join(remote, 'n'),
    onProgress: channel(++channels),
  });
  await fails('download into a missing local folder', 'sftp_download', {
    id,
    transfer: 2,
    remote: path.join(remote, 'notes.txt'),
    local: path.join(home, 'no', 'where', 'n.txt'),
    onProgress: channel(++channels),
  });
  await fails('paste of a folder', 'paste_file', { id, transfer: 3, local: home, dir: remote, onProgress: channel(++channels) });
  await fails('no editor for text files', 'edit_open', {
    id,
    tabKey: 1,
    remote: path.join(remote, 'notes.txt'),
    transfer: 4,
    onProgress: channel(++channels),
    onEvent: channel(++channels),
  });
  await fails('ended connection', 'sftp_list', { id: 4242, path: '/' });

  // Tunnels.
  const port = await freePort();
  assert.ok((await program.call('tunnel_start', { id, kind: 'remote', listenPort: port, targetHost: '127.0.0.1', targetPort: 9 })).ok);
  await fails('remote port forwarded already', 'tunnel_start', { id, kind: 'remote', listenPort: port, targetHost: '127.0.0.1', targetPort: 9 });
  const taken = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => {
    taken.once('listening', r);
  });
  await fails('local port taken', 'tunnel_start', { id, kind: 'local', listenPort: taken.address().port, targetHost: '127.0.0.1', targetPort: 9 });
  taken.close();
  await fails('unknown tunnel kind', 'tunnel_start', { id, kind: 'sideways', listenPort: 0, targetHost: '127.0.0.1', targetPort: 9 });
  await program.call('ssh_disconnect', { id });

  // Keys, known hosts, host import.
  await fails('no SSH config', 'hosts_import', { existing: [] });
  for (const [what, config] of [
    ['unknown Match condition', 'Match sometimes\n'],
    ['open quote', 'Host "a\n'],
    ['Host without value', 'Host\n'],
    ['nested too deep', 'Include config\n'],
  ]) {
    fs.writeFileSync(path.join(ssh, 'config'), config);
    await fails(what, 'hosts_import', { existing: [] });
  }
  fs.rmSync(path.join(ssh, 'config'));
  await fails('reserved key name', 'key_generate', { name: 'config', passphrase: null });
  await fails('bad key name', 'key_generate', { name: 'a b', passphrase: null });
  assert.ok((await program.call('key_generate', { name: 'twice', passphrase: null })).ok);
  await fails('key there already', 'key_generate', { name: 'twice', passphrase: null });
  const locked = path.join(ssh, 'locked');
  // PEM keeps no public part outside the encrypted one.
  execFileSync('ssh-keygen', ['-q', '-t', 'rsa', '-b', '2048', '-m', 'PEM', '-N', 'secret words', '-f', locked]);
  fs.rmSync(`${locked}.pub`);
  await fails('encrypted key without .pub', 'key_public', { path: locked });
  await fails('not a private key to delete', 'key_delete', { path: path.join(ssh, 'twice.pub') });
  fs.writeFileSync(path.join(program.dataDir, 'known_hosts'), Buffer.from([0x31, 0x32, 0xff, 0xfe, 0x0a]));
  await fails('known hosts not UTF-8', 'known_hosts_list', {});

  // Store, voice, feedback, local files.
  await fails('store of a newer version', 'store_save', {
    store: { version: 99, hosts: [], settings: { scrollback: 10000, font_size: 14, paste_dir: '~', voice_model: '', voice_lang: '', language: '' } },
  });
  await fails('unknown speech model', 'voice_delete', { id: 'enormous' });
  await fails('unknown speech model to download', 'voice_download', { id: 'enormous' });
  await fails('empty report', 'feedback_send', { message: '  ', contact: '', includeLogs: false });
  await fails('invalid local name', 'download_target', { dir: home, name: 'a/b' });

  assert.ok(failures.length >= 30, `${failures.length} failures`);
  // The texts the issue found German on an English or Russian screen, as they come now.
  const texts = failures.map((f) => f.text);
  for (const part of [
    'ist kein privater Schlüssel',
    'there gibt es schon.',
    'Es ist kein Standardprogramm für Textdateien eingerichtet.',
    'SSH-Config nicht lesbar',
    'Known-Hosts-Datei nicht lesbar',
  ]) {
    assert.ok(
      texts.some((x) => x.includes(part)),
      `a real failure says "${part}": ${JSON.stringify(texts)}`,
    );
  }
});

test('no German word of a real failure reaches an English or Russian screen', async () => {
  assert.ok(failures.length > 0, 'the failures were collected');
  for (const language of ['en', 'ru']) {
    const { backend } = await i18nIn(language);
    const german = failures.map((f) => ({ ...f, shown: backend(f.text) })).filter((f) => GERMAN.test(f.shown));
    assert.deepEqual(german, [], `${language}: ${german.length} texts still German`);
  }
});

// Every declared text, with its slots filled by values that are neither German nor another
// text, and some nested as the backend nests them.
test('every text the backend declares, with values and nested, is English and Russian', async () => {
  const header = fs.readFileSync(path.join(ROOT, 'src/base/include/velmora/base/texts.h'), 'utf8');
  const declared = [...header.matchAll(/X\((k\w+),[\s\\]*"((?:[^"\\]|\\.)*)"\)/g)].map((m) => ({ name: m[1], de: m[2] }));
  assert.ok(declared.length > 150, `${declared.length} texts declared`);
  const fill = (text, values) => text.replace(/\{(\d)\}/g, (_, d) => values[Number(d)]);
  const byName = Object.fromEntries(declared.map((d) => [d.name, d.de]));
  const samples = declared.map((d) => fill(d.de, ['/srv/data/app.conf', '2222', 'web-01']));
  // Nested as the code nests them.
  samples.push(
    fill(byName.kKeyFileUnreadable, ['/home/u/.ssh/id', byName.kWrongPassphraseOrUnreadable]),
    fill(byName.kNotAPrivateKey, ['/home/u/.ssh/id', byName.kNoReadablePrivateKey]),
    fill(byName.kNotAPrivateKey, ['/home/u/.ssh/id.ppk', fill(byName.kPuttyEncryption, ['aes128-ctr'])]),
    fill(byName.kSshConfigUnreadable, [fill(byName.kConfigAt, ['/home/u/.ssh/config', '3', fill(byName.kUnknownMatch, ['sometimes'])])]),
    fill(byName.kSshConfigUnreadable, [fill(byName.kConfigAt, ['/home/u/.ssh/config', '7', fill(byName.kWithoutValue, ['Host'])])]),
    fill(byName.kKnownHostsUnreadable, [fill(byName.kKnownHostsLine, ['4', fill(byName.kNoPublicKeyBecause, [byName.kBadBase64])])]),
    fill(byName.kKnownHostsUnreadable, [byName.kNotUtf8]),
    fill(byName.kEditorNotOpened, [byName.kNoTextEditor]),
    fill(byName.kTransferFailed, [byName.kServerNotResponding]),
    fill(byName.kTransferFailed, [byName.kSftpSessionEnded]),
    fill(byName.kFailedAt, ['a/b', byName.kAlreadyThere]),
    fill(byName.kFolderNotCreated, ['/srv/new', fill(byName.kServerStatus, ['11', 'File already exists'])]),
    fill(byName.kRemotePortNotBound, ['8080', byName.kAlreadyForwarded]),
    fill(byName.kKeyNotMade, [byName.kNoRandom]),
    fill(byName.kModelNotLoaded, [byName.kOldProcessor]),
    fill(byName.kNoPasswordLogin, [byName.kNoMethods]),
    fill(byName.kNoPublicKeyBecause, [fill(byName.kPartUnreadable, ['ssh-ed25519'])]),
  );
  for (const language of ['en', 'ru']) {
    const { backend } = await i18nIn(language);
    const german = samples.map((text) => ({ text, shown: backend(text) })).filter((s) => GERMAN.test(s.shown));
    assert.deepEqual(german, [], `${language}: ${german.length} texts still German`);
  }
});
