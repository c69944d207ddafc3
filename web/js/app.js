// Entry point of the web administration interface: finds out who is signed in, keeps the header in
// step with the session, and shows the view that the location's fragment names.
import {currentSession, isAdmin, logout, onSessionChange, restoreSession} from './api.js';
import {clear, h, repeatedClick, whileBusy} from './dom.js';
import {showError, clearNotice} from './notice.js';
import {renderLogin} from './views/login.js';
import {renderPackages} from './views/packages.js';
import {renderPackage} from './views/package.js';
import {renderTokens} from './views/tokens.js';
import {renderUsers} from './views/users.js';
import {renderAudit} from './views/audit.js';
import {renderSystem} from './views/system.js';

const main = document.getElementById('main');
// The page's modules have all loaded: boot.js no longer says that they could not.
document.documentElement.dataset.started = 'true';

// Views by the first piece of the fragment; admin views are offered to administrators only (the
// API refuses everyone else anyway).
const kViews = {
  packages: {render: renderPackages, title: 'Packages'},
  package: {render: renderPackage, title: 'Package'},
  tokens: {render: renderTokens, title: 'API tokens'},
  users: {render: renderUsers, title: 'Users', admin: true},
  audit: {render: renderAudit, title: 'Audit log', admin: true},
  system: {render: renderSystem, title: 'System', admin: true},
};

let loginNotice = '';
let renderSerial = 0;

// "#/package/zlib?x=1" -> {view: 'package', args: ['zlib'], query: URLSearchParams}
export function parseRoute(hash) {
  const text = hash.replace(/^#\/?/, '');
  const [pathPart, queryPart = ''] = text.split('?');
  const pieces = pathPart.split('/').filter((piece) => piece !== '').map((piece) => {
    try {
      return decodeURIComponent(piece);
    } catch {
      return piece;
    }
  });
  return {view: pieces[0] || '', args: pieces.slice(1), query: new URLSearchParams(queryPart)};
}

export function navigate(hash) {
  if (location.hash === hash) {
    route();
  } else {
    location.hash = hash;
  }
}

function updateHeader() {
  const who = currentSession();
  document.getElementById('nav').hidden = who === null;
  document.getElementById('who').hidden = who === null;
  for (const item of document.querySelectorAll('[data-admin]')) item.hidden = !isAdmin();
  if (who) {
    document.getElementById('who-name').textContent = who.username;
    document.getElementById('who-role').textContent = who.role;
  }
}

function markCurrentNav(view) {
  const section = view === 'package' ? 'packages' : view;
  for (const link of document.querySelectorAll('[data-nav]')) {
    if (link.dataset.nav === section) {
      link.setAttribute('aria-current', 'page');
    } else {
      link.removeAttribute('aria-current');
    }
  }
}

async function route() {
  const serial = ++renderSerial;
  const {view, args, query} = parseRoute(location.hash);
  updateHeader();
  if (currentSession() === null) {
    markCurrentNav('');
    document.title = 'Log in · qel-registry';
    renderLogin(main, loginNotice, () => {
      loginNotice = '';
      clearNotice();
      const target = parseRoute(location.hash).view;
      navigate(kViews[target] && target !== 'login' ? location.hash : '#/packages');
    });
    return;
  }
  let entry = kViews[view];
  if (!entry || (entry.admin && !isAdmin())) {
    if (view !== 'packages') {
      location.replace('#/packages');
      return;
    }
    entry = kViews.packages;
  }
  markCurrentNav(view);
  document.title = `${entry.title} · qel-registry`;
  clearNotice();
  const container = h('div', {className: 'view'});
  clear(main).append(container);
  try {
    await entry.render(container, {args, query, navigate, isCurrent: () => serial === renderSerial});
  } catch (error) {
    if (serial !== renderSerial) return;
    if (currentSession() === null) return;  // the session ended; the login form is already shown
    showError(error);
  }
  if (serial === renderSerial) {
    const heading = main.querySelector('h1');
    if (heading) {
      heading.tabIndex = -1;
      heading.focus({preventScroll: true});
    }
  }
}

onSessionChange((who, reason) => {
  if (who === null) {
    // A banner about the last page (a refused action, say) means nothing on the login form.
    clearNotice();
    loginNotice = reason;
    route();
  }
});

// One logout at a time: a double click, or a click while the request is on its way, sends nothing more.
const logoutButton = document.getElementById('logout');
logoutButton.addEventListener('click', (event) => {
  if (repeatedClick(event)) return;
  whileBusy(logoutButton, async () => {
    try {
      await logout();
    } catch (error) {
      // Refused while the session holds: the page stays signed in and says why.
      showError(error);
    }
  });
});

window.addEventListener('hashchange', () => route());

async function start() {
  try {
    loginNotice = await restoreSession();
  } catch (error) {
    showError(error);
  }
  route();
}

// Unexpected failures are shown in the page instead of dying silently in the console.
window.addEventListener('unhandledrejection', (event) => {
  event.preventDefault();
  showError(event.reason);
});

start();
