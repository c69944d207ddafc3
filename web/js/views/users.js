// Users (administrators only): the list, and creating or replacing a user with a role.
import {ApiError, request} from '../api.js';
import {askQuestion, field, fill, h, submitOnce, table} from '../dom.js';
import {showError, showNotice} from '../notice.js';
import {placeKey, rememberPlace} from '../place.js';
import {fetchPageWithin, pageNumber, pager, replaceLocation} from './packages.js';

const kPageSize = 100;

// The registry neither deletes a user nor switches one off: what an administrator does instead.
function leavingMember() {
  return h('section', {className: 'card', 'aria-labelledby': 'leaving-title', id: 'leaving-member'},
    h('h2', {id: 'leaving-title'}, 'When a member leaves'),
    h('p', {}, 'A user cannot be deleted or switched off. To take a member\'s access away:'),
    h('ol', {},
      h('li', {}, 'Replace the user above with a long random password that nobody keeps and the role reader. ',
        'Saving ends every session of that user. The reader role takes away publishing, yanking, changing ',
        'packages and owners, the build cache\'s writes and administration, also for the user\'s tokens.'),
      h('li', {}, 'Revoke each of the user\'s tokens on ', h('a', {href: '#/tokens'}, 'API tokens'),
        ', which lists every user\'s tokens. A new password leaves tokens valid, and a token with the read ',
        'scope keeps reading private packages until it is revoked.'),
      h('li', {}, 'Remove the user as an owner on each package\'s page (the last owner goes only once another ',
        'one is added).')));
}

export async function renderUsers(container, {query, isCurrent}) {
  let page = pageNumber(query);
  const known = new Set();
  const list = h('div', {'aria-live': 'polite'}, h('p', {}, 'Loading users…'));

  const username = h('input', {type: 'text', name: 'username', required: true, autocomplete: 'off'});
  const password = h('input', {type: 'password', name: 'password', required: true, minlength: 6, autocomplete: 'new-password'});
  const role = h('select', {name: 'role'},
    h('option', {value: 'reader'}, 'reader'),
    h('option', {value: 'publisher'}, 'publisher'),
    h('option', {value: 'admin'}, 'admin'));
  // The warning goes below the button, so that the question ("Replace user") stands where "Save
  // user" stood and a second click at the same point answers it.
  const warning = h('p', {className: 'notice notice-warn', id: 'replace-warning', role: 'status', hidden: true});
  const submit = placeKey(h('button', {type: 'submit'}, 'Save user'), 'save user');
  const form = h('form', {className: 'card', 'aria-labelledby': 'user-form-title'},
    h('h2', {id: 'user-form-title'}, 'Create or replace a user'),
    field('User name', username),
    field('Password', password, 'At least 6 characters.'),
    field('Role', role),
    h('div', {className: 'actions'}, submit),
    warning);

  // Saving over an existing name replaces its password and role: that takes a second click, and
  // another name or Escape withdraws the question.
  let confirmedReplace = '';
  let forgetQuestion = () => {};
  const withdrawReplace = () => {
    forgetQuestion();
    confirmedReplace = '';
    warning.hidden = true;
    submit.textContent = 'Save user';
  };
  username.addEventListener('input', withdrawReplace);

  const usersHash = (target) => (target > 0 ? `#/users?page=${target}` : '#/users');

  async function load() {
    const fetched = await fetchPageWithin(page, kPageSize, (number) =>
      request('GET', '/api/v1/users', {query: {limit: kPageSize, offset: number * kPageSize}}));
    if (!isCurrent()) return;
    if (fetched.page !== page) replaceLocation(usersHash(fetched.page));
    page = fetched.page;
    const {answer} = fetched;
    known.clear();
    const rows = answer.users.map((user) => {
      known.add(user.username);
      return h('tr', {},
        h('td', {className: 'mono ident'}, user.username),
        h('td', {}, user.role),
        h('td', {}, user.active ? 'active' : 'inactive'));
    });
    fill(list,
      h('p', {className: 'summary'}, `${answer.total} user${answer.total === 1 ? '' : 's'}.`),
      table('', ['User name', 'Role', 'State'], rows, 'users'),
      pager(page, answer.total, usersHash, kPageSize));
  }

  // What a save that is in force leaves: an empty form and the list as it now is.
  const saved = async () => {
    password.value = '';
    username.value = '';
    withdrawReplace();
    await load();
  };

  submitOnce(form, submit, async () => {
    const name = username.value;
    if (known.has(name) && confirmedReplace !== name) {
      confirmedReplace = name;
      forgetQuestion = askQuestion(withdrawReplace);
      warning.textContent = `The user ${name} exists: saving replaces its password and role. Click "Replace user" to go on, or press Escape.`;
      warning.hidden = false;
      submit.textContent = 'Replace user';
      return;
    }
    // The list is drawn anew below the form; the focus stays on the button, which stays in place.
    const restorePlace = rememberPlace('save user');
    try {
      const answer = await request('POST', '/api/v1/users', {body: {username: name, password: password.value, role: role.value}});
      await saved();
      showNotice(`User ${answer.username} saved with the role ${answer.role}.`);
    } catch (error) {
      // A new password or role whose save failed is in force all the same.
      if (error instanceof ApiError && error.inForce) await saved().catch(() => {});
      showError(error);
    }
    restorePlace();
  });

  container.append(h('h1', {}, 'Users'), form,
    h('section', {className: 'card', 'aria-labelledby': 'users-title'}, h('h2', {id: 'users-title'}, 'Users'), list),
    leavingMember());
  await load();
}
