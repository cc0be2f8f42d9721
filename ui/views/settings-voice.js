// The voice area of the management dialog: dictation language, speech models and the
// microphone test. For now it holds its heading and, when voice input could not start, the
// reason in a red line; the models and the microphone test come with the dictation work.
import { t } from '../i18n.js';
import { html } from '../html.js';
import { errorHint } from '../dialog.js';
import { defineView } from '../view.js';

/**
 * @typedef {object} VoiceAreaDeps
 * @property {() => object} getSettings the current settings record
 * @property {(next: object) => Promise<void>} onChange takes a complete new settings record
 * @property {string} hint why voice input cannot start, or empty
 */

/** @type {import('../view.js').ViewFactory<VoiceAreaDeps, import('../view.js').View>} */
export function createVoiceArea(el, deps) {
  el.innerHTML = html`<h3>${t('Spracheingabe')}</h3>${deps.hint !== '' && errorHint(deps.hint)}`;
  return defineView('voice area', {
    show() {},
    hide() {},
    dispose() {},
  });
}
