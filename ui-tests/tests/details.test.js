// The details pane under the selected torrent: its fields, its updates, and when it is shown at all.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {answerCalls, callsOf, consoleLines, heldAnswer, quiet, reloadWatched} from '../support/calls.js';
import {eventually, rowsOf, uiTest} from '../support/fixture.js';

const pane = (page) => page.locator('tr.details-row');

// The pane as the user reads it.
async function readPane(page) {
  return pane(page).evaluate((row) => {
    const text = (node) => node.textContent.trim();
    const section = (heading) => [...row.querySelectorAll('h3')].find((h) => h.textContent.startsWith(heading))
      .parentElement;
    const files = section('Filer');
    const peers = section('Peers');
    const trackers = section('Trackere');
    return {
      cells: [...row.children].map((td) => td.colSpan),
      kv: [...row.querySelectorAll('.meta .kv')].map((kv) => [text(kv.querySelector('.k')), text(kv.querySelector('.v'))]),
      hashInCode: row.querySelector('.meta .kv code')?.textContent,
      headings: [...row.querySelectorAll('h3')].map(text),
      files: [...files.querySelectorAll('ul.files > li')].map((li) => [
        text(li.querySelector('.file-name')), li.querySelector('.file-name').title,
        li.querySelector('.file-bar > .fill').style.width, text(li.querySelector('.file-meta'))]),
      filesNote: files.querySelector('p.muted')?.textContent,
      peerHeader: [...peers.querySelectorAll('table.peers th')].map((th) => [text(th), th.className]),
      peers: [...peers.querySelectorAll('table.peers tbody tr')].map((tr) => [
        tr.cells[0].querySelector('code')?.textContent, text(tr.cells[1]), text(tr.cells[2]), tr.cells[2].className]),
      peersNote: peers.querySelector('p.muted')?.textContent,
      trackers: [...trackers.querySelectorAll('ul.trackers > li')].map((li) => li.querySelector('code')?.textContent),
      trackersNote: trackers.querySelector('p.muted')?.textContent,
    };
  });
}

uiTest('a torrent of the engine: every field, in its place under the rows, updated by the polls',
       async ({page, host}) => {
  const album = await host.torrent({name: 'album', files: [{path: ['cd1', '01.flac'], size: 20000},
                                                           {path: ['cover.jpg'], size: 3000}]});
  const id = await addByPath(page, album.path);
  await addByPath(page, (await host.torrent({name: 'zz.bin', size: 1000})).path);
  const {nameRow, statsRow} = rowsOf(page, 'album');
  await rowsOf(page, 'zz.bin').nameRow.waitFor();
  await statsRow.click();
  await pane(page).waitFor();

  const record = await host.invoke('get_torrent_details', {id});
  assert.equal(record.files.length, 2);
  assert.deepEqual(await readPane(page), {
    cells: [8],
    kv: [['Info-hash', album.info_hash], ['Status', 'Live'], ['Fremdrift', '0 B / 22.5 KB'], ['Opplastet', '0 B'],
         ['Ratio', '—']],
    hashInCode: album.info_hash,
    headings: ['Filer (2)', 'Peers (0)', 'Trackere (0)'],
    files: record.files.map((f) => [f.name, f.name, '0%', `0 B / ${f.length === 20000 ? '19.5 KB' : '2.9 KB'}`]),
    filesNote: undefined,
    peerHeader: [],
    peers: [],
    peersNote: 'Ingen tilkoblede peers',
    trackers: [],
    trackersNote: 'Ingen trackere (DHT-only)',
  });
  // Between the selected torrent's rows and the next torrent's.
  const order = await page.locator('tbody > tr').evaluateAll((rows) => rows.map((r) => r.className));
  assert.deepEqual(order, ['name-row selected', 'stats-row selected', 'details-row', 'name-row', 'stats-row']);
  // The headings show in capitals, their text keeps its case.
  assert.equal(await pane(page).locator('h3').first().evaluate((h) => getComputedStyle(h).textTransform), 'uppercase');

  // Two columns: the figures across both, files left and peers right, trackers below the files.
  const box = async (heading) => pane(page).locator('h3', {hasText: heading}).locator('xpath=..').boundingBox();
  const meta = await pane(page).locator('.meta').boundingBox();
  const [files, peers, trackers] = [await box('Filer'), await box('Peers'), await box('Trackere')];
  assert.ok(meta.y + meta.height <= files.y && Math.abs(files.y - peers.y) < 1, 'figures above files and peers');
  assert.ok(files.x + files.width <= peers.x && Math.abs(meta.width - (peers.x + peers.width - files.x)) < 1);
  assert.ok(Math.abs(trackers.x - files.x) < 1 && trackers.y >= files.y + files.height, 'trackers under files');

  // A click inside the pane leaves the selection; a right-click there opens no menu.
  await pane(page).locator('h3', {hasText: 'Trackere'}).click();
  await pane(page).locator('.meta').click({button: 'right'});
  await quietEnough(page);
  assert.equal(await nameRow.evaluate((r) => r.classList.contains('selected')), true);
  assert.equal(await page.locator('.ctx-menu').count(), 0);

  // The polls bring the new state.
  await statsRow.locator('button[title="Pause"]').click();
  await eventually(async () => assert.deepEqual((await readPane(page)).kv[1], ['Status', 'Paused']));
});

// Lets the page handle what the test just did (the events run before the next evaluate returns).
async function quietEnough(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

const longName = `${'very long file name '.repeat(20)}.mkv`;

uiTest('the pane writes each field through its format, as text, and redraws its lists by position',
       async ({page, host}) => {
  const id = await addByPath(page, (await host.torrent({name: 'scripted.bin', size: 1000})).path);
  const records = {
    first: {
      id, name: 'scripted.bin', info_hash: 'ab'.repeat(20), state: 'Initializing',
      total_bytes: 2048, progress_bytes: 512, uploaded_bytes: 1024,
      files: [
        {name: '<img src=x onerror="window.injected=1">', length: 2048, downloaded: 512},
        {name: 'empty.txt', length: 0, downloaded: 0},
        {name: longName, length: 100, downloaded: 150},
      ],
      peers: [
        {address: '10.0.0.2:6881', state: 'live', downloaded: 4096},
        {address: '[::1]:51413', state: 'connecting', downloaded: 0},
      ],
      trackers: ['http://tracker.test/announce'],
    },
  };
  records.second = {
    ...records.first, state: 'Live', total_bytes: 6000, progress_bytes: 3000, uploaded_bytes: 1000,
    files: [{name: 'renamed.bin', length: 4, downloaded: 1}], peers: [],
    trackers: ['http://tracker.test/announce', 'udp://<b>second</b>:80'],
  };
  records.empty = {...records.second, progress_bytes: 0, files: [], trackers: []};
  let record = records.first;
  await answerCalls(page, ({name}) => (name === 'get_torrent_details' ? {value: record} : undefined));
  await rowsOf(page, 'scripted.bin').nameRow.click();
  await pane(page).waitFor();

  const first = await readPane(page);
  assert.deepEqual(first.kv, [['Info-hash', 'ab'.repeat(20)], ['Status', 'Initializing'],
                              ['Fremdrift', '512 B / 2.0 KB'], ['Opplastet', '1.0 KB'], ['Ratio', '2.000']]);
  assert.deepEqual(first.headings, ['Filer (3)', 'Peers (2)', 'Trackere (1)']);
  assert.deepEqual(first.files, [
    [records.first.files[0].name, records.first.files[0].name, '25%', '512 B / 2.0 KB'],
    ['empty.txt', 'empty.txt', '0%', '0 B / 0 B'],
    [longName.trim(), longName, '150%', '150 B / 100 B'],
  ]);
  assert.deepEqual(first.peerHeader, [['Adresse', ''], ['Status', ''], ['Lastet ned', 'num']]);
  assert.deepEqual(first.peers, [['10.0.0.2:6881', 'live', '4.0 KB', 'num'], ['[::1]:51413', 'connecting', '0 B', 'num']]);
  assert.deepEqual(first.trackers, ['http://tracker.test/announce']);
  assert.equal(await pane(page).locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  // A long name stays on one line, cut, with the whole name in its tooltip.
  const cut = await pane(page).locator('.file-name').nth(2).evaluate((n) =>
    [n.scrollWidth > n.clientWidth, getComputedStyle(n).textOverflow, getComputedStyle(n).whiteSpace]);
  assert.deepEqual(cut, [true, 'ellipsis', 'nowrap']);

  // The next answer redraws in place: items kept by position, dropped and added at the end.
  const firstItem = await pane(page).locator('ul.files > li').first().elementHandle();
  record = records.second;
  await eventually(async () => assert.equal((await readPane(page)).kv[1][1], 'Live'));
  const second = await readPane(page);
  assert.deepEqual(second.kv.slice(2), [['Fremdrift', '2.9 KB / 5.9 KB'], ['Opplastet', '1000 B'], ['Ratio', '0.333']]);
  assert.deepEqual(second.files, [['renamed.bin', 'renamed.bin', '25%', '1 B / 4 B']]);
  assert.equal(await firstItem.evaluate((li) => li.isConnected), true);
  assert.deepEqual([second.headings[1], second.peers, second.peersNote], ['Peers (0)', [], 'Ingen tilkoblede peers']);
  assert.deepEqual(second.trackers, ['http://tracker.test/announce', 'udp://<b>second</b>:80']);

  record = records.empty;
  await eventually(async () => assert.equal((await readPane(page)).headings[0], 'Filer (0)'));
  const empty = await readPane(page);
  assert.deepEqual([empty.files, empty.filesNote, empty.kv[4]], [[], 'Venter på metadata...', ['Ratio', '—']]);
  assert.deepEqual([empty.headings[2], empty.trackersNote], ['Trackere (0)', 'Ingen trackere (DHT-only)']);
});

uiTest('the pane follows the selection, shows only the selected torrent\'s own answer, and goes when it fails',
       async ({page, host}) => {
  const ids = {};
  for (const name of ['a.bin', 'b.bin', 'c.bin', 'd.bin']) {
    const made = await host.torrent({name, size: 1000});
    ids[name] = {id: await addByPath(page, made.path), hash: made.info_hash};
  }
  const errors = consoleLines(page, 'error');
  const held = new Map();
  let failing = false;
  await answerCalls(page, ({name, args}) => {
    if (name !== 'get_torrent_details') return undefined;
    if (failing) return {error: 'details failed'};
    return held.get(args.id)?.answer;
  });
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  const hashShown = async () => (await pane(page).count()) ? pane(page).locator('.meta code').textContent() : null;
  const paneAfter = async () => pane(page).evaluate((r) => r.previousElementSibling.previousElementSibling
    .querySelector('td.name').textContent);
  const a = rowsOf(page, 'a.bin');
  const b = rowsOf(page, 'b.bin');

  await a.nameRow.click();
  await eventually(async () => assert.equal(await hashShown(), ids['a.bin'].hash));
  assert.equal(await paneAfter(), 'a.bin');

  // Moving to b: no pane until b's own answer, never a's figures under b's name.
  held.set(ids['b.bin'].id, heldAnswer());
  await b.nameRow.click();
  await eventually(async () => assert.equal(await b.nameRow.getAttribute('class'), 'name-row selected'));
  assert.equal(await hashShown(), null);
  held.get(ids['b.bin'].id).give(undefined);
  held.clear();
  await eventually(async () => assert.equal(await hashShown(), ids['b.bin'].hash));
  assert.equal(await paneAfter(), 'b.bin');

  // A late answer for a torrent no longer selected is not shown.
  held.set(ids['a.bin'].id, heldAnswer());
  await a.nameRow.click();
  await b.nameRow.click();
  await eventually(async () => assert.equal(await hashShown(), ids['b.bin'].hash));
  held.get(ids['a.bin'].id).give(undefined);
  held.clear();
  await quiet(page);
  assert.equal(await hashShown(), ids['b.bin'].hash);

  // Unselected: gone at once.
  await b.statsRow.click();
  await pane(page).waitFor({state: 'detached'});

  // A failed request hides the pane and keeps the selection; the next answer brings it back.
  await a.nameRow.click();
  await pane(page).waitFor();
  failing = true;
  await page.clock.runFor(1000);
  await pane(page).waitFor({state: 'detached'});
  assert.equal(errors.at(-1), 'details failed');
  assert.equal(await a.nameRow.getAttribute('class'), 'name-row selected');
  failing = false;
  await page.clock.runFor(1000);
  await pane(page).waitFor();

  // Filtered out: no rows, no pane, still asked for; back with its pane when the filter goes.
  const search = page.locator('input.search');
  await search.fill('b.');
  await a.nameRow.waitFor({state: 'detached'});
  assert.equal(await pane(page).count(), 0);
  let asked = (await callsOf(page, 'get_torrent_details')).length;
  await page.clock.runFor(1000);
  await quiet(page);
  assert.deepEqual((await callsOf(page, 'get_torrent_details')).slice(asked), [{id: ids['a.bin'].id}]);
  await search.fill('');
  await pane(page).waitFor();
  assert.equal(await paneAfter(), 'a.bin');

  // Removed: its rows go, each poll still asks and fails, no pane under anything.
  await host.invoke('remove_torrent', {id: ids['a.bin'].id, deleteFiles: false});
  asked = (await callsOf(page, 'get_torrent_details')).length;
  for (let poll = 1; poll <= 2; poll++) {
    await page.clock.runFor(1000);
    await quiet(page);
    assert.equal(await a.nameRow.count(), 0);
    assert.equal(await pane(page).count(), 0);
    assert.deepEqual((await callsOf(page, 'get_torrent_details')).slice(asked).length, poll);
  }
  const refusal = await host.invoke('get_torrent_details', {id: ids['a.bin'].id}).catch((e) => e.message);
  assert.equal(errors.at(-1), refusal);
});
