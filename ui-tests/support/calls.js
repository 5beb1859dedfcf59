// The page's calls to the program and the shell, seen from inside the page: a record of each call as it
// is made, answers scripted for chosen calls, and a wait for the page to have nothing left in flight.
import assert from 'node:assert/strict';
import {eventually} from './fixture.js';

const watched = new WeakSet();
const frozen = new WeakSet();

// Reloads the page (or loads `url`) with every call recorded in window.__calls; with `frozenClock` the page's
// timers stand still until the test moves them (page.clock.runFor), so polls happen only when the test says.
export async function reloadWatched(page, {frozenClock = false, url} = {}) {
  if (!watched.has(page)) {
    watched.add(page);
    await page.addInitScript(() => {
      const calls = (window.__calls = []);
      const fetch = window.fetch.bind(window);
      window.fetch = async (url, init) => {
        if (url !== '/__invoke' && url !== '/__shell') return fetch(url, init);
        const body = JSON.parse(init.body);
        const call = {name: body.command ?? `${body.service}.${body.operation}`, args: body.args, answered: false};
        calls.push(call);
        const text = await (await fetch(url, init)).text();
        // The bridge reads only json(); answered this way, what the page does next runs in the same task.
        return {
          json: async () => {
            call.answered = true;
            return JSON.parse(text);
          },
        };
      };
    });
  }
  if (frozenClock && !frozen.has(page)) {
    frozen.add(page);
    await page.clock.install({time: 0});
    // Far enough ahead that a slow machine has not passed it yet.
    await page.clock.pauseAt(3600000);
  }
  await (url ? page.goto(url) : page.reload());
}

// The calls so far, as [name, args], optionally only those of one name.
export async function callsOf(page, name) {
  const calls = await page.evaluate(() => window.__calls.map((c) => [c.name, c.args]));
  return name ? calls.filter(([n]) => n === name).map(([, args]) => args) : calls;
}

export async function countOf(page, name) {
  return (await callsOf(page, name)).length;
}

// Lets the page's queued tasks run, an answered call's continuation among them.
async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 10; i++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
    }
  });
}

// Every call made has its answer, and the page made no further one after that.
export async function quiet(page) {
  await eventually(async () => {
    const before = await page.evaluate(() => window.__calls.length);
    await settle(page);
    const now = await page.evaluate(() => ({made: window.__calls.length,
                                            open: window.__calls.filter((c) => !c.answered).length}));
    assert.deepEqual(now, {made: before, open: 0});
  });
}

// Scripts answers: `answer({name, args})` gives undefined to let the call through to the host, or
// {value} or {error}, or a promise of one (a call held until the test lets it go).
export async function answerCalls(page, answer) {
  await page.route(/\/__(invoke|shell)$/, async (route) => {
    const body = route.request().postDataJSON();
    const scripted = await answer({name: body.command ?? `${body.service}.${body.operation}`, args: body.args});
    if (scripted === undefined) return route.fallback();
    const reply = 'error' in scripted ? {ok: false, error: scripted.error} : {ok: true, value: scripted.value};
    return route.fulfill({contentType: 'application/json', body: JSON.stringify(reply)});
  });
}

// An answer that the test gives later.
export function heldAnswer() {
  let give;
  const answer = new Promise((resolve) => (give = resolve));
  return {answer, give};
}

// Console lines of a type ("error", "warning"), collected from now on.
export function consoleLines(page, type) {
  const lines = [];
  page.on('console', (message) => {
    if (message.type() === type) lines.push(message.text());
  });
  return lines;
}

// A window notification as the shell sends it.
export async function emit(page, event, payload) {
  await eventually(async () => assert.ok(await page.evaluate((e) => window.__uiHostListening(e), event), event));
  await page.evaluate(([e, p]) => window.__uiHostEmit(e, p), [event, payload]);
}
