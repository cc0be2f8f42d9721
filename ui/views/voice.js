// Voice input of a tab, on its microphone button. Until recognition is built the button
// starts nothing.
import { defineView } from '../view.js';

/**
 * @typedef {object} VoiceDeps
 * @property {() => string} getModel the chosen speech model (setting `voice_model`)
 * @property {() => string} getLang the spoken language (setting `voice_lang`)
 * @property {(del: number, text: string) => void} onEdit delete `del` code points, then type `text`
 * @property {(hint: string, reset: boolean) => void} onSetup no usable model: open the voice setup
 */

/**
 * @typedef {import('../view.js').View & {
 *   toggle: () => void,
 *   stop: () => void,
 * }} VoiceView
 * toggle(): starts or stops recording. stop(): ends recording and drops a running recognition.
 */

/** @type {import('../view.js').ViewFactory<VoiceDeps, VoiceView>} */
export function createVoice(el, deps) {
  void el; void deps;
  return defineView('voice', {
    show() {},
    hide() {},
    dispose() {},
    toggle() {},
    stop() {},
  }, ['toggle', 'stop']);
}
