// The context menu: where it opens, what its entries do, and what they report.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {bannerText, eventually, menuEntry, rowsOf, uiTest} from '../support/fixture.js';

async function oneTorrent(page, host, name = 'menu.bin') {
  const made = await host.torrent({name, size: 30000});
  const id = await addByPath(page, made.path);
  const rows = rowsOf(page, name);
  await rows.nameRow.waitFor();
  return {...made, id, ...rows};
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
  const first = await oneTorrent(page, host, 'first.bin');
  const second = await oneTorrent(page, host, 'second.bin');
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
