// The status bar's totals and the speed-limit popover, against the shell's stored limits.
import assert from 'node:assert/strict';
import {addByPath} from '../support/host.js';
import {bannerText, eventually, uiTest} from '../support/fixture.js';

async function openPopover(page) {
  await page.locator('footer.statusbar button[title="Hastighetsgrenser"]').click();
  const popover = page.locator('.limits-popover');
  await popover.waitFor();
  return {
    popover,
    down: popover.getByLabel('Nedlasting (KB/s)'),
    up: popover.getByLabel('Opplasting (KB/s)'),
  };
}

uiTest('totals count the torrents', async ({page, host}) => {
  const bar = page.locator('footer.statusbar');
  await eventually(async () => assert.match(await bar.textContent(), /\b0 torrents\b/));
  await addByPath(page, (await host.torrent({name: 'one', size: 1000})).path);
  await eventually(async () => assert.match(await bar.textContent(), /\b1 torrent\b(?!s)/));
});

const saves = [
  {down: '500', up: '0', sent: {download_kbps: 500, upload_kbps: 0}},
  {down: '', up: '250', sent: {download_kbps: 0, upload_kbps: 250}},
  {down: '12.7', up: '-5', sent: {download_kbps: 12, upload_kbps: 0}},
  // Read by value, not by the leading digits of an exponent form.
  {down: '0.0000005', up: '2e3', sent: {download_kbps: 0, upload_kbps: 2000}},
];
for (const c of saves) {
  uiTest(`saving "${c.down}" and "${c.up}" stores ${c.sent.download_kbps} and ${c.sent.upload_kbps}`,
         async ({page, host}) => {
    const {popover, down, up} = await openPopover(page);
    assert.deepEqual([await down.inputValue(), await up.inputValue()], ['0', '0']);
    await down.fill(c.down);
    await up.fill(c.up);
    await popover.getByRole('button', {name: 'Lagre'}).click();
    await popover.waitFor({state: 'detached'});
    assert.deepEqual(await host.invoke('get_speed_limits'), c.sent);

    // The caps show beside the speeds, and the next opening starts from them.
    const caps = page.locator('footer.statusbar .cap');
    await eventually(async () => {
      const shown = await caps.evaluateAll((spans) => spans.map((s) => [s.textContent.trim(), s.title]));
      const wanted = [c.sent.download_kbps, c.sent.upload_kbps].filter((v) => v > 0)
        .map((v) => [`(cap ${v}KB/s)`, `Cap: ${v} KB/s`]);
      assert.deepEqual(shown, wanted);
    });
    const again = await openPopover(page);
    assert.deepEqual([await again.down.inputValue(), await again.up.inputValue()],
                     [String(c.sent.download_kbps), String(c.sent.upload_kbps)]);
  });
}

uiTest('"Avbryt" and a click beside the box drop what was typed', async ({page, host}) => {
  await host.invoke('set_speed_limits', {downloadKbps: 0, uploadKbps: 0});
  for (const close of ['Avbryt', 'overlay']) {
    const {popover, down} = await openPopover(page);
    await down.fill('777');
    if (close === 'Avbryt') await popover.getByRole('button', {name: 'Avbryt'}).click();
    else await page.locator('.overlay').click({position: {x: 5, y: 5}});
    await popover.waitFor({state: 'detached'});
    assert.deepEqual(await host.invoke('get_speed_limits'), {download_kbps: 0, upload_kbps: 0});
    const reopened = await openPopover(page);
    assert.equal(await reopened.down.inputValue(), '0');
    await reopened.popover.getByRole('button', {name: 'Avbryt'}).click();
  }
});

uiTest('a refused save keeps the popover open and shows the shell\'s text in the banner', async ({page, host}) => {
  const {popover, down} = await openPopover(page);
  await down.fill('99999999999');
  await popover.getByRole('button', {name: 'Lagre'}).click();
  await eventually(async () => assert.notEqual(await bannerText(page), ''));
  assert.equal(await popover.count(), 1);
  assert.equal(await down.inputValue(), '99999999999');
  assert.deepEqual(await host.invoke('get_speed_limits'), {download_kbps: 0, upload_kbps: 0});
  // The banner shows the dispatcher's own refusal of the same arguments.
  const refusal = await page.evaluate(() =>
    window.orvalstream.invoke('set_speed_limits', {downloadKbps: 99999999999, uploadKbps: 0}).catch((e) => e));
  assert.equal(await bannerText(page), refusal);
});

// Answers the page's calls of one command from the test, counting them; other commands go to the host.
async function answerCommand(page, command, answer) {
  const calls = {count: 0, answer};
  await page.route('**/__invoke', async (route) => {
    if (route.request().postDataJSON().command !== command) return route.continue();
    calls.count += 1;
    return route.fulfill({contentType: 'application/json', body: JSON.stringify(calls.answer)});
  });
  return calls;
}

const barItems = (page) => page.locator('footer.statusbar').evaluate((bar) =>
  [...bar.children].map((c) => [c.className, c.innerText, c.title]));

uiTest('the bar waits for the first totals, shows them item by item, and keeps them while polling fails',
       async ({page, host}) => {
  const bar = page.locator('footer.statusbar');
  const stats = await answerCommand(page, 'session_stats', {ok: false, error: 'not yet'});
  await host.invoke('set_speed_limits', {downloadKbps: 500, uploadKbps: 0});
  await page.reload();
  stats.count = 0;
  await eventually(() => assert.ok(stats.count >= 2));
  assert.equal(await bar.count(), 0);
  assert.equal(await bannerText(page), '');

  stats.answer = {ok: true, value: {torrent_count: 3, download_speed_bps: 1536, upload_speed_bps: null,
                                    total_downloaded: 3 * 1024 * 1024, total_uploaded: 512, dht_nodes: 42}};
  const shown = [
    ['', '3 torrents', 'Aktive torrenter'],
    ['sep', '|', ''],
    ['', '↓ 1.5 KB/s (cap 500KB/s) (3.0 MB)', 'Total nedlasting denne økten'],
    ['sep', '|', ''],
    ['', '↑ — (512 B)', 'Total opplasting denne økten'],
    ['sep', '|', ''],
    ['', 'DHT: 42', 'DHT-noder i routing-tabellen'],
    ['grow', '', ''],
    ['sb-btn', '', 'Hastighetsgrenser'],
  ];
  await eventually(async () => assert.deepEqual(await barItems(page), shown));
  assert.deepEqual(await bar.locator('.muted2').allInnerTexts(), ['(3.0 MB)', '(512 B)']);
  assert.deepEqual(await bar.locator('.cap').evaluateAll((caps) => caps.map((c) => c.title)), ['Cap: 500 KB/s']);

  // The gear: 14 by 14, drawn in the button's text colour.
  const gear = bar.locator('.sb-btn svg');
  const box = await gear.boundingBox();
  assert.deepEqual([box.width, box.height], [14, 14]);
  assert.equal(await gear.evaluate((g) => getComputedStyle(g).stroke),
               await bar.locator('.sb-btn').evaluate((b) => getComputedStyle(b).color));

  stats.answer = {ok: false, error: 'gone again'};
  const before = stats.count;
  await eventually(() => assert.ok(stats.count >= before + 2));
  assert.deepEqual(await barItems(page), shown);
  assert.equal(await bannerText(page), '');
});

uiTest('the popover starts from the limits read at load, holds its fields and buttons, and ignores clicks inside and keys',
       async ({page, host}) => {
  await host.invoke('set_speed_limits', {downloadKbps: 500, uploadKbps: 0});
  await page.reload();
  await page.locator('footer.statusbar .cap').waitFor();
  const {popover, down, up} = await openPopover(page);
  assert.deepEqual([await down.inputValue(), await up.inputValue()], ['500', '0']);
  const parts = await popover.evaluate((box) => [...box.children].map((c) => [
    c.tagName, c.className, c.firstChild?.nodeType === Node.TEXT_NODE ? c.firstChild.textContent : '',
    [...c.querySelectorAll('input, button')].map((e) =>
      e.tagName === 'INPUT' ? `${e.type} min ${e.min}` : `${e.textContent} ${e.className}`.trim()),
  ]));
  assert.deepEqual(parts, [
    ['H3', '', 'Hastighetsgrenser', []],
    ['P', 'hint', '0 = ingen grense', []],
    ['LABEL', '', 'Nedlasting (KB/s)', ['number min 0']],
    ['LABEL', '', 'Opplasting (KB/s)', ['number min 0']],
    ['DIV', 'actions', '', ['Avbryt secondary', 'Lagre']],
  ]);

  const saves = async () => (await host.log()).invoke.filter((c) => c.command === 'set_speed_limits').length;
  const savesBefore = await saves();
  await down.fill('42');
  await down.press('Enter');
  await page.keyboard.press('Escape');
  await popover.locator('.hint').click();
  // A full poll later nothing was sent and the box is still there.
  const before = (await host.log()).invoke.length;
  await eventually(async () => assert.ok((await host.log()).invoke.slice(before)
    .filter((c) => c.command === 'session_stats').length >= 1));
  assert.equal(await popover.count(), 1);
  assert.equal(await down.inputValue(), '42');
  assert.equal(await saves(), savesBefore);
});

uiTest('limits that cannot be read at load stay 0, with a console warning and nothing in the banner', async ({page, host}) => {
  await host.invoke('set_speed_limits', {downloadKbps: 500, uploadKbps: 300});
  const read = await answerCommand(page, 'get_speed_limits', {ok: false, error: 'state not ready'});
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  await page.reload();
  await eventually(() => assert.ok(read.count >= 1));
  await page.locator('footer.statusbar').waitFor();
  const {down, up} = await openPopover(page);
  assert.deepEqual([await down.inputValue(), await up.inputValue()], ['0', '0']);
  assert.equal(await page.locator('footer.statusbar .cap').count(), 0);
  assert.equal(await bannerText(page), '');
  await eventually(() => assert.ok(warnings.some((w) => w.includes('state not ready')), JSON.stringify(warnings)));
});
