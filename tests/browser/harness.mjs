// Starts ardimon-devserver on a fresh home directory and opens its page in
// headless Chromium. Each test gets its own server, data directory and page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the tests through ctest)`);
  return value;
};

const { chromium } = await import(pathToFileURL(
  path.join(env('ARDIMON_UI_MODULES'), 'playwright-core', 'index.mjs')).href);

export const CHAT_MODEL = () => path.join(env('ARDIMON_FIXTURE_DIR'), 'tiny-chat.gguf');

// Writes the given documents ({ 'settings.json': text, ... }) and, when
// withModel, the tiny chat model for both tiers, then starts the server
// with the extra command-line args and environment variables env.
export async function startServer({ documents = {}, withModel = false, args = [], env: extraEnv = {} } = {}) {
  const home = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-ui-'));
  const dataDir = path.join(home, '.local', 'share', env('ARDIMON_IDENTIFIER'));
  await fs.mkdir(path.join(dataDir, 'models'), { recursive: true });
  for (const [name, text] of Object.entries(documents)) {
    await fs.mkdir(path.dirname(path.join(dataDir, name)), { recursive: true });
    await fs.writeFile(path.join(dataDir, name), text);
  }
  if (withModel) {
    for (const name of ['model-s.gguf', 'model-m.gguf']) {
      await fs.copyFile(CHAT_MODEL(), path.join(dataDir, 'models', name));
    }
  }
  const childEnv = { ...process.env, HOME: home, ...extraEnv };
  delete childEnv.XDG_DATA_HOME;
  const child = spawn(env('ARDIMON_DEVSERVER'), args, { env: childEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => { if (line.startsWith('http://127.0.0.1:')) resolve(line.trim()); });
    child.once('exit', (code) => reject(new Error(`ardimon-devserver exited with ${code}`)));
    child.once('error', reject);
  });
  const address = new URL(url);
  return {
    url,
    dataDir,
    readDocument: (name) => fs.readFile(path.join(dataDir, name), 'utf8'),
    // Calls a command the way the page does; gives the reply's JSON.
    async invoke(name, args = {}) {
      const response = await fetch(`${address.origin}/invoke/${name}`, { method: 'POST',
        headers: { Authorization: `Bearer ${decodeURIComponent(address.hash.slice(1))}`,
          'Content-Type': 'application/json' },
        body: JSON.stringify(args) });
      return response.json();
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
      await fs.rm(home, { recursive: true, force: true });
    },
  };
}

// A stand-in for the system's xdg-open, first on PATH, that only records
// each link it is handed; env goes to startServer.
export async function fakeOpener() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-open-'));
  const log = path.join(dir, 'opened.txt');
  await fs.writeFile(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`,
    { mode: 0o755 });
  return {
    env: { PATH: `${dir}:${process.env.PATH}` },
    opened: async () => (await fs.readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean),
    remove: () => fs.rm(dir, { recursive: true, force: true }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ARDIMON_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page; records page errors, the generation-token,
// generation-passages, generation-progress and model-status events the page
// receives, so tests can compare the stream with the reply, the value of
// every progress bar the page shows, every text of an answer's waiting note
// and every text the announcer says.
// setup(context) may add routes before the page opens.
export async function openPage(browser, server,
  { width = 1000, height = 800, colorScheme = 'light', setup = async () => {} } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  await setup(context);
  await context.addInitScript(() => {
    window.__tokens = [];
    window.__passages = [];
    window.__statuses = [];
    window.__progress = [];
    window.__reading = [];
    window.__waiting = [];
    window.__said = [];
    const Original = window.EventSource;
    window.EventSource = class extends Original {
      constructor(...args) {
        super(...args);
        this.addEventListener('generation-token', (event) => window.__tokens.push(JSON.parse(event.data)));
        this.addEventListener('model-status', (event) => window.__statuses.push(JSON.parse(event.data)));
        this.addEventListener('generation-passages', (event) => window.__passages.push(JSON.parse(event.data)));
        this.addEventListener('generation-progress', (event) => window.__reading.push(JSON.parse(event.data)));
      }
    };
    new MutationObserver((records) => {
      const note = (list, text) => { if (text && list.at(-1) !== text) list.push(text); };
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node instanceof HTMLProgressElement && node.hasAttribute('value')) window.__progress.push(node.value);
          if (!(node instanceof HTMLElement)) continue;
          for (const typing of [node, ...node.querySelectorAll('.typing')]) {
            if (typing.matches('.typing')) note(window.__waiting, typing.textContent);
          }
        }
        if (record.target instanceof HTMLElement && record.target.matches('.typing')) {
          note(window.__waiting, record.target.textContent);
        }
        if (record.target instanceof HTMLElement && record.target.id === 'announcer') {
          note(window.__said, record.target.textContent);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator('#question').waitFor();
  return { page, errors, context };
}

// Opens a page on a fresh server, runs body({ server, page, context }) and
// then fails on any error the page threw. `server` and `page` are the options
// of startServer and openPage; `ready` first waits for the chat model.
export async function withServerPage(browser, { server: serverOptions = {}, page: pageOptions = {},
  ready = false } = {}, body) {
  const server = await startServer(serverOptions);
  try {
    const { page, errors, context } = await openPage(browser, server, pageOptions);
    if (ready) await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    await body({ server, page, context });
    await context.close();
    assert.deepEqual(errors, []);
  } finally {
    await server.stop();
  }
}

// The JSON reply of the page's next generate command.
export function generateReply(page) {
  return page.waitForResponse((r) => r.url().endsWith('/invoke/generate'), { timeout: 300000 })
    .then((response) => response.json());
}

// Polls the file until check(text) is true; returns the last text.
export async function waitForDocument(server, name, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let text = null;
  while (Date.now() < deadline) {
    text = await server.readDocument(name).catch(() => null);
    if (text !== null && check(text)) return text;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} never matched; last content: ${text}`);
}

export function conversationsDocument(conversations) {
  return JSON.stringify({ version: 1, conversations });
}

export function conversation(id, title, messages, updatedAt = 1700000000000) {
  return { id, title, createdAt: updatedAt, updatedAt, messages };
}

export async function screenshot(page, name) {
  const dir = process.env.ARDIMON_ARTIFACTS;
  if (!dir) return;
  await fs.mkdir(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}
