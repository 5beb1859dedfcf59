// Sorting and searching the torrent table with torrents of the real engine.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {answerCalls} from '../support/calls.js';
import {bannerText, eventually, rowsOf, uiTest, visibleNames} from '../support/fixture.js';

// Added in this order; sizes chosen so that every order below differs from the others.
const torrents = [
  {name: 'charlie', size: 30000},
  {name: 'åre', size: 50000},
  {name: 'Bravo', size: 10000},
  {name: 'alpha', size: 20000},
];

async function addAll(page, host, list) {
  for (const t of list) await addByPath(page, (await host.torrent(t)).path);
  await eventually(async () => assert.equal((await visibleNames(page)).length, list.length));
}

uiTest('sorts by name first, then by the clicked header, largest first, flipping on a second click', async ({page, host}) => {
  await addAll(page, host, torrents);
  const size = page.locator('th.sortable', {hasText: 'Størrelse'});
  const progress = page.locator('th.sortable', {hasText: 'Fremdrift'});
  const steps = [
    {click: null, names: ['alpha', 'Bravo', 'charlie', 'åre'], sizeHeader: 'Størrelse'},
    {click: size, names: ['åre', 'charlie', 'alpha', 'Bravo'], sizeHeader: 'Størrelse ▾'},
    {click: size, names: ['Bravo', 'alpha', 'charlie', 'åre'], sizeHeader: 'Størrelse ▴'},
    // All at 0 progress: equal, so the order of the engine's list stays.
    {click: progress, names: null, sizeHeader: 'Størrelse'},
  ];
  // Each torrent's two rows are moved by a new order and kept by the polls, never built anew.
  await page.locator('tr.name-row').evaluateAll((rows) => rows.forEach((r) => {
    r.tag = r.textContent;
    r.nextElementSibling.tag = r.textContent;
  }));
  const polls = async () => (await host.log()).invoke.filter((i) => i.command === 'list_torrents').length;
  const polled = await polls();
  for (const step of steps) {
    if (step.click) await step.click.click();
    const expected = step.names ?? (await host.invoke('list_torrents')).map((t) => t.name);
    await eventually(async () => {
      assert.deepEqual(await visibleNames(page), expected);
      assert.equal((await size.textContent()).trim(), step.sizeHeader);
    });
  }
  assert.equal((await progress.textContent()).trim(), 'Fremdrift ▾');
  await eventually(async () => assert.ok(await polls() >= polled + 2));
  const kept = await page.locator('tbody > tr').evaluateAll((rows) =>
    rows.map((r) => r.tag === (r.classList.contains('name-row') ? r : r.previousElementSibling).textContent));
  assert.deepEqual(kept, Array(8).fill(true));

  // The order is not kept over a reload.
  await page.reload();
  await eventually(async () => assert.deepEqual(await visibleNames(page), ['alpha', 'Bravo', 'charlie', 'åre']));
  assert.deepEqual((await page.locator('th.sortable').allTextContents()).map((t) => t.trim()),
                   ['Størrelse', 'Fremdrift', 'Ned', 'Opp', 'Peers', 'ETA', 'Status']);
});

uiTest('search: shown from four torrents, trimmed and case-blind, and goes on filtering when hidden', async ({page, host}) => {
  const search = page.locator('input.search');
  await addAll(page, host, torrents.slice(0, 3));
  assert.equal(await search.count(), 0);
  await addAll(page, host, torrents);
  await search.waitFor();

  const cases = [
    {query: '  BRA ', names: ['Bravo']},
    {query: 'A', names: ['alpha', 'Bravo', 'charlie']},
    {query: 'Zulu ', names: [], empty: 'Ingen torrenter matcher "Zulu ".'},
    {query: '', names: ['alpha', 'Bravo', 'charlie', 'åre']},
  ];
  for (const c of cases) {
    await search.fill(c.query);
    await eventually(async () => {
      assert.deepEqual(await visibleNames(page), c.names);
      if (c.empty) assert.equal((await page.locator('.empty').textContent()).trim(), c.empty);
    });
  }

  // Down to three torrents: the field goes, its query stays in force.
  await search.fill('a');
  const ids = await host.invoke('list_torrents');
  const alpha = ids.find((t) => t.name === 'alpha');
  await host.invoke('remove_torrent', {id: alpha.id, deleteFiles: false});
  await eventually(async () => {
    assert.equal(await search.count(), 0);
    assert.deepEqual(await visibleNames(page), ['Bravo', 'charlie']);
  });
  // The header counts every torrent, not only the matching ones.
  assert.ok(await page.locator('main').getByText('3 torrents', {exact: true}).count());

  // With no torrent left, the page says so, not that none matches.
  for (const t of await host.invoke('list_torrents')) await host.invoke('remove_torrent', {id: t.id, deleteFiles: false});
  const empty = 'Ingen torrenter ennå. Lim inn en magnet, klikk ".torrent-fil...", eller dra en .torrent-fil hit.';
  await eventually(async () => assert.equal((await page.locator('.empty').textContent()).trim(), empty));
});

uiTest('a click selects a row and shows its details; a second click clears them', async ({page, host}) => {
  await addAll(page, host, torrents.slice(0, 2));
  const row = page.locator('tr.name-row', {hasText: 'charlie'});
  for (const selected of [true, false, true]) {
    await row.click();
    await eventually(async () => {
      assert.equal(await row.evaluate((r) => r.classList.contains('selected')), selected);
      assert.equal(await page.getByText(/Filer \(\d+\)/).count(), selected ? 1 : 0);
    });
  }

  // A click on the other torrent's figures moves the selection and the pane.
  const charlie = rowsOf(page, 'charlie');
  const are = rowsOf(page, 'åre');
  const selected = async () => page.locator('tr.selected td.name').allTextContents();
  await are.statsRow.locator('td').first().click();
  await eventually(async () => {
    assert.deepEqual(await selected(), ['åre']);
    assert.equal(await page.locator('tr.details-row').evaluate((r) => r.previousElementSibling.previousElementSibling
      .textContent), 'åre');
  });
  // Clicks in the actions cell, beside the buttons, select nothing and clear nothing; a right-click there opens
  // the torrent's menu.
  for (const rows of [charlie, are]) await rows.statsRow.locator('td.actions').dispatchEvent('click');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.deepEqual(await selected(), ['åre']);
  await charlie.statsRow.locator('td.actions').dispatchEvent('contextmenu', {button: 2});
  await page.locator('.ctx-menu').waitFor();
  assert.deepEqual(await selected(), ['åre']);
});

const blank = {info_hash: '0'.repeat(40), total_bytes: 0, progress_bytes: 0, uploaded_bytes: 0, download_speed_bps: 0,
               upload_speed_bps: 0, state: 'Live', finished: false, live_peers: 0, seen_peers: 0, eta_seconds: null};
// Listed as the program would list them; each cell as it should read.
const listed = [
  {t: {id: 11, name: 'a <b>live</b>', total_bytes: 3145728, progress_bytes: 1048576, download_speed_bps: 1536,
       upload_speed_bps: 512.5, live_peers: 3, seen_peers: 12, eta_seconds: 3661},
   cells: ['3.0 MB', 'fill downloading', '33.3%', '1.5 KB/s', '512.5 B/s', '3', '/12', '1h 1m', 'state downloading',
           'Lastes ned', ['❙❙', 'Pause']]},
  {t: {id: 12, name: 'b', total_bytes: 2000, progress_bytes: 2000, uploaded_bytes: 1000, state: 'Paused', finished: true},
   cells: ['2.0 KB', 'fill paused', '100.0%', '0 B/s', '0 B/s', '0', '/0', 'ratio 0.50', 'state paused', 'Ferdig',
           ['▶', 'Fortsett']]},
  {t: {id: 13, name: 'c', state: 'Error', download_speed_bps: null, upload_speed_bps: null},
   cells: ['0 B', 'fill downloading', '0.0%', '—', '—', '0', '/0', '—', 'state downloading', 'Feil', ['❙❙', 'Pause']]},
  {t: {id: 14, name: 'd', total_bytes: 4, progress_bytes: 8, uploaded_bytes: 17, finished: true, eta_seconds: 5},
   cells: ['4 B', 'fill seeding', '100.0%', '0 B/s', '0 B/s', '0', '/0', 'ratio 2.13', 'state seeding', 'Seeder',
           ['❙❙', 'Pause']]},
  {t: {id: 15, name: 'e', total_bytes: 3, progress_bytes: 1, state: 'Initializing', eta_seconds: 59},
   cells: ['3 B', 'fill downloading', '33.3%', '0 B/s', '0 B/s', '0', '/0', '59s', 'state downloading', 'Initierer',
           ['❙❙', 'Pause']]},
];

uiTest('each row shows its torrent\'s figures through the formats, as text, under the headers', async ({page}) => {
  const empty = 'Ingen torrenter ennå. Lim inn en magnet, klikk ".torrent-fil...", eller dra en .torrent-fil hit.';
  await eventually(async () => assert.equal((await page.locator('.list > .empty').textContent()).trim(), empty));
  await answerCalls(page, ({name}) => (name === 'list_torrents'
    ? {value: listed.map((c) => ({...blank, ...c.t}))} : undefined));
  await eventually(async () => assert.equal((await visibleNames(page)).length, listed.length));

  const rows = await page.locator('tr.stats-row').evaluateAll((list) => list.map((tr) => {
    const text = (node) => node.textContent.trim();
    const [size, progress, down, up, peers, eta, state, actions] = tr.cells;
    const fill = progress.querySelector('.bar > .fill');
    const [live, seen] = peers.children;
    return {
      cells: [text(size), fill.className, text(progress.querySelector('.pct')), text(down), text(up), text(live),
              text(seen), text(eta), state.querySelector('span').className, text(state)],
      width: fill.style.width,
      classes: [...tr.cells].map((td) => td.className),
      peers: [live.title, seen.className],
      buttons: [...actions.querySelectorAll('button')].map((b) => [b.textContent, b.title, b.className]),
    };
  }));
  const remove = [['✕', 'Fjern (behold filer)', 'icon'], ['🗑', 'Fjern og slett filer', 'icon danger']];
  rows.forEach((row, i) => {
    const c = listed[i].cells;
    assert.deepEqual(row.cells, c.slice(0, 10), listed[i].t.name);
    assert.deepEqual(row.buttons, [[...c[10], 'icon'], ...remove], listed[i].t.name);
    assert.deepEqual(row.classes, ['', '', '', '', 'num', 'num', '', 'actions']);
    assert.deepEqual(row.peers, ['tilkoblet / sett', 'muted2']);
  });
  // The bar takes the unrounded share.
  assert.match(rows[0].width, /^33\.333+\d*%$/);
  assert.deepEqual(rows.slice(1, 4).map((r) => r.width), ['100%', '0%', '100%']);

  // The name: one cell across the row, as text with the same tooltip.
  const name = await page.locator('tr.name-row td.name').first().evaluate((td) =>
    [td.textContent, td.title, td.colSpan, td.children.length, td.parentElement.cells.length]);
  assert.deepEqual(name, ['a <b>live</b>', 'a <b>live</b>', 8, 0, 1]);
  const headers = await page.locator('thead th').evaluateAll((list) =>
    list.map((th) => [th.textContent, th.getAttribute('class'), th.style.width]));
  assert.deepEqual(headers, [['Størrelse', 'sortable', ''], ['Fremdrift', 'sortable', '30%'], ['Ned', 'sortable', ''],
    ['Opp', 'sortable', ''], ['Peers', 'sortable', ''], ['ETA', 'sortable', ''], ['Status', 'sortable', ''],
    ['', null, '']]);
  assert.equal(await page.locator('header .muted').textContent(), '5 torrents');

  // The page from top to bottom, with a banner and the search field showing.
  await page.getByPlaceholder('Lim inn magnet-lenke (magnet:?xt=urn:btih:...)').press('Enter');
  await eventually(async () => assert.notEqual(await bannerText(page), ''));
  const order = await page.evaluate(() => {
    const tag = (e) => `${e.tagName.toLowerCase()}${e.className ? `.${e.className.split(' ')[0]}` : ''}`;
    return [[...document.body.children].filter((e) => e.tagName !== 'SCRIPT').map(tag),
            [...document.querySelector('main').children].map(tag)];
  });
  assert.deepEqual(order, [['div.titlebar', 'main.main', 'footer.statusbar'],
                           ['header.header', 'form.form', 'div.error', 'input.search', 'div.list']]);
  assert.equal(await page.locator('input.search').getAttribute('placeholder'), 'Søk i navn...');
  assert.equal(await page.locator('input.search').getAttribute('type'), 'search');
});
