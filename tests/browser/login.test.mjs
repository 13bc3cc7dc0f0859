// The login page in a real browser: wrong password, a reply that is not
// JSON, a request under way, and the right password landing on the panel.
// Needs $WEBUI_SERVER_BIN and a private network namespace (tests/browser/run).
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { chromium } = createRequire(new URL('../../frontend/package.json', import.meta.url))('playwright-core');

const base = 'http://127.0.0.1:3334';
const password = 'secret';
const screenshotPath = join(tmpdir(), 'login-page.png');

let project;
let server;
let context;
let page;
let serverOutput = '';

function portOpen() {
  return new Promise((resolve) => {
    const socket = connect(3334, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

async function startServer() {
  const bin = process.env.WEBUI_SERVER_BIN;
  assert.ok(bin, 'WEBUI_SERVER_BIN must name the server binary');
  project = mkdtempSync(join(tmpdir(), 'login-browser-'));
  mkdirSync(join(project, 'bin'));
  mkdirSync(join(project, 'webui/static'), { recursive: true });
  copyFileSync(bin, join(project, 'bin/webui-server'));
  writeFileSync(join(project, '.env'), `AUTH_PASSWORD=${password}\n`);
  writeFileSync(join(project, 'webui/static/index.html'),
      '<!doctype html><title>Panel home</title><h1 id="home">panel home</h1>\n');
  server = spawn(join(project, 'bin/webui-server'), [], { cwd: project, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => { serverOutput += d; });
  server.stderr.on('data', (d) => { serverOutput += d; });
  for (let i = 0; i < 100; i++) {
    if (server.exitCode !== null) break;
    if (await portOpen()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not start:\n${serverOutput}`);
}

before(async () => {
  await startServer();
  const profile = mkdtempSync(join(tmpdir(), 'login-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  // The web font lives outside the namespace; fail it at once instead of
  // waiting for a name look-up that cannot succeed.
  await context.route(/^https:\/\/fonts\./, (route) => route.abort());
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) {
    server.kill('SIGKILL');
    await new Promise((r) => server.once('exit', r));
  }
  if (project) rmSync(project, { recursive: true, force: true });
});

beforeEach(async () => {
  await context.clearCookies();
  page = await context.newPage();
});

afterEach(async () => {
  await page.close();
});

async function openLoginPage() {
  // Without a session the panel sends the browser to the login page.
  await page.goto(`${base}/`);
  assert.equal(page.url(), `${base}/login`);
}

test('the page shows the dark card with the focused password field', async () => {
  await openLoginPage();
  assert.equal(await page.title(), 'Login - Red Pitaya Vantrel');
  assert.equal(await page.textContent('h1'), 'Vantrel Web UI');
  assert.equal(await page.textContent('.login-card p'), 'パスワードを入力してください');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  assert.equal(await page.textContent('label[for="password"]'), 'Password');
  assert.equal(await page.textContent('#error-msg'), '');

  const look = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    const card = document.querySelector('.login-card').getBoundingClientRect();
    return {
      background: style('body').backgroundColor,
      button: style('#btn-login').backgroundColor,
      error: style('#error-msg').color,
      headingImage: style('h1').backgroundImage,
      cardCentre: [card.left + card.width / 2, card.top + card.height / 2],
      cardWidth: card.width,
      viewport: [innerWidth, innerHeight],
      errorHeight: document.querySelector('#error-msg').getBoundingClientRect().height,
    };
  });
  assert.equal(look.background, 'rgb(13, 17, 23)');
  assert.equal(look.button, 'rgb(35, 134, 54)');
  assert.equal(look.error, 'rgb(248, 81, 73)');
  assert.match(look.headingImage, /linear-gradient\(to right, rgb\(88, 166, 255\), rgb\(163, 113, 247\)\)/);
  assert.equal(look.cardWidth, 400);
  assert.ok(Math.abs(look.cardCentre[0] - look.viewport[0] / 2) < 1, `card centre ${look.cardCentre}`);
  assert.ok(Math.abs(look.cardCentre[1] - look.viewport[1] / 2) < 1, `card centre ${look.cardCentre}`);
  assert.ok(look.errorHeight > 0, 'the empty error area keeps its height');
  await page.screenshot({ path: screenshotPath });
});

test('a wrong password shows "Invalid password" and enables the button again', async () => {
  await openLoginPage();
  await page.fill('#password', 'wrong');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.querySelector('#error-msg').textContent !== '');
  assert.equal(await page.textContent('#error-msg'), 'Invalid password');
  assert.equal(await page.isEnabled('#btn-login'), true);
  assert.equal(page.url(), `${base}/login`);
  assert.deepEqual(await context.cookies(), []);
});

test('a reply that is not JSON shows "Network error", not the server text', async () => {
  await openLoginPage();
  await page.route('**/api/login', (route) =>
    route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Internal Server Error\n' }));
  await page.fill('#password', password);
  await page.click('#btn-login');
  await page.waitForFunction(() => document.querySelector('#error-msg').textContent !== '');
  assert.equal(await page.textContent('#error-msg'), 'Network error');
  assert.equal(await page.isEnabled('#btn-login'), true);
});

test('an error reply without a message shows "Login failed"', async () => {
  await openLoginPage();
  await page.route('**/api/login', (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":""}' }));
  await page.fill('#password', 'x');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.querySelector('#error-msg').textContent !== '');
  assert.equal(await page.textContent('#error-msg'), 'Login failed');
});

test('while a login is under way the button cannot be pressed again', async () => {
  await openLoginPage();
  const bodies = [];
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/login', async (route) => {
    bodies.push(route.request().postData());
    await held;
    await route.continue();
  });
  await page.fill('#password', 'wrong');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.querySelector('#btn-login').disabled);
  await page.click('#btn-login', { force: true }).catch(() => {});
  await page.keyboard.press('Enter');
  release();
  await page.waitForFunction(() => !document.querySelector('#btn-login').disabled);
  assert.deepEqual(bodies.map((b) => JSON.parse(b)), [{ password: 'wrong' }]);
  assert.equal(await page.textContent('#error-msg'), 'Invalid password');
});

test('an empty field sends nothing; a repeated error and the lockout say what happened', async () => {
  await openLoginPage();
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/login')) sent.push(r.postData()); });
  await page.click('#btn-login');
  await page.waitForFunction(() => document.querySelector('#error-msg').textContent !== '');
  assert.equal(await page.textContent('#error-msg'), 'Enter the password');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  assert.deepEqual(sent, [], 'no request with an empty password');

  const tryWrong = async (expected) => {
    await page.fill('#password', 'wrong');
    await page.click('#btn-login');
    await page.waitForFunction((t) => document.querySelector('#error-msg').textContent === t, expected);
  };
  await tryWrong('Invalid password');
  await tryWrong('Invalid password (attempt 2)');
  await tryWrong('Invalid password (attempt 3)');

  // The server's lockout in seconds, said as a rough time.
  for (const [seconds, words] of [[591, 'about 10 minutes'], [75, 'about 1 minute'], [20, 'less than a minute']]) {
    await page.route('**/api/login', (route) => route.fulfill({
      status: 429, contentType: 'application/json', headers: { 'Retry-After': String(seconds) },
      body: JSON.stringify({ error: `Too many failed logins; try again in ${seconds} s` }),
    }));
    await tryWrong(`Too many failed logins; try again in ${words}`);
    await page.unroute('**/api/login');
  }
});

test('the right password lands on the panel with the session cookie', async () => {
  await openLoginPage();
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('#btn-login')]);
  assert.equal(await page.textContent('#home'), 'panel home');
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].name, 'auth_token');
  assert.match(cookies[0].value, /^[0-9a-f]{64}$/);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Lax');
  // Holding the session, the login page sends the browser back to the panel.
  await page.goto(`${base}/login`);
  assert.equal(page.url(), `${base}/`);
});
