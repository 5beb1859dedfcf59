// The error banner: which failures reach it, with the shell's own texts, and what empties it.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {answerCalls, callsOf, countOf, heldAnswer, quiet, reloadWatched} from '../support/calls.js';
import {bannerText, eventually, menuEntry, rowsOf, uiTest} from '../support/fixture.js';

const magnetInput = (page) => page.getByPlaceholder('Lim inn magnet-lenke (magnet:?xt=urn:btih:...)');

uiTest('the add form: empty field, refused link, trimmed link', async ({page, host}) => {
  const input = magnetInput(page);
  const submit = page.getByRole('button', {name: /^(Legg til|Legger til\.\.\.)$/});
  const cases = [
    {typed: '   ', banner: 'Tomt felt — lim inn en magnet-lenke først', kept: '   '},
    {typed: 'ftp://x', banner: 'unsupported URL ftp://x. Supporting magnet:, http:, and https', kept: 'ftp://x'},
    // The empty-field text replaces an earlier one; the button submits as Enter does.
    {typed: '\t  ', banner: 'Tomt felt — lim inn en magnet-lenke først', kept: '\t  ', button: true},
  ];
  for (const c of cases) {
    await input.fill(c.typed);
    if (c.button) await submit.click();
    else await input.press('Enter');
    await eventually(async () => {
      assert.equal(await bannerText(page), c.banner);
      assert.equal(await input.inputValue(), c.kept);
      assert.equal((await submit.textContent()).trim(), 'Legg til');
      assert.equal(await submit.isEnabled(), true);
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

uiTest('a magnet link that the engine takes empties the field and shows its torrent at once', async ({page, host}) => {
  const made = await host.torrent({name: 'from-link', size: 1000});
  // The engine answers a link once it has the metadata; here the answer is that of the same torrent's file.
  await answerCalls(page, async ({name}) => (name === 'add_magnet'
    ? {value: await host.invoke('add_torrent_file', {path: made.path})} : undefined));
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  const input = magnetInput(page);
  await input.press('Enter');
  await eventually(async () => assert.notEqual(await bannerText(page), ''));
  const polls = await countOf(page, 'list_torrents');
  const link = `magnet:?xt=urn:btih:${made.info_hash}`;
  await input.fill(` \t${link}  `);
  await page.getByRole('button', {name: 'Legg til'}).click();
  // No timer has run: the torrent comes from the add's own refresh.
  await rowsOf(page, 'from-link').nameRow.waitFor();
  await quiet(page);
  assert.deepEqual(await callsOf(page, 'add_magnet'), [{magnet: link}]);
  assert.equal(await countOf(page, 'list_torrents'), polls + 1);
  assert.deepEqual([await input.inputValue(), await bannerText(page)], ['', '']);
  assert.equal(await page.getByRole('button', {name: 'Legg til'}).isEnabled(), true);
});

uiTest('the file button: busy while its dialog is open; the picked path, as text or in a record, is added at once',
       async ({page, host}) => {
  let dialog = null;
  await answerCalls(page, ({name}) => (name === 'dialog.open' ? dialog.answer : undefined));
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  const button = page.getByRole('button', {name: '.torrent-fil...'});
  const form = async () => page.locator('form').evaluate((f) =>
    [...f.elements].map((e) => [e.textContent.trim() || e.placeholder, e.disabled]));
  const idle = [['Lim inn magnet-lenke (magnet:?xt=urn:btih:...)', false], ['Legg til', false], ['.torrent-fil...', false]];
  assert.deepEqual(await form(), idle);
  assert.equal(await button.getAttribute('title'), 'Velg en .torrent-fil');
  await magnetInput(page).press('Enter');
  await eventually(async () => assert.notEqual(await bannerText(page), ''));

  const paths = [(await host.torrent({name: 'as-text', size: 1000})).path,
                 (await host.torrent({name: 'as-record', size: 1000})).path];
  const cases = [
    {answer: {value: paths[0]}, row: 'as-text', banner: ''},
    {answer: {value: {path: paths[1]}}, row: 'as-record', banner: ''},
    {answer: {error: 'dialog failed'}, row: null, banner: 'dialog failed'},
  ];
  for (const c of cases) {
    dialog = heldAnswer();
    const polls = await countOf(page, 'list_torrents');
    await button.click();
    // Busy from the click: all three disabled, the banner emptied, while the dialog waits.
    await eventually(async () => assert.deepEqual(await form(), [
      [idle[0][0], true], ['Legger til...', true], ['.torrent-fil...', true]]));
    assert.equal(await bannerText(page), '');
    dialog.give(c.answer);
    if (c.row) await rowsOf(page, c.row).nameRow.waitFor();
    await quiet(page);
    assert.deepEqual(await form(), idle);
    assert.equal(await bannerText(page), c.banner);
    assert.equal(await countOf(page, 'list_torrents'), polls + (c.row ? 1 : 0));
  }
  const opens = await callsOf(page, 'dialog.open');
  assert.deepEqual(opens, Array(3).fill({filters: [{name: 'Torrent', extensions: ['torrent']}], multiple: false}));
  assert.deepEqual((await callsOf(page, 'add_torrent_file')).map((a) => a.path), paths);
});

uiTest('the banner stays through polls and later successful actions', async ({page, host}) => {
  await addByPath(page, (await host.torrent({name: 'calm.bin', size: 1000})).path);
  const {statsRow} = rowsOf(page, 'calm.bin');
  await statsRow.waitFor();
  await magnetInput(page).press('Enter');
  const text = 'Tomt felt — lim inn en magnet-lenke først';
  await eventually(async () => assert.equal(await bannerText(page), text));
  // Nothing in it closes it.
  assert.equal(await page.locator('.error').locator('button, [role=button]').count(), 0);
  const polls = (await host.log()).invoke.filter((i) => i.command === 'list_torrents').length;
  await statsRow.locator('button[title="Pause"]').click();
  await eventually(async () => assert.equal((await statsRow.locator('.state').textContent()).trim(), 'Pause'));
  await eventually(async () => {
    assert.ok((await host.log()).invoke.filter((i) => i.command === 'list_torrents').length >= polls + 2);
  });
  assert.equal(await bannerText(page), text);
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
