// Starts orvalstream-ui-host (path in ORVALSTREAM_UI_HOST) on a fresh home, and Debian's Chromium.
import {spawn} from 'node:child_process';
import {mkdtemp, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';

const READY_PATIENCE_MS = 20000;

export async function launchBrowser() {
  return chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox']});
}

export async function startHost() {
  const program = process.env.ORVALSTREAM_UI_HOST;
  if (!program) throw new Error('ORVALSTREAM_UI_HOST is not set (the path of orvalstream-ui-host)');
  const home = await mkdtemp(join(tmpdir(), 'orvalstream-ui-'));
  // stdin stays open: the host ends when it closes, so it never outlives this process.
  const child = spawn(program, [home], {stdio: ['pipe', 'pipe', 'inherit']});
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no READY from the host: ${seen}`)), READY_PATIENCE_MS);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /READY (\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`host exited (${code}) before READY`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  const post = async (path, body) => {
    const response = await fetch(url + path, {method: 'POST', body: JSON.stringify(body ?? {})});
    if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  return {
    url,
    home,
    post,
    log: async () => (await fetch(url + '/__test/log')).json(),
    // A command as the page sends it: the value, or throws the error text.
    invoke: async (command, args = {}) => {
      const answer = await post('/__invoke', {command, args});
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    },
    torrent: (request) => post('/__test/torrent', request),
    answerDialogs: (...answers) => post('/__test/dialog-answers', answers),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
      await exited;
      await rm(home, {recursive: true, force: true});
    },
  };
}

// A page of the host in a fresh context of the browser, 1000 by 650 like a small window.
export async function openPage(browser, host, viewport = {width: 1000, height: 650}) {
  const context = await browser.newContext({viewport});
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: host.url});
  // Shorter than playwright's own 30 s, so a missing element fails a test well inside its bound.
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  // A browser dialog would block the page; the page is meant to ask through the shell.
  page.on('dialog', (dialog) => dialog.dismiss());
  await page.goto(host.url + '/');
  return {page, context, consoleErrors};
}

// Adds a torrent through the page's own bridge and returns its id.
export async function addByPath(page, path) {
  return page.evaluate((p) => window.orvalstream.invoke('add_torrent_file', {path: p}), path);
}
