// The interface by keyboard and for a screen reader: where focus goes, the
// narrow window's drawer, what is announced, and axe-core's checks over the
// main screens in both schemes at the window's width and a narrow one.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  CHAT_MODEL, conversation, conversationsDocument, launchBrowser, withServerPage,
} from './harness.mjs';
import { startModelServer } from './model_server.mjs';

const MIB = 1024 * 1024;
const AXE_SOURCE = await fs.readFile(path.join(process.env.ARDIMON_UI_MODULES, 'axe-core', 'axe.min.js'), 'utf8');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const answer = [
  'Вернуть товар можно в течение **14 дней**.',
  '',
  '| Документ | Срок |',
  '|---|---|',
  '| Претензия | 10 дней |',
  '',
  '```',
  'Прошу вернуть деньги за товар, купленный 01.02.2026, в размере 1 500 руб. ' + 'и т. д. '.repeat(30),
  '```',
  '',
  'Подробнее — на [сайте](https://ardimon.example/help) и [у банка](https://bank.example.org/).',
].join('\n');

const stored = conversationsDocument([
  conversation('a', 'Вклады', [{ role: 'user', content: 'Какой налог на вклады?' },
    { role: 'assistant', content: 'Налог платится с дохода сверх необлагаемой суммы.' }], 1700000000000),
  conversation('b', 'Возврат товара', [{ role: 'user', content: 'Как вернуть товар?' },
    { role: 'assistant', content: answer, versions: [{ content: 'Коротко: претензией.' }, { content: answer }], shown: 1 },
    { role: 'user', content: 'А если чек потерян?' },
    { role: 'assistant', content: 'Можно сослаться на выписку банка.', stopped: true }], 1700000500000),
  conversation('c', 'Пособия', [{ role: 'user', content: 'Какие пособия есть?' }], 1700000200000),
]);

const withApp = ({ documents = {}, withModel = true, args = [], width = 1000, colorScheme = 'light' },
  body) => withServerPage(browser, {
  server: { withModel, args,
    documents: { 'settings.json': '{"modelTier":"small","maxTokens":16}', ...documents } },
  page: { width, colorScheme },
}, body);

const ready = (page) => page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return { tag: node?.tagName, id: node?.id, dataId: node?.getAttribute('data-id'),
    inSidebar: Boolean(node?.closest('#sidebar')), label: node?.getAttribute('aria-label') };
});

test('focus moves to the question field or the row in question, never to the page', async () => {
  await withApp({ documents: { 'conversations.json': stored } }, async ({ page }) => {
    await ready(page);
    const row = (id) => page.locator(`.conversation-open[data-id="${id}"]`);

    // Rename: the renamed row keeps focus after the list is redrawn.
    await page.getByRole('button', { name: 'Переименовать беседу «Вклады»' }).click();
    await page.getByRole('dialog').getByRole('textbox').fill('Вклады и налог');
    await page.getByRole('dialog').getByRole('button', { name: 'Сохранить' }).click();
    await page.locator('.conversation-title', { hasText: 'Вклады и налог' }).waitFor();
    const renamed = await focused(page);
    assert.deepEqual([renamed.tag, renamed.dataId], ['BUTTON', 'a']);

    // Delete: focus goes to the row that took its place.
    await page.getByRole('button', { name: 'Удалить беседу «Пособия»' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Удалить' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).dataId, 'a');

    // Editing the last question and sending it.
    await row('b').click();
    await page.getByRole('button', { name: 'Изменить вопрос' }).click();
    await page.keyboard.press('Escape');
    assert.equal((await focused(page)).id, 'question');
    await page.getByRole('button', { name: 'Изменить вопрос' }).click();
    const reply = page.waitForResponse((r) => r.url().endsWith('/invoke/generate'), { timeout: 300000 });
    await page.getByRole('textbox', { name: 'Изменить вопрос' }).fill('А если чек выцвел?');
    await page.keyboard.press('Enter');
    assert.equal((await focused(page)).id, 'question');
    await reply;

    // «Ответить заново», stopped with Esc: the field keeps focus throughout.
    const again = page.waitForResponse((r) => r.url().endsWith('/invoke/generate'), { timeout: 300000 });
    await page.getByRole('button', { name: 'Ответить заново' }).click();
    assert.equal((await focused(page)).id, 'question');
    await page.keyboard.press('Escape');
    await again;
    await page.getByRole('button', { name: 'Отправить' }).waitFor();
    assert.equal((await focused(page)).id, 'question');

    // An example question, in a new conversation.
    await page.getByRole('button', { name: '+ Новая беседа' }).click();
    const example = page.waitForResponse((r) => r.url().endsWith('/invoke/generate'), { timeout: 300000 });
    await page.locator('.example').first().click();
    assert.equal((await focused(page)).id, 'question');
    await example;

    // One key from the empty field reaches the answer.
    await page.locator('#question').fill('');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual([(await focused(page)).tag, (await focused(page)).label], ['ARTICLE', 'Ответ']);
  });
});

test('the end of an answer is announced in two words, and switching conversations says nothing', async () => {
  await withApp({ documents: { 'conversations.json': stored } }, async ({ page }) => {
    await ready(page);
    // The status is said a moment after it is drawn; listening starts once it was.
    await page.waitForFunction(() => document.querySelector('#announcer').textContent === 'Модель готова');
    await page.evaluate(() => {
      window.__spoken = [];
      const regions = () => [...document.querySelectorAll('[aria-live], [role="status"], [role="alert"], [role="log"]')]
        .filter((node) => node.getAttribute('aria-live') !== 'off');
      window.__regions = regions().map((node) => node.id || node.className);
      new MutationObserver(() => {
        const text = document.querySelector('#announcer').textContent;
        if (text) window.__spoken.push(text);
      }).observe(document.querySelector('#announcer'), { childList: true, characterData: true, subtree: true });
    });
    assert.deepEqual(await page.evaluate(() => window.__regions), ['announcer']);
    for (const id of ['a', 'c', 'b', 'c']) await page.locator(`.conversation-open[data-id="${id}"]`).click();
    assert.deepEqual(await page.evaluate(() => window.__spoken), []);

    const reply = page.waitForResponse((r) => r.url().endsWith('/invoke/generate'), { timeout: 300000 });
    await page.locator('.conversation-open[data-id="c"]').click();
    await page.getByRole('button', { name: 'Повторить ответ' }).click();
    await reply;
    await page.waitForFunction(() => window.__spoken.includes('Ответ готов'));
    // A long prompt's reading may be said before, at most once a quarter.
    const spoken = await page.evaluate(() => window.__spoken);
    const reading = spoken.filter((text) => text.startsWith('Читаю вопрос и материалы… '));
    assert.ok(reading.length <= 4, JSON.stringify(spoken));
    assert.deepEqual(spoken.filter((text) => !reading.includes(text)), ['Ответ готов']);
    assert.equal(await page.locator('[role="alert"]').count(), 0);
  });
});

test('at 600 px the drawer takes focus, keeps Tab inside, hides the chat and closes on Esc', async () => {
  await withApp({ documents: { 'conversations.json': stored }, width: 600 }, async ({ page }) => {
    await ready(page);
    const toggle = page.locator('.sidebar-toggle');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await toggle.getAttribute('aria-label'), 'Показать беседы');
    await toggle.focus();
    await page.keyboard.press('Enter');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await toggle.getAttribute('aria-label'), 'Скрыть беседы');
    assert.equal((await focused(page)).inSidebar, true);
    assert.equal(await page.locator('main.chat').evaluate((node) => node.inert), true);

    const visited = new Set();
    for (const key of [...Array(14).fill('Tab'), ...Array(6).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      const now = await focused(page);
      assert.equal(now.inSidebar, true, `${key} left the drawer for ${JSON.stringify(now)}`);
      visited.add(JSON.stringify(now));
    }
    assert.ok(visited.size > 5, 'Tab went round the drawer');

    await page.keyboard.press('Escape');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await toggle.getAttribute('aria-label'), 'Показать беседы');
    assert.equal(await page.locator('main.chat').evaluate((node) => node.inert), false);
    assert.equal((await focused(page)).label, 'Показать беседы');
    await page.locator('#sidebar').waitFor({ state: 'hidden' });

    // Choosing a conversation closes it too and goes on to the question.
    await page.keyboard.press('Enter');
    await page.locator('.conversation-open[data-id="a"]').click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal((await focused(page)).id, 'question');
  });
});

async function axeViolations(page) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found;
}

test('axe-core finds nothing on the main screens, light and dark, at 1000 and 600 px', async () => {
  const models = await startModelServer({ modelFile: CHAT_MODEL(), holdAt: 9 * MIB });
  try {
    for (const colorScheme of ['light', 'dark']) {
      for (const width of [1000, 600]) {
        const where = `${colorScheme} ${width}`;
        const check = async (page, screen) => {
          assert.deepEqual(await axeViolations(page), [], `${screen}, ${where}`);
        };
        await withApp({ documents: { 'conversations.json': stored }, width, colorScheme }, async ({ page }) => {
          // In a narrow window the list is reached through the drawer.
          const sidebarButton = async (locator) => {
            if (width < 800) await page.locator('.sidebar-toggle').click();
            await locator.click();
          };
          await ready(page);
          await sidebarButton(page.locator('.conversation-open[data-id="b"]'));
          await page.locator('.code-block').waitFor();
          await check(page, 'conversation');
          await page.getByRole('link', { name: 'у банка' }).click();
          await page.getByRole('dialog').waitFor();
          await check(page, 'link dialog');
          await page.getByRole('dialog').getByRole('button', { name: 'Отмена' }).click();
          await sidebarButton(page.locator('.conversation-open[data-id="c"]'));
          await check(page, 'unanswered question');
          await sidebarButton(page.getByRole('button', { name: '+ Новая беседа' }));
          await check(page, 'welcome');
          if (width < 800) {
            await page.locator('.sidebar-toggle').click();
            await page.waitForFunction(() => getComputedStyle(document.querySelector('.sidebar')).transform === 'none');
            await check(page, 'drawer');
            await page.keyboard.press('Escape');
          }
          for (const [button, dialog] of [['Настройки', 'settings'], ['Мои данные', 'profile']]) {
            if (width < 800) await page.locator('.sidebar-toggle').click();
            await page.getByRole('button', { name: button }).click();
            await page.getByRole('dialog').locator('.dialog-body').waitFor();
            await check(page, dialog);
            await page.keyboard.press('Escape');
            await page.getByRole('dialog').waitFor({ state: 'detached' });
            if (width < 800) await page.keyboard.press('Escape');
          }
        });
        // Without a model: the download in progress, and a failed one.
        await withApp({ withModel: false, width, colorScheme,
          args: ['--model-server', models.url, '--ca-file', models.caFile] }, async ({ page }) => {
          await page.locator('.status-banner progress[value]').waitFor({ state: 'attached', timeout: 60000 });
          // A narrow window folds the banner by itself: it is checked unfolded.
          if (width < 800) await page.locator('.status-banner').getByRole('button', { name: 'Развернуть' }).click();
          await page.locator('.status-banner progress[value]').waitFor();
          await check(page, 'download');
        });
        await withApp({ withModel: false, width, colorScheme, args: ['--model-server', 'https://127.0.0.1:9/'] },
          async ({ page }) => {
            await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
            if (width < 800) await page.locator('.status-banner').getByRole('button', { name: 'Развернуть' }).click();
            await check(page, 'no model, no model server');
            await page.locator('.status-banner').getByRole('button', { name: 'Свернуть' }).click();
            await check(page, 'folded banner');
            // A reference answer with a card unfolded, and a document read with find.
            await page.locator('#question').fill('Как вернуть товар надлежащего качества?');
            await page.keyboard.press('Enter');
            await page.locator('.reference-card').first().waitFor();
            await page.locator('.card-unfold:visible').first().click();
            await check(page, 'reference answer');
            await page.locator('.reference-card').first().getByRole('button', { name: /^Открыть раздел/ }).click();
            await page.locator('.reference-reading').waitFor();
            await page.getByRole('searchbox', { name: 'Найти в документе' }).fill('товар');
            await page.locator('mark.find-match.current').waitFor();
            await check(page, 'document with find');
          });
      }
    }
  } finally {
    await models.stop();
  }
});
