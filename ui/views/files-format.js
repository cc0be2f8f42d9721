// What the file manager shows of a listing: sizes, dates, the sort order, joined remote paths
// and the size from which opening a file asks first.
import { locale, tn } from '../i18n.js';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
const oneDigit = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });
const stamp = new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
const byName = new Intl.Collator(locale, { sensitivity: 'base' });

// Larger files are downloaded completely before editing, so opening one asks first.
export const LARGE_EDIT = 52428800;

/** Bytes in B, KB, MB, GB or TB (factor 1024), in the page's locale: 1536 → "1,5 KB". */
export function size(bytes) {
  let v = Number(bytes) || 0;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${(u === 0 ? whole : oneDigit).format(v)} ${UNITS[u]}`;
}

/** Local date and time of seconds since 1970; 0 (the server sent none) gives "". */
export function date(seconds) {
  if (!seconds) return '';
  return stamp.format(new Date(seconds * 1000)).replace(',', '');
}

// The collator is exact but slow: a folder of a hundred thousand names would take seconds to
// sort. Names of printable ASCII characters, by far the most common, are compared through a
// key instead: at the collator's base strength such names compare character by character,
// each character by its primary weight, a name before any longer name it begins. The weights
// are read from the collator itself, so the order is the collator's; the rule is checked
// against the collator once, and any name outside printable ASCII takes the collator.
const RANKS = (() => {
  const chars = [];
  for (let c = 0x20; c < 0x7f; c++) chars.push(String.fromCharCode(c));
  chars.sort((a, b) => byName.compare(a, b) || (a < b ? -1 : 1));
  // The key byte of each printable ASCII code: its rank among the primary weights, itself a
  // printable ASCII code (there are at most 95 ranks).
  const ranks = new Uint8Array(128);
  let r = 0;
  chars.forEach((c, i) => {
    if (i > 0 && byName.compare(chars[i - 1], c) !== 0) r++;
    ranks[c.charCodeAt(0)] = 0x21 + r;
  });
  return ranks;
})();
const keyBytes = new Uint8Array(1024);
const ascii = new TextDecoder();
function asKey(name) {
  if (name.length > keyBytes.length) return null;
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    if (c < 0x20 || c > 0x7e) return null;
    keyBytes[i] = RANKS[c];
  }
  return ascii.decode(keyBytes.subarray(0, name.length));
}

// Whether the keys order like the collator, tried on names made to catch what could differ:
// case, punctuation, digits, blanks and prefixes.
const KEYS_HOLD = (() => {
  const parts = ['a', 'A', 'b', 'z', 'Z', '0', '9', '1', '-', '_', '.', ' ', '~', '(', ',', 'ab', 'a-b', 'a.b', 'A1'];
  let seed = 7;
  const pick = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return parts[seed % parts.length];
  };
  for (let i = 0; i < 400; i++) {
    const x = pick() + pick() + (i % 3 ? pick() : '');
    const y = pick() + pick() + (i % 2 ? pick() : '');
    const kx = asKey(x);
    const ky = asKey(y);
    if (Math.sign(byName.compare(x, y)) !== (kx < ky ? -1 : kx > ky ? 1 : 0)) return false;
  }
  return true;
})();

// The key of each name, kept while its listing is shown (sorting again costs no new keys).
const KEYS = new WeakMap();
function keyOf(entry) {
  let k = KEYS.get(entry);
  if (k === undefined) {
    k = KEYS_HOLD ? asKey(String(entry.name)) : null;
    KEYS.set(entry, k);
  }
  return k;
}

function compareKeyed(a, b) {
  if (a.k !== null && b.k !== null) return a.k < b.k ? -1 : a.k > b.k ? 1 : 0;
  return Math.sign(byName.compare(a.e.name, b.e.name));
}

/** Names compared as the page's locale orders them, case and accents ignored. */
export const compareNames = (a, b) => compareKeyed({ e: a, k: keyOf(a) }, { e: b, k: keyOf(b) });

/**
 * Sorts in place, stably: folders (and links to folders) first in both directions, then by the
 * column, names breaking ties; the direction reverses column and tie-break, never the groups.
 * @param {object[]} entries @param {{ col: 'name'|'size'|'modified', dir: 1|-1 }} sort
 */
export function sortEntries(entries, { col, dir }) {
  // Each entry with what the order needs, read once rather than in every comparison.
  const rows = entries.map((e) => ({ e, d: !!e.is_dir, v: col === 'name' ? 0 : Number(e[col]), k: keyOf(e) }));
  rows.sort((a, b) => {
    if (a.d !== b.d) return a.d ? -1 : 1;
    let c = a.v < b.v ? -1 : a.v > b.v ? 1 : 0;
    if (c === 0) c = compareKeyed(a, b);
    return c * dir;
  });
  for (let i = 0; i < rows.length; i++) entries[i] = rows[i].e;
  return entries;
}

/** Remote path of `name` in the folder `dir`: no doubled slash below "/". */
export const join = (dir, name) => (dir === '/' ? `/${name}` : `${dir}/${name}`);

/** Last part of a local path, after its last "\" or "/". */
export const baseName = (local) => String(local).split(/[\\/]/).pop();

/** The note on entries a transfer left out, or "" for none. */
export function skippedText(n) {
  return n > 0
    ? tn(n, '{0} Eintrag übersprungen (Verknüpfung, Sonderdatei, ungültiger Name)|{0} Einträge übersprungen (Verknüpfung, Sonderdatei, ungültiger Name)')
    : '';
}

/** Permission bits as octal digits, at least `min` of them. */
export const octal = (mode, min = 3) => Number(mode).toString(8).padStart(min, '0');
