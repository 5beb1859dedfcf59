// The context menu: where it opens, what its entries do, and what they report.
import assert from 'node:assert/strict';
import {existsSync} from 'node:fs';
import {join} from 'node:path';
import {addByPath} from '../support/host.js';
import {bannerText, eventually, menuEntry, rowsOf, uiTest} from '../support/fixture.js';

async function oneTorrent(page, host, name = 'menu.bin') {
  const [t] = await someTorrents(page, host, [name]);
  return t;
}

// Adds them all before waiting for their rows, which one poll then shows together.
async function someTorrents(page, host, names) {
  const added = [];
  for (const name of names) {
    const made = await host.torrent({name, size: 30000});
    added.push({...made, name, id: await addByPath(page, made.path), ...rowsOf(page, name)});
  }
  for (const t of added) await t.nameRow.waitFor();
  return added;
}

// A right-click at this viewport point, delivered to the row whatever lies under the point.
async function rightClickAt(row, x, y) {
  await row.evaluate((r, [cx, cy]) => r.dispatchEvent(new MouseEvent('contextmenu',
    {clientX: cx, clientY: cy, button: 2, bubbles: true, cancelable: true})), [x, y]);
}

const placements = [
  {viewport: {width: 1000, height: 650}, at: [100, 100], menu: [100, 100]},
  {viewport: {width: 1000, height: 650}, at: [990, 640], menu: [762, 362]},
  {viewport: {width: 200, height: 650}, at: [50, 100], menu: [-38, 100]},
];
for (const c of placements) {
  uiTest(`a right-click at ${c.at} in ${c.viewport.width}x${c.viewport.height} opens the menu at ${c.menu}`,
         async ({page, host}) => {
    const {nameRow} = await oneTorrent(page, host);
    await rightClickAt(nameRow, ...c.at);
    const menu = page.locator('.ctx-menu');
    await menu.waitFor();
    const box = await menu.boundingBox();
    assert.deepEqual([box.x, box.y], c.menu);
    assert.equal(await nameRow.evaluate((r) => r.classList.contains('selected')), false);
  }, {viewport: c.viewport});
}

uiTest('a right-click on another torrent while the menu is open only closes it', async ({page, host}) => {
  const [first, second] = await someTorrents(page, host, ['first.bin', 'second.bin']);
  await first.nameRow.click({button: 'right'});
  await page.locator('.ctx-menu').waitFor();
  // A real right-click at the other row's place: what is on top there gets it.
  const box = await second.statsRow.boundingBox();
  await page.mouse.click(box.x + 5, box.y + box.height / 2, {button: 'right'});
  await page.locator('.ctx-menu').waitFor({state: 'detached'});
  await page.locator('.ctx-overlay').waitFor({state: 'detached'});
  await page.mouse.click(box.x + 5, box.y + box.height / 2, {button: 'right'});
  await menuEntry(page, 'Kopier info-hash').waitFor();
});

uiTest('copy entries: the info hash and the magnet link reach the clipboard', async ({page, host}) => {
  const t = await oneTorrent(page, host);
  const cases = [
    {entry: '# Kopier info-hash', copied: t.info_hash},
    {entry: '🔗 Kopier magnet-lenke', copied: `magnet:?xt=urn:btih:${t.info_hash}&dn=menu.bin`},
  ];
  for (const c of cases) {
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await t.nameRow.click({button: 'right'});
    await menuEntry(page, c.entry).click();
    await page.locator('.ctx-menu').waitFor({state: 'detached'});
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), c.copied);
  }
  assert.equal(await bannerText(page), '');
});

uiTest('the folder entry has the shell open the download folder', async ({page, host}) => {
  const t = await oneTorrent(page, host);
  await t.nameRow.click({button: 'right'});
  await menuEntry(page, '📁 Åpne nedlastingsmappe').click();
  await page.locator('.ctx-menu').waitFor({state: 'detached'});
  await eventually(async () => assert.deepEqual((await host.log()).opened, [`${host.home}/Downloads/Orvalstream`]));
});

uiTest('entries act on the torrent as it was when the menu opened, and report what is gone', async ({page, host}) => {
  const t = await oneTorrent(page, host);
  await host.invoke('pause_torrent', {id: t.id});
  await eventually(async () => assert.equal((await t.statsRow.locator('.state').textContent()).trim(), 'Pause'));
  await t.nameRow.click({button: 'right'});
  const menu = page.locator('.ctx-menu');
  await menuEntry(page, '▶ Fortsett').waitFor();

  // Resumed elsewhere: the open menu keeps its entry.
  await host.invoke('resume_torrent', {id: t.id});
  await eventually(async () => assert.equal((await t.statsRow.locator('.state').textContent()).trim(), 'Lastes ned'));
  assert.equal(await menuEntry(page, '▶ Fortsett').count(), 1);

  // Removed elsewhere: copying its link fails in the banner and copies nothing.
  await page.evaluate(() => navigator.clipboard.writeText('untouched'));
  await host.invoke('remove_torrent', {id: t.id, deleteFiles: false});
  await menuEntry(page, '🔗 Kopier magnet-lenke').click();
  await menu.waitFor({state: 'detached'});
  await eventually(async () => assert.equal(await bannerText(page), 'Torrent not found'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'untouched');
});

uiTest('the menu stays 8 pixels clear of the right and bottom edges; in a tiny window it starts beyond the top left',
       async ({page, host}) => {
  const {nameRow} = await oneTorrent(page, host);
  const menu = page.locator('.ctx-menu');
  const cases = [
    {viewport: {width: 1000, height: 650}, at: [999, 649], menu: [762, 362]},
    {viewport: {width: 1000, height: 650}, at: [999, 40], menu: [762, 40]},
    {viewport: {width: 1000, height: 650}, at: [0, 649], menu: [0, 362]},
    {viewport: {width: 200, height: 200}, at: [190, 190], menu: [-38, -88]},
  ];
  for (const c of cases) {
    await page.setViewportSize(c.viewport);
    await rightClickAt(nameRow, ...c.at);
    const box = await menu.boundingBox();
    assert.deepEqual([box.x, box.y], c.menu, `right-click at ${c.at}`);
    if (c.viewport.width > 238) {
      assert.ok(box.x + box.width <= c.viewport.width - 8, `right edge ${box.x + box.width}`);
      assert.ok(box.y + box.height <= c.viewport.height - 8, `bottom edge ${box.y + box.height}`);
    }
    // The corner away from the menu, which may cover the other one.
    await page.locator('.ctx-overlay').click({position: {x: c.viewport.width - 2, y: c.viewport.height - 2}});
    await menu.waitFor({state: 'detached'});
  }
});

// The menu's children, separators included: [kind, text, class, disabled] for each.
async function menuLayout(page) {
  return page.locator('.ctx-menu').evaluate((m) => [...m.children].map((c) =>
    c.tagName === 'BUTTON' ? ['button', c.textContent, c.className, c.disabled] : ['sep', c.textContent, c.className]));
}

function expectedLayout(paused) {
  return [
    ['button', '📁 Åpne nedlastingsmappe', '', false],
    ['button', '🔗 Kopier magnet-lenke', '', false],
    ['button', '# Kopier info-hash', '', false],
    ['sep', '', 'ctx-sep'],
    ['button', paused ? '▶ Fortsett' : '❙❙ Pause', '', false],
    ['sep', '', 'ctx-sep'],
    ['button', '✕ Fjern (behold filer)', '', false],
    ['button', '🗑 Fjern og slett filer', 'danger', false],
  ];
}

uiTest('a right-click anywhere on either row opens the menu of that torrent, paused or not, and no menu of the web view',
       async ({page, host}) => {
  const [running, paused] = await someTorrents(page, host, ['running.bin', 'paused.bin']);
  await host.invoke('pause_torrent', {id: paused.id});
  await eventually(async () => assert.equal((await paused.statsRow.locator('.state').textContent()).trim(), 'Pause'));
  // Runs after the page's own handlers: whether they kept the web view's menu away.
  await page.evaluate(() => {
    window.__prevented = [];
    window.addEventListener('contextmenu', (e) => window.__prevented.push(e.defaultPrevented));
  });

  const cases = [
    {t: running, on: running.nameRow, paused: false},
    {t: running, on: running.statsRow.locator('td').first(), paused: false},
    {t: running, on: running.statsRow.locator('button[title="Fjern og slett filer"]'), paused: false},
    {t: paused, on: paused.statsRow.locator('button[title="Fortsett"]'), paused: true},
    {t: paused, on: paused.nameRow, paused: true},
  ];
  for (const c of cases) {
    await c.on.click({button: 'right'});
    const menu = page.locator('.ctx-menu');
    await menu.waitFor();
    assert.equal(await menu.getAttribute('aria-label'), c.t.name);
    assert.deepEqual(await menuLayout(page), expectedLayout(c.paused));
    // The layer's own right-click closes the menu and keeps the web view's away as well.
    await page.locator('.ctx-overlay').click({button: 'right', position: {x: 1, y: 1}});
    await menu.waitFor({state: 'detached'});
  }
  assert.deepEqual(await page.evaluate(() => window.__prevented), cases.flatMap(() => [true, true]));
  // A right-click on a row button neither pressed it nor selected the row.
  assert.deepEqual((await host.log()).shell.filter((s) => s.service === 'dialog'), []);
  assert.equal(await page.locator('tr.selected').count(), 0);
});

uiTest('keys leave the menu open; a click on the layer closes it, also over the window buttons', async ({page, host}) => {
  const t = await oneTorrent(page, host);
  const menu = page.locator('.ctx-menu');
  await t.nameRow.click({button: 'right'});
  await menu.waitFor();
  for (const key of ['Escape', 'ArrowDown', 'Enter']) await page.keyboard.press(key);
  // The poll runs meanwhile; the menu stays through it.
  const polls = (await host.log()).invoke.length;
  await eventually(async () => assert.ok((await host.log()).invoke.length > polls + 1));
  assert.equal(await menu.count(), 1);

  const close = await page.locator('.tb-btn.close').boundingBox();
  await page.mouse.click(close.x + close.width / 2, close.y + close.height / 2);
  await menu.waitFor({state: 'detached'});
  assert.equal(await page.locator('.ctx-overlay').count(), 0);
  assert.deepEqual((await host.log()).shell.filter((s) => s.service === 'window' && s.operation === 'close'), []);
  assert.equal(await page.locator('tr.selected').count(), 0);
});

// Holds the page's first call to `path` (/__invoke or /__shell) whose body matches, until released.
async function hold(page, path, matches) {
  let arrive;
  let release;
  const arrived = new Promise((resolve) => (arrive = resolve));
  const gate = new Promise((resolve) => (release = resolve));
  let taken = false;
  await page.route(`**${path}`, async (route) => {
    if (taken || !matches(route.request().postDataJSON())) return route.continue();
    taken = true;
    arrive();
    await gate;
    return route.continue();
  });
  return {arrived, release};
}

const removalCases = [
  {name: 'keep.bin', entry: '✕ Fjern (behold filer)', answer: true, question: 'Fjerne "keep.bin" (behold filer)?',
   listed: false, dataKept: true},
  {name: 'wipe.bin', entry: '🗑 Fjern og slett filer', answer: true, question: 'Fjerne "wipe.bin" og slette nedlastede filer?',
   listed: false, dataKept: false},
  // The name goes into the question as it is, markup and all.
  {name: '<b>stay & co.bin', entry: '🗑 Fjern og slett filer', answer: false,
   question: 'Fjerne "<b>stay & co.bin" og slette nedlastede filer?', listed: true, dataKept: true},
];

uiTest('removal from the menu: the question, the menu open until it is answered, and the files kept or gone',
       async ({page, host}) => {
  // A text already in the banner: neither a removal nor a cancelled question replaces it.
  const earlier = 'Tomt felt — lim inn en magnet-lenke først';
  await page.getByPlaceholder(/^Lim inn magnet-lenke/).press('Enter');
  await eventually(async () => assert.equal(await bannerText(page), earlier));

  const torrents = await someTorrents(page, host, removalCases.map((c) => c.name));
  for (const [i, c] of removalCases.entries()) {
    const t = torrents[i];
    const data = join(host.home, 'Downloads', 'Orvalstream', c.name);
    await eventually(() => assert.ok(existsSync(data), 'the engine made the data file'));
    const menu = page.locator('.ctx-menu');
    await t.nameRow.click({button: 'right'});
    const question = await hold(page, '/__shell', (b) => b.service === 'dialog' && b.operation === 'message');
    const removal = await hold(page, '/__invoke', (b) => b.command === 'remove_torrent');
    await menuEntry(page, c.entry).click();
    await question.arrived;
    assert.equal(await menu.count(), 1, 'open while the question is asked');
    await host.answerDialogs(c.answer);
    question.release();
    await menu.waitFor({state: 'detached'});
    // Closed before the removal has answered.
    if (c.answer) await removal.arrived;
    removal.release();
    await page.unrouteAll({behavior: 'wait'});

    const asked = (await host.log()).shell.filter((s) => s.service === 'dialog' && s.operation === 'message');
    assert.equal(asked.length, i + 1);
    assert.equal(asked[i].args.message, c.question);
    assert.equal(asked[i].args.buttons, 'okCancel');
    const sent = async () => (await host.log()).invoke
      .filter((s) => s.command === 'remove_torrent' && s.args.id === t.id).map((s) => s.args);
    if (c.answer) {
      await eventually(async () => assert.deepEqual(await sent(), [{id: t.id, deleteFiles: !c.dataKept}]));
    } else {
      // A poll that starts after the answer ends after anything the answer would have sent.
      const before = (await host.log()).invoke.length;
      await eventually(async () => assert.ok((await host.log()).invoke.slice(before)
        .filter((s) => s.command === 'list_torrents').length >= 2));
      assert.deepEqual(await sent(), []);
    }
    if (c.listed) {
      assert.ok((await host.invoke('list_torrents')).some((x) => x.id === t.id));
    } else {
      await t.nameRow.waitFor({state: 'detached'});
    }
    await eventually(() => assert.equal(existsSync(data), c.dataKept));
    assert.equal(await bannerText(page), earlier);
  }
});

uiTest('while commands run: a copy keeps the menu open and its end closes whatever menu is open then; pause closes it at once',
       async ({page, host}) => {
  const t = await oneTorrent(page, host);
  await page.evaluate(() => navigator.clipboard.writeText(''));
  const menu = page.locator('.ctx-menu');
  await t.nameRow.click({button: 'right'});
  const link = await hold(page, '/__invoke', (b) => b.command === 'get_magnet_link');
  await menuEntry(page, '🔗 Kopier magnet-lenke').click();
  await link.arrived;
  assert.equal(await menu.count(), 1);
  // Closed and opened again while the command runs: the late answer still closes it.
  await page.locator('.ctx-overlay').click({position: {x: 1, y: 1}});
  await menu.waitFor({state: 'detached'});
  await t.statsRow.click({button: 'right'});
  await menu.waitFor();
  link.release();
  await menu.waitFor({state: 'detached'});
  await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
                                            `magnet:?xt=urn:btih:${t.info_hash}&dn=menu.bin`));
  assert.equal(await bannerText(page), '');

  await t.nameRow.click({button: 'right'});
  const pause = await hold(page, '/__invoke', (b) => b.command === 'pause_torrent');
  await menuEntry(page, '❙❙ Pause').click();
  await pause.arrived;
  await menu.waitFor({state: 'detached'});
  pause.release();
  await eventually(async () => assert.equal((await t.statsRow.locator('.state').textContent()).trim(), 'Pause'));
});

uiTest('failures of the menu\'s entries reach the banner with their own texts, and the menu closes', async ({page, host}) => {
  const [t, p] = await someTorrents(page, host, ['running.bin', 'paused.bin']);
  await host.invoke('pause_torrent', {id: p.id});
  await eventually(async () => assert.equal((await p.statsRow.locator('.state').textContent()).trim(), 'Pause'));
  const refuseClipboard = () => page.evaluate(() => Object.defineProperty(navigator.clipboard, 'writeText', {
    value: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')),
  }));
  const removeElsewhere = (x) => host.invoke('remove_torrent', {id: x.id, deleteFiles: false});

  // Each text differs from the one before it, so that each case shows its own.
  const cases = [
    {t, entry: '📁 Åpne nedlastingsmappe', before: () => host.post('/__test/opener', 'no file manager answers'),
     banner: 'no file manager answers'},
    {t, entry: '❙❙ Pause', before: () => removeElsewhere(t), banner: 'Torrent not found'},
    {t: p, entry: '# Kopier info-hash', before: refuseClipboard,
     banner: 'Kunne ikke kopiere: NotAllowedError: Write permission denied.'},
    {t: p, entry: '▶ Fortsett', before: () => removeElsewhere(p), banner: 'Torrent not found'},
  ];
  for (const c of cases) {
    await c.t.nameRow.click({button: 'right'});
    await page.locator('.ctx-menu').waitFor();
    await c.before();
    await menuEntry(page, c.entry).click();
    await page.locator('.ctx-menu').waitFor({state: 'detached'});
    await eventually(async () => assert.equal(await bannerText(page), c.banner));
  }
});
