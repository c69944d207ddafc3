// A classic script that runs before the page's modules: when one of them cannot be loaded, fails as
// it starts, or has not arrived within the time the page waits for any answer, the page says so in
// place of "Loading…", which would otherwise stand for good. Once app.js runs it has nothing to do
// (and a module that arrives late still starts the page).
(() => {
  // The first thing done: the sheet shows index.html's own message (that boot.js did not load) as
  // long as this mark is missing.
  document.documentElement.dataset.boot = 'ran';
  const kStartLimitSeconds = 30;
  const kReload = 'Reload the page to try again.';

  const started = () => document.documentElement.dataset.started === 'true';

  function say(text) {
    if (started()) return;
    const loading = document.getElementById('loading');
    if (!loading) {
      document.addEventListener('DOMContentLoaded', () => say(text), {once: true});
      return;
    }
    loading.className = 'notice notice-error';
    loading.setAttribute('role', 'alert');
    loading.textContent = text;
  }

  // A module that could not be fetched (nor any module that it imports) fires "error" at its script
  // element, an event that does not bubble: it is caught on its way down.
  document.addEventListener('error', (event) => {
    if (event.target instanceof HTMLScriptElement) {
      say(`The page could not load its scripts: the registry, or a proxy in front of it, did not send them. ${kReload}`);
    }
  }, true);
  window.addEventListener('error', (event) => {
    say(`The page failed as it started (${event.message}). ${kReload}`);
  });
  setTimeout(() => {
    say(`The page's scripts have not arrived within ${kStartLimitSeconds} s: the registry, or a proxy in front of ` +
      `it, has not sent them. The page starts if they still come. ${kReload}`);
  }, kStartLimitSeconds * 1000);
})();
