// Checks of the web administration files that need no browser: everything stays inside the
// Content-Security-Policy that the registry sends (no inline script or style, no other hosts),
// server texts never reach the page as markup, no secret is kept in browser storage, and every
// file that a page or module names exists.
import assert from 'node:assert/strict';
import {readdirSync, readFileSync, existsSync, statSync} from 'node:fs';
import {dirname, join, relative, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import test from 'node:test';

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(webRoot);
const byExtension = (ext) => files.filter((path) => path.endsWith(ext));
const text = (path) => readFileSync(path, 'utf8');
const name = (path) => relative(webRoot, path);

// Served as application/octet-stream by the registry, which a browser refuses as a module or sheet.
test('every web file has a type that the registry serves by name', () => {
  for (const path of files) {
    assert.match(path, /\.(html|css|js|json|svg)$/, `${name(path)} would be served as application/octet-stream`);
  }
});

const forbidden = [
  {what: 'inline script', files: '.html', pattern: /<script(?![^>]*\bsrc=)[^>]*>/i},
  {what: 'inline event handler', files: '.html', pattern: /\son[a-z]+\s*=/i},
  {what: 'inline style attribute', files: '.html', pattern: /\sstyle\s*=/i},
  {what: 'style element', files: '.html', pattern: /<style[\s>]/i},
  {what: 'resource of another host', files: '.html', pattern: /(src|href)\s*=\s*["']?(https?:)?\/\//i},
  {what: 'resource of another host', files: '.css', pattern: /(url\(\s*["']?(https?:)?\/\/|@import)/i},
  {what: 'markup from text', files: '.js', pattern: /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment)\b/},
  {what: 'code from text', files: '.js', pattern: /\b(eval\s*\(|new\s+Function\b|setTimeout\s*\(\s*["'`])/},
  {what: 'browser storage or script-visible cookie', files: '.js', pattern: /\b(localStorage|sessionStorage|indexedDB|document\.cookie)\b/},
  {what: 'inline style set from script', files: '.js', pattern: /\.style\s*[.=[]|setAttribute\(\s*["']style/},
  {what: 'request to another host', files: '.js', pattern: /["'`]https?:\/\//},
];

test('the web files stay inside the content security policy and build no markup from text', () => {
  for (const rule of forbidden) {
    for (const path of byExtension(rule.files)) {
      const match = rule.pattern.exec(text(path));
      assert.equal(match, null, `${rule.what} in ${name(path)}: ${match && match[0]}`);
    }
  }
});

test('every file that the page and its modules name exists', () => {
  const index = text(join(webRoot, 'index.html'));
  const referenced = [...index.matchAll(/(?:src|href)="(\/[^"#?]*)"/g)].map((match) => join(webRoot, match[1]));
  assert.ok(referenced.length >= 3, 'index.html names its sheet, icon and module');
  for (const path of referenced) assert.ok(existsSync(path), `index.html names a missing file ${name(path)}`);
  for (const module of byExtension('.js')) {
    for (const match of text(module).matchAll(/^\s*import\s[^'"]*['"]([^'"]+)['"]/gm)) {
      assert.match(match[1], /^\.\.?\//, `${name(module)} imports ${match[1]} from outside the web root`);
      assert.ok(existsSync(resolve(dirname(module), match[1])), `${name(module)} imports a missing ${match[1]}`);
    }
  }
});

// The outcomes that the registry writes into its audit trail: the fourth argument of each
// append_audit_locked call, the first of the publish pipeline's audit_refusal and audit_now, which
// pass theirs on, and the named outcomes of changes kept after a save that failed or went unconfirmed. Another way of passing one on fails the test, so that it is looked at.
function registryOutcomes() {
  const sources = resolve(webRoot, '../src/Registry');
  const outcomes = new Set();
  for (const file of readdirSync(sources).filter((entry) => entry.endsWith('.cpp'))) {
    const code = text(join(sources, file));
    // Calls only: the definition is named RegistryService::append_audit_locked.
    for (const call of code.matchAll(/(?<!::)\bappend_audit_locked\(/g)) {
      const args = topLevelArguments(code, call.index + call[0].length);
      assert.equal(args.length, 5, `${file}: append_audit_locked(${args.join(', ')})`);
      const literal = /^"([a-z_]+)"$/.exec(args[3]);
      if (literal) outcomes.add(literal[1]);
      else assert.equal(args[3], 'std::string(outcome)', `${file}: an outcome passed on as ${args[3]}`);
    }
    for (const call of code.matchAll(/\baudit_(?:refusal|now)\("([a-z_]+)"/g)) outcomes.add(call[1]);
    // A change kept in force after its save failed or went unconfirmed is restated with a named outcome.
    for (const named of code.matchAll(/constexpr std::string_view k\w+Outcome = "([a-z_]+)"/g)) outcomes.add(named[1]);
  }
  return outcomes;
}

// The arguments of the call whose list starts at `from`, split at its own commas.
function topLevelArguments(code, from) {
  const args = [];
  let depth = 0;
  let current = '';
  for (let at = from; at < code.length; at += 1) {
    const char = code[at];
    if (char === '"') {
      const end = code.indexOf('"', at + 1);
      current += code.slice(at, end + 1);
      at = end;
      continue;
    }
    if (depth === 0 && (char === ',' || char === ')')) {
      args.push(current.trim());
      current = '';
      if (char === ')') return args;
      continue;
    }
    if (char === '(') depth += 1;
    if (char === ')') depth -= 1;
    current += char;
  }
  return args;
}

test('the audit view offers every outcome that the registry writes', () => {
  const offered = /const kOutcomes = \[([^\]]*)\]/.exec(text(join(webRoot, 'js/views/audit.js')));
  assert.ok(offered, 'audit.js lists its outcomes in kOutcomes');
  const listed = new Set([...offered[1].matchAll(/'([a-z_]*)'/g)].map((match) => match[1]));
  const written = registryOutcomes();
  assert.ok(written.has('throttled') && written.has('ok'), `outcomes found: ${[...written]}`);
  for (const outcome of written) assert.ok(listed.has(outcome), `the outcome filter lacks "${outcome}"`);
});
