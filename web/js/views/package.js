// One package: description and visibility, owners, releases with their binary variants, downloads,
// yanking. Changing controls are offered only to those the registry lets manage the package.
import {ApiError, currentSession, request} from '../api.js';
import {cancelRoom, confirmInPlace, digest, field, fill, h, repeatedClick, roomOf, seg, sizeText, submitOnce, table, timeText, whileBusy} from '../dom.js';
import {showError, showNotice} from '../notice.js';
import {placeKey, rememberPlace} from '../place.js';
import {lastPage, pageNumber, replaceLocation} from './packages.js';

const kReleasesPerPage = 25;
// Versions up to this length (1.2.0-rc.1+build.20261215.abcdef) never wrap; a longer one may wrap
// anywhere, so that no version can push the actions out of the release table.
const kUnbrokenVersionLength = 32;

// Strict semantic versions, newest first; texts that do not parse sort after the rest.
function parseSemver(text) {
  const match = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/.exec(text);
  if (!match) return null;
  return {core: [match[1], match[2], match[3]].map(BigInt), pre: match[4] ? match[4].split('.') : []};
}

function comparePre(a, b) {
  if (a.length === 0 || b.length === 0) return (a.length === 0) - (b.length === 0);
  for (let i = 0; i < Math.min(a.length, b.length); i += 1) {
    const an = /^\d+$/.test(a[i]);
    const bn = /^\d+$/.test(b[i]);
    if (an && bn) {
      const diff = BigInt(a[i]) - BigInt(b[i]);
      if (diff !== 0n) return diff > 0n ? 1 : -1;
    } else if (an !== bn) {
      return an ? -1 : 1;
    } else if (a[i] !== b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return Math.sign(a.length - b.length);
}

export function compareVersionsNewestFirst(x, y) {
  const a = parseSemver(x);
  const b = parseSemver(y);
  if (!a || !b) return (a === null) - (b === null) || (x < y ? -1 : x > y ? 1 : 0);
  for (let i = 0; i < 3; i += 1) {
    if (a.core[i] !== b.core[i]) return a.core[i] > b.core[i] ? -1 : 1;
  }
  return -comparePre(a.pre, b.pre);
}

// The registry's rule for user names, which a path carries as they are.
const kPathUserName = /^[A-Za-z0-9._-]{1,256}$/;

// The registry's rule for changing a package (its description, owners, releases and variants):
// administrators always; publishers when the package has no owners or they are one of them, never
// while its owners are unknown (lost to a damaged document, until an administrator names one).
function mayManage(who, pkg) {
  if (who === null) return false;
  if (who.role === 'admin') return true;
  if (pkg.owners_unknown) return false;
  return who.role === 'publisher' && (pkg.owners.length === 0 || pkg.owners.includes(who.username));
}

// The registry checks only the shape of a signature, never that it verifies against the key; the
// key is there to be copied and checked elsewhere.
function signatureCell(signature, publicKey) {
  if (!signature) return h('span', {className: 'muted'}, 'unsigned');
  return [
    h('span', {className: 'badge badge-signed'}, 'signature present (not verified by the registry)'),
    h('div', {className: 'public-key'}, 'Public key: ',
      publicKey ? digest(publicKey, 'public key') : h('span', {className: 'muted'}, 'not given')),
  ];
}

// Both badges are as wide as the wider word, so that a yank or an unyank changes no column's width
// and the Yank or Unyank button that replaces the other stands where it stood.
function stateCell(yanked) {
  return yanked
    ? h('span', {className: 'badge badge-yanked'}, roomOf(['active']), h('span', {}, 'yanked'))
    : h('span', {className: 'badge badge-ok'}, roomOf(['yanked']), h('span', {}, 'active'));
}

export async function renderPackage(container, {args, query, isCurrent}) {
  const name = args[0] || '';
  const askedPage = pageNumber(query);
  const base = `/api/v1/packages/${seg(name)}`;
  const body = h('div', {}, h('p', {}, 'Loading package…'));
  let manage = false;
  // Whether the edit form is open: a drawing after a change keeps it as the person left it.
  let editOpen = false;
  container.append(
    h('p', {className: 'breadcrumb'}, h('a', {href: '#/packages'}, 'Packages'), ' / ', h('span', {className: 'ident'}, name)),
    h('h1', {}, 'Package ', h('span', {className: 'mono ident'}, name)),
    body);

  // Runs a changing request, reports its outcome, then shows the package as it now is. A place key
  // names the control that the new drawing replaces: it keeps the focus and its height in the window.
  // Where the change takes that control away, the keys after it name where the focus goes instead.
  // A failure that leaves the change in force (its save failed or was not confirmed) also shows the
  // package as it now is.
  async function change(action, success, place = '', ...fallbacks) {
    const restorePlace = place ? rememberPlace(place, ...fallbacks) : () => {};
    try {
      await action();
      await load();
      showNotice(success);
    } catch (error) {
      if (error instanceof ApiError && error.inForce) await load().catch(() => {});
      showError(error);
    }
    restorePlace();
  }

  function overview(pkg) {
    const description = h('textarea', {name: 'description', rows: 3, maxlength: 4096, value: pkg.description});
    const isPrivate = h('input', {type: 'checkbox', name: 'private', checked: pkg.is_private});
    const facts = h('dl', {className: 'facts'},
      h('dt', {}, 'Description'), h('dd', {id: 'package-description'}, pkg.description || h('span', {className: 'muted'}, 'none')),
      h('dt', {}, 'Visibility'), h('dd', {id: 'package-visibility'}, pkg.is_private ? 'private (hidden from anonymous callers)' : 'public'),
      h('dt', {}, 'Releases'), h('dd', {}, String(pkg.releases.length)));
    if (!manage) return h('section', {className: 'card', 'aria-labelledby': 'overview-title'}, h('h2', {id: 'overview-title'}, 'Overview'), facts);
    const save = placeKey(h('button', {type: 'submit'}, 'Save changes'), 'save package');
    const form = h('form', {className: 'edit-package', 'aria-label': 'Edit package'},
      field('Description', description, 'At most 4096 bytes.'),
      field('Private package', isPrivate),
      h('div', {className: 'actions'}, save));
    submitOnce(form, save, () => change(() => request('PATCH', base,
      {body: {description: description.value, private: isPrivate.checked}}), `Package ${name} updated.`, 'save package'));
    const edit = h('details', {open: editOpen}, h('summary', {}, 'Edit description and visibility'), form);
    edit.addEventListener('toggle', () => { editOpen = edit.open; });
    return h('section', {className: 'card', 'aria-labelledby': 'overview-title'},
      h('h2', {id: 'overview-title'}, 'Overview'), facts, edit);
  }

  // An owner change names the user in the path where a path can carry the name as it is, else in
  // the body, which carries any name (a space, a slash, an empty name: users from before the
  // registry's name rule).
  const ownerChange = (method, user) => (kPathUserName.test(user) && user !== '.' && user !== '..'
    ? request(method, `${base}/owners/${user}`)
    : request(method, `${base}/owners`, {body: {username: user}}));

  function owners(pkg) {
    // The last owner cannot be removed (the registry answers 409), so that button is not offered.
    const removable = manage && pkg.owners.length > 1;
    const ownerPlace = (owner) => `remove owner ${owner}`;
    // Once an owner is gone, the focus goes to the next one's Remove, else the one before, else (the
    // last owner has none) to the list's heading. The question stands beside the name, in the room
    // that Remove holds from the start, so it need not repeat the name (its accessible name does).
    const items = pkg.owners.map((owner, index) => h('li', {},
      h('span', {className: 'mono ident'}, owner),
      removable ? confirmInPlace('Remove', 'Remove?', () =>
        change(() => ownerChange('DELETE', owner), `${owner} is no longer an owner of ${name}.`,
          ownerPlace(owner), ...[pkg.owners[index + 1], pkg.owners[index - 1]].filter(Boolean).map(ownerPlace), 'owners'),
      {className: 'small', confirmName: `Remove ${owner}?`, place: ownerPlace(owner)}) : null));
    const section = h('section', {className: 'card', 'aria-labelledby': 'owners-title'},
      placeKey(h('h2', {id: 'owners-title'}, 'Owners'), 'owners'),
      items.length ? h('ul', {className: 'owners'}, items)
        : h('p', {className: 'muted'}, pkg.owners_unknown
          ? 'Owners unknown (lost to a damaged document): only an administrator may manage this package until one names an owner.'
          : 'No owners: every publisher may manage this package.'));
    if (manage) {
      const user = h('input', {type: 'text', name: 'owner', required: true, autocomplete: 'off'});
      const add = placeKey(h('button', {type: 'submit'}, 'Add owner'), 'add owner');
      const form = h('form', {className: 'toolbar', 'aria-label': 'Add owner'}, field('Add owner (user name)', user), add);
      submitOnce(form, add, async () => {
        const who = user.value.trim();
        if (!who) return;
        await change(() => ownerChange('PUT', who), `${who} is now an owner of ${name}.`, 'add owner');
      });
      section.append(form);
    }
    return section;
  }

  // Yanking asks for a second click like the other actions that take something away; unyanking
  // restores and goes at once. The question stands in the row of what it yanks, so it does not
  // repeat a version that may be dozens of characters long (its accessible name does), and it keeps
  // its Cancel beside it, both in the room that the Yank button holds from the start, so that the
  // question stands where the button stood and no column or row changes its size. Yank and Unyank hold
  // the same place, so the focus goes from one to the other.
  function yankButton(path, yanked, label, what) {
    const place = `yank ${label}`;
    const act = () => change(() => request('POST', path, {body: {yanked: !yanked}}),
      `${label} ${yanked ? 'restored (unyanked)' : 'yanked'}.`, place);
    // Both buttons are as wide as the widest of "Yank?" and "Unyank", and Unyank keeps the room of
    // Yank's unseen Cancel, so that neither the button nor its column moves when one replaces the other.
    return yanked
      ? h('span', {className: 'confirm'}, placeKey(h('button', {type: 'button', className: 'small', onClick: (event) => {
        if (!repeatedClick(event)) whileBusy(event.currentTarget, act);
      }}, roomOf(['Yank?']), h('span', {}, 'Unyank')), place), cancelRoom())
      : confirmInPlace('Yank', 'Yank?', act, {className: 'small', confirmName: `Yank ${what}?`, place, roomFor: ['Unyank']});
  }

  function binariesRow(release, columns) {
    if (!release.binaries || release.binaries.length === 0) return null;
    const rows = release.binaries.map((variant) => {
      const path = `${base}/${seg(release.version)}/binaries/${seg(variant.variant_id)}`;
      return h('tr', {},
        h('td', {className: 'mono'}, variant.variant_id),
        h('td', {className: 'num'}, sizeText(variant.size_bytes)),
        h('td', {}, digest(variant.sha256)),
        h('td', {}, signatureCell(variant.signature, variant.public_key)),
        h('td', {}, stateCell(variant.yanked)),
        h('td', {className: 'row-actions'},
          h('a', {href: `${path}/download`, download: ''}, 'Download'),
          manage ? yankButton(`${path}/yank`, variant.yanked, `Variant ${variant.variant_id} of ${name}@${release.version}`, variant.variant_id) : null));
    });
    return h('tr', {className: 'binaries-row'}, h('td', {colspan: columns},
      table(`Binary variants of ${release.version}`, ['Variant', 'Size', 'SHA-256', 'Signature', 'State', 'Actions'], rows, 'binaries')));
  }

  const pageHash = (number) => `#/package/${encodeURIComponent(name)}${number > 0 ? `?page=${number}` : ''}`;

  function releases(pkg) {
    const sorted = [...pkg.releases].sort((a, b) => compareVersionsNewestFirst(a.version, b.version));
    // A page past the end (an old link, a hand-made one) shows the oldest releases instead.
    const page = Math.min(askedPage, lastPage(sorted.length, kReleasesPerPage));
    if (page !== askedPage) replaceLocation(pageHash(page));
    const shown = sorted.slice(page * kReleasesPerPage, (page + 1) * kReleasesPerPage);
    const headers = ['Version', 'Published', 'Publisher', 'Size', 'SHA-256', 'Signature', 'State', 'Actions'];
    const rows = shown.flatMap((release) => {
      const path = `${base}/${seg(release.version)}`;
      return [h('tr', {'data-version': release.version},
        h('th', {scope: 'row', className: `mono version${release.version.length > kUnbrokenVersionLength ? ' long' : ''}`},
          release.version),
        h('td', {className: 'published'}, timeText(release.published_epoch)),
        h('td', {className: 'wrap'}, release.publisher),
        h('td', {className: 'num'}, sizeText(release.size_bytes)),
        h('td', {}, digest(release.sha256)),
        h('td', {}, signatureCell(release.signature, release.public_key)),
        h('td', {}, stateCell(release.yanked)),
        h('td', {className: 'row-actions'},
          h('a', {href: `${path}/download`, download: ''}, 'Download'),
          manage ? yankButton(`${path}/yank`, release.yanked, `Release ${name}@${release.version}`, release.version) : null)),
      binariesRow(release, headers.length)];
    });
    const pages = Math.ceil(sorted.length / kReleasesPerPage);
    const section = h('section', {className: 'card', 'aria-labelledby': 'releases-title'},
      h('h2', {id: 'releases-title'}, 'Releases'),
      sorted.length === 0 ? h('p', {className: 'muted'}, 'No releases.') : table('', headers, rows, 'releases'),
      pages > 1 ? h('nav', {className: 'pager', 'aria-label': 'Release pages'},
        page > 0 ? h('a', {href: pageHash(page - 1)}, '← Newer') : null,
        h('span', {}, `Page ${page + 1} of ${pages}`),
        page + 1 < pages ? h('a', {href: pageHash(page + 1)}, 'Older →') : null) : null);
    return section;
  }

  async function load() {
    let pkg;
    try {
      pkg = await request('GET', base);
    } catch (error) {
      // The banner tells what the registry said; the body stops claiming that something loads.
      if (isCurrent()) {
        fill(body, h('p', {className: 'muted', id: 'package-missing'}, error instanceof ApiError && error.status === 404
          ? `There is no package named "${name}".` : 'The package could not be loaded.'));
      }
      throw error;
    }
    if (!isCurrent()) return;
    manage = mayManage(currentSession(), pkg);
    fill(body, overview(pkg), owners(pkg), releases(pkg));
  }

  await load();
}
