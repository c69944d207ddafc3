// API tokens: the caller's own (every token for an administrator), minting with a label and scopes,
// the new secret shown once with a copy button, revocation.
import {ApiError, currentSession, isAdmin, request} from '../api.js';
import {confirmInPlace, copyText, field, fill, formatEpoch, h, seg, submitOnce, table, userName, wrapClass} from '../dom.js';
import {showError, showFailureIn, showNotice} from '../notice.js';
import {placeKey, rememberPlace} from '../place.js';

const kScopes = [
  {scope: 'read', text: 'read: read private packages', roles: ['reader', 'publisher', 'admin']},
  {scope: 'publish', text: 'publish: publish releases and manage owned packages', roles: ['publisher', 'admin']},
  {scope: 'admin', text: 'admin: administration', roles: ['admin']},
];

// The registry's bound on a label, counted as it counts: in bytes of UTF-8, where "ä" takes two and
// most emoji four (a field's maxlength counts characters, which no count of bytes follows).
const kMaxLabelBytes = 256;
const utf8Bytes = new TextEncoder();

function expiryText(token) {
  if (!('expires_epoch' in token)) return 'never';
  return Number(token.expires_epoch) === 0 ? 'never' : formatEpoch(token.expires_epoch);
}

// Copies the secret; where the clipboard is not available the text is selected for a manual copy.
async function copySecret(input, status) {
  if (await copyText(input.value)) {
    status.textContent = 'Copied to the clipboard.';
    return;
  }
  input.select();
  const copied = document.execCommand && document.execCommand('copy');
  status.textContent = copied ? 'Copied to the clipboard.' : 'Copying is blocked here: the text is selected, copy it with Ctrl+C.';
}

// The one place where a new token's secret appears. It lives in this panel only and goes when the
// panel is dismissed or the page is left. A token whose save the registry could not confirm exists
// all the same, so its secret is shown, with what the registry said.
function secretPanel(answer, onDone, warning = '') {
  const input = h('input', {type: 'text', readOnly: true, value: answer.token, id: 'new-token-secret', className: 'mono secret', spellcheck: 'false', autocomplete: 'off'});
  const status = h('span', {role: 'status', className: 'copy-status'});
  const panel = h('section', {className: 'card secret-panel', 'aria-labelledby': 'secret-title'},
    h('h2', {id: 'secret-title'}, `New token ${answer.token_id}`),
    warning ? h('p', {className: 'notice notice-warn', id: 'new-token-warning'}, warning) : null,
    h('p', {}, 'Copy this secret now. The registry keeps only its digest and will never show it again.'),
    field('Token secret', input),
    h('div', {className: 'actions'},
      h('button', {type: 'button', onClick: () => copySecret(input, status)}, 'Copy'),
      h('button', {type: 'button', className: 'secondary', onClick: () => {
        input.value = '';
        panel.remove();
        onDone();
      }}, 'I have stored it'),
      status));
  return panel;
}

export async function renderTokens(container, {isCurrent}) {
  const admin = isAdmin();
  const role = currentSession().role;
  const secretSlot = h('div');
  const list = h('div', {'aria-live': 'polite'}, h('p', {}, 'Loading tokens…'));

  const label = h('input', {type: 'text', name: 'label', placeholder: 'e.g. CI publisher'});
  const labelCount = h('span', {className: 'byte-count'});
  // The count follows the typing; a label past the bound, or one that the registry refused, is
  // marked as such until it is changed to fit.
  const countLabel = (refused = false) => {
    const used = utf8Bytes.encode(label.value).length;
    const over = used - kMaxLabelBytes;
    labelCount.textContent = over > 0
      ? `${used} of ${kMaxLabelBytes} bytes: ${over} too many.`
      : `${used} of ${kMaxLabelBytes} bytes used.`;
    if (over > 0 || refused) label.setAttribute('aria-invalid', 'true');
    else label.removeAttribute('aria-invalid');
  };
  label.addEventListener('input', () => countLabel());
  countLabel();
  // Only the scopes that the registry lets this role grant; it refuses the others.
  const boxes = kScopes.filter((entry) => entry.roles.includes(role)).map((entry) => ({
    entry,
    box: h('input', {type: 'checkbox', name: 'scope', value: entry.scope, checked: entry.scope === 'read'}),
  }));
  const scopeSet = h('fieldset', {className: 'scopes'}, h('legend', {}, 'Scopes'),
    boxes.map(({entry, box}) => field(entry.text, box)));
  const submit = h('button', {type: 'submit'}, 'Mint token');
  const form = h('form', {className: 'card', 'aria-labelledby': 'mint-title'},
    h('h2', {id: 'mint-title'}, 'Mint a token'),
    field('Label', label, [`A name that tells what the token is for, of at most ${kMaxLabelBytes} bytes `,
      '("ä" takes 2, most emoji 4). ', labelCount]),
    scopeSet,
    h('p', {className: 'hint'}, 'Tokens minted here do not expire; revoke a token when it is no longer needed.'),
    h('div', {className: 'actions'}, submit));

  const revokePlace = (token) => `revoke ${token.token_id}`;

  // A revoked token keeps its row but loses its Revoke: the focus goes to the next active token's
  // Revoke, else to the one before, else to the list's heading.
  async function revoke(token, active) {
    const at = active.indexOf(token);
    const restorePlace = rememberPlace(revokePlace(token),
      ...[active[at + 1], active[at - 1]].filter(Boolean).map(revokePlace), 'tokens');
    try {
      await request('DELETE', `/api/v1/tokens/${seg(token.token_id)}`);
      await load();
      showNotice(`Token ${token.token_id} revoked.`);
    } catch (error) {
      // A revocation whose save failed is in force all the same: the list shows it revoked.
      if (error instanceof ApiError && error.inForce) await load().catch(() => {});
      showError(error);
    }
    restorePlace();
  }

  async function load() {
    let answer;
    try {
      answer = await request('GET', '/api/v1/tokens');
    } catch (error) {
      if (isCurrent()) showFailureIn(list, error);
      throw error;
    }
    if (!isCurrent()) return;
    const active = answer.tokens.filter((token) => !token.revoked);
    const rows = answer.tokens.map((token) => h('tr', {'data-token-id': token.token_id},
      h('td', {className: 'mono'}, token.token_id),
      // A user name or a label may be one long word: it breaks anywhere, so that the columns after
      // it (Scopes, State, Revoke) stay in view and nothing scrolls sideways. Short words ("admin"
      // beside a long label) stay whole.
      admin ? h('td', {className: wrapClass(token.username)}, userName(token.username)) : null,
      h('td', {className: wrapClass(token.label)}, token.label || h('span', {className: 'muted'}, 'no label')),
      h('td', {}, token.scopes.length ? token.scopes.join(', ') : h('span', {className: 'muted'}, 'none')),
      h('td', {}, expiryText(token)),
      h('td', {}, token.revoked ? h('span', {className: 'badge badge-yanked'}, 'revoked') : h('span', {className: 'badge badge-ok'}, 'active')),
      // The row shows the label, so the question is short, stands where Revoke stood and widens no
      // column; its accessible name says in full what it revokes.
      h('td', {className: 'row-actions'}, token.revoked ? null : confirmInPlace('Revoke', 'Revoke?', () => revoke(token, active),
        {className: 'small', confirmName: `Revoke ${token.label ? `"${token.label}"` : token.token_id}?`, place: revokePlace(token)}))));
    const headers = ['Token id', admin ? 'User' : null, 'Label', 'Scopes', 'Expires', 'State', 'Actions'].filter(Boolean);
    fill(list, answer.tokens.length
      ? table(admin ? 'Every user\'s tokens' : 'Your tokens', headers, rows, 'tokens')
      : h('p', {className: 'muted'}, 'No tokens yet.'));
  }

  const showSecret = (answer, warning = '') => {
    label.value = '';
    countLabel();
    secretSlot.replaceChildren(secretPanel(answer, () => label.focus(), warning));
    secretSlot.querySelector('input').focus();
  };

  // While the token is minted, the button stays focused (it is busy, not disabled); a label that
  // the registry refused takes the focus, marked.
  submitOnce(form, submit, async () => {
    try {
      const scopes = boxes.filter(({box}) => box.checked).map(({entry}) => entry.scope);
      const answer = await request('POST', '/api/v1/tokens', {body: {label: label.value, scopes}});
      showSecret(answer);
      // Said in the message area, so that it replaces an earlier failure there.
      showNotice(`Token ${answer.token_id} minted.`);
      await load();
    } catch (error) {
      if (error instanceof ApiError && error.code === 'invalid_label') {
        countLabel(true);
        label.focus();
      } else if (error instanceof ApiError && error.kept && error.kept.token) {
        showSecret(error.kept, `This token works, but the registry says: ${error.message}.`);
        await load().catch(() => {});
      } else if (error instanceof ApiError && error.inForce) {
        await load().catch(() => {});
      }
      showError(error);
    }
  });

  container.append(h('h1', {}, 'API tokens'), secretSlot, form,
    h('section', {className: 'card', 'aria-labelledby': 'tokens-title'},
      placeKey(h('h2', {id: 'tokens-title'}, 'Tokens'), 'tokens'), list));
  // A failure stands where the list would: the message area need not say it again.
  await load().catch(() => {});
}
