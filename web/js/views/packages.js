// The package list: search by name or description, paging.
import {request} from '../api.js';
import {field, fill, h, submitOnce, table, whileBusy} from '../dom.js';
import {showFailureIn} from '../notice.js';

const kPageSize = 50;

function listHash(q, page) {
  const params = new URLSearchParams();
  if (q) params.set('q', q);
  if (page > 0) params.set('page', String(page));
  const text = params.toString();
  return text ? `#/packages?${text}` : '#/packages';
}

export async function renderPackages(container, {query, navigate, isCurrent}) {
  const q = query.get('q') || '';
  const asked = pageNumber(query);

  const search = h('input', {type: 'search', name: 'q', value: q, placeholder: 'name or description'});
  const filter = h('button', {type: 'submit'}, 'Filter');
  const form = h('form', {className: 'toolbar', role: 'search'},
    field('Filter packages', search, 'Case-sensitive text found in the name or the description.'),
    filter,
    q ? h('a', {href: '#/packages', className: 'button-like'}, 'Clear') : null);
  // Filter is busy while the list it asked for loads.
  submitOnce(form, filter, () => navigate(listHash(search.value, 0)));
  const results = h('div', {id: 'package-results', 'aria-live': 'polite'}, h('p', {}, 'Loading packages…'));
  container.append(h('h1', {}, 'Packages'), form, results);

  // A failure stands where the list would: the message area need not say it again.
  let fetched;
  try {
    await whileBusy(filter, async () => {
      fetched = await fetchPageWithin(asked, kPageSize, (number) =>
        request('GET', '/api/v1/packages', {query: {q, limit: kPageSize, offset: number * kPageSize}}));
    });
  } catch (error) {
    if (isCurrent()) showFailureIn(results, error);
    return;
  }
  if (!isCurrent()) return;
  const {page, answer} = fetched;
  if (page !== asked) replaceLocation(listHash(q, page));
  const rows = answer.packages.map((pkg) => h('tr', {},
    h('td', {className: 'ident'}, h('a', {href: `#/package/${encodeURIComponent(pkg.name)}`}, pkg.name)),
    h('td', {}, pkg.description || h('span', {className: 'muted'}, 'no description')),
    h('td', {}, pkg.is_private ? h('span', {className: 'badge badge-private'}, 'private') : 'public'),
    h('td', {className: 'num'}, String(pkg.release_count))));
  const first = answer.total === 0 ? 0 : page * kPageSize + 1;
  const last = page * kPageSize + answer.packages.length;
  fill(results,
    h('p', {className: 'summary'}, answer.total === 0
      ? (q ? `No package matches "${q}".` : 'No packages have been published yet.')
      : `Packages ${first}–${last} of ${answer.total}${q ? ` matching "${q}"` : ''}.`),
    answer.packages.length ? table('', ['Name', 'Description', 'Visibility', 'Releases'], rows, 'packages') : null,
    pager(page, answer.total, (target) => listHash(q, target)));
}

// The page number that a view's location asks for: 0 when absent or not a number.
export function pageNumber(query) {
  return Math.max(0, Number.parseInt(query.get('page') || '0', 10) || 0);
}

// The number of the last page of total entries (0 when there are none).
export function lastPage(total, pageSize = kPageSize) {
  return Math.max(0, Math.ceil(total / pageSize) - 1);
}

// Fetches a page of a list answer that carries its "total"; a page past the end (an old link, a
// hand-made one) gives the last page instead. fetchPage(number) -> the answer.
export async function fetchPageWithin(page, pageSize, fetchPage) {
  const answer = await fetchPage(page);
  const last = lastPage(answer.total, pageSize);
  return page > last ? {page: last, answer: await fetchPage(last)} : {page, answer};
}

// Puts the page that is shown into the location without showing it again.
export function replaceLocation(hash) {
  if (location.hash !== hash) history.replaceState(null, '', hash);
}

export function pager(page, total, hashOf, pageSize = kPageSize) {
  const pages = Math.ceil(total / pageSize);
  if (pages <= 1) return null;
  return h('nav', {className: 'pager', 'aria-label': 'Pages'},
    page > 0 ? h('a', {href: hashOf(page - 1), rel: 'prev'}, '← Previous') : null,
    h('span', {}, `Page ${page + 1} of ${pages}`),
    page + 1 < pages ? h('a', {href: hashOf(page + 1), rel: 'next'}, 'Next →') : null);
}
