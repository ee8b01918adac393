// The set-up pages in headless Chromium, against the whole station on the loopback of its own
// namespaces (run through dcf_station_browser_run). One browser serves every case; each case
// has a context (cookies, pages) of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  STATION, browserPackage, eventually, factoryLogin, hash, redis, stationLogin, stationRuns,
} from './station.mjs';

const { chromium } = browserPackage('playwright-core');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TABS = ['home', 'live', 'log', 'network', 'rfid', 'ocpp', 'system', 'charges', 'upload'];
const SCREENS = path.join(STATION.artefacts, 'screens');
// Where the tab screenshots of the documentation go, when the suite is run to renew them.
const DOC_SCREENS = process.env.DCF_SETUP_SCREENSHOTS || null;
const LOGIN_PATH = '/api/setup/login';
// The station's package folder.
const PACKAGES = '/home/pi/.dc_faxon_zip';

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Tests run as root, where Chromium's sandbox cannot start.
    args: ['--no-sandbox'],
  });
  fs.mkdirSync(SCREENS, { recursive: true });
  if (DOC_SCREENS) {
    fs.mkdirSync(DOC_SCREENS, { recursive: true });
  }
  // The set-up server answers once the station's web process runs.
  await eventually(async () => {
    try {
      return (await fetch(STATION.url + LOGIN_PATH)).status;
    } catch (e) {
      return e.message;
    }
  }, (status) => status === 200, 60000);
  // The home tab's values need the modem's first answers, some time after the start.
  const { context, page } = await newSession();
  await logIn(page);
  await eventually(async () => (await page.request.get(STATION.url + '/api/setup/home')).status(),
    (status) => status === 200, 90000);
  await context.close();
});

after(async () => {
  await browser?.close();
});

// A browser context of its own, recording what goes wrong on its pages: script errors, dialogs
// (a script from a value would open one) and failed requests. `viewport`: the window's size.
async function newSession(viewport = { width: 1100, height: 900 }) {
  const context = await browser.newContext({ viewport });
  // Every wait is for a condition; the patience is for a machine busy with other builds, where
  // a log-in's page (the password check, then the home tab's values from the station) took
  // over 20 s once.
  context.setDefaultTimeout(60000);
  const problems = [];
  context.on('page', (page) => watch(page, problems));
  const page = await context.newPage();
  return { context, page, problems };
}

// The requests of each page not yet finished, with when they were sent: what a wait that ran
// out of patience was held by.
const openRequests = new WeakMap();

function stillOpen(page) {
  const open = openRequests.get(page) || new Map();
  const now = Date.now();
  return [...open].map(([request, since]) => `${request.method()} ${request.url()} (${now - since} ms)`);
}

function watch(page, problems) {
  const open = new Map();
  openRequests.set(page, open);
  page.on('request', (request) => open.set(request, Date.now()));
  page.on('requestfinished', (request) => open.delete(request));
  page.on('requestfailed', (request) => open.delete(request));
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('response', (response) => {
    if (response.status() >= 400) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
}

async function logIn(page, login = stationLogin(), base = STATION.url) {
  await page.goto(base + '/');
  await page.fill('#username', login.username);
  await page.fill('#password', login.password);
  await page.click('input[type="submit"]');
  // The home page, whatever tab its script has put into the fragment by then ("/#home").
  const home = new URL(base + '/');
  try {
    await page.waitForURL((url) => url.origin === home.origin && url.pathname === home.pathname);
  } catch (error) {
    error.message += `\nat ${page.url()}, requests still open: ${stillOpen(page).join('; ') || 'none'}`;
    throw error;
  }
  await page.locator('#home_tab.active').waitFor();
}

// How many times a tab has shown values.
async function loads(page, tab) {
  return Number((await page.getAttribute(`#${tab}_tab`, 'data-loads')) || 0);
}

// Waits until the tab has shown values more than `before` times.
async function shownAfter(page, tab, before) {
  await page.waitForFunction(([id, count]) =>
    Number(document.getElementById(id).dataset.loads || 0) > count, [`${tab}_tab`, before]);
}

// Shows a tab and waits until its values (for a tab that fetches them) are on the page; they.
async function openTab(page, tab, valuesPath = `/api/setup/${tab}`) {
  const section = page.locator(`#${tab}_tab`);
  const fetches = (await section.getAttribute('data-get')) === 'true';
  const before = await loads(page, tab);
  const values = fetches
    ? page.waitForResponse((r) => new URL(r.url()).pathname === valuesPath && r.status() === 200)
    : null;
  await page.click(`#${tab}_tab_button`);
  await section.and(page.locator('.active')).waitFor();
  if (!values) {
    return null;
  }
  const data = await (await values).json();
  await shownAfter(page, tab, before);
  return data;
}

// Loads the page again (it comes back to the tab it showed) and waits for the tab's values.
async function reloadTab(page, tab) {
  await page.reload();
  await page.locator(`#${tab}_tab.active`).waitFor();
  await shownAfter(page, tab, 0);
}

// Every message that the page shows from now on, as "<its classes>: <its text>", kept in the
// list returned, which grows as they come (the page may be gone by the time they are read).
async function messagesShown(page) {
  const shown = [];
  await page.exposeFunction('dcfShownMessage', (text) => shown.push(text));
  await page.evaluate(() => {
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          window.dcfShownMessage(`${node.className}: ${node.textContent}`);
        }
      }
    }).observe(document.getElementById('toasts'), { childList: true });
  });
  return shown;
}

async function openSubtab(page, tab, label) {
  await page.locator(`#${tab}_tab .subtabButton`, { hasText: label }).click();
}

// Clicks a save button and returns the reply it brought.
async function save(page, buttonId) {
  const reply = page.waitForResponse((r) => r.request().method() === 'POST');
  await page.click(`#${buttonId}`);
  return reply;
}

async function stored(key) {
  return redis(STATION.persistent, 'GET', key);
}

// The zone that the station's system root's /etc/localtime names, as the station reads it.
function zoneInForce() {
  return fs.readlinkSync(path.join(STATION.systemRoot, 'etc/localtime')).split('zoneinfo/').pop();
}

// Every word of the shown tab laid out on one line, unless it is wider than the tab itself (a
// long code or log line may be broken where nothing else fits): the words broken across lines.
async function brokenWords(page) {
  return page.evaluate(() => {
    const tab = document.querySelector('.tabPage.active');
    const width = tab.getBoundingClientRect().width;
    const found = [];
    const range = document.createRange();
    const walker = document.createTreeWalker(tab, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const word of node.textContent.matchAll(/\S+/g)) {
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const boxes = [...range.getClientRects()].filter((box) => box.width > 0);
        const lines = new Set(boxes.map((box) => Math.round(box.top)));
        const wide = boxes.reduce((sum, box) => sum + box.width, 0);
        if (lines.size > 1 && wide < width) {
          found.push(word[0]);
        }
      }
    }
    return found;
  });
}

describe('log-in', () => {
  it('leads from "/" to the log-in page, refuses a wrong pair, and a log-out leaves nothing behind', async () => {
    const { context, page, problems } = await newSession();
    await page.goto(STATION.url + '/');
    const url = new URL(page.url());
    assert.equal(url.pathname, LOGIN_PATH);
    assert.equal(url.searchParams.get('next'), '/');
    assert.equal(await page.getAttribute('input[name="username"]', 'type'), 'text');
    assert.equal(await page.getAttribute('input[name="password"]', 'type'), 'password');
    assert.equal(await page.getAttribute('input[name="csrf_token"]', 'type'), 'hidden');
    assert.notEqual(await page.inputValue('input[name="csrf_token"]'), '');
    assert.equal(await page.inputValue('input[type="submit"]'), 'Access');

    await page.fill('#username', 'admin');
    await page.fill('#password', 'not the password');
    await page.click('input[type="submit"]');
    await page.getByText('Invalid email or password.').waitFor();
    assert.equal(new URL(page.url()).pathname, LOGIN_PATH);

    await logIn(page);
    await openTab(page, 'live', '/api/setup/live/0');
    await page.locator('#charging_time').filter({ hasText: /\S/ }).waitFor();

    // Logged out from a second page of the same browser: the first page's next poll finds the
    // session ended and takes the browser to the log-in page.
    const other = await context.newPage();
    await other.goto(STATION.url + '/');
    await other.click('a[href="/api/setup/logout"]');
    await other.waitForURL((u) => u.pathname === LOGIN_PATH);
    await page.waitForURL((u) => u.pathname === LOGIN_PATH);
    await page.goBack();
    await page.waitForLoadState();
    assert.equal(new URL(page.url()).pathname, LOGIN_PATH);
    assert.equal(await page.locator('#setup').count(), 0);
    assert.equal(await page.locator('#charging_time').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('opening the log-in page while logged in goes on to the set-up page with the session kept', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    const [session] = await context.cookies();
    // In another page of the same browser, as a bookmark of the log-in page would open it.
    const other = await context.newPage();
    await other.goto(`${STATION.url}${LOGIN_PATH}?next=%2F%23system`);
    await other.waitForURL((u) => u.pathname === '/');
    await other.locator('#system_tab.active').waitFor();
    assert.equal(await other.locator('#username').count(), 0);
    const [after] = await context.cookies();
    assert.equal(after.value, session.value);
    // The first page's session goes on: its next request is answered, not sent to the log-in.
    await openTab(page, 'network');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('keeps the session in a cookie that no page script can read and no other site gets', async () => {
    const { context, page } = await newSession();
    await logIn(page);
    const cookies = await context.cookies();
    assert.equal(cookies.length, 1);
    const [session] = cookies;
    assert.equal(session.name, 'session');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(session.path, '/');
    assert.equal(session.expires, -1);  // ends with the browser session
    assert.equal(await page.evaluate(() => document.cookie), '');
    await context.close();
  });
});

describe('tabs', () => {
  it('opens every tab, and every script and style the page names answers under /static/', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    const buttons = await page.locator('.tabButton').evaluateAll((all) => all.map((b) => b.dataset.tab));
    assert.deepEqual(buttons, TABS);

    for (const tab of TABS) {
      await openTab(page, tab, tab === 'live' ? '/api/setup/live/0' : `/api/setup/${tab}`);
      const subtabs = page.locator(`#${tab}_tab .subtabButton`);
      for (let i = (await subtabs.count()) - 1; i >= 0; --i) {
        await subtabs.nth(i).click();
        const id = await subtabs.nth(i).getAttribute('data-subtab');
        await page.locator(`#${id}.active`).waitFor();
      }
      if (tab === 'log') {
        // The station's live log streams in while the tab is shown.
        await page.locator('#log_lines').filter({ hasText: /\S/ }).waitFor();
        // The page's own script asks for a ticket; an opening without one gets nothing.
        const untouched = await page.evaluate(() => new Promise((resolve) => {
          const bare = new WebSocket(`ws://${window.location.hostname}:8765/`);
          bare.addEventListener('open', () => resolve('opened'));
          bare.addEventListener('close', () => resolve('refused'));
        }));
        assert.equal(untouched, 'refused');
      }
      await page.screenshot({ path: path.join(SCREENS, `${tab}.png`), fullPage: true });
      if (DOC_SCREENS) {
        await page.screenshot({ path: path.join(DOC_SCREENS, `${tab}.png`) });
      }
    }

    const named = await page.locator('.tabPage').evaluateAll((all) =>
      all.map((s) => s.dataset.jsFile).filter((file) => file));
    const scripts = await page.locator('script[src]').evaluateAll((all) => all.map((s) => s.src));
    const styles = await page.locator('link[rel="stylesheet"], link[rel="icon"]').evaluateAll((all) =>
      all.map((l) => l.href));
    for (const file of named) {
      assert.ok(scripts.includes(`${STATION.url}/static/${file}`), file);
    }
    assert.ok(styles.length > 0);
    for (const address of [...scripts, ...styles]) {
      assert.equal(new URL(address).pathname.startsWith('/static/'), true, address);
      assert.equal((await page.request.get(address)).status(), 200, address);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('live tab', () => {
  it('follows connector 0: its power slider stores the setting, and a change made elsewhere shows', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    const values = await openTab(page, 'live', '/api/setup/live/0');
    const slider = page.locator('#power');
    const min = Number(await slider.getAttribute('min'));
    const max = Number(await slider.getAttribute('max'));
    assert.ok(min < max, `${min} .. ${max}`);
    assert.equal(Number(await slider.inputValue()), Math.min(max, Math.max(min, values.power)));
    // Polled: the tab asks again by itself.
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/setup/live/0');

    const target = min + Math.floor((max - min) / 3);
    const sent = page.waitForRequest((r) => r.method() === 'POST');
    await slider.fill(String(target));
    const request = await sent;
    assert.equal(new URL(request.url()).pathname, '/api/setup/live/0/power');
    assert.deepEqual(request.postDataJSON(), { value: target });
    await page.getByText('Changed slider value successfully!').waitFor();
    await eventually(() => stored('cfg:BASIC0.power'), (v) => v === String(target));

    // A second page of the same log-in moves it; the first one follows at its next poll.
    const other = await context.newPage();
    await other.goto(STATION.url + '/#live');
    await other.locator('#live_tab.active').waitFor();
    const second = min + Math.floor(((max - min) * 2) / 3);
    await other.locator('#power').fill(String(second));
    await eventually(() => stored('cfg:BASIC0.power'), (v) => v === String(second));
    await page.locator('.sliderValue[data-for="power"]', { hasText: String(second) }).waitFor();
    assert.equal(await slider.inputValue(), String(second));

    // The pause and lock switches, as booleans, each shown back as its status.
    for (const { box, key, span, on, off } of [
      { box: '#ispause_ck', key: 'cfg:BASIC0.pause', span: '#ispause_lb', on: 'Paused', off: 'Running' },
      { box: '#islock_ck', key: 'cfg:BASIC0.locked', span: '#islock_lb', on: 'Locked', off: 'Unlocked' },
    ]) {
      for (const [checked, text, value] of [[true, on, '1'], [false, off, '0']]) {
        const posted = page.waitForRequest((r) => r.method() === 'POST');
        await page.locator(box).setChecked(checked);
        assert.deepEqual((await posted).postDataJSON(), { value: checked });
        await eventually(() => stored(key), (v) => v === value);
        await page.locator(span, { hasText: text }).waitFor();
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('settings', () => {
  it('stores a language choice as text', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'system');
    await page.selectOption('#language', { label: 'French' });
    const reply = await save(page, 'language_button');
    assert.deepEqual(reply.request().postDataJSON(), { language: '3' });
    assert.equal(reply.status(), 200);
    await eventually(() => stored('cfg:BASIC.language'), (v) => v === '3');
    await reloadTab(page, 'system');
    assert.equal(await page.inputValue('#language'), '3');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('saves the phase map and the time zone and reads them back', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    const values = await openTab(page, 'system');
    await openSubtab(page, 'system', 'Phase Map');
    const cases = [
      { type: '0', phases: ['2'], map: { L1: 2, L2: null, L3: null } },
      { type: '1', phases: ['3', '1', '2'], map: { L1: 3, L2: 1, L3: 2 } },
    ];
    for (const { type, phases, map } of cases) {
      await page.selectOption('#phase_map', type);
      assert.equal(await page.locator('#additional-phases-wrapper').isVisible(), type === '1');
      for (const [i, phase] of phases.entries()) {
        await page.selectOption(`#phase_${i + 1}`, phase);
      }
      const reply = await save(page, 'phase_map_button');
      assert.equal(reply.status(), 200, await reply.text());
      assert.deepEqual(reply.request().postDataJSON(), { phase_map: map });
      assert.deepEqual(JSON.parse(await stored('cfg:BASIC.phase_map')), map);
      await reloadTab(page, 'system');
      assert.equal(await page.inputValue('#phase_map'), type);
      for (const [i, phase] of phases.entries()) {
        assert.equal(await page.inputValue(`#phase_${i + 1}`), phase);
      }
      await openSubtab(page, 'system', 'Phase Map');
      assert.equal(await page.locator('#additional-phases-wrapper').isVisible(), type === '1');
    }

    // The zone in force (the board's /etc/localtime, in the station's system root): stored
    // without a restart, although none was stored. Then the automatic choice, which goes as none.
    // (Another zone would restart the station under the suite: the restart tests answer it.)
    const zones = await page.locator('#timezone option').evaluateAll((all) => all.map((o) => o.value));
    assert.equal(zones[0], '');
    assert.equal(values.timezone ?? null, null);
    const zone = zoneInForce();
    assert.ok(zones.includes(zone), `the station does not list its zone ${zone}`);
    for (const [choice, body] of [[zone, { timezone: zone }], ['', { timezone: null }]]) {
      await openSubtab(page, 'system', 'Time zone');
      await page.selectOption('#timezone', choice);
      const reply = await save(page, 'timezone_button');
      assert.equal(reply.status(), 200, await reply.text());
      assert.deepEqual(reply.request().postDataJSON(), body);
      assert.equal((await reply.json()).restart, false);
      await reloadTab(page, 'system');
      assert.equal(await page.inputValue('#timezone'), choice);
    }
    assert.equal(await page.locator('#restart_notice').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

const ETHERNET = {
  static_ip: '192.168.5.20', gateway: '192.168.5.1', mask: '255.255.255.0',
  dns_1: '9.9.9.9', dns_2: '1.0.0.1',
};

describe('bodies', () => {
  it('sends each setting as its route takes it and reads it back', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    const cases = [
      {
        tab: 'ocpp', subtab: 'Freemode', button: 'ocpp_subtab_freemode_button',
        set: async () => {
          await page.locator('#ocpp_freemode').setChecked(true);
          await page.fill('#ocpp_freemode_rfid', 'ABCD1234');
        },
        body: { ocpp_freemode: 1, ocpp_freemode_rfid: 'ABCD1234' },
        shown: async () => (await page.isChecked('#ocpp_freemode')) &&
          (await page.inputValue('#ocpp_freemode_rfid')) === 'ABCD1234',
      },
      {
        tab: 'ocpp', subtab: 'Freemode', button: 'ocpp_subtab_freemode_button',
        set: async () => page.locator('#ocpp_freemode').setChecked(false),
        body: { ocpp_freemode: 0, ocpp_freemode_rfid: 'ABCD1234' },
        shown: async () => !(await page.isChecked('#ocpp_freemode')),
      },
      {
        tab: 'network', subtab: 'Ethernet IP Settings', button: 'ethernet',
        set: async () => {
          await page.locator('#static_mode').setChecked(true);
          for (const [id, text] of Object.entries(ETHERNET)) {
            await page.fill(`#${id}`, text);
          }
        },
        body: { static_mode: '1', ...ETHERNET },
        shown: async () => (await page.isChecked('#static_mode')) &&
          (await page.inputValue('#dns_2')) === ETHERNET.dns_2,
      },
      {
        tab: 'rfid', subtab: 'RFID Settings', button: null,
        set: async () => page.locator('#antenna_gain').fill('5'),
        body: { antenna_gain: '5' },
        shown: async () => (await page.inputValue('#antenna_gain')) === '5' &&
          (await stored('cfg:RFID.antenna_gain')) === '5',
      },
    ];
    for (const { tab, subtab, button, set, body, shown } of cases) {
      await openTab(page, tab);
      await openSubtab(page, tab, subtab);
      const posted = page.waitForResponse((r) => r.request().method() === 'POST');
      await set();
      if (button) {
        await page.click(`#${button}`);
      }
      const reply = await posted;
      assert.equal(reply.status(), 200, await reply.text());
      assert.deepEqual(reply.request().postDataJSON(), body);
      await reloadTab(page, tab);
      assert.equal(await shown(), true);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('update tab', () => {
  it('sends the chosen file with the session\'s token and shows the answer', async () => {
    const { context, page } = await newSession();
    const before = fs.existsSync(PACKAGES) ? fs.readdirSync(PACKAGES) : [];
    await logIn(page);
    await openTab(page, 'upload');
    await page.setInputFiles('#upload_file_input', {
      name: 'not-a-package.zip', mimeType: 'application/zip', buffer: Buffer.from('PK not a package'),
    });
    const posted = page.waitForResponse((r) => r.request().method() === 'POST');
    await page.click('#upload_button');
    const reply = await posted;
    assert.equal(new URL(reply.url()).pathname, '/api/setup/upload');
    assert.equal(reply.request().headers()['x-csrf-token'],
      await page.getAttribute('meta[name="csrf-token"]', 'content'));
    const answer = await reply.json();
    assert.equal(typeof answer.error, 'string');
    await page.locator('#upload_status', { hasText: answer.error }).waitFor();
    // The refused package is not kept (the hidden folder of arriving uploads may be new).
    const packages = () => (fs.existsSync(PACKAGES) ? fs.readdirSync(PACKAGES) : [])
      .filter((name) => !name.startsWith('.'));
    assert.deepEqual(packages(), before.filter((name) => !name.startsWith('.')));
    assert.equal(await page.locator('#upload_status', { hasText: 'restarts' }).count(), 0);

    // An installed package: the page says that the station restarts to run it. (The answer is
    // the route's, given here: a real installation would restart the station under the suite.)
    await page.route('**/api/setup/upload', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ msg: 'Upload performed successfully', status: 200 }),
    }));
    await page.click('#upload_button');
    await page.locator('#upload_status',
      { hasText: /^Upload performed successfully\. The station restarts in a few seconds/ }).waitFor();
    await context.close();
  });
});

describe('restarts', () => {
  it('asks before a reboot and sends it only after a yes', async () => {
    const { context, page } = await newSession();
    await logIn(page);
    await openTab(page, 'home');
    await openSubtab(page, 'home', 'Actions');
    const asked = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (dialog) => {
      asked.push(dialog.type() + ': ' + dialog.message());
      (asked.length === 1 ? dialog.dismiss() : dialog.accept()).catch(() => {});
    });
    let posts = 0;
    // The yes is answered here: the station itself would restart under the suite.
    await page.route('**/api/setup/home/reboot', (route) => {
      posts += 1;
      return route.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ msg: 'Reboot has been scheduled!' }) });
    });
    await page.click('#reboot');
    await eventually(() => asked.length, (n) => n === 1);
    assert.match(asked[0], /^confirm: Restart the station now\? A charge under way stops/);
    assert.equal(posts, 0);
    assert.equal(await redis(STATION.volatile, 'HEXISTS', 'reboot:next_reboot', 'skip_check'), 0);

    await page.click('#reboot');
    await page.getByText('Reboot has been scheduled!').waitFor();
    assert.equal(asked.length, 2);
    assert.equal(posts, 1);
    await context.close();
  });

  it('a new OCPP address while OCPP is off is stored without a restart; turning OCPP on says one follows', async () => {
    const { context, page, problems } = await newSession();
    await redis(STATION.persistent, 'SET', 'cfg:BASIC.ocpp', '0');
    await logIn(page);
    await openTab(page, 'ocpp');
    assert.equal(await page.isChecked('#ocpp'), false);
    const address = `ws://cs-${Date.now()}.test/ocpp`;
    await page.fill('#ocpp_addr', address);
    // Beside the button, before any save: when it restarts.
    await page.locator('#ocpp_subtab_button_restart_notice',
      { hasText: 'Saving restarts the station when OCPP is switched on or off' }).waitFor();
    const reply = await save(page, 'ocpp_subtab_button');
    assert.equal(reply.status(), 200, await reply.text());
    assert.equal((await reply.json()).restart, false);
    await page.getByText('General OCPP settings changed successfully!').waitFor();
    await reloadTab(page, 'ocpp');
    assert.equal(await page.inputValue('#ocpp_addr'), address);
    // The station's daily reboot may be pending; no restart for the OCPP settings is.
    assert.doesNotMatch(String(await redis(STATION.volatile, 'HGET', 'reboot:next_reboot', 'no_skip_check')),
      /ocpp_conf/);
    assert.equal(await page.getByText('The station restarts').count(), 0);

    // Switched on, the station restarts (the answer is given here, for the same reason).
    await page.route('**/api/setup/ocpp/general', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ msg: 'General OCPP settings changed successfully!', restart: true }),
    }));
    await page.locator('#ocpp').setChecked(true);
    await page.click('#ocpp_subtab_button');
    await page.getByText('The station restarts in a few seconds to take the change').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('the credentials save says beside its button and in its answer that the station restarts', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'system');
    await openSubtab(page, 'system', 'Credentials');
    const notice = page.locator('#credential_button_restart_notice');
    assert.match(await notice.textContent(), /^Saving restarts the station; log in again/);
    assert.equal(await page.getAttribute('#credential_button', 'aria-describedby'),
      'credential_button_restart_notice');
    // The route's answer, given here: a real save would restart the station under the suite.
    let posted = null;
    await page.route('**/api/setup/system/credentials', (route) => {
      posted = route.request().postDataJSON();
      return route.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ msg: 'Admin user settings changed successfully!', restart: true }) });
    });
    await page.fill('#credential_user', 'installer');
    await page.fill('#credential_password', 'a-new-password');
    await page.click('#credential_button');
    await page.getByText('Admin user settings changed successfully!').waitFor();
    await page.getByText('The station restarts in a few seconds to take the change').waitFor();
    assert.deepEqual(posted, { credential_user: 'installer', credential_password: 'a-new-password' });
    assert.deepEqual(problems, []);
    await context.close();
  });
  it('while a restart is owed the page says so, shows no error, and comes back by itself', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'system');
    await openSubtab(page, 'system', 'Time zone');
    // Every message the page shows from now on, kept here: the page goes at the end.
    const shownMessages = await messagesShown(page);
    // A zone other than the one in force restarts the station. The save's answer is given here,
    // as the station gives it, and so is the station's absence (a refused connection, as the
    // browser finds a restarting station); then it is back and knows no session, as after a
    // restart. A real restart would restart it under the suite.
    const zones = await page.locator('#timezone option').evaluateAll((all) => all.map((o) => o.value));
    const zone = zones.find((z) => z !== '' && z !== zoneInForce());
    let phase = 'up';
    let refused = 0;
    await page.route('**/api/setup/**', (route) => {
      const { pathname } = new URL(route.request().url());
      if (pathname === '/api/setup/system/timezone') {
        return route.fulfill({ status: 200, contentType: 'application/json',
          body: JSON.stringify({ msg: 'Timezone settings changed successfully!', restart: true }) });
      }
      if (phase === 'away') {
        refused += 1;
        return route.abort('connectionrefused');
      }
      return route.continue();
    });
    await page.selectOption('#timezone', zone);
    await page.click('#timezone_button');
    await page.getByText('The station restarts in a few seconds to take the change').waitFor();
    const notice = page.locator('#restart_notice');
    await notice.waitFor();
    assert.equal(await notice.textContent(), 'The station is restarting; this page comes back by itself');
    phase = 'away';
    await eventually(() => refused, (n) => n >= 3, 30000);
    assert.equal(await notice.isVisible(), true);
    await context.clearCookies();
    phase = 'back';
    await page.waitForURL((url) => url.pathname === LOGIN_PATH);
    assert.ok(shownMessages.some((m) => m.includes('The station restarts')), String(shownMessages));
    assert.deepEqual(shownMessages.filter((m) => m.includes('toast-error')), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('refused saves', () => {
  it('show each message under its field with the field marked, and go with the tab', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'network');
    await openSubtab(page, 'network', 'Ethernet IP Settings');
    const required = () => page.locator('#ethernet_subtab label.required').evaluateAll((all) =>
      all.map((label) => label.htmlFor));
    await page.locator('#static_mode').setChecked(false);
    assert.deepEqual(await required(), []);
    await page.locator('#static_mode').setChecked(true);
    assert.deepEqual(await required(), ['static_ip', 'gateway', 'mask', 'dns_1']);
    assert.equal(await page.getAttribute('#dns_1', 'aria-required'), 'true');
    assert.equal(await page.getAttribute('#dns_2', 'aria-required'), null);

    const before = await stored('cfg:BASIC.wifi_static');
    for (const [id, text] of Object.entries({ ...ETHERNET, static_ip: '999.1.1.1', mask: '255.0.255.0' })) {
      await page.fill(`#${id}`, text);
    }
    const reply = await save(page, 'ethernet');
    assert.equal(reply.status(), 400);
    assert.deepEqual((await reply.json()).fields,
      { static_ip: 'Not a dotted IPv4 address.', mask: 'Not a contiguous IPv4 netmask.' });
    await page.locator('#static_ip_error', { hasText: 'Not a dotted IPv4 address.' }).waitFor();
    await page.locator('#mask_error', { hasText: 'Not a contiguous IPv4 netmask.' }).waitFor();
    for (const id of ['static_ip', 'mask']) {
      assert.equal(await page.getAttribute(`#${id}`, 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute(`#${id}`, 'aria-describedby'), `${id}_error`);
      assert.match(await page.getAttribute(`#${id}`, 'class'), /\binvalid\b/);
    }
    // Each message right under its field; the others unmarked.
    assert.equal(await page.locator('#static_ip + .fieldError').getAttribute('id'), 'static_ip_error');
    assert.equal(await page.getAttribute('#gateway', 'aria-invalid'), null);
    await page.getByText('Not saved: see the marked fields.').waitFor();
    assert.equal(await page.getByText("{'static_ip'").count(), 0);
    assert.equal(await stored('cfg:BASIC.wifi_static'), before);
    await page.screenshot({ path: path.join(SCREENS, 'network-refused.png'), fullPage: true });

    // A field changed loses its mark; the tab changed takes the messages along.
    await page.fill('#static_ip', '192.168.5.20');
    assert.equal(await page.locator('#static_ip_error').count(), 0);
    assert.equal(await page.getAttribute('#static_ip', 'aria-invalid'), null);
    await openTab(page, 'home');
    assert.equal(await page.locator('.fieldError').count(), 0);
    assert.equal(await page.locator('#toasts .toast').count(), 0);
    // The 400 answer is the one expected here.
    assert.deepEqual(problems.filter((p) => !p.startsWith('400 ')), []);
    await context.close();
  });
});

const CHARGES = 60;
async function seedCharges() {
  for (let i = 1; i <= CHARGES; ++i) {
    const minute = String(i % 60).padStart(2, '0');
    const hour = String(8 + Math.floor(i / 60)).padStart(2, '0');
    await redis(STATION.persistent, 'HSET', `charge-0:seed-${i}`,
      // Far ahead: newer than any charge the station itself may hold.
      'start', `2090-05-03 ${hour}:${minute}:00`, 'end', `2090-05-03 ${hour}:${minute}:30`,
      'energy', `${60284 + i}.2179862262`, 'energy_by_hour', '4.5|7.25',
      'rfid_code', i % 2 ? 'null' : '04a1b2c3d4', 'rfid_name', i % 2 ? 'null' : 'Fleet van');
  }
  // Stored as a station before the history's index stored them: the next reading enters them.
  await redis(STATION.persistent, 'DEL', 'history:charges_by_start:built');
}
async function dropCharges() {
  for (let i = 1; i <= CHARGES; ++i) {
    await redis(STATION.persistent, 'DEL', `charge-0:seed-${i}`);
  }
}

describe('words', () => {
  // Every tab and sub-tab on a laptop's and a phone's screen, the charges seeded: no word broken
  // inside, no side scrolling. The screenshots stay with the suite's artefacts.
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`keeps every word whole on every tab and sub-tab at ${size}`, async () => {
      await seedCharges();
      const { context, page, problems } = await newSession(viewport);
      try {
        await logIn(page);
        const broken = [];
        const shown = async (name) => {
          for (const word of await brokenWords(page)) {
            broken.push(`${name}: ${word}`);
          }
          const wide = await page.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(wide <= viewport.width, `${name}: the page is ${wide} px wide`);
          await page.screenshot({ path: path.join(SCREENS, `${size}-${name}.png`), fullPage: true });
        };
        for (const tab of TABS) {
          await openTab(page, tab, tab === 'live' ? '/api/setup/live/0' : `/api/setup/${tab}`);
          if (tab === 'live') {
            await page.locator('#islock_lb').filter({ hasText: /\S/ }).waitFor();
          }
          if (tab === 'charges') {
            await page.locator('#charges_rows tr').first().waitFor();
          }
          const subtabs = page.locator(`#${tab}_tab .subtabButton`);
          const count = await subtabs.count();
          if (count === 0) {
            await shown(tab);
          }
          for (let i = 0; i < count; ++i) {
            await subtabs.nth(i).click();
            const id = await subtabs.nth(i).getAttribute('data-subtab');
            await page.locator(`#${id}.active`).waitFor();
            await shown(`${tab}-${id}`);
          }
        }
        assert.deepEqual(broken, []);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
        await dropCharges();
      }
    });
  }
});

describe('charges tab', () => {
  it('shows the newest charges a page at a time, rounded with units, the list gzipped', async () => {
    await seedCharges();
    const { context, page, problems } = await newSession();
    try {
      await logIn(page);
      const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/setup/charges');
      await openTab(page, 'charges');
      const reply = await listed;
      assert.equal(reply.headers()['content-encoding'], 'gzip');
      assert.equal(new URL(reply.url()).searchParams.get('limit'), '51');
      // Every value as text, a card stored as null none, the newest first (times in the
      // station's local time).
      const data = await reply.json();
      assert.equal(data.length, 51);
      assert.deepEqual(Object.values(data[0]).map((v) => typeof v), Array(7).fill('string'));
      assert.ok(data[0].startTime > data[1].startTime, `${data[0].startTime} ${data[1].startTime}`);
      assert.deepEqual([data[0].energy, data[0].energyByHour, data[1].rfidCode],
        ['60344.2179862262', '4.5|7.25', null]);
      const rows = page.locator('#charges_rows tr');
      assert.equal(await rows.count(), 50);
      // Energies in kWh with two decimals; a card not recorded shows so.
      assert.deepEqual(await rows.first().locator('td').allTextContents(),
        [data[0].id, data[0].startTime, data[0].endTime, '60.34 kWh', '4.50 | 7.25 kWh',
          '04a1b2c3d4', 'Fleet van']);
      assert.deepEqual((await rows.nth(1).locator('td').allTextContents()).slice(3),
        ['60.34 kWh', '4.50 | 7.25 kWh', '—', '—']);
      assert.equal(await page.isDisabled('#charges_newer'), true);
      assert.equal(await page.isDisabled('#charges_older'), false);

      await page.click('#charges_older');
      await page.locator('#charges_place', { hasText: 'Charges 51 to ' }).waitFor();
      assert.equal(await page.isDisabled('#charges_newer'), false);
      assert.ok(await rows.count() >= CHARGES - 50);
      await page.click('#charges_newer');
      await page.locator('#charges_place', { hasText: 'Charges 1 to 50' }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await dropCharges();
    }
  });

  it('reads on a 360 px phone: no side scrolling, no word broken inside, measures rounded', async () => {
    await seedCharges();
    const { context, page, problems } = await newSession({ width: 360, height: 740 });
    try {
      await logIn(page);
      for (const tab of TABS) {
        await openTab(page, tab, tab === 'live' ? '/api/setup/live/0' : `/api/setup/${tab}`);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= 360, `${tab}: the page is ${wide} px wide`);
        await page.screenshot({ path: path.join(SCREENS, `phone-${tab}.png`), fullPage: true });
      }
      await openTab(page, 'live', '/api/setup/live/0');
      await page.locator('#measures_card .measure').first().waitFor();
      // Each measure once: the output's voltage, its power, its current.
      assert.equal(await page.locator('#measures_card .measure').count(), 3);
      for (const text of await page.locator('#measures_card .measure').allTextContents()) {
        assert.match(text, /^-?\d+(\.\d)? (V|A)$|^-?\d+\.\d\d kW$/);
      }
      await openTab(page, 'charges');
      // Each word of the table in a box of its own: a word broken across lines has two boxes.
      const broken = await page.evaluate(() => {
        const found = [];
        for (const cell of document.querySelectorAll('#charges_rows td')) {
          const value = cell.firstElementChild;
          const words = value.textContent.split(/(\s+)/);
          value.replaceChildren(...words.map((word) => {
            const span = document.createElement('span');
            span.textContent = word;
            return span;
          }));
          for (const span of value.children) {
            if (span.textContent.trim() !== '' && span.getClientRects().length > 1) {
              found.push(span.textContent);
            }
          }
          if (cell.scrollWidth > cell.clientWidth + 1) {
            found.push('overflow: ' + cell.textContent);
          }
        }
        return found;
      });
      assert.deepEqual(broken, []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await dropCharges();
    }
  });
});

describe('RFID cards', () => {
  // Adds a card through the tab and returns its list item.
  async function addCard(page, name, code) {
    await openSubtab(page, 'rfid', 'RFID Add');
    await page.fill('#tag_name', name);
    await page.fill('#tag_id', code);
    const reply = await save(page, 'rfid_add');
    assert.equal(reply.status(), 200, await reply.text());
    await openSubtab(page, 'rfid', 'RFID Registered Cards');
    const item = page.locator('#rfid_tags li', { hasText: `${name} - ${code}` });
    await item.waitFor();
    return item;
  }

  it('adds a card to the reader\'s cards and deletes it by its code', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'rfid');
    // Without a name and a code nothing is sent, and the form says so.
    await openSubtab(page, 'rfid', 'RFID Add');
    let posted = false;
    page.on('request', (r) => {
      posted = posted || r.method() === 'POST';
    });
    await page.click('#rfid_add');
    await page.locator('#rfid_add_advise.invalid').waitFor();
    assert.equal(posted, false);

    const code = '04a1b2c3';
    const item = await addCard(page, 'Desk card', code);
    assert.equal((await hash(STATION.persistent, `registered_rfid:${code}`)).tag_name, 'Desk card');
    const deleted = page.waitForResponse((r) => r.request().method() === 'POST');
    await item.getByRole('button', { name: /Delete/ }).click();
    assert.equal(new URL((await deleted).url()).pathname, `/api/setup/rfid/delete/${code}`);
    await page.getByText('Deleted RFID successfully!').waitFor();
    await item.waitFor({ state: 'detached' });
    assert.deepEqual(await hash(STATION.persistent, `registered_rfid:${code}`), {});
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('refuses the name "null" on Add as on Register, under the field, and stores nothing', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'rfid');
    const message = 'Not a card name: "null" stands for a card without one.';
    const code = '04a1b2c9';
    for (const [subtab, fields, button, field] of [
      ['add_subtab', { tag_name: 'null', tag_id: code }, 'rfid_add', 'tag_name'],
      ['register_subtab', { rfid_register_tag: 'null' }, 'rfid_register', 'rfid_register_tag'],
    ]) {
      await page.click(`#rfid_tab .subtabButton[data-subtab="${subtab}"]`);
      for (const [id, text] of Object.entries(fields)) {
        await page.fill(`#${id}`, text);
      }
      const reply = await save(page, button);
      assert.equal(reply.status(), 400, subtab);
      assert.deepEqual((await reply.json()).fields, { [field]: message });
      await page.locator(`#${field}_error`, { hasText: message }).waitFor();
    }
    assert.deepEqual(await hash(STATION.persistent, `registered_rfid:${code}`), {});
    assert.deepEqual(problems.filter((p) => !p.startsWith('400 ')), []);
    await context.close();
  });

  it('shows markup in a card name (list and charge history) and in a stored network name as text and runs none of it', async () => {
    const { context, page, problems } = await newSession();
    const ssid = '<img src=x onerror="window.injected=1"><script>window.injected=2</script>';
    await redis(STATION.persistent, 'SET', 'cfg:NETWORK.ssid', ssid);
    await logIn(page);
    const network = await openTab(page, 'network');
    assert.equal(network.ssid, ssid);  // arrived, as data

    await openTab(page, 'rfid');
    // A name with the list's separator in it: the code is what follows the last one.
    const name = `<img src=x onerror="window.injected=3"> - <b>'bold'</b> & "quoted"`;
    const code = 'c0ffee01';
    const item = await addCard(page, name, code);
    assert.equal(await item.locator('span').textContent(), `${name} - ${code}`);
    assert.equal(await page.locator('#rfid_tags img, #rfid_tags b, #rfid_tags script').count(), 0);
    const deleted = page.waitForResponse((r) => r.request().method() === 'POST');
    await item.getByRole('button', { name: /Delete/ }).click();
    assert.equal(new URL((await deleted).url()).pathname,
      `/api/setup/rfid/delete/${encodeURIComponent(code)}`);
    await item.waitFor({ state: 'detached' });
    assert.deepEqual(await hash(STATION.persistent, `registered_rfid:${code}`), {});

    // A charge of a card with such a name, in the history table.
    await redis(STATION.persistent, 'HSET', 'charge-0:browser-1', 'rfid_code', code, 'rfid_name', name,
      'energy', '1500');
    await redis(STATION.persistent, 'DEL', 'history:charges_by_start:built');
    await openTab(page, 'charges');
    const row = page.locator('#charges_rows tr', { hasText: code });
    assert.deepEqual(await row.locator('td').allTextContents(),
      ['', 'browser-1', '', '1.50 kWh', '—', code, name]);
    assert.equal(await page.locator('#charges_rows img, #charges_rows b').count(), 0);
    await redis(STATION.persistent, 'DEL', 'charge-0:browser-1');

    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('OCPP address', () => {
  it('is refused under its field unless it is one the station can open, and nothing is stored', async () => {
    const { context, page, problems } = await newSession();
    await logIn(page);
    await openTab(page, 'ocpp');
    const before = await page.inputValue('#ocpp_addr');
    const message = 'Not a central system address: ws://host[:port]/path or wss://host[:port]/path.';
    for (const address of ['not a url', 'http://cs.test/ocpp', 'ws://']) {
      await page.fill('#ocpp_addr', address);
      const reply = await save(page, 'ocpp_subtab_button');
      assert.equal(reply.status(), 400, address);
      assert.deepEqual((await reply.json()).fields, { ocpp_addr: message });
      await page.locator('#ocpp_addr_error', { hasText: message }).waitFor();
      assert.equal(await page.getAttribute('#ocpp_addr', 'aria-invalid'), 'true');
      assert.equal(await page.getByText('General OCPP settings changed successfully!').count(), 0);
    }
    await page.screenshot({ path: path.join(SCREENS, 'ocpp-address-refused.png'), fullPage: true });
    await reloadTab(page, 'ocpp');
    assert.equal(await page.inputValue('#ocpp_addr'), before);
    assert.deepEqual(problems.filter((p) => !p.startsWith('400 ')), []);
    await context.close();
  });
});

describe('factory password', () => {
  it('a log-in with it leads to the Credentials form, and nothing else answers that session', async () => {
    // A new station: nothing stored, the installation's default password answers.
    const own = await redis(STATION.persistent, 'GET', 'cfg:NETWORK.user_pass');
    await redis(STATION.persistent, 'DEL', 'cfg:NETWORK.user_pass');
    const { context, page, problems } = await newSession();
    try {
      const factory = factoryLogin();
      await page.goto(STATION.url + '/');
      await page.fill('#username', factory.username);
      await page.fill('#password', factory.password);
      await page.click('input[type="submit"]');
      const notice = page.locator('#own_password_notice');
      await notice.waitFor();
      assert.equal(await notice.textContent(), 'Choose your own password before going on');
      await page.locator('#system_tab.active #credential_subtab.active').waitFor();
      assert.equal(await page.isVisible('#credential_password'), true);
      // Every other tab and sub-tab is out of use.
      const usable = await page.locator('.tabButton:enabled, .subtabButton:enabled').evaluateAll(
        (all) => all.map((b) => b.dataset.tab || b.dataset.subtab));
      assert.deepEqual(usable, ['system', 'credential_subtab']);
      await page.screenshot({ path: path.join(SCREENS, 'factory-password.png'), fullPage: true });

      // The station itself answers nothing else of this session, whoever asks.
      const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
      for (const [method, target] of [['GET', '/api/setup/home'], ['GET', '/api/setup/live/0'],
        ['POST', '/api/setup/home/reboot'], ['POST', '/api/setup/log/ticket']]) {
        const reply = await page.request.fetch(STATION.url + target,
          { method, headers: { 'X-CSRF-Token': token }, data: method === 'POST' ? {} : undefined });
        assert.equal(reply.status(), 403, target);
        assert.deepEqual(await reply.json(), { error: 'Choose your own password before going on' });
      }
      assert.equal(await redis(STATION.volatile, 'HEXISTS', 'reboot:next_reboot', 'skip_check'), 0);

      // Once saved, the page is whole again. (The save's answer is the route's, given here: a real
      // save restarts the station under the suite; the routes' tests show the station's side.)
      await page.route('**/api/setup/system/credentials', (route) => route.fulfill({
        status: 200, contentType: 'application/json',
        body: JSON.stringify({ msg: 'Admin user settings changed successfully!', restart: true }) }));
      await page.fill('#credential_user', 'admin');
      await page.fill('#credential_password', 'a-password-of-my-own');
      await page.click('#credential_button');
      await notice.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.tabButton:disabled, .subtabButton:disabled').count(), 0);
      // The station, not told by the stand-in answer, still holds the session back meanwhile.
      assert.deepEqual(problems.filter((p) => !p.startsWith('403 ')), []);
    } finally {
      await context.close();
      await redis(STATION.persistent, 'SET', 'cfg:NETWORK.user_pass', own);
    }
  });
});

// A way to the station that a test can cut: a TCP relay on another loopback address, which
// passes every connection through, refuses them (`refused`: nothing listens, the open ones
// broken) or carries nothing more (`silent`, as a network that is gone: the open ones and new
// ones are held without a byte).
async function relayToStation() {
  const station = new URL(STATION.url);
  const pairs = new Set();
  let mode = 'through';
  const server = net.createServer((client) => {
    client.on('error', () => client.destroy());
    const pair = { client, upstream: null };
    pairs.add(pair);
    client.on('close', () => {
      pairs.delete(pair);
      pair.upstream?.destroy();
    });
    if (mode !== 'through') {
      return;
    }
    pair.upstream = net.connect(Number(station.port || 80), station.hostname);
    pair.upstream.on('error', () => client.destroy());
    pair.upstream.on('close', () => client.destroy());
    client.pipe(pair.upstream);
    pair.upstream.pipe(client);
  });
  const listen = (port) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.3', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
  const breakAll = () => {
    for (const { client } of pairs) {
      client.destroy();
    }
  };
  const port = await listen(0);
  return {
    url: `http://127.0.0.3:${port}`,
    async cut(how) {
      mode = how;
      if (how === 'refused') {
        breakAll();
        await new Promise((resolve) => server.close(resolve));
        return;
      }
      for (const { client, upstream } of pairs) {
        if (upstream) {
          client.unpipe(upstream);
          upstream.unpipe(client);
          upstream.pause();
        }
        client.pause();
      }
    },
    async mend() {
      breakAll();
      mode = 'through';
      if (!server.listening) {
        await listen(port);
      }
    },
    async close() {
      breakAll();
      if (server.listening) {
        await new Promise((resolve) => server.close(resolve));
      }
    },
  };
}

describe('a station out of reach', () => {
  for (const how of ['refused', 'silent']) {
    it(`(${how}) says so in the page's own words while requests fail, then shows the log-in page by itself`, async () => {
      const relay = await relayToStation();
      const { context, page, problems } = await newSession();
      try {
        await logIn(page, stationLogin(), relay.url);
        // Every message the page shows from now on.
        const shownMessages = await messagesShown(page);
        await page.click('#live_tab_button');
        await shownAfter(page, 'live', 0);
        const [session] = await context.cookies();
        await relay.cut(how);
        const notice = page.locator('#unreachable_notice');
        await notice.waitFor();
        assert.equal(await notice.textContent(),
          'The station cannot be reached; this page tries again by itself');
        await page.screenshot({ path: path.join(SCREENS, `out-of-reach-${how}.png`), fullPage: true });
        // The station comes back without the session, as after a reboot ordered elsewhere.
        const out = await fetch(STATION.url + '/api/setup/logout',
          { headers: { Cookie: `${session.name}=${session.value}` }, redirect: 'manual' });
        assert.equal(out.status, 302);
        await relay.mend();
        await page.waitForURL((url) => url.pathname === LOGIN_PATH);
        assert.deepEqual(shownMessages.filter((m) => m.includes('toast-error') || /fetch/i.test(m)), []);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
        await relay.close();
      }
    });
  }
});

describe('home tab', () => {
  it('shows a value the station does not have as "—" with why in its title', async () => {
    const { context, page, problems } = await newSession();
    try {
      await logIn(page);
      const real = await openTab(page, 'home');
      // This station has no Ethernet adapter in its namespace; the modem's IMEI comes some
      // seconds after a start, given here as it is then (none).
      assert.equal(real.eth_mac, '');
      await page.route('**/api/setup/home', async (route) => {
        const reply = await route.fetch();
        route.fulfill({ response: reply, json: { ...(await reply.json()), imei: null } });
      });
      await reloadTab(page, 'home');
      for (const [id, why] of [['eth_mac', /^No Ethernet adapter/], ['imei', /^The modem has not given its IMEI yet/]]) {
        assert.equal(await page.textContent(`#${id}`), '—', id);
        assert.match(await page.getAttribute(`#${id}`, 'title'), why);
      }
      await page.screenshot({ path: path.join(SCREENS, 'home-absent-values.png'), fullPage: true });
      // A value that comes shows as itself, without the title.
      await page.unroute('**/api/setup/home');
      await page.route('**/api/setup/home', async (route) => {
        const reply = await route.fetch();
        route.fulfill({ response: reply, json: { ...(await reply.json()), imei: '356938035643809' } });
      });
      await reloadTab(page, 'home');
      assert.equal(await page.textContent('#imei'), '356938035643809');
      assert.equal(await page.getAttribute('#imei', 'title'), null);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe('requests from another site', () => {
  it('a page of another loopback address that posts a reboot and a package changes nothing', async () => {
    const { context, page } = await newSession();
    await logIn(page);
    // What the station's own page may do, a script of it may not without the session's token.
    const bare = await page.evaluate(async () =>
      (await fetch('/api/setup/home/reboot', { method: 'POST' })).status);
    assert.equal(bare, 403);

    const packages = PACKAGES;
    const before = fs.existsSync(packages) ? fs.readdirSync(packages) : [];
    const attack = `<!doctype html><title>waiting</title>
      <form id="f" method="post" action="${STATION.url}/api/setup/home/reboot"><input name="a" value="1"></form>
      <script>
        const body = new FormData();
        body.append('file', new Blob(['PK not a package']), 'planted.zip');
        fetch('${STATION.url}/api/setup/upload', { method: 'POST', mode: 'no-cors', credentials: 'include', body })
          .catch(() => {})
          .finally(() => { document.title = 'sent'; document.getElementById('f').submit(); });
      </script>`;
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(attack);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.2', resolve));
    try {
      const other = await context.newPage();
      const landed = other.waitForURL((u) => u.host === new URL(STATION.url).host);
      await other.goto(`http://127.0.0.2:${server.address().port}/`);
      await landed;
      await other.waitForLoadState();
      // The form's post came without the session: the station asked for a log-in.
      assert.equal(new URL(other.url()).pathname, LOGIN_PATH);
    } finally {
      server.close();
    }
    assert.equal(await redis(STATION.volatile, 'HEXISTS', 'reboot:next_reboot', 'skip_check'), 0);
    assert.equal(await redis(STATION.volatile, 'EXISTS', 'reboot:status'), 0);
    assert.deepEqual(fs.existsSync(packages) ? fs.readdirSync(packages) : [], before);
    assert.equal(stationRuns(), true);
    await context.close();
  });
});
