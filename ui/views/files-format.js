// What the file manager shows of a listing: sizes, dates, the sort order, joined remote paths
// and the size from which opening a file asks first.
import { locale, tn } from '../i18n.js';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
const oneDigit = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });
const stamp = new Intl.DateTimeFormat(locale, {
  day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
});
const byName = new Intl.Collator(locale, { sensitivity: 'base' });

// Larger files are downloaded completely before editing, so opening one asks first.
export const LARGE_EDIT = 52428800;

/** Bytes in B, KB, MB, GB or TB (factor 1024), in the page's locale: 1536 → "1,5 KB". */
export function size(bytes) {
  let v = Number(bytes) || 0;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) { v /= 1024; u++; }
  return `${(u === 0 ? whole : oneDigit).format(v)} ${UNITS[u]}`;
}

/** Local date and time of seconds since 1970; 0 (the server sent none) gives "". */
export function date(seconds) {
  if (!seconds) return '';
  return stamp.format(new Date(seconds * 1000)).replace(',', '');
}

/**
 * Sorts in place, stably: folders (and links to folders) first in both directions, then by the
 * column, names breaking ties; the direction reverses column and tie-break, never the groups.
 * @param {object[]} entries @param {{ col: 'name'|'size'|'modified', dir: 1|-1 }} sort
 */
export function sortEntries(entries, { col, dir }) {
  return entries.sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    let c = col === 'name' ? 0 : Math.sign(Number(a[col]) - Number(b[col]));
    if (c === 0) c = Math.sign(byName.compare(a.name, b.name));
    return c * dir;
  });
}

/** Remote path of `name` in the folder `dir`: no doubled slash below "/". */
export const join = (dir, name) => (dir === '/' ? `/${name}` : `${dir}/${name}`);

/** Last part of a local path, after its last "\" or "/". */
export const baseName = (local) => String(local).split(/[\\/]/).pop();

/** The note on entries a transfer left out, or "" for none. */
export function skippedText(n) {
  return n > 0 ? tn(n, '{0} Eintrag übersprungen (Verknüpfung, Sonderdatei, ungültiger Name)|{0} Einträge übersprungen (Verknüpfung, Sonderdatei, ungültiger Name)') : '';
}

/** Permission bits as octal digits, at least `min` of them. */
export const octal = (mode, min = 3) => Number(mode).toString(8).padStart(min, '0');
