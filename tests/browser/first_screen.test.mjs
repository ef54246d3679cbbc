// The first screen without a model: calm while the Справочник answers and
// no model server can be reached, red only for a real failure; what a try
// came to, with its time; and the banner folded to one line, remembered.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { CHAT_MODEL, launchBrowser, openPage, startServer, waitForDocument } from './harness.mjs';
import { startModelServer } from './model_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The computed colour of the page's failure colour, to look for it.
const dangerColour = (page) => page.evaluate(() => {
  const probe = document.createElement('span');
  probe.style.color = 'var(--danger)';
  document.body.append(probe);
  const colour = getComputedStyle(probe).color;
  probe.remove();
  return colour;
});

// Texts of the banner in red, and the pill's own colour.
const redTexts = (page, red) => page.evaluate((colour) => [...document.querySelectorAll('.status-banner *, .status-pill')]
  .filter((node) => node.checkVisibility() && getComputedStyle(node).color === colour && node.textContent.trim())
  .map((node) => node.textContent.trim()), red);

async function withPage({ args, documents = {}, width = 1000, height = 800 }, body) {
  const server = await startServer({ args, documents });
  try {
    const { page, errors, context } = await openPage(browser, server, { width, height });
    await body({ server, page });
    await context.close();
    assert.deepEqual(errors, []);
  } finally {
    await server.stop();
  }
}

test('no model server: a calm screen; a server that fails: red; each with its two ways to a model', async () => {
  const models = await startModelServer({ modelFile: CHAT_MODEL() });
  try {
    const cases = [
      { name: 'nothing listens', server: 'https://127.0.0.1:9/', tone: 'calm', pill: 'Отвечает справочник',
        title: 'Пока отвечает справочник', button: 'Скачать модель', red: false },
      { name: 'the server answers 404', server: `${models.url}missing/`, tone: 'failed', pill: 'Модель не готова',
        title: 'Модель не готова', button: 'Повторить', red: true },
    ];
    for (const { name, server, tone, pill, title, button, red } of cases) {
      await withPage({ args: ['--model-server', server, '--ca-file', models.caFile] }, async ({ page }) => {
        await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
        const banner = page.locator('.status-banner');
        assert.equal(await banner.getAttribute('class'), `status-banner ${tone}`, name);
        assert.equal(await page.locator('.status-pill').textContent(), pill, name);
        assert.equal(await banner.locator('.banner-title').textContent(), title, name);
        for (const way of [button, 'Выбрать файл модели…']) {
          assert.equal(await banner.getByRole('button', { name: way, exact: true }).count(), 1, `${name}: ${way}`);
        }
        const reds = await redTexts(page, await dangerColour(page));
        if (red) assert.ok(reds.includes('Модель не готова') && reds.some((t) => /ошибкой \(код 404\)/.test(t)), name);
        else assert.deepEqual(reds, [], name);
        if (!red) {
          assert.match(await banner.textContent(), /С моделью ответы будут полнее/);
          assert.equal(await banner.getByRole('button', { name: 'Повторить' }).count(), 0);
        }
      });
    }
  } finally {
    await models.stop();
  }
});

test('«Скачать модель» shows the try, then what came of it and when it was checked', async () => {
  await withPage({ args: ['--model-server', 'https://127.0.0.1:9/'] }, async ({ page }) => {
    await page.locator('.status-pill.unreachable').waitFor({ timeout: 60000 });
    await page.evaluate(() => {
      window.__titles = [];
      new MutationObserver(() => {
        const title = document.querySelector('.status-banner .banner-title')?.textContent;
        if (title && title !== window.__titles.at(-1)) window.__titles.push(title);
      }).observe(document.querySelector('.status-banner'), { childList: true, subtree: true, characterData: true });
    });
    const minute = (date) => date.toTimeString().slice(0, 5);
    const from = minute(new Date());
    await page.getByRole('button', { name: 'Скачать модель' }).click();
    const checked = page.locator('.banner-check p', { hasText: /проверено в/ });
    await checked.waitFor({ timeout: 60000 });
    const to = minute(new Date());
    // With the next step: what to check before trying again.
    const [, time] = /^Сервер моделей не отвечает — проверено в (\d\d:\d\d)\. Проверьте подключение к интернету\.$/
      .exec(await checked.textContent()) ?? [];
    assert.ok(time >= from && time <= to, `${time} not within ${from}–${to}`);
    // Said too: the status itself reads as it did before the try.
    await page.waitForFunction((text) => document.querySelector('#announcer').textContent === text,
      await checked.textContent());
    assert.deepEqual(await page.evaluate(() => window.__titles),
      ['Соединяюсь с сервером моделей…', 'Пока отвечает справочник']);
    // The server was asked again, and said nothing new: the screen stays calm.
    const statuses = await page.evaluate(() => window.__statuses.map((s) => s.state));
    assert.equal(statuses.at(-1), 'failed');
    assert.ok(statuses.length >= 2, String(statuses));
    assert.equal(await page.getByRole('button', { name: 'Скачать модель' }).count(), 1);
  });
});

test('the banner folds to one line, keeps the fold after a reload and stays compact at 600 px', async () => {
  await withPage({ args: ['--model-server', 'https://127.0.0.1:9/'], width: 1366, height: 700 },
    async ({ server, page }) => {
      await page.locator('.status-pill.unreachable').waitFor({ timeout: 60000 });
      const banner = page.locator('.status-banner');
      const height = (locator) => locator.evaluate((node) => node.getBoundingClientRect().height);
      const lineHeight = await banner.locator('.banner-title').evaluate((node) => parseFloat(getComputedStyle(node).lineHeight));
      const answerArea = () => height(page.locator('.messages'));
      const open = await answerArea();

      const fold = banner.getByRole('button', { name: 'Свернуть' });
      assert.equal(await fold.getAttribute('aria-expanded'), 'true');
      await fold.click();
      await banner.locator('.banner-check').waitFor({ state: 'hidden' });
      const toggle = banner.getByRole('button', { name: 'Развернуть' });
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Развернуть');
      assert.equal(await banner.locator('.banner-title').textContent(), 'Пока отвечает справочник · модель не скачана');
      // One line: the title's own line and the banner's padding, no more.
      assert.ok(await height(banner) < 2 * lineHeight + 16, `${await height(banner)} px folded`);
      assert.ok(await answerArea() > open + 100, `${open} → ${await answerArea()} px for answers`);
      await waitForDocument(server, 'settings.json', (text) => JSON.parse(text).bannerFolded === true);

      await page.reload();
      await page.locator('.status-banner.folded').waitFor({ timeout: 60000 });
      await page.setViewportSize({ width: 600, height: 800 });
      assert.ok(await height(banner) < 2 * lineHeight + 16, `${await height(banner)} px folded at 600 px`);
      await banner.getByRole('button', { name: 'Развернуть' }).click();
      await banner.locator('.banner-check').waitFor();
      // Unfolded at 600 px it keeps under a third of the window.
      assert.ok(await height(banner) < 800 / 3, `${await height(banner)} px unfolded at 600 px`);
      await waitForDocument(server, 'settings.json', (text) => JSON.parse(text).bannerFolded === false);
    });
});

// A narrow window gives the answers most of its height: the banner folds by
// itself (and unfolds when asked), and the header keeps to one row.
test('at 600 px the banner folds by itself and the header keeps the status on its row', async () => {
  await withPage({ args: ['--model-server', 'https://127.0.0.1:9/'], width: 600, height: 800 },
    async ({ page }) => {
      await page.locator('.status-pill.unreachable').waitFor({ timeout: 60000 });
      const box = (selector) => page.locator(selector).evaluate((node) => {
        const { top, bottom, height } = node.getBoundingClientRect();
        return { top, bottom, height };
      });
      const banner = page.locator('.status-banner');
      await banner.locator('.banner-check').waitFor({ state: 'hidden' });
      assert.equal(await banner.getByRole('button', { name: 'Развернуть' }).getAttribute('aria-expanded'), 'false');
      const [head, title, pill] = [await box('.chat-head:has(.status-pill)'),
        await box('.chat-head:has(.status-pill) .chat-title'),
        await box('.status-pill')];
      assert.ok(pill.top < title.bottom && pill.bottom > title.top, `pill at ${pill.top}, title at ${title.top}`);
      const lineHeight = await page.locator('.status-pill').evaluate((node) => parseFloat(getComputedStyle(node).lineHeight));
      assert.ok(pill.height < 2 * lineHeight, `${pill.height} px: the pill wrapped`);
      assert.ok(head.height < 64, `${head.height} px header`);
      assert.ok((await box('.messages')).height > 800 / 2, `${(await box('.messages')).height} px for answers`);

      await banner.getByRole('button', { name: 'Развернуть' }).click();
      await banner.locator('.banner-check').waitFor();
      assert.equal(await banner.getByRole('button', { name: 'Свернуть' }).getAttribute('aria-expanded'), 'true');
      // Wide again, the user's choice stands; narrow again, still unfolded.
      await page.setViewportSize({ width: 1000, height: 800 });
      await banner.locator('.banner-check').waitFor();
      await page.setViewportSize({ width: 600, height: 800 });
      await banner.locator('.banner-check').waitFor();
    });
});
