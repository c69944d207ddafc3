// Talking to the registry API: the session of this page, the CSRF header on changing requests, and
// one error type that carries the API's own code and message to the page.

// The signed-in user: {username, role, csrfToken}. Kept in memory only; after a reload it is
// recovered from GET /api/v1/auth/me (the session cookie itself is HttpOnly and never seen here).
let session = null;
const sessionListeners = [];

export function currentSession() {
  return session;
}

export function isAdmin() {
  return session !== null && session.role === 'admin';
}

export function onSessionChange(listener) {
  sessionListeners.push(listener);
}

function setSession(next, reason = '') {
  session = next;
  for (const listener of sessionListeners) listener(session, reason);
}

// The answers of a change that the registry kept although it could not save it (or could not
// confirm the save): the body carries the success's members beside "error".
const kKeptChangeCodes = new Set(['metadata_commit_failed', 'metadata_commit_unknown']);

export class ApiError extends Error {
  constructor(status, code, message, body = null, statusText = '') {
    super(message);
    this.status = status;
    this.code = code;
    // Shown in place of a code that an answer from something other than the registry lacks.
    this.statusText = statusText;
    this.sessionEnded = false;
    // What the answer said beside its error: for a kept change, what the change did (a new
    // token's secret among it).
    this.kept = null;
    if (kKeptChangeCodes.has(code) && body && typeof body === 'object') {
      const {error: _, ...rest} = body;
      if (Object.keys(rest).length > 0) this.kept = rest;
    }
  }

  // The change is in force: the registry said so, although the answer is an error. What the page
  // shows must then be drawn anew. A save that was not confirmed always leaves its change in force.
  get inForce() {
    return this.kept !== null || this.code === 'metadata_commit_unknown';
  }

  // "status code: message"; a request that never reached the registry has no status to show.
  describe() {
    const head = [this.status || '', this.code || this.statusText].filter(Boolean).join(' ');
    return head ? `${head}: ${this.message}` : this.message;
  }
}

// Authentication failures that mean the browser's session cookie no longer names a session: the
// registry restarted, the session expired or its user was deactivated.
const kEndedSessionMessages = new Set(['session expired or invalid', 'session user is inactive']);

// The registry's refusal of a read whose CSRF token is not the session's: the browser's cookie now
// names another session, which another tab logged in (perhaps as someone else).
const kReplacedSessionMessage = 'CSRF token is not this session\'s';

export const kSessionEndedNotice =
  'Your session has ended (it expired, you logged out in another tab, or the registry was restarted). ' +
  'Please log in again.';

// The same when the request that found out was a change: the person must know that it was not made.
export const kSessionEndedChangeNotice =
  'Your session has ended (it expired, you logged out in another tab, or the registry was restarted), ' +
  'so your last action was not done. Please log in again.';

const kReplacedNotices = {
  read: 'Your session has ended: this browser has logged in again in another tab. Please log in again.',
  change: 'Your session has ended: this browser has logged in again in another tab, so your last action ' +
    'was not done. Please log in again.',
  logout: 'Your session had already ended: this browser has logged in again in another tab, and that ' +
    'session is still signed in. Log out there to end it.',
};

const kLogoutPath = '/api/v1/auth/logout';

// What the login form says when a request found this page's session over: by what the registry
// said and what the page was doing. A logout whose session is gone has done what it was asked.
function endedNotice(refusal, method, path) {
  const doing = method === 'GET' ? 'read' : path === kLogoutPath ? 'logout' : 'change';
  if (refusal.message === kReplacedSessionMessage) return kReplacedNotices[doing];
  return {read: kSessionEndedNotice, change: kSessionEndedChangeNotice, logout: 'You are logged out.'}[doing];
}

function parsedJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The registry answers every refusal with a JSON body that names the error. Any other body (the
// HTML error page of a proxy in front of the registry that cannot reach it, say) is no message for
// a person: the status and a short text say what happened.
function errorFrom(answer) {
  const parsed = parsedJson(answer.text);
  if (parsed && parsed.error && typeof parsed.error === 'object') {
    return new ApiError(answer.status, String(parsed.error.code ?? ''),
      String(parsed.error.message ?? (answer.statusText || 'request failed')), parsed);
  }
  return new ApiError(answer.status, '',
    'the answer did not come from the registry\'s API (a proxy in front of it may have sent it)', null, answer.statusText);
}

// How long the page waits for an answer, its body included, before it gives up and says so: a
// registry that stopped answering (or a proxy that holds the connection open) must not leave the
// page loading, or a button busy, for good.
const kAnswerTimeLimitSeconds = 30;

// A change that timed out may have been done all the same: the page cannot tell.
function timedOut(method) {
  const limit = `the registry did not answer within ${kAnswerTimeLimitSeconds} s`;
  return new ApiError(0, 'timeout', method === 'GET' ? limit : `${limit}, so whether it did what was asked is not known`);
}

// Sends the request with this page's CSRF token and reads its answer: {ok, status, statusText,
// text}. A network failure is thrown as an ApiError of status 0 ("network_error"), an answer that
// did not come within the time limit as one of status 0 ("timeout").
async function send(method, path, options) {
  const headers = {...(options.headers || {})};
  const limit = new AbortController();
  const init = {method, headers, credentials: 'same-origin', cache: 'no-store', signal: limit.signal};
  if (options.body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  // Sent with every request, reads included: a request that carries it without a session cookie
  // (a logout in another tab removed the cookie) is refused with 401 rather than served as to an
  // anonymous caller, and a read beside another session's cookie (that tab logged in again) rather
  // than served as to that session, so that the page never shows less, or another user's data,
  // under the name it shows.
  if (session && session.csrfToken) headers['x-csrf-token'] = session.csrfToken;
  let url = path;
  if (options.query) {
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(options.query)) {
      if (value !== undefined && value !== null && value !== '') params.set(key, String(value));
    }
    const text = params.toString();
    if (text) url += `?${text}`;
  }
  const timer = setTimeout(() => limit.abort(), kAnswerTimeLimitSeconds * 1000);
  try {
    const response = await fetch(url, init);
    const text = await response.text();
    return {ok: response.ok, status: response.status, statusText: response.statusText, text};
  } catch (error) {
    if (limit.signal.aborted) throw timedOut(method);
    throw new ApiError(0, 'network_error', `the registry could not be reached (${error.message})`);
  } finally {
    clearTimeout(timer);
  }
}

// Why this page's session is over, as the registry refused its question, or null while it holds (or
// the registry cannot be asked).
async function sessionRefusal() {
  try {
    const answer = await send('GET', '/api/v1/auth/me', {});
    return answer.status === 401 ? errorFrom(answer) : null;
  } catch {
    return null;
  }
}

// Whatever the registry names (an expired session, no cookie at all since another tab logged out,
// or a cookie of another session since that tab logged in again), a 401 means that this page is no
// longer signed in. A refused change may mean the same, since the registry answers a change with
// another session's token 403, and may refuse it for the other session's role before that: the
// session is asked. The login form that replaces the page tells why; the error is marked so that no
// banner repeats it.
async function noteEndedSession(error, method, path) {
  let refusal = error.status === 401 ? error : null;
  if (!refusal && method !== 'GET' && error.status === 403) refusal = await sessionRefusal();
  if (!refusal || !session) return;
  error.sessionEnded = true;
  setSession(null, endedNotice(refusal, method, path));
}

// request('GET', '/api/v1/...', {body, headers, query}) -> parsed JSON (or null for an empty body).
// Every failure is thrown as an ApiError; a network failure or a time-out has status 0.
export async function request(method, path, options = {}) {
  const answer = await send(method, path, options);
  if (!answer.ok) {
    const error = errorFrom(answer);
    if (session) await noteEndedSession(error, method, path);
    throw error;
  }
  if (!answer.text) return null;
  const parsed = parsedJson(answer.text);
  if (parsed === undefined) {
    throw new ApiError(answer.status, 'invalid_response', 'the registry answered with something that is not JSON');
  }
  return parsed;
}

export async function login(username, password) {
  const answer = await request('POST', '/api/v1/auth/login', {body: {username, password}});
  setSession({username: answer.username, role: answer.role, csrfToken: answer.csrf_token});
}

// Logs out. A refusal is thrown, and the page stays signed in, unless it found this page's session
// over already: the login form then says why.
export async function logout() {
  try {
    await request('POST', kLogoutPath);
  } catch (error) {
    if (error instanceof ApiError && error.sessionEnded) return;
    throw error;
  }
  setSession(null, 'You are logged out.');
}

// After a save of this page's own account. The registry ends every session of an account whose
// password, role and state it replaces, this one among them: when the registry says that this
// session is over, the login form shows `notice`, which says so, rather than a guess at why it
// ended. Returns whether the session holds.
export async function ownSessionHolds(notice) {
  if ((await sessionRefusal()) === null) return true;
  setSession(null, notice);
  return false;
}

// Finds out who this browser is signed in as. Returns a notice for the login form: empty when no
// one was signed in, the session-ended text when the cookie no longer names a session.
export async function restoreSession() {
  try {
    const me = await request('GET', '/api/v1/auth/me');
    setSession({username: me.username, role: me.role, csrfToken: me.csrf_token});
    return '';
  } catch (error) {
    if (error.status === 401 && error.message === 'not logged in') return '';
    if (error.status === 401 && kEndedSessionMessages.has(error.message)) return kSessionEndedNotice;
    throw error;
  }
}
