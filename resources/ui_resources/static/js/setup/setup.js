// The set-up page: tabs and sub-tabs, the values of each tab's fields, the actions of its
// buttons and the page functions the field records call.
//
// Values come from the station and from outside it (card names, network names, version
// texts): they reach the page only as data and are put in only as text (textContent, value,
// checked). No markup and no script is ever built from a value, and the session's token
// travels only in the X-CSRF-Token header of a state-changing request.
'use strict';

const TOAST_TIME_MS = 5000;
const TOAST_KINDS = ['info', 'success', 'warning', 'error'];
const RESTART_NOTICE = 'The station restarts in a few seconds to take the change; log in again ' +
  'once it is back.';
const RESTARTING = 'The station is restarting; this page comes back by itself';
const OUT_OF_REACH = 'The station cannot be reached; this page tries again by itself';
const OWN_PASSWORD_FIRST = 'Choose your own password before going on';
// How often the page asks whether the station is back while a restart is owed or the station is
// out of reach.
const RESTART_PROBE_MS = 1000;
// How long a read waits for the station's answer: a station whose network is gone does not
// refuse, it says nothing.
const READ_PATIENCE_MS = 15000;

const SetupPage = (() => {
  const API = '/api/setup';
  const LOGIN_PATH = API + '/login';

  // Per tab: the address of its values, what takes them, what runs when it is shown or hidden.
  const valueUrls = {};
  const renderers = {};
  const shownHooks = {};
  const hiddenHooks = {};
  // Per "tab/action": turns the collected inputs into the body the route takes, or into null
  // when nothing is to be sent.
  const bodyForms = {
    // The OCPP tab has no script of its own: its switches go as 0 or 1.
    'ocpp/general': (body) => ({ ...body, ocpp: body.ocpp ? 1 : 0 }),
    'ocpp/freemode': (body) => ({ ...body, ocpp_freemode: body.ocpp_freemode ? 1 : 0 }),
  };

  // Per "tab/action": the question asked before it is sent (nothing is sent without a yes).
  const confirmations = {
    'home/reboot': 'Restart the station now? A charge under way stops, and this page ' +
      'needs a new log-in once the station is back.',
  };
  // Per "tab/action": the actions whose success restarts the station, whatever the answer says.
  const RESTARTING_ACTIONS = ['home/reboot'];
  // A refused member's name as the route gives it, to the id of the element that shows it, where
  // the two differ.
  const fieldAliases = {};

  let shownTab = null;
  let pollTimer = null;
  let pollRound = 0;
  // Set once a save or action has made the station restart: from then on a request that finds
  // no station is the restart, not an error, and the page waits for the station to come back.
  let restartOwed = false;
  // Set while the station does not answer although no restart of this page's was owed (a reboot
  // ordered elsewhere, a stopped station, a network gone): the page says so and asks again.
  let outOfReach = false;
  // Set while this session must choose its own password first: only the credentials are shown.
  let ownPasswordOwed = false;

  class SessionEnded extends Error {}
  class StationOutOfReach extends Error {}

  function csrfToken() {
    const meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.content : '';
  }

  // A request of an ended session is redirected to the log-in page, which fetch follows.
  function isLoginPage(reply) {
    return new URL(reply.url, window.location.href).pathname === LOGIN_PATH;
  }

  function toLogin() {
    window.location.assign(LOGIN_PATH);
  }

  // One request to the set-up server; {ok, status, data} with the JSON reply as data (null
  // when the reply is no JSON). `body` undefined: none is sent. A request that gets no answer
  // (refused, broken off, or a read without one within its patience) puts the page out of reach
  // and throws StationOutOfReach; an answer brings it back.
  async function request(method, path, body) {
    const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (method !== 'GET') {
      init.headers['X-CSRF-Token'] = csrfToken();
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
    }
    // Only a read is given up: a save the station may be carrying out is waited for.
    const patience = method === 'GET' ? new AbortController() : null;
    const timer = patience ? setTimeout(() => patience.abort(), READ_PATIENCE_MS) : null;
    if (patience) {
      init.signal = patience.signal;
    }
    try {
      let reply;
      let text;
      try {
        reply = await fetch(path, init);
        text = await reply.text();
      } catch (e) {
        stationOutOfReach();
        throw new StationOutOfReach(OUT_OF_REACH);
      }
      if (isLoginPage(reply)) {
        toLogin();
        throw new SessionEnded('The session has ended.');
      }
      stationReached();
      let data = null;
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
      return { ok: reply.ok, status: reply.status, data };
    } finally {
      if (timer !== null) {
        clearTimeout(timer);
      }
    }
  }

  function replyText(reply) {
    const data = reply.data;
    if (data && typeof data === 'object') {
      if (typeof data.msg === 'string') {
        return data.msg;
      }
      if (data.error !== undefined) {
        return typeof data.error === 'string' ? data.error : JSON.stringify(data.error);
      }
    }
    return 'Error ' + reply.status;
  }

  // ---- Refused fields ----------------------------------------------------------------------

  function fieldElement(name) {
    const element = document.getElementById(fieldAliases[name] || name);
    return element && element.dataset.field ? element : null;
  }

  function clearFieldError(element) {
    element.classList.remove('invalid');
    element.removeAttribute('aria-invalid');
    element.removeAttribute('aria-describedby');
    const message = document.getElementById(element.id + '_error');
    if (message) {
      message.remove();
    }
  }

  function clearFieldErrors() {
    for (const element of document.querySelectorAll('[aria-invalid="true"]')) {
      clearFieldError(element);
    }
  }

  // Shows each message under its field (after the label that holds a checkbox), the field
  // marked until it is changed; gives back those that no field of the page shows, as the
  // messages alone (the names are the route's, not the installer's).
  function showFieldErrors(fields) {
    const unplaced = [];
    for (const [name, message] of Object.entries(fields)) {
      const element = fieldElement(name);
      if (!element) {
        unplaced.push(asText(message));
        continue;
      }
      let text = document.getElementById(element.id + '_error');
      if (text) {
        text.textContent += ' ' + asText(message);
        continue;
      }
      text = document.createElement('p');
      text.id = element.id + '_error';
      text.className = 'fieldError';
      text.textContent = asText(message);
      (element.closest('label') || element).after(text);
      element.classList.add('invalid');
      element.setAttribute('aria-invalid', 'true');
      element.setAttribute('aria-describedby', text.id);
      const clear = () => clearFieldError(element);
      element.addEventListener('input', clear, { once: true });
      element.addEventListener('change', clear, { once: true });
    }
    return unplaced;
  }

  // Sends one action and shows its answer: a refused member's message under its field, anything
  // else as a message. The reply ({ok, status, data}), or null when none came.
  async function send(path, body) {
    clearFieldErrors();
    try {
      const reply = await request('POST', path, body);
      const fields = reply.data && reply.data.fields;
      if (reply.ok || !fields || typeof fields !== 'object' || Array.isArray(fields)) {
        showToast(replyText(reply), reply.ok ? 'success' : 'error');
        return reply;
      }
      const unplaced = showFieldErrors(fields);
      showToast(unplaced.length > 0 ? unplaced.join('; ') : 'Not saved: see the marked fields.',
        'error');
      return reply;
    } catch (e) {
      if (e instanceof StationOutOfReach) {
        if (!restartOwed) {
          showToast('The station did not answer; this change may not have been made.', 'error');
        }
      } else if (!(e instanceof SessionEnded) && !restartOwed) {
        showToast('The request failed: ' + e.message, 'error');
      }
      return null;
    }
  }

  // ---- Restarts and a station out of reach ------------------------------------------------

  // Asks for the shown tab's values while a restart is owed or the station is out of reach,
  // until the station answers with the log-in page (a restarted station knows no session), which
  // request() then opens. An answer of a station that still knows the session ends an absence
  // (not an owed restart, which has not come yet).
  async function probeStation() {
    const section = shownTab ? tabSection(shownTab) : null;
    const tab = section && section.dataset.get === 'true' && !ownPasswordOwed ? shownTab : 'home';
    const url = valueUrls[tab] ? valueUrls[tab]() : API + '/' + encodeURIComponent(tab);
    try {
      await request('GET', url);
    } catch (e) {
      if (e instanceof SessionEnded) {
        return;
      }
    }
    if (restartOwed || outOfReach) {
      setTimeout(probeStation, RESTART_PROBE_MS);
    }
  }

  // A notice across the top of the page, until it is taken away.
  function showBanner(id, text) {
    if (document.getElementById(id)) {
      return;
    }
    const notice = document.createElement('p');
    notice.id = id;
    notice.className = 'restartBanner';
    notice.setAttribute('role', 'status');
    notice.textContent = text;
    const main = document.querySelector('main');
    if (main) {
      main.prepend(notice);
    } else {
      document.body.prepend(notice);
    }
  }

  function removeErrorToasts() {
    for (const toast of document.querySelectorAll('#toasts .toast-error')) {
      toast.remove();
    }
  }

  // The station restarts: the page says so until it comes back, and shows no error meanwhile.
  function expectRestart() {
    if (restartOwed) {
      return;
    }
    const probing = outOfReach;
    restartOwed = true;
    outOfReach = false;
    document.getElementById('unreachable_notice')?.remove();
    removeErrorToasts();
    showBanner('restart_notice', RESTARTING);
    if (!probing) {
      setTimeout(probeStation, RESTART_PROBE_MS);
    }
  }

  // No answer came although this page ordered no restart: the page says so in its own words,
  // stops asking for the tab's values and asks for them once a second instead.
  function stationOutOfReach() {
    if (restartOwed || outOfReach) {
      return;
    }
    outOfReach = true;
    stopPolling();
    removeErrorToasts();
    showBanner('unreachable_notice', OUT_OF_REACH);
    setTimeout(probeStation, RESTART_PROBE_MS);
  }

  // An answer: the station is back with this session, and the shown tab goes on.
  function stationReached() {
    if (!outOfReach) {
      return;
    }
    outOfReach = false;
    document.getElementById('unreachable_notice')?.remove();
    if (shownTab) {
      startPolling(shownTab);
    }
  }

  // ---- Values ------------------------------------------------------------------------------

  function asText(value) {
    if (value === null || value === undefined) {
      return '';
    }
    if (typeof value === 'object') {
      return JSON.stringify(value);
    }
    return String(value);
  }

  function isOn(value) {
    return value === true || value === 1 || value === '1' ||
        (typeof value === 'string' && value.toLowerCase() === 'true');
  }

  function setSelected(select, value) {
    const text = asText(value);
    select.value = text;
    if (select.value !== text) {
      select.selectedIndex = -1;  // a stored value that no choice offers
    }
  }

  function showSliderValue(slider) {
    for (const label of document.querySelectorAll('.sliderValue')) {
      if (label.dataset.for === slider.id) {
        label.textContent = slider.value;
      }
    }
  }

  // The status text of a switch-like field, and its checkbox.
  const SWITCH_TEXTS = {
    status_button: ['Running', 'Paused'],
    lock_checkbox: ['Unlocked', 'Locked'],
  };

  function showSwitch(field, value) {
    const on = isOn(value);
    const span = field.dataset.spanId ? document.getElementById(field.dataset.spanId) : null;
    const box = field.dataset.checkboxId ? document.getElementById(field.dataset.checkboxId) : null;
    if (span) {
      const texts = SWITCH_TEXTS[field.dataset.field];
      span.textContent = texts ? texts[on ? 1 : 0] : asText(value);
    }
    if (box) {
      box.checked = on;
    }
  }

  // Decimals a measure shows with, by the unit its label names ("Power (kW)").
  const MEASURE_DECIMALS = { V: 1, A: 1, kW: 2, W: 0, kWh: 2, '%': 0, '°C': 1, MHz: 0 };

  // The unit a label names at its end, in brackets ("CPU Temperature (°C)").
  function unitOf(label) {
    return (/\(([^)]+)\)\s*$/.exec(label || '') || [])[1];
  }

  // A measured number rounded for its unit, with the unit; any other value as its text.
  function measureText(value, unit) {
    const number = typeof value === 'number' ? value
      : (typeof value === 'string' && value.trim() !== '' ? Number(value) : Number.NaN);
    if (!Number.isFinite(number) || !(unit in MEASURE_DECIMALS)) {
      return asText(value);
    }
    return number.toFixed(MEASURE_DECIMALS[unit]) + ' ' + unit;
  }

  // The measures card: one row per kind, its label and its value (each once: the station's DC
  // output has one voltage, one current and one power).
  function showMeasures(card, value) {
    const cells = [];
    for (const entry of Array.isArray(value) ? value : []) {
      if (!entry || typeof entry !== 'object') {
        continue;
      }
      for (const [label, measured] of Object.entries(entry)) {
        const name = document.createElement('span');
        name.className = 'fieldLabel';
        name.textContent = label;
        const cell = document.createElement('span');
        cell.className = 'measure';
        cell.textContent = measureText(measured, unitOf(label));
        cells.push(name, cell);
      }
    }
    if (cells.length === 0 && value !== null && value !== undefined && !Array.isArray(value)) {
      const text = document.createElement('span');
      text.textContent = asText(value);
      cells.push(text);
    }
    card.replaceChildren(...cells);
  }

  // A list of texts, one item each; `decorate(item, text)` may add controls to an item.
  function showList(list, value, decorate) {
    const texts = Array.isArray(value) ? value : (value === null || value === undefined ? [] : [value]);
    const items = texts.map((text) => {
      const item = document.createElement('li');
      const span = document.createElement('span');
      span.textContent = asText(text);
      item.append(span);
      if (decorate) {
        decorate(item, asText(text));
      }
      return item;
    });
    list.replaceChildren(...items);
  }

  const listDecorators = {};

  // One value into the element its field names, as the field's kind takes it.
  function showValue(element, value) {
    const kind = element.dataset.field;
    switch (kind) {
      case 'labeled_input':
        if (element !== document.activeElement) {
          element.value = asText(value);
        }
        break;
      case 'checkbox':
        element.checked = isOn(value);
        break;
      case 'dropdown':
        if (element !== document.activeElement) {
          setSelected(element, value);
        }
        break;
      case 'slider':
        // Not while the user moves it.
        if (element.dataset.moving !== '1' && value !== null && value !== undefined) {
          element.value = asText(value);
          showSliderValue(element);
        }
        break;
      case 'label_list':
        showList(element, value, listDecorators[element.id]);
        break;
      case 'status_button':
      case 'lock_checkbox':
        showSwitch(element, value);
        break;
      case 'measures_card':
        showMeasures(element, value);
        break;
      case 'label': {
        // A number under a label that names its unit shows rounded, with the unit.
        const label = element.previousElementSibling;
        const unit = typeof value === 'number' && label ? unitOf(label.textContent) : undefined;
        element.textContent = unit ? measureText(value, unit) : asText(value);
        break;
      }
      default:
        element.textContent = asText(value);
    }
  }

  // A tab's values: a map from field id to value.
  function fillValues(values) {
    if (!values || typeof values !== 'object' || Array.isArray(values)) {
      return;
    }
    for (const [id, value] of Object.entries(values)) {
      const element = document.getElementById(id);
      if (element && element.dataset.field) {
        showValue(element, value);
      }
    }
  }

  function tabSection(tab) {
    return document.getElementById(tab + '_tab');
  }

  // Fetches the tab's values and hands them to its renderer; errors show as messages, once
  // while they repeat.
  async function loadValues(tab) {
    const section = tabSection(tab);
    if (!section || section.dataset.get !== 'true') {
      return;
    }
    const url = valueUrls[tab] ? valueUrls[tab]() : API + '/' + encodeURIComponent(tab);
    try {
      const reply = await request('GET', url);
      if (!reply.ok) {
        if (!restartOwed) {
          showToast(replyText(reply), 'error', true);
        }
        return;
      }
      (renderers[tab] || fillValues)(reply.data);
      // How many times the tab has shown values (scripts and tests wait on it).
      section.dataset.loads = String(Number.parseInt(section.dataset.loads || '0', 10) + 1);
    } catch (e) {
      if (!(e instanceof SessionEnded) && !(e instanceof StationOutOfReach) && !restartOwed) {
        showToast('The values could not be read: ' + e.message, 'error', true);
      }
    }
  }

  function stopPolling() {
    pollRound += 1;
    if (pollTimer !== null) {
      clearTimeout(pollTimer);
      pollTimer = null;
    }
  }

  // Loads the tab's values now and, for a polled tab, again each interval after the last load
  // ended, as long as the tab is shown.
  function startPolling(tab) {
    stopPolling();
    // Nothing but the credentials answers this session; out of reach, the probe asks.
    if (ownPasswordOwed || outOfReach) {
      return;
    }
    const section = tabSection(tab);
    const round = pollRound;
    const polled = section.dataset.polling === 'true';
    const interval = Number.parseInt(section.dataset.pollingInterval, 10);
    const next = async () => {
      await loadValues(tab);
      if (polled && interval > 0 && round === pollRound) {
        pollTimer = setTimeout(next, interval);
      }
    };
    next();
  }

  // ---- Tabs --------------------------------------------------------------------------------

  function showTab(tab) {
    const section = tabSection(tab);
    if (!section || (ownPasswordOwed && tab !== OWN_PASSWORD_TAB)) {
      return;
    }
    if (shownTab && shownTab !== tab && hiddenHooks[shownTab]) {
      hiddenHooks[shownTab]();
    }
    // What the last tab's saves said stays with it.
    if (shownTab !== tab) {
      clearToasts();
      clearFieldErrors();
    }
    for (const page of document.querySelectorAll('.tabPage')) {
      page.classList.toggle('active', page === section);
    }
    for (const button of document.querySelectorAll('.tabButton')) {
      const active = button.dataset.tab === tab;
      button.classList.toggle('active', active);
      button.setAttribute('aria-selected', active ? 'true' : 'false');
    }
    shownTab = tab;
    if (window.location.hash !== '#' + tab) {
      window.history.replaceState(null, '', '#' + tab);
    }
    if (shownHooks[tab]) {
      shownHooks[tab]();
    }
    startPolling(tab);
  }

  // ---- A password of the installer's own ----------------------------------------------------

  const OWN_PASSWORD_TAB = 'system';
  const OWN_PASSWORD_SUBTAB = 'credential_subtab';

  // The session logged in with the factory password: the credentials alone are shown, with the
  // reason, and every other tab and sub-tab is out of use until a password is saved (the station
  // answers nothing else of this session meanwhile).
  function askOwnPassword() {
    ownPasswordOwed = true;
    const section = tabSection(OWN_PASSWORD_TAB);
    const credentials = document.getElementById(OWN_PASSWORD_SUBTAB);
    if (!section || !credentials) {
      return;
    }
    for (const button of document.querySelectorAll('.tabButton, .subtabButton')) {
      const keep = button.dataset.tab === OWN_PASSWORD_TAB ||
        button.dataset.subtab === OWN_PASSWORD_SUBTAB;
      button.disabled = !keep;
    }
    section.querySelector(`.subtabButton[data-subtab="${OWN_PASSWORD_SUBTAB}"]`)?.click();
    const notice = document.createElement('p');
    notice.id = 'own_password_notice';
    notice.className = 'restartBanner';
    notice.setAttribute('role', 'alert');
    notice.textContent = OWN_PASSWORD_FIRST;
    credentials.prepend(notice);
  }

  // The new password is saved: the page is whole again.
  function ownPasswordStored() {
    if (!ownPasswordOwed) {
      return;
    }
    ownPasswordOwed = false;
    for (const button of document.querySelectorAll('.tabButton, .subtabButton')) {
      button.disabled = false;
    }
    document.getElementById('own_password_notice')?.remove();
  }

  function init() {
    const setup = document.getElementById('setup');
    if (!setup) {
      return;
    }
    if (setup.dataset.ownPassword === 'owed') {
      ownPasswordOwed = true;
    }
    const toasts = document.createElement('div');
    toasts.id = 'toasts';
    toasts.className = 'toasts';
    toasts.setAttribute('role', 'status');
    toasts.setAttribute('aria-live', 'polite');
    document.body.append(toasts);

    for (const button of document.querySelectorAll('.tabButton')) {
      button.addEventListener('click', () => showTab(button.dataset.tab));
    }
    for (const slider of document.querySelectorAll('input[type="range"]')) {
      // While the user moves a slider, polled values leave it alone.
      slider.addEventListener('input', () => {
        slider.dataset.moving = '1';
        showSliderValue(slider);
      });
      slider.addEventListener('change', () => {
        delete slider.dataset.moving;
      });
      showSliderValue(slider);
    }
    if (ownPasswordOwed) {
      showTab(OWN_PASSWORD_TAB);
      askOwnPassword();
      return;
    }
    const first = document.querySelector('.tabButton');
    const wanted = window.location.hash.slice(1);
    const known = [...document.querySelectorAll('.tabButton')].some((b) => b.dataset.tab === wanted);
    showTab(known ? wanted : (first ? first.dataset.tab : ''));
  }

  // A page brought back from the browser's memory (back button) is loaded anew, so that an
  // ended session shows nothing.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) {
      window.location.reload();
    }
  });
  document.addEventListener('DOMContentLoaded', init);

  return {
    API,
    request,
    send,
    isOn,
    asText,
    measureText,
    showValue,
    fillValues,
    loadValues,
    showList,
    setSelected,
    reloadShownTab: () => shownTab && startPolling(shownTab),
    shownTab: () => shownTab,
    // Registration by the tab scripts.
    setValueUrl: (tab, url) => { valueUrls[tab] = url; },
    setRenderer: (tab, render) => { renderers[tab] = render; },
    onShown: (tab, hook) => { shownHooks[tab] = hook; },
    onHidden: (tab, hook) => { hiddenHooks[tab] = hook; },
    setBodyForm: (tabAction, form) => { bodyForms[tabAction] = form; },
    setListDecorator: (listId, decorate) => { listDecorators[listId] = decorate; },
    setFieldAliases: (aliases) => { Object.assign(fieldAliases, aliases); },
    bodyFormOf: (tabAction) => bodyForms[tabAction],
    confirmationOf: (tabAction) => confirmations[tabAction],
    restartsOnSuccess: (tabAction) => RESTARTING_ACTIONS.includes(tabAction),
    expectRestart,
    restartOwed: () => restartOwed,
    stationOutOfReach,
    ownPasswordStored,
  };
})();

// ---- Page functions that the field records call -----------------------------------------

// Shows the sub-tab at `index` of the tab's row.
function activateSubtab(index, tab) {
  const section = document.getElementById(tab + '_tab');
  if (!section) {
    return;
  }
  section.querySelectorAll('.subtabButton').forEach((button, i) => {
    button.classList.toggle('active', i === index);
  });
  section.querySelectorAll('.subtabPage').forEach((page, i) => {
    page.classList.toggle('active', i === index);
  });
}

// The value of one input as the routes take it: a checkbox as a boolean, a slider as an
// integer, anything else as its text.
function inputValue(element) {
  if (element.type === 'checkbox') {
    return element.checked;
  }
  if (element.type === 'range') {
    return Number.parseInt(element.value, 10);
  }
  return element.value;
}

// Sends the action `action` of `tab` with the inputs of the sub-tab `subtab` (or, when given,
// the inputs with the ids `ids`), each under its id; shows the answer and reads the tab's
// values again after a success.
async function apiCommand(tab, subtab, action, ids) {
  let inputs = [];
  if (Array.isArray(ids)) {
    inputs = ids.map((id) => document.getElementById(id)).filter((element) => element);
  } else if (subtab) {
    const page = document.getElementById(subtab);
    inputs = page ? [...page.querySelectorAll('input[id], select[id], textarea[id]')] : [];
  }
  let body = {};
  for (const input of inputs) {
    body[input.id] = inputValue(input);
  }
  const form = SetupPage.bodyFormOf(tab + '/' + action);
  if (form) {
    body = form(body);
  }
  if (body === null) {
    return false;
  }
  const question = SetupPage.confirmationOf(tab + '/' + action);
  if (question && !window.confirm(question)) {
    return false;
  }
  const path = SetupPage.API + '/' + encodeURIComponent(tab) + '/' + encodeURIComponent(action);
  const reply = await SetupPage.send(path, body);
  const ok = reply !== null && reply.ok;
  // The session's own password is saved: the rest of the page answers it again.
  if (ok && tab === 'system' && action === 'credentials') {
    SetupPage.ownPasswordStored();
  }
  // A save that restarts the station says so in its answer.
  if (ok && reply.data && reply.data.restart === true) {
    showToast(RESTART_NOTICE, 'warning');
  }
  if (ok && ((reply.data && reply.data.restart === true) ||
      SetupPage.restartsOnSuccess(tab + '/' + action))) {
    SetupPage.expectRestart();
  }
  if (ok && SetupPage.shownTab() === tab) {
    SetupPage.reloadShownTab();
  }
  return ok;
}

function clearToasts() {
  const box = document.getElementById('toasts');
  if (box) {
    box.replaceChildren();
  }
}

// A short message at the corner of the page. `once`: not while the same one is shown.
function showToast(message, type, once) {
  const box = document.getElementById('toasts');
  const text = String(message);
  if (!box) {
    return;
  }
  if (once && [...box.children].some((toast) => toast.textContent === text)) {
    return;
  }
  const toast = document.createElement('div');
  const kind = TOAST_KINDS.includes(type) ? type : 'info';
  toast.className = 'toast toast-' + kind;
  toast.textContent = text;
  box.append(toast);
  setTimeout(() => toast.remove(), TOAST_TIME_MS);
}
