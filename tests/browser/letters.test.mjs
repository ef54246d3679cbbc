// Letters after an answer: a card whose section has a template offers it,
// the form is prefilled from the profile and keeps what was typed on
// reload, a refusal is shown in the form and writes nothing, a saved letter
// lands under documents/, and axe-core finds nothing in the form.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  conversation, conversationsDocument, fakeOpener, launchBrowser, screenshot, withServerPage,
} from './harness.mjs';

const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];
const AXE_SOURCE = await fs.readFile(path.join(process.env.ARDIMON_UI_MODULES, 'axe-core', 'axe.min.js'), 'utf8');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const cards = [
  { document: 7, position: 8, title: 'Банки, вклады и кредиты', heading: 'Кредитные каникулы: условия и как оформить',
    text: '## Кредитные каникулы: условия и как оформить\n\nКоротко: до шести месяцев.' },
  { document: 2, position: 1, title: 'НДФЛ и налоговые вычеты', heading: 'Ставки НДФЛ', text: '## Ставки НДФЛ\n\nКоротко: 13 %.' },
];
const documents = {
  'conversations.json': conversationsDocument([conversation('c', 'Каникулы', [
    { role: 'user', content: 'Как взять кредитные каникулы?' },
    { role: 'assistant', content: 'Модель ещё не загружена — вот что нашлось в справочнике.', reference: cards },
  ])]),
  'profile.json': JSON.stringify({ fullName: 'Сидоров Семён Петрович', address: 'г. Омск, ул. Мира, д. 1' }),
};

const offer = (page) => page.getByRole('button', { name: /^Составить требование: / });
const field = (page, label) => page.locator('.letter-dialog').getByLabel(label, { exact: false });
const savedLetters = async (server) => fs.readdir(path.join(server.dataDir, 'documents')).catch(() => []);

test('a card with a template offers the letter; the form is prefilled, refuses, saves and keeps a draft', async () => {
  const opener = await fakeOpener();
  after(() => opener.remove());
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER, documents, env: opener.env } }, async ({ server, page }) => {
    await offer(page).waitFor();
    const buttons = await page.locator('.reference-card').evaluateAll((nodes) =>
      nodes.map((node) => node.querySelectorAll('.letter-offers button').length));
    assert.deepEqual(buttons, [1, 0], 'only the section with a template offers one');

    await offer(page).click();
    const dialog = page.locator('.letter-dialog');
    await dialog.waitFor();
    assert.equal(await field(page, 'ФИО заявителя').inputValue(), 'Сидоров Семён Петрович');
    assert.equal(await field(page, 'Адрес заявителя').inputValue(), 'г. Омск, ул. Мира, д. 1');
    const hint = await field(page, 'Банк или МФО').getAttribute('aria-describedby');
    assert.match(await page.locator(`[id="${hint}"]`).textContent(), /\S/, 'each field explains itself');

    // A required field left empty: a Russian sentence in the form, no file.
    await dialog.getByRole('button', { name: 'Сохранить PDF' }).click();
    const result = dialog.locator('.letter-result');
    await result.filter({ hasText: 'Заполните поле' }).waitFor();
    assert.deepEqual(await savedLetters(server), []);

    const markup = '<b>ООО «Кредит»</b>';
    await field(page, 'Банк или МФО').fill(markup);
    await field(page, 'Номер кредитного договора').fill('12/345');
    await field(page, 'Дата договора').fill('01.03.2026');
    await field(page, 'Почему нужны каникулы').fill('Доход снизился более чем на 30 %.');
    await field(page, 'Срок каникул').fill('6 месяцев');

    // A reload keeps what was typed.
    await page.reload();
    await offer(page).click();
    await dialog.waitFor();
    assert.equal(await field(page, 'Банк или МФО').inputValue(), markup);

    for (const format of ['PDF', 'DOCX']) {
      await dialog.getByRole('button', { name: `Сохранить ${format}` }).click();
      await result.filter({ hasText: `.${format.toLowerCase()}` }).waitFor();
    }
    const saved = (await savedLetters(server)).sort();
    assert.equal(saved.length, 2, saved.join(', '));
    assert.match(saved[0], /^credit-holidays-\d{4}-\d\d-\d\d\.docx$/);
    assert.match(saved[1], /^credit-holidays-\d{4}-\d\d-\d\d\.pdf$/);
    const pdf = await fs.readFile(path.join(server.dataDir, 'documents', saved[1]));
    assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
    assert.match(await result.textContent(), /^Письмо сохранено: .*documents/);
    await screenshot(page, 'letter-form');

    await dialog.getByRole('button', { name: 'Открыть папку с письмами' }).click();
    for (let i = 0; i < 50 && (await opener.opened()).length === 0; ++i) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await opener.opened(), [path.join(server.dataDir, 'documents')]);

    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
    for (const [colorScheme, width] of [['light', 1000], ['dark', 1000], ['light', 600], ['dark', 600]]) {
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize({ width, height: 800 });
      const violations = await page.evaluate(async () => {
        const found = await window.axe.run(document.querySelector('.letter-dialog'), { resultTypes: ['violations'] });
        return found.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      assert.deepEqual(violations, [], `${colorScheme}, ${width} px`);
    }
    await screenshot(page, 'letter-form-dark-600');

    await page.keyboard.press('Escape');
    await page.locator('.letter-dialog').waitFor({ state: 'detached' });
    assert.equal(await offer(page).evaluate((node) => node === document.activeElement), true,
      'focus returns to the button that opened the form');
  });
});

test('an answer offers each letter that follows one of its sources, once', async () => {
  const answered = conversationsDocument([conversation('w', 'Зарплата', [
    { role: 'user', content: 'Задерживают зарплату' },
    { role: 'assistant', content: 'Работодатель должен заплатить компенсацию.', sources: [
      { document: 10, position: 1, heading: 'Задержка зарплаты: компенсация 1/150 ключевой ставки' },
      { document: 10, position: 4, heading: 'Зарплата «в конверте»: чем рискует работник и куда пожаловаться' },
      { document: 1, position: 1, heading: 'Ставки НДФЛ' },
    ] },
  ])]);
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': answered } } },
    async ({ page }) => {
      const answer = page.locator('article.message.assistant');
      await answer.getByRole('button', { name: /^Составить жалобу: / }).waitFor();
      const offered = await answer.locator('.letter-offers button').evaluateAll((nodes) =>
        nodes.map((node) => node.getAttribute('aria-label')));
      assert.deepEqual(offered, [
        'Составить заявление: Заявление работодателю: задержка зарплаты и компенсация',
        'Составить жалобу: Жалоба в государственную инспекцию труда',
      ]);
      await answer.getByRole('button', { name: /^Составить заявление: / }).click();
      await page.locator('.letter-dialog').getByLabel('Работодатель', { exact: false }).first().waitFor();
    });
});
