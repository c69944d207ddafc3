// The login form. A notice (logged out, session ended) is shown above it.
import {login} from '../api.js';
import {clear, field, h, submitOnce} from '../dom.js';
import {clearNotice, showError} from '../notice.js';

export function renderLogin(main, notice, onLoggedIn) {
  const username = h('input', {type: 'text', name: 'username', autocomplete: 'username', required: true});
  const password = h('input', {type: 'password', name: 'password', autocomplete: 'current-password', required: true});
  const submit = h('button', {type: 'submit'}, 'Log in');
  const form = h('form', {className: 'card login', 'aria-labelledby': 'login-title'},
    h('h1', {id: 'login-title'}, 'Log in'),
    notice ? h('p', {className: 'notice notice-info', role: 'status', id: 'login-notice'}, notice) : null,
    field('User name', username),
    field('Password', password),
    h('div', {className: 'actions'}, submit),
    h('p', {className: 'hint', id: 'login-hint'},
      'The first administrator is "admin". Its password is the one ', h('code', {}, './run.sh'),
      ' printed in the terminal when it created the data directory, or the value of ',
      h('code', {}, 'QEL_REGISTRY_ADMIN_PASSWORD'), ' if that was set then. A data directory that ',
      h('code', {}, 'qel-registry'), ' created without that variable has no users.'));
  // While the registry checks the password the focus stays where it was (the button is busy, not
  // disabled); a refusal sends it to the emptied password field.
  submitOnce(form, submit, async () => {
    clearNotice();
    try {
      await login(username.value, password.value);
      password.value = '';
      onLoggedIn();
    } catch (error) {
      password.value = '';
      showError(error);
      password.focus();
    }
  });
  clear(main).append(form);
  username.focus();
}
