// DOM building without HTML strings: every text from the server enters the page as a text node or
// an attribute value, never as markup, so nothing it holds can become an element or a script.

const kBooleanProps = new Set(['hidden', 'disabled', 'checked', 'required', 'readOnly', 'selected', 'multiple']);

// h('tag', {attr: value, onClick: fn, ...}, child...) builds an element. Children may be strings,
// numbers, nodes, arrays of those, or null/undefined/false (skipped).
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'className') {
      el.className = value;
    } else if (key === 'value') {
      el.value = value;
    } else if (kBooleanProps.has(key)) {
      el[key] = Boolean(value);
    } else if (key === 'href' || key === 'src') {
      el.setAttribute(key, safeUrl(value));
    } else {
      el.setAttribute(key, String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// Replaces the children of el; null, undefined and false children are left out.
export function fill(el, ...children) {
  return append(clear(el), children);
}

// Links are only ever same-origin paths or in-page routes; anything else (javascript:, data:,
// another host) is replaced by a harmless fragment.
export function safeUrl(url) {
  const text = String(url);
  if (text.startsWith('#') || (text.startsWith('/') && !text.startsWith('//'))) return text;
  return '#';
}

// A path segment for the API. The registry never percent-decodes its paths, so texts that the
// registry itself handed out (names, versions, variant ids) go in as they are; anything with other
// bytes is encoded and will simply not match.
export function seg(text) {
  const value = String(text);
  return /^[A-Za-z0-9._~+-]+$/.test(value) ? value : encodeURIComponent(value);
}

// A size as its readable value and, past 1 KiB, the exact count: ['10.0 KiB', '(10240 bytes)'].
function bytesParts(count) {
  const n = Number(count);
  if (!Number.isFinite(n)) return [String(count)];
  if (n < 1024) return [`${n} B`];
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return [`${value.toFixed(value < 10 ? 2 : 1)} ${units[unit]}`, `(${n} bytes)`];
}

// A moment as its date and its time of day: ['2026-12-15', '09:30:00 UTC'].
function epochParts(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return ['—'];
  const [date, time] = new Date(n * 1000).toISOString().split('T');
  return [date, time.replace(/\.\d+Z$/, ' UTC')];
}

export function formatBytes(count) {
  return bytesParts(count).join(' ');
}

export function formatEpoch(seconds) {
  return epochParts(seconds).join(' ');
}

// Texts that each stay whole, with a space between them where a narrow column may break the line:
// a size never splits inside "10.0 KiB", a time never inside its date.
function wholeParts(parts) {
  return parts.map((part, index) => [index > 0 ? ' ' : null, h('span', {className: 'whole'}, part)]);
}

export function sizeText(count) {
  return wholeParts(bytesParts(count));
}

export function timeText(seconds) {
  return wholeParts(epochParts(seconds));
}

// Words up to this length (a user name such as "admin", a label's words) stay whole in a table cell.
const kUnbrokenWordLength = 32;

// The class of a table cell that shows text of the registry's: "wrap", which lets it break anywhere,
// when it holds a longer word (a name of 150 characters), so that the columns after it stay in
// view; none otherwise, since a cell that may break anywhere is given as little room as one
// character and would break "admin" beside a long label.
export function wrapClass(text) {
  return String(text ?? '').split(/\s+/).some((word) => word.length > kUnbrokenWordLength) ? 'wrap' : '';
}

// Copies a text to the clipboard; false where the page may not (no permission, not a secure origin).
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

const kDigestPrefix = 12;

// A long hexadecimal value (a SHA-256 digest, a public key) as its first characters, the whole value
// on hover, and a copy button. Where the clipboard is closed to the page, the button shows the whole
// value selected for a manual copy.
export function digest(text, what = 'digest') {
  const value = String(text);
  const code = h('code', {className: 'digest', title: value, 'data-digest': value},
    value.length > kDigestPrefix ? `${value.slice(0, kDigestPrefix)}…` : value);
  const button = h('button', {type: 'button', className: 'link-button copy-digest', 'aria-label': `Copy the ${what} ${value}`}, 'Copy');
  button.addEventListener('click', async () => {
    if (await copyText(value)) {
      button.textContent = 'Copied';
      return;
    }
    code.textContent = value;
    code.classList.add('digest-full');
    window.getSelection().selectAllChildren(code);
    button.textContent = 'Selected: press Ctrl+C';
  });
  return h('span', {className: 'digest-cell'}, code, button);
}

// A table inside a scrolling wrapper, so that wide tables do not widen a narrow page.
// On a narrow window each row stands as a block whose cells carry their column's name.
export function table(caption, headers, rows, className = '') {
  const body = h('tbody', {}, rows);
  for (const row of body.rows) {
    if (row.cells.length !== headers.length) continue;
    [...row.cells].forEach((cell, index) => cell.setAttribute('data-label', headers[index]));
  }
  return h('div', {className: 'table-wrap'},
    h('table', {className: `${className} stack`.trim()},
      caption ? h('caption', {}, caption) : null,
      h('thead', {}, h('tr', {}, headers.map((text) => h('th', {scope: 'col'}, text)))),
      body));
}

// A user's name as the page shows it. An older registry may have stored a user with an empty name,
// which would show as nothing at all: it stands as "(empty name)", set apart from a name.
const kEmptyUserName = '(empty name)';

export function userNameText(name) {
  return name === '' ? kEmptyUserName : name;
}

export function userName(name) {
  return name === '' ? h('span', {className: 'muted'}, kEmptyUserName) : name;
}

// A labelled form field: <label for=id> and the control with that id.
let fieldCounter = 0;
export function field(label, control, hint) {
  fieldCounter += 1;
  const id = control.id || `field-${fieldCounter}`;
  control.id = id;
  let hintEl = null;
  if (hint) {
    hintEl = h('small', {id: `${id}-hint`, className: 'hint'}, hint);
    control.setAttribute('aria-describedby', hintEl.id);
  }
  const wrapperClass = control.type === 'checkbox' ? 'field field-check' : 'field';
  return control.type === 'checkbox'
    ? h('div', {className: wrapperClass}, control, h('label', {for: id}, label), hintEl)
    : h('div', {className: wrapperClass}, h('label', {for: id}, label), control, hintEl);
}

// Runs action() with the button marked busy and deaf to clicks. It is not disabled: a disabled
// button loses the focus, which would fall to the page's body.
export async function whileBusy(button, action) {
  if (button.getAttribute('aria-disabled') === 'true') return;
  button.setAttribute('aria-disabled', 'true');
  try {
    await action();
  } finally {
    button.removeAttribute('aria-disabled');
  }
}

// The second click of a double-click (the browser counts the clicks of one gesture in
// event.detail; a key press counts none): one gesture acts once, and a question is answered only
// by a click of its own.
export function repeatedClick(event) {
  return event.detail > 1;
}

// A form whose submit button runs action() once per gesture, and not again while it runs: the
// second click of a double-click and any submission while the request is in flight do nothing.
export function submitOnce(form, button, action) {
  button.addEventListener('click', (event) => {
    if (repeatedClick(event)) event.preventDefault();
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(button, action);
  });
}

// The questions asked now, each by the function that withdraws it: Escape withdraws them all.
const openQuestions = new Set();

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || openQuestions.size === 0) return;
  for (const withdraw of [...openQuestions]) withdraw();
  event.preventDefault();
});

// Notes a question that Escape withdraws with withdraw(); the function returned forgets it (once
// it is answered or withdrawn otherwise).
export function askQuestion(withdraw) {
  openQuestions.add(withdraw);
  return () => openQuestions.delete(withdraw);
}

// Unseen copies of `texts`, no line high, that keep a button as wide as the widest of them: a button
// that another one replaces in place (Yank and Unyank) or whose words change (a question) keeps its size.
export function roomOf(texts) {
  return texts.map((text) => h('span', {className: 'room', 'aria-hidden': 'true'}, text));
}

// What a confirmInPlace(...) element holds beside its button, for a button that stands in its place
// and asks nothing: the unseen Cancel, which keeps the room of the one it replaces.
export function cancelRoom() {
  return h('span', {className: 'link-button unseen', 'aria-hidden': 'true'}, 'Cancel');
}

// The two clicks of an action that cannot be undone: the first arms the button (its text becomes
// the question, and a Cancel is offered), the second, a click of its own, runs the action; Escape
// or the Cancel withdraws the question. Where the row already shows what the action applies to,
// the question may be short ("Yank?") and confirmName says in full what it asks ("Yank 1.2.0?") to
// those who hear the button's name.
//
// The question stands where the button stood and widens nothing, so that the row, the column and
// the page keep their size: the button is as wide as its question from the start, and the Cancel
// is laid out but unseen, so that arming moves nothing (the second click lands where the first
// did). The unseen question comes first, so that the button's baseline stays that of its words.
// Returns the button and its Cancel in one element; the button carries the place key, if one is
// given.
export function confirmInPlace(label, confirmLabel, action, {className = '', confirmName = '', place = '', roomFor = []} = {}) {
  const words = h('span', {}, label);
  const button = h('button', {type: 'button', className}, roomOf([confirmLabel, ...roomFor]), words);
  if (place) button.dataset.place = place;
  const cancel = h('button', {type: 'button', className: 'link-button unseen'}, 'Cancel');
  let armed = false;
  let forget = () => {};
  const disarm = () => {
    armed = false;
    forget();
    words.textContent = label;
    button.removeAttribute('aria-label');
    button.classList.remove('danger');
    cancel.classList.add('unseen');
  };
  // The Cancel is no longer seen, so the focus returns to the button it belongs to when it was
  // there.
  const withdraw = () => {
    const hadFocus = document.activeElement === cancel || document.activeElement === button;
    disarm();
    if (hadFocus || document.activeElement === document.body) button.focus({preventScroll: true});
  };
  cancel.addEventListener('click', withdraw);
  button.addEventListener('click', async (event) => {
    // The click that asked may not also answer: a double-click leaves the question asked.
    if (button.getAttribute('aria-disabled') === 'true' || repeatedClick(event)) return;
    if (!armed) {
      armed = true;
      forget = askQuestion(withdraw);
      words.textContent = confirmLabel;
      if (confirmName) button.setAttribute('aria-label', confirmName);
      button.classList.add('danger');
      cancel.classList.remove('unseen');
      return;
    }
    disarm();
    await whileBusy(button, action);
  });
  return h('span', {className: 'confirm'}, button, cancel);
}
