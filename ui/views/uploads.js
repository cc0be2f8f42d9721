// Uploads of a tab: files dropped on or pasted into the terminal, and a pasted image, go into
// the remote paste folder one after another; each card shows its progress, and each finished
// remote path is handed to the tab in the order the files were given. A failed card keeps its
// message until it is closed.
import { api } from '../api.js';
import { t } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { defineView } from '../view.js';
import { baseName } from './files-format.js';

/**
 * @typedef {object} UploadsDeps
 * @property {() => (number | null)} getId the tab's current connection id
 * @property {() => string} getDir the remote paste folder (setting `paste_dir`)
 * @property {(path: string) => void} onPath a finished upload's remote path
 */

/**
 * @typedef {import('../view.js').View & {
 *   files: (paths: string[]) => void,
 *   image: () => void,
 *   clipboard: () => void,
 *   busy: () => boolean,
 * }} UploadsView
 * files(): uploads local files. image(): uploads the clipboard image. clipboard(): uploads the
 * files or the image of the clipboard. busy(): whether an upload waits or runs. dispose():
 * cancels every upload; settles once each has been cleaned up on the server.
 */

// How long a finished card stays.
const DONE_MS = 2000;

/** @type {import('../view.js').ViewFactory<UploadsDeps, UploadsView>} */
export function createUploads(el, { getId, getDir, onPath }) {
  const list = document.createElement('div');
  list.className = 'uploads';
  // Before the terminal, so Tab reaches the cards from the bar above it.
  el.prepend(list);
  // A press on a card keeps the focus in the terminal.
  list.addEventListener('mousedown', (ev) => ev.preventDefault());

  /** @type {Set<{ cancel: () => void, done: Promise<void> }>} */
  const running = new Set();
  let queue = Promise.resolve();

  /**
   * One upload: a card now, its turn in the tab's queue later.
   * @param {string} name shown on the card
   * @param {(transfer: number, onProgress: (p: number) => void) => Promise<string | null>} send
   * @param {boolean} quiet the card stays hidden until the first progress message
   */
  function start(name, send, quiet) {
    const transfer = api.newTransfer();
    const card = document.createElement('div');
    card.className = 'up';
    card.hidden = quiet;
    card.innerHTML = html`<div class="top">${icon('upload', 'ok')}<span class="n">${name}</span>
      <span class="mono mute pct">0 %</span><button type="button" class="ib" data-tip="${t('Abbrechen')}" 
        aria-label="${t('Upload von {0} abbrechen', name)}">${icon('x')}</button></div>
      <div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" 
        aria-label="${t('Fortschritt von {0}', name)}"><span></span></div>`;
    list.append(card);
    const up = { cancelled: false, sending: false, failed: false };
    const show = (p) => {
      if (up.cancelled || up.failed) return;
      const pct = Math.max(0, Math.min(100, Number(p) || 0));
      card.hidden = false;
      card.querySelector('.bar > span').style.width = `${pct}%`;
      card.querySelector('.bar').setAttribute('aria-valuenow', String(pct));
      card.querySelector('.pct').textContent = `${pct} %`;
    };
    const cancel = () => {
      if (up.cancelled || up.failed) return;
      up.cancelled = true;
      // A waiting upload has created nothing on the server yet.
      if (up.sending) api.transferCancel(transfer).catch(() => {});
      card.remove();
    };
    const fail = (err) => {
      up.failed = true;
      card.hidden = false;
      card.classList.add('err');
      card.querySelector('.top > svg').outerHTML = String(icon('warn', 'red'));
      card.querySelector('.pct').remove();
      const message = document.createElement('div');
      message.className = 'message red';
      message.setAttribute('role', 'alert');
      message.textContent = typeof err === 'string' ? err : String(err?.message ?? err);
      card.querySelector('.bar').replaceWith(message);
      const close = card.querySelector('.top > button');
      close.dataset.tip = t('Meldung schließen');
      close.setAttribute('aria-label', t('Meldung zu {0} schließen', name));
    };
    card.querySelector('.top > button').addEventListener('click', () => {
      if (up.failed) card.remove();
      else cancel();
    });

    const turn = async () => {
      if (up.cancelled) return;
      up.sending = true;
      let answer;
      try {
        answer = await send(transfer, show);
      } catch (err) {
        up.sending = false;
        if (!up.cancelled) fail(err);
        return;
      }
      up.sending = false;
      if (up.cancelled) return;
      if (answer === null || answer === undefined) {
        card.remove();
        return;
      }
      show(100);
      onPath(String(answer));
      setTimeout(() => card.remove(), DONE_MS);
    };
    const entry = { cancel, done: null };
    entry.done = queue
      .then(turn)
      .catch(() => {})
      .finally(() => running.delete(entry));
    queue = entry.done;
    running.add(entry);
  }

  function files(paths) {
    for (const local of paths) {
      start(
        baseName(local),
        (transfer, onProgress) => {
          const id = getId();
          if (id === null || id === undefined) return Promise.reject(t('Dieser Reiter ist nicht verbunden.'));
          return api.pasteFile(id, transfer, local, getDir(), onProgress);
        },
        false,
      );
    }
  }

  function image() {
    const name = imageName();
    // Connection ids start at 1: 0 names none, and the backend says so only when there is an image.
    start(name, (transfer, onProgress) => api.pasteImage(getId() ?? 0, transfer, getDir(), name, onProgress), true);
  }

  async function clipboard() {
    const found = await api.clipboardFiles().catch(() => []);
    const paths = Array.isArray(found) ? found.filter((p) => typeof p === 'string' && p !== '') : [];
    if (paths.length > 0) files(paths);
    else image();
  }

  return defineView(
    'uploads',
    {
      show() {},
      hide() {},
      dispose() {
        const all = [...running];
        for (const up of all) up.cancel();
        return Promise.all(all.map((up) => up.done)).then(() => undefined);
      },
      files,
      image,
      clipboard() {
        clipboard();
      },
      busy: () => running.size > 0,
    },
    ['files', 'image', 'clipboard', 'busy'],
  );
}

// File name of a pasted clipboard image, in local time: bild-2026-11-12-231405.png.
export function imageName(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `bild-${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}.png`;
}
