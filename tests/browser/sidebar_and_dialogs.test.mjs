// The conversation list by keyboard, and the dialogs' own controls: the
// list is one Tab stop walked with the arrow keys, Настройки' radio
// buttons are of a size to hit, «Мои данные» show examples as examples and
// do not lose typed text to one Esc, and the notes in the corner lie in a
// landmark.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { conversation, conversationsDocument, launchBrowser, waitForDocument, withServerPage } from './harness.mjs';

const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const talk = (question) => [{ role: 'user', content: question }, { role: 'assistant', content: 'Ответ.' }];
// Newest first in the list: c, b, a.
const stored = conversationsDocument([
  conversation('a', 'Вклады', talk('Какой налог на вклады?'), 1700000000000),
  conversation('b', 'Возврат товара', talk('Как вернуть товар?'), 1700000100000),
  conversation('c', 'Пособия', talk('Какие пособия есть?'), 1700000200000),
]);

const withPage = ({ width = 1000, colorScheme = 'light', documents = {} } = {}, body) => withServerPage(browser,
  { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': stored, ...documents } },
    page: { width, colorScheme } }, body);

// What has focus: a row's conversation and which of its controls, or the
// label.
const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  const row = node.closest('li.conversation')?.querySelector('.conversation-open');
  if (row) return `${row.getAttribute('data-id')}:${node.getAttribute('aria-label') ?? 'row'}`;
  return node.getAttribute('aria-label') ?? node.textContent.trim();
});

test('the conversation list is one Tab stop; arrows, Home and End move in it, Enter opens', async () => {
  await withPage({}, async ({ page }) => {
    await page.locator('.conversation-open[data-id="a"]').waitFor();
    const search = page.getByRole('searchbox', { name: 'Поиск по беседам' });
    await search.focus();
    // From the search field Tab enters the list at the open conversation
    // (the newest on opening), and passes through its buttons only.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'c:row');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'c:Переименовать беседу «Пособия»');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'c:Удалить беседу «Пособия»');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'Справочник');

    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'c:row');
    const walk = [['ArrowDown', 'b:row'], ['ArrowDown', 'a:row'], ['ArrowDown', 'a:row'], ['ArrowUp', 'b:row'],
      ['End', 'a:row'], ['Home', 'c:row'], ['ArrowUp', 'c:row'], ['ArrowDown', 'b:row'],
      ['ArrowRight', 'b:Переименовать беседу «Возврат товара»'], ['ArrowRight', 'b:Удалить беседу «Возврат товара»'],
      ['ArrowRight', 'b:Удалить беседу «Возврат товара»'], ['ArrowLeft', 'b:Переименовать беседу «Возврат товара»'],
      ['ArrowDown', 'a:row'], ['ArrowUp', 'b:row']];
    for (const [key, expected] of walk) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), expected, key);
    }
    // One Tab stop whichever row was reached: leaving the list and coming
    // back lands on that row.
    const stops = await page.locator('.conversation-list button[tabindex="0"]').evaluateAll((nodes) =>
      nodes.map((node) => node.closest('li').querySelector('.conversation-open').getAttribute('data-id')));
    assert.deepEqual(stops, ['b', 'b', 'b']);
    await search.focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'b:row');

    await page.keyboard.press('Enter');
    assert.equal(await page.locator('main.chat .chat-title').textContent(), 'Возврат товара');
    assert.equal(await focused(page), 'Ваш вопрос');
    // Redrawn with the list, the stop stays on that row.
    await search.focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'b:row');

    // A row's buttons work from the keyboard.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    const rename = page.getByRole('dialog', { name: 'Переименовать беседу' });
    await rename.getByRole('textbox').fill('Возврат обуви');
    await page.keyboard.press('Enter');
    await page.locator('.conversation-title', { hasText: 'Возврат обуви' }).waitFor();
    assert.equal(await focused(page), 'b:row');
  });
});

test('Настройки\' radio buttons and switches keep their full size beside long hints', async () => {
  for (const width of [1000, 600]) {
    await withPage({ width }, async ({ page }) => {
      if (width < 800) await page.locator('.sidebar-toggle').click();
      await page.getByRole('button', { name: 'Настройки' }).click();
      const dialog = page.getByRole('dialog', { name: 'Настройки' });
      await dialog.locator('.dialog-body').waitFor();
      const sizes = await dialog.locator('input[type="radio"], input[role="switch"]').evaluateAll((nodes) =>
        nodes.map((node) => {
          const box = node.getBoundingClientRect();
          return { id: node.id, width: Math.round(box.width), height: Math.round(box.height),
            text: parseFloat(getComputedStyle(node.closest('div')).fontSize) };
        }));
      assert.equal(sizes.length, 5, JSON.stringify(sizes));
      for (const size of sizes) {
        // At least the height of a letter, and round, not squeezed.
        assert.ok(size.width >= size.text && size.width === size.height, `${width} px: ${JSON.stringify(size)}`);
      }
    });
  }
});

async function openProfile(page) {
  await page.getByRole('button', { name: 'Мои данные' }).click();
  const dialog = page.getByRole('dialog', { name: 'Мои данные' });
  await dialog.locator('.dialog-body').waitFor();
  return dialog;
}

test('«Мои данные» show their examples as examples, not as filled-in values', async () => {
  for (const colorScheme of ['light', 'dark']) {
    await withPage({ colorScheme }, async ({ page }) => {
      const dialog = await openProfile(page);
      const fields = await dialog.getByRole('textbox').evaluateAll((nodes) => nodes.map((node) => {
        const value = getComputedStyle(node);
        const hint = getComputedStyle(node, '::placeholder');
        return { placeholder: node.placeholder, value: value.color, hint: hint.color, style: hint.fontStyle };
      }));
      assert.equal(fields.length, 3);
      for (const field of fields) {
        assert.match(field.placeholder, /^Например: \S/, colorScheme);
        assert.notEqual(field.hint, field.value, `${colorScheme}: ${JSON.stringify(field)}`);
        assert.equal(field.style, 'italic', colorScheme);
      }
    });
  }
});

test('in «Мои данные» Esc asks before typed text is lost, and the safe answer has the keyboard', async () => {
  await withPage({ documents: { 'profile.json': '{"fullName":"Петров Пётр Петрович"}' } },
      async ({ page, server }) => {
        const open = () => openProfile(page);
        let dialog = await open();
        // Nothing typed: Esc closes at once.
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        dialog = await open();
        const address = dialog.getByRole('textbox', { name: 'Адрес регистрации' });
        await address.fill('г. Тверь, ул. Советская, д. 5');
        await page.keyboard.press('Escape');
        const ask = page.getByRole('dialog', { name: 'Закрыть без сохранения?' });
        await ask.waitFor();
        // The safe button has the keyboard: Enter by habit keeps the text.
        assert.equal(await focused(page), 'Вернуться к данным');
        await page.keyboard.press('Enter');
        await ask.waitFor({ state: 'detached' });
        assert.equal(await address.inputValue(), 'г. Тверь, ул. Советская, д. 5');
        assert.equal(await address.evaluate((node) => node === document.activeElement), true);

        // Asked again however often Esc is pressed.
        for (let i = 0; i < 2; i += 1) {
          await page.keyboard.press('Escape');
          await ask.waitFor();
          await page.keyboard.press('Escape');
          await ask.waitFor({ state: 'detached' });
          assert.equal(await dialog.isVisible(), true, `Esc ${i + 2}`);
        }
        // The × asks too; agreeing closes without saving.
        await dialog.getByRole('button', { name: 'Закрыть' }).click();
        await ask.getByRole('button', { name: 'Закрыть без сохранения' }).click();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await focused(page), 'Мои данные');
        assert.equal(JSON.parse(await server.readDocument('profile.json')).address, undefined);

        // Saved text is no longer at risk.
        dialog = await open();
        await dialog.getByRole('textbox', { name: 'ФИО' }).fill('Сидоров Сидор');
        await dialog.getByRole('button', { name: 'Сохранить' }).click();
        await dialog.waitFor({ state: 'detached' });
        await waitForDocument(server, 'profile.json', (text) => JSON.parse(text).fullName === 'Сидоров Сидор');
        dialog = await open();
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      });
});

test('the notes in the corner lie in a landmark of their own', async () => {
  await withPage({}, async ({ page }) => {
    await page.locator('.status-pill.unreachable').waitFor({ timeout: 60000 });
    await page.getByRole('button', { name: 'Мои данные' }).click();
    await page.getByRole('dialog', { name: 'Мои данные' }).getByRole('button', { name: 'Сохранить' }).click();
    const toast = page.locator('.toast', { hasText: 'Данные сохранены' });
    await toast.waitFor();
    const landmark = await toast.evaluate((node) => {
      const region = node.closest('main, nav, aside, header, footer, section[aria-label], [role="region"][aria-label]');
      return region && { tag: region.tagName, label: region.getAttribute('aria-label') };
    });
    assert.deepEqual(landmark, { tag: 'SECTION', label: 'Уведомления' });
    assert.equal(await page.getByRole('region', { name: 'Уведомления' }).count(), 1);
  });
});
