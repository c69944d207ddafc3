// Keeping the person's place while part of a view is drawn anew. A control that a change replaces
// (Yank becomes Unyank) or disables for a moment (a form's submit button) is named by a place key;
// afterwards the control that carries the key gets the focus and stands where the old one stood in
// the window, so the page neither jumps nor drops the focus to its body.

// Marks el as the control that holds the place named key, and returns el. A heading that holds a
// place (where the focus goes when its list has no control left) takes the focus from script only.
export function placeKey(el, key) {
  el.dataset.place = key;
  if (/^H[1-6]$/.test(el.tagName)) el.tabIndex = -1;
  return el;
}

function findPlace(key) {
  return [...document.querySelectorAll('[data-place]')].find((el) => el.dataset.place === key) || null;
}

// The lowest edge of whatever covers the top of the window (the message area, which sticks there).
function coveredTop() {
  const notice = document.getElementById('notice');
  return notice ? Math.max(0, notice.getBoundingClientRect().bottom) : 0;
}

// Notes how far from the top of the window the control of key stands; the function returned puts
// the focus on the control that carries the key then and scrolls it back to that height, and clear
// of the message area. When the change took that control away (a removed owner, a revoked token),
// the focus goes to the first of the fallback keys whose control is there, which is brought into
// view without moving the page further. Without any such control it changes nothing.
export function rememberPlace(key, ...fallbacks) {
  const before = findPlace(key);
  const top = before ? before.getBoundingClientRect().top : null;
  return () => {
    const el = findPlace(key);
    if (!el) {
      focusFallback(fallbacks);
      return;
    }
    el.focus({preventScroll: true});
    if (top === null) return;
    const now = el.getBoundingClientRect().top;
    const wanted = Math.max(top, coveredTop() + 8);
    if (now !== wanted) window.scrollBy(0, now - wanted);
  };
}

function focusFallback(keys) {
  const el = keys.map(findPlace).find(Boolean);
  if (!el) return;
  el.focus({preventScroll: true});
  const box = el.getBoundingClientRect();
  const clearTop = coveredTop() + 8;
  if (box.top < clearTop) {
    window.scrollBy(0, box.top - clearTop);
  } else if (box.bottom > window.innerHeight) {
    window.scrollBy(0, box.bottom - window.innerHeight + 8);
  }
}
