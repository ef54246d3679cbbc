// Letters after an answer: a card whose section has a template offers it,
// the form is prefilled from the profile and keeps what was typed on
// reload, a refusal is shown in the form and writes nothing, a saved letter
// lands under documents/, and axe-core finds nothing in the form. With the
// model ready, values proposed from the conversation wait beside their
// fields until each is accepted or dismissed.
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
    assert.equal(await dialog.getByRole('button', { name: 'Предложить из разговора' }).count(), 0,
      'without a model nothing is proposed');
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

const STORY = 'Купил 3 марта телефон в магазине «Техносила» за 24 990 рублей, через неделю перестал заряжаться';
const defectCard = { document: 1, position: 2, title: 'Защита прав потребителей',
  heading: 'Права покупателя при обнаружении недостатков товара (брак)',
  text: '## Права покупателя при обнаружении недостатков товара (брак)\n\nКоротко: замена, ремонт или возврат денег.' };
const defectDocuments = {
  'settings.json': '{"modelTier":"small","maxTokens":8}',
  'conversations.json': conversationsDocument([conversation('d', 'Телефон', [
    { role: 'user', content: STORY },
    { role: 'assistant', content: 'Продавец «Ромашка» должен вернуть 19 990 рублей.', reference: [defectCard] },
  ])]),
  'profile.json': JSON.stringify({ fullName: 'Сидоров Семён Петрович', address: 'г. Омск, ул. Мира, д. 1' }),
};
const input = (page, name) => page.locator(`#letter-defect-claim-${name}`);
const claimOffer = (page) => page.getByRole('button', { name: /^Составить претензию: / });
const proposalOf = (page, label) => page.locator('.letter-dialog .field-proposal')
  .filter({ has: page.getByRole('button', { name: `Отклонить предложение для поля «${label}»` }) });

test('values proposed from the conversation go into a field only when accepted, one by one', async () => {
  const canned = { proposals: [
    { name: 'fullName', value: 'Сидоров Семён Петрович' },
    { name: 'sellerName', value: '«Техносила»' },
    { name: 'item', value: 'телефон' },
    { name: 'purchaseDate', value: '03.03.2026' },
    { name: 'price', value: '24\u00A0990' },
    { name: 'unknownField', value: 'x' },
  ] };
  const requests = [];
  const setup = (context) => context.route('**/invoke/propose_document_fields', async (route) => {
    requests.push(route.request().postDataJSON());
    await route.fulfill({ json: { ok: canned } });
  });
  await withServerPage(browser, { server: { withModel: true, documents: defectDocuments }, page: { setup }, ready: true },
    async ({ server, page }) => {
      await claimOffer(page).click();
      const dialog = page.locator('.letter-dialog');
      await dialog.waitFor();
      await input(page, 'item').fill('Смартфон X');
      await dialog.getByRole('button', { name: 'Предложить из разговора' }).click();
      await dialog.locator('.letter-proposals-note').filter({ hasText: 'предложено 4 значения' }).waitFor();
      assert.deepEqual(requests, [{ template: 'defect-claim', conversation: [{ role: 'user', content: STORY }] }],
        'only what the person wrote is sent');

      // Shown beside the fields, none written in: the typed value stays.
      assert.equal(await dialog.locator('.field-proposal').count(), 4, 'the profile\'s own name is not proposed again');
      assert.equal(await input(page, 'item').inputValue(), 'Смартфон X');
      assert.equal(await input(page, 'sellerName').inputValue(), '');
      const described = await input(page, 'sellerName').getAttribute('aria-describedby');
      assert.match(await page.locator(`[id="${described.split(' ')[1]}"]`).textContent(), /Предложено из разговора: «Техносила»/,
        'the field\'s description reads the proposal');

      // Keyboard: Enter accepts, focus goes to the field.
      await dialog.getByRole('button', { name: 'Принять для поля «Продавец»: «Техносила»' }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await input(page, 'sellerName').inputValue(), '«Техносила»');
      assert.equal(await input(page, 'sellerName').evaluate((node) => node === document.activeElement), true);
      assert.equal(await proposalOf(page, 'Продавец').count(), 0);
      await page.waitForFunction(() => window.__said.includes('Поле «Продавец» заполнено'));

      // Dismissed: the typed value stays; Space works as a click.
      await dialog.getByRole('button', { name: 'Отклонить предложение для поля «Товар»' }).focus();
      await page.keyboard.press('Space');
      assert.equal(await input(page, 'item').inputValue(), 'Смартфон X');
      assert.equal(await proposalOf(page, 'Товар').count(), 0);

      await dialog.getByRole('button', { name: 'Принять для поля «Цена, руб.»: 24\u00A0990' }).click();
      assert.equal(await input(page, 'price').inputValue(), '24\u00A0990');
      assert.equal(await proposalOf(page, 'Дата покупки').count(), 1, 'the rest wait');
      assert.equal(await input(page, 'purchaseDate').inputValue(), '');

      if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        const violations = await page.evaluate(async () => {
          const found = await window.axe.run(document.querySelector('.letter-dialog'), { resultTypes: ['violations'] });
          return found.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(violations, [], colorScheme);
      }
      await screenshot(page, 'letter-proposals');

      // What was accepted is in the draft and in the letter.
      await page.reload();
      await claimOffer(page).click();
      await dialog.waitFor();
      assert.equal(await input(page, 'sellerName').inputValue(), '«Техносила»');
      assert.equal(await dialog.locator('.field-proposal').count(), 0, 'proposals are not kept');
      await input(page, 'purchaseDate').fill('03.03.2026');
      await input(page, 'defect').fill('Перестал заряжаться.');
      await input(page, 'demand').fill('вернуть уплаченную сумму');
      await dialog.getByRole('button', { name: 'Сохранить DOCX' }).click();
      await dialog.locator('.letter-result').filter({ hasText: '.docx' }).waitFor();
      assert.equal((await savedLetters(server)).length, 1);
    });
});

test('the real backend answers the form with the tiny model; closing the form stops a pending request', async () => {
  await withServerPage(browser, { server: { withModel: true, documents: defectDocuments }, ready: true },
    async ({ page, context }) => {
      await claimOffer(page).click();
      const dialog = page.locator('.letter-dialog');
      await dialog.waitFor();
      const reply = page.waitForResponse((r) => r.url().endsWith('/invoke/propose_document_fields'), { timeout: 300000 });
      await dialog.getByRole('button', { name: 'Предложить из разговора' }).click();
      const answered = await (await reply).json();
      assert.ok(Array.isArray(answered.ok?.proposals), JSON.stringify(answered));
      const note = dialog.locator('.letter-proposals-note');
      await note.filter({ hasText: /предложено|не нашлось/ }).waitFor();
      const shown = await dialog.locator('.field-proposal-value').allTextContents();
      const values = answered.ok.proposals.map(({ value }) => value);
      assert.ok(shown.every((value) => values.includes(value)), `${shown} of ${values}`);

      // A request still pending when the form closes is stopped.
      await context.route('**/invoke/propose_document_fields', () => {});
      await dialog.getByRole('button', { name: 'Предложить из разговора' }).click();
      await dialog.getByRole('button', { name: 'Остановить' }).waitFor();
      const cancelled = page.waitForRequest((r) => r.url().endsWith('/invoke/cancel_document_proposals'));
      await page.keyboard.press('Escape');
      await cancelled;
      await dialog.waitFor({ state: 'detached' });
    });
});
