// A real OpenSSH sshd on 127.0.0.1 for the page's connection tests: a free port, its own host
// key and authorized_keys, checked with `sshd -t`, run in the foreground and stopped by pid.
//
//   const sshd = await startSshd();             // { port, dir, hostKeyPath, authorize(pub), stop() }
//   await sshd.regenerateHostKey();             // restart with a new host key (changed-key flow)
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SSHD = '/usr/sbin/sshd';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function keygen(file, { passphrase = '', type = 'ed25519' } = {}) {
  fs.rmSync(file, { force: true });
  fs.rmSync(`${file}.pub`, { force: true });
  execFileSync('ssh-keygen', ['-q', '-t', type, '-N', passphrase, '-C', 'velmora-e2e', '-f', file]);
  return fs.readFileSync(`${file}.pub`, 'utf8');
}

// Whether a local test user is there to log in with a password. The users are made before
// the tests run (`bash scripts/test-users.sh make`, a step of `make test`), never by a test:
// tests run in parallel and must not race each other making users.
export function testUserReady(name) {
  try {
    const [, , uid, , , home] = execFileSync('getent', ['passwd', name], { encoding: 'utf8' }).trim().split(':');
    return fs.statSync(home).uid === Number(uid);
  } catch {
    return false;
  }
}

// `extraConfig`: lines put before the fixture's own, so that they win (e.g. "ForceCommand internal-sftp").
export async function startSshd({ extraConfig = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-sshd-'));
  fs.chmodSync(dir, 0o755);
  const port = await freePort();
  const hostKeyPath = path.join(dir, 'hostkey_ed25519');
  const authorized = path.join(dir, 'authorized_keys');
  fs.writeFileSync(authorized, '', { mode: 0o644 });
  const config = path.join(dir, 'sshd_config');
  fs.writeFileSync(
    config,
    [
      ...extraConfig,
      'ListenAddress 127.0.0.1',
      `Port ${port}`,
      `HostKey ${hostKeyPath}`,
      `PidFile ${dir}/sshd.pid`,
      `AuthorizedKeysFile ${authorized}`,
      'StrictModes no',
      'PubkeyAuthentication yes',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'UsePAM no',
      'PermitRootLogin yes',
      'Subsystem sftp internal-sftp',
      '',
    ].join('\n'),
  );
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });

  let child = null;
  async function run() {
    execFileSync(SSHD, ['-t', '-f', config]);
    child = spawn(SSHD, ['-D', '-e', '-f', config], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => {
      log += d;
    });
    // Ready once it accepts connections and answers with its banner.
    for (;;) {
      if (child.exitCode !== null) throw new Error(`sshd ended: ${log}`);
      const banner = await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1');
        s.once('data', (d) => {
          s.destroy();
          resolve(String(d));
        });
        s.once('error', () => resolve(''));
      });
      if (banner.startsWith('SSH-')) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  async function stopChild() {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((r) => child.once('exit', r));
    process.kill(child.pid, 'SIGTERM');
    await ended;
  }

  keygen(hostKeyPath);
  await run();
  // Every process below the listening sshd: the sessions it started and their shells.
  function sessionPids() {
    const out = [];
    const walk = (pid) => {
      let kids = '';
      try {
        kids = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' });
      } catch {
        kids = '';
      }
      for (const k of kids
        .split('\n')
        .map((x) => x.trim())
        .filter(Boolean)) {
        out.push(Number(k));
        walk(k);
      }
    };
    if (child) walk(child.pid);
    return out;
  }
  return {
    port,
    dir,
    // Freezes (SIGSTOP) or thaws (SIGCONT) every running session, so it stops answering.
    signalSessions(signal) {
      for (const pid of sessionPids()) {
        try {
          process.kill(pid, signal);
        } catch {
          /* gone */
        }
      }
    },
    hostKeyPath,
    authorize(pub) {
      fs.appendFileSync(authorized, pub.endsWith('\n') ? pub : `${pub}\n`);
    },
    async regenerateHostKey() {
      await stopChild();
      keygen(hostKeyPath);
      await run();
    },
    async stop() {
      await stopChild();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
