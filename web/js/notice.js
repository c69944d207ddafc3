// The page's one message area: API errors with their code and message, and confirmations. It sticks
// to the top of the window, so a message is seen wherever the page is scrolled, and it is announced
// through its live regions (a status for confirmations, an alert for failures): showing one moves
// neither the focus nor the scroll position.
import {ApiError} from './api.js';
import {fill, h} from './dom.js';

const byId = (id) => document.getElementById(id);

// The live regions stay in the page, empty when there is nothing to say: a region that appears
// together with its text is not announced by every screen reader.
function show(text, kind) {
  const [speaking, silent] = kind === 'error' ? ['notice-alert', 'notice-status'] : ['notice-status', 'notice-alert'];
  byId(silent).textContent = '';
  byId(speaking).textContent = text;
  byId('notice').className = `notice-area notice notice-${kind}`;
  byId('notice-dismiss').hidden = false;
}

// An API answer as "status code: message", anything else as its text.
function errorText(error) {
  if (error instanceof ApiError) return error.describe();
  return `Unexpected error: ${error && error.message ? error.message : String(error)}`;
}

// Every failure reaches the person. An ended session is the exception: the login form has taken the
// page and says so itself.
export function showError(error) {
  if (error instanceof ApiError && error.sessionEnded) return;
  show(errorText(error), 'error');
}

// The same failure in place of what could not be loaded, so that nothing there claims to be loading.
export function showFailureIn(el, error) {
  if (error instanceof ApiError && error.sessionEnded) return;
  fill(el, h('p', {className: 'notice notice-error', role: 'alert'}, errorText(error)));
}

export function showNotice(text) {
  show(text, 'ok');
}

export function clearNotice() {
  byId('notice-status').textContent = '';
  byId('notice-alert').textContent = '';
  byId('notice').className = 'notice-area';
  byId('notice-dismiss').hidden = true;
}

// Dismissing takes the button away, so the focus goes on to the content rather than to nothing.
byId('notice-dismiss').addEventListener('click', () => {
  clearNotice();
  byId('main').focus({preventScroll: true});
});
