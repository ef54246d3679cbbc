// Answers from the Справочник: cards that unfold in place, «Копировать»,
// «Ответить заново» only where the model would write something new, and
// card buttons that name their section for a screen reader.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  conversation, conversationsDocument, launchBrowser, screenshot, withServerPage,
} from './harness.mjs';

const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const LONG_TEXT = ['## Звонок «из банка»', '',
  ...Array.from({ length: 12 }, (_, i) => `${i + 1}. Мошенник называет себя сотрудником службы безопасности и торопит.`),
  '', 'Главное: сразу положите трубку и сами перезвоните в банк по номеру на карте.'].join('\n');
const cards = [
  { document: 7, position: 3, title: 'Финансовая безопасность', heading: 'Звонок «из банка»', text: LONG_TEXT },
  { document: 2, position: 1, title: 'НДФЛ и налоговые вычеты', heading: 'Ставки НДФЛ', text: '## Ставки НДФЛ\n\nКоротко: 13 %.' },
];
const stored = conversationsDocument([conversation('r', 'Звонок из банка', [
  { role: 'user', content: 'Мне звонят из банка и просят код' },
  { role: 'assistant', content: 'Модель ещё не загружена — вот что нашлось в справочнике.', reference: cards },
])]);

const cardFits = (card) => card.locator('.card-text').evaluate((node) => node.scrollHeight <= node.clientHeight + 1);

test('a cut card unfolds in place and folds back; a short one has nothing to unfold', async () => {
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': stored } } },
    async ({ page }) => {
      const answer = page.locator('.reference-answer');
      await answer.locator('.reference-card').first().waitFor();
      const rows = [
        { card: 0, cut: true },
        { card: 1, cut: false },
      ];
      for (const { card: index, cut } of rows) {
        const card = answer.locator('.reference-card').nth(index);
        const toggle = card.locator('.card-unfold');
        assert.equal(await toggle.isVisible(), cut, `card ${index}`);
        assert.equal(await cardFits(card), !cut, `card ${index}`);
      }
      const card = answer.locator('.reference-card').first();
      // Cut short, the card shows first the line with the question's «банк».
      const advice = card.getByText('сразу положите трубку');
      await card.locator('.card-gap').waitFor({ state: 'attached' });
      const shown = (node) => node.evaluate((n) => {
        const text = n.closest('.card-text').getBoundingClientRect();
        return n.getBoundingClientRect().bottom <= text.bottom;
      });
      assert.equal(await shown(advice), true, 'the advice shows first');
      assert.equal(await shown(card.locator('.card-text li').last()), false, 'the last step is cut');

      const unfold = card.getByRole('button', { name: 'Показать полностью раздел «Звонок «из банка»»' });
      assert.equal(await unfold.getAttribute('aria-expanded'), 'false');
      assert.equal(await unfold.getAttribute('aria-controls'), await card.locator('.card-text').getAttribute('id'));
      await unfold.click();
      const fold = card.getByRole('button', { name: 'Свернуть раздел «Звонок «из банка»»' });
      assert.equal(await fold.getAttribute('aria-expanded'), 'true');
      assert.equal(await cardFits(card), true);
      assert.equal(await page.locator('.chat').isVisible(), true, 'the chat stays');
      await advice.scrollIntoViewIfNeeded();
      await screenshot(page, 'reference-card-unfolded');

      // A redraw (here: another conversation and back) keeps it unfolded.
      await page.getByRole('button', { name: '+ Новая беседа' }).click();
      await page.locator('.conversation-open[data-id="r"]').click();
      await page.locator('.reference-card').first().waitFor();
      assert.equal(await cardFits(page.locator('.reference-card').first()), true);
      await page.locator('.reference-card').first().getByRole('button', { name: /^Свернуть раздел/ }).click();
      assert.equal(await cardFits(page.locator('.reference-card').first()), false);
    });
});

test('card buttons name section and document; «Копировать» copies the cards', async () => {
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': stored } } },
    async ({ page, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const answer = page.locator('.reference-answer');
      await answer.locator('.reference-card').first().waitFor();
      const labels = await answer.locator('.reference-card .message-actions button:not(.card-unfold)')
        .evaluateAll((nodes) => nodes.map((node) => [node.textContent, node.getAttribute('aria-label')]));
      assert.deepEqual(labels, cards.map((c) => ['Открыть раздел', `Открыть раздел «${c.heading}» документа «${c.title}»`]));

      await answer.getByRole('button', { name: 'Копировать ответ' }).click();
      await page.locator('.toast', { hasText: 'Ответ скопирован' }).waitFor();
      const text = await page.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        return (await item.getType('text/plain')).text();
      });
      assert.match(text, /^Модель ещё не загружена — вот что нашлось в справочнике\.\n\nФинансовая безопасность: Звонок «из банка»/);
      assert.match(text, /сразу положите трубку и сами перезвоните в банк/);
      assert.match(text, /НДФЛ и налоговые вычеты: Ставки НДФЛ\n\nКоротко: 13 %\.$/);
    });
});

test('«Ответить заново» under a reference answer only when the model would answer', async () => {
  const cases = [
    { name: 'no model', server: { args: NO_MODEL_SERVER }, wait: '.status-pill.failed', shown: 0 },
    { name: 'the model ready', server: { withModel: true }, wait: '.status-pill.ready', shown: 1 },
  ];
  for (const { name, server, wait, shown } of cases) {
    await withServerPage(browser, { server: { ...server, documents: { 'conversations.json': stored,
      'settings.json': '{"modelTier":"small","maxTokens":8}' } } }, async ({ page }) => {
      await page.locator(wait).waitFor({ timeout: 120000 });
      await page.locator('.reference-answer .reference-card').first().waitFor();
      assert.equal(await page.locator('.reference-answer').getByRole('button', { name: 'Ответить заново' }).count(),
        shown, name);
      assert.equal(await page.locator('.reference-answer').getByRole('button', { name: 'Копировать ответ' }).count(),
        1, name);
    });
  }
});

// Whether node lies wholly within what the conversation shows now.
const inView = (locator) => locator.evaluate((node) => {
  const pane = document.querySelector('.messages').getBoundingClientRect();
  const own = node.getBoundingClientRect();
  return own.top >= pane.top - 1 && own.bottom <= pane.bottom + 1;
});

test('unfolded by keyboard, a card keeps «Свернуть» in view', async () => {
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': stored } },
    page: { height: 500 } }, async ({ page }) => {
    const card = page.locator('.reference-card').first();
    const toggle = card.locator('.card-unfold');
    await toggle.waitFor();
    const cases = [
      { how: 'Enter', unfold: () => toggle.press('Enter') },
      { how: 'Space', unfold: () => toggle.press(' ') },
    ];
    for (const { how, unfold } of cases) {
      // The card at the top of the pane, as when one reads it from there.
      await card.evaluate((node) => node.scrollIntoView({ block: 'start' }));
      await toggle.focus();
      await unfold();
      await card.getByRole('button', { name: /^Свернуть раздел/ }).waitFor();
      assert.equal(await inView(toggle), true, how);
      assert.equal(await toggle.evaluate((node) => node === document.activeElement), true, how);
      await toggle.click();
      await card.getByRole('button', { name: /^Показать полностью раздел/ }).waitFor();
    }
  });
});

// The text of a card's blocks as drawn, each cut to its first words.
const blockStarts = (card) => card.locator('.card-text').evaluate((node) =>
  [...node.querySelectorAll('p, li')].filter((block) => !block.closest('li') || block.matches('li'))
    .map((block) => block.textContent.trim().slice(0, 24)));

test('a cut card shows first the lines that hold the question\'s words, and unfolds to the whole text in order', async () => {
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER } }, async ({ page }) => {
    await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
    await page.locator('#question').fill('В какое время коллекторы могут звонить?');
    await page.keyboard.press('Enter');
    const card = page.locator('.reference-card', { hasText: 'Коллекторы: что им запрещено' });
    await card.locator('.card-unfold').waitFor();
    const rule = card.locator('.card-text li', { hasText: 'с 22:00 до 8:00' });
    await card.locator('.card-gap').waitFor({ state: 'attached' });
    const text = card.locator('.card-text');
    // The rule is the first thing the card shows, within its cut height.
    assert.deepEqual(await rule.evaluate((node) => {
      const box = node.closest('.card-text').getBoundingClientRect();
      const own = node.getBoundingClientRect();
      return [own.top - box.top < 20, own.bottom <= box.bottom];
    }), [true, true]);
    assert.equal(await text.evaluate((node) => node.scrollHeight > node.clientHeight), true, 'the card is cut');
    const folded = await blockStarts(card);
    assert.match(folded[0], /^нельзя звонить/);
    await screenshot(page, 'reference-card-gist');

    await card.getByRole('button', { name: /^Показать полностью раздел/ }).click();
    const whole = await blockStarts(card);
    assert.match(whole[0], /^Работу коллекторов/);
    assert.ok(whole.findIndex((t) => t.startsWith('нельзя звонить')) > whole.findIndex((t) => t.startsWith('Ограничения')));
    assert.deepEqual([...whole].sort(), [...folded].sort(), 'the same lines, in the text\'s order');
    assert.equal(await text.locator('.card-gap').count(), 0);

    await card.getByRole('button', { name: /^Свернуть раздел/ }).click();
    assert.match((await blockStarts(card))[0], /^нельзя звонить/, 'folded again: the rule first');
  });
});

test('closing a section opened from an answer gives the focus back to what opened it', async () => {
  const source = { document: 2, position: 2, heading: 'Ставки НДФЛ при продаже имущества, дивидендах и процентах по вкладам' };
  const withSources = conversationsDocument([
    conversation('r', 'Звонок из банка', [
      { role: 'user', content: 'Мне звонят из банка и просят код' },
      { role: 'assistant', content: 'Модель ещё не загружена — вот что нашлось в справочнике.', reference: cards },
      { role: 'user', content: 'Какой налог с процентов?' },
      { role: 'assistant', content: 'Налог платится с дохода сверх необлагаемой суммы.', sources: [source] },
      { role: 'user', content: 'Что-то совсем другое' },
      { role: 'assistant', content: 'В справочнике нет ответа на этот вопрос.', reference: [] },
    ]),
  ]);
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER, documents: { 'conversations.json': withSources } } },
    async ({ page }) => {
      await page.locator('.reference-card').first().waitFor();
      const openers = [
        { name: 'a card', opener: page.getByRole('button', { name: 'Открыть раздел «Ставки НДФЛ» документа «НДФЛ и налоговые вычеты»' }) },
        { name: 'a source', opener: page.getByRole('navigation', { name: 'Источники' }).getByRole('button', { name: source.heading }) },
        { name: 'the documents', opener: page.getByRole('button', { name: 'Открыть список документов справочника' }) },
      ];
      const closers = [
        { name: 'Esc', close: () => page.keyboard.press('Escape') },
        { name: '← К беседе', close: () => page.getByRole('button', { name: 'Вернуться к беседе' }).click() },
      ];
      for (const { name, opener } of openers) {
        for (const { name: how, close } of closers) {
          await opener.focus();
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => document.querySelector('.reference-view').contains(document.activeElement));
          await close();
          await page.locator('.reference-view').waitFor({ state: 'hidden' });
          assert.equal(await opener.evaluate((node) => node === document.activeElement), true, `${name}, ${how}`);
          assert.equal(await inView(opener), true, `${name}, ${how}`);
        }
      }
    });
});
