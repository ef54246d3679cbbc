// Small things a person stumbles on: the «↓ К концу ответа» button over
// the text, a section's number on the wrong line, a conversation renamed
// to nothing, and Tab landing nowhere at the end of the page or a dialog.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { conversation, conversationsDocument, launchBrowser, waitForDocument, withServerPage } from './harness.mjs';

const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const card = (i) => ({ document: 7, position: 1, title: 'Финансовая безопасность', heading: `Раздел ${i}`,
  text: `## Раздел ${i}\n\n${'Сразу положите трубку и сами перезвоните в банк. '.repeat(30)}` });
const stored = conversationsDocument([conversation('r', 'Звонки', [
  { role: 'user', content: 'Мне звонят из банка' },
  { role: 'assistant', content: 'Модель ещё не загружена — вот что нашлось в справочнике.', reference: [1, 2, 3, 4].map(card) },
])]);

const withPage = ({ width = 1000 } = {}, body) => withServerPage(browser,
  { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': stored } }, page: { width } }, body);

const focusedText = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node === document.body ? 'body' : (node.getAttribute('aria-label') ?? node.textContent.trim());
});

test('«↓ К концу ответа» lies below the messages, never over them', async () => {
  for (const width of [1000, 600]) {
    await withPage({ width }, async ({ page }) => {
      await page.locator('.reference-card').first().waitFor();
      await page.locator('.messages').evaluate((node) => { node.scrollTop = 0; });
      const jump = page.getByRole('button', { name: '↓ К концу ответа' });
      await jump.waitFor();
      const [messages, button] = await Promise.all([page.locator('.messages').boundingBox(), jump.boundingBox()]);
      assert.ok(button.y >= messages.y + messages.height, `${width} px: button at ${button.y}, messages end ${messages.y + messages.height}`);
      await jump.click();
      await jump.waitFor({ state: 'hidden' });
    });
  }
});

test('at 600 px a wrapped section title in the Справочник list keeps its number on its first line', async () => {
  await withPage({ width: 600 }, async ({ page }) => {
    await page.locator('.sidebar-toggle').click();
    await page.getByRole('button', { name: 'Справочник' }).click();
    await page.locator('.reference-sections li').first().waitFor();
    const rows = await page.locator('.reference-sections li').evaluateAll((items) => items.map((item) => {
      const number = item.querySelector('.section-number').getBoundingClientRect();
      const title = item.querySelector('button');
      const lines = title.getClientRects().length === 1 ? Math.round(title.getBoundingClientRect().height /
        parseFloat(getComputedStyle(title).lineHeight)) : 0;
      return { text: title.textContent, lines, gap: Math.abs(number.top - title.getBoundingClientRect().top) };
    }));
    const wrapped = rows.filter((row) => row.lines > 1);
    assert.ok(wrapped.length > 3, `${wrapped.length} wrapped titles`);
    for (const row of wrapped) assert.ok(row.gap < 4, `${row.text}: number ${row.gap} px off its first line`);
  });
});

test('renaming a conversation to nothing says why and keeps the dialog open', async () => {
  await withPage({}, async ({ page, server }) => {
    await page.getByRole('button', { name: 'Переименовать беседу «Звонки»' }).click();
    const dialog = page.getByRole('dialog', { name: 'Переименовать беседу' });
    const field = dialog.getByRole('textbox', { name: 'Название' });
    for (const blank of ['', '   ']) {
      await field.fill(blank);
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      const error = dialog.locator('.field-error');
      assert.equal(await error.textContent(), 'Введите название беседы — пустым оно быть не может.', JSON.stringify(blank));
      assert.equal(await field.getAttribute('aria-invalid'), 'true');
      assert.equal(await field.getAttribute('aria-describedby'), await error.getAttribute('id'));
      assert.equal(await field.evaluate((node) => node === document.activeElement), true);
    }
    await field.fill('Звонки из банка');
    assert.equal(await dialog.locator('.field-error').isHidden(), true);
    assert.equal(await field.getAttribute('aria-invalid'), null);
    await field.press('Enter');
    await page.locator('.conversation-title', { hasText: 'Звонки из банка' }).waitFor();
    // The list is drawn before the document is saved.
    await waitForDocument(server, 'conversations.json', (text) => /Звонки из банка/.test(text));
  });
});

test('Tab goes round the page and the settings dialog without landing on nothing', async () => {
  for (const width of [1000, 600]) {
    await withPage({ width }, async ({ page }) => {
      await page.locator('.reference-card').first().waitFor();
      const cases = [
        { name: 'page', open: async () => {}, last: page.getByRole('button', { name: 'Отправить' }),
          first: width < 800 ? 'Показать беседы' : '+ Новая беседа' },
        { name: 'settings', open: async () => {
          if (width < 800) await page.locator('.sidebar-toggle').click();
          await page.getByRole('button', { name: 'Настройки' }).click();
          await page.getByRole('dialog').locator('.dialog-body').waitFor();
        }, last: page.getByRole('dialog').getByRole('switch', { name: /Ускорять ответы/ }), first: 'Закрыть' },
      ];
      for (const { name, open, last, first } of cases) {
        await open();
        await last.focus();
        await page.keyboard.press('Tab');
        assert.equal(await focusedText(page), first, `${width} px, ${name}: Tab after the last control`);
        await page.keyboard.press('Shift+Tab');
        assert.equal(await last.evaluate((node) => node === document.activeElement), true, `${width} px, ${name}: back`);
      }
    });
  }
});
