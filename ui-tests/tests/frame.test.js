// The page frame: title bar and window, the refresh loop, the update check, the limits loaded at start.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {answerCalls, callsOf, consoleLines, countOf, emit, heldAnswer, quiet, reloadWatched} from '../support/calls.js';
import {bannerText, eventually, rowsOf, uiTest, visibleNames} from '../support/fixture.js';

const names = (calls) => calls.map(([name]) => name);

async function titlebarPage(page) {
  const state = {failing: null};
  await answerCalls(page, ({name}) => (name === state.failing ? {error: `${name} failed`} : undefined));
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  return state;
}

uiTest('the title bar moves the window from anywhere but its buttons; its buttons reach the window and show no failure',
       async ({page, consoleErrors}) => {
  const state = await titlebarPage(page);
  const bar = page.locator('.titlebar');
  const buttons = await bar.locator('.titlebar-buttons > button').evaluateAll((list) =>
    list.map((b) => [b.className, b.title, b.getAttribute('aria-label')]));
  assert.deepEqual(buttons, [
    ['tb-btn', 'Minimer', 'Minimer'], ['tb-btn', 'Maksimer', 'Maksimer'], ['tb-btn close', 'Lukk', 'Lukk']]);
  const icon = bar.locator('img.titlebar-icon');
  assert.deepEqual(await icon.evaluate((i) => [i.getAttribute('src'), i.alt, i.draggable]),
                   ['/orvalstream-icon.png', '', false]);
  assert.equal((await bar.locator('.titlebar-title').textContent()).trim(), 'Orvalstream');

  // A left press anywhere on the bar but the buttons starts moving the window; nothing else does.
  const drags = () => countOf(page, 'window.start_dragging');
  const box = await bar.boundingBox();
  const title = await bar.locator('.titlebar-title span').boundingBox();
  const iconBox = await icon.boundingBox();
  const presses = [
    {at: [box.x + box.width / 2, box.y + box.height / 2], drags: 1},
    {at: [title.x + 2, title.y + title.height / 2], drags: 2},
    {at: [iconBox.x + iconBox.width / 2, iconBox.y + iconBox.height / 2], drags: 3},
    {at: [box.x + box.width / 2, box.y + box.height / 2], button: 'right', drags: 3},
  ];
  for (const p of presses) {
    await page.mouse.move(...p.at);
    await page.mouse.down({button: p.button ?? 'left'});
    await page.mouse.up({button: p.button ?? 'left'});
    await eventually(async () => assert.equal(await drags(), p.drags));
  }

  // Minimize and close go to the window; their failures show nothing.
  for (const [label, operation] of [['Minimer', 'window.minimize'], ['Lukk', 'window.close']]) {
    state.failing = operation;
    await bar.getByRole('button', {name: label}).click();
    state.failing = null;
    await bar.getByRole('button', {name: label}).click();
    await eventually(async () => assert.equal(await countOf(page, operation), 2));
  }
  await quiet(page);
  assert.equal(await drags(), 3);
  assert.equal(await bannerText(page), '');
  assert.deepEqual(consoleErrors, []);

  // A closed window is only hidden: the page goes on polling.
  const polls = await countOf(page, 'list_torrents');
  await page.clock.runFor(1000);
  await eventually(async () => assert.equal(await countOf(page, 'list_torrents'), polls + 1));
});

uiTest('the maximize button\'s title and icon follow the window, however it was maximized or restored',
       async ({page, host}) => {
  const state = await titlebarPage(page);
  const bar = page.locator('.titlebar');
  const maximize = bar.locator('button.tb-btn').nth(1);
  const shape = () => maximize.locator('svg > *').evaluateAll((list) =>
    list.map((s) => s.tagName + (s.tagName === 'rect' ? ` ${s.getAttribute('width')}x${s.getAttribute('height')}` : '')));
  const showsMaximized = async (maximized) => eventually(async () => {
    assert.equal(await maximize.getAttribute('title'), maximized ? 'Gjenopprett' : 'Maksimer');
    assert.equal(await maximize.getAttribute('aria-label'), 'Maksimer');
    assert.deepEqual(await shape(), maximized ? ['rect 7x7', 'path'] : ['rect 9x9']);
  });
  await showsMaximized(false);

  // The button toggles, then asks the window.
  for (const maximized of [true, false]) {
    await maximize.click();
    await showsMaximized(maximized);
  }
  assert.equal(await countOf(page, 'window.toggle_maximize'), 2);

  // A double click on the bar, then the resize that the window sends.
  await bar.locator('.titlebar-title span').dblclick();
  await eventually(async () => assert.equal(await countOf(page, 'window.internal_toggle_maximize'), 1));
  // The window has taken the toggle before it reports the resize.
  await quiet(page);
  await emit(page, 'resize', {width: 1920, height: 1080});
  await showsMaximized(true);
  // Restored by the window manager.
  await host.post('/__test/window', {maximized: false});
  await emit(page, 'resize', {width: 1000, height: 650});
  await showsMaximized(false);

  // A failing maximized query leaves the last known state.
  await host.post('/__test/window', {maximized: true});
  state.failing = 'window.is_maximized';
  const asked = await countOf(page, 'window.is_maximized');
  await emit(page, 'resize', {width: 1920, height: 1080});
  await eventually(async () => assert.equal(await countOf(page, 'window.is_maximized'), asked + 1));
  await quiet(page);
  await showsMaximized(false);
  state.failing = null;
  await emit(page, 'resize', {width: 1920, height: 1080});
  await showsMaximized(true);
});

uiTest('a poll at once, then one every 1000 ms: the list, the totals, and the details while a row is selected',
       async ({page, host}) => {
  const id = await addByPath(page, (await host.torrent({name: 'polled.bin', size: 20000})).path);
  let held = null;
  await answerCalls(page, ({name}) => (name === 'list_torrents' && held ? held.answer : undefined));
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  const poll = ['list_torrents', 'session_stats'];
  assert.deepEqual(names(await callsOf(page)).filter((n) => !n.includes('.')), ['list_torrents', 'get_speed_limits',
                                                                                  'session_stats']);
  await page.clock.runFor(999);
  await quiet(page);
  assert.equal(await countOf(page, 'list_torrents'), 1);

  const since = async (n) => names((await callsOf(page)).slice(n));
  let made = (await callsOf(page)).length;
  await page.clock.runFor(1);
  await quiet(page);
  assert.deepEqual(await since(made), poll);

  // Selecting asks for the details at once; later polls ask for them after the totals.
  const {nameRow} = rowsOf(page, 'polled.bin');
  made = (await callsOf(page)).length;
  await nameRow.click();
  await quiet(page);
  assert.deepEqual(await since(made), ['get_torrent_details']);
  assert.deepEqual(await callsOf(page, 'get_torrent_details'), [{id}]);
  made = (await callsOf(page)).length;
  await page.clock.runFor(1000);
  await quiet(page);
  assert.deepEqual(await since(made), [...poll, 'get_torrent_details']);

  // Polls do not wait for each other.
  held = heldAnswer();
  const release = held;
  await page.clock.runFor(1000);
  await page.clock.runFor(1000);
  await eventually(async () => assert.equal(await countOf(page, 'list_torrents'), 5));
  held = null;
  release.give(undefined);
  await quiet(page);

  // Unselected again: the details go at once and are no longer asked for.
  await nameRow.click();
  await page.locator('tr.details-row').waitFor({state: 'detached'});
  made = (await callsOf(page)).length;
  await page.clock.runFor(1000);
  await quiet(page);
  assert.deepEqual(await since(made), poll);
});

uiTest('failed polls only reach the console and keep what is shown; the first poll that answers fills the page',
       async ({page, host}) => {
  await addByPath(page, (await host.torrent({name: 'kept.bin', size: 20000})).path);
  await host.invoke('set_speed_limits', {downloadKbps: 500, uploadKbps: 0});
  // The page loaded by the fixture must not poll into the failures below.
  await page.goto('about:blank');
  const errors = consoleLines(page, 'error');
  const warnings = consoleLines(page, 'warning');
  let failing = () => false;
  await answerCalls(page, (call) => (failing(call) ? {error: `${call.name}: no state yet`} : undefined));

  // Before the program has its state, every command fails.
  failing = ({name}) => !name.includes('.');
  await reloadWatched(page, {frozenClock: true, url: `${host.url}/`});
  await quiet(page);
  const empty = 'Ingen torrenter ennå. Lim inn en magnet, klikk ".torrent-fil...", eller dra en .torrent-fil hit.';
  assert.equal((await page.locator('.empty').textContent()).trim(), empty);
  assert.equal(await page.locator('footer.statusbar').count(), 0);
  assert.equal(await page.locator('header .muted').textContent(), '0 torrents');
  assert.deepEqual(errors, ['list_torrents: no state yet']);
  assert.equal(await countOf(page, 'session_stats'), 0);
  assert.ok(warnings.some((w) => w.includes('get_speed_limits: no state yet')), warnings.join('\n'));
  failing = () => false;
  await page.clock.runFor(1000);
  await rowsOf(page, 'kept.bin').nameRow.waitFor();
  await page.locator('footer.statusbar').waitFor();
  assert.equal(await page.locator('header .muted').textContent(), '1 torrent');
  // The limits were not loaded: the popover starts from 0, not from the stored 500.
  await page.locator('footer.statusbar button[title="Hastighetsgrenser"]').click();
  assert.equal(await page.locator('.limits-popover').getByLabel('Nedlasting (KB/s)').inputValue(), '0');
  await page.locator('.limits-popover').getByRole('button', {name: 'Avbryt'}).click();

  // A failing list ends the poll: no totals asked, rows and totals stay, the banner stays empty.
  const totals = await page.locator('footer.statusbar').textContent();
  for (const failed of ['list_torrents', 'session_stats']) {
    failing = ({name}) => name === failed;
    const made = (await callsOf(page)).length;
    await page.clock.runFor(1000);
    await quiet(page);
    assert.deepEqual(names((await callsOf(page)).slice(made)),
                     failed === 'list_torrents' ? ['list_torrents'] : ['list_torrents', 'session_stats']);
    assert.equal(errors.at(-1), `${failed}: no state yet`);
    assert.deepEqual(await visibleNames(page), ['kept.bin']);
    assert.equal(await page.locator('footer.statusbar').textContent(), totals);
    assert.equal(await bannerText(page), '');
  }

  // With the program answering, the next load takes the stored limits.
  failing = () => false;
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  await page.locator('footer.statusbar button[title="Hastighetsgrenser"]').click();
  assert.equal(await page.locator('.limits-popover').getByLabel('Nedlasting (KB/s)').inputValue(), '500');
});

const updates = [
  {case: 'no newer version', update: null, dialog: null, then: []},
  {case: 'a version the user declines', update: {version: '9.9.9', body: 'Raskere.'}, answer: false,
   dialog: 'Ny versjon tilgjengelig: 9.9.9\n\nRaskere.\n\nLast ned og installer nå?', then: []},
  {case: 'a version without notes, accepted', update: {version: '9.9.9'}, answer: true,
   dialog: 'Ny versjon tilgjengelig: 9.9.9\n\n\n\nLast ned og installer nå?',
   then: ['updater.download_and_install', 'process.restart']},
  {case: 'a failing check', update: {version: '9.9.9'}, failing: 'updater.check', dialog: null, then: []},
  {case: 'a failing install', update: {version: '9.9.9', body: ''}, answer: true, failing: 'updater.download_and_install',
   dialog: 'Ny versjon tilgjengelig: 9.9.9\n\n\n\nLast ned og installer nå?', then: ['updater.download_and_install']},
];

uiTest('the update check at start: asks before installing, restarts after, and only warns on failure',
       async ({page, host}) => {
  const warnings = consoleLines(page, 'warning');
  let failing = null;
  await answerCalls(page, ({name}) => (name === failing ? {error: 'offline'} : undefined));
  for (const c of updates) {
    await fetch(`${host.url}/__test/updater`, {method: 'POST', body: JSON.stringify(c.update)});
    if ('answer' in c) await host.answerDialogs(c.answer);
    failing = c.failing ?? null;
    warnings.length = 0;
    await reloadWatched(page, {frozenClock: true});
    await quiet(page);
    const updater = (await callsOf(page)).filter(([n]) => /^(updater|dialog|process)\./.test(n));
    const expected = [['updater.check', {}]];
    if (c.dialog) {
      expected.push(['dialog.message', {title: 'Oppdatering tilgjengelig', message: c.dialog, kind: 'info',
                                        buttons: 'yesNo'}]);
    }
    for (const then of c.then) expected.push([then, {}]);
    assert.deepEqual(updater, expected, c.case);
    assert.deepEqual(warnings, c.failing ? ['Update check failed: offline'] : [], c.case);
    assert.equal(await bannerText(page), '', c.case);
  }
});
