// The tab strip: the open tabs in the order they were opened, which one is shown, their labels
// and colours, the view switch under the shown tab, and closing. The start page shows while
// no tab is open.
import { api } from './api.js';
import { t } from './i18n.js';
import { Tab } from './tab.js';
import { Status, dotClass } from './connection.js';
import { settings, save, setTunnels } from './store.js';

export const HOST_COLORS = Object.freeze(['#4ade80', '#ff5fa2', '#60a5fa', '#facc15', '#22d3ee', '#c084fc', '#fb923c', '#94a3b8']);

// A click on a host this soon after one of its tabs connected shows that tab again.
const RESELECT_MS = 1000;

/** @type {Tab[]} */
const tabs = [];
let nextTabKey = 1;
/** @type {Tab | null} */
let shown = null;

/**
 * What the strip needs from the page around it; set once by `wireTabs` before any tab opens.
 * @typedef {object} StripContext
 * @property {(step: -1 | 0 | 1) => void} fontSize
 * @property {(hint: string, reset: boolean) => void} voiceSetup
 * @property {() => void} refreshHosts redraws the host list
 * @property {() => void} refreshPings refreshes the host list's response times
 */
/** @type {StripContext | null} */
let page = null;
/** @type {import('./tab.js').TabContext | null} */
let tabContext = null;

/** Connects the strip to the page; every member of `ctx` must be a function. */
export function wireTabs(ctx) {
  for (const name of ['fontSize', 'voiceSetup', 'refreshHosts', 'refreshPings']) {
    if (typeof ctx[name] !== 'function') throw new TypeError(`tab strip: ${name}() missing`);
  }
  page = ctx;
  tabContext = {
    settings,
    fontSize: ctx.fontSize,
    voiceSetup: ctx.voiceSetup,
    tunnelList,
    select: selectTab,
    close: closeTab,
    shown: (tab) => tab === shown,
    relayout: placeSeg,
    statusChanged: ctx.refreshHosts,
    pingChanged: ctx.refreshPings,
  };
}

const $ = (id) => document.getElementById(id);

/** The open tabs, in tab order (read only). */
export const allTabs = () => tabs;
/** The shown tab, or null. */
export const activeTab = () => shown;

export function hostColor(name) {
  let h = 7;
  for (const ch of String(name)) h = (h * 31 + ch.codePointAt(0)) % 9973;
  return HOST_COLORS[h % 8];
}

/**
 * The class of a host's dot in the host list: that of its tabs' status, connected before
 * connecting before disconnected; none without a tab.
 */
export function hostState(host) {
  const found = tabs.filter((tb) => tb.host === host).map((tb) => tb.state);
  return dotClass([Status.CONNECTED, Status.CONNECTING, Status.DISCONNECTED].find((s) => found.includes(s)) ?? Status.NONE);
}

/** Response time of the host's first connected tab, else undefined. */
export function hostPing(host) {
  const tab = tabs.find((tb) => tb.host === host && tb.conn.id !== null);
  return tab ? tab.conn.ping : undefined;
}

/** A tab of the host that is connecting or connected less than a second ago, else null. */
export function recentTab(host) {
  const now = Date.now();
  return tabs.find((tb) => tb.host === host && (tb.conn.attempting || (tb.conn.readyAt !== undefined && now - tb.conn.readyAt < RESELECT_MS))) ?? null;
}

/** Whether any tab has a connection or is making one. */
export const anyConnection = () => tabs.some((tb) => tb.conn.id !== null || tb.conn.attempting);
/** Number of tabs with a connection. */
export const connectionCount = () => tabs.filter((tb) => tb.conn.id !== null).length;

/** Gives every tab of the host record `old` the record `next`. */
export function rehome(old, next) {
  for (const tab of tabs) if (tab.host === old) tab.host = next;
}

/** Opens and shows a new tab for the host; its connection is not started. */
export function openTab(host) {
  if (!tabContext) throw new Error('tab strip not wired');
  const nrs = tabs.filter((tb) => tb.host === host).map((tb) => tb.nr);
  const tab = new Tab(nextTabKey++, host, nrs.length ? Math.max(...nrs) + 1 : 1, tabContext);
  $('tabs').append(tab.button);
  $('panes').append(tab.pane);
  tabs.push(tab);
  labelTabs();
  selectTab(tab);
  return tab;
}

/** Shows the tab (or, with null, the start page when no tab is open). */
export function selectTab(tab) {
  shown = tab ?? null;
  for (const tb of tabs) {
    const on = tb === shown;
    tb.pane.hidden = !on;
    tb.button.classList.toggle('on', on);
    tb.button.setAttribute('aria-current', String(on));
  }
  $('empty').hidden = tabs.length > 0;
  document.querySelector('.main').classList.toggle('empty', tabs.length === 0);
  page.refreshHosts();
  revealShown();
  placeSeg();
  if (shown) shown.focus();
}

/** Shows the next tab in tab order (the previous with `back`), wrapping around. */
export function cycleTab(back) {
  const i = tabs.indexOf(shown);
  selectTab(tabs[(i + (back ? -1 : 1) + tabs.length) % tabs.length]);
}

/**
 * Puts the view switch of the shown tab's pane under its tab button, and lets the pane's head
 * give way where it is short (see Tab.placeHead). A tab partly scrolled out of the strip counts
 * as standing at the strip's edge.
 */
export function placeSeg() {
  if (!shown) return;
  const b = shown.button.getBoundingClientRect();
  const s = $('tabs').getBoundingClientRect();
  const p = shown.pane.getBoundingClientRect();
  shown.placeHead({ left: b.left - p.left, width: b.width }, { left: s.left - p.left, right: s.right - p.left });
}

// The strip scrolls sideways when its tabs no longer fit: the wheel scrolls it, and the shown
// tab is brought fully into view whenever it is selected or the strip changes.
function revealShown() {
  const strip = $('tabs');
  if (shown) {
    const b = shown.button;
    const pad = 8;
    const left = b.offsetLeft - strip.offsetLeft;
    if (left - pad < strip.scrollLeft) strip.scrollLeft = left - pad;
    else if (left + b.offsetWidth > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = left + b.offsetWidth - strip.clientWidth;
  }
  markHidden();
}

// The arrows at the strip's edges: shown while the strip overflows, each enabled while tabs
// are hidden on its side.
function markHidden() {
  const strip = $('tabs');
  const [left, right] = strip.parentElement.querySelectorAll('.more');
  const over = strip.scrollWidth > strip.clientWidth + 1;
  left.hidden = !over;
  right.hidden = !over;
  left.disabled = strip.scrollLeft <= 1;
  right.disabled = strip.scrollLeft + strip.clientWidth >= strip.scrollWidth - 1;
}

/** Lets the tab strip scroll with the wheel and keeps the view switch under a scrolled tab. */
export function wireStrip() {
  const strip = $('tabs');
  strip.addEventListener(
    'wheel',
    (ev) => {
      if (strip.scrollWidth <= strip.clientWidth) return;
      const d = Math.abs(ev.deltaX) > Math.abs(ev.deltaY) ? ev.deltaX : ev.deltaY;
      if (d === 0) return;
      ev.preventDefault();
      strip.scrollLeft += ev.deltaMode === 1 ? d * 32 : ev.deltaMode === 2 ? d * strip.clientWidth : d;
    },
    { passive: false },
  );
  strip.addEventListener(
    'scroll',
    () => {
      markHidden();
      placeSeg();
    },
    { passive: true },
  );
  // An arrow brings most of a strip's width of the hidden tabs on its side into view.
  for (const more of strip.parentElement.querySelectorAll('.more')) {
    more.addEventListener('click', () => {
      const step = Math.max(64, Math.round(strip.clientWidth * 0.8));
      strip.scrollLeft += more.classList.contains('left') ? -step : step;
    });
  }
  const resized = new ResizeObserver(() => {
    revealShown();
    placeSeg();
  });
  resized.observe(strip);
  resized.observe(strip.parentElement);
  resized.observe($('panes'));
}

/** Host colour and label of every tab ("web", or "web #2" while the host has several). */
export function labelTabs() {
  for (const tab of tabs) {
    const many = tabs.filter((tb) => tb.host === tab.host).length > 1;
    tab.label(hostColor(tab.host.name), many ? tab.nr : null);
  }
  revealShown();
  placeSeg();
}

/**
 * Closes a tab. Its connection ends only after its uploads were cancelled and cleaned up on
 * the server; that runs on without being awaited.
 */
export function closeTab(tab) {
  const i = tabs.indexOf(tab);
  if (i < 0) return;
  tabs.splice(i, 1);
  labelTabs();
  api.editClose(tab.key).catch(() => {});
  tab.dispose().then((id) => (id !== null ? api.sshDisconnect(id) : undefined));
  selectTab(shown === tab ? (tabs.at(-1) ?? null) : shown);
}

// A tab changed its host's saved tunnels: the other tabs of the host align their running
// saved tunnels with the new list, one after the other, then the store is saved.
async function tunnelList(tab, list, changed) {
  setTunnels(tab.host, list);
  for (const other of tabs) {
    if (other !== tab && other.host === tab.host) await other.tunnels.syncSaved(list, changed);
  }
  await save();
}
