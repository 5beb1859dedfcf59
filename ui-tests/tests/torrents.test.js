// Adding, pausing, resuming and removing torrents through the page, against the real engine.
import assert from 'node:assert/strict';
import {existsSync} from 'node:fs';
import {join} from 'node:path';
import {addByPath} from '../support/host.js';
import {answerCalls, callsOf, countOf, emit, heldAnswer, quiet, reloadWatched} from '../support/calls.js';
import {bannerText, eventually, menuEntry, rowsOf, statusOf, uiTest, visibleNames} from '../support/fixture.js';

const downloads = (host) => join(host.home, 'Downloads', 'Orvalstream');

uiTest('the file dialog adds with the default options, which refuse a torrent whose files already exist', async ({page, host}) => {
  const {path} = await host.torrent({name: 'present.bin', size: 3 * 16384 + 1000, present: true});
  await host.answerDialogs(path);
  await page.getByRole('button', {name: '.torrent-fil...'}).click();

  const expected = `error creating a new file (because allow_overwrite = false) "${join(downloads(host), 'present.bin')}"`;
  await eventually(async () => assert.deepEqual(await statusOf(page, 'present.bin'), {label: '(no row)', banner: expected}));
  const opens = (await host.log()).shell.filter((c) => c.service === 'dialog' && c.operation === 'open');
  assert.equal(opens.length, 1);
  assert.deepEqual(opens[0].args.filters, [{name: 'Torrent', extensions: ['torrent']}]);
  assert.notEqual(opens[0].args.multiple, true);
});

uiTest('a torrent over data already present, added as a restore adds it, becomes "Seeder"', async ({page, host}) => {
  const made = await host.torrent({name: 'present.bin', size: 3 * 16384 + 1000, present: true, add_over_present_data: true});
  assert.equal(made.added, 'ok');
  await eventually(async () => assert.deepEqual(await statusOf(page, 'present.bin'), {label: 'Seeder', banner: ''}));
});

uiTest('pause and resume from the row buttons and from the context menu', async ({page, host}) => {
  const {path} = await host.torrent({name: 'wanted.bin', size: 40000});
  await addByPath(page, path);
  const {nameRow, statsRow} = rowsOf(page, 'wanted.bin');
  await eventually(async () => assert.equal((await statusOf(page, 'wanted.bin')).label, 'Lastes ned'));

  const steps = [
    {via: 'button', click: () => statsRow.locator('button[title="Pause"]').click(), label: 'Pause'},
    {via: 'button', click: () => statsRow.locator('button[title="Fortsett"]').click(), label: 'Lastes ned'},
    {via: 'menu', entry: '❙❙ Pause', label: 'Pause'},
    {via: 'menu', entry: '▶ Fortsett', label: 'Lastes ned'},
  ];
  for (const step of steps) {
    if (step.via === 'button') {
      await step.click();
    } else {
      await nameRow.click({button: 'right'});
      await menuEntry(page, step.entry).click();
      await page.locator('.ctx-menu').waitFor({state: 'detached'});
    }
    await eventually(async () => assert.deepEqual(await statusOf(page, 'wanted.bin'), {label: step.label, banner: ''}));
  }
  // The buttons stop there: the row never got selected.
  assert.equal(await nameRow.evaluate((row) => row.classList.contains('selected')), false);
});

const removals = [
  {button: 'Fjern (behold filer)', confirm: true, question: 'Fjerne "gone.bin" (behold filer)?', gone: true, dataKept: true},
  {button: 'Fjern og slett filer', confirm: true, question: 'Fjerne "gone.bin" og slette nedlastede filer?', gone: true, dataKept: false},
  {button: 'Fjern og slett filer', confirm: false, question: 'Fjerne "gone.bin" og slette nedlastede filer?', gone: false, dataKept: true},
];
for (const c of removals) {
  uiTest(`remove: "${c.button}", ${c.confirm ? 'confirmed' : 'cancelled'}`, async ({page, host}) => {
    const {path} = await host.torrent({name: 'gone.bin', size: 40000, present: false});
    await addByPath(page, path);
    const data = join(downloads(host), 'gone.bin');
    const {nameRow, statsRow} = rowsOf(page, 'gone.bin');
    await nameRow.waitFor();
    await eventually(() => assert.ok(existsSync(data), 'the engine made the data file'));

    await host.answerDialogs(c.confirm);
    await statsRow.locator(`button[title="${c.button}"]`).click();
    await eventually(async () => {
      const asked = (await host.log()).shell.filter((s) => s.service === 'dialog' && s.operation === 'message');
      assert.equal(asked.length, 1);
      assert.equal(asked[0].args.message, c.question);
    });
    if (c.gone) {
      await nameRow.waitFor({state: 'detached'});
      await page.locator('.empty').waitFor();
      assert.deepEqual(await host.invoke('list_torrents'), []);
    } else {
      // Cancelled: nothing was sent, so the torrent is still listed by the engine itself.
      assert.equal((await host.invoke('list_torrents')).length, 1);
      assert.equal(await nameRow.count(), 1);
    }
    await eventually(() => assert.equal(existsSync(data), c.dataKept));
  });
}

uiTest('a drop adds only the paths ending in .torrent, whatever their case', async ({page, host}) => {
  const {path} = await host.torrent({name: 'dropped', size: 20000});
  const upper = path.replace(/\.torrent$/, '.TORRENT');
  await import('node:fs/promises').then((fs) => fs.rename(path, upper));
  await page.waitForFunction(() => window.__uiHostListening('drag-drop') || window.__uiHostListening('drag-over'));
  await page.evaluate((p) => {
    window.__uiHostEmit('drag-over', {position: {x: 10, y: 10}});
    window.__uiHostEmit('drag-drop', {paths: ['/tmp/notes.txt', p], position: {x: 10, y: 10}});
  }, upper);
  await rowsOf(page, 'dropped').nameRow.waitFor();
  assert.equal((await host.invoke('list_torrents')).length, 1);
  assert.equal(await page.locator('.drop-overlay').count(), 0);
});

uiTest('dragging shows the overlay from the first "over"; a drop adds its torrent files in order, reports each failure, '
       + 'refreshes once, and minds neither the banner nor a running add', async ({page, host}) => {
  let dialog = null;
  await answerCalls(page, ({name}) => (name === 'dialog.open' && dialog ? dialog.answer : undefined));
  await reloadWatched(page, {frozenClock: true});
  await quiet(page);
  const overlay = page.locator('.drop-overlay');
  const at = {position: {x: 300, y: 200}};
  const polls = () => countOf(page, 'list_torrents');

  // The page has no use for "enter", so it may not listen to it at all.
  await page.evaluate((payload) => window.__uiHostEmit('drag-enter', payload), {paths: ['/x.torrent'], ...at});
  await quiet(page);
  assert.equal(await overlay.count(), 0);
  await emit(page, 'drag-over', at);
  await overlay.waitFor();
  assert.equal((await overlay.locator('.drop-msg').textContent()).trim(), 'Slipp .torrent-fil her');
  // Between the title bar and the main column, letting the pointer through.
  assert.deepEqual(await overlay.evaluate((o) => [o.previousElementSibling.className, o.nextElementSibling.tagName,
                                                  getComputedStyle(o).pointerEvents]), ['titlebar', 'MAIN', 'none']);
  await emit(page, 'drag-leave', {});
  await overlay.waitFor({state: 'detached'});

  // Only other files: the overlay goes, nothing is added, no refresh.
  const before = await polls();
  await emit(page, 'drag-over', at);
  await overlay.waitFor();
  await emit(page, 'drag-drop', {paths: ['/tmp/notes.txt', '/tmp/x.torrent.bak'], ...at});
  await overlay.waitFor({state: 'detached'});
  await quiet(page);
  assert.deepEqual([await countOf(page, 'add_torrent_file'), await polls()], [0, before]);

  // A banner shown, then an add from the file button running: drops go on all the same.
  await page.getByPlaceholder('Lim inn magnet-lenke (magnet:?xt=urn:btih:...)').press('Enter');
  await eventually(async () => assert.equal(await bannerText(page), 'Tomt felt — lim inn en magnet-lenke først'));
  const first = (await host.torrent({name: 'first', size: 1000})).path;
  const second = (await host.torrent({name: 'second', size: 1000})).path;
  await emit(page, 'drag-drop', {paths: [first, '/tmp/a.txt'], ...at});
  await rowsOf(page, 'first').nameRow.waitFor();
  await quiet(page);
  assert.equal(await polls(), before + 1);
  assert.equal(await bannerText(page), 'Tomt felt — lim inn en magnet-lenke først');

  dialog = heldAnswer();
  await page.getByRole('button', {name: '.torrent-fil...'}).click();
  await page.getByRole('button', {name: 'Legger til...'}).waitFor();
  await emit(page, 'drag-drop', {paths: [second], ...at});
  await rowsOf(page, 'second').nameRow.waitFor();
  assert.equal(await page.getByRole('button', {name: 'Legger til...'}).count(), 1);
  dialog.give({value: null});
  dialog = null;
  await page.getByRole('button', {name: 'Legg til'}).waitFor();

  // A failing path reports before the next goes on; the last failure's text stays.
  const third = (await host.torrent({name: 'third', size: 1000})).path;
  const missing = `${host.home}/missing.torrent`;
  const refusal = await host.invoke('add_torrent_file', {path: missing}).catch((e) => e.message);
  const polled = await polls();
  await emit(page, 'drag-drop', {paths: [missing, third, first], ...at});
  await eventually(async () => assert.deepEqual(await visibleNames(page), ['first', 'second', 'third']));
  await quiet(page);
  assert.deepEqual((await callsOf(page, 'add_torrent_file')).map((a) => a.path), [first, second, missing, third, first]);
  assert.equal(await polls(), polled + 1);
  assert.equal(await bannerText(page), refusal);
});
