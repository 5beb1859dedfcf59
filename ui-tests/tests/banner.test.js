// The error banner: which failures reach it, with the shell's own texts, and what empties it.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {bannerText, eventually, menuEntry, rowsOf, uiTest} from '../support/fixture.js';

const magnetInput = (page) => page.getByPlaceholder('Lim inn magnet-lenke (magnet:?xt=urn:btih:...)');

uiTest('the add form: empty field, refused link, trimmed link', async ({page, host}) => {
  const input = magnetInput(page);
  const submit = page.getByRole('button', {name: /^(Legg til|Legger til\.\.\.)$/});
  const cases = [
    {typed: '   ', banner: 'Tomt felt — lim inn en magnet-lenke først', kept: '   '},
    {typed: 'ftp://x', banner: 'unsupported URL ftp://x. Supporting magnet:, http:, and https', kept: 'ftp://x'},
  ];
  for (const c of cases) {
    await input.fill(c.typed);
    await input.press('Enter');
    await eventually(async () => {
      assert.equal(await bannerText(page), c.banner);
      assert.equal(await input.inputValue(), c.kept);
    });
  }
  const sent = async () => (await host.log()).invoke.filter((i) => i.command === 'add_magnet').map((i) => i.args.magnet);
  assert.deepEqual(await sent(), ['ftp://x']);

  // The engine answers a magnet link once it has its metadata, which no peer here gives: the page
  // stays busy, having sent the link without the spaces around it and emptied the banner.
  const link = 'magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&tr=http%3A%2F%2F127.0.0.1%3A9%2Fa';
  await input.fill(`  ${link}  `);
  await input.press('Enter');
  await eventually(async () => {
    assert.deepEqual(await sent(), ['ftp://x', link]);
    assert.equal(await bannerText(page), '');
    assert.equal((await submit.textContent()).trim(), 'Legger til...');
    assert.equal(await submit.isDisabled(), true);
    assert.equal(await input.isDisabled(), true);
  });
});

uiTest('the file button: a failing add shows its text; a cancelled dialog empties the banner', async ({page, host}) => {
  const button = page.getByRole('button', {name: '.torrent-fil...'});
  await host.answerDialogs(`${host.home}/missing.torrent`);
  await button.click();
  await eventually(async () => assert.match(await bannerText(page), /missing\.torrent/));
  const refusal = await page.evaluate((p) => window.orvalstream.invoke('add_torrent_file', {path: p}).catch((e) => e),
                                      `${host.home}/missing.torrent`);
  assert.equal(await bannerText(page), refusal);

  await host.answerDialogs(null);
  await button.click();
  await eventually(async () => assert.equal(await bannerText(page), ''));
  assert.deepEqual(await host.invoke('list_torrents'), []);
});

uiTest('confirming the removal of a torrent that is already gone names its id', async ({page, host}) => {
  const {path} = await host.torrent({name: 'twice.bin', size: 20000});
  const id = await addByPath(page, path);
  const {nameRow} = rowsOf(page, 'twice.bin');
  await nameRow.click({button: 'right'});
  await page.locator('.ctx-menu').waitFor();
  await host.invoke('remove_torrent', {id, deleteFiles: false});
  await host.answerDialogs(true);
  await menuEntry(page, '✕ Fjern (behold filer)').click();
  await eventually(async () => assert.equal(await bannerText(page), `torrent with id ${id} did not exist`));
});

uiTest('a command the program does not have answers the program\'s text', async ({page}) => {
  const error = await page.evaluate(() => window.orvalstream.invoke('no_such_command').catch((e) => e));
  assert.equal(error, 'command no_such_command not found');
});

uiTest('the page loads under the program\'s content policy with no script error', async ({page, consoleErrors}) => {
  await page.getByRole('button', {name: '.torrent-fil...'}).waitFor();
  assert.deepEqual(consoleErrors, []);
});
