// Translation of the page. Every text of the page is written in German and is the key under
// which English and Russian keep their translation. This module fixes the language once per
// page load: its top-level waits (stored choice, dictionary) hold back every module that
// imports it, so no text is shown and no command is called before the language is known.
import { core } from './bridge.js';

const LOCALES = Object.freeze({ de: 'de-DE', en: 'en-US', ru: 'ru-RU' });
const SLOT = /\{(\d)\}/g;

// Language code of a stored choice: the choice itself when it names a supported language,
// otherwise the system language of the web view.
export function pick(choice) {
  if (choice === 'de' || choice === 'en' || choice === 'ru') return choice;
  const sys = String((typeof navigator !== 'undefined' && navigator.language) || '').toLowerCase();
  if (sys.startsWith('de')) return 'de';
  if (sys.startsWith('ru')) return 'ru';
  return 'en';
}

// Fills every "{d}" with the value at position d; a slot without a value stays as written.
// Values go in as plain text: not translated, not escaped, not scanned again.
function fill(text, values) {
  return text.replace(SLOT, (whole, d) => {
    const v = values[Number(d)];
    return v === undefined || v === null ? whole : String(v);
  });
}

// Read through the bridge, not through api.js, which translates with this module.
async function storedChoice() {
  try {
    const store = await core().invoke('store_load');
    const choice = store && store.settings && store.settings.language;
    return typeof choice === 'string' ? choice : '';
  } catch {
    // The start-up reports an unreadable store itself.
    return '';
  }
}

async function loadDictionary(code) {
  if (code === 'de') return { ui: {}, backend: {} };
  try {
    const mod = code === 'ru' ? await import('./lang/ru.js') : await import('./lang/en.js');
    const dict = mod.default || {};
    return { ui: dict.ui || {}, backend: dict.backend || {} };
  } catch (err) {
    console.warn('Wörterbuch nicht geladen:', err);
    return { ui: {}, backend: {} };
  }
}

const escapeLiteral = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Backend patterns, longest key first (a stable sort keeps table order for equal lengths), so a
// specific text such as "Schlüsseldatei {0} nicht lesbar: {1}" wins over "{0} nicht lesbar: {1}".
function preparePatterns(table) {
  const list = [];
  for (const [key, translation] of Object.entries(table)) {
    const order = [...key.matchAll(SLOT)].map((m) => Number(m[1]));
    if (order.length === 0) continue;
    const pieces = key.split(/\{\d\}/).map(escapeLiteral);
    // Each slot takes at least one character, line breaks included, as few as possible.
    const matcher = new RegExp(`^${pieces.join('([\\s\\S]+?)')}$`);
    list.push({ key, translation, order, matcher });
  }
  list.sort((a, b) => b.key.length - a.key.length);
  return list;
}

const choice = await storedChoice();
export const lang = pick(choice);
export const locale = LOCALES[lang];
const dict = await loadDictionary(lang);
const patterns = preparePatterns(dict.backend);
const plural = new Intl.PluralRules(locale);

// One page text with its slots filled.
export function t(text, ...values) {
  const entry = Object.hasOwn(dict.ui, text) ? dict.ui[text] : text;
  return fill(entry, values);
}

// A text with plural forms separated by "|": the form for count n, "{0}" filled with n and
// "{1}", "{2}" … with the further values.
export function tn(n, text, ...values) {
  const forms = (Object.hasOwn(dict.ui, text) ? dict.ui[text] : text).split('|');
  const cat = plural.select(n);
  let form;
  if (cat === 'one') form = forms[0];
  else if (cat === 'few') form = forms.length > 1 ? forms[1] : forms[0];
  else form = forms[forms.length - 1];
  return fill(form, [n, ...values]);
}

// A German text of the backend in the language in force. Known texts are looked up; a text
// with inserted values is recognised by its pattern and each inserted value is translated in
// turn; anything else (texts of the system or of a server) comes back unchanged.
export function backend(text) {
  if (Object.hasOwn(dict.backend, text)) return dict.backend[text];
  for (const p of patterns) {
    const m = p.matcher.exec(text);
    if (!m) continue;
    const values = [];
    p.order.forEach((slot, i) => {
      values[slot] = backend(m[i + 1]);
    });
    return fill(p.translation, values);
  }
  return text;
}

function translateDocument() {
  const body = document.body;
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  for (const node of nodes) {
    const raw = node.nodeValue;
    const text = raw.trim();
    if (!text) continue;
    const start = raw.indexOf(text);
    node.nodeValue = raw.slice(0, start) + t(text) + raw.slice(start + text.length);
  }
  for (const attr of ['placeholder', 'aria-label', 'title', 'data-tip']) {
    for (const el of document.querySelectorAll(`[${attr}]`)) el.setAttribute(attr, t(el.getAttribute(attr)));
  }
}

if (typeof document !== 'undefined') {
  try {
    document.documentElement.lang = lang;
    if (lang !== 'de' && document.body) translateDocument();
  } finally {
    if (document.body) document.body.removeAttribute('hidden');
  }
}
