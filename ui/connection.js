// The connection of one tab, a state machine with named states:
//
//   idle ─attach─▶ connecting ─question─▶ asking ─answered─▶ connecting (next try)
//                    │    │                  └─cancelled─▶ closed
//                    │    └─failed─▶ closed ("Nicht verbunden")
//                    └─connected─▶ open ─channel closed, no answer─▶ closed
//   closed ─attach (Enter, "Neu verbinden")─▶ connecting
//   every state ─release (the tab closes)─▶ gone
//
// Each try, each end and the release start a new generation. The output, closing message
// and acknowledgements of a try act only while its generation is current, and every queued
// write and measurement acts only while the connection id it began with is still the tab's:
// nothing of an earlier connection ever touches a newer one.
import { api } from './api.js';
import { t, backend, locale } from './i18n.js';
import { alertBox } from './dialog.js';
import { askPassphrase, askPassword, confirmHost, warnChanged } from './connect-dialogs.js';

export const State = Object.freeze({ IDLE: 'idle', CONNECTING: 'connecting', ASKING: 'asking', OPEN: 'open', CLOSED: 'closed', GONE: 'gone' });

const NEXT = {
  idle: ['connecting', 'gone'],
  connecting: ['asking', 'open', 'closed', 'gone'],
  asking: ['connecting', 'closed', 'gone'],
  open: ['closed', 'gone'],
  closed: ['connecting', 'closed', 'gone'],
  gone: [],
};

// What the tab button, the pane and the host list show of a connection; none before the first
// attempt and after the tab closed.
export const Status = Object.freeze({ NONE: '', CONNECTING: 'connecting', CONNECTED: 'connected', DISCONNECTED: 'disconnected' });

const STATUS = {
  idle: Status.NONE,
  connecting: Status.CONNECTING,
  asking: Status.CONNECTING,
  open: Status.CONNECTED,
  closed: Status.DISCONNECTED,
  gone: Status.NONE,
};

// The style sheet's state class of a status dot: an amber ring turning, green, a red ring.
const DOT = { [Status.NONE]: '', [Status.CONNECTING]: 'a', [Status.CONNECTED]: 'g', [Status.DISCONNECTED]: 'r' };
/** The state class of the status dot that shows `status`. */
export const dotClass = (status) => DOT[status];

// Sequences that put a terminal back into its plain modes after a connection ended. Leaving
// the alternate screen with 1049 restores the cursor saved in the normal screen, and resetting
// the scroll region moves the cursor home; so the cursor is saved first (ESC 7: in the normal
// screen this is the end of the last output, in the alternate screen it goes to the alternate
// screen's own slot and leaves the position saved on entry alone) and saved and restored
// around the scroll-region reset. The closing line then follows the last output.
export const RESET_TERM_MODES = [
  '[?1000l',
  '[?1002l',
  '[?1003l',
  '[?1004l',
  '[?1005l',
  '[?1006l',
  '[?1015l',
  '[?2004l',
  '[?1l',
  '>',
  '[<u',
  '[>4;0m',
  '7',
  '[?1049l',
  '[?1047l',
  '[?47l',
  '7',
  '[r',
  '8',
  '[?25h',
  '[0m',
]
  .map((s) => `\x1b${s}`)
  .join('');

const ACK_STEP = 262144;
const MISSED_LIMIT = 3;
const MOUSE_LOG_GAP = 2000;

// Texts of servers go into the terminal without their control characters.
const plain = (s) => String(s ?? '').replace(/[\x00-\x1f\x7f-\x9f]/g, '');

/**
 * @typedef {object} ConnectionDeps
 * @property {number} key the tab's key
 * @property {() => object} host the tab's current host record
 * @property {object} term the tab's emulator
 * @property {(status: string, text: string, why: string) => void} onStatus
 *   show a status (one of `Status` but none), its text and its tooltip
 * @property {() => void} onOpen the connection has just been established
 * @property {() => void} onEnd the connection state has just ended (before the status)
 * @property {() => void} onPing a new response time was measured
 */

export class Connection {
  /** @type {ConnectionDeps} */
  #deps;
  #state = State.IDLE;
  #id = null;
  #gen = 0;
  #attaching = 0;
  #readyAt;
  #ping;
  #missed = 0;
  #sending = Promise.resolve();
  #lastMouseLog = 0;
  // The shell has ended while the connection goes on (its file manager and tunnels).
  #noShell = false;

  /** @param {ConnectionDeps} deps */
  constructor(deps) {
    this.#deps = deps;
  }

  get state() {
    return this.#state;
  }
  /** What the tab shows of this connection, one of `Status`. */
  get status() {
    return STATUS[this.#state];
  }
  /** Connection id while connected, else null. */
  get id() {
    return this.#id;
  }
  /** Last response time in ms (Infinity: no answer), undefined when not measured. */
  get ping() {
    return this.#ping;
  }
  /** Time (ms since 1970) at which the last connection was established; undefined before. */
  get readyAt() {
    return this.#readyAt;
  }
  /** Whether an attempt runs (connecting or asking). */
  get attempting() {
    return this.#state === State.CONNECTING || this.#state === State.ASKING;
  }

  #to(next) {
    if (!NEXT[this.#state].includes(next)) throw new Error(`connection ${this.#deps.key}: ${this.#state} → ${next}`);
    this.#state = next;
  }

  // A record of this tab, with the connection id when `withId` is set.
  #log(cat, ev, data, withId) {
    api.log(cat, ev, data, this.#deps.key, withId ? this.#id : null);
  }

  /** One connection attempt with its questions; does nothing while one runs or is open. */
  async attach() {
    if (this.#state !== State.IDLE && this.#state !== State.CLOSED) return;
    const host = this.#deps.host();
    const { term } = this.#deps;
    this.#to(State.CONNECTING);
    this.#deps.onStatus(Status.CONNECTING, t('Verbinde mit {0} …', host.address), '');
    let secret = null;
    let remember = false;
    let trust = null;
    const attaching = ++this.#attaching;
    // This attempt's dialogs, one after the other: a notice may reach the page before or
    // after the failure whose question follows it, and two dialogs are never open at once.
    let dialogs = Promise.resolve();
    // Each notice once per attempt, though every try of it (after a trust question, say)
    // meets the same keyring.
    const told = new Set();
    const inTurn = (open) => {
      const shown = dialogs.then(open);
      dialogs = shown.catch(() => {});
      return shown;
    };
    for (;;) {
      const gen = ++this.#gen;
      let seen = 0;
      const onData = (bytes) => {
        if (this.#gen !== gen) return;
        term.write(bytes, () => {
          seen += bytes.length;
          if (seen >= ACK_STEP && this.#id !== null && this.#gen === gen) {
            api.sshAck(this.#id, seen).catch(() => {});
            seen = 0;
          }
        });
      };
      const onClose = (why) => {
        if (this.#gen === gen) this.end(undefined, why ?? '');
      };
      // "Remember" was ticked but the keyring did not store the secret, or the keyring
      // could not be read: said once, the connection goes on. A notice of a try that has
      // failed meanwhile still belongs to this attempt.
      const onNotice = (text, kind) => {
        const current = this.#gen === gen || (this.#attaching === attaching && this.#state !== State.CLOSED && this.#state !== State.GONE);
        if (!current || told.has(text)) return;
        told.add(text);
        const title = kind === 'keyring_unread' ? t('Schlüsselbund nicht gelesen') : t('Nicht gespeichert');
        inTurn(() => (this.#state === State.GONE ? null : alertBox(title, text)));
      };
      const onShellEnded = (why) => {
        if (this.#gen === gen) this.#shellEnded(why);
      };
      const { cols, rows } = term;
      let id;
      try {
        id = await api.sshConnect(host, { secret, remember, trust, cols, rows, tabKey: this.#deps.key }, onData, onClose, onNotice, onShellEnded);
      } catch (err) {
        this.#gen++;
        if (this.#state !== State.CONNECTING) return;
        const answer = await inTurn(() => (this.#state === State.CONNECTING ? this.#answer(host, err) : null));
        if (this.#state !== State.CONNECTING) return;
        if (answer === null) break;
        ({ secret = secret, remember = remember, trust = trust } = answer);
        continue;
      }
      this.#readyAt = Date.now();
      // Closed meanwhile (the tab, or the attempt by its own closing message): the new
      // connection has nobody to show it.
      if (this.#gen !== gen || this.#state !== State.CONNECTING) {
        api.sshDisconnect(id).catch(() => {});
        return;
      }
      this.#id = id;
      this.#to(State.OPEN);
      // Size changes while the connection was being made had no connection to go to.
      if (term.cols !== cols || term.rows !== rows) api.sshResize(id, term.cols, term.rows).catch(() => {});
      this.#deps.onStatus(Status.CONNECTED, `${host.user}@${host.address}`, '');
      this.#deps.onOpen();
      this.measure();
      return;
    }
    this.end(t('Nicht verbunden'), '');
  }

  // A question while it is open puts the machine into `asking`.
  async #asking(question) {
    this.#to(State.ASKING);
    try {
      return await question();
    } finally {
      if (this.#state === State.ASKING) this.#to(State.CONNECTING);
    }
  }

  // The answer to a failed try: what the next try sends ({ secret, remember } or { trust } or
  // nothing new), or null to give up.
  async #answer(host, err) {
    const kind = err && typeof err === 'object' ? err.kind : undefined;
    if (kind === 'need_passphrase' || kind === 'need_password') {
      const ask = kind === 'need_passphrase' ? askPassphrase : askPassword;
      return this.#asking(() => ask(host, !!err.wrong));
    }
    if (kind === 'unknown_host') {
      return (await this.#asking(() => confirmHost(host, err.fingerprint))) ? { trust: err.fingerprint } : null;
    }
    if (kind === 'host_changed') {
      if (!(await this.#asking(() => warnChanged(host, err)))) return null;
      try {
        await api.knownHostRemove(host.address, host.port);
        return {};
      } catch (e) {
        await alertBox(t('Verbindung fehlgeschlagen'), String(e));
        return null;
      }
    }
    const message = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(err);
    await alertBox(t('Verbindung fehlgeschlagen'), message);
    return null;
  }

  /** Typed input of the terminal: sent in order while connected; Enter reconnects otherwise. */
  input(data) {
    if (this.#id === null || this.#noShell) {
      // Nothing to type into (no connection, or one whose server runs no shell), and the
      // server never sees it; Enter connects anew.
      if (data !== '\r') return;
      this.#log('ui', 'reconnect_enter', {}, false);
      if (this.#id !== null) {
        api.sshDisconnect(this.#id).catch(() => {});
        this.end();
      }
      this.attach();
      return;
    }
    if (data.startsWith('\x1b[<') && Date.now() - this.#lastMouseLog > MOUSE_LOG_GAP) {
      this.#lastMouseLog = Date.now();
      this.#log('term', 'mouse_report_sent', { mouse: this.#deps.term.modes.mouseTrackingMode, len: data.length }, true);
    }
    this.write(data);
  }

  /**
   * Queues a write behind every earlier one; it is sent only while the connection is still
   * the one it was queued for. Failures are swallowed, so the queue goes on.
   */
  write(text) {
    const id = this.#id;
    this.#sending = this.#sending.then(() => (id !== null && this.#id === id ? api.sshWrite(id, text) : undefined)).catch(() => {});
    return this.#sending;
  }

  /** The terminal's new size, sent at once (not queued) while connected. */
  resize(cols, rows) {
    if (this.#id !== null && !this.#noShell) api.sshResize(this.#id, cols, rows).catch(() => {});
  }

  /** One response-time measurement; three missed in a row end the connection. */
  async measure() {
    const id = this.#id;
    if (id === null) return;
    let ms;
    try {
      ms = await api.sshPing(id);
    } catch {
      ms = Infinity;
    }
    if (this.#id !== id || typeof ms !== 'number') return;
    this.#ping = ms;
    this.#missed = Number.isFinite(ms) ? 0 : this.#missed + 1;
    this.#deps.onPing();
    if (this.#missed >= MISSED_LIMIT) {
      api.sshDisconnect(id).catch(() => {});
      this.end(undefined, backend('Der Server antwortet nicht.'));
    }
  }

  /**
   * The shell has ended (or the server allows none) while the connection goes on: resets the
   * terminal's modes and prints the grey line "[time why]"; typing sends nothing from now on
   * (Enter connects anew).
   */
  #shellEnded(why) {
    if (this.#state === State.GONE) return;
    this.#noShell = true;
    const time = new Date().toLocaleTimeString(locale);
    const reason = plain(why);
    this.#greyLine(reason !== '' ? `${time} ${reason}` : time);
  }

  /** Resets the terminal's modes and prints `line` grey in brackets on a line of its own. */
  #greyLine(line, written) {
    this.#deps.term.write(`${RESET_TERM_MODES}\r\n\x1b[90m[${line}]\x1b[0m\r\n`, written);
  }

  /**
   * Ends the connection state: resets the terminal's modes and prints the grey closing line,
   * "[time text: why. Enter verbindet neu.]". Nothing once the tab is closed.
   */
  end(text = t('Verbindung getrennt'), why = '') {
    if (this.#state === State.GONE) return;
    const { term } = this.#deps;
    const reason = plain(why);
    // Read once the output written before the end is parsed: xterm parses writes later, in
    // order, so the modes read here at once could still be those of an earlier screen.
    const id = this.#id;
    term.write('', () => {
      api.log(
        'term',
        'modes_before_reset',
        {
          buffer: term.buffer.active.type,
          mouse: term.modes.mouseTrackingMode,
          bracketed: term.modes.bracketedPasteMode,
          appCursor: term.modes.applicationCursorKeysMode,
          focus: term.modes.sendFocusMode,
          why: reason,
        },
        this.#deps.key,
        id,
      );
    });
    this.#gen++;
    this.#id = null;
    this.#noShell = false;
    this.#ping = undefined;
    this.#missed = 0;
    this.#sending = Promise.resolve();
    this.#to(State.CLOSED);
    this.#deps.onEnd();
    this.#deps.onStatus(Status.DISCONNECTED, text, reason);
    const time = new Date().toLocaleTimeString(locale);
    let line = reason !== '' ? `${time} ${text}: ${reason}` : text;
    if (line.endsWith('.')) line = line.slice(0, -1);
    this.#greyLine(plain(t('{0}. Enter verbindet neu.', line)), () => {
      this.#log(
        'term',
        'modes_after_reset',
        { buffer: term.buffer.active.type, mouse: term.modes.mouseTrackingMode, bracketed: term.modes.bracketedPasteMode },
        false,
      );
    });
  }

  /** The tab closes: no later step acts. Returns the connection id to disconnect, or null. */
  release() {
    const id = this.#id;
    this.#gen++;
    this.#id = null;
    this.#to(State.GONE);
    return id;
  }
}
