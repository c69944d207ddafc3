// Users (administrators only): the list, and creating or replacing a user with a role.
import {ApiError, currentSession, ownSessionHolds, request} from '../api.js';
import {askQuestion, field, fill, h, submitOnce, table, userName, userNameText} from '../dom.js';
import {showError, showFailureIn, showNotice} from '../notice.js';
import {placeKey, rememberPlace} from '../place.js';
import {fetchPageWithin, pageNumber, pager, replaceLocation} from './packages.js';

const kPageSize = 100;

// The registry deletes no user: what an administrator does instead.
function leavingMember() {
  return h('section', {className: 'card', 'aria-labelledby': 'leaving-title', id: 'leaving-member'},
    h('h2', {id: 'leaving-title'}, 'When a member leaves'),
    h('p', {}, 'A user cannot be deleted. To take a member\'s access away:'),
    h('ol', {},
      h('li', {}, 'Replace the user above with a long random password that nobody keeps, the role reader and ',
        'Active unticked. Saving ends every session of that user, and an inactive user can neither log in nor ',
        'use any of its tokens. This works for every user, also one whose name a link cannot carry; for the ',
        'one listed as "(empty name)", leave User name empty.'),
      h('li', {}, 'Revoke each of the user\'s tokens on ', h('a', {href: '#/tokens'}, 'API tokens'),
        ', which lists every user\'s tokens, so that none works again if the user is made active again.'),
      h('li', {}, 'Remove the user as an owner on each package\'s page (the last owner goes only once another ',
        'one is added).')));
}

export async function renderUsers(container, {query, isCurrent}) {
  let page = pageNumber(query);
  const list = h('div', {'aria-live': 'polite'}, h('p', {}, 'Loading users…'));

  // Not required: a user that an older registry stored with an empty name is replaced or switched
  // off like any other, and the registry, not the form, refuses to create one.
  const username = h('input', {type: 'text', name: 'username', autocomplete: 'off'});
  const password = h('input', {type: 'password', name: 'password', required: true, minlength: 6, autocomplete: 'new-password'});
  const role = h('select', {name: 'role'},
    h('option', {value: 'reader'}, 'reader'),
    h('option', {value: 'publisher'}, 'publisher'),
    h('option', {value: 'admin'}, 'admin'));
  const active = h('input', {type: 'checkbox', name: 'active', checked: true});
  // The warning goes below the button, so that the question ("Replace user") stands where "Save
  // user" stood and a second click at the same point answers it.
  const warning = h('p', {className: 'notice notice-warn', id: 'replace-warning', role: 'status', hidden: true});
  const submit = placeKey(h('button', {type: 'submit'}, 'Save user'), 'save user');
  const form = h('form', {className: 'card', 'aria-labelledby': 'user-form-title'},
    h('h2', {id: 'user-form-title'}, 'Create or replace a user'),
    field('User name', username),
    field('Password', password, 'At least 6 characters.'),
    field('Role', role),
    field('Active', active, 'A user who is not active cannot log in, and its sessions and tokens stop working.'),
    h('div', {className: 'actions'}, submit),
    warning);

  // Saving over an existing name replaces its password, role and state: that takes a second click,
  // and another name or Escape withdraws the question. The name confirmed, which may be empty; null
  // while no question stands.
  let confirmedReplace = null;
  let forgetQuestion = () => {};
  const withdrawReplace = () => {
    forgetQuestion();
    confirmedReplace = null;
    warning.hidden = true;
    submit.textContent = 'Save user';
  };
  username.addEventListener('input', withdrawReplace);
  active.addEventListener('change', withdrawReplace);

  const usersHash = (target) => (target > 0 ? `#/users?page=${target}` : '#/users');

  async function load() {
    let fetched;
    try {
      fetched = await fetchPageWithin(page, kPageSize, (number) =>
        request('GET', '/api/v1/users', {query: {limit: kPageSize, offset: number * kPageSize}}));
    } catch (error) {
      if (isCurrent()) showFailureIn(list, error);
      throw error;
    }
    if (!isCurrent()) return;
    if (fetched.page !== page) replaceLocation(usersHash(fetched.page));
    page = fetched.page;
    const {answer} = fetched;
    const rows = answer.users.map((user) => {
      return h('tr', {},
        h('td', {className: 'mono ident'}, userName(user.username)),
        h('td', {}, user.role),
        h('td', {}, user.active ? 'active' : 'inactive'));
    });
    fill(list,
      h('p', {className: 'summary'}, `${answer.total} user${answer.total === 1 ? '' : 's'}.`),
      table('', ['User name', 'Role', 'State'], rows, 'users'),
      pager(page, answer.total, usersHash, kPageSize));
  }

  // What a save that is in force leaves: the form at its defaults, so that the next user is not
  // made with the last one's role or state by accident, and the list as it now is. A save of this
  // page's own account ends its sessions, this one among them: the login form then says so, with
  // `said` (what the save did). Returns whether the page is still signed in.
  const saved = async (name, said = '') => {
    if (name === currentSession()?.username) {
      const ended = 'Saving your own account ended all of its sessions, this one included: ' +
        (active.checked ? 'log in again with its new password.' : 'switched off, it can no longer log in.');
      if (!(await ownSessionHolds([said, ended].filter(Boolean).join(' ')))) return false;
    }
    username.value = '';
    password.value = '';
    role.value = 'reader';
    active.checked = true;
    withdrawReplace();
    await load();
    return true;
  };

  // Whether the name exists is the registry's to say, not the list's (it shows one page of users,
  // and another administrator may have added one since): a save that is not a confirmed replacement
  // asks the registry to create only, and its "user_exists" answer turns the button into the question.
  const askReplace = (name) => {
    confirmedReplace = name;
    forgetQuestion = askQuestion(withdrawReplace);
    warning.textContent = `The user ${name === '' ? 'with the empty name' : name} exists: saving replaces its password, role and state, and ends its sessions. Click "Replace user" to go on, or press Escape.`;
    warning.hidden = false;
    submit.textContent = 'Replace user';
  };

  submitOnce(form, submit, async () => {
    const name = username.value;
    const replacing = confirmedReplace === name;
    // The list is drawn anew below the form; the focus stays on the button, which stays in place.
    const restorePlace = rememberPlace('save user');
    try {
      const body = {username: name, password: password.value, role: role.value, active: active.checked};
      if (!replacing) body.replace = false;
      const answer = await request('POST', '/api/v1/users', {body});
      const said = `User ${userNameText(answer.username)} saved with the role ${answer.role}${answer.active === false ? ', switched off' : ''}.`;
      if (!(await saved(name, said))) return;
      showNotice(said);
    } catch (error) {
      if (error instanceof ApiError && error.code === 'user_exists' && !replacing) {
        askReplace(name);
      } else {
        // The question was answered: a refusal (the last administrator, say) does not leave it
        // armed, so that trying again asks again.
        withdrawReplace();
        // A new password or role whose save failed is in force all the same.
        if (error instanceof ApiError && error.inForce) await saved(name).catch(() => {});
        showError(error);
      }
    }
    restorePlace();
  });

  container.append(h('h1', {}, 'Users'), form,
    h('section', {className: 'card', 'aria-labelledby': 'users-title'}, h('h2', {id: 'users-title'}, 'Users'), list),
    leavingMember());
  // A failure stands where the list would: the message area need not say it again.
  await load().catch(() => {});
}
