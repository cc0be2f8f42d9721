// The one place where the page calls backend commands: one method per command. Every German
// text the backend sends back (failures, a shell's closing reason, remote-edit messages, model
// names and notes) is translated here, where it enters the page. The framework's own page
// objects (window, dialogs, clipboard, paths, version, updater) are handed out here as well.
import { core, desktop } from './bridge.js';
import { backend } from './i18n.js';

export { desktop };

// A cancelled transfer fails with exactly this text; callers compare failures with it.
export const CANCELLED = backend('Abgebrochen.');

let nextTransfer = 1;

// The rejection value of a failed call: a text is translated; an object with a text `message`
// is copied with that message translated (a connection failure of kind "other"); anything else
// (the other connection failures, which carry no message) passes unchanged.
function translateFailure(err) {
  if (typeof err === 'string') return backend(err);
  if (err && typeof err === 'object' && typeof err.message === 'string') {
    return { ...err, message: backend(err.message) };
  }
  return err;
}

function call(cmd, args, opts) {
  return core()
    .invoke(cmd, args, opts)
    .then(
      (value) => value,
      (err) => {
        throw translateFailure(err);
      },
    );
}

function channel(onmessage) {
  const ch = new (core().Channel)();
  ch.onmessage = onmessage;
  return ch;
}

// Progress channel of a transfer: every message (a number from 0 to 100) goes to the caller.
function progress(onProgress) {
  return channel((msg) => {
    if (onProgress) onProgress(msg);
  });
}

// Shell channel: output bytes go to onData, the closing message's reason to onClose, a
// notice (the keyring did not store a secret, or could not be read) to onNotice with its
// kind ("keyring_unread" for the latter), the end of a shell whose connection goes on (the
// server allows no shell, or it ended) to onShellEnded.
function shellChannel(onData, onClose, onNotice, onShellEnded) {
  return channel((msg) => {
    if (msg instanceof ArrayBuffer) {
      onData(new Uint8Array(msg));
    } else if (ArrayBuffer.isView(msg)) {
      onData(new Uint8Array(msg.buffer, msg.byteOffset, msg.byteLength));
    } else if (Array.isArray(msg)) {
      onData(Uint8Array.from(msg));
    } else if (msg && typeof msg === 'object' && msg.closed === true) {
      const why = msg.why;
      onClose(typeof why === 'string' && why !== '' ? backend(why) : why);
    } else if (msg && typeof msg === 'object' && msg.shell_ended === true) {
      if (onShellEnded) onShellEnded(typeof msg.why === 'string' ? backend(msg.why) : '');
    } else if (msg && typeof msg === 'object' && typeof msg.notice === 'string') {
      if (onNotice) onNotice(backend(msg.notice), typeof msg.kind === 'string' ? msg.kind : '');
    }
  });
}

function editChannel(onEvent) {
  return channel((msg) => {
    if (!onEvent) return;
    if (msg && typeof msg.message === 'string' && msg.message !== '') {
      onEvent({ ...msg, message: backend(msg.message) });
    } else {
      onEvent(msg);
    }
  });
}

const newTransfer = () => nextTransfer++;

export const api = {
  storeLoad: () => call('store_load'),
  storeSave: (store) => call('store_save', { store }),
  storeReset: () => call('store_reset'),

  secretSaved: (host) => call('secret_saved', { host }),
  secretForget: (host, keep = []) => call('secret_forget', { host, keep }),
  hostsImport: (existing) => call('hosts_import', { existing }),
  knownHostRemove: (address, port) => call('known_host_remove', { address, port }),
  knownHostsList: () => call('known_hosts_list'),
  keysList: (hosts) => call('keys_list', { hosts }),
  keyPublic: (path) => call('key_public', { path }),
  keyGenerate: (name, passphrase) => call('key_generate', { name, passphrase }),
  keyDelete: (path) => call('key_delete', { path }),

  sshConnect: (host, options, onData, onClose, onNotice, onShellEnded) => {
    const { secret = null, remember = false, trust = null, cols, rows, tabKey } = options || {};
    return call('ssh_connect', { host, secret, remember, trust, cols, rows, tabKey, onData: shellChannel(onData, onClose, onNotice, onShellEnded) });
  },
  sshWrite: (id, data) => call('ssh_write', { id, data }),
  sshResize: (id, cols, rows) => call('ssh_resize', { id, cols, rows }),
  sshDisconnect: (id) => call('ssh_disconnect', { id }),
  sshPing: (id) => call('ssh_ping', { id }),
  sshAck: (id, bytes) => call('ssh_ack', { id, bytes }),

  sftpList: (id, path) => call('sftp_list', { id, path }),
  sftpRename: (id, from, to) => call('sftp_rename', { id, from, to }),
  sftpMkdir: (id, path) => call('sftp_mkdir', { id, path }),
  sftpDelete: (id, path, isDir, isSymlink = false) => call('sftp_delete', { id, path, isDir, isSymlink }),
  sftpChmod: (id, path, mode, recursive = false) => call('sftp_chmod', { id, path, mode, recursive }),

  editOpen: (id, tabKey, remote, onProgress, onEvent, transfer = newTransfer()) =>
    call('edit_open', { id, tabKey, remote, transfer, onProgress: progress(onProgress), onEvent: editChannel(onEvent) }),
  editClose: (tabKey) => call('edit_close', { tabKey }),

  tunnelStart: (id, kind, listenPort, targetHost, targetPort) => call('tunnel_start', { id, kind, listenPort, targetHost, targetPort }),
  tunnelStop: (id, tid) => call('tunnel_stop', { id, tid }),

  sftpUpload: (id, local, remote, onProgress, transfer = newTransfer()) =>
    call('sftp_upload', { id, transfer, local, remote, onProgress: progress(onProgress) }),
  sftpDownload: (id, remote, local, onProgress, transfer = newTransfer()) =>
    call('sftp_download', { id, transfer, remote, local, onProgress: progress(onProgress) }),
  downloadTarget: (dir, name) => call('download_target', { dir, name }),
  pasteFile: (id, transfer, local, dir, onProgress) => call('paste_file', { id, transfer, local, dir, onProgress: progress(onProgress) }),
  pasteImage: (id, transfer, dir, name, onProgress) => call('paste_image', { id, transfer, dir, name, onProgress: progress(onProgress) }),
  clipboardFiles: () => call('clipboard_files'),
  newTransfer,
  transferCancel: (transfer) => call('transfer_cancel', { transfer }),

  voiceModels: () => call('voice_models').then((list) => list.map((m) => ({ ...m, name: backend(m.name), note: backend(m.note) }))),
  voiceGpu: () => call('voice_gpu'),
  voiceDownload: (id) => call('voice_download', { id }),
  voiceCancel: (id) => call('voice_cancel', { id }),
  voiceDelete: (id) => call('voice_delete', { id }),
  voicePreload: (id) => call('voice_preload', { id }),
  // The samples travel as the raw byte image of their buffer (32-bit floats, 16 kHz mono);
  // callers pass an array that owns exactly its samples.
  voiceTranscribe: (id, samples, lang = '') => call('voice_transcribe', samples.buffer, { headers: { model: id, lang } }),

  openLink: (url) => call('open_link', { url }),
  openLicenses: () => call('open_licenses'),
  openDataDir: () => call('open_data_dir'),

  // Diagnostic record, sent without waiting: the returned promise always fulfils, and a
  // failure neither shows nor raises an unhandled rejection (which would be logged in turn).
  log: (cat, ev, data = {}, tab = null, conn = null) => {
    try {
      return core()
        .invoke('log_event', { cat, ev, tab, conn, data })
        .then(
          () => undefined,
          () => undefined,
        );
    } catch {
      return Promise.resolve(undefined);
    }
  },
  logPreview: () => call('log_preview'),
  feedbackSend: (message, contact, includeLogs) => call('feedback_send', { message, contact, includeLogs }),
};
