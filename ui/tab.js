// One terminal tab: its button in the tab strip, its pane (head with view switch, status,
// tunnel, voice and reconnect buttons; body with terminal, file manager and tunnel popover),
// its views and its connection. The strip (tabs.js) orders, selects, labels and closes tabs.
import { api } from './api.js';
import { t } from './i18n.js';
import { icon } from './icons.js';
import { html } from './html.js';
import { isolated, visible } from './names.js';
import { Connection, Status, dotClass } from './connection.js';
import { createTerminal, neutralisePaste } from './views/terminal.js';
import { createUploads } from './views/uploads.js';
import { createVoice } from './views/voice.js';
import { createTunnels } from './views/tunnels.js';
import { createFiles } from './views/files.js';

/**
 * What a tab needs from the page around it.
 * @typedef {object} TabContext
 * @property {() => object} settings the current settings record
 * @property {(step: -1 | 0 | 1) => void} fontSize a font-size key of the terminal
 * @property {(hint: string, reset: boolean) => void} voiceSetup no usable speech model
 * @property {(tab: Tab, list: object[], changed?: object) => Promise<void>} tunnelList the tab
 *   changed its host's saved tunnels
 * @property {(tab: Tab) => void} select show this tab
 * @property {(tab: Tab) => void} close close this tab
 * @property {(tab: Tab) => boolean} shown whether this tab is the shown one
 * @property {() => void} statusChanged a tab's status changed (host list dots)
 * @property {() => void} pingChanged a tab's response time changed (host list labels)
 * @property {() => void} relayout the shown tab's head changed: place its parts again
 */

function buttonHtml() {
  return html`<button type="button" class="tmain"><span class="dot"></span><span class="n"><bdi class="hn clip"></bdi><span class="nr"></span></span></button>
    <button type="button" class="ib close" aria-label="${t('Schließen')}" data-tip="${t('Schließen')}">${icon('x')}</button>`;
}

function paneHtml() {
  const voice = t('Spracheingabe');
  return html`<div class="head">
      <div class="seg">
        <button type="button" data-view="term" class="on" aria-pressed="true"><span>${t('Terminal')}</span></button>
        <button type="button" data-view="files" aria-pressed="false"><span>${t('Dateien')}</span></button>
      </div>
      <div class="stat" role="status"><span class="dot"></span> <span class="stat-text"></span></div>
      <button type="button" class="btn sm tun" aria-expanded="false" aria-label="${t('Tunnel')}" data-tip="${t('Tunnel')}" disabled>${icon('plus')}<span>${t('Tunnel')}</span></button>
      <button type="button" class="ib mic" aria-pressed="false" aria-label="${voice}" data-tip="${t('{0} (Strg + Umschalt + M)', voice)}" disabled>${icon('mic')}</button>
      <button type="button" class="btn sm reconnect" aria-label="${t('Neu verbinden')}" data-tip="${t('Neu verbinden')}" hidden>${icon('reload')}<span>${t('Neu verbinden')}</span></button>
    </div>
    <div class="pane-body"><div class="term-view"></div><div class="files" hidden></div><div class="tun-pop" hidden></div></div>`;
}

export class Tab {
  /** @type {number} tab key, from 1 per page load */ key;
  /** @type {object} the host record, by identity */ host;
  /** @type {number} number among its host's tabs */ nr;
  /** @type {HTMLElement} */ button;
  /** @type {HTMLElement} */ pane;
  /** @type {Connection} */ conn;
  /** @type {import('./views/terminal.js').TerminalView} */ terminal;
  /** @type {import('./views/uploads.js').UploadsView} */ uploads;
  /** @type {import('./views/voice.js').VoiceView} */ voice;
  /** @type {import('./views/tunnels.js').TunnelsView} */ tunnels;
  /** @type {import('./views/files.js').FilesView | null} made on the first switch to it */ files = null;
  /** @type {TabContext} */ #ctx;
  #el;

  /**
   * Builds the button and the pane (not yet in the document), the views and the connection.
   * @param {number} key @param {object} host @param {number} nr @param {TabContext} ctx
   */
  constructor(key, host, nr, ctx) {
    this.key = key;
    this.host = host;
    this.nr = nr;
    this.#ctx = ctx;
    this.button = document.createElement('div');
    this.button.className = 'tab';
    this.button.innerHTML = buttonHtml();
    this.pane = document.createElement('section');
    this.pane.className = 'pane';
    this.pane.innerHTML = paneHtml();
    const q = (sel) => this.pane.querySelector(sel);
    this.#el = {
      head: q('.head'),
      seg: q('.seg'),
      dots: [this.button.querySelector('.dot'), q('.stat .dot')],
      stat: q('.stat'),
      statText: q('.stat-text'),
      termView: q('.term-view'),
      filesView: q('.files'),
      pop: q('.tun-pop'),
      tun: q('.tun'),
      mic: q('.mic'),
      reconnect: q('.reconnect'),
    };
    const el = this.#el;
    const getId = () => this.conn.id;

    this.terminal = createTerminal(el.termView, ctx.settings(), ctx.fontSize, () => this.uploads.clipboard());
    const { term } = this.terminal;
    this.uploads = createUploads(el.termView, { getId, getDir: () => ctx.settings().paste_dir, onPath: (path) => term.paste(neutralisePaste(`${path} `)) });
    this.voice = createVoice(el.mic, {
      getModel: () => ctx.settings().voice_model,
      getLang: () => ctx.settings().voice_lang,
      // Sent as typed input, so the DEL characters act as backspaces on the server.
      onEdit: (del, text) => this.conn.write('\x7f'.repeat(del) + text),
      onSetup: ctx.voiceSetup,
    });
    this.tunnels = createTunnels(el.pop, {
      getId,
      getHost: () => this.host,
      onList: (list, changed) => ctx.tunnelList(this, list, changed),
      onCount: (count, err) => this.#tunnelCount(count, err),
    });
    this.conn = new Connection({
      key,
      host: () => this.host,
      term,
      onStatus: (status, text, why) => this.#status(status, text, why),
      onOpen: () => this.#opened(),
      onEnd: () => {
        this.voice.stop();
        this.tunnels.reset();
      },
      onPing: ctx.pingChanged,
    });

    term.onData((data) => this.conn.input(data));
    term.onResize(({ cols, rows }) => this.conn.resize(cols, rows));
    el.mic.addEventListener('click', () => {
      this.voice.toggle();
      term.focus();
    });
    for (const b of this.pane.querySelectorAll('.seg [data-view]')) {
      b.addEventListener('click', () => this.switchView(b.dataset.view));
    }
    el.tun.addEventListener('click', (ev) => {
      ev.stopPropagation();
      this.#popover(el.pop.hidden);
    });
    this.pane.addEventListener('pointerdown', (ev) => {
      if (el.pop.hidden || el.pop.contains(ev.target) || el.tun.contains(ev.target)) return;
      this.#popover(false);
    });
    this.button.querySelector('.tmain').addEventListener('click', () => ctx.select(this));
    this.button.querySelector('.close').addEventListener('click', () => ctx.close(this));
    el.reconnect.addEventListener('click', () => this.conn.attach());
  }

  /**
   * Shows the tab's host: its colour and name, with " #nr" when the host has several tabs. The
   * number stands apart from the name, so a cut name never hides which of a host's tabs it is.
   * @param {string} colour @param {number | null} nr
   */
  label(colour, nr) {
    const { name } = this.host;
    this.button.style.setProperty('--host', colour);
    this.button.querySelector('.hn').textContent = visible(name);
    this.button.querySelector('.nr').textContent = nr === null ? '' : ` #${nr}`;
    this.button.querySelector('.close').setAttribute('aria-label', t('Reiter {0} schließen', isolated(name)));
  }

  /**
   * Lays out the pane's head for the tab's place in the strip (boxes relative to the pane).
   * The view switch stays under the tab with at least the tab's width and, where the row allows,
   * with its whole labels. The status and the buttons stand on the side of the switch that has
   * room for them whole: after it, or before it when the switch stands so far right that only
   * the room on its left is enough. Only where neither side has that room do they give way by
   * priority: first the status text, then the buttons show only their icons (their labels stay
   * as tooltips), and only last the switch's labels are cut.
   * @param {{ left: number, width: number }} tab @param {{ left: number, right: number }} strip
   */
  placeHead(tab, strip) {
    const { head, seg } = this.#el;
    const style = this.pane.style;
    const paneWidth = this.pane.clientWidth;
    if (paneWidth === 0) return;
    // Where the strip has scrolled the tab partly out of view, it counts as at the strip's edge.
    const left = Math.max(strip.left, Math.min(tab.left, strip.right - tab.width));
    const css = getComputedStyle(head);
    const gap = parseFloat(css.columnGap) || 0;
    const padLeft = parseFloat(css.paddingLeft) || 0;
    const padRight = parseFloat(css.paddingRight) || 0;
    const rest = [...head.children].filter((part) => part !== seg && !part.hidden);
    // What the rest of the row needs: whole, and at least (each part its icon, the status its dot).
    head.classList.remove('lead', 'compact');
    head.classList.add('measure');
    style.setProperty('--tab-w', '0px');
    const whole = rest.reduce((sum, part) => sum + gap + part.getBoundingClientRect().width, 0);
    const natural = seg.getBoundingClientRect().width;
    head.classList.remove('measure');
    head.classList.add('compact');
    const least = rest.reduce((sum, part) => sum + gap + (part.classList.contains('stat') ? part.querySelector('.dot').offsetWidth : part.offsetWidth), 0);
    const want = Math.max(natural, tab.width);
    // The switch under the tab, reaching further right where it is wider than the tab and the
    // pane allows, else further left.
    let x = left;
    if (x + want > paneWidth - padRight) x = Math.max(left + tab.width - want, paneWidth - padRight - want);
    const after = paneWidth - padRight - (x + want);
    const before = x - padLeft;
    const lead = after < whole && before > after;
    if (lead) {
      // Keep the least the rest needs on the left, moving the switch right under its tab.
      if (before < least) x = Math.min(left, paneWidth - padRight - want, Math.max(x, padLeft + least));
    } else if (after < whole) {
      // Reach further left under the tab, down to the room the rest needs at least.
      x = Math.max(left + tab.width - want, Math.min(x, paneWidth - padRight - whole - want));
    }
    x = Math.round(Math.max(0, x));
    head.classList.toggle('lead', lead);
    style.setProperty('--tab-x', `${x}px`);
    style.setProperty('--tab-w', `${Math.round(tab.width)}px`);
    style.setProperty('--seg-r', `${Math.round(Math.max(0, paneWidth - x - want))}px`);
    head.classList.remove('compact');
    const cut = (el) => el.scrollWidth > el.clientWidth + 1;
    const labels = [...head.querySelectorAll(':scope > .btn:not([hidden]) > span, .seg button > span')];
    head.classList.toggle('compact', labels.some(cut));
  }

  /** Status of the tab's connection, one of `Status` (none before the first attempt). */
  get state() {
    return this.conn.status;
  }
  /** Whether the file manager area is the one shown in the pane. */
  get inFiles() {
    return !this.#el.filesView.hidden;
  }

  /** Shows the terminal ("term") or the file manager ("files") in the pane. */
  switchView(view) {
    api.log('ui', 'view_switch', { view }, this.key, this.conn.id);
    for (const o of this.pane.querySelectorAll('.seg [data-view]')) {
      o.classList.toggle('on', o.dataset.view === view);
      o.setAttribute('aria-pressed', String(o.dataset.view === view));
    }
    const { termView, filesView } = this.#el;
    const toFiles = view === 'files';
    const wasFiles = !filesView.hidden;
    termView.hidden = toFiles;
    filesView.hidden = !toFiles;
    if (toFiles) {
      if (!this.files) this.files = createFiles(filesView, { getId: () => this.conn.id, tabKey: this.key });
      this.files.show();
    } else {
      if (wasFiles) this.files.hide();
      this.terminal.show();
    }
  }

  /** Focuses the terminal when it is the area shown. */
  focus() {
    if (!this.inFiles) this.terminal.term.focus();
  }

  /** The pane's body, where the drop overlay goes. */
  get body() {
    return this.pane.querySelector('.pane-body');
  }

  /**
   * The tab closes: its views stop and its connection is released. Resolves to the
   * connection id to disconnect once the uploads are cleaned up, or null.
   */
  async dispose() {
    this.voice.stop();
    const id = this.conn.release();
    const ended = Promise.all([this.uploads.dispose(), this.tunnels.dispose(), this.voice.dispose(), this.files?.dispose()]);
    this.terminal.dispose();
    this.pane.remove();
    this.button.remove();
    await ended;
    return id;
  }

  /**
   * Escape outside the terminal: closes the tunnel popover, when open, and gives the focus back
   * to its button. Returns whether it closed it.
   */
  escape() {
    const { pop, tun } = this.#el;
    if (pop.hidden) return false;
    this.#popover(false);
    tun.focus();
    return true;
  }

  #popover(open) {
    const { pop, tun } = this.#el;
    pop.hidden = !open;
    tun.setAttribute('aria-expanded', String(open));
    if (open) {
      // The popover opens under its button, which stands left of the switch in a crowded row.
      const body = this.body.getBoundingClientRect();
      const right = Math.round(body.right - tun.getBoundingClientRect().right);
      pop.style.right = `${Math.max(12, Math.min(right, body.width - pop.offsetWidth - 12))}px`;
      this.tunnels.show();
    } else this.tunnels.hide();
  }

  #tunnelCount(count, err) {
    const { tun } = this.#el;
    tun.classList.toggle('on', count > 0);
    tun.classList.toggle('err', !!err);
    const text = `${t('Tunnel')}${count > 0 ? ` (${count})` : ''}`;
    tun.innerHTML = html`${icon(err ? 'warn' : 'plus')}<span>${text}</span>`;
    tun.dataset.tip = text;
    tun.setAttribute('aria-label', text);
    this.#relayout();
  }

  // The head's parts changed their width: the shown tab lays its head out again.
  #relayout() {
    if (this.#ctx.shown(this)) this.#ctx.relayout();
  }

  #status(status, text, why) {
    const el = this.#el;
    for (const dot of el.dots) dot.className = `dot ${dotClass(status)}`;
    el.statText.textContent = text;
    el.stat.dataset.tip = why;
    this.button.classList.toggle('off', status === Status.DISCONNECTED);
    el.reconnect.hidden = status !== Status.DISCONNECTED;
    el.mic.disabled = status !== Status.CONNECTED;
    el.tun.disabled = status !== Status.CONNECTED;
    this.#ctx.statusChanged();
    this.#relayout();
  }

  #opened() {
    this.tunnels.autoStart().catch(() => {});
    if (this.inFiles) this.files.show();
    if (this.#ctx.shown(this)) this.focus();
  }
}
