// The page's one copy of the store, and the only code that changes it. Host records are the
// objects the tabs hold by identity: the list is changed in place, a changed host is put in
// place of the old record, and the settings record is replaced whole. Every change is saved
// at once by writing the whole store.
import { api } from './api.js';
import { t, lang, pick } from './i18n.js';
import { alertBox } from './dialog.js';

const defaults = () => ({
  version: 1,
  hosts: [],
  settings: { scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: '' },
});

let store = defaults();
// Settles once the start-up has read the store (or failed to): no save and no host edit runs
// before, so a change can never be written over the stored hosts, nor be lost by the read.
let markLoaded;
export const loaded = new Promise((resolve) => {
  markLoaded = resolve;
});

/** The stored hosts, sorted by name. Read only: change them through the functions below. */
export const hosts = () => store.hosts;
/** The current settings record. Read only: change it with `changeSettings`. */
export const settings = () => store.settings;

/**
 * Reads the store once at start-up. Resolves to null, or to the (translated) failure text;
 * after a failure the page goes on with the default store.
 * @returns {Promise<string | null>}
 */
export async function read() {
  try {
    store = await api.storeLoad();
    return null;
  } catch (err) {
    store = defaults();
    return String(err);
  } finally {
    markLoaded();
  }
}

/** Writes the whole store; false (after an alert) when that failed. The page's copy stays. */
export async function save() {
  await loaded;
  try {
    await api.storeSave(store);
    return true;
  } catch (err) {
    await alertBox(t('Speichern fehlgeschlagen'), String(err));
    return false;
  }
}

const sort = () => store.hosts.sort((a, b) => a.name.localeCompare(b.name));

/** Puts `next` in place of `old` (appends it when `old` is null or gone); sorts. */
export function putHost(old, next) {
  const i = old ? store.hosts.indexOf(old) : -1;
  if (i >= 0) store.hosts[i] = next;
  else store.hosts.push(next);
  sort();
}

/** Appends imported hosts; sorts. */
export function addHosts(list) {
  store.hosts.push(...list);
  sort();
}

/** Removes a host record. */
export function removeHost(host) {
  const i = store.hosts.indexOf(host);
  if (i >= 0) store.hosts.splice(i, 1);
}

/** Gives a host its new list of saved tunnels (the record itself, which the tabs share). */
export function setTunnels(host, list) {
  host.tunnels = list;
}

const settingsListeners = [];
/** Calls `fn` with every new settings record, before it is saved. */
export function onSettings(fn) {
  settingsListeners.push(fn);
}

/**
 * Takes over a complete new settings record and saves the store. A newly chosen speech model
 * is preloaded, so the first dictation does not wait for it.
 * @returns {Promise<{ saved: boolean, newLanguage: boolean }>} newLanguage: the language the
 *   new setting selects differs from the one the page runs in
 */
export async function changeSettings(next) {
  if (next.voice_model && next.voice_model !== store.settings.voice_model) {
    api.voicePreload(next.voice_model).catch(() => {});
  }
  const newLanguage = next.language !== store.settings.language && pick(next.language) !== lang;
  store.settings = next;
  for (const fn of settingsListeners) fn(next);
  return { saved: await save(), newLanguage };
}
