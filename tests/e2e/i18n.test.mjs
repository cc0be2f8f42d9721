// Translation module on its own, in node: language choice, slot filling, plural forms, backend
// patterns (longest first, nested values), the consistency of the two dictionaries, and that no
// page text names Windows.
// The page's command bridge is stood in for by a plain object that answers store_load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import fs from 'node:fs';
import path from 'node:path';

const UI = path.resolve(import.meta.dirname, '../../ui');
let loads = 0;

// Loads a fresh instance of the module with the given stored choice and system language.
async function i18nWith(choice, systemLang = 'en-US', failLoad = false) {
  globalThis.navigator = { language: systemLang };
  globalThis.window = {
    __VELMORA__: {
      core: {
        invoke: async (cmd) => {
          assert.equal(cmd, 'store_load');
          if (failLoad) throw new Error('unreadable');
          return { version: 1, hosts: [], settings: { language: choice } };
        },
      },
    },
  };
  loads += 1;
  return import(`${pathToFileURL(path.join(UI, 'i18n.js'))}?load=${loads}`);
}

const de = await i18nWith('de');
const en = await i18nWith('en');
const ru = await i18nWith('ru');

test('the stored choice wins, anything else follows the system language', async () => {
  const cases = [
    ['', 'de-AT', 'de'],
    ['', 'ru-UA', 'ru'],
    ['', 'fr-FR', 'en'],
    ['', 'en-GB', 'en'],
    ['', 'DE-DE', 'de'],
    ['fr', 'de-CH', 'de'],
    ['ru', 'de-DE', 'ru'],
    ['en', 'ru-RU', 'en'],
  ];
  for (const [choice, sys, want] of cases) {
    const m = await i18nWith(choice, sys);
    assert.equal(m.lang, want, `${choice || '(empty)'} with ${sys}`);
    assert.equal(m.locale, { de: 'de-DE', en: 'en-US', ru: 'ru-RU' }[want]);
  }
  const failed = await i18nWith('', 'ru-RU', true);
  assert.equal(failed.lang, 'ru');
  assert.equal(failed.t('Neuer Host'), 'Новый хост');
});

test('t translates and fills one-digit slots without touching the values', () => {
  assert.equal(en.t('Neuer Host'), 'New host');
  assert.equal(ru.t('Neuer Host'), 'Новый хост');
  assert.equal(de.t('Neuer Host'), 'Neuer Host');
  assert.equal(en.t('({0} von {1})', 3, 7), '(3 of 7)');
  assert.equal(de.t('({0} von {1})', 3, 7), '(3 von 7)');
  assert.equal(en.t('Reiter {0} schließen'), 'Close tab {0}');
  assert.equal(de.t('Reiter {0} schließen', null), 'Reiter {0} schließen');
  assert.equal(de.t('Kein Treffer für „{0}“', '{1}<b>'), 'Kein Treffer für „{1}<b>“');
  assert.equal(de.t('{12} und {0}', 'x'), '{12} und x');
  assert.equal(en.t('Ein Text ohne Eintrag {0}', 5), 'Ein Text ohne Eintrag 5');
});

test('tn picks the plural form of the locale', () => {
  const files = '{0} Datei|{0} Dateien';
  const table = [
    [de, 1, '1 Datei'],
    [en, 1, '1 file'],
    [ru, 1, '1 файл'],
    [de, 0, '0 Dateien'],
    [en, 0, '0 files'],
    [ru, 0, '0 файлов'],
    [ru, 22, '22 файла'],
    [ru, 11, '11 файлов'],
    [ru, 21, '21 файл'],
    [ru, 5, '5 файлов'],
    [ru, 114, '114 файлов'],
    [ru, 1.5, '1.5 файлов'],
    [en, 1234, '1234 files'],
  ];
  for (const [m, n, want] of table) assert.equal(m.tn(n, files), want, `${m.lang} ${n}`);

  assert.equal(de.tn(5, '{0} Ordner'), '5 Ordner');
  assert.equal(de.tn(1, '{0} Ordner'), '1 Ordner');
  assert.equal(en.tn(5, '{0} Ordner'), '5 folders');
  assert.equal(ru.tn(5, '{0} Ordner'), '5 папок');
  assert.equal(ru.tn(3, '{0} Ordner'), '3 папки');

  // Permissions of several entries always name their number, in Russian with the case the
  // number asks for; one entry has its own text without a number.
  const perms = 'Rechte für {0} Einträge geändert';
  assert.equal(de.tn(21, perms), 'Rechte für 21 Einträge geändert');
  assert.equal(en.tn(21, perms), 'Permissions changed for 21 items');
  assert.equal(ru.tn(21, perms), 'Права изменены для 21 элемента');
  assert.equal(ru.tn(3, perms), 'Права изменены для 3 элементов');
  assert.equal(ru.tn(11, perms), 'Права изменены для 11 элементов');
  assert.deepEqual(
    [de, en, ru].map((m) => m.t('Rechte geändert')),
    ['Rechte geändert', 'Permissions changed', 'Права изменены'],
  );
  const kept = '{0} nicht überschrieben';
  assert.deepEqual(
    [1, 3, 5, 21].map((n) => ru.tn(n, kept)),
    ['1 элемент не перезаписан', '3 элемента не перезаписаны', '5 элементов не перезаписано', '21 элемент не перезаписан'],
  );
  assert.deepEqual(
    [1, 3].map((n) => en.tn(n, kept)),
    ['1 item not overwritten', '3 items not overwritten'],
  );
  assert.equal(de.tn(3, kept), '3 nicht überschrieben');
  // The tunnel button names one tunnel, as the hint that points to it does.
  assert.equal(en.t('Tunnel'), 'Tunnel');
  assert.equal(ru.t('Tunnel'), 'Туннель');
  assert.ok(ru.t('Noch keine Tunnel für diesen Host. „+ Tunnel“ legt einen an.').includes(`«+ ${ru.t('Tunnel')}»`));
  assert.ok(en.t('Noch keine Tunnel für diesen Host. „+ Tunnel“ legt einen an.').includes(`“+ ${en.t('Tunnel')}”`));

  const folder = 'Ordner „{1}“ samt Inhalt ({0} Eintrag auf oberster Ebene) löschen?|Ordner „{1}“ samt Inhalt ({0} Einträge auf oberster Ebene) löschen?';
  assert.equal(en.tn(3, folder, 'logs'), 'Delete folder “logs” and its contents (3 items at the top level)?');
  // A German two-form text in Russian: "few" takes the second form.
  assert.equal(ru.tn(3, 'Kein {0} Eintrag|Keine {0} Einträge'), 'Keine 3 Einträge');
});

test('backend texts: plain entries, patterns longest first, nested values', () => {
  const cases = [
    ['Abgebrochen.', 'Cancelled.', 'Отменено.'],
    [
      'Entfernter Port 8080 nicht belegbar: wird in dieser Sitzung schon weitergeleitet.',
      'Remote port 8080 cannot be bound: already forwarded in this session.',
      'Удалённый порт 8080 не удалось занять: уже перенаправляется в этом сеансе.',
    ],
    [
      'Übertragung fehlgeschlagen: Die Datei oder den Ordner gibt es nicht.',
      'Transfer failed: The file or folder does not exist.',
      'Не удалось передать: Такого файла или папки нет.',
    ],
    ['Schlüsseldatei /k/id nicht lesbar: denied', 'Key file /k/id could not be read: denied', 'Не удалось прочитать файл ключа /k/id: denied'],
    ['Known-Hosts-Datei nicht schreibbar: full', 'Known hosts file could not be written: full', 'Не удалось записать файл known_hosts: full'],
    ['/a nicht lesbar: /b nicht lesbar: x', '/a could not be read: /b could not be read: x', 'Не удалось прочитать /a: Не удалось прочитать /b: x'],
    ['Verbindungsfehler: line one\nline two', 'Connection error: line one\nline two', 'Ошибка соединения: line one\nline two'],
    [
      'Fehler bei „a/b“: Die Datei oder den Ordner gibt es nicht.',
      'Error at “a/b”: The file or folder does not exist.',
      'Ошибка в «a/b»: Такого файла или папки нет.',
    ],
    ['Klein ist ein Ordner.', 'Small is a folder.', 'Малая — это папка.'],
    [
      'Nicht im Schlüsselbund gespeichert: Velmora behält die Eingabe nur bis zum Beenden und fragt beim nächsten Start wieder. Grund: Es antwortet kein Secret Service.',
      'Not saved in the keyring: Velmora keeps what you entered only until it quits and asks again at the next start. Reason: No Secret Service answers.',
      'Не сохранено в связке ключей: Velmora хранит введённое только до выхода и при следующем запуске спросит снова. Причина: Secret Service не отвечает.',
    ],
    [
      '127.0.0.1 leitet den Download unverschlüsselt nach 203.0.113.1 um. Velmora lädt nur über https.',
      '127.0.0.1 redirects the download unencrypted to 203.0.113.1. Velmora downloads only over https.',
      '127.0.0.1 перенаправляет загрузку без шифрования на 203.0.113.1. Velmora загружает только по https.',
    ],
    ['„..“ ist kein gültiger Dateiname.', '“..” is not a valid file name.', '«..» — недопустимое имя файла.'],
    [
      'Editor ließ sich nicht öffnen: Es ist kein Standardprogramm für Textdateien eingerichtet.',
      'The editor could not be opened: No default application for text files is set up.',
      'Не удалось открыть редактор: Не задана программа по умолчанию для текстовых файлов.',
    ],
    ['Abgebrochen.\n', 'Abgebrochen.\n', 'Abgebrochen.\n'],
    ['abgebrochen.', 'abgebrochen.', 'abgebrochen.'],
    ['Verbindungsfehler: ', 'Verbindungsfehler: ', 'Verbindungsfehler: '],
    ['Übertragung fehlgeschlagen: Abgebrochen.\n', 'Transfer failed: Abgebrochen.\n', 'Не удалось передать: Abgebrochen.\n'],
    ['Permission denied (os error 13)', 'Permission denied (os error 13)', 'Permission denied (os error 13)'],
  ];
  for (const [text, wantEn, wantRu] of cases) {
    assert.equal(en.backend(text), wantEn, text);
    assert.equal(ru.backend(text), wantRu, text);
    assert.equal(de.backend(text), text);
  }
});

// Plural rows whose German key has one form for every number.
const ONE_FORM_PLURALS = ['{0} Ordner', '{0} nicht überschrieben', 'Rechte für {0} Einträge geändert'];

test('both dictionaries hold the same keys with matching slots and plural forms', async () => {
  const { default: dEn } = await import(pathToFileURL(path.join(UI, 'lang/en.js')));
  const { default: dRu } = await import(pathToFileURL(path.join(UI, 'lang/ru.js')));
  for (const table of ['ui', 'backend']) {
    assert.deepEqual(Object.keys(dEn[table]), Object.keys(dRu[table]), table);
  }
  assert.equal(Object.keys(dEn.ui).length, 360);
  assert.equal(Object.keys(dEn.backend).length, 208);
  const slots = (s) => [...new Set(s.match(/\{\d\}/g) || [])].sort();
  const keysWithSlots = Object.keys(dEn.backend).filter((k) => slots(k).length > 0);
  assert.equal(keysWithSlots.length, 103);
  assert.equal(Object.keys(dEn.ui).filter((k) => slots(k).length > 0).length, 81);
  assert.equal(Object.keys(dEn.ui).filter((k) => k.includes('|')).length, 13);
  for (const k of Object.keys(dEn.ui)) assert.ok(!Object.hasOwn(dEn.backend, k), k);
  for (const [dict, forms] of [
    [dEn, 2],
    [dRu, 3],
  ]) {
    for (const table of ['ui', 'backend']) {
      for (const [k, v] of Object.entries(dict[table])) {
        assert.deepEqual(slots(v), slots(k), `${k} -> ${v}`);
        assert.ok(!v.includes("'") && !k.includes("'"), k);
        const plural = k.includes('|') || ONE_FORM_PLURALS.includes(k);
        assert.equal(v.split('|').length, plural ? forms : 1, `${k} -> ${v}`);
      }
    }
  }
});

// Every text the page's code passes to t() or tn() as a literal, and every fixed text of the
// document, has its English and Russian entry: no German on an English or Russian screen.
test('every page text has its English and Russian entry', async () => {
  const { default: dEn } = await import(pathToFileURL(path.join(UI, 'lang/en.js')));
  const { default: dRu } = await import(pathToFileURL(path.join(UI, 'lang/ru.js')));
  const texts = new Set();
  const files = fs.readdirSync(UI, { recursive: true }).filter((f) => f.endsWith('.js') && !f.startsWith('lang') && !f.startsWith('vendor'));
  for (const f of files) {
    const src = fs.readFileSync(path.join(UI, f), 'utf8');
    for (const m of src.matchAll(/\bt\(\s*'([^']+)'/g)) texts.add(m[1]);
    for (const m of src.matchAll(/\btn\([^,()]+(?:\([^()]*\))?,\s*'([^']+)'/g)) texts.add(m[1]);
    // Named texts that the code hands to t() by their constant.
    for (const m of src.matchAll(/^const [A-Z_]+ = '([^']+)';$/gm)) if (/[a-zäöüß]\s/i.test(m[1]) && /\bt\([A-Z_]+\)/.test(src)) texts.add(m[1]);
  }
  const doc = fs.readFileSync(path.join(UI, 'index.html'), 'utf8').replace(/<svg[\s\S]*?<\/svg>|<script[\s\S]*?<\/script>|<title>.*<\/title>/g, '');
  for (const m of doc.matchAll(/>([^<>]+)</g)) if (m[1].trim() && m[1].trim() !== 'Velmora') texts.add(m[1].trim());
  for (const m of doc.matchAll(/(?:placeholder|aria-label|title|data-tip)="([^"]+)"/g)) if (m[1] !== 'Velmora') texts.add(m[1]);
  assert.ok(texts.size > 300, `${texts.size} texts found`);
  const missing = [...texts].filter((k) => !Object.hasOwn(dEn.ui, k) || !Object.hasOwn(dRu.ui, k));
  assert.deepEqual(missing, []);
});

test('no text of the page or of its dictionaries names Windows or its parts', () => {
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'vendor') walk(p);
      } else if (/\.(js|html|css)$/.test(e.name)) files.push(p);
    }
  };
  walk(UI);
  assert.ok(files.length > 20, 'the page files are found');
  for (const f of files) {
    const text = fs.readFileSync(f, 'utf8');
    for (const word of [/Windows/, /Anmeldeinformationsverwaltung/, /Credential Manager/, /диспетчер учётных данных/i]) {
      assert.doesNotMatch(text, word, path.relative(UI, f));
    }
  }
});
