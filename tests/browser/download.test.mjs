// The first start without a model: the interface follows the download from
// a local HTTPS model server until the chat is ready, and recovers from a
// broken download through «Повторить».
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { CHAT_MODEL, launchBrowser, openPage, screenshot, startServer } from './harness.mjs';
import { CUT_BYTES, startModelServer } from './model_server.mjs';

const MIB = 1024 * 1024;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// setup(context), when given, runs on the browser context before the page opens.
async function withDownload(serverOptions, body, setup = undefined) {
  const models = await startModelServer({ modelFile: CHAT_MODEL(), ...serverOptions });
  const server = await startServer({ documents: { 'settings.json': '{"modelTier":"small"}' },
    args: ['--model-server', models.url, '--ca-file', models.caFile] });
  try {
    const { page, errors, context } = await openPage(browser, server, { setup });
    await body({ models, server, page });
    await context.close();
    assert.deepEqual(errors, []);
  } finally {
    await server.stop();
    await models.stop();
  }
}

const progressValue = (page) => page.evaluate(() => document.querySelector('.status-banner progress')?.value);

test('a download shows its progress up to 100 % and the chat becomes ready', async () => {
  await withDownload({ holdAt: 17 * MIB }, async ({ models, server, page }) => {
    // Held after 17 MiB: the last progress step was at 16 MiB.
    const held = Math.floor((16 * MIB * 100) / models.size);
    await page.waitForFunction((value) => document.querySelector('.status-banner progress')?.value === value,
      held, { timeout: 60000 });
    await page.locator('.status-pill', { hasText: `Скачивание ${held} %` }).waitFor();
    const detail = await page.locator('.banner-detail').textContent();
    // The title says what is downloaded; the detail gives only the figures.
    assert.equal(await page.locator('.status-banner .banner-title').textContent(), 'Скачиваю модель для ответов');
    assert.match(detail, new RegExp(`^16,0 из ${(models.size / MIB).toFixed(1).replace('.', ',')} МБ`));
    assert.equal(await page.getByRole('button', { name: 'Отправить' }).isDisabled(), false);
    await screenshot(page, 'download-progress');

    models.release();
    await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    assert.equal(await page.locator('.status-banner').isHidden(), true);
    assert.ok((await page.evaluate(() => window.__progress)).includes(100));
    const statuses = await page.evaluate(() => window.__statuses);
    const last = statuses.findLastIndex((s) => s.state === 'downloading');
    assert.deepEqual(statuses.slice(last), [
      { state: 'downloading', downloaded: models.size, total: models.size, percent: 100 },
      { state: 'loading' }, { state: 'ready' }]);
    const percents = statuses.filter((s) => s.state === 'downloading').map((s) => s.percent);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
    const stored = await fs.stat(path.join(server.dataDir, 'models', 'model-s.gguf'));
    assert.equal(stored.size, models.size);
    assert.equal(models.served.modelRequests, 1);
  });
});

test('a broken download shows its error and «Повторить» downloads again', async () => {
  await withDownload({ plan: ['cut', 'full'] }, async ({ models, page }) => {
    const retry = page.locator('.status-banner').getByRole('button', { name: 'Повторить' });
    await retry.waitFor({ timeout: 60000 });
    const size = (models.size / MIB).toFixed(1).replace('.', ',');
    assert.equal(await page.locator('.banner-error').textContent(),
      `Скачивание оборвалось: получено 3,0 МБ из ${size} МБ. Проверьте подключение к интернету (VPN или прокси могут мешать) и нажмите «Повторить».`);
    assert.equal(await page.locator('.status-banner .details-text').textContent(),
      `загрузка оборвалась: получено ${CUT_BYTES} из ${models.size} байт (VPN/прокси?)`);
    await page.locator('.status-pill', { hasText: 'Модель не готова' }).waitFor();
    // Without a model the reference answers, so sending stays possible.
    assert.equal(await page.getByRole('button', { name: 'Отправить' }).isDisabled(), false);
    await screenshot(page, 'download-failed');

    await retry.click();
    await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    assert.equal(await progressValue(page), undefined);
    assert.equal(await page.getByRole('button', { name: 'Отправить' }).isDisabled(), false);
    assert.equal(models.served.modelRequests, 2);
  });
});

test('a status published before the page hears events is not missed', async () => {
  let letEventsThrough;
  const eventsHeld = new Promise((resolve) => { letEventsThrough = resolve; });
  await withDownload({ holdAt: 17 * MIB }, async ({ models, server, page }) => {
    await page.locator('.status-pill').waitFor();
    models.release();
    for (let state = null, asked = 0; state !== 'ready'; asked += 1) {
      assert.ok(asked < 600, `the model never became ready: ${state}`);
      ({ ok: { state } } = await server.invoke('get_model_status'));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    letEventsThrough();
    await page.locator('.status-pill.ready').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('.status-banner').isHidden(), true);
  }, (context) => context.route('**/events?*', async (route) => {
    await eventsHeld;
    await route.continue();
  }));
});

test('the size shows from the first byte, and the download is announced in steps of ten percent', async () => {
  const listen = (context) => context.addInitScript(() => {
    window.__spoken = [];
    new MutationObserver(() => {
      const text = document.getElementById('announcer')?.textContent;
      if (text && text !== window.__spoken.at(-1)) window.__spoken.push(text);
    }).observe(document, { childList: true, characterData: true, subtree: true });
  });
  await withDownload({ holdAt: 1 * MIB }, async ({ models, page }) => {
    const size = (models.size / MIB).toFixed(1).replace('.', ',');
    await page.locator('.banner-detail', { hasText: new RegExp(`^0,0 из ${size} МБ`) })
      .waitFor({ timeout: 60000 });
    await page.locator('.status-pill', { hasText: 'Скачивание 0 %' }).waitFor();
    await screenshot(page, 'download-size-known');
    models.release();
    await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.__spoken.at(-1) === 'Модель готова');
    // Each step is said once, in order; quick steps may give way to the
    // next one before they are read (once released, the rest of the file
    // can arrive within one tick, so even 100 % may give way to the start).
    const spoken = await page.evaluate(() => window.__spoken);
    assert.deepEqual(spoken.slice(-2), ['Запуск модели', 'Модель готова']);
    const percents = spoken.slice(0, -2).map((text) => Number(/^Скачивание модели: (\d+) %$/.exec(text)?.[1]));
    assert.ok(percents.length > 0 && percents[0] === 0, String(spoken));
    assert.ok(percents.every((p, i) => p % 10 === 0 && (i === 0 || p > percents[i - 1])), String(spoken));
  }, listen);
});

test('«Отменить» stops the download at once, and «Продолжить скачивание» brings the chat to ready', async () => {
  await withDownload({ holdAt: 2 * MIB }, async ({ models, page }) => {
    // The server holds the body: the cancel must not wait for the next byte.
    const cancel = page.locator('.status-banner').getByRole('button', { name: 'Отменить' });
    await cancel.waitFor({ timeout: 60000 });
    await cancel.focus();
    await page.keyboard.press('Enter');
    const resume = page.locator('.status-banner').getByRole('button', { name: 'Продолжить скачивание' });
    await resume.waitFor({ timeout: 10000 });
    // The keyboard stays where the download is stopped and resumed.
    assert.equal(await resume.evaluate((node) => node === document.activeElement), true);
    assert.equal(await page.locator('.status-banner .banner-title').textContent(), 'Скачивание остановлено');
    assert.equal(await page.getByRole('button', { name: 'Отправить' }).isDisabled(), false);
    // The user stopped it: the header says so calmly, in no alarm colour,
    // and the screen reader hears the same.
    const pill = page.locator('.status-pill');
    assert.equal(await pill.textContent(), 'Скачивание остановлено');
    const colours = await pill.evaluate((node) => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--danger)';
      document.body.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return { pill: getComputedStyle(node).color, danger };
    });
    assert.notEqual(colours.pill, colours.danger);
    await page.waitForFunction(() => window.__said.includes('Скачивание остановлено, отвечает справочник'));
    assert.ok(!(await page.evaluate(() => window.__said)).includes('Модель не готова'));
    await screenshot(page, 'download-cancelled');

    models.release();
    await resume.click();
    await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    assert.equal(models.served.modelRequests, 2);
  });
});
