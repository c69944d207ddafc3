// System (administrators only): storage against the quota, usage statistics, registered workers,
// the action queue and its leases. Each part loads on its own, so one failure hides nothing else.
import {request} from '../api.js';
import {digest, fill, formatBytes, formatEpoch, h, table} from '../dom.js';
import {showFailureIn} from '../notice.js';

function section(id, title) {
  const body = h('div', {'aria-live': 'polite'}, h('p', {}, 'Loading…'));
  const el = h('section', {className: 'card', id, 'aria-labelledby': `${id}-title`}, h('h2', {id: `${id}-title`}, title), body);
  return {el, body};
}

function storageView(answer) {
  const used = Number(answer.used_bytes);
  const quota = Number(answer.quota_bytes);
  const percent = quota > 0 ? (100 * used) / quota : 0;
  return [
    h('meter', {min: 0, max: quota || 1, value: used, low: quota * 0.8, high: quota * 0.95, optimum: 0, 'aria-label': 'Storage use'}),
    h('dl', {className: 'facts'},
      h('dt', {}, 'Used'), h('dd', {id: 'storage-used'}, `${formatBytes(used)} (${percent.toFixed(1)} % of the quota)`),
      h('dt', {}, 'Quota'), h('dd', {}, formatBytes(quota)),
      h('dt', {}, 'Packages'), h('dd', {}, String(answer.package_count))),
    h('p', {className: 'hint'}, 'Used counts every stored file once, release archives and binary variants alike, however many releases or variants share its content.'),
  ];
}

function statsView(answer) {
  const names = [
    ['packages', 'Packages'], ['releases', 'Releases'], ['yanked_releases', 'Yanked releases'],
    ['binary_variants', 'Binary variants'], ['users', 'Users'], ['audit_entries', 'Audit entries'],
  ];
  return h('dl', {className: 'facts stats'}, names.flatMap(([key, label]) => [h('dt', {}, label), h('dd', {'data-stat': key}, String(answer[key]))]));
}

function workersView(answer) {
  if (answer.workers.length === 0) return h('p', {className: 'muted'}, 'No worker has registered since the registry started.');
  return table('', ['Worker id', 'User', 'Platform', 'Last seen'], answer.workers.map((worker) => h('tr', {},
    h('td', {className: 'mono'}, worker.worker_id),
    h('td', {}, worker.username),
    h('td', {}, worker.platform || h('span', {className: 'muted'}, 'not given')),
    h('td', {}, formatEpoch(worker.last_seen_epoch)))), 'workers');
}

// A queue may hold a million keys: a list shows its first ones and the count of the rest, so that
// the page stays quick however long the queue grows.
const kKeysShown = 100;

function keyList(id, keys, empty) {
  if (keys.length === 0) return h('p', {className: 'muted'}, empty);
  const rest = keys.length - kKeysShown;
  return [
    h('ol', {className: 'keys', id: `${id}-keys`}, keys.slice(0, kKeysShown).map((key) => h('li', {}, digest(key)))),
    rest > 0 ? h('p', {className: 'more', id: `${id}-more`}, `and ${rest} more`) : null,
  ];
}

function queueView(answer) {
  return [
    h('h3', {id: 'queue-pending'}, `Pending (${answer.pending.length})`), keyList('pending', answer.pending, 'Nothing waits in the queue.'),
    h('h3', {id: 'queue-leased'}, `Leased (${answer.leased.length})`), keyList('leased', answer.leased, 'No queued action is leased.'),
  ];
}

export async function renderSystem(container, {isCurrent}) {
  const parts = [
    {...section('storage', 'Storage'), path: '/api/v1/admin/storage', view: storageView},
    {...section('stats', 'Usage statistics'), path: '/api/v1/stats', view: statsView},
    {...section('workers', 'Workers'), path: '/api/v1/workers', view: workersView},
    {...section('queue', 'Action queue and leases'), path: '/api/v1/queue', view: queueView},
  ];
  container.append(h('h1', {}, 'System'),
    h('p', {className: 'hint'}, 'Workers, the queue and leases live in memory: a restart of the registry forgets them.'),
    h('div', {className: 'grid'}, parts.map((part) => part.el)));
  await Promise.all(parts.map(async (part) => {
    try {
      const answer = await request('GET', part.path);
      if (isCurrent()) fill(part.body, part.view(answer));
    } catch (error) {
      if (isCurrent()) showFailureIn(part.body, error);
    }
  }));
}
