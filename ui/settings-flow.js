// Changes of the settings: the management dialog, the terminal's font-size keys and the way
// into the voice setup all end in `setSettings`, which saves the whole store and, for a new
// language, reloads the page when no connection would be cut.
import * as store from './store.js';
import { openSettings } from './views/settings.js';
import { anyConnection } from './tabs.js';

export async function setSettings(next) {
  const { saved, newLanguage } = await store.changeSettings(next);
  if (saved && newLanguage && !anyConnection()) location.reload();
}

/** A font-size key: 0 back to 14, else one step within 8 and 40 (a step at a limit still saves). */
export function fontSize(step) {
  const now = store.settings().font_size;
  const size = step === 0 ? 14 : Math.min(40, Math.max(8, now + step));
  setSettings({ ...store.settings(), font_size: size });
}

/** Opens the management dialog, on its default area or on `area` with a reason. */
export function openManagement(area, hint) {
  return openSettings(store.settings, store.hosts(), setSettings, area, hint);
}

/** No usable speech model: optionally forget the chosen one, then open the voice setup. */
export function voiceSetup(hint, reset) {
  if (reset) setSettings({ ...store.settings(), voice_model: '' });
  openManagement('voice', hint);
}
