// The look that a user relies on: the dark theme's key colours and fonts, the fixed bars, the main
// column, and the layers of the menu, the popover and the drop overlay. Computed styles and boxes only.
import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import {join} from 'node:path';
import {addByPath} from '../support/host.js';
import {bannerText, eventually, rowsOf, uiTest} from '../support/fixture.js';

// Adds them all, then waits for their rows: one poll shows them together.
async function addTorrents(page, host, requests) {
  const added = [];
  for (const request of requests) {
    const made = await host.torrent(request);
    added.push({...made, id: await addByPath(page, made.path), ...rowsOf(page, request.name)});
  }
  for (const t of added) await t.nameRow.waitFor();
  return added;
}

const style = (locator, property) => locator.evaluate((e, p) => getComputedStyle(e)[p], property);

// A failure of the page's own, so that the banner shows.
async function showBanner(page) {
  await page.getByPlaceholder(/^Lim inn magnet-lenke/).press('Enter');
  await eventually(async () => assert.notEqual(await bannerText(page), ''));
}

// The topmost element at a point, told by the classes of it or of its nearest ancestor that has some.
const classesAt = (page, x, y) => page.evaluate(([px, py]) =>
  document.elementFromPoint(px, py)?.closest('[class]')?.getAttribute('class') ?? null, [x, y]);

async function centre(locator) {
  const box = await locator.boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

uiTest('dark theme: the colours and fonts that carry the look, the same under a light colour scheme', async ({page, host}) => {
  const [first, , paused] = await addTorrents(page, host, [
    {name: 'alpha.iso', size: 40000}, {name: 'bravo.iso', size: 20000}, {name: 'charlie.iso', size: 30000},
  ]);
  await host.invoke('pause_torrent', {id: paused.id});
  await first.nameRow.click();
  await page.locator('.details-inline').waitFor();
  // The fill eases into its new colour.
  await eventually(async () => assert.equal(await style(paused.statsRow.locator('.fill'), 'backgroundColor'),
                                            'rgb(107, 114, 128)'));
  assert.equal(await style(paused.statsRow.locator('.state'), 'color'), 'rgb(156, 163, 175)');

  const artifacts = process.env.ORVALSTREAM_UI_ARTIFACTS;
  if (artifacts) {
    await mkdir(artifacts, {recursive: true});
    await page.screenshot({path: join(artifacts, 'orvalstream-torrents.png')});
  }
  await showBanner(page);

  const system = '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif';
  const facts = [
    ['body', 'backgroundColor', 'rgb(26, 27, 30)'],
    ['body', 'color', 'rgb(228, 228, 231)'],
    ['body', 'fontFamily', system],
    ['.titlebar', 'backgroundColor', 'rgb(21, 22, 26)'],
    ['footer.statusbar', 'backgroundColor', 'rgb(21, 22, 26)'],
    ['footer.statusbar', 'color', 'rgb(192, 192, 197)'],
    ['footer.statusbar', 'fontVariantNumeric', 'tabular-nums'],
    ['form button[type=submit]', 'backgroundColor', 'rgb(91, 141, 239)'],
    ['form button[type=submit]', 'color', 'rgb(255, 255, 255)'],
    ['.error', 'color', 'rgb(248, 113, 113)'],
    ['.error', 'backgroundColor', 'rgb(58, 31, 36)'],
    ['tr.name-row.selected', 'backgroundColor', 'rgb(35, 42, 58)'],
    ['tr.stats-row.selected', 'backgroundColor', 'rgb(35, 42, 58)'],
    ['tr.stats-row.selected .fill', 'backgroundColor', 'rgb(91, 141, 239)'],
    ['.fill.paused', 'backgroundColor', 'rgb(107, 114, 128)'],
    ['.details-inline code.v', 'fontFamily', 'ui-monospace, "Cascadia Code", Consolas, monospace'],
  ];
  const wanted = facts.map(([selector, property, value]) => `${selector} ${property}: ${value}`);
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({colorScheme: scheme});
    const seen = await page.evaluate((list) => list.map(([selector, property]) => {
      const node = document.querySelector(selector);
      return `${selector} ${property}: ${node ? getComputedStyle(node)[property] : '(missing)'}`;
    }), facts);
    assert.deepEqual(seen, wanted, scheme);
  }

  // Section headings of the details read in capitals and in the muted colour, whatever their text.
  const heading = page.locator('.details-inline h3').first();
  assert.equal(await style(heading, 'color'), 'rgb(138, 138, 147)');
  const text = await heading.textContent();
  assert.notEqual(text, text.toUpperCase());
  assert.equal(await heading.innerText(), text.toUpperCase());

  // The pointer tints only the row under it, not the other row of its torrent.
  const other = rowsOf(page, 'bravo.iso');
  await other.nameRow.hover();
  await eventually(async () => assert.equal(await style(other.nameRow, 'backgroundColor'), 'rgb(31, 32, 36)'));
  assert.equal(await style(other.statsRow, 'backgroundColor'), 'rgba(0, 0, 0, 0)');
});

uiTest('layout: the bars stay at the window edges, the column stays clear of them and centred, long names wrap',
       async ({page, host}) => {
  const long = 'x'.repeat(180);
  await addTorrents(page, host, [
    {name: 'one.bin', size: 20000}, {name: 'two.bin', size: 20000}, {name: long, size: 20000},
  ]);
  const bars = async () => page.evaluate(() => {
    const box = (s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [r.x, r.y, r.width, r.height];
    };
    return {title: box('.titlebar'), status: box('footer.statusbar'),
            width: document.documentElement.clientWidth, height: innerHeight};
  });
  const checkBars = async () => {
    const b = await bars();
    assert.deepEqual(b.title, [0, 0, b.width, 33]);
    assert.deepEqual(b.status, [0, b.height - 29, b.width, 29]);
  };

  // The page is taller than the window; scrolled to either end, the content stays between the bars.
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight));
  await checkBars();
  assert.ok((await page.locator('h1').boundingBox()).y >= 33);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await eventually(async () => assert.ok(await page.evaluate(() => scrollY > 0)));
  await checkBars();
  const last = await page.locator('tbody tr').last().boundingBox();
  assert.ok(last.y + last.height <= (await bars()).height - 29, `last row ends at ${last.y + last.height}`);

  // A name without spaces breaks inside its row rather than widening the page.
  const height = async (n) => (await rowsOf(page, n).nameRow.locator('td.name').boundingBox()).height;
  assert.ok(await height(long) > 1.5 * await height('one.bin'));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth));

  // At most 1100 pixels of content, centred in a wide window.
  await page.setViewportSize({width: 1400, height: 400});
  const main = await page.evaluate(() => {
    const m = document.querySelector('main');
    const r = m.getBoundingClientRect();
    return {left: r.left, right: document.documentElement.clientWidth - r.right, width: getComputedStyle(m).width};
  });
  assert.equal(main.width, '1100px');
  assert.ok(Math.abs(main.left - main.right) <= 1, JSON.stringify(main));
  await checkBars();
}, {viewport: {width: 1000, height: 400}});

uiTest('layers: the popover dims the whole window, bars and banner included, and keeps the window buttons out of reach',
       async ({page, host}) => {
  await showBanner(page);
  await page.locator('footer.statusbar button[title="Hastighetsgrenser"]').click();
  const popover = page.locator('.limits-popover');
  await popover.waitFor();
  const {width, height} = await page.evaluate(() => ({width: document.documentElement.clientWidth, height: innerHeight}));

  const layer = page.locator('.overlay');
  assert.deepEqual(await layer.boundingBox(), {x: 0, y: 0, width, height});
  assert.equal(await style(layer, 'backgroundColor'), 'rgba(0, 0, 0, 0.4)');
  for (const covered of ['.tb-btn.close', 'footer.statusbar .sb-btn', '.error']) {
    assert.equal(await classesAt(page, ...await centre(page.locator(covered))), 'overlay', covered);
  }
  assert.ok(await page.locator('.error').isVisible());

  // Fixed just above the status bar at the right.
  const box = await popover.boundingBox();
  assert.deepEqual([box.x + box.width, box.y + box.height, box.width], [width - 12, height - 44, 260]);
  assert.equal(await style(popover, 'backgroundColor'), 'rgb(32, 33, 37)');

  // A click where the close button is only closes the popover.
  await page.mouse.click(...await centre(page.locator('.tb-btn.close')));
  await popover.waitFor({state: 'detached'});
  assert.deepEqual((await host.log()).shell.filter((s) => s.service === 'window' && s.operation === 'close'), []);
});

uiTest('layers: the menu covers both bars; the drop overlay lets the pointer through and leaves the bars uncovered',
       async ({page, host}) => {
  const [t] = await addTorrents(page, host, [{name: 'layers.bin', size: 20000}]);
  const {width, height} = await page.evaluate(() => ({width: document.documentElement.clientWidth, height: innerHeight}));
  const closeButton = await centre(page.locator('.tb-btn.close'));
  const gear = await centre(page.locator('footer.statusbar .sb-btn'));
  const fileButton = page.getByRole('button', {name: '.torrent-fil...'});

  await t.nameRow.click({button: 'right'});
  const menu = page.locator('.ctx-menu');
  await menu.waitFor();
  assert.equal(await classesAt(page, ...closeButton), 'ctx-overlay');
  assert.equal(await classesAt(page, ...gear), 'ctx-overlay');
  assert.equal(await style(menu, 'backgroundColor'), 'rgb(32, 33, 37)');
  assert.equal(await style(menu.locator('button.danger'), 'color'), 'rgb(248, 113, 113)');
  await page.locator('.ctx-overlay').click({position: {x: width - 2, y: height - 2}});
  await menu.waitFor({state: 'detached'});

  await page.waitForFunction(() => window.__uiHostListening('drag-over'));
  await page.evaluate(() => window.__uiHostEmit('drag-over', {position: {x: 10, y: 10}}));
  const drop = page.locator('.drop-overlay');
  await drop.waitFor();
  assert.deepEqual(await drop.boundingBox(), {x: 0, y: 32, width, height: height - 32 - 28});
  assert.equal(await classesAt(page, ...closeButton), 'tb-btn close');
  assert.equal(await classesAt(page, ...gear), 'sb-btn');
  // The button beneath the overlay takes a real click.
  await page.mouse.click(...await centre(fileButton));
  await eventually(async () => assert.equal(
    (await host.log()).shell.filter((s) => s.service === 'dialog' && s.operation === 'open').length, 1));
  await page.evaluate(() => window.__uiHostEmit('drag-leave', null));
  await drop.waitFor({state: 'detached'});
});

uiTest('details: a long file name stays on one line, cut with an ellipsis; the peers\' byte header sits right over left-aligned counts',
       async ({page, host}) => {
  const longFile = `${'long-file-name-'.repeat(12)}.bin`;
  const [t] = await addTorrents(page, host, [
    {name: 'folder', files: [{path: [longFile], size: 20000}, {path: ['short.bin'], size: 1000}]},
  ]);
  // No peer connects here: the details answer gets one, as the engine would list it.
  await page.route('**/__invoke', async (route) => {
    if (route.request().postDataJSON().command !== 'get_torrent_details') return route.continue();
    const response = await route.fetch();
    const answer = await response.json();
    if (answer.ok) answer.value.peers = [{address: '127.0.0.1:6881', state: 'live', downloaded: 1536}];
    return route.fulfill({response, json: answer});
  });
  await t.nameRow.click();
  const file = page.locator('.files .file-name', {hasText: 'long-file-name'});
  await file.waitFor();
  const short = page.locator('.files .file-name', {hasText: 'short.bin'});
  assert.equal((await file.boundingBox()).height, (await short.boundingBox()).height);
  assert.ok(await file.evaluate((e) => e.scrollWidth > e.clientWidth), 'the name is cut');
  assert.equal(await style(file, 'textOverflow'), 'ellipsis');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth));

  const header = page.locator('table.peers th', {hasText: 'Lastet ned'});
  await header.waitFor();
  const count = page.locator('table.peers tbody td.num').first();
  assert.equal(await count.textContent(), '1.5 KB');
  assert.equal(await style(header, 'textAlign'), 'right');
  assert.ok(['left', 'start'].includes(await style(count, 'textAlign')));
  const [h, c] = [await header.boundingBox(), await count.boundingBox()];
  const textBox = async (locator) => locator.evaluate((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const r = range.getBoundingClientRect();
    return {left: r.left, right: r.right};
  });
  const [ht, ct] = [await textBox(header), await textBox(count)];
  assert.ok(h.x + h.width - ht.right < 12, 'header text at the right of its cell');
  assert.ok(ct.left - c.x < 12, 'count text at the left of its cell');
});
