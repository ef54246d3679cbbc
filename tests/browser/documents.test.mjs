// Conversations, profile and settings as the user edits them, checked in
// the documents the backend writes to the data directory.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  conversation, conversationsDocument, launchBrowser, waitForDocument, withServerPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withApp = (options, body) => withServerPage(browser, { server: options }, body);

const stored = conversationsDocument([
  conversation('a', 'Старая беседа', [{ role: 'user', content: 'Вопрос про вклад' },
    { role: 'assistant', content: 'Ответ про **вклад**' }], 1700000000000),
  conversation('b', 'Новая беседа о налогах', [{ role: 'user', content: 'Вычет за лечение' },
    { role: 'assistant', content: 'Можно получить вычет' }], 1700000500000),
]);

test('stored conversations are listed newest first and survive a reload', async () => {
  await withApp({ documents: { 'conversations.json': stored } }, async ({ page }) => {
    const titles = page.locator('.conversation-title');
    assert.deepEqual(await titles.allTextContents(), ['Новая беседа о налогах', 'Старая беседа']);
    await page.getByRole('button', { name: /Старая беседа/ }).first().click();
    await page.locator('.message.assistant strong', { hasText: 'вклад' }).waitFor();
    await page.reload();
    await page.locator('.conversation-title').first().waitFor();
    assert.deepEqual(await titles.allTextContents(), ['Новая беседа о налогах', 'Старая беседа']);
  });
});

test('search finds conversations by title and by message text', async () => {
  await withApp({ documents: { 'conversations.json': stored } }, async ({ page }) => {
    const titles = page.locator('.conversation-title');
    const cases = [['налог', ['Новая беседа о налогах']], ['ВКЛАД', ['Старая беседа']],
      ['лечение', ['Новая беседа о налогах']], ['нет такого', []]];
    for (const [query, expected] of cases) {
      await page.locator('#conversation-search').fill(query);
      assert.deepEqual(await titles.allTextContents(), expected, query);
    }
  });
});

test('rename and delete with confirmation are saved', async () => {
  await withApp({ documents: { 'conversations.json': stored } }, async ({ server, page }) => {
    await page.getByRole('button', { name: 'Переименовать беседу «Старая беседа»' }).click();
    const input = page.getByRole('dialog').getByLabel('Название');
    await input.fill('Вклады');
    await page.keyboard.press('Enter');
    await waitForDocument(server, 'conversations.json',
      (text) => JSON.parse(text).conversations.some((c) => c.id === 'a' && c.title === 'Вклады'));

    // The dialog starts on the safe button: Enter keeps the conversation.
    await page.getByRole('button', { name: 'Удалить беседу «Вклады»' }).click();
    await page.getByRole('dialog').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Отмена');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.conversation-title', { hasText: 'Вклады' }).count(), 1);

    await page.getByRole('button', { name: 'Удалить беседу «Вклады»' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Удалить' }).click();
    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations.length === 1);
    const document = JSON.parse(text);
    assert.equal(document.version, 1);
    assert.deepEqual(document.conversations.map((c) => c.id), ['b']);
  });
});

test('an unreadable conversations document is kept until the user starts over', async () => {
  const broken = '{"this is": "not our format"';
  await withApp({ documents: { 'conversations.json': broken } }, async ({ server, page }) => {
    await page.locator('p', { hasText: 'Не удалось прочитать сохранённые беседы' }).waitFor();
    assert.equal(await server.readDocument('conversations.json'), broken);

    await page.getByRole('button', { name: 'Начать заново' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Начать заново' }).click();
    const text = await waitForDocument(server, 'conversations.json', (t) => t !== broken);
    assert.deepEqual(JSON.parse(text), { version: 1, conversations: [] });
  });
});

test('the profile form writes the three keys and drops a cleared one', async () => {
  const profile = '{"phone":"+7 900 000-00-00"}';
  await withApp({ documents: { 'profile.json': profile } }, async ({ server, page }) => {
    await page.getByRole('button', { name: 'Мои данные' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('хранятся только на этом компьютере').waitFor();
    await dialog.getByLabel('ФИО').fill('Иванова Анна Петровна');
    await dialog.getByLabel('Адрес регистрации').fill('г. Тверь, ул. Лесная, д. 5');
    // A day the calendar does not have, a date not written as one and a
    // future date are refused before anything is written.
    for (const [typed, problem] of [['31.02.1985', 'Такой даты нет'], ['3 марта 1985', 'ДД.ММ.ГГГГ'],
      ['01.01.2999', 'Проверьте год']]) {
      await dialog.getByLabel('Дата рождения').fill(typed);
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.locator('.field-error', { hasText: problem }).waitFor();
      assert.equal(await dialog.getByLabel('Дата рождения').getAttribute('aria-invalid'), 'true', typed);
    }
    assert.equal(await server.readDocument('profile.json'), profile);
    await dialog.getByLabel('Дата рождения').fill('03.03.1985');
    await dialog.getByRole('button', { name: 'Сохранить' }).click();
    let text = await waitForDocument(server, 'profile.json', (t) => t.includes('fullName'));
    assert.deepEqual(JSON.parse(text), { phone: '+7 900 000-00-00', fullName: 'Иванова Анна Петровна',
      birthDate: '03.03.1985', address: 'г. Тверь, ул. Лесная, д. 5' });

    await page.getByRole('button', { name: 'Мои данные' }).click();
    assert.equal(await dialog.getByLabel('ФИО').inputValue(), 'Иванова Анна Петровна');
    await dialog.getByLabel('Дата рождения').fill('  ');
    await dialog.getByRole('button', { name: 'Сохранить' }).click();
    text = await waitForDocument(server, 'profile.json', (t) => !t.includes('birthDate'));
    assert.deepEqual(Object.keys(JSON.parse(text)).sort(), ['address', 'fullName', 'phone']);
  });
});

test('settings write modelTier, answer length, varied and faster answers, keeping other keys', async () => {
  const settings = '{"theme":"own key"}';
  await withApp({ documents: { 'settings.json': settings } }, async ({ server, page }) => {
    await page.getByRole('button', { name: 'Настройки' }).click();
    const dialog = page.getByRole('dialog', { name: 'Настройки' });
    await dialog.getByText(/ГБ памяти|объём памяти неизвестен/).waitFor();
    // No model is on this computer: a size other than the one in use asks
    // before it is chosen, since choosing it means a download.
    const { ok: tierState } = await server.invoke('get_model_tier_state');
    // Without a GPU auto takes the small size, and medium says what it costs.
    if (tierState.gpu === false) {
      assert.equal(tierState.current, 'small');
      await dialog.getByLabel(/^Средняя.*в несколько раз медленнее/).waitFor();
      await dialog.getByLabel(/^Авто.*без видеокарты выбирается малая/).waitFor();
    }
    const confirm = page.getByRole('dialog', { name: 'Сменить размер модели?' });
    const choose = async (label, tier, answer = 'Сменить и скачать') => {
      await dialog.getByLabel(label).check();
      if (tier !== tierState.current) await confirm.getByRole('button', { name: answer }).click();
    };
    const other = tierState.current === 'medium' ? 'small' : 'medium';
    await choose(other === 'medium' ? /^Средняя/ : /^Малая/, other, 'Отмена');
    await confirm.waitFor({ state: 'detached' });
    // The dialog is drawn again once the choice is taken back.
    await page.waitForFunction(() => document.getElementById('tier-auto')?.checked === true);
    assert.equal(await dialog.getByLabel(/^Авто/).isChecked(), true);
    assert.deepEqual(JSON.parse(await server.readDocument('settings.json')), { theme: 'own key' });

    await choose(/^Средняя/, 'medium');
    let text = await waitForDocument(server, 'settings.json', (t) => t.includes('modelTier'));
    assert.deepEqual(JSON.parse(text), { theme: 'own key', modelTier: 'medium' });
    await dialog.getByRole('button', { name: 'Перезапустить модель' }).waitFor();

    await choose(/^Малая/, 'small');
    await waitForDocument(server, 'settings.json', (t) => JSON.parse(t).modelTier === 'small');
    await dialog.getByLabel('Длина ответов').selectOption('2048');
    await dialog.getByRole('switch', { name: /Разнообразные ответы/ }).check();
    text = await waitForDocument(server, 'settings.json', (t) => JSON.parse(t).variedAnswers === true);
    assert.deepEqual(JSON.parse(text),
      { theme: 'own key', modelTier: 'small', maxTokens: 2048, variedAnswers: true });
    // Faster answers are off until they are switched on.
    const fast = dialog.getByRole('switch', { name: /Ускорять ответы \(черновая модель\)/ });
    assert.equal(await fast.isChecked(), false);
    await fast.check();
    text = await waitForDocument(server, 'settings.json', (t) => JSON.parse(t).fastAnswers === true);
    assert.equal(JSON.parse(text).variedAnswers, true);

    await dialog.getByLabel(/^Авто/).check();
    await waitForDocument(server, 'settings.json', (t) => JSON.parse(t).modelTier === 'auto');
  });
});

test('without a model and its server the banner offers the download again and questions go to the reference', async () => {
  await withApp({}, async ({ page }) => {
    const retry = page.locator('.status-banner').getByRole('button', { name: 'Скачать модель' });
    await retry.waitFor({ timeout: 60000 });
    assert.match(await page.locator('.banner-check').textContent(), /^Сервер моделей не отвечает/);
    // Without a model the reference answers, so sending stays possible.
    assert.equal(await page.getByRole('button', { name: 'Отправить' }).isDisabled(), false);
    await page.locator('.composer-hint', { hasText: 'ответы будут из справочника' }).waitFor();
    await retry.click();
    await page.locator('.status-pill').filter({ hasNotText: 'Модель готова' }).waitFor();
  });
});
