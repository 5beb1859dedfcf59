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
