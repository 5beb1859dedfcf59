// One test = one host on a fresh home and a fresh browser context; both are ended whatever the outcome.
// The browser itself is shared by the tests of a file: starting Chromium costs more than most tests.
import {after, test} from 'node:test';
import {launchBrowser, openPage, startHost} from './host.js';

export const TEST_TIMEOUT_MS = 120000;

let sharedBrowser;
after(() => sharedBrowser?.close());

async function browserForTest() {
  if (!sharedBrowser?.isConnected()) sharedBrowser = await launchBrowser();
  return sharedBrowser;
}

export function uiTest(name, fn, {viewport} = {}) {
  test(name, {timeout: TEST_TIMEOUT_MS}, async () => {
    const host = await startHost();
    let opened;
    try {
      opened = await openPage(await browserForTest(), host, viewport);
      await fn({host, ...opened});
    } finally {
      // The refresh loop keeps calling: a route caught mid-call when the context closes must not
      // fail the test after its end.
      await opened?.page.unrouteAll({behavior: 'ignoreErrors'});
      await opened?.context.close();
      await host.stop();
    }
  });
}

// Retries the assertion until it passes or the patience runs out; then its last failure is thrown.
export async function eventually(assertion, patienceMs = 20000) {
  const deadline = Date.now() + patienceMs;
  for (;;) {
    try {
      return await assertion();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

// The two rows of the torrent with this name.
export function rowsOf(page, name) {
  const nameRow = page.locator('tr.name-row').filter({has: page.locator(`td.name[title="${name}"]`)});
  return {nameRow, statsRow: nameRow.locator('xpath=following-sibling::tr[1]')};
}

export async function bannerText(page) {
  const banner = page.locator('.error');
  return (await banner.count()) ? (await banner.first().textContent()).trim() : '';
}

// The status cell's label, with the banner's text beside it so that a failure says why.
export async function statusOf(page, name) {
  const state = rowsOf(page, name).statsRow.locator('.state');
  const label = (await state.count()) ? (await state.textContent()).trim() : '(no row)';
  return {label, banner: await bannerText(page)};
}

export async function visibleNames(page) {
  return page.locator('tr.name-row td.name').allTextContents();
}

// An entry of the open context menu by its text, whatever role the page gives its entries.
export function menuEntry(page, text) {
  return page.locator('.ctx-menu button').filter({hasText: text});
}
