// Browser suite of the web administration interface: drives the real qel-registry (127.0.0.1, a
// free port, a temporary data directory) in headless Chromium through clicks and typing, checks
// what each page shows, and fails on any console error, page error or CSP violation. API answers
// of 400 and above are allowed only where a step expects them (Chromium also logs each of those
// as a failed resource load, which is not counted as an error of the page).
//
// Environment: QEL_REGISTRY_BIN (the executable; skipped without it, failed under CI),
// QEL_WEB_SCREENSHOTS (where the screenshots go), CHROMIUM (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import {existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import test from 'node:test';

const bin = process.env.QEL_REGISTRY_BIN || '';
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const adminPassword = 'admin-secret-1';

let playwright = null;
let skipReason = '';
if (!bin || !existsSync(bin)) skipReason = 'QEL_REGISTRY_BIN names no qel-registry executable';
else if (!existsSync(chromiumPath)) skipReason = `no Chromium at ${chromiumPath}`;
else {
  try {
    playwright = await import('playwright-core');
  } catch (error) {
    skipReason = `playwright-core is not installed (${error.message})`;
  }
}

const scratch = mkdtempSync(join(tmpdir(), 'qel-web-'));
const shots = process.env.QEL_WEB_SCREENSHOTS || join(tmpdir(), 'qel-web-screenshots');

// The registry program on a free port; stop() sends SIGTERM and waits for exit status 0.
class Registry {
  constructor(dataDir) {
    this.dataDir = dataDir;
  }

  // Port 0 takes a free port; a restart may ask for the port it had.
  async start(askedPort = 0) {
    this.child = spawn(bin, ['--data-dir', this.dataDir, '--port', String(askedPort)], {
      env: {...process.env, QEL_REGISTRY_ADMIN_PASSWORD: adminPassword},
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((done) => this.child.on('exit', (code, signal) => done({code, signal})));
    const port = await new Promise((done, fail) => {
      let out = '';
      const timer = setTimeout(() => fail(new Error(`no listening line within 20 s: ${this.stderr}`)), 20000);
      this.child.stdout.on('data', (chunk) => {
        out += chunk;
        const match = /listening on http:\/\/[^:]+:(\d+) /.exec(out);
        if (match) {
          clearTimeout(timer);
          done(Number(match[1]));
        }
      });
      this.exited.then(() => fail(new Error(`qel-registry exited early: ${this.stderr}`)));
    });
    this.base = `http://127.0.0.1:${port}`;
    this.port = port;
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    const {code} = await this.exited;
    this.child = null;
    assert.equal(code, 0, `qel-registry exit status after SIGTERM (stderr: ${this.stderr})`);
  }
}

// Page problems: console errors, uncaught exceptions, CSP violations, and API answers >= 400 that
// the running step did not announce with expectRefusals().
class Watch {
  constructor(page) {
    this.problems = [];
    this.expected = [];
    this.expectedConsole = [];
    page.on('console', (message) => {
      if (message.type() !== 'error' && !/Content.Security.Policy/i.test(message.text())) return;
      if (/^Failed to load resource: the server responded with a status of \d+/.test(message.text())) return;
      const at = this.expectedConsole.findIndex((pattern) => pattern.test(message.text()));
      if (at >= 0) this.expectedConsole.splice(at, 1);
      else this.problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('response', (response) => {
      const url = new URL(response.url());
      if (response.status() < 400) return;
      const at = this.expected.findIndex((entry) => entry.status === response.status() && entry.path === url.pathname);
      if (at >= 0) this.expected.splice(at, 1);
      else this.problems.push(`unexpected ${response.status()} from ${response.request().method()} ${url.pathname}`);
    });
  }

  expectRefusals(...entries) {
    this.expected.push(...entries.map(([status, path]) => ({status, path})));
  }

  // A request that the step makes fail on purpose is logged by Chromium as a console error.
  expectConsoleErrors(...patterns) {
    this.expectedConsole.push(...patterns);
  }

  check() {
    const problems = [...this.problems, ...this.expected.map((entry) => `expected ${entry.status} from ${entry.path} never came`)];
    this.problems = [];
    this.expected = [];
    this.expectedConsole = [];
    assert.deepEqual(problems, []);
  }
}

function tarArchive(dir) {
  const source = join(dir, 'src');
  mkdirSync(join(source, 'demo-lib'), {recursive: true});
  writeFileSync(join(source, 'demo-lib', 'demo.h'), '#pragma once\nint demo();\n');
  const archive = join(dir, 'demo-lib-1.0.0.tar');
  execFileSync('tar', ['-cf', archive, '-C', source, 'demo-lib']);
  return readFileSync(archive);
}

// Under CI the suite must run: a reason to skip fails it instead.
const mustRun = Boolean(process.env.CI);

test('web administration interface in Chromium', {skip: (!mustRun && skipReason) || false, timeout: 480000}, async (t) => {
  if (skipReason) throw new Error(`the browser suite cannot run under CI: ${skipReason}`);
  mkdirSync(shots, {recursive: true});
  const registry = new Registry(join(scratch, 'data'));
  await registry.start();
  const launchOptions = {
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  };
  const context = await playwright.chromium.launchPersistentContext(join(scratch, 'profile'),
    {...launchOptions, viewport: {width: 1280, height: 900}});
  context.setDefaultTimeout(10000);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const reportCspViolations = () => {
    document.addEventListener('securitypolicyviolation', (event) =>
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`));
  };
  await context.addInitScript(reportCspViolations);
  const page = context.pages()[0] || await context.newPage();
  const watch = new Watch(page);
  const notice = page.locator('#notice');
  // Each screenshot is also a look at the whole page: no value may show up as null or undefined.
  const shot = async (file) => {
    const shown = await page.locator('body').innerText();
    assert.doesNotMatch(shown, /\b(null|undefined|NaN|\[object Object\])\b/, `${file}: ${shown}`);
    await page.screenshot({path: join(shots, file), fullPage: true});
  };
  let secret = '';
  let tokenId = '';
  let digest = '';
  let archiveBytes = 0;

  const logIn = async (username, password) => {
    await page.getByLabel('User name').fill(username);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', {name: 'Log in'}).click();
    await assert.doesNotReject(page.locator('#who-name', {hasText: username}).waitFor());
  };
  const logOut = async () => {
    await page.getByRole('button', {name: 'Log out'}).click();
    await page.getByRole('heading', {name: 'Log in'}).waitFor();
  };
  const offeredScopes = () => page.locator('fieldset.scopes input[type="checkbox"]').evaluateAll((boxes) => boxes.map((box) => box.value));
  // Mints a token with the publish scope on the tokens page and returns its secret.
  const mintPublishToken = async (label) => {
    await page.getByRole('link', {name: 'API tokens'}).click();
    await page.getByLabel('Label').fill(label);
    await page.getByLabel(/^publish:/).check();
    await page.getByRole('button', {name: 'Mint token'}).click();
    const token = await page.getByLabel('Token secret').inputValue();
    await page.getByRole('button', {name: 'I have stored it'}).click();
    return token;
  };
  // Where an element stands in the window, whether it has the focus, and how far down the
  // message area at the top of the window reaches.
  const placeOf = (locator) => locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const active = document.activeElement;
    return {top: box.top, bottom: box.bottom, focused: element === active, scrollY: window.scrollY,
      active: `${active.tagName} "${active.textContent.slice(0, 40)}"`, height: window.innerHeight,
      noticeBottom: document.getElementById('notice').getBoundingClientRect().bottom};
  });
  let placeToken = '';

  try {
    await t.test('the first visit shows the login form, and a wrong password the API message', async () => {
      watch.expectRefusals([401, '/api/v1/auth/me'], [401, '/api/v1/auth/login']);
      await page.goto(`${registry.base}/`);
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      assert.equal(await page.locator('#who').isVisible(), false);
      assert.equal(await page.locator('#nav').isVisible(), false);
      assert.match(await page.locator('#login-hint').innerText(), /printed in the terminal .* has no users/s);
      await shot('login.png');
      await page.getByLabel('User name').fill('admin');
      await page.getByLabel('Password').fill('not-the-password');
      await page.getByRole('button', {name: 'Log in'}).click();
      await notice.getByText('401 unauthorized: invalid credentials').waitFor();
      watch.check();
    });

    await t.test('the administrator logs in with the keyboard and creates users', async () => {
      await page.getByLabel('User name').fill('');
      await page.getByLabel('User name').focus();
      await page.keyboard.type('admin');
      await page.keyboard.press('Tab');
      await page.keyboard.type(adminPassword);
      await page.keyboard.press('Enter');
      await page.getByRole('heading', {name: 'Packages'}).waitFor();
      assert.equal(await page.locator('#who > span').innerText(), 'Signed in as admin (admin)');
      await page.getByText('No packages have been published yet.').waitFor();
      await page.getByRole('link', {name: 'Users'}).click();
      for (const [username, role] of [['alice', 'publisher'], ['mallory', 'publisher'], ['rita', 'reader']]) {
        await page.getByLabel('User name').fill(username);
        await page.getByLabel('Password', {exact: true}).fill(`${username}-pass-1`);
        await page.getByLabel('Role').selectOption(role);
        await page.getByRole('button', {name: 'Save user'}).click();
        await notice.getByText(`User ${username} saved with the role ${role}.`).waitFor();
        await page.getByRole('row', {name: `${username} ${role} active`}).waitFor();
      }
      // The page tells how to take a leaving member's access away, since no user can be deleted.
      await page.getByRole('heading', {name: 'When a member leaves'}).waitFor();
      await shot('users.png');
      await logOut();
      watch.check();
    });

    await t.test('a publisher mints a publish token and reads its secret once', async () => {
      await logIn('alice', 'alice-pass-1');
      await page.getByRole('link', {name: 'API tokens'}).click();
      // Only what a publisher may grant is offered: no "admin".
      await page.getByLabel('Label').waitFor();
      assert.deepEqual(await offeredScopes(), ['read', 'publish']);
      await page.getByLabel('Label').fill('ci publish');
      await page.getByLabel(/^publish:/).check();
      await page.getByRole('button', {name: 'Mint token'}).click();
      const secretBox = page.getByLabel('Token secret');
      await secretBox.waitFor();
      secret = await secretBox.inputValue();
      assert.match(secret, /^.{8}[0-9a-f]{48}$/);
      tokenId = (await page.locator('#secret-title').innerText()).replace('New token ', '');
      assert.match(tokenId, /^tok_[0-9a-f]{16}$/);
      await page.getByRole('button', {name: 'Copy'}).click();
      await page.locator('.copy-status').filter({hasText: /Copied|selected/}).waitFor();
      await page.getByRole('button', {name: 'I have stored it'}).click();
      assert.equal(await page.getByLabel('Token secret').count(), 0);
      const row = page.locator(`tr[data-token-id="${tokenId}"]`);
      assert.equal(await row.innerText(), `${tokenId}\tci publish\tpublish, read\tnever\tactive\tRevoke`);
      assert.equal(await page.locator('body').innerText().then((text) => text.includes(secret)), false);
      await shot('tokens.png');
      watch.check();
    });

    await t.test('a release published with the token appears in the list and the package page', async () => {
      const archive = tarArchive(scratch);
      digest = createHash('sha256').update(archive).digest('hex');
      archiveBytes = archive.length;
      const answer = await fetch(`${registry.base}/api/v1/packages/demo-lib/1.0.0`, {
        method: 'PUT',
        headers: {authorization: `Bearer ${secret}`, 'x-content-sha256': digest, 'x-package-description': 'A demo <b>library</b>'},
        body: archive,
      });
      assert.equal(answer.status, 201, await answer.text());
      // The variant carries a signature of the right shape, which the registry stores unverified.
      const variant = await fetch(`${registry.base}/api/v1/packages/demo-lib/1.0.0/binaries/linux-x86_64`, {
        method: 'PUT',
        headers: {authorization: `Bearer ${secret}`, 'x-binary-signature': 'ab'.repeat(64), 'x-binary-public-key': 'cd'.repeat(32)},
        body: 'prebuilt bytes'});
      assert.equal(variant.status, 201, await variant.text());
      await page.getByRole('link', {name: 'Packages'}).click();
      await page.getByLabel('Filter packages').fill('demo');
      await page.getByRole('button', {name: 'Filter'}).click();
      await page.getByText('Packages 1–1 of 1 matching "demo".').waitFor();
      // The Filter button stands level with its input, above which the hint goes.
      const filterBox = await page.getByRole('button', {name: 'Filter'}).boundingBox();
      const searchBox = await page.getByLabel('Filter packages').boundingBox();
      assert.ok(Math.abs(filterBox.y - searchBox.y) <= 1 && Math.abs(filterBox.height - searchBox.height) <= 1,
        `Filter ${JSON.stringify(filterBox)} against its input ${JSON.stringify(searchBox)}`);
      // The description is shown as text, its markup characters included.
      await page.getByRole('row', {name: 'demo-lib A demo <b>library</b> public 1'}).waitFor();
      await shot('packages.png');
      await page.getByRole('link', {name: 'demo-lib'}).click();
      await page.getByRole('heading', {name: 'Package demo-lib'}).waitFor();
      const release = page.locator('tr[data-version="1.0.0"]');
      await release.locator('.published', {hasText: 'UTC'}).waitFor();
      const cells = await release.locator('th, td').allInnerTexts();
      assert.equal(cells[0], '1.0.0');
      assert.equal(cells[2], 'alice');
      assert.ok(cells[3].endsWith(`(${archive.length} bytes)`), cells[3]);
      assert.deepEqual(cells.slice(5, 7), ['unsigned', 'active']);
      assert.equal(await release.getByRole('link', {name: 'Download'}).getAttribute('href'), '/api/v1/packages/demo-lib/1.0.0/download');
      // A digest shows its first characters, the whole of it on hover, and copies whole.
      const shownDigest = release.locator('code.digest');
      assert.equal(await shownDigest.innerText(), `${digest.slice(0, 12)}…`);
      assert.equal(await shownDigest.getAttribute('title'), digest);
      const copy = release.getByRole('button', {name: `Copy the digest ${digest}`});
      await copy.click();
      await release.locator('.copy-digest', {hasText: /^(Copied|Selected: press Ctrl\+C)$/}).waitFor();
      if (await copy.innerText() === 'Copied') {
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), digest);
      } else {
        assert.equal(await shownDigest.innerText(), digest);
      }
      const variantRow = page.locator('table.binaries tbody tr');
      const binaries = await variantRow.locator('td').allInnerTexts();
      assert.deepEqual([binaries[0], binaries[1], binaries[4]], ['linux-x86_64', '14 B', 'active']);
      assert.equal(binaries[3], `signature present (not verified by the registry)\nPublic key: ${'cd'.repeat(6)}…Copy`);
      assert.equal(await variantRow.locator('td').nth(2).locator('code.digest').getAttribute('title'),
        createHash('sha256').update('prebuilt bytes').digest('hex'));
      // The public key copies whole, like a digest.
      const copyKey = variantRow.getByRole('button', {name: `Copy the public key ${'cd'.repeat(32)}`});
      await copyKey.click();
      await variantRow.locator('.public-key .copy-digest', {hasText: /^(Copied|Selected: press Ctrl\+C)$/}).waitFor();
      if (await copyKey.innerText() === 'Copied') {
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'cd'.repeat(32));
      }
      await page.locator('.owners li', {hasText: 'alice'}).waitFor();
      // The only owner cannot be removed, so no Remove is offered.
      assert.equal(await page.locator('.owners li').getByRole('button', {name: 'Remove'}).count(), 0);
      watch.check();
    });

    await t.test('the owner edits the description and the owners', async () => {
      await page.getByText('Edit description and visibility').click();
      await page.getByLabel('Description').fill('Demo library, edited');
      await page.getByRole('button', {name: 'Save changes'}).click();
      await notice.getByText('Package demo-lib updated.').waitFor();
      assert.equal(await page.locator('#package-description').innerText(), 'Demo library, edited');
      await page.getByLabel('Add owner (user name)').fill('rita');
      await page.getByRole('button', {name: 'Add owner'}).click();
      await notice.getByText('rita is now an owner of demo-lib.').waitFor();
      const rita = page.locator('.owners li', {hasText: 'rita'});
      await rita.getByRole('button', {name: 'Remove'}).click();
      await rita.getByRole('button', {name: 'Remove rita?'}).click();
      await notice.getByText('rita is no longer an owner of demo-lib.').waitFor();
      assert.deepEqual(await page.locator('.owners li .mono').allInnerTexts(), ['alice']);
      assert.equal(await page.locator('.owners li').getByRole('button', {name: 'Remove'}).count(), 0);
      watch.check();
    });

    await t.test('the owner yanks the release and sees the yanked state', async () => {
      const release = page.locator('tr[data-version="1.0.0"]');
      await release.getByRole('button', {name: 'Yank'}).click();
      await release.getByRole('button', {name: 'Cancel'}).click();
      assert.equal(await release.locator('.badge-ok', {hasText: 'active'}).count(), 1);
      await release.getByRole('button', {name: 'Yank'}).click();
      await release.getByRole('button', {name: 'Yank 1.0.0?'}).click();
      await notice.getByText('Release demo-lib@1.0.0 yanked.').waitFor();
      await page.locator('tr[data-version="1.0.0"] .badge-yanked', {hasText: 'yanked'}).waitFor();
      await page.locator('tr[data-version="1.0.0"]').getByRole('button', {name: 'Unyank'}).waitFor();
      await shot('package.png');
      await page.setViewportSize({width: 390, height: 844});
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the narrow page scrolls sideways by ${overflow} px`);
      // A caption stays one line across the page instead of one word per line.
      const caption = await page.locator('table.binaries caption').boundingBox();
      assert.ok(caption.width > 200 && caption.height < 40, `caption box ${JSON.stringify(caption)}`);
      await shot('package-narrow.png');
      await page.getByRole('link', {name: 'API tokens'}).click();
      const box = await page.getByLabel(/^publish:/).boundingBox();
      const label = await page.locator('label', {hasText: /^publish:/}).boundingBox();
      assert.ok(label.x > box.x + box.width && label.y < box.y + box.height,
        `the publish label (${JSON.stringify(label)}) does not stand beside its box (${JSON.stringify(box)})`);
      await shot('tokens-narrow.png');
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('a publisher who does not own the package is offered no changes', async () => {
      await logIn('mallory', 'mallory-pass-1');
      await page.goto(`${registry.base}/#/package/demo-lib`);
      const release = page.locator('tr[data-version="1.0.0"]');
      await release.getByRole('link', {name: 'Download'}).waitFor();
      for (const name of ['Yank', 'Unyank', 'Remove', 'Add owner', 'Save changes']) {
        assert.equal(await page.getByRole('button', {name, exact: true}).count(), 0, `${name} is offered`);
      }
      assert.equal(await page.getByText('Edit description and visibility').count(), 0);
      await logOut();
      watch.check();
    });

    await t.test('an unknown package says so instead of loading forever', async () => {
      await logIn('alice', 'alice-pass-1');
      watch.expectRefusals([404, '/api/v1/packages/no-such-lib']);
      await page.goto(`${registry.base}/#/package/no-such-lib`);
      await notice.getByText('404 not_found: package not found').waitFor();
      await page.getByText('There is no package named "no-such-lib".').waitFor();
      assert.equal(await page.getByText('Loading package…').count(), 0);
      await page.locator('.breadcrumb').getByRole('link', {name: 'Packages'}).click();
      await page.getByRole('heading', {name: 'Packages'}).waitFor();
      await logOut();
      watch.check();
    });

    await t.test('refused actions show the API message, and logging out clears it', async () => {
      await logIn('alice', 'alice-pass-1');
      watch.expectRefusals([404, '/api/v1/packages/demo-lib/owners/nobody']);
      await page.goto(`${registry.base}/#/package/demo-lib`);
      await page.getByLabel('Add owner (user name)').fill('nobody');
      await page.getByRole('button', {name: 'Add owner'}).click();
      await notice.getByText('404 not_found: user \'nobody\' not found').waitFor();
      await logOut();
      assert.equal(await notice.isVisible(), false);
      assert.equal(await page.locator('#login-notice').innerText(), 'You are logged out.');
      watch.check();
    });

    await t.test('the administrator reads the audit log and revokes the token', async () => {
      await logIn('admin', adminPassword);
      await page.getByRole('link', {name: 'Audit log'}).click();
      await page.getByLabel('Action contains').fill('package.');
      await page.getByRole('button', {name: 'Filter'}).click();
      await page.getByText('5 matching entries, newest first.').waitFor();
      const rows = await page.locator('table.audit tbody tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.cells].slice(1).map((cell) => cell.textContent)));
      assert.deepEqual(rows, [
        ['alice', 'package.yank', 'demo-lib@1.0.0', 'ok', ''],
        ['alice', 'package.owner_remove', 'demo-lib:rita', 'ok', ''],
        ['alice', 'package.owner_add', 'demo-lib:rita', 'ok', ''],
        ['alice', 'package.update', 'demo-lib', 'ok', ''],
        ['alice', 'package.publish', 'demo-lib@1.0.0', 'ok', `sha256=${digest.slice(0, 12)}…Copy`],
      ]);
      // The digest is shortened as in the release tables, whole on hover and in the copy button.
      const detail = page.locator('table.audit tbody tr').last().locator('td').last();
      assert.equal(await detail.locator('code.digest').getAttribute('title'), digest);
      await detail.getByRole('button', {name: `Copy the digest ${digest}`}).waitFor();
      await shot('audit.png');
      // A request that never reaches the registry shows no meaningless status 0.
      await page.route('**/api/v1/workers', (route) => route.abort('failed'));
      watch.expectConsoleErrors(/net::ERR_FAILED/);
      await page.getByRole('link', {name: 'System'}).click();
      await page.locator('#workers .notice-error').waitFor();
      assert.match(await page.locator('#workers .notice-error').innerText(), /^network_error: the registry could not be reached/);
      await page.unroute('**/api/v1/workers');
      await page.locator('#storage-used', {hasText: 'of the quota'}).waitFor();
      // Used counts the archive and the variant, as the quota does.
      assert.ok((await page.locator('#storage-used').innerText()).includes(`(${archiveBytes + 14} bytes)`),
        await page.locator('#storage-used').innerText());
      assert.equal(await page.locator('[data-stat="releases"]').innerText(), '1');
      assert.equal(await page.locator('[data-stat="yanked_releases"]').innerText(), '1');
      await shot('system.png');
      await page.getByRole('link', {name: 'API tokens'}).click();
      const row = page.locator(`tr[data-token-id="${tokenId}"]`);
      await row.getByRole('button', {name: 'Revoke'}).click();
      assert.deepEqual(await offeredScopes(), ['read', 'publish', 'admin']);
      // The confirmation names the token by its label.
      await row.getByRole('button', {name: 'Revoke "ci publish"?'}).click();
      await notice.getByText(`Token ${tokenId} revoked.`).waitFor();
      await page.locator(`tr[data-token-id="${tokenId}"] .badge-yanked`, {hasText: 'revoked'}).waitFor();
      const refused = await fetch(`${registry.base}/api/v1/tokens`, {headers: {authorization: `Bearer ${secret}`}});
      assert.equal(refused.status, 401);
      assert.equal((await refused.json()).error.message, 'token has been revoked');
      await logOut();
      assert.equal(await page.locator('#login-notice').innerText(), 'You are logged out.');
      watch.check();
    });

    await t.test('long names and versions wrap, and the Published column comes from one request', async () => {
      await logIn('admin', adminPassword);
      const token = await mintPublishToken('wide publish');
      // A name of 64 characters and a version of 120 with no space or hyphen to wrap at; versions of
      // 25 and 32 characters, which stay whole, and one of 50.
      const name = `wide${'n'.repeat(60)}`;
      const longVersion = `1.2.0-${'r'.repeat(114)}`;
      const buildVersion = '1.2.0-rc.1+build.20261215';
      const longestWholeVersion = `${buildVersion}.abcdef`;
      const fiftyVersion = `1.3.0-${'x'.repeat(44)}`;
      assert.deepEqual([buildVersion, longestWholeVersion, fiftyVersion].map((version) => version.length), [25, 32, 50]);
      const archive = tarArchive(scratch);
      const archiveDigest = createHash('sha256').update(archive).digest('hex');
      const put = (path, headers, body) => fetch(`${registry.base}/api/v1/packages/${name}/${path}`,
        {method: 'PUT', headers: {authorization: `Bearer ${token}`, ...headers}, body});
      // The row of the longest whole version is the widest: it is signed too, so it shows a key.
      const signed = {'x-package-signature': 'ab'.repeat(64), 'x-package-public-key': 'cd'.repeat(32)};
      for (const version of ['1.0.0', '1.0.1', '1.2.0-rc.1', buildVersion, longestWholeVersion, fiftyVersion, longVersion]) {
        const answer = await put(version, {'x-content-sha256': archiveDigest, ...(version === longestWholeVersion ? signed : {})}, archive);
        assert.equal(answer.status, 201, await answer.text());
      }
      const variant = await put(`${longVersion}/binaries/linux-x86_64`,
        {'x-binary-signature': 'ab'.repeat(64), 'x-binary-public-key': 'cd'.repeat(32)}, 'prebuilt bytes');
      assert.equal(variant.status, 201, await variant.text());

      const asked = [];
      const count = (request) => {
        const path = new URL(request.url()).pathname;
        if (path.startsWith(`/api/v1/packages/${name}`)) asked.push(path);
      };
      page.on('request', count);
      await page.goto(`${registry.base}/#/package/${name}`);
      await page.locator('tr[data-version="1.0.0"] .published', {hasText: 'UTC'}).waitFor();
      page.off('request', count);
      assert.deepEqual(asked, [`/api/v1/packages/${name}`]);

      // Each actions cell lies inside the window and inside the visible part of its table.
      const layoutProblems = () => page.evaluate(() => {
        const problems = [];
        const overflow = document.documentElement.scrollWidth - window.innerWidth;
        if (overflow > 0) problems.push(`the page scrolls sideways by ${overflow} px`);
        for (const wrap of document.querySelectorAll('.table-wrap')) {
          const hidden = wrap.scrollWidth - wrap.clientWidth;
          if (hidden > 0) problems.push(`a table scrolls sideways by ${hidden} px`);
        }
        for (const cell of document.querySelectorAll('td.row-actions')) {
          const box = cell.getBoundingClientRect();
          if (box.left < 0 || box.right > window.innerWidth) problems.push(`actions at ${box.left}–${box.right} px`);
        }
        return problems;
      });
      // The lines that the characters from..to of an element's text stand on: the boxes of its
      // text, grouped by the line they lie on. Text laid out unseen (the room that a button keeps
      // for its question) stands on no line that a person sees.
      const lineCount = (locator, from = 0, to = null) => locator.evaluate((element, [first, last]) => {
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        const boxes = [];
        let offset = 0;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (getComputedStyle(node.parentElement).visibility !== 'visible') {
            offset += node.length;
            continue;
          }
          const start = Math.max(first - offset, 0);
          const end = Math.min((last ?? Infinity) - offset, node.length);
          if (start < end) {
            const range = document.createRange();
            range.setStart(node, start);
            range.setEnd(node, end);
            boxes.push(...[...range.getClientRects()].filter((box) => box.width > 0));
          }
          offset += node.length;
        }
        boxes.sort((a, b) => a.top - b.top);
        let lines = 0;
        let bottom = -Infinity;
        for (const box of boxes) {
          if (box.top >= bottom - 1) lines += 1;
          bottom = box.top >= bottom - 1 ? box.bottom : Math.max(bottom, box.bottom);
        }
        return lines;
      }, [from, to]);
      const row = (version) => page.locator(`tr[data-version="${version}"]`);
      const versionLines = (version) => lineCount(row(version).locator('> th'));
      for (const width of [1280, 390]) {
        await page.setViewportSize({width, height: width === 390 ? 844 : 900});
        assert.deepEqual(await layoutProblems(), [], `at ${width} px`);
        assert.equal(await versionLines('1.2.0-rc.1'), 1, `1.2.0-rc.1 breaks at ${width} px`);
        if (width === 1280) {
          for (const version of [buildVersion, longestWholeVersion]) {
            assert.equal(await versionLines(version), 1, `${version} breaks at ${width} px`);
          }
          // The time of publication takes at most two lines, and its date stays whole.
          const published = row(longestWholeVersion).locator('td.published');
          assert.ok(await lineCount(published) <= 2, `the publication time takes ${await lineCount(published)} lines`);
          assert.equal(await lineCount(published, 0, 10), 1, `the date of ${await published.innerText()} breaks`);
        }
        await shot(`package-long-${width}.png`);
        // The confirmation stands in the row that shows the version, so it need not repeat it: it
        // takes at most two lines at 1280 px while its accessible name still says what it yanks.
        for (const version of [fiftyVersion, longestWholeVersion, longVersion]) {
          await row(version).getByRole('button', {name: 'Yank', exact: true}).click();
          const confirm = row(version).getByRole('button', {name: `Yank ${version}?`, exact: true});
          await confirm.waitFor();
          assert.deepEqual(await layoutProblems(), [], `with the confirmation at ${width} px`);
          if (width === 1280) {
            const actions = row(version).locator('td.row-actions');
            assert.ok(await lineCount(actions) <= 2, `the confirmation for ${version} takes ${await lineCount(actions)} lines`);
          }
          if (version === fiftyVersion) await shot(`package-long-confirm-${width}.png`);
          await row(version).getByRole('button', {name: 'Cancel'}).click();
        }
      }
      await page.goto(`${registry.base}/#/packages`);
      await page.getByRole('link', {name}).waitFor();
      assert.deepEqual(await layoutProblems(), [], 'the package list at 390 px');
      await shot('packages-long-390.png');
      await page.setViewportSize({width: 1280, height: 900});

      // Pages past the end show the last page, and the location says which.
      await page.goto(`${registry.base}/#/package/${name}?page=99`);
      await page.locator('tr[data-version="1.0.0"]').waitFor();
      assert.equal(await page.evaluate(() => location.hash), `#/package/${name}`);
      await page.goto(`${registry.base}/#/packages?page=99`);
      await page.getByText('Packages 1–2 of 2.').waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/packages');
      await logOut();
      watch.check();
    });

    await t.test('after a change on a phone the place, the focus and the message stay with the row', async () => {
      await logIn('admin', adminPassword);
      placeToken = await mintPublishToken('place publish');
      const name = 'place-lib';
      const archive = tarArchive(scratch);
      const archiveDigest = createHash('sha256').update(archive).digest('hex');
      // Twenty releases: on a phone each stands as a block of several lines, so the oldest is far down.
      for (let minor = 19; minor >= 0; minor -= 1) {
        const answer = await fetch(`${registry.base}/api/v1/packages/${name}/1.${minor}.0`, {
          method: 'PUT', headers: {authorization: `Bearer ${placeToken}`, 'x-content-sha256': archiveDigest}, body: archive});
        assert.equal(answer.status, 201, await answer.text());
      }
      await page.setViewportSize({width: 390, height: 844});
      await page.goto(`${registry.base}/#/package/${name}`);
      const row = page.locator('tr[data-version="1.0.0"]');
      const yank = row.getByRole('button', {name: 'Yank', exact: true});
      const unyank = row.getByRole('button', {name: 'Unyank', exact: true});
      await yank.scrollIntoViewIfNeeded();
      const before = await placeOf(yank);
      assert.ok(before.scrollY > 2000, `the row is only ${before.scrollY} px down`);
      // The control stays focused, at the height where it stood, in view and not under the message,
      // which is announced by the given live region.
      const assertPlace = async (control, before, role, message) => {
        await page.getByRole(role).filter({hasText: message}).waitFor();
        const after = await placeOf(control);
        assert.ok(after.focused, `the focus is on ${after.active}`);
        assert.ok(Math.abs(after.top - before.top) <= 1, `the control moved from ${before.top} to ${after.top} px`);
        assert.ok(after.top >= after.noticeBottom && after.bottom <= after.height,
          `the control at ${after.top}–${after.bottom} px, the message down to ${after.noticeBottom} px`);
        // The message is in the window, above the control (stuck to the top far down the page).
        const shown = await page.locator('#notice').boundingBox();
        assert.ok(shown.y >= 0 && shown.y + shown.height <= after.top, `the message at ${shown.y} px, ${shown.height} px high`);
      };
      await yank.click();
      await row.getByRole('button', {name: 'Yank 1.0.0?'}).click();
      await assertPlace(unyank, before, 'status', `Release ${name}@1.0.0 yanked.`);
      await row.locator('.badge-yanked').waitFor();
      // What the phone shows: the row, its new button focused, the message above it.
      await page.screenshot({path: join(shots, 'package-yanked-phone.png')});
      // From the keyboard: Enter on the focused Unyank gives the focus to the new Yank.
      await page.keyboard.press('Enter');
      await assertPlace(yank, before, 'status', `Release ${name}@1.0.0 restored (unyanked).`);
      // A refused change keeps the row as it was, the focus on its button, and raises an alert.
      const yankPath = `/api/v1/packages/${name}/1.0.0/yank`;
      await page.route(`**${yankPath}`, (route) => route.fulfill({status: 409, contentType: 'application/json',
        body: JSON.stringify({error: {code: 'conflict', message: 'refused by the test'}})}));
      watch.expectRefusals([409, yankPath]);
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await assertPlace(yank, before, 'alert', '409 conflict: refused by the test');
      assert.equal(await page.getByRole('status').filter({hasText: 'restored'}).count(), 0);
      await page.unroute(`**${yankPath}`);

      // Saving a user keeps the focus on "Save user", where it stood.
      await page.goto(`${registry.base}/#/users`);
      await page.getByText(/^\d+ users\.$/).waitFor();
      await page.getByLabel('User name').fill('pat');
      await page.getByLabel('Password', {exact: true}).fill('pat-pass-1');
      const save = page.getByRole('button', {name: 'Save user'});
      await save.scrollIntoViewIfNeeded();
      const beforeSave = await placeOf(save);
      await save.click();
      await assertPlace(save, beforeSave, 'status', 'User pat saved with the role reader.');
      await page.locator('table.users td', {hasText: /^pat$/}).waitFor();
      // Dismissing the message leaves the focus in the page.
      await page.getByRole('button', {name: 'Dismiss'}).click();
      assert.equal(await page.locator('#notice').isVisible(), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('the System page shows the count of each queue list and its first 100 keys', async () => {
      await logIn('admin', adminPassword);
      const keys = Array.from({length: 105}, (_, index) => createHash('sha256').update(`action ${index}`).digest('hex'));
      const post = (path, body) => fetch(`${registry.base}${path}`, {method: 'POST',
        headers: {authorization: `Bearer ${placeToken}`, 'content-type': 'application/json'}, body: JSON.stringify(body)});
      const queued = await post('/api/v1/queue', {action_keys: keys});
      assert.equal(queued.status, 200, await queued.text());
      for (const key of keys.slice(0, 2)) {
        const lease = await post('/api/v1/queue/lease', {});
        assert.equal((await lease.json()).action_key, key);
      }
      await page.getByRole('link', {name: 'System'}).click();
      await page.locator('#queue-pending', {hasText: 'Pending (103)'}).waitFor();
      const shown = (list) => page.locator(`#${list}-keys code.digest`).evaluateAll((codes) => codes.map((code) => code.title));
      assert.deepEqual(await shown('pending'), keys.slice(2, 102));
      assert.equal(await page.locator('#pending-more').innerText(), 'and 3 more');
      assert.equal(await page.locator('#queue-leased').innerText(), 'Leased (2)');
      assert.deepEqual(await shown('leased'), [...keys.slice(0, 2)].sort());
      assert.equal(await page.locator('#leased-more').count(), 0);
      await shot('system-queue.png');
      await logOut();
      watch.check();
    });

    await t.test('a question to confirm stands where its button was, and a second click there confirms', async () => {
      await logIn('admin', adminPassword);
      const tokenId = await page.evaluate(async () => (await (await fetch('/api/v1/tokens')).json()).tokens
        .find((token) => !token.revoked).token_id);
      // What arming may not change: the page's height, every row's height and every column's width.
      const layout = (table) => page.evaluate((name) => ({
        height: document.documentElement.scrollHeight,
        rows: [...document.querySelectorAll(`table.${name} > tbody > tr`)].map((tr) => tr.getBoundingClientRect().height),
        columns: [...document.querySelectorAll(`table.${name} > thead th`)].map((th) => th.getBoundingClientRect().width),
      }), table);
      // A release at each width, yanked by two clicks at one point; a token row, whose question is
      // only cancelled (the next test revokes the tokens).
      const cases = [
        {width: 1280, height: 900, hash: '#/package/place-lib', table: 'releases', key: 'version', id: '1.10.0', label: 'Yank',
          question: 'Yank 1.10.0?', done: 'Release place-lib@1.10.0 yanked.', shot: 'package-confirm-in-place-1280.png'},
        {width: 390, height: 844, hash: '#/package/place-lib', table: 'releases', key: 'version', id: '1.11.0', label: 'Yank',
          question: 'Yank 1.11.0?', done: 'Release place-lib@1.11.0 yanked.', shot: 'package-confirm-in-place-390.png'},
        {width: 1280, height: 900, hash: '#/tokens', table: 'tokens', key: 'token-id', id: tokenId, label: 'Revoke',
          question: /^Revoke ".*"\?$/, shot: 'tokens-confirm-in-place-1280.png'},
      ];
      for (const {width, height, hash, table, key, id, label, question, done, shot: file} of cases) {
        await page.setViewportSize({width, height});
        await page.goto(`${registry.base}/${hash}`);
        const row = page.locator(`tr[data-${key}="${id}"]`);
        const button = row.getByRole('button', {name: label, exact: true});
        await button.scrollIntoViewIfNeeded();
        const before = await layout(table);
        const box = await button.boundingBox();
        await button.click();
        const asking = row.getByRole('button', {name: question, exact: true});
        assert.deepEqual(await asking.boundingBox(), box, `the question in ${table} moved at ${width} px`);
        assert.deepEqual(await layout(table), before, `the question changed the layout of ${table} at ${width} px`);
        const cancel = await row.getByRole('button', {name: 'Cancel'}).boundingBox();
        assert.ok(cancel.x >= box.x + box.width && cancel.x + cancel.width <= width && Math.abs(cancel.y - box.y) < box.height,
          `the Cancel at ${JSON.stringify(cancel)} beside the question at ${JSON.stringify(box)}`);
        await page.screenshot({path: join(shots, file), fullPage: width > 390});
        // Cancel gives the focus back to the button, and leaves the layout as it was.
        await row.getByRole('button', {name: 'Cancel'}).click();
        assert.ok((await placeOf(button)).focused, `the focus is on ${(await placeOf(button)).active}`);
        assert.deepEqual(await layout(table), before, `Cancel changed the layout of ${table} at ${width} px`);
        if (!done) continue;
        // Two clicks at the same point do what the button offers, in this row.
        const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
        await page.mouse.click(x, y);
        await asking.waitFor();
        await page.mouse.click(x, y);
        await notice.getByText(done).waitFor();
        await row.locator('.badge-yanked').waitFor();
      }
      await page.setViewportSize({width: 1280, height: 900});
      watch.check();
    });

    await t.test('after Remove, Save changes and Revoke the focus goes on to the next row or the list\'s heading', async () => {
      await page.goto(`${registry.base}/#/package/place-lib`);
      for (const owner of ['alice', 'rita']) {
        await page.getByLabel('Add owner (user name)').fill(owner);
        await page.getByRole('button', {name: 'Add owner'}).click();
        await notice.getByText(`${owner} is now an owner of place-lib.`).waitFor();
      }
      const focused = () => page.evaluate(() => {
        const active = document.activeElement;
        return `${active.tagName} ${active.getAttribute('aria-label') || active.textContent}`;
      });
      // Owners admin, alice, rita: alice's place goes to rita's Remove; from the keyboard, rita goes
      // too, and the last owner, who has no Remove, leaves the focus on the list's heading.
      const removeOf = (owner) => page.locator('.owners li', {hasText: owner}).getByRole('button');
      await removeOf('alice').click();
      await page.getByRole('button', {name: 'Remove alice?'}).click();
      await notice.getByText('alice is no longer an owner of place-lib.').waitFor();
      assert.ok((await placeOf(removeOf('rita'))).focused, `the focus is on ${(await placeOf(removeOf('rita'))).active}`);
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await notice.getByText('rita is no longer an owner of place-lib.').waitFor();
      assert.equal(await focused(), 'H2 Owners');

      // Saving the package keeps its form open and the focus on Save changes, where it stood.
      await page.getByText('Edit description and visibility').click();
      await page.getByLabel('Description').fill('Kept in place');
      const save = page.getByRole('button', {name: 'Save changes'});
      const beforeSave = await placeOf(save);
      await save.click();
      await notice.getByText('Package place-lib updated.').waitFor();
      assert.equal(await page.locator('#package-description').innerText(), 'Kept in place');
      const afterSave = await placeOf(save);
      assert.ok(afterSave.focused, `the focus is on ${afterSave.active}`);
      assert.ok(Math.abs(afterSave.top - beforeSave.top) <= 1, `Save changes moved from ${beforeSave.top} to ${afterSave.top} px`);

      // A revoked token keeps its row without a Revoke: the focus goes to the next active token's,
      // and after the last one to the list's heading.
      await page.getByRole('link', {name: 'API tokens'}).click();
      await page.locator('table.tokens').waitFor();
      const active = await page.locator('table.tokens tbody tr', {has: page.getByRole('button', {name: 'Revoke'})})
        .evaluateAll((rows) => rows.map((row) => row.dataset.tokenId));
      assert.ok(active.length >= 2, `active tokens: ${active}`);
      for (const [index, id] of active.entries()) {
        const row = page.locator(`tr[data-token-id="${id}"]`);
        await row.getByRole('button', {name: 'Revoke'}).click();
        await row.getByRole('button', {name: /^Revoke .*\?$/}).click();
        await notice.getByText(`Token ${id} revoked.`).waitFor();
        await row.locator('.badge-yanked', {hasText: 'revoked'}).waitFor();
        if (index + 1 < active.length) {
          const next = page.locator(`tr[data-token-id="${active[index + 1]}"]`).getByRole('button', {name: 'Revoke'});
          assert.ok((await placeOf(next)).focused, `the focus is on ${(await placeOf(next)).active}`);
        } else {
          assert.equal(await focused(), 'H2 Tokens');
        }
      }
      await logOut();
      watch.check();
    });

    await t.test('a change that the registry keeps although its save failed shows as it now is', async () => {
      await logIn('admin', adminPassword);
      // The request reaches the registry and is done; its answer then says what a failed (or not
      // confirmed) save answers: 500, the error, and the members of the success beside it.
      const keptOnce = (path, code) => page.route(`**${path}`, async (route) => {
        const done = await route.fetch();
        const members = await done.json();
        await route.fulfill({status: 500, contentType: 'application/json',
          body: JSON.stringify({error: {code, message: 'the change is in force (test)'}, ...members})});
      }, {times: 1});
      const banner = (code) => notice.getByText(`500 ${code}: the change is in force (test)`).waitFor();

      // A token minted while its save is not confirmed exists: its secret is shown, with the warning.
      await page.getByRole('link', {name: 'API tokens'}).click();
      await keptOnce('/api/v1/tokens', 'metadata_commit_unknown');
      watch.expectRefusals([500, '/api/v1/tokens']);
      await page.getByLabel('Label').fill('kept token');
      await page.getByRole('button', {name: 'Mint token'}).click();
      await banner('metadata_commit_unknown');
      const kept = await page.getByLabel('Token secret').inputValue();
      assert.match(kept, /^.{8}[0-9a-f]{48}$/);
      assert.equal(await page.locator('#new-token-warning').innerText(),
        'This token works, but the registry says: the change is in force (test).');
      const keptId = (await page.locator('#secret-title').innerText()).replace('New token ', '');
      await page.locator(`tr[data-token-id="${keptId}"] .badge-ok`).waitFor();
      const works = await fetch(`${registry.base}/api/v1/tokens`, {headers: {authorization: `Bearer ${kept}`}});
      assert.equal(works.status, 200);
      await shot('token-kept-unconfirmed.png');
      await page.getByRole('button', {name: 'I have stored it'}).click();

      // A revocation whose save failed is in force: the row says revoked.
      const row = page.locator(`tr[data-token-id="${keptId}"]`);
      await keptOnce(`/api/v1/tokens/${keptId}`, 'metadata_commit_failed');
      watch.expectRefusals([500, `/api/v1/tokens/${keptId}`]);
      await row.getByRole('button', {name: 'Revoke'}).click();
      await row.getByRole('button', {name: 'Revoke "kept token"?'}).click();
      await banner('metadata_commit_failed');
      await row.locator('.badge-yanked', {hasText: 'revoked'}).waitFor();

      // A yank not confirmed, and an owner's removal not saved, show on the package's page.
      await page.goto(`${registry.base}/#/package/place-lib`);
      await page.getByLabel('Add owner (user name)').fill('rita');
      await page.getByRole('button', {name: 'Add owner'}).click();
      await notice.getByText('rita is now an owner of place-lib.').waitFor();
      const release = page.locator('tr[data-version="1.2.0"]');
      await keptOnce('/api/v1/packages/place-lib/1.2.0/yank', 'metadata_commit_unknown');
      watch.expectRefusals([500, '/api/v1/packages/place-lib/1.2.0/yank']);
      await release.getByRole('button', {name: 'Yank', exact: true}).click();
      await release.getByRole('button', {name: 'Yank 1.2.0?'}).click();
      await banner('metadata_commit_unknown');
      await release.locator('.badge-yanked').waitFor();
      await release.getByRole('button', {name: 'Unyank'}).waitFor();
      await keptOnce('/api/v1/packages/place-lib/owners/rita', 'metadata_commit_failed');
      watch.expectRefusals([500, '/api/v1/packages/place-lib/owners/rita']);
      await page.locator('.owners li', {hasText: 'rita'}).getByRole('button', {name: 'Remove', exact: true}).click();
      await page.getByRole('button', {name: 'Remove rita?'}).click();
      await banner('metadata_commit_failed');
      await page.locator('.owners li', {hasText: 'rita'}).waitFor({state: 'detached'});
      // A save that failed and was undone (no members beside the error) leaves the form as it was.
      await page.route('**/api/v1/packages/place-lib/owners/rita', (route) => route.fulfill({status: 500,
        contentType: 'application/json', body: JSON.stringify({error: {code: 'metadata_commit_failed', message: 'not saved (test)'}})}),
      {times: 1});
      watch.expectRefusals([500, '/api/v1/packages/place-lib/owners/rita']);
      await page.getByLabel('Add owner (user name)').fill('rita');
      await page.getByRole('button', {name: 'Add owner'}).click();
      await notice.getByText('500 metadata_commit_failed: not saved (test)').waitFor();
      assert.equal(await page.getByLabel('Add owner (user name)').inputValue(), 'rita');
      assert.deepEqual(await page.locator('.owners li .mono').allInnerTexts(), ['admin']);

      // A user replaced although the save failed: the form is emptied and the list shows the new role.
      await page.goto(`${registry.base}/#/users`);
      await page.getByRole('row', {name: 'mallory publisher active'}).waitFor();
      watch.expectRefusals([500, '/api/v1/users']);
      await page.getByLabel('User name').fill('mallory');
      await page.getByLabel('Password', {exact: true}).fill('mallory-pass-2');
      await page.getByLabel('Role').selectOption('reader');
      watch.expectRefusals([409, '/api/v1/users']);
      await page.getByRole('button', {name: 'Save user'}).click();
      await page.getByRole('button', {name: 'Replace user'}).waitFor();
      await keptOnce('/api/v1/users', 'metadata_commit_failed');
      await page.getByRole('button', {name: 'Replace user'}).click();
      await banner('metadata_commit_failed');
      await page.getByRole('row', {name: 'mallory reader active'}).waitFor();
      assert.equal(await page.getByLabel('User name').inputValue(), '');
      assert.equal(await page.getByRole('button', {name: 'Save user'}).count(), 1);
      await logOut();
      watch.check();
    });

    await t.test('a session ended in another tab signs this one out', async () => {
      await logIn('admin', adminPassword);
      await page.getByRole('link', {name: 'Users'}).click();
      await page.getByText(/^\d+ users\.$/).waitFor();
      const other = await context.newPage();
      await other.goto(`${registry.base}/#/packages`);
      await other.getByRole('button', {name: 'Log out'}).click();
      await other.getByRole('heading', {name: 'Log in'}).waitFor();
      await other.close();
      // Both a list and a change find out, with no cookie to send: each leads to the login form.
      watch.expectRefusals([401, '/api/v1/tokens']);
      await page.locator('#nav').getByRole('link', {name: 'API tokens'}).click();
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      assert.equal(await page.getByText(/Loading/).count(), 0);
      assert.equal(await page.locator('#who').isVisible(), false);
      assert.equal(await page.locator('#login-notice').innerText(),
        'Your session has ended (it expired, you logged out in another tab, or the registry was restarted). Please log in again.');
      await logIn('admin', adminPassword);
      await page.getByRole('link', {name: 'API tokens'}).click();
      await page.getByLabel('Label').fill('ended elsewhere');
      const other2 = await context.newPage();
      await other2.goto(`${registry.base}/#/packages`);
      await other2.getByRole('button', {name: 'Log out'}).click();
      await other2.getByRole('heading', {name: 'Log in'}).waitFor();
      await other2.close();
      watch.expectRefusals([401, '/api/v1/tokens']);
      await page.getByRole('button', {name: 'Mint token'}).click();
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      assert.match(await page.locator('#login-notice').innerText(), /^Your session has ended .*, so your last action was not done\./);
      assert.equal(await notice.isVisible(), false);
      watch.check();
    });

    await t.test('while Mint token and Log in wait for the registry the focus stays on the button', async () => {
      const activeName = () => page.evaluate(() => `${document.activeElement.tagName} ${document.activeElement.textContent}`);
      // A slow login: the button keeps the focus and the form cannot be sent twice.
      let logins = 0;
      await page.route('**/api/v1/auth/login', async (route) => {
        logins += 1;
        await new Promise((done) => setTimeout(done, 1500));
        await route.continue();
      }, {times: 1});
      await page.getByLabel('User name').fill('admin');
      await page.getByLabel('Password').fill(adminPassword);
      const logInButton = page.getByRole('button', {name: 'Log in'});
      await logInButton.click();
      await page.waitForFunction(() => document.activeElement.getAttribute('aria-disabled') === 'true');
      assert.equal(await activeName(), 'BUTTON Log in');
      await page.keyboard.press('Enter');
      await page.locator('#who-name', {hasText: 'admin'}).waitFor();
      assert.equal(logins, 1);

      // A slow Mint that fails: the focus stays on the button throughout and after the message.
      await page.getByRole('link', {name: 'API tokens'}).click();
      await page.getByLabel('Label').fill('slow token');
      await page.route('**/api/v1/tokens', async (route) => {
        if (route.request().method() !== 'POST') return route.fallback();
        await new Promise((done) => setTimeout(done, 1500));
        return route.fulfill({status: 403, contentType: 'application/json',
          body: JSON.stringify({error: {code: 'forbidden', message: 'refused by the test'}})});
      });
      watch.expectRefusals([403, '/api/v1/tokens']);
      await page.getByRole('button', {name: 'Mint token'}).click();
      await page.waitForFunction(() => document.activeElement.getAttribute('aria-disabled') === 'true');
      assert.equal(await activeName(), 'BUTTON Mint token');
      await notice.getByText('403 forbidden: refused by the test').waitFor();
      assert.equal(await activeName(), 'BUTTON Mint token');
      await page.unroute('**/api/v1/tokens');
      watch.check();
    });

    await t.test('a question takes a click of its own, Escape withdraws it, and nothing is sent twice', async () => {
      const changes = [];
      const note = (request) => {
        if (request.method() !== 'GET' && request.url().includes('/api/v1/')) changes.push(`${request.method()} ${new URL(request.url()).pathname}`);
      };
      page.on('request', note);
      await mintPublishToken('double click');
      const tokenRow = page.locator('tr', {hasText: 'double click'});
      await page.goto(`${registry.base}/#/package/place-lib`);
      await page.getByLabel('Add owner (user name)').fill('rita');
      const ownerAdds = () => page.evaluate(async () => (await (await fetch('/api/v1/audit?action=package.owner_add&limit=2000')).json())
        .audits.filter((entry) => entry.target === 'place-lib:rita').length);
      const addsBefore = await ownerAdds();
      changes.length = 0;
      // A double-click on Add owner adds once, and records it once.
      await page.getByRole('button', {name: 'Add owner'}).dblclick();
      await notice.getByText('rita is now an owner of place-lib.').waitFor();
      assert.deepEqual(changes, ['PUT /api/v1/packages/place-lib/owners/rita']);
      assert.equal(await ownerAdds(), addsBefore + 1);

      // A double-click on Yank, Remove or Revoke only asks; Escape withdraws the question and gives
      // the focus back to the button.
      const cases = [
        {hash: '#/package/place-lib', scope: page.locator('tr[data-version="1.3.0"]'), label: 'Yank', question: 'Yank 1.3.0?'},
        {hash: '#/package/place-lib', scope: page.locator('.owners li', {hasText: 'rita'}), label: 'Remove', question: 'Remove rita?'},
        {hash: '#/tokens', scope: tokenRow, label: 'Revoke', question: 'Revoke "double click"?'},
      ];
      for (const {hash, scope, label, question} of cases) {
        await page.goto(`${registry.base}/${hash}`);
        const button = scope.getByRole('button', {name: label, exact: true});
        await button.dblclick();
        await scope.getByRole('button', {name: question}).waitFor();
        await page.keyboard.press('Escape');
        await button.waitFor();
        assert.equal(await scope.getByRole('button', {name: 'Cancel'}).count(), 0, `${label}: the Cancel is still offered`);
        assert.ok((await placeOf(button)).focused, `${label}: the focus is on ${(await placeOf(button)).active}`);
      }
      assert.deepEqual(changes, ['PUT /api/v1/packages/place-lib/owners/rita']);

      // A click on a button whose request is in flight does nothing: one DELETE, no new question.
      await page.goto(`${registry.base}/#/package/place-lib`);
      await page.route('**/api/v1/packages/place-lib/owners/rita', async (route) => {
        await new Promise((done) => setTimeout(done, 1500));
        await route.continue();
      }, {times: 1});
      const rita = page.locator('.owners li', {hasText: 'rita'});
      const remove = rita.getByRole('button', {name: 'Remove', exact: true});
      const box = await remove.boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await page.mouse.click(x, y);
      await page.mouse.click(x, y);
      await page.waitForFunction(() => document.querySelector('.owners [aria-disabled="true"]') !== null);
      await page.mouse.click(x, y);
      assert.equal(await rita.getByRole('button', {name: 'Remove rita?'}).count(), 0);
      await notice.getByText('rita is no longer an owner of place-lib.').waitFor();
      page.off('request', note);
      assert.deepEqual(changes.slice(1), ['DELETE /api/v1/packages/place-lib/owners/rita']);
      watch.check();
    });

    await t.test('Remove and Replace user ask where their button was, at 390 and 1280 px', async () => {
      await page.goto(`${registry.base}/#/package/place-lib`);
      for (const {width, height} of [{width: 390, height: 844}, {width: 1280, height: 900}]) {
        await page.setViewportSize({width, height});
        await page.goto(`${registry.base}/#/package/place-lib`);
        await page.getByLabel('Add owner (user name)').fill('carol390');
        watch.expectRefusals([404, '/api/v1/packages/place-lib/owners/carol390']);
        await page.getByRole('button', {name: 'Add owner'}).click();
        await notice.getByText('404 not_found: user \'carol390\' not found').waitFor();
        await page.getByLabel('Add owner (user name)').fill('rita');
        await page.getByRole('button', {name: 'Add owner'}).click();
        await notice.getByText('rita is now an owner of place-lib.').waitFor();
        const owner = page.locator('.owners li', {hasText: 'rita'});
        const remove = owner.getByRole('button', {name: 'Remove', exact: true});
        const box = await remove.boundingBox();
        await remove.click();
        assert.deepEqual(await owner.getByRole('button', {name: 'Remove rita?'}).boundingBox(), box, `the question moved at ${width} px`);
        const cancel = await owner.getByRole('button', {name: 'Cancel'}).boundingBox();
        assert.ok(cancel.x >= box.x + box.width && cancel.x + cancel.width <= width, `the Cancel at ${JSON.stringify(cancel)}`);
        await page.screenshot({path: join(shots, `owner-confirm-in-place-${width}.png`)});
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await notice.getByText('rita is no longer an owner of place-lib.').waitFor();

        await page.goto(`${registry.base}/#/users`);
        await page.getByText(/^\d+ users\.$/).waitFor();
        await page.getByLabel('User name').fill('pat');
        await page.getByLabel('Password', {exact: true}).fill(`pat-pass-${width}`);
        const save = page.getByRole('button', {name: 'Save user'});
        const saveBox = await save.boundingBox();
        // A double-click only asks (the registry answers that pat exists); the question stands where
        // the button was, its warning below.
        watch.expectRefusals([409, '/api/v1/users'], [409, '/api/v1/users']);
        await save.dblclick();
        const replace = page.getByRole('button', {name: 'Replace user'});
        const replaceBox = await replace.boundingBox();
        assert.deepEqual([replaceBox.x, replaceBox.y], [saveBox.x, saveBox.y], `Replace user moved at ${width} px`);
        const warning = await page.locator('#replace-warning').boundingBox();
        assert.ok(warning.y >= replaceBox.y + replaceBox.height, `the warning at ${warning.y} px, the button down to ${replaceBox.y + replaceBox.height}`);
        await page.screenshot({path: join(shots, `users-replace-${width}.png`)});
        await page.keyboard.press('Escape');
        await save.waitFor();
        assert.equal(await page.locator('#replace-warning').isVisible(), false);
        await save.click();
        await replace.waitFor();
        await page.mouse.click(saveBox.x + saveBox.width / 2, saveBox.y + saveBox.height / 2);
        await notice.getByText('User pat saved with the role reader.').waitFor();
      }
      watch.check();
    });

    await t.test('a name or a filter of 150 characters does not widen the page', async () => {
      const long = `w${'x'.repeat(149)}`;
      await page.getByLabel('User name').fill(long);
      await page.getByLabel('Password', {exact: true}).fill('long-pass-1');
      await page.getByRole('button', {name: 'Save user'}).click();
      await notice.getByText(`User ${long} saved with the role reader.`).waitFor();
      await page.goto(`${registry.base}/#/package/place-lib`);
      await page.getByLabel('Add owner (user name)').fill(long);
      await page.getByRole('button', {name: 'Add owner'}).click();
      await notice.getByText(`${long} is now an owner of place-lib.`).waitFor();
      const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      for (const {width, height} of [{width: 390, height: 844}, {width: 1280, height: 900}]) {
        await page.setViewportSize({width, height});
        await page.goto(`${registry.base}/#/package/place-lib`);
        const owner = page.locator('.owners li', {hasText: long});
        await owner.getByRole('button', {name: 'Remove', exact: true}).click();
        await owner.getByRole('button', {name: `Remove ${long}?`}).waitFor();
        assert.ok(await overflow() <= 0, `the owners scroll sideways by ${await overflow()} px at ${width} px`);
        await page.screenshot({path: join(shots, `owner-long-${width}.png`), fullPage: true});
        await page.keyboard.press('Escape');
        await page.goto(`${registry.base}/#/users`);
        await page.getByRole('cell', {name: long}).waitFor();
        assert.ok(await overflow() <= 0, `the users scroll sideways by ${await overflow()} px at ${width} px`);
        await page.goto(`${registry.base}/#/packages`);
        await page.getByLabel('Filter packages').fill('q'.repeat(150));
        await page.getByRole('button', {name: 'Filter'}).click();
        await page.getByText(/^No package matches/).waitFor();
        assert.ok(await overflow() <= 0, `the filtered list scrolls sideways by ${await overflow()} px at ${width} px`);
        await page.screenshot({path: join(shots, `packages-filter-long-${width}.png`), fullPage: true});
      }
      await logOut();
      watch.check();
    });

    // A session of this test's own, from outside the browser: the API calls that set the stage.
    const apiSession = async (username, password) => {
      const answer = await fetch(`${registry.base}/api/v1/auth/login`, {method: 'POST',
        headers: {'content-type': 'application/json'}, body: JSON.stringify({username, password})});
      assert.equal(answer.status, 200, `login of ${username}`);
      const cookie = answer.headers.get('set-cookie').split(';')[0];
      const csrf = (await answer.json()).csrf_token;
      return async (method, path, body) => {
        const sent = await fetch(`${registry.base}${path}`, {method,
          headers: {cookie, 'x-csrf-token': csrf, 'content-type': 'application/json'},
          body: body === undefined ? undefined : JSON.stringify(body)});
        return {status: sent.status, body: await sent.json()};
      };
    };
    const loginStatus = async (username, password) => (await fetch(`${registry.base}/api/v1/auth/login`, {method: 'POST',
      headers: {'content-type': 'application/json'}, body: JSON.stringify({username, password})})).status;

    await t.test('replacing a user the list does not show asks too: the registry says who exists', async () => {
      const api = await apiSession('admin', adminPassword);
      await logIn('admin', adminPassword);
      for (const {width, height} of [{width: 390, height: 844}, {width: 1280, height: 900}]) {
        await page.setViewportSize({width, height});
        await page.goto(`${registry.base}/#/users`);
        await page.getByText(/^\d+ users\.$/).waitFor();
        // Another administrator adds a user after this page drew its list.
        const unlisted = `late-${width}`;
        assert.equal((await api('POST', '/api/v1/users', {username: unlisted, password: 'late-pass-1', role: 'publisher'})).status, 201);
        assert.equal(await page.getByRole('cell', {name: unlisted, exact: true}).count(), 0, `${unlisted} is listed`);
        await page.getByLabel('User name').fill(unlisted);
        await page.getByLabel('Password', {exact: true}).fill(`replaced-${width}`);
        watch.expectRefusals([409, '/api/v1/users']);
        await page.getByRole('button', {name: 'Save user'}).click();
        await page.getByRole('button', {name: 'Replace user'}).waitFor();
        assert.match(await page.locator('#replace-warning').innerText(), new RegExp(`^The user ${unlisted} exists: saving replaces`));
        // Asked, and nothing changed yet.
        assert.equal(await loginStatus(unlisted, 'late-pass-1'), 200);
        await shot(`users-replace-unlisted-${width}.png`);
        await page.getByRole('button', {name: 'Replace user'}).click();
        await notice.getByText(`User ${unlisted} saved with the role reader.`).waitFor();
        assert.equal(await loginStatus(unlisted, `replaced-${width}`), 200);
        // A new name is saved with one click.
        await page.getByLabel('User name').fill(`zz-new-${width}`);
        await page.getByLabel('Password', {exact: true}).fill('zz-pass-1');
        await page.getByRole('button', {name: 'Save user'}).click();
        await notice.getByText(`User zz-new-${width} saved with the role reader.`).waitFor();
      }
      // Switched off: the user can no longer log in.
      await page.getByLabel('User name').fill('late-390');
      await page.getByLabel('Password', {exact: true}).fill('late-pass-2');
      await page.getByLabel('Active').uncheck();
      watch.expectRefusals([409, '/api/v1/users']);
      await page.getByRole('button', {name: 'Save user'}).click();
      await page.getByRole('button', {name: 'Replace user'}).click();
      await notice.getByText('User late-390 saved with the role reader, switched off.').waitFor();
      await page.getByRole('row', {name: 'late-390 reader inactive'}).waitFor();
      assert.equal(await loginStatus('late-390', 'late-pass-2'), 401);
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('a logout in another tab signs this one out at its next read, at 390 and 1280 px', async () => {
      for (const {width, height} of [{width: 390, height: 844}, {width: 1280, height: 900}]) {
        await page.setViewportSize({width, height});
        await logIn('admin', adminPassword);
        await page.locator('#nav').getByRole('link', {name: 'Packages'}).click();
        await page.getByRole('link', {name: 'place-lib', exact: true}).waitFor();
        const other = await context.newPage();
        await other.goto(`${registry.base}/#/packages`);
        await other.getByRole('button', {name: 'Log out'}).click();
        await other.getByRole('heading', {name: 'Log in'}).waitFor();
        await other.close();
        // The package list is one an anonymous caller may read too: the page must not show it as such.
        watch.expectRefusals([401, '/api/v1/packages']);
        await page.getByLabel('Filter packages').fill('lib');
        await page.getByRole('button', {name: 'Filter'}).click();
        await page.getByRole('heading', {name: 'Log in'}).waitFor();
        assert.equal(await page.locator('#who').isVisible(), false);
        assert.equal(await page.locator('#login-notice').innerText(),
          'Your session has ended (it expired, you logged out in another tab, or the registry was restarted). Please log in again.');
        await shot(`session-ended-elsewhere-${width}.png`);
      }
      await page.setViewportSize({width: 1280, height: 900});
      watch.check();
    });

    await t.test('a tab whose session another tab replaced by a member\'s returns to the login form', async () => {
      // Tab B (a second page of the same browser, sharing its cookies) logs out and logs in as rita.
      const replaceInOtherTab = async () => {
        const other = await context.newPage();
        await other.goto(`${registry.base}/#/packages`);
        await other.getByRole('button', {name: 'Log out'}).click();
        await other.getByLabel('User name').fill('rita');
        await other.getByLabel('Password').fill('rita-pass-1');
        await other.getByRole('button', {name: 'Log in'}).click();
        await other.locator('#who-name', {hasText: 'rita'}).waitFor();
        await other.close();
      };
      const whoTheBrowserIs = () => page.evaluate(async () => (await (await fetch('/api/v1/auth/me')).json()).username);
      const loginNotice = () => page.locator('#login-notice').innerText();
      const cases = [
        {action: 'a read', refusals: [[401, '/api/v1/tokens']],
          act: () => page.locator('#nav').getByRole('link', {name: 'API tokens'}).click(),
          notice: 'Your session has ended: this browser has logged in again in another tab. Please log in again.'},
        {action: 'a change', refusals: [[403, '/api/v1/users'], [401, '/api/v1/auth/me']],
          act: async () => {
            await page.getByLabel('User name').fill('not-made');
            await page.getByLabel('Password', {exact: true}).fill('not-made-1');
            await page.getByRole('button', {name: 'Save user'}).click();
          },
          notice: 'Your session has ended: this browser has logged in again in another tab, so your last action ' +
            'was not done. Please log in again.'},
        {action: 'a logout', refusals: [[403, '/api/v1/auth/logout'], [401, '/api/v1/auth/me']],
          act: () => page.getByRole('button', {name: 'Log out'}).click(),
          notice: 'Your session had already ended: this browser has logged in again in another tab, and that ' +
            'session is still signed in. Log out there to end it.'},
      ];
      for (const {action, refusals, act, notice: said} of cases) {
        await logIn('admin', adminPassword);
        await page.getByRole('link', {name: 'Users'}).click();
        await page.getByText(/^\d+ users\.$/).waitFor();
        await replaceInOtherTab();
        watch.expectRefusals(...refusals);
        await act();
        await page.getByRole('heading', {name: 'Log in'}).waitFor();
        assert.equal(await page.locator('#who').isVisible(), false, action);
        assert.equal(await loginNotice(), said, action);
        assert.equal(await notice.isVisible(), false, action);
        // Nothing of rita's was shown as the administrator's, nor was her session ended.
        assert.equal(await whoTheBrowserIs(), 'rita', action);
        watch.check();
      }
      await shot('session-replaced-elsewhere.png');
    });

    await t.test('a refused logout is not reported as done', async () => {
      await logIn('admin', adminPassword);
      // The registry refuses the logout (it comes as from another site's page): the session holds,
      // so the page stays signed in and says why.
      await page.route('**/api/v1/auth/logout', async (route) => route.fulfill({response: await route.fetch({
        headers: {...await route.request().allHeaders(), origin: 'https://evil.example'}})}), {times: 1});
      watch.expectRefusals([403, '/api/v1/auth/logout']);
      await page.getByRole('button', {name: 'Log out'}).click();
      await notice.getByText('403 csrf_failed: change from another origin refused').waitFor();
      assert.equal(await page.locator('#who > span').innerText(), 'Signed in as admin (admin)');
      assert.equal(await page.getByRole('heading', {name: 'Log in'}).count(), 0);
      // Nor when the registry cannot be reached.
      await page.route('**/api/v1/auth/logout', (route) => route.abort('failed'), {times: 1});
      watch.expectConsoleErrors(/net::ERR_FAILED/);
      await page.getByRole('button', {name: 'Log out'}).click();
      await notice.getByText(/^network_error: the registry could not be reached/).waitFor();
      assert.equal(await page.locator('#who > span').innerText(), 'Signed in as admin (admin)');
      await shot('logout-refused.png');
      await logOut();
      assert.equal(await page.locator('#login-notice').innerText(), 'You are logged out.');
      watch.check();
    });

    await t.test('a list that fails to load shows the failure instead of "Loading"', async () => {
      await logIn('admin', adminPassword);
      // Each link leads to another view than the one shown, so that each click loads anew.
      await page.getByRole('link', {name: 'System'}).click();
      await page.getByRole('heading', {name: 'System', level: 1}).waitFor();
      const failing = [
        {link: 'Users', path: '/api/v1/users'},
        {link: 'API tokens', path: '/api/v1/tokens'},
        {link: 'Audit log', path: '/api/v1/audit'},
        {link: 'Packages', path: '/api/v1/packages'},
      ];
      for (const {link, path} of failing) {
        const fails = (url) => url.pathname === path;
        await page.route(fails, (route) => route.fulfill({status: 503, contentType: 'application/json',
          body: JSON.stringify({error: {code: 'service_unavailable', message: `${path} is unavailable`}})}), {times: 1});
        watch.expectRefusals([503, path]);
        await page.locator('#nav').getByRole('link', {name: link}).click();
        const failure = page.locator('#main .notice-error');
        await failure.waitFor();
        assert.equal(await failure.innerText(), `503 service_unavailable: ${path} is unavailable`, link);
        assert.equal(await page.getByText(/Loading/).count(), 0, link);
        assert.equal(await page.locator('#who > span').innerText(), 'Signed in as admin (admin)', link);
        await page.unroute(fails);
        watch.check();
      }
      await shot('list-failed.png');
      await logOut();
      watch.check();
    });

    await t.test('a change from another origin is refused as such, at 390 and 1280 px', async () => {
      await logIn('admin', adminPassword);
      for (const {width, height} of [{width: 390, height: 844}, {width: 1280, height: 900}]) {
        await page.setViewportSize({width, height});
        await page.getByRole('link', {name: 'API tokens'}).click();
        await page.getByLabel('Label').fill(`foreign ${width}`);
        // The request leaves as a foreign page's would: the session's cookie and token, another
        // Origin (sent from outside the browser, which keeps the Origin that it writes itself).
        await page.route('**/api/v1/tokens', async (route) => route.fulfill({response: await route.fetch({
          headers: {...await route.request().allHeaders(), origin: 'https://evil.example'}})}), {times: 1});
        watch.expectRefusals([403, '/api/v1/tokens']);
        await page.getByRole('button', {name: 'Mint token'}).click();
        await notice.getByText('403 csrf_failed: change from another origin refused').waitFor();
        await shot(`foreign-origin-${width}.png`);
      }
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('a long token label or user name wraps: every column stays in view, and short words whole, at 390 and 1280 px', async () => {
      // A long label beside short user names, then a long user name too.
      const long = `w${'x'.repeat(149)}`;
      const stages = [
        {who: 'admin', password: adminPassword, label: `m${'z'.repeat(149)}`},
        {who: long, password: 'long-pass-1', label: `l${'y'.repeat(149)}`},
      ];
      await logIn('admin', adminPassword);
      for (const [stage, {who, password, label}] of stages.entries()) {
        const api = await apiSession(who, password);
        assert.equal((await api('POST', '/api/v1/tokens', {label, scopes: ['read']})).status, 201);
        for (const {width, height} of [{width: 1280, height: 900}, {width: 390, height: 844}]) {
          await page.setViewportSize({width, height});
          // Loaded anew: the page may show the list from before the token was minted.
          await page.goto(`${registry.base}/#/tokens`);
          await page.reload();
          const row = page.locator('tr', {hasText: label});
          await row.waitFor();
          const wrap = await page.locator('#main .table-wrap').evaluate((element) => ({
            scroll: element.scrollWidth - element.clientWidth, right: element.getBoundingClientRect().right}));
          assert.ok(wrap.scroll <= 0, `the token table scrolls sideways by ${wrap.scroll} px at ${width} px`);
          const cells = await page.locator('table.tokens tbody tr').evaluateAll((rows) => rows.flatMap((tr) =>
            [...tr.cells].map((cell) => ({label: cell.dataset.label, right: cell.getBoundingClientRect().right,
              inner: cell.scrollWidth - cell.clientWidth}))));
          for (const cell of cells) {
            assert.ok(cell.right <= Math.min(width, wrap.right) + 0.5, `${cell.label} ends at ${cell.right} px at ${width} px`);
            assert.ok(cell.inner <= 0, `${cell.label} is clipped by ${cell.inner} px at ${width} px`);
          }
          assert.ok(cells.some((cell) => cell.label === 'User'), 'the User column is shown');
          // Beside the long words a short one ("admin", "place publish") stays whole: each of its
          // words stands on one line.
          const broken = await page.locator('table.tokens tbody td').evaluateAll((tds) => tds
            .filter((cell) => ['User', 'Label'].includes(cell.dataset.label) && cell.textContent.length < 32)
            .filter((cell) => {
              const range = document.createRange();
              range.selectNodeContents(cell);
              const lines = new Set([...range.getClientRects()].filter((box) => box.width > 0).map((box) => Math.round(box.top)));
              return lines.size > cell.textContent.split(' ').length;
            }).map((cell) => cell.textContent));
          assert.deepEqual(broken, [], `short words broken at ${width} px`);
          await shot(`tokens-long-${stage === 0 ? 'label' : 'name'}-${width}.png`);
        }
      }
      await page.setViewportSize({width: 1280, height: 900});
      watch.check();
    });

    await t.test('Unyank stands where Yank was, and Yank where Unyank was, at 390 and 1280 px', async () => {
      for (const {width, height} of [{width: 1280, height: 900}, {width: 390, height: 844}]) {
        await page.setViewportSize({width, height});
        await page.goto(`${registry.base}/#/package/demo-lib`);
        const row = page.locator('tr[data-version="1.0.0"]');
        const button = row.getByRole('button', {name: /^(Yank|Unyank)$/});
        await button.waitFor();
        // Where the button stands in its row: a message at the top of the window may move the row.
        const placeIn = async (locator) => {
          const [box, rowBox] = [await locator.boundingBox(), await row.boundingBox()];
          return [box.x - rowBox.x, box.y - rowBox.y, box.width].map((value) => Math.round(value * 2) / 2);
        };
        for (let round = 0; round < 2; round += 1) {
          const before = await placeIn(button);
          const yanking = (await button.innerText()).includes('Unyank') === false;
          if (yanking) {
            await button.click();
            await row.getByRole('button', {name: 'Yank 1.0.0?'}).click();
            await notice.getByText('Release demo-lib@1.0.0 yanked.').waitFor();
          } else {
            await button.click();
            await notice.getByText('Release demo-lib@1.0.0 restored (unyanked).').waitFor();
          }
          const after = await placeIn(row.getByRole('button', {name: yanking ? 'Unyank' : 'Yank'}));
          assert.deepEqual(after, before,
            `${yanking ? 'Unyank' : 'Yank'} moved at ${width} px`);
        }
        await shot(`package-yank-place-${width}.png`);
      }
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('the audit log filters throttled logins', async () => {
      watch.expectRefusals(...Array.from({length: 5}, () => [401, '/api/v1/auth/login']));
      for (let attempt = 0; attempt < 5; attempt += 1) {
        await page.evaluate(() => fetch('/api/v1/auth/login', {method: 'POST',
          body: JSON.stringify({username: 'nobody', password: 'not-a-password'})}));
      }
      await logIn('admin', adminPassword);
      await page.getByRole('link', {name: 'Audit log'}).click();
      await page.getByLabel('Outcome').selectOption('throttled');
      await page.getByRole('button', {name: 'Filter'}).click();
      await page.getByText('1 matching entry, newest first.').waitFor();
      const rows = await page.locator('table.audit tbody tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.cells].slice(1, 5).map((cell) => cell.textContent)));
      assert.deepEqual(rows, [['nobody', 'auth.throttle', 'nobody', 'throttled']]);
      await logOut();
      watch.check();
    });

    await t.test('after a save the Users form is back at its defaults, and a refused replacement asks again', async () => {
      await logIn('admin', adminPassword);
      await page.getByRole('link', {name: 'Users'}).click();
      await page.getByText(/^\d+ users\.$/).waitFor();
      const userForm = () => page.locator('#user-form-title').evaluate((title) => {
        const form = title.closest('form');
        return {username: form.username.value, password: form.password.value, role: form.role.value, active: form.active.checked};
      });
      const defaults = {username: '', password: '', role: 'reader', active: true};
      assert.deepEqual(await userForm(), defaults);
      const fillUser = async (username, password, {role = 'reader', active = true} = {}) => {
        await page.getByLabel('User name').fill(username);
        await page.getByLabel('Password', {exact: true}).fill(password);
        await page.getByLabel('Role').selectOption(role);
        await page.getByLabel('Active').setChecked(active);
      };
      const saveUser = () => page.getByRole('button', {name: 'Save user'}).click();
      // An administrator switched off, then a publisher: each save leaves the form at its defaults,
      // so that the next user, given only a name and a password, is an active reader.
      for (const [username, role, active, said] of [
        ['ula', 'admin', false, 'User ula saved with the role admin, switched off.'],
        ['vic', 'publisher', true, 'User vic saved with the role publisher.'],
      ]) {
        await fillUser(username, `${username}-pass-1`, {role, active});
        await saveUser();
        await notice.getByText(said).waitFor();
        assert.deepEqual(await userForm(), defaults, `after saving ${username}`);
      }
      await page.getByLabel('User name').fill('wes');
      await page.getByLabel('Password', {exact: true}).fill('wes-pass-1');
      await saveUser();
      await notice.getByText('User wes saved with the role reader.').waitFor();
      const saved = await page.evaluate(async () => (await (await fetch('/api/v1/users?limit=500')).json()).users
        .filter((user) => ['ula', 'vic', 'wes'].includes(user.username))
        .map(({username, role, active}) => `${username} ${role} ${active}`).sort());
      assert.deepEqual(saved, ['ula admin false', 'vic publisher true', 'wes reader true']);

      // The last active administrator cannot be lowered: after the refusal the button is "Save user"
      // again, and its next click asks again before anything is replaced.
      watch.expectRefusals([409, '/api/v1/users'], [409, '/api/v1/users'], [409, '/api/v1/users']);
      await fillUser('admin', adminPassword, {role: 'reader'});
      await saveUser();
      await page.getByRole('button', {name: 'Replace user'}).click();
      await notice.getByText(/^409 last_admin: cannot lower or switch off the last active administrator/).waitFor();
      await page.getByRole('button', {name: 'Save user'}).waitFor();
      assert.equal(await page.locator('#replace-warning').isVisible(), false);
      await saveUser();
      await page.getByRole('button', {name: 'Replace user'}).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('button', {name: 'Save user'}).waitFor();

      // Replacing your own account: the registry ends all of its sessions, this one included, and the
      // login form says so, with what was saved; nothing claims that the session expired.
      await fillUser('admin2', 'admin2-pass-1', {role: 'admin'});
      await saveUser();
      await notice.getByText('User admin2 saved with the role admin.').waitFor();
      await logOut();
      await logIn('admin2', 'admin2-pass-1');
      await page.getByRole('link', {name: 'Users'}).click();
      await page.getByText(/^\d+ users\.$/).waitFor();
      await fillUser('admin2', 'admin2-pass-2', {role: 'publisher'});
      watch.expectRefusals([409, '/api/v1/users'], [401, '/api/v1/auth/me']);
      await saveUser();
      await page.getByRole('button', {name: 'Replace user'}).click();
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      assert.equal(await page.locator('#login-notice').innerText(), 'User admin2 saved with the role publisher. ' +
        'Saving your own account ended all of its sessions, this one included: log in again with its new password.');
      assert.equal(await notice.isVisible(), false);
      await shot('users-own-account-saved.png');
      await logIn('admin2', 'admin2-pass-2');
      assert.equal(await page.locator('#who > span').innerText(), 'Signed in as admin2 (publisher)');
      await logOut();
      watch.check();
    });

    await t.test('a label is counted in bytes as the registry counts them, and a later Mint replaces a refusal', async () => {
      await logIn('alice', 'alice-pass-1');
      await page.getByRole('link', {name: 'API tokens'}).click();
      const label = page.getByLabel('Label');
      const hint = page.locator(`#${await label.getAttribute('aria-describedby')}`);
      assert.match(await hint.innerText(), /at most 256 bytes/);
      // Nothing is cut: 256 bytes fit, whatever characters they make; one character more is marked.
      const cases = [
        ['a'.repeat(256), '256 of 256 bytes used.', null],
        ['ä'.repeat(128), '256 of 256 bytes used.', null],
        ['😀'.repeat(64), '256 of 256 bytes used.', null],
        ['a'.repeat(257), '257 of 256 bytes: 1 too many.', 'true'],
        ['ä'.repeat(129), '258 of 256 bytes: 2 too many.', 'true'],
        ['😀'.repeat(65), '260 of 256 bytes: 4 too many.', 'true'],
        ['', '0 of 256 bytes used.', null],
      ];
      for (const [text, count, invalid] of cases) {
        await label.fill(text);
        assert.equal(await label.inputValue(), text);
        assert.ok((await hint.innerText()).endsWith(count), `${count}: ${await hint.innerText()}`);
        assert.equal(await label.getAttribute('aria-invalid'), invalid, count);
      }
      for (const {width, height} of [{width: 390, height: 844}, {width: 1280, height: 900}]) {
        await page.setViewportSize({width, height});
        await label.fill('ä'.repeat(129));
        watch.expectRefusals([400, '/api/v1/tokens']);
        await page.getByRole('button', {name: 'Mint token'}).click();
        await notice.getByText('400 invalid_label: label must be at most 256 bytes').waitFor();
        // The refused field is marked, and has the focus.
        assert.equal(await label.getAttribute('aria-invalid'), 'true');
        assert.equal(await page.evaluate(() => document.activeElement.name), 'label');
        await shot(`tokens-label-refused-${width}.png`);
        await label.fill('ä'.repeat(128));
        assert.equal(await label.getAttribute('aria-invalid'), null);
        await page.getByRole('button', {name: 'Mint token'}).click();
        await page.getByLabel('Token secret').waitFor();
        const minted = (await page.locator('#secret-title').innerText()).replace('New token ', '');
        // The success replaces the refusal: no red banner stands above the new secret.
        await notice.getByText(`Token ${minted} minted.`).waitFor();
        assert.equal(await page.locator('#notice-alert').innerText(), '');
        assert.equal(await page.locator(`tr[data-token-id="${minted}"] td[data-label="Label"]`).innerText(), 'ä'.repeat(128));
        await shot(`tokens-minted-after-refusal-${width}.png`);
        await page.getByRole('button', {name: 'I have stored it'}).click();
      }
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('a double click on Log out, or a click while it is on its way, sends one request', async () => {
      await logIn('admin', adminPassword);
      const logouts = [];
      const note = (request) => {
        if (new URL(request.url()).pathname === '/api/v1/auth/logout') logouts.push(request.method());
      };
      page.on('request', note);
      // The logout is held until the clicks are done, so that each comes while it is on its way.
      let release = () => {};
      const held = new Promise((done) => { release = done; });
      await page.route('**/api/v1/auth/logout', async (route) => {
        await held;
        await route.continue();
      }, {times: 1});
      const button = page.getByRole('button', {name: 'Log out'});
      await button.dblclick();
      await page.waitForFunction(() => document.getElementById('logout').getAttribute('aria-disabled') === 'true');
      await shot('logout-busy.png');
      const box = await button.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.keyboard.press('Enter');
      release();
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      page.off('request', note);
      assert.deepEqual(logouts, ['POST']);
      assert.equal(await page.locator('#login-notice').innerText(), 'You are logged out.');
      assert.equal(await notice.isVisible(), false);
      watch.check();
    });

    await t.test('an error page that is not the registry\'s shows its status and a short message, at 390 px', async () => {
      await logIn('admin', adminPassword);
      await page.setViewportSize({width: 390, height: 844});
      // What a proxy in front of a registry that it cannot reach answers.
      const proxyPage = '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n' +
        `<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n${'<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n'.repeat(6)}`;
      const said = /^502( Bad Gateway)?: the answer did not come from the registry's API \(a proxy in front of it may have sent it\)$/;
      const users = (url) => url.pathname === '/api/v1/users';
      await page.route(users, (route) => route.fulfill({status: 502, contentType: 'text/html', body: proxyPage}));
      // Where the list would be, and in the message area for a change.
      watch.expectRefusals([502, '/api/v1/users'], [502, '/api/v1/users']);
      await page.getByRole('link', {name: 'Users'}).click();
      const failure = page.locator('#main .notice-error');
      await failure.waitFor();
      assert.match(await failure.innerText(), said);
      await page.getByLabel('User name').fill('xavier');
      await page.getByLabel('Password', {exact: true}).fill('xavier-pass-1');
      await page.getByRole('button', {name: 'Save user'}).click();
      await notice.getByText(said).waitFor();
      const banner = await notice.boundingBox();
      assert.ok(banner.height < 150, `the message is ${banner.height} px high`);
      await shot('proxy-error-390.png');
      await page.unroute(users);
      await page.setViewportSize({width: 1280, height: 900});
      await logOut();
      watch.check();
    });

    await t.test('a request that never answers, or a script of the page that does not load, is said to have failed', async () => {
      // A browser of its own, whose clock the test moves on: the page's time limits run out at once,
      // and the clock of no other test is touched.
      const browser = await playwright.chromium.launch(launchOptions);
      let stopped = false;
      try {
        const own = await browser.newContext({viewport: {width: 1280, height: 900}});
        own.setDefaultTimeout(10000);
        await own.clock.install();
        const tab = await own.newPage();
        const tabWatch = new Watch(tab);
        await own.addInitScript(reportCspViolations);
        // Past the page's limit of 30 s for an answer, or for its scripts to arrive.
        const pastTheLimit = (which) => which.clock.fastForward('00:31');
        tabWatch.expectRefusals([401, '/api/v1/auth/me']);
        await tab.goto(`${registry.base}/`);
        await tab.getByLabel('User name').fill('admin');
        await tab.getByLabel('Password').fill(adminPassword);
        await tab.getByRole('button', {name: 'Log in'}).click();
        await tab.getByRole('heading', {name: 'Packages'}).waitFor();
        await tab.locator('#package-results .summary').waitFor();

        // The registry is paused: the list says, when the time runs out, that no answer came.
        registry.child.kill('SIGSTOP');
        stopped = true;
        await tab.getByRole('link', {name: 'Users'}).click();
        await tab.getByText('Loading users…').waitFor();
        await pastTheLimit(tab);
        const failure = tab.locator('#main .notice-error');
        await failure.waitFor();
        assert.equal(await failure.innerText(), 'timeout: the registry did not answer within 30 s');
        assert.equal(await tab.getByText(/Loading/).count(), 0);
        await tab.screenshot({path: join(shots, 'users-timeout.png'), fullPage: true});
        registry.child.kill('SIGCONT');
        stopped = false;

        // A change that never gets an answer: the button is free again, and the page does not claim
        // that it was done, nor that it was not.
        await tab.route('**/api/v1/auth/logout', () => {});
        await tab.getByRole('button', {name: 'Log out'}).click();
        await tab.waitForFunction(() => document.getElementById('logout').getAttribute('aria-disabled') === 'true');
        await pastTheLimit(tab);
        await tab.locator('#notice').getByText('timeout: the registry did not answer within 30 s, so whether it did what was ' +
          'asked is not known').waitFor();
        assert.equal(await tab.locator('#who > span').innerText(), 'Signed in as admin (admin)');
        assert.equal(await tab.locator('#logout').getAttribute('aria-disabled'), null);
        await tab.unroute('**/api/v1/auth/logout');
        tabWatch.check();

        // A script of the page that fails to load, and one that never arrives.
        for (const {script, arrives, said} of [
          {script: '/js/views/users.js', arrives: true,
            said: /^The page could not load its scripts: .* Reload the page to try again\.$/},
          {script: '/js/views/tokens.js', arrives: false,
            said: /^The page's scripts have not arrived within 30 s: .* Reload the page to try again\.$/},
        ]) {
          const fresh = await own.newPage();
          const freshWatch = new Watch(fresh);
          // A 404, or no answer at all.
          if (arrives) freshWatch.expectRefusals([404, script]);
          await fresh.route(`**${script}`, (route) => (arrives ? route.fulfill({status: 404, body: 'not found'}) : undefined));
          await fresh.goto(`${registry.base}/#/users`, {waitUntil: 'commit'});
          await fresh.locator('#loading').waitFor();
          if (!arrives) await pastTheLimit(fresh);
          const loading = fresh.locator('#loading[role="alert"]');
          await loading.waitFor();
          assert.match(await loading.innerText(), said);
          // A page still loading (its script never came) waits for its fonts to take a screenshot.
          if (arrives) await fresh.screenshot({path: join(shots, 'script-failed.png')});
          freshWatch.check();
          await fresh.close();
        }
      } finally {
        if (stopped) registry.child.kill('SIGCONT');
        await browser.close();
      }
    });

    await t.test('a user whose name is empty, from an older registry\'s document, is switched off from the Users page', async () => {
      // A registry of its own, and a browser of its own, whose cookies no other test's session meets.
      const older = new Registry(join(scratch, 'older-data'));
      const browser = await playwright.chromium.launch(launchOptions);
      try {
        await older.start();
        const own = await browser.newContext({viewport: {width: 1280, height: 900}});
        own.setDefaultTimeout(10000);
        await own.addInitScript(reportCspViolations);
        const tab = await own.newPage();
        const tabWatch = new Watch(tab);
        const logInThere = async () => {
          await tab.getByLabel('User name').fill('admin');
          await tab.getByLabel('Password').fill(adminPassword);
          await tab.getByRole('button', {name: 'Log in'}).click();
          await tab.locator('#who-name', {hasText: 'admin'}).waitFor();
          await tab.getByRole('link', {name: 'Users'}).click();
        };
        const fillThere = async (password, {role = 'reader', active = true} = {}) => {
          await tab.getByLabel('User name').fill('');
          await tab.getByLabel('Password', {exact: true}).fill(password);
          await tab.getByLabel('Role').selectOption(role);
          await tab.getByLabel('Active').setChecked(active);
        };

        // No user of that name yet: the form sends the empty name, and the registry refuses to make one.
        tabWatch.expectRefusals([401, '/api/v1/auth/me']);
        await tab.goto(`${older.base}/`);
        await logInThere();
        await tab.getByRole('row', {name: 'admin admin active'}).waitFor();
        await fillThere('nobody-pass-1');
        tabWatch.expectRefusals([400, '/api/v1/users']);
        await tab.getByRole('button', {name: 'Save user'}).click();
        await tab.locator('#notice').getByText(/^400 invalid_user: username must be 1 to 256 bytes/).waitFor();
        assert.equal(await tab.getByRole('row').count(), 2);
        tabWatch.check();

        // The document as an older registry left it: a publisher whose name is empty.
        await older.stop();
        const documentPath = join(older.dataDir, 'metadata.v1.json');
        const document = JSON.parse(readFileSync(documentPath, 'utf8'));
        const [admin] = document.users;
        document.users.push({...admin, username: '', role: 'publisher'});
        writeFileSync(documentPath, JSON.stringify(document));
        await older.start(older.port);

        tabWatch.expectRefusals([401, '/api/v1/auth/me']);
        await tab.goto(`${older.base}/`);
        await logInThere();
        const emptyRow = (state) => tab.getByRole('row', {name: `(empty name) publisher ${state}`});
        await emptyRow('active').waitFor();
        await tab.screenshot({path: join(shots, 'users-empty-name.png'), fullPage: true});
        // Switched off as any other user: the registry says that the (empty) name exists, and the
        // second click replaces it.
        await fillThere('a-long-random-password-1', {role: 'publisher', active: false});
        tabWatch.expectRefusals([409, '/api/v1/users']);
        await tab.getByRole('button', {name: 'Save user'}).click();
        // The question comes with the registry's answer, not with the click.
        await tab.getByRole('button', {name: 'Replace user'}).waitFor();
        assert.match(await tab.locator('#replace-warning').innerText(), /^The user with the empty name exists: /);
        await tab.getByRole('button', {name: 'Replace user'}).click();
        await tab.locator('#notice').getByText('User (empty name) saved with the role publisher, switched off.').waitFor();
        await emptyRow('inactive').waitFor();
        const listed = await tab.evaluate(async () => (await fetch('/api/v1/users')).json());
        assert.deepEqual(listed.users.map(({username, active}) => [username, active]), [['', false], ['admin', true]]);
        tabWatch.check();
      } finally {
        await browser.close();
        await older.stop();
      }
    });

    await t.test('when boot.js itself does not load, the page says so in place of "Loading…"', async () => {
      // A proxy in front of the registry answers 502 for every script of the page.
      const proxyPage = '<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>';
      const tab = await context.newPage();
      const tabWatch = new Watch(tab);
      try {
        tabWatch.expectRefusals([502, '/js/boot.js'], [502, '/js/app.js']);
        await tab.route('**/js/**', (route) => route.fulfill({status: 502, contentType: 'text/html', body: proxyPage}));
        await tab.goto(`${registry.base}/`);
        const said = tab.getByText(/^The page could not load its scripts: .* Reload the page to try again\.$/);
        await said.waitFor();
        assert.equal(await tab.getByText('Loading…').isVisible(), false);
        assert.equal(await tab.locator('#main').innerText(), await said.innerText());
        await tab.screenshot({path: join(shots, 'boot-script-failed.png'), fullPage: true});
        tabWatch.check();
      } finally {
        await tab.close();
      }
    });

    await t.test('the page works at localhost too', async () => {
      const base = `http://localhost:${registry.port}`;
      watch.expectRefusals([401, '/api/v1/auth/me']);
      await page.goto(`${base}/`);
      await logIn('alice', 'alice-pass-1');
      await page.getByRole('link', {name: 'API tokens'}).click();
      await page.getByLabel('Label').fill('from localhost');
      await page.getByRole('button', {name: 'Mint token'}).click();
      await page.getByLabel('Token secret').waitFor();
      await page.getByRole('button', {name: 'I have stored it'}).click();
      await logOut();
      watch.check();
    });

    await t.test('after a registry restart the stale session leads back to the login form', async () => {
      await page.goto(`${registry.base}/`);
      watch.expectRefusals([401, '/api/v1/auth/me']);
      await logIn('admin', adminPassword);
      await page.getByRole('link', {name: 'API tokens'}).click();
      await page.getByLabel('Label').fill('after the restart');
      // The registry comes back at the same address, so the open page talks to it again.
      await registry.stop();
      await registry.start(registry.port);
      // A change refused because the session ended gives one message, which says it was not made.
      watch.expectRefusals([401, '/api/v1/tokens']);
      await page.getByRole('button', {name: 'Mint token'}).click();
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      assert.match(await page.locator('#login-notice').innerText(),
        /^Your session has ended .* registry was restarted\), so your last action was not done\. Please log in again\.$/);
      assert.equal(await notice.isVisible(), false);
      await shot('session-ended.png');
      // Loading the page with the stale cookie says the session ended, with nothing about an action.
      watch.expectRefusals([401, '/api/v1/auth/me']);
      await page.goto(`${registry.base}/#/users`);
      await page.reload();
      await page.getByRole('heading', {name: 'Log in'}).waitFor();
      assert.equal(await page.locator('#login-notice').innerText(),
        'Your session has ended (it expired, you logged out in another tab, or the registry was restarted). Please log in again.');
      await logIn('admin', adminPassword);
      await page.getByRole('heading', {name: 'Users', level: 1}).waitFor();
      watch.check();
    });
  } finally {
    await context.close();
    await registry.stop();
    rmSync(scratch, {recursive: true, force: true, maxRetries: 3});
  }
});
