// Update notice in the sidebar: asks the framework's updater for a newer release at start,
// every 30 minutes and on focus after 10 quiet minutes, shows a found release in the row
// `update`, and downloads and installs it only after a click (and the caller's confirmation).
// Fetching, signature check and starting the installer are the updater's work.
import { desktop } from './api.js';
import { t } from './i18n.js';
import { alertBox } from './dialog.js';

const PERIOD_MS = 1800000;
const FOCUS_GAP_MS = 600000;

const row = () => document.getElementById('update');

/** The descriptor of the last check that found a release, or null. */
let found = null;
/** True from a confirmed click until the installation attempt has ended. */
let installing = false;
/** Start of the last automatic check, in ms. */
let last = 0;

function setText(text) {
  row().querySelector('span').textContent = text;
}

/**
 * Asks the updater for a newer release. Resolves to its version or null; rejects with the
 * updater's error. While an installation runs, answers with its version without asking.
 */
export async function checkUpdate() {
  if (installing) return found?.version ?? null;
  const result = await desktop.checkUpdate();
  found = result ?? null;
  row().hidden = found === null;
  if (found) setText(t('Version {0} verfügbar', found.version));
  return found ? found.version : null;
}

function quietCheck() {
  last = Date.now();
  checkUpdate().catch((err) => console.warn('Update-Prüfung fehlgeschlagen:', err));
}

async function install(button, confirm) {
  if (installing || !found) return;
  if (!(await confirm())) return;
  installing = true;
  button.disabled = true;
  const before = row().querySelector('span').textContent;
  let total = 0;
  let done = 0;
  const progressText = () => setText(total > 0 ? t('Lädt … {0} %', Math.floor((done * 100) / total)) : t('Lädt …'));
  try {
    // A release published since the notice replaces the announced one, whose file may be gone.
    try {
      const again = await desktop.checkUpdate();
      if (again) found = again;
    } catch {
      /* counts as nothing found */
    }
    await found.downloadAndInstall((ev) => {
      if (ev?.event === 'Started') {
        total = Number(ev.data?.contentLength) || 0;
        progressText();
      } else if (ev?.event === 'Progress') {
        done += Number(ev.data?.chunkLength) || 0;
        progressText();
      } else if (ev?.event === 'Finished') {
        setText(t('Wird installiert …'));
      }
    });
  } catch (err) {
    console.warn('Update fehlgeschlagen:', err);
    setText(before);
    const text = String(err?.message ?? err);
    const message = /signature/i.test(text)
      ? t('Die Signatur des Updates stimmt nicht. Es wurde nicht installiert, deine Version läuft unverändert weiter.')
      : `${t('Das Update ließ sich nicht laden oder installieren. Deine Version läuft unverändert weiter. Versuch es später noch einmal.')}\n\n${text}`;
    await alertBox(t('Update fehlgeschlagen'), message);
  }
  installing = false;
  button.disabled = false;
}

/**
 * Starts the automatic checks and wires the install button; called once after start-up.
 * @param {() => Promise<boolean>} confirm whether the installation may go ahead
 */
export function watchUpdates(confirm) {
  const button = row().querySelector('button');
  button.addEventListener('click', () => install(button, confirm));
  quietCheck();
  setInterval(quietCheck, PERIOD_MS);
  desktop.currentWindow().onFocusChanged(({ payload }) => {
    if (payload && Date.now() - last > FOCUS_GAP_MS) quietCheck();
  });
}
