// The audit log (administrators only): newest entries first, filtered by actor, action and outcome.
import {request} from '../api.js';
import {digest, field, fill, formatEpoch, h, submitOnce, table, whileBusy} from '../dom.js';
import {showFailureIn} from '../notice.js';
import {lastPage, pageNumber, pager, replaceLocation} from './packages.js';

const kPageSize = 50;
// Every outcome that the registry writes into the trail ('throttled': a login throttle starting;
// 'failed': an upload the server could not stage, unpack or store; 'in_force_unsaved' and
// 'in_force_unconfirmed': a change in force whose save failed or was not confirmed on disk).
const kOutcomes = [
  '', 'ok', 'denied', 'conflict', 'rejected', 'failed', 'throttled', 'in_force_unsaved', 'in_force_unconfirmed',
];

// A text with each SHA-256 digest in it (a publish entry's "sha256=…") shortened with a copy button,
// as in the release tables.
function withDigests(text) {
  return String(text).split(/\b([0-9a-f]{64})\b/)
    .map((piece, index) => (index % 2 === 1 ? digest(piece) : piece))
    .filter((piece) => piece !== '');
}

function auditHash(filters, page) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(filters)) if (value) params.set(key, value);
  if (page > 0) params.set('page', String(page));
  const text = params.toString();
  return text ? `#/audit?${text}` : '#/audit';
}

// The registry lists the oldest entry first; the newest page is found from the total.
async function fetchNewestFirst(filters, asked, isCurrent) {
  const counted = await request('GET', '/api/v1/audit', {query: {...filters, limit: 0}});
  const total = counted.total;
  const page = Math.min(asked, lastPage(total, kPageSize));
  if (page !== asked && isCurrent()) replaceLocation(auditHash(filters, page));
  const end = Math.max(0, total - page * kPageSize);
  const start = Math.max(0, end - kPageSize);
  const answer = await request('GET', '/api/v1/audit', {query: {...filters, limit: end - start, offset: start}});
  return {total, page, answer};
}

export async function renderAudit(container, {query, navigate, isCurrent}) {
  const filters = {actor: query.get('actor') || '', action: query.get('action') || '', outcome: query.get('outcome') || ''};
  const asked = pageNumber(query);

  const actor = h('input', {type: 'text', name: 'actor', value: filters.actor, autocomplete: 'off'});
  const action = h('input', {type: 'text', name: 'action', value: filters.action, autocomplete: 'off', placeholder: 'e.g. package.'});
  const outcome = h('select', {name: 'outcome'},
    kOutcomes.map((value) => h('option', {value, selected: value === filters.outcome}, value || 'any')));
  const filter = h('button', {type: 'submit'}, 'Filter');
  const form = h('form', {className: 'toolbar', 'aria-label': 'Filter the audit log'},
    field('Actor (exact)', actor), field('Action contains', action), field('Outcome', outcome), filter);
  // Filter is busy while the entries it asked for load.
  submitOnce(form, filter, () => navigate(auditHash({actor: actor.value, action: action.value, outcome: outcome.value}, 0)));
  const results = h('div', {'aria-live': 'polite'}, h('p', {}, 'Loading the audit log…'));
  container.append(h('h1', {}, 'Audit log'), form, results);

  // A failure stands where the entries would: the message area need not say it again.
  let fetched;
  try {
    await whileBusy(filter, async () => {
      fetched = await fetchNewestFirst(filters, asked, isCurrent);
    });
  } catch (error) {
    if (isCurrent()) showFailureIn(results, error);
    return;
  }
  if (!isCurrent()) return;
  const {total, page, answer} = fetched;
  const entries = [...answer.audits].reverse();
  const rows = entries.map((entry) => h('tr', {className: `outcome-${entry.outcome.replace(/[^a-z]/g, '')}`},
    h('td', {className: 'nowrap'}, formatEpoch(entry.timestamp)),
    h('td', {className: 'wrap'}, entry.actor),
    h('td', {className: 'mono'}, entry.action),
    h('td', {className: 'mono wrap'}, withDigests(entry.target)),
    h('td', {}, entry.outcome),
    h('td', {className: 'wrap'}, withDigests(entry.detail))));
  fill(results,
    h('p', {className: 'summary'}, total === 0 ? 'No matching entries.' : `${total} matching entr${total === 1 ? 'y' : 'ies'}, newest first.`),
    rows.length ? table('', ['Time', 'Actor', 'Action', 'Target', 'Outcome', 'Detail'], rows, 'audit') : null,
    pager(page, total, (target) => auditHash(filters, target), kPageSize));
}
