// Sorting and searching the torrent table with torrents of the real engine.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {eventually, uiTest, visibleNames} from '../support/fixture.js';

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
  for (const step of steps) {
    if (step.click) await step.click.click();
    const expected = step.names ?? (await host.invoke('list_torrents')).map((t) => t.name);
    await eventually(async () => {
      assert.deepEqual(await visibleNames(page), expected);
      assert.equal((await size.textContent()).trim(), step.sizeHeader);
    });
  }
  assert.equal((await progress.textContent()).trim(), 'Fremdrift ▾');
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
});
