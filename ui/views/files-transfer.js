// Transfers of the file manager: uploads of chosen or dropped files and folders, downloads of a
// file, a folder or the selection, and opening a remote file in a local program whose saves go
// back to the server. One transfer runs at a time per view; its label and percentage show in
// the status bar until it ends.
import { api, desktop } from '../api.js';
import { t, tn } from '../i18n.js';
import { ask, alertBox } from '../dialog.js';
import { isolated } from '../names.js';
import { LARGE_EDIT, baseName, join, size, skippedText } from './files-format.js';

// The framework's open dialog answers one path, a list, or nothing.
const paths = (chosen) => (chosen == null ? [] : [].concat(chosen).filter((p) => typeof p === 'string' && p !== ''));

// Local folder and name of a chosen local path.
function splitLocal(local) {
  const cut = Math.max(local.lastIndexOf('/'), local.lastIndexOf('\\'));
  return [cut <= 0 ? local.slice(0, cut + 1) || '.' : local.slice(0, cut), local.slice(cut + 1)];
}

/**
 * @typedef {object} TransferHost what the transfers use of their view
 * @property {() => string | null} path the open folder, null before the first listing
 * @property {() => object[]} entries the entries of the open folder
 * @property {() => boolean} acting whether a file operation other than a transfer runs
 * @property {() => number | null} transfer the running transfer's number, or null
 * @property {(nr: number | null) => void} setTransfer makes `nr` the running transfer (null:
 *   none runs); the status line stays as it is until it is next drawn
 * @property {(label: string, pct: number) => void} showTransfer shows the running transfer's
 *   label and percentage in the status line
 * @property {() => void} endTransfer no transfer runs; its label and percentage leave the line
 * @property {() => number} need the current connection id; throws the not-connected text
 * @property {(target: string | null) => Promise<void>} load lists a folder
 * @property {(text?: string, err?: boolean) => void} say sets the status line
 * @property {number} tabKey the tab's key, for editing
 * @property {() => boolean} hidden whether the view is hidden
 */

/** The transfer actions of one view. @param {TransferHost} v */
export function transfers(v) {
  // Progress of transfer `nr`, dropped once it is no longer the running one (a late message).
  const follow = (nr, label) => (pct) => {
    if (v.transfer() === nr) v.showTransfer(label, pct);
  };
  function begin(label, showNow) {
    const nr = api.newTransfer();
    v.setTransfer(nr);
    if (showNow) v.showTransfer(label, 0);
    return nr;
  }

  async function upload(_entry, dropped) {
    const locals = dropped ? paths(dropped) : paths(await desktop.openDialog({ multiple: true, title: t('Dateien hochladen') }));
    if (locals.length === 0) return undefined;
    const base = v.path();
    const snapshot = new Map(v.entries().map((e) => [e.name, e]));
    let done = 0;
    let files = 0;
    let skipped = 0;
    try {
      for (const local of locals) {
        // A trailing separator does not make the name empty; the root of a drive has none and
        // would make the open folder itself the target, so it is passed over.
        const name = baseName(local.replace(/[\\/]+$/, ''));
        if (name === '') continue;
        const there = snapshot.get(name);
        if (there) {
          const merge = there.is_dir && !there.is_symlink;
          const yes = merge
            ? await ask(
                t('„{0}“ zusammenführen?', isolated(name)),
                t('Einen Ordner mit diesem Namen gibt es auf dem Server schon. Dateien gleichen Namens werden ersetzt, alles andere bleibt.'),
                t('Zusammenführen'),
                true,
              )
            : await ask(t('„{0}“ überschreiben?', isolated(name)), t('Eine Datei mit diesem Namen gibt es auf dem Server schon.'), t('Überschreiben'), true);
          if (!yes) continue;
        }
        let label = t('{0} wird hochgeladen', isolated(name));
        if (locals.length > 1) label += ` ${t('({0} von {1})', done + 1, locals.length)}`;
        const nr = begin(label, true);
        try {
          const sum = await api.sftpUpload(v.need(), local, join(base, name), follow(nr, label), nr);
          files += sum.files;
          skipped += sum.skipped;
          done++;
        } finally {
          v.setTransfer(null);
        }
      }
    } finally {
      v.endTransfer();
      if (v.path() === base) await v.load(base).catch(() => {});
    }
    return [tn(files, 'Eine Datei hochgeladen|{0} Dateien hochgeladen'), skippedText(skipped)].filter(Boolean).join(' · ');
  }

  async function uploadFolder() {
    const chosen = paths(await desktop.openDialog({ directory: true, multiple: true, title: t('Ordner hochladen') }));
    return chosen.length ? upload(null, chosen) : undefined;
  }

  // One file to a path the user picks. Replacing a local file is asked first: the backend
  // would replace it without a word.
  async function downloadFile(entry) {
    const local = paths(await desktop.saveDialog({ title: t('Speichern unter'), defaultPath: entry.name }))[0];
    if (!local) return undefined;
    const [dir, name] = splitLocal(local);
    const [, exists] = await api.downloadTarget(dir, name);
    if (
      exists &&
      !(await ask(t('„{0}“ überschreiben?', isolated(name)), t('In {0} gibt es schon eine Datei mit diesem Namen.', isolated(dir)), t('Überschreiben'), true))
    ) {
      return tn(1, '{0} nicht überschrieben');
    }
    const label = t('{0} wird heruntergeladen', isolated(entry.name));
    const nr = begin(label, false);
    try {
      await api.sftpDownload(v.need(), join(v.path(), entry.name), local, follow(nr, label), nr);
    } finally {
      v.endTransfer();
    }
    return t('{0} heruntergeladen nach {1}', isolated(entry.name), isolated(local));
  }

  // Folders and selections into a local folder, each item asked about when it is there already.
  async function downloadInto(items) {
    if (items.length === 0) return undefined;
    const dir = paths(
      await desktop.openDialog({ directory: true, multiple: false, title: tn(items.length, '{0} Eintrag speichern in|{0} Einträge speichern in') }),
    )[0];
    if (!dir) return undefined;
    const base = v.path();
    let done = 0;
    let files = 0;
    let skipped = 0;
    let kept = 0;
    try {
      for (const item of items) {
        let target;
        try {
          target = await api.downloadTarget(dir, item.name);
        } catch {
          skipped++;
          continue;
        }
        const [local, exists] = target;
        if (exists) {
          const folder = item.is_dir;
          const yes = folder
            ? await ask(
                t('„{0}“ zusammenführen?', isolated(item.name)),
                t('In {0} gibt es schon einen Ordner mit diesem Namen. Dateien gleichen Namens werden ersetzt, alles andere bleibt.', isolated(dir)),
                t('Zusammenführen'),
                true,
              )
            : await ask(
                t('„{0}“ überschreiben?', isolated(item.name)),
                t('In {0} gibt es schon eine Datei mit diesem Namen.', isolated(dir)),
                t('Überschreiben'),
                true,
              );
          if (!yes) {
            kept++;
            continue;
          }
        }
        let label = t('{0} wird heruntergeladen', isolated(item.name));
        if (items.length > 1) label += ` ${t('({0} von {1})', done + 1, items.length)}`;
        const nr = begin(label, true);
        try {
          const sum = await api.sftpDownload(v.need(), join(base, item.name), local, follow(nr, label), nr);
          files += sum.files;
          skipped += sum.skipped;
          done++;
        } finally {
          v.setTransfer(null);
        }
      }
    } finally {
      v.endTransfer();
    }
    return [
      tn(files, '{0} Datei heruntergeladen nach {1}|{0} Dateien heruntergeladen nach {1}', isolated(dir)),
      skippedText(skipped),
      kept > 0 ? tn(kept, '{0} nicht überschrieben') : '',
    ]
      .filter(Boolean)
      .join(' · ');
  }

  const download = (entry) => (entry.is_dir ? downloadInto([entry]) : downloadFile(entry));

  // Later events of an editing session, for as long as the tab lives.
  function onEdit(ev) {
    if (!ev || typeof ev !== 'object') return;
    const name = String(ev.name ?? '');
    if (ev.kind === 'uploading') {
      v.say(t('„{0}“ wird gespeichert …', isolated(name)));
    } else if (ev.kind === 'saved') {
      const text = t('„{0}“ gespeichert', isolated(name));
      v.say(text);
      if (!v.acting() && v.path() !== null) {
        v.load(v.path()).then(
          () => v.say(text),
          () => {},
        );
      }
    } else if (ev.kind === 'error') {
      const text = `${isolated(name)}: ${ev.message ?? ''}`;
      v.say(text, true);
      if (v.hidden()) alertBox(t('Speichern auf dem Server fehlgeschlagen'), text);
    }
  }

  async function edit(entry) {
    const { name } = entry;
    // No question for programs or scripts: the copy opens in the plain-text editor and is
    // never run, whatever its name.
    if (
      Number(entry.size) > LARGE_EDIT &&
      !(await ask(
        t('Große Datei „{0}“ öffnen?', isolated(name)),
        t('Die Datei ist {0} groß und wird zum Bearbeiten erst ganz heruntergeladen.', size(entry.size)),
        t('Öffnen'),
      ))
    )
      return undefined;
    // Shown as the view's transfer only when none runs; otherwise it runs unseen beside it.
    const own = v.transfer() === null;
    const label = t('{0} wird geöffnet', isolated(name));
    const nr = own ? begin(label, true) : api.newTransfer();
    try {
      await api.editOpen(v.need(), v.tabKey, join(v.path(), name), own ? follow(nr, label) : null, onEdit, nr);
    } finally {
      if (own && v.transfer() === nr) v.endTransfer();
    }
    return t('„{0}“ wird bearbeitet (Speichern lädt automatisch hoch)', isolated(name));
  }

  // Cancels the running transfer; the command then fails with the cancel text.
  function cancel() {
    const nr = v.transfer();
    if (nr !== null) api.transferCancel(nr).catch(() => {});
  }

  return { upload, uploadFolder, download, downloadSel: (_e, chosen) => downloadInto(chosen ?? []), edit, cancel };
}
