// The page's one message area: API errors with their code and message, and confirmations.
import {ApiError} from './api.js';

const notice = () => document.getElementById('notice');

function show(text, kind) {
  const el = notice();
  el.textContent = text;
  el.className = `notice notice-${kind}`;
  el.hidden = false;
  el.scrollIntoView({block: 'nearest'});
}

// Every failure reaches the person: an API answer as "status code: message", anything else as its
// text. An ended session is the exception: the login form has taken the page and says so itself.
export function showError(error) {
  if (error instanceof ApiError && error.sessionEnded) return;
  if (error instanceof ApiError) {
    show(error.describe(), 'error');
  } else {
    show(`Unexpected error: ${error && error.message ? error.message : String(error)}`, 'error');
  }
}

export function showNotice(text) {
  show(text, 'ok');
}

export function clearNotice() {
  const el = notice();
  el.hidden = true;
  el.textContent = '';
}
